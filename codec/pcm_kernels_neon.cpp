// NEON PCM conversion kernels for the board, bit-identical to the portable
// reference; they exist only where the compiler targets NEON.
#include "codec/pcm_kernels_internal.h"

#if defined(__ARM_NEON)
#include <arm_neon.h>

#include "util/cpu.h"

namespace {

using namespace pcm_reference;

// Each 16-bit sample fits a float exactly and the factor is a power of two, so the results equal
// the reference. With n = 11, one block of 8 is converted here and the reference does the last 3.
void neon_s16_to_f32(float *dst, const int16_t *src, int n) {
  const float32x4_t k = vdupq_n_f32(1.0f / 32768.0f);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    int16x8_t v = vld1q_s16(src + i);
    vst1q_f32(dst + i, vmulq_f32(vcvtq_f32_s32(vmovl_s16(vget_low_s16(v))), k));
    vst1q_f32(dst + i + 4, vmulq_f32(vcvtq_f32_s32(vmovl_s16(vget_high_s16(v))), k));
  }
  ref_s16_to_f32(dst + i, src + i, n - i);
}

// n counts 2-byte samples, not bytes, hence the offsets of 2 * i; 8 samples fill one 16-byte
// register.
void neon_bswap16(uint8_t *dst, const uint8_t *src, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8) vst1q_u8(dst + 2 * i, vrev16q_u8(vld1q_u8(src + 2 * i)));
  ref_bswap16(dst + 2 * i, src + 2 * i, n - i);
}

void neon_bswap32(uint8_t *dst, const uint8_t *src, int n) {
  int i = 0;
  for (; i + 4 <= n; i += 4) vst1q_u8(dst + 4 * i, vrev32q_u8(vld1q_u8(src + 4 * i)));
  ref_bswap32(dst + 4 * i, src + 4 * i, n - i);
}

void neon_s24le_to_s32(int32_t *dst, const uint8_t *src, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    // Bytes 11 22 33 (hex) give lo = 0x1100 and hi = 0x3322, joined below to 0x33221100: the
    // sample sits in the top 24 bits and the low byte is zero.
    uint8x8x3_t b = vld3_u8(src + 3 * i);  // de-interleaves the three bytes of 8 samples
    uint16x8_t lo = vshll_n_u8(b.val[0], 8);                       // byte0 << 8
    uint16x8_t hi = vorrq_u16(vmovl_u8(b.val[1]), vshll_n_u8(b.val[2], 8));  // byte1 | byte2 << 8
    uint32x4_t w0 = vorrq_u32(vmovl_u16(vget_low_u16(lo)), vshlq_n_u32(vmovl_u16(vget_low_u16(hi)), 16));
    uint32x4_t w1 = vorrq_u32(vmovl_u16(vget_high_u16(lo)), vshlq_n_u32(vmovl_u16(vget_high_u16(hi)), 16));
    vst1q_s32(dst + i, vreinterpretq_s32_u32(w0));
    vst1q_s32(dst + i + 4, vreinterpretq_s32_u32(w1));
  }
  ref_s24le_to_s32(dst + i, src + i * 3, n - i);
}

void neon_s32_to_s24le(uint8_t *dst, const int32_t *src, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    uint32x4_t a = vreinterpretq_u32_s32(vld1q_s32(src + i));
    uint32x4_t c = vreinterpretq_u32_s32(vld1q_s32(src + i + 4));
    // For 0x33221100 mid is 0x2211 and top is 0x3322, so the bytes stored are 11 22 33; the low 8
    // bits are dropped without rounding.
    uint16x8_t mid = vcombine_u16(vshrn_n_u32(a, 8), vshrn_n_u32(c, 8));    // bits 8..23
    uint16x8_t top = vcombine_u16(vshrn_n_u32(a, 16), vshrn_n_u32(c, 16));  // bits 16..31
    uint8x8x3_t b;
    b.val[0] = vmovn_u16(mid);
    b.val[1] = vshrn_n_u16(mid, 8);
    b.val[2] = vshrn_n_u16(top, 8);
    vst3_u8(dst + 3 * i, b);
  }
  ref_s32_to_s24le(dst + 3 * i, src + i, n - i);
}

// No NEON float scaling: 32-bit NEON flushes denormals to zero, which would
// break bit-exactness with the reference.

bool neon_usable() {
#if defined(__aarch64__)
  // NEON is a baseline part of AArch64, so only 32-bit builds have to ask the CPU at run time.
  return true;
#else
  return (cpu_flags() & CPU_FLAG_NEON) != 0;
#endif
}

}  // namespace

// Entries not assigned here keep what the caller put in, so the table must already hold the
// reference kernels.
bool pcm_kernels_fill_neon(PcmKernels *k) noexcept {
  if (!neon_usable()) return false;
  k->s16_to_f32 = neon_s16_to_f32;
  k->bswap16 = neon_bswap16;
  k->bswap32 = neon_bswap32;
  k->s24le_to_s32 = neon_s24le_to_s32;
  k->s32_to_s24le = neon_s32_to_s24le;
  return true;
}

#else

bool pcm_kernels_fill_neon(PcmKernels *) noexcept { return false; }

#endif
