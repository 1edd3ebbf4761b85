// The H.264 decoder configuration record (avcC, ISO/IEC 14496-15 5.3.3)
// from and to Annex B extradata (parameter sets behind start codes).
#pragma once

#include <cstdint>

constexpr int AVCC_MAX_SPS = 31;
constexpr int AVCC_MAX_PPS = 255;

// True when data looks like an avcC record (version byte 1, at least the
// 7-byte header).
[[nodiscard]] bool avcc_is_record(const uint8_t *data, int size) noexcept;

// Builds an avcC record (4-byte lengths) from the SPS, PPS and SPS
// extension units of Annex B extradata. No SPS or PPS, more than 31 SPS or
// 255 PPS, or a unit above 65535 bytes is AVERR_INVALIDDATA.
[[nodiscard]] int avcc_from_annexb(const uint8_t *in, int in_size, uint8_t **out, int *out_size) noexcept;

// Annex B extradata (4-byte start codes, SPS then PPS) from an avcC record;
// *length_size (may be null) gets the record's NAL length size (1..4).
// Every set length is checked against the bytes left.
[[nodiscard]] int avcc_to_annexb(const uint8_t *in, int in_size, uint8_t **out, int *out_size,
                                 int *length_size) noexcept;
