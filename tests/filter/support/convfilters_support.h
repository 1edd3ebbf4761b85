// A source -> description -> sink chain for the conversion, trim, timestamp,
// padding and remixing filter tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "util/frame.h"

struct TestChain {
  TestChain();
  ~TestChain();
  TestChain(const TestChain &) = delete;
  TestChain &operator=(const TestChain &) = delete;

  // Creates source (args), the description and the sink, links and
  // configures them. sink_setup may restrict the sink before it is
  // initialised. Returns the first error.
  int build(const char *source_filter, const char *source_args, const char *description, const char *sink_filter,
            void (*sink_setup)(AVFilterInstance *sink) = nullptr);
  // Ownership passes to the graph.
  int push(AVFrame *frame);
  int close(int64_t pts);
  // Pulls frames until the sink answers AVERR_AGAIN or AVERR_EOF (stored in
  // last_status); frames are appended to out.
  int pull();
  // The instance of the first filter of the description.
  AVFilterInstance *first() const { return first_; }

  AVFilterGraph *graph = nullptr;
  AVFilterInstance *source = nullptr;
  AVFilterInstance *sink = nullptr;
  std::vector<AVFrame *> out;
  int last_status = 0;

 private:
  AVFilterInstance *first_ = nullptr;
};

// Interleaved s16 samples of all channels of an s16 frame.
std::vector<int16_t> s16_samples(const AVFrame *frame);
// A packed s16 frame from interleaved samples.
AVFrame *s16_frame(const std::vector<int16_t> &samples, const AVSpeakerLayout &layout, int rate, int64_t pts);
// Sink restrictions (binary options of the buffer sinks).
void sink_pixel_formats(AVFilterInstance *sink, const std::vector<int32_t> &formats);
void sink_sample_formats(AVFilterInstance *sink, const std::vector<int32_t> &formats);
void sink_sample_rates(AVFilterInstance *sink, const std::vector<int32_t> &rates);
void sink_layouts(AVFilterInstance *sink, const char *text);
// Runs a shell command and returns whether it exited with 0.
bool run_command(const std::string &command);
std::string temp_path(const std::string &name);
