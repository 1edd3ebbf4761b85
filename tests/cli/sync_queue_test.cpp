// The lock-step queue behind -shortest and -frames.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "cli/sync_queue.h"
#include "util/error.h"
#include "util/frame.h"
#include "util/packet.h"

namespace {

using Released = std::vector<std::pair<int, int64_t>>;  // (stream, pts)

// Each test makes its own queue, since the kind and the window differ, so q starts out null. The
// one packet serves both send() and drain(), and each of them unrefs it after use so that the
// other finds it empty.
struct LockstepFixture : ::testing::Test {
  LockstepQueue *q = nullptr;
  AVPacket *pkt = packet_alloc();
  void TearDown() override {
    lockstep_free(&q);
    packet_free(&pkt);
  }
  int send(int s, int64_t pts, int64_t duration) {
    // Fresh 4-byte payload for each packet. A failed allocation is returned like a queue error, so
    // the caller's comparison fails instead of a packet without data being sent.
    if (packet_new(pkt, 4) < 0) return AVERR_NOMEM;
    pkt->pts = pts;
    pkt->duration = duration;
    int ret = lockstep_send(q, s, pkt);
    // Runs whether the queue took the packet or refused it; a refused one could still hold its
    // payload when the next packet_new comes.
    packet_unref(pkt);
    return ret;
  }
  // Everything the queue releases now; *last gets the final code.
  Released drain(int *last = nullptr) {
    Released out;
    int ret;
    // With -1 the queue picks the stream and returns its index, so 0 is a valid result and the
    // loop ends on a negative code: AVERR_AGAIN when it waits for more input, AVERR_EOF when it is
    // finished.
    while ((ret = lockstep_receive(q, -1, pkt)) >= 0) {
      out.emplace_back(ret, pkt->pts);
      packet_unref(pkt);
    }
    if (last) *last = ret;
    return out;
  }
};

TEST_F(LockstepFixture, ShortestEndsTheLongerStreamAcrossTimeBases) {
  // The window is in microseconds, 10 s here. That is far above the 300 ms sent, so the rule for
  // lagging streams cannot affect the result.
  q = lockstep_new(LOCKSTEP_PACKETS, 10000000);
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(lockstep_add_stream(q, true), 0);
  ASSERT_EQ(lockstep_add_stream(q, true), 1);
  // Packets of both streams last 100 ms: 100 ticks of 1/1000 s on stream 0 and one tick of 1/10 s
  // on stream 1. Equal loop indices therefore mean equal times, though the raw pts differ.
  lockstep_set_time_base(q, 0, AVFraction{1, 1000});
  lockstep_set_time_base(q, 1, AVFraction{1, 10});
  Released got;
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(send(0, 100 * i, 100), 0);
    ASSERT_EQ(send(1, i, 1), 0);
    for (auto &r : drain()) got.push_back(r);
  }
  // A null packet marks the end of stream 0, after its last packet at 200 + 100 = 300 ms.
  ASSERT_EQ(lockstep_send(q, 0, nullptr), 0);
  // Stream 1 already reached the end of stream 0 (300 ms).
  EXPECT_EQ(send(1, 3, 1), AVERR_EOF);
  int last = 0;
  for (auto &r : drain(&last)) got.push_back(r);
  EXPECT_EQ(last, AVERR_EOF);
  // At equal times stream 0 is expected first. The pts stay in each stream's own time base.
  const Released want = {{0, 0}, {1, 0}, {0, 100}, {1, 1}, {0, 200}, {1, 2}};
  EXPECT_EQ(got, want);
}

TEST_F(LockstepFixture, LaterDataOfTheLongerStreamIsDropped) {
  q = lockstep_new(LOCKSTEP_PACKETS, 10000000);
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(lockstep_add_stream(q, true), 0);
  ASSERT_EQ(lockstep_add_stream(q, true), 1);
  lockstep_set_time_base(q, 0, AVFraction{1, 1000});
  lockstep_set_time_base(q, 1, AVFraction{1, 1000});
  // Stream 1 runs ahead to 500 ms while stream 0 stops at 200 ms.
  for (int i = 0; i < 5; i++) ASSERT_EQ(send(1, 100 * i, 100), 0);
  ASSERT_EQ(send(0, 0, 100), 0);
  ASSERT_EQ(send(0, 100, 100), 0);
  ASSERT_EQ(lockstep_send(q, 0, nullptr), 0);
  int last = 0;
  const Released got = drain(&last);
  // Stream 0 ends at 200 ms, so stream 1 may give its packets at 0 and 100, while those queued at
  // 200, 300 and 400 are discarded. The order is not sorted by pts: both packets of stream 0
  // precede the first of stream 1.
  const Released want = {{0, 0}, {0, 100}, {1, 0}, {1, 100}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(last, AVERR_EOF);
  EXPECT_EQ(send(1, 500, 100), AVERR_EOF);
}

TEST_F(LockstepFixture, LaggingStreamIsPassedAfterTheWindow) {
  q = lockstep_new(LOCKSTEP_PACKETS, 1000000);  // 1 s
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(lockstep_add_stream(q, true), 0);
  ASSERT_EQ(lockstep_add_stream(q, true), 1);  // never sends
  lockstep_set_time_base(q, 0, AVFraction{1, 1000});
  lockstep_set_time_base(q, 1, AVFraction{1, 1000});
  for (int i = 0; i < 10; i++) ASSERT_EQ(send(0, 100 * i, 100), 0);
  int last = 0;
  // AVERR_AGAIN rather than AVERR_EOF: stream 1 has sent nothing but has not ended either, so the
  // packets are held back, not lost.
  EXPECT_TRUE(drain(&last).empty());  // 900 ms buffered: below the window
  EXPECT_EQ(last, AVERR_AGAIN);
  // The newest pts minus the oldest is now 1000 - 0 = 1000 ms, which equals the window; reaching
  // it is enough.
  ASSERT_EQ(send(0, 1000, 100), 0);  // 1000 ms between tail and head
  const Released got = drain(&last);
  ASSERT_FALSE(got.empty());
  // How many packets follow the first is deliberately not fixed here, just that release starts
  // with the oldest.
  EXPECT_EQ(got.front(), (std::pair<int, int64_t>{0, 0}));
}

TEST_F(LockstepFixture, FinishedLimitingStreamBoundsANonLimitingOne) {
  q = lockstep_new(LOCKSTEP_PACKETS, 10000000);
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(lockstep_add_stream(q, false), 0);  // stream 0 must not lead
  ASSERT_EQ(lockstep_add_stream(q, true), 1);
  lockstep_set_time_base(q, 0, AVFraction{1, 1000});
  lockstep_set_time_base(q, 1, AVFraction{1, 10});
  // Two packets of 1/10 s each put the end of stream 1 at 200 ms without a null packet being sent.
  lockstep_limit(q, 1, 2);
  ASSERT_EQ(send(0, 0, 100), 0);
  ASSERT_EQ(send(1, 0, 1), 0);
  ASSERT_EQ(send(0, 100, 100), 0);
  ASSERT_EQ(send(1, 1, 1), 0);  // the limit: stream 1 ends at 200 ms
  EXPECT_EQ(send(1, 2, 1), AVERR_EOF);
  // Stream 0 already reached 200 ms, so it is finished with stream 1.
  EXPECT_EQ(send(0, 200, 100), AVERR_EOF);
  int last = 0;
  const Released got = drain(&last);
  // The four accepted packets all end by 200 ms, so none is dropped, and the queue then reports
  // its end although neither stream was closed by hand.
  const Released want = {{0, 0}, {0, 100}, {1, 0}, {1, 1}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(last, AVERR_EOF);
}

TEST_F(LockstepFixture, UntimedPacketsPassAndKindsAreChecked) {
  q = lockstep_new(LOCKSTEP_PACKETS, 10000000);
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(lockstep_add_stream(q, true), 0);
  ASSERT_EQ(lockstep_add_stream(q, true), 1);
  // A packet without a timestamp cannot be compared with stream 1, so it is handed out at once
  // even though stream 1 has sent nothing.
  ASSERT_EQ(send(0, AV_TS_UNSET, 0), 0);
  EXPECT_EQ(lockstep_receive(q, 0, pkt), 0);
  packet_unref(pkt);
  EXPECT_EQ(lockstep_receive(q, 1, pkt), AVERR_AGAIN);
  // The queue was made for packets, so a frame is refused on the way in and on the way out. It
  // stays with the test, which frees it.
  AVFrame *frame = frame_alloc();
  EXPECT_EQ(lockstep_send(q, 0, frame), AVERR_INVAL);
  EXPECT_EQ(lockstep_receive(q, 0, frame), AVERR_INVAL);
  frame_free(&frame);
}

TEST(LockstepFrames, FrameLimitStopsAfterExactlyN) {
  LockstepQueue *q = lockstep_new(LOCKSTEP_FRAMES, 10000000);
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(lockstep_add_stream(q, true), 0);
  lockstep_set_time_base(q, 0, AVFraction{1, 48000});
  // Frames at pts 0, 1024 and 2048 are taken, and the two sends after them are refused, which
  // leaves sent at 3.
  lockstep_limit(q, 0, 3);
  AVFrame *frame = frame_alloc();
  int sent = 0;
  for (int i = 0; i < 5; i++) {
    // Audio frames without a duration end after their samples.
    frame->pts = 1024 * i;
    frame->sample_rate = 48000;
    frame->sample_count = 1024;
    if (lockstep_send(q, 0, frame) == 0) sent++;
    frame_unref(frame);
  }
  EXPECT_EQ(sent, 3);
  std::vector<int64_t> got;
  int ret;
  while ((ret = lockstep_receive(q, 0, frame)) == 0) {
    got.push_back(frame->pts);
    frame_unref(frame);
  }
  // The limit alone finishes the stream; no null frame was sent.
  EXPECT_EQ(ret, AVERR_EOF);
  EXPECT_EQ(got, (std::vector<int64_t>{0, 1024, 2048}));
  frame_free(&frame);
  lockstep_free(&q);
  EXPECT_EQ(q, nullptr);
}

}  // namespace
