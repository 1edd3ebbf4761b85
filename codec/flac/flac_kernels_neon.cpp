// NEON FLAC prediction loops for the board, bit-identical to the portable
// reference (32-bit lanes wrap exactly as its unsigned sums do); they exist
// only where the compiler targets NEON.
#include "codec/flac/flac_kernels_internal.h"

#if defined(__ARM_NEON)
#include <arm_neon.h>

#include "util/cpu.h"

namespace {

// Four residuals per step: lane k predicts sample i + k, so each
// coefficient multiplies four consecutive history samples loaded at once.
void neon_lpc_residual32(int32_t *r, const int32_t *s, int n, const int32_t *coefs, int order, int shift) {
  const int32x4_t right = vdupq_n_s32(-shift);
  int i = order;
  for (; i + 4 <= n; i += 4) {
    int32x4_t acc = vdupq_n_s32(0);
    for (int j = 0; j < order; j++) acc = vmlaq_n_s32(acc, vld1q_s32(s + i - 1 - j), coefs[j]);
    vst1q_s32(r + i, vsubq_s32(vld1q_s32(s + i), vshlq_s32(acc, right)));
  }
  // The reference loop starts at its order: hand it the tail as a shifted
  // window whose first `order` samples are history.
  if (i < n) flac_reference::lpc_residual32(r + i - order, s + i - order, n - i + order, coefs, order, shift);
}

bool neon_usable() {
#if defined(__aarch64__)
  return true;
#else
  return (cpu_flags() & CPU_FLAG_NEON) != 0;
#endif
}

}  // namespace

bool flac_kernels_fill_neon(FlacKernels *k) noexcept {
  if (!neon_usable()) return false;
  k->lpc_residual32 = neon_lpc_residual32;
  return true;
}

#else

bool flac_kernels_fill_neon(FlacKernels *) noexcept { return false; }

#endif
