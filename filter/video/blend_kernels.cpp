/*
 * Holds the portable blending loops and picks the set to run: NEON when both the build and the
 * processor flags offer it, otherwise the reference, so the selection never yields null.
 */
#include "filter/video/blend_kernels.h"

#include "util/cpu.h"

namespace {

void blend_row_ref(uint8_t *dst, const uint8_t *src, const uint8_t *alpha, int n) {
  for (int i = 0; i < n; i++)
    dst[i] = static_cast<uint8_t>(blend_div255(unsigned{src[i]} * alpha[i] + unsigned{dst[i]} * (255u - alpha[i])));
}

void alpha_row_ref(uint8_t *dst, const uint8_t *alpha, int n) {
  // The sum cannot pass 255, as the second term is at most 255 - alpha[i].
  for (int i = 0; i < n; i++)
    dst[i] = static_cast<uint8_t>(alpha[i] + blend_div255(unsigned{dst[i]} * (255u - alpha[i])));
}

const BlendKernels kReference = {"c", blend_row_ref, alpha_row_ref};

}  // namespace

const BlendKernels *blend_kernels_reference() noexcept { return &kReference; }

const BlendKernels *blend_kernels_select(int flags) noexcept {
  const BlendKernels *neon = blend_kernels_neon();
  if (neon && (flags & CPU_FLAG_NEON)) return neon;
  return &kReference;
}
