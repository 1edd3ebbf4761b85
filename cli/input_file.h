// Input files: opening with the options of their group, the per-stream
// set-up, one demuxer thread per file feeding a bounded queue, and the
// timestamp corrections applied on both sides of that queue.
#pragma once

#include "cli/input_records.h"

struct FileOptions;

// The opener given to cmd_open_files; exits on fatal errors.
[[nodiscard]] int open_input(FileOptions *fo, const char *url) noexcept;
// 0 with a packet; 1 when the input has just looped; AVERR_AGAIN when held
// back (-re/-readrate, or nothing queued in non-blocking mode); AVERR_EOF
// or an error at the end.
[[nodiscard]] int input_get_packet(SourceFile *file, AVPacket **pkt) noexcept;
// Stops the thread and frees the file; nulls *file.
void input_close(SourceFile **file) noexcept;
// Frees every input (clean-up).
void input_files_free() noexcept;

// After all inputs are open.
void correct_start_times() noexcept;
void align_sync_offsets() noexcept;

// The main thread's discontinuity correction of a received packet.
void discont_correct(SourceFile *file, SourceStream *ist, AVPacket *pkt) noexcept;

// The matcher's view of one stream.
void stream_facts_fill(StreamFacts *facts, const AVStream *st) noexcept;
