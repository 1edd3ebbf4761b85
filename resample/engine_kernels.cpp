// Inner loops of the polyphase resampler: one filter row per output sample
// (plain), two adjacent rows blended by the phase fraction (interpolating),
// and sample repetition for one-tap, one-phase filters.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "resample/dsp.h"
#include "resample/internal.h"

#if defined(__ARM_NEON) || defined(__ARM_NEON__)
#include <arm_neon.h>
#define RESAMPLE_HAVE_NEON 1
#include "util/cpu.h"
#endif

namespace {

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

template <typename T>
void resample_one(void *dst_v, const void *src_v, int n, int64_t index2, int64_t incr) {
  T *dst = static_cast<T *>(dst_v);
  const T *src = static_cast<const T *>(src_v);
  for (int i = 0; i < n; i++) {
    dst[i] = src[index2 >> 32];
    index2 += incr;
  }
}

const ResampleVariant kReference[] = {
    {"c_s16p", SAMPLEFMT_S16P, resample_common<DotS16>, resample_interp<DotS16>},
    {"c_s32p", SAMPLEFMT_S32P, resample_common<DotS32>, resample_interp<DotS32>},
    {"c_fltp", SAMPLEFMT_FLTP, resample_common<DotFloat<float>>, resample_interp<DotFloat<float>>},
    {"c_dblp", SAMPLEFMT_DBLP, resample_common<DotFloat<double>>, resample_interp<DotFloat<double>>},
};

#ifdef RESAMPLE_HAVE_NEON
// Same lane assignment as DotFloat: lane k of the vector sum is s_k.
struct DotFloatNeon {
  using T = float;
  using Acc = float;
  static Acc dot(const T *src, const T *f, int taps) {
    float32x4_t acc = vdupq_n_f32(0);
    int i = 0;
    for (; i + 3 < taps; i += 4) acc = vmlaq_f32(acc, vld1q_f32(src + i), vld1q_f32(f + i));
    float s[4];
    vst1q_f32(s, acc);
    if (i < taps) s[0] += src[i] * f[i];
    if (i + 1 < taps) s[1] += src[i + 1] * f[i + 1];
    if (i + 2 < taps) s[2] += src[i + 2] * f[i + 2];
    return (s[0] + s[1]) + (s[2] + s[3]);
  }
  static T out(Acc v) { return v; }
};

struct DotS16Neon {
  using T = int16_t;
  using Acc = int64_t;
  static Acc dot(const T *src, const T *f, int taps) {
    int64x2_t acc = vdupq_n_s64(0);
    int i = 0;
    for (; i + 3 < taps; i += 4) acc = vpadalq_s32(acc, vmull_s16(vld1_s16(src + i), vld1_s16(f + i)));
    int64_t sum = vgetq_lane_s64(acc, 0) + vgetq_lane_s64(acc, 1);
    for (; i < taps; i++) sum += static_cast<int32_t>(src[i]) * f[i];
    return sum;
  }
  static T out(Acc v) { return clip16((v + (1 << 14)) >> 15); }
};

const ResampleVariant kNeon[] = {
    {"neon_s16p", SAMPLEFMT_S16P, resample_common<DotS16Neon>, resample_interp<DotS16Neon>},
    {"neon_fltp", SAMPLEFMT_FLTP, resample_common<DotFloatNeon>, resample_interp<DotFloatNeon>},
};
#endif

}  // namespace

std::span<const ResampleVariant> resample_reference_kernels() noexcept { return kReference; }

std::span<const ResampleVariant> resample_optimized_kernels() noexcept {
#ifdef RESAMPLE_HAVE_NEON
  if (cpu_flags() & CPU_FLAG_NEON) return kNeon;
#endif
  return {};
}

ResampleOneFn resample_one_kernel(AVSampleFmt fmt) noexcept {
  switch (sample_fmt_bytes(fmt)) {
    case 2: return resample_one<int16_t>;
    case 4: return resample_one<int32_t>;
    case 8: return resample_one<int64_t>;
    default: return nullptr;
  }
}

void engine_select_kernels(ResampleEngine *e, bool portable) noexcept {
  e->common = nullptr;
  e->interp = nullptr;
  e->one = resample_one_kernel(e->format);
  for (const ResampleVariant &v : kReference)
    if (v.fmt == e->format) {
      e->common = v.common;
      e->interp = v.interp;
    }
  if (portable) return;
  for (const ResampleVariant &v : resample_optimized_kernels())
    if (v.fmt == e->format) {
      e->common = v.common;
      e->interp = v.interp;
    }
}
