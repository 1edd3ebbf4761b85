// Tables of the hot kernels: sample conversion and the resampling inner
// loops. Each has a portable reference; the other entries must match it bit
// for bit (tests check every entry the build and the CPU offer).
#pragma once

#include <span>

#include "resample/internal.h"

// The strided reference kernel of a pair of formats (either layout of each
// format names the same kernel); null for an invalid format.
ConvertFn convert_reference(AVSampleFmt out_fmt, AVSampleFmt in_fmt) noexcept;

struct ConvertRunVariant {
  const char *name;
  AVSampleFmt out_fmt;  // packed formats
  AVSampleFmt in_fmt;
  ConvertRunFn fn;
};
// Contiguous-run kernels usable on this CPU, best first for each pair.
std::span<const ConvertRunVariant> convert_run_variants() noexcept;
// The best contiguous kernel for a pair, or null.
ConvertRunFn convert_run_best(AVSampleFmt out_fmt, AVSampleFmt in_fmt) noexcept;

struct ResampleVariant {
  const char *name;
  AVSampleFmt fmt;  // working format (planar)
  ResampleCommonFn common;
  ResampleCommonFn interp;
};
// The portable kernels of each working format (s16p, s32p, fltp, dblp).
std::span<const ResampleVariant> resample_reference_kernels() noexcept;
// Optimised kernels usable on this CPU; empty when the build has none.
std::span<const ResampleVariant> resample_optimized_kernels() noexcept;
// The NEON kernels when the build targets NEON and the CPU has it, else empty.
std::span<const ResampleVariant> resample_neon_kernels() noexcept;
ResampleOneFn resample_one_kernel(AVSampleFmt fmt) noexcept;
