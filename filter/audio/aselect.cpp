// "aselect": keeps the frames for which an expression is non-zero; with
// several outputs, the value picks the output (1 the first, 2 the second...).
#include <cmath>
#include <climits>
#include <cstddef>

#include "filter/audio/audio_common.h"
#include "filter/audio/audio_filters.h"
#include "util/expr.h"
#include "util/log.h"
#include "util/option.h"

namespace {

// Evaluates a user expression for each audio frame and uses the result to drop the frame or pick
// the output it goes to. aselect_init compiles the expression and sets the starting values, and
// aselect_filter_frame fills in the variables, evaluates, updates the history and then forwards or
// frees the frame. The var array is what links one frame to the next: counters and previous values
// stay in it between calls, indexed by this enum.
enum SelectVar : int {
  VAR_TB,
  VAR_PTS,
  VAR_START_PTS,
  VAR_PREV_PTS,
  VAR_PREV_SELECTED_PTS,
  VAR_T,
  VAR_START_T,
  VAR_PREV_T,
  VAR_PREV_SELECTED_T,
  VAR_N,
  VAR_SELECTED_N,
  VAR_PREV_SELECTED_N,
  VAR_CONSUMED_SAMPLES_N,
  VAR_SAMPLES_N,
  VAR_SAMPLE_RATE,
  VAR_POS,
  VAR_KEY,
  VAR_COUNT,
};
// Matched to SelectVar by position, so an entry added or moved in one has to be added or moved in
// the other. The null ends the list and stands where VAR_COUNT is.
const char *const kVarNames[] = {"TB",
                                 "pts",
                                 "start_pts",
                                 "prev_pts",
                                 "prev_selected_pts",
                                 "t",
                                 "start_t",
                                 "prev_t",
                                 "prev_selected_t",
                                 "n",
                                 "selected_n",
                                 "prev_selected_n",
                                 "consumed_samples_n",
                                 "samples_n",
                                 "sample_rate",
                                 "pos",
                                 "key",
                                 nullptr};

struct AselectContext {
  const AVClass *av_class;
  char *expr_text;
  int nb_outputs;

  AVExpression *expr;
  double var[VAR_COUNT];
};
static_assert(offsetof(AselectContext, av_class) == 0);

#define OFF(field) static_cast<int32_t>(offsetof(AselectContext, field))
constexpr uint32_t kFlags = OPTF_AUDIO | OPTF_FILTERING;
const AVOption kAselectOptions[] = {
    {"expr", "set an expression to use for selecting frames", OFF(expr_text), OPT_STRING, {.str = "1"}, 0, 0, kFlags,
     nullptr},
    {"e", "set an expression to use for selecting frames", OFF(expr_text), OPT_STRING, {.str = "1"}, 0, 0, kFlags,
     nullptr},
    {"outputs", "set the number of outputs", OFF(nb_outputs), OPT_INT, {.i64 = 1}, 1, INT_MAX, kFlags, nullptr},
    {"n", "set the number of outputs", OFF(nb_outputs), OPT_INT, {.i64 = 1}, 1, INT_MAX, kFlags, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kAselectClass = {
    .name = "aselect",
    .item_name_fn = default_item_name,
    .options = kAselectOptions,
    .category = CAT_FILTER,
};

int aselect_init(AVFilterInstance *instance) {
  auto *s = static_cast<AselectContext *>(instance->priv);
  // A missing expression becomes 1, which keeps every frame.
  const char *text = s->expr_text ? s->expr_text : "1";
  int ret = expression_compile(&s->expr, text, {.const_names = kVarNames, .log_ctx = instance});
  if (ret < 0) {
    log_message(instance, LOG_ERROR, "Error while parsing expression '%s'\n", text);
    return ret;
  }
  // NaN marks a value that is not known yet, such as prev_pts on the first frame; expressions can
  // test for it. The running counters set below start at 0 instead, since adding to NaN would
  // leave them NaN.
  for (double &v : s->var) v = NAN;
  s->var[VAR_N] = 0;
  s->var[VAR_SELECTED_N] = 0;
  s->var[VAR_CONSUMED_SAMPLES_N] = 0;
  // One port for each possible output index, so the range aselect_filter_frame computes always has
  // an edge.
  return audio_add_ports(instance, s->nb_outputs, "output", true);
}

void aselect_uninit(AVFilterInstance *instance) {
  expression_release(&static_cast<AselectContext *>(instance->priv)->expr);
}

int aselect_filter_frame(AVFilterEdge *inlink, AVFrame *in) {
  AVFilterInstance *instance = inlink->destination;
  auto *s = static_cast<AselectContext *>(instance->priv);
  double *v = s->var;
  const double tb = fraction_to_double(inlink->time_base);
  // A frame without a timestamp gives NaN, which carries over into t through the multiplication.
  const double pts = in->pts == AV_TS_UNSET ? NAN : static_cast<double>(in->pts);
  v[VAR_TB] = tb;
  v[VAR_PTS] = pts;
  v[VAR_T] = pts * tb;
  // Remains NaN until a frame with a timestamp arrives, so the start comes from the first timed
  // frame, not necessarily the first frame.
  if (std::isnan(v[VAR_START_PTS])) {
    v[VAR_START_PTS] = pts;
    v[VAR_START_T] = pts * tb;
  }
  v[VAR_SAMPLES_N] = in->sample_count;
  v[VAR_SAMPLE_RATE] = inlink->sample_rate;
  v[VAR_POS] = in->packet_pos == -1 ? NAN : static_cast<double>(in->packet_pos);
  v[VAR_KEY] = 1;
  // Evaluated before the history below changes, so the prev_ values describe earlier frames, n
  // counts from 0 and consumed_samples_n leaves out the current frame.
  const double res = expression_evaluate(s->expr, v, nullptr);
  log_message(instance, LOG_DEBUG, "n:%f pts:%f t:%f -> select:%f\n", v[VAR_N], pts, v[VAR_T], res);
  int output = -1;
  // Zero and NaN both drop the frame, so an expression using a value not yet known usually selects
  // nothing.
  if (res != 0 && !std::isnan(res)) {
    // Results are rounded up, capped at the number of outputs and made zero-based. With three
    // outputs 1.5 becomes 2 and picks index 1, and 7 is capped to 3 and picks index 2. Anything
    // below 1, negatives included, goes to the first output.
    output = s->nb_outputs == 1 || res < 1 ? 0 : static_cast<int>(std::min<double>(std::ceil(res), s->nb_outputs)) - 1;
    v[VAR_PREV_SELECTED_N] = v[VAR_N];
    v[VAR_PREV_SELECTED_PTS] = pts;
    v[VAR_PREV_SELECTED_T] = pts * tb;
    v[VAR_SELECTED_N] += 1;
  }
  // From here on the updates apply to dropped frames as well; the selected variants above change
  // just for chosen ones.
  v[VAR_N] += 1;
  v[VAR_PREV_PTS] = pts;
  v[VAR_PREV_T] = pts * tb;
  v[VAR_CONSUMED_SAMPLES_N] += in->sample_count;
  // A frame chosen for a closed output is freed here but has already counted as selected. The
  // function owns the frame, so each path has to free it or pass it on.
  if (output < 0 || outlink_get_status(instance->output_edges[output])) {
    frame_free(&in);
    return 0;
  }
  return edge_filter_frame(instance->output_edges[output], in);
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, aselect_filter_frame, nullptr, nullptr},
};

}  // namespace

const AVFilter filter_def_aselect = {
    .name = "aselect",
    .description = "Select audio frames to pass in output.",
    .inputs = kInput,
    .private_class = &kAselectClass,
    .flags = FILTER_DYNAMIC_OUTPUTS | FILTER_METADATA_ONLY,
    .input_count = 1,
    .formats_mode = FORMATS_PASSTHROUGH,
    .init = aselect_init,
    .uninit = aselect_uninit,
    .private_size = sizeof(AselectContext),
};
