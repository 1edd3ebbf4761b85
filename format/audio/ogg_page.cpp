/*
 * Converts between OggPageHeader and the bytes of a page header, and computes the page checksum.
 * Fields are little-endian and handled byte by byte, so the host's byte order and alignment don't
 * matter.
 */
#include "format/audio/ogg_page.h"

#include <cstring>

#include "util/crc.h"

namespace {

uint32_t le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The shared table keeps most-significant-bit-first registers byte-swapped.
uint32_t crc_step(uint32_t crc, const uint8_t *data, int size) {
  return crc_update(crc_table(CRC_32_IEEE), crc, data, static_cast<size_t>(size));
}

}  // namespace

// Needs 27 readable bytes at b. The lacing table isn't read, so body_size stays 0 until the caller
// sums it.
int ogg_parse_page_header(const uint8_t *b, OggPageHeader *h) noexcept {
  if (std::memcmp(b, "OggS", 4) != 0 || b[4] != 0) return -1;
  h->flags = b[5];
  uint64_t g = 0;
  for (int i = 7; i >= 0; i--) g = g << 8 | b[6 + i];
  h->granule = static_cast<int64_t>(g);
  h->serial = le32(b + 14);
  h->sequence = le32(b + 18);
  h->crc = le32(b + 22);
  h->segments = b[26];
  h->body_size = 0;
  return 0;
}

uint32_t ogg_page_crc(const uint8_t *header, int header_size, const uint8_t *body, int body_size) noexcept {
  static const uint8_t kZero[4] = {};
  uint32_t crc = crc_step(0, header, 22);
  // Four zeros stand in for the stored CRC, so a received page can be checked without changing it.
  crc = crc_step(crc, kZero, 4);
  crc = crc_step(crc, header + 26, header_size - 26);
  crc = crc_step(crc, body, body_size);
  return __builtin_bswap32(crc);
}

int ogg_write_page_header(uint8_t *o, const OggPageHeader *h, const uint8_t *body) noexcept {
  std::memcpy(o, "OggS", 4);
  o[4] = 0;
  o[5] = h->flags;
  const uint64_t g = static_cast<uint64_t>(h->granule);
  for (int i = 0; i < 8; i++) o[6 + i] = static_cast<uint8_t>(g >> (8 * i));
  put_le32(o + 14, h->serial);
  put_le32(o + 18, h->sequence);
  put_le32(o + 22, 0);
  o[26] = static_cast<uint8_t>(h->segments);
  std::memcpy(o + OGG_PAGE_HEADER_SIZE, h->lacing, static_cast<size_t>(h->segments));
  const int size = OGG_PAGE_HEADER_SIZE + h->segments;
  // The CRC covers the lacing table and the other fields, so it is filled in last.
  put_le32(o + 22, ogg_page_crc(o, size, body, h->body_size));
  return size;
}
