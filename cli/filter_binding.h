// The transcoder's side of filter graphs: the chains built around the
// user's description, lazy configuration, the delivery of frames and end of
// stream, and the collection of what the graphs give to the encoders.
#pragma once

#include <cstdint>

#include "cli/graph_records.h"
#include "filter/filter.h"
#include "util/channel_layout.h"
#include "util/rational.h"

struct AVFrame;
struct AVStrDict;
struct OpenPort;
struct OutputFile;
struct AVFilterGraph;
struct AVFilterInstance;
struct OutputStream;
struct SourceStream;
struct TranscodeGraph;

// One simple graph for an encoded stream; exits on allocation failure.
int init_simple_graph(SourceStream *source, OutputStream *ost) noexcept;
// Creates every -filter_complex graph and learns its inputs and outputs;
// exits on set-up errors.
[[nodiscard]] int complex_filters_setup() noexcept;
// Parses a complex graph's description once and binds its inputs to source
// streams; set-up errors are fatal.
[[nodiscard]] int init_complex_graph(TranscodeGraph *tg) noexcept;
// Every output of every graph is bound to a stream, else fatal.
void check_graph_outputs() noexcept;
// The unbound complex graph output with that label, or null.
GraphOutput *find_unbound_graph_output(const char *label) noexcept;
// Ties a complex graph output to the stream that it feeds.
void bind_graph_output(GraphOutput *out, OutputStream *ost) noexcept;
// The requested formats, size, rates and layouts from the stream's encoder.
void set_output_constraints(OutputStream *ost) noexcept;
// The graph output that feeds ost, or null.
GraphOutput *ost_graph_output(const OutputStream *ost) noexcept;
// The stream's simple-graph description (owned by the binding; "null" or
// "anull" by default).
void ost_set_filter_description(OutputStream *ost, const char *text) noexcept;
// The stream's settings that shape its graph: -apad text (null: none),
// -autoscale, and the output group's scaler and resampler options.
[[nodiscard]] int ost_set_graph_settings(OutputStream *ost, const char *apad, bool autoscale,
                                         const AVStrDict *scaler_opts, const AVStrDict *resampler_opts) noexcept;
// Parses text into graph: the instances are created, given their options
// (a key starting with "/" loads the value of the option named by the rest
// from the file named by the value) and linked; the open ports are returned.
[[nodiscard]] int parse_graph_text(AVFilterGraph *graph, const char *text, OpenPort **inputs,
                                   OpenPort **outputs) noexcept;
// The rotation in degrees that the input chain corrects for a display
// matrix (0 without one; NaN when the matrix is degenerate).
double display_rotation_angle(const int32_t *matrix) noexcept;

// No audio or video input has an unknown format.
bool graph_inputs_known(const TranscodeGraph *tg) noexcept;
[[nodiscard]] int configure_graph(TranscodeGraph *tg) noexcept;
bool graph_is_configured(const TranscodeGraph *tg) noexcept;

// frame stays the caller's (each graph input takes a reference).
[[nodiscard]] int send_frame_to_graphs(SourceStream *ist, AVFrame *frame) noexcept;
[[nodiscard]] int send_eof_to_graphs(SourceStream *ist) noexcept;
// Whether the stream feeds any graph.
bool source_has_graphs(const SourceStream *ist) noexcept;
// Whether every graph input of the stream has received a frame.
bool source_graph_inputs_seen(const SourceStream *ist) noexcept;

// Takes every frame the configured sinks hold and hands it to its stream's
// encoder; flush: the sinks' ends too.
[[nodiscard]] int drain_graph_outputs(bool flush) noexcept;
// A graph that never received data is configured from its inputs' stream
// parameters at the end, so that its stream's encoder can still open.
void configure_unfed_graph(OutputFile *of, OutputStream *ost) noexcept;

// A command typed at the keyboard, for every configured graph: sent now
// (time < 0) with the reply written to standard error, or queued for time.
// first_only: stop at the first filter that accepts it.
void graphs_command(const char *target, double time, const char *command, const char *arg, bool first_only) noexcept;

// Frees every graph with its inputs and outputs (clean-up).
void transcode_graphs_free() noexcept;
