// The AV1 codec configuration record (av1C, "AV1 Codec ISO Media File
// Format Binding" 2.3): 4 bytes of sequence properties followed by
// configuration OBUs (the sequence header).
#pragma once

#include <cstdint>

constexpr int AV1C_HEADER_SIZE = 4;

struct Av1cRecord {
  int32_t seq_profile;
  int32_t seq_level_idx0;
  int32_t seq_tier0;
  int32_t high_bitdepth;
  int32_t twelve_bit;
  int32_t monochrome;
  int32_t chroma_subsampling_x;
  int32_t chroma_subsampling_y;
  int32_t chroma_sample_position;
  int32_t initial_presentation_delay_present;
  int32_t initial_presentation_delay_minus_one;
  const uint8_t *config_obus;  // inside the record that was read
  int32_t config_obus_size;
};

// True when data begins like an av1C record (marker bit and version 1).
[[nodiscard]] bool av1c_is_record(const uint8_t *data, int size) noexcept;

// Reads the record's fields; config OBUs must parse as whole OBUs.
[[nodiscard]] int av1c_read(const uint8_t *in, int in_size, Av1cRecord *rec) noexcept;

// Builds an av1C record from low-overhead OBUs (extradata or a key frame's
// temporal unit): the fields come from the first sequence header OBU,
// which is also stored (with a size field). No sequence header is
// AVERR_INVALIDDATA.
[[nodiscard]] int av1c_from_obus(const uint8_t *in, int in_size, uint8_t **out, int *out_size) noexcept;
