// What the PCM kernel files share: the portable reference kernels (the NEON
// ones finish their tails with them) and the NEON table filler.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "codec/pcm.h"

namespace pcm_reference {

inline void ref_s16_to_f32(float *dst, const int16_t *src, int n) {
  for (int i = 0; i < n; i++) dst[i] = float(src[i]) * (1.0f / 32768.0f);
}

inline int16_t clip_s16(float v) {
  // Nearest (ties to even) after scaling; saturates; NaN becomes 0.
  float s = v * 32768.0f;
  if (!(s > -32768.0f)) return s != s ? 0 : -32768;
  if (s >= 32767.0f) return 32767;
  return int16_t(std::lrintf(s));
}

inline void ref_f32_to_s16(int16_t *dst, const float *src, int n) {
  for (int i = 0; i < n; i++) dst[i] = clip_s16(src[i]);
}

inline void ref_s24le_to_s32(int32_t *dst, const uint8_t *src, int n) {
  for (int i = 0; i < n; i++, src += 3)
    dst[i] = int32_t(uint32_t(src[0]) << 8 | uint32_t(src[1]) << 16 | uint32_t(src[2]) << 24);
}

inline void ref_s24be_to_s32(int32_t *dst, const uint8_t *src, int n) {
  for (int i = 0; i < n; i++, src += 3)
    dst[i] = int32_t(uint32_t(src[2]) << 8 | uint32_t(src[1]) << 16 | uint32_t(src[0]) << 24);
}

inline void ref_s32_to_s24le(uint8_t *dst, const int32_t *src, int n) {
  for (int i = 0; i < n; i++, dst += 3) {
    uint32_t v = uint32_t(src[i]);
    dst[0] = uint8_t(v >> 8);
    dst[1] = uint8_t(v >> 16);
    dst[2] = uint8_t(v >> 24);
  }
}

inline void ref_s32_to_s24be(uint8_t *dst, const int32_t *src, int n) {
  for (int i = 0; i < n; i++, dst += 3) {
    uint32_t v = uint32_t(src[i]);
    dst[0] = uint8_t(v >> 24);
    dst[1] = uint8_t(v >> 16);
    dst[2] = uint8_t(v >> 8);
  }
}

inline void ref_bswap16(uint8_t *dst, const uint8_t *src, int n) {
  for (int i = 0; i < n; i++, dst += 2, src += 2) {
    dst[0] = src[1];
    dst[1] = src[0];
  }
}

inline void ref_bswap32(uint8_t *dst, const uint8_t *src, int n) {
  for (int i = 0; i < n; i++, dst += 4, src += 4) {
    dst[0] = src[3];
    dst[1] = src[2];
    dst[2] = src[1];
    dst[3] = src[0];
  }
}

inline void ref_bswap64(uint8_t *dst, const uint8_t *src, int n) {
  for (int i = 0; i < n; i++, dst += 8, src += 8)
    for (int b = 0; b < 8; b++) dst[b] = src[7 - b];
}

inline void ref_expand8(int16_t *dst, const uint8_t *src, int n, const int16_t *table) {
  for (int i = 0; i < n; i++) dst[i] = table[src[i]];
}

inline void ref_compress8(uint8_t *dst, const int16_t *src, int n, const uint8_t *table) {
  for (int i = 0; i < n; i++) dst[i] = table[(src[i] + 32768) >> 2];
}

inline void ref_scale_f32(float *dst, const float *src, float scale, int n) {
  for (int i = 0; i < n; i++) dst[i] = src[i] * scale;
}

}  // namespace pcm_reference

// Replaces the entries that have a NEON version; false (k untouched) where
// the build does not target NEON or the CPU lacks it.
bool pcm_kernels_fill_neon(PcmKernels *k) noexcept;
