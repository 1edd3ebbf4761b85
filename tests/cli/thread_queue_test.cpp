// The hand-off queue between the main thread and a muxer thread, and the
// spare-object pool behind it.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "cli/thread_queue.h"
#include "cli/thread_queue_pool.h"
#include "util/error.h"
#include "util/packet.h"

namespace {

struct QueueFixture : ::testing::Test {
  HandoffQueue *q = nullptr;
  AVPacket *pkt = packet_alloc();
  void TearDown() override {
    handoff_free(&q);
    packet_free(&pkt);
  }
  void fill(int64_t pts) {
    // A fatal assertion in a helper leaves the helper only, so the test goes on after a failed
    // allocation, though it is marked as failed.
    ASSERT_EQ(packet_new(pkt, 16), 0);
    pkt->pts = pts;
  }
};

TEST_F(QueueFixture, PacketsKeepOrderAndEachEndIsReportedOnce) {
  // Two streams and room for four packets, so the two sends below cannot block although this
  // thread is also the receiver.
  q = handoff_new(2, 4);
  ASSERT_NE(q, nullptr);
  fill(1);
  const uint8_t *payload = pkt->data;
  ASSERT_EQ(handoff_send(q, 0, pkt), 0);
  EXPECT_EQ(pkt->data, nullptr);  // moved, not copied
  fill(2);
  ASSERT_EQ(handoff_send(q, 1, pkt), 0);
  handoff_send_end(q, 0);
  // Sending after one's own end is a misuse, AVERR_INVAL. AVERR_EOF is kept for streams that the
  // receiver has ended.
  EXPECT_EQ(handoff_send(q, 0, pkt), AVERR_INVAL);
  handoff_send_end(q, 1);

  // Starts at a value the queue never reports here, so the checks prove that s was written.
  int32_t s = 99;
  ASSERT_EQ(handoff_receive(q, &s, pkt), 0);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(pkt->pts, 1);
  EXPECT_EQ(pkt->data, payload);
  packet_unref(pkt);
  ASSERT_EQ(handoff_receive(q, &s, pkt), 0);
  EXPECT_EQ(s, 1);
  EXPECT_EQ(pkt->pts, 2);
  packet_unref(pkt);
  // Ends come after the queued packets. AVERR_EOF with an index says that one stream is over; with
  // -1 it says that none is left.
  EXPECT_EQ(handoff_receive(q, &s, pkt), AVERR_EOF);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(handoff_receive(q, &s, pkt), AVERR_EOF);
  EXPECT_EQ(s, 1);
  EXPECT_EQ(handoff_receive(q, &s, pkt), AVERR_EOF);
  EXPECT_EQ(s, -1);
}

TEST_F(QueueFixture, ReceiverEndingAStreamRefusesItsPackets) {
  q = handoff_new(2, 1);
  ASSERT_NE(q, nullptr);
  handoff_receive_end(q, 1);
  fill(5);
  EXPECT_EQ(handoff_send(q, 1, pkt), AVERR_EOF);
  EXPECT_NE(pkt->data, nullptr);  // a refused packet stays with the sender
  packet_unref(pkt);
  // The stream is now ended on both sides and never reported again.
  fill(6);
  ASSERT_EQ(handoff_send(q, 0, pkt), 0);
  handoff_send_end(q, 0);
  int32_t s = -5;
  ASSERT_EQ(handoff_receive(q, &s, pkt), 0);
  EXPECT_EQ(s, 0);
  packet_unref(pkt);
  EXPECT_EQ(handoff_receive(q, &s, pkt), AVERR_EOF);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(handoff_receive(q, &s, pkt), AVERR_EOF);
  EXPECT_EQ(s, -1);
  // Stream 7 does not exist in a queue of two.
  EXPECT_EQ(handoff_send(q, 7, pkt), AVERR_INVAL);
}

TEST_F(QueueFixture, FullQueueBlocksTheSenderUntilTheReceiverTakes) {
  constexpr int kPackets = 2000;
  q = handoff_new(2, 0);  // default capacity
  ASSERT_NE(q, nullptr);
  std::vector<int64_t> got[2];
  std::thread receiver([&] {
    AVPacket *out = packet_alloc();
    int32_t s;
    int ret;
    // AVERR_EOF with s >= 0 ends just one stream, so the loop runs on until s is -1. The call
    // comes first in the condition, so s is set before it is read.
    while ((ret = handoff_receive(q, &s, out)) != AVERR_EOF || s >= 0) {
      if (ret == 0) {
        got[s].push_back(out->pts);
        packet_unref(out);
      }
    }
    packet_free(&out);
  });
  for (int i = 0; i < kPackets; i++) {
    fill(i);
    // Even pts go to stream 0 and odd ones to stream 1.
    ASSERT_EQ(handoff_send(q, i % 2, pkt), 0);
  }
  handoff_send_end(q, 0);
  handoff_send_end(q, 1);
  // The receiver fills got without a lock, so it may be read only after the join.
  receiver.join();
  for (int s = 0; s < 2; s++) {
    ASSERT_EQ(got[s].size(), static_cast<size_t>(kPackets / 2));
    // Packet i of stream s was sent as 2 * i + s; the third of stream 1, for example, is 5. A lost
    // or swapped packet breaks this.
    for (size_t i = 0; i < got[s].size(); i++) EXPECT_EQ(got[s][i], static_cast<int64_t>(2 * i + s));
  }
}

TEST_F(QueueFixture, ReceiverStoppingWakesABlockedSender) {
  // Room for one packet, so the first send fills the queue.
  q = handoff_new(1, 1);
  ASSERT_NE(q, nullptr);
  fill(0);
  ASSERT_EQ(handoff_send(q, 0, pkt), 0);
  // The outcome does not depend on timing: if the stream is ended first, the send is refused, and
  // if the send is already waiting, it is woken. Both give AVERR_EOF.
  std::thread stopper([&] { handoff_receive_end(q, 0); });
  fill(1);
  EXPECT_EQ(handoff_send(q, 0, pkt), AVERR_EOF);  // would block forever otherwise
  stopper.join();
}

TEST(SparePool, KeepsAtMost32AndReusesTheLastReturned) {
  SparePool *pool = spare_pool_new(SPARE_PACKETS);
  ASSERT_NE(pool, nullptr);
  // Eight more than the pool keeps, so the cap is exceeded when they come back.
  std::vector<void *> objs(40);
  for (auto &o : objs) ASSERT_EQ(spare_pool_take(pool, &o), 0);
  for (auto &o : objs) {
    // A payload on each packet makes the reset visible when one is taken again below.
    ASSERT_EQ(packet_new(static_cast<AVPacket *>(o), 8), 0);
    spare_pool_give(pool, &o);
    EXPECT_EQ(o, nullptr);
  }
  EXPECT_EQ(spare_pool_count(pool), SPARE_POOL_MAX);
  void *again = nullptr;
  ASSERT_EQ(spare_pool_take(pool, &again), 0);
  EXPECT_EQ(static_cast<AVPacket *>(again)->data, nullptr);  // handed back reset
  spare_pool_give(pool, &again);
  spare_pool_free(&pool);
  EXPECT_EQ(pool, nullptr);
}

}  // namespace
