// Sets the image scaler up with arbitrary sizes, formats and options (set
// through the option table, as users set them) and converts one small
// picture made of the remaining input, whole or in two slices. Input layout:
// source and destination format (a position in the format table each),
// source and destination width and height (16-bit each), flags
// (32-bit), two kernel parameters and four chroma positions (16-bit each),
// a byte of dither, gamma, alpha blending, ranges and slicing choices, then
// the picture bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/memory_input.h"
#include "scale/scaler.h"
#include "util/imgutils.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/pixfmt.h"

namespace {

// Larger pictures only cost time.
constexpr int64_t kMaxPixels = 1 << 14;

const std::vector<AVPixFmt> &formats() {
  static const std::vector<AVPixFmt> list = [] {
    std::vector<AVPixFmt> v;
    for (const PixelFormatInfo *d = pixfmt_info_next(nullptr); d; d = pixfmt_info_next(d)) v.push_back(pixfmt_of_info(d));
    return v;
  }();
  return list;
}

int dimension(FuzzReader &in) { return 1 + in.u16() % 512; }

struct Image {
  uint8_t *planes[4] = {};
  int strides[4] = {};
  ~Image() { mem_free(planes[0]); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = (log_set_level(LOG_QUIET), true);
  (void)quiet;
  FuzzReader in{data, size};
  const std::vector<AVPixFmt> &fmts = formats();
  const AVPixFmt src_fmt = fmts[in.pick(static_cast<uint32_t>(fmts.size()))];
  const AVPixFmt dst_fmt = fmts[in.pick(static_cast<uint32_t>(fmts.size()))];
  const int src_w = dimension(in), src_h = dimension(in), dst_w = dimension(in), dst_h = dimension(in);
  if (static_cast<int64_t>(src_w) * src_h > kMaxPixels || static_cast<int64_t>(dst_w) * dst_h > kMaxPixels) return 0;
  const uint32_t flags = in.u32();
  const double param0 = static_cast<int16_t>(in.u16()) / 64.0;
  const double param1 = static_cast<int16_t>(in.u16()) / 64.0;
  int chroma_pos[4];
  for (int &p : chroma_pos) p = static_cast<int16_t>(in.u16());
  const uint8_t choice = in.u8();

  ScalerContext *ctx = scaler_alloc();
  if (!ctx) return 0;
  // Values the option table refuses are simply not set, as for a user.
  (void)option_set_int(ctx, "threads", 1, 0);
  (void)option_set_int(ctx, "srcw", src_w, 0);
  (void)option_set_int(ctx, "srch", src_h, 0);
  (void)option_set_int(ctx, "dstw", dst_w, 0);
  (void)option_set_int(ctx, "dsth", dst_h, 0);
  (void)option_set_pixel_format(ctx, "src_format", src_fmt, 0);
  (void)option_set_pixel_format(ctx, "dst_format", dst_fmt, 0);
  (void)option_set_int(ctx, "sws_flags", flags & 0x7FFFFFFF, 0);
  (void)option_set_double(ctx, "param0", param0, 0);
  (void)option_set_double(ctx, "param1", param1, 0);
  (void)option_set_int(ctx, "src_v_chr_pos", chroma_pos[0], 0);
  (void)option_set_int(ctx, "src_h_chr_pos", chroma_pos[1], 0);
  (void)option_set_int(ctx, "dst_v_chr_pos", chroma_pos[2], 0);
  (void)option_set_int(ctx, "dst_h_chr_pos", chroma_pos[3], 0);
  (void)option_set_int(ctx, "sws_dither", choice % 6, 0);
  (void)option_set_int(ctx, "gamma", (choice >> 3) & 1, 0);
  (void)option_set_int(ctx, "alphablend", (choice >> 4) % 3, 0);
  (void)option_set_int(ctx, "src_range", (choice >> 5) & 1, 0);
  (void)option_set_int(ctx, "dst_range", (choice >> 6) & 1, 0);

  if (scaler_init(ctx, nullptr, nullptr) == 0) {
    Image src, dst;
    const int src_size = image_alloc(src.planes, src.strides, src_w, src_h, src_fmt, 16);
    const int dst_size = image_alloc(dst.planes, dst.strides, dst_w, dst_h, dst_fmt, 16);
    if (src_size > 0 && dst_size > 0) {
      // The picture: the rest of the input, repeated.
      for (int i = 0; i < src_size; i++) src.planes[0][i] = in.size ? in.data[static_cast<size_t>(i) % in.size] : 0;
      const int first = (choice & 0x80) ? src_h / 2 : src_h;
      if (scaler_scale(ctx, src.planes, src.strides, 0, first, dst.planes, dst.strides) >= 0 && first < src_h)
        (void)scaler_scale(ctx, src.planes, src.strides, first, src_h - first, dst.planes, dst.strides);
    }
  }
  scaler_free(&ctx);
  return 0;
}
