// Helpers shared by the resampler tests: log capture and context set-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "resample/resampler.h"
#include "support/log_capture.h"

struct CtxDeleter {
  void operator()(ResamplerContext *c) const { resampler_free(&c); }
};

// A context configured for the given layouts (texts), formats and rates;
// extra is an "a=b:c=d" option string applied before initialisation.
ResamplerContext *make_resampler(const char *in_layout, AVSampleFmt in_fmt, int in_rate, const char *out_layout,
                                 AVSampleFmt out_fmt, int out_rate, const char *extra = nullptr,
                                 int *init_ret = nullptr);

// Runs the whole of in (planar or packed bytes per the formats) through ctx
// in chunks of the given sizes (cycled), with exact-size output buffers from
// resampler_get_out_samples, then flushes. Returns the output bytes, packed
// as the output format lays them out (planes concatenated for planar).
std::vector<uint8_t> run_chunked(ResamplerContext *ctx, const std::vector<uint8_t> &in, int in_samples,
                                 AVSampleFmt in_fmt, int in_channels, AVSampleFmt out_fmt, int out_channels,
                                 const std::vector<int> &chunks, int *out_samples = nullptr);
