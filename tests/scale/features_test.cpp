// Linear-light scaling, alpha removal, Bayer, mono, palette and float
// input, dithering, and the one-call constructor.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

#include "scale/scaler.h"
#include "scale/scaler_internal.h"
#include "support/scale_test_support.h"

namespace {

// Builds a context from the usual fields. A negative dither keeps the value scaler_alloc set, and
// a failed initialisation frees the context and gives the caller null, which relies on scaler_free
// clearing the pointer.
ScalerContext *make(int sw, int sh, AVPixFmt sf, int dw, int dh, AVPixFmt df, int flags, int dither = -1,
                    int gamma = 0, int alpha_blend = 0) {
  ScalerContext *ctx = scaler_alloc();
  ctx->src_w = sw;
  ctx->src_h = sh;
  ctx->src_format = sf;
  ctx->dst_w = dw;
  ctx->dst_h = dh;
  ctx->dst_format = df;
  ctx->flags = flags;
  ctx->gamma_flag = gamma;
  ctx->alpha_blend = alpha_blend;
  if (dither >= 0) ctx->dither = dither;
  if (scaler_init(ctx, nullptr, nullptr) < 0) scaler_free(&ctx);
  return ctx;
}

TEST(ScalerFeatures, GammaChangesOnlyWhereNeighboursDiffer) {
  TestPicture src(32, 4, PIXFMT_RGB24);
  // Black on the left half, bright on the right. Halving the width maps source columns 2x and 2x +
  // 1 to output x, so the edge between 15 and 16 falls between output columns 7 and 8.
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 32; x++)
      for (int c = 0; c < 3; c++) src.set(c, x, y, x < 16 ? 0 : (c == 1 ? 200 : 255));
  TestPicture plain(16, 4, PIXFMT_RGB24), linear(16, 4, PIXFMT_RGB24);
  ScalerContext *a = make(32, 4, PIXFMT_RGB24, 16, 4, PIXFMT_RGB24, SCALER_BILINEAR);
  ScalerContext *b = make(32, 4, PIXFMT_RGB24, 16, 4, PIXFMT_RGB24, SCALER_BILINEAR, -1, 1);
  ASSERT_TRUE(a && b);
  // Gamma scaling runs as a cascade of contexts rather than in a single one.
  EXPECT_EQ(b->state->mode, ScalerMode::CASCADE);
  ASSERT_EQ(scale_picture(a, src, plain), 4);
  ASSERT_EQ(scale_picture(b, src, linear), 4);
  for (int x = 0; x < 16; x++) {
    for (int c = 0; c < 3; c++) {
      // Columns 6 to 9 are left out because the filter may mix both halves there. Elsewhere all
      // the neighbours are equal, so averaging in linear light and converting back must give the
      // same value as the plain path.
      if (x < 6 || x > 9) {
        EXPECT_EQ(linear.get(c, x, 2), plain.get(c, x, 2)) << x;
      }
    }
  }
  // At the edge the linear-light mean of black and white is brighter.
  EXPECT_GT(linear.get(0, 7, 2), plain.get(0, 7, 2) + 40);
  EXPECT_GT(linear.get(0, 8, 2), plain.get(0, 8, 2));
  scaler_free(&a);
  scaler_free(&b);

  // Same size, other format, and with threads: the tables still apply.
  ScalerContext *c = make(32, 4, PIXFMT_RGB24, 32, 4, PIXFMT_BGR24, SCALER_BILINEAR, -1, 1);
  ASSERT_NE(c, nullptr);
  TestPicture same(32, 4, PIXFMT_BGR24);
  ASSERT_EQ(scale_picture(c, src, same), 4);
  EXPECT_EQ(same.get(0, 3, 1), 0);
  EXPECT_EQ(same.get(1, 20, 1), 200);
  EXPECT_EQ(same.get(2, 20, 1), 255);
  scaler_free(&c);
  // Set up by hand because make has no parameter for threads. The other fields repeat those of b,
  // so the output must match its bytes whatever way the work is divided.
  ScalerContext *t = scaler_alloc();
  t->src_w = 32;
  t->src_h = 4;
  t->dst_w = 16;
  t->dst_h = 4;
  t->src_format = t->dst_format = PIXFMT_RGB24;
  t->flags = SCALER_BILINEAR;
  t->gamma_flag = 1;
  t->threads = 2;
  ASSERT_EQ(scaler_init(t, nullptr, nullptr), 0);
  TestPicture threaded(16, 4, PIXFMT_RGB24);
  ASSERT_EQ(scale_picture(t, src, threaded), 4);
  EXPECT_EQ(threaded.bytes(), linear.bytes());
  scaler_free(&t);
}

// The source has three vertical bands: transparent below x = 8, opaque from 8 to 15 and half
// transparent from 16 on. Uniform blending puts them over black, so red 200 comes out as 0, 200
// and about 200 * 128 / 255 = 100.
TEST(ScalerFeatures, AlphaIsBlendedAway) {
  TestPicture src(32, 32, PIXFMT_RGBA);
  for (int y = 0; y < 32; y++)
    for (int x = 0; x < 32; x++) {
      const int a = x < 8 ? 0 : x < 16 ? 255 : 128;
      const int v[4] = {200, 100, 50, a};
      for (int c = 0; c < 4; c++) src.set(c, x, y, v[c]);
    }
  TestPicture dst(32, 32, PIXFMT_RGB24);
  ScalerContext *uni = make(32, 32, PIXFMT_RGBA, 32, 32, PIXFMT_RGB24, SCALER_BICUBIC, -1, 0, SCALER_ALPHA_BLEND_UNIFORM);
  ASSERT_NE(uni, nullptr);
  ASSERT_EQ(scale_picture(uni, src, dst), 32);
  EXPECT_EQ(dst.get(0, 3, 3), 0);
  EXPECT_EQ(dst.get(2, 3, 3), 0);
  EXPECT_EQ(dst.get(0, 12, 3), 200);
  EXPECT_EQ(dst.get(1, 12, 3), 100);
  EXPECT_NEAR(dst.get(0, 24, 3), 100, 1);
  scaler_free(&uni);

  ScalerContext *chk =
      make(32, 32, PIXFMT_RGBA, 32, 32, PIXFMT_RGB24, SCALER_BICUBIC, -1, 0, SCALER_ALPHA_BLEND_CHECKERBOARD);
  ASSERT_NE(chk, nullptr);
  ASSERT_EQ(scale_picture(chk, src, dst), 32);
  // Both pixels are in the transparent band, so they show the board itself, and rows 3 and 19 fall
  // in squares of different shade.
  EXPECT_NE(dst.get(0, 3, 3), dst.get(0, 3, 19));  // squares of 16
  EXPECT_EQ(dst.get(0, 3, 3), dst.get(1, 3, 3));   // grey
  // Column 12 is opaque, so the board must not show through.
  EXPECT_EQ(dst.get(0, 12, 20), 200);
  scaler_free(&chk);

  // Planar YUV with alpha, same size and scaled.
  TestPicture ya(16, 16, PIXFMT_YUVA420P);
  // With alpha 0 the stored colour must vanish entirely, leaving limited-range black: luma 16 and
  // both chroma components at the neutral 128.
  const int transparent[4] = {200, 60, 200, 0};
  ya.fill(transparent);
  for (int scaled = 0; scaled < 2; scaled++) {
    const int dw = scaled ? 8 : 16;
    TestPicture out(dw, dw, PIXFMT_YUV420P);
    ScalerContext *c = make(16, 16, PIXFMT_YUVA420P, dw, dw, PIXFMT_YUV420P, SCALER_BICUBIC, -1, 0,
                            SCALER_ALPHA_BLEND_UNIFORM);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(scale_picture(c, ya, out), dw);
    EXPECT_EQ(out.get(0, 2, 2), 16);
    EXPECT_EQ(out.get(1, 2, 2), 128);
    EXPECT_EQ(out.get(2, 2, 2), 128);
    scaler_free(&c);
  }
}

// Every site of a mosaic gets the level of its own colour, as if a uniformly coloured scene had
// been captured. Interpolating equal samples changes nothing, so each output pixel, borders
// included, must be exactly 200, 100, 50.
TEST(ScalerFeatures, BayerIsDemosaiced) {
  for (AVPixFmt f : {PIXFMT_BAYER_RGGB8, PIXFMT_BAYER_BGGR8, PIXFMT_BAYER_GBRG16LE, PIXFMT_BAYER_GRBG16BE}) {
    // A step of 2 bytes marks the 16-bit mosaics.
    const bool wide = pixfmt_info(f)->comp[0].step == 2;
    TestPicture src(16, 12, f);
    // Skips the "bayer_" prefix so that name starts with the four letters of the 2x2 tile, row by
    // row. For rggb, the site at x = 0, y = 1 has index 2, which is g and gets 100.
    const char *name = pixfmt_name(f) + 6;
    const int rgb[3] = {200, 100, 50};
    for (int y = 0; y < 12; y++)
      for (int x = 0; x < 16; x++) {
        const char c = name[(y & 1) * 2 + (x & 1)];
        // Multiplying by 257 repeats the byte in both halves of the word (200 becomes 51400), so
        // the 8-bit output should be the original level again.
        const int v = rgb[c == 'r' ? 0 : c == 'g' ? 1 : 2] * (wide ? 257 : 1);
        // Samples are written straight into the plane, in the byte order the format declares, and
        // not through the picture's setter.
        uint8_t *p = src.data[0] + y * src.linesize[0] + x * (wide ? 2 : 1);
        if (!wide) {
          p[0] = static_cast<uint8_t>(v);
        } else if (pixfmt_info(f)->flags & PF_BE) {
          p[0] = static_cast<uint8_t>(v >> 8);
          p[1] = static_cast<uint8_t>(v);
        } else {
          p[0] = static_cast<uint8_t>(v);
          p[1] = static_cast<uint8_t>(v >> 8);
        }
      }
    TestPicture dst(16, 12, PIXFMT_RGB24);
    ScalerContext *ctx = make(16, 12, f, 16, 12, PIXFMT_RGB24, SCALER_BICUBIC);
    ASSERT_NE(ctx, nullptr) << pixfmt_name(f);
    ASSERT_EQ(scale_picture(ctx, src, dst), 12);
    for (int y = 0; y < 12; y++)
      for (int x = 0; x < 16; x++)
        for (int c = 0; c < 3; c++) ASSERT_EQ(dst.get(c, x, y), rgb[c]) << pixfmt_name(f) << " " << x << "," << y;
    scaler_free(&ctx);
  }
}

TEST(ScalerFeatures, MonoPaletteAndFloatInput) {
  TestPicture mono(16, 2, PIXFMT_MONOW);
  // Alternating bits within each byte would expose a wrong bit order.
  for (int x = 0; x < 16; x++) mono.set(0, x, 0, x & 1);
  TestPicture gray(16, 2, PIXFMT_GRAY);
  ScalerContext *ctx = make(16, 2, PIXFMT_MONOW, 16, 2, PIXFMT_GRAY, SCALER_BICUBIC);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(scale_picture(ctx, mono, gray), 2);
  EXPECT_EQ(gray.get(0, 0, 0), 255);  // monow: 0 is white
  EXPECT_EQ(gray.get(0, 1, 0), 0);
  scaler_free(&ctx);

  // Gray to mono: a threshold without dither, an even mix with it.
  TestPicture mid(16, 16, PIXFMT_GRAY), bits(16, 16, PIXFMT_MONOB);
  const int v200[4] = {200, 0, 0, 0};
  mid.fill(v200);
  // Gray 200 lies above the midpoint, so without dithering it must set the bit.
  ctx = make(16, 16, PIXFMT_GRAY, 16, 16, PIXFMT_MONOB, SCALER_BICUBIC, SCALER_DITHER_NONE);
  ASSERT_EQ(scale_picture(ctx, mid, bits), 16);
  EXPECT_EQ(bits.get(0, 5, 5), 1);
  scaler_free(&ctx);
  const int v128[4] = {128, 0, 0, 0};
  mid.fill(v128);
  ctx = make(16, 16, PIXFMT_GRAY, 16, 16, PIXFMT_MONOB, SCALER_BICUBIC, SCALER_DITHER_BAYER);
  ASSERT_EQ(scale_picture(ctx, mid, bits), 16);
  int on = 0;
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) on += bits.get(0, x, y);
  // Mid gray should light about half of the 256 pixels; the margin of 8 allows for 128 not being
  // exactly half of 255.
  EXPECT_NEAR(on, 128, 8);
  scaler_free(&ctx);

  // Palette entries come out exactly, alpha included.
  TestPicture pal(8, 2, PIXFMT_PAL8), rgba(8, 2, PIXFMT_RGBA);
  // Entries are native 32-bit words with alpha in the top byte, then red, green and blue. Entry 30
  // has alpha 225, red 30, green 15 and blue 225, so a mix-up of red and blue or a lost alpha
  // would show.
  for (int i = 0; i < 256; i++) {
    const uint32_t e = (static_cast<uint32_t>(255 - i) << 24) | (static_cast<uint32_t>(i) << 16) |
                       (static_cast<uint32_t>(i / 2) << 8) | static_cast<uint32_t>(255 - i);
    memcpy(pal.data[1] + 4 * i, &e, 4);
  }
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 8; x++) pal.data[0][y * pal.linesize[0] + x] = static_cast<uint8_t>(x * 30);
  ctx = make(8, 2, PIXFMT_PAL8, 8, 2, PIXFMT_RGBA, SCALER_BICUBIC);
  ASSERT_EQ(scale_picture(ctx, pal, rgba), 2);
  for (int x = 0; x < 8; x++) {
    EXPECT_EQ(rgba.get(0, x, 1), x * 30);
    EXPECT_EQ(rgba.get(1, x, 1), x * 15);
    EXPECT_EQ(rgba.get(2, x, 1), 255 - x * 30);
    EXPECT_EQ(rgba.get(3, x, 1), 255 - x * 30);
  }
  scaler_free(&ctx);

  // Float samples map 0..1 onto the full 16-bit range.
  TestPicture f(4, 2, PIXFMT_GRAYF32LE), g16(4, 2, PIXFMT_GRAY16LE);
  // 0.25 * 65535 = 16383.75 rounds to 16384, and 2.0 lies outside the nominal range and must clip
  // to 65535.
  const float vals[4] = {0.0f, 0.25f, 1.0f, 2.0f};
  for (int x = 0; x < 4; x++) memcpy(f.data[0] + 4 * x, &vals[x], 4);
  // The second row repeats the first: four floats of 4 bytes.
  memcpy(f.data[0] + f.linesize[0], f.data[0], 16);
  ctx = make(4, 2, PIXFMT_GRAYF32LE, 4, 2, PIXFMT_GRAY16LE, SCALER_BICUBIC);
  ASSERT_EQ(scale_picture(ctx, f, g16), 2);
  EXPECT_EQ(g16.get(0, 0, 0), 0);
  EXPECT_EQ(g16.get(0, 1, 0), 16384);
  EXPECT_EQ(g16.get(0, 2, 0), 65535);
  EXPECT_EQ(g16.get(0, 3, 0), 65535);
  scaler_free(&ctx);
}

TEST(ScalerFeatures, DitherSpreadsTheDroppedBits) {
  // 10-bit 513 is 8-bit 128.25.
  TestPicture src(32, 32, PIXFMT_YUV420P10LE);
  // Luma 513 falls between two 8-bit codes, while the third component, 512, is exactly 128 and
  // must come through every dither mode unchanged.
  const int v[4] = {513, 514, 512, 0};
  src.fill(v);
  // A mean of 128.25 needs a quarter of the pixels at 129 and the rest at 128, hence two distinct
  // values; without dithering there is just one.
  struct Case {
    int dither;
    double mean_y;
    bool mixed;
  } cases[] = {
      {SCALER_DITHER_NONE, 128.0, false},   {SCALER_DITHER_AUTO, 128.25, true},
      {SCALER_DITHER_BAYER, 128.25, true},  {SCALER_DITHER_A_DITHER, 128.25, true},
      {SCALER_DITHER_X_DITHER, 128.25, true}, {SCALER_DITHER_ED, 128.25, true},
  };
  for (const Case &c : cases) {
    ScalerContext *ctx = make(32, 32, PIXFMT_YUV420P10LE, 32, 32, PIXFMT_YUV420P, SCALER_BICUBIC, c.dither);
    ASSERT_NE(ctx, nullptr);
    TestPicture dst(32, 32, PIXFMT_YUV420P);
    ASSERT_EQ(scale_picture(ctx, src, dst), 32);
    double sum = 0;
    std::set<int> seen;
    for (int y = 0; y < 32; y++)
      for (int x = 0; x < 32; x++) {
        sum += dst.get(0, x, y);
        seen.insert(dst.get(0, x, y));
      }
    // A tolerance of 0.02 over 1024 pixels lets the count of raised pixels be off by about 20.
    EXPECT_NEAR(sum / 1024, c.mean_y, 0.02) << c.dither;
    EXPECT_EQ(seen.size(), c.mixed ? 2u : 1u) << c.dither;
    EXPECT_EQ(dst.get(2, 4, 4), 128) << c.dither;  // exact values stay exact
    scaler_free(&ctx);
  }

  // Error diffusion keeps the mean of a gradient in 5-bit red.
  TestPicture grad(64, 8, PIXFMT_RGB48LE);
  // The ramp runs from 20000 to 26111, or about 9.46 to 12.35 in 5-bit steps, so nearly all of it
  // falls between output codes and plain rounding would show as bands.
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 64; x++)
      for (int c = 0; c < 3; c++) grad.set(c, x, y, 20000 + x * 97);
  for (int dither : {SCALER_DITHER_ED, SCALER_DITHER_BAYER}) {
    ScalerContext *ctx = make(64, 8, PIXFMT_RGB48LE, 64, 8, PIXFMT_RGB565LE, SCALER_BICUBIC, dither);
    ASSERT_NE(ctx, nullptr);
    TestPicture out(64, 8, PIXFMT_RGB565LE);
    ASSERT_EQ(scale_picture(ctx, grad, out), 8);
    double want = 0, got = 0;
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 64; x++) {
        // Scales the 16-bit value to the 0..31 range of 5-bit red without rounding, which gives
        // the mean the dithered output has to preserve.
        want += (20000 + x * 97) * 31.0 / 65535.0;
        got += out.get(0, x, y);
      }
    EXPECT_NEAR(got / 512, want / 512, 0.05) << dither;
    scaler_free(&ctx);
  }
}

TEST(ScalerFeatures, CreateAndAutoThreads) {
  // The second value must turn up unchanged in the context's param array.
  const double params[2] = {0.0, 0.5};
  ScalerContext *ctx = scaler_create(64, 48, PIXFMT_YUV420P, 32, 24, PIXFMT_NV12, SCALER_BICUBIC, nullptr, nullptr,
                                     params);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->param[1], 0.5);
  scaler_free(&ctx);
  // A destination width of 0 is refused by returning null, so there is nothing to free.
  EXPECT_EQ(scaler_create(64, 48, PIXFMT_YUV420P, 0, 24, PIXFMT_NV12, SCALER_BICUBIC, nullptr, nullptr, nullptr),
            nullptr);
  ScalerContext *autot = make_scaler(64, 48, PIXFMT_YUV420P, 32, 24, PIXFMT_YUV420P, SCALER_BICUBIC, 0);
  ASSERT_NE(autot, nullptr);
  TestPicture src(64, 48, PIXFMT_YUV420P), dst(32, 24, PIXFMT_YUV420P);
  fill_noise(src, 5);
  EXPECT_EQ(scale_picture(autot, src, dst), 24);
  // The second call works because the first one resets autot to null; a pointer left in place
  // would be freed twice.
  scaler_free(&autot);
  scaler_free(&autot);  // null is accepted
}

}  // namespace
