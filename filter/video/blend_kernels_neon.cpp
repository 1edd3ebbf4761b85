// NEON blending kernels, bit-identical to the portable reference; the set
// exists only where the compiler targets NEON.
#include "filter/video/blend_kernels.h"

#if defined(__ARM_NEON) || defined(__ARM_NEON__)
#include <arm_neon.h>

namespace {

// div255 of eight 16-bit sums: (t + (t >> 8)) >> 8 with t = x + 128.
inline uint8x8_t div255(uint16x8_t x) {
  // Nothing wraps in 16 bits: the largest input, 255 * 255 = 65025, gives t = 65153, and adding t
  // >> 8 = 254 makes 65407, whose high byte is 255.
  const uint16x8_t t = vaddq_u16(x, vdupq_n_u16(128));
  return vshrn_n_u16(vsraq_n_u16(t, t, 8), 8);
}

void blend_row_neon(uint8_t *dst, const uint8_t *src, const uint8_t *alpha, int n) {
  const uint8x8_t full = vdup_n_u8(255);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint8x8_t a = vld1_u8(alpha + i);
    uint16x8_t x = vmull_u8(vld1_u8(src + i), a);
    // The two weights add up to 255, so the sum of both products stays within 255 * 255, the range
    // div255 needs.
    x = vmlal_u8(x, vld1_u8(dst + i), vsub_u8(full, a));
    vst1_u8(dst + i, div255(x));
  }
  // The last n % 8 samples take the scalar formula, which keeps loads and stores inside the row.
  for (; i < n; i++)
    dst[i] = static_cast<uint8_t>(blend_div255(unsigned{src[i]} * alpha[i] + unsigned{dst[i]} * (255u - alpha[i])));
}

void alpha_row_neon(uint8_t *dst, const uint8_t *alpha, int n) {
  const uint8x8_t full = vdup_n_u8(255);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint8x8_t a = vld1_u8(alpha + i);
    const uint8x8_t rest = div255(vmull_u8(vld1_u8(dst + i), vsub_u8(full, a)));
    // A wrapping add is enough, because rest is at most 255 - a.
    vst1_u8(dst + i, vadd_u8(a, rest));
  }
  for (; i < n; i++) dst[i] = static_cast<uint8_t>(alpha[i] + blend_div255(unsigned{dst[i]} * (255u - alpha[i])));
}

const BlendKernels kNeon = {"neon", blend_row_neon, alpha_row_neon};

}  // namespace

const BlendKernels *blend_kernels_neon() noexcept { return &kNeon; }

#else

const BlendKernels *blend_kernels_neon() noexcept { return nullptr; }

#endif
