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
int fg_init_simple(SourceStream *source, OutputStream *ost) noexcept;
// Creates every -filter_complex graph and learns its inputs and outputs;
// exits on set-up errors.
[[nodiscard]] int fg_complex_setup() noexcept;
// Parses a complex graph's description once and binds its inputs to source
// streams; set-up errors are fatal.
[[nodiscard]] int fg_init_complex(TranscodeGraph *tg) noexcept;
// Every output of every graph is bound to a stream, else fatal.
void fg_check_outputs() noexcept;
// The unbound complex graph output with that label, or null.
GraphOutput *fg_find_unbound_output(const char *label) noexcept;
// Ties a complex graph output to the stream that it feeds.
void fg_bind_output(GraphOutput *out, OutputStream *ost) noexcept;
// The requested formats, size, rates and layouts from the stream's encoder.
void fg_set_output_constraints(OutputStream *ost) noexcept;
// The stream's simple-graph description (owned by the binding; "null" or
// "anull" by default).
void fg_set_description(OutputStream *ost, const char *text) noexcept;
// The stream's settings that shape its graph: -apad text (null: none),
// -autoscale, and the output group's scaler and resampler options.
[[nodiscard]] int fg_set_graph_settings(OutputStream *ost, const char *apad, bool autoscale,
                                         const AVStrDict *scaler_opts, const AVStrDict *resampler_opts) noexcept;
// Parses text into graph: the instances are created, given their options
// (a key starting with "/" loads the value of the option named by the rest
// from the file named by the value) and linked; the open ports are returned.
[[nodiscard]] int fg_parse_text(AVFilterGraph *graph, const char *text, OpenPort **inputs,
                                   OpenPort **outputs) noexcept;
// The rotation in degrees that the input chain corrects for a display
// matrix (0 without one; NaN when the matrix is degenerate).
double fg_display_rotation_angle(const int32_t *matrix) noexcept;

// No audio or video input has an unknown format.
bool fg_inputs_known(const TranscodeGraph *tg) noexcept;
[[nodiscard]] int fg_configure(TranscodeGraph *tg) noexcept;
bool fg_is_configured(const TranscodeGraph *tg) noexcept;

// frame stays the caller's (each graph input takes a reference).
[[nodiscard]] int fg_send_frame(SourceStream *ist, AVFrame *frame) noexcept;
[[nodiscard]] int fg_send_eof(SourceStream *ist) noexcept;
// Whether the stream feeds any graph.
bool fg_source_has_graphs(const SourceStream *ist) noexcept;
// Whether every graph input of the stream has received a frame.
bool fg_source_inputs_seen(const SourceStream *ist) noexcept;

// Takes every frame the configured sinks hold and hands it to its stream's
// encoder; flush: the sinks' ends too.
[[nodiscard]] int fg_drain_outputs(bool flush) noexcept;
// A graph that never received data is configured from its inputs' stream
// parameters at the end, so that its stream's encoder can still open.
void fg_configure_unfed(OutputFile *of, OutputStream *ost) noexcept;

// A command typed at the keyboard, for every configured graph: sent now
// (time < 0) with the reply written to standard error, or queued for time.
// first_only: stop at the first filter that accepts it.
void fg_send_command(const char *target, double time, const char *command, const char *arg, bool first_only) noexcept;

// Frees every graph with its inputs and outputs (clean-up).
void fg_free_all() noexcept;
