// Output bytes of the common conversions stay exactly what they were when
// they were checked against an independent scaler: any change to a kernel,
// a writer or the row machinery that alters a single byte shows up here.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "scale/scaler.h"
#include "support/scale_test_support.h"
#include "util/crc.h"
#include "util/pixfmt.h"

namespace {

// Smooth ramps, hard edges and a little noise, so that filters both
// interpolate and overshoot into clipping.
void fill_pattern(TestPicture &p) {
  const PixelFormatInfo *d = pixfmt_info(p.fmt);
  // The seed is fixed and local, so a given size and format gets the same picture on each call.
  // The expected CRCs rest on this and on the y, x, component order of the loops.
  uint32_t s = 2463534242u;
  for (int y = 0; y < p.h; y++)
    for (int x = 0; x < p.w; x++)
      for (int c = 0; c < d->nb_components; c++) {
        // The generator moves on once per component, so formats with a different number of
        // components see different noise.
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        const int depth = d->comp[c].depth;
        const uint32_t max = (1u << depth) - 1;
        uint32_t v8;
        // The picture is cut into 32x32 tiles. Where the tile's column plus row divides by 3 it
        // holds a checkerboard of 8x8 blocks, 16 at (0, 0) and 235 at (8, 0); the other tiles hold
        // a diagonal ramp, steeper downwards for later components, that wraps at 256.
        if (((x >> 5) + (y >> 5)) % 3 == 0)
          v8 = (((x >> 3) ^ (y >> 3)) & 1) ? 235 : 16;
        else
          v8 = static_cast<uint32_t>(x * 255 / p.w + y * (c + 1) * 2) % 256;
        // Adds 0 to 7. The mask lets high values wrap instead of clamping, so 253 + 5 becomes 2,
        // one more hard edge.
        v8 = (v8 + (s & 7)) & 255;
        // Deeper formats take the 8-bit value as their top bits and fill the lower bits with
        // noise: at depth 10, 235 becomes 940 plus 0 to 3. Shallower formats keep the top bits: at
        // depth 5, 235 becomes 29. At depth 8 the value passes unchanged.
        const uint32_t v = depth >= 8 ? (v8 << (depth - 8)) | (s >> 24 & ((1u << (depth - 8)) - 1)) : v8 >> (8 - depth);
        // Subsampled components are set once per luma position, so several writes land on the same
        // sample and the last one stays. With 4:2:0 that is the value worked out for the lower
        // right pixel of each 2x2 block.
        p.set(c, x, y, static_cast<int>(v & max));
      }
}

// One conversion with the CRC-32 that the visible bytes of its output must have.
struct Case {
  const char *name;
  int sw, sh;
  AVPixFmt sf;
  int dw, dh;
  AVPixFmt df;
  int flags;
  int threads;
  int slice_h;  // 0: whole picture in one call
  uint32_t crc;
};

// The threaded and the sliced 1080p bicubic rows carry the same CRC as the plain one, because
// neither threads nor slicing may change the output. The odd sizes make the chroma planes round
// up, for example 1001x563 to 501x282. A change to fill_pattern() or to the layout of bytes()
// would make these values useless, even with an unchanged scaler.
const Case kCases[] = {
    {"1080p_720p_bilinear", 1920, 1080, PIXFMT_YUV420P, 1280, 720, PIXFMT_YUV420P, SCALER_BILINEAR, 1, 0, 0x9830CDE6},
    {"1080p_720p_bicubic", 1920, 1080, PIXFMT_YUV420P, 1280, 720, PIXFMT_YUV420P, SCALER_BICUBIC, 1, 0, 0x33D4B043},
    {"1080p_720p_lanczos", 1920, 1080, PIXFMT_YUV420P, 1280, 720, PIXFMT_YUV420P, SCALER_LANCZOS, 1, 0, 0x1237CBD0},
    {"1080p_720p_area", 1920, 1080, PIXFMT_YUV420P, 1280, 720, PIXFMT_YUV420P, SCALER_AREA, 1, 0, 0xD4557E42},
    {"1080p_720p_point", 1920, 1080, PIXFMT_YUV420P, 1280, 720, PIXFMT_YUV420P, SCALER_NEIGHBOR, 1, 0, 0x744A3863},
    {"1080p_720p_fast_bilinear", 1920, 1080, PIXFMT_YUV420P, 1280, 720, PIXFMT_YUV420P, SCALER_FAST_BILINEAR, 1, 0,
     0xF40112EA},
    {"1080p_720p_bicubic_threads", 1920, 1080, PIXFMT_YUV420P, 1280, 720, PIXFMT_YUV420P, SCALER_BICUBIC, 3, 0,
     0x33D4B043},
    {"1080p_720p_bicubic_slices", 1920, 1080, PIXFMT_YUV420P, 1280, 720, PIXFMT_YUV420P, SCALER_BICUBIC, 1, 16,
     0x33D4B043},
    {"vga_half_bicubic", 640, 480, PIXFMT_YUV420P, 320, 240, PIXFMT_YUV420P, SCALER_BICUBIC, 1, 0, 0xAC4135EA},
    {"vga_half_bilinear", 640, 480, PIXFMT_YUV420P, 320, 240, PIXFMT_YUV420P, SCALER_BILINEAR, 1, 0, 0x4DD77494},
    {"up_320x240_720p_bicubic", 320, 240, PIXFMT_YUV420P, 1280, 720, PIXFMT_YUV420P, SCALER_BICUBIC, 1, 0, 0x9935B1F0},
    {"up_320x240_720p_bilinear", 320, 240, PIXFMT_YUV420P, 1280, 720, PIXFMT_YUV420P, SCALER_BILINEAR, 1, 0,
     0x4F7C5F5E},
    {"up_320x240_720p_lanczos", 320, 240, PIXFMT_YUV420P, 1280, 720, PIXFMT_YUV420P, SCALER_LANCZOS, 1, 0, 0x30E7B3CA},
    {"odd_1001x563_641x359_bicubic", 1001, 563, PIXFMT_YUV420P, 641, 359, PIXFMT_YUV420P, SCALER_BICUBIC, 1, 0,
     0xD5D99741},
    {"odd_1001x563_641x359_bilinear", 1001, 563, PIXFMT_YUV420P, 641, 359, PIXFMT_YUV420P, SCALER_BILINEAR, 1, 0,
     0x57BEC4AB},
    {"odd_up_97x61_203x133_bicubic", 97, 61, PIXFMT_YUV420P, 203, 133, PIXFMT_YUV420P, SCALER_BICUBIC, 1, 0,
     0x84112526},
    {"yuv420p_rgb24_same", 640, 360, PIXFMT_YUV420P, 640, 360, PIXFMT_RGB24, SCALER_BICUBIC, 1, 0, 0x3FDA8DFE},
    {"yuv420p_rgb24_scaled", 960, 540, PIXFMT_YUV420P, 640, 360, PIXFMT_RGB24, SCALER_BICUBIC, 1, 0, 0xFE921CFA},
    {"yuv420p_bgra_scaled", 960, 540, PIXFMT_YUV420P, 640, 360, PIXFMT_BGRA, SCALER_BILINEAR, 1, 0, 0x92CEC36E},
    {"yuv420p_bgra_same", 640, 360, PIXFMT_YUV420P, 640, 360, PIXFMT_BGRA, SCALER_BICUBIC, 1, 0, 0xD8FC4F55},
    {"rgb24_yuv420p_scaled", 960, 540, PIXFMT_RGB24, 640, 360, PIXFMT_YUV420P, SCALER_BICUBIC, 1, 0, 0x4EC623CC},
    {"rgb24_yuv420p_same", 640, 360, PIXFMT_RGB24, 640, 360, PIXFMT_YUV420P, SCALER_BICUBIC, 1, 0, 0x37DA49DE},
    {"gray_bicubic", 960, 540, PIXFMT_GRAY, 640, 360, PIXFMT_GRAY, SCALER_BICUBIC, 1, 0, 0xC950EE8D},
    {"yuv422p_bicubic", 960, 540, PIXFMT_YUV422P, 640, 360, PIXFMT_YUV422P, SCALER_BICUBIC, 1, 0, 0x0CCA4A28},
    {"yuv444p_bilinear", 960, 540, PIXFMT_YUV444P, 640, 360, PIXFMT_YUV444P, SCALER_BILINEAR, 1, 0, 0x7EF73594},
    {"nv12_yuv420p_scaled", 960, 540, PIXFMT_NV12, 640, 360, PIXFMT_YUV420P, SCALER_BICUBIC, 1, 0, 0x6A6A2DB0},
    {"yuv420p_nv12_scaled", 960, 540, PIXFMT_YUV420P, 640, 360, PIXFMT_NV12, SCALER_BILINEAR, 1, 0, 0x2850E285},
    {"nv12_yuv420p_same", 640, 360, PIXFMT_NV12, 640, 360, PIXFMT_YUV420P, SCALER_BICUBIC, 1, 0, 0x79327E12},
    {"yuv420p10_yuv420p_dither", 960, 540, PIXFMT_YUV420P10LE, 640, 360, PIXFMT_YUV420P, SCALER_BICUBIC, 1, 0,
     0x8BFFD138},
    {"yuv420p_yuv420p10_bicubic", 960, 540, PIXFMT_YUV420P, 640, 360, PIXFMT_YUV420P10LE, SCALER_BICUBIC, 1, 0,
     0xE1707883},
};

// Each case builds a scaler, draws the source once and converts it twice, checking the CRC after
// each pass.
TEST(ScalerOutputStability, CommonConversionsKeepTheirBytes) {
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.name);
    ScalerContext *ctx = make_scaler(k.sw, k.sh, k.sf, k.dw, k.dh, k.df, k.flags, k.threads);
    ASSERT_NE(ctx, nullptr);
    // The CRC is taken over bytes(), which leaves out line padding, so it does not depend on how
    // the pictures are aligned in memory.
    TestPicture src(k.sw, k.sh, k.sf), dst(k.dw, k.dh, k.df);
    fill_pattern(src);
    // Two pictures through one context: state left by the first must not
    // leak into the second.
    for (int pass = 0; pass < 2; pass++) {
      const int n = k.slice_h ? scale_in_slices(ctx, src, dst, k.slice_h) : scale_picture(ctx, src, dst);
      // The scaler must report the full output height, summed over the slices if there are
      // several, before the bytes are worth comparing.
      ASSERT_EQ(n, k.dh);
      const std::vector<uint8_t> bytes = dst.bytes();
      // The usual CRC-32 convention: start from all ones and invert the result.
      const uint32_t crc = crc_update(crc_table(CRC_32_IEEE_LE), UINT32_MAX, bytes.data(), bytes.size()) ^ UINT32_MAX;
      // EXPECT rather than ASSERT, so one run prints the computed CRC of each case that differs.
      // If only pass 1 fails, the context kept state from the first picture; if both fail with one
      // value, the conversion itself changed.
      EXPECT_EQ(crc, k.crc) << std::hex << "pass " << pass << " got 0x" << crc;
    }
    scaler_free(&ctx);
  }
}

}  // namespace
