// Encoding: taking frames from the graphs' sinks, encoder opening, audio
// timing, video frame-rate conversion with duplication and dropping, the
// encoder sync queue of -shortest/-frames, encoding and flushing.
#pragma once

#include <cstdint>

struct AVFrame;
struct ContainerFacts;
struct FileOptions;
struct OutputFile;
struct OutputStream;
struct StreamFacts;

// Called for every encoded audio/video stream as its output file opens:
// the encoder context with the stream's -ar/-ac/-sample_fmt/-s/-pix_fmt...,
// its simple graph and its frame-rate mode. Exits on fatal errors.
void encoder_stream_setup(OutputFile *of, FileOptions *fo, OutputStream *ost, const ContainerFacts *view,
                          const StreamFacts *sf) noexcept;
// Parses the -force_key_frames values of the file's encoded streams once
// its chapters are known. Exits on errors.
void forced_keyframes_setup(OutputFile *of) noexcept;
// The encoder sync queues of every output file (before the loop).
[[nodiscard]] int encoder_sync_setup() noexcept;

// Opens the encoder once; 0 or an error (already logged).
[[nodiscard]] int init_encoder(OutputStream *ost, const AVFrame *frame) noexcept;
// Takes every frame the configured sinks hold; flush: the sinks' ends too.
[[nodiscard]] int drain_graph_outputs(bool flush) noexcept;
// frame null: end of stream of the stream.
[[nodiscard]] int submit_frame(OutputFile *of, OutputStream *ost, AVFrame *frame) noexcept;
// The stream's end in its encoder sync queue.
void encoder_sync_finish(OutputStream *ost) noexcept;
// The position of the stream for the scheduler (µs): its graph's last
// output time when known, else its last muxed DTS.
int64_t ost_schedule_position(const OutputStream *ost) noexcept;
// Drains every encoder at the end of the run.
void flush_encoders() noexcept;
// Frees the per-stream encoding state (clean-up).
void encoders_free() noexcept;
