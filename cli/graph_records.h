// The records that tie a filter graph to the input streams feeding it and
// the output streams it feeds. The binding makes and frees them; the
// stages below it read them.
#pragma once

#include <cstdint>
#include <span>

#include "cli/pending_frames.h"
#include "codec/codec_id.h"
#include "util/channel_layout.h"
#include "util/rational.h"

struct AVFilterGraph;
struct AVFilterInstance;
struct AVFrame;
struct OutputStream;
struct SourceStream;
struct TranscodeGraph;

struct GraphInput {
  TranscodeGraph *graph;
  SourceStream *source;
  AVFilterInstance *buffer_source;
  AVMediaKind type;
  char *name;
  PendingFrames pending;  // waiting for the first configuration
  int format;  // -1 while unknown
  int width, height;
  AVFraction sample_aspect_ratio;
  int sample_rate;
  AVSpeakerLayout ch_layout;
  int32_t display_matrix[9];
  bool has_display_matrix;  // copy of the last frame's display matrix
  bool eof;
};

struct GraphOutput {
  TranscodeGraph *graph;
  OutputStream *stream;  // null while a complex graph output is unbound
  AVFilterInstance *buffer_sink;
  char *label;  // complex graphs: the output's label, released once bound
  AVMediaKind type;
  char *name;
  int width, height;  // 0 = free
  int format;         // -1 = free
  const int *formats; // pixel or sample formats, -1 terminated (borrowed), or null
  int sample_rate;    // 0 = free
  const int *sample_rates;  // 0 terminated (borrowed), or null
  AVSpeakerLayout ch_layout;
  const AVSpeakerLayout *ch_layouts;  // zero-count terminated (borrowed), or null
  bool eof;
  AVFrame *filtered;  // reused to take frames from the sink
  int64_t last_pts;   // µs, of the last frame taken; AV_TS_UNSET none
};

struct TranscodeGraph {
  int index;
  char *description;  // -filter_complex text; null for a simple graph
  AVFilterGraph *graph;
  bool reconfigured;
  bool metadata_only;
  GraphInput **inputs;
  int nb_inputs;
  GraphOutput **outputs;
  int nb_outputs;
};

inline std::span<GraphInput *const> fg_inputs(const TranscodeGraph *tg) noexcept {
  return {tg->inputs, static_cast<size_t>(tg->nb_inputs)};
}
inline std::span<GraphOutput *const> fg_outputs(const TranscodeGraph *tg) noexcept {
  return {tg->outputs, static_cast<size_t>(tg->nb_outputs)};
}
