/*
 * Wires a one-input, one-output filter description between a source and a sink, and moves frames
 * through it for the tests. A test calls build once, then push and optionally close, then pull,
 * which collects the results in out and the final sink status in last_status. The sink helpers are
 * meant for build's sink_setup callback, since they set options that must be in place before the
 * sink is initialised. The s16 helpers convert between sample vectors and packed frames.
 */
#include "convfilters_support.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "filter/graph/buffer_endpoints.h"
#include "filter/graph/graph_parser.h"
#include "filter_test_support.h"
#include "util/option.h"
#include "util/samplefmt.h"

TestChain::TestChain() : graph(graph_alloc()) {}

// The collected frames belong to the chain; source, sink and first_ belong to the graph and go
// with it.
TestChain::~TestChain() {
  for (AVFrame *f : out) frame_free(&f);
  graph_free(&graph);
}

int TestChain::build(const char *source_filter, const char *source_args, const char *description,
                     const char *sink_filter, void (*sink_setup)(AVFilterInstance *sink)) {
  if (!graph) return AVERR_NOMEM;
  source = add_filter(graph, source_filter, "src", source_args);
  if (!source) return AVERR_INVAL;
  // The sink is allocated and initialised in two steps, unlike the source, so that sink_setup can
  // set options in between.
  sink = graph_alloc_instance(graph, filter_find(sink_filter), "sink");
  if (!sink) return AVERR_NOMEM;
  if (sink_setup) sink_setup(sink);
  int ret = instance_init_str(sink, nullptr);
  if (ret < 0) return ret;
  OpenPort *inputs = nullptr, *outputs = nullptr;
  ret = graph_parse(graph, description, &inputs, &outputs);
  // A description with no open input or no open output cannot be placed between source and sink.
  // Only the first open port on each side is linked.
  if (ret >= 0 && (!inputs || !outputs)) ret = AVERR_INVAL;
  if (ret >= 0) {
    first_ = inputs->instance;
    ret = edge_link(source, 0, inputs->instance, static_cast<unsigned>(inputs->port_index));
  }
  if (ret >= 0) ret = edge_link(outputs->instance, static_cast<unsigned>(outputs->port_index), sink, 0);
  // Both lists are freed on the error path too, which is why ret is checked only afterwards.
  open_port_free(&inputs);
  open_port_free(&outputs);
  if (ret < 0) return ret;
  return graph_config(graph, nullptr);
}

// The caller's frame is freed whether or not the source accepted it, so it must not be used after
// this call.
int TestChain::push(AVFrame *frame) {
  int ret = source_add_frame(source, frame);
  frame_free(&frame);
  return ret;
}

int TestChain::close(int64_t pts) { return source_close(source, pts, 0); }

int TestChain::pull() {
  for (;;) {
    // Each round needs its own frame because out keeps the one that was filled.
    AVFrame *f = frame_alloc();
    if (!f) return AVERR_NOMEM;
    int ret = sink_get_frame(sink, f);
    if (ret < 0) {
      frame_free(&f);
      last_status = ret;
      // Running out of input and end of stream both count as success; last_status tells them
      // apart.
      return ret == AVERR_AGAIN || ret == AVERR_EOF ? 0 : ret;
    }
    out.push_back(f);
  }
}

// Reads plane 0 only, so the frame must be packed: 3 stereo samples give 6 values, or 12 bytes.
std::vector<int16_t> s16_samples(const AVFrame *frame) {
  const size_t n = static_cast<size_t>(frame->sample_count) * static_cast<size_t>(frame->layout.count);
  std::vector<int16_t> v(n);
  std::memcpy(v.data(), frame->plane_table[0], n * 2);
  return v;
}

// samples.size() must be a multiple of the channel count, because count rounds down while the copy
// takes the whole vector. Returns null if the frame cannot be allocated.
AVFrame *s16_frame(const std::vector<int16_t> &samples, const AVSpeakerLayout &layout, int rate, int64_t pts) {
  const int count = static_cast<int>(samples.size()) / layout.count;
  AVFrame *f = make_audio_frame(SAMPLEFMT_S16, layout, rate, count, pts, 0);
  if (f) std::memcpy(f->plane_table[0], samples.data(), samples.size() * 2);
  return f;
}

// The option takes a size in bytes, 4 per entry. SEARCH_CHILDREN lets the lookup reach the options
// of the sink's private context.
void sink_pixel_formats(AVFilterInstance *sink, const std::vector<int32_t> &formats) {
  (void)option_set_binary(sink, "pix_fmts", reinterpret_cast<const uint8_t *>(formats.data()),
                          static_cast<int>(formats.size() * 4), SEARCH_CHILDREN);
}

void sink_sample_formats(AVFilterInstance *sink, const std::vector<int32_t> &formats) {
  (void)option_set_binary(sink, "sample_fmts", reinterpret_cast<const uint8_t *>(formats.data()),
                          static_cast<int>(formats.size() * 4), SEARCH_CHILDREN);
}

void sink_sample_rates(AVFilterInstance *sink, const std::vector<int32_t> &rates) {
  (void)option_set_binary(sink, "sample_rates", reinterpret_cast<const uint8_t *>(rates.data()),
                          static_cast<int>(rates.size() * 4), SEARCH_CHILDREN);
}

void sink_layouts(AVFilterInstance *sink, const char *text) {
  (void)option_set(sink, "ch_layouts", text, SEARCH_CHILDREN);
}

bool run_command(const std::string &command) { return std::system(command.c_str()) == 0; }

// The process id keeps test processes running in parallel from sharing a file. An empty TMPDIR is
// treated like an unset one.
std::string temp_path(const std::string &name) {
  const char *dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/vidrax_" + std::to_string(getpid()) + "_" + name;
}
