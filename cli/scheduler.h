// The transcoding loop of the main thread: initialisation, choosing the
// output that is furthest behind, reading its input, stream copy with its
// timestamp fix-ups, and the shut-down order.
#pragma once

#include <cstdint>

struct AVPacket;
struct OutputStream;
struct SourceFile;
struct SourceStream;

// 0 or a negative error.
[[nodiscard]] int run_transcode_loop() noexcept;
// 0, AVERR_AGAIN or an error.
[[nodiscard]] int run_read_input_step(SourceFile *file) noexcept;
// pkt null: end of input. 1 while the stream may still give output, 0 at its end.
int run_process_packet(SourceStream *ist, const AVPacket *pkt, bool no_eof) noexcept;
