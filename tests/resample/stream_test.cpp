// Streaming behaviour: chunking invariance in every working format, the
// output bound, flushing, start of stream, exact-rational phases, and
// timestamp-driven compensation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "resample/internal.h"
#include "resample/resampler.h"
#include "support/resample_test_util.h"
#include "util/error.h"
#include "util/option.h"
#include "util/rational.h"

namespace {

using Ctx = std::unique_ptr<ResamplerContext, CtxDeleter>;

// A test signal in any format: two sines plus a little noise, at 0.8 of
// full scale, channels slightly different.
std::vector<uint8_t> signal(AVSampleFmt fmt, int channels, int n, int rate) {
  const int bps = sample_fmt_bytes(fmt);
  const bool planar = sample_fmt_is_planar(fmt);
  std::vector<uint8_t> out(static_cast<size_t>(n) * channels * bps);
  // A fixed seed makes repeated calls with the same arguments return the same bytes, noise
  // included.
  std::mt19937 rng(1234);
  std::uniform_real_distribution<double> noise(-0.01, 0.01);
  for (int i = 0; i < n; i++)
    for (int c = 0; c < channels; c++) {
      const double t = static_cast<double>(i) / rate;
      // The peak is at most 0.5 + 0.3 + 0.01 = 0.81, so the integer conversions below cannot
      // overflow. The first sine moves up by 100 Hz per channel, which makes swapped channels
      // visible.
      const double v = 0.5 * std::sin(2 * M_PI * (997 + 100 * c) * t) + 0.3 * std::sin(2 * M_PI * 7000 * t) + noise(rng);
      // Planar data holds all samples of channel 0, then channel 1; packed data interleaves them.
      // With n = 100 and stereo, sample 2 of channel 1 is element 102 when planar and 5 when
      // packed.
      const size_t at = planar ? static_cast<size_t>(c) * n + i : static_cast<size_t>(i) * channels + c;
      uint8_t *p = out.data() + at * bps;
      // The packed form of the format is enough to choose the sample type, since the position has
      // already taken care of the layout.
      switch (sample_fmt_packed(fmt)) {
        // Unsigned 8-bit has its zero at 128, so the signal stays within about 25 to 231.
        case SAMPLEFMT_U8: { const uint8_t x = static_cast<uint8_t>(std::lrint(v * 127) + 128); *p = x; break; }
        case SAMPLEFMT_S16: { const int16_t x = static_cast<int16_t>(std::lrint(v * 32767)); std::memcpy(p, &x, 2); break; }
        case SAMPLEFMT_S32: { const int32_t x = static_cast<int32_t>(std::lrint(v * 2147483647.0)); std::memcpy(p, &x, 4); break; }
        // 9.2e18 lies just under the 64-bit limit of about 9.223e18.
        case SAMPLEFMT_S64: { const int64_t x = std::llrint(v * 9.2e18); std::memcpy(p, &x, 8); break; }
        case SAMPLEFMT_FLT: { const float x = static_cast<float>(v); std::memcpy(p, &x, 4); break; }
        default: std::memcpy(p, &v, 8); break;
      }
    }
  return out;
}

// One conversion to test. The name appears in failure messages, and extra is an option string for
// the context, null when the defaults are wanted.
struct StreamCase {
  const char *name;
  const char *in_layout;
  AVSampleFmt in_fmt;
  int in_rate;
  const char *out_layout;
  AVSampleFmt out_fmt;
  int out_rate;
  const char *extra;
};

// Both the chunking test and the small-buffer test walk this table, so a new row is covered by the
// two. A row must give a deterministic stream whose length is the input length times the rate
// ratio, within three samples.
const StreamCase kCases[] = {
    {"48k->44.1k s16 (s16p)", "stereo", SAMPLEFMT_S16, 48000, "stereo", SAMPLEFMT_S16, 44100, nullptr},
    {"44.1k->48k flt (fltp)", "stereo", SAMPLEFMT_FLT, 44100, "stereo", SAMPLEFMT_FLT, 48000, nullptr},
    {"48k->44.1k s32p", "stereo", SAMPLEFMT_S32P, 48000, "stereo", SAMPLEFMT_S32P, 44100, "tsf=s32p"},
    {"44.1k->48k dbl (dblp)", "mono", SAMPLEFMT_DBL, 44100, "mono", SAMPLEFMT_DBLP, 48000, nullptr},
    {"48k->16k mono, one phase", "mono", SAMPLEFMT_FLTP, 48000, "mono", SAMPLEFMT_FLTP, 16000, nullptr},
    {"5.1 flt -> stereo s16 44.1k (mix first)", "5.1", SAMPLEFMT_FLT, 48000, "stereo", SAMPLEFMT_S16, 44100, nullptr},
    {"stereo -> 5.1 upmix 44.1k->48k (resample first)", "stereo", SAMPLEFMT_S16P, 44100, "5.1", SAMPLEFMT_FLT, 48000,
     nullptr},
    {"no interpolation, inexact ratio", "stereo", SAMPLEFMT_FLT, 44100, "stereo", SAMPLEFMT_FLT, 47999,
     "linear_interp=0:exact_rational=0"},
    {"interpolated phases, inexact ratio", "stereo", SAMPLEFMT_S16, 44100, "stereo", SAMPLEFMT_S16, 47999,
     "exact_rational=0:phase_shift=6"},
    {"cubic filter, dither to u8", "mono", SAMPLEFMT_FLT, 32000, "mono", SAMPLEFMT_U8, 22050,
     "filter_type=cubic:dither_method=triangular"},
    {"noise-shaped dither s16", "stereo", SAMPLEFMT_FLT, 48000, "stereo", SAMPLEFMT_S16, 44100,
     "dither_method=shibata"},
    {"equal rates with res", "stereo", SAMPLEFMT_S16, 48000, "stereo", SAMPLEFMT_S16, 48000, "flags=res"},
    {"equal rates, rematrix only", "5.1", SAMPLEFMT_S16, 48000, "stereo", SAMPLEFMT_S16P, 48000, nullptr},
    {"equal rates s64 (s64p)", "stereo", SAMPLEFMT_S64, 48000, "stereo", SAMPLEFMT_S64P, 48000, "tsf=s64p"},
    {"one tap repetition", "mono", SAMPLEFMT_S16P, 8000, "mono", SAMPLEFMT_S16P, 24000, "filter_size=1"},
};

int channels_of(const char *layout) {
  AVSpeakerLayout l{};
  EXPECT_GE(speaker_layout_parse(&l, layout), 0);
  const int n = l.count;
  speaker_layout_release(&l);
  return n;
}

TEST(Stream, ChunkingInvariance) {
  constexpr int N = 20000;
  std::mt19937 rng(99);
  std::vector<int> random_chunks;
  // Sizes from 1 to 3000, the same on every run because the generator has a fixed seed.
  for (int i = 0; i < 200; i++) random_chunks.push_back(1 + static_cast<int>(rng() % 3000));
  // The whole stream in one call has to stay first, since its output becomes the reference for the
  // other patterns.
  const std::vector<std::vector<int>> patterns = {{N}, {1}, {7}, {1024}, {4096}, random_chunks};
  for (const StreamCase &c : kCases) {
    const int ich = channels_of(c.in_layout), och = channels_of(c.out_layout);
    const std::vector<uint8_t> in = signal(c.in_fmt, ich, N, c.in_rate);
    std::vector<uint8_t> reference;
    int ref_samples = 0;
    for (size_t p = 0; p < patterns.size(); p++) {
      // Every pattern needs a new context: filter history and stream state left from the previous
      // run would change the output.
      Ctx ctx(make_resampler(c.in_layout, c.in_fmt, c.in_rate, c.out_layout, c.out_fmt, c.out_rate, c.extra));
      ASSERT_TRUE(ctx) << c.name;
      int samples = 0;
      const std::vector<uint8_t> out = run_chunked(ctx.get(), in, N, c.in_fmt, ich, c.out_fmt, och, patterns[p], &samples);
      if (p == 0) {
        reference = out;
        ref_samples = samples;
        // The whole stream comes out: N * ratio within a couple of samples.
        const double expect = static_cast<double>(N) * c.out_rate / c.in_rate;
        EXPECT_NEAR(samples, expect, 3) << c.name;
      } else {
        EXPECT_EQ(samples, ref_samples) << c.name << " pattern " << p;
        // Exact bytes are required for the dithered rows too, so the dither must follow the
        // position in the stream and not the size of the calls.
        EXPECT_TRUE(out == reference) << c.name << " pattern " << p;
      }
    }
  }
}

// Output pulled in small pieces gives the same stream as one big pull.
TEST(Stream, SmallOutputBuffers) {
  for (const StreamCase &c : kCases) {
    const int ich = channels_of(c.in_layout), och = channels_of(c.out_layout);
    constexpr int N = 5000;
    const std::vector<uint8_t> in = signal(c.in_fmt, ich, N, c.in_rate);
    // Two contexts with equal settings: a gives the reference in one go, b is fed all at once and
    // drained slowly.
    Ctx a(make_resampler(c.in_layout, c.in_fmt, c.in_rate, c.out_layout, c.out_fmt, c.out_rate, c.extra));
    Ctx b(make_resampler(c.in_layout, c.in_fmt, c.in_rate, c.out_layout, c.out_fmt, c.out_rate, c.extra));
    ASSERT_TRUE(a && b) << c.name;
    int na = 0;
    const std::vector<uint8_t> ref = run_chunked(a.get(), in, N, c.in_fmt, ich, c.out_fmt, och, {N}, &na);
    // b: everything goes in at once with no room for output, then out in
    // pieces of 100 samples, packed output only to keep the bookkeeping short.
    const int obps = sample_fmt_bytes(c.out_fmt);
    const bool oplanar = sample_fmt_is_planar(c.out_fmt);
    const int ibps = sample_fmt_bytes(c.in_fmt);
    // Planar input needs a pointer for each channel, N samples apart; packed input uses only the
    // first. The rest stay null.
    const uint8_t *ip[RESAMPLER_CH_MAX] = {};
    for (int ch = 0; ch < (sample_fmt_is_planar(c.in_fmt) ? ich : 1); ch++)
      ip[ch] = in.data() + static_cast<size_t>(ch) * N * ibps;
    // With no output space the call must return 0 and keep all 5000 samples inside the context for
    // the rounds below.
    ASSERT_EQ(resampler_convert(b.get(), nullptr, 0, ip, N), 0) << c.name;
    std::vector<std::vector<uint8_t>> planes(oplanar ? och : 1);
    int nb = 0;
    // The longest output is 5000 * 3 = 15000 samples, or 150 rounds of 100. The limit only stops a
    // context that never runs dry.
    for (int round = 0; round < 1000; round++) {
      std::vector<std::vector<uint8_t>> buf(planes.size(), std::vector<uint8_t>(100 * obps * (oplanar ? 1 : och)));
      uint8_t *op[RESAMPLER_CH_MAX] = {};
      for (size_t p = 0; p < buf.size(); p++) op[p] = buf[p].data();
      // The first round passes a real pointer with a count of 0, which asks for buffered output
      // without ending the stream. From the second round on the input is null, which flushes.
      const int got = resampler_convert(b.get(), op, 100, round == 0 ? ip : nullptr, 0);
      ASSERT_GE(got, 0);
      // Zero in the first round does not mean the end, because the flush has not begun yet.
      if (got == 0 && round > 0) break;
      for (size_t p = 0; p < buf.size(); p++)
        planes[p].insert(planes[p].end(), buf[p].begin(), buf[p].begin() + got * obps * (oplanar ? 1 : och));
      nb += got;
    }
    std::vector<uint8_t> flat;
    // Planes are joined one after the other, the arrangement the reference has for planar output.
    // Packed output has a single plane.
    for (auto &p : planes) flat.insert(flat.end(), p.begin(), p.end());
    EXPECT_EQ(nb, na) << c.name;
    EXPECT_TRUE(flat == ref) << c.name;
  }
}

TEST(Stream, FlushOnlyOnce) {
  Ctx ctx(make_resampler("mono", SAMPLEFMT_FLT, 48000, "mono", SAMPLEFMT_FLT, 44100));
  ASSERT_TRUE(ctx);
  std::vector<float> in(4800, 0.25f), out(8000);
  const uint8_t *ip[1] = {reinterpret_cast<const uint8_t *>(in.data())};
  uint8_t *op[1] = {reinterpret_cast<uint8_t *>(out.data())};
  const int a = resampler_convert(ctx.get(), op, 8000, ip, 4800);
  // Null input marks the end of the stream and brings out the samples that the filter was still
  // holding back, so b must be positive.
  const int b = resampler_convert(ctx.get(), op, 8000, nullptr, 0);
  EXPECT_GT(b, 0);
  // 4800 input samples at this ratio make 4800 * 44100 / 48000 = 4410, split between the normal
  // call and the flush.
  EXPECT_NEAR(a + b, 4410, 2);
  // The tail may come out once only; further flushes return 0 and no error.
  EXPECT_EQ(resampler_convert(ctx.get(), op, 8000, nullptr, 0), 0);
  EXPECT_EQ(resampler_convert(ctx.get(), op, 8000, nullptr, 0), 0);
  // A DC input stays DC, start and tail included.
  for (int i = 0; i < a; i++) EXPECT_NEAR(out[i], 0.25f, 0.01f) << i;
}

TEST(Stream, ShortStreamsStillComeOut) {
  // All three lengths are below the 36 taps the filter has at these rates, so the input alone
  // never fills it.
  for (int n : {1, 5, 30}) {
    Ctx ctx(make_resampler("mono", SAMPLEFMT_FLT, 48000, "mono", SAMPLEFMT_FLT, 44100));
    ASSERT_TRUE(ctx);
    std::vector<float> in(n, 0.5f);
    std::vector<uint8_t> bytes(reinterpret_cast<uint8_t *>(in.data()), reinterpret_cast<uint8_t *>(in.data() + n));
    int got = 0;
    const std::vector<uint8_t> out = run_chunked(ctx.get(), bytes, n, SAMPLEFMT_FLT, 1, SAMPLEFMT_FLT, 1, {n}, &got);
    EXPECT_NEAR(got, n * 44100.0 / 48000, 1.5) << n;
    // Needed besides the length check: for n = 1 the expected 0.92 is within 1.5 of zero, so an
    // empty result would pass there.
    EXPECT_GT(got, 0) << n;
  }
}

TEST(Stream, EqualRatesCopyAndRes) {
  constexpr int N = 4000;
  const std::vector<uint8_t> in = signal(SAMPLEFMT_S16, 2, N, 48000);
  {
    Ctx ctx(make_resampler("stereo", SAMPLEFMT_S16, 48000, "stereo", SAMPLEFMT_S16, 48000));
    ASSERT_TRUE(ctx);
    int got = 0;
    // With equal rates and formats and no flag, the output must be the input byte for byte, even
    // in odd chunks of 333.
    EXPECT_EQ(run_chunked(ctx.get(), in, N, SAMPLEFMT_S16, 2, SAMPLEFMT_S16, 2, {333}, &got), in);
    EXPECT_EQ(got, N);
  }
  {
    // With "res" the filter runs with one phase; the result follows the
    // input closely, aligned on the first sample and of the same length.
    Ctx ctx(make_resampler("stereo", SAMPLEFMT_S16, 48000, "stereo", SAMPLEFMT_S16, 48000, "flags=res"));
    ASSERT_TRUE(ctx);
    const auto *s = reinterpret_cast<const ResamplerContext *>(ctx.get());
    ASSERT_NE(s->engine, nullptr);
    // A ratio of 1 puts every output on an input position, so a single phase is enough.
    EXPECT_EQ(s->engine->phases, 1);
    int got = 0;
    const std::vector<uint8_t> out = run_chunked(ctx.get(), in, N, SAMPLEFMT_S16, 2, SAMPLEFMT_S16, 2, {N}, &got);
    ASSERT_EQ(got, N);
    double err = 0;
    // The offset is in bytes, so i counts interleaved 16-bit values with both channels in turn.
    // The first hundred are left out to keep the start of the filter away from the error limit.
    for (int i = 100; i < N - 100; i++) {
      int16_t a, b;
      std::memcpy(&a, in.data() + 2 * i, 2);
      std::memcpy(&b, out.data() + 2 * i, 2);
      err = std::max(err, std::fabs(static_cast<double>(a) - b));
    }
    // 300 is a little under one percent of full scale.
    EXPECT_LT(err, 300);  // 7 kHz sits in the passband; ripple only
  }
}

TEST(Stream, ExactRationalPhases) {
  Ctx ctx(make_resampler("stereo", SAMPLEFMT_FLT, 48000, "stereo", SAMPLEFMT_FLT, 44100));
  ASSERT_TRUE(ctx);
  const ResampleEngine *e = reinterpret_cast<const ResamplerContext *>(ctx.get())->engine;
  ASSERT_NE(e, nullptr);
  // 44100 / 48000 reduces to 147 / 160, so 147 phases hit every output position exactly and no
  // fraction is left over, which is why dst_incr_mod is 0.
  EXPECT_EQ(e->phases, 147);
  // This makes 882, the largest multiple of 147 that does not exceed the 1024 phases of the
  // inexact setup.
  EXPECT_EQ(e->phases_for_compensation, 147 * 6);
  EXPECT_EQ(e->dst_incr_mod, 0);
  // 32 / (0.97 * 0.91875) = 35.9, which rounds up to 36 and is already even.
  EXPECT_EQ(e->taps, 36);  // ceil(32 / (0.97 * 44100 / 48000)) rounded up to even
  Ctx inexact(make_resampler("stereo", SAMPLEFMT_FLT, 48000, "stereo", SAMPLEFMT_FLT, 44100, "exact_rational=0"));
  EXPECT_EQ(reinterpret_cast<const ResamplerContext *>(inexact.get())->engine->phases, 1024);
}

TEST(Stream, DelayAndBound) {
  Ctx ctx(make_resampler("mono", SAMPLEFMT_FLT, 48000, "mono", SAMPLEFMT_FLT, 44100));
  ASSERT_TRUE(ctx);
  // Nothing has been fed yet, so nothing can be waiting.
  EXPECT_EQ(resampler_get_delay(ctx.get(), 48000), 0);
  std::vector<float> in(1000, 0.f), out(2000);
  const uint8_t *ip[1] = {reinterpret_cast<const uint8_t *>(in.data())};
  uint8_t *op[1] = {reinterpret_cast<uint8_t *>(out.data())};
  const int got = resampler_convert(ctx.get(), op, 2000, ip, 1000);
  // What went in and did not come out yet is the delay.
  const int64_t delay = resampler_get_delay(ctx.get(), 48000);
  // Asking in units of 1/48000 second makes the delay a count of input samples. The output is
  // converted back to input samples before it is subtracted from the 1000 fed.
  EXPECT_NEAR(static_cast<double>(delay), 1000 - got * 48000.0 / 44100, 1.0);
  // A negative sample count is an argument error; a count of 0 is valid and asks about what is
  // already buffered.
  EXPECT_EQ(resampler_get_out_samples(ctx.get(), -1), AVERR_INVAL);
  EXPECT_GE(resampler_get_out_samples(ctx.get(), 0), 0);
  // Without an engine the delay is the buffered input.
  Ctx eq(make_resampler("mono", SAMPLEFMT_FLT, 48000, "mono", SAMPLEFMT_FLT, 48000));
  // No output space is given, so all 1000 samples stay buffered and the next two checks can be
  // exact.
  ASSERT_EQ(resampler_convert(eq.get(), nullptr, 0, ip, 1000), 0);
  EXPECT_EQ(resampler_get_delay(eq.get(), 48000), 1000);
  // The bound counts buffered and announced input together: 1000 + 24.
  EXPECT_EQ(resampler_get_out_samples(eq.get(), 24), 1024);
}

TEST(Compensation, ArgumentsAndDecisions) {
  Ctx ctx(make_resampler("mono", SAMPLEFMT_FLT, 48000, "mono", SAMPLEFMT_FLT, 48000));
  ASSERT_TRUE(ctx);
  // Four refused calls: a negative distance, a change over no distance, and a change as large as
  // the distance in either direction.
  EXPECT_EQ(resampler_set_compensation(ctx.get(), 1, -1), AVERR_INVAL);
  EXPECT_EQ(resampler_set_compensation(ctx.get(), 1, 0), AVERR_INVAL);
  EXPECT_EQ(resampler_set_compensation(ctx.get(), 100, 100), AVERR_INVAL);
  EXPECT_EQ(resampler_set_compensation(ctx.get(), -100, 100), AVERR_INVAL);
  // A refused request must leave the context as it was, still without an engine.
  EXPECT_EQ(reinterpret_cast<const ResamplerContext *>(ctx.get())->engine, nullptr);
  // Equal rates: the context gains an engine ("res") and stretches.
  ASSERT_EQ(resampler_set_compensation(ctx.get(), 480, 48000), 0);
  ASSERT_NE(reinterpret_cast<const ResamplerContext *>(ctx.get())->engine, nullptr);
  // Twice the compensation distance of 48000, so the full 480 extra samples are produced and the
  // rest runs at the normal rate, 96480 in all.
  constexpr int N = 96000;
  std::vector<float> in(N, 0.1f);
  std::vector<uint8_t> bytes(reinterpret_cast<uint8_t *>(in.data()), reinterpret_cast<uint8_t *>(in.data() + N));
  int got = 0;
  (void)run_chunked(ctx.get(), bytes, N, SAMPLEFMT_FLT, 1, SAMPLEFMT_FLT, 1, {1000}, &got);
  EXPECT_NEAR(got, N + 480, 3);
}

// Stretching stays chunking-invariant and within the output bound.
TEST(Compensation, ChunkingInvariantWhileStretching) {
  constexpr int N = 30000;
  const std::vector<uint8_t> in = signal(SAMPLEFMT_FLT, 2, N, 48000);
  std::vector<uint8_t> ref;
  // The first entry again supplies the reference. The uneven list moves the call boundaries to
  // different places inside the stretched part.
  for (const std::vector<int> &chunks : {std::vector<int>{N}, std::vector<int>{7}, std::vector<int>{1500, 3, 999}}) {
    Ctx ctx(make_resampler("stereo", SAMPLEFMT_FLT, 48000, "stereo", SAMPLEFMT_FLT, 44100));
    ASSERT_TRUE(ctx);
    // Must be set before any input goes in, so that the shortened part starts at the same sample
    // in each run. The distance is shorter than the stream, so the whole change shows in the
    // length.
    ASSERT_EQ(resampler_set_compensation(ctx.get(), -300, 20000), 0);
    int got = 0;
    const std::vector<uint8_t> out = run_chunked(ctx.get(), in, N, SAMPLEFMT_FLT, 2, SAMPLEFMT_FLT, 2, chunks, &got);
    // 30000 * 0.91875 - 300 = 27262.5.
    EXPECT_NEAR(got, N * 44100.0 / 48000 - 300, 3);
    if (ref.empty())
      ref = out;
    else
      EXPECT_TRUE(out == ref);
  }
}

// Feeds frames of n samples with the given pts (seconds) and collects output.
struct AsyncRun {
  Ctx ctx;
  std::vector<float> out;
  // These must match the rates the context was made with, because the timestamp unit is built from
  // them.
  int rate_in, rate_out;
  void frame(double pts_seconds, const std::vector<float> &samples) {
    // Timestamps count units of 1 / (rate_in * rate_out) second. At 48000 for both, one second is
    // 2304000000 units, more than a 32-bit int holds, hence the cast before the multiplication.
    const int64_t unit = static_cast<int64_t>(rate_in) * rate_out;
    (void)resampler_next_pts(ctx.get(), std::llround(pts_seconds * unit));
    const int n = static_cast<int>(samples.size());
    // Asked after resampler_next_pts, which may have added silence or arranged a drop; the buffer
    // has to cover what that call left behind.
    const int bound = resampler_get_out_samples(ctx.get(), n);
    // At least one element, so that data() points at real storage when the bound is 0.
    std::vector<float> buf(bound > 0 ? bound : 1);
    const uint8_t *ip[1] = {reinterpret_cast<const uint8_t *>(samples.data())};
    uint8_t *op[1] = {reinterpret_cast<uint8_t *>(buf.data())};
    const int got = resampler_convert(ctx.get(), op, bound, ip, n);
    // A failed ASSERT returns from this method only; the test that called it goes on.
    ASSERT_GE(got, 0);
    out.insert(out.end(), buf.begin(), buf.begin() + got);
  }
};

TEST(Compensation, AsyncPadsAndTrims) {
  LogCapture log;
  const std::vector<float> one(48000, 0.5f);
  {
    AsyncRun r{Ctx(make_resampler("mono", SAMPLEFMT_FLT, 48000, "mono", SAMPLEFMT_FLT, 48000, "async=1")), {}, 48000,
               48000};
    ASSERT_TRUE(r.ctx);
    r.frame(0.0, one);
    r.frame(1.5, one);  // half a second late: silence goes in first
    // One second, the half second gap and another second: 48000 + 24000 + 48000 = 120000 samples.
    ASSERT_EQ(r.out.size(), 48000u * 2 + 24000);
    // The first and last silent samples and the one after them are checked, so a gap that is off
    // by one sample is noticed.
    EXPECT_EQ(r.out[48000], 0.0f);
    EXPECT_EQ(r.out[48000 + 23999], 0.0f);
    EXPECT_EQ(r.out[48000 + 24000], 0.5f);
    // Injected in steps of at most 16384 samples.
    EXPECT_TRUE(log.contains("adding 16384 audio samples of silence\n") &&
                log.contains("adding 7616 audio samples of silence\n"))
        << log.all();
  }
  {
    AsyncRun r{Ctx(make_resampler("mono", SAMPLEFMT_FLT, 48000, "mono", SAMPLEFMT_FLT, 48000, "async=1")), {}, 48000,
               48000};
    std::vector<float> ramp(48000);
    // A ramp shows which samples were lost; with a constant signal any half would look the same.
    for (int i = 0; i < 48000; i++) ramp[i] = i / 48000.0f;
    r.frame(0.0, one);
    r.frame(0.5, ramp);  // half a second early: half of it is dropped
    ASSERT_EQ(r.out.size(), 48000u + 24000);
    // The samples that overlap the time already output are dropped from the front, so the first
    // one kept is ramp[24000], which is 0.5.
    EXPECT_EQ(r.out[48000], 24000 / 48000.0f);
    EXPECT_TRUE(log.contains("discarding 24000 audio samples\n"));
  }
}

TEST(Compensation, FirstPtsIsInOutputSamples) {
  LogCapture log;
  // 0.1 s at the output rate; the first frame arrives exactly then.
  AsyncRun r{Ctx(make_resampler("mono", SAMPLEFMT_FLT, 44100, "mono", SAMPLEFMT_FLT, 48000, "first_pts=4800")), {},
             44100, 48000};
  ASSERT_TRUE(r.ctx);
  // first_pts 4800 at 48000 is 0.1 seconds, the time given here. 4410 samples are 0.1 seconds at
  // the input rate.
  r.frame(0.1, std::vector<float>(4410, 0.25f));
  // Both the padding and the discarding message contain these words, so one check rules out either
  // correction.
  EXPECT_FALSE(log.contains("audio samples")) << log.all();
  // Arriving 0.2 s after first_pts instead pads 0.2 s of silence.
  AsyncRun late{Ctx(make_resampler("mono", SAMPLEFMT_FLT, 44100, "mono", SAMPLEFMT_FLT, 48000, "first_pts=4800")),
                {}, 44100, 48000};
  late.frame(0.3, std::vector<float>(4410, 0.25f));
  // The gap is 0.3 - 0.1 = 0.2 seconds. Silence is counted at the input rate, so it is 0.2 * 44100
  // = 8820 samples and not 9600.
  EXPECT_TRUE(log.contains("adding 8820 audio samples of silence\n")) << log.all();
}

TEST(Compensation, SoftStretchingForSmallDrift) {
  LogCapture log;
  AsyncRun r{Ctx(make_resampler("mono", SAMPLEFMT_FLT, 48000, "mono", SAMPLEFMT_FLT, 48000, "async=1000")), {}, 48000,
             48000};
  ASSERT_TRUE(r.ctx);
  // 0.1 seconds of signal, so the next frame would be on time at 0.1.
  const std::vector<float> one(4800, 0.5f);
  r.frame(0.0, one);
  // The 10 ms are 480 samples at this rate. The same kind of lateness, only larger, led to padding
  // in the earlier test.
  r.frame(0.11, one);  // 10 ms late: below min_hard_comp, so stretched
  // Only the start of the number is matched, since the exact drift is not what this test is about.
  EXPECT_TRUE(log.contains("compensating audio timestamp drift:0.0")) << log.all();
  // No padding may be logged: the drift has to be taken up by stretching alone.
  EXPECT_FALSE(log.contains("silence"));
}

}  // namespace
