// Input files: opening with the options of their group, the per-stream
// set-up, one demuxer thread per file feeding a bounded queue, and the
// timestamp corrections applied on both sides of that queue.
#pragma once

#include "cli/input_records.h"

struct FileOptions;

// The opener given to cmd_open_files; exits on fatal errors.
[[nodiscard]] int ifile_open(FileOptions *fo, const char *url) noexcept;
// 0 with a packet; 1 when the input has just looped; AVERR_AGAIN when held
// back (-re/-readrate, or nothing queued in non-blocking mode); AVERR_EOF
// or an error at the end.
[[nodiscard]] int ifile_get_packet(SourceFile *file, AVPacket **pkt) noexcept;
// Stops the thread and frees the file; nulls *file.
void ifile_close(SourceFile **file) noexcept;
// Frees every input (clean-up).
void ifile_free_all() noexcept;

// After all inputs are open.
void ifile_correct_start_times() noexcept;
void ifile_align_sync_offsets() noexcept;

// The main thread's discontinuity correction of a received packet.
void ifile_discont_correct(SourceFile *file, SourceStream *ist, AVPacket *pkt) noexcept;
