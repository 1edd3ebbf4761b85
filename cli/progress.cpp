/*
 * Turns counters filled in by the transcoder into a status line, key=value blocks and closing
 * totals. A call to show_progress walks the registered outputs once and builds the line and the
 * block side by side in two buffers, then sends each to its own destination. The timing gate, the
 * histogram and the block stream are file-level state, which progress_reset puts back before
 * another run. The file arrays are only borrowed, and they stay registered across a reset. The
 * final report also closes the block stream and prints the totals. Separately, bench_mark logs the
 * processor and wall time between two marks.
 */
#include "cli/progress.h"

#include <sys/resource.h>

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "cli/clock.h"
#include "cli/keys.h"
#include "cli/run_context.h"
#include "cli/settings.h"
#include "cli/signals.h"
#include "codec/codec_id.h"
#include "format/io/ioctx.h"
#include "format/io/url.h"
#include "util/bprint.h"
#include "util/error.h"
#include "util/log.h"


namespace {

ProgressOutputFile *const *g_outputs = nullptr;
int32_t g_nb_outputs = 0;
const ProgressInputFile *const *g_inputs = nullptr;
int32_t g_nb_inputs = 0;

AVIOContext *g_progress_out = nullptr;
// Stays -1 until the first periodic call, then holds the time from which stats_period is measured.
int64_t g_last_report_time = -1;
bool g_first_report = true;
// The position that copy_ts reports count from; show_progress sets it once and progress_reset
// clears it.
int64_t g_copyts_origin = AV_TS_UNSET;
// One counter per rounded quantiser value, 0 to 51. A report adds at most one sample, so the
// counts follow reports, not frames.
uint64_t g_qp_histogram[52] = {};
BenchStamps g_bench_prev = {};

constexpr float QUALITY_LAMBDA = 118.0f;  // encoder quality units per quantiser step

double psnr_of(double d) { return -10.0 * std::log10(d); }

const char *kind_name(int32_t kind) {
  const char *name = media_kind_name(kind);
  return name ? name : "unknown";
}

void close_progress_output() {
  // Having nothing open is normal here: the final report may have closed the stream before the
  // clean-up or a reset calls this.
  if (!g_progress_out) return;
  const int ret = ioctx_closep(&g_progress_out);
  if (ret < 0)
    log_message(nullptr, LOG_ERROR, "Error closing progress log, loss of information possible: %s\n",
                error_text_64(ret).text);
}

void first_video_stream(AVBPrint *line, AVBPrint *prog, ProgressOutputStream &ost, float q, float t, bool is_last) {
  // The frame number shown is the count of muxed packets, so frames still held by the encoder are
  // not in it. The muxer thread may be adding to it meanwhile; relaxed order is enough for a lone
  // counter.
  const int64_t frames = static_cast<int64_t>(ost.muxed_packets.load(std::memory_order_relaxed));
  // The rate stays 0 during the first second, which also keeps a zero elapsed time out of the
  // division. 250 frames after 10 seconds give 25.
  const float fps = t > 1 ? static_cast<float>(frames) / t : 0;
  // From 9.95 up, one decimal would round to 10.0 and overflow the three-character field, so the
  // decimal is dropped: 9.94 prints as 9.9 and 25 as 25.
  bprint_printf(line, "frame=%5" PRId64 " fps=%3.*f q=%3.1f ", frames, fps < 9.95 ? 1 : 0, fps, q);
  bprint_printf(prog, "frame=%" PRId64 "\n", frames);
  bprint_printf(prog, "fps=%.2f\n", fps);
  bprint_printf(prog, "stream_%d_%d_q=%.1f\n", ost.file_index, ost.stream_index, q);
  if (is_last) bprint_printf(line, "L");
  if (qp_histogram_on) {
    const long qp = std::lrintf(q);
    // The range check keeps the -1 of a stream without an encoder, and values past the table, from
    // indexing outside it.
    if (qp >= 0 && qp < 52) g_qp_histogram[qp]++;
    // Each bin becomes one hex digit, the whole part of log2(count + 1), which keeps the column
    // narrow: 5 hits give log2(6) = 2.58 and print 2. Adding 1 makes an empty bin print 0.
    for (int j = 0; j < 32; j++)
      bprint_printf(line, "%X", static_cast<unsigned>(std::floor(std::log2(static_cast<double>(g_qp_histogram[j]) + 1))));
  }
  if (ost.psnr && (ost.picture_type_known || is_last)) {
    static const char planes[3] = {'Y', 'U', 'V'};
    double error_sum = 0, scale_sum = 0;
    bprint_printf(line, "PSNR=");
    for (int j = 0; j < 3; j++) {
      // The final report uses the errors summed over the whole run, so the scale below must grow
      // by the frame count to match. Other reports use the last picture alone.
      const double error = static_cast<double>(is_last ? ost.total_error[j] : ost.last_error[j]);
      double scale = static_cast<double>(ost.width) * ost.height * 255.0 * 255.0;
      if (is_last) scale *= static_cast<double>(frames);
      // Each chroma plane is counted with a quarter of the luma samples, as in 4:2:0 video.
      // Together the three planes scale to 1.5 times the luma plane.
      if (j) scale /= 4;
      error_sum += error;
      scale_sum += scale;
      const double p = psnr_of(error / scale);
      bprint_printf(line, "%c:%2.2f ", planes[j], p);
      bprint_printf(prog, "stream_%d_%d_psnr_%c=%2.2f\n", ost.file_index, ost.stream_index, planes[j] + ('a' - 'A'),
                    p);
    }
    // The overall figure comes from the summed errors and scales. Averaging the three decibel
    // values would give a different number.
    const double p = psnr_of(error_sum / scale_sum);
    bprint_printf(line, "*:%2.2f ", p);
    bprint_printf(prog, "stream_%d_%d_psnr_all=%2.2f\n", ost.file_index, ost.stream_index, p);
  }
}

// Logs at verbose level only, and the per-file totals are summed from the same values that are
// printed. A stream's line is put together from several log calls, of which only the last ends it.
void print_stream_totals() {
  for (int32_t i = 0; i < g_nb_inputs; i++) {
    const ProgressInputFile &f = *g_inputs[i];
    uint64_t packets = 0, bytes = 0;
    log_message(nullptr, LOG_VERBOSE, "Input file #%d (%s):\n", f.index, f.url ? f.url : "");
    for (int32_t j = 0; j < f.nb_streams; j++) {
      const ProgressInputStream &ist = f.streams[j];
      log_message(nullptr, LOG_VERBOSE, "  Input stream #%d:%d (%s): ", f.index, j, kind_name(ist.media_kind));
      log_message(nullptr, LOG_VERBOSE, "%" PRIu64 " packets read (%" PRIu64 " bytes); ", ist.packets_read,
                  ist.bytes_read);
      packets += ist.packets_read;
      bytes += ist.bytes_read;
      if (ist.decoding) {
        log_message(nullptr, LOG_VERBOSE, "%" PRIu64 " frames decoded", ist.frames_decoded);
        if (ist.media_kind == MEDIA_KIND_AUDIO)
          log_message(nullptr, LOG_VERBOSE, " (%" PRIu64 " samples)", ist.samples_decoded);
        log_message(nullptr, LOG_VERBOSE, "; ");
      }
      log_message(nullptr, LOG_VERBOSE, "\n");
    }
    log_message(nullptr, LOG_VERBOSE, "  Total: %" PRIu64 " packets (%" PRIu64 " bytes) demuxed\n", packets, bytes);
  }
  for (int32_t i = 0; i < g_nb_outputs; i++) {
    const ProgressOutputFile &f = *g_outputs[i];
    uint64_t packets = 0, bytes = 0;
    log_message(nullptr, LOG_VERBOSE, "Output file #%d (%s):\n", f.index, f.url ? f.url : "");
    for (int32_t j = 0; j < f.nb_streams; j++) {
      const ProgressOutputStream &ost = f.streams[j];
      log_message(nullptr, LOG_VERBOSE, "  Output stream #%d:%d (%s): ", f.index, j, kind_name(ost.media_kind));
      if (ost.has_encoder) {
        log_message(nullptr, LOG_VERBOSE, "%" PRIu64 " frames encoded", ost.frames_encoded);
        if (ost.media_kind == MEDIA_KIND_AUDIO)
          log_message(nullptr, LOG_VERBOSE, " (%" PRIu64 " samples)", ost.samples_encoded);
        log_message(nullptr, LOG_VERBOSE, "; ");
      }
      // Each counter is loaded once into a local, so the printed value and the file total agree
      // even if the muxer thread adds to it in between.
      const uint64_t muxed = ost.muxed_packets.load(std::memory_order_relaxed);
      const uint64_t muxed_bytes = ost.muxed_bytes.load(std::memory_order_relaxed);
      log_message(nullptr, LOG_VERBOSE, "%" PRIu64 " packets muxed (%" PRIu64 " bytes); ", muxed, muxed_bytes);
      packets += muxed;
      bytes += muxed_bytes;
      log_message(nullptr, LOG_VERBOSE, "\n");
    }
    log_message(nullptr, LOG_VERBOSE, "  Total: %" PRIu64 " packets (%" PRIu64 " bytes) muxed\n", packets, bytes);
  }
}

}  // namespace

void progress_set_outputs(ProgressOutputFile *const *files, int32_t nb_files) noexcept {
  g_outputs = files;
  // A null array forces the count to 0, so the report loops never touch the pointer whatever count
  // was passed.
  g_nb_outputs = files ? nb_files : 0;
}

void progress_set_inputs(const ProgressInputFile *const *files, int32_t nb_files) noexcept {
  g_inputs = files;
  g_nb_inputs = files ? nb_files : 0;
}

int progress_open() noexcept {
  const char *url = global_settings.progress_url;
  // Calling this again while a stream is open keeps that stream and succeeds.
  if (!url || g_progress_out) return 0;
  const int ret = ioctx_open(&g_progress_out, url, IO_WRITE, &interrupt_hook);
  if (ret < 0) {
    log_message(nullptr, LOG_ERROR, "Failed to open progress URL \"%s\": %s\n", url, error_text_64(ret).text);
    return ret;
  }
  return 0;
}

void progress_set_output(AVIOContext *out) noexcept {
  // Whatever was open is closed first, since overwriting the pointer would leak it.
  close_progress_output();
  g_progress_out = out;
}

void progress_close() noexcept { close_progress_output(); }

void progress_reset() noexcept {
  close_progress_output();
  g_last_report_time = -1;
  g_first_report = true;
  g_copyts_origin = AV_TS_UNSET;
  for (auto &count : g_qp_histogram) count = 0;
  // The setting is copied at reset, so the options must be parsed before this call for the
  // histogram to follow them.
  qp_histogram_on = global_settings.qp_hist != 0;
  RunContext &run = run_context();
  run.outputs_dumped.store(0);
  run.frames_duplicated = 0;
  run.frames_dropped = 0;
}

void show_progress(bool is_last, int64_t timer_start, int64_t now) noexcept {
  const int stats_mode = global_settings.print_stats;
  if (!is_last) {
    // With neither a status line nor a block stream there is nothing to do between reports. The
    // final call skips these gates, so its line and totals are produced even with statistics off.
    if (stats_mode == 0 && !g_progress_out) return;
    if (g_last_report_time == -1) g_last_report_time = now;
    // The first report waits until every output has written its header.
    if (!g_first_report && now - g_last_report_time < global_settings.stats_period) return;
    // A call turned away here leaves g_first_report set, so the next call tries again without
    // waiting for a full period.
    if (g_first_report && run_context().outputs_dumped.load() < g_nb_outputs) return;
    g_last_report_time = now;
  }

  // Only the first output's size is reported, and it also feeds the bitrate. -1 stands for unknown
  // and prints as N/A.
  int64_t total_size = -1;
  if (g_nb_outputs > 0 && g_outputs[0]->has_byte_stream) total_size = g_outputs[0]->size.load();
  const float t = static_cast<float>(now - timer_start) / 1000000.0f;

  AVBPrint line, prog;
  bprint_init(&line, 0, BPRINT_SIZE_AUTOMATIC);
  bprint_init(&prog, 0, BPRINT_SIZE_UNLIMITED);

  int64_t pts = AV_TS_UNSET;
  bool seen_video = false;
  for (int32_t i = 0; i < g_nb_outputs; i++) {
    ProgressOutputFile &f = *g_outputs[i];
    for (int32_t j = 0; j < f.nb_streams; j++) {
      ProgressOutputStream &ost = f.streams[j];
      // Converts encoder units to a quantiser value: 2832 / 118 = 24. A stream without an encoder
      // shows -1.
      const float q = ost.has_encoder ? static_cast<float>(ost.quality) / QUALITY_LAMBDA : -1.0f;
      if (ost.media_kind == MEDIA_KIND_VIDEO) {
        // Only the first video stream gets the frame count, rate and PSNR; later ones add just
        // their quality.
        if (seen_video) {
          bprint_printf(&line, "q=%2.1f ", q);
          bprint_printf(&prog, "stream_%d_%d_q=%.1f\n", ost.file_index, ost.stream_index, q);
        } else {
          first_video_stream(&line, &prog, ost, q, t, is_last);
          seen_video = true;
        }
      }
      // The report's position comes from the furthest written stream; streams that have written
      // nothing yet are left out.
      if (ost.last_written_dts != AV_TS_UNSET) {
        if (pts == AV_TS_UNSET || ost.last_written_dts > pts) pts = ost.last_written_dts;
        if (global_settings.copy_ts) {
          if (g_copyts_origin == AV_TS_UNSET && pts > 1) g_copyts_origin = pts;
          if (g_copyts_origin != AV_TS_UNSET) pts -= g_copyts_origin;
        }
      }
      // Adds a drop still pending on each stream before the count is printed below. As this
      // changes the shared total, the final report should run once per run.
      if (is_last) run_context().frames_dropped += ost.previous_dropped;
    }
  }

  double bitrate = -1, speed = -1;
  int64_t hours = 0, mins = 0, secs = 0, us = 0;
  const char *sign = "";
  if (pts != AV_TS_UNSET) {
    // Bits divided by milliseconds give kilobits per second: 1000000 bytes over 8000000
    // microseconds are 8000000 bits in 8000 ms, or 1000. A position of 0 is skipped to avoid
    // dividing by it.
    if (pts != 0 && total_size >= 0) bitrate = static_cast<double>(total_size) * 8 / (static_cast<double>(pts) / 1000.0);
    // Media time over wall time: 4 seconds written in 2 seconds is 2x. A negative position makes
    // this negative, which prints as N/A.
    if (t != 0) speed = static_cast<double>(pts) / 1000000.0 / t;
    // The sign is split off first so that the remainders below are not negative. 3725500000
    // becomes 3725 s and 500000 us, then 62 min and 5 s, then 1 h and 2 min: 01:02:05.50 on the
    // line.
    const int64_t abs_pts = pts < 0 ? -pts : pts;
    secs = abs_pts / 1000000;
    us = abs_pts % 1000000;
    mins = secs / 60;
    secs %= 60;
    hours = mins / 60;
    mins %= 60;
    sign = pts < 0 ? "-" : "";
  }

  if (total_size < 0)
    bprint_printf(&line, "size=N/A time=");
  else
    bprint_printf(&line, "size=%8.0fkB time=", static_cast<double>(total_size) / 1024.0);
  if (pts == AV_TS_UNSET)
    bprint_printf(&line, "N/A ");
  else
    bprint_printf(&line, "%s%02" PRId64 ":%02d:%02d.%02d ", sign, hours, static_cast<int>(mins),
                  static_cast<int>(secs), static_cast<int>((100 * us) / 1000000));
  if (bitrate < 0)
    bprint_printf(&line, "bitrate=N/A");
  else
    bprint_printf(&line, "bitrate=%6.1fkbits/s", bitrate);
  const RunContext &run = run_context();
  if (run.frames_duplicated || run.frames_dropped)
    bprint_printf(&line, " dup=%" PRId64 " drop=%" PRId64, run.frames_duplicated, run.frames_dropped);
  if (speed < 0)
    bprint_printf(&line, " speed=N/A");
  else
    bprint_printf(&line, " speed=%4.3gx", speed);

  if (bitrate < 0)
    bprint_printf(&prog, "bitrate=N/A\n");
  else
    bprint_printf(&prog, "bitrate=%6.1fkbits/s\n", bitrate);
  if (total_size < 0)
    bprint_printf(&prog, "total_size=N/A\n");
  else
    bprint_printf(&prog, "total_size=%" PRId64 "\n", total_size);
  if (pts == AV_TS_UNSET) {
    bprint_printf(&prog, "out_time_us=N/A\n");
    bprint_printf(&prog, "out_time_ms=N/A\n");
    bprint_printf(&prog, "out_time=N/A\n");
  } else {
    // Both keys carry microseconds; readers expect the old name too.
    bprint_printf(&prog, "out_time_us=%" PRId64 "\n", pts);
    bprint_printf(&prog, "out_time_ms=%" PRId64 "\n", pts);
    bprint_printf(&prog, "out_time=%s%02" PRId64 ":%02d:%02d.%06d\n", sign, hours, static_cast<int>(mins),
                  static_cast<int>(secs), static_cast<int>(us));
  }
  bprint_printf(&prog, "dup_frames=%" PRId64 "\n", run.frames_duplicated);
  bprint_printf(&prog, "drop_frames=%" PRId64 "\n", run.frames_dropped);
  if (speed < 0)
    bprint_printf(&prog, "speed=N/A\n");
  else
    bprint_printf(&prog, "speed=%4.3gx\n", speed);

  if (stats_mode != 0 || is_last) {
    // A carriage return lets the next report overwrite the terminal line.
    const char end = is_last ? '\n' : '\r';
    // In mode 1 the line bypasses the log when the log level would hide it. In other modes it
    // obeys the level. The trailing spaces cover leftovers of a slightly longer previous line.
    if (stats_mode == 1 && log_get_level() < LOG_INFO)
      std::fprintf(stderr, "%s    %c", line.text, end);
    else
      log_message(nullptr, LOG_INFO, "%s    %c", line.text, end);
    std::fflush(stderr);
  }

  if (g_progress_out) {
    // This key closes every block, so a reader can tell where one report stops and whether another
    // follows.
    bprint_printf(&prog, "progress=%s\n", is_last ? "end" : "continue");
    // The length can exceed what was stored if the buffer could not grow; then only the capacity
    // less the terminator is written.
    const uint32_t stored = prog.length < prog.capacity ? prog.length : prog.capacity - 1;
    ioctx_write(g_progress_out, reinterpret_cast<const uint8_t *>(prog.text), static_cast<int32_t>(stored));
    ioctx_flush(g_progress_out);
    if (is_last) close_progress_output();
  }
  (void)bprint_finalize(&line, nullptr);
  (void)bprint_finalize(&prog, nullptr);

  g_first_report = false;
  if (is_last) print_final_stats(total_size);
}

void print_final_stats(int64_t total_size) noexcept {
  uint64_t video = 0, audio = 0, subtitle = 0, other = 0, headers = 0, muxed_total = 0;
  // Stays true when no stream has an encoder, as well as when every encoder runs only a first
  // pass.
  bool pass1_only = true;
  for (int32_t i = 0; i < g_nb_outputs; i++) {
    const ProgressOutputFile &f = *g_outputs[i];
    for (int32_t j = 0; j < f.nb_streams; j++) {
      const ProgressOutputStream &ost = f.streams[j];
      const uint64_t bytes = ost.muxed_bytes.load(std::memory_order_relaxed);
      switch (ost.media_kind) {
        case MEDIA_KIND_VIDEO: video += bytes; break;
        case MEDIA_KIND_AUDIO: audio += bytes; break;
        case MEDIA_KIND_SUBTITLE: subtitle += bytes; break;
        default: other += bytes; break;
      }
      headers += static_cast<uint64_t>(ost.extradata_size > 0 ? ost.extradata_size : 0);
      muxed_total += bytes;
      if (ost.has_encoder && !(ost.pass1 && !ost.pass2)) pass1_only = false;
    }
  }
  log_message(nullptr, LOG_INFO,
              "video:%1.0fkB audio:%1.0fkB subtitle:%1.0fkB other streams:%1.0fkB global headers:%1.0fkB muxing "
              "overhead: ",
              static_cast<double>(video) / 1024.0, static_cast<double>(audio) / 1024.0,
              static_cast<double>(subtitle) / 1024.0, static_cast<double>(other) / 1024.0,
              static_cast<double>(headers) / 1024.0);
  // Overhead is what the file holds beyond the packets, relative to them: 1050000 bytes for
  // 1000000 muxed give 5%. The size comparison keeps the unsigned subtraction from wrapping.
  if (muxed_total > 0 && total_size > 0 && static_cast<uint64_t>(total_size) >= muxed_total)
    log_message(nullptr, LOG_INFO, "%f%%",
                100.0 * static_cast<double>(static_cast<uint64_t>(total_size) - muxed_total) /
                    static_cast<double>(muxed_total));
  else
    log_message(nullptr, LOG_INFO, "unknown");
  log_message(nullptr, LOG_INFO, "\n");

  print_stream_totals();

  // Streams of other kinds count through muxed_total, so an output holding only those is not
  // called empty.
  if (video == 0 && audio == 0 && subtitle == 0 && muxed_total == 0 && headers == 0) {
    log_message(nullptr, LOG_WARNING, "Output file is empty, nothing was encoded ");
    // A first pass may rightly write no output, so the hint about time limits is left out.
    if (pass1_only)
      log_message(nullptr, LOG_WARNING, "\n");
    else
      log_message(nullptr, LOG_WARNING, "(check -ss / -t / -frames parameters if used)\n");
  }
}

BenchStamps benchmark_now() noexcept {
  BenchStamps stamps{};
  stamps.real_us = static_cast<uint64_t>(clock_now_us());
  struct rusage usage;
  // If the call fails, the user and system times stay 0 and only the real time is filled in.
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    stamps.user_us = static_cast<uint64_t>(usage.ru_utime.tv_sec) * 1000000u + static_cast<uint64_t>(usage.ru_utime.tv_usec);
    stamps.sys_us = static_cast<uint64_t>(usage.ru_stime.tv_sec) * 1000000u + static_cast<uint64_t>(usage.ru_stime.tv_usec);
  }
  return stamps;
}

void bench_mark(const char *fmt, ...) noexcept {
  // While the option is off no mark is taken either, so the previous one stays as it was.
  if (!global_settings.benchmark_all) return;
  const BenchStamps now = benchmark_now();
  // A null format only moves the mark, which sets the start of an interval. Without an earlier
  // mark the differences count from zero.
  if (fmt) {
    char label[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(label, sizeof(label), fmt, args);
    va_end(args);
    log_message(nullptr, LOG_INFO, "bench: %8" PRIu64 " user %8" PRIu64 " sys %8" PRIu64 " real %s \n",
                now.user_us - g_bench_prev.user_us, now.sys_us - g_bench_prev.sys_us,
                now.real_us - g_bench_prev.real_us, label);
  }
  g_bench_prev = now;
}
