// 5.1 -> stereo through a "pan" graph, per 1024-sample frame: the mixing
// matrix path and the pure channel-selection path.
#include <benchmark/benchmark.h>

#include "filter/graph/buffer_endpoints.h"
#include "filter/filter.h"
#include "filter/graph/graph_parser.h"
#include "util/channel_layout.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/samplefmt.h"

namespace {

// A non-null sink doubles as the success flag: run() tests it and nothing else. The filters belong
// to the graph, so the destructor frees just that.
struct PanGraph {
  AVFilterGraph *graph = nullptr;
  AVFilterInstance *src = nullptr;
  AVFilterInstance *sink = nullptr;

  explicit PanGraph(const char *description) {
    graph = graph_alloc();
    if (graph_create_filter(&src, filter_find("abuffer"), "src",
                            "sample_fmt=fltp:sample_rate=48000:channel_layout=5.1", nullptr, graph) < 0 ||
        graph_create_filter(&sink, filter_find("abuffersink"), "sink", nullptr, nullptr, graph) < 0)
      return;
    // The parser reports the unconnected ends of the description here. One input and one output
    // are required: the source is linked to the first, the second to the sink. If a step fails,
    // sink is reset to null to signal it.
    OpenPort *in = nullptr, *out = nullptr;
    if (graph_parse(graph, description, &in, &out) < 0 || !in || !out ||
        edge_link(src, 0, in->instance, static_cast<unsigned>(in->port_index)) < 0 ||
        edge_link(out->instance, static_cast<unsigned>(out->port_index), sink, 0) < 0 ||
        graph_config(graph, nullptr) < 0)
      sink = nullptr;
    // The port lists are released on success and on failure alike, as they are needed for linking
    // only.
    open_port_free(&in);
    open_port_free(&out);
  }
  ~PanGraph() { graph_free(&graph); }
};

void run(benchmark::State &state, const char *description) {
  log_set_level(LOG_ERROR);
  PanGraph g(description);
  if (!g.sink) {
    state.SkipWithError("graph setup failed");
    return;
  }
  AVFrame *in = frame_alloc();
  // Format, sample count and layout are set before frame_get_buffer(), which needs them to size
  // the planes.
  in->format = SAMPLEFMT_FLTP;
  in->sample_count = 1024;
  in->sample_rate = 48000;
  if (speaker_layout_from_mask(&in->layout, LAYOUT_MASK_5POINT1) < 0 || frame_get_buffer(in, 0) < 0) {
    state.SkipWithError("frame allocation failed");
    frame_free(&in);
    return;
  }
  in->channel_count = 6;
  in->channel_mask = LAYOUT_MASK_5POINT1;
  for (int c = 0; c < 6; c++) {
    auto *s = reinterpret_cast<float *>(in->plane_table[c]);
    // A sawtooth from -0.5 to 0.495 with a different slope per channel. Channel 0 advances by 3
    // and repeats after 200 samples, channel 2 by 5 and repeats after 40.
    for (int i = 0; i < 1024; i++) s[i] = static_cast<float>((i * (c + 3)) % 200) / 200.0f - 0.5f;
  }
  AVFrame *out = frame_alloc();
  int64_t pts = 0;
  for (auto _ : state) {
    // Timestamps count samples, so consecutive frames are 1024 apart.
    in->pts = pts;
    pts += 1024;
    if (source_add_frame_flags(g.src, in, SOURCE_KEEP_REF) < 0 || sink_get_frame(g.sink, out) < 0) {
      state.SkipWithError("filtering failed");
      break;
    }
    frame_unref(out);
  }
  state.SetItemsProcessed(state.iterations() * 1024);
  frame_free(&out);
  frame_free(&in);
}

void BM_PanDownmix(benchmark::State &state) {
  // Each output combines four inputs with different weights, which takes the mixing matrix.
  run(state, "pan=stereo|FL<FL+0.707*FC+0.707*BL+0.5*LFE|FR<FR+0.707*FC+0.707*BR+0.5*LFE");
}
// Takes the first two channels unchanged and drops the other four, so no sample needs arithmetic.
void BM_PanSelect(benchmark::State &state) { run(state, "pan=stereo|c0=c0|c1=c1"); }

}  // namespace

BENCHMARK(BM_PanDownmix);
BENCHMARK(BM_PanSelect);
