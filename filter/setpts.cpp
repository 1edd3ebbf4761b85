// "setpts" and "asetpts": rewrite every frame's timestamp (and the end of
// stream's) with an expression.
#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "filter/convfilters.h"
#include "filter/graph/internal.h"
#include "util/expr.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/option.h"

namespace {

// Runs each frame's timestamp through a user expression compiled once at init, then passes the
// frame on with its data untouched. Init compiles the text, input configuration fills in the
// stream constants, and activation moves one frame per call through evaluation. All of them share
// one array of doubles, in which NaN stands for an unknown value. The end-of-stream time takes the
// same route, so it moves along with the frames. This name list must keep the order of the enum
// below, because a name's position is its index in that array.
const char *const kVarNames[] = {
    "FRAME_RATE", "INTERLACED", "N",  "NB_CONSUMED_SAMPLES", "NB_SAMPLES", "POS", "PREV_INPTS",
    "PREV_INT",   "PREV_OUTPTS", "PREV_OUTT", "PTS", "SAMPLE_RATE", "STARTPTS", "STARTT", "T", "TB",
    "RTCTIME",    "RTCSTART",    "S",         "SR",  "FR",          nullptr,
};

// Indexes into var_values, in step with kVarNames. Add a variable at the same position in both
// lists, or expressions will read the wrong slot.
enum Var {
  VAR_FRAME_RATE,
  VAR_INTERLACED,
  VAR_N,
  VAR_NB_CONSUMED_SAMPLES,
  VAR_NB_SAMPLES,
  VAR_POS,
  VAR_PREV_INPTS,
  VAR_PREV_INT,
  VAR_PREV_OUTPTS,
  VAR_PREV_OUTT,
  VAR_PTS,
  VAR_SAMPLE_RATE,
  VAR_STARTPTS,
  VAR_STARTT,
  VAR_T,
  VAR_TB,
  VAR_RTCTIME,
  VAR_RTCSTART,
  VAR_S,
  VAR_SR,
  VAR_FR,
  // Sizes var_values, so it has to stay last.
  VAR_COUNT,
};

// Per-instance state. The option code fills expr_text, init turns it into expr, and var_values
// carries state from one frame to the next as well as the inputs of the current evaluation.
struct SetptsContext {
  const AVClass *av_class;
  char *expr_text;
  // Created in setpts_init and released in setpts_uninit.
  AVExpression *expr;
  double var_values[VAR_COUNT];
  bool audio;
};
// Breaks the build if a member is ever placed ahead of the class pointer.
static_assert(offsetof(SetptsContext, av_class) == 0);

#define OFF(field) static_cast<int32_t>(offsetof(SetptsContext, field))
// The default expression "PTS" gives each frame its own timestamp back. The all-null entry ends
// the table.
const AVOption kSetptsOptions[] = {
    {"expr", "Expression determining the frame timestamp", OFF(expr_text), OPT_STRING, {.str = "PTS"}, 0, 0,
     OPTF_VIDEO | OPTF_FILTERING, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
// Same field and default as the video table; only the audio flag differs.
const AVOption kAsetptsOptions[] = {
    {"expr", "Expression determining the frame timestamp", OFF(expr_text), OPT_STRING, {.str = "PTS"}, 0, 0,
     OPTF_AUDIO | OPTF_FILTERING, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kSetptsClass = {
    .name = "setpts",
    .item_name_fn = default_item_name,
    .options = kSetptsOptions,
    .category = CAT_FILTER,
};
const AVClass kAsetptsClass = {
    .name = "asetpts",
    .item_name_fn = default_item_name,
    .options = kAsetptsOptions,
    .category = CAT_FILTER,
};

// Maps the unset marker to NaN, so arithmetic on a missing timestamp stays NaN and to_pts turns it
// back into unset. Without this the marker would enter expressions as a huge ordinary number.
double ts_value(int64_t ts) { return ts == AV_TS_UNSET ? NAN : static_cast<double>(ts); }

// Integer text of a variable ("nan" when unknown).
const char *value_text(char *buf, size_t size, double v) {
  if (std::isnan(v))
    std::snprintf(buf, size, "nan");
  else
    std::snprintf(buf, size, "%" PRId64, static_cast<int64_t>(v));
  // Returning the buffer lets calls sit inside a log argument list. Each value in one log call
  // needs its own buffer, since all the texts are read together.
  return buf;
}

int setpts_init(AVFilterInstance *instance) {
  auto *s = static_cast<SetptsContext *>(instance->priv);
  // The port type is the only thing that tells setpts from asetpts here, and the later audio
  // branches rely on this flag.
  s->audio = instance->input_ports[0].media_type == MEDIA_KIND_AUDIO;
  int ret = expression_compile(&s->expr, s->expr_text, {.const_names = kVarNames, .log_ctx = instance});
  if (ret < 0) {
    log_message(instance, LOG_ERROR, "Error while parsing expression '%s'\n", s->expr_text);
    return ret;
  }
  // Running counters start at zero, so the first frame sees N as 0.
  s->var_values[VAR_N] = 0.0;
  s->var_values[VAR_S] = 0.0;
  s->var_values[VAR_NB_CONSUMED_SAMPLES] = 0.0;
  // There is no previous frame yet, so an expression using PREV_* gives NaN for the first frame
  // unless it handles that case.
  s->var_values[VAR_PREV_INPTS] = NAN;
  s->var_values[VAR_PREV_INT] = NAN;
  s->var_values[VAR_PREV_OUTPTS] = NAN;
  s->var_values[VAR_PREV_OUTT] = NAN;
  // NaN here also marks that no start timestamp has been seen; setpts_filter_frame tests for it.
  s->var_values[VAR_STARTPTS] = NAN;
  s->var_values[VAR_STARTT] = NAN;
  return 0;
}

void setpts_uninit(AVFilterInstance *instance) {
  auto *s = static_cast<SetptsContext *>(instance->priv);
  expression_release(&s->expr);
}

// Fills in the values that depend on the link and stay fixed while frames flow. ts_time needs TB,
// so this has to run before the first frame.
int setpts_config_input(AVFilterEdge *inlink) {
  auto *s = static_cast<SetptsContext *>(inlink->destination->priv);
  s->var_values[VAR_TB] = fraction_to_double(inlink->time_base);
  // Wall clock in microseconds at configuration, so RTCTIME - RTCSTART gives the time elapsed
  // since then.
  s->var_values[VAR_RTCSTART] = static_cast<double>(wallclock_us());
  s->var_values[VAR_SAMPLE_RATE] = s->var_values[VAR_SR] =
      inlink->media_type == MEDIA_KIND_AUDIO ? inlink->sample_rate : NAN;
  // A zero on either side of the fraction means no usable rate and becomes NaN. A rate of
  // 30000/1001 becomes about 29.97.
  s->var_values[VAR_FRAME_RATE] = s->var_values[VAR_FR] =
      inlink->frame_rate.numerator && inlink->frame_rate.denominator ? fraction_to_double(inlink->frame_rate) : NAN;
  log_message(inlink->destination, LOG_VERBOSE, "TB:%f FRAME_RATE:%f SAMPLE_RATE:%f\n", s->var_values[VAR_TB],
              s->var_values[VAR_FRAME_RATE], s->var_values[VAR_SAMPLE_RATE]);
  return 0;
}

// Turns a result back into a timestamp. NaN, infinities and values near or past the int64_t limits
// (about 9.22e18) become unset, because llrint has no valid result for them. In the default
// rounding mode ties go to the even number: 2.5 gives 2 and 3.5 gives 4.
int64_t to_pts(double d) {
  if (std::isnan(d) || d >= 9.2e18 || d <= -9.2e18) return AV_TS_UNSET;
  return std::llrint(d);
}

// Ticks to seconds: 45000 with a time base of 1/90000 gives 0.5. NaN stays NaN.
double ts_time(double v, const SetptsContext *s) { return v * s->var_values[VAR_TB]; }

int setpts_filter_frame(AVFilterEdge *inlink, AVFrame *frame) {
  AVFilterInstance *instance = inlink->destination;
  auto *s = static_cast<SetptsContext *>(instance->priv);
  double *v = s->var_values;
  // Kept because frame->pts is overwritten below while PREV_INPTS still needs the input value.
  const int64_t in_pts = frame->pts;
  // Set by the first frame that has a timestamp. A frame without one leaves NaN in place, so the
  // next frame tries again.
  if (std::isnan(v[VAR_STARTPTS])) {
    v[VAR_STARTPTS] = ts_value(in_pts);
    v[VAR_STARTT] = ts_time(ts_value(in_pts), s);
  }
  v[VAR_PTS] = ts_value(in_pts);
  v[VAR_T] = ts_time(v[VAR_PTS], s);
  // A packet position of -1 means unknown.
  v[VAR_POS] = frame->packet_pos == -1 ? NAN : static_cast<double>(frame->packet_pos);
  v[VAR_RTCTIME] = static_cast<double>(wallclock_us());
  if (s->audio) {
    v[VAR_S] = v[VAR_NB_SAMPLES] = frame->sample_count;
  } else {
    v[VAR_INTERLACED] = frame->interlaced;
  }
  // Evaluated before the counters and PREV_* move on, so they still describe the frames before
  // this one. With "PTS-STARTPTS" and input times 5000 and 5040, the results are 0 and 40.
  const double d = expression_evaluate(s->expr, v, nullptr);
  frame->pts = to_pts(d);

  char a[32], b[32], c[32];
  if (s->audio)
    log_message(instance, LOG_TRACE,
                "N:%" PRId64 " PTS:%s T:%f POS:%s NB_SAMPLES:%" PRId64 " NB_CONSUMED_SAMPLES:%" PRId64
                " -> PTS:%s T:%f\n",
                static_cast<int64_t>(v[VAR_N]), value_text(a, sizeof a, v[VAR_PTS]), v[VAR_T],
                value_text(b, sizeof b, v[VAR_POS]), static_cast<int64_t>(v[VAR_NB_SAMPLES]),
                static_cast<int64_t>(v[VAR_NB_CONSUMED_SAMPLES]), value_text(c, sizeof c, d), ts_time(d, s));
  else
    log_message(instance, LOG_TRACE,
                "N:%" PRId64 " PTS:%s T:%f POS:%s INTERLACED:%" PRId64 " -> PTS:%s T:%f\n",
                static_cast<int64_t>(v[VAR_N]), value_text(a, sizeof a, v[VAR_PTS]), v[VAR_T],
                value_text(b, sizeof b, v[VAR_POS]), static_cast<int64_t>(v[VAR_INTERLACED]),
                value_text(c, sizeof c, d), ts_time(d, s));

  // Audio counts samples, not frames: with 1024-sample frames, N reads 0, 1024, 2048. Video counts
  // frames.
  if (s->audio) {
    v[VAR_N] += frame->sample_count;
    v[VAR_NB_CONSUMED_SAMPLES] += frame->sample_count;
  } else {
    v[VAR_N] += 1.0;
  }
  v[VAR_PREV_INPTS] = ts_value(in_pts);
  v[VAR_PREV_INT] = ts_time(ts_value(in_pts), s);
  // Taken from the stored timestamp rather than from d, so the next frame sees the rounded value
  // that was really sent.
  v[VAR_PREV_OUTPTS] = ts_value(frame->pts);
  v[VAR_PREV_OUTT] = ts_time(ts_value(frame->pts), s);
  return edge_filter_frame(instance->output_edges[0], frame);
}

// The end of stream's time goes through the expression too.
int64_t eof_pts(AVFilterInstance *instance, int64_t pts) {
  auto *s = static_cast<SetptsContext *>(instance->priv);
  double *v = s->var_values;
  // Only the time, position and clock variables are refreshed. N and PREV_* keep what the last
  // frame left, so N is now the total count.
  v[VAR_PTS] = ts_value(pts);
  v[VAR_T] = ts_time(v[VAR_PTS], s);
  // There is no frame here, hence no packet position.
  v[VAR_POS] = NAN;
  v[VAR_RTCTIME] = static_cast<double>(wallclock_us());
  const double d = expression_evaluate(s->expr, v, nullptr);
  char a[32], b[32], c[32];
  log_message(instance, LOG_TRACE, "N:EOF PTS:%s T:%f POS:%s -> PTS:%s T:%f\n", value_text(a, sizeof a, v[VAR_PTS]),
              v[VAR_T], value_text(b, sizeof b, v[VAR_POS]), value_text(c, sizeof c, d), ts_time(d, s));
  return to_pts(d);
}

// One scheduling step, and the order matters: a closed output comes first, then a waiting frame,
// then the end of the input, and last a request for more.
int setpts_activate(AVFilterInstance *instance) {
  AVFilterEdge *in = instance->input_edges[0];
  AVFilterEdge *out = instance->output_edges[0];
  // The consumer has finished, so its status goes upstream and no more frames are processed.
  if (int status = outlink_get_status(out)) {
    inlink_set_status(in, status);
    return 0;
  }
  AVFrame *frame = nullptr;
  int ret = inlink_consume_frame(in, &frame);
  if (ret < 0) return ret;
  if (ret > 0) return setpts_filter_frame(in, frame);
  int status = 0;
  int64_t pts = AV_TS_UNSET;
  // Tried only when no frame was available, so the end is passed on after the frames before it.
  if (inlink_acknowledge_status(in, &status, &pts)) {
    outlink_set_status(out, status, eof_pts(instance, pts));
    return 0;
  }
  if (outlink_frame_wanted(out)) {
    inlink_request_frame(in);
    return 0;
  }
  return FILTER_NOT_READY;
}

// Only the configuration callback is set; frames are pulled in by setpts_activate.
const AVFilterPort kVideoInput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, setpts_config_input},
};
const AVFilterPort kVideoOutput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr},
};
const AVFilterPort kAudioInput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, nullptr, setpts_config_input},
};
const AVFilterPort kAudioOutput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

}  // namespace

const AVFilter filter_def_setpts = {
    .name = "setpts",
    .description = "Set PTS for the output video frame.",
    .inputs = kVideoInput,
    .outputs = kVideoOutput,
    .private_class = &kSetptsClass,
    .flags = FILTER_METADATA_ONLY,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_PASSTHROUGH,
    .init = setpts_init,
    .uninit = setpts_uninit,
    .private_size = sizeof(SetptsContext),
    // Only timestamps change; the pictures are never read.
    .internal_flags = FILTER_ACCEPTS_FRAME_CHANGES,
    .activate = setpts_activate,
};

// Shares init, uninit and activate with setpts; the audio input port is what switches setpts_init
// to sample counting.
const AVFilter filter_def_asetpts = {
    .name = "asetpts",
    .description = "Set PTS for the output audio frame.",
    .inputs = kAudioInput,
    .outputs = kAudioOutput,
    .private_class = &kAsetptsClass,
    .flags = FILTER_METADATA_ONLY,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_PASSTHROUGH,
    .init = setpts_init,
    .uninit = setpts_uninit,
    .private_size = sizeof(SetptsContext),
    .activate = setpts_activate,
};
