// Filter graph throughput: the scheduler's cost per frame through a chain
// of ten pass-through filters, and a 1080p transpose.
#include <benchmark/benchmark.h>

#include <string>

#include "filter/graph/buffer_endpoints.h"
#include "filter/filter.h"
#include "util/frame.h"
#include "util/log.h"

namespace {

// Owns the graph and both frames. The two filter pointers are borrowed from the graph and are not
// freed separately.
struct Pipeline {
  AVFilterGraph *graph = graph_alloc();
  AVFilterInstance *src = nullptr, *sink = nullptr;
  AVFrame *in = frame_alloc(), *out = frame_alloc();
  bool ok = false;

  // Builds source, count copies of one filter, and sink, then allocates the input frame. A failure
  // returns early and leaves ok false, so callers must test ok before the first step().
  Pipeline(const char *src_args, const char *filter, const char *filter_args, int count, int threads, int w, int h) {
    log_set_level(LOG_ERROR);
    graph->threads = threads;
    if (graph_create_filter(&src, filter_find("buffer"), "src", src_args, nullptr, graph) < 0) return;
    // prev is the current tail of the chain, and output 0 of it feeds input 0 of the next filter.
    // With count = 10 this gives 11 links, the last one to the sink.
    AVFilterInstance *prev = src;
    for (int i = 0; i < count; i++) {
      AVFilterInstance *f = nullptr;
      if (graph_create_filter(&f, filter_find(filter), nullptr, filter_args, nullptr, graph) < 0 ||
          edge_link(prev, 0, f, 0) < 0)
        return;
      prev = f;
    }
    if (graph_create_filter(&sink, filter_find("buffersink"), "sink", nullptr, nullptr, graph) < 0 ||
        edge_link(prev, 0, sink, 0) < 0 || graph_config(graph, nullptr) < 0)
      return;
    // Size and format must agree with the ones in src_args, which the caller passes separately as
    // text.
    in->width = w;
    in->height = h;
    in->format = PIXFMT_YUV420P;
    ok = frame_get_buffer(in, 0) >= 0;
  }
  ~Pipeline() {
    frame_free(&in);
    frame_free(&out);
    graph_free(&graph);
  }
  // Pushes one frame and pulls one, so it suits filters that return a frame for every input.
  // SOURCE_KEEP_REF leaves the caller's frame usable for the next step, and out is unreferenced so
  // that it can be filled again.
  bool step(int64_t pts) {
    in->pts = pts;
    if (source_add_frame_flags(src, in, SOURCE_KEEP_REF) < 0 || sink_get_frame(sink, out) < 0) return false;
    frame_unref(out);
    return true;
  }
};

void BM_NullChain(benchmark::State &state) {
  Pipeline p("video_size=64x64:pix_fmt=yuv420p:time_base=1/25", "null", nullptr, 10, 1, 64, 64);
  if (!p.ok) {
    state.SkipWithError("graph setup failed");
    return;
  }
  int64_t pts = 0;
  for (auto _ : state)
    if (!p.step(pts++)) {
      state.SkipWithError("filtering failed");
      break;
    }
  state.SetItemsProcessed(state.iterations());
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NullChain);

void BM_Transpose1080p(benchmark::State &state) {
  const int threads = static_cast<int>(state.range(0));
  Pipeline p("video_size=1920x1080:pix_fmt=yuv420p:time_base=1/25", "transpose", "clock", 1, threads, 1920, 1080);
  if (!p.ok) {
    state.SkipWithError("graph setup failed");
    return;
  }
  int64_t pts = 0;
  for (auto _ : state)
    if (!p.step(pts++)) {
      state.SkipWithError("filtering failed");
      break;
    }
  state.SetItemsProcessed(state.iterations());
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Wall-clock time is used because slices may run on worker threads, whose CPU time the default
// measurement of the main thread would miss.
BENCHMARK(BM_Transpose1080p)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace
