// What the filter layer's translation units share among themselves.
#pragma once

#include <cstdint>

#include "filter/filter.h"

struct SlicePool;

struct FilterCommand {
  double time;
  char *command;
  char *argument;
  int flags;
  FilterCommand *next;
};

// The state of a graph that callers never touch.
struct GraphInternal {
  SlicePool *pool;
  int threading_ready;  // the executor has been set up
  int thread_count;     // 1 without slice threading
  // The run handed to the worker pool.
  AVFilterInstance *job_instance;
  JobFn job_fn;
  void *job_arg;
  int *job_results;

  AVFilterEdge **sink_heap;
  int sink_count;
  int conversion_count;  // names "auto_%s_%d"
};

// ---- Edge frame queue ----
[[nodiscard]] int fifo_add(EdgeFrameQueue *fifo, AVFrame *frame) noexcept;
AVFrame *fifo_take(EdgeFrameQueue *fifo) noexcept;
AVFrame *fifo_peek(const EdgeFrameQueue *fifo, uint32_t idx) noexcept;
// Drops samples from the head frame (fewer than it holds).
void fifo_skip_samples(EdgeFrameQueue *fifo, uint64_t samples, AVFraction time_base) noexcept;
uint64_t fifo_queued_samples(const EdgeFrameQueue *fifo) noexcept;
void fifo_free_all(EdgeFrameQueue *fifo) noexcept;

// ---- Status and time ----
void edge_set_status_in(AVFilterEdge *edge, int status, int64_t pts) noexcept;
void edge_set_status_out(AVFilterEdge *edge, int status, int64_t pts) noexcept;
void edge_update_current_pts(AVFilterEdge *edge, int64_t pts) noexcept;
void instance_unblock(AVFilterInstance *instance) noexcept;
[[nodiscard]] int instance_activate(AVFilterInstance *instance) noexcept;
// The request-to-source step on an output edge.
[[nodiscard]] int edge_request_to_source(AVFilterEdge *edge) noexcept;

// ---- Sink heap ----
void graph_heap_update(AVFilterGraph *graph, AVFilterEdge *edge) noexcept;
void graph_heap_remove(AVFilterGraph *graph, AVFilterEdge *edge) noexcept;

// ---- Commands and timeline ----
void edge_process_commands(AVFilterEdge *edge, const AVFrame *frame) noexcept;
// 1 enabled, 0 disabled.
int edge_evaluate_timeline(AVFilterEdge *edge, const AVFrame *frame) noexcept;
[[nodiscard]] int instance_set_enable(AVFilterInstance *instance, const char *expression) noexcept;
void instance_free_commands(AVFilterInstance *instance) noexcept;

// ---- Buffers ----
void frame_pool_free(FramePool **pool) noexcept;

// ---- Negotiation (step 2 of graph_config) ----
// The query callback with its checks, then the defaults.
[[nodiscard]] int instance_query_formats(AVFilterInstance *instance) noexcept;
[[nodiscard]] int graph_negotiate(AVFilterGraph *graph, void *log_ctx) noexcept;
// Releases every negotiation list still held by the edge.
void edge_release_lists(AVFilterEdge *edge) noexcept;

// ---- Threading ----
[[nodiscard]] int graph_init_threading(AVFilterGraph *graph) noexcept;

// The registered definitions (external linkage for the registry).
extern const AVFilter filter_def_anull;
extern const AVFilter filter_def_asplit;
extern const AVFilter filter_def_hflip;
extern const AVFilter filter_def_null;
extern const AVFilter filter_def_split;
extern const AVFilter filter_def_transpose;
extern const AVFilter filter_def_vflip;
extern const AVFilter filter_def_abuffer;
extern const AVFilter filter_def_buffer;
extern const AVFilter filter_def_abuffersink;
extern const AVFilter filter_def_buffersink;

// Test targets may define this: a null-terminated list of definitions that
// the registry walks after its own. The program itself never defines it.
__attribute__((weak)) const AVFilter *const *filter_test_extras() noexcept;
