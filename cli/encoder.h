// Encoding of the frames the graphs give: encoder opening, audio timing,
// video frame-rate conversion with duplication and dropping, the encoder
// sync queue of -shortest/-frames, encoding and flushing.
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
// its statistics writers and its frame-rate mode. Exits on fatal errors.
void enc_stream_setup(OutputFile *of, FileOptions *fo, OutputStream *ost, const ContainerFacts *view,
                          const StreamFacts *sf) noexcept;
// Parses the -force_key_frames values of the file's encoded streams once
// its chapters are known. Exits on errors.
void enc_forced_keyframes_setup(OutputFile *of) noexcept;
// The encoder sync queues of every output file (before the loop).
[[nodiscard]] int enc_sync_setup() noexcept;

// Opens the encoder once from the sink of the graph that feeds the stream;
// 0 or an error (already logged).
[[nodiscard]] int enc_open(OutputStream *ost, const AVFrame *frame) noexcept;
// A frame taken from the stream's graph (its time base set): frame-rate
// conversion or audio timing, then encoding. The frame stays the caller's.
void enc_filtered_frame(OutputFile *of, OutputStream *ost, AVFrame *frame) noexcept;
// The stream's graph has given its last frame.
void enc_filtered_end(OutputFile *of, OutputStream *ost) noexcept;
// frame null: end of stream of the stream.
[[nodiscard]] int enc_submit_frame(OutputFile *of, OutputStream *ost, AVFrame *frame) noexcept;
// The stream's end in its encoder sync queue.
void enc_sync_finish(OutputStream *ost) noexcept;
// No more frames are encoded for the stream.
void enc_finish_stream(OutputStream *ost) noexcept;
// An encoded audio or video stream (those go through a graph).
bool enc_is_av(const OutputStream *ost) noexcept;
// Drains the stream's encoder at the end of the run.
void enc_flush(OutputFile *of, OutputStream *ost) noexcept;
// Frees the per-stream encoding state (clean-up).
void enc_free_all() noexcept;
