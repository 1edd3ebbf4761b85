// "loop": keeps "size" frames from frame "start" on and, once they have
// passed, shows them again "loop" more times (-1: without end); later
// frames follow, their timestamps moved by the time the repeats took.
#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "filter/graph/internal.h"
#include "filter/video/video_filters.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/rational.h"

namespace {

// Passes frames through while cloning a run of them, then stops reading input and emits the clones
// with later timestamps until the repeats are done. One activation does one step: pass on a
// status, show a stored frame, take an input frame, or ask for one. Completing the segment
// switches the context to replaying, and the last repeat switches it back and sets the shift for
// what follows. The end of input is remembered instead of forwarded at once, so that pending
// repeats come out before it.
struct LoopContext {
  const AVClass *av_class;
  int loop;
  int64_t size;
  int64_t start;

  AVFrame **frames;
  // Counts the filled slots at the front of frames; teardown releases exactly these, so it is
  // raised after a clone has succeeded.
  int64_t stored;
  int64_t seen;        // input frames so far
  bool stored_all;     // the segment is complete
  bool replaying;
  int64_t replay_pos;  // next stored frame to show
  int64_t repeats;     // repeats shown completely
  int64_t segment;     // duration of the stored frames, edge time base
  int64_t shift;       // added to frames after the segment
  int eof_status;      // input ended while the repeats were due
  int64_t eof_pts;
};
static_assert(offsetof(LoopContext, av_class) == 0);

#define OFF(f) static_cast<int32_t>(offsetof(LoopContext, f))
constexpr uint32_t kF = OPTF_VIDEO | OPTF_FILTERING;
const AVOption kLoopOptions[] = {
    {"loop", "number of loops", OFF(loop), OPT_INT, {.i64 = 0}, -1, INT_MAX, kF, nullptr},
    {"size", "max number of frames to loop", OFF(size), OPT_INT64, {.i64 = 0}, 0, INT16_MAX, kF, nullptr},
    {"start", "set the loop start frame", OFF(start), OPT_INT64, {.i64 = 0}, -1, static_cast<double>(INT64_MAX), kF,
     nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kLoopClass = {.name = "loop", .item_name_fn = default_item_name, .options = kLoopOptions,
                            .category = CAT_FILTER};

LoopContext *ctx_of(AVFilterInstance *instance) { return static_cast<LoopContext *>(instance->priv); }

int loop_init(AVFilterInstance *instance) {
  LoopContext *s = ctx_of(instance);
  // With size 0 no array exists, and loop_activate tests size before it touches frames.
  if (s->size > 0) {
    s->frames = static_cast<AVFrame **>(mem_alloc_array_zeroed(static_cast<size_t>(s->size), sizeof(AVFrame *)));
    if (!s->frames) return AVERR_NOMEM;
  }
  if (s->start < 0) s->start = 0;
  return 0;
}

void loop_uninit(AVFilterInstance *instance) {
  LoopContext *s = ctx_of(instance);
  for (int64_t i = 0; i < s->stored; i++) frame_free(&s->frames[i]);
  mem_free_and_null(&s->frames);
}

// The segment lasts from its first frame to the end of its last.
void finish_segment(AVFilterInstance *instance) {
  LoopContext *s = ctx_of(instance);
  const AVFilterEdge *inlink = instance->input_edges[0];
  s->stored_all = true;
  // With nothing stored or no repeats asked for, the segment is marked complete, which stops
  // further storing, but replaying stays off.
  if (!s->stored || !s->loop) return;
  const AVFrame *first = s->frames[0], *last = s->frames[s->stored - 1];
  int64_t last_duration = last->duration > 0 ? last->duration : 0;
  // Without a duration, one frame interval is used: at 25 frames per second and a time base of
  // 1/1000 that is 40.
  if (!last_duration && inlink->frame_rate.numerator > 0)
    last_duration = scale_to_base(1, fraction_invert(inlink->frame_rate), inlink->time_base);
  // Timestamps 100, 140 and 180 with a last duration of 40 give 180 - 100 + 40 = 120. The fallback
  // of 1 keeps a single frame without known duration from giving a zero length, which would put
  // its repeats on the same timestamp.
  s->segment = last->pts - first->pts + (last_duration > 0 ? last_duration : 1);
  s->replaying = true;
  s->replay_pos = 0;
}

int show_stored(AVFilterInstance *instance) {
  LoopContext *s = ctx_of(instance);
  // The timestamp is changed on a clone, since the stored frame must keep its original one for the
  // next repeat.
  AVFrame *out = frame_clone(s->frames[s->replay_pos]);
  if (!out) return AVERR_NOMEM;
  // Frames at 0, 1 and 2 with a segment of 3 come back at 3, 4, 5 and then at 6, 7, 8.
  out->pts += (s->repeats + 1) * s->segment;
  if (++s->replay_pos == s->stored) {
    s->replay_pos = 0;
    // A loop of -1 never equals the rising count, so the replay goes on. With loop 2 and a segment
    // of 3 the shift becomes 6, and an input frame at 3 leaves at 9.
    if (++s->repeats == s->loop) {
      s->replaying = false;
      s->shift = s->repeats * s->segment;
    }
  }
  instance_set_ready(instance, 300);
  return edge_filter_frame(instance->output_edges[0], out);
}

int loop_activate(AVFilterInstance *instance) {
  LoopContext *s = ctx_of(instance);
  AVFilterEdge *inlink = instance->input_edges[0];
  AVFilterEdge *outlink = instance->output_edges[0];
  // A status from downstream ends the work at once, even in the middle of a replay, and goes on to
  // the input.
  if (int status = outlink_get_status(outlink)) {
    inlink_set_status(inlink, status);
    return 0;
  }
  if (s->replaying) {
    // While the input is open, repeats are paced by demand from downstream; once it has ended they
    // are sent without waiting for a request.
    if (!outlink_frame_wanted(outlink) && !s->eof_status) return FILTER_NOT_READY;
    return show_stored(instance);
  }
  // Reached after any replay has finished, so the end time includes the full shift.
  if (s->eof_status) {
    outlink_set_status(outlink, s->eof_status, s->eof_pts + s->shift);
    return 0;
  }
  AVFrame *frame = nullptr;
  int ret = inlink_consume_frame(inlink, &frame);
  if (ret < 0) return ret;
  if (ret > 0) {
    // The index counts from 0 over all input frames, so start = 2 begins storing with the third
    // frame.
    const int64_t index = s->seen++;
    if (!s->stored_all && s->size > 0 && index >= s->start) {
      s->frames[s->stored] = frame_clone(frame);
      if (!s->frames[s->stored]) {
        frame_free(&frame);
        return AVERR_NOMEM;
      }
      // The frame that completes the segment is itself still sent below; the repeats begin with
      // the next activation. Stored frames need no shift, as it is zero until a replay has ended.
      if (++s->stored == s->size) finish_segment(instance);
    } else if (frame->pts != AV_TS_UNSET) {
      frame->pts += s->shift;
    }
    instance_set_ready(instance, 300);
    return edge_filter_frame(outlink, frame);
  }
  int status = 0;
  int64_t pts = AV_TS_UNSET;
  if (inlink_acknowledge_status(inlink, &status, &pts)) {
    // An input shorter than the segment still loops what it gave.
    if (!s->stored_all) finish_segment(instance);
    s->eof_status = status;
    s->eof_pts = pts == AV_TS_UNSET ? 0 : pts;
    if (s->replaying && s->loop < 0) {
      log_message(instance, LOG_VERBOSE, "Looping %" PRId64 " frames without end.\n", s->stored);
    }
    // Asks for another activation, which either starts the repeats or forwards the remembered
    // status.
    instance_set_ready(instance, 300);
    return 0;
  }
  if (outlink_frame_wanted(outlink)) {
    inlink_request_frame(inlink);
    return 0;
  }
  return FILTER_NOT_READY;
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

}  // namespace

const AVFilter filter_def_loop = {
    .name = "loop",
    .description = "Loop video frames.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kLoopClass,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_PASSTHROUGH,
    .init = loop_init,
    .uninit = loop_uninit,
    .private_size = sizeof(LoopContext),
    .activate = loop_activate,
};
