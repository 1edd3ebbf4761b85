// Conversions: flat fields, exact range mapping, lossless round trips.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "scale/scaler.h"
#include "scale/scaler_internal.h"
#include "support/scale_test_support.h"
#include "util/pixfmt.h"

namespace {

// Walks the whole format enum in order and keeps the values for which the predicate returns
// non-zero.
std::vector<AVPixFmt> formats(int (*pred)(AVPixFmt)) {
  std::vector<AVPixFmt> out;
  for (int f = 0; f < PIXFMT_COUNT; f++)
    if (pred(static_cast<AVPixFmt>(f))) out.push_back(static_cast<AVPixFmt>(f));
  return out;
}

// Components 1 and 2 are subsampled only in YUV formats. The test for more than two components
// keeps the alpha of a gray-plus-alpha format, which sits at index 1, from being taken for chroma.
bool is_chroma(const PixelFormatInfo *d, int c) {
  return (c == 1 || c == 2) && !(d->flags & PF_RGB) && d->nb_components > 2;
}

// Every pixel of every component equals the first one.
::testing::AssertionResult flat(const TestPicture &p) {
  const PixelFormatInfo *d = pixfmt_info(p.fmt);
  for (int c = 0; c < d->nb_components; c++) {
    const int ref = p.get(c, 0, 0);
    // Negating before and after the shift rounds up, so an odd width keeps its last chroma column:
    // 7 with a shift of 1 gives -(-7 >> 1) = 4, where 7 >> 1 would give 3.
    const int cw = is_chroma(d, c) ? -((-p.w) >> d->log2_chroma_w) : p.w;
    const int ch = is_chroma(d, c) ? -((-p.h) >> d->log2_chroma_h) : p.h;
    for (int y = 0; y < ch; y++)
      for (int x = 0; x < cw; x++) {
        // TestPicture::get is addressed in full-picture coordinates here, so a chroma index is
        // scaled back up: chroma column 3 of a half-width plane is read at x = 6.
        const int xx = is_chroma(d, c) ? x << d->log2_chroma_w : x;
        const int yy = is_chroma(d, c) ? y << d->log2_chroma_h : y;
        if (p.get(c, xx, yy) != ref)
          return ::testing::AssertionFailure()
                 << "component " << c << " at " << xx << "," << yy << " is " << p.get(c, xx, yy) << " not " << ref;
      }
  }
  return ::testing::AssertionSuccess();
}

// Gives each colour component its own level, so that swapped components do not look alike, and
// makes alpha opaque. For 8-bit samples the levels are 95, 127 and 159 (255 * 3 / 8, 255 * 4 / 8,
// 255 * 5 / 8, rounded down), with alpha at 255.
void fill_flat(TestPicture &p) {
  const PixelFormatInfo *d = pixfmt_info(p.fmt);
  int v[4];
  for (int c = 0; c < 4; c++) {
    // Float formats are filled with 16-bit codes. Components the format lacks fall back to 8 bits,
    // which keeps comp[] from being read past nb_components.
    const int depth = (d->flags & PF_FLOAT) ? 16 : (c < d->nb_components ? d->comp[c].depth : 8);
    const int max = (1 << depth) - 1;
    // Alpha is component 3, or component 1 when the format has just two.
    v[c] = c == 3 || (c == 1 && d->nb_components == 2) ? max : max * (3 + c) / 8;
  }
  p.fill(v);
}

TEST(ScalerConvert, FlatFieldsStayFlatForEverySupportedPair) {
  const auto ins = formats(scaler_supported_input);
  const auto outs = formats(scaler_supported_output);
  // Without these checks an empty list would let the loops below pass without converting anything.
  ASSERT_GT(ins.size(), 100u);
  ASSERT_GT(outs.size(), 100u);
  // Same size, reduction and enlargement. The odd target sizes also make subsampled outputs round
  // their chroma planes up.
  struct Geometry { int sw, sh, dw, dh; } geos[] = {{12, 8, 12, 8}, {12, 8, 7, 5}, {8, 6, 13, 11}};
  int pairs = 0;
  for (AVPixFmt sf : ins) {
    // Both source sizes are built once per input format and reused for every output format, as the
    // conversions only read them.
    TestPicture src12(12, 8, sf), src8(8, 6, sf);
    fill_flat(src12);
    fill_flat(src8);
    for (AVPixFmt df : outs) {
      for (const Geometry &g : geos) {
        ScalerContext *ctx = make_scaler(g.sw, g.sh, sf, g.dw, g.dh, df, SCALER_BICUBIC, 1, 0, 0, SCALER_DITHER_NONE);
        ASSERT_NE(ctx, nullptr) << pixfmt_name(sf) << " -> " << pixfmt_name(df);
        TestPicture dst(g.dw, g.dh, df);
        // Source widths in the table are 12 or 8, so the width alone selects the matching picture.
        const TestPicture &src = g.sw == 12 ? src12 : src8;
        // A complete conversion reports the destination height as its line count.
        ASSERT_EQ(scale_picture(ctx, src, dst), g.dh) << pixfmt_name(sf) << " -> " << pixfmt_name(df);
        EXPECT_TRUE(flat(dst)) << pixfmt_name(sf) << " -> " << pixfmt_name(df) << " " << g.dw << "x" << g.dh;
        scaler_free(&ctx);
        pairs++;
      }
    }
  }
  EXPECT_GT(pairs, 10000);
}

// One flat picture through a conversion; the first pixel of the result.
std::vector<int> convert_flat(AVPixFmt sf, std::vector<int> value, AVPixFmt df, int src_range, int dst_range,
                              int dw = 16, int dh = 8, const int *inv_table = nullptr, const int *table = nullptr) {
  TestPicture src(16, 8, sf);
  // Components not given in value stay 0. The array has four slots, so value must not hold more
  // than four entries.
  int v[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < value.size(); i++) v[i] = value[i];
  src.fill(v);
  ScalerContext *ctx = scaler_alloc();
  ctx->src_w = 16;
  ctx->src_h = 8;
  ctx->src_format = sf;
  ctx->dst_w = dw;
  ctx->dst_h = dh;
  ctx->dst_format = df;
  ctx->src_range = src_range;
  ctx->dst_range = dst_range;
  ctx->dither = SCALER_DITHER_NONE;
  // Without a table the ranges reach the scaler through the context fields alone. If just one
  // table is given, the other side gets the default coefficients; either way this has to happen
  // before scaler_init.
  if (inv_table || table) {
    const int *def = scaler_coefficients(SCALER_CS_DEFAULT);
    EXPECT_EQ(scaler_set_colorspace(ctx, inv_table ? inv_table : def, src_range, table ? table : def, dst_range, 0,
                                    1 << 16, 1 << 16),
              0);
  }
  EXPECT_EQ(scaler_init(ctx, nullptr, nullptr), 0);
  TestPicture dst(dw, dh, df);
  EXPECT_EQ(scale_picture(ctx, src, dst), dh);
  scaler_free(&ctx);
  EXPECT_TRUE(flat(dst));
  std::vector<int> out;
  // One pixel can stand for the whole picture because flat has just checked that the others equal
  // it.
  for (int c = 0; c < pixfmt_info(df)->nb_components; c++) out.push_back(dst.get(c, 0, 0));
  return out;
}

using V = std::vector<int>;

// Limited range puts luma at 16..235 and chroma at 16..240, full range uses 0..255 for both. The
// rows check both ends in each direction, and the last two check that equal ranges leave values
// alone.
TEST(ScalerConvert, RangeConversionMapsTheNominalLevelsExactly) {
  struct Case {
    V in;
    int src_range, dst_range;
    V out;
  } cases[] = {
      {{16, 16, 16}, 0, 1, {0, 0, 0}},        {{235, 240, 240}, 0, 1, {255, 255, 255}},
      {{0, 0, 0}, 1, 0, {16, 16, 16}},        {{255, 255, 255}, 1, 0, {235, 240, 240}},
      {{126, 128, 128}, 0, 0, {126, 128, 128}}, {{128, 128, 128}, 1, 1, {128, 128, 128}},
  };
  for (const Case &c : cases) {
    // The second pass shrinks 16x8 to 10x6, so the levels must also hold when real filtering takes
    // place.
    for (int scaled = 0; scaled < 2; scaled++) {
      for (AVPixFmt df : {PIXFMT_YUV420P, PIXFMT_YUV444P, PIXFMT_NV12}) {
        const V got = convert_flat(PIXFMT_YUV420P, c.in, df, c.src_range, c.dst_range, scaled ? 10 : 16,
                                   scaled ? 6 : 8);
        EXPECT_EQ(got, c.out) << c.in[0] << "," << c.in[1] << " " << c.src_range << "->" << c.dst_range << " "
                              << pixfmt_name(df) << (scaled ? " scaled" : "");
      }
    }
  }
  // The deprecated full-range twin behaves as full range.
  EXPECT_EQ(convert_flat(PIXFMT_YUVJ420P, {255, 255, 0}, PIXFMT_YUV420P, 0, 0), (V{235, 240, 16}));
}

// Expected values follow from the luma weights. Pure red in limited range gives 16 + 219 * 0.299 =
// 81.5, stored as 81, with the default table, and 16 + 219 * 0.2126 = 62.6, stored as 63, with
// BT.709. Going back, 81, 90, 240 yields a red of 254, not 255, because the YUV levels were
// rounded. Gray output is full range even where dst_range is 0: 200, 100, 50 becomes 124, and luma
// 235 becomes 65535.
TEST(ScalerConvert, RgbAndYuvMeetAtTheStandardLevels) {
  const int *bt709 = scaler_coefficients(SCALER_CS_ITU709);
  struct Case {
    AVPixFmt sf;
    V in;
    int src_range, dst_range;
    const int *table;
    AVPixFmt df;
    V out;
  } cases[] = {
      {PIXFMT_YUV444P, {235, 128, 128}, 0, 0, nullptr, PIXFMT_RGB24, {255, 255, 255}},
      {PIXFMT_YUV444P, {16, 128, 128}, 0, 0, nullptr, PIXFMT_RGB24, {0, 0, 0}},
      {PIXFMT_YUV444P, {255, 128, 128}, 1, 0, nullptr, PIXFMT_BGRA, {255, 255, 255, 255}},
      {PIXFMT_YUV420P, {81, 90, 240}, 0, 0, nullptr, PIXFMT_RGB24, {254, 0, 0}},
      {PIXFMT_RGB24, {255, 255, 255}, 0, 0, nullptr, PIXFMT_YUV420P, {235, 128, 128}},
      {PIXFMT_RGB24, {0, 0, 0}, 0, 1, nullptr, PIXFMT_YUV444P, {0, 128, 128}},
      {PIXFMT_RGB24, {255, 0, 0}, 0, 0, nullptr, PIXFMT_YUV444P, {81, 90, 240}},
      {PIXFMT_RGB24, {255, 0, 0}, 0, 0, bt709, PIXFMT_YUV444P, {63, 102, 240}},
      {PIXFMT_RGB24, {0, 0, 255}, 0, 0, nullptr, PIXFMT_YUV444P, {41, 240, 110}},
      {PIXFMT_RGB24, {200, 100, 50}, 0, 0, nullptr, PIXFMT_GRAY, {124}},
      {PIXFMT_GRAY, {200}, 1, 0, nullptr, PIXFMT_RGB24, {200, 200, 200}},
      {PIXFMT_YUV420P, {235, 128, 128}, 0, 0, nullptr, PIXFMT_GRAY16LE, {65535}},
      {PIXFMT_GRAY, {128}, 1, 1, nullptr, PIXFMT_GRAY16LE, {32896}},
      {PIXFMT_RGB24, {255, 128, 1}, 0, 0, nullptr, PIXFMT_RGB48LE, {65535, 32896, 257}},
      {PIXFMT_RGB48LE, {65535, 32896, 257}, 0, 0, nullptr, PIXFMT_RGB24, {255, 128, 1}},
      {PIXFMT_YUV420P, {235, 240, 16}, 0, 0, nullptr, PIXFMT_YUV420P10LE, {940, 960, 64}},
      {PIXFMT_YUV420P10LE, {940, 960, 64}, 0, 0, nullptr, PIXFMT_YUV420P, {235, 240, 16}},
      {PIXFMT_RGB24, {255, 255, 255}, 0, 0, nullptr, PIXFMT_GBRPF32LE, {65535, 65535, 65535}},
      {PIXFMT_RGB565LE, {31, 63, 0}, 0, 0, nullptr, PIXFMT_RGB24, {255, 255, 0}},
  };
  for (const Case &c : cases) {
    for (int scaled = 0; scaled < 2; scaled++) {
      // The table applies to the output side only; the input side keeps the default coefficients
      // because inv_table is null.
      const V got = convert_flat(c.sf, c.in, c.df, c.src_range, c.dst_range, scaled ? 10 : 16, scaled ? 6 : 8,
                                 nullptr, c.table);
      EXPECT_EQ(got, c.out) << pixfmt_name(c.sf) << " -> " << pixfmt_name(c.df) << (scaled ? " scaled" : "");
    }
  }
}

// Same-size conversions that lose nothing: there and back again gives the
// original bytes, through the special converters and through the filters
// (an identity source vector forces the generic path).
TEST(ScalerConvert, LosslessPairsRoundTripBitExact) {
  // The rows pairing gray with YUV set range to 1. With limited YUV, the 256 gray codes would be
  // squeezed into the 220 steps of 16..235 and could not all come back.
  struct Pair {
    AVPixFmt a, b;
    int range;
  } pairs[] = {
      {PIXFMT_NV12, PIXFMT_YUV420P, 0},       {PIXFMT_NV21, PIXFMT_YUV420P, 0},
      {PIXFMT_NV16, PIXFMT_YUV422P, 0},       {PIXFMT_NV24, PIXFMT_YUV444P, 0},
      {PIXFMT_YUYV422, PIXFMT_YUV422P, 0},    {PIXFMT_UYVY422, PIXFMT_YUV422P, 0},
      {PIXFMT_YVYU422, PIXFMT_YUYV422, 0},    {PIXFMT_RGB24, PIXFMT_BGR24, 0},
      {PIXFMT_BGR24, PIXFMT_BGRA, 0},         {PIXFMT_RGBA, PIXFMT_ABGR, 0},
      {PIXFMT_RGB24, PIXFMT_GBRP, 0},         {PIXFMT_YUV420P10LE, PIXFMT_YUV420P10BE, 0},
      {PIXFMT_RGB48LE, PIXFMT_RGB48BE, 0},    {PIXFMT_GRAY16BE, PIXFMT_GRAY16LE, 0},
      {PIXFMT_P010LE, PIXFMT_YUV420P10LE, 0}, {PIXFMT_P016LE, PIXFMT_YUV420P16LE, 0},
      {PIXFMT_GRAY, PIXFMT_YUV444P, 1},       {PIXFMT_GRAY10LE, PIXFMT_YUV420P10LE, 1},
      {PIXFMT_GBRP10LE, PIXFMT_GBRP10BE, 0},  {PIXFMT_YUVA420P, PIXFMT_YUVA420P, 0},
  };
  // A single tap of weight 1 leaves samples unchanged. The same vector fills all four slots of the
  // filter, so it is freed once, after the last context that was initialised with it.
  ScalerVector *identity = scaler_vector_alloc(1);
  identity->coeff[0] = 1.0;
  ScalerFilter ident = {identity, identity, identity, identity};
  for (const Pair &p : pairs) {
    for (int generic = 0; generic < 2; generic++) {
      TestPicture a(18, 10, p.a), b(18, 10, p.b), back(18, 10, p.a);
      fill_noise(a, 7);
      const bool a_gray = pixfmt_info(p.a)->nb_components == 1;
      // Going from colour to gray discards chroma, so such a pair could not return the original
      // bytes.
      if (!a_gray && pixfmt_info(p.b)->nb_components == 1) continue;
      ScalerContext *there = scaler_alloc();
      ScalerContext *home = scaler_alloc();
      // Both directions share size, range and dithering; only the formats are swapped below.
      // Dithering is off because its pattern could alter bytes that ought to survive.
      for (ScalerContext *c : {there, home}) {
        c->src_w = c->dst_w = 18;
        c->src_h = c->dst_h = 10;
        c->src_range = c->dst_range = p.range;
        c->dither = SCALER_DITHER_NONE;
      }
      there->src_format = p.a;
      there->dst_format = p.b;
      home->src_format = p.b;
      home->dst_format = p.a;
      ASSERT_EQ(scaler_init(there, generic ? &ident : nullptr, nullptr), 0);
      ASSERT_EQ(scaler_init(home, generic ? &ident : nullptr, nullptr), 0);
      ASSERT_EQ(scale_picture(there, a, b), 10);
      ASSERT_EQ(scale_picture(home, b, back), 10);
      // Neutral chroma is the middle code of the component's depth: 1 << 7 = 128 for 8 bits, 1 <<
      // 9 = 512 for 10 bits.
      if (a_gray && pixfmt_info(p.b)->nb_components > 1) {
        // Gray gains neutral chroma on the way and drops it again.
        EXPECT_EQ(b.get(1, 3, 3), 1 << (pixfmt_info(p.b)->comp[1].depth - 1));
      }
      EXPECT_EQ(a.bytes(), back.bytes()) << pixfmt_name(p.a) << " <-> " << pixfmt_name(p.b)
                                         << (generic ? " (filters)" : " (special)");
      scaler_free(&there);
      scaler_free(&home);
    }
  }
  scaler_vector_free(&identity);
}

// Every readable and writable format read and written again through the
// filters (an identity vector) comes back unchanged: readers and writers
// agree on every layout.
TEST(ScalerConvert, EveryFormatSurvivesTheGenericPath) {
  ScalerVector *identity = scaler_vector_alloc(1);
  identity->coeff[0] = 1.0;
  ScalerFilter ident = {identity, identity, identity, identity};
  int checked = 0;
  for (int i = 0; i < PIXFMT_COUNT; i++) {
    const AVPixFmt f = static_cast<AVPixFmt>(i);
    // A round trip within one format needs it to be both readable and writable, so formats
    // supported in one direction only are passed over.
    if (!scaler_supported_input(f) || !scaler_supported_output(f)) continue;
    TestPicture src(14, 6, f), dst(14, 6, f);
    // The format index is the noise seed, which keeps a failure repeatable for a given format.
    fill_noise(src, static_cast<uint32_t>(i));
    ScalerContext *ctx = scaler_alloc();
    ctx->src_w = ctx->dst_w = 14;
    ctx->src_h = ctx->dst_h = 6;
    ctx->src_format = ctx->dst_format = f;
    ASSERT_EQ(scaler_init(ctx, &ident, nullptr), 0) << pixfmt_name(f);
    // Input and output are identical in size and format, so a plain copy would pass the byte
    // comparison too. This makes sure the filters really ran.
    EXPECT_EQ(ctx->state->mode, ScalerMode::GENERIC);
    ASSERT_EQ(scale_picture(ctx, src, dst), 6);
    EXPECT_EQ(src.bytes(), dst.bytes()) << pixfmt_name(f);
    scaler_free(&ctx);
    checked++;
  }
  // Guards against the skip above quietly removing most formats from the test.
  EXPECT_GT(checked, 150);
  scaler_vector_free(&identity);
}

}  // namespace
