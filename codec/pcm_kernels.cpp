// PCM conversion kernels: portable reference versions, NEON versions for
// the board, and the process-wide table that picks the best.
#include <cmath>
#include <cstring>
#include <mutex>

#if defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include "codec/pcm.h"
#include "util/cpu.h"

namespace {

// ---- Reference ------------------------------------------------------------------

void ref_s16_to_f32(float *dst, const int16_t *src, int n) {
  for (int i = 0; i < n; i++) dst[i] = float(src[i]) * (1.0f / 32768.0f);
}

int16_t clip_s16(float v) {
  // Nearest (ties to even) after scaling; saturates; NaN becomes 0.
  float s = v * 32768.0f;
  if (!(s > -32768.0f)) return s != s ? 0 : -32768;
  if (s >= 32767.0f) return 32767;
  return int16_t(std::lrintf(s));
}

void ref_f32_to_s16(int16_t *dst, const float *src, int n) {
  for (int i = 0; i < n; i++) dst[i] = clip_s16(src[i]);
}

void ref_s24le_to_s32(int32_t *dst, const uint8_t *src, int n) {
  for (int i = 0; i < n; i++, src += 3)
    dst[i] = int32_t(uint32_t(src[0]) << 8 | uint32_t(src[1]) << 16 | uint32_t(src[2]) << 24);
}

void ref_s24be_to_s32(int32_t *dst, const uint8_t *src, int n) {
  for (int i = 0; i < n; i++, src += 3)
    dst[i] = int32_t(uint32_t(src[2]) << 8 | uint32_t(src[1]) << 16 | uint32_t(src[0]) << 24);
}

void ref_s32_to_s24le(uint8_t *dst, const int32_t *src, int n) {
  for (int i = 0; i < n; i++, dst += 3) {
    uint32_t v = uint32_t(src[i]);
    dst[0] = uint8_t(v >> 8);
    dst[1] = uint8_t(v >> 16);
    dst[2] = uint8_t(v >> 24);
  }
}

void ref_s32_to_s24be(uint8_t *dst, const int32_t *src, int n) {
  for (int i = 0; i < n; i++, dst += 3) {
    uint32_t v = uint32_t(src[i]);
    dst[0] = uint8_t(v >> 24);
    dst[1] = uint8_t(v >> 16);
    dst[2] = uint8_t(v >> 8);
  }
}

void ref_bswap16(uint8_t *dst, const uint8_t *src, int n) {
  for (int i = 0; i < n; i++, dst += 2, src += 2) {
    dst[0] = src[1];
    dst[1] = src[0];
  }
}

void ref_bswap32(uint8_t *dst, const uint8_t *src, int n) {
  for (int i = 0; i < n; i++, dst += 4, src += 4) {
    dst[0] = src[3];
    dst[1] = src[2];
    dst[2] = src[1];
    dst[3] = src[0];
  }
}

void ref_bswap64(uint8_t *dst, const uint8_t *src, int n) {
  for (int i = 0; i < n; i++, dst += 8, src += 8)
    for (int b = 0; b < 8; b++) dst[b] = src[7 - b];
}

void ref_expand8(int16_t *dst, const uint8_t *src, int n, const int16_t *table) {
  for (int i = 0; i < n; i++) dst[i] = table[src[i]];
}

void ref_compress8(uint8_t *dst, const int16_t *src, int n, const uint8_t *table) {
  for (int i = 0; i < n; i++) dst[i] = table[(src[i] + 32768) >> 2];
}

void ref_scale_f32(float *dst, const float *src, float scale, int n) {
  for (int i = 0; i < n; i++) dst[i] = src[i] * scale;
}

// ---- NEON -------------------------------------------------------------------------
#if defined(__ARM_NEON)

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

void fill_neon(PcmKernels *k) {
  k->s16_to_f32 = neon_s16_to_f32;
  k->bswap16 = neon_bswap16;
  k->bswap32 = neon_bswap32;
  k->s24le_to_s32 = neon_s24le_to_s32;
  k->s32_to_s24le = neon_s32_to_s24le;
}

bool neon_usable() {
#if defined(__aarch64__)
  return true;
#else
  return (cpu_flags() & CPU_FLAG_NEON) != 0;
#endif
}
#endif

std::once_flag kernels_once;
PcmKernels kernels_table;

}  // namespace

void pcm_kernels_init_reference(PcmKernels *k) noexcept {
  k->s16_to_f32 = ref_s16_to_f32;
  k->f32_to_s16 = ref_f32_to_s16;
  k->s24le_to_s32 = ref_s24le_to_s32;
  k->s24be_to_s32 = ref_s24be_to_s32;
  k->s32_to_s24le = ref_s32_to_s24le;
  k->s32_to_s24be = ref_s32_to_s24be;
  k->bswap16 = ref_bswap16;
  k->bswap32 = ref_bswap32;
  k->bswap64 = ref_bswap64;
  k->expand8 = ref_expand8;
  k->compress8 = ref_compress8;
  k->scale_f32 = ref_scale_f32;
}

void pcm_kernels_init(PcmKernels *k) noexcept {
  pcm_kernels_init_reference(k);
#if defined(__ARM_NEON)
  if (neon_usable()) fill_neon(k);
#endif
}

const PcmKernels *pcm_kernels() noexcept {
  std::call_once(kernels_once, [] { pcm_kernels_init(&kernels_table); });
  return &kernels_table;
}

int pcm_kernels_variants(PcmKernels *out, const char **names, int max) noexcept {
  int count = 0;
#if defined(__ARM_NEON)
  if (count < max && neon_usable()) {
    pcm_kernels_init_reference(&out[count]);
    fill_neon(&out[count]);
    names[count++] = "neon";
  }
#else
  (void)out;
  (void)names;
  (void)max;
#endif
  return count;
}
