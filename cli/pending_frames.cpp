/*
 * Keeps frame references in an array that grows on demand, with a running byte total that helps
 * decide each growth; a failed push leaves count and total unchanged.
 */
#include "cli/pending_frames.h"

#include "util/buffer.h"
#include "util/error.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// Adds whole buffer sizes, so a buffer that two queued frames share counts twice.
int64_t frame_data_bytes(const AVFrame *frame) {
  int64_t bytes = 0;
  for (const AVDataRef *ref : frame->buffers)
    if (ref) bytes += static_cast<int64_t>(ref->size);
  for (int32_t i = 0; i < frame->extra_buffer_count; i++)
    if (frame->extra_buffers[i]) bytes += static_cast<int64_t>(frame->extra_buffers[i]->size);
  return bytes;
}

}  // namespace

int pending_frames_push(PendingFrames *queue, const AVFrame *frame, const QueueLimits &limits) noexcept {
  AVFrame *copy = frame_clone(frame);
  if (!copy) return AVERR_NOMEM;
  const int64_t bytes = frame_data_bytes(copy);
  // An empty queue has 0 == 0, so its first push grows too; while slots remain, the limits are not
  // consulted.
  if (queue->count == queue->capacity) {
    const int room = queue_grown_capacity(queue->capacity, queue->bytes, bytes, limits);
    if (!room) {
      frame_free(&copy);
      log_message(nullptr, LOG_ERROR, "Too many frames buffered for a filtergraph that is not configured yet.\n");
      return AVERR_NOSPC;
    }
    // Held apart so that a null result does not overwrite the pointer to the frames already
    // queued.
    auto *grown = static_cast<AVFrame **>(mem_realloc_array(queue->frames, static_cast<size_t>(room), sizeof(AVFrame *)));
    if (!grown) {
      frame_free(&copy);
      return AVERR_NOMEM;
    }
    queue->frames = grown;
    queue->capacity = room;
  }
  queue->frames[queue->count++] = copy;
  queue->bytes += bytes;
  return 0;
}

void pending_frames_clear(PendingFrames *queue) noexcept {
  for (int i = 0; i < queue->count; i++) frame_free(&queue->frames[i]);
  // The reset below zeroes capacity too, so the next push allocates afresh.
  mem_free(queue->frames);
  *queue = PendingFrames{};
}
