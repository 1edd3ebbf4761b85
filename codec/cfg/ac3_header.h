// The sync-frame header of AC-3 (ATSC A/52 5.3) and E-AC-3 (A/52 Annex E):
// syncinfo and the start of the bit stream information, enough to size
// frames and describe the stream.
#pragma once

#include <cstdint>

constexpr int AC3_HEADER_SIZE = 7;  // bytes needed to parse a header
constexpr int AC3_MAX_FRAME_SIZE = 4096;

enum Ac3FrameType : int32_t {
  AC3_FRAME_INDEPENDENT = 0,  // E-AC-3 stream types; plain AC-3 is independent
  AC3_FRAME_DEPENDENT = 1,
  AC3_FRAME_AC3_CONVERT = 2,
};

struct Ac3Header {
  int32_t bitstream_id;    // 0..10 AC-3, 11..16 E-AC-3
  int32_t bitstream_mode;  // AC-3 only
  int32_t channel_mode;    // acmod
  int32_t lfe_on;
  int32_t dolby_surround_mode;  // AC-3 2/0 only
  Ac3FrameType frame_type;
  int32_t substream_id;
  int32_t sr_code;
  int32_t sample_rate;
  int32_t bit_rate;
  int32_t channels;      // acmod channels + LFE
  int32_t frame_size;    // bytes
  int32_t num_blocks;    // 256-sample audio blocks
  int32_t samples;
};

// Parses the header at data; AVERR_INVALIDDATA for a missing sync word or
// a reserved field value (sample rate, frame size code, bitstream id).
[[nodiscard]] int ac3_parse_header(const uint8_t *data, int size, Ac3Header *h) noexcept;
