// Sample conversion rules for every pair of formats, in packed and planar
// layouts, through the public conversion call; and the contiguous kernels
// checked bit for bit against the strided reference.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "resample/dsp.h"
#include "resample/resampler.h"
#include "support/resample_test_util.h"
#include "util/option.h"

namespace {

// One sample value spelled in all six formats: the input as given in its
// own format, and the expected result in each output format.
struct Value {
  double as_flt;  // float/double input value (used when the source is floating)
  int64_t as_int; // integer input value in its own scale (source integer formats)
};

const AVSampleFmt kPacked[] = {SAMPLEFMT_U8, SAMPLEFMT_S16, SAMPLEFMT_S32, SAMPLEFMT_S64, SAMPLEFMT_FLT, SAMPLEFMT_DBL};

std::vector<uint8_t> encode(AVSampleFmt fmt, const std::vector<double> &values) {
  const int bps = sample_fmt_bytes(fmt);
  std::vector<uint8_t> out(values.size() * bps);
  for (size_t i = 0; i < values.size(); i++) {
    uint8_t *p = out.data() + i * bps;
    const double v = values[i];
    switch (sample_fmt_packed(fmt)) {
      case SAMPLEFMT_U8: { const uint8_t x = static_cast<uint8_t>(v); std::memcpy(p, &x, 1); break; }
      case SAMPLEFMT_S16: { const int16_t x = static_cast<int16_t>(v); std::memcpy(p, &x, 2); break; }
      case SAMPLEFMT_S32: { const int32_t x = static_cast<int32_t>(v); std::memcpy(p, &x, 4); break; }
      case SAMPLEFMT_S64: {
        const int64_t x = v >= 9.2233720368547758e18 ? INT64_MAX : static_cast<int64_t>(v);
        std::memcpy(p, &x, 8);
        break;
      }
      case SAMPLEFMT_FLT: { const float x = static_cast<float>(v); std::memcpy(p, &x, 4); break; }
      default: std::memcpy(p, &v, 8); break;
    }
  }
  return out;
}

// Reads sample i of a packed buffer as a long double (exact for every format).
long double decode(AVSampleFmt fmt, const uint8_t *p, size_t i) {
  const int bps = sample_fmt_bytes(fmt);
  p += i * bps;
  switch (sample_fmt_packed(fmt)) {
    case SAMPLEFMT_U8: return *p;
    case SAMPLEFMT_S16: { int16_t x; std::memcpy(&x, p, 2); return x; }
    case SAMPLEFMT_S32: { int32_t x; std::memcpy(&x, p, 4); return x; }
    case SAMPLEFMT_S64: { int64_t x; std::memcpy(&x, p, 8); return static_cast<long double>(x); }
    case SAMPLEFMT_FLT: { float x; std::memcpy(&x, p, 4); return x; }
    default: { double x; std::memcpy(&x, p, 8); return x; }
  }
}

struct Case {
  AVSampleFmt in;
  std::vector<double> input;  // in the input's own scale
  // expected per output format, in kPacked order
  std::vector<std::vector<long double>> expected;
};

constexpr long double I32MIN = -2147483648.0L, I32MAX = 2147483647.0L;
constexpr long double I64MIN = -9223372036854775808.0L, I64MAX = 9223372036854775807.0L;

const std::vector<Case> &cases() {
  static const std::vector<Case> c = {
      // u8: bottom, centre, top
      {SAMPLEFMT_U8, {0, 128, 255},
       {{0, 128, 255},
        {-32768, 0, 32512},
        {I32MIN, 0, 127.0L * 16777216},
        {I64MIN, 0, 127.0L * 72057594037927936.0L},
        {-1.0L, 0, 0.9921875L},
        {-1.0L, 0, 0.9921875L}}},
      // s16: extremes, just above centre, -1
      {SAMPLEFMT_S16, {-32768, 32767, 256, -1, 0},
       {{0, 255, 129, 127, 128},
        {-32768, 32767, 256, -1, 0},
        {I32MIN, 32767.0L * 65536, 256.0L * 65536, -65536, 0},
        {I64MIN, 32767.0L * 281474976710656.0L, 256.0L * 281474976710656.0L, -281474976710656.0L, 0},
        {-1.0L, 32767.0L / 32768, 256.0L / 32768, -1.0L / 32768, 0},
        {-1.0L, 32767.0L / 32768, 256.0L / 32768, -1.0L / 32768, 0}}},
      // s32: INT_MIN, INT_MAX, just below one s16 step, minus one s16 step
      {SAMPLEFMT_S32, {-2147483648.0, 2147483647.0, 65535, -65536},
       {{0, 255, 128, 127},
        {-32768, 32767, 0, -1},
        {I32MIN, I32MAX, 65535, -65536},
        {I64MIN, I32MAX * 4294967296.0L, 65535.0L * 4294967296.0L, -65536.0L * 4294967296.0L},
        {-1.0L, 1.0L, 65535.0L / 2147483648.0L, -65536.0L / 2147483648.0L},
        {-1.0L, 2147483647.0L / 2147483648.0L, 65535.0L / 2147483648.0L, -65536.0L / 2147483648.0L}}},
      // s64: extremes
      {SAMPLEFMT_S64, {-9223372036854775808.0, 9.3e18},
       {{0, 255}, {-32768, 32767}, {I32MIN, I32MAX}, {I64MIN, I64MAX}, {-1.0L, 1.0L}, {-1.0L, 1.0L}}},
      // flt: +-1.0, just out of range, half scale, half an s16 step (ties to even)
      {SAMPLEFMT_FLT, {1.0, -1.0, 1.0000001, -1.5, 0.5, 1.5 / 32768, 0.5 / 32768},
       {{255, 0, 255, 0, 192, 128, 128},
        {32767, -32768, 32767, -32768, 16384, 2, 0},
        {I32MAX, I32MIN, I32MAX, I32MIN, 1073741824, 98304, 32768},
        {I64MAX, I64MIN, I64MAX, I64MIN, 4611686018427387904.0L, 1.5L * 281474976710656.0L,
         0.5L * 281474976710656.0L},
        {1.0L, -1.0L, static_cast<long double>(1.0000001f), -1.5L, 0.5L, 1.5L / 32768, 0.5L / 32768},
        {1.0L, -1.0L, static_cast<long double>(1.0000001f), -1.5L, 0.5L, 1.5L / 32768, 0.5L / 32768}}},
      {SAMPLEFMT_DBL, {1.0, -1.0, 1.0000000001, -1.5, 0.5, 2.5 / 32768},
       {{255, 0, 255, 0, 192, 128},
        {32767, -32768, 32767, -32768, 16384, 2},
        {I32MAX, I32MIN, I32MAX, I32MIN, 1073741824, 163840},
        {I64MAX, I64MIN, I64MAX, I64MIN, 4611686018427387904.0L, 2.5L * 281474976710656.0L},
        {1.0L, -1.0L, static_cast<long double>(static_cast<float>(1.0000000001)), -1.5L, 0.5L,
         static_cast<long double>(static_cast<float>(2.5 / 32768))},
        {1.0L, -1.0L, static_cast<long double>(1.0000000001), -1.5L, 0.5L, 2.5L / 32768}}},
  };
  return c;
}

// Converts values through a context with equal rates (no engine, no mix):
// mono planar/packed per the flags, or stereo carrying the values on both
// channels so the interleaving paths run too.
std::vector<uint8_t> convert_through(AVSampleFmt in, AVSampleFmt out, const std::vector<uint8_t> &data, int n,
                                     bool stereo, const char *extra = nullptr) {
  const char *layout = stereo ? "stereo" : "mono";
  std::unique_ptr<ResamplerContext, CtxDeleter> ctx(make_resampler(layout, in, 48000, layout, out, 48000, extra));
  EXPECT_TRUE(ctx);
  if (!ctx) return {};
  const int ch = stereo ? 2 : 1;
  const int ibps = sample_fmt_bytes(in), obps = sample_fmt_bytes(out);
  // Build the input: the same values on every channel.
  std::vector<uint8_t> src(static_cast<size_t>(n) * ibps * ch);
  for (int i = 0; i < n; i++)
    for (int c = 0; c < ch; c++) {
      const size_t at = sample_fmt_is_planar(in) ? (static_cast<size_t>(c) * n + i) : (static_cast<size_t>(i) * ch + c);
      std::memcpy(src.data() + at * ibps, data.data() + static_cast<size_t>(i) * ibps, ibps);
    }
  std::vector<uint8_t> dst(static_cast<size_t>(n) * obps * ch);
  const uint8_t *ip[2] = {src.data(), src.data() + static_cast<size_t>(n) * ibps};
  uint8_t *op[2] = {dst.data(), dst.data() + static_cast<size_t>(n) * obps};
  EXPECT_EQ(resampler_convert(ctx.get(), op, n, ip, n), n);
  // Return channel 1's values (or the only one) as a packed mono run.
  std::vector<uint8_t> res(static_cast<size_t>(n) * obps);
  for (int i = 0; i < n; i++) {
    const int c = ch - 1;
    const size_t at = sample_fmt_is_planar(out) ? (static_cast<size_t>(c) * n + i) : (static_cast<size_t>(i) * ch + c);
    std::memcpy(res.data() + static_cast<size_t>(i) * obps, dst.data() + at * obps, obps);
  }
  return res;
}

TEST(ConvertRules, EveryPairPackedAndPlanar) {
  for (const Case &c : cases()) {
    const std::vector<uint8_t> data = encode(c.in, c.input);
    const int n = static_cast<int>(c.input.size());
    for (int o = 0; o < 6; o++) {
      const AVSampleFmt out = kPacked[o];
      for (int layout = 0; layout < 4; layout++) {
        const AVSampleFmt in_fmt = sample_fmt_partner(c.in, layout & 1);
        const AVSampleFmt out_fmt = sample_fmt_partner(out, layout & 2);
        for (bool stereo : {false, true}) {
          const std::vector<uint8_t> res = convert_through(in_fmt, out_fmt, data, n, stereo);
          ASSERT_EQ(res.size(), static_cast<size_t>(n) * sample_fmt_bytes(out));
          for (int i = 0; i < n; i++)
            EXPECT_EQ(decode(out, res.data(), i), c.expected[o][i])
                << sample_fmt_name(in_fmt) << " -> " << sample_fmt_name(out_fmt) << (stereo ? " stereo" : " mono")
                << " value #" << i << " (" << c.input[i] << ")";
        }
      }
    }
  }
}

TEST(ConvertRules, NanBecomesSilence) {
  const std::vector<double> nan = {std::numeric_limits<double>::quiet_NaN()};
  for (AVSampleFmt in : {SAMPLEFMT_FLT, SAMPLEFMT_DBL})
    for (AVSampleFmt out : {SAMPLEFMT_U8, SAMPLEFMT_S16, SAMPLEFMT_S32, SAMPLEFMT_S64}) {
      const std::vector<uint8_t> res = convert_through(in, out, encode(in, nan), 1, false);
      EXPECT_EQ(decode(out, res.data(), 0), out == SAMPLEFMT_U8 ? 128 : 0) << sample_fmt_name(in) << sample_fmt_name(out);
    }
}

// Random and edge samples in every source format.
std::vector<uint8_t> test_pattern(AVSampleFmt fmt, int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> wide(-1.2, 1.2);
  const int bps = sample_fmt_bytes(fmt);
  std::vector<uint8_t> out(static_cast<size_t>(n) * bps);
  for (int i = 0; i < n; i++) {
    uint8_t *p = out.data() + static_cast<size_t>(i) * bps;
    switch (sample_fmt_packed(fmt)) {
      case SAMPLEFMT_FLT: {
        const float x = i % 7 == 0 ? 1.0f : i % 11 == 0 ? -1.0f : static_cast<float>(wide(rng));
        std::memcpy(p, &x, 4);
        break;
      }
      case SAMPLEFMT_DBL: {
        const double x = i % 7 == 0 ? 1.0 : wide(rng);
        std::memcpy(p, &x, 8);
        break;
      }
      default:
        for (int b = 0; b < bps; b++) p[b] = static_cast<uint8_t>(rng());
    }
  }
  return out;
}

TEST(ConvertKernels, ContiguousRunsMatchTheStridedReference) {
  constexpr int n = 1037;
  for (const ConvertRunVariant &v : convert_run_variants()) {
    const ConvertFn ref = convert_reference(v.out_fmt, v.in_fmt);
    ASSERT_NE(ref, nullptr) << v.name;
    const std::vector<uint8_t> in = test_pattern(v.in_fmt, n, 7);
    const int obps = sample_fmt_bytes(v.out_fmt), ibps = sample_fmt_bytes(v.in_fmt);
    std::vector<uint8_t> a(static_cast<size_t>(n) * obps), b(a.size());
    // Unaligned start on both sides, as packed caller buffers may be.
    std::vector<uint8_t> in_off(in.size() + 1);
    std::memcpy(in_off.data() + 1, in.data(), in.size());
    std::vector<uint8_t> b_off(b.size() + 1);
    ref(a.data(), in.data(), ibps, obps, a.data() + a.size());
    v.fn(b_off.data() + 1, in_off.data() + 1, n);
    std::memcpy(b.data(), b_off.data() + 1, b.size());
    EXPECT_EQ(a, b) << v.name;
  }
}

TEST(ConvertRules, ChannelMapSelectsAndSilences) {
  // Input stereo s16 packed; map used channel 0 <- input 1, used channel 1 <- silence.
  std::unique_ptr<ResamplerContext, CtxDeleter> ctx(resampler_alloc());
  ASSERT_TRUE(ctx);
  ASSERT_GE(option_set(ctx.get(), "ichl", "stereo", 0), 0);
  ASSERT_GE(option_set(ctx.get(), "ochl", "stereo", 0), 0);
  ASSERT_GE(option_set(ctx.get(), "uchl", "stereo", 0), 0);
  ASSERT_GE(option_set_int(ctx.get(), "isf", SAMPLEFMT_U8, 0), 0);
  ASSERT_GE(option_set_int(ctx.get(), "osf", SAMPLEFMT_S16, 0), 0);
  ASSERT_GE(option_set_int(ctx.get(), "isr", 8000, 0), 0);
  ASSERT_GE(option_set_int(ctx.get(), "osr", 8000, 0), 0);
  const int map[2] = {1, -1};
  ASSERT_EQ(resampler_set_channel_map(ctx.get(), map), 0);
  ASSERT_EQ(resampler_init(ctx.get()), 0);
  const uint8_t in[6] = {10, 200, 20, 0, 30, 255};  // three stereo frames
  int16_t out[6] = {};
  const uint8_t *ip[1] = {in};
  uint8_t *op[1] = {reinterpret_cast<uint8_t *>(out)};
  ASSERT_EQ(resampler_convert(ctx.get(), op, 3, ip, 3), 3);
  const int16_t expect[6] = {(200 - 128) * 256, 0, (0 - 128) * 256, 0, (255 - 128) * 256, 0};
  for (int i = 0; i < 6; i++) EXPECT_EQ(out[i], expect[i]) << i;
}

}  // namespace
