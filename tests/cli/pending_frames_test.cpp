// Frames waiting for a graph's first configuration are bounded by bytes,
// with the muxing-queue rule: any number while their data stays under the
// threshold, at most the maximum count once it is passed.
#include <gtest/gtest.h>

#include "cli/pending_frames.h"
#include "cli/queue_growth.h"
#include "support/cli_test_support.h"
#include "util/error.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/pixfmt.h"

namespace {

TEST(QueueGrowth, DoublesUntilTheDataThresholdThenStopsAtTheMaximumCount) {
  const QueueLimits limits{128, 1000};
  struct Case {
    int capacity;
    int64_t queued, incoming;
    int expected;
  };
  const Case cases[] = {
      {0, 0, 10, 8},          // first room
      {8, 500, 10, 16},       // under the threshold: doubles
      {4096, 900, 100, 8192}, // exactly at the threshold: still no count limit
      {64, 995, 10, 128},     // past it: doubles up to the maximum
      {100, 995, 10, 128},    // capped at the maximum
      {128, 995, 10, 0},      // full
      {256, 2000, 10, 0},     // already beyond the maximum: full
  };
  for (const Case &c : cases)
    EXPECT_EQ(queue_grown_capacity(c.capacity, c.queued, c.incoming, limits), c.expected)
        << c.capacity << " " << c.queued << " " << c.incoming;
}

// A 64x64 grey picture with its own buffer.
AVFrame *picture() {
  AVFrame *frame = frame_alloc();
  if (!frame) return nullptr;
  frame->format = PIXFMT_GRAY;
  frame->width = frame->height = 64;
  if (frame_get_buffer(frame, 0) < 0) frame_free(&frame);
  return frame;
}

TEST(PendingFrames, SmallFramesAreNotLimitedByCount) {
  AVFrame *frame = picture();
  ASSERT_NE(frame, nullptr);
  PendingFrames queue{};
  const QueueLimits defaults;
  // Far more than any fixed count would allow, yet only a few MiB.
  for (int i = 0; i < 3000; i++) ASSERT_EQ(pending_frames_push(&queue, frame, defaults), 0) << i;
  EXPECT_EQ(queue.count, 3000);
  EXPECT_LT(queue.bytes, defaults.data_threshold);
  pending_frames_clear(&queue);
  EXPECT_EQ(queue.count, 0);
  EXPECT_EQ(queue.bytes, 0);
  EXPECT_EQ(queue.frames, nullptr);
  frame_free(&frame);
}

TEST(PendingFrames, LargeFramesStopAtTheMaximumCountOncePastTheThreshold) {
  AVFrame *frame = picture();
  ASSERT_NE(frame, nullptr);
  PendingFrames queue{};
  ASSERT_EQ(pending_frames_push(&queue, frame, QueueLimits{}), 0);
  const int64_t each = queue.bytes;
  ASSERT_GE(each, 64 * 64);
  pending_frames_clear(&queue);

  // The threshold is passed at the eleventh frame; from then on at most 32.
  const QueueLimits limits{32, 10 * each};
  LogCapture log;
  int accepted = 0;
  int ret = 0;
  while ((ret = pending_frames_push(&queue, frame, limits)) == 0) accepted++;
  EXPECT_EQ(ret, AVERR_NOSPC);
  EXPECT_EQ(accepted, 32);
  EXPECT_EQ(queue.bytes, 32 * each);
  EXPECT_TRUE(log.contains("Too many frames buffered for a filtergraph that is not configured yet.\n", LOG_ERROR));
  pending_frames_clear(&queue);
  frame_free(&frame);
}

}  // namespace
