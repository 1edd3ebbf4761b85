// Slice pool dispatch latency: the cost of one execute with trivial jobs.
#include <benchmark/benchmark.h>

#include <atomic>

#include "util/slice_pool.h"

namespace {

// Shared by all jobs, which may run at once, hence atomic. Relaxed order is enough because no
// other data depends on it.
std::atomic<int> g_sink{0};

void tiny_job(void *, int job, int, int, int) { g_sink.fetch_add(job, std::memory_order_relaxed); }

void BM_SliceExecute(benchmark::State &state) {
  SlicePool *pool = nullptr;
  // range(0) is the requested thread count, range(1) the jobs per execute.
  const int threads = slice_pool_create(&pool, nullptr, tiny_job, nullptr, static_cast<int>(state.range(0)));
  if (threads < 0) {
    state.SkipWithError("slice_pool_create failed");
    return;
  }
  const int jobs = static_cast<int>(state.range(1));
  for (auto _ : state) slice_pool_execute(pool, jobs, 0);
  slice_pool_free(&pool);
  // Counts jobs, not executes: {4, 64} adds 64 items per iteration.
  state.SetItemsProcessed(state.iterations() * jobs);
}
BENCHMARK(BM_SliceExecute)
    ->Args({1, 1})
    ->Args({2, 2})
    ->Args({4, 4})
    ->Args({4, 64})
    ->Args({8, 8})
    ->Args({8, 256})
    ->UseRealTime();

}  // namespace
