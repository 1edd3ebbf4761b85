// Lines up the frames of several video inputs for filters that combine
// them: input 0 leads, one output per leading frame; every other input
// offers the latest frame not after it, waiting for more input until that
// is certain. Ends of the other inputs are recorded for the filter's own
// end-of-stream policy.
#pragma once

#include <cstdint>

#include "filter/filter.h"

struct SyncInput {
  AVFrame *current;  // latest frame not after the leading one, or null
  int ended;
  int64_t end_us;  // when it ended, microseconds (INT64_MAX when unknown)
};

struct FrameSync {
  SyncInput *inputs;  // one per input of the instance
  unsigned count;
};

[[nodiscard]] int framesync_init(FrameSync *fs, unsigned count) noexcept;
void framesync_uninit(FrameSync *fs) noexcept;

// One activation step: 1 with the next leading frame in *lead (the caller
// owns it) and every other input's frame chosen; 0 when it waited, requested
// input or ended the output; a negative error.
[[nodiscard]] int framesync_activate(AVFilterInstance *instance, FrameSync *fs, AVFrame **lead) noexcept;

// The frame of input i to combine with the leading one: its current frame,
// or before any, its first queued frame; null when it has none.
AVFrame *framesync_frame(AVFilterInstance *instance, FrameSync *fs, unsigned i) noexcept;

// Ends the output at the leading frame's time and closes every input.
void framesync_end(AVFilterInstance *instance, int64_t pts) noexcept;

// pts of edge's time base in microseconds.
int64_t framesync_us(const AVFilterEdge *edge, int64_t pts) noexcept;
