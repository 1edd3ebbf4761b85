// 1080p -> 720p yuv420p: through "scale" in a graph against the scaler
// alone, single-threaded, so that the difference is the graph's overhead.
#include <benchmark/benchmark.h>

#include "filter/graph/buffer_endpoints.h"
#include "filter/filter.h"
#include "scale/scaler.h"
#include "util/frame.h"
#include "util/imgutils.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// The filter arguments in BM_ScaleThroughGraph spell out the same sizes as text, so change both
// together.
constexpr int kInW = 1920, kInH = 1080, kOutW = 1280, kOutH = 720;

// Returns a filled frame that the caller must free, or null if either allocation fails.
AVFrame *source_frame() {
  AVFrame *in = frame_alloc();
  if (!in) return nullptr;
  in->width = kInW;
  in->height = kInH;
  in->format = PIXFMT_YUV420P;
  if (frame_get_buffer(in, 0) < 0) {
    frame_free(&in);
    return nullptr;
  }
  for (int p = 0; p < 3; p++) {
    // Chroma planes are half as wide and high. Sample values wrap at 256: plane 1 at x = 100, y =
    // 10 gives 300 + 70 + 1 = 371, stored as 115.
    const int rows = p ? kInH / 2 : kInH, cols = p ? kInW / 2 : kInW;
    for (int y = 0; y < rows; y++)
      for (int x = 0; x < cols; x++) in->planes[p][y * in->line_bytes[p] + x] = static_cast<uint8_t>(x * 3 + y * 7 + p);
  }
  return in;
}

void BM_ScaleThroughGraph(benchmark::State &state) {
  log_set_level(LOG_ERROR);
  AVFilterGraph *graph = graph_alloc();
  graph->threads = 1;
  AVFilterInstance *src = nullptr, *scale = nullptr, *sink = nullptr;
  AVFrame *in = source_frame(), *out = frame_alloc();
  // The chain stops at the first failure. Filters have to exist before they are linked, and the
  // links must be in place before graph_config.
  const bool ok =
      graph && in && out &&
      graph_create_filter(&src, filter_find("buffer"), "src", "video_size=1920x1080:pix_fmt=yuv420p:time_base=1/25",
                          nullptr, graph) >= 0 &&
      graph_create_filter(&scale, filter_find("scale"), "scale", "w=1280:h=720:threads=1", nullptr, graph) >= 0 &&
      graph_create_filter(&sink, filter_find("buffersink"), "sink", nullptr, nullptr, graph) >= 0 &&
      edge_link(src, 0, scale, 0) >= 0 && edge_link(scale, 0, sink, 0) >= 0 && graph_config(graph, nullptr) >= 0;
  if (!ok) {
    state.SkipWithError("graph setup failed");
  } else {
    int64_t pts = 0;
    for (auto _ : state) {
      // Timestamps rise by one per frame, which is 40 ms in the 1/25 time base.
      in->pts = pts++;
      // The same input frame is sent every time, so the source must leave the caller's reference
      // intact. One frame goes in and one comes out per iteration.
      if (source_add_frame_flags(src, in, SOURCE_KEEP_REF) < 0 || sink_get_frame(sink, out) < 0) {
        state.SkipWithError("filtering failed");
        break;
      }
      // Drops the output picture so that out can be reused in the next iteration.
      frame_unref(out);
    }
  }
  // Reached after success and failure alike, so the frames and the graph are released on both
  // paths.
  frame_free(&in);
  frame_free(&out);
  graph_free(&graph);
}
BENCHMARK(BM_ScaleThroughGraph)->Unit(benchmark::kMillisecond);

void BM_ScalerAlone(benchmark::State &state) {
  AVFrame *in = source_frame();
  ScalerContext *s = scaler_alloc();
  uint8_t *dst[4] = {};
  int lines[4] = {};
  bool ok = in && s;
  if (ok) {
    s->src_w = kInW;
    s->src_h = kInH;
    s->src_format = PIXFMT_YUV420P;
    s->dst_w = kOutW;
    s->dst_h = kOutH;
    s->dst_format = PIXFMT_YUV420P;
    // What the filter gives 4:2:0 pictures.
    s->src_v_chr_pos = s->dst_v_chr_pos = 128;
    // The output picture is allocated only once the scaler has initialised.
    ok = scaler_init(s, nullptr, nullptr) >= 0 && image_alloc(dst, lines, kOutW, kOutH, PIXFMT_YUV420P, 32) >= 0;
  }
  if (!ok) {
    state.SkipWithError("scaler setup failed");
  } else {
    for (auto _ : state) {
      // The return value is the number of output rows, so anything but the full 720 counts as a
      // failure.
      if (scaler_scale(s, in->planes, in->line_bytes, 0, kInH, dst, lines) != kOutH) {
        state.SkipWithError("scaling failed");
        break;
      }
      benchmark::DoNotOptimize(dst[0][0]);
    }
  }
  mem_free(dst[0]);
  scaler_free(&s);
  frame_free(&in);
}
BENCHMARK(BM_ScalerAlone)->Unit(benchmark::kMillisecond);

}  // namespace
