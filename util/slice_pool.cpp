/*
 * Runs numbered jobs on parked worker threads and the calling thread, handing them out through
 * atomic counters. A run publishes its counts, resets the counters and wakes just the workers it
 * needs; participants claim jobs until none is left, and the one with the final claim ends the
 * run. Each worker parks on its own mutex and condition, while a separate pair reports completion
 * to the caller. Creation waits until each worker has parked, and teardown wakes them all with a
 * stop flag before joining them.
 */
#include "util/slice_pool.h"

#include <pthread.h>

#include <atomic>
#include <new>

#include "util/cpu.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

struct SliceWorker {
  SlicePool *pool;
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  pthread_t thread;
  // Guarded by mutex. A worker holds its mutex for the whole of a run, so
  // the next execute cannot clear the flag before the worker has set it
  // again: no wake-up is ever lost.
  bool parked;
};

}  // namespace

struct SlicePool {
  SliceWorker *workers;
  // Raised after each successful start, so destroy touches only workers that exist.
  int worker_count;  // threads running
  // Includes the calling thread unless a main_fn was given.
  int thread_count;
  // Written by the caller before it wakes anyone; read by the participants
  // of that run only.
  int active_count;
  int job_count;
  // Gives each participant its number, which is also its first job.
  std::atomic<unsigned> first_job;
  // Starts at active_count, since the jobs below that are handed out through first_job.
  std::atomic<unsigned> next_job;
  pthread_mutex_t done_mutex;
  pthread_cond_t done_cond;
  bool done;      // guarded by done_mutex
  bool finished;  // read by workers under their own mutex
  void *opaque;
  SliceJobFn job_fn;
  SliceMainFn main_fn;
};

namespace {

// Claims and runs jobs until none is left; true for the participant whose
// final claim was the last claim of the run.
bool run_jobs(SlicePool *pool) {
  // Copied before any claim: after the final claim the caller may begin another run and rewrite
  // both fields while this participant is still comparing.
  const unsigned job_count = static_cast<unsigned>(pool->job_count);
  const unsigned active = static_cast<unsigned>(pool->active_count);
  // active_count never exceeds job_count, so this number is a valid job and every participant runs
  // at least one.
  const unsigned participant = pool->first_job.fetch_add(1, std::memory_order_acq_rel);
  unsigned job = participant;
  do {
    pool->job_fn(pool->opaque, static_cast<int>(job), static_cast<int>(participant), static_cast<int>(job_count),
                 static_cast<int>(active));
    job = pool->next_job.fetch_add(1, std::memory_order_acq_rel);
  } while (job < job_count);
  // Each participant ends with one failed claim. With 10 jobs and 4 participants, next_job hands
  // out 4 to 9, then 10 to 13 as failures. Whoever draws 13 is last, and all jobs have returned by
  // then because a participant claims again only after its job is done.
  return job == job_count + active - 1;
}

void *worker_main(void *arg) {
  auto *w = static_cast<SliceWorker *>(arg);
  SlicePool *pool = w->pool;
  pthread_mutex_lock(&w->mutex);
  w->parked = true;
  pthread_cond_signal(&w->cond);  // the creator waits for this
  for (;;) {
    while (w->parked) pthread_cond_wait(&w->cond, &w->mutex);
    // Tested right after waking and before any claim, so a stopping pool runs no job.
    if (pool->finished) break;
    if (run_jobs(pool)) {
      // Taken while the worker still holds its own mutex. The waiting caller holds no worker
      // mutex, so the two cannot deadlock.
      pthread_mutex_lock(&pool->done_mutex);
      pool->done = true;
      pthread_cond_signal(&pool->done_cond);
      pthread_mutex_unlock(&pool->done_mutex);
    }
    w->parked = true;
  }
  pthread_mutex_unlock(&w->mutex);
  return nullptr;
}

// Blocks while the worker is still finishing its previous run, as the mutex is free only while it
// waits parked.
void wake(SliceWorker *w) {
  pthread_mutex_lock(&w->mutex);
  w->parked = false;
  pthread_cond_signal(&w->cond);
  pthread_mutex_unlock(&w->mutex);
}

void destroy(SlicePool *pool) {
  // Set before the wakes: the mutex each wake takes makes the flag visible to that worker.
  pool->finished = true;
  for (int i = 0; i < pool->worker_count; i++) wake(&pool->workers[i]);
  for (int i = 0; i < pool->worker_count; i++) {
    SliceWorker *w = &pool->workers[i];
    pthread_join(w->thread, nullptr);
    pthread_cond_destroy(&w->cond);
    pthread_mutex_destroy(&w->mutex);
  }
  pthread_cond_destroy(&pool->done_cond);
  pthread_mutex_destroy(&pool->done_mutex);
  // Freed only after the joins, since workers use both blocks until they exit.
  mem_free(pool->workers);
  mem_free(pool);
}

// Returns 0 with the worker parked, or a negative error with everything it made undone.
int start_worker(SlicePool *pool, SliceWorker *w) {
  w->pool = pool;
  int ret = pthread_mutex_init(&w->mutex, nullptr);
  if (ret) return -ret;
  ret = pthread_cond_init(&w->cond, nullptr);
  if (ret) {
    pthread_mutex_destroy(&w->mutex);
    return -ret;
  }
  // Held across thread creation so that the worker cannot signal before this thread is waiting.
  pthread_mutex_lock(&w->mutex);
  w->parked = false;
  ret = pthread_create(&w->thread, nullptr, worker_main, w);
  if (ret) {
    pthread_mutex_unlock(&w->mutex);
    pthread_cond_destroy(&w->cond);
    pthread_mutex_destroy(&w->mutex);
    return -ret;
  }
  while (!w->parked) pthread_cond_wait(&w->cond, &w->mutex);
  pthread_mutex_unlock(&w->mutex);
  return 0;
}

}  // namespace

int slice_pool_create(SlicePool **out, void *opaque, SliceJobFn job_fn, SliceMainFn main_fn,
                      int thread_count) noexcept {
  FATAL_ASSERT(thread_count >= 0);
  *out = nullptr;
  if (!thread_count) {
    const int cpus = cpu_count();
    // Eight processors give 9 threads; 15 or more reach the cap of 16.
    thread_count = cpus < 2 ? 1 : cpus + 1;
    if (thread_count > SLICE_POOL_MAX_THREADS) thread_count = SLICE_POOL_MAX_THREADS;
  }
  // Without main_fn the caller is itself a participant, so one worker fewer is needed and a count
  // of 1 starts none.
  const int workers = main_fn ? thread_count : thread_count - 1;

  auto *pool = static_cast<SlicePool *>(mem_alloc_zeroed(sizeof(SlicePool)));
  if (!pool) return AVERR_NOMEM;
  // The memory is raw zeroed storage, so the atomics have to be constructed in place.
  new (&pool->first_job) std::atomic<unsigned>(0);
  new (&pool->next_job) std::atomic<unsigned>(0);
  if (workers > 0) {
    pool->workers = static_cast<SliceWorker *>(mem_alloc_array_zeroed(workers, sizeof(SliceWorker)));
    if (!pool->workers) {
      mem_free(pool);
      return AVERR_NOMEM;
    }
  }
  int ret = pthread_mutex_init(&pool->done_mutex, nullptr);
  if (ret) {
    mem_free(pool->workers);
    mem_free(pool);
    return -ret;
  }
  ret = pthread_cond_init(&pool->done_cond, nullptr);
  if (ret) {
    pthread_mutex_destroy(&pool->done_mutex);
    mem_free(pool->workers);
    mem_free(pool);
    return -ret;
  }
  pool->thread_count = thread_count;
  pool->opaque = opaque;
  pool->job_fn = job_fn;
  pool->main_fn = main_fn;

  for (int i = 0; i < workers; i++) {
    ret = start_worker(pool, &pool->workers[i]);
    if (ret < 0) {
      pool->thread_count = main_fn ? i : i + 1;
      destroy(pool);
      return ret;
    }
    pool->worker_count = i + 1;
  }
  *out = pool;
  return thread_count;
}

void slice_pool_execute(SlicePool *pool, int job_count, int run_main) noexcept {
  FATAL_ASSERT(job_count >= 1);
  const bool use_main = pool->main_fn && run_main;
  pool->job_count = job_count;
  // Three jobs on 8 threads make 3 participants: the caller and 2 workers, or 3 workers when
  // main_fn runs.
  pool->active_count = job_count < pool->thread_count ? job_count : pool->thread_count;
  // Relaxed stores are enough, because a worker reads them only after taking the mutex that wake
  // releases.
  pool->first_job.store(0, std::memory_order_relaxed);
  pool->next_job.store(static_cast<unsigned>(pool->active_count), std::memory_order_relaxed);

  const int to_wake = use_main ? pool->active_count : pool->active_count - 1;
  for (int i = 0; i < to_wake; i++) wake(&pool->workers[i]);

  bool last = false;
  if (use_main)
    pool->main_fn(pool->opaque);
  else
    last = run_jobs(pool);

  // When the caller made the final claim, no worker sets done, and waiting would never end.
  if (!last) {
    pthread_mutex_lock(&pool->done_mutex);
    while (!pool->done) pthread_cond_wait(&pool->done_cond, &pool->done_mutex);
    // Reset under the lock so that the next run does not see this run's completion.
    pool->done = false;
    pthread_mutex_unlock(&pool->done_mutex);
  }
}

void slice_pool_free(SlicePool **pool) noexcept {
  if (!pool || !*pool) return;
  destroy(*pool);
  *pool = nullptr;
}
