// What the gain kernel files share: the portable reference (the NEON
// versions finish their tails with it) and the NEON table filler.
#pragma once

#include <algorithm>
#include <cstdint>

#include "filter/audio/gain_kernels.h"

namespace gain_reference {

inline void scale_u8(uint8_t *dst, const uint8_t *src, int volume, int n) {
  for (int i = 0; i < n; i++) {
    const int64_t v = ((int64_t{src[i]} - 128) * volume + 128) >> 8;
    dst[i] = static_cast<uint8_t>(std::clamp<int64_t>(v + 128, 0, 255));
  }
}

inline void scale_s16(int16_t *dst, const int16_t *src, int volume, int n) {
  for (int i = 0; i < n; i++)
    dst[i] = static_cast<int16_t>(std::clamp<int64_t>((int64_t{src[i]} * volume + 128) >> 8, INT16_MIN, INT16_MAX));
}

inline void scale_s32(int32_t *dst, const int32_t *src, int volume, int n) {
  for (int i = 0; i < n; i++)
    dst[i] = static_cast<int32_t>(std::clamp<int64_t>((int64_t{src[i]} * volume + 128) >> 8, INT32_MIN, INT32_MAX));
}

inline void scale_flt(float *dst, const float *src, float volume, int n) {
  for (int i = 0; i < n; i++) dst[i] = src[i] * volume;
}

inline void scale_dbl(double *dst, const double *src, double volume, int n) {
  for (int i = 0; i < n; i++) dst[i] = src[i] * volume;
}

inline void mix_flt(float *dst, const float *src, float gain, int n) {
  for (int i = 0; i < n; i++) dst[i] += src[i] * gain;
}

inline void mix_dbl(double *dst, const double *src, double gain, int n) {
  for (int i = 0; i < n; i++) dst[i] += src[i] * gain;
}

}  // namespace gain_reference

// Replaces the entries that have a NEON version; false (k untouched) where
// the build does not target NEON or the CPU lacks it.
bool gain_kernels_fill_neon(GainKernels *k) noexcept;
