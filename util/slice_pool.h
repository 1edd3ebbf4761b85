// A fixed set of worker threads that, together with the calling thread,
// runs one piece of work split into numbered jobs.
#pragma once

struct SlicePool;

// Runs job number job on behalf of participant participant (0 ..
// active_count - 1); jobs of one run may run concurrently in any order.
using SliceJobFn = void (*)(void *opaque, int job, int participant, int job_count, int active_count);
// Optional: run by the calling thread instead of taking jobs itself.
using SliceMainFn = void (*)(void *opaque);

// The most threads an automatic count picks, and the most a filter graph
// accepts.
constexpr int SLICE_POOL_MAX_THREADS = 16;

// thread_count 0 picks one from the processor count (at most
// SLICE_POOL_MAX_THREADS). Returns the number of
// threads in use (>= 1) or a negative error.
[[nodiscard]] int slice_pool_create(SlicePool **pool, void *opaque, SliceJobFn job_fn, SliceMainFn main_fn,
                                    int thread_count) noexcept;
// Returns once every job 0 .. job_count - 1 has run exactly once. One
// execute at a time per pool.
void slice_pool_execute(SlicePool *pool, int job_count, int run_main) noexcept;
// Stops and joins the workers; null is accepted.
void slice_pool_free(SlicePool **pool) noexcept;
