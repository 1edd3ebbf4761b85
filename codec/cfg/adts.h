// The ADTS frame header of AAC (ISO/IEC 13818-7 6.2 / 14496-3 1.A.2).
#pragma once

#include <cstdint>

constexpr int ADTS_HEADER_SIZE = 7;
constexpr int ADTS_MAX_FRAME_SIZE = 8191;  // 13-bit frame length

struct AdtsHeader {
  int32_t object_type;  // MPEG-4 audio object type (profile + 1)
  int32_t sampling_index;
  int32_t sample_rate;
  int32_t chan_config;
  int32_t crc_absent;
  int32_t num_raw_blocks;  // raw data blocks in the frame, 1..4
  int32_t frame_length;    // header included
  int32_t samples;         // 1024 per raw data block
  int32_t bit_rate;
};

// True when the first 12 bits are the ADTS sync word.
[[nodiscard]] inline bool adts_has_sync(const uint8_t *data, int size) noexcept {
  return size >= 2 && data[0] == 0xFF && (data[1] & 0xF0) == 0xF0;
}

// Parses the 7 fixed and variable header bytes; AVERR_INVALIDDATA for a
// missing sync word, a reserved sampling index or a frame length shorter
// than the header.
[[nodiscard]] int adts_parse_header(const uint8_t *data, int size, AdtsHeader *h) noexcept;

// Writes a 7-byte header (no CRC, one raw data block) for a payload of
// payload_size bytes; AVERR_INVAL when a field does not fit.
[[nodiscard]] int adts_write_header(uint8_t out[ADTS_HEADER_SIZE], int32_t object_type, int32_t sampling_index,
                                    int32_t chan_config, int payload_size) noexcept;
