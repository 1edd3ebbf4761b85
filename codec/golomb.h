// Exp-Golomb codes (unsigned ue and signed se) on the bit reader and writer.
// se maps k to (-1)^(k+1) * ceil(k / 2): 0, 1, -1, 2, -2, ...
#pragma once

#include <cstdint>

#include "codec/bitreader.h"
#include "codec/bitwriter.h"

// Sentinels of the unchecked readers for a malformed code.
constexpr int32_t GOLOMB_INVALID = -1;                 // golomb_read_ue
constexpr uint32_t GOLOMB_INVALID_LONG = UINT32_MAX;   // golomb_read_ue_long
constexpr int32_t GOLOMB_INVALID_SE = INT32_MIN;       // both se readers

namespace golomb_detail {
// Leading zero bits at the position (at most 32), without advancing.
inline int count_zeros(const BitReader *br) noexcept {
  uint32_t w = bits_peek_long(br, 32);
  return w ? __builtin_clz(w) : 32;
}
}  // namespace golomb_detail

// Values 0 .. 2^31 - 2 (up to 30 leading zeros); GOLOMB_INVALID otherwise.
inline int32_t golomb_read_ue(BitReader *br) noexcept {
  int z = golomb_detail::count_zeros(br);
  if (z > 30) {
    bits_skip(br, 32);
    return GOLOMB_INVALID;
  }
  bits_skip(br, z);
  return static_cast<int32_t>(bits_read_long(br, z + 1) - 1);
}

// Values 0 .. 2^32 - 2 (up to 31 leading zeros); GOLOMB_INVALID_LONG otherwise.
inline uint32_t golomb_read_ue_long(BitReader *br) noexcept {
  int z = golomb_detail::count_zeros(br);
  if (z > 31) {
    bits_skip(br, 32);
    return GOLOMB_INVALID_LONG;
  }
  bits_skip(br, z);
  return bits_read_long(br, z + 1) - 1;
}

[[nodiscard]] constexpr int32_t golomb_ue_to_se(uint32_t k) noexcept {
  uint32_t half = (k >> 1) + (k & 1);
  return (k & 1) ? static_cast<int32_t>(half) : -static_cast<int32_t>(half);
}

// The ue value plus offset (>= 0), or -1 for a malformed code or a sum
// past INT32_MAX: the "_minus1"/"_minus8" fields of parameter sets.
inline int32_t golomb_read_ue_plus(BitReader *br, int32_t offset) noexcept {
  int32_t v = golomb_read_ue(br);
  return v < 0 || v > INT32_MAX - offset ? -1 : v + offset;
}

// Values -(2^30 - 1) .. 2^30 - 1; GOLOMB_INVALID_SE for a malformed code.
inline int32_t golomb_read_se(BitReader *br) noexcept {
  int32_t k = golomb_read_ue(br);
  return k < 0 ? GOLOMB_INVALID_SE : golomb_ue_to_se(static_cast<uint32_t>(k));
}

// Values -(2^31 - 1) .. 2^31 - 1; GOLOMB_INVALID_SE for a malformed code.
inline int32_t golomb_read_se_long(BitReader *br) noexcept {
  uint32_t k = golomb_read_ue_long(br);
  return k == GOLOMB_INVALID_LONG ? GOLOMB_INVALID_SE : golomb_ue_to_se(k);
}

// The readers of parameter sets and headers: they log "Invalid ue-golomb code
// at <name>: ..." (or se-golomb) through log_ctx and return
// AVERR_INVALIDDATA when the code runs past the end or has more than 31
// leading zeros. The value is written only on success.
[[nodiscard]] int golomb_read_ue_checked(BitReader *br, void *log_ctx, const char *name, uint32_t *value) noexcept;
[[nodiscard]] int golomb_read_se_checked(BitReader *br, void *log_ctx, const char *name, int32_t *value) noexcept;

// Writers; values up to 2^32 - 2 (ue) and +-(2^31 - 1) (se).
void golomb_put_ue(BitWriter *bw, uint32_t value) noexcept;
void golomb_put_se(BitWriter *bw, int32_t value) noexcept;
