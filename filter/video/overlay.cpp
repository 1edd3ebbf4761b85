// "overlay": puts the second input over the first at (x, y), blending by
// the overlay's alpha. One output per main frame, with the latest overlay
// frame not after it; what happens once the overlay ends is chosen by
// eof_action, shortest and repeatlast.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "filter/graph/formats.h"
#include "filter/graph/internal.h"
#include "filter/video/blend_kernels.h"
#include "filter/video/draw.h"
#include "filter/video/framesync.h"
#include "filter/video/video_filters.h"
#include "util/cpu.h"
#include "util/expr.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

// Draws one video over another by blending straight into the main frame, which then becomes the
// output. A synchroniser hands over each main frame together with the current overlay frame; the
// combining step decides whether that overlay still applies, evaluates the position and runs the
// blend in parallel bands. Position expressions are compiled at init and can be replaced by
// commands, while sizes, pixel layouts and scratch rows come from configuration. Main and output
// share one format list, and the overlay's formats all carry alpha, which the blending relies on.
enum OverlayVar : int { VAR_MAIN_W, VAR_MW, VAR_MAIN_H, VAR_MH, VAR_OVERLAY_W, VAR_OW, VAR_OVERLAY_H, VAR_OH,
                        VAR_HSUB, VAR_VSUB, VAR_X, VAR_Y, VAR_N, VAR_POS, VAR_T, VAR_COUNT };
// Indexed by OverlayVar, with two names for each size: "main_w" is 0 and "W" is 1. The assertion
// below checks the count, so the order has to be kept by hand.
const char *const kVarNames[] = {"main_w", "W", "main_h", "H", "overlay_w", "w", "overlay_h", "h",
                                 "hsub",   "vsub", "x",   "y", "n",         "pos", "t", nullptr};
static_assert(sizeof kVarNames / sizeof kVarNames[0] == VAR_COUNT + 1);

enum EofAction : int { EOF_REPEAT = 0, EOF_ENDALL = 1, EOF_PASS = 2 };
enum EvalMode : int { EVAL_INIT = 0, EVAL_FRAME = 1 };
// The values index the rows of both tables in overlay_query, so a new entry needs a row in each.
enum OverlayFormat : int { OVERLAY_YUV420, OVERLAY_YUV422, OVERLAY_YUV444, OVERLAY_RGB, OVERLAY_GBRP };

struct OverlayContext {
  const AVClass *av_class;
  // Owned strings; a command frees the old text and puts its own copy here.
  char *x_text;
  char *y_text;
  int eof_action;
  int eval_mode;
  int shortest;
  int format;
  int repeatlast;

  AVExpression *x_expr;
  AVExpression *y_expr;
  double var_values[VAR_COUNT];
  // Top left corner of the overlay in main pixels, already on the chroma grid. It may be negative,
  // or INT_MAX for an overlay that is not to be seen.
  int x, y;
  bool evaluated;  // x and y hold values for eval=init
  FrameSync fs;
  DrawFormat main_draw, overlay_draw;
  const BlendKernels *kernels;
  // Separate rows per job let the bands run in parallel without sharing scratch memory.
  uint8_t *alpha_rows;  // one subsampled alpha row per job
  int alpha_row_size;
  // Sets the number of alpha rows and is also the job count for the blend, so a job number always
  // has a row.
  int jobs;
};
static_assert(offsetof(OverlayContext, av_class) == 0);

#define OFF(f) static_cast<int32_t>(offsetof(OverlayContext, f))
constexpr uint32_t kF = OPTF_VIDEO | OPTF_FILTERING;
const AVOption kOverlayOptions[] = {
    {"x", "set the x expression", OFF(x_text), OPT_STRING, {.str = "0"}, 0, 0, kF | OPTF_RUNTIME, nullptr},
    {"y", "set the y expression", OFF(y_text), OPT_STRING, {.str = "0"}, 0, 0, kF | OPTF_RUNTIME, nullptr},
    {"eof_action", "Action to take when encountering EOF from secondary input ", OFF(eof_action), OPT_INT,
     {.i64 = EOF_REPEAT}, EOF_REPEAT, EOF_PASS, kF, "eof_action"},
    {"repeat", "Repeat the previous frame.", 0, OPT_CONST, {.i64 = EOF_REPEAT}, 0, 0, kF, "eof_action"},
    {"endall", "End both streams.", 0, OPT_CONST, {.i64 = EOF_ENDALL}, 0, 0, kF, "eof_action"},
    {"pass", "Pass through the main input.", 0, OPT_CONST, {.i64 = EOF_PASS}, 0, 0, kF, "eof_action"},
    {"eval", "specify when to evaluate expressions", OFF(eval_mode), OPT_INT, {.i64 = EVAL_FRAME}, 0, 1, kF,
     "eval"},
    {"init", "eval expressions once during initialization", 0, OPT_CONST, {.i64 = EVAL_INIT}, 0, 0, kF, "eval"},
    {"frame", "eval expressions per-frame", 0, OPT_CONST, {.i64 = EVAL_FRAME}, 0, 0, kF, "eval"},
    {"shortest", "force termination when the shortest input terminates", OFF(shortest), OPT_BOOLEAN, {.i64 = 0}, 0,
     1, kF, nullptr},
    {"format", "set output format", OFF(format), OPT_INT, {.i64 = OVERLAY_YUV420}, 0, OVERLAY_GBRP, kF, "format"},
    {"yuv420", "", 0, OPT_CONST, {.i64 = OVERLAY_YUV420}, 0, 0, kF, "format"},
    {"yuv422", "", 0, OPT_CONST, {.i64 = OVERLAY_YUV422}, 0, 0, kF, "format"},
    {"yuv444", "", 0, OPT_CONST, {.i64 = OVERLAY_YUV444}, 0, 0, kF, "format"},
    {"rgb", "", 0, OPT_CONST, {.i64 = OVERLAY_RGB}, 0, 0, kF, "format"},
    {"gbrp", "", 0, OPT_CONST, {.i64 = OVERLAY_GBRP}, 0, 0, kF, "format"},
    {"repeatlast", "repeat overlay of the last overlay frame", OFF(repeatlast), OPT_BOOLEAN, {.i64 = 1}, 0, 1, kF,
     nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kOverlayClass = {.name = "overlay", .item_name_fn = default_item_name, .options = kOverlayOptions,
                               .category = CAT_FILTER};

OverlayContext *ctx_of(AVFilterInstance *instance) { return static_cast<OverlayContext *>(instance->priv); }

// The new expression is built aside and replaces the old one after it has compiled, so a bad text
// leaves the previous expression in use.
int compile(AVFilterInstance *instance, const char *text, AVExpression **expr) {
  AVExpression *e = nullptr;
  int ret = expression_compile(&e, text, {.const_names = kVarNames, .log_ctx = instance});
  if (ret < 0) {
    log_message(instance, LOG_ERROR, "Error when evaluating the expression '%s'\n", text);
    return ret;
  }
  expression_release(expr);
  *expr = e;
  return 0;
}

int overlay_init(AVFilterInstance *instance) {
  OverlayContext *s = ctx_of(instance);
  // Each step runs if the one before succeeded, and the first error is returned.
  int ret = compile(instance, s->x_text, &s->x_expr);
  if (ret >= 0) ret = compile(instance, s->y_text, &s->y_expr);
  if (ret >= 0) ret = framesync_init(&s->fs, 2);
  s->kernels = blend_kernels_select(cpu_flags());
  return ret;
}

void overlay_uninit(AVFilterInstance *instance) {
  OverlayContext *s = ctx_of(instance);
  expression_release(&s->x_expr);
  expression_release(&s->y_expr);
  framesync_uninit(&s->fs);
  mem_free_and_null(&s->alpha_rows);
}

int overlay_query(AVFilterInstance *instance) {
  // The rows are in OverlayFormat order and end at -1; the overlay table below has the same order,
  // so both inputs get the same chroma subsampling and blend_planar can use one pair of shifts for
  // both.
  static const int32_t kMain[][7] = {
      {PIXFMT_YUVA420P, PIXFMT_YUV420P, -1},
      {PIXFMT_YUVA422P, PIXFMT_YUV422P, -1},
      {PIXFMT_YUVA444P, PIXFMT_YUV444P, -1},
      {PIXFMT_ARGB, PIXFMT_RGBA, PIXFMT_ABGR, PIXFMT_BGRA, PIXFMT_RGB24, PIXFMT_BGR24, -1},
      {PIXFMT_GBRAP, PIXFMT_GBRP, -1},
  };
  static const int32_t kOverlay[][5] = {
      {PIXFMT_YUVA420P, -1}, {PIXFMT_YUVA422P, -1}, {PIXFMT_YUVA444P, -1},
      {PIXFMT_ARGB, PIXFMT_RGBA, PIXFMT_ABGR, PIXFMT_BGRA, -1}, {PIXFMT_GBRAP, -1},
  };
  const int f = ctx_of(instance)->format;
  // One list is attached to both the main input and the output, which ties them to the same
  // format. This is needed because the main frame is passed on without conversion.
  FormatList *main = list_make_terminated(kMain[f]);
  int ret = list_ref(main, &instance->input_edges[0]->out_config.formats);
  if (ret < 0) return ret;
  if ((ret = list_ref(main, &instance->output_edges[0]->in_config.formats)) < 0) return ret;
  return list_ref(list_make_terminated(kOverlay[f]), &instance->input_edges[1]->out_config.formats);
}

// The main layout is set up in overlay_config_output instead; blending needs both.
int config_overlay_input(AVFilterEdge *inlink) {
  OverlayContext *s = ctx_of(inlink->destination);
  return draw_init(&s->overlay_draw, static_cast<AVPixFmt>(inlink->format));
}

int overlay_config_output(AVFilterEdge *outlink) {
  AVFilterInstance *instance = outlink->source;
  OverlayContext *s = ctx_of(instance);
  const AVFilterEdge *main = instance->input_edges[0];
  const AVFilterEdge *over = instance->input_edges[1];
  int ret = draw_init(&s->main_draw, static_cast<AVPixFmt>(main->format));
  if (ret < 0) return ret;
  // The output takes its size, timing and aspect from the main input, whatever the overlay's are.
  outlink->width = main->width;
  outlink->height = main->height;
  outlink->time_base = main->time_base;
  outlink->frame_rate = main->frame_rate;
  outlink->sample_aspect = main->sample_aspect;
  double *v = s->var_values;
  v[VAR_MAIN_W] = v[VAR_MW] = main->width;
  v[VAR_MAIN_H] = v[VAR_MH] = main->height;
  v[VAR_OVERLAY_W] = v[VAR_OW] = over->width;
  v[VAR_OVERLAY_H] = v[VAR_OH] = over->height;
  // The variables hold the factor, not the shift: 4:2:0 gives 2 for both hsub and vsub.
  v[VAR_HSUB] = 1 << s->main_draw.desc->log2_chroma_w;
  v[VAR_VSUB] = 1 << s->main_draw.desc->log2_chroma_h;
  // No value is known before the first frame. An x that refers to y therefore starts as NaN until
  // y has been evaluated.
  v[VAR_X] = v[VAR_Y] = v[VAR_N] = v[VAR_POS] = v[VAR_T] = NAN;
  s->jobs = std::max(1, instance_thread_count(instance));
  // One entry per chroma column is needed, and subsampled columns never outnumber the overlay's
  // luma columns, so the row fits.
  s->alpha_row_size = over->width + 1;
  // Rows from an earlier configuration are released first, as the overlay width or job count may
  // have changed.
  mem_free_and_null(&s->alpha_rows);
  s->alpha_rows = static_cast<uint8_t *>(mem_alloc_array(static_cast<size_t>(s->jobs), static_cast<size_t>(s->alpha_row_size)));
  if (!s->alpha_rows) return AVERR_NOMEM;
  log_message(instance, LOG_VERBOSE, "main w:%d h:%d fmt:%s overlay w:%d h:%d fmt:%s eof_action:%s\n", main->width,
              main->height, pixfmt_name(static_cast<AVPixFmt>(main->format)), over->width, over->height,
              pixfmt_name(static_cast<AVPixFmt>(over->format)),
              s->eof_action == EOF_REPEAT ? "repeat" : s->eof_action == EOF_ENDALL ? "endall" : "pass");
  return 0;
}

// Positions snap to the chroma grid; NaN puts the overlay out of sight.
int normalize(double d, int sub) {
  // At INT_MAX the start lies beyond the end of the main picture, so the blend functions return
  // before drawing.
  if (std::isnan(d)) return INT_MAX;
  // The bound makes the cast to int valid for huge or infinite results.
  d = std::clamp(d, -1e9, 1e9);
  // The cast drops the fraction and the mask rounds down to a multiple of the block size: with sub
  // 1, 7.9 gives 6 and -3 gives -4. The later right shifts of x and y are exact because of this.
  return static_cast<int>(d) & ~((1 << sub) - 1);
}

void evaluate_position(OverlayContext *s) {
  double *v = s->var_values;
  // The first pass gives y an x to work with, and for an x that needs y it uses the y of the
  // evaluation before. With x = "y+10" and y = "20" the first call ever gives NaN, then y is 20
  // and the second x is 30.
  v[VAR_X] = expression_evaluate(s->x_expr, v, nullptr);
  v[VAR_Y] = expression_evaluate(s->y_expr, v, nullptr);
  // x may depend on y.
  v[VAR_X] = expression_evaluate(s->x_expr, v, nullptr);
  s->x = normalize(v[VAR_X], s->main_draw.desc->log2_chroma_w);
  s->y = normalize(v[VAR_Y], s->main_draw.desc->log2_chroma_h);
}

struct BlendJob {
  AVFrame *dst;
  const AVFrame *src;
};

// Divides by 2^s rounding up: 5 with s = 1 gives -(-5 >> 1) = 3. An odd width thus keeps its last,
// partly covered chroma column.
int ceil_shift(int v, int s) { return -((-v) >> s); }

// Planar formats: every colour plane blended with the overlay's alpha plane,
// averaged over each chroma sample's block.
void blend_planar(OverlayContext *s, AVFrame *dst, const AVFrame *src, int job, int job_count) {
  const DrawFormat &md = s->main_draw;
  const int ow = src->width, oh = src->height, mw = dst->width, mh = dst->height;
  // The visible part is the overlap of both pictures. The ends are added in 64 bits because x or y
  // may be INT_MAX.
  const int y0 = std::max(s->y, 0), y1 = static_cast<int>(std::min<int64_t>(int64_t{s->y} + oh, mh));
  const int x0 = std::max(s->x, 0), x1 = static_cast<int>(std::min<int64_t>(int64_t{s->x} + ow, mw));
  if (y0 >= y1 || x0 >= x1) return;
  const int vs_max = md.desc->log2_chroma_h;
  // Bands on the coarsest row grid, so that chroma rows split cleanly.
  const int unit = 1 << vs_max;
  const int rows = y1 - y0;
  // Both bounds are rounded down to the grid, so each band starts where the one before ended. For
  // 100 rows, 3 jobs and a unit of 2 the bands are 0..32, 32..66 and 66..100; the last one takes
  // the true end, even if it is odd.
  const int b0 = y0 + (static_cast<int>(int64_t{rows} * job / job_count) & ~(unit - 1));
  const int b1 = job + 1 == job_count ? y1 : y0 + (static_cast<int>(int64_t{rows} * (job + 1) / job_count) & ~(unit - 1));
  // With few rows some bands are empty: 2 rows over 4 jobs leave the first three with nothing.
  if (b0 >= b1) return;
  uint8_t *arow = s->alpha_rows + static_cast<ptrdiff_t>(job) * s->alpha_row_size;
  const int alpha_plane = s->overlay_draw.desc->comp[3].plane;
  const bool rgb = md.rgb;
  for (int c = 0; c < 3; c++) {
    const int p = md.desc->comp[c].plane;
    const int op = s->overlay_draw.desc->comp[c].plane;
    // Luma and planar RGB have full resolution; just the chroma planes are shifted.
    const int hs = rgb ? 0 : (c ? md.desc->log2_chroma_w : 0);
    const int vs = rgb ? 0 : (c ? md.desc->log2_chroma_h : 0);
    const int px0 = x0 >> hs, px1 = ceil_shift(x1, hs);
    // Rounding up belongs to the last band alone. Inner bands end on the grid, so their chroma
    // rows neither overlap nor leave gaps.
    const int py0 = b0 >> vs, py1 = b1 == y1 ? ceil_shift(b1, vs) : b1 >> vs;
    const int sx = s->x >> hs, sy = s->y >> vs;
    for (int py = py0; py < py1; py++) {
      const int oy = py - sy;
      uint8_t *d = dst->planes[p] + py * static_cast<ptrdiff_t>(dst->line_bytes[p]) + px0;
      // sx and sy carry the overlay's origin into this plane. For an overlay at x = -4 with halved
      // chroma, px0 is 0 and sx is -2, so reading starts at its third sample.
      const uint8_t *o = src->planes[op] + oy * static_cast<ptrdiff_t>(src->line_bytes[op]) + (px0 - sx);
      const uint8_t *a;
      // At full resolution the overlay's own alpha row serves directly, with no averaging or copy.
      if (!hs && !vs) {
        a = src->planes[alpha_plane] + oy * static_cast<ptrdiff_t>(src->line_bytes[alpha_plane]) + (px0 - sx);
      } else {
        // The mean alpha of the luma block under each chroma sample.
        const int ay0 = oy << vs, ay1 = std::min(ay0 + (1 << vs), oh);
        for (int px = px0; px < px1; px++) {
          const int ax0 = (px - sx) << hs, ax1 = std::min(ax0 + (1 << hs), ow);
          unsigned sum = 0, n = 0;
          for (int ay = ay0; ay < ay1; ay++) {
            const uint8_t *ar = src->planes[alpha_plane] + ay * static_cast<ptrdiff_t>(src->line_bytes[alpha_plane]);
            for (int ax = ax0; ax < ax1; ax++, n++) sum += ar[ax];
          }
          // Adding n / 2 rounds to nearest: alphas 255, 255, 0 and 0 give (510 + 2) / 4 = 128.
          arow[px - px0] = static_cast<uint8_t>((sum + n / 2) / n);
        }
        a = arow;
      }
      s->kernels->blend_row(d, o, a, px1 - px0);
    }
  }
  // Main formats with alpha get that plane updated too, over the same band and columns. It is at
  // full resolution, so b0 and b1 apply unshifted.
  if (md.desc->flags & PF_ALPHA) {
    const int p = md.desc->comp[3].plane;
    for (int y = b0; y < b1; y++) {
      const uint8_t *a = src->planes[alpha_plane] + (y - s->y) * static_cast<ptrdiff_t>(src->line_bytes[alpha_plane]) +
                         (x0 - s->x);
      s->kernels->alpha_row(dst->planes[p] + y * static_cast<ptrdiff_t>(dst->line_bytes[p]) + x0, a, x1 - x0);
    }
  }
}

// Packed RGB: component by component within each pixel.
void blend_packed(OverlayContext *s, AVFrame *dst, const AVFrame *src, int job, int job_count) {
  const DrawFormat &md = s->main_draw, &od = s->overlay_draw;
  const int ow = src->width, oh = src->height, mw = dst->width, mh = dst->height;
  const int y0 = std::max(s->y, 0), y1 = static_cast<int>(std::min<int64_t>(int64_t{s->y} + oh, mh));
  const int x0 = std::max(s->x, 0), x1 = static_cast<int>(std::min<int64_t>(int64_t{s->x} + ow, mw));
  if (y0 >= y1 || x0 >= x1) return;
  // Packed rows have no chroma grid, so the bands need no rounding. The last job reaches y1
  // because its fraction is the whole.
  const int b0 = y0 + static_cast<int>(int64_t{y1 - y0} * job / job_count);
  const int b1 = y0 + static_cast<int>(int64_t{y1 - y0} * (job + 1) / job_count);
  // The two inputs may differ in pixel size and component order, such as RGB24 under BGRA with
  // steps 3 and 4. Each pointer thus moves by its own step, and offsets come from its own
  // descriptor.
  const int ms = md.steps[0], os = od.steps[0];
  const bool main_alpha = md.desc->flags & PF_ALPHA;
  for (int y = b0; y < b1; y++) {
    uint8_t *d = dst->planes[0] + y * static_cast<ptrdiff_t>(dst->line_bytes[0]) + static_cast<ptrdiff_t>(x0) * ms;
    const uint8_t *o = src->planes[0] + (y - s->y) * static_cast<ptrdiff_t>(src->line_bytes[0]) +
                       static_cast<ptrdiff_t>(x0 - s->x) * os;
    for (int x = x0; x < x1; x++, d += ms, o += os) {
      const unsigned a = o[od.desc->comp[3].offset];
      for (int c = 0; c < 3; c++) {
        uint8_t &v = d[md.desc->comp[c].offset];
        // The weights add up to 255: at a = 255 the main value drops out, and at a = 0 the
        // overlay's does.
        v = static_cast<uint8_t>(blend_div255(o[od.desc->comp[c].offset] * a + v * (255u - a)));
      }
      if (main_alpha) {
        uint8_t &v = d[md.desc->comp[3].offset];
        // Coverage adds up: the overlay's alpha plus the share of the main alpha that shows
        // through. An opaque overlay pixel gives 255 whatever was below.
        v = static_cast<uint8_t>(a + blend_div255(v * (255u - a)));
      }
    }
  }
}

int blend_slice(AVFilterInstance *instance, void *arg, int job, int job_count) {
  OverlayContext *s = ctx_of(instance);
  auto *td = static_cast<BlendJob *>(arg);
  // A single plane means packed RGB; the other formats offered keep their colour components in
  // separate planes.
  if (s->main_draw.planes == 1)
    blend_packed(s, td->dst, td->src, job, job_count);
  else
    blend_planar(s, td->dst, td->src, job, job_count);
  return 0;
}

// Takes ownership of main: it is either sent on or released on each path that returns. The overlay
// frame stays with the synchroniser and is just read.
int overlay_combine(AVFilterInstance *instance, AVFrame *main) {
  OverlayContext *s = ctx_of(instance);
  AVFilterEdge *mainlink = instance->input_edges[0];
  AVFilterEdge *outlink = instance->output_edges[0];
  SyncInput &over = s->fs.inputs[1];
  const int64_t t = framesync_us(mainlink, main->pts);
  // An overlay that has ended still counts for main frames before its end time, both compared on
  // the synchroniser's clock.
  const bool overlay_over = over.ended && t >= over.end_us;
  // Tested before the pass and repeat rules, so shortest takes precedence over them. The current
  // main frame is dropped and its timestamp marks the end.
  if (overlay_over && (s->shortest || s->eof_action == EOF_ENDALL)) {
    const int64_t pts = main->pts;
    frame_free(&main);
    framesync_end(instance, pts);
    return 0;
  }
  const AVFrame *ov = over.current;
  // Clearing repeatlast has the same effect as eof_action=pass: later main frames go out
  // unchanged.
  if (overlay_over && (s->eof_action == EOF_PASS || !s->repeatlast)) ov = nullptr;
  if (instance->is_disabled) ov = nullptr;
  // Positions and scratch rows were set up for the configured sizes, so a frame of another size is
  // refused. Main frames without an overlay are not checked.
  if (ov && (ov->width != instance->input_edges[1]->width || ov->height != instance->input_edges[1]->height ||
             main->width != mainlink->width || main->height != mainlink->height)) {
    log_message(instance, LOG_ERROR, "Frame size changes are not supported.\n");
    frame_free(&main);
    return AVERR_INVAL;
  }
  if (ov) {
    // With eval=init the position is worked out at the first frame that is really blended, then
    // kept until a command clears the flag.
    if (s->eval_mode == EVAL_FRAME || !s->evaluated) {
      double *v = s->var_values;
      v[VAR_N] = static_cast<double>(mainlink->frames_out - 1);
      // A timestamp of 50 in a time base of 1/25 gives t = 2. Unknown times and positions become
      // NaN, and an expression that uses them may then hide the overlay.
      v[VAR_T] = main->pts == AV_TS_UNSET ? NAN : main->pts * fraction_to_double(mainlink->time_base);
      v[VAR_POS] = main->packet_pos == -1 ? NAN : static_cast<double>(main->packet_pos);
      evaluate_position(s);
      s->evaluated = true;
    }
    // Blending changes the frame in place, so sole access is needed first. Frames passed through
    // without an overlay skip this cost.
    int ret = frame_make_writable(main);
    if (ret < 0) {
      frame_free(&main);
      return ret;
    }
    BlendJob td{main, ov};
    (void)instance_execute(instance, blend_slice, &td, nullptr, s->jobs);
  }
  return edge_filter_frame(outlink, main);
}

int overlay_activate(AVFilterInstance *instance) {
  OverlayContext *s = ctx_of(instance);
  AVFrame *main = nullptr;
  int ret = framesync_activate(instance, &s->fs, &main);
  // Zero or an error means there is no main frame to combine in this activation, and the result
  // goes back as it is.
  if (ret <= 0) return ret;
  return overlay_combine(instance, main);
}

int overlay_process_command(AVFilterInstance *instance, const char *command, const char *argument, char *reply,
                            int reply_size, int flags) {
  (void)reply;
  (void)reply_size;
  (void)flags;
  OverlayContext *s = ctx_of(instance);
  const bool is_x = std::strcmp(command, "x") == 0;
  if (!is_x && std::strcmp(command, "y") != 0) return AVERR_NOSYS;
  // The copy is made before anything changes, so running out of memory or a bad expression leaves
  // both the text and the compiled form as they were.
  char *text = mem_strdup(argument ? argument : "");
  if (!text) return AVERR_NOMEM;
  int ret = compile(instance, text, is_x ? &s->x_expr : &s->y_expr);
  if (ret < 0) {
    mem_free(text);
    return ret;
  }
  char **slot = is_x ? &s->x_text : &s->y_text;
  mem_free(*slot);
  *slot = text;
  // Makes eval=init compute the position again with the new expression at the next blended frame.
  s->evaluated = false;
  return 0;
}

// The order matters: edge 0 is the main picture and edge 1 the overlay throughout, including the
// synchroniser's inputs.
const AVFilterPort kInputs[] = {
    {"main", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr},
    {"overlay", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, config_overlay_input},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, overlay_config_output},
};

}  // namespace

// Timeline handling is internal because a disabled overlay must still go through the synchroniser:
// overlay_combine checks the flag itself and sends the main frame on unblended.
const AVFilter filter_def_overlay = {
    .name = "overlay",
    .description = "Overlay a video source on top of the input.",
    .inputs = kInputs,
    .outputs = kOutput,
    .private_class = &kOverlayClass,
    .flags = FILTER_SLICE_THREADS | FILTER_TIMELINE_INTERNAL,
    .input_count = 2,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = overlay_init,
    .uninit = overlay_uninit,
    .formats = {.query = overlay_query},
    .private_size = sizeof(OverlayContext),
    .process_command = overlay_process_command,
    .activate = overlay_activate,
};
