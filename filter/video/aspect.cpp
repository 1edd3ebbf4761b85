// "setsar" and "setdar": set the sample aspect ratio of the stream, given
// directly or through the display aspect ratio it should produce.
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "filter/graph/internal.h"
#include "filter/video/video_filters.h"
#include "util/expr.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/option.h"

namespace {

// Expressions receive their values by position, so this order has to match kVarNames. The
// assertion below compares only the lengths and will not notice two swapped entries.
enum AspectVar : int { VAR_W, VAR_H, VAR_A, VAR_SAR, VAR_DAR, VAR_HSUB, VAR_VSUB, VAR_COUNT };
const char *const kVarNames[] = {"w", "h", "a", "sar", "dar", "hsub", "vsub", nullptr};
static_assert(sizeof kVarNames / sizeof kVarNames[0] == VAR_COUNT + 1);

// State used by both filters: ratio_text and max come from the options, display tells setdar from
// setsar, and sar is the result that aspect_config_output leaves for the frames.
struct AspectContext {
  const AVClass *av_class;
  char *ratio_text;
  int max;
  bool display;  // setdar
  AVFraction sar;
};
static_assert(offsetof(AspectContext, av_class) == 0);

#define OFF(f) static_cast<int32_t>(offsetof(AspectContext, f))
constexpr uint32_t kF = OPTF_VIDEO | OPTF_FILTERING;
// The three ratio names write the same field, so their defaults have to agree.
const AVOption kSetdarOptions[] = {
    {"dar", "set display aspect ratio", OFF(ratio_text), OPT_STRING, {.str = "0"}, 0, 0, kF, nullptr},
    {"ratio", "set display aspect ratio", OFF(ratio_text), OPT_STRING, {.str = "0"}, 0, 0, kF, nullptr},
    {"r", "set display aspect ratio", OFF(ratio_text), OPT_STRING, {.str = "0"}, 0, 0, kF, nullptr},
    {"max", "set max value for nominator or denominator in the ratio", OFF(max), OPT_INT, {.i64 = 100}, 1, INT_MAX,
     kF, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
const AVOption kSetsarOptions[] = {
    {"sar", "set sample (pixel) aspect ratio", OFF(ratio_text), OPT_STRING, {.str = "0"}, 0, 0, kF, nullptr},
    {"ratio", "set sample (pixel) aspect ratio", OFF(ratio_text), OPT_STRING, {.str = "0"}, 0, 0, kF, nullptr},
    {"r", "set sample (pixel) aspect ratio", OFF(ratio_text), OPT_STRING, {.str = "0"}, 0, 0, kF, nullptr},
    {"max", "set max value for nominator or denominator in the ratio", OFF(max), OPT_INT, {.i64 = 100}, 1, INT_MAX,
     kF, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kSetdarClass = {.name = "setdar", .item_name_fn = default_item_name, .options = kSetdarOptions,
                              .category = CAT_FILTER};
const AVClass kSetsarClass = {.name = "setsar", .item_name_fn = default_item_name, .options = kSetsarOptions,
                              .category = CAT_FILTER};

AspectContext *ctx_of(AVFilterInstance *instance) { return static_cast<AspectContext *>(instance->priv); }

// Registered for setdar only, so that aspect_config_output reads the text as a display ratio.
// setsar has no init and relies on display being false.
int setdar_init(AVFilterInstance *instance) {
  ctx_of(instance)->display = true;
  return 0;
}

// Turns the ratio expression into a sample aspect ratio for the link and keeps it in the context.
// It has to run before the first frame, which reads it there.
int aspect_config_output(AVFilterEdge *outlink) {
  AVFilterInstance *instance = outlink->source;
  AspectContext *s = ctx_of(instance);
  const AVFilterEdge *inlink = instance->input_edges[0];
  // A zero numerator means that the input ratio is unknown; square pixels are assumed, so that sar
  // and dar stay usable in the expression.
  const AVFraction in_sar = inlink->sample_aspect.numerator ? inlink->sample_aspect : AVFraction{1, 1};
  const PixelFormatInfo *desc = pixfmt_info(static_cast<AVPixFmt>(inlink->format));
  double v[VAR_COUNT];
  v[VAR_W] = inlink->width;
  v[VAR_H] = inlink->height;
  v[VAR_A] = static_cast<double>(inlink->width) / inlink->height;
  v[VAR_SAR] = fraction_to_double(in_sar);
  v[VAR_DAR] = v[VAR_A] * v[VAR_SAR];
  // The log2 shift becomes a factor, so 1 gives 2. A format without a description counts as not
  // subsampled.
  v[VAR_HSUB] = desc ? 1 << desc->log2_chroma_w : 1;
  v[VAR_VSUB] = desc ? 1 << desc->log2_chroma_h : 1;
  double r = 0;
  int ret = expression_compile_and_evaluate(
      &r, s->ratio_text, {.compile = {.const_names = kVarNames, .log_ctx = instance}, .const_values = v});
  // Written as !(r >= 0) so that NaN is refused along with negative values. A failed evaluation
  // passes on its own error code.
  if (ret < 0 || !(r >= 0) || r > INT_MAX) {
    log_message(instance, LOG_ERROR, "Invalid string '%s' for aspect ratio\n", s->ratio_text);
    return ret < 0 ? ret : AVERR_INVAL;
  }
  AVFraction ratio = fraction_from_double(r, s->max);
  // Zero stands for an unspecified ratio and is pinned to 0/1, whatever the conversion made of it.
  if (r == 0) ratio = AVFraction{0, 1};
  // Sample ratio = display ratio * height / width: 16/9 on 720x576 gives 9216/6480, reduced to
  // 64/45. The products are formed in 64 bits because they can overflow an int.
  if (s->display && ratio.numerator) {
    (void)fraction_reduce(&s->sar.numerator, &s->sar.denominator, int64_t{ratio.numerator} * inlink->height,
                          int64_t{ratio.denominator} * inlink->width, s->max);
  } else if (s->display) {
    s->sar = AVFraction{0, 1};
  } else {
    s->sar = ratio;
  }
  outlink->sample_aspect = s->sar;
  // Worked back from the stored ratio, so the log shows the effect of the limit set by max.
  const AVFraction dar = s->sar.numerator ? fraction_multiply(s->sar, AVFraction{inlink->width, inlink->height})
                                          : AVFraction{0, 1};
  log_message(instance, LOG_VERBOSE, "w:%d h:%d -> sar:%d/%d dar:%d/%d\n", inlink->width, inlink->height,
              s->sar.numerator, s->sar.denominator, dar.numerator, dar.denominator);
  return 0;
}

int aspect_filter_frame(AVFilterEdge *inlink, AVFrame *frame) {
  AVFilterInstance *instance = inlink->destination;
  // The frame carries a ratio of its own, which has to agree with the one set on the output link.
  frame->sample_aspect = ctx_of(instance)->sar;
  return edge_filter_frame(instance->output_edges[0], frame);
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {edge_pass_on_video_buffer}, aspect_filter_frame, nullptr, nullptr},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, aspect_config_output},
};

}  // namespace

const AVFilter filter_def_setdar = {
    .name = "setdar",
    .description = "Set the frame display aspect ratio.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kSetdarClass,
    .flags = FILTER_METADATA_ONLY,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_PASSTHROUGH,
    .init = setdar_init,
    .private_size = sizeof(AspectContext),
};

const AVFilter filter_def_setsar = {
    .name = "setsar",
    .description = "Set the pixel sample aspect ratio.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kSetsarClass,
    .flags = FILTER_METADATA_ONLY,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_PASSTHROUGH,
    .private_size = sizeof(AspectContext),
};
