/*
 * Works out a full queue's next size without int overflow; past the threshold with max_count 128,
 * 100 becomes 128 and 128 yields 0.
 */
#include "cli/queue_growth.h"

#include <climits>

int queue_grown_capacity(int capacity, int64_t queued_bytes, int64_t incoming_bytes,
                         const QueueLimits &limits) noexcept {
  int grown = capacity <= 0 ? 8 : capacity <= INT_MAX / 2 ? capacity * 2 : INT_MAX;
  if (queued_bytes + incoming_bytes > limits.data_threshold && grown > limits.max_count) grown = limits.max_count;
  return grown > capacity ? grown : 0;
}
