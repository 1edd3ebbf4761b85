// The Ogg page (RFC 3533): capture pattern, header type, granule
// position, serial number, sequence number, CRC-32 and the lacing table.
#pragma once

#include <cstdint>

constexpr int OGG_PAGE_HEADER_SIZE = 27;
constexpr int OGG_MAX_SEGMENTS = 255;
constexpr int OGG_MAX_PAGE_SIZE = OGG_PAGE_HEADER_SIZE + OGG_MAX_SEGMENTS + OGG_MAX_SEGMENTS * 255;

constexpr uint8_t OGG_FLAG_CONTINUED = 1;
constexpr uint8_t OGG_FLAG_BOS = 2;
constexpr uint8_t OGG_FLAG_EOS = 4;

struct OggPageHeader {
  uint8_t flags;
  int64_t granule;  // -1: no packet ends on this page
  uint32_t serial;
  uint32_t sequence;
  uint32_t crc;
  int32_t segments;
  uint8_t lacing[OGG_MAX_SEGMENTS];
  int32_t body_size;  // sum of the lacing values
};

// The fixed 27 bytes at b: 0, or -1 without the capture pattern and
// version 0.
[[nodiscard]] int ogg_parse_page_header(const uint8_t *b, OggPageHeader *h) noexcept;
// The page's CRC over its header (CRC field taken as zero), lacing table
// and body.
[[nodiscard]] uint32_t ogg_page_crc(const uint8_t *header, int header_size, const uint8_t *body,
                                    int body_size) noexcept;
// Writes a page's header and lacing table into out (room for
// OGG_PAGE_HEADER_SIZE + segments bytes), CRC included; returns its size.
int ogg_write_page_header(uint8_t *out, const OggPageHeader *h, const uint8_t *body) noexcept;
