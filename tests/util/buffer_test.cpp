/*
 * Checks reference-counted data buffers and the pools that recycle them. The ownership table gives
 * each scenario a fresh Tracker, wraps memory that reports its release to it, and compares the
 * number of releases at the end, so a scenario has to drop every reference it took. The pool tests
 * count allocations, freed buffers and the release of the pool itself, which comes only after its
 * owner has let go and the last buffer is back. Two of them do this from several threads and join
 * these before reading the totals.
 */
#include "util/buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "util/mem.h"

namespace {

// Counts the release callbacks of wrapped buffers and frees their bytes.
struct Tracker {
  int releases = 0;
  // Kept for comparing addresses only; the bytes are already freed when a test looks at it.
  uint8_t *last_data = nullptr;
  static void release(void *opaque, uint8_t *data) {
    auto *t = static_cast<Tracker *>(opaque);
    t->releases++;
    t->last_data = data;
    mem_free(data);
  }
};

// Returns the only reference to size bytes owned by the wrapped buffer. The 0xAB fill lets a test
// tell whether contents were carried into a copy or overwritten through another reference.
AVDataRef *tracked(Tracker *t, size_t size, int flags = 0) {
  auto *data = static_cast<uint8_t *>(mem_alloc(size));
  std::memset(data, 0xAB, size);
  return data_buffer_wrap(data, size, Tracker::release, t, flags);
}

struct OwnershipCase {
  const char *name;
  // Runs the scenario with gtest checks inside.
  std::function<void(Tracker &)> run;
  // Counts only callbacks on the Tracker passed to run. Buffers that the library allocates for a
  // copy or a resize do not report there.
  int expected_releases;
};

TEST(BufferOwnership, Table) {
  const OwnershipCase cases[] = {
      {"last release runs the callback once with its data",
       [](Tracker &t) {
         AVDataRef *ref = tracked(&t, 16);
         // Saved first because the release below sets ref to null.
         uint8_t *data = ref->data;
         EXPECT_EQ(data_buffer_ref_count(ref), 1);
         EXPECT_EQ(data_buffer_opaque(ref), &t);
         data_ref_release(&ref);
         EXPECT_EQ(ref, nullptr);
         EXPECT_EQ(t.last_data, data);
       },
       1},
      {"a second reference keeps the buffer alive",
       [](Tracker &t) {
         AVDataRef *a = tracked(&t, 16);
         AVDataRef *b = data_ref_new(a);
         EXPECT_EQ(b->data, a->data);
         EXPECT_EQ(data_buffer_ref_count(a), 2);
         data_ref_release(&a);
         EXPECT_EQ(t.releases, 0);
         EXPECT_EQ(data_buffer_ref_count(b), 1);
         data_ref_release(&b);
       },
       1},
      {"null handles and null references are ignored",
       [](Tracker &) {
         AVDataRef *none = nullptr;
         data_ref_release(&none);
         data_ref_release(nullptr);
       },
       0},
      {"writable only when alone and not read-only",
       [](Tracker &t) {
         AVDataRef *a = tracked(&t, 8);
         EXPECT_EQ(data_ref_writable(a), 1);
         AVDataRef *b = data_ref_new(a);
         EXPECT_EQ(data_ref_writable(a), 0);
         data_ref_release(&b);
         EXPECT_EQ(data_ref_writable(a), 1);
         data_ref_release(&a);
         // It has a single reference, so the flag alone must make it read-only.
         AVDataRef *ro = tracked(&t, 8, BUFFER_READONLY);
         EXPECT_EQ(data_ref_writable(ro), 0);
         data_ref_release(&ro);
       },
       2},
      {"make_writable copies a shared buffer and leaves the other alone",
       [](Tracker &t) {
         AVDataRef *a = tracked(&t, 8);
         AVDataRef *b = data_ref_new(a);
         // Only b moves to a copy; its old reference is given up, which is why a is alone
         // afterwards and writing to b leaves a's bytes as they were.
         ASSERT_EQ(data_ref_make_writable(&b), 0);
         EXPECT_NE(b->data, a->data);
         EXPECT_EQ(std::memcmp(a->data, b->data, 8), 0);
         b->data[0] = 1;
         EXPECT_EQ(a->data[0], 0xAB);
         EXPECT_EQ(data_buffer_ref_count(a), 1);
         data_ref_release(&b);
         // b held the library's own copy by then, so the tracked memory is untouched until a goes.
         EXPECT_EQ(t.releases, 0);
         data_ref_release(&a);
       },
       1},
      {"resize of a shared buffer makes a new one; the other's bytes stay",
       [](Tracker &t) {
         AVDataRef *a = tracked(&t, 8);
         AVDataRef *b = data_ref_new(a);
         // b leaves the shared buffer for one of 32 bytes, taking the first 8 along. Clearing all
         // 32 afterwards would show in a if the two still shared memory.
         ASSERT_EQ(data_ref_resize(&b, 32), 0);
         EXPECT_NE(b->buffer, a->buffer);
         EXPECT_EQ(b->size, 32u);
         EXPECT_EQ(std::memcmp(a->data, b->data, 8), 0);
         std::memset(b->data, 0, 32);
         EXPECT_EQ(a->data[7], 0xAB);
         data_ref_release(&a);
         data_ref_release(&b);
       },
       1},
      {"resize grows a private reallocatable buffer in place, keeping bytes",
       [](Tracker &) {
         AVDataRef *r = nullptr;
         // Resizing a null reference creates the buffer, and one made this way may be reallocated
         // later.
         ASSERT_EQ(data_ref_resize(&r, 4), 0);
         EXPECT_TRUE(r->buffer->flags_internal & BUFFER_REALLOCATABLE);
         std::memcpy(r->data, "abcd", 4);
         AVDataBuffer *before = r->buffer;
         ASSERT_EQ(data_ref_resize(&r, 1 << 16), 0);
         // The buffer record stays the same while its storage grows; the address of the bytes is
         // not promised, so data is not compared.
         EXPECT_EQ(r->buffer, before);
         EXPECT_EQ(r->buffer->size, size_t{1} << 16);
         EXPECT_EQ(std::memcmp(r->data, "abcd", 4), 0);
         ASSERT_EQ(data_ref_resize(&r, 2), 0);
         EXPECT_EQ(r->size, 2u);
         data_ref_release(&r);
       },
       0},
      {"resize never reallocates a wrapped buffer under its owner",
       [](Tracker &t) {
         AVDataRef *r = tracked(&t, 8);
         // Memory with a foreign release callback cannot be passed to a reallocation. The bytes
         // are copied instead and the wrapped memory is released at once, before r itself is.
         ASSERT_EQ(data_ref_resize(&r, 64), 0);
         EXPECT_EQ(t.releases, 1);  // the wrapped one went back to its owner
         EXPECT_EQ(r->data[0], 0xAB);
         data_ref_release(&r);
       },
       1},
      {"replace: same buffer copies the view, another buffer swaps, null releases",
       [](Tracker &t) {
         AVDataRef *a = tracked(&t, 8);
         AVDataRef *view = data_ref_new(a);
         // A reference has its own data and size, so narrowing this one to bytes 2 to 4 changes
         // neither a nor the buffer.
         view->data += 2;
         view->size = 3;
         AVDataRef *dst = data_ref_new(a);
         ASSERT_EQ(data_ref_replace(&dst, view), 0);
         EXPECT_EQ(dst->data, a->data + 2);
         EXPECT_EQ(dst->size, 3u);
         // a, view and dst: taking over a view of the same buffer neither adds nor drops a
         // reference.
         EXPECT_EQ(data_buffer_ref_count(a), 3);
         // The second buffer gets its own tracker so that its release does not count towards this
         // case's expected one.
         Tracker other;
         AVDataRef *b = tracked(&other, 4);
         ASSERT_EQ(data_ref_replace(&dst, b), 0);
         EXPECT_EQ(dst->buffer, b->buffer);
         // dst now refers to the other buffer, leaving a and view.
         EXPECT_EQ(data_buffer_ref_count(a), 2);
         ASSERT_EQ(data_ref_replace(&dst, nullptr), 0);
         EXPECT_EQ(dst, nullptr);
         data_ref_release(&b);
         EXPECT_EQ(other.releases, 1);
         data_ref_release(&view);
         data_ref_release(&a);
       },
       1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Tracker t;
    // A failing ASSERT inside a scenario returns from that lambda only; the release count below is
    // still checked and the table goes on.
    c.run(t);
    EXPECT_EQ(t.releases, c.expected_releases);
  }
}

// ---- Pools ------------------------------------------------------------------

struct PoolTracker {
  // The counters are atomic because the pool may call these functions from whichever thread gets
  // or returns a buffer.
  std::atomic<int> allocations{0};
  std::atomic<int> frees{0};
  std::atomic<int> pool_releases{0};
  static AVDataRef *alloc(void *opaque, size_t size) {
    auto *t = static_cast<PoolTracker *>(opaque);
    t->allocations++;
    auto *data = static_cast<uint8_t *>(mem_alloc(size));
    return data_buffer_wrap(data, size, release_data, t, 0);
  }
  static void release_data(void *opaque, uint8_t *data) {
    static_cast<PoolTracker *>(opaque)->frees++;
    mem_free(data);
  }
  static void release_pool(void *opaque) { static_cast<PoolTracker *>(opaque)->pool_releases++; }
};

TEST(DataPool, ReturnedBufferIsReusedFirst) {
  PoolTracker t;
  AVDataPool *pool = data_pool_create_ex(64, &t, PoolTracker::alloc, PoolTracker::release_pool);
  ASSERT_NE(pool, nullptr);
  AVDataRef *a = data_pool_get(pool);
  AVDataRef *b = data_pool_get(pool);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size, 64u);
  EXPECT_EQ(data_pool_entry_opaque(a), &t);
  uint8_t *a_bytes = a->data;
  uint8_t *b_bytes = b->data;
  data_ref_release(&a);
  data_ref_release(&b);
  // Last returned first.
  AVDataRef *c = data_pool_get(pool);
  AVDataRef *d = data_pool_get(pool);
  EXPECT_EQ(c->data, b_bytes);
  EXPECT_EQ(d->data, a_bytes);
  // Four gets needed only two allocations; c and d are the recycled b and a.
  EXPECT_EQ(t.allocations, 2);
  EXPECT_EQ(data_ref_writable(c), 1);
  EXPECT_EQ(data_pool_entry_opaque(c), &t);
  // A recycled buffer may be shared and released like any other.
  AVDataRef *c2 = data_ref_new(c);
  // The entry must not go back to the pool yet, as c2 still refers to it.
  data_ref_release(&c);
  EXPECT_EQ(data_buffer_ref_count(c2), 1);
  data_ref_release(&c2);
  data_ref_release(&d);
  data_pool_release(&pool);
  EXPECT_EQ(pool, nullptr);
  EXPECT_EQ(t.frees, 2);
  EXPECT_EQ(t.pool_releases, 1);
}

TEST(DataPool, OutstandingBuffersKeepThePoolAlive) {
  PoolTracker t;
  AVDataPool *pool = data_pool_create_ex(32, &t, PoolTracker::alloc, PoolTracker::release_pool);
  AVDataRef *a = data_pool_get(pool);
  AVDataRef *b = data_pool_get(pool);
  AVDataRef *spare = data_pool_get(pool);
  data_ref_release(&spare);  // on the free list when the owner lets go
  data_pool_release(&pool);
  // Only the spare is freed with the owner's release, since a and b are still in use.
  EXPECT_EQ(t.frees, 1);
  EXPECT_EQ(t.pool_releases, 0);
  std::memset(a->data, 1, 32);  // still valid memory
  data_ref_release(&a);
  EXPECT_EQ(t.pool_releases, 0);
  data_ref_release(&b);
  // The last outstanding buffer takes the pool down with it, giving 1 + 2 = 3 freed buffers in
  // total.
  EXPECT_EQ(t.pool_releases, 1);
  EXPECT_EQ(t.frees, 3);
}

TEST(DataPool, DefaultAllocatorAndNoAllocationInSteadyState) {
  AVDataPool *pool = data_pool_create(4096, nullptr);
  ASSERT_NE(pool, nullptr);
  // One get and release beforehand puts a buffer on the free list for the loop to reuse.
  AVDataRef *warm = data_pool_get(pool);
  ASSERT_NE(warm, nullptr);
  data_ref_release(&warm);
  // With every allocation refused, recycling must still work.
  mem_set_max_alloc(0);
  for (int i = 0; i < 100; i++) {
    AVDataRef *ref = data_pool_get(pool);
    ASSERT_NE(ref, nullptr);
    ref->data[0] = static_cast<uint8_t>(i);
    data_ref_release(&ref);
  }
  AVDataRef *one = data_pool_get(pool);
  EXPECT_EQ(data_pool_get(pool), nullptr);  // a second one needs memory
  mem_set_max_alloc(INT_MAX);
  data_ref_release(&one);
  data_pool_release(&pool);
}

TEST(DataPool, ConcurrentGetAndReleaseAcrossThreads) {
  PoolTracker t;
  AVDataPool *pool = data_pool_create_ex(256, &t, PoolTracker::alloc, PoolTracker::release_pool);
  constexpr int kThreads = 8;
  constexpr int kRounds = 5000;
  std::vector<std::thread> threads;
  std::atomic<bool> corrupt{false};
  for (int n = 0; n < kThreads; n++) {
    // n is captured by value because the loop changes it while threads start; the rest is shared
    // by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, n] {
      for (int i = 0; i < kRounds; i++) {
        AVDataRef *ref = data_pool_get(pool);
        if (!ref) {
          corrupt = true;
          return;
        }
        // Each thread writes its own number and reads it back through a second reference after
        // dropping the first. If the pool handed the same buffer to two threads, one would see the
        // other's number.
        std::memset(ref->data, n, 256);
        AVDataRef *shared = data_ref_new(ref);
        data_ref_release(&ref);
        for (int k = 0; k < 256; k++)
          if (shared->data[k] != n) corrupt = true;
        data_ref_release(&shared);
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_FALSE(corrupt);
  // A thread holds at most one buffer at a time, so no more than eight are ever needed at once,
  // whatever the 40000 rounds do.
  EXPECT_LE(t.allocations, kThreads);
  data_pool_release(&pool);
  EXPECT_EQ(t.frees.load(), t.allocations.load());
  EXPECT_EQ(t.pool_releases, 1);
}

TEST(DataPool, ReleasedByOwnerWhileOtherThreadsStillReturnBuffers) {
  PoolTracker t;
  AVDataPool *pool = data_pool_create_ex(64, &t, PoolTracker::alloc, PoolTracker::release_pool);
  std::vector<AVDataRef *> out;
  for (int i = 0; i < 64; i++) out.push_back(data_pool_get(pool));
  data_pool_release(&pool);
  std::vector<std::thread> threads;
  for (int n = 0; n < 4; n++)
    threads.emplace_back([&out, n] {
      // Thread n takes slots n, n + 4, n + 8 and so on, 16 each. No two threads touch the same
      // slot and the vector keeps its size, so it needs no lock.
      for (size_t i = n; i < out.size(); i += 4) data_ref_release(&out[i]);
    });
  for (auto &th : threads) th.join();
  // Whichever thread returns the last buffer must release the pool, and no other may do it again.
  EXPECT_EQ(t.pool_releases, 1);
  EXPECT_EQ(t.frees, 64);
}

}  // namespace
