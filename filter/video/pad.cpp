// "pad": places the picture at (x, y) on a larger one filled with a colour.
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "filter/graph/internal.h"
#include "filter/video/draw.h"
#include "filter/video/video_filters.h"
#include "util/expr.h"
#include "util/frame.h"
#include "util/imgutils.h"
#include "util/log.h"
#include "util/option.h"

namespace {

// Works out the padded size and the picture's place when the input is configured, then applies
// that fixed geometry to each frame. pad_config_input evaluates the option expressions through
// eval, turns the results into whole pixels and stores them in PadContext along with the drawing
// state. pad_config_output only copies the stored size to the output edge, so the input has to be
// configured first. pad_filter_frame turns down frames that differ from the configured ones,
// paints the border strips and copies the picture between them.
enum PadVar : int { VAR_IN_W, VAR_IW, VAR_IN_H, VAR_IH, VAR_OUT_W, VAR_OW, VAR_OUT_H, VAR_OH, VAR_X, VAR_Y, VAR_A,
                    VAR_SAR, VAR_DAR, VAR_HSUB, VAR_VSUB, VAR_COUNT };
// Entry i names the value in slot i of the array given to eval, so the order must follow PadVar
// exactly. The assertion below catches a missing or extra name, but not two that are swapped.
const char *const kVarNames[] = {"in_w", "iw", "in_h", "ih",  "out_w", "ow",   "out_h", "oh",
                                 "x",    "y",  "a",    "sar", "dar",   "hsub", "vsub",  nullptr};
static_assert(sizeof kVarNames / sizeof kVarNames[0] == VAR_COUNT + 1);

struct PadContext {
  const AVClass *av_class;
  char *w_text;
  char *h_text;
  char *x_text;
  char *y_text;
  uint8_t rgba[4];
  AVFraction aspect;

  // Stored only once every check in pad_config_input has passed: rounded to the chroma grid and
  // large enough to hold the input.
  int w, h, x, y;
  int in_w, in_h, format;
  DrawFormat draw;
  DrawColor color;
};
// Offset 0 lets generic code reach the class pointer from the bare private pointer, without
// knowing PadContext.
static_assert(offsetof(PadContext, av_class) == 0);

#define OFF(f) static_cast<int32_t>(offsetof(PadContext, f))
constexpr uint32_t kF = OPTF_VIDEO | OPTF_FILTERING;
const AVOption kPadOptions[] = {
    {"width", "set the pad area width expression", OFF(w_text), OPT_STRING, {.str = "iw"}, 0, 0, kF, nullptr},
    {"w", "set the pad area width expression", OFF(w_text), OPT_STRING, {.str = "iw"}, 0, 0, kF, nullptr},
    {"height", "set the pad area height expression", OFF(h_text), OPT_STRING, {.str = "ih"}, 0, 0, kF, nullptr},
    {"h", "set the pad area height expression", OFF(h_text), OPT_STRING, {.str = "ih"}, 0, 0, kF, nullptr},
    {"x", "set the x offset expression for the input image position", OFF(x_text), OPT_STRING, {.str = "0"}, 0, 0,
     kF, nullptr},
    {"y", "set the y offset expression for the input image position", OFF(y_text), OPT_STRING, {.str = "0"}, 0, 0,
     kF, nullptr},
    {"color", "set the color of the padded area border", OFF(rgba), OPT_COLOR, {.str = "black"}, 0, 0, kF, nullptr},
    {"aspect", "pad to fit an aspect instead of a resolution", OFF(aspect), OPT_RATIONAL, {.dbl = 0}, 0,
     static_cast<double>(INT16_MAX), kF, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kPadClass = {.name = "pad", .item_name_fn = default_item_name, .options = kPadOptions,
                           .category = CAT_FILTER};

PadContext *ctx_of(AVFilterInstance *instance) { return static_cast<PadContext *>(instance->priv); }

// Compiles the text afresh on each call, so a second call with the same text picks up whatever has
// changed in v since the first.
int eval(AVFilterInstance *instance, const char *text, double *v, double *result) {
  int ret = expression_compile_and_evaluate(
      result, text, {.compile = {.const_names = kVarNames, .log_ctx = instance}, .const_values = v});
  if (ret < 0) log_message(instance, LOG_ERROR, "Error when evaluating the expression '%s'\n", text);
  return ret;
}

// INT_MIN stands for "no usable number": NaN, infinities and values at or beyond the int limits
// all give it. Other values lose their fraction towards zero, so 99.9 gives 99 and -0.5 gives 0.
// The range test guards the cast, since converting an out-of-range double to int is undefined.
int to_int(double d) { return std::isfinite(d) && d > INT_MIN && d < INT_MAX ? static_cast<int>(d) : INT_MIN; }

// The order is fixed: sizes, aspect, position, centring, chroma rounding, checks. Each step reads
// what the earlier ones left in v or in the local integers, so moving one changes the result.
int pad_config_input(AVFilterEdge *inlink) {
  AVFilterInstance *instance = inlink->destination;
  PadContext *s = ctx_of(instance);
  int ret = draw_init(&s->draw, static_cast<AVPixFmt>(inlink->format));
  if (ret < 0) return ret;
  draw_color_rgba(&s->draw, &s->color, s->rgba);
  const int hsub = s->draw.desc->log2_chroma_w, vsub = s->draw.desc->log2_chroma_h;
  s->in_w = inlink->width;
  s->in_h = inlink->height;
  s->format = inlink->format;

  double v[VAR_COUNT];
  // A numerator of 0 is taken as square pixels, which also keeps a zero out of the division by
  // v[VAR_SAR] in the aspect step.
  const AVFraction sar = inlink->sample_aspect.numerator ? inlink->sample_aspect : AVFraction{1, 1};
  v[VAR_IN_W] = v[VAR_IW] = inlink->width;
  v[VAR_IN_H] = v[VAR_IH] = inlink->height;
  v[VAR_OUT_W] = v[VAR_OW] = v[VAR_OUT_H] = v[VAR_OH] = v[VAR_X] = v[VAR_Y] = NAN;
  v[VAR_A] = static_cast<double>(inlink->width) / inlink->height;
  v[VAR_SAR] = fraction_to_double(sar);
  v[VAR_DAR] = v[VAR_A] * v[VAR_SAR];
  // Expressions see the chroma step in pixels, not the shift: a shift of 1 gives 2, and no
  // subsampling gives 1.
  v[VAR_HSUB] = 1 << hsub;
  v[VAR_VSUB] = 1 << vsub;

  double w = 0, h = 0, x = 0, y = 0;
  // Each size may name the other: width, height, width again.
  if ((ret = eval(instance, s->w_text, v, &w)) < 0) return ret;
  v[VAR_OUT_W] = v[VAR_OW] = w;
  if ((ret = eval(instance, s->h_text, v, &h)) < 0) return ret;
  v[VAR_OUT_H] = v[VAR_OH] = h;
  // out_h holds the height by now; it was still NaN during the first pass over w_text.
  if ((ret = eval(instance, s->w_text, v, &w)) < 0) return ret;
  int iw = to_int(w), ih = to_int(h);
  // Zero means "same as the input". The test follows truncation, so 0.4 counts as zero too.
  if (iw == 0) iw = inlink->width;
  if (ih == 0) ih = inlink->height;
  // Enlarges one side and keeps the other. Dividing by the sample aspect turns the display ratio
  // into a ratio of pixels. With square pixels and an aspect of 2/1, 640x480 has 640 < 480 * 2 and
  // becomes 960x480, while 1200x480 becomes 1200x600.
  if (s->aspect.numerator > 0 && iw > 0 && ih > 0) {
    const double target = fraction_to_double(s->aspect) / v[VAR_SAR];
    if (iw < ih * target)
      iw = to_int(ih * target);
    else
      ih = to_int(iw / target);
  }
  // The position expressions see the size after the aspect step but before the chroma rounding.
  v[VAR_OUT_W] = v[VAR_OW] = iw;
  v[VAR_OUT_H] = v[VAR_OH] = ih;
  // x may name y: x, y, x again.
  if ((ret = eval(instance, s->x_text, v, &x)) < 0) return ret;
  v[VAR_X] = x;
  if ((ret = eval(instance, s->y_text, v, &y)) < 0) return ret;
  v[VAR_Y] = y;
  if ((ret = eval(instance, s->x_text, v, &x)) < 0) return ret;
  int ix = to_int(x), iy = to_int(y);
  // A negative offset centres the picture.
  if (ix < 0 && ix != INT_MIN) ix = (iw - inlink->width) / 2;
  // With an area 600 high and a picture 480 high, iy becomes 60. INT_MIN is left alone so that an
  // unusable value is refused below instead of being centred.
  if (iy < 0 && iy != INT_MIN) iy = (ih - inlink->height) / 2;
  // Sizes and offsets go down to a multiple of the chroma step, so that the edges fall between
  // chroma samples. With hsub 1 the mask clears the lowest bit and 641 becomes 640.
  if (iw != INT_MIN) iw &= ~((1 << hsub) - 1);
  if (ih != INT_MIN) ih &= ~((1 << vsub) - 1);
  if (ix != INT_MIN) ix &= ~((1 << hsub) - 1);
  if (iy != INT_MIN) iy &= ~((1 << vsub) - 1);
  // The sign tests also catch INT_MIN and come first, so the casts to unsigned see only positive
  // numbers. The sums are 64-bit because a large offset plus the input size can pass INT_MAX.
  if (iw <= 0 || ih <= 0 || ix < 0 || iy < 0 || int64_t{ix} + inlink->width > iw ||
      int64_t{iy} + inlink->height > ih || image_check_size(static_cast<unsigned>(iw), static_cast<unsigned>(ih), 0,
                                                            instance) < 0) {
    log_message(instance, LOG_ERROR, "Input area %d:%d:%d:%d not within the padded area 0:0:%d:%d or zero-sized\n",
                ix, iy, ix + inlink->width, iy + inlink->height, iw, ih);
    return AVERR_INVAL;
  }
  s->w = iw;
  s->h = ih;
  s->x = ix;
  s->y = iy;
  log_message(instance, LOG_VERBOSE, "w:%d h:%d -> w:%d h:%d x:%d y:%d color:0x%02X%02X%02X%02X\n", inlink->width,
              inlink->height, s->w, s->h, s->x, s->y, s->rgba[0], s->rgba[1], s->rgba[2], s->rgba[3]);
  return 0;
}

int pad_config_output(AVFilterEdge *outlink) {
  PadContext *s = ctx_of(outlink->source);
  outlink->width = s->w;
  outlink->height = s->h;
  return 0;
}

// Owns the incoming frame and has to free it on each path, errors included.
int pad_filter_frame(AVFilterEdge *inlink, AVFrame *in) {
  AVFilterInstance *instance = inlink->destination;
  PadContext *s = ctx_of(instance);
  AVFilterEdge *outlink = instance->output_edges[0];
  // The stored offsets and strip sizes fit only the configured size and format.
  if (in->width != s->in_w || in->height != s->in_h || in->format != s->format) {
    log_message(instance, LOG_ERROR, "Frame of %dx%d does not match the configured %dx%d.\n", in->width, in->height,
                s->in_w, s->in_h);
    frame_free(&in);
    return AVERR_INVAL;
  }
  int ret = 0;
  AVFrame *out = edge_get_output_picture(outlink, in, s->w, s->h, &ret);
  if (!out) {
    frame_free(&in);
    return ret;
  }
  out->width = s->w;
  out->height = s->h;
  // Only the border is painted; the picture covers the rest.
  draw_fill_rect(&s->draw, &s->color, out, 0, 0, s->w, s->y);
  // The top and bottom strips span the full width, so the side strips need only the picture's rows
  // and no corner is painted twice. For a 640x480 picture at (160, 60) in 960x600, this strip has
  // 600 - 60 - 480 = 60 rows and the right one is 960 - 160 - 640 = 160 wide.
  draw_fill_rect(&s->draw, &s->color, out, 0, s->y + s->in_h, s->w, s->h - s->y - s->in_h);
  draw_fill_rect(&s->draw, &s->color, out, 0, s->y, s->x, s->in_h);
  draw_fill_rect(&s->draw, &s->color, out, s->x + s->in_w, s->y, s->w - s->x - s->in_w, s->in_h);
  draw_copy_rect(&s->draw, out, s->x, s->y, in, 0, 0, s->in_w, s->in_h);
  frame_free(&in);
  return edge_filter_frame(outlink, out);
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, pad_filter_frame, nullptr, pad_config_input},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, pad_config_output},
};

}  // namespace

const AVFilter filter_def_pad = {
    .name = "pad",
    .description = "Pad the input video.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kPadClass,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .formats = {.query = draw_query_formats},
    .private_size = sizeof(PadContext),
};
