// The channel-matrix builder and mixing through a context.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "resample/resampler.h"
#include "support/resample_test_util.h"
#include "util/channel_layout.h"
#include "util/error.h"
#include "util/option.h"

namespace {

// Checks the channel-matrix builder against gains worked out by hand, then converts short signals
// through contexts to see such gains applied. The builder tests mostly go through build(), which
// parses both layouts and fills a 64 by 64 buffer with -99 first. Element o * 64 + i is then the
// gain from input i to output o, and a surviving -99 proves that a cell was not written. This
// constant is 1/sqrt(2), passed for both mix levels and used again in the expected values.
constexpr double R2 = 0.7071067811865476;

// Owns a parsed layout for the length of a scope. The constructor uses EXPECT because the ASSERT
// macros return from the function, which a constructor does not allow; a bad text is reported and
// the test runs on.
struct Layout {
  AVSpeakerLayout l{};
  explicit Layout(const char *text) { EXPECT_GE(speaker_layout_parse(&l, text), 0) << text; }
  ~Layout() { speaker_layout_release(&l); }
};

// Builds with the default levels; rows of 64.
int build(const char *in, const char *out, double maxval, double rmvol, std::vector<double> *m,
          ResamplerMatrixEncoding enc = RESAMPLER_MATRIX_ENCODING_NONE, double lfe = 0) {
  Layout li(in), lo(out);
  m->assign(64 * 64, -99.0);  // marks cells the builder must not touch
  return resampler_build_matrix(&li.l, &lo.l, R2, R2, lfe, maxval, rmvol, m->data(), 64, enc, nullptr);
}

// rows[o][i] is the expected gain from input i to output o, in layout order. The sizes of rows
// also tell the test where untouched cells begin, so a case must list every output and every
// input, zeros included.
struct MatrixCase {
  const char *name;
  const char *in;
  const char *out;
  double maxval;
  double rmvol;
  std::vector<std::vector<double>> rows;
};

TEST(MatrixBuilder, Tables) {
  // The sum of a 5.1 to stereo row, about 2.4142. Dividing by it turns the gains 1, 0.7071 and
  // 0.7071 into 0.4142, 0.2929 and 0.2929, which add up to 1.
  const double n51 = 1 + 2 * R2;                          // FL + FC + BL
  const double n222 = 1 + R2 + R2 + 1 + R2 * R2;          // FL FC BL FLC BC
  // A row sum above maxval scales the matrix down, so 1.0 normalises 5.1 to stereo while
  // 2147483647 leaves the plain gains. Smaller sums are not raised: the mono case stays at 0.7071.
  // A negative rmvol sets the target sum itself, so -2 gives 2 / 2.4142 = 0.8284 for the front
  // channel, whereas a positive one just multiplies. In the mono downmix the surrounds get 0.7071
  // * 0.7071 = 0.5.
  const std::vector<MatrixCase> cases = {
      {"5.1 to stereo, integer output", "5.1", "stereo", 1.0, 1.0,
       {{1 / n51, 0, R2 / n51, 0, R2 / n51, 0}, {0, 1 / n51, R2 / n51, 0, 0, R2 / n51}}},
      {"5.1 to stereo, float output", "5.1", "stereo", 2147483647, 1.0,
       {{1, 0, R2, 0, R2, 0}, {0, 1, R2, 0, 0, R2}}},
      {"5.1(side) to stereo", "5.1(side)", "stereo", 2147483647, 1.0,
       {{1, 0, R2, 0, R2, 0}, {0, 1, R2, 0, 0, R2}}},
      {"mono FL is mixed as FC", "FL", "stereo", 1.0, 1.0, {{R2}, {R2}}},
      {"rematrix_volume -1 normalises float output", "5.1", "stereo", 2147483647, -1.0,
       {{1 / n51, 0, R2 / n51, 0, R2 / n51, 0}, {0, 1 / n51, R2 / n51, 0, 0, R2 / n51}}},
      {"rematrix_volume -2 normalises to 2", "5.1", "stereo", 1.0, -2.0,
       {{2 / n51, 0, 2 * R2 / n51, 0, 2 * R2 / n51, 0}, {0, 2 / n51, 2 * R2 / n51, 0, 0, 2 * R2 / n51}}},
      {"rematrix_volume 0.5 scales", "stereo", "stereo", 1.0, 0.5, {{0.5, 0}, {0, 0.5}}},
      {"5.1 to mono", "5.1", "mono", 2147483647, 1.0, {{R2, R2, 1.0, 0, 0.5, 0.5}}},
      {"stereo into the downmix pair", "stereo", "downmix", 1.0, 1.0, {{1, 0}, {0, 1}}},
      {"quad into 5.0 side copies back to side", "quad", "5.0(side)", 1.0, 1.0,
       {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}},
  };
  for (const MatrixCase &c : cases) {
    std::vector<double> m;
    ASSERT_EQ(build(c.in, c.out, c.maxval, c.rmvol, &m), 0) << c.name;
    for (size_t o = 0; o < c.rows.size(); o++)
      for (size_t i = 0; i < c.rows[o].size(); i++)
        EXPECT_NEAR(m[o * 64 + i], c.rows[o][i], 1e-12) << c.name << " [" << o << "][" << i << "]";
    // Nothing beyond the output rows and input columns is written.
    EXPECT_EQ(m[c.rows.size() * 64], -99.0) << c.name;
    EXPECT_EQ(m[c.rows[0].size()], -99.0) << c.name;
  }
  (void)n222;
}

TEST(MatrixBuilder, TwentyTwoPointTwoToStereoUsesTheNineChannelSubset) {
  LogCapture log;
  std::vector<double> m;
  ASSERT_EQ(build("22.2", "stereo", 1.0, 1.0, &m), 0);
  EXPECT_TRUE(log.contains("Full-on remixing from 22.2 has not yet been implemented! Processing the input as '"));
  // Gains for the first nine input channels, FL FR FC LFE BL BR FLC FRC BC. The back centre goes
  // to both sides at 0.7071 * 0.7071 = 0.5.
  const double fl[9] = {1, 0, R2, 0, R2, 0, 1, 0, 0.5};
  const double fr[9] = {0, 1, R2, 0, 0, R2, 0, 1, 0.5};
  double sum = 0;
  // The sum is 1 + 0.7071 + 0.7071 + 1 + 0.5 = 3.9142. The right row holds the same values in
  // mirrored places, so one sum serves both, and FL to FL comes out at 1 / 3.9142 = 0.2555.
  for (double v : fl) sum += v;
  for (int i = 0; i < 9; i++) {
    EXPECT_NEAR(m[i], fl[i] / sum, 1e-12) << i;
    EXPECT_NEAR(m[64 + i], fr[i] / sum, 1e-12) << i;
  }
  // The remaining fifteen input channels take no part.
  for (int i = 9; i < 24; i++) {
    // Zero and not -99: the builder writes the unused input columns too, so a caller never finds
    // stale values in them.
    EXPECT_EQ(m[i], 0.0) << i;
    EXPECT_EQ(m[64 + i], 0.0) << i;
  }
  EXPECT_EQ(m[24], -99.0);
}

TEST(MatrixBuilder, MatrixEncodings) {
  std::vector<double> m;
  const double s = R2;
  // The huge maxval keeps normalisation out, so the raw encoding gains can be compared. Both
  // surrounds go into the left output with a minus sign and into the right with a plus, each at
  // 0.7071 * 0.7071 = 0.5.
  ASSERT_EQ(build("5.0", "stereo", 1e9, 1.0, &m, RESAMPLER_MATRIX_ENCODING_DOLBY), 0);
  EXPECT_NEAR(m[4], -s * R2, 1e-12);  // FL <- BL
  EXPECT_NEAR(m[3], -s * R2, 1e-12);  // FL <- BR (5.0: FL FR FC BL BR)
  EXPECT_NEAR(m[64 + 3], s * R2, 1e-12);
  // Here the two surrounds get different weights. 1.2247 is sqrt(3/2), so column 3 has -0.8660 on
  // the left and 0.5 on the right, and column 4 has -0.5 and 0.8660. The squares in a column add
  // to 0.75 + 0.25 = 1.
  ASSERT_EQ(build("5.0", "stereo", 1e9, 1.0, &m, RESAMPLER_MATRIX_ENCODING_DPLII), 0);
  EXPECT_NEAR(m[3], -s * 1.224744871391589, 1e-12);
  EXPECT_NEAR(m[4], -s * R2, 1e-12);
  EXPECT_NEAR(m[64 + 3], s * R2, 1e-12);
  EXPECT_NEAR(m[64 + 4], s * 1.224744871391589, 1e-12);
  // Only this call passes an LFE level. With the default of 0 the LFE column stays zero, as the
  // tables above expect.
  ASSERT_EQ(build("5.1", "stereo", 1e9, 1.0, &m, RESAMPLER_MATRIX_ENCODING_NONE, 1.0), 0);
  EXPECT_NEAR(m[3], R2, 1e-12);  // LFE folded into both fronts
  EXPECT_NEAR(m[64 + 3], R2, 1e-12);
}

TEST(MatrixBuilder, ImpossibleAndInvalidLayoutsFailCleanly) {
  LogCapture log;
  std::vector<double> m;
  // This call also gives m its 64 by 64 size, which the direct builder calls below rely on when
  // they pass m.data().
  EXPECT_EQ(build("stereo", "BL+BR", 1.0, 1.0, &m), AVERR_INVAL);
  EXPECT_TRUE(log.contains("no output channel can take FL+FR")) << log.all();
  // Dropping the earlier messages makes sure the following match comes from the call under test.
  log.clear();
  AVSpeakerLayout unspec{};
  // Two channels with no stated positions. The builder has nothing to map by, so it must refuse
  // although the count would fit stereo.
  unspec.order = AV_CHANNEL_ORDER_UNSPEC;
  unspec.count = 2;
  Layout st("stereo");
  EXPECT_EQ(resampler_build_matrix(&unspec, &st.l, R2, R2, 0, 1, 1, m.data(), 64, RESAMPLER_MATRIX_ENCODING_NONE,
                                   nullptr),
            AVERR_INVAL);
  EXPECT_TRUE(log.contains("Input channel layout '2 channels' is not supported")) << log.all();
  // A zeroed layout has no channels and must be refused on the output side as well.
  AVSpeakerLayout empty{};
  EXPECT_EQ(resampler_build_matrix(&st.l, &empty, R2, R2, 0, 1, 1, m.data(), 64, RESAMPLER_MATRIX_ENCODING_NONE,
                                   nullptr),
            AVERR_INVAL);
  EXPECT_TRUE(log.contains("Output channel layout is invalid"));
}

TEST(MatrixBuilder, VerboseListing) {
  LogCapture log;
  std::vector<double> m;
  ASSERT_EQ(build("FL", "stereo", 1.0, 1.0, &m), 0);
  // Either wording of the notice is accepted.
  EXPECT_TRUE(log.contains("Treating 1 channels (FL) as mono\n") || log.contains("Treating FL as mono\n")) << log.all();
  // The columns are labelled FC although the input was FL, because the single channel has been
  // taken as mono by then.
  EXPECT_TRUE(log.contains("Matrix coefficients:\nFL: FC:0.707107 \nFR: FC:0.707107 \n")) << log.all();
}

// Mixing through contexts: every working format gives the matrix result.
TEST(Mixing, FiveOneToStereoInEveryWorkingFormat) {
  // LFE is the loudest channel on purpose: its gain is 0 here, so any leak would push the result
  // far outside the tolerance.
  const float frame[6] = {0.5f, -0.25f, 0.25f, 0.9f, 0.125f, -0.5f};  // FL FR FC LFE BL BR
  const double n51 = 1 + 2 * R2;
  // Left is (0.5 + 0.1768 + 0.0884) / 2.4142 = 0.3169 and right is (-0.25 + 0.1768 - 0.3536) /
  // 2.4142 = -0.1768.
  const double want_l = (0.5 + R2 * 0.25 + R2 * 0.125) / n51;
  const double want_r = (-0.25 + R2 * 0.25 - R2 * 0.5) / n51;
  for (const char *tsf : {"s16p", "s32p", "fltp", "dblp"}) {
    std::string extra = std::string("tsf=") + tsf;
    std::unique_ptr<ResamplerContext, CtxDeleter> ctx(
        make_resampler("5.1", SAMPLEFMT_FLT, 48000, "stereo", SAMPLEFMT_DBL, 48000, extra.c_str()));
    ASSERT_TRUE(ctx) << tsf;
    std::vector<float> in;
    for (int i = 0; i < 300; i++) in.insert(in.end(), frame, frame + 6);
    std::vector<double> out(600);
    const uint8_t *ip[1] = {reinterpret_cast<const uint8_t *>(in.data())};
    uint8_t *op[1] = {reinterpret_cast<uint8_t *>(out.data())};
    ASSERT_EQ(resampler_convert(ctx.get(), op, 300, ip, 300), 300);
    // Integer working formats: within the rounding of 16 bits and Q15 coefficients.
    // Integer working formats normalise (largest row sum 1) and use Q15
    // coefficients; floating ones keep the plain gains.
    const bool integer = tsf[1] == '1' || tsf[1] == '3';
    // Three 16-bit steps, about 0.00009, for the integer formats.
    const double tol = integer ? 3.0 / 32768 : 1e-6;
    // The wanted values are already normalised, so the floating formats multiply by the row sum
    // again: left becomes 0.7652.
    const double norm = integer ? 1.0 : n51;
    for (int i = 0; i < 300; i++) {
      EXPECT_NEAR(out[2 * i], want_l * norm, tol) << tsf << " " << i;
      EXPECT_NEAR(out[2 * i + 1], want_r * norm, tol) << tsf << " " << i;
    }
  }
}

TEST(Mixing, GainsAboveOneClipInIntegerFormats) {
  for (const char *tsf : {"s16p", "s32p"}) {
    std::string extra = std::string("rmvol=4:tsf=") + tsf;
    std::unique_ptr<ResamplerContext, CtxDeleter> ctx(
        make_resampler("mono", SAMPLEFMT_S16, 8000, "mono", SAMPLEFMT_S16, 8000, extra.c_str()));
    ASSERT_TRUE(ctx) << tsf;
    // With a gain of 4 the first two would be 64000 and -64000 and must saturate, not wrap. 1000
    // becomes 4000 and shows that the gain is applied, and the most negative value must stay at
    // the lower limit.
    const int16_t in[4] = {16000, -16000, 1000, -32768};
    int16_t out[4] = {};
    const uint8_t *ip[1] = {reinterpret_cast<const uint8_t *>(in)};
    uint8_t *op[1] = {reinterpret_cast<uint8_t *>(out)};
    ASSERT_EQ(resampler_convert(ctx.get(), op, 4, ip, 4), 4);
    EXPECT_EQ(out[0], 32767) << tsf;
    EXPECT_EQ(out[1], -32768) << tsf;
    EXPECT_EQ(out[2], 4000) << tsf;
    EXPECT_EQ(out[3], -32768) << tsf;
  }
}

TEST(Mixing, CustomMatrix) {
  std::unique_ptr<ResamplerContext, CtxDeleter> ctx(resampler_alloc());
  ASSERT_GE(option_set(ctx.get(), "ichl", "stereo", 0), 0);
  ASSERT_GE(option_set(ctx.get(), "ochl", "stereo", 0), 0);
  ASSERT_GE(option_set_int(ctx.get(), "isf", SAMPLEFMT_FLTP, 0), 0);
  ASSERT_GE(option_set_int(ctx.get(), "osf", SAMPLEFMT_FLTP, 0), 0);
  ASSERT_GE(option_set_int(ctx.get(), "isr", 8000, 0), 0);
  ASSERT_GE(option_set_int(ctx.get(), "osr", 8000, 0), 0);
  // Two rows of two gains with one padding entry each. The left output takes the right input, the
  // right output takes half of both. If the stride were ignored, a 99 would be used as a gain and
  // show at once.
  const double swap[2 * 3] = {0, 1, 99, 0.5, 0.5, 99};  // stride 3
  // The matrix has to be set before resampler_init; afterwards the call is refused.
  ASSERT_EQ(resampler_set_matrix(ctx.get(), swap, 3), 0);
  ASSERT_EQ(resampler_init(ctx.get()), 0);
  EXPECT_EQ(resampler_set_matrix(ctx.get(), swap, 3), AVERR_INVAL);  // not after initialisation
  // The first sample gives 0.75 on the left and 0.125 + 0.375 = 0.5 on the right, the second gives
  // -1 and 0.5 - 0.5 = 0.
  const float l[2] = {0.25f, 1.0f}, r[2] = {0.75f, -1.0f};
  float ol[2], orr[2];
  const uint8_t *ip[2] = {reinterpret_cast<const uint8_t *>(l), reinterpret_cast<const uint8_t *>(r)};
  uint8_t *op[2] = {reinterpret_cast<uint8_t *>(ol), reinterpret_cast<uint8_t *>(orr)};
  ASSERT_EQ(resampler_convert(ctx.get(), op, 2, ip, 2), 2);
  EXPECT_FLOAT_EQ(ol[0], 0.75f);
  EXPECT_FLOAT_EQ(ol[1], -1.0f);
  EXPECT_FLOAT_EQ(orr[0], 0.5f);
  EXPECT_FLOAT_EQ(orr[1], 0.0f);
  // The caller's input is untouched by the in-place stages.
  EXPECT_EQ(l[0], 0.25f);
  EXPECT_EQ(r[1], -1.0f);
}

}  // namespace
