// The main thread's transcoding loop (stream copy; decoding comes with the
// decode pipeline).
#include "cli/scheduler.h"

#include <cinttypes>
#include <cstring>
#include <vector>

#include "cli/clock.h"
#include "cli/decoder.h"
#include "cli/encoder.h"
#include "cli/exit.h"
#include "filter/graph/buffer_endpoints.h"
#include "cli/filter_binding.h"
#include "cli/input_file.h"
#include "cli/keys.h"
#include "cli/mux_thread.h"
#include "cli/output_file.h"
#include "cli/progress.h"
#include "cli/run_context.h"
#include "cli/settings.h"
#include "cli/signals.h"
#include "cli/terminal.h"
#include "util/error.h"
#include "util/log.h"
#include "util/packet.h"

namespace {

bool is_decoded(const SourceStream *ist) { return ist->decode_purpose != 0; }

// Every input may be read again and every output may ask again.
void clear_waits() {
  for (SourceFile *f : run_inputs()) f->starved = false;
  for (const OutputFile *of : run_outputs())
    for (OutputStream *ost : ofile_streams(of)) ost->blocked = false;
}

// Samples in an audio packet: its duration, else its size in whole blocks,
// else the codec's frame size.
int32_t audio_packet_samples(const SourceStream *ist, const AVPacket *pkt) {
  const AVCodecParams *par = ist->stream->params;
  if (pkt->duration > 0 && par->sample_rate > 0)
    return static_cast<int32_t>(scale_to_base(pkt->duration, ist->stream->time_base, AVFraction{1, par->sample_rate}));
  // A 4096-byte packet with a block_align of 4 gives 1024 samples. With a frame_size above 1 the
  // blocks are not counted and the frame size is the answer; it may also be 0, which the caller
  // raises to 1.
  if (par->block_align > 0 && par->frame_size <= 1) return pkt->size / par->block_align;
  return par->frame_size;
}

// Sends one packet, or with a null packet the end mark, to the muxer of a copied stream. The
// packet is a new reference with its own times, so one input packet can feed several outputs, each
// with its own time base and start.
void do_streamcopy(SourceStream *ist, OutputStream *ost, const AVPacket *pkt) {
  OutputFile *of = run_output(ost->file_index);
  if (!pkt) {
    // End of input can bring two null calls for one stream, from run_process_packet and then from
    // end_copy_outputs; no end mark is sent once the muxer side is flagged as finished.
    if (!(ost->done_flags & OST_MUXER_FINISHED)) (void)mux_submit(of, nullptr, ost, true);
    return;
  }
  if (!ost->copy_started && !ost->copy_leading_nonkey && !(pkt->flags & PACKET_FLAG_KEY)) return;
  const AVFraction ist_tb = ist->stream->time_base;
  if (!ost->copy_started && ost->keep_before_start == 0) {
    const int64_t ts = pkt->pts != AV_TS_UNSET ? pkt->pts : scale_to_base(ist->pts, TIME_BASE_US, ist_tb);
    if (ts < scale_to_base(ost->copy_start, TIME_BASE_US, ist_tb)) return;
  }
  const int64_t of_start = of->start_time == AV_TS_UNSET ? 0 : of->start_time;
  // All in microseconds: a start of 5 s and a limit of 10 s end the stream at the first packet
  // whose stream pts is 15 s or more. Testing for INT64_MAX first also keeps the sum from
  // overflowing.
  if (of->duration_limit != INT64_MAX && ist->pts >= of->duration_limit + of_start) {
    enc_finish_stream(ost);
    return;
  }
  const AVFraction tb = ost->mux_timebase;
  const int64_t start = scale_to_base(of_start, TIME_BASE_US, tb);
  AVPacket *opkt = packet_alloc();
  if (!opkt || packet_ref(opkt, pkt) < 0) {
    packet_free(&opkt);
    log_message(ost, LOG_ERROR, "Error %s\n", "submitting a packet to the muxer");
    run_note_muxer_failure(1);
    return;
  }
  opkt->time_base = tb;
  opkt->pts = pkt->pts != AV_TS_UNSET ? scale_to_base(pkt->pts, ist_tb, tb) - start : AV_TS_UNSET;
  const AVCodecParams *par = ist->stream->params;
  if (pkt->dts == AV_TS_UNSET) {
    opkt->dts = scale_to_base(ist->dts, TIME_BASE_US, tb);
  } else if (par->kind == MEDIA_KIND_AUDIO && par->sample_rate > 0) {
    int32_t samples = audio_packet_samples(ist, pkt);
    if (samples <= 0) samples = 1;
    opkt->dts = scale_delta_smooth(ist_tb, pkt->dts, AVFraction{1, par->sample_rate}, samples,
                                   &ost->audio_rescale_state, tb);
    // Audio takes its pts from the rescaled dts, replacing the value set above, so the two are
    // equal once start is taken off dts below.
    opkt->pts = opkt->dts - start;
  } else {
    opkt->dts = scale_to_base(pkt->dts, ist_tb, tb);
  }
  opkt->dts -= start;
  opkt->duration = scale_to_base(pkt->duration, ist_tb, tb);
  (void)mux_submit(of, opkt, ost, false);
  ost->copy_started = true;
}

void end_copy_outputs(SourceStream *ist) {
  for (OutputStream *ost : ist_outputs(ist)) {
    if (ost->encoder) continue;
    enc_finish_stream(ost);
    do_streamcopy(ist, ost, nullptr);
  }
}

// The file to read for an output fed by a complex graph (*file stays null
// when the step is over without reading).
int graph_input_to_read(OutputStream *ost, TranscodeGraph *tg, SourceFile **file) {
  // Asks the graph for output before reading anything, and names a file when the graph lacks
  // input. A graph that is not set up yet is configured as soon as fg_inputs_known allows; until
  // then the inputs without a format decide what is read.
  int ret;
  if (!fg_is_configured(tg) && fg_inputs_known(tg) && (ret = fg_configure(tg)) < 0) {
    log_message(nullptr, LOG_ERROR, "Error reinitializing filters!\n");
    return ret;
  }
  const GraphInput *pick = nullptr;
  if (fg_is_configured(tg)) {
    ret = graph_request_oldest(tg->graph);
    if (ret >= 0) return fg_drain_outputs(false);
    if (ret == AVERR_EOF) {
      ret = fg_drain_outputs(true);
      for (const GraphOutput *out : fg_outputs(tg))
        if (out->stream) enc_finish_stream(out->stream);
      return ret;
    }
    if (ret != AVERR_AGAIN) return ret;
    // The file to read is the one whose buffer source has the most failed requests. Counts of 0, 3
    // and 3 pick the second input: a zero count is never picked, and a tie goes to the first.
    unsigned most = 0;
    for (const GraphInput *in : fg_inputs(tg)) {
      const SourceFile *f = run_input(in->source->file_index);
      if (f->starved || f->at_eof || !in->buffer_source) continue;
      const unsigned failed = source_failed_requests(in->buffer_source);
      if (failed > most) {
        most = failed;
        pick = in;
      }
    }
    if (!pick) {
      // No input is worth reading now: each is starved, ended or without a failed request. The
      // graph's streams must wait, or choose_output could return the same one again at once.
      for (const GraphOutput *out : fg_outputs(tg))
        if (out->stream) out->stream->blocked = true;
      return 0;
    }
  } else {
    for (const GraphInput *in : fg_inputs(tg))
      if (in->format < 0 && !run_input(in->source->file_index)->at_eof) {
        pick = in;
        break;
      }
    if (!pick) {
      // With nothing left to learn from the inputs, this flag stops choose_output from returning
      // the stream early merely because it is not ready.
      ost->graph_inputs_exhausted = true;
      return 0;
    }
  }
  *file = run_input(pick->source->file_index);
  return 0;
}

bool all_outputs_finished() {
  for (const OutputFile *of : run_outputs())
    for (const OutputStream *ost : ofile_streams(of))
      if (!(ost->done_flags & OST_ENCODER_FINISHED)) return false;
  return true;
}

// The position of the stream (µs): its graph's last output time when
// known, else its last muxed DTS.
int64_t schedule_position(const OutputStream *ost) {
  const GraphOutput *go = ost->graph_output;
  if (go && go->last_pts != AV_TS_UNSET) return go->last_pts;
  return ost->last_written_dts;
}

// Every encoder is drained at the end of the run.
void flush_encoders() {
  for (OutputFile *of : run_outputs())
    for (OutputStream *ost : ofile_streams(of)) {
      if (!enc_is_av(ost) || !ost->graph_output) continue;
      fg_configure_unfed(of, ost);
      enc_flush(of, ost);
    }
}

// Picks the output stream that is furthest behind; null when none.
OutputStream *choose_output(bool *any_blocked) {
  OutputStream *chosen = nullptr;
  int64_t best = INT64_MAX;
  *any_blocked = false;
  for (OutputFile *of : run_outputs()) {
    for (OutputStream *ost : ofile_streams(of)) {
      if (ost->blocked) *any_blocked = true;
      int64_t pos = schedule_position(ost);
      if (pos == AV_TS_UNSET) {
        pos = INT64_MIN;
        log_message(nullptr, LOG_DEBUG,
                    "cur_dts is invalid [init:%d i_done:%d finish:%d] (this is harmless if it occurs once at the start "
                    "per stream)\n",
                    ost->ready, ost->graph_inputs_exhausted, ost->done_flags);
      }
      // A stream that is not ready goes first whatever its position, so that it can be set up
      // before others run ahead. If it is blocked the search ends with null, and any_blocked,
      // already set above, makes transcode_step wait.
      if (!ost->ready && !ost->graph_inputs_exhausted) return ost->blocked ? nullptr : ost;
      if (ost->done_flags == 0 && pos < best) {
        best = pos;
        // A blocked stream still counts as furthest behind: with one stream at 2 s and a blocked
        // one at 1.5 s the result is null, so the step waits instead of letting the first run
        // further ahead.
        chosen = ost->blocked ? nullptr : ost;
      }
    }
  }
  return chosen;
}

int transcode_step() {
  bool any_blocked = false;
  OutputStream *ost = choose_output(&any_blocked);
  if (!ost) {
    if (any_blocked) {
      // The stream to serve is waiting for input, so the marks are dropped and the next step tries
      // again after 10 ms; AVERR_EOF here would end the run.
      clear_waits();
      sleep_us(10000);
      return 0;
    }
    log_message(nullptr, LOG_VERBOSE, "No more inputs to read from, finishing.\n");
    return AVERR_EOF;
  }
  SourceFile *f = nullptr;
  if (GraphOutput *go = ost->graph_output) {
    // Filtered streams read what their graph asks for: a graph that makes
    // data of its own (a pad) keeps running after its input has ended.
    const int r = graph_input_to_read(ost, go->graph, &f);
    if (r < 0 || !f) return r;
  } else if (ost->source) {
    f = run_input(ost->source->file_index);
  } else {
    enc_finish_stream(ost);
    return 0;
  }
  const int ret = run_read_input_step(f);
  if (ret == AVERR_AGAIN) {
    // AVERR_AGAIN also comes back when a file has ended or its decoders were drained between
    // reads, so the output is blocked just for a starved file.
    if (f->starved) ost->blocked = true;
    return 0;
  }
  if (ret == AVERR_EOF) return 0;
  return ret;
}

int transcode_init() {
  // Null means no failure, an empty text a failure with nothing more to print. The message waits
  // until the stream mapping has been printed, which is why the later steps still run after a
  // failure.
  const char *failure = nullptr;
  char text[256] = "";
  int ret = 0;
  const int64_t now = clock_now_us();
  for (SourceFile *f : run_inputs())
    if (f->realtime_rate || f->read_rate > 0)
      for (SourceStream &ist : ifile_streams(f)) ist.wall_start = now;
  for (SourceFile *f : run_inputs()) {
    if (failure) break;
    for (SourceStream &s : ifile_streams(f)) {
      SourceStream *ist = &s;
      ist->expect_pts = ist->expect_dts = AV_TS_UNSET;
      if (!is_decoded(ist)) continue;
      text[0] = '\0';
      ret = dec_open(ist, text, sizeof text);
      if (ret < 0) {
        failure = text;
        break;
      }
    }
  }
  if (!failure && (ret = enc_sync_setup()) < 0) failure = "";
  for (const OutputFile *of : run_outputs()) {
    for (OutputStream *ost : ofile_streams(of)) {
      if (failure) break;
      if (ost->encoder) {
        if (ost->stream->params->kind == MEDIA_KIND_SUBTITLE) {
          std::snprintf(text, sizeof text, "Encoder (codec %s) not found for output stream #%d:%d",
                        ost->encoder->name, of->index, ost->index);
          failure = text;
          ret = AVERR_ENCODER_NOT_FOUND;
        }
        continue;
      }
      ret = ofile_streamcopy_init(ost);
      if (ret < 0) {
        log_message(nullptr, LOG_ERROR, "Error initializing output stream: %s\n", error_text_64(ret).text);
        failure = "";
      }
    }
  }
  for (const SourceFile *f : run_inputs()) {
    AVFormatContext *ic = f->container;
    for (unsigned p = 0; p < ic->program_count; p++) {
      AVProgram *prog = ic->programs[p];
      bool all_idle = true;
      // A program is discarded only if none of its streams is in use: one listing an idle stream 0
      // and a used stream 1 is kept. Indexes from nb_streams up have no record in f->streams and
      // are passed over.
      for (uint32_t k = 0; k < prog->stream_index_count; k++)
        if (prog->stream_indexes[k] < static_cast<uint32_t>(f->nb_streams) && !f->streams[prog->stream_indexes[k]].idle)
          all_idle = false;
      prog->discard = all_idle ? DISCARD_ALL : DISCARD_DEFAULT;
    }
  }
  ofile_print_stream_mapping();
  if (failure) {
    if (*failure) log_message(nullptr, LOG_ERROR, "%s\n", failure);
    return ret < 0 ? ret : AVERR_INVAL;
  }
  // interrupt_check compares the number of signals with this value, so from here the first signal
  // stops the loop without also interrupting I/O.
  transcode_init_done.store(1);
  return 0;
}

}  // namespace

// Moves the stream's clock on by one packet and hands the packet to the decoder or to the copy
// outputs. dts and pts are in microseconds, and expect_dts and expect_pts predict the next
// packet's times. A null packet drains the decoder; with no_eof set the copy outputs get no end
// mark.
int run_process_packet(SourceStream *ist, const AVPacket *pkt, bool no_eof) noexcept {
  AVStream *st = ist->stream;
  const AVFraction tb = st->time_base;
  if (!ist->first_ts_seen) {
    const AVFraction fr = st->avg_frame_rate;
    // Starts before zero by the reorder delay: a video_delay of 2 at 25 frames per second gives -2
    // * 1000000 * 1 / 25 = -80000. A copied stream then adds its first pts, so 1 s starts at
    // 920000.
    ist->initial_dts = ist->dts =
        fr.numerator > 0 ? -static_cast<int64_t>(st->params->video_delay) * TIME_BASE_US_INT * fr.denominator / fr.numerator
                         : 0;
    ist->pts = 0;
    if (pkt && pkt->pts != AV_TS_UNSET && !is_decoded(ist)) {
      const int64_t p = scale_to_base(pkt->pts, tb, TIME_BASE_US);
      ist->initial_dts += p;
      ist->dts += p;
      ist->pts = ist->dts;
    }
    ist->first_ts_seen = true;
  }
  if (ist->expect_dts == AV_TS_UNSET) ist->expect_dts = ist->dts;
  if (ist->expect_pts == AV_TS_UNSET) ist->expect_pts = ist->pts;
  const AVCodecParams *par = st->params;
  if (pkt && pkt->dts != AV_TS_UNSET) {
    ist->dts = ist->expect_dts = scale_to_base(pkt->dts, tb, TIME_BASE_US);
    // Decoded video keeps its pts here, since with reordered frames the dts is not the display
    // time.
    if (par->kind != MEDIA_KIND_VIDEO || !is_decoded(ist)) ist->pts = ist->expect_pts = ist->dts;
  }
  bool decode_ended = !is_decoded(ist);
  if (is_decoded(ist) && dec_packet(ist, pkt, no_eof, &decode_ended) < 0) {
    log_message(nullptr, LOG_FATAL, "Error while processing the decoded data for stream #%d:%d\n", ist->file_index,
                ist->index);
    cmd_exit(1);
  }
  if (!pkt) {
    if (!no_eof)
      for (OutputStream *ost : ist_outputs(ist))
        if (!ost->encoder) do_streamcopy(ist, ost, nullptr);
    return decode_ended ? 0 : 1;
  }
  // Stream copy: predict the next timestamp.
  if (!is_decoded(ist)) {
    ist->dts = ist->expect_dts;
    if (par->kind == MEDIA_KIND_AUDIO) {
      if (par->sample_rate > 0 && par->frame_size > 0)
        ist->expect_dts += TIME_BASE_US_INT * par->frame_size / par->sample_rate;
      else if (pkt->duration > 0)
        ist->expect_dts += scale_to_base(pkt->duration, tb, TIME_BASE_US);
    } else if (par->kind == MEDIA_KIND_VIDEO) {
      if (ist->forced_rate.numerator > 0) {
        // The step is made in whole frames: at 25 frames per second a time of 80000 is frame 2,
        // and frame 3 gives 120000. Going through the frame number keeps rounding errors from
        // adding up.
        const AVFraction unit = fraction_invert(ist->forced_rate);
        const int64_t n = scale_to_base(ist->expect_dts, TIME_BASE_US, unit);
        ist->expect_dts = scale_to_base(n + 1, unit, TIME_BASE_US);
      } else if (pkt->duration > 0) {
        ist->expect_dts += scale_to_base(pkt->duration, tb, TIME_BASE_US);
      } else if (st->avg_frame_rate.numerator > 0) {
        ist->expect_dts += TIME_BASE_US_INT * st->avg_frame_rate.denominator / st->avg_frame_rate.numerator;
      }
    }
    ist->pts = ist->dts;
    ist->expect_pts = ist->expect_dts;
  }

  SourceFile *f = run_input(ist->file_index);
  bool exceeded = false;
  if (f->duration_limit != INT64_MAX) {
    // With copy_ts the times keep their input offset, so the limit moves with them: a limit of 10
    // s, a seek to 5 s and an effective start of 100 s stop the copy at 115 s, or at 15 s with
    // start_at_zero.
    int64_t start = 0;
    if (global_settings.copy_ts) {
      start += f->seek_start != AV_TS_UNSET ? f->seek_start : 0;
      start += global_settings.start_at_zero || f->start_effective == AV_TS_UNSET ? 0 : f->start_effective;
    }
    exceeded = ist->dts >= f->duration_limit + start;
  }
  for (OutputStream *ost : ist_outputs(ist)) {
    if (ost->encoder || (ost->done_flags & OST_ENCODER_FINISHED)) continue;
    if (exceeded)
      enc_finish_stream(ost);
    else
      do_streamcopy(ist, ost, pkt);
  }
  return 1;
}

int run_read_input_step(SourceFile *f) noexcept {
  AVPacket *pkt = nullptr;
  int ret = ifile_get_packet(f, &pkt);
  if (ret == AVERR_AGAIN) {
    f->starved = true;
    return AVERR_AGAIN;
  }
  if (ret == 1) {
    // The decoders are emptied but nothing is ended: no_eof keeps the copy outputs open, so that
    // more packets of this file can follow.
    for (SourceStream &ist : ifile_streams(f))
      if (!ist.idle)
        while (run_process_packet(&ist, nullptr, true)) {
        }
    return AVERR_AGAIN;
  }
  if (ret < 0) {
    if (ret != AVERR_EOF) {
      log_message(nullptr, LOG_ERROR, "%s: %s\n", f->container->url, error_text_64(ret).text);
      if (global_settings.exit_on_error) cmd_exit(1);
    }
    for (SourceStream &s : ifile_streams(f)) {
      SourceStream *ist = &s;
      // A decoder that may still give output ends the step early with at_eof unset, so the file
      // can be chosen again and drained further. A copied stream gives 0 and is ended straight
      // away.
      if (!ist->idle && run_process_packet(ist, nullptr, false)) return 0;
      end_copy_outputs(ist);
    }
    // Set once all streams are through; graph_input_to_read and the final drain in
    // run_transcode_loop skip the file from then on.
    f->at_eof = true;
    return AVERR_AGAIN;
  }
  clear_waits();
  SourceStream *ist = &f->streams[pkt->stream_index];
  ist->progress->packets_read++;
  ist->progress->bytes_read += static_cast<uint64_t>(pkt->size);
  if (!ist->idle) {
    ifile_discont_correct(f, ist, pkt);
    if (global_settings.debug_ts) {
      const AVFraction tb = ist->stream->time_base;
      const char *kn = media_kind_name(ist->stream->params->kind);
      log_message(nullptr, LOG_INFO,
                  "demuxer+vidrax -> ist_index:%d:%d type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s "
                  "duration:%s duration_time:%s off:%s off_time:%s\n",
                  f->index, pkt->stream_index, kn ? kn : "unknown", timestamp_text_32(pkt->pts).text,
                  timestamp_seconds_text_32(pkt->pts, tb).text, timestamp_text_32(pkt->dts).text,
                  timestamp_seconds_text_32(pkt->dts, tb).text, timestamp_text_32(pkt->duration).text,
                  timestamp_seconds_text_32(pkt->duration, tb).text, timestamp_text_32(f->ts_shift).text,
                  timestamp_seconds_text_32(f->ts_shift, TIME_BASE_US).text);
    }
    (void)run_process_packet(ist, pkt, false);
    if (!ist->saw_packet) {
      ist->saw_packet = true;
      ist->first_dts = ist->dts;
    }
  }
  packet_free(&pkt);
  return 0;
}

// Runs the start-up, the step loop, then a shut-down whose order matters: decoders are drained
// before encoders so that the last frames still get encoded, and files are finished after both. A
// loop error is kept until the end so that the shut-down still runs; a start-up error returns
// before it.
int run_transcode_loop() noexcept {
  int ret = transcode_init();
  if (ret < 0) return ret;
  static const KeyHooks key_hooks = {
      [](void *, const char *target, double time, const char *command, const char *arg, bool first_only) {
        fg_send_command(target, time, command, arg, first_only);
      },
      [](void *) {
        for (const SourceFile *f : run_inputs())
          for (const SourceStream &ist : ifile_streams(f))
            if (const AVCodecContext *dec = ist.decoder_context) return dec->debug;
        return 0;
      },
      [](void *, int value) {
        for (const SourceFile *f : run_inputs())
          for (const SourceStream &ist : ifile_streams(f))
            if (AVCodecContext *dec = ist.decoder_context) dec->debug = value;
        for (const OutputFile *of : run_outputs())
          for (const OutputStream *ost : ofile_streams(of))
            if (AVCodecContext *enc = ost->encoder_context) enc->debug = value;
      },
      nullptr};
  keys_set_hooks(&key_hooks);
  // The report walks the output files as they are now.
  static std::vector<ProgressOutputFile *> progress_files;
  // Static, because the progress code is given pointers into both vectors; cleared first, as a
  // process can run more than once.
  static std::vector<const ProgressInputFile *> progress_inputs;
  try {
    progress_files.clear();
    progress_inputs.clear();
    for (OutputFile *of : run_outputs()) progress_files.push_back(&of->progress);
    for (const SourceFile *f : run_inputs()) progress_inputs.push_back(&f->progress);
  } catch (...) {
    return AVERR_NOMEM;
  }
  progress_set_outputs(progress_files.data(), static_cast<int32_t>(progress_files.size()));
  progress_set_inputs(progress_inputs.data(), static_cast<int32_t>(progress_inputs.size()));

  if (global_settings.stdin_interaction) log_message(nullptr, LOG_INFO, "Press [q] to stop, [?] for help\n");
  const int64_t timer_start = clock_now_us();
  int loop_error = 0;
  while (!received_signal.load()) {
    const int64_t now = clock_now_us();
    if (global_settings.stdin_interaction && check_keyboard(now) < 0) break;
    if (all_outputs_finished()) {
      log_message(nullptr, LOG_VERBOSE, "No more output streams to write to, finishing.\n");
      break;
    }
    ret = transcode_step();
    if (ret < 0 && ret != AVERR_EOF) {
      log_message(nullptr, LOG_ERROR, "Error while filtering: %s\n", error_text_64(ret).text);
      loop_error = ret;
      break;
    }
    if (ret == AVERR_EOF) break;
    show_progress(false, timer_start, now);
  }
  for (SourceFile *f : run_inputs()) {
    if (f->at_eof) continue;
    for (SourceStream &ist : ifile_streams(f))
      if (!ist.idle) (void)run_process_packet(&ist, nullptr, true);
  }
  flush_encoders();
  terminal_restore();
  int finish_error = 0;
  // Every output is finished as well as possible, whatever failed before.
  for (OutputFile *of : run_outputs()) {
    const int r = mux_finish_file(of);
    if (r < 0 && !finish_error) finish_error = r;
    if (r < 0 && global_settings.exit_on_error) cmd_exit(1);
  }
  show_progress(true, timer_start, clock_now_us());
  uint64_t total_packets = 0;
  for (const OutputFile *of : run_outputs())
    for (const OutputStream *ost : ofile_streams(of)) {
      const uint64_t n = ost->progress->muxed_packets.load();
      total_packets += n;
      // Packet counts of 0 and 300 trip this per-stream flag; ABORT_ON_EMPTY_OUTPUT, below, needs
      // a total of 0.
      if (!n && (global_settings.abort_on_flags & ABORT_ON_EMPTY_OUTPUT_STREAM)) {
        log_message(nullptr, LOG_FATAL, "Empty output\n");
        cmd_exit(1);
      }
    }
  if (!total_packets && (global_settings.abort_on_flags & ABORT_ON_EMPTY_OUTPUT)) {
    log_message(nullptr, LOG_FATAL, "Empty output\n");
    cmd_exit(1);
  }
  // The loop's own error comes first, then that of the first file that failed to finish, then the
  // recorded muxer code, where a positive one becomes AVERR_EXTERNAL.
  if (loop_error) return loop_error;
  if (finish_error) return finish_error;
  if (const int code = run_context().muxer_exit_code.load()) return code < 0 ? code : AVERR_EXTERNAL;
  return 0;
}
