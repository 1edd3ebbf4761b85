// The HEVC decoder configuration record (hvcC, ISO/IEC 14496-15 8.3.3)
// from and to Annex B extradata.
#pragma once

#include <cstdint>

constexpr int HVCC_HEADER_SIZE = 23;

// True when data looks like an hvcC record: at least the 23-byte header
// and no start code in front (version byte 1, or 0 in early writers).
[[nodiscard]] bool hvcc_is_record(const uint8_t *data, int size) noexcept;

// Builds an hvcC record (4-byte lengths) from the VPS, SPS, PPS and SEI
// units of Annex B extradata; the profile, tier, level, chroma format and
// bit depths come from the first SPS. No VPS, SPS or PPS, an SPS that does
// not parse, or a unit above 65535 bytes is AVERR_INVALIDDATA.
[[nodiscard]] int hvcc_from_annexb(const uint8_t *in, int in_size, uint8_t **out, int *out_size) noexcept;

// Annex B extradata (4-byte start codes, units in record order) from an
// hvcC record; *length_size (may be null) gets the NAL length size. Every
// array and unit length is checked against the bytes left.
[[nodiscard]] int hvcc_to_annexb(const uint8_t *in, int in_size, uint8_t **out, int *out_size,
                                 int *length_size) noexcept;
