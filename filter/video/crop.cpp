// "crop": keeps a rectangle of the picture. Its size is fixed at
// configuration; its position may follow the frame (x and y expressions,
// evaluated per frame, and run-time commands). No pixel is copied: the
// output shares the input's buffers with moved plane pointers.
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "filter/graph/formats.h"
#include "filter/graph/internal.h"
#include "filter/video/video_filters.h"
#include "util/expr.h"
#include "util/frame.h"
#include "util/imgutils.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

// The order has to match kVarNames. Several variables have two names, such as in_w and iw, and
// both slots must be filled with the same value.
enum CropVar : int { VAR_IN_W, VAR_IW, VAR_IN_H, VAR_IH, VAR_OUT_W, VAR_OW, VAR_OUT_H, VAR_OH, VAR_A, VAR_SAR,
                     VAR_DAR, VAR_HSUB, VAR_VSUB, VAR_X, VAR_Y, VAR_N, VAR_POS, VAR_T, VAR_COUNT };
const char *const kVarNames[] = {"in_w", "iw",  "in_h", "ih",   "out_w", "ow", "out_h", "oh", "a",   "sar",
                                 "dar",  "hsub", "vsub", "x",   "y",     "n",  "pos",   "t",  nullptr};
static_assert(sizeof kVarNames / sizeof kVarNames[0] == VAR_COUNT + 1);

// The texts hold the options and x_expr and y_expr their compiled form, owned here. The remaining
// fields are settled by crop_config_input, except that var_values is also updated with each frame.
struct CropContext {
  const AVClass *av_class;
  char *w_text;
  char *h_text;
  char *x_text;
  char *y_text;
  int keep_aspect;
  int exact;

  AVExpression *x_expr;
  AVExpression *y_expr;
  double var_values[VAR_COUNT];
  int in_w, in_h, format;
  int w, h;
  int hsub, vsub;
  int steps[4];
  int planes;
  bool palette;
};
static_assert(offsetof(CropContext, av_class) == 0);

#define OFF(f) static_cast<int32_t>(offsetof(CropContext, f))
constexpr uint32_t kF = OPTF_VIDEO | OPTF_FILTERING;
const AVOption kCropOptions[] = {
    {"out_w", "set the width crop area expression", OFF(w_text), OPT_STRING, {.str = "iw"}, 0, 0, kF, nullptr},
    {"w", "set the width crop area expression", OFF(w_text), OPT_STRING, {.str = "iw"}, 0, 0, kF, nullptr},
    {"out_h", "set the height crop area expression", OFF(h_text), OPT_STRING, {.str = "ih"}, 0, 0, kF, nullptr},
    {"h", "set the height crop area expression", OFF(h_text), OPT_STRING, {.str = "ih"}, 0, 0, kF, nullptr},
    {"x", "set the x crop area expression", OFF(x_text), OPT_STRING, {.str = "(in_w-out_w)/2"}, 0, 0,
     kF | OPTF_RUNTIME, nullptr},
    {"y", "set the y crop area expression", OFF(y_text), OPT_STRING, {.str = "(in_h-out_h)/2"}, 0, 0,
     kF | OPTF_RUNTIME, nullptr},
    {"keep_aspect", "keep aspect ratio", OFF(keep_aspect), OPT_BOOLEAN, {.i64 = 0}, 0, 1, kF, nullptr},
    {"exact", "do exact cropping", OFF(exact), OPT_BOOLEAN, {.i64 = 0}, 0, 1, kF, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kCropClass = {.name = "crop", .item_name_fn = default_item_name, .options = kCropOptions,
                            .category = CAT_FILTER};

CropContext *ctx_of(AVFilterInstance *instance) { return static_cast<CropContext *>(instance->priv); }

// Formats whose pixels start on byte boundaries in every plane.
int crop_query(AVFilterInstance *instance) {
  FormatList *list = list_make_formats(nullptr, 0);
  if (!list) return AVERR_NOMEM;
  for (const PixelFormatInfo *d = pixfmt_info_next(nullptr); d; d = pixfmt_info_next(d)) {
    // Bitstream formats can pack several pixels into a byte, and hardware surfaces are not cropped
    // by moving a plane pointer.
    if (d->flags & (PF_HWACCEL | PF_BITSTREAM)) continue;
    if (!d->nb_components) continue;
    if (list_add_format(&list, pixfmt_of_info(d)) < 0) {
      list_free_formats(&list);
      return AVERR_NOMEM;
    }
  }
  return set_common_formats(instance, list);
}

// Compiles into a local first, so that on failure *expr keeps the old expression and can still be
// used. On success the old one is released and the caller's slot owns the new one.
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

void crop_uninit(AVFilterInstance *instance) {
  CropContext *c = ctx_of(instance);
  expression_release(&c->x_expr);
  expression_release(&c->y_expr);
}

int eval(AVFilterInstance *instance, const char *text, double *result) {
  CropContext *c = ctx_of(instance);
  int ret = expression_compile_and_evaluate(
      result, text, {.compile = {.const_names = kVarNames, .log_ctx = instance}, .const_values = c->var_values});
  if (ret < 0) log_message(instance, LOG_ERROR, "Error when evaluating the expression '%s'\n", text);
  return ret;
}

int crop_config_input(AVFilterEdge *inlink) {
  AVFilterInstance *instance = inlink->destination;
  CropContext *c = ctx_of(instance);
  const auto fmt = static_cast<AVPixFmt>(inlink->format);
  const PixelFormatInfo *desc = pixfmt_info(fmt);
  if (!desc) return AVERR_BUG;
  c->in_w = inlink->width;
  c->in_h = inlink->height;
  c->format = inlink->format;
  c->hsub = desc->log2_chroma_w;
  c->vsub = desc->log2_chroma_h;
  c->palette = desc->flags & PF_PAL;
  // With a palette the second plane holds the colour table instead of pixels and must not move
  // with the crop.
  c->planes = c->palette ? 1 : pixfmt_plane_count(fmt);
  image_max_pixsteps(c->steps, nullptr, desc);

  double *v = c->var_values;
  const AVFraction sar = inlink->sample_aspect.numerator ? inlink->sample_aspect : AVFraction{1, 1};
  v[VAR_IN_W] = v[VAR_IW] = inlink->width;
  v[VAR_IN_H] = v[VAR_IH] = inlink->height;
  v[VAR_A] = static_cast<double>(inlink->width) / inlink->height;
  v[VAR_SAR] = fraction_to_double(sar);
  v[VAR_DAR] = v[VAR_A] * v[VAR_SAR];
  v[VAR_HSUB] = 1 << c->hsub;
  v[VAR_VSUB] = 1 << c->vsub;
  // These have no value yet, so a size computed from the position, frame number or time comes out
  // as NaN and is refused below.
  v[VAR_X] = v[VAR_Y] = v[VAR_N] = v[VAR_POS] = v[VAR_T] = NAN;
  v[VAR_OUT_W] = v[VAR_OW] = v[VAR_OUT_H] = v[VAR_OH] = NAN;

  // The width may name the height and the other way round: width, height,
  // then the width again.
  double w = NAN, h = NAN;
  // With w=oh*4/3 and h=ih/2 on 640x480, this first width is NaN as the height is unknown; the
  // height then gives 240 and the second width 320. Sizes that depend on each other stay NaN.
  int ret = eval(instance, c->w_text, &w);
  if (ret < 0) return ret;
  v[VAR_OUT_W] = v[VAR_OW] = w;
  if ((ret = eval(instance, c->h_text, &h)) < 0) return ret;
  v[VAR_OUT_H] = v[VAR_OH] = h;
  if ((ret = eval(instance, c->w_text, &w)) < 0) return ret;
  // NaN fails these comparisons, so the negated form refuses it too. The check has to precede the
  // casts, which are undefined for values an int cannot hold.
  if (!(w > 0 && h > 0 && w <= INT_MAX && h <= INT_MAX)) {
    log_message(instance, LOG_ERROR, "Invalid too big or non positive size for width '%g' or height '%g'\n", w, h);
    return AVERR_INVAL;
  }
  c->w = static_cast<int>(w);
  c->h = static_cast<int>(h);
  if (!c->exact) {
    // Rounds down to whole chroma samples: with hsub 1 a width of 101 becomes 100, and a width of
    // 1 becomes 0, which the next check refuses.
    c->w &= ~((1 << c->hsub) - 1);
    c->h &= ~((1 << c->vsub) - 1);
  }
  if (c->w <= 0 || c->h <= 0 || c->w > c->in_w || c->h > c->in_h) {
    log_message(instance, LOG_ERROR, "Invalid too big or non positive size for width '%d' or height '%d'\n", c->w,
                c->h);
    return AVERR_INVAL;
  }
  // Position expressions see the rounded size: on a 640 wide input, a requested width of 101 in
  // 4:2:0 centres at (640 - 100) / 2 = 270.
  v[VAR_OUT_W] = v[VAR_OW] = c->w;
  v[VAR_OUT_H] = v[VAR_OH] = c->h;
  if ((ret = compile(instance, c->x_text, &c->x_expr)) < 0) return ret;
  if ((ret = compile(instance, c->y_text, &c->y_expr)) < 0) return ret;
  log_message(instance, LOG_VERBOSE, "w:%d h:%d -> w:%d h:%d\n", c->in_w, c->in_h, c->w, c->h);
  return 0;
}

// Needs the size settled by crop_config_input, so the input has to be configured first.
int crop_config_output(AVFilterEdge *outlink) {
  AVFilterInstance *instance = outlink->source;
  CropContext *c = ctx_of(instance);
  const AVFilterEdge *inlink = instance->input_edges[0];
  outlink->width = c->w;
  outlink->height = c->h;
  outlink->sample_aspect = inlink->sample_aspect;
  // Cropping 1920x1080 with square pixels to 1440x1080 gives 16 * 1080 / (9 * 1440) = 4/3, which
  // shows the picture at 16:9 again. An unknown input ratio stays unknown.
  if (c->keep_aspect && inlink->sample_aspect.numerator) {
    // The same display aspect on the smaller picture.
    const AVFraction dar =
        fraction_multiply(inlink->sample_aspect, AVFraction{inlink->width, inlink->height});
    (void)fraction_reduce(&outlink->sample_aspect.numerator, &outlink->sample_aspect.denominator,
                          int64_t{dar.numerator} * c->h, int64_t{dar.denominator} * c->w, INT_MAX);
  }
  return 0;
}

// Rounds toward minus infinity into [0, limit], aligned to the subsampling
// unless exact cropping was asked for.
int place(double value, int limit, int sub, int exact) {
  // NaN goes to 0 and the bounds are applied before the cast, so the conversion only sees values
  // that fit.
  int64_t p = std::isnan(value) ? 0 : value < 0 ? 0 : value > limit ? limit : static_cast<int64_t>(value);
  // Clearing low bits only lowers p, so it stays within the range: 101 with sub 1 becomes 100.
  if (!exact) p &= ~int64_t{(1 << sub) - 1};
  return static_cast<int>(p);
}

int crop_filter_frame(AVFilterEdge *inlink, AVFrame *frame) {
  AVFilterInstance *instance = inlink->destination;
  CropContext *c = ctx_of(instance);
  // The position limits hold for the configured size only; with another size the moved pointers
  // could leave the planes. The frame is owned here, so it is freed on refusal.
  if (frame->width != c->in_w || frame->height != c->in_h || frame->format != c->format) {
    log_message(instance, LOG_ERROR, "Frame of %dx%d does not match the configured %dx%d.\n", frame->width,
                frame->height, c->in_w, c->in_h);
    frame_free(&frame);
    return AVERR_INVAL;
  }
  double *v = c->var_values;
  v[VAR_N] = static_cast<double>(inlink->frames_out);
  // An unset timestamp becomes NaN, which place turns into position 0 if the expression depends on
  // it.
  v[VAR_T] = frame->pts == AV_TS_UNSET ? NAN : frame->pts * fraction_to_double(inlink->time_base);
  v[VAR_POS] = frame->packet_pos == -1 ? NAN : static_cast<double>(frame->packet_pos);
  // At this point y still holds the previous frame's position, or NaN on the first frame. This x
  // is provisional and serves y expressions that name x.
  v[VAR_X] = expression_evaluate(c->x_expr, v, nullptr);
  v[VAR_Y] = expression_evaluate(c->y_expr, v, nullptr);
  // x may depend on y.
  v[VAR_X] = expression_evaluate(c->x_expr, v, nullptr);
  const int x = place(v[VAR_X], c->in_w - c->w, c->hsub, c->exact);
  const int y = place(v[VAR_Y], c->in_h - c->h, c->vsub, c->exact);
  // Keeps the position really used, after clamping and alignment, for the next frame's
  // expressions.
  v[VAR_X] = x;
  v[VAR_Y] = y;
  for (int p = 0; p < c->planes; p++) {
    const int hs = (p == 1 || p == 2) ? c->hsub : 0;
    const int vs = (p == 1 || p == 2) ? c->vsub : 0;
    // In YUV420P, x = 100 and y = 50 move luma by 50 lines and 100 bytes, chroma by 25 lines and
    // 50 bytes. Line sizes stay as they are, because the rows still lie in the larger input
    // picture.
    frame->planes[p] += (y >> vs) * static_cast<ptrdiff_t>(frame->line_bytes[p]) +
                        static_cast<ptrdiff_t>(x >> hs) * c->steps[p];
  }
  frame->width = c->w;
  frame->height = c->h;
  frame->sample_aspect = instance->output_edges[0]->sample_aspect;
  return edge_filter_frame(instance->output_edges[0], frame);
}

// Replaces the x or y expression while running; the next frame uses it. Other commands give
// AVERR_NOSYS.
int crop_process_command(AVFilterInstance *instance, const char *command, const char *argument, char *reply,
                         int reply_size, int flags) {
  (void)reply;
  (void)reply_size;
  (void)flags;
  CropContext *c = ctx_of(instance);
  const bool is_x = std::strcmp(command, "x") == 0;
  if (!is_x && std::strcmp(command, "y") != 0) return AVERR_NOSYS;
  char *text = mem_strdup(argument ? argument : "");
  if (!text) return AVERR_NOMEM;
  // Copying and compiling come before any change to the context, so a failure leaves both the old
  // text and the old expression in force.
  int ret = compile(instance, text, is_x ? &c->x_expr : &c->y_expr);
  if (ret < 0) {
    mem_free(text);
    return ret;
  }
  // The text is replaced as well because crop_config_input compiles from it; otherwise configuring
  // again would bring back the old position.
  char **slot = is_x ? &c->x_text : &c->y_text;
  mem_free(*slot);
  *slot = text;
  return 0;
}

// The crop changes fields of the frame but writes no pixels, so the port does not ask for a
// writable one.
const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, crop_filter_frame, nullptr, crop_config_input},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, crop_config_output},
};

}  // namespace

const AVFilter filter_def_crop = {
    .name = "crop",
    .description = "Crop the input video.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kCropClass,
    .flags = FILTER_METADATA_ONLY,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .uninit = crop_uninit,
    .formats = {.query = crop_query},
    .private_size = sizeof(CropContext),
    .process_command = crop_process_command,
};
