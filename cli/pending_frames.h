// Frames that arrive for a filter graph input before the graph can be
// configured, bounded like the muxing queues: by bytes first, then by
// count.
#pragma once

#include <cstdint>

#include "cli/queue_growth.h"

struct AVFrame;

// Zero-initialised is empty.
struct PendingFrames {
  AVFrame **frames;  // owned, oldest first
  int count;
  int capacity;
  int64_t bytes;  // data held by the queued frames
};

// Queues a new reference to frame. AVERR_NOSPC (logged) when the limits
// allow no more, AVERR_NOMEM.
[[nodiscard]] int pending_frames_push(PendingFrames *queue, const AVFrame *frame, const QueueLimits &limits) noexcept;
// Frees every queued frame and the room; the queue is empty again.
void pending_frames_clear(PendingFrames *queue) noexcept;
