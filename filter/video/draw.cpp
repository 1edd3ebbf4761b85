/*
 * Describes an 8-bit pixel format as planes, byte steps and subsampling shifts, then paints,
 * blends, copies and remaps frame memory with that description. draw_init has to succeed first,
 * because the other drawing functions index planes and bytes by what it stored. A colour is then
 * turned into per-plane byte patterns, which the fill and blend code reads. Rectangles come in
 * luma coordinates and are clipped and scaled for each plane. The table functions split a plane's
 * rows into slices so that an instance's threads can share one frame.
 */
#include "filter/video/draw.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "filter/graph/formats.h"
#include "util/frame.h"
#include "util/imgutils.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

// PIXFMT_NONE has to stay last: draw_query_formats walks the array until it meets it.
const AVPixFmt kFormats[] = {
    PIXFMT_YUV420P,  PIXFMT_YUV422P,  PIXFMT_YUV444P,  PIXFMT_YUV410P,  PIXFMT_YUV411P,  PIXFMT_YUV440P,
    PIXFMT_YUVJ420P, PIXFMT_YUVJ422P, PIXFMT_YUVJ444P, PIXFMT_YUVJ440P, PIXFMT_YUVJ411P, PIXFMT_YUVA420P,
    PIXFMT_YUVA422P, PIXFMT_YUVA444P, PIXFMT_GRAY,     PIXFMT_GBRP,     PIXFMT_GBRAP,    PIXFMT_RGB24,
    PIXFMT_BGR24,    PIXFMT_RGBA,     PIXFMT_BGRA,     PIXFMT_ARGB,     PIXFMT_ABGR,     PIXFMT_RGB0,
    PIXFMT_BGR0,     PIXFMT_0RGB,     PIXFMT_0BGR,     PIXFMT_NONE,
};

// Clamps before rounding, so the cast only sees 0 to 255. Pure red in full range gives a V of
// 255.5, which would round to 256 and wrap to 0 without the clamp.
uint8_t clip_u8(double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : std::lround(v)); }

// Shifting the negated value rounds down, so negating again rounds up: v = 5, s = 1 gives -5 >> 1
// = -3, hence 3.
int ceil_shift(int v, int s) { return -((-v) >> s); }

}  // namespace

const AVPixFmt *draw_formats() noexcept { return kFormats; }

int draw_query_formats(AVFilterInstance *instance) noexcept {
  FormatList *list = list_make_formats(nullptr, 0);
  if (!list) return AVERR_NOMEM;
  for (const AVPixFmt *f = kFormats; *f != PIXFMT_NONE; f++) {
    // The list goes in by address because adding may replace it; a failure frees what was built so
    // far.
    if (list_add_format(&list, *f) < 0) {
      list_free_formats(&list);
      return AVERR_NOMEM;
    }
  }
  return set_common_formats(instance, list);
}

// The early checks leave *draw untouched, but a bad step found in the plane loop returns with it
// partly filled, so use it only after a return of 0.
int draw_init(DrawFormat *draw, AVPixFmt format) noexcept {
  const PixelFormatInfo *desc = pixfmt_info(format);
  if (!desc || (desc->flags & (PF_BITSTREAM | PF_PAL | PF_HWACCEL | PF_BAYER | PF_FLOAT | PF_BE)))
    return AVERR_INVAL;
  if (!desc->nb_components) return AVERR_INVAL;
  // The offset limit matches the eight bytes DrawColor::pixel has for each plane, which
  // draw_color_native indexes by offset without another check.
  for (int c = 0; c < desc->nb_components; c++)
    if (desc->comp[c].depth != 8 || desc->comp[c].shift != 0 || desc->comp[c].offset >= 8) return AVERR_INVAL;
  const int planes = pixfmt_plane_count(format);
  if (planes < 1 || planes > 4) return AVERR_INVAL;
  *draw = DrawFormat{};
  draw->format = format;
  draw->desc = desc;
  draw->planes = planes;
  image_max_pixsteps(draw->steps, nullptr, desc);
  for (int p = 0; p < planes; p++) {
    // draw_fill_rect copies this many bytes out of pixel[p], so a step above 8 would read past the
    // row.
    if (draw->steps[p] < 1 || draw->steps[p] > 8) return AVERR_INVAL;
    // Only planes 1 and 2 of non-RGB formats are subsampled; plane 3, alpha, keeps full size.
    // YUVA420P gets hsub 0, 1, 1, 0.
    const bool chroma = (p == 1 || p == 2) && !(desc->flags & PF_RGB);
    draw->hsub[p] = chroma ? desc->log2_chroma_w : 0;
    draw->vsub[p] = chroma ? desc->log2_chroma_h : 0;
  }
  draw->rgb = (desc->flags & PF_RGB) != 0;
  draw->full_range = std::strncmp(desc->name, "yuvj", 4) == 0 || desc->nb_components <= 2;
  return 0;
}

// Keeps the values twice: comp in component order, pixel at the byte positions of the format. For
// BGRA, red is component 0 at offset 2, so it lands in pixel[0][2]. Bytes no component owns, such
// as the padding of RGB0, stay 0 from the reset.
void draw_color_native(const DrawFormat *draw, DrawColor *color, const uint8_t comp[4]) noexcept {
  *color = DrawColor{};
  std::memcpy(color->comp, comp, 4);
  const PixelFormatInfo *desc = draw->desc;
  for (int c = 0; c < desc->nb_components; c++) {
    // Gray with alpha keeps alpha as its second component.
    const int v = (desc->nb_components == 2 && c == 1) ? 3 : c;
    color->pixel[desc->comp[c].plane][desc->comp[c].offset] = comp[v];
  }
}

void draw_color_rgba(const DrawFormat *draw, DrawColor *color, const uint8_t rgba[4]) noexcept {
  if (draw->rgb) {
    draw_color_native(draw, color, rgba);
    return;
  }
  // Gray formats take this path too; the U and V computed here then go unused in pixel, as only
  // luma and a possible alpha have a component.
  const double r = rgba[0], g = rgba[1], b = rgba[2];
  uint8_t yuva[4];
  if (draw->full_range) {
    yuva[0] = clip_u8(0.299 * r + 0.587 * g + 0.114 * b);
    yuva[1] = clip_u8(128 - 0.168736 * r - 0.331264 * g + 0.5 * b);
    yuva[2] = clip_u8(128 + 0.5 * r - 0.418688 * g - 0.081312 * b);
  } else {
    // The weights are scaled by 256 and already include the limited range: white gives 16 +
    // 219.859 * 255 / 256 = 235, black gives 16.
    yuva[0] = clip_u8(16 + (65.738 * r + 129.057 * g + 25.064 * b) / 256);
    yuva[1] = clip_u8(128 + (-37.945 * r - 74.494 * g + 112.439 * b) / 256);
    yuva[2] = clip_u8(128 + (112.439 * r - 94.154 * g - 18.285 * b) / 256);
  }
  yuva[3] = rgba[3];
  draw_color_native(draw, color, yuva);
}

int draw_plane_w(const DrawFormat *draw, int plane, int w) noexcept { return ceil_shift(w, draw->hsub[plane]); }
int draw_plane_h(const DrawFormat *draw, int plane, int h) noexcept { return ceil_shift(h, draw->vsub[plane]); }

namespace {

// The rectangle clipped to the frame, in plane coordinates; false when empty.
bool plane_rect(const DrawFormat *draw, const AVFrame *frame, int p, int x, int y, int w, int h, int *x0, int *y0,
                int *x1, int *y1) {
  // The sums are 64-bit so that x + w near INT_MAX can't overflow before the clip. Starts round
  // down and ends round up: with hsub 1, x = 3 and w = 2 cover luma 3 and 4 and give chroma
  // columns 1 and 2.
  const int64_t lx0 = std::max<int64_t>(x, 0), ly0 = std::max<int64_t>(y, 0);
  const int64_t lx1 = std::min<int64_t>(int64_t{x} + w, frame->width);
  const int64_t ly1 = std::min<int64_t>(int64_t{y} + h, frame->height);
  // A negative w or h ends up here as well, since the end then lies before the start.
  if (lx0 >= lx1 || ly0 >= ly1) return false;
  *x0 = static_cast<int>(lx0) >> draw->hsub[p];
  *y0 = static_cast<int>(ly0) >> draw->vsub[p];
  *x1 = ceil_shift(static_cast<int>(lx1), draw->hsub[p]);
  *y1 = ceil_shift(static_cast<int>(ly1), draw->vsub[p]);
  return true;
}

}  // namespace

void draw_fill_rect(const DrawFormat *draw, const DrawColor *color, AVFrame *frame, int x, int y, int w,
                    int h) noexcept {
  for (int p = 0; p < draw->planes; p++) {
    int x0, y0, x1, y1;
    // Emptiness is decided in luma coordinates before the shifts, so it is the same for every
    // plane and returning skips nothing.
    if (!plane_rect(draw, frame, p, x, y, w, h, &x0, &y0, &x1, &y1)) return;
    const int step = draw->steps[p];
    const ptrdiff_t ls = frame->line_bytes[p];
    uint8_t *first = frame->planes[p] + y0 * ls + static_cast<ptrdiff_t>(x0) * step;
    // One row painted pixel by pixel, the others copied from it.
    if (step == 1) {
      std::memset(first, color->pixel[p][0], static_cast<size_t>(x1 - x0));
    } else {
      for (int i = 0; i < x1 - x0; i++) std::memcpy(first + i * step, color->pixel[p], static_cast<size_t>(step));
    }
    for (int r = y0 + 1; r < y1; r++)
      std::memcpy(first + (r - y0) * ls, first, static_cast<size_t>(x1 - x0) * static_cast<size_t>(step));
  }
}

void draw_blend_rect(const DrawFormat *draw, const DrawColor *color, AVFrame *frame, int x, int y, int w, int h,
                     int alpha) noexcept {
  // Keeps both weights within 0 to 255 with a sum of 255, so the result fits a byte. Colour 200
  // over 100 at alpha 128 gives (25600 + 12700 + 127) / 255 = 150.
  alpha = std::clamp(alpha, 0, 255);
  const PixelFormatInfo *desc = draw->desc;
  const bool has_alpha = desc->flags & PF_ALPHA;
  for (int c = 0; c < desc->nb_components; c++) {
    // Formats with PF_ALPHA are taken to have alpha as their last component, which also covers
    // gray with alpha.
    if (has_alpha && c == desc->nb_components - 1) continue;
    const PixelComponent &comp = desc->comp[c];
    const int p = comp.plane;
    int x0, y0, x1, y1;
    if (!plane_rect(draw, frame, p, x, y, w, h, &x0, &y0, &x1, &y1)) return;
    const int step = draw->steps[p];
    // Reads the byte from pixel, where draw_color_native already sorted out the component order.
    // Packed formats pass over the same plane once per component, a different byte each time.
    const int value = color->pixel[p][comp.offset] * alpha;
    for (int r = y0; r < y1; r++) {
      uint8_t *px = frame->planes[p] + r * static_cast<ptrdiff_t>(frame->line_bytes[p]) +
                    static_cast<ptrdiff_t>(x0) * step + comp.offset;
      for (int i = x0; i < x1; i++, px += step) *px = static_cast<uint8_t>((value + *px * (255 - alpha) + 127) / 255);
    }
  }
}

// Unlike the fill and blend functions this doesn't clip: the caller keeps the block inside both
// frames, with w and h not negative. The two areas must not overlap, as rows are moved with
// memcpy.
void draw_copy_rect(const DrawFormat *draw, AVFrame *dst, int dx, int dy, const AVFrame *src, int sx, int sy, int w,
                    int h) noexcept {
  for (int p = 0; p < draw->planes; p++) {
    const int step = draw->steps[p];
    const int pw = ceil_shift(w, draw->hsub[p]), ph = ceil_shift(h, draw->vsub[p]);
    const uint8_t *s = src->planes[p] + (sy >> draw->vsub[p]) * static_cast<ptrdiff_t>(src->line_bytes[p]) +
                       static_cast<ptrdiff_t>(sx >> draw->hsub[p]) * step;
    uint8_t *d = dst->planes[p] + (dy >> draw->vsub[p]) * static_cast<ptrdiff_t>(dst->line_bytes[p]) +
                 static_cast<ptrdiff_t>(dx >> draw->hsub[p]) * step;
    for (int r = 0; r < ph; r++)
      std::memcpy(d + r * static_cast<ptrdiff_t>(dst->line_bytes[p]), s + r * static_cast<ptrdiff_t>(src->line_bytes[p]),
                  static_cast<size_t>(pw) * static_cast<size_t>(step));
  }
}

void draw_apply_luts(const DrawFormat *draw, AVFrame *frame, const uint8_t luts[4][256], unsigned mask, int job,
                     int job_count) noexcept {
  const PixelFormatInfo *desc = draw->desc;
  for (int c = 0; c < desc->nb_components; c++) {
    // Gray with alpha keeps alpha as its second component.
    const int role = (desc->nb_components == 2 && c == 1) ? 3 : c;
    // Mask bits and tables go by role, so the alpha of a two-component gray format answers to bit
    // 3 and luts[3].
    if (!(mask & (1u << role))) continue;
    const PixelComponent &comp = desc->comp[c];
    const int p = comp.plane;
    const int rows = draw_plane_h(draw, p, frame->height);
    const int width = draw_plane_w(draw, p, frame->width);
    // A slice ends where the next one starts, by the same formula, so no row is missed or mapped
    // twice: 5 rows in 2 jobs give 0..2 and 2..5. Mapping twice would matter, because the table is
    // applied in place.
    const int y0 = static_cast<int>(int64_t{rows} * job / job_count);
    const int y1 = static_cast<int>(int64_t{rows} * (job + 1) / job_count);
    const int step = draw->steps[p];
    const uint8_t *lut = luts[role];
    for (int y = y0; y < y1; y++) {
      uint8_t *px = frame->planes[p] + y * static_cast<ptrdiff_t>(frame->line_bytes[p]) + comp.offset;
      if (step == 1) {
        for (int x = 0; x < width; x++) px[x] = lut[px[x]];
      } else {
        for (int x = 0; x < width; x++, px += step) *px = lut[*px];
      }
    }
  }
}

namespace {

// Carries the arguments through the void pointer of the slice callback. It only borrows them, and
// it lives on the stack of draw_lut_frame, so the slices must be done before that function goes
// on.
struct LutJob {
  const DrawFormat *draw;
  AVFrame *frame;
  const uint8_t (*luts)[256];
  unsigned mask;
};

int lut_slice(AVFilterInstance *, void *arg, int job, int job_count) {
  auto *td = static_cast<LutJob *>(arg);
  draw_apply_luts(td->draw, td->frame, td->luts, td->mask, job, job_count);
  return 0;
}

}  // namespace

int draw_lut_frame(AVFilterInstance *instance, const DrawFormat *draw, AVFrame *frame, const uint8_t luts[4][256],
                   unsigned mask) noexcept {
  LutJob td{draw, frame, luts, mask};
  // Caps the jobs at the frame height, so a frame of 2 rows with 8 threads runs 2 jobs.
  const int threads = instance_thread_count(instance);
  (void)instance_execute(instance, lut_slice, &td, nullptr, frame->height < threads ? frame->height : threads);
  return edge_filter_frame(instance->output_edges[0], frame);
}

int draw_option_command(AVFilterInstance *instance, const char *command, const char *argument,
                        int (*apply)(AVFilterInstance *instance)) noexcept {
  char *old = nullptr;
  // The old value has to be read before the command overwrites it. If it can't be read, old stays
  // null and a failing apply is not rolled back.
  if (option_get(instance->priv, command, 0, &old) < 0) old = nullptr;
  int ret = instance_process_option_command(instance, command, argument, nullptr, 0, 0);
  if (ret >= 0) {
    ret = apply(instance);
    // ret keeps the error of the first apply; the results of the restoring calls are dropped so
    // that they can't hide it.
    if (ret < 0 && old) {
      (void)instance_process_option_command(instance, command, old, nullptr, 0, 0);
      (void)apply(instance);
    }
  }
  mem_free(old);
  return ret;
}
