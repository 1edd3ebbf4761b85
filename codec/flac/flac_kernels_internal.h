// What the FLAC kernel files share: the portable loops (the NEON versions
// finish their tails with them) and the NEON table filler.
#pragma once

#include <cstdint>

#include "codec/flac/flac_kernels.h"

namespace flac_reference {

// Unsigned arithmetic: a damaged stream may overflow, which must wrap
// rather than be undefined.
inline int32_t predict32(const int32_t *s, int i, const int32_t *coefs, int order, int shift) {
  uint32_t sum = 0;
  for (int j = 0; j < order; j++) sum += static_cast<uint32_t>(coefs[j]) * static_cast<uint32_t>(s[i - 1 - j]);
  return static_cast<int32_t>(sum) >> shift;
}

inline int32_t predict64(const int32_t *s, int i, const int32_t *coefs, int order, int shift) {
  uint64_t sum = 0;
  for (int j = 0; j < order; j++)
    sum += static_cast<uint64_t>(static_cast<int64_t>(coefs[j]) * s[i - 1 - j]);
  return static_cast<int32_t>(static_cast<int64_t>(sum) >> shift);
}

inline void lpc_restore32(int32_t *s, int n, const int32_t *coefs, int order, int shift) {
  for (int i = order; i < n; i++)
    s[i] = static_cast<int32_t>(static_cast<uint32_t>(s[i]) + static_cast<uint32_t>(predict32(s, i, coefs, order, shift)));
}

inline void lpc_restore64(int32_t *s, int n, const int32_t *coefs, int order, int shift) {
  for (int i = order; i < n; i++)
    s[i] = static_cast<int32_t>(static_cast<uint32_t>(s[i]) + static_cast<uint32_t>(predict64(s, i, coefs, order, shift)));
}

inline void lpc_residual32(int32_t *r, const int32_t *s, int n, const int32_t *coefs, int order, int shift) {
  for (int i = order; i < n; i++)
    r[i] = static_cast<int32_t>(static_cast<uint32_t>(s[i]) - static_cast<uint32_t>(predict32(s, i, coefs, order, shift)));
}

inline void lpc_residual64(int32_t *r, const int32_t *s, int n, const int32_t *coefs, int order, int shift) {
  for (int i = order; i < n; i++)
    r[i] = static_cast<int32_t>(static_cast<uint32_t>(s[i]) - static_cast<uint32_t>(predict64(s, i, coefs, order, shift)));
}

}  // namespace flac_reference

// Replaces the entries that have a NEON version; false (k untouched) where
// the build does not target NEON or the processor lacks it.
bool flac_kernels_fill_neon(FlacKernels *k) noexcept;
