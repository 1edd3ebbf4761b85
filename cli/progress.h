// The progress line rewritten in place, the -progress key=value blocks, the
// final statistics and the -benchmark_all marks.
#pragma once

#include <atomic>
#include <cstdint>

#include "util/rational.h"

struct AVIOContext;

// What the report reads of one output stream; the transcoder fills it. The
// muxer thread updates the atomics while the main thread reports.
struct ProgressOutputStream {
  int32_t file_index = 0;
  int32_t stream_index = 0;
  int32_t media_kind = 0;            // AVMediaKind of the container stream
  bool has_encoder = false;
  bool pass1 = false, pass2 = false;  // the encoder's two-pass flags
  int32_t quality = -1;              // the encoder's last quality (lambda units), -1 none
  std::atomic<uint64_t> muxed_packets{0};
  std::atomic<uint64_t> muxed_bytes{0};
  uint64_t frames_encoded = 0;
  uint64_t samples_encoded = 0;
  int64_t last_written_dts = INT64_MIN;  // microseconds, AV_TS_UNSET none
  int32_t extradata_size = 0;        // of the codec parameters
  int32_t previous_dropped = 0;      // 0 or 1: the last frame was dropped
  // PSNR (encoder with the PSNR flag).
  bool psnr = false;
  bool picture_type_known = false;
  int32_t width = 0, height = 0;
  uint64_t last_error[3]{};          // Y, U, V of the last picture
  uint64_t total_error[3]{};         // accumulated by the encoder
};

struct ProgressOutputFile {
  int32_t index = 0;
  const char *url = nullptr;
  bool has_byte_stream = false;
  std::atomic<int64_t> size{-1};  // last known file size, -1 unknown
  ProgressOutputStream *streams = nullptr;
  int32_t nb_streams = 0;
};

struct ProgressInputStream {
  int32_t media_kind = 0;
  bool decoding = false;
  uint64_t packets_read = 0, bytes_read = 0;
  uint64_t frames_decoded = 0, samples_decoded = 0;
};

struct ProgressInputFile {
  int32_t index = 0;
  const char *url = nullptr;
  ProgressInputStream *streams = nullptr;
  int32_t nb_streams = 0;
};

// The files the report walks; the arrays stay owned by the caller and must
// outlive the report (or be replaced by null).
void progress_set_outputs(ProgressOutputFile *const *files, int32_t nb_files) noexcept;
void progress_set_inputs(const ProgressInputFile *const *files, int32_t nb_files) noexcept;

// Opens global_settings.progress_url for writing with the interrupt check
// (nothing without a URL): "Failed to open progress URL" on failure.
[[nodiscard]] int progress_open() noexcept;
// Uses an already open stream as the progress output (tests); owned after.
void progress_set_output(AVIOContext *out) noexcept;
// Closes a progress output the final report did not close (clean-up).
void progress_close() noexcept;

// One report: the line every stats_period and, with is_last, the final
// one followed by the statistics. Times in microseconds.
void show_progress(bool is_last, int64_t timer_start, int64_t now) noexcept;
// The final statistics alone (show_progress with is_last runs them).
void print_final_stats(int64_t total_size) noexcept;

// Back to the state before the first report.
void progress_reset() noexcept;

struct BenchStamps {
  uint64_t real_us, user_us, sys_us;
};
[[nodiscard]] BenchStamps benchmark_now() noexcept;
// With -benchmark_all: with a label, logs the user, system and real time
// since the previous mark; always takes a new mark.
void bench_mark(const char *fmt, ...) noexcept __attribute__((format(printf, 1, 2)));
