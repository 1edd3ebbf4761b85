// One call, many slices, bottom-up slices and slice threads all give the
// same picture.
#include <gtest/gtest.h>

#include <vector>

#include "scale/scaler.h"
#include "scale/scaler_internal.h"
#include "support/scale_test_support.h"

namespace {

// A conversion without thread or slice settings, which run() takes separately so that one job can
// be repeated in several ways.
struct Job {
  int sw, sh;
  AVPixFmt sf;
  int dw, dh;
  AVPixFmt df;
  int flags;
};

// Converts src twice through one context and returns the visible bytes of the second picture. If
// no context can be made, the test is marked as failed and the result is empty.
std::vector<uint8_t> run(const Job &j, int threads, int slice_h, bool bottom_up, const TestPicture &src) {
  ScalerContext *ctx = make_scaler(j.sw, j.sh, j.sf, j.dw, j.dh, j.df, j.flags, threads);
  EXPECT_NE(ctx, nullptr);
  if (!ctx) return {};
  // Without this check a context that quietly fell back to one thread would still match, and the
  // threaded comparison would prove nothing.
  if (threads > 1) {
    EXPECT_TRUE(ctx->state->mode == ScalerMode::THREADED || ctx->state->mode == ScalerMode::CASCADE);
  }
  TestPicture dst(j.dw, j.dh, j.df);
  std::vector<uint8_t> out;
  // Two pictures in a row: the second must not depend on the first.
  for (int pic = 0; pic < 2; pic++) {
    int total = 0;
    if (bottom_up) {
      // Walks up from the last row; y is the first row of the slice just passed on. The start of a
      // slice is kept even so that rows sharing chroma are not split. With 5 rows and slice_h 2,
      // the slices start at 4, 2 and 0 with heights 1, 2 and 2. If shrinking leaves no rows, the
      // whole rest goes in one slice.
      int y = j.sh;
      while (y > 0) {
        int h = std::min(slice_h, y);
        if ((y - h) % 2) h--;
        if (h <= 0) h = y;
        y -= h;
        // The plane pointers stay at the top of the picture; y and h alone tell which rows are
        // handed over.
        const int ret = scaler_scale(ctx, src.data, src.linesize, y, h, dst.data, dst.linesize);
        EXPECT_GE(ret, 0);
        total += ret;
      }
    } else {
      total = scale_in_slices(ctx, src, dst, slice_h);
    }
    // A single call may return fewer rows than it was given, but the sum over a picture must be
    // the output height.
    EXPECT_EQ(total, j.dh);
    out = dst.bytes();
  }
  scaler_free(&ctx);
  return out;
}

TEST(ScalerSlices, SlicesAndThreadsMatchOneCall) {
  const Job jobs[] = {
      {96, 64, PIXFMT_YUV420P, 40, 30, PIXFMT_YUV420P, SCALER_BICUBIC},
      {40, 30, PIXFMT_YUV420P, 97, 71, PIXFMT_YUV420P, SCALER_LANCZOS},
      {64, 48, PIXFMT_NV12, 64, 48, PIXFMT_YUV420P, SCALER_BICUBIC},
      {64, 48, PIXFMT_YUV420P10LE, 33, 25, PIXFMT_YUV420P, SCALER_BILINEAR},
      {64, 48, PIXFMT_YUV422P, 64, 48, PIXFMT_RGB24, SCALER_BICUBIC},
      {50, 40, PIXFMT_RGB24, 31, 77, PIXFMT_NV12, SCALER_SPLINE},
      {60, 44, PIXFMT_YUV420P, 30, 22, PIXFMT_RGB565LE, SCALER_AREA},
      {64, 64, PIXFMT_RGBA, 20, 20, PIXFMT_BGRA, SCALER_GAUSS},
      {600, 40, PIXFMT_YUV420P, 9, 20, PIXFMT_YUV420P, SCALER_SINC},  // cascades
      {64, 48, PIXFMT_YUV411P, 70, 50, PIXFMT_YUV410P, SCALER_FAST_BILINEAR},
      {32, 32, PIXFMT_BAYER_RGGB8, 20, 20, PIXFMT_YUV420P, SCALER_BICUBIC},
      {64, 48, PIXFMT_GRAY16LE, 64, 48, PIXFMT_GRAY, SCALER_BICUBIC},
  };
  for (const Job &j : jobs) {
    TestPicture src(j.sw, j.sh, j.sf);
    fill_noise(src, 3);
    // The yardstick is one thread and one slice of full height; the other runs are compared with
    // it byte for byte.
    const std::vector<uint8_t> whole = run(j, 1, j.sh, false, src);
    const std::string what = std::string(pixfmt_name(j.sf)) + " -> " + pixfmt_name(j.df);
    for (int slice_h : {2, 4, 6, 16}) {
      EXPECT_EQ(run(j, 1, slice_h, false, src), whole) << what << " slices of " << slice_h;
      EXPECT_EQ(run(j, 1, slice_h, true, src), whole) << what << " bottom-up slices of " << slice_h;
    }
    EXPECT_EQ(run(j, 4, j.sh, false, src), whole) << what << " 4 threads";
    // Joins both conditions: several threads fed with slices of just 4 rows.
    EXPECT_EQ(run(j, 3, 4, false, src), whole) << what << " 3 threads, slices";
  }
}

// Error diffusion passes rounding errors on to neighbouring pixels and the next row, so rows
// cannot be worked out independently. Four threads are asked for, yet the context must settle on
// GENERIC mode; after that, slicing must still leave the output unchanged.
TEST(ScalerSlices, ErrorDiffusionIsIdenticalSingleThreaded) {
  const Job j = {64, 48, PIXFMT_YUV420P, 48, 36, PIXFMT_BGR8, SCALER_BICUBIC | SCALER_FULL_CHR_H_INT |
                                                                    SCALER_BITEXACT};
  TestPicture src(j.sw, j.sh, j.sf);
  fill_noise(src, 11);
  ScalerContext *ctx = make_scaler(j.sw, j.sh, j.sf, j.dw, j.dh, j.df, j.flags, 4);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->state->dither, SCALER_DITHER_ED);
  EXPECT_EQ(ctx->state->mode, ScalerMode::GENERIC);
  scaler_free(&ctx);
  const std::vector<uint8_t> whole = run(j, 1, j.sh, false, src);
  EXPECT_EQ(run(j, 1, 4, false, src), whole);
}

}  // namespace
