// Inner loops of the polyphase resampler: one filter row per output sample
// (plain), two adjacent rows blended by the phase fraction (interpolating),
// and sample repetition for one-tap, one-phase filters.
#include <cstdint>
#include <cstring>

#include "resample/dsp.h"
#include "resample/internal.h"
#include "resample/engine_loops.h"

namespace {

using namespace engine_loops;

// Repeats or skips samples without filtering: the upper 32 bits of index2 pick the input sample,
// and the lower bits carry the fraction from step to step.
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

}  // namespace

std::span<const ResampleVariant> resample_reference_kernels() noexcept { return kReference; }

std::span<const ResampleVariant> resample_optimized_kernels() noexcept { return resample_neon_kernels(); }

// Samples are only copied, so the width alone decides: float goes through the int32_t kernel and
// double through the int64_t one. One-byte formats get null.
ResampleOneFn resample_one_kernel(AVSampleFmt fmt) noexcept {
  switch (sample_fmt_bytes(fmt)) {
    case 2: return resample_one<int16_t>;
    case 4: return resample_one<int32_t>;
    case 8: return resample_one<int64_t>;
    default: return nullptr;
  }
}

// The reference kernels go in first and a matching optimised entry replaces them. The NEON table
// has just s16p and fltp, so s32p and dblp keep the portable pair. With portable set, the
// replacement is skipped.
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
