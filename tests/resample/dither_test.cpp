// Dither: running noise position, chunking invariance over long streams,
// saturation, and the spectral shape of the noise-shaping methods.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "resample/resampler.h"
#include "support/resample_test_util.h"

namespace {

using Ctx = std::unique_ptr<ResamplerContext, CtxDeleter>;

// Feeds the same n zero samples through one context `calls` times and returns the outputs end to
// end. The input is silent and the rates are equal, so a nonzero output sample is dither noise
// alone. Keeping one context across the calls lets the caller see whether the noise position
// carries over.
std::vector<int16_t> dither_silence(const char *extra, int rate, int n, int calls = 1) {
  Ctx ctx(make_resampler("mono", SAMPLEFMT_FLT, rate, "mono", SAMPLEFMT_S16, rate, extra));
  EXPECT_TRUE(ctx);
  std::vector<float> in(n, 0.0f);
  std::vector<int16_t> out;
  for (int c = 0; c < calls; c++) {
    std::vector<int16_t> buf(n);
    const uint8_t *ip[1] = {reinterpret_cast<const uint8_t *>(in.data())};
    uint8_t *op[1] = {reinterpret_cast<uint8_t *>(buf.data())};
    EXPECT_EQ(resampler_convert(ctx.get(), op, n, ip, n), n);
    out.insert(out.end(), buf.begin(), buf.end());
  }
  return out;
}

TEST(Dither, NoisePositionRunsAcrossCalls) {
  const std::vector<int16_t> two = dither_silence("dither_method=triangular", 48000, 1024, 2);
  ASSERT_EQ(two.size(), 2048u);
  // Both halves come from identical silent input, so they would match sample for sample if the
  // noise restarted at each call.
  EXPECT_FALSE(std::equal(two.begin(), two.begin() + 1024, two.begin() + 1024));
  int nonzero = 0;
  for (int16_t v : two) {
    EXPECT_LE(std::abs(v), 1);
    nonzero += v != 0;
  }
  // The bound of 1 above would also hold for all-zero output, so this makes sure that noise was
  // really added.
  EXPECT_GT(nonzero, 100);
}

TEST(Dither, LongStreamsAreChunkingInvariant) {
  constexpr int N = 300000;  // longer than the noise period
  std::vector<float> in(N);
  for (int i = 0; i < N; i++) in[i] = static_cast<float>(0.3 * std::sin(i * 0.01));
  std::vector<uint8_t> bytes(reinterpret_cast<uint8_t *>(in.data()), reinterpret_cast<uint8_t *>(in.data() + N));
  for (const char *extra : {"dither_method=triangular_hp", "dither_method=lipshitz"}) {
    std::vector<uint8_t> ref;
    // The single-chunk list comes first because its output becomes `ref` for the other two. Each
    // list gets a fresh context, so all three start from the same noise position and differ only
    // in how the stream is cut.
    for (const std::vector<int> &chunks : {std::vector<int>{N}, std::vector<int>{1000}, std::vector<int>{4097, 13}}) {
      Ctx ctx(make_resampler("mono", SAMPLEFMT_FLT, 44100, "mono", SAMPLEFMT_S16, 44100, extra));
      ASSERT_TRUE(ctx);
      int got = 0;
      const std::vector<uint8_t> out = run_chunked(ctx.get(), bytes, N, SAMPLEFMT_FLT, 1, SAMPLEFMT_S16, 1, chunks, &got);
      EXPECT_EQ(got, N);
      if (ref.empty())
        ref = out;
      else
        EXPECT_TRUE(out == ref) << extra;
    }
  }
}

TEST(Dither, AddingNoiseSaturates) {
  // s16 working format to u8: full-scale input stays at the top.
  Ctx ctx(make_resampler("mono", SAMPLEFMT_S16, 8000, "mono", SAMPLEFMT_U8, 8000, "dither_method=triangular"));
  ASSERT_TRUE(ctx);
  std::vector<int16_t> in(4000);
  // Both extremes alternate, so noise pushes past each end of the range. Without clamping, 32767
  // plus 1 would wrap to -32768 and come out as 0 instead of 255.
  for (int i = 0; i < 4000; i++) in[i] = i % 2 ? 32767 : -32768;
  std::vector<uint8_t> out(4000);
  const uint8_t *ip[1] = {reinterpret_cast<const uint8_t *>(in.data())};
  uint8_t *op[1] = {out.data()};
  ASSERT_EQ(resampler_convert(ctx.get(), op, 4000, ip, 4000), 4000);
  for (int i = 0; i < 4000; i++) ASSERT_EQ(out[i], i % 2 ? 255 : 0) << i;
}

// With 24 significant bits in a 32-bit sample, one step is 2^(32-24) = 256, which gives the bound
// checked on each output sample.
TEST(Dither, OutputSampleBitsScalesTheNoise) {
  Ctx ctx(make_resampler("mono", SAMPLEFMT_S32, 48000, "mono", SAMPLEFMT_S32, 48000,
                         "dither_method=triangular:output_sample_bits=24"));
  ASSERT_TRUE(ctx);
  std::vector<int32_t> in(2000, 0), out(2000);
  const uint8_t *ip[1] = {reinterpret_cast<const uint8_t *>(in.data())};
  uint8_t *op[1] = {reinterpret_cast<uint8_t *>(out.data())};
  ASSERT_EQ(resampler_convert(ctx.get(), op, 2000, ip, 2000), 2000);
  int nonzero = 0;
  for (int32_t v : out) {
    EXPECT_LE(std::abs(v), 256);  // within one 24-bit step
    nonzero += v != 0;
  }
  EXPECT_GT(nonzero, 1000);
}

// Noise power of x in [lo, hi) Hz (naive DFT over a block).
double band_power(const std::vector<int16_t> &x, int rate, double lo, double hi) {
  // The caller must pass at least 4096 samples; the rest are ignored. At 44100 Hz a bin is about
  // 10.8 Hz wide. The loop starts at bin 1 to leave out the constant offset, and the sum is not
  // normalised, so compare only results taken at the same rate.
  const int n = 4096;
  double sum = 0;
  for (int k = 1; k < n / 2; k++) {
    const double f = static_cast<double>(k) * rate / n;
    if (f < lo || f >= hi) continue;
    double re = 0, im = 0;
    for (int i = 0; i < n; i++) {
      const double w = 2 * std::numbers::pi * k * i / n;
      re += x[i] * std::cos(w);
      im -= x[i] * std::sin(w);
    }
    sum += re * re + im * im;
  }
  return sum;
}

TEST(Dither, NoiseShapingMovesNoiseUpward) {
  // A quiet signal so quantisation error is what the shaping acts on.
  const int rate = 44100, n = 4096;
  // Returns the error of the last 4096 of 8192 output samples, in s16 steps. The sine peaks at
  // 3.3e-4 * 32768, about 10.8 steps.
  auto run = [&](const char *extra) {
    Ctx ctx(make_resampler("mono", SAMPLEFMT_FLT, rate, "mono", SAMPLEFMT_S16, rate, extra));
    std::vector<float> in(8192);
    for (int i = 0; i < 8192; i++) in[i] = static_cast<float>(3.3e-4 * std::sin(i * 0.0123));
    std::vector<int16_t> out(8192);
    const uint8_t *ip[1] = {reinterpret_cast<const uint8_t *>(in.data())};
    uint8_t *op[1] = {reinterpret_cast<uint8_t *>(out.data())};
    EXPECT_EQ(resampler_convert(ctx.get(), op, 8192, ip, 8192), 8192);
    // Error against the ideal, after the noise shaper settled.
    std::vector<int16_t> err(n);
    for (int i = 0; i < n; i++)
      err[i] = static_cast<int16_t>(out[4096 + i] - std::lrint(in[4096 + i] * 32768.0));
    return err;
  };
  // Plain triangular dither is the baseline. Each shaped method must have less than half its power
  // from 1 to 5 kHz and more than twice its power from 17 kHz up to half the sample rate.
  const std::vector<int16_t> flat = run("dither_method=triangular");
  for (const char *m : {"dither_method=lipshitz", "dither_method=shibata", "dither_method=high_shibata"}) {
    const std::vector<int16_t> shaped = run(m);
    EXPECT_LT(band_power(shaped, rate, 1000, 5000), band_power(flat, rate, 1000, 5000) / 2) << m;
    EXPECT_GT(band_power(shaped, rate, 17000, 22050), band_power(flat, rate, 17000, 22050) * 2) << m;
  }
}

}  // namespace
