// "fps" makes a constant frame rate by dropping and duplicating frames: each
// output tick shows the latest input frame whose time (rounded to the output
// base) is not after it. "framestep" keeps one frame in every step.
#include <cfloat>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "filter/graph/internal.h"
#include "filter/video/video_filters.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/option.h"
#include "util/rational.h"

namespace {

// EOF_ROUND drops a last frame whose rounded end leaves it no tick; EOF_PASS gives it one tick
// anyway.
enum EofAction : int { EOF_ROUND = 0, EOF_PASS = 1 };

// After a normal end the counters satisfy frames_out = frames_in - dropped + duplicated: a held
// frame shown n times adds n - 1 duplicates, and one never shown adds one drop.
struct FpsContext {
  const AVClass *av_class;
  AVFraction rate;    // "fps"
  double start_time;  // "start_time", seconds; DBL_MAX: the first frame's time
  int rounding;       // "round"
  int eof_action;     // "eof_action"

  AVFrame *held;       // the frame shown until a newer one is due
  int64_t held_pts;    // its time in the output base
  int held_shown;      // how often it was output
  int64_t next_pts;    // the next output tick; AV_TS_UNSET before the first
  int64_t frames_in, frames_out, dropped, duplicated;
};
static_assert(offsetof(FpsContext, av_class) == 0);

#define OFF(f) static_cast<int32_t>(offsetof(FpsContext, f))
constexpr uint32_t kF = OPTF_VIDEO | OPTF_FILTERING;
// DBL_MAX as start_time means that the option was not set. The two entries named round do not
// clash: one is an option, the other a constant of the eof_action unit.
const AVOption kFpsOptions[] = {
    {"fps", "A string describing desired output framerate", OFF(rate), OPT_VIDEO_RATE, {.str = "25"}, 0, INT_MAX, kF,
     nullptr},
    {"start_time", "Assume the first PTS should be this value.", OFF(start_time), OPT_DOUBLE, {.dbl = DBL_MAX},
     -DBL_MAX, DBL_MAX, kF, nullptr},
    {"round", "set rounding method for timestamps", OFF(rounding), OPT_INT, {.i64 = ROUND_NEAREST}, 0, 5, kF,
     "round"},
    {"zero", "round towards 0", 0, OPT_CONST, {.i64 = ROUND_TOWARD_ZERO}, 0, 0, kF, "round"},
    {"inf", "round away from 0", 0, OPT_CONST, {.i64 = ROUND_AWAY_FROM_ZERO}, 0, 0, kF, "round"},
    {"down", "round towards -infty", 0, OPT_CONST, {.i64 = ROUND_FLOOR}, 0, 0, kF, "round"},
    {"up", "round towards +infty", 0, OPT_CONST, {.i64 = ROUND_CEIL}, 0, 0, kF, "round"},
    {"near", "round to nearest", 0, OPT_CONST, {.i64 = ROUND_NEAREST}, 0, 0, kF, "round"},
    {"eof_action", "action performed for last frame", OFF(eof_action), OPT_INT, {.i64 = EOF_ROUND}, 0, 1, kF,
     "eof_action"},
    {"round", "round similar to other frames", 0, OPT_CONST, {.i64 = EOF_ROUND}, 0, 0, kF, "eof_action"},
    {"pass", "pass through last frame", 0, OPT_CONST, {.i64 = EOF_PASS}, 0, 0, kF, "eof_action"},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kFpsClass = {.name = "fps", .item_name_fn = default_item_name, .options = kFpsOptions,
                           .category = CAT_FILTER};

FpsContext *ctx_of(AVFilterInstance *instance) { return static_cast<FpsContext *>(instance->priv); }

int fps_init(AVFilterInstance *instance) {
  FpsContext *s = ctx_of(instance);
  // The output time base is the inverse of this rate, so a zero or negative part has to be refused
  // before fps_config_output runs.
  if (s->rate.numerator <= 0 || s->rate.denominator <= 0) {
    log_message(instance, LOG_ERROR, "Invalid frame rate %d/%d.\n", s->rate.numerator, s->rate.denominator);
    return AVERR_INVAL;
  }
  s->next_pts = AV_TS_UNSET;
  s->held_pts = AV_TS_UNSET;
  return 0;
}

void fps_uninit(AVFilterInstance *instance) {
  FpsContext *s = ctx_of(instance);
  frame_free(&s->held);
  log_message(instance, LOG_VERBOSE,
              "%" PRId64 " frames in, %" PRId64 " frames out; %" PRId64 " frames dropped, %" PRId64
              " frames duplicated.\n",
              s->frames_in, s->frames_out, s->dropped, s->duplicated);
}

int fps_config_output(AVFilterEdge *outlink) {
  FpsContext *s = ctx_of(outlink->source);
  // One tick of the output base equals one output frame: 25/1 gives a base of 1/25, so consecutive
  // frames differ by 1 in pts and have duration 1.
  outlink->time_base = fraction_invert(s->rate);
  outlink->frame_rate = s->rate;
  return 0;
}

// Shows the held frame at every tick before end (output base).
int emit_until(AVFilterInstance *instance, int64_t end) {
  FpsContext *s = ctx_of(instance);
  AVFilterEdge *outlink = instance->output_edges[0];
  // The tick at end is left out, since it belongs to the newer frame. With next_pts 0 and end 3 a
  // new held frame goes out at 0, 1 and 2 and counts two duplicates; with end at or below next_pts
  // nothing goes out.
  while (s->held && s->next_pts < end) {
    AVFrame *out = frame_clone(s->held);
    if (!out) return AVERR_NOMEM;
    out->pts = s->next_pts++;
    out->duration = 1;
    out->time_base = outlink->time_base;
    if (s->held_shown++) s->duplicated++;
    s->frames_out++;
    int ret = edge_filter_frame(outlink, out);
    if (ret < 0) return ret;
  }
  return 0;
}

// Takes ownership of frame, which may be null to leave nothing held. The drop test has to come
// before held_shown is reset.
void replace_held(FpsContext *s, AVFrame *frame, int64_t pts) {
  if (s->held && !s->held_shown) s->dropped++;
  frame_free(&s->held);
  s->held = frame;
  s->held_pts = pts;
  s->held_shown = 0;
}

int fps_take_frame(AVFilterInstance *instance, AVFrame *frame) {
  FpsContext *s = ctx_of(instance);
  const AVFilterEdge *inlink = instance->input_edges[0];
  const AVFraction out_tb = instance->output_edges[0]->time_base;
  s->frames_in++;
  if (frame->pts == AV_TS_UNSET) {
    // A frame without a time cannot be placed on the grid.
    log_message(instance, LOG_WARNING, "Discarding initial frame(s) with no timestamp.\n");
    frame_free(&frame);
    s->dropped++;
    return 0;
  }
  // Rounding to the output grid can put several frames on one tick. For rounded times 0, 1, 1, 2
  // the second frame is never shown: the third replaces it before tick 1 goes out, because that
  // tick waits for the frame at time 2.
  const int64_t pts = scale_to_base_rnd(frame->pts, inlink->time_base, out_tb,
                                        static_cast<int>(s->rounding) | ROUND_KEEP_LIMITS);
  // The first timed frame fixes the grid. A start_time of 2 seconds at 25 fps gives tick 50. If
  // the first frame is later than that, it also fills the ticks before its own time; frames
  // replaced by one at or before tick 50 are dropped.
  if (s->next_pts == AV_TS_UNSET) {
    s->next_pts = s->start_time != DBL_MAX ? std::llround(s->start_time / fraction_to_double(out_tb)) : pts;
  }
  // The held frame has to fill its ticks up to the new frame's time before it is replaced, as it
  // is freed then. On failure the new frame is not held yet and is freed here.
  if (s->held) {
    int ret = emit_until(instance, pts);
    if (ret < 0) {
      frame_free(&frame);
      return ret;
    }
  }
  replace_held(s, frame, pts);
  return 0;
}

int fps_finish(AVFilterInstance *instance, int status, int64_t pts) {
  FpsContext *s = ctx_of(instance);
  const AVFilterEdge *inlink = instance->input_edges[0];
  AVFilterEdge *outlink = instance->output_edges[0];
  int ret = 0;
  if (s->held) {
    // Without a time for the end, the last frame lasts one output frame.
    int64_t end = pts == AV_TS_UNSET ? s->held_pts + 1
                                     : scale_to_base_rnd(pts, inlink->time_base, outlink->time_base,
                                                         static_cast<int>(s->rounding) | ROUND_KEEP_LIMITS);
    // A last frame may round to an end not past next_pts, as with next_pts 5 and end 5, and
    // emit_until would then output nothing. Raising end to 6 shows it once.
    if (s->eof_action == EOF_PASS && !s->held_shown && end <= s->next_pts) end = s->next_pts + 1;
    ret = emit_until(instance, end);
    replace_held(s, nullptr, AV_TS_UNSET);
  }
  // The end time is the tick after the last output, in the output base; it stays unset when no
  // timed frame came.
  outlink_set_status(outlink, status, s->next_pts == AV_TS_UNSET ? AV_TS_UNSET : s->next_pts);
  return ret;
}

// Each call does one step: pass a closed output back to the input, else take one frame, else
// handle the end, else ask for input. Frames are tried before the end status, so that queued ones
// are still placed on the grid.
int fps_activate(AVFilterInstance *instance) {
  AVFilterEdge *inlink = instance->input_edges[0];
  AVFilterEdge *outlink = instance->output_edges[0];
  if (int status = outlink_get_status(outlink)) {
    inlink_set_status(inlink, status);
    return 0;
  }
  AVFrame *frame = nullptr;
  int ret = inlink_consume_frame(inlink, &frame);
  if (ret < 0) return ret;
  if (ret > 0) {
    ret = fps_take_frame(instance, frame);
    if (ret < 0) return ret;
    // Another frame or the end may be waiting already.
    instance_set_ready(instance, 300);
    return 0;
  }
  int status = 0;
  int64_t pts = AV_TS_UNSET;
  if (inlink_acknowledge_status(inlink, &status, &pts)) return fps_finish(instance, status, pts);
  if (outlink_frame_wanted(outlink)) {
    inlink_request_frame(inlink);
    return 0;
  }
  return FILTER_NOT_READY;
}

// ---- framestep ----

struct FramestepContext {
  const AVClass *av_class;
  int step;
  int64_t seen;
};
static_assert(offsetof(FramestepContext, av_class) == 0);

const AVOption kFramestepOptions[] = {
    {"step", "set frame step", static_cast<int32_t>(offsetof(FramestepContext, step)), OPT_INT, {.i64 = 1}, 1,
     INT_MAX, kF, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
const AVClass kFramestepClass = {.name = "framestep", .item_name_fn = default_item_name,
                                 .options = kFramestepOptions, .category = CAT_FILTER};

int framestep_config_output(AVFilterEdge *outlink) {
  const auto *s = static_cast<FramestepContext *>(outlink->source->priv);
  const AVFilterEdge *inlink = outlink->source->input_edges[0];
  // An unknown input rate is left alone. The product is 64-bit because denominator times step can
  // exceed int; 30/1 with step 3 gives 30/3, reduced to 10/1.
  if (inlink->frame_rate.numerator > 0 && inlink->frame_rate.denominator > 0)
    (void)fraction_reduce(&outlink->frame_rate.numerator, &outlink->frame_rate.denominator,
                          inlink->frame_rate.numerator, int64_t{inlink->frame_rate.denominator} * s->step, INT_MAX);
  return 0;
}

int framestep_filter_frame(AVFilterEdge *inlink, AVFrame *frame) {
  auto *s = static_cast<FramestepContext *>(inlink->destination->priv);
  // The count starts at 0, so the first frame is kept: step 3 passes frames 0, 3 and 6. The
  // option's minimum of 1 keeps the modulo from dividing by zero.
  if (s->seen++ % s->step) {
    frame_free(&frame);
    return 0;
  }
  return edge_filter_frame(inlink->destination->output_edges[0], frame);
}

const AVFilterPort kFpsInput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr},
};
const AVFilterPort kFpsOutput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, fps_config_output},
};
const AVFilterPort kFramestepInput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, framestep_filter_frame, nullptr, nullptr},
};
const AVFilterPort kFramestepOutput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, framestep_config_output},
};

}  // namespace

const AVFilter filter_def_fps = {
    .name = "fps",
    .description = "Force constant framerate.",
    .inputs = kFpsInput,
    .outputs = kFpsOutput,
    .private_class = &kFpsClass,
    .flags = FILTER_METADATA_ONLY,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_PASSTHROUGH,
    .init = fps_init,
    .uninit = fps_uninit,
    .private_size = sizeof(FpsContext),
    .activate = fps_activate,
};

const AVFilter filter_def_framestep = {
    .name = "framestep",
    .description = "Select one frame every N frames.",
    .inputs = kFramestepInput,
    .outputs = kFramestepOutput,
    .private_class = &kFramestepClass,
    .flags = FILTER_METADATA_ONLY | FILTER_TIMELINE_GENERIC,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_PASSTHROUGH,
    .private_size = sizeof(FramestepContext),
};
