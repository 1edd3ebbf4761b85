// "drawbox": draws a rectangle outline (or a filled one) in a colour, mixed
// in by the colour's alpha unless "replace" is set. A subsampled sample is
// painted when its top-left luma position lies on the outline.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "filter/graph/internal.h"
#include "filter/video/blend_kernels.h"
#include "filter/video/draw.h"
#include "filter/video/video_filters.h"
#include "util/expr.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/option.h"

namespace {

// The order must match kVarNames, because the evaluator pairs name i with v[i].
enum BoxVar : int { VAR_DAR, VAR_HSUB, VAR_VSUB, VAR_IN_H, VAR_IH, VAR_IN_W, VAR_IW, VAR_SAR, VAR_X, VAR_Y, VAR_H,
                    VAR_W, VAR_T, VAR_FILL, VAR_COUNT };
const char *const kVarNames[] = {"dar", "hsub", "vsub", "in_h", "ih", "in_w", "iw", "sar",
                                 "x",   "y",    "h",    "w",    "t",  "fill", nullptr};
// Checks the count only, with one extra for the closing nullptr; two swapped names would still
// compile.
static_assert(sizeof kVarNames / sizeof kVarNames[0] == VAR_COUNT + 1);

// The fields down to replace are filled from the options, with the geometry kept as expression
// text. The rest is derived by configure_box and read by the slices.
struct DrawboxContext {
  const AVClass *av_class;
  char *x_text, *y_text, *w_text, *h_text, *t_text;
  uint8_t rgba[4];
  int replace;

  int x, y, w, h, thickness;
  DrawFormat draw;
  DrawColor color;
};
// The option code gets the context as a bare pointer and finds the class at its start.
static_assert(offsetof(DrawboxContext, av_class) == 0);

#define OFF(f) static_cast<int32_t>(offsetof(DrawboxContext, f))
constexpr uint32_t kF = OPTF_VIDEO | OPTF_FILTERING;
constexpr uint32_t kR = kF | OPTF_RUNTIME;
// Long and short names share one offset, so either changes the same field. The options are
// settable at run time, and drawbox_process_command then recomputes the box.
const AVOption kDrawboxOptions[] = {
    {"x", "set horizontal position of the left box edge", OFF(x_text), OPT_STRING, {.str = "0"}, 0, 0, kR, nullptr},
    {"y", "set vertical position of the top box edge", OFF(y_text), OPT_STRING, {.str = "0"}, 0, 0, kR, nullptr},
    {"width", "set width of the box", OFF(w_text), OPT_STRING, {.str = "0"}, 0, 0, kR, nullptr},
    {"w", "set width of the box", OFF(w_text), OPT_STRING, {.str = "0"}, 0, 0, kR, nullptr},
    {"height", "set height of the box", OFF(h_text), OPT_STRING, {.str = "0"}, 0, 0, kR, nullptr},
    {"h", "set height of the box", OFF(h_text), OPT_STRING, {.str = "0"}, 0, 0, kR, nullptr},
    {"color", "set color of the box", OFF(rgba), OPT_COLOR, {.str = "black"}, 0, 0, kR, nullptr},
    {"c", "set color of the box", OFF(rgba), OPT_COLOR, {.str = "black"}, 0, 0, kR, nullptr},
    {"thickness", "set the box thickness", OFF(t_text), OPT_STRING, {.str = "3"}, 0, 0, kR, nullptr},
    {"t", "set the box thickness", OFF(t_text), OPT_STRING, {.str = "3"}, 0, 0, kR, nullptr},
    {"replace", "replace color & alpha", OFF(replace), OPT_BOOLEAN, {.i64 = 0}, 0, 1, kR, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kDrawboxClass = {.name = "drawbox", .item_name_fn = default_item_name, .options = kDrawboxOptions,
                               .category = CAT_FILTER};

DrawboxContext *ctx_of(AVFilterInstance *instance) { return static_cast<DrawboxContext *>(instance->priv); }

// INT_MIN marks a NaN or infinite result; the clamp keeps real values away from it. The 1e9 limit
// also keeps sums such as x + w in on_outline within int, at most 2e9. Fractions are cut towards
// zero.
int to_int(double d) { return std::isfinite(d) ? static_cast<int>(std::clamp(d, -1e9, 1e9)) : INT_MIN; }

// Evaluates the geometry; each value may name the others, so three rounds.
int configure_box(AVFilterInstance *instance, const AVFilterEdge *inlink) {
  DrawboxContext *s = ctx_of(instance);
  int ret = draw_init(&s->draw, static_cast<AVPixFmt>(inlink->format));
  if (ret < 0) return ret;
  draw_color_rgba(&s->draw, &s->color, s->rgba);
  double v[VAR_COUNT];
  // A zero numerator means the aspect is unknown, and square pixels are assumed.
  const AVFraction sar = inlink->sample_aspect.numerator ? inlink->sample_aspect : AVFraction{1, 1};
  v[VAR_IN_W] = v[VAR_IW] = inlink->width;
  v[VAR_IN_H] = v[VAR_IH] = inlink->height;
  v[VAR_SAR] = fraction_to_double(sar);
  v[VAR_DAR] = static_cast<double>(inlink->width) / inlink->height * v[VAR_SAR];
  // Expressions see the subsampling as a factor, not a shift: 2 for 4:2:0 and 1 for 4:4:4.
  v[VAR_HSUB] = 1 << s->draw.desc->log2_chroma_w;
  v[VAR_VSUB] = 1 << s->draw.desc->log2_chroma_h;
  // NaN marks a value as not known yet, and it spreads through arithmetic, so an expression that
  // uses it too early doesn't yield a plausible wrong number.
  v[VAR_X] = v[VAR_Y] = v[VAR_W] = v[VAR_H] = v[VAR_T] = NAN;
  // As a thickness, "fill" is cut to 1e9 by to_int, wider than the box, so on_outline accepts
  // every position inside it.
  v[VAR_FILL] = INT_MAX;
  const char *texts[] = {s->x_text, s->y_text, s->w_text, s->h_text, s->t_text};
  const int slots[] = {VAR_X, VAR_Y, VAR_W, VAR_H, VAR_T};
  // Values are computed in the order x, y, w, h, t. With x "(iw-w)/2", w "h", h "100" and iw 640,
  // round one settles h, round two w = 100, and round three x = 270. Longer backward chains and
  // circles never settle and end in an error.
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 5; i++) {
      double r = 0;
      ret = expression_compile_and_evaluate(
          &r, texts[i], {.compile = {.const_names = kVarNames, .log_ctx = instance}, .const_values = v});
      // Earlier failures are tolerated, since a later round may know the missing value; the slot
      // keeps what it had.
      if (ret < 0 && round == 2) {
        log_message(instance, LOG_ERROR, "Error when evaluating the expression '%s'.\n", texts[i]);
        return ret;
      }
      if (ret >= 0) v[slots[i]] = r;
    }
  }
  s->x = to_int(v[VAR_X]);
  s->y = to_int(v[VAR_Y]);
  s->w = to_int(v[VAR_W]);
  s->h = to_int(v[VAR_H]);
  s->thickness = to_int(v[VAR_T]);
  // Zero stands for the full frame size. The swap comes after the evaluation, so the other
  // expressions saw the 0 itself.
  if (s->w == 0) s->w = inlink->width;
  if (s->h == 0) s->h = inlink->height;
  // A non-finite w, h or thickness arrives as INT_MIN and fails the sign tests; x and y may be
  // negative, so they need the explicit comparison.
  if (s->x == INT_MIN || s->y == INT_MIN || s->w < 0 || s->h < 0 || s->thickness <= 0) {
    log_message(instance, LOG_ERROR, "Size values less than 0 or thickness not positive are not acceptable.\n");
    return AVERR_INVAL;
  }
  log_message(instance, LOG_VERBOSE, "x:%d y:%d w:%d h:%d color:0x%02X%02X%02X%02X\n", s->x, s->y, s->w, s->h,
              s->rgba[0], s->rgba[1], s->rgba[2], s->rgba[3]);
  return 0;
}

int drawbox_config_input(AVFilterEdge *inlink) { return configure_box(inlink->destination, inlink); }

// Takes luma coordinates. With x = 10, w = 20 and thickness 3, columns 10 to 12 and 27 to 29 are
// the vertical sides. A thickness of half the width or more leaves no gap.
bool on_outline(const DrawboxContext *s, int x, int y) {
  if (x < s->x || y < s->y || x >= s->x + s->w || y >= s->y + s->h) return false;
  return x < s->x + s->thickness || x >= s->x + s->w - s->thickness || y < s->y + s->thickness ||
         y >= s->y + s->h - s->thickness;
}

// Paints one component at a time over its own share of rows. Jobs get separate rows, so they write
// to the frame without locking, and they only read the context.
int drawbox_slice(AVFilterInstance *instance, void *arg, int job, int job_count) {
  DrawboxContext *s = ctx_of(instance);
  AVFrame *f = static_cast<AVFrame *>(arg);
  const DrawFormat &d = s->draw;
  const PixelFormatInfo *desc = d.desc;
  // An opaque colour needs no mixing, so it is stored directly, as with replace.
  const bool blend = !s->replace && s->rgba[3] < 255;
  const unsigned a = s->rgba[3];
  for (int c = 0; c < desc->nb_components; c++) {
    const int role = (desc->nb_components == 2 && c == 1) ? 3 : c;
    // Mixing leaves alpha as it is; replacing writes it too.
    if (role == 3 && !s->replace) continue;
    const PixelComponent &comp = desc->comp[c];
    const int p = comp.plane, hs = d.hsub[p], vs = d.vsub[p];
    const int rows = draw_plane_h(&d, p, f->height), width = draw_plane_w(&d, p, f->width);
    // The split is made on the plane's own row count, so a subsampled plane is shared out evenly
    // too.
    const int y0 = static_cast<int>(int64_t{rows} * job / job_count);
    const int y1 = static_cast<int>(int64_t{rows} * (job + 1) / job_count);
    const unsigned value = s->color.comp[role];
    for (int y = y0; y < y1; y++) {
      uint8_t *row = f->planes[p] + y * static_cast<ptrdiff_t>(f->line_bytes[p]) + comp.offset;
      for (int x = 0; x < width; x++) {
        // Shifting back up gives the top-left luma position of the sample: chroma column 5 at hs 1
        // tests luma 10. A left side one pixel wide at luma 11 therefore colours no chroma column,
        // unlike draw_fill_rect, which rounds outwards.
        if (!on_outline(s, x << hs, y << vs)) continue;
        uint8_t &px = row[static_cast<ptrdiff_t>(x) * d.steps[p]];
        // The weights add up to 255, so the sum passed on is at most 65025.
        px = blend ? static_cast<uint8_t>(blend_div255(value * a + px * (255u - a))) : static_cast<uint8_t>(value);
      }
    }
  }
  return 0;
}

int drawbox_filter_frame(AVFilterEdge *inlink, AVFrame *frame) {
  AVFilterInstance *instance = inlink->destination;
  const int threads = instance_thread_count(instance);
  (void)instance_execute(instance, drawbox_slice, frame, nullptr, frame->height < threads ? frame->height : threads);
  return edge_filter_frame(instance->output_edges[0], frame);
}

// Reuses the format and size of the input edge. draw_option_command calls this after a change, and
// again after putting an old value back.
int reconfigure_box(AVFilterInstance *instance) { return configure_box(instance, instance->input_edges[0]); }

int drawbox_process_command(AVFilterInstance *instance, const char *command, const char *argument, char *, int,
                            int) {
  return draw_option_command(instance, command, argument, reconfigure_box);
}

// The slices paint straight into the frame they are given, hence the need for a writable one.
const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_VIDEO, PORT_NEEDS_WRITABLE, {nullptr}, drawbox_filter_frame, nullptr, drawbox_config_input},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

}  // namespace

// The format query offers the formats of draw_formats(), so that draw_init in configure_box gets
// one it can describe.
const AVFilter filter_def_drawbox = {
    .name = "drawbox",
    .description = "Draw a colored box on the input video.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kDrawboxClass,
    .flags = FILTER_SLICE_THREADS | FILTER_TIMELINE_GENERIC,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .formats = {.query = draw_query_formats},
    .private_size = sizeof(DrawboxContext),
    .process_command = drawbox_process_command,
};
