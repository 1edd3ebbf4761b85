/*
 * These tests pin down a fixed-capacity queue that hands elements between threads: first in, first
 * out, with optional non-blocking calls and separate end codes for each side. A small helper
 * allocates the queue and wraps it in a smart pointer, so it is freed even when an assertion
 * leaves the test early. Setting a send error ends senders at once, while a receive error shows up
 * only after the queued elements are drained. The thread tests depend on that difference and need
 * no sleeps.
 */
#include "util/message_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "util/error.h"
#include "util/mem.h"

namespace {

struct QueueDeleter {
  // The free call takes the address of the pointer; here that is the by-value parameter, so the
  // smart pointer's own copy is not touched.
  void operator()(MessageQueue *q) const { message_queue_free(&q); }
};
using QueuePtr = std::unique_ptr<MessageQueue, QueueDeleter>;

QueuePtr make(unsigned capacity, unsigned element_size) {
  MessageQueue *q = nullptr;
  EXPECT_EQ(message_queue_alloc(&q, capacity, element_size), 0);
  return QueuePtr(q);
}

TEST(MessageQueue, AllocRejectsOversizedStorage) {
  // A non-null start value makes the null check below prove that a failed allocation overwrites
  // the pointer.
  MessageQueue *q = reinterpret_cast<MessageQueue *>(1);
  // 1000000000 elements of 8 bytes would need 8000000000 bytes, more than 32 bits can count.
  EXPECT_EQ(message_queue_alloc(&q, 1000000000u, 8), AVERR_INVAL);
  EXPECT_EQ(q, nullptr);
  message_queue_free(&q);  // null is accepted
}

TEST(MessageQueue, NonBlockingOnFullAndEmpty) {
  QueuePtr q = make(2, sizeof(int64_t));
  int64_t v = 1;
  EXPECT_EQ(message_queue_recv(q.get(), &v, MESSAGE_NONBLOCK), AVERR_AGAIN);
  ASSERT_EQ(message_queue_send(q.get(), &v, 0), 0);
  v = 2;
  ASSERT_EQ(message_queue_send(q.get(), &v, MESSAGE_NONBLOCK), 0);
  EXPECT_EQ(message_queue_send(q.get(), &v, MESSAGE_NONBLOCK), AVERR_AGAIN);
  EXPECT_EQ(message_queue_count(q.get()), 2);
  int64_t out = 0;
  ASSERT_EQ(message_queue_recv(q.get(), &out, 0), 0);
  // v was overwritten with 2 before this receive, so getting 1 shows that a send copies the
  // element's bytes.
  EXPECT_EQ(out, 1);
  ASSERT_EQ(message_queue_recv(q.get(), &out, 0), 0);
  EXPECT_EQ(out, 2);
}

TEST(MessageQueue, BlockedSenderGetsTheErrorWhenTheReceiverSetsIt) {
  QueuePtr q = make(1, sizeof(int));
  int v = 5;
  ASSERT_EQ(message_queue_send(q.get(), &v, 0), 0);
  std::atomic<int> result{1};
  std::thread sender([&] {
    int w = 6;
    result = message_queue_send(q.get(), &w, 0);  // blocks: the queue is full
  });
  // No wait is needed before this call. Whether the sender is already blocked or has not yet
  // reached its send, the full queue without a receiver leaves the error as its only way out.
  message_queue_set_err_send(q.get(), AVERR_EOF);
  sender.join();
  EXPECT_EQ(result, AVERR_EOF);
  // Once set, every send fails at once.
  EXPECT_EQ(message_queue_send(q.get(), &v, MESSAGE_NONBLOCK), AVERR_EOF);
  // Only the 5 is still queued; neither failed send stored anything.
  EXPECT_EQ(message_queue_count(q.get()), 1);
}

TEST(MessageQueue, ReceiverDrainsQueuedElementsBeforeTheEndCode) {
  QueuePtr q = make(4, sizeof(int));
  for (int i = 1; i <= 3; i++) ASSERT_EQ(message_queue_send(q.get(), &i, 0), 0);
  message_queue_set_err_recv(q.get(), AVERR_EOF);
  int out = 0;
  for (int i = 1; i <= 3; i++) {
    ASSERT_EQ(message_queue_recv(q.get(), &out, 0), 0);
    EXPECT_EQ(out, i);
  }
  EXPECT_EQ(message_queue_recv(q.get(), &out, 0), AVERR_EOF);
  EXPECT_EQ(message_queue_recv(q.get(), &out, MESSAGE_NONBLOCK), AVERR_EOF);
}

TEST(MessageQueue, BlockedReceiverWakesOnTheError) {
  QueuePtr q = make(1, sizeof(int));
  std::atomic<int> result{1};
  std::thread receiver([&] {
    int out;
    result = message_queue_recv(q.get(), &out, 0);
  });
  // The queue stays empty, so the result is the same whether the receiver waits first or the error
  // is set first.
  message_queue_set_err_recv(q.get(), AVERR_EXIT);
  receiver.join();
  EXPECT_EQ(result, AVERR_EXIT);
}

TEST(MessageQueue, FlushPassesEachElementToTheFreeFunctionOldestFirst) {
  // Static, so that the lambda below can reach it without a capture; a capturing lambda does not
  // convert to a plain function pointer. It keeps its contents between runs, hence the clear.
  static std::vector<int> freed;
  freed.clear();
  QueuePtr q = make(4, sizeof(int *));
  // Without a free function flushing keeps the elements.
  int *p = static_cast<int *>(mem_alloc(sizeof(int)));
  *p = 10;
  ASSERT_EQ(message_queue_send(q.get(), &p, 0), 0);
  message_queue_flush(q.get());
  EXPECT_EQ(message_queue_count(q.get()), 1);
  // The callback gets the address of the stored element, which is itself an int pointer, so the
  // pointer is copied out before it is followed and freed.
  message_queue_set_free_func(q.get(), [](void *element) {
    int *ptr;
    std::memcpy(&ptr, element, sizeof ptr);
    freed.push_back(*ptr);
    mem_free(ptr);
  });
  p = static_cast<int *>(mem_alloc(sizeof(int)));
  *p = 11;
  ASSERT_EQ(message_queue_send(q.get(), &p, 0), 0);
  message_queue_flush(q.get());
  EXPECT_EQ(message_queue_count(q.get()), 0);
  EXPECT_EQ(freed, (std::vector<int>{10, 11}));
  // Freeing the queue flushes what is left.
  p = static_cast<int *>(mem_alloc(sizeof(int)));
  *p = 12;
  ASSERT_EQ(message_queue_send(q.get(), &p, 0), 0);
  // Runs QueueDeleter while 12 is still queued, so its entry in freed can only come from
  // message_queue_free.
  q.reset();
  EXPECT_EQ(freed, (std::vector<int>{10, 11, 12}));
}

// A producer and a consumer hand over many elements through a tiny queue;
// nothing is lost, duplicated or reordered, and the shutdown handshake ends
// both sides.
TEST(MessageQueue, ProducerConsumerStress) {
  QueuePtr q = make(2, sizeof(uint32_t));
  constexpr uint32_t kCount = 50000;
  std::thread producer([&] {
    for (uint32_t i = 0; i < kCount; i++) ASSERT_EQ(message_queue_send(q.get(), &i, 0), 0);
    // Set after the last send. Up to two elements may still be queued, and the consumer gets them
    // before it sees the end code.
    message_queue_set_err_recv(q.get(), AVERR_EOF);
  });
  uint32_t expected = 0;
  for (;;) {
    uint32_t v;
    const int ret = message_queue_recv(q.get(), &v, 0);
    if (ret == AVERR_EOF) break;
    ASSERT_EQ(ret, 0);
    ASSERT_EQ(v, expected);
    expected++;
  }
  producer.join();
  EXPECT_EQ(expected, kCount);
}

}  // namespace
