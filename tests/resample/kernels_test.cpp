// The resampling kernels: every optimised kernel the build and CPU offer
// against the portable reference, bit for bit; the interpolating kernel
// against the plain one where they must agree.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "resample/dsp.h"
#include "resample/internal.h"
#include "util/error.h"

namespace {

// Runs pairs of resampling kernels on the same random input and compares output bytes, return
// values and the advanced index and fraction. An optimised kernel is paired with the reference
// kernel of its sample format and run over a table of geometries, plain and interpolating.
// Separate tests hold the interpolating kernel to the plain one when the fraction step is zero,
// and read the filter bank of an engine directly. The engines come from engine_init, and the
// holder declared here frees them at scope exit, also when an ASSERT returns early.
struct EngineHolder {
  ResampleEngine *e = nullptr;
  ~EngineHolder() { engine_free(&e); }
};

// The seed alone decides the sequence, so a failing comparison can be repeated with the same
// input.
std::vector<uint8_t> random_samples(AVSampleFmt fmt, int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  const int bps = sample_fmt_bytes(fmt);
  std::vector<uint8_t> out(static_cast<size_t>(n) * bps);
  for (int i = 0; i < n; i++) {
    uint8_t *p = out.data() + static_cast<size_t>(i) * bps;
    const double v = d(rng);
    switch (fmt) {
      // Index 0, 97, 194 and so on get -32768. Scaling by 32767 never goes below -32767, so
      // without this the most negative value would not reach the kernels. The 32-bit case does the
      // same every 89 samples.
      case SAMPLEFMT_S16P: { const int16_t x = i % 97 ? static_cast<int16_t>(v * 32767) : -32768; std::memcpy(p, &x, 2); break; }
      case SAMPLEFMT_S32P: { const int32_t x = i % 89 ? static_cast<int32_t>(v * 2147483647.0) : INT32_MIN; std::memcpy(p, &x, 4); break; }
      case SAMPLEFMT_FLTP: { const float x = static_cast<float>(v); std::memcpy(p, &x, 4); break; }
      default: std::memcpy(p, &v, 8); break;
    }
  }
  return out;
}

const ResampleVariant *reference_for(AVSampleFmt fmt) {
  for (const ResampleVariant &v : resample_reference_kernels())
    if (v.fmt == fmt) return &v;
  return nullptr;
}

struct Geometry {
  int out_rate, in_rate, filter_size;
  bool linear, exact;
};
const Geometry kGeometries[] = {
    {44100, 48000, 32, true, true},  {48000, 44100, 32, true, true},  {47999, 44100, 32, true, false},
    {16000, 48000, 16, true, true},  {44100, 48000, 33, false, false}, {96000, 44100, 7, true, false},
};

// Both variants must have the same sample format, because the engine and the input are built for
// a's format only. An ASSERT in here leaves just this function, so the caller goes on with its
// next geometry.
void compare(const ResampleVariant &a, const ResampleVariant &b, const Geometry &g, bool interp) {
  EngineHolder h;
  ASSERT_EQ(engine_init(&h.e, g.out_rate, g.in_rate, g.filter_size, 10, g.linear, 0, a.fmt, RESAMPLER_FILTER_KAISER, 9,
                        g.exact, nullptr),
            0);
  const ResampleEngine &e = *h.e;
  constexpr int n = 700;
  // Converts 702 output steps to input samples and adds the filter length and a small margin. For
  // 48000 to 44100 that is 702 * 48000 / 44100 = 764, plus taps + 4.
  const int in_needed = static_cast<int>(static_cast<int64_t>(n + 2) * g.in_rate / g.out_rate) + e.taps + 4;
  const std::vector<uint8_t> src = random_samples(a.fmt, in_needed, 5);
  const int bps = sample_fmt_bytes(a.fmt);
  std::vector<uint8_t> da(static_cast<size_t>(n) * bps), db(da.size());
  // The last phase matters because the row after it is the extra one at the end of the bank, not
  // an ordinary phase.
  for (int start_phase : {0, e.phases / 3, e.phases - 1}) {
    // Each kernel advances its own copy of index and fraction through the pointers, so the end
    // states can be compared. Interpolating runs start with a third of a step so that there is a
    // fraction to blend from the first sample.
    int ia = start_phase, fa = interp ? e.in_step / 3 : 0, ib = ia, fb = fa;
    const ResampleCommonFn fa_fn = interp ? a.interp : a.common, fb_fn = interp ? b.interp : b.common;
    const int ra = fa_fn(e, da.data(), src.data(), n, &ia, &fa);
    const int rb = fb_fn(e, db.data(), src.data(), n, &ib, &fb);
    EXPECT_EQ(ra, rb) << a.name << " vs " << b.name;
    EXPECT_EQ(ia, ib);
    EXPECT_EQ(fa, fb);
    // The comparison is on raw bytes, so floating-point kernels must also round alike; even 0.0
    // against -0.0 would fail.
    EXPECT_TRUE(da == db) << a.name << " vs " << b.name << " " << g.out_rate << "/" << g.in_rate
                          << (interp ? " interp" : " plain");
  }
}

TEST(ResampleKernels, OptimisedMatchReference) {
  const auto opt = resample_optimized_kernels();
  if (opt.empty()) GTEST_SKIP() << "this build has no optimised resampling kernels for this CPU";
  for (const ResampleVariant &v : opt) {
    const ResampleVariant *ref = reference_for(v.fmt);
    ASSERT_NE(ref, nullptr) << v.name;
    for (const Geometry &g : kGeometries) {
      compare(*ref, v, g, false);
      compare(*ref, v, g, true);
    }
  }
}

// With no fraction to blend, interpolation must give what the plain kernel
// gives: the engine switches between them by state.
TEST(ResampleKernels, InterpolationWithoutFractionIsPlain) {
  for (const ResampleVariant &v : resample_reference_kernels()) {
    EngineHolder h;
    ASSERT_EQ(engine_init(&h.e, 44100, 48000, 32, 10, 1, 0, v.fmt, RESAMPLER_FILTER_KAISER, 9, 1, nullptr), 0);
    // This is the precondition of the test. With a nonzero step the fraction would leave 0 and the
    // two kernels could rightly differ.
    ASSERT_EQ(h.e->dst_incr_mod, 0);
    const std::vector<uint8_t> src = random_samples(v.fmt, 1000, 9);
    const int bps = sample_fmt_bytes(v.fmt);
    // 500 outputs at this ratio move through about 544 input samples, so the 1000 generated leave
    // room for the filter length.
    std::vector<uint8_t> a(500 * bps), b(500 * bps);
    int i1 = 3, f1 = 0, i2 = 3, f2 = 0;
    EXPECT_EQ(v.common(*h.e, a.data(), src.data(), 500, &i1, &f1), v.interp(*h.e, b.data(), src.data(), 500, &i2, &f2));
    EXPECT_TRUE(a == b) << v.name;
  }
}

// The filter bank: unity DC gain for every phase, and the extra row is row
// 0 shifted by one tap.
TEST(ResampleKernels, FilterBankShape) {
  for (int type : {RESAMPLER_FILTER_CUBIC, RESAMPLER_FILTER_BLACKMAN_NUTTALL, RESAMPLER_FILTER_KAISER}) {
    EngineHolder h;
    ASSERT_EQ(engine_init(&h.e, 44100, 48000, 32, 10, 1, 0, SAMPLEFMT_DBLP, type, 9, 0, nullptr), 0);
    const ResampleEngine &e = *h.e;
    const auto *bank = reinterpret_cast<const double *>(e.filter_bank);
    for (int ph = 0; ph < e.phases; ph += 97) {
      double sum = 0;
      // Rows lie taps_stride entries apart, but only the first taps entries of a row are
      // coefficients to sum.
      for (int i = 0; i < e.taps; i++) sum += bank[ph * e.taps_stride + i];
      EXPECT_NEAR(sum, 1.0, type == RESAMPLER_FILTER_CUBIC ? 0.05 : 2e-3) << type << " phase " << ph;
    }
    // The shift wraps over the whole stride: if row 0 were a b c d, the extra row would be d a b
    // c. The loop checks a b c and the line after it checks the wrapped d.
    for (int i = 1; i < e.taps_stride; i++) EXPECT_EQ(bank[e.phases * e.taps_stride + i], bank[i - 1]);
    EXPECT_EQ(bank[e.phases * e.taps_stride], bank[e.taps_stride - 1]);
  }
  EngineHolder h;
  // An oversized filter must be refused, and the caller's engine pointer must still be null
  // afterwards.
  EXPECT_EQ(engine_init(&h.e, 8000, 48000, 1 << 23, 10, 1, 0, SAMPLEFMT_FLTP, 2, 9, 1, nullptr), AVERR_INVAL);
  EXPECT_EQ(h.e, nullptr);
}

}  // namespace
