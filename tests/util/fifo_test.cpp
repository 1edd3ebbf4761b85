/*
 * Exercises a queue of fixed-size elements through writes, reads, peeks, drains and growth. Its
 * counts are in elements, not bytes, and the tests compare them with the exact order of what comes
 * out. Fixed scenarios pin the capacity rules and wrapped storage, and a long random run is
 * checked against a std::deque. The callback transfers, which may stop early, and the abort on
 * draining too much come last.
 */
#include "util/fifo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "util/error.h"

namespace {

struct FifoDeleter {
  // fifo_free takes the address of a handle, so it gets that of the by-value parameter; only this
  // copy is changed.
  void operator()(ElementFifo *f) const { fifo_free(&f); }
};
using FifoPtr = std::unique_ptr<ElementFifo, FifoDeleter>;

FifoPtr make(size_t count, size_t element_size, unsigned flags = 0) {
  return FifoPtr(fifo_alloc(count, element_size, flags));
}

// Empties the queue. The elements must be four bytes wide, because the buffer is sized in int32_t.
std::vector<int32_t> drain_all(ElementFifo *f) {
  std::vector<int32_t> out(fifo_can_read(f));
  EXPECT_EQ(fifo_read(f, out.data(), out.size()), 0);
  return out;
}

TEST(ElementFifo, AllocationRules) {
  // An element size of zero is refused, while a capacity of zero is a valid start for a growing
  // queue.
  EXPECT_EQ(fifo_alloc(4, 0, 0), nullptr);
  FifoPtr empty = make(0, 4, FIFO_AUTO_GROW);
  ASSERT_TRUE(empty);
  EXPECT_EQ(fifo_can_read(empty.get()), 0u);
  EXPECT_EQ(fifo_can_write(empty.get()), 0u);
  const int32_t v[3] = {1, 2, 3};
  ASSERT_EQ(fifo_write(empty.get(), v, 3), 0);
  EXPECT_EQ(drain_all(empty.get()), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(fifo_element_size(empty.get()), 4u);
}

TEST(ElementFifo, FullWithoutGrowthAndDoublingWithIt) {
  const int32_t v[5] = {1, 2, 3, 4, 5};
  FifoPtr fixed = make(4, sizeof(int32_t));
  // A write that does not fit is refused whole, even though four of the five elements had room.
  EXPECT_EQ(fifo_write(fixed.get(), v, 5), AVERR_NOSPC);
  EXPECT_EQ(fifo_can_read(fixed.get()), 0u);  // nothing written
  ASSERT_EQ(fifo_write(fixed.get(), v, 4), 0);
  EXPECT_EQ(fifo_can_write(fixed.get()), 0u);
  EXPECT_EQ(fifo_write(fixed.get(), v, 1), AVERR_NOSPC);

  FifoPtr growing = make(4, sizeof(int32_t), FIFO_AUTO_GROW);
  ASSERT_EQ(fifo_write(growing.get(), v, 5), 0);
  // One element missing, doubled: capacity 6.
  EXPECT_EQ(fifo_can_read(growing.get()) + fifo_can_write(growing.get()), 6u);
  EXPECT_EQ(drain_all(growing.get()), (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

TEST(ElementFifo, GrowthStopsAtTheLimit) {
  FifoPtr f = make(4, sizeof(int32_t), FIFO_AUTO_GROW);
  fifo_set_grow_limit(f.get(), 10);
  std::vector<int32_t> v(11, 7);
  // Eleven would pass the limit of 10, so nothing is stored and the queue does not grow.
  EXPECT_EQ(fifo_write(f.get(), v.data(), 11), AVERR_NOSPC);
  // Missing 6 is not below half the room (6 / 2), so growth is the room.
  ASSERT_EQ(fifo_write(f.get(), v.data(), 10), 0);
  EXPECT_EQ(fifo_can_write(f.get()), 0u);
  EXPECT_EQ(fifo_write(f.get(), v.data(), 1), AVERR_NOSPC);
  // Default limit: 1 MiB of elements.
  FifoPtr big = make(0, 1 << 19, FIFO_AUTO_GROW);
  // Each element is 2^19 bytes, so two reach the default limit of 2^20 bytes and the third is
  // refused.
  std::vector<uint8_t> element(1 << 19);
  ASSERT_EQ(fifo_write(big.get(), element.data(), 1), 0);
  ASSERT_EQ(fifo_write(big.get(), element.data(), 1), 0);
  EXPECT_EQ(fifo_write(big.get(), element.data(), 1), AVERR_NOSPC);
}

TEST(ElementFifo, ShortReadRemovesNothing) {
  FifoPtr f = make(4, sizeof(int32_t));
  const int32_t v[2] = {8, 9};
  ASSERT_EQ(fifo_write(f.get(), v, 2), 0);
  int32_t out[3] = {};
  EXPECT_EQ(fifo_read(f.get(), out, 3), AVERR_INVAL);
  EXPECT_EQ(fifo_can_read(f.get()), 2u);
  // Skipping one element leaves only one of the two stored, so asking for two fails.
  EXPECT_EQ(fifo_peek(f.get(), out, 2, 1), AVERR_INVAL);
  // Peeking past the first element copies 9 but leaves both in the queue.
  ASSERT_EQ(fifo_peek(f.get(), out, 1, 1), 0);
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(drain_all(f.get()), (std::vector<int32_t>{8, 9}));
}

TEST(ElementFifo, WrapsAroundInOrder) {
  FifoPtr f = make(4, sizeof(int32_t));
  const int32_t a[3] = {1, 2, 3}, b[3] = {4, 5, 6};
  int32_t out[2];
  ASSERT_EQ(fifo_write(f.get(), a, 3), 0);
  ASSERT_EQ(fifo_read(f.get(), out, 2), 0);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
  // Two of the four slots were freed at the front, so this write takes the last slot and continues
  // at the start. That leaves the queue full with its data split.
  ASSERT_EQ(fifo_write(f.get(), b, 3), 0);
  EXPECT_EQ(fifo_can_write(f.get()), 0u);
  int32_t peeked[3];
  // The offset skips the 3, so the peek itself runs across the wrap.
  ASSERT_EQ(fifo_peek(f.get(), peeked, 3, 1), 0);
  EXPECT_EQ(peeked[0], 4);
  EXPECT_EQ(peeked[2], 6);
  EXPECT_EQ(drain_all(f.get()), (std::vector<int32_t>{3, 4, 5, 6}));
}

// Growing while the stored data wraps must keep the order, whichever way the
// wrapped part is moved.
TEST(ElementFifo, GrowKeepsOrderOfWrappedData) {
  struct Case {
    // consumed must lie between 1 and capacity - 1 for the refilled data to wrap; it is also the
    // number of elements in the wrapped part.
    size_t capacity, consumed, grow;
  };
  // The growth is smaller than, equal to or larger than the wrapped part. With {4, 3, 1} three
  // wrapped elements face one new slot; with {4, 1, 2} the single one fits in the new space.
  const Case cases[] = {{4, 3, 1}, {4, 3, 2}, {4, 1, 2}, {4, 2, 5}, {8, 5, 3}, {8, 7, 1}, {8, 6, 16}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.capacity << "/" << c.consumed << "/" << c.grow);
    FifoPtr f = make(c.capacity, sizeof(int32_t));
    std::deque<int32_t> model;
    int32_t next = 0;
    for (size_t i = 0; i < c.capacity; i++, next++) {
      ASSERT_EQ(fifo_write(f.get(), &next, 1), 0);
      model.push_back(next);
    }
    for (size_t i = 0; i < c.consumed; i++) {
      int32_t v;
      ASSERT_EQ(fifo_read(f.get(), &v, 1), 0);
      model.pop_front();
    }
    for (size_t i = 0; i < c.consumed; i++, next++) {  // full again, wrapped
      ASSERT_EQ(fifo_write(f.get(), &next, 1), 0);
      model.push_back(next);
    }
    ASSERT_EQ(fifo_grow(f.get(), c.grow), 0);
    // The queue was full, so the free room is exactly the growth.
    EXPECT_EQ(fifo_can_write(f.get()), c.grow);
    // Filling the new room also proves that the write position was moved along with the data.
    for (size_t i = 0; i < c.grow; i++, next++) {
      ASSERT_EQ(fifo_write(f.get(), &next, 1), 0);
      model.push_back(next);
    }
    EXPECT_EQ(drain_all(f.get()), std::vector<int32_t>(model.begin(), model.end()));
  }
}

TEST(ElementFifo, RandomOperationsMatchAModel) {
  // The fixed seed makes every run perform the same operations.
  std::mt19937 rng(1234);
  FifoPtr f = make(3, sizeof(int32_t), FIFO_AUTO_GROW);
  fifo_set_grow_limit(f.get(), 200);
  std::deque<int32_t> model;
  int32_t next = 0;
  for (int step = 0; step < 20000; step++) {
    const int op = static_cast<int>(rng() % 4);
    // n runs from 0 to 8, so empty transfers occur too.
    const size_t n = rng() % 9;
    if (op <= 1) {
      std::vector<int32_t> v(n);
      for (auto &x : v) x = next++;
      // The queue grows on demand up to 200 elements, so only the total decides whether a write
      // succeeds.
      const bool fits = model.size() + n <= 200;
      const int ret = fifo_write(f.get(), v.data(), n);
      ASSERT_EQ(ret, fits ? 0 : AVERR_NOSPC);
      if (fits) model.insert(model.end(), v.begin(), v.end());
    } else if (op == 2) {
      std::vector<int32_t> v(n);
      const int ret = fifo_read(f.get(), v.data(), n);
      if (n > model.size()) {
        ASSERT_EQ(ret, AVERR_INVAL);
        // A refused read changes neither side, so there is nothing to update.
        continue;
      }
      ASSERT_EQ(ret, 0);
      for (size_t i = 0; i < n; i++) {
        ASSERT_EQ(v[i], model.front());
        model.pop_front();
      }
    } else {
      // Keeps k within the stored count, because draining more aborts the process.
      const size_t k = model.empty() ? 0 : rng() % (model.size() + 1);
      fifo_drain(f.get(), k);
      model.erase(model.begin(), model.begin() + static_cast<ptrdiff_t>(k));
    }
    ASSERT_EQ(fifo_can_read(f.get()), model.size());
  }
}

TEST(ElementFifo, CallbacksMayDeliverLessAndStopOnError) {
  FifoPtr f = make(8, 1);
  // A producer that delivers at most two bytes per call.
  struct Source {
    int calls = 0;
    uint8_t value = 'a';
  } src;
  // count is both input and output: it arrives as the room offered and leaves as the amount
  // delivered. Five bytes therefore take three calls, of 2, 2 and 1.
  auto producer = [](void *opaque, void *buf, size_t *count) -> int {
    auto *s = static_cast<Source *>(opaque);
    s->calls++;
    if (*count > 2) *count = 2;
    for (size_t i = 0; i < *count; i++) static_cast<uint8_t *>(buf)[i] = s->value++;
    return 0;
  };
  size_t n = 5;
  ASSERT_EQ(fifo_write_from(f.get(), producer, &src, &n), 0);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(src.calls, 3);

  auto failing = [](void *, void *, size_t *) -> int { return AVERR_IO; };
  n = 2;
  EXPECT_EQ(fifo_write_from(f.get(), failing, nullptr, &n), AVERR_IO);
  // On failure n still reports what was transferred, here nothing.
  EXPECT_EQ(n, 0u);

  std::string got;
  auto consumer = [](void *opaque, void *buf, size_t *count) -> int {
    auto *s = static_cast<std::string *>(opaque);
    if (*count > 3) *count = 3;
    s->append(static_cast<char *>(buf), *count);
    return 0;
  };
  n = 4;
  ASSERT_EQ(fifo_peek_to(f.get(), consumer, &got, &n, 1), 0);
  // The peek starts behind 'a' and removes nothing, so the read below still gets all five bytes.
  EXPECT_EQ(got, "bcde");
  got.clear();
  n = 5;
  ASSERT_EQ(fifo_read_to(f.get(), consumer, &got, &n), 0);
  EXPECT_EQ(got, "abcde");
  EXPECT_EQ(fifo_can_read(f.get()), 0u);
  // A consumer that takes nothing ends the read early.
  uint8_t x = 'z';
  ASSERT_EQ(fifo_write(f.get(), &x, 1), 0);
  auto stalls = [](void *, void *, size_t *count) -> int {
    *count = 0;
    return 0;
  };
  n = 1;
  // Stopping early is not an error: the call returns 0, n tells that nothing was taken, and the
  // element stays queued.
  ASSERT_EQ(fifo_read_to(f.get(), stalls, nullptr, &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(fifo_can_read(f.get()), 1u);
}

TEST(ElementFifo, DrainResetAndOverDrain) {
  FifoPtr f = make(4, 2);
  const uint16_t v[4] = {1, 2, 3, 4};
  ASSERT_EQ(fifo_write(f.get(), v, 4), 0);
  fifo_drain(f.get(), 4);
  EXPECT_EQ(fifo_can_read(f.get()), 0u);
  EXPECT_EQ(fifo_can_write(f.get()), 4u);
  ASSERT_EQ(fifo_write(f.get(), v, 2), 0);
  // Reset discards the stored elements without reading them.
  fifo_reset(f.get());
  EXPECT_EQ(fifo_can_read(f.get()), 0u);
  // The statement runs in a child process, so its abort does not end the test program; the text is
  // matched against what the child writes to stderr.
  EXPECT_DEATH(fifo_drain(f.get(), 1), "cur_size >= size");
}

}  // namespace
