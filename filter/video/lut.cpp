// Per-component look-up tables: "lut", "lutyuv" and "lutrgb" build theirs
// from an expression per component; "eq" from contrast, brightness, gamma
// (luma) and saturation (chroma). The tables are applied in slices.
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "filter/graph/formats.h"
#include "filter/graph/internal.h"
#include "filter/video/draw.h"
#include "filter/video/video_filters.h"
#include "util/expr.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

// Turns each 8-bit component value into another through 256-entry tables, computed ahead so that
// frames need no arithmetic per sample. The three lut filters share one context and one set of
// callbacks, and compile a text expression per component; eq fills its tables from numeric
// settings. In both cases input configuration first sets up the pixel layout and then builds the
// tables, and a runtime command builds them again. The frame callbacks hand tables and frame to a
// shared drawing routine. Results are rounded and limited to 0..255 here, which is why NaN has to
// be caught before this call.
uint8_t clip_u8(double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : std::lround(v)); }

// Shared by lutyuv and eq. The J formats are listed beside the plain ones, and build_luts picks
// its limits by the full_range flag of the format chosen.
int query_yuv(AVFilterInstance *instance) {
  static const int32_t kYuv[] = {PIXFMT_YUV420P,  PIXFMT_YUV422P,  PIXFMT_YUV444P,  PIXFMT_YUV410P,
                                 PIXFMT_YUV411P,  PIXFMT_YUV440P,  PIXFMT_YUVJ420P, PIXFMT_YUVJ422P,
                                 PIXFMT_YUVJ444P, PIXFMT_YUVJ440P, PIXFMT_YUVJ411P, PIXFMT_YUVA420P,
                                 PIXFMT_YUVA422P, PIXFMT_YUVA444P, -1};
  return set_common_formats_from_list(instance, kYuv);
}

int query_rgb(AVFilterInstance *instance) {
  static const int32_t kRgb[] = {PIXFMT_RGB24, PIXFMT_BGR24, PIXFMT_RGBA, PIXFMT_BGRA, PIXFMT_ARGB, PIXFMT_ABGR,
                                 PIXFMT_RGB0,  PIXFMT_BGR0,  PIXFMT_0RGB, PIXFMT_0BGR, PIXFMT_GBRP, PIXFMT_GBRAP, -1};
  return set_common_formats_from_list(instance, kRgb);
}

// ---- lut, lutyuv, lutrgb ----

enum LutVar : int { VAR_W, VAR_H, VAR_VAL, VAR_MAXVAL, VAR_MINVAL, VAR_NEGVAL, VAR_CLIPVAL, VAR_COUNT };
// The position of a name is the index of its value in var_values, so the order must follow LutVar.
// The assertion below compares the lengths and does not notice two swapped names.
const char *const kLutVars[] = {"w", "h", "val", "maxval", "minval", "negval", "clipval", nullptr};
static_assert(sizeof kLutVars / sizeof kLutVars[0] == VAR_COUNT + 1);

struct LutContext {
  const AVClass *av_class;
  // Expression texts by component index; a null entry is read as "clipval".
  char *comp_text[4];
  DrawFormat draw;
  uint8_t luts[4][256];
  // Rewritten for each table entry during a build. gammaval reads the same array, so the limits
  // and clipval must be set before an expression is evaluated.
  double var_values[VAR_COUNT];
};
static_assert(offsetof(LutContext, av_class) == 0);

// gammaval(g): the clipped value on a power curve between minval and maxval.
double gammaval(void *opaque, double gamma) {
  // The opaque pointer is the context that build_luts passes to the evaluator. With limits 0 and
  // 255, clipval 51 and gamma 2 the result is 0.2 * 0.2 * 255 = 10.2, stored as 10. Because
  // clipval lies within the limits, the base of the power stays in 0..1.
  const double *v = static_cast<LutContext *>(opaque)->var_values;
  const double range = v[VAR_MAXVAL] - v[VAR_MINVAL];
  return std::pow((v[VAR_CLIPVAL] - v[VAR_MINVAL]) / range, gamma) * range + v[VAR_MINVAL];
}
const char *const kLutFuncNames[] = {"gammaval", nullptr};
const ExprUnaryFunc kLutFuncs[] = {gammaval, nullptr};

#define OFF(f) static_cast<int32_t>(offsetof(LutContext, f))
constexpr uint32_t kF = OPTF_VIDEO | OPTF_FILTERING;
// Several option names may share one slot: c0, y and r all write comp_text[0], so the one set last
// wins. The offset steps by the size of a pointer, matching the layout of the comp_text array.
#define COMP(name, index, help) \
  {name, help, OFF(comp_text) + (index) * static_cast<int32_t>(sizeof(char *)), OPT_STRING, {.str = "clipval"}, 0, 0, kF | OPTF_RUNTIME, nullptr}
const AVOption kLutOptions[] = {
    COMP("c0", 0, "set component #0 expression"), COMP("c1", 1, "set component #1 expression"),
    COMP("c2", 2, "set component #2 expression"), COMP("c3", 3, "set component #3 expression"),
    COMP("y", 0, "set Y expression"),             COMP("u", 1, "set U expression"),
    COMP("v", 2, "set V expression"),             COMP("r", 0, "set R expression"),
    COMP("g", 1, "set G expression"),             COMP("b", 2, "set B expression"),
    COMP("a", 3, "set A expression"),
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
// Same slots as kLutOptions without the r, g and b names.
const AVOption kLutyuvOptions[] = {
    COMP("c0", 0, "set component #0 expression"), COMP("c1", 1, "set component #1 expression"),
    COMP("c2", 2, "set component #2 expression"), COMP("c3", 3, "set component #3 expression"),
    COMP("y", 0, "set Y expression"),             COMP("u", 1, "set U expression"),
    COMP("v", 2, "set V expression"),             COMP("a", 3, "set A expression"),
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
// Same slots again, here without y, u and v.
const AVOption kLutrgbOptions[] = {
    COMP("c0", 0, "set component #0 expression"), COMP("c1", 1, "set component #1 expression"),
    COMP("c2", 2, "set component #2 expression"), COMP("c3", 3, "set component #3 expression"),
    COMP("r", 0, "set R expression"),             COMP("g", 1, "set G expression"),
    COMP("b", 2, "set B expression"),             COMP("a", 3, "set A expression"),
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef COMP
#undef OFF

const AVClass kLutClass = {.name = "lut", .item_name_fn = default_item_name, .options = kLutOptions,
                           .category = CAT_FILTER};
const AVClass kLutyuvClass = {.name = "lutyuv", .item_name_fn = default_item_name, .options = kLutyuvOptions,
                              .category = CAT_FILTER};
const AVClass kLutrgbClass = {.name = "lutrgb", .item_name_fn = default_item_name, .options = kLutrgbOptions,
                              .category = CAT_FILTER};

LutContext *lut_of(AVFilterInstance *instance) { return static_cast<LutContext *>(instance->priv); }

// Fills the tables from the expressions for an input of w x h.
int build_luts(AVFilterInstance *instance, int w, int h) {
  LutContext *s = lut_of(instance);
  double *v = s->var_values;
  // The frame size is constant over a build, so w and h are set once before the loops.
  v[VAR_W] = w;
  v[VAR_H] = h;
  // RGB and full-range formats use 0..255 for all components.
  const bool limited = !s->draw.rgb && !s->draw.full_range;
  // All four tables are filled even if the format has fewer components, so a bad expression for an
  // unused component still fails the build.
  for (int c = 0; c < 4; c++) {
    AVExpression *expr = nullptr;
    const char *text = s->comp_text[c] ? s->comp_text[c] : "clipval";
    int ret = expression_compile(
        &expr, text,
        {.const_names = kLutVars, .unary_names = kLutFuncNames, .unary_funcs = kLutFuncs, .log_ctx = instance});
    if (ret < 0) {
      log_message(instance, LOG_ERROR, "Error when parsing the expression '%s' for the component %d.\n", text, c);
      return ret;
    }
    // Limited-range Y'CbCr keeps luma to 16..235 and chroma to 16..240.
    const double lo = limited && c < 3 ? 16 : 0, hi = limited && c < 3 ? (c == 0 ? 235 : 240) : 255;
    // Alpha, component 3, has the limits 0 and 255 even in limited-range formats.
    v[VAR_MINVAL] = lo;
    v[VAR_MAXVAL] = hi;
    for (int i = 0; i < 256; i++) {
      v[VAR_VAL] = i;
      // val keeps the raw index while clipval is held inside the limits: limited luma at i = 5
      // sees val 5 and clipval 16.
      v[VAR_CLIPVAL] = i < lo ? lo : i > hi ? hi : i;
      // Mirrors clipval within the limits: for limited luma 16 becomes 235 - 16 + 16 = 235, and
      // 235 becomes 16.
      v[VAR_NEGVAL] = hi - v[VAR_CLIPVAL] + lo;
      const double r = expression_evaluate(expr, v, s);
      // NaN passes both range tests in clip_u8 and would reach lround, which has no defined result
      // for it. Infinities need no such check, as clip_u8 limits them.
      if (std::isnan(r)) {
        log_message(instance, LOG_ERROR, "Error when evaluating the expression '%s' for the value %d for the component %d.\n",
                    text, i, c);
        // The expression belongs to this pass of the loop and is released on the error path as
        // well as after the last entry.
        expression_release(&expr);
        return AVERR_INVAL;
      }
      s->luts[c][i] = clip_u8(r);
    }
    expression_release(&expr);
  }
  return 0;
}

// The layout has to come first, because build_luts reads its rgb and full_range flags to choose
// the limits.
int lut_config_input(AVFilterEdge *inlink) {
  AVFilterInstance *instance = inlink->destination;
  int ret = draw_init(&lut_of(instance)->draw, static_cast<AVPixFmt>(inlink->format));
  if (ret < 0) return ret;
  return build_luts(instance, inlink->width, inlink->height);
}

int lut_filter_frame(AVFilterEdge *inlink, AVFrame *frame) {
  LutContext *s = lut_of(inlink->destination);
  // The mask 0xF has a bit for each of the four tables, alpha included.
  return draw_lut_frame(inlink->destination, &s->draw, frame, s->luts, 0xF);
}

// Callback for runtime commands. The size is read from the input edge, so w and h have the values
// used at configuration, and the pixel layout set up then is kept.
int rebuild_luts(AVFilterInstance *instance) {
  const AVFilterEdge *inlink = instance->input_edges[0];
  return build_luts(instance, inlink->width, inlink->height);
}

int lut_process_command(AVFilterInstance *instance, const char *command, const char *argument, char *, int, int) {
  return draw_option_command(instance, command, argument, rebuild_luts);
}

// ---- eq ----

enum EqEval : int { EQ_EVAL_INIT = 0, EQ_EVAL_FRAME = 1 };

struct EqContext {
  const AVClass *av_class;
  double contrast;
  double brightness;
  double saturation;
  double gamma;
  double gamma_weight;
  DrawFormat draw;
  // Filled by build_eq_luts as luma, two equal chroma tables and alpha.
  uint8_t luts[4][256];
};
static_assert(offsetof(EqContext, av_class) == 0);

#define OFF(f) static_cast<int32_t>(offsetof(EqContext, f))
// All eq options carry the runtime flag, so eq_process_command has to rebuild the tables after a
// change.
constexpr uint32_t kR = kF | OPTF_RUNTIME;
const AVOption kEqOptions[] = {
    {"contrast", "set the contrast adjustment, negative values give a negative image", OFF(contrast), OPT_DOUBLE,
     {.dbl = 1.0}, -1000.0, 1000.0, kR, nullptr},
    {"brightness", "set the brightness adjustment", OFF(brightness), OPT_DOUBLE, {.dbl = 0.0}, -1.0, 1.0, kR,
     nullptr},
    {"saturation", "set the saturation adjustment", OFF(saturation), OPT_DOUBLE, {.dbl = 1.0}, 0.0, 3.0, kR,
     nullptr},
    {"gamma", "set the initial gamma value", OFF(gamma), OPT_DOUBLE, {.dbl = 1.0}, 0.1, 10.0, kR, nullptr},
    {"gamma_weight", "set the gamma weight which reduces the effect of gamma on bright areas", OFF(gamma_weight),
     OPT_DOUBLE, {.dbl = 1.0}, 0.0, 1.0, kR, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kEqClass = {.name = "eq", .item_name_fn = default_item_name, .options = kEqOptions,
                          .category = CAT_FILTER};

EqContext *eq_of(AVFilterInstance *instance) { return static_cast<EqContext *>(instance->priv); }

// Luma: x = (v/255 - 0.5) * contrast + 0.5 + brightness, then the weighted
// gamma curve (1 - w) x + w x^(1/gamma); chroma: 128 + (v - 128) * saturation.
void build_eq_luts(EqContext *s) {
  for (int i = 0; i < 256; i++) {
    // Contrast pivots around 0.5, so mid-grey stays put when it changes. With contrast 1 and
    // brightness 0.2, the value 100 moves up by 51 to 151.
    double x = (i / 255.0 - 0.5) * s->contrast + 0.5 + s->brightness;
    // The guard keeps negative values away from pow, which gives NaN for a negative base with a
    // fractional exponent; they go on to clip_u8 and become 0. For x = 0.25 and gamma 2 the curve
    // gives 0.5, and a weight of 0.5 mixes that to 0.375.
    if (x > 0) x = (1 - s->gamma_weight) * x + s->gamma_weight * std::pow(x, 1.0 / s->gamma);
    s->luts[0][i] = clip_u8(x * 255.0);
    // Distance from the neutral 128 is scaled: with saturation 2, 100 becomes 72 and 200 becomes
    // 272, limited to 255. Saturation 0 gives 128 throughout, which leaves a grey picture.
    s->luts[1][i] = s->luts[2][i] = clip_u8(128 + (i - 128) * s->saturation);
    // Alpha maps to itself.
    s->luts[3][i] = static_cast<uint8_t>(i);
  }
}

int eq_config_input(AVFilterEdge *inlink) {
  EqContext *s = eq_of(inlink->destination);
  int ret = draw_init(&s->draw, static_cast<AVPixFmt>(inlink->format));
  if (ret < 0) return ret;
  build_eq_luts(s);
  return 0;
}

int eq_filter_frame(AVFilterEdge *inlink, AVFrame *frame) {
  EqContext *s = eq_of(inlink->destination);
  // The mask 0x7 covers the luma and chroma tables; alpha is left out, and its table would change
  // nothing.
  return draw_lut_frame(inlink->destination, &s->draw, frame, s->luts, 0x7);
}

// The new value has to be stored in the context before the tables are built from it. A rejected
// command leaves the tables as they were.
int eq_process_command(AVFilterInstance *instance, const char *command, const char *argument, char *reply,
                       int reply_size, int flags) {
  int ret = instance_process_option_command(instance, command, argument, reply, reply_size, flags);
  if (ret >= 0) build_eq_luts(eq_of(instance));
  return ret;
}

// The frame callback passes on the input frame with no separate destination, so the port asks for
// a writable one.
const AVFilterPort kLutInput[] = {
    {"default", MEDIA_KIND_VIDEO, PORT_NEEDS_WRITABLE, {nullptr}, lut_filter_frame, nullptr, lut_config_input},
};
const AVFilterPort kEqInput[] = {
    {"default", MEDIA_KIND_VIDEO, PORT_NEEDS_WRITABLE, {nullptr}, eq_filter_frame, nullptr, eq_config_input},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

// None of the frame callbacks tests for a disabled filter, so the generic timeline mode is chosen,
// in contrast to a filter that handles it itself.
constexpr int kLutFlags = FILTER_SLICE_THREADS | FILTER_TIMELINE_GENERIC;

}  // namespace

const AVFilter filter_def_lut = {
    .name = "lut",
    .description = "Compute and apply a lookup table to the RGB/YUV input video.",
    .inputs = kLutInput,
    .outputs = kOutput,
    .private_class = &kLutClass,
    .flags = kLutFlags,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .formats = {.query = draw_query_formats},
    .private_size = sizeof(LutContext),
    .process_command = lut_process_command,
};

// Differs from lut in its option names and in offering YUV formats; contexts and callbacks are the
// same, so a change to them affects all three filters.
const AVFilter filter_def_lutyuv = {
    .name = "lutyuv",
    .description = "Compute and apply a lookup table to the YUV input video.",
    .inputs = kLutInput,
    .outputs = kOutput,
    .private_class = &kLutyuvClass,
    .flags = kLutFlags,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .formats = {.query = query_yuv},
    .private_size = sizeof(LutContext),
    .process_command = lut_process_command,
};

const AVFilter filter_def_lutrgb = {
    .name = "lutrgb",
    .description = "Compute and apply a lookup table to the RGB input video.",
    .inputs = kLutInput,
    .outputs = kOutput,
    .private_class = &kLutrgbClass,
    .flags = kLutFlags,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .formats = {.query = query_rgb},
    .private_size = sizeof(LutContext),
    .process_command = lut_process_command,
};

// Uses the YUV list because its tables treat component 0 as luma and 1 and 2 as chroma centred on
// 128.
const AVFilter filter_def_eq = {
    .name = "eq",
    .description = "Adjust brightness, contrast, gamma, and saturation.",
    .inputs = kEqInput,
    .outputs = kOutput,
    .private_class = &kEqClass,
    .flags = kLutFlags,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .formats = {.query = query_yuv},
    .private_size = sizeof(EqContext),
    .process_command = eq_process_command,
};
