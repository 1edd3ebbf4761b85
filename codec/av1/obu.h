// AV1 open bitstream units (AV1 bitstream, section 5): OBU headers in the
// low-overhead format, leb128 sizes, and the sequence header fields that
// containers and the parser need.
#pragma once

#include <cstdint>

enum Av1ObuType : int32_t {
  AV1_OBU_SEQUENCE_HEADER = 1,
  AV1_OBU_TEMPORAL_DELIMITER = 2,
  AV1_OBU_FRAME_HEADER = 3,
  AV1_OBU_TILE_GROUP = 4,
  AV1_OBU_METADATA = 5,
  AV1_OBU_FRAME = 6,
  AV1_OBU_REDUNDANT_FRAME_HEADER = 7,
  AV1_OBU_TILE_LIST = 8,
  AV1_OBU_PADDING = 15,
};

// Longest leb128 the AV1 bitstream allows.
constexpr int AV1_LEB128_MAX_BYTES = 8;

// Reads a leb128 value; the bytes used, or AVERR_INVALIDDATA when it runs
// past size or is longer than 8 bytes or above UINT32_MAX.
[[nodiscard]] int av1_read_leb128(const uint8_t *p, int size, uint32_t *value) noexcept;
// Writes value as leb128 into out (at least AV1_LEB128_MAX_BYTES); the bytes written.
int av1_write_leb128(uint32_t value, uint8_t *out) noexcept;

struct Av1ObuHeader {
  Av1ObuType type;
  int32_t has_extension;
  int32_t has_size_field;
  int32_t temporal_id;
  int32_t spatial_id;
  int32_t header_size;   // header and size field bytes
  int32_t payload_size;
  int32_t total_size;    // header_size + payload_size
};

// Parses the OBU at p. Without a size field the OBU takes all of size. The
// forbidden bit, or a payload past size, is AVERR_INVALIDDATA.
[[nodiscard]] int av1_read_obu_header(const uint8_t *p, int size, Av1ObuHeader *h) noexcept;

struct Av1SequenceHeader {
  int32_t profile;
  int32_t still_picture;
  int32_t reduced_still_picture_header;
  int32_t level_idx0;
  int32_t tier0;
  int32_t max_width;
  int32_t max_height;
  int32_t bit_depth;  // 8, 10 or 12
  int32_t monochrome;
  int32_t subsampling_x;
  int32_t subsampling_y;
  int32_t chroma_sample_position;
  int32_t color_description_present;
  int32_t color_primaries;
  int32_t transfer_characteristics;
  int32_t matrix_coefficients;
  int32_t color_range;  // 1 full
  int32_t initial_display_delay_present;
  int32_t initial_display_delay_minus1_0;
  int32_t timing_info_present;
  uint32_t num_units_in_display_tick;
  uint32_t time_scale;
};

// Parses a sequence header OBU payload (5.5) up to and including its
// colour configuration; AVERR_INVALIDDATA when it is cut short or invalid.
[[nodiscard]] int av1_parse_sequence_header(const uint8_t *payload, int size, Av1SequenceHeader *sh) noexcept;

// The pixel format (AVPixFmt value) a sequence header describes, -1 if none.
[[nodiscard]] int32_t av1_sequence_pix_fmt(const Av1SequenceHeader *sh) noexcept;
