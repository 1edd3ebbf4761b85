// Quality against an independent high-precision scaler (zimg): per-plane
// PSNR of our 8-bit output against its 16-bit result, for the common
// kernels, down and up, on a zone plate and on sharp chroma edges. A
// half-pixel error in chroma siting costs far more than the thresholds
// allow. Built only when the system provides zimg (see scale/CMakeLists.txt).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "scale/scaler.h"
#include "../support/scale_test_support.h"

#include <zimg.h>

namespace {


// 64-byte aligned planes as zimg wants them.
struct Planes {
  // Plane 0 has full size; planes 1 and 2 have half of it in both directions, rounded up, as in
  // 4:2:0.
  int w[3], h[3];
  ptrdiff_t stride[3];
  void *data[3] = {};
  // Bytes per sample: 1 for the 8-bit pictures, 2 for zimg's 16-bit result. It decides whether
  // row8() or row16() is the right accessor.
  int bytes;
  Planes(int width, int height, int bytes_per_sample) : bytes(bytes_per_sample) {
    for (int p = 0; p < 3; p++) {
      w[p] = p ? (width + 1) / 2 : width;
      h[p] = p ? (height + 1) / 2 : height;
      // Rounds the line up to a multiple of 64 bytes, so 100 bytes become 128. Each row then
      // starts aligned, and the block size is a multiple of the alignment, as std::aligned_alloc
      // expects.
      stride[p] = (w[p] * bytes + 63) / 64 * 64;
      data[p] = std::aligned_alloc(64, static_cast<size_t>(stride[p]) * h[p]);
      memset(data[p], 0, static_cast<size_t>(stride[p]) * h[p]);
    }
  }
  // The struct owns its three blocks; the functions below take it by reference, so each block is
  // freed once.
  ~Planes() {
    for (void *d : data) std::free(d);
  }
  uint8_t *row8(int p, int y) const { return static_cast<uint8_t *>(data[p]) + y * stride[p]; }
  uint16_t *row16(int p, int y) const {
    return reinterpret_cast<uint16_t *>(static_cast<uint8_t *>(data[p]) + y * stride[p]);
  }
};

enum class Pattern { ZONE_PLATE, CHROMA_EDGES };

void draw(Planes &img, Pattern pat) {
  const double cx = img.w[0] / 2.0, cy = img.h[0] / 2.0;
  // The zone plate reaches a third of the source Nyquist frequency at
  // its corners, so that both scalers see the same band-limited signal.
  const double k = M_PI * 0.33 / std::hypot(cx, cy);
  for (int p = 0; p < 3; p++) {
    // Luma columns and rows per sample of this plane. Working in luma coordinates makes the three
    // planes show the same geometry.
    const int sub = p ? 2 : 1;
    for (int y = 0; y < img.h[p]; y++) {
      uint8_t *row = img.row8(p, y);
      for (int x = 0; x < img.w[p]; x++) {
        // Sample position in luma coordinates (chroma sited at the centre).
        const double lx = (x + 0.5) * sub - 0.5 - cx, ly = (y + 0.5) * sub - 0.5 - cy;
        double v;
        if (pat == Pattern::ZONE_PLATE) {
          // The phase grows with the square of the distance r from the centre, so the local
          // frequency is k * r and peaks in the corners. The 1.3 offset makes the planes differ,
          // so mixing them up would cost PSNR.
          const double phase = k * (lx * lx + ly * ly) / 2.0 + p * 1.3;
          v = p ? 128 + 90 * std::sin(phase) : 126 + 100 * std::cos(phase);
        } else {
          // Colour bars 96 luma columns wide, bands 64 rows high, with
          // edges on chroma sample boundaries.
          const int bar = static_cast<int>((x * sub) / 96), band = static_cast<int>((y * sub) / 64);
          // Moving one band down shifts the colours by three, so bands meet in different colours:
          // bar 0 has index 0 in band 0 and 3 in band 1. Chroma column 48 begins bar 1, exactly
          // where luma column 96 does.
          const int idx = (bar + 3 * band) % 6;
          static const int kY[6] = {180, 60, 120, 200, 40, 150};
          static const int kU[6] = {40, 220, 128, 90, 200, 30};
          static const int kV[6] = {210, 50, 100, 230, 128, 60};
          v = p == 0 ? kY[idx] : p == 1 ? kU[idx] : kV[idx];
        }
        // Keeps luma and chroma alike within 16 to 235 before rounding to a byte.
        row[x] = static_cast<uint8_t>(std::lround(std::fmin(std::fmax(v, 16.0), 235.0)));
      }
    }
  }
}

// Describes a 4:2:0 picture; the subsampling fields are log2 values, so 1 means half. Matrix,
// range and siting are the same for source and destination, which leaves zimg to change only size
// and depth.
zimg_image_format format_of(int w, int h, zimg_pixel_type_e type, unsigned depth) {
  zimg_image_format f;
  zimg_image_format_default(&f, ZIMG_API_VERSION);
  f.width = w;
  f.height = h;
  f.pixel_type = type;
  f.subsample_w = 1;
  f.subsample_h = 1;
  f.color_family = ZIMG_COLOR_YUV;
  f.matrix_coefficients = ZIMG_MATRIX_BT470_BG;
  f.depth = depth;
  f.pixel_range = ZIMG_RANGE_LIMITED;
  f.chroma_location = ZIMG_CHROMA_CENTER;
  return f;
}

// Scales src into the 16-bit dst and returns false if zimg cannot build or run the graph.
bool run_zimg(const Planes &src, Planes &dst, int sw, int sh, int dw, int dh, int kernel) {
  zimg_image_format sf = format_of(sw, sh, ZIMG_PIXEL_BYTE, 8);
  zimg_image_format df = format_of(dw, dh, ZIMG_PIXEL_WORD, 16);
  zimg_graph_builder_params params;
  zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
  // Keeps zimg on its plain C code, so the yardstick does not vary with the processor.
  params.cpu_type = ZIMG_CPU_NONE;
  switch (kernel) {
    case SCALER_BILINEAR:
      params.resample_filter = params.resample_filter_uv = ZIMG_RESIZE_BILINEAR;
      break;
    case SCALER_BICUBIC:
      params.resample_filter = params.resample_filter_uv = ZIMG_RESIZE_BICUBIC;
      // For bicubic the two parameters are b and c. They have to describe the same curve as
      // SCALER_BICUBIC, otherwise the PSNR would measure a difference between kernels and not the
      // quality of the scaling.
      params.filter_param_a = params.filter_param_a_uv = 0.0;
      params.filter_param_b = params.filter_param_b_uv = 0.6;
      break;
    // Anything other than bilinear and bicubic is taken as Lanczos with 3 lobes, so a further
    // kernel in the test table needs its own case here.
    default:
      params.resample_filter = params.resample_filter_uv = ZIMG_RESIZE_LANCZOS;
      params.filter_param_a = params.filter_param_a_uv = 3;
      break;
  }
  zimg_filter_graph *graph = zimg_filter_graph_build(&sf, &df, &params);
  if (!graph) return false;
  size_t tmp_size = 0;
  if (zimg_filter_graph_get_tmp_size(graph, &tmp_size)) return false;
  // Rounded up to a multiple of 64 for the same reason as the plane sizes.
  void *tmp = std::aligned_alloc(64, (tmp_size + 63) / 64 * 64);
  zimg_image_buffer_const in;
  memset(&in, 0, sizeof in);
  in.version = ZIMG_API_VERSION;
  zimg_image_buffer out;
  memset(&out, 0, sizeof out);
  out.version = ZIMG_API_VERSION;
  for (int p = 0; p < 3; p++) {
    in.plane[p].data = src.data[p];
    in.plane[p].stride = src.stride[p];
    // This mask tells zimg that the buffer holds the full plane and is not a ring of a few lines.
    in.plane[p].mask = ZIMG_BUFFER_MAX;
    out.plane[p].data = dst.data[p];
    out.plane[p].stride = dst.stride[p];
    out.plane[p].mask = ZIMG_BUFFER_MAX;
  }
  // The null arguments are the optional per-line callbacks and their user data, not needed when
  // whole planes are in memory.
  const bool ok = zimg_filter_graph_process(graph, &in, &out, tmp, nullptr, nullptr, nullptr, nullptr) == 0;
  std::free(tmp);
  zimg_filter_graph_free(graph);
  return ok;
}

struct Result {
  double psnr[3];
};

// Draws the pattern once, scales it with both scalers and returns the PSNR of each plane. A failed
// step is recorded by EXPECT and does not end the function.
Result compare(int sw, int sh, int dw, int dh, int kernel, Pattern pat) {
  Planes src(sw, sh, 1), ours(dw, dh, 1), ref(dw, dh, 2);
  draw(src, pat);
  EXPECT_TRUE(run_zimg(src, ref, sw, sh, dw, dh, kernel));
  ScalerContext *ctx = make_scaler(sw, sh, PIXFMT_YUV420P, dw, dh, PIXFMT_YUV420P, kernel);
  EXPECT_NE(ctx, nullptr);
  // The scaler takes four planes; YUV420P uses three, so the last pointer is null and its line
  // size 0.
  const uint8_t *sp[4] = {src.row8(0, 0), src.row8(1, 0), src.row8(2, 0), nullptr};
  const int ss[4] = {static_cast<int>(src.stride[0]), static_cast<int>(src.stride[1]),
                     static_cast<int>(src.stride[2]), 0};
  uint8_t *dp[4] = {ours.row8(0, 0), ours.row8(1, 0), ours.row8(2, 0), nullptr};
  const int ds[4] = {static_cast<int>(ours.stride[0]), static_cast<int>(ours.stride[1]),
                     static_cast<int>(ours.stride[2]), 0};
  EXPECT_EQ(scaler_scale(ctx, sp, ss, 0, sh, dp, ds), dh);
  scaler_free(&ctx);
  Result r{};
  for (int p = 0; p < 3; p++) {
    double se = 0;
    for (int y = 0; y < ours.h[p]; y++)
      for (int x = 0; x < ours.w[p]; x++) {
        // Limited-range 16-bit values are the 8-bit ones times 256, so 60160 stands for 235.
        // Dividing as a double keeps the fraction, so the reference is not itself rounded to 8
        // bits.
        const double d = ours.row8(p, y)[x] - ref.row16(p, y)[x] / 256.0;
        se += d * d;
      }
    const double mse = se / (static_cast<double>(ours.w[p]) * ours.h[p]);
    // An error of one level throughout gives 48.1 dB. The floor on mse avoids dividing by zero
    // when the planes are identical, which then gives about 168 dB.
    r.psnr[p] = 10.0 * std::log10(255.0 * 255.0 / std::fmax(mse, 1e-12));
  }
  return r;
}

TEST(ScalerQuality, MatchesAnIndependentScaler) {
  struct Size {
    // One step down and one up, both by a ratio of 3 to 2, so output samples fall on several
    // positions between source samples.
    int sw, sh, dw, dh;
  } sizes[] = {{1920, 1080, 1280, 720}, {1280, 720, 1920, 1080}};
  struct Kernel {
    int kernel;
    const char *name;
  } kernels[] = {{SCALER_BILINEAR, "bilinear"}, {SCALER_BICUBIC, "bicubic"}, {SCALER_LANCZOS, "lanczos"}};
  for (const Size &s : sizes) {
    for (const Kernel &k : kernels) {
      for (Pattern pat : {Pattern::ZONE_PLATE, Pattern::CHROMA_EDGES}) {
        // The limit of 42 dB below equals a mean squared error of about 4.1, or roughly two
        // levels. Each plane is held to it on its own, so good luma cannot hide poor chroma.
        const Result r = compare(s.sw, s.sh, s.dw, s.dh, k.kernel, pat);
        const std::string what = std::to_string(s.sw) + "x" + std::to_string(s.sh) + " -> " + std::to_string(s.dw) +
                                 "x" + std::to_string(s.dh) + " " + k.name +
                                 (pat == Pattern::ZONE_PLATE ? " zone plate" : " chroma edges");
        // Rounding to 8 bits alone gives about 59 dB; misplaced chroma
        // gives about 22 dB.
        for (int p = 0; p < 3; p++) EXPECT_GT(r.psnr[p], 42.0) << what << " plane " << p << ": " << r.psnr[p] << " dB";
      }
    }
  }
}

}  // namespace
