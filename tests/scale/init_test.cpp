// The option class, initialisation checks and decisions, scaler_scale's
// argument checks, and the tables behind the public queries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "scale/scaler.h"
#include "scale/scaler_internal.h"
#include "support/scale_test_support.h"
#include "util/error.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

// Drives scaler contexts through option setting, initialisation and scaling, and checks the
// results, the chosen mode and the logged messages. Ctx owns one context per scope: a test fills
// in sizes, formats and flags, adjusts further fields, and only then calls init, which turns those
// settings into decisions that can be read back from the context. Tests that expect a message
// create a LogCapture before the call that logs it. The last tests cover allocation limits, the
// public lookup tables and colour settings, which may also change after initialisation.
struct Ctx {
  ScalerContext *c = scaler_alloc();
  // Runs on every way out of the scope, including the early return of a failed ASSERT, so tests
  // need no cleanup of their own.
  ~Ctx() { scaler_free(&c); }
  ScalerContext *operator->() { return c; }
  // Writes the fields directly and so bypasses the range checks of option_set, which lets tests
  // hand invalid sizes to init. Fields not listed here keep their defaults.
  void set(int sw, int sh, AVPixFmt sf, int dw, int dh, AVPixFmt df, int flags) {
    c->src_w = sw;
    c->src_h = sh;
    c->src_format = sf;
    c->dst_w = dw;
    c->dst_h = dh;
    c->dst_format = df;
    c->flags = flags;
  }
  int init() { return scaler_init(c, nullptr, nullptr); }
};

TEST(ScalerOptions, ClassAndDefaults) {
  Ctx ctx;
  // Later lines dereference the context, so a failed allocation has to stop the test here.
  ASSERT_NE(ctx.c, nullptr);
  EXPECT_STREQ(scaler_get_class()->name, "DAZavuru");
  EXPECT_EQ(ctx->flags, SCALER_BICUBIC);
  EXPECT_EQ(ctx->src_w, 16);
  EXPECT_EQ(ctx->dst_h, 16);
  EXPECT_EQ(ctx->param[0], SCALER_PARAM_DEFAULT);
  EXPECT_EQ(ctx->src_v_chr_pos, -513);
  EXPECT_EQ(ctx->dither, SCALER_DITHER_AUTO);
  EXPECT_EQ(ctx->alpha_blend, SCALER_ALPHA_BLEND_NONE);
  EXPECT_EQ(ctx->threads, 1);
  EXPECT_EQ(option_set(ctx.c, "sws_flags", "lanczos+accurate_rnd+full_chroma_int", 0), 0);
  // Setting the option replaces the whole flag word: the default bicubic bit is gone, not combined
  // with the new ones.
  EXPECT_EQ(ctx->flags, SCALER_LANCZOS | SCALER_ACCURATE_RND | SCALER_FULL_CHR_H_INT);
  EXPECT_EQ(option_set(ctx.c, "sws_dither", "x_dither", 0), 0);
  EXPECT_EQ(ctx->dither, SCALER_DITHER_X_DITHER);
  EXPECT_EQ(option_set(ctx.c, "alphablend", "checkerboard", 0), 0);
  EXPECT_EQ(ctx->alpha_blend, SCALER_ALPHA_BLEND_CHECKERBOARD);
  EXPECT_EQ(option_set(ctx.c, "threads", "auto", 0), 0);
  // The word auto is stored as 0, which differs from the default of 1 thread.
  EXPECT_EQ(ctx->threads, 0);
  EXPECT_EQ(option_set(ctx.c, "src_format", "nv12", 0), 0);
  EXPECT_EQ(ctx->src_format, PIXFMT_NV12);
  EXPECT_EQ(option_set(ctx.c, "dst_range", "1", 0), 0);
  EXPECT_EQ(ctx->dst_range, 1);
  // Values outside an option's range are refused with a negative result.
  EXPECT_LT(option_set(ctx.c, "dst_v_chr_pos", "600", 0), 0);
  EXPECT_LT(option_set(ctx.c, "srcw", "0", 0), 0);
}

TEST(ScalerInit, AlgorithmChoice) {
  {
    Ctx ctx;
    ctx.set(32, 32, PIXFMT_YUV420P, 16, 16, PIXFMT_YUV420P, 0);
    ASSERT_EQ(ctx.init(), 0);
    // Flags without any algorithm bit are accepted, and init writes bicubic back into the context.
    EXPECT_EQ(ctx->flags & SCALER_ALGORITHM_MASK, SCALER_BICUBIC);
  }
  {
    LogCapture log(16);
    Ctx ctx;
    ctx.set(32, 32, PIXFMT_YUV420P, 16, 16, PIXFMT_YUV420P, SCALER_AREA | SCALER_LANCZOS);
    EXPECT_EQ(ctx.init(), AVERR_INVAL);
    // The number is hexadecimal: 0x220 has two bits set, one for each of the algorithms requested.
    EXPECT_TRUE(log.contains("Exactly one scaler algorithm must be chosen, got 220\n")) << log.text();
  }
  {
    // Fast bilinear needs at least 8 columns on both sides.
    LogCapture log(32);
    Ctx ctx;
    // The source is 7 columns wide, one too few, although the destination has 14. Init must
    // replace the algorithm and not fail, and the printed name must be that of the replacement.
    ctx.set(7, 7, PIXFMT_YUV444P, 14, 14, PIXFMT_YUV444P, SCALER_FAST_BILINEAR | SCALER_PRINT_INFO);
    ASSERT_EQ(ctx.init(), 0);
    EXPECT_EQ(ctx->flags & SCALER_ALGORITHM_MASK, SCALER_BILINEAR);
    EXPECT_TRUE(log.contains("bilinear scaler, from yuv444p to yuv444p using C\n")) << log.text();
  }
}

TEST(ScalerInit, RejectsBadSizesAndFormats) {
  struct Case {
    int sw, sh;
    AVPixFmt sf;
    int dw, dh;
    AVPixFmt df;
    const char *message;
  } cases[] = {
      {0, 16, PIXFMT_YUV420P, 16, 16, PIXFMT_YUV420P, "0x16 -> 16x16 is invalid scaling dimension\n"},
      {16, 16, PIXFMT_YUV420P, 16, -2, PIXFMT_RGB24, "16x16 -> 16x-2 is invalid scaling dimension\n"},
      {16, 16, PIXFMT_VAAPI, 8, 8, PIXFMT_YUV420P, "vaapi is not supported as input pixel format\n"},
      {16, 16, PIXFMT_YUV420P, 8, 8, PIXFMT_PAL8, "pal8 is not supported as output pixel format\n"},
      {16, 16, PIXFMT_BAYER_RGGB8, 16, 16, PIXFMT_BAYER_RGGB16LE,
       "bayer_rggb16le is not supported as output pixel format\n"},
      {16, 16, PIXFMT_XYZ12LE, 16, 16, PIXFMT_RGB24, "xyz12le is not supported as input pixel format\n"},
      {16, 16, PIXFMT_NONE, 16, 16, PIXFMT_RGB24, "none is not supported as input pixel format\n"},
  };
  for (const Case &c : cases) {
    // Declared before the context, so it is destroyed after it and each case starts with an empty
    // log.
    LogCapture log(16);
    Ctx ctx;
    // Each case breaks one requirement and uses a new context, so an earlier failure cannot
    // influence the result.
    ctx.set(c.sw, c.sh, c.sf, c.dw, c.dh, c.df, SCALER_BICUBIC);
    EXPECT_EQ(ctx.init(), AVERR_INVAL) << c.message;
    EXPECT_TRUE(log.contains(c.message)) << log.text();
  }
  // A same-size copy of a format the scaler cannot otherwise read is fine.
  Ctx copy;
  copy.set(16, 16, PIXFMT_XYZ12LE, 16, 16, PIXFMT_XYZ12LE, SCALER_BICUBIC);
  EXPECT_EQ(copy.init(), 0);
  // Initialising twice is refused.
  EXPECT_EQ(copy.init(), AVERR_INVAL);
  // A failed context can be fixed and initialised again.
  Ctx retry;
  retry.set(64, 64, PIXFMT_YUV420P, 16, 16, PIXFMT_RGB24, SCALER_BICUBIC | SCALER_AREA);
  EXPECT_EQ(retry.init(), AVERR_INVAL);
  // The second attempt is deliberately demanding. Going from 4000 to 16 columns with a 20-factor
  // kernel needs 1 + 5000 taps, far above the one-stage limit, so the failed first init must not
  // have left anything that disturbs building a cascade.
  retry->flags = SCALER_SINC;
  retry->src_w = 4000;
  EXPECT_EQ(retry.init(), 0);
  TestPicture src(4000, 64, PIXFMT_YUV420P), dst(16, 16, PIXFMT_RGB24);
  // The return value is the number of output rows, here the full height of 16.
  EXPECT_EQ(scale_picture(retry.c, src, dst), 16);
}

TEST(ScalerInit, KernelParametersMustBeEvaluable) {
  // Parameters whose kernel would overflow the filter design's arithmetic,
  // or give no filter at all, are refused; the usual ones still work.
  constexpr double D = SCALER_PARAM_DEFAULT;
  struct Case {
    int flags;
    double p0, p1;
    bool usable;
  } cases[] = {
      {SCALER_BICUBIC, D, D, true},          {SCALER_BICUBIC, 1.0 / 3, 1.0 / 3, true},
      {SCALER_BICUBIC, 0, 1, true},          {SCALER_BICUBIC, 1, 1.5, true},
      {SCALER_BICUBIC, 0, 100, false},       {SCALER_BICUBIC, -512, 0, false},
      {SCALER_BICUBLIN, 0, 2, false},        {SCALER_LANCZOS, 3, D, true},
      {SCALER_LANCZOS, -1, D, false},        {SCALER_LANCZOS, 0, D, false},
      {SCALER_LANCZOS, 2e9, D, false},       {SCALER_GAUSS, 3, D, true},
      {SCALER_GAUSS, -50, D, false},         {SCALER_EXPERIMENTAL, 0.5, D, true},
      {SCALER_EXPERIMENTAL, -2, D, false},   {SCALER_BILINEAR, -7, -7, true},
  };
  for (const Case &c : cases) {
    LogCapture log(16);
    Ctx ctx;
    // The width shrinks from 48 to 17 while the height grows from 32 to 40, so usable parameters
    // are tried in both directions of scaling.
    ctx.set(48, 32, PIXFMT_YUV420P, 17, 40, PIXFMT_YUV420P, c.flags);
    // Parameters have to be in place before init, which is where they are judged. Bilinear accepts
    // -7 because its kernel takes no parameters.
    ctx->param[0] = c.p0;
    ctx->param[1] = c.p1;
    if (c.usable) {
      // An ASSERT, because the scaling below needs an initialised context.
      ASSERT_EQ(ctx.init(), 0) << c.flags << " " << c.p0 << " " << c.p1;
      TestPicture src(48, 32, PIXFMT_YUV420P), dst(17, 40, PIXFMT_YUV420P);
      EXPECT_EQ(scale_picture(ctx.c, src, dst), 40);
    } else {
      EXPECT_EQ(ctx.init(), AVERR_INVAL) << c.flags << " " << c.p0 << " " << c.p1;
      EXPECT_TRUE(log.contains("are out of range for this algorithm\n")) << log.text();
    }
  }
}

TEST(ScalerInit, DeprecatedFormatsAndGrayRanges) {
  LogCapture log(24);
  Ctx ctx;
  ctx.set(16, 16, PIXFMT_YUVJ420P, 16, 16, PIXFMT_GRAY, SCALER_BICUBIC);
  ASSERT_EQ(ctx.init(), 0);
  EXPECT_TRUE(log.contains("deprecated pixel format used, make sure you did set range correctly\n"));
  // Init rewrites the deprecated format to its plain counterpart and moves the range information
  // into src_range, so code reading the context afterwards sees yuv420p with range 1.
  EXPECT_EQ(ctx->src_format, PIXFMT_YUV420P);
  EXPECT_EQ(ctx->src_range, 1);
  // The gray destination ends up with range 1 even though the test never sets it.
  EXPECT_EQ(ctx->dst_range, 1);
  // Without this, the warning from the first context would make the negative check below fail.
  log.clear();
  Ctx plain;
  plain.set(16, 16, PIXFMT_YUV420P, 8, 8, PIXFMT_NV12, SCALER_BICUBIC);
  ASSERT_EQ(plain.init(), 0);
  EXPECT_FALSE(log.contains("deprecated"));
}

TEST(ScalerInit, ChromaDecisionsAreReported) {
  struct Case {
    AVPixFmt sf;
    int dw;
    AVPixFmt df;
    int flags, dither;
    const char *message;
  } cases[] = {
      {PIXFMT_YUV420P, 15, PIXFMT_RGB24, 0, SCALER_DITHER_AUTO, "Forcing full internal H chroma due to odd output size\n"},
      {PIXFMT_YUV444P, 16, PIXFMT_BGRA, 0, SCALER_DITHER_AUTO,
       "Forcing full internal H chroma due to input having non subsampled chroma\n"},
      {PIXFMT_YUV420P, 16, PIXFMT_GBRP, 0, SCALER_DITHER_AUTO,
       "gbrp output is not supported with half chroma resolution, switching to full\n"},
      {PIXFMT_YUV420P, 16, PIXFMT_RGB565LE, SCALER_FULL_CHR_H_INT, SCALER_DITHER_AUTO,
       "full chroma interpolation for destination format 'rgb565le' not yet implemented\n"},
      {PIXFMT_YUV420P, 16, PIXFMT_RGB8, 0, SCALER_DITHER_ED,
       "Desired dithering only supported in full chroma interpolation for destination format 'rgb8'\n"},
      {PIXFMT_YUV420P, 16, PIXFMT_BGR8, SCALER_FULL_CHR_H_INT, SCALER_DITHER_BAYER,
       "Ordered dither is not supported in full chroma interpolation for destination format 'bgr8'\n"},
  };
  for (const Case &c : cases) {
    LogCapture log(48);
    Ctx ctx;
    ctx.set(32, 16, c.sf, c.dw, 16, c.df, SCALER_BICUBIC | c.flags);
    // The dither choice is an input to the chroma decisions, so it must be set before init.
    ctx->dither = c.dither;
    // Every conflict is resolved by adjusting the settings and logging it; none of them makes init
    // fail.
    ASSERT_EQ(ctx.init(), 0) << c.message;
    EXPECT_TRUE(log.contains(c.message)) << c.message << "\ngot: " << log.text();
  }
  // Error diffusion keeps a context single-threaded.
  LogCapture log(40);
  Ctx ed;
  ed.set(64, 64, PIXFMT_YUV420P, 32, 32, PIXFMT_RGB8, SCALER_BICUBIC | SCALER_FULL_CHR_H_INT);
  // Four threads are requested and dither stays at its automatic setting. The message shows that
  // error diffusion was selected, and the mode must be the ordinary single-context one despite the
  // request.
  ed->threads = 4;
  ASSERT_EQ(ed.init(), 0);
  EXPECT_TRUE(log.contains("Error-diffusion dither is in use, scaling will be single-threaded.\n")) << log.text();
  EXPECT_EQ(ed->state->mode, ScalerMode::GENERIC);
}

TEST(ScalerInit, PrintInfo) {
  LogCapture log(48);
  Ctx ctx;
  ctx.set(64, 32, PIXFMT_YUV420P, 40, 20, PIXFMT_RGB565LE, SCALER_LANCZOS | SCALER_PRINT_INFO);
  ASSERT_EQ(ctx.init(), 0);
  EXPECT_TRUE(log.contains("Lanczos scaler, from yuv420p to dithered rgb565le using C\n")) << log.text();
  EXPECT_TRUE(log.contains("64x32 -> 40x20\n"));
  // Both increments are 1.6 in 16.16 fixed point: 64 / 40 * 65536 = 104857.6, rounded to 104858.
  EXPECT_TRUE(log.contains("lum srcW=64 srcH=32 dstW=40 dstH=20 xInc=104858 yInc=104858\n")) << log.text();
  // Chroma is halved horizontally on both sides, so its horizontal step stays 1.6. Vertically, 16
  // source rows feed 20 output rows because RGB has no vertical subsampling, giving 0.8 * 65536 =
  // 52428.8, rounded to 52429.
  EXPECT_TRUE(log.contains("chr srcW=32 srcH=16 dstW=20 dstH=20 xInc=104858 yInc=52429\n")) << log.text();
  EXPECT_TRUE(log.contains("DaZavuru: reducing / aligning filtersize")) << log.text();
  log.clear();
  Ctx fast;
  // Equal sizes and a pure layout change let init bypass the filters, and the printed line names
  // the converter that was selected.
  fast.set(64, 32, PIXFMT_NV12, 64, 32, PIXFMT_YUV420P, SCALER_BICUBIC | SCALER_PRINT_INFO);
  ASSERT_EQ(fast.init(), 0);
  EXPECT_TRUE(log.contains("using unscaled nv12 -> yuv420p special converter\n")) << log.text();
  log.clear();
  Ctx blend;
  blend.set(16, 16, PIXFMT_YUVA420P, 16, 16, PIXFMT_YUV420P, SCALER_BICUBIC | SCALER_PRINT_INFO);
  // Blending is off by default, so this setting is what selects the blending converter for a
  // source with alpha and a destination without.
  blend->alpha_blend = SCALER_ALPHA_BLEND_UNIFORM;
  ASSERT_EQ(blend.init(), 0);
  EXPECT_TRUE(log.contains("using alpha blendaway yuva420p -> yuv420p special converter\n")) << log.text();
}

TEST(ScalerInit, LargeDownscalesCascade) {
  {
    Ctx ctx;
    // Shrinking 30 times with a 20-factor kernel needs 601 taps, more than one stage may have.
    ctx.set(1920, 1080, PIXFMT_YUV420P, 64, 36, PIXFMT_YUV420P, SCALER_SINC);
    ASSERT_EQ(ctx.init(), 0);
    ASSERT_EQ(ctx->state->mode, ScalerMode::CASCADE);
    ASSERT_EQ(ctx->state->stage_count, 2);
    // The intermediate size is the geometric mean of source and destination, rounded down: the
    // root of 1920 * 64 is about 350.5, and that of 1080 * 36 about 197.2. Both stages then shrink
    // by roughly 5.5 instead of 30.
    EXPECT_EQ(ctx->state->stages[0].ctx->dst_w, 350);
    EXPECT_EQ(ctx->state->stages[0].ctx->dst_h, 197);
    EXPECT_EQ(ctx->state->stages[0].ctx->dst_format, PIXFMT_YUV420P);
  }
  {
    // Lanczos needs 181 taps here: below the limit, so one stage.
    Ctx ctx;
    ctx.set(1920, 1080, PIXFMT_YUV420P, 64, 36, PIXFMT_YUV420P, SCALER_LANCZOS);
    ASSERT_EQ(ctx.init(), 0);
    EXPECT_EQ(ctx->state->mode, ScalerMode::GENERIC);
  }
  {
    // Alpha survives the intermediate picture.
    Ctx ctx;
    ctx.set(2000, 200, PIXFMT_RGBA, 20, 10, PIXFMT_RGBA, SCALER_SINC);
    ASSERT_EQ(ctx.init(), 0);
    ASSERT_EQ(ctx->state->mode, ScalerMode::CASCADE);
    // The first stage writes a format with an alpha plane; one without it would lose the source's
    // transparency before the second stage.
    EXPECT_EQ(ctx->state->stages[0].ctx->dst_format, PIXFMT_YUVA420P);
    TestPicture src(2000, 200, PIXFMT_RGBA), dst(20, 10, PIXFMT_RGBA);
    const int v[4] = {10, 20, 30, 255};
    src.fill(v);
    ASSERT_EQ(scale_picture(ctx.c, src, dst), 10);
    // Opaque alpha must survive exactly, while the colour is allowed an error of 2 because it
    // passes through YUV and back.
    EXPECT_EQ(dst.get(3, 5, 5), 255);
    EXPECT_NEAR(dst.get(0, 5, 5), 10, 2);
  }
  {
    // No cascade can help when the picture does not shrink enough.
    Ctx ctx;
    // Width shrinks 400 times but height grows 1000 times, so the picture goes from 8000 samples
    // to 20000. Init must report this as an error instead of splitting it.
    ctx.set(4000, 2, PIXFMT_GRAY, 10, 2000, PIXFMT_GRAY, SCALER_SINC);
    EXPECT_EQ(ctx.init(), AVERR_INVAL);
  }
}

TEST(ScalerScale, ArgumentAndSliceChecks) {
  Ctx ctx;
  ctx.set(16, 16, PIXFMT_YUV420P, 8, 8, PIXFMT_YUV420P, SCALER_BILINEAR);
  ASSERT_EQ(ctx.init(), 0);
  TestPicture src(16, 16, PIXFMT_YUV420P), dst(8, 8, PIXFMT_YUV420P);
  LogCapture log(24);
  EXPECT_EQ(scaler_scale(ctx.c, nullptr, src.linesize, 0, 16, dst.data, dst.linesize), AVERR_INVAL);
  EXPECT_TRUE(log.contains(
      "One of the input parameters to sws_scale() is NULL, please check the calling code\n"));
  struct Slice {
    int y, h;
    const char *message;
  } bad[] = {
      {1, 4, "Slice parameters 1, 4 are invalid\n"},   {0, 3, "Slice parameters 0, 3 are invalid\n"},
      {-2, 4, "Slice parameters -2, 4 are invalid\n"}, {12, 6, "Slice parameters 12, 6 are invalid\n"},
      {4, 0, "Slice parameters 4, 0 are invalid\n"},
  };
  // With 4:2:0 chroma, a slice must start on an even row, and its height must be even unless it
  // ends the picture. The cases are an odd start, an odd height, a negative start, an end at row
  // 18 of 16, and an empty slice.
  for (const Slice &s : bad) {
    log.clear();
    EXPECT_EQ(scaler_scale(ctx.c, src.data, src.linesize, s.y, s.h, dst.data, dst.linesize), AVERR_INVAL);
    EXPECT_TRUE(log.contains(s.message)) << log.text();
  }
  // An unaligned height is fine for the bottom slice.
  EXPECT_EQ(scaler_scale(ctx.c, src.data, src.linesize, 0, 16, dst.data, dst.linesize), 8);

  // Planar YUV needs three planes, so a null second or third pointer must be refused before any
  // pixel is touched.
  const uint8_t *no_chroma[4] = {src.data[0], nullptr, src.data[2], nullptr};
  log.clear();
  EXPECT_EQ(scaler_scale(ctx.c, no_chroma, src.linesize, 0, 16, dst.data, dst.linesize), AVERR_INVAL);
  EXPECT_TRUE(log.contains("bad src image pointers\n"));
  uint8_t *no_v[4] = {dst.data[0], dst.data[1], nullptr, nullptr};
  log.clear();
  EXPECT_EQ(scaler_scale(ctx.c, src.data, src.linesize, 0, 16, no_v, dst.linesize), AVERR_INVAL);
  EXPECT_TRUE(log.contains("bad dst image pointers\n"));

  log.clear();
  // Half the source yields some number of rows that depends on the filter's reach, so the test
  // demands only that it is not an error.
  EXPECT_GE(scaler_scale(ctx.c, src.data, src.linesize, 0, 8, dst.data, dst.linesize), 0);
  // Rows 0 to 7 were delivered and this slice begins at row 12, leaving rows 8 to 11 missing. The
  // gap is logged and produces no rows, but it is not treated as an error.
  EXPECT_EQ(scaler_scale(ctx.c, src.data, src.linesize, 12, 2, dst.data, dst.linesize), 0);
  EXPECT_TRUE(log.contains("Slices start in the middle!\n"));

  // An unaligned destination stride is reported once.
  Ctx odd;
  odd.set(16, 16, PIXFMT_GRAY, 8, 8, PIXFMT_GRAY, SCALER_BILINEAR);
  ASSERT_EQ(odd.init(), 0);
  uint8_t buf[8 * 9];
  uint8_t *planes[4] = {buf, nullptr, nullptr, nullptr};
  // Nine bytes per row for eight visible pixels, matching the 72-byte buffer exactly.
  const int strides[4] = {9, 0, 0, 0};
  TestPicture g(16, 16, PIXFMT_GRAY);
  log.clear();
  EXPECT_EQ(scaler_scale(odd.c, g.data, g.linesize, 0, 16, planes, strides), 8);
  EXPECT_EQ(scaler_scale(odd.c, g.data, g.linesize, 0, 16, planes, strides), 8);
  const std::string text = log.text();
  const std::string warning = "Warning: dstStride is not aligned!\n         ->cannot do aligned memory accesses anymore\n";
  ASSERT_NE(text.find(warning), std::string::npos);
  // The search resumes just after the first match, so a repeated warning from the second call
  // would be found here.
  EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos);
}

TEST(ScalerInit, AllocationFailuresAreReported) {
  LogCapture quiet(-8);
  struct Job {
    int sw, sh;
    AVPixFmt sf;
    int dw, dh;
    AVPixFmt df;
    int flags, threads;
  } jobs[] = {
      {640, 480, PIXFMT_YUV420P, 320, 240, PIXFMT_RGB24, SCALER_LANCZOS, 1},
      {640, 480, PIXFMT_RGBA, 1280, 720, PIXFMT_YUVA420P, SCALER_BICUBIC, 3},
      {1920, 64, PIXFMT_YUV420P10LE, 20, 16, PIXFMT_NV12, SCALER_SINC, 1},
  };
  for (const Job &j : jobs) {
    // Each limit is one and a half times the previous one, starting at 64 bytes and staying below
    // 4 MiB, so the failing allocation moves step by step deeper into initialisation.
    for (size_t limit = 64; limit < (1u << 22); limit = limit * 3 / 2) {
      mem_set_max_alloc(limit);
      ScalerContext *ctx = scaler_alloc();
      // At small limits the context itself may not be allocated. scaler_free is still called with
      // the null pointer afterwards, so it has to accept that.
      if (ctx) {
        ctx->src_w = j.sw;
        ctx->src_h = j.sh;
        ctx->src_format = j.sf;
        ctx->dst_w = j.dw;
        ctx->dst_h = j.dh;
        ctx->dst_format = j.df;
        ctx->flags = j.flags;
        ctx->threads = j.threads;
        const int ret = scaler_init(ctx, nullptr, nullptr);
        // Running out of memory may surface only as its own error code. EXPECT is used so that a
        // failure does not leave the loop before the limit is restored.
        EXPECT_TRUE(ret == 0 || ret == AVERR_NOMEM) << ret << " at limit " << limit;
      }
      scaler_free(&ctx);
    }
    // The limit is not tied to a context, so leaving it low would break later jobs and tests.
    mem_set_max_alloc(2147483647);
  }
}

TEST(ScalerTables, CoefficientsAndSupport) {
  const int bt709[4] = {117489, 138438, 13975, 34925};
  const int bt601[4] = {104597, 132201, 25675, 53279};
  EXPECT_EQ(memcmp(scaler_coefficients(1), bt709, sizeof bt709), 0);
  EXPECT_EQ(memcmp(scaler_coefficients(0), bt709, sizeof bt709), 0);
  EXPECT_EQ(memcmp(scaler_coefficients(5), bt601, sizeof bt601), 0);
  // Pointers are compared here, not contents: indexes 8 and 11 must return the very same table as
  // 5.
  EXPECT_EQ(scaler_coefficients(8), scaler_coefficients(5));
  EXPECT_EQ(scaler_coefficients(11), scaler_coefficients(5));
  EXPECT_EQ(scaler_coefficients(4)[0], 104448);
  EXPECT_EQ(scaler_coefficients(7)[3], 35559);
  EXPECT_EQ(scaler_coefficients(10)[1], 140363);

  struct Support {
    AVPixFmt fmt;
    int in, out, swap;
  } table[] = {
      {PIXFMT_YUV420P, 1, 1, 0},      {PIXFMT_YUV420P10LE, 1, 1, 1}, {PIXFMT_NV12, 1, 1, 0},
      {PIXFMT_P010BE, 1, 1, 1},       {PIXFMT_PAL8, 1, 0, 0},        {PIXFMT_BAYER_BGGR8, 1, 0, 0},
      {PIXFMT_BAYER_GRBG16LE, 1, 0, 1}, {PIXFMT_MONOW, 1, 1, 0},     {PIXFMT_RGB565LE, 1, 1, 1},
      {PIXFMT_GRAYF32LE, 1, 1, 1},    {PIXFMT_GBRAPF32BE, 1, 1, 1},  {PIXFMT_VAAPI, 0, 0, 0},
      {PIXFMT_SAND128, 0, 0, 0},      {PIXFMT_XYZ12LE, 0, 0, 1},     {PIXFMT_YVYU422, 1, 1, 0},
      {PIXFMT_X2RGB10LE, 1, 1, 1},    {PIXFMT_NONE, 0, 0, 0},
  };
  // The three answers are independent. XYZ12LE can be neither read nor written by the scaler but
  // supports byte swapping, and PIXFMT_NONE must give 0 everywhere.
  for (const Support &s : table) {
    EXPECT_EQ(scaler_supported_input(s.fmt), s.in) << s.fmt;
    EXPECT_EQ(scaler_supported_output(s.fmt), s.out) << s.fmt;
    EXPECT_EQ(scaler_supported_endianness_conversion(s.fmt), s.swap) << s.fmt;
  }
}

TEST(ScalerColorspace, DetailsRoundTripAndRebuild) {
  Ctx ctx;
  ctx.set(16, 16, PIXFMT_YUV444P, 16, 16, PIXFMT_RGB24, SCALER_BICUBIC);
  const int *t = scaler_coefficients(SCALER_CS_ITU709);
  // The details are set before init and must survive it, as the values read back below confirm.
  // Contrast and saturation use 1 << 16 for 1.0.
  ASSERT_EQ(scaler_set_colorspace(ctx.c, t, 1, t, 0, 0, 1 << 16, 1 << 16), 0);
  ASSERT_EQ(ctx.init(), 0);
  const int *inv = nullptr, *tab = nullptr;
  int sr, dr, b, c, s;
  ASSERT_EQ(scaler_get_colorspace(ctx.c, &inv, &sr, &tab, &dr, &b, &c, &s), 0);
  EXPECT_EQ(memcmp(inv, t, 4 * sizeof(int)), 0);
  EXPECT_EQ(sr, 1);
  EXPECT_EQ(dr, 0);
  EXPECT_EQ(c, 1 << 16);

  // Full-range 255 is white; after switching to limited range it is not
  // brighter than white, and half contrast darkens it.
  TestPicture src(16, 16, PIXFMT_YUV444P), dst(16, 16, PIXFMT_RGB24);
  // Chroma of 128 is neutral, so red depends on luma alone and reading one channel is enough.
  const int grey[4] = {200, 128, 128, 0};
  src.fill(grey);
  ASSERT_EQ(scale_picture(ctx.c, src, dst), 16);
  EXPECT_EQ(dst.get(0, 3, 3), 200);
  // Changing the range on an initialised context must take effect on the next scale, without
  // another init.
  ASSERT_EQ(scaler_set_colorspace(ctx.c, t, 0, t, 0, 0, 1 << 16, 1 << 16), 0);
  ASSERT_EQ(scale_picture(ctx.c, src, dst), 16);
  EXPECT_EQ(dst.get(0, 3, 3), 214);  // (200 - 16) * 255 / 219
  ASSERT_EQ(scaler_set_colorspace(ctx.c, t, 1, t, 0, 0, 1 << 15, 1 << 16), 0);
  ASSERT_EQ(scale_picture(ctx.c, src, dst), 16);
  // A contrast of 1 << 15 is one half, so 200 becomes 100.
  EXPECT_EQ(dst.get(0, 3, 3), 100);
  // Brightness of 1 << 14 adds about 64 levels; 200 + 64 exceeds 255 and is clamped.
  ASSERT_EQ(scaler_set_colorspace(ctx.c, t, 1, t, 0, 1 << 14, 1 << 16, 1 << 16), 0);
  ASSERT_EQ(scale_picture(ctx.c, src, dst), 16);
  EXPECT_EQ(dst.get(0, 3, 3), 255);  // a quarter of full scale brighter

  // Different matrices on two YUV sides go through RGB.
  LogCapture log(40);
  Ctx yuv;
  yuv.set(16, 16, PIXFMT_YUV420P, 8, 8, PIXFMT_YUV420P, SCALER_BICUBIC);
  // The source uses table 5 and the destination the BT.709 table. Copying YUV values directly
  // would alter the colours, so init has to build two stages.
  ASSERT_EQ(scaler_set_colorspace(yuv.c, scaler_coefficients(5), 0, t, 0, 0, 1 << 16, 1 << 16), 0);
  ASSERT_EQ(yuv.init(), 0);
  EXPECT_TRUE(log.contains("YUV color matrix differs for YUV->YUV, using intermediate RGB to convert\n"));
  EXPECT_EQ(yuv->state->mode, ScalerMode::CASCADE);
}

}  // namespace
