// "hflip", "vflip" and "transpose": mirroring and quarter turns.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "filter/graph/formats.h"
#include "filter/graph/internal.h"
#include "util/frame.h"
#include "util/imgutils.h"
#include "util/log.h"
#include "util/option.h"
#include "util/pixfmt.h"

namespace {

// Mirrors and turns video frames for three filters. Each one first offers the pixel formats it can
// handle, then derives plane sizes and pixel steps when its edge is configured, and then handles
// frames with those stored values. hflip and transpose copy into a new picture in row slices that
// run as parallel jobs, using copy routines chosen by pixel step. vflip normally copies nothing:
// it moves the plane pointers to the last row and negates the line size, and only Bayer pictures
// are copied.
bool supported_step(int step) { return step == 1 || step == 2 || step == 3 || step == 4 || step == 6 || step == 8; }

// Image planes of a format (the palette of palette formats is not one).
int image_planes(AVPixFmt fmt) {
  // An unknown format has zero planes, so loops over the planes do nothing.
  const PixelFormatInfo *desc = pixfmt_info(fmt);
  if (!desc) return 0;
  if (desc->flags & PF_PAL) return 1;
  const int n = pixfmt_plane_count(fmt);
  return n < 0 ? 0 : n;
}

// Rounds up where a plain shift rounds down: 5 by 1 gives -((-5) >> 1) = 3, the chroma width of a
// 5 pixel row.
int ceil_rshift(int v, int s) { return -((-v) >> s); }

// Keeps formats out of the lists if no copy routine fits them. The steps in supported_step() must
// match the switches in hflip_config_input() and transpose_config_output(), or an offered format
// would fail there with AVERR_BUG. The factor is 2 for Bayer, where pairs of pixels move as one
// unit.
bool steps_supported(const PixelFormatInfo *desc, int factor) {
  int steps[4];
  image_max_pixsteps(steps, nullptr, desc);
  const int planes = image_planes(pixfmt_of_info(desc));
  for (int i = 0; i < planes; i++)
    if (!supported_step(steps[i] * factor)) return false;
  return true;
}

int copy_palette(AVFrame *out, const AVFrame *in) {
  const PixelFormatInfo *desc = pixfmt_info(static_cast<AVPixFmt>(in->format));
  // image_planes() does not count the palette, so the flip loops never touch planes[1] of such a
  // format and it has to be carried over here.
  if (desc && (desc->flags & PF_PAL) && in->planes[1] && out->planes[1]) std::memcpy(out->planes[1], in->planes[1], 1024);
  return 0;
}

// ---- hflip ----

struct HflipContext {
  // Filled by hflip_config_input() and only read by the slice jobs, so they can share it without
  // locking. max_step is in bytes and already includes bayer_factor, while plane_width is in
  // single pixels.
  const AVClass *av_class;
  int max_step[4];
  int plane_width[4];
  int plane_height[4];
  int bayer_factor;
  int planes;
  void (*flip_line[4])(const uint8_t *src, uint8_t *dst, int width);
};

const AVClass kHflipClass = {.name = "hflip", .item_name_fn = default_item_name, .category = CAT_FILTER};

// src points at the last pixel of the input row.
template <int Step>
void flip_line(const uint8_t *src, uint8_t *dst, int width) {
  // Step is a compile-time constant, so each memcpy has a fixed size. Whole pixels change place
  // but the bytes inside them keep their order: with Step 3 and width 2, output bytes 0 to 2 are
  // input bytes 3 to 5.
  if constexpr (Step == 1) {
    for (int k = 0; k < width; k++) dst[k] = src[-k];
  } else {
    for (int k = 0; k < width; k++) std::memcpy(dst + k * Step, src - k * Step, Step);
  }
}

int hflip_query(AVFilterInstance *instance) {
  FormatList *list = list_make_formats(nullptr, 0);
  for (const PixelFormatInfo *d = pixfmt_info_next(nullptr); d; d = pixfmt_info_next(d)) {
    // Hardware frames have no pixels to copy here, and pixels in bitstream formats do not start on
    // byte boundaries.
    if (d->flags & (PF_HWACCEL | PF_BITSTREAM)) continue;
    // Drops packed formats with unequal subsampling, such as YUYV, where neighbouring pixels share
    // chroma samples and mirroring single steps would tear the groups apart.
    if (d->log2_chroma_w != d->log2_chroma_h && d->comp[0].plane == d->comp[1].plane) continue;
    if (!steps_supported(d, (d->flags & PF_BAYER) ? 2 : 1)) continue;
    if (list_add_format(&list, pixfmt_of_info(d)) < 0) return AVERR_NOMEM;
  }
  return set_common_formats(instance, list);
}

int hflip_config_input(AVFilterEdge *edge) {
  auto *s = static_cast<HflipContext *>(edge->destination->priv);
  const auto fmt = static_cast<AVPixFmt>(edge->format);
  const PixelFormatInfo *desc = pixfmt_info(fmt);
  if (!desc) return AVERR_BUG;
  image_max_pixsteps(s->max_step, nullptr, desc);
  // Planes 0 and 3 have full size; 1 and 2 are the subsampled ones, rounded up so that the last
  // odd column and row are included.
  s->plane_width[0] = s->plane_width[3] = edge->width;
  s->plane_width[1] = s->plane_width[2] = ceil_rshift(edge->width, desc->log2_chroma_w);
  s->plane_height[0] = s->plane_height[3] = edge->height;
  s->plane_height[1] = s->plane_height[2] = ceil_rshift(edge->height, desc->log2_chroma_h);
  s->bayer_factor = (desc->flags & PF_BAYER) ? 2 : 1;
  s->planes = image_planes(fmt);
  for (int i = 0; i < s->planes; i++) {
    // Mirroring single Bayer pixels would swap the colours within a row, so two pixels move
    // together: a step of 1 byte becomes 2, and 2 becomes 4.
    s->max_step[i] *= s->bayer_factor;
    switch (s->max_step[i]) {
      case 1: s->flip_line[i] = flip_line<1>; break;
      case 2: s->flip_line[i] = flip_line<2>; break;
      case 3: s->flip_line[i] = flip_line<3>; break;
      case 4: s->flip_line[i] = flip_line<4>; break;
      case 6: s->flip_line[i] = flip_line<6>; break;
      case 8: s->flip_line[i] = flip_line<8>; break;
      default: return AVERR_BUG;
    }
  }
  return 0;
}

// Shared by all jobs of one frame. It lives on the stack of the filter_frame function, so the jobs
// must be finished before that function goes on to free the input.
struct FrameJob {
  const AVFrame *in;
  AVFrame *out;
};

int hflip_slice(AVFilterInstance *instance, void *arg, int job, int job_count) {
  const auto *s = static_cast<HflipContext *>(instance->priv);
  const auto *td = static_cast<FrameJob *>(arg);
  for (int p = 0; p < s->planes && p < 4 && td->in->planes[p] && td->in->line_bytes[p]; p++) {
    // Counts units of max_step bytes, so for Bayer it is half the pixel width.
    const int width = s->plane_width[p] / s->bayer_factor;
    const int height = s->plane_height[p];
    const int step = s->max_step[p];
    // Each job ends where the next one starts, so the rows are covered once without gaps: 10 rows
    // in 4 jobs give 0-2, 2-5, 5-7 and 7-10, ends excluded. The 64-bit product cannot overflow,
    // and a small chroma plane may give a job no rows.
    const int start = static_cast<int>(static_cast<int64_t>(height) * job / job_count);
    const int end = static_cast<int>(static_cast<int64_t>(height) * (job + 1) / job_count);
    const ptrdiff_t in_ls = td->in->line_bytes[p];
    const ptrdiff_t out_ls = td->out->line_bytes[p];
    // Points at the last unit of the row, as flip_line() expects: 640 pixels of 3 bytes start at
    // byte 1917 and are read backwards.
    const uint8_t *in_row = td->in->planes[p] + start * in_ls + static_cast<ptrdiff_t>(width - 1) * step;
    uint8_t *out_row = td->out->planes[p] + start * out_ls;
    for (int y = start; y < end; y++, in_row += in_ls, out_row += out_ls) s->flip_line[p](in_row, out_row, width);
  }
  return 0;
}

int hflip_filter_frame(AVFilterEdge *edge, AVFrame *in) {
  AVFilterInstance *instance = edge->destination;
  AVFilterEdge *outlink = instance->output_edges[0];
  int ret = 0;
  AVFrame *out = edge_get_output_picture(outlink, in, outlink->width, outlink->height, &ret);
  if (!out) {
    frame_free(&in);
    return ret;
  }
  copy_palette(out, in);
  FrameJob td{in, out};
  // More jobs than rows would leave some of them without work.
  int jobs = outlink->height < instance_thread_count(instance) ? outlink->height : instance_thread_count(instance);
  instance_execute(instance, hflip_slice, &td, nullptr, jobs);
  frame_free(&in);
  return edge_filter_frame(outlink, out);
}

// ---- vflip ----

struct VflipContext {
  const AVClass *av_class;
  int vsub;
  int bayer;
  int planes;
};

const AVClass kVflipClass = {.name = "vflip", .item_name_fn = default_item_name, .category = CAT_FILTER};

int vflip_query(AVFilterInstance *instance) {
  // Hardware surfaces have no rows to walk backwards.
  FormatList *list = list_make_formats(nullptr, 0);
  for (const PixelFormatInfo *d = pixfmt_info_next(nullptr); d; d = pixfmt_info_next(d)) {
    // Bitstream formats are allowed here, unlike in hflip, because rows move as a whole and their
    // contents are never looked at.
    if (d->flags & PF_HWACCEL) continue;
    if (list_add_format(&list, pixfmt_of_info(d)) < 0) return AVERR_NOMEM;
  }
  return set_common_formats(instance, list);
}

int vflip_config_input(AVFilterEdge *edge) {
  auto *s = static_cast<VflipContext *>(edge->destination->priv);
  const auto fmt = static_cast<AVPixFmt>(edge->format);
  const PixelFormatInfo *desc = pixfmt_info(fmt);
  if (!desc) return AVERR_BUG;
  s->vsub = desc->log2_chroma_h;
  s->bayer = (desc->flags & PF_BAYER) != 0;
  s->planes = image_planes(fmt);
  return 0;
}

// Makes row 0 the bottom row by changing only pointers and signs. It is its own inverse: with 4
// rows of 100 bytes the pointer moves by +300 and the line size becomes -100; a second call moves
// it by -300 and restores 100.
void turn_upside_down(AVFrame *frame, int height, int vsub, int planes) {
  for (int i = 0; i < planes && i < 4; i++) {
    if (!frame->planes[i]) continue;
    const int s = (i == 1 || i == 2) ? vsub : 0;
    // The offset must use the plane's own row count, since the luma height would point past the
    // end of a subsampled plane.
    const int rows = ceil_rshift(height, s);
    frame->planes[i] += static_cast<ptrdiff_t>(rows - 1) * frame->line_bytes[i];
    frame->line_bytes[i] = -frame->line_bytes[i];
  }
}

// Hands out a buffer from the output edge that is already upside down. The filter before this one
// writes its picture bottom up, and vflip_filter_frame() turns the view back, so the picture ends
// up flipped in memory with positive line sizes and no copy.
AVFrame *vflip_get_buffer(AVFilterEdge *edge, int width, int height) {
  AVFilterInstance *instance = edge->destination;
  const auto *s = static_cast<VflipContext *>(instance->priv);
  AVFrame *frame = edge_get_video_buffer(instance->output_edges[0], width, height);
  // Bayer pictures are flipped by copying row pairs instead.
  if (frame && !s->bayer) turn_upside_down(frame, height, s->vsub, s->planes);
  return frame;
}

int vflip_bayer(AVFilterEdge *edge, AVFrame *in) {
  AVFilterInstance *instance = edge->destination;
  AVFilterEdge *outlink = instance->output_edges[0];
  // Rows move in pairs, so an odd height would leave one row without a partner.
  if (edge->height & 1) {
    log_message(instance, LOG_ERROR, "Bayer vertical flip needs even height\n");
    frame_free(&in);
    return AVERR_INVALIDDATA;
  }
  int ret = 0;
  AVFrame *out = edge_get_output_picture(outlink, in, outlink->width, outlink->height, &ret);
  if (!out) {
    frame_free(&in);
    return ret;
  }
  const PixelFormatInfo *desc = pixfmt_info(static_cast<AVPixFmt>(edge->format));
  // Bytes in one row: two per pixel if a component step is larger than one byte, otherwise one.
  const size_t row = static_cast<size_t>(edge->width) * (desc && desc->comp[0].step > 1 ? 2 : 1);
  const int h = edge->height;
  const ptrdiff_t in_ls = in->line_bytes[0], out_ls = out->line_bytes[0];
  // Reverses the order of the row pairs but keeps the order inside each pair, so the colour
  // pattern stays valid. With h = 4, input rows 0 and 1 go to 2 and 3, and rows 2 and 3 go to 0
  // and 1.
  for (int i = 0; i < h / 2; i++) {
    std::memcpy(out->planes[0] + (h - 2 - 2 * i) * out_ls, in->planes[0] + (2 * i) * in_ls, row);
    std::memcpy(out->planes[0] + (h - 1 - 2 * i) * out_ls, in->planes[0] + (2 * i + 1) * in_ls, row);
  }
  frame_free(&in);
  return edge_filter_frame(outlink, out);
}

int vflip_filter_frame(AVFilterEdge *edge, AVFrame *frame) {
  const auto *s = static_cast<VflipContext *>(edge->destination->priv);
  if (s->bayer) return vflip_bayer(edge, frame);
  // Works for frames that did not come from vflip_get_buffer() too; those simply leave with a
  // negative line size.
  turn_upside_down(frame, edge->height, s->vsub, s->planes);
  return edge_filter_frame(edge->destination->output_edges[0], frame);
}

// ---- transpose ----

enum TransposeDir : int { DIR_CCLOCK_FLIP = 0, DIR_CLOCK = 1, DIR_CCLOCK = 2, DIR_CLOCK_FLIP = 3 };
enum Passthrough : int { PASSTHROUGH_NONE = 0, PASSTHROUGH_LANDSCAPE = 1, PASSTHROUGH_PORTRAIT = 2 };

using BlockFn = void (*)(const uint8_t *src, ptrdiff_t src_ls, uint8_t *dst, ptrdiff_t dst_ls, int w, int h);

// Set up by transpose_config_output(). Bit 0 of dir reads the source bottom up and bit 1 writes
// the output bottom up, which together with the plain transpose gives all four directions. block8
// handles full 8x8 tiles and block the rests at the edges.
struct TransposeContext {
  const AVClass *av_class;
  int dir;
  int passthrough;
  int hsub;
  int vsub;
  int planes;
  int pixsteps[4];
  BlockFn block8[4];
  BlockFn block[4];
};

#define TOFF(field) static_cast<int32_t>(offsetof(TransposeContext, field))
constexpr uint32_t kTFlags = OPTF_FILTERING | OPTF_VIDEO;
// dir accepts values up to 7 because 4 to 7 are an older spelling that transpose_init()
// translates. The named constants are tied to their option by the shared last string, and the
// entry without a name ends the table.
const AVOption kTransposeOptions[] = {
    {"dir", "set transpose direction", TOFF(dir), OPT_INT, {.i64 = DIR_CCLOCK_FLIP}, 0, 7, kTFlags, "dir"},
    {"cclock_flip", "rotate counter-clockwise with vertical flip", 0, OPT_CONST, {.i64 = DIR_CCLOCK_FLIP}, 0, 0,
     kTFlags, "dir"},
    {"clock", "rotate clockwise", 0, OPT_CONST, {.i64 = DIR_CLOCK}, 0, 0, kTFlags, "dir"},
    {"cclock", "rotate counter-clockwise", 0, OPT_CONST, {.i64 = DIR_CCLOCK}, 0, 0, kTFlags, "dir"},
    {"clock_flip", "rotate clockwise with vertical flip", 0, OPT_CONST, {.i64 = DIR_CLOCK_FLIP}, 0, 0, kTFlags,
     "dir"},
    {"passthrough", "do not apply transposition if the input matches the specified geometry", TOFF(passthrough),
     OPT_INT, {.i64 = PASSTHROUGH_NONE}, 0, INT_MAX, kTFlags, "passthrough"},
    {"none", "always apply transposition", 0, OPT_CONST, {.i64 = PASSTHROUGH_NONE}, 0, 0, kTFlags,
     "passthrough"},
    {"landscape", "preserve landscape geometry", 0, OPT_CONST, {.i64 = PASSTHROUGH_LANDSCAPE}, 0, 0, kTFlags,
     "passthrough"},
    {"portrait", "preserve portrait geometry", 0, OPT_CONST, {.i64 = PASSTHROUGH_PORTRAIT}, 0, 0, kTFlags,
     "passthrough"},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef TOFF

const AVClass kTransposeClass = {
    .name = "transpose",
    .item_name_fn = default_item_name,
    .options = kTransposeOptions,
    .category = CAT_FILTER,
};

// dst(x, y) = src(y, x) for a w x h block of dst.
template <int Step>
void transpose_block(const uint8_t *src, ptrdiff_t src_ls, uint8_t *dst, ptrdiff_t dst_ls, int w, int h) {
  // Walking along an output row steps down an input column, so s advances by src_ls for each
  // pixel.
  for (int y = 0; y < h; y++, dst += dst_ls) {
    const uint8_t *s = src + y * Step;
    for (int x = 0; x < w; x++) std::memcpy(dst + x * Step, s + x * src_ls, Step);
  }
}

template <int Step>
void transpose_8x8(const uint8_t *src, ptrdiff_t src_ls, uint8_t *dst, ptrdiff_t dst_ls, int, int) {
  // The same copy as transpose_block() with fixed bounds. The size arguments are ignored, so
  // callers must have a full 8x8 tile.
  for (int y = 0; y < 8; y++, dst += dst_ls) {
    const uint8_t *s = src + y * Step;
    for (int x = 0; x < 8; x++) std::memcpy(dst + x * Step, s + x * src_ls, Step);
  }
}

int transpose_query(AVFilterInstance *instance) {
  FormatList *list = list_make_formats(nullptr, 0);
  for (const PixelFormatInfo *d = pixfmt_info_next(nullptr); d; d = pixfmt_info_next(d)) {
    // A turned Bayer mosaic would no longer match its own pattern name.
    if (d->flags & (PF_PAL | PF_HWACCEL | PF_BITSTREAM | PF_BAYER)) continue;
    // Swapping the axes also swaps the two subsampling factors. A 4:2:2 picture has half-width
    // chroma and would end up with half-height chroma, which its format does not describe.
    if (d->log2_chroma_w != d->log2_chroma_h) continue;
    if (!steps_supported(d, 1)) continue;
    if (list_add_format(&list, pixfmt_of_info(d)) < 0) return AVERR_NOMEM;
  }
  return set_common_formats(instance, list);
}

int transpose_init(AVFilterInstance *instance) {
  auto *s = static_cast<TransposeContext *>(instance->priv);
  // Replaces any passthrough value given alongside: dir 5 becomes dir 1 with landscape
  // passthrough. Afterwards dir is in 0 to 3, as the bit tests in transpose_slice() need.
  if (s->dir & 4) {
    log_message(instance, LOG_WARNING,
                "dir values greater than 3 are deprecated, use the passthrough option instead\n");
    s->dir &= 3;
    s->passthrough = PASSTHROUGH_LANDSCAPE;
  }
  return 0;
}

int transpose_config_output(AVFilterEdge *outlink) {
  AVFilterInstance *instance = outlink->source;
  auto *s = static_cast<TransposeContext *>(instance->priv);
  AVFilterEdge *inlink = instance->input_edges[0];
  // Both comparisons include equality, so a square input passes through in either mode.
  if ((inlink->width >= inlink->height && s->passthrough == PASSTHROUGH_LANDSCAPE) ||
      (inlink->width <= inlink->height && s->passthrough == PASSTHROUGH_PORTRAIT)) {
    log_message(instance, LOG_VERBOSE, "w:%d h:%d -> w:%d h:%d (passthrough mode)\n", inlink->width,
                inlink->height, inlink->width, inlink->height);
    // Frames will go on unchanged, so buffer requests can be passed on as well. The turning path
    // below resets this, because its input and output buffers differ in shape.
    instance->input_ports[0].get_buffer.video = edge_pass_on_video_buffer;
    return 0;
  }
  // transpose_filter_frame() treats any non-zero value as passthrough. A 480x640 input with the
  // landscape setting gets here and would go out unturned if the setting were kept.
  s->passthrough = PASSTHROUGH_NONE;
  instance->input_ports[0].get_buffer.video = nullptr;
  const auto fmt = static_cast<AVPixFmt>(inlink->format);
  const PixelFormatInfo *desc = pixfmt_info(fmt);
  if (!desc) return AVERR_BUG;
  s->hsub = desc->log2_chroma_w;
  s->vsub = desc->log2_chroma_h;
  s->planes = image_planes(fmt);
  image_max_pixsteps(s->pixsteps, nullptr, desc);
  outlink->width = inlink->height;
  outlink->height = inlink->width;
  // Turning the picture inverts the pixel aspect, 4:3 becoming 3:4. A zero numerator means unknown
  // and is kept, since its inverse would have a zero denominator.
  if (inlink->sample_aspect.numerator)
    outlink->sample_aspect = fraction_divide(AVFraction{1, 1}, inlink->sample_aspect);
  else
    outlink->sample_aspect = inlink->sample_aspect;
  for (int i = 0; i < s->planes; i++) {
    switch (s->pixsteps[i]) {
#define STEP_CASE(n)                     \
  case n:                                \
    s->block8[i] = transpose_8x8<n>;     \
    s->block[i] = transpose_block<n>;    \
    break;
      STEP_CASE(1)
      STEP_CASE(2)
      STEP_CASE(3)
      STEP_CASE(4)
      STEP_CASE(6)
      STEP_CASE(8)
#undef STEP_CASE
      default: return AVERR_BUG;
    }
  }
  log_message(instance, LOG_VERBOSE, "w:%d h:%d dir:%d -> w:%d h:%d rotation:%s vflip:%d\n", inlink->width,
              inlink->height, s->dir, outlink->width, outlink->height,
              (s->dir == DIR_CLOCK || s->dir == DIR_CLOCK_FLIP) ? "clockwise" : "counterclockwise",
              (s->dir == DIR_CCLOCK_FLIP || s->dir == DIR_CLOCK_FLIP) ? 1 : 0);
  return 0;
}

int transpose_slice(AVFilterInstance *instance, void *arg, int job, int job_count) {
  const auto *s = static_cast<TransposeContext *>(instance->priv);
  const auto *td = static_cast<FrameJob *>(arg);
  for (int p = 0; p < s->planes; p++) {
    const int hsub = (p == 1 || p == 2) ? s->hsub : 0;
    const int vsub = (p == 1 || p == 2) ? s->vsub : 0;
    const int step = s->pixsteps[p];
    // outw equals inh for every plane, because transpose_query() only admits formats with equal
    // subsampling in both directions. The column loop relies on this to stay inside the input.
    const int outw = ceil_rshift(td->out->width, hsub);
    const int outh = ceil_rshift(td->out->height, vsub);
    const int inh = ceil_rshift(td->in->height, vsub);
    const int start = static_cast<int>(static_cast<int64_t>(outh) * job / job_count);
    const int end = static_cast<int>(static_cast<int64_t>(outh) * (job + 1) / job_count);
    ptrdiff_t src_ls = td->in->line_bytes[p];
    ptrdiff_t dst_ls = td->out->line_bytes[p];
    const uint8_t *src = td->in->planes[p];
    uint8_t *dst = td->out->planes[p];
    // With only this bit set, the input's top left pixel lands at the top right: a clockwise turn.
    // With only the next bit it lands at the bottom left, a counter-clockwise turn.
    if (s->dir & 1) {
      src += src_ls * (inh - 1);
      src_ls = -src_ls;
    }
    if (s->dir & 2) {
      dst += dst_ls * (outh - 1);
      dst_ls = -dst_ls;
    }
    // Output rows y come from input columns y.
    int y = start;
    // Working in 8x8 tiles keeps reads down a column within a few input rows at a time, which is
    // kinder to the cache than whole columns. An outw of 20 gives two full tiles and a rest 4
    // wide; rows left below a multiple of 8 follow after the loop.
    for (; y + 8 <= end; y += 8) {
      const uint8_t *col = src + static_cast<ptrdiff_t>(y) * step;
      uint8_t *row = dst + y * dst_ls;
      int x = 0;
      for (; x + 8 <= outw; x += 8) s->block8[p](col + x * src_ls, src_ls, row + x * step, dst_ls, 8, 8);
      if (x < outw) s->block[p](col + x * src_ls, src_ls, row + x * step, dst_ls, outw - x, 8);
    }
    if (y < end)
      s->block[p](src + static_cast<ptrdiff_t>(y) * step, src_ls, dst + y * dst_ls, dst_ls, outw, end - y);
  }
  return 0;
}

int transpose_filter_frame(AVFilterEdge *edge, AVFrame *in) {
  AVFilterInstance *instance = edge->destination;
  const auto *s = static_cast<TransposeContext *>(instance->priv);
  AVFilterEdge *outlink = instance->output_edges[0];
  if (s->passthrough) return edge_filter_frame(outlink, in);
  int ret = 0;
  AVFrame *out = edge_get_output_picture(outlink, in, outlink->width, outlink->height, &ret);
  if (!out) {
    frame_free(&in);
    return ret;
  }
  // Cropping describes the input's geometry, not the turned picture's.
  out->crop_top = out->crop_bottom = out->crop_left = out->crop_right = 0;
  // The frame carries its own aspect ratio besides the edge's, so it has to be inverted here too.
  if (in->sample_aspect.numerator)
    out->sample_aspect = AVFraction{in->sample_aspect.denominator, in->sample_aspect.numerator};
  else
    out->sample_aspect = in->sample_aspect;
  FrameJob td{in, out};
  const int threads = instance_thread_count(instance);
  instance_execute(instance, transpose_slice, &td, nullptr, outlink->height < threads ? outlink->height : threads);
  frame_free(&in);
  return edge_filter_frame(outlink, out);
}

const AVFilterPort kHflipInputs[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, hflip_filter_frame, nullptr, hflip_config_input},
};
// The get_buffer callback is what lets the previous filter draw straight into a flipped picture.
const AVFilterPort kVflipInputs[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {.video = vflip_get_buffer}, vflip_filter_frame, nullptr, vflip_config_input},
};
const AVFilterPort kTransposeInputs[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, transpose_filter_frame, nullptr, nullptr},
};
const AVFilterPort kVideoOutput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr},
};
// Configuration hangs on the output port because it sets the output size from an input that is
// already known.
const AVFilterPort kTransposeOutputs[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, transpose_config_output},
};

}  // namespace

const AVFilter filter_def_hflip = {
    .name = "hflip",
    .description = "Horizontally flip the input video.",
    .inputs = kHflipInputs,
    .outputs = kVideoOutput,
    .private_class = &kHflipClass,
    .flags = FILTER_SLICE_THREADS | FILTER_TIMELINE_GENERIC,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .formats = {.query = hflip_query},
    .private_size = sizeof(HflipContext),
};

// There is no slice threading flag, as the usual path only changes pointers.
const AVFilter filter_def_vflip = {
    .name = "vflip",
    .description = "Flip the input video vertically.",
    .inputs = kVflipInputs,
    .outputs = kVideoOutput,
    .private_class = &kVflipClass,
    .flags = FILTER_TIMELINE_GENERIC,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .formats = {.query = vflip_query},
    .private_size = sizeof(VflipContext),
};

// Unlike the two flips, this one does not set the generic timeline flag. A frame bypassed in
// deliver() would keep the input's size on an output edge configured with width and height
// swapped.
const AVFilter filter_def_transpose = {
    .name = "transpose",
    .description = "Transpose input video.",
    .inputs = kTransposeInputs,
    .outputs = kTransposeOutputs,
    .private_class = &kTransposeClass,
    .flags = FILTER_SLICE_THREADS,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = transpose_init,
    .formats = {.query = transpose_query},
    .private_size = sizeof(TransposeContext),
};
