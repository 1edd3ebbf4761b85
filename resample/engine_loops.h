// The resampler's inner loops as templates over a dot product, shared by
// the portable kernels (engine_kernels.cpp) and the NEON ones
// (engine_kernels_neon.cpp), which differ only in the dot product.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "resample/internal.h"

namespace engine_loops {

inline int16_t clip16(int64_t v) { return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }
inline int32_t clip32(int64_t v) {
  return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}

// (d * num) / den truncated toward zero without a 128-bit product; den > 0,
// 0 <= num < den.
inline int64_t mul_div(int64_t d, int64_t num, int64_t den) {
  const int64_t q = d / den, r = d % den;
  return q * num + r * num / den;
}

// Dot products. The integer ones are exact in any order; the floating ones
// keep four partial sums (lane k takes taps k, k+4, ...; a trailing pair goes
// to lanes 0 and 1), combined as (s0 + s1) + (s2 + s3), so vector versions
// can match them bit for bit.
struct DotS16 {
  using T = int16_t;
  using Acc = int64_t;
  static Acc dot(const T *src, const T *f, int taps) {
    int64_t a0 = 0, a1 = 0;
    int i = 0;
    for (; i + 1 < taps; i += 2) {
      a0 += static_cast<int32_t>(src[i]) * f[i];
      a1 += static_cast<int32_t>(src[i + 1]) * f[i + 1];
    }
    if (i < taps) a0 += static_cast<int32_t>(src[i]) * f[i];
    return a0 + a1;
  }
  static T out(Acc v) { return clip16((v + (1 << 14)) >> 15); }
};

struct DotS32 {
  using T = int32_t;
  using Acc = int64_t;
  static Acc dot(const T *src, const T *f, int taps) {
    int64_t a0 = 0, a1 = 0;
    int i = 0;
    for (; i + 1 < taps; i += 2) {
      a0 += static_cast<int64_t>(src[i]) * f[i];
      a1 += static_cast<int64_t>(src[i + 1]) * f[i + 1];
    }
    if (i < taps) a0 += static_cast<int64_t>(src[i]) * f[i];
    return a0 + a1;
  }
  static T out(Acc v) { return clip32((v + (1 << 29)) >> 30); }
};

template <typename F>
struct DotFloat {
  using T = F;
  using Acc = F;
  static Acc dot(const T *src, const T *f, int taps) {
    F s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    int i = 0;
    for (; i + 3 < taps; i += 4) {
      s0 += src[i] * f[i];
      s1 += src[i + 1] * f[i + 1];
      s2 += src[i + 2] * f[i + 2];
      s3 += src[i + 3] * f[i + 3];
    }
    if (i < taps) s0 += src[i] * f[i];
    if (i + 1 < taps) s1 += src[i + 1] * f[i + 1];
    if (i + 2 < taps) s2 += src[i + 2] * f[i + 2];
    return (s0 + s1) + (s2 + s3);
  }
  static T out(Acc v) { return v; }
};

template <class D>
inline typename D::Acc blend(typename D::Acc v, typename D::Acc v2, int frac, int in_step) {
  if constexpr (std::is_same_v<typename D::T, float>) {
    return static_cast<float>(v + static_cast<double>(v2 - v) * (1.0 / in_step) * frac);
  } else if constexpr (std::is_same_v<typename D::T, double>) {
    return v + (v2 - v) * (1.0 / in_step) * frac;
  } else {
    return v + mul_div(v2 - v, frac, in_step);
  }
}

template <class D>
int resample_common(const ResampleEngine &e, void *dst_v, const void *src_v, int n, int *pindex, int *pfrac) {
  using T = typename D::T;
  T *dst = static_cast<T *>(dst_v);
  const T *src = static_cast<const T *>(src_v);
  const T *bank = reinterpret_cast<const T *>(e.filter_bank);
  int index = *pindex, frac = *pfrac;
  int sample_index = index / e.phases;
  index -= sample_index * e.phases;
  for (int i = 0; i < n; i++) {
    dst[i] = D::out(D::dot(src + sample_index, bank + static_cast<ptrdiff_t>(e.taps_stride) * index, e.taps));
    frac += e.dst_incr_mod;
    index += e.out_step_whole;
    if (frac >= e.in_step) {
      frac -= e.in_step;
      index++;
    }
    if (index >= e.phases) {
      const int whole = index / e.phases;
      sample_index += whole;
      index -= whole * e.phases;
    }
  }
  *pindex = index;
  *pfrac = frac;
  return sample_index;
}

template <class D>
int resample_interp(const ResampleEngine &e, void *dst_v, const void *src_v, int n, int *pindex, int *pfrac) {
  using T = typename D::T;
  T *dst = static_cast<T *>(dst_v);
  const T *src = static_cast<const T *>(src_v);
  const T *bank = reinterpret_cast<const T *>(e.filter_bank);
  int index = *pindex, frac = *pfrac;
  int sample_index = index / e.phases;
  index -= sample_index * e.phases;
  for (int i = 0; i < n; i++) {
    const T *f = bank + static_cast<ptrdiff_t>(e.taps_stride) * index;
    const auto v = D::dot(src + sample_index, f, e.taps);
    const auto v2 = D::dot(src + sample_index, f + e.taps_stride, e.taps);
    dst[i] = D::out(blend<D>(v, v2, frac, e.in_step));
    frac += e.dst_incr_mod;
    index += e.out_step_whole;
    if (frac >= e.in_step) {
      frac -= e.in_step;
      index++;
    }
    if (index >= e.phases) {
      const int whole = index / e.phases;
      sample_index += whole;
      index -= whole * e.phases;
    }
  }
  *pindex = index;
  *pfrac = frac;
  return sample_index;
}

}  // namespace engine_loops
