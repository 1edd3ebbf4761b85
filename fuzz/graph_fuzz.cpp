// Parses arbitrary filter graph descriptions. The first byte chooses how:
// the one-call parser alone, the separate segment steps, or binding the
// description between a video or audio source ("in") and a sink ("out"),
// configuring the graph and passing two frames through it.
#include <cstdint>
#include <cstring>
#include <string>

#include "filter/graph/buffer_endpoints.h"
#include "filter/filter.h"
#include "filter/graph/graph_parser.h"
#include "util/channel_layout.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/pixfmt.h"
#include "util/samplefmt.h"

namespace {

// Larger pictures only cost time; the parser and negotiation are the point.
constexpr int64_t kMaxPixels = 1 << 20;

// One thread: a slice pool per run costs more than the parsing, and keeps
// the coverage from depending on thread timing.
AVFilterGraph *new_graph() {
  AVFilterGraph *graph = graph_alloc();
  if (graph) graph->threads = 1;
  return graph;
}

void parse_alone(const char *text) {
  AVFilterGraph *graph = new_graph();
  if (!graph) return;
  OpenPort *ins = nullptr, *outs = nullptr;
  (void)graph_parse(graph, text, &ins, &outs);
  open_port_free(&ins);
  open_port_free(&outs);
  graph_free(&graph);
}

void parse_in_steps(const char *text) {
  AVFilterGraph *graph = new_graph();
  if (!graph) return;
  GraphSegment *seg = nullptr;
  OpenPort *ins = nullptr, *outs = nullptr;
  if (segment_parse(graph, text, 0, &seg) == 0 && segment_create_filters(seg, 0) == 0) {
    // Leftover options are reported but the remaining steps still run.
    (void)segment_apply_opts(seg, 0);
    if (segment_init(seg, 0) == 0) (void)segment_link(seg, 0, &ins, &outs);
  }
  segment_free(&seg);
  open_port_free(&ins);
  open_port_free(&outs);
  graph_free(&graph);
}

AVFrame *make_frame(bool audio, int64_t pts) {
  AVFrame *f = frame_alloc();
  if (!f) return nullptr;
  if (audio) {
    f->format = SAMPLEFMT_S16;
    f->sample_rate = 8000;
    f->sample_count = 64;
    (void)speaker_layout_copy(&f->layout, &LAYOUT_STEREO);
    f->channel_count = 2;
    f->channel_mask = LAYOUT_MASK_STEREO;
  } else {
    f->format = PIXFMT_YUV420P;
    f->width = 16;
    f->height = 8;
  }
  if (frame_get_buffer(f, 0) < 0) {
    frame_free(&f);
    return nullptr;
  }
  for (int p = 0; p < FRAME_MAX_PLANES && f->planes[p]; p++) {
    const int rows = audio ? 1 : f->height;
    for (int y = 0; y < rows; y++)
      std::memset(f->planes[p] + static_cast<int64_t>(y) * f->line_bytes[p], 0x40 + 7 * y, static_cast<size_t>(f->line_bytes[p]));
  }
  f->pts = pts;
  f->time_base = audio ? AVFraction{1, 8000} : AVFraction{1, 25};
  return f;
}

// Every picture the graph would make stays small.
bool pictures_small(const AVFilterGraph *graph) {
  for (unsigned i = 0; i < graph->instance_count; i++) {
    const AVFilterInstance *f = graph->instances[i];
    for (unsigned o = 0; o < f->output_count; o++) {
      const AVFilterEdge *e = f->output_edges[o];
      if (e && static_cast<int64_t>(e->width) * e->height > kMaxPixels) return false;
    }
  }
  return true;
}

// Bounded: "apad" without a length pads for ever by design.
void drain(AVFilterInstance *sink, AVFrame *out) {
  for (int n = 0; n < 64 && sink_get_frame(sink, out) == 0; n++) frame_unref(out);
}

OpenPort *port(const char *name, AVFilterInstance *instance) {
  OpenPort *p = open_port_alloc();
  if (p) {
    p->name = mem_strdup(name);
    p->instance = instance;
  }
  return p;
}

void run_bound(const char *text, bool audio) {
  AVFilterGraph *graph = new_graph();
  if (!graph) return;
  AVFilterInstance *src = nullptr, *sink = nullptr;
  const char *src_args = audio ? "sample_rate=8000:sample_fmt=s16:channel_layout=stereo:time_base=1/8000"
                               : "video_size=16x8:pix_fmt=yuv420p:time_base=1/25:sar=1/1";
  if (graph_create_filter(&src, filter_find(audio ? "abuffer" : "buffer"), "in", src_args, nullptr, graph) < 0 ||
      graph_create_filter(&sink, filter_find(audio ? "abuffersink" : "buffersink"), "out", nullptr, nullptr, graph) <
          0) {
    graph_free(&graph);
    return;
  }
  OpenPort *caller_out = port("in", src);
  OpenPort *caller_in = port("out", sink);
  const bool linked = caller_out && caller_in &&
                      graph_parse_with_ports(graph, text, &caller_in, &caller_out, nullptr) == 0 &&
                      !caller_in && !caller_out;
  open_port_free(&caller_in);
  open_port_free(&caller_out);
  if (linked && graph_config(graph, nullptr) == 0 && pictures_small(graph)) {
    AVFrame *out = frame_alloc();
    for (int64_t i = 0; out && i < 2; i++) {
      AVFrame *in = make_frame(audio, i * (audio ? 64 : 1));
      if (!in) break;
      const int ret = source_add_frame(src, in);
      frame_free(&in);
      if (ret < 0) break;
      drain(sink, out);
    }
    if (out && source_close(src, 2 * (audio ? 64 : 1), 0) == 0) drain(sink, out);
    frame_free(&out);
  }
  graph_free(&graph);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = (log_set_level(LOG_QUIET), true);
  (void)quiet;
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  switch (data[0] & 3) {
    case 0: parse_alone(text.c_str()); break;
    case 1: parse_in_steps(text.c_str()); break;
    case 2: run_bound(text.c_str(), false); break;
    default: run_bound(text.c_str(), true); break;
  }
  return 0;
}
