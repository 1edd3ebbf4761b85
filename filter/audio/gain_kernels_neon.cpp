// NEON gain kernels for the board, bit-identical to the portable reference;
// they exist only where the compiler targets NEON.
#include "filter/audio/gain_kernels_internal.h"

#if defined(__ARM_NEON)
#include <arm_neon.h>

#include "util/cpu.h"

namespace {

// Below this magnitude every s16 product and its rounding term fit 32 bits.
constexpr int kS16NarrowVolume = 0x10000;

void neon_scale_s16(int16_t *dst, const int16_t *src, int volume, int n) {
  if (volume >= kS16NarrowVolume || volume <= -kS16NarrowVolume) {
    gain_reference::scale_s16(dst, src, volume, n);
    return;
  }
  const int32x4_t vol = vdupq_n_s32(volume);
  const int32x4_t half = vdupq_n_s32(128);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const int16x8_t s = vld1q_s16(src + i);
    const int32x4_t lo = vshrq_n_s32(vmlaq_s32(half, vmovl_s16(vget_low_s16(s)), vol), 8);
    const int32x4_t hi = vshrq_n_s32(vmlaq_s32(half, vmovl_s16(vget_high_s16(s)), vol), 8);
    vst1q_s16(dst + i, vcombine_s16(vqmovn_s32(lo), vqmovn_s32(hi)));
  }
  gain_reference::scale_s16(dst + i, src + i, volume, n - i);
}

void neon_scale_s32(int32_t *dst, const int32_t *src, int volume, int n) {
  const int32x2_t vol = vdup_n_s32(volume);
  const int64x2_t half = vdupq_n_s64(128);
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const int32x4_t s = vld1q_s32(src + i);
    const int64x2_t lo = vshrq_n_s64(vmlal_s32(half, vget_low_s32(s), vol), 8);
    const int64x2_t hi = vshrq_n_s64(vmlal_s32(half, vget_high_s32(s), vol), 8);
    vst1q_s32(dst + i, vcombine_s32(vqmovn_s64(lo), vqmovn_s64(hi)));
  }
  gain_reference::scale_s32(dst + i, src + i, volume, n - i);
}

// Float kernels: vmlaq_f32 on 32-bit ARM rounds the product and the sum
// separately, as the reference does. Subnormal inputs and results become
// zero on the NEON unit, far below anything audible.
void neon_mix_flt(float *dst, const float *src, float gain, int n) {
  const float32x4_t g = vdupq_n_f32(gain);
  int i = 0;
  for (; i + 4 <= n; i += 4) vst1q_f32(dst + i, vmlaq_f32(vld1q_f32(dst + i), vld1q_f32(src + i), g));
  gain_reference::mix_flt(dst + i, src + i, gain, n - i);
}

void neon_scale_flt(float *dst, const float *src, float volume, int n) {
  const float32x4_t v = vdupq_n_f32(volume);
  int i = 0;
  for (; i + 4 <= n; i += 4) vst1q_f32(dst + i, vmulq_f32(vld1q_f32(src + i), v));
  gain_reference::scale_flt(dst + i, src + i, volume, n - i);
}

bool neon_usable() {
#if defined(__aarch64__)
  return true;
#else
  return (cpu_flags() & CPU_FLAG_NEON) != 0;
#endif
}

}  // namespace

bool gain_kernels_fill_neon(GainKernels *k) noexcept {
  if (!neon_usable()) return false;
  k->scale_s16 = neon_scale_s16;
  k->scale_s32 = neon_scale_s32;
  k->scale_flt = neon_scale_flt;
  k->mix_flt = neon_mix_flt;
  return true;
}

#else

bool gain_kernels_fill_neon(GainKernels *) noexcept { return false; }

#endif
