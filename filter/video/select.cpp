// "select": passes the frames for which an expression is non-zero, to the
// output ceil(value) - 1 when there are several. "scene" gives a scene
// change score in [0, 1] from the mean absolute difference of plane 0
// between consecutive frames: min(mafd, |mafd - previous mafd|) / 100, with
// mafd = 100 * SAD / bytes compared.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filter/graph/internal.h"
#include "filter/video/video_filters.h"
#include "util/expr.h"
#include "util/frame.h"
#include "util/imgutils.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

// Evaluates one compiled expression per frame and uses its value to drop the frame or choose an
// output. select_init compiles the expression, creates the outputs and sets the constants in
// var_values. select_filter_frame then refreshes the per-frame slots, calls scene_score if the
// expression mentions it, evaluates, and only afterwards advances the counters and the "prev"
// values. Because var_values lives in SelectContext, an expression can refer to earlier frames and
// earlier choices.
enum SelectVar : int {
  VAR_TB, VAR_PTS, VAR_T, VAR_POS, VAR_SCENE, VAR_PICT_TYPE, VAR_I, VAR_P, VAR_B, VAR_S, VAR_SI, VAR_SP, VAR_BI,
  VAR_PICT_TYPE_I, VAR_PICT_TYPE_P, VAR_PICT_TYPE_B, VAR_PICT_TYPE_S, VAR_PICT_TYPE_SI, VAR_PICT_TYPE_SP,
  VAR_PICT_TYPE_BI, VAR_INTERLACE_TYPE, VAR_PROGRESSIVE, VAR_TOPFIRST, VAR_BOTTOMFIRST, VAR_N, VAR_SELECTED_N,
  VAR_PREV_SELECTED_N, VAR_KEY, VAR_PREV_PTS, VAR_PREV_T, VAR_PREV_SELECTED_PTS, VAR_PREV_SELECTED_T, VAR_START_PTS,
  VAR_START_T, VAR_COUNT
};
// Slot i of var_values is known to expressions by entry i, so both lists must change together and
// in the same order. The assertion checks only the length.
const char *const kVarNames[] = {
    "TB", "pts", "t", "pos", "scene", "pict_type", "I", "P", "B", "S", "SI", "SP", "BI", "PICT_TYPE_I",
    "PICT_TYPE_P", "PICT_TYPE_B", "PICT_TYPE_S", "PICT_TYPE_SI", "PICT_TYPE_SP", "PICT_TYPE_BI", "interlace_type",
    "PROGRESSIVE", "TOPFIRST", "BOTTOMFIRST", "n", "selected_n", "prev_selected_n", "key", "prev_pts", "prev_t",
    "prev_selected_pts", "prev_selected_t", "start_pts", "start_t", nullptr};
static_assert(sizeof kVarNames / sizeof kVarNames[0] == VAR_COUNT + 1);

struct SelectContext {
  const AVClass *av_class;
  char *expr_text;
  int outputs;

  AVExpression *expr;
  // Carries state from frame to frame: constants set once, values replaced for each frame, and
  // counters and "prev" values updated after the evaluation.
  double var_values[VAR_COUNT];
  bool uses_scene;
  AVFrame *previous;  // for the scene score
  double prev_mafd;
};
static_assert(offsetof(SelectContext, av_class) == 0);

#define OFF(f) static_cast<int32_t>(offsetof(SelectContext, f))
constexpr uint32_t kF = OPTF_VIDEO | OPTF_FILTERING;
const AVOption kSelectOptions[] = {
    {"expr", "set an expression to use for selecting frames", OFF(expr_text), OPT_STRING, {.str = "1"}, 0, 0, kF,
     nullptr},
    {"e", "set an expression to use for selecting frames", OFF(expr_text), OPT_STRING, {.str = "1"}, 0, 0, kF,
     nullptr},
    {"outputs", "set the number of outputs", OFF(outputs), OPT_INT, {.i64 = 1}, 1, INT8_MAX, kF, nullptr},
    {"n", "set the number of outputs", OFF(outputs), OPT_INT, {.i64 = 1}, 1, INT8_MAX, kF, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kSelectClass = {.name = "select", .item_name_fn = default_item_name, .options = kSelectOptions,
                              .category = CAT_FILTER};

SelectContext *ctx_of(AVFilterInstance *instance) { return static_cast<SelectContext *>(instance->priv); }

int select_init(AVFilterInstance *instance) {
  SelectContext *s = ctx_of(instance);
  int ret = expression_compile(&s->expr, s->expr_text, {.const_names = kVarNames, .log_ctx = instance});
  if (ret < 0) {
    log_message(instance, LOG_ERROR, "Error while parsing expression '%s'\n", s->expr_text);
    return ret;
  }
  // A plain text search, enough to spare expressions without the word the cost of comparing whole
  // pictures. VAR_SCENE then stays NaN.
  s->uses_scene = std::strstr(s->expr_text, "scene") != nullptr;
  for (int i = 0; i < s->outputs; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "output%d", i);
    AVFilterPort port{};
    // The port needs its own copy, since the local buffer ends with each pass of the loop;
    // PORT_FREE_NAME marks the name as one to be freed.
    port.name = mem_strdup(name);
    if (!port.name) return AVERR_NOMEM;
    port.media_type = MEDIA_KIND_VIDEO;
    port.flags = PORT_FREE_NAME;
    if ((ret = instance_append_output(instance, &port)) < 0) return ret;
  }
  double *v = s->var_values;
  // NaN means "not known yet", so the "prev" and "start" values read as NaN on the first frame.
  // The counters and constants are filled in after this loop and would be lost if set before it.
  for (int i = 0; i < VAR_COUNT; i++) v[i] = NAN;
  v[VAR_N] = v[VAR_SELECTED_N] = 0;
  v[VAR_I] = v[VAR_PICT_TYPE_I] = PICTURE_TYPE_I;
  v[VAR_P] = v[VAR_PICT_TYPE_P] = PICTURE_TYPE_P;
  v[VAR_B] = v[VAR_PICT_TYPE_B] = PICTURE_TYPE_B;
  v[VAR_S] = v[VAR_PICT_TYPE_S] = PICTURE_TYPE_S;
  v[VAR_SI] = v[VAR_PICT_TYPE_SI] = PICTURE_TYPE_SI;
  v[VAR_SP] = v[VAR_PICT_TYPE_SP] = PICTURE_TYPE_SP;
  v[VAR_BI] = v[VAR_PICT_TYPE_BI] = PICTURE_TYPE_BI;
  // These three must match the numbers select_filter_frame stores in VAR_INTERLACE_TYPE.
  v[VAR_PROGRESSIVE] = 0;
  v[VAR_TOPFIRST] = 1;
  v[VAR_BOTTOMFIRST] = 2;
  return 0;
}

void select_uninit(AVFilterInstance *instance) {
  SelectContext *s = ctx_of(instance);
  expression_release(&s->expr);
  frame_free(&s->previous);
}

// Changes state as well as returning a score: the given frame becomes the reference for the next
// call. It therefore has to run exactly once per frame, in order, including for frames that end up
// dropped.
double scene_score(SelectContext *s, AVFrame *frame) {
  const auto fmt = static_cast<AVPixFmt>(frame->format);
  const int bytes = image_linesize(fmt, frame->width, 0);
  double score = 0;
  // Without a previous frame of the same size and format there is nothing to compare, so the score
  // is 0 and prev_mafd keeps its old value.
  if (bytes > 0 && s->previous && s->previous->width == frame->width && s->previous->height == frame->height &&
      s->previous->format == frame->format) {
    uint64_t sad = 0;
    for (int y = 0; y < frame->height; y++) {
      // Rows are stepped by each frame's own line size, which may differ between the two and
      // include padding; only the first bytes of each row are compared. The ptrdiff_t cast keeps
      // the product from overflowing int.
      const uint8_t *a = frame->planes[0] + y * static_cast<ptrdiff_t>(frame->line_bytes[0]);
      const uint8_t *b = s->previous->planes[0] + y * static_cast<ptrdiff_t>(s->previous->line_bytes[0]);
      for (int x = 0; x < bytes; x++) sad += static_cast<unsigned>(std::abs(a[x] - b[x]));
    }
    const double mafd = 100.0 * static_cast<double>(sad) / (static_cast<double>(bytes) * frame->height);
    const double diff = std::fabs(mafd - s->prev_mafd);
    // Taking the smaller value keeps steady motion from looking like a cut: an mafd of 50 after
    // one of 48 gives min(50, 2) / 100 = 0.02, while 50 after 5 gives 0.45.
    score = std::clamp(std::min(mafd, diff) / 100.0, 0.0, 1.0);
    s->prev_mafd = mafd;
  }
  frame_free(&s->previous);
  // A clone is kept because the frame itself is about to be sent on or freed by
  // select_filter_frame.
  s->previous = frame_clone(frame);
  return score;
}

int select_filter_frame(AVFilterEdge *inlink, AVFrame *frame) {
  AVFilterInstance *instance = inlink->destination;
  SelectContext *s = ctx_of(instance);
  double *v = s->var_values;
  const double tb = fraction_to_double(inlink->time_base);
  const double pts = frame->pts == AV_TS_UNSET ? NAN : static_cast<double>(frame->pts);
  // Tests for NaN rather than for the first frame, so the start is taken from the first frame that
  // has a timestamp.
  if (std::isnan(v[VAR_START_PTS])) {
    v[VAR_START_PTS] = pts;
    v[VAR_START_T] = pts * tb;
  }
  v[VAR_TB] = tb;
  v[VAR_PTS] = pts;
  v[VAR_T] = pts * tb;
  v[VAR_POS] = frame->packet_pos == -1 ? NAN : static_cast<double>(frame->packet_pos);
  v[VAR_KEY] = frame->is_keyframe ? 1 : 0;
  v[VAR_PICT_TYPE] = frame->picture_type;
  v[VAR_INTERLACE_TYPE] = !frame->interlaced ? 0 : frame->top_field_first ? 1 : 2;
  // Has to come before the evaluation, which reads this slot.
  if (s->uses_scene) v[VAR_SCENE] = scene_score(s, frame);
  const double res = expression_evaluate(s->expr, v, nullptr);
  log_message(instance, LOG_DEBUG, "n:%f pts:%f t:%f key:%d -> select:%f\n", v[VAR_N], pts, v[VAR_T],
              frame->is_keyframe ? 1 : 0, res);
  int out = -1;
  if (res > 0) {
    // Values above 0 and up to 1 go to output 0, those above 1 and up to 2 to output 1, so 1.5
    // gives ceil(1.5) - 1 = 1. Anything beyond the number of outputs goes to the last one. The
    // bound is tested before the cast, so a huge value never reaches the conversion to int.
    out = std::isinf(res) || res > s->outputs ? s->outputs - 1 : static_cast<int>(std::ceil(res)) - 1;
    // Uses the frame's own number, so it must come before VAR_N is advanced below.
    v[VAR_PREV_SELECTED_N] = v[VAR_N];
    v[VAR_PREV_SELECTED_PTS] = pts;
    v[VAR_PREV_SELECTED_T] = pts * tb;
    v[VAR_SELECTED_N] += 1;
  }
  // Advanced for dropped frames too, so n counts input frames while selected_n counts the chosen
  // ones.
  v[VAR_N] += 1;
  v[VAR_PREV_PTS] = pts;
  v[VAR_PREV_T] = pts * tb;
  // A frame whose output has already ended is freed here, yet it was counted as selected above.
  // Returning 0 lets the remaining outputs carry on.
  if (out < 0 || outlink_get_status(instance->output_edges[out])) {
    frame_free(&frame);
    return 0;
  }
  return edge_filter_frame(instance->output_edges[out], frame);
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, select_filter_frame, nullptr, nullptr},
};

}  // namespace

// No output list is given, because select_init appends as many outputs as the option asks for.
const AVFilter filter_def_select = {
    .name = "select",
    .description = "Select video frames to pass in output.",
    .inputs = kInput,
    .private_class = &kSelectClass,
    .flags = FILTER_DYNAMIC_OUTPUTS | FILTER_METADATA_ONLY,
    .input_count = 1,
    .formats_mode = FORMATS_PASSTHROUGH,
    .init = select_init,
    .uninit = select_uninit,
    .private_size = sizeof(SelectContext),
};
