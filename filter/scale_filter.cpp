// "scale": picture size, pixel format, range and colour matrix conversion
// through the image scaler. Negotiation inserts it wherever two video
// filters cannot agree on a format.
#include <cfloat>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "filter/convfilters.h"
#include "filter/graph/formats.h"
#include "filter/graph/internal.h"
#include "scale/scaler.h"
#include "util/expr.h"
#include "util/frame.h"
#include "util/imgutils.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/parse.h"
#include "util/pixfmt.h"

namespace {

// Variables of the size expressions, in the order of kVarNames.
enum ScaleVar : int {
  // Names that come in pairs, such as in_w and iw, have separate slots, so code that fills or
  // tests one must handle both. Keep the main_* block contiguous from VAR_MAIN_W to VAR_MAIN_POS,
  // because check_exprs and fill_vars loop over that span. VAR_COUNT must stay last since it sizes
  // the value and usage arrays.
  VAR_IN_W, VAR_IW, VAR_IN_H, VAR_IH, VAR_OUT_W, VAR_OW, VAR_OUT_H, VAR_OH, VAR_A, VAR_SAR, VAR_DAR,
  VAR_HSUB, VAR_VSUB, VAR_OHSUB, VAR_OVSUB, VAR_N, VAR_T, VAR_POS,
  VAR_MAIN_W, VAR_MAIN_H, VAR_MAIN_A, VAR_MAIN_SAR, VAR_MAIN_DAR, VAR_MDAR, VAR_MAIN_HSUB, VAR_MAIN_VSUB,
  VAR_MAIN_N, VAR_MAIN_T, VAR_MAIN_POS,
  VAR_COUNT
};

// The position of a name is the index of its value in var_values, so a new variable needs an entry
// at the same place here and in ScaleVar. The list ends with a null pointer.
const char *const kVarNames[] = {
    "in_w",   "iw",     "in_h",     "ih",       "out_w",    "ow",   "out_h",     "oh",        "a",      "sar",
    "dar",    "hsub",   "vsub",     "ohsub",    "ovsub",    "n",    "t",         "pos",       "main_w", "main_h",
    "main_a", "main_sar", "main_dar", "mdar",   "main_hsub", "main_vsub", "main_n", "main_t", "main_pos", nullptr,
};
// The extra element is the terminating null pointer. This catches a missing or surplus name, but
// not two names in the wrong order.
static_assert(sizeof kVarNames / sizeof kVarNames[0] == VAR_COUNT + 1);

// With EVAL_INIT the size is recomputed when the input properties change or a command arrives;
// with EVAL_FRAME it is recomputed for each incoming frame.
enum EvalMode : int { EVAL_INIT = 0, EVAL_FRAME = 1 };
// One below -512, so it marks a position nobody set without taking a value from the rest of the
// option range, which ends at 512.
constexpr int kChrPosUnset = -513;

// What the scaler contexts were built for; equal setups reuse them.
struct ScaleSetup {
  // The defaulted comparison covers all six members. A property that is fixed when a scaler
  // context is built and can differ between two calls of configure belongs here, or a stale
  // context would be reused. Matrices and ranges are left out because set_color_details updates
  // them on existing contexts for each scaled frame.
  int in_w, in_h, in_fmt;
  int out_w, out_h, out_fmt;  // out_fmt is what the scaler writes (bgr8 for pal8)
  bool operator==(const ScaleSetup &) const = default;
};

// State of one filter instance. The option fields are written through their offsets in
// kScaleOptions, configure derives the size and the scaler contexts from them, and
// scale_filter_frame uses the result.
struct ScaleContext {
  const AVClass *av_class;
  // make_context copies these options into each context it builds; the template itself never
  // scales a picture.
  ScalerContext *sws_opts;   // option template, reachable as a child
  // Null after a successful configure means that no conversion is needed and frames pass through
  // untouched.
  ScalerContext *sws;        // whole frame
  // Either both are set or both are null, since configure builds them as a pair and free_contexts
  // drops them together.
  ScalerContext *isws[2];    // top and bottom field
  bool have_setup;           // sws/isws were built for setup
  ScaleSetup setup;

  // Options.
  char *w_expr, *h_expr, *size_str, *flags_str;
  // 1 scales by fields, 0 scales whole frames, and -1 follows the interlaced flag of each frame.
  int interlaced;
  char *in_color_matrix, *out_color_matrix;
  int in_range, out_range;
  int in_h_chr_pos, in_v_chr_pos, out_h_chr_pos, out_v_chr_pos;
  int force_original_aspect_ratio;
  int force_divisible_by;
  // DBL_MAX stands for "not set" and leaves the value in the template alone.
  double param[2];
  int eval_mode;

  // Compiled forms of w_expr and h_expr. set_expr replaces text and compiled form together, so the
  // two stay in step.
  AVExpression *w_pexpr, *h_pexpr;
  // Written in stages: scale_filter_frame sets n, t and pos in frame mode, fill_vars sets the
  // input properties, and eval_dimensions sets the output size while it evaluates.
  double var_values[VAR_COUNT];
  int w, h;  // evaluated output size

  // The input the current configuration was made for.
  int cfg_w, cfg_h, cfg_fmt;
  // Together with the size and format above, this lets scale_filter_frame spot a changed input and
  // lets a command repeat the configuration without a frame at hand.
  AVFraction cfg_sar;
  // Kept apart from the cfg_ fields because the link carries no range here: scale_config_output
  // resets it to unspecified and frames then supply the real value.
  int in_frame_range;  // colour range of the last frame
  int input_is_pal, output_is_pal;
  // Cleared when a frame cannot be configured, which makes the next frame try again even if its
  // properties look unchanged.
  int configured;
};
// Generic AVClass code finds the class through the first pointer of an object, so this member must
// not move.
static_assert(offsetof(ScaleContext, av_class) == 0);

#define OFF(f) static_cast<int32_t>(offsetof(ScaleContext, f))
constexpr uint32_t kF = OPTF_VIDEO | OPTF_FILTERING;
// Width and height carry the runtime flag, matching the commands that scale_process_command
// accepts.
constexpr uint32_t kFR = kF | OPTF_RUNTIME;

// The unit string "range" ties these names to in_range and out_range, so a user can write "full"
// in place of the number.
constexpr AVOption range_const(const char *name, const char *help, int value) {
  return AVOption{name, help, 0, OPT_CONST, {.i64 = value}, 0, 0, kF, "range"};
}
// The matrix options are strings, so the constant's value is its own name; yuv_table later looks
// for that text.
constexpr AVOption matrix_const(const char *name, const char *help) {
  return AVOption{name, help, 0, OPT_CONST, {.str = name}, 0, 0, kF, "color"};
}

// Long and short names such as "width" and "w" share one offset and therefore set the same field.
// The two matrix defaults differ on purpose: "auto" for the input takes the matrix from the frame,
// while a null output matrix reuses the input's and does not by itself force a conversion in
// configure.
const AVOption kScaleOptions[] = {
    {"w", "Output video width", OFF(w_expr), OPT_STRING, {.str = nullptr}, 0, 0, kFR, nullptr},
    {"width", "Output video width", OFF(w_expr), OPT_STRING, {.str = nullptr}, 0, 0, kFR, nullptr},
    {"h", "Output video height", OFF(h_expr), OPT_STRING, {.str = nullptr}, 0, 0, kFR, nullptr},
    {"height", "Output video height", OFF(h_expr), OPT_STRING, {.str = nullptr}, 0, 0, kFR, nullptr},
    {"flags", "Flags to pass to the image scaler", OFF(flags_str), OPT_STRING, {.str = ""}, 0, 0, kF, nullptr},
    {"interl", "set interlacing", OFF(interlaced), OPT_BOOLEAN, {.i64 = 0}, -1, 1, kF, nullptr},
    {"size", "set video size", OFF(size_str), OPT_STRING, {.str = nullptr}, 0, 0, kF, nullptr},
    {"s", "set video size", OFF(size_str), OPT_STRING, {.str = nullptr}, 0, 0, kF, nullptr},
    {"in_color_matrix", "set input YCbCr type", OFF(in_color_matrix), OPT_STRING, {.str = "auto"}, 0, 0, kF,
     "color"},
    {"out_color_matrix", "set output YCbCr type", OFF(out_color_matrix), OPT_STRING, {.str = nullptr}, 0, 0, kF,
     "color"},
    matrix_const("auto", nullptr),
    matrix_const("bt601", nullptr),
    matrix_const("bt470", nullptr),
    matrix_const("smpte170m", nullptr),
    matrix_const("bt709", nullptr),
    matrix_const("fcc", nullptr),
    matrix_const("smpte240m", nullptr),
    matrix_const("bt2020", nullptr),
    {"in_range", "set input color range", OFF(in_range), OPT_INT, {.i64 = COLOR_RANGE_UNSPECIFIED}, 0, 2, kF,
     "range"},
    {"out_range", "set output color range", OFF(out_range), OPT_INT, {.i64 = COLOR_RANGE_UNSPECIFIED}, 0, 2, kF,
     "range"},
    range_const("auto", "keep the same color range", COLOR_RANGE_UNSPECIFIED),
    range_const("unknown", nullptr, COLOR_RANGE_UNSPECIFIED),
    range_const("full", "full range", COLOR_RANGE_FULL),
    range_const("limited", "limited range", COLOR_RANGE_LIMITED),
    range_const("jpeg", "full range", COLOR_RANGE_FULL),
    range_const("mpeg", "limited range", COLOR_RANGE_LIMITED),
    range_const("tv", "limited range", COLOR_RANGE_LIMITED),
    range_const("pc", "full range", COLOR_RANGE_FULL),
    {"in_v_chr_pos", "input vertical chroma position in luma grid/256", OFF(in_v_chr_pos), OPT_INT,
     {.i64 = kChrPosUnset}, -513, 512, kF, nullptr},
    {"in_h_chr_pos", "input horizontal chroma position in luma grid/256", OFF(in_h_chr_pos), OPT_INT,
     {.i64 = kChrPosUnset}, -513, 512, kF, nullptr},
    {"out_v_chr_pos", "output vertical chroma position in luma grid/256", OFF(out_v_chr_pos), OPT_INT,
     {.i64 = kChrPosUnset}, -513, 512, kF, nullptr},
    {"out_h_chr_pos", "output horizontal chroma position in luma grid/256", OFF(out_h_chr_pos), OPT_INT,
     {.i64 = kChrPosUnset}, -513, 512, kF, nullptr},
    {"force_original_aspect_ratio", "decrease or increase w/h if necessary to keep the original AR",
     OFF(force_original_aspect_ratio), OPT_INT, {.i64 = 0}, 0, 2, kF, "force_oar"},
    {"disable", nullptr, 0, OPT_CONST, {.i64 = 0}, 0, 0, kF, "force_oar"},
    {"decrease", nullptr, 0, OPT_CONST, {.i64 = 1}, 0, 0, kF, "force_oar"},
    {"increase", nullptr, 0, OPT_CONST, {.i64 = 2}, 0, 0, kF, "force_oar"},
    {"force_divisible_by", "enforce that the output resolution is divisible by a defined integer when "
     "force_original_aspect_ratio is used", OFF(force_divisible_by), OPT_INT, {.i64 = 1}, 1, 256, kF, nullptr},
    {"param0", "Scaler param 0", OFF(param[0]), OPT_DOUBLE, {.dbl = DBL_MAX}, -DBL_MAX, DBL_MAX, kF, nullptr},
    {"param1", "Scaler param 1", OFF(param[1]), OPT_DOUBLE, {.dbl = DBL_MAX}, -DBL_MAX, DBL_MAX, kF, nullptr},
    {"eval", "specify when to evaluate expressions", OFF(eval_mode), OPT_INT, {.i64 = EVAL_INIT}, 0, 1, kF,
     "eval"},
    {"init", "eval expressions once during initialization", 0, OPT_CONST, {.i64 = EVAL_INIT}, 0, 0, kF, "eval"},
    {"frame", "eval expressions during initialization and per-frame", 0, OPT_CONST, {.i64 = EVAL_FRAME}, 0, 0,
     kF, "eval"},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

// The scaler's options are reachable through the filter.
void *scale_child_next(void *ctx, void *prev) {
  // There is a single child, so the walk ends as soon as a previous child is passed in, or at once
  // if the template was not allocated.
  auto *c = static_cast<ScaleContext *>(ctx);
  return !prev && c->sws_opts ? c->sws_opts : nullptr;
}

// Lists the child class without needing an instance. The iterator serves as a mere flag: null on
// the first call, then set to a non-null marker that ends the walk on the second.
const AVClass *scale_child_class(void **iterator) {
  if (*iterator) return nullptr;
  *iterator = reinterpret_cast<void *>(uintptr_t{1});
  return scaler_get_class();
}

// Links the option table and both child callbacks, which is how scaler options can be found and
// set through this filter.
const AVClass kScaleClass = {
    .name = "scale(2ref)",
    .item_name_fn = default_item_name,
    .options = kScaleOptions,
    .category = CAT_FILTER,
    .child_next_fn = scale_child_next,
    .child_class_fn = scale_child_class,
};

ScaleContext *ctx_of(AVFilterInstance *instance) { return static_cast<ScaleContext *>(instance->priv); }

// Returns the filter to its unbuilt state. Clearing have_setup matters: otherwise configure could
// find an equal setup and keep using null contexts.
void free_contexts(ScaleContext *c) {
  scaler_free(&c->sws);
  scaler_free(&c->isws[0]);
  scaler_free(&c->isws[1]);
  c->have_setup = false;
}

// ---- Expressions ----

// Checks the variable uses of both expressions.
int check_exprs(AVFilterInstance *instance) {
  // Works on the pair of expressions currently stored in the context. Either may still be null, as
  // during scale_init when the width is compiled before the height; a missing one counts as using
  // no variables.
  ScaleContext *c = ctx_of(instance);
  uint32_t vars_w[VAR_COUNT] = {}, vars_h[VAR_COUNT] = {};
  if (c->w_pexpr && expression_count_constants(c->w_pexpr, vars_w, VAR_COUNT) < 0) return AVERR_INVAL;
  if (c->h_pexpr && expression_count_constants(c->h_pexpr, vars_h, VAR_COUNT) < 0) return AVERR_INVAL;
  // A width that depends on itself has no defined value at the time it is evaluated, because
  // fill_vars starts the output variables as NaN.
  if (vars_w[VAR_OUT_W] || vars_w[VAR_OW]) {
    log_message(instance, LOG_ERROR, "Width expression cannot be self-referencing: '%s'.\n", c->w_expr);
    return AVERR_INVAL;
  }
  if (vars_h[VAR_OUT_H] || vars_h[VAR_OH]) {
    log_message(instance, LOG_ERROR, "Height expression cannot be self-referencing: '%s'.\n", c->h_expr);
    return AVERR_INVAL;
  }
  // This is a warning and not an error, so the pair is accepted here; eval_dimensions still
  // refuses it if the height comes out as NaN.
  if ((vars_w[VAR_OUT_H] || vars_w[VAR_OH]) && (vars_h[VAR_OUT_W] || vars_h[VAR_OW]))
    log_message(instance, LOG_WARNING, "Circular references detected for width '%s' and height '%s' - possibly invalid.\n",
                c->w_expr, c->h_expr);
  // fill_vars sets this block to NaN, so an expression using it could not give a usable size.
  // Refusing it here yields a clear message at setup.
  for (int v = VAR_MAIN_W; v <= VAR_MAIN_POS; v++) {
    if (vars_w[v] || vars_h[v]) {
      log_message(instance, LOG_ERROR, "Expressions with scale2ref variables are not valid in scale filter.\n");
      return AVERR_INVAL;
    }
  }
  // In init mode fill_vars sets n, t and pos to NaN, since the size is not tied to a particular
  // frame. Frame mode fills them before each evaluation.
  if (c->eval_mode == EVAL_INIT) {
    const int frame_vars[] = {VAR_N, VAR_T, VAR_POS, VAR_MAIN_N, VAR_MAIN_T, VAR_MAIN_POS};
    for (int v : frame_vars) {
      if (vars_w[v] || vars_h[v]) {
        log_message(instance, LOG_ERROR,
                    "Expressions with frame variables 'n', 't', 'pos' are not valid in init eval_mode.\n");
        return AVERR_INVAL;
      }
    }
  }
  return 0;
}

// Replaces one expression (width when is_width); on failure the previous
// text and expression stay.
int set_expr(AVFilterInstance *instance, bool is_width, const char *text) {
  // Also used by scale_process_command, so a bad expression sent at run time must leave the
  // working one usable.
  ScaleContext *c = ctx_of(instance);
  char **str = is_width ? &c->w_expr : &c->h_expr;
  AVExpression **pexpr = is_width ? &c->w_pexpr : &c->h_pexpr;
  char *new_text = mem_strdup(text);
  if (!new_text) return AVERR_NOMEM;
  AVExpression *parsed = nullptr;
  int ret = expression_compile(&parsed, new_text, {.const_names = kVarNames, .log_ctx = instance});
  if (ret < 0) {
    log_message(instance, LOG_ERROR, "Cannot parse expression for %s: '%s'\n", is_width ? "width" : "height",
                new_text);
    mem_free(new_text);
    return AVERR_INVAL;
  }
  // check_exprs reads the expressions from the context, so the new pair is installed first and the
  // old one kept aside. It is released only after the check passes; on failure both pointers are
  // put back.
  char *old_text = *str;
  AVExpression *old_expr = *pexpr;
  *str = new_text;
  *pexpr = parsed;
  ret = check_exprs(instance);
  if (ret < 0) {
    *str = old_text;
    *pexpr = old_expr;
    mem_free(new_text);
    expression_release(&parsed);
    return ret;
  }
  mem_free(old_text);
  expression_release(&old_expr);
  return 0;
}

// ---- Initialisation ----

int scale_preinit(AVFilterInstance *instance) {
  // Runs ahead of scale_init, which copies the filter's own scaler settings into this template.
  ScaleContext *c = ctx_of(instance);
  // Allocated before option parsing so that its options can be set.
  c->sws_opts = scaler_alloc();
  if (!c->sws_opts) return AVERR_NOMEM;
  // 0 = follow the filter's thread count unless an option says otherwise.
  c->sws_opts->threads = 0;
  return 0;
}

int scale_init(AVFilterInstance *instance) {
  ScaleContext *c = ctx_of(instance);
  // Allocates the template here if it does not exist yet, since the rest of the function writes to
  // it.
  if (!c->sws_opts && !(c->sws_opts = scaler_alloc())) return AVERR_NOMEM;
  // Must come before the lone-width case below, which itself moves the width text into size_str.
  if (c->size_str && (c->w_expr || c->h_expr)) {
    log_message(instance, LOG_ERROR, "Size and width/height expressions cannot be set at the same time.\n");
    return AVERR_INVAL;
  }
  if (c->w_expr && !c->h_expr) {
    // A lone first argument is a size: "scale=hd720".
    c->size_str = c->w_expr;
    // Ownership of the string moved to size_str; leaving it here too would have the same memory
    // freed twice.
    c->w_expr = nullptr;
  }
  // A size is turned into two constant expressions, so later code handles one form only. For
  // 1280x720 the texts become "1280" and "720".
  if (c->size_str) {
    int w = 0, h = 0;
    if (parse_image_size(c->size_str, &w, &h) < 0) {
      log_message(instance, LOG_ERROR, "Invalid size '%s'\n", c->size_str);
      return AVERR_INVAL;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d", w);
    mem_free(c->w_expr);
    if (!(c->w_expr = mem_strdup(buf))) return AVERR_NOMEM;
    std::snprintf(buf, sizeof buf, "%d", h);
    mem_free(c->h_expr);
    if (!(c->h_expr = mem_strdup(buf))) return AVERR_NOMEM;
  }
  // With nothing given, the output keeps the input size, and the filter then acts as a pure format
  // or colour converter.
  if (!c->w_expr && !(c->w_expr = mem_strdup("iw"))) return AVERR_NOMEM;
  if (!c->h_expr && !(c->h_expr = mem_strdup("ih"))) return AVERR_NOMEM;

  // set_expr takes a copy, so hand it a copy of the current text.
  for (int i = 0; i < 2; i++) {
    // set_expr frees the stored text once the new one is accepted. The width goes first, so its
    // check runs without a height; the second pass checks both together, including circular use.
    char *text = mem_strdup(i == 0 ? c->w_expr : c->h_expr);
    if (!text) return AVERR_NOMEM;
    int ret = set_expr(instance, i == 0, text);
    mem_free(text);
    if (ret < 0) return ret;
  }

  log_message(instance, LOG_VERBOSE, "w:%s h:%s flags:'%s' interl:%d\n", c->w_expr, c->h_expr,
              c->flags_str ? c->flags_str : "", c->interlaced);

  int ret;
  // Flags go into the template before any context exists, since make_context copies the options at
  // build time.
  if (c->flags_str && *c->flags_str && (ret = option_set(c->sws_opts, "sws_flags", c->flags_str, 0)) < 0)
    return ret;
  for (int i = 0; i < 2; i++)
    if (c->param[i] != DBL_MAX) c->sws_opts->param[i] = c->param[i];
  // A zero left from scale_preinit means that no option chose a number, so the filter's own count
  // applies. An explicit value is kept.
  if (c->sws_opts->threads == 0) c->sws_opts->threads = instance_thread_count(instance);
  c->in_frame_range = COLOR_RANGE_UNSPECIFIED;
  return 0;
}

void scale_uninit(AVFilterInstance *instance) {
  ScaleContext *c = ctx_of(instance);
  free_contexts(c);
  scaler_free(&c->sws_opts);
  expression_release(&c->w_pexpr);
  expression_release(&c->h_pexpr);
}

// ---- Formats ----

int scale_query(AVFilterInstance *instance) {
  // Walks all known pixel formats and builds separate input and output lists, because the scaler
  // can read formats it cannot write and the reverse. A format it can only swap between byte
  // orders is put in both.
  FormatList *in = list_make_formats(nullptr, 0);
  FormatList *out = list_make_formats(nullptr, 0);
  auto fail = [&](int ret) {
    list_free_formats(&in);
    list_free_formats(&out);
    return ret;
  };
  if (!in || !out) return fail(AVERR_NOMEM);
  for (const PixelFormatInfo *d = pixfmt_info_next(nullptr); d; d = pixfmt_info_next(d)) {
    const AVPixFmt f = pixfmt_of_info(d);
    const bool swap = scaler_supported_endianness_conversion(f) != 0;
    if ((scaler_supported_input(f) || swap) && list_add_format(&in, f) < 0) return fail(AVERR_NOMEM);
    // PAL8 is offered although the scaler is not asked to write it: configure makes it write BGR8
    // and scale_filter_frame attaches a matching palette.
    if ((scaler_supported_output(f) || f == PIXFMT_PAL8 || swap) && list_add_format(&out, f) < 0)
      return fail(AVERR_NOMEM);
  }
  // Once a list is handed to its edge the local pointer is cleared, so fail() releases just the
  // list that has not been handed over.
  int ret = list_ref(in, &instance->input_edges[0]->out_config.formats);
  in = nullptr;
  if (ret < 0) return fail(ret);
  ret = list_ref(out, &instance->output_edges[0]->in_config.formats);
  out = nullptr;
  return ret;
}

// ---- Output configuration ----

bool is_yuv420_planar(int fmt) {
  // Accepts chroma halved in both directions with the two chroma components in separate planes.
  // The plane test excludes layouts that interleave them, and asking for at least three components
  // lets a variant with alpha through.
  const PixelFormatInfo *d = pixfmt_info(static_cast<AVPixFmt>(fmt));
  return d && !(d->flags & (PF_RGB | PF_PAL | PF_HWACCEL | PF_BAYER)) && (d->flags & PF_PLANAR) &&
         d->nb_components >= 3 && d->log2_chroma_w == 1 && d->log2_chroma_h == 1 &&
         d->comp[1].plane != d->comp[2].plane;
}

// Fills the variables from an input of the given properties.
void fill_vars(ScaleContext *c, int in_w, int in_h, int in_fmt, AVFraction sar, int out_fmt) {
  // Must run before eval_dimensions, which relies on the output variables starting as NaN.
  const PixelFormatInfo *in_desc = pixfmt_info(static_cast<AVPixFmt>(in_fmt));
  const PixelFormatInfo *out_desc = pixfmt_info(static_cast<AVPixFmt>(out_fmt));
  double *v = c->var_values;
  v[VAR_IN_W] = v[VAR_IW] = in_w;
  v[VAR_IN_H] = v[VAR_IH] = in_h;
  v[VAR_OUT_W] = v[VAR_OW] = NAN;
  v[VAR_OUT_H] = v[VAR_OH] = NAN;
  v[VAR_A] = static_cast<double>(in_w) / in_h;
  // An unknown sample aspect has numerator 0 and counts as square. For 720x576 with 16/15, a is
  // 1.25, sar about 1.067 and dar about 1.333.
  v[VAR_SAR] = sar.numerator ? static_cast<double>(sar.numerator) / sar.denominator : 1.0;
  v[VAR_DAR] = v[VAR_A] * v[VAR_SAR];
  // The descriptor holds a shift and expressions see the factor: a shift of 1 gives hsub 2. An
  // unknown format falls back to 1.
  v[VAR_HSUB] = in_desc ? 1 << in_desc->log2_chroma_w : 1;
  v[VAR_VSUB] = in_desc ? 1 << in_desc->log2_chroma_h : 1;
  v[VAR_OHSUB] = out_desc ? 1 << out_desc->log2_chroma_w : 1;
  v[VAR_OVSUB] = out_desc ? 1 << out_desc->log2_chroma_h : 1;
  // In frame mode these were already set by scale_filter_frame and must survive this call.
  if (c->eval_mode != EVAL_FRAME) v[VAR_N] = v[VAR_T] = v[VAR_POS] = NAN;
  for (int i = VAR_MAIN_W; i <= VAR_MAIN_POS; i++) v[i] = NAN;
}

// One evaluation: NaN and values no picture size can have are refused.
int eval_one(AVFilterInstance *instance, AVExpression *expr, const char *text, bool nan_ok, double *out) {
  ScaleContext *c = ctx_of(instance);
  // The result is truncated toward zero, so 853.3 gives 853 and 0.5 gives 0, which the caller then
  // reads as "use the input size". Negative results pass, because eval_dimensions gives them a
  // meaning of their own.
  const double res = expression_evaluate(expr, c->var_values, nullptr);
  if (std::isnan(res)) {
    if (nan_ok) {
      *out = NAN;
      return 0;
    }
  } else if (res > -INT_MAX && res < INT_MAX) {
    *out = static_cast<double>(static_cast<int>(res));
    return 0;
  }
  log_message(instance, LOG_ERROR, "Error when evaluating the expression '%s'.\n", text);
  return AVERR_INVAL;
}

// Evaluates and adjusts the output size into *w, *h.
int eval_dimensions(AVFilterInstance *instance, int in_w, int in_h, int *out_w, int *out_h) {
  // The width is evaluated twice because either side may refer to the other. With w "oh*2" and h
  // "ih/2" on a 1080-line input, the first width is NaN, the height becomes 540, and the second
  // width is 1080. The height must be a real number after the first pass.
  ScaleContext *c = ctx_of(instance);
  double *v = c->var_values;
  double res;
  // The first width may still need the height (NaN then).
  int ret = eval_one(instance, c->w_pexpr, c->w_expr, true, &res);
  if (ret < 0) return ret;
  v[VAR_OUT_W] = v[VAR_OW] = res == 0 ? in_w : res;
  if ((ret = eval_one(instance, c->h_pexpr, c->h_expr, false, &res)) < 0) return ret;
  v[VAR_OUT_H] = v[VAR_OH] = res == 0 ? in_h : res;
  const int64_t eval_h = static_cast<int64_t>(v[VAR_OUT_H]);
  if ((ret = eval_one(instance, c->w_pexpr, c->w_expr, false, &res)) < 0) return ret;
  v[VAR_OUT_W] = v[VAR_OW] = res == 0 ? in_w : res;
  int64_t w = static_cast<int64_t>(v[VAR_OUT_W]);
  int64_t h = eval_h;

  // A value below -1 asks for a derived size that is a multiple of its magnitude: -2 gives factor
  // 2, while -1 and ordinary sizes give 1.
  const int64_t factor_w = w < -1 ? -w : 1;
  const int64_t factor_h = h < -1 ? -h : 1;
  // With both sides left open there is nothing to derive from, so the input size is taken as it is
  // and the factors have no effect.
  if (w < 0 && h < 0) {
    w = in_w;
    h = in_h;
  }
  // Keeps the input's shape. For 1920x1080 input with w -2 and h 360, this scales 360 by 1920/2160
  // to 320 and multiplies by 2, giving 640. Dividing by the factor first and multiplying last is
  // what makes the result a multiple.
  if (w < 0) w = scale_value(h, in_w, in_h * factor_w) * factor_w;
  if (h < 0) h = scale_value(w, in_h, in_w * factor_h) * factor_h;
  // Treats the requested size as a box. Both candidates are computed from the unmodified w and h
  // before either is changed. A 640x480 input with a 960x960 box gives candidates 1280 and 720, so
  // "decrease" yields 960x720 and "increase" 1280x960.
  if (c->force_original_aspect_ratio) {
    const int64_t d = c->force_divisible_by;
    const int64_t tmp_w = scale_value(h, in_w, in_h * d) * d;
    const int64_t tmp_h = scale_value(w, in_h, in_w * d) * d;
    if (c->force_original_aspect_ratio == 1) {
      w = tmp_w < w ? tmp_w : w;
      h = tmp_h < h ? tmp_h : h;
      // The side taken from the request may not be a multiple yet. Rounding down keeps the result
      // inside the box: with 16, a width of 1000 becomes 992.
      if (d > 1) {
        w = w / d * d;
        h = h / d * d;
      }
    } else {
      w = tmp_w > w ? tmp_w : w;
      h = tmp_h > h ? tmp_h : h;
      // Rounds up here so that the result still covers the box: with 16, a width of 1000 becomes
      // 1008.
      if (d > 1) {
        w = (w + d - 1) / d * d;
        h = (h + d - 1) / d * d;
      }
    }
  }
  // Rounding to a multiple can reach 0 (or leave the int range): no
  // picture has such a size.
  if (w <= 0 || h <= 0 || w > INT_MAX || h > INT_MAX ||
      image_check_size(static_cast<unsigned>(w), static_cast<unsigned>(h), 0, instance) < 0) {
    log_message(instance, LOG_ERROR, "Invalid output size %" PRId64 "x%" PRId64 ".\n", w, h);
    return AVERR_INVAL;
  }
  *out_w = static_cast<int>(w);
  *out_h = static_cast<int>(h);
  return 0;
}

// A scaler context for one of: the frame (field -1), the top (0) or bottom
// (1) field.
int make_context(AVFilterInstance *instance, const ScaleSetup &s, int field, ScalerContext **result) {
  // The caller owns the context stored in *result, which is written only on success. Template
  // options are copied first and the per-setup values are then laid over them, so size and format
  // always come from the setup.
  ScaleContext *c = ctx_of(instance);
  ScalerContext *sws = scaler_alloc();
  if (!sws) return AVERR_NOMEM;
  int ret = option_copy_all(sws, c->sws_opts);
  if (ret < 0) {
    scaler_free(&sws);
    return ret;
  }
  // A field has half the lines, so 1080 becomes 540. An odd height drops its last line here, which
  // is why scale_filter_frame uses fields only for even heights.
  const int shift = field >= 0 ? 1 : 0;
  sws->src_w = s.in_w;
  sws->src_h = s.in_h >> shift;
  sws->src_format = s.in_fmt;
  sws->dst_w = s.out_w;
  sws->dst_h = s.out_h >> shift;
  sws->dst_format = s.out_fmt;
  // An unspecified range leaves what the template copy brought along, instead of forcing limited
  // range.
  if (c->in_range != COLOR_RANGE_UNSPECIFIED) sws->src_range = c->in_range == COLOR_RANGE_FULL;
  if (c->out_range != COLOR_RANGE_UNSPECIFIED) sws->dst_range = c->out_range == COLOR_RANGE_FULL;
  sws->src_h_chr_pos = c->in_h_chr_pos;
  sws->dst_h_chr_pos = c->out_h_chr_pos;
  // MPEG-2 chroma siting by convention; each field sits half a line apart.
  const int v_pos = field < 0 ? 128 : field == 0 ? 64 : 192;
  // Units are 1/256 of a luma line, so 128 lies halfway between two lines. The default replaces an
  // unset position for planar 4:2:0 only; an explicit option wins, and for other formats the
  // option value is handed on unchanged.
  sws->src_v_chr_pos = c->in_v_chr_pos == kChrPosUnset && is_yuv420_planar(s.in_fmt) ? v_pos : c->in_v_chr_pos;
  sws->dst_v_chr_pos = c->out_v_chr_pos == kChrPosUnset && is_yuv420_planar(s.out_fmt) ? v_pos : c->out_v_chr_pos;
  if ((ret = scaler_init(sws, nullptr, nullptr)) < 0) {
    scaler_free(&sws);
    return ret;
  }
  *result = sws;
  return 0;
}

// Configures the output for an input of the given properties. On failure
// the previous configuration stays in place.
int configure(AVFilterInstance *instance, int in_w, int in_h, int in_fmt, AVFraction in_sar) {
  // Shared by link setup, changed frames and commands. Everything that can fail comes first; the
  // stored configuration, the link and the live contexts change only after that.
  ScaleContext *c = ctx_of(instance);
  AVFilterEdge *outlink = instance->output_edges[0];
  const int out_fmt = outlink->format;
  fill_vars(c, in_w, in_h, in_fmt, in_sar, out_fmt);
  int w = 0, h = 0;
  int ret = eval_dimensions(instance, in_w, in_h, &w, &h);
  if (ret < 0) return ret;

  const PixelFormatInfo *in_desc = pixfmt_info(static_cast<AVPixFmt>(in_fmt));
  const PixelFormatInfo *out_desc = pixfmt_info(static_cast<AVPixFmt>(out_fmt));
  if (!in_desc || !out_desc) return AVERR_INVAL;
  const bool out_pal = out_fmt == PIXFMT_PAL8;
  ScaleSetup setup{in_w, in_h, in_fmt, w, h, out_pal ? PIXFMT_BGR8 : out_fmt};

  // Decides between scaling and passing through. Equal size and format are not enough: an output
  // matrix, differing range options or an explicit chroma position also need the scaler.
  const bool need = in_w != w || in_h != h || in_fmt != out_fmt || c->out_color_matrix ||
                    c->in_range != c->out_range || c->in_h_chr_pos != kChrPosUnset ||
                    c->in_v_chr_pos != kChrPosUnset || c->out_h_chr_pos != kChrPosUnset ||
                    c->out_v_chr_pos != kChrPosUnset;
  if (!need) {
    // Leaving sws null is the signal by which scale_filter_frame forwards the input frame
    // unchanged.
    free_contexts(c);
  } else if (!c->have_setup || !(c->setup == setup)) {
    // New contexts are collected in locals, so that a failure in any of the three can release them
    // while the old ones keep working. An equal setup skips all this, which matters in frame mode
    // where configure runs for each frame.
    ScalerContext *frame_ctx = nullptr, *fields[2] = {nullptr, nullptr};
    ret = make_context(instance, setup, -1, &frame_ctx);
    // Fields need at least a line each on both sides.
    if (ret >= 0 && c->interlaced != 0 && in_h >= 2 && h >= 2) {
      // Built for the automatic mode as well as the forced one, since a later frame may be flagged
      // interlaced without any change that would cause a new configuration.
      ret = make_context(instance, setup, 0, &fields[0]);
      if (ret >= 0) ret = make_context(instance, setup, 1, &fields[1]);
    }
    if (ret < 0) {
      scaler_free(&frame_ctx);
      scaler_free(&fields[0]);
      scaler_free(&fields[1]);
      return ret;
    }
    free_contexts(c);
    c->sws = frame_ctx;
    c->isws[0] = fields[0];
    c->isws[1] = fields[1];
    c->setup = setup;
    c->have_setup = true;
  }

  // From here on nothing can fail, so the stored size, the input properties and the link are
  // updated as one.
  c->w = w;
  c->h = h;
  c->cfg_w = in_w;
  c->cfg_h = in_h;
  c->cfg_fmt = in_fmt;
  c->cfg_sar = in_sar;
  c->input_is_pal = (in_desc->flags & PF_PAL) != 0;
  c->output_is_pal = out_pal;
  c->configured = 1;
  outlink->width = w;
  outlink->height = h;
  // Changes the sample aspect so that the displayed shape stays the same. 720x576 at 16/15 scaled
  // to 768x576 gives 1/1. An unknown aspect is passed on as it is.
  if (in_sar.numerator)
    fraction_reduce(&outlink->sample_aspect.numerator, &outlink->sample_aspect.denominator,
                    int64_t{h} * in_w * in_sar.numerator, int64_t{w} * in_h * in_sar.denominator, INT_MAX);
  else
    outlink->sample_aspect = in_sar;

  char *flags = nullptr;
  // Used for the log line only, so a failed lookup is tolerated. Without a context the template's
  // flags are shown.
  if (option_get(c->sws ? c->sws : c->sws_opts, "sws_flags", 0, &flags) < 0) flags = nullptr;
  log_message(instance, LOG_VERBOSE, "w:%d h:%d fmt:%s sar:%d/%d -> w:%d h:%d fmt:%s sar:%d/%d flags:%s\n", in_w,
              in_h, pixfmt_name(static_cast<AVPixFmt>(in_fmt)), in_sar.numerator, in_sar.denominator, w, h,
              pixfmt_name(static_cast<AVPixFmt>(out_fmt)), outlink->sample_aspect.numerator,
              outlink->sample_aspect.denominator, flags ? flags : "(null)");
  mem_free(flags);
  return 0;
}

int scale_config_output(AVFilterEdge *outlink) {
  AVFilterInstance *instance = outlink->source;
  ScaleContext *c = ctx_of(instance);
  AVFilterEdge *inlink = instance->input_edges[0];
  // No frame has been seen yet, so a first frame with a known range will differ and trigger
  // configure again.
  c->in_frame_range = COLOR_RANGE_UNSPECIFIED;
  return configure(instance, inlink->width, inlink->height, inlink->format, inlink->sample_aspect);
}

// ---- Per frame ----

// The coefficient row of a matrix name; colorspace is the frame's.
const int *yuv_table(const char *name, int colorspace) {
  // Names are matched by substring and override the frame's colour space. A name that matches
  // none, such as "auto", keeps the value passed in.
  if (!name) name = "bt601";
  if (std::strstr(name, "bt709"))
    colorspace = COLOR_SPC_BT709;
  else if (std::strstr(name, "fcc"))
    colorspace = COLOR_SPC_FCC;
  else if (std::strstr(name, "smpte240m"))
    colorspace = COLOR_SPC_SMPTE240M;
  else if (std::strstr(name, "bt601") || std::strstr(name, "bt470") || std::strstr(name, "smpte170m"))
    colorspace = COLOR_SPC_BT470BG;
  else if (std::strstr(name, "bt2020"))
    colorspace = COLOR_SPC_BT2020_NCL;
  // Values outside 1 to 10, and YCgCo, have no usable row here and fall back to BT470BG.
  if (colorspace < 1 || colorspace > 10 || colorspace == COLOR_SPC_YCGCO) colorspace = COLOR_SPC_BT470BG;
  return scaler_coefficients(colorspace);
}

// Applies the colour details to one context unless it already has them
// (setting them rebuilds the context).
int apply_colorspace(ScalerContext *sws, const int *inv_table, int in_full, const int *table, int out_full) {
  // Field contexts are null when interlaced scaling is off, and callers pass them without
  // checking.
  if (!sws) return 0;
  const int *cur_inv = nullptr, *cur_table = nullptr;
  int cur_in = 0, cur_out = 0, brightness = 0, contrast = 0, saturation = 0;
  int ret = scaler_get_colorspace(sws, &cur_inv, &cur_in, &cur_table, &cur_out, &brightness, &contrast, &saturation);
  if (ret < 0) return ret;
  // Tables are compared by content over their four coefficients, since equal rows may sit at
  // different addresses. This keeps a steady stream from rebuilding its contexts for each frame.
  if (cur_in == in_full && cur_out == out_full && std::memcmp(cur_inv, inv_table, 4 * sizeof(int)) == 0 &&
      std::memcmp(cur_table, table, 4 * sizeof(int)) == 0)
    return 0;
  // The tables point into the context: copy them before it is rebuilt.
  int inv_copy[4], table_copy[4];
  std::memcpy(inv_copy, inv_table, sizeof inv_copy);
  std::memcpy(table_copy, table, sizeof table_copy);
  return scaler_set_colorspace(sws, inv_copy, in_full, table_copy, out_full, brightness, contrast, saturation);
}

int set_color_details(ScaleContext *c, const AVFrame *in, AVFrame *out) {
  // Needs c->sws, so it may be called only after the pass-through check. It starts from the values
  // the whole-frame context has now and replaces those that options or the frame define;
  // brightness, contrast and saturation are merely read.
  const int *inv_table = nullptr, *table = nullptr;
  int in_full = 0, out_full = 0, brightness = 0, contrast = 0, saturation = 0;
  int ret = scaler_get_colorspace(c->sws, &inv_table, &in_full, &table, &out_full, &brightness, &contrast,
                                  &saturation);
  if (ret < 0) return ret;
  // In order of strength, the output matrix is its own option, then the input matrix, then what
  // the context already holds.
  if (c->in_color_matrix) inv_table = yuv_table(c->in_color_matrix, in->color_space);
  if (c->out_color_matrix)
    table = yuv_table(c->out_color_matrix, COLOR_SPC_UNSPECIFIED);
  else if (c->in_color_matrix)
    table = inv_table;
  // The input range option beats the range stored in the frame. The output range changes only
  // through its own option.
  if (c->in_range != COLOR_RANGE_UNSPECIFIED)
    in_full = c->in_range == COLOR_RANGE_FULL;
  else if (in->color_range != COLOR_RANGE_UNSPECIFIED)
    in_full = in->color_range == COLOR_RANGE_FULL;
  if (c->out_range != COLOR_RANGE_UNSPECIFIED) out_full = c->out_range == COLOR_RANGE_FULL;
  int inv_copy[4], table_copy[4];
  // The tables may point into c->sws, which the first call below can rebuild, yet the same values
  // are still needed for both field contexts.
  std::memcpy(inv_copy, inv_table, sizeof inv_copy);
  std::memcpy(table_copy, table, sizeof table_copy);
  if ((ret = apply_colorspace(c->sws, inv_copy, in_full, table_copy, out_full)) < 0) return ret;
  if ((ret = apply_colorspace(c->isws[0], inv_copy, in_full, table_copy, out_full)) < 0) return ret;
  if ((ret = apply_colorspace(c->isws[1], inv_copy, in_full, table_copy, out_full)) < 0) return ret;
  // The frame must state the range its samples were really written in, so it follows the value
  // just applied.
  out->color_range = out_full ? COLOR_RANGE_FULL : COLOR_RANGE_LIMITED;
  return 0;
}

int scale_field(ScalerContext *sws, const AVFrame *in, AVFrame *out, int field) {
  // A field is every second line. Doubling the stride steps over the other field, and the bottom
  // field starts one line further down.
  const uint8_t *src[4] = {};
  uint8_t *dst[4] = {};
  int src_stride[4] = {}, dst_stride[4] = {};
  for (int i = 0; i < 4; i++) {
    src[i] = in->planes[i];
    dst[i] = out->planes[i];
    src_stride[i] = in->line_bytes[i] * 2;
    dst_stride[i] = out->line_bytes[i] * 2;
    if (field) {
      if (src[i]) src[i] += in->line_bytes[i];
      if (dst[i]) dst[i] += out->line_bytes[i];
    }
  }
  // The slice height is that of one field, matching the halved source height make_context gave
  // this context.
  return scaler_scale(sws, src, src_stride, 0, in->height / 2, dst, dst_stride);
}

int scale_filter_frame(AVFilterEdge *inlink, AVFrame *in) {
  // This function owns the input frame: each path either frees it or hands it to the next filter.
  AVFilterInstance *instance = inlink->destination;
  ScaleContext *c = ctx_of(instance);
  AVFilterEdge *outlink = instance->output_edges[0];
  if (in->color_space == COLOR_SPC_YCGCO) log_message(instance, LOG_WARNING, "Detected unsupported YCgCo colorspace.\n");

  const bool changed = in->width != c->cfg_w || in->height != c->cfg_h || in->format != c->cfg_fmt ||
                       fraction_compare(in->sample_aspect, c->cfg_sar) != 0 || in->color_range != c->in_frame_range;
  // An unchanged frame in init mode goes straight to scaling with the existing contexts.
  if (changed || c->eval_mode == EVAL_FRAME || !c->configured) {
    c->in_frame_range = in->color_range;
    if (c->eval_mode == EVAL_FRAME) {
      // Must be set before configure, as fill_vars leaves these three alone in frame mode. With a
      // time base of 1/90000, a pts of 3600 gives t = 0.04. A missing timestamp or position
      // becomes NaN.
      c->var_values[VAR_N] = static_cast<double>(inlink->frames_out);
      c->var_values[VAR_T] = in->pts == AV_TS_UNSET ? NAN : in->pts * fraction_to_double(inlink->time_base);
      c->var_values[VAR_POS] = in->packet_pos < 0 ? NAN : static_cast<double>(in->packet_pos);
    }
    int ret = configure(instance, in->width, in->height, in->format, in->sample_aspect);
    if (ret < 0) {
      // Nothing matches this frame any more: it cannot be scaled.
      c->configured = 0;
      free_contexts(c);
      frame_free(&in);
      return ret;
    }
  }

  // The same frame is forwarded without a copy, so ownership moves on with it.
  if (!c->sws) return edge_filter_frame(outlink, in);

  int ret = 0;
  AVFrame *out = edge_get_output_picture(outlink, in, c->w, c->h, &ret);
  if (!out) {
    frame_free(&in);
    return ret;
  }
  out->width = c->w;
  out->height = c->h;
  out->format = outlink->format;
  // The scaler wrote BGR8, one byte per pixel. Attaching the palette that maps each byte value to
  // its BGR8 colour makes those bytes valid PAL8 indices.
  if (c->output_is_pal) {
    uint32_t palette[256];
    if (set_systematic_palette(palette, PIXFMT_BGR8) >= 0 && out->planes[1])
      std::memcpy(out->planes[1], palette, sizeof palette);
  }
  // Has to precede scaling, since it sets the matrices and ranges the contexts convert with.
  if ((ret = set_color_details(c, in, out)) < 0) {
    frame_free(&in);
    frame_free(&out);
    return ret;
  }
  fraction_reduce(&out->sample_aspect.numerator, &out->sample_aspect.denominator,
                  int64_t{c->h} * in->width * in->sample_aspect.numerator,
                  int64_t{c->w} * in->height * in->sample_aspect.denominator, INT_MAX);

  // Fields need an even height on both sides to share lines evenly.
  const bool fields = c->isws[0] && c->isws[1] && (c->interlaced > 0 || (c->interlaced < 0 && in->interlaced)) &&
                      !(in->height & 1) && !(c->h & 1);
  // Both fields go into the same output frame on alternating lines, so the second runs only if the
  // first succeeded. If one height is odd, the frame is scaled as a whole.
  if (fields) {
    ret = scale_field(c->isws[0], in, out, 0);
    if (ret >= 0) ret = scale_field(c->isws[1], in, out, 1);
  } else {
    ret = scaler_scale(c->sws, in->planes, in->line_bytes, 0, in->height, out->planes, out->line_bytes);
  }
  frame_free(&in);
  if (ret < 0) {
    frame_free(&out);
    return ret;
  }
  return edge_filter_frame(outlink, out);
}

// ---- Commands ----

int scale_process_command(AVFilterInstance *instance, const char *command, const char *argument, char *reply,
                          int reply_size, int flags) {
  (void)reply;
  (void)reply_size;
  (void)flags;
  // Changes one dimension at run time. Names other than the four handled here return AVERR_NOSYS,
  // and a known name without an argument is invalid.
  ScaleContext *c = ctx_of(instance);
  bool is_width;
  if (!std::strcmp(command, "width") || !std::strcmp(command, "w"))
    is_width = true;
  else if (!std::strcmp(command, "height") || !std::strcmp(command, "h"))
    is_width = false;
  else
    return AVERR_NOSYS;
  if (!argument) return AVERR_INVAL;
  // Kept as a copy because a successful set_expr frees the stored text, which is needed again if
  // the new size proves unusable.
  char *old_text = mem_strdup(is_width ? c->w_expr : c->h_expr);
  if (!old_text) return AVERR_NOMEM;
  int ret = set_expr(instance, is_width, argument);
  // Without a valid configuration the new expression is just stored, and the next frame applies
  // it.
  if (ret >= 0 && c->configured) {
    // Parsing is not enough: the expression may still give an impossible size for the current
    // input. configure leaves its earlier result in place on failure, so restoring the text brings
    // both back in line.
    ret = configure(instance, c->cfg_w, c->cfg_h, c->cfg_fmt, c->cfg_sar);
    if (ret < 0) (void)set_expr(instance, is_width, old_text);
  }
  mem_free(old_text);
  if (ret < 0) log_message(instance, LOG_ERROR, "Failed to process command. Continuing with existing parameters.\n");
  return ret;
}

// The input drives the work through scale_filter_frame; its size and format are read when the
// output link is configured.
const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, scale_filter_frame, nullptr, nullptr},
};
// The output side has the configuration callback because the output size depends on the input link
// and the negotiated output format.
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, scale_config_output},
};

}  // namespace

// FILTER_ACCEPTS_FRAME_CHANGES fits scale_filter_frame, which compares each frame with the stored
// configuration and reconfigures itself when size, format, aspect or range changes midstream.
const AVFilter filter_def_scale = {
    .name = "scale",
    .description = "Scale the input video size and/or convert the image format.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kScaleClass,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .preinit = scale_preinit,
    .init = scale_init,
    .uninit = scale_uninit,
    .formats = {.query = scale_query},
    .private_size = sizeof(ScaleContext),
    .internal_flags = FILTER_ACCEPTS_FRAME_CHANGES,
    .process_command = scale_process_command,
};
