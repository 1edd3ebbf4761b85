// The muxing path of output files: queues before the header, one muxer
// thread per file fed through a hand-off queue, packet fix-ups at write
// time, the trailer and the closing of the file.
#pragma once

#include <cstdint>

struct AVPacket;
struct OutputFile;
struct OutputStream;

// pkt (may be null with eof) is consumed.
[[nodiscard]] int mux_submit(OutputFile *of, AVPacket *pkt, OutputStream *ost, bool eof) noexcept;
// The stream is initialised; writes the header once all are.
[[nodiscard]] int mux_stream_ready(OutputFile *of, OutputStream *ost) noexcept;
// Joins the thread, writes the trailer and closes the byte stream.
[[nodiscard]] int mux_finish_file(OutputFile *of) noexcept;
// Frees everything; nulls *of.
void mux_free_output_file(OutputFile **of) noexcept;
