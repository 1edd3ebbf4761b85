// The frame header of MPEG-1/2/2.5 audio, layers I to III (ISO/IEC
// 11172-3 2.4.2.3, 13818-3 2.4.2.3): enough to size frames, describe the
// stream and find the side information an MP3 info frame follows.
#pragma once

#include <cstdint>

constexpr int MPA_HEADER_SIZE = 4;

struct MpaHeader {
  int32_t mpeg1;  // 0 for MPEG-2 and 2.5
  int32_t layer;  // 1..3
  int32_t sample_rate;
  int32_t channels;
  int32_t bit_rate;
  int32_t frame_size;  // bytes
  int32_t samples;
  int32_t crc;  // a 16-bit CRC follows the header
};

// 0 and the fields of the header in the 32 bits h (first byte highest),
// or -1 for anything that is not a sized frame header: free-format frames
// (bit rate index 0) carry no length and are not taken.
[[nodiscard]] int mpa_parse_header(uint32_t h, MpaHeader *out) noexcept;
// The bytes of layer III side information after the header (and CRC).
[[nodiscard]] int mpa_side_info_size(const MpaHeader *h) noexcept;
