// "aloop": size samples from sample start (or from time) play loop more
// times (-1: forever) before the rest of the input follows; timestamps run
// on without a gap.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "filter/audio/audio_common.h"
#include "filter/audio/audio_filters.h"
#include "util/log.h"
#include "util/option.h"

namespace {

// Passes the input through while copying one stretch of it, then plays the copy back before the
// rest of the input follows. aloop_activate drives this as a state machine whose phases only move
// forward: forward up to the start, forward and store, replay in pieces of at most kChunk samples,
// forward what remains. LoopState carries the phase, the stored bytes and the sample counters from
// one activation to the next. Frames of every phase leave through send, which gives them their
// timestamps. aloop_config_input has to run before the first activation, because it fixes the
// start sample.
constexpr int kChunk = 1024;

enum LoopPhase : int { PHASE_BEFORE, PHASE_COLLECT, PHASE_REPLAY, PHASE_AFTER };

struct LoopState {
  LoopPhase phase = PHASE_BEFORE;
  // Raw sample bytes, appended in input order; packed formats use a single entry holding the
  // interleaved channels.
  std::vector<std::vector<uint8_t>> stored;  // per plane
  int64_t stored_samples = 0;
  // Stays below stored_samples during replay, since it wraps to 0 when a pass is complete.
  int64_t replay_pos = 0;
  // Replays still to come, not counting the first pass sent while collecting: with loop=2 the
  // stretch is heard three times. A negative value is never counted down, so the replay has no
  // end.
  int64_t loops_left = 0;
  int64_t consumed = 0;  // input samples taken
  int64_t sent = 0;      // output samples
  int64_t origin_pts = AV_TS_UNSET;
  int64_t start = 0;
};

struct AloopContext {
  const AVClass *av_class;
  int loop;
  int64_t size;
  int64_t start;
  int64_t time;

  LoopState *state;
};
static_assert(offsetof(AloopContext, av_class) == 0);

#define OFF(field) static_cast<int32_t>(offsetof(AloopContext, field))
constexpr uint32_t kFlags = OPTF_AUDIO | OPTF_FILTERING;
const AVOption kAloopOptions[] = {
    {"loop", "number of loops", OFF(loop), OPT_INT, {.i64 = 0}, -1, INT_MAX, kFlags, nullptr},
    {"size", "max number of samples to loop", OFF(size), OPT_INT64, {.i64 = 0}, 0, INT32_MAX, kFlags, nullptr},
    {"start", "set the loop start sample", OFF(start), OPT_INT64, {.i64 = 0}, -1, static_cast<double>(INT64_MAX),
     kFlags, nullptr},
    {"time", "set the loop start time", OFF(time), OPT_DURATION, {.i64 = INT64_MAX}, static_cast<double>(INT64_MIN),
     static_cast<double>(INT64_MAX), kFlags, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kAloopClass = {
    .name = "aloop",
    .item_name_fn = default_item_name,
    .options = kAloopOptions,
    .category = CAT_FILTER,
};

int aloop_init(AVFilterInstance *instance) {
  auto *s = static_cast<AloopContext *>(instance->priv);
  s->state = new (std::nothrow) LoopState;
  if (!s->state) return AVERR_NOMEM;
  s->state->loops_left = s->loop;
  return 0;
}

void aloop_uninit(AVFilterInstance *instance) {
  auto *s = static_cast<AloopContext *>(instance->priv);
  std::unique_ptr<LoopState>(std::exchange(s->state, nullptr)).reset();
}

int aloop_config_input(AVFilterEdge *inlink) {
  auto *s = static_cast<AloopContext *>(inlink->destination->priv);
  // A given time takes precedence over start, with INT64_MAX meaning that none was set. The time
  // is in microseconds: 500000 at 48000 Hz becomes sample 24000.
  s->state->start = s->time != INT64_MAX ? scale_value(s->time, inlink->sample_rate, TIME_BASE_US_INT) : s->start;
  // The start option accepts -1 and a time may be negative; both begin the loop at the first
  // sample.
  s->state->start = std::max<int64_t>(0, s->state->start);
  // Nothing to loop: everything passes.
  if (!s->loop || !s->size) s->state->phase = PHASE_AFTER;
  return 0;
}

int aloop_config_output(AVFilterEdge *outlink) {
  // One tick per sample lets send add a sample count directly to a timestamp.
  outlink->time_base = AVFraction{1, outlink->sample_rate};
  return 0;
}

// Takes ownership of the frame and stamps it with the origin plus all samples sent so far, so
// replayed pieces and later input continue the same timeline. Without a known origin the frame
// goes out untimed.
int send(AVFilterEdge *outlink, LoopState &st, FramePtr f) {
  f->pts = st.origin_pts == AV_TS_UNSET ? AV_TS_UNSET : st.origin_pts + st.sent;
  st.sent += f->sample_count;
  return edge_filter_frame(outlink, f.release());
}

int store(LoopState &st, const AVFrame *f) {
  const auto fmt = static_cast<AVSampleFmt>(f->format);
  const bool planar = sample_fmt_is_planar(fmt);
  const size_t planes = planar ? static_cast<size_t>(f->layout.count) : 1;
  // Bytes to take from each plane. 1024 stereo samples of 16 bits are 4096 bytes in the one packed
  // plane, or 2048 in each of two planar ones.
  const size_t bytes = static_cast<size_t>(f->sample_count) * static_cast<size_t>(sample_fmt_bytes(fmt)) *
                       (planar ? 1 : static_cast<size_t>(f->layout.count));
  try {
    st.stored.resize(planes);
    for (size_t p = 0; p < planes; p++) st.stored[p].insert(st.stored[p].end(), f->plane_table[p], f->plane_table[p] + bytes);
  } catch (...) {
    return AVERR_NOMEM;
  }
  // Counted once all planes are copied, as replay_chunk divides by this to find the size of a
  // sample.
  st.stored_samples += f->sample_count;
  return 0;
}

// The next piece of the stored loop as a frame.
int replay_chunk(AVFilterInstance *instance, AloopContext *s) {
  LoopState &st = *s->state;
  AVFilterEdge *outlink = instance->output_edges[0];
  // The last piece of a pass is whatever is left: 2500 stored samples replay as 1024, 1024 and
  // 452.
  const int n = static_cast<int>(std::min<int64_t>(kChunk, st.stored_samples - st.replay_pos));
  FramePtr f(edge_get_audio_buffer(outlink, n));
  if (!f) return AVERR_NOMEM;
  // Bytes one sample occupies in a plane. The division needs a non-empty store, which both ways
  // into PHASE_REPLAY ensure.
  const size_t per_sample = st.stored[0].size() / static_cast<size_t>(st.stored_samples);
  for (size_t p = 0; p < st.stored.size(); p++)
    std::memcpy(f->plane_table[p], st.stored[p].data() + static_cast<size_t>(st.replay_pos) * per_sample,
                static_cast<size_t>(n) * per_sample);
  st.replay_pos += n;
  if (st.replay_pos == st.stored_samples) {
    st.replay_pos = 0;
    // Counted per complete pass. With loops_left at 1 the test drops it to 0 and input resumes; at
    // -1 the first condition fails and the replay goes on.
    if (st.loops_left > 0 && --st.loops_left == 0) st.phase = PHASE_AFTER;
  }
  // Replay needs no input event, so the filter schedules its own next activation.
  instance_set_ready(instance, 100);
  return send(outlink, st, std::move(f));
}

int aloop_activate(AVFilterInstance *instance) {
  auto *s = static_cast<AloopContext *>(instance->priv);
  LoopState &st = *s->state;
  AVFilterEdge *inlink = instance->input_edges[0], *outlink = instance->output_edges[0];
  if (const int status = outlink_get_status(outlink)) {
    inlink_set_status(inlink, status);
    return 0;
  }
  if (st.phase == PHASE_REPLAY) {
    if (!outlink_frame_wanted(outlink) && inlink_queued_frames(inlink)) return FILTER_NOT_READY;
    return replay_chunk(instance, s);
  }
  // Frames are split where the loop starts and where it ends.
  int64_t limit = kChunk * 64;
  // With start at 1000 and 600 samples consumed, at most 400 more are taken, so no frame straddles
  // the loop start.
  if (st.phase == PHASE_BEFORE) limit = st.start - st.consumed;
  if (st.phase == PHASE_COLLECT) limit = s->size - st.stored_samples;
  // Also true on the very first activation when start is 0. The limit has to be set again here, or
  // the request below would have a maximum of zero samples.
  if (st.phase == PHASE_BEFORE && limit == 0) {
    st.phase = PHASE_COLLECT;
    limit = s->size;
  }
  AVFrame *raw = nullptr;
  int ret = inlink_queued_samples(inlink) ? inlink_consume_samples(inlink, 1, static_cast<unsigned>(std::min<int64_t>(limit, INT_MAX)), &raw)
                                          : 0;
  if (ret < 0) return ret;
  if (raw) {
    FramePtr f(raw);
    // The origin is taken once; from then on input timestamps are ignored and time follows the
    // samples sent.
    if (st.origin_pts == AV_TS_UNSET && f->pts != AV_TS_UNSET)
      st.origin_pts = scale_to_base(f->pts, inlink->time_base, outlink->time_base);
    st.consumed += f->sample_count;
    if (st.phase == PHASE_COLLECT) {
      // Has to come before send, which gives the frame away. The collected stretch is also
      // forwarded, which makes up its first pass.
      if ((ret = store(st, f.get())) < 0) return ret;
      if (st.stored_samples == s->size) st.phase = PHASE_REPLAY;
    }
    instance_set_ready(instance, 100);
    return send(outlink, st, std::move(f));
  }
  int status = 0;
  int64_t pts = 0;
  if (inlink_acknowledge_status(inlink, &status, &pts)) {
    // A loop cut short by the end still plays, unless it would never end.
    if (st.phase == PHASE_COLLECT && st.stored_samples && st.loops_left > 0) {
      // Fewer than size samples are stored here. replay_chunk works from stored_samples, so the
      // shorter stretch is repeated whole.
      st.phase = PHASE_REPLAY;
      return replay_chunk(instance, s);
    }
    // The end is placed after the replayed samples too, not at the input's own end time, unless no
    // origin was ever known.
    outlink_set_status(outlink, status, st.origin_pts == AV_TS_UNSET ? pts : st.origin_pts + st.sent);
    return 0;
  }
  if (!outlink_frame_wanted(outlink)) return FILTER_NOT_READY;
  inlink_request_frame(inlink);
  return 0;
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, nullptr, aloop_config_input},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, nullptr, aloop_config_output},
};

}  // namespace

const AVFilter filter_def_aloop = {
    .name = "aloop",
    .description = "Loop audio samples.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kAloopClass,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_PASSTHROUGH,
    .init = aloop_init,
    .uninit = aloop_uninit,
    .private_size = sizeof(AloopContext),
    .activate = aloop_activate,
};
