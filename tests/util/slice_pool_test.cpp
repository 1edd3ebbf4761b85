#include "util/slice_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "util/cpu.h"

namespace {

struct Record {
  std::vector<std::atomic<int>> runs;
  std::vector<std::atomic<int>> by_participant;
  std::atomic<int> bad_counts{0};
  int expected_jobs = 0;
  int expected_active = 0;
  explicit Record(int jobs, int threads) : runs(jobs), by_participant(threads) {}
};

void record_job(void *opaque, int job, int participant, int job_count, int active_count) {
  auto *r = static_cast<Record *>(opaque);
  r->runs[job]++;
  r->by_participant[participant]++;
  if (job_count != r->expected_jobs || active_count != r->expected_active) r->bad_counts++;
}

struct PoolDeleter {
  void operator()(SlicePool *p) const { slice_pool_free(&p); }
};
using PoolPtr = std::unique_ptr<SlicePool, PoolDeleter>;

TEST(SlicePool, AutomaticThreadCountFollowsTheProcessorCount) {
  struct Case {
    int cpus, threads;
  };
  for (const Case c : {Case{4, 5}, Case{32, 16}, Case{1, 1}, Case{2, 3}}) {
    cpu_count_force(c.cpus);
    SlicePool *pool = nullptr;
    EXPECT_EQ(slice_pool_create(&pool, nullptr, record_job, nullptr, 0), c.threads) << c.cpus;
    slice_pool_free(&pool);
    EXPECT_EQ(pool, nullptr);
  }
  cpu_count_force(0);
  slice_pool_free(nullptr);
}

TEST(SlicePool, EveryJobRunsExactlyOnce) {
  struct Case {
    int threads, jobs;
  };
  for (const Case c : {Case{5, 3}, Case{5, 100}, Case{1, 7}, Case{3, 1}}) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.jobs << " jobs");
    Record r(c.jobs, c.threads);
    SlicePool *raw = nullptr;
    ASSERT_EQ(slice_pool_create(&raw, &r, record_job, nullptr, c.threads), c.threads);
    PoolPtr pool(raw);
    r.expected_jobs = c.jobs;
    r.expected_active = std::min(c.jobs, c.threads);
    slice_pool_execute(pool.get(), c.jobs, 0);
    for (int j = 0; j < c.jobs; j++) EXPECT_EQ(r.runs[j], 1) << "job " << j;
    int total = 0;
    for (int p = 0; p < c.threads; p++) {
      if (p >= r.expected_active) {
        EXPECT_EQ(r.by_participant[p], 0) << "participant " << p;
      }
      total += r.by_participant[p];
    }
    EXPECT_EQ(total, c.jobs);
    EXPECT_EQ(r.bad_counts, 0);
  }
}

struct MainState {
  Record record{8, 4};
  std::atomic<int> main_runs{0};
};

TEST(SlicePool, MainFunctionRunsOnTheCallerWhileWorkersTakeTheJobs) {
  MainState s;
  SlicePool *raw = nullptr;
  const auto main_fn = [](void *opaque) { static_cast<MainState *>(opaque)->main_runs++; };
  const auto job_fn = [](void *opaque, int job, int participant, int jobs, int active) {
    record_job(&static_cast<MainState *>(opaque)->record, job, participant, jobs, active);
  };
  // With a main function the count is of workers only.
  ASSERT_EQ(slice_pool_create(&raw, &s, job_fn, main_fn, 4), 4);
  PoolPtr pool(raw);
  s.record.expected_jobs = 8;
  s.record.expected_active = 4;
  slice_pool_execute(pool.get(), 8, 1);
  EXPECT_EQ(s.main_runs, 1);
  for (int j = 0; j < 8; j++) EXPECT_EQ(s.record.runs[j], 1);
  // Without run_main the caller takes jobs as usual.
  slice_pool_execute(pool.get(), 8, 0);
  EXPECT_EQ(s.main_runs, 1);
  for (int j = 0; j < 8; j++) EXPECT_EQ(s.record.runs[j], 2);
  EXPECT_EQ(s.record.bad_counts, 0);
}

// Rounds of varying size, where some jobs dawdle so that workers are late
// for their round and a worker left out of one round is woken for the next.
// A lost wake-up would hang here; the watchdog turns that into a failure.
TEST(SlicePool, ManyRoundsWithLateWorkersNeverDeadlock) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 20000;
  struct Stress {
    std::vector<std::atomic<int>> runs = std::vector<std::atomic<int>>(kThreads + 3);
    std::atomic<uint64_t> sum{0};
    std::atomic<uint32_t> dawdle{0};
  } s;
  const auto job_fn = [](void *opaque, int job, int participant, int, int) {
    auto *st = static_cast<Stress *>(opaque);
    // Dawdles by spinning: a yield would hand the core to any other busy
    // process for a whole time slice, so that a loaded machine crawls.
    if ((job + participant) % 3 == 0)
      for (int i = 0; i < 2000; i++) st->dawdle.fetch_add(1, std::memory_order_relaxed);
    st->runs[job]++;
    st->sum += static_cast<uint64_t>(job) + 1;
  };
  SlicePool *raw = nullptr;
  ASSERT_EQ(slice_pool_create(&raw, &s, job_fn, nullptr, kThreads), kThreads);
  PoolPtr pool(raw);

  std::atomic<int> rounds_done{0};
  auto work = std::async(std::launch::async, [&] {
    uint64_t expected = 0;
    for (int round = 0; round < kRounds; round++) {
      const int jobs = 1 + (round * 7) % (kThreads + 3);
      slice_pool_execute(pool.get(), jobs, 0);
      expected += static_cast<uint64_t>(jobs) * (jobs + 1) / 2;
      if (s.sum.load() != expected) return false;  // a round returned early
      rounds_done.store(round + 1);
    }
    return true;
  });
  // A lost wake-up stops the rounds for good, while a loaded machine only
  // slows them: only a whole minute without a finished round is a hang.
  for (int seen = -1; work.wait_for(std::chrono::minutes(1)) != std::future_status::ready;) {
    const int now = rounds_done.load();
    if (now == seen) {
      ADD_FAILURE() << "slice pool deadlocked in round " << now;
      std::_Exit(1);  // the stuck threads cannot be joined
    }
    seen = now;
  }
  EXPECT_TRUE(work.get());
}

TEST(SlicePoolDeathTest, MisuseIsFatal) {
  EXPECT_DEATH(
      {
        SlicePool *p = nullptr;
        (void)slice_pool_create(&p, nullptr, record_job, nullptr, -1);
      },
      "thread_count >= 0");
  SlicePool *raw = nullptr;
  ASSERT_EQ(slice_pool_create(&raw, nullptr, record_job, nullptr, 1), 1);
  PoolPtr pool(raw);
  EXPECT_DEATH(slice_pool_execute(pool.get(), 0, 0), "job_count >= 1");
}

}  // namespace
