/*
 * Drives several inputs in step for a filter with an activate callback. Each call compares the
 * leader's next frame with the queue heads of the other inputs in microseconds, moves due frames
 * into current, and releases the leading frame only once no input is still waiting. The state
 * between calls lives in FrameSync, so init has to come first, and uninit frees the held frames.
 */
#include "filter/video/framesync.h"

#include <climits>

#include "util/frame.h"
#include "util/mem.h"
#include "util/rational.h"

int framesync_init(FrameSync *fs, unsigned count) noexcept {
  // At least one element is allocated, so null means failure even for count 0.
  fs->inputs = static_cast<SyncInput *>(mem_alloc_array_zeroed(count ? count : 1, sizeof(SyncInput)));
  if (!fs->inputs) return AVERR_NOMEM;
  fs->count = count;
  return 0;
}

void framesync_uninit(FrameSync *fs) noexcept {
  if (!fs->inputs) return;
  for (unsigned i = 0; i < fs->count; i++) frame_free(&fs->inputs[i].current);
  mem_free_and_null(&fs->inputs);
  fs->count = 0;
}

int64_t framesync_us(const AVFilterEdge *edge, int64_t pts) noexcept {
  // The lowest value makes a frame without a time due at once in framesync_activate.
  if (pts == AV_TS_UNSET) return INT64_MIN;
  return scale_to_base(pts, edge->time_base, AVFraction{1, 1000000});
}

void framesync_end(AVFilterInstance *instance, int64_t pts) noexcept {
  outlink_set_status(instance->output_edges[0], AVERR_EOF, pts);
  for (unsigned i = 0; i < instance->input_count; i++) inlink_set_status(instance->input_edges[i], AVERR_EOF);
}

namespace {

void note_end(AVFilterEdge *edge, SyncInput *in) {
  int status = 0;
  int64_t pts = AV_TS_UNSET;
  // An end is recorded once, and only with an empty queue, so ended implies that no frame is left
  // to take.
  if (in->ended || inlink_queued_frames(edge) || !inlink_acknowledge_status(edge, &status, &pts)) return;
  in->ended = 1;
  in->end_us = pts == AV_TS_UNSET ? INT64_MAX : framesync_us(edge, pts);
}

}  // namespace

int framesync_activate(AVFilterInstance *instance, FrameSync *fs, AVFrame **lead) noexcept {
  *lead = nullptr;
  AVFilterEdge *outlink = instance->output_edges[0];
  if (int status = outlink_get_status(outlink)) {
    for (unsigned i = 0; i < instance->input_count; i++) inlink_set_status(instance->input_edges[i], status);
    return 0;
  }
  AVFilterEdge *leader = instance->input_edges[0];
  for (unsigned i = 1; i < fs->count; i++) note_end(instance->input_edges[i], &fs->inputs[i]);
  if (!inlink_queued_frames(leader)) {
    int status = 0;
    int64_t pts = AV_TS_UNSET;
    if (inlink_acknowledge_status(leader, &status, &pts)) {
      framesync_end(instance, pts);
      return 0;
    }
    if (outlink_frame_wanted(outlink)) inlink_request_frame(leader);
    return 0;
  }
  const int64_t t = framesync_us(leader, inlink_peek_frame(leader, 0)->pts);
  bool waiting = false;
  for (unsigned i = 1; i < fs->count; i++) {
    AVFilterEdge *edge = instance->input_edges[i];
    SyncInput *in = &fs->inputs[i];
    // Several frames can be due: with the leader at 100000 and queued frames at 40000, 80000 and
    // 120000, the second ends up in current and the third stays queued.
    while (inlink_queued_frames(edge) && framesync_us(edge, inlink_peek_frame(edge, 0)->pts) <= t) {
      AVFrame *f = nullptr;
      int ret = inlink_consume_frame(edge, &f);
      if (ret < 0) return ret;
      frame_free(&in->current);
      in->current = f;
    }
    note_end(edge, in);
    // Only a later frame or the end proves that no other frame is due.
    if (!in->ended && !inlink_queued_frames(edge)) {
      inlink_request_frame(edge);
      waiting = true;
    }
  }
  if (waiting) return 0;
  int ret = inlink_consume_frame(leader, lead);
  if (ret < 0) return ret;
  // Another frame or the end may be waiting already.
  instance_set_ready(instance, 300);
  return ret;
}

AVFrame *framesync_frame(AVFilterInstance *instance, FrameSync *fs, unsigned i) noexcept {
  // The result stays owned by the sync state or the queue, so the caller must not free it.
  if (fs->inputs[i].current) return fs->inputs[i].current;
  return inlink_queued_frames(instance->input_edges[i]) ? inlink_peek_frame(instance->input_edges[i], 0) : nullptr;
}
