// NEON dot products for the resampler's inner loops, bit-identical to the
// portable ones; they exist only where the compiler targets NEON.
#include "resample/dsp.h"

#if defined(__ARM_NEON) || defined(__ARM_NEON__)
#include <arm_neon.h>

#include "resample/engine_loops.h"
#include "util/cpu.h"

namespace {

using namespace engine_loops;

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

}  // namespace

std::span<const ResampleVariant> resample_neon_kernels() noexcept {
  if (cpu_flags() & CPU_FLAG_NEON) return kNeon;
  return {};
}

#else

std::span<const ResampleVariant> resample_neon_kernels() noexcept { return {}; }

#endif
