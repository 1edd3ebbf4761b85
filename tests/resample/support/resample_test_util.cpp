/*
 * Builds configured resampler contexts and streams whole signals through them for the tests.
 * make_resampler sets layouts, formats and rates as options and then initialises, so a caller gets
 * either a ready context or null. run_chunked feeds such a context piece by piece, drains it and
 * joins the collected bytes. Its formats and channel counts must match those the context was made
 * with, because plane pointers and buffer sizes are computed from them alone.
 */
#include "resample_test_util.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "util/log.h"
#include "util/option.h"

ResamplerContext *make_resampler(const char *in_layout, AVSampleFmt in_fmt, int in_rate, const char *out_layout,
                                 AVSampleFmt out_fmt, int out_rate, const char *extra, int *init_ret) {
  ResamplerContext *ctx = resampler_alloc();
  if (!ctx) return nullptr;
  bool ok = option_set(ctx, "ichl", in_layout, 0) >= 0 && option_set(ctx, "ochl", out_layout, 0) >= 0 &&
            option_set_int(ctx, "isf", in_fmt, 0) >= 0 && option_set_int(ctx, "osf", out_fmt, 0) >= 0 &&
            option_set_int(ctx, "isr", in_rate, 0) >= 0 && option_set_int(ctx, "osr", out_rate, 0) >= 0;
  if (ok && extra) ok = option_apply_pairs(ctx, extra, "=", ":") >= 0;
  if (!ok) {
    resampler_free(&ctx);
    // A rejected option is reported as a plain -1, not as the setter's own code; a failed
    // allocation returns earlier and leaves init_ret untouched.
    if (init_ret) *init_ret = -1;
    return nullptr;
  }
  const int ret = resampler_init(ctx);
  if (init_ret) *init_ret = ret;
  // The null returned on failure depends on resampler_free clearing the pointer it is given.
  if (ret < 0) resampler_free(&ctx);
  return ctx;
}

std::vector<uint8_t> run_chunked(ResamplerContext *ctx, const std::vector<uint8_t> &in, int in_samples,
                                 AVSampleFmt in_fmt, int in_channels, AVSampleFmt out_fmt, int out_channels,
                                 const std::vector<int> &chunks, int *out_samples) {
  const int ibps = sample_fmt_bytes(in_fmt), obps = sample_fmt_bytes(out_fmt);
  const bool iplanar = sample_fmt_is_planar(in_fmt), oplanar = sample_fmt_is_planar(out_fmt);
  std::vector<std::vector<uint8_t>> out_planes(oplanar ? out_channels : 1);
  int total = 0;
  size_t chunk_i = 0;
  int pos = 0;
  auto pull = [&](int n, bool flush) {
    const int bound = resampler_get_out_samples(ctx, flush ? 0 : n);
    EXPECT_GE(bound, 0);
    // Exact-size heap blocks so that ASan sees any write past the bound.
    std::vector<std::unique_ptr<uint8_t[]>> bufs;
    uint8_t *planes[RESAMPLER_CH_MAX] = {};
    const int nplanes = oplanar ? out_channels : 1;
    // A packed format keeps all channels in one block: for a bound of 100 stereo 16-bit samples
    // that is 400 bytes, against two planes of 200.
    const size_t plane_bytes = static_cast<size_t>(bound) * obps * (oplanar ? 1 : out_channels);
    for (int p = 0; p < nplanes; p++) {
      bufs.emplace_back(new uint8_t[plane_bytes ? plane_bytes : 1]);
      planes[p] = bufs.back().get();
    }
    const uint8_t *inp[RESAMPLER_CH_MAX] = {};
    if (!flush) {
      if (iplanar) {
        // Input planes lie back to back, so with 100 two-byte samples, channel 1 at pos 10 starts
        // at byte 220.
        for (int c = 0; c < in_channels; c++)
          inp[c] = in.data() + static_cast<size_t>(c) * in_samples * ibps + static_cast<size_t>(pos) * ibps;
      } else {
        inp[0] = in.data() + static_cast<size_t>(pos) * ibps * in_channels;
      }
    }
    const int got = resampler_convert(ctx, planes, bound, flush ? nullptr : inp, n);
    EXPECT_GE(got, 0);
    EXPECT_LE(got, bound);
    if (got > 0) {
      for (int p = 0; p < nplanes; p++) {
        const size_t bytes = static_cast<size_t>(got) * obps * (oplanar ? 1 : out_channels);
        out_planes[p].insert(out_planes[p].end(), planes[p], planes[p] + bytes);
      }
      total += got;
    }
    return got;
  };
  while (pos < in_samples) {
    // Sizes repeat and the last is cut to what remains: {3, 5} over 10 samples gives 3, 5, 2. The
    // list must not be empty, and needs a positive size for pos to advance.
    int n = chunks[chunk_i++ % chunks.size()];
    if (n > in_samples - pos) n = in_samples - pos;
    pull(n, false);
    pos += n;
  }
  // Drains until a pull yields nothing; the cap of 64 keeps a context that never runs dry from
  // hanging the test.
  for (int i = 0; i < 64 && pull(0, true) > 0; i++) {
  }
  std::vector<uint8_t> outv;
  for (auto &p : out_planes) outv.insert(outv.end(), p.begin(), p.end());
  if (out_samples) *out_samples = total;
  return outv;
}
