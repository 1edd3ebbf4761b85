// The growth rule of the queues that hold data until something downstream
// can start: the muxing queues before a file's header and the frames that
// wait for a filter graph's first configuration.
#pragma once

#include <cstdint>

// -max_muxing_queue_size and -muxing_queue_data_threshold, and their
// defaults.
struct QueueLimits {
  int max_count = 128;
  int64_t data_threshold = 52428800;
};

// The room a full queue of capacity elements grows to: doubled (8 at
// first), but once the queued bytes plus the incoming element's exceed the
// data threshold, at most max_count. 0 when it cannot grow: the queue is
// full.
[[nodiscard]] int queue_grown_capacity(int capacity, int64_t queued_bytes, int64_t incoming_bytes,
                                       const QueueLimits &limits) noexcept;
