// The muxing path: pre-header queues, the muxer thread and its fix-ups.
#include "cli/mux_thread.h"

#include <cinttypes>
#include <cstring>
#include <new>
#include <system_error>

#include "cli/encoder_stats.h"
#include "cli/exit.h"
#include "cli/output_records.h"
#include "cli/progress.h"
#include "cli/queue_growth.h"
#include "cli/run_context.h"
#include "cli/settings.h"
#include "cli/sync_queue.h"
#include "cli/thread_queue.h"
#include "codec/codec_par.h"
#include "format/io/ioctx.h"
#include "format/mux.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"

namespace {

// The file's size as the progress report and -fs see it.
int64_t current_file_size(OutputFile *of) {
  // Returns -1 without an I/O context. When the size query gives nothing positive, the current
  // position stands in for it.
  AVIOContext *io = of->container->io;
  if (!io) return -1;
  int64_t size = ioctx_size(io);
  if (size <= 0) size = ioctx_tell(io);
  return size;
}

// Last stop before the container: checks the size limit, converts timestamps to the stream's time
// base, repairs their order, updates the counters and writes. The steps depend on that order,
// since mux_last_dts is kept in the stream's time base.
int write_packet(OutputFile *of, OutputStream *ost, AVPacket *pkt) {
  AVFormatContext *s = of->container;
  AVStream *st = ost->stream;
  const int64_t size = current_file_size(of);
  of->progress.size.store(size);
  // INT64_MAX means no limit. The size is taken before this packet is written, so the file can end
  // somewhat above the limit.
  if (of->size_limit != INT64_MAX && size >= of->size_limit) {
    packet_unref(pkt);
    return AVERR_EOF;
  }
  if (st->params->kind == MEDIA_KIND_VIDEO && ost->encoder) {
    if (ost->fps_mode == VSYNC_DROP) {
      pkt->pts = pkt->dts = AV_TS_UNSET;
    } else if (ost->frame_rate.numerator > 0 && (ost->fps_mode == VSYNC_CFR || ost->fps_mode == VSYNC_VSCFR) &&
               pkt->time_base.numerator > 0) {
      if (pkt->duration > 0)
        log_message(ost, LOG_WARNING, "Overriding packet duration by frame rate, this should not happen\n");
      // One frame's length in the packet's time base: at 25 fps and 1/1000 this is 40.
      pkt->duration = scale_to_base(1, fraction_invert(ost->frame_rate), pkt->time_base);
    }
  }
  if (pkt->time_base.numerator > 0 && pkt->time_base.denominator > 0)
    packet_rescale_ts(pkt, pkt->time_base, st->time_base);
  // Set after the rescale, which needs the old base as its source.
  pkt->time_base = st->time_base;
  const AVMediaKind kind = st->params->kind;
  if (!(s->muxer->flags & FMT_NO_TIMESTAMPS)) {
    if (pkt->dts != AV_TS_UNSET && pkt->pts != AV_TS_UNSET && pkt->dts > pkt->pts) {
      log_message(s, LOG_WARNING, "Invalid DTS: %" PRId64 " PTS: %" PRId64 " in output stream %d:%d, replacing by guess\n",
                  pkt->dts, pkt->pts, ost->file_index, ost->index);
      if (ost->mux_last_dts != AV_TS_UNSET) {
        // Takes the middle of pts, dts and the lowest next dts, as the sum less the smallest and
        // largest. With pts 100, dts 105 and a previous dts of 101, c is 102, and 307 - 100 - 105
        // gives 102 for both timestamps.
        const int64_t a = pkt->pts, b = pkt->dts, c = ost->mux_last_dts + 1;
        const int64_t lo = a < b ? (a < c ? a : c) : (b < c ? b : c);
        const int64_t hi = a > b ? (a > c ? a : c) : (b > c ? b : c);
        pkt->pts = pkt->dts = a + b + c - lo - hi;
      } else {
        pkt->dts = pkt->pts;
      }
    }
    if ((kind == MEDIA_KIND_AUDIO || kind == MEDIA_KIND_VIDEO || kind == MEDIA_KIND_SUBTITLE) &&
        pkt->dts != AV_TS_UNSET && ost->mux_last_dts != AV_TS_UNSET) {
      // The lowest dts allowed: one above the previous, or equal to it when the muxer takes
      // non-strict timestamps.
      const int64_t max = ost->mux_last_dts + !(s->muxer->flags & FMT_TS_NONSTRICT);
      if (pkt->dts < max) {
        const int level = global_settings.exit_on_error                           ? LOG_ERROR
                          : (kind != MEDIA_KIND_VIDEO && max - pkt->dts <= 2) ? LOG_DEBUG
                                                                              : LOG_WARNING;
        log_message(s, level, "Non-monotonous DTS in output stream %d:%d; previous: %" PRId64 ", current: %" PRId64 "; ",
                    ost->file_index, ost->index, ost->mux_last_dts, pkt->dts);
        if (global_settings.exit_on_error) {
          packet_unref(pkt);
          return AVERR_INVAL;
        }
        log_message(s, level, "changing to %" PRId64 ". This may result in incorrect timestamps in the output file.\n",
                    max);
        // Raises pts along with dts so that it doesn't fall behind. With a previous dts of 50 and
        // a strict muxer, max is 51: dts 49 and pts 50 both become 51, while a pts of 60 stays.
        // This must run before dts is overwritten, as it compares with the old value.
        if (pkt->pts >= pkt->dts) pkt->pts = pkt->pts > max ? pkt->pts : max;
        pkt->dts = max;
      }
    }
  }
  // Holds the repaired value, so the next packet is checked against what was really written. An
  // unset dts is stored as well, and the order check is then skipped for the next packet.
  ost->mux_last_dts = pkt->dts;
  ost->progress->muxed_bytes.fetch_add(static_cast<uint64_t>(pkt->size));
  // fetch_add returns the count before the increment, so the statistics number packets from 0.
  const uint64_t number = ost->progress->muxed_packets.fetch_add(1);
  pkt->stream_index = ost->index;
  if (global_settings.debug_ts) {
    const char *kn = media_kind_name(kind);
    log_message(nullptr, LOG_INFO,
                "muxer <- type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s duration:%s duration_time:%s "
                "size:%d\n",
                kn ? kn : "unknown", timestamp_text_32(pkt->pts).text, timestamp_seconds_text_32(pkt->pts, st->time_base).text,
                timestamp_text_32(pkt->dts).text, timestamp_seconds_text_32(pkt->dts, st->time_base).text,
                timestamp_text_32(pkt->duration).text, timestamp_seconds_text_32(pkt->duration, st->time_base).text,
                pkt->size);
  }
  stats_write_muxed(ost, pkt, number);
  const int ret = fmt_interleaved_write_frame(s, pkt);
  if (ret < 0) {
    log_message(nullptr, LOG_ERROR, "%s: %s\n", "fmt_interleaved_write_frame()", error_text_64(ret).text);
    return ret;
  }
  return 0;
}

// A stream in the lock-step queue: the packet (null at its end) goes in and
// whatever the queue releases, for any stream, is written.
int mux_through_sync(OutputFile *of, OutputStream *ost, AVPacket *pkt, AVPacket *released) {
  int ret = pkt ? lockstep_send(of->mux_sync, ost->mux_sync_index, pkt)
                : lockstep_send(of->mux_sync, ost->mux_sync_index, nullptr);
  if (ret == AVERR_EOF) {
    // The queue needs nothing more from this stream: the sender stops.
    if (pkt) packet_unref(pkt);
    handoff_receive_end(of->handoff, ost->index);
    ret = 0;
  } else if (ret < 0) {
    if (pkt) packet_unref(pkt);
    return ret;
  }
  for (;;) {
    // The result is the queue's own stream index, not the output's, hence the search through
    // mux_sync_index below. One packet sent can release several, or none.
    const int s = lockstep_receive(of->mux_sync, -1, released);
    // Both answers end this round normally: either the queue is finished, or it needs more input
    // first.
    if (s == AVERR_EOF || s == AVERR_AGAIN) return 0;
    if (s < 0) return s;
    OutputStream *target = nullptr;
    for (int i = 0; i < of->nb_streams; i++)
      if (of->streams[i]->mux_sync_index == s) target = of->streams[i];
    if (!target) {
      packet_unref(released);
      continue;
    }
    ret = write_packet(of, target, released);
    if (ret < 0) return ret;
  }
}

// Runs until all streams have ended or a write fails. It alone writes packets to the container,
// and it leaves its result in thread_result for mux_finish_file() to read after the join.
void muxer_thread_main(OutputFile *of) {
  AVPacket *pkt = packet_alloc();
  AVPacket *released = packet_alloc();
  int ret = pkt && released ? 0 : AVERR_NOMEM;
  while (ret >= 0) {
    int32_t s = -1;
    const int r = handoff_receive(of->handoff, &s, pkt);
    // A failed receive with a valid s marks the end of that one stream; only a negative s means
    // that all have ended.
    if (r < 0 && s < 0) {
      log_message(of, LOG_VERBOSE, "All streams finished\n");
      break;
    }
    OutputStream *ost = of->streams[s];
    // The lock-step queue must hear about a stream's end, so it gets a null packet. Without the
    // queue, an ended stream needs no action.
    if (of->mux_sync && ost->mux_sync_index >= 0)
      ret = mux_through_sync(of, ost, r < 0 ? nullptr : pkt, released);
    else if (r >= 0)
      ret = write_packet(of, ost, pkt);
    if (ret < 0) {
      // The size limit is a normal end of the file.
      log_message(of, ret == AVERR_EOF && of->size_limit != INT64_MAX ? LOG_VERBOSE : LOG_ERROR,
                  "Error muxing a packet\n");
      break;
    }
  }
  // After an error the streams may still have producers; closing the receiving side tells them
  // that nobody takes their packets any more.
  for (int i = 0; i < of->nb_streams; i++) handoff_receive_end(of->handoff, i);
  packet_free(&pkt);
  packet_free(&released);
  log_message(of, LOG_VERBOSE, "Terminating muxer thread\n");
  of->thread_result.store(ret);
}

// Creates the handoff, starts the thread and then moves the packets queued before the header into
// the handoff. From here on submit() sees a non-null handoff and bypasses the pre-header queue.
int start_muxer_thread(OutputFile *of) {
  of->handoff = handoff_new(of->nb_streams, of->thread_queue_size);
  if (!of->handoff) return AVERR_NOMEM;
  // Nothing queued yet: the finer container time base can be used. Set
  // before the thread starts, which then owns the lock-step queue.
  for (OutputStream *ost : ofile_streams(of)) {
    if (ost->mux_queue_count == 0) ost->mux_timebase = ost->stream->time_base;
    if (of->mux_sync && ost->mux_sync_index >= 0)
      lockstep_set_time_base(of->mux_sync, ost->mux_sync_index, ost->mux_timebase);
  }
  try {
    of->thread = std::thread(muxer_thread_main, of);
  } catch (const std::system_error &e) {
    // Dropping the handoff returns the file to its state before the call, with the pre-header
    // queues untouched.
    handoff_free(&of->handoff);
    return -e.code().value();
  } catch (...) {
    handoff_free(&of->handoff);
    return AVERR_NOMEM;
  }
  // The thread is started before this loop, so there is already a receiver for the packets being
  // sent.
  for (int i = 0; i < of->nb_streams; i++) {
    OutputStream *ost = of->streams[i];
    for (int k = 0; k < ost->mux_queue_count; k++) {
      AVPacket *p = ost->mux_queue[k];
      // A null entry is the end mark stored by queue_before_header().
      if (!p) {
        ost->done_flags |= OST_MUXER_FINISHED;
        handoff_send_end(of->handoff, i);
        continue;
      }
      ost->mux_queue_bytes -= p->size;
      // Once the stream is finished, the test short-circuits and later packets are just freed.
      if ((ost->done_flags & OST_MUXER_FINISHED) || handoff_send(of->handoff, i, p) == AVERR_EOF)
        ost->done_flags |= OST_MUXER_FINISHED;
      packet_free(&p);
    }
    mem_free(ost->mux_queue);
    ost->mux_queue = nullptr;
    ost->mux_queue_count = ost->mux_queue_capacity = 0;
    // The thread waits for the end of every stream, so attachments and streams already finished
    // must report theirs here.
    if (ost->attachment || (ost->done_flags & OST_MUXER_FINISHED)) handoff_send_end(of->handoff, i);
  }
  return 0;
}

// Holds packets while the header can't be written yet because some stream isn't ready. A null pkt
// is stored as a null entry, which keeps the stream's end in its place behind the packets.
int queue_before_header(OutputStream *ost, AVPacket *pkt) {
  if (ost->mux_queue_count == ost->mux_queue_capacity) {
    const QueueLimits limits{ost->max_muxing_queue_size, ost->muxing_queue_data_threshold};
    const int new_size = queue_grown_capacity(ost->mux_queue_capacity, ost->mux_queue_bytes, pkt ? pkt->size : 0, limits);
    // A capacity of 0 means that the limits on count and bytes allow no more growth.
    if (!new_size) {
      log_message(ost, LOG_ERROR, "Too many packets buffered for output stream %d:%d.\n", ost->file_index, ost->index);
      return AVERR_NOSPC;
    }
    auto *grown = static_cast<AVPacket **>(mem_realloc_array(ost->mux_queue, static_cast<size_t>(new_size), sizeof(AVPacket *)));
    if (!grown) return AVERR_NOMEM;
    ost->mux_queue = grown;
    ost->mux_queue_capacity = new_size;
  }
  AVPacket *held = nullptr;
  if (pkt) {
    // The packet outlives this call, so its data must be owned by a reference and not borrowed
    // from the caller.
    int ret = packet_make_refcounted(pkt);
    if (ret < 0) return ret;
    held = packet_alloc();
    if (!held) return AVERR_NOMEM;
    // Moving leaves the caller an empty packet, which mux_submit() can fill again from the
    // bitstream filter or free.
    packet_move_ref(held, pkt);
    ost->mux_queue_bytes += held->size;
  }
  ost->mux_queue[ost->mux_queue_count++] = held;
  return 0;
}

int submit(OutputFile *of, AVPacket *pkt, OutputStream *ost, bool eof) {
  if (!of->handoff) return queue_before_header(ost, eof ? nullptr : pkt);
  // Packets for a finished stream are dropped here without an error; the caller still frees them.
  if (eof || (ost->done_flags & OST_MUXER_FINISHED)) {
    ost->done_flags |= OST_MUXER_FINISHED;
    handoff_send_end(of->handoff, ost->index);
    return 0;
  }
  const int ret = handoff_send(of->handoff, ost->index, pkt);
  // The receiver has closed this stream, which is a normal stop and not a failure, so the flag
  // makes later packets drop out early.
  if (ret == AVERR_EOF) {
    ost->done_flags |= OST_MUXER_FINISHED;
    handoff_send_end(of->handoff, ost->index);
    return 0;
  }
  return ret;
}

}  // namespace

// Takes over pkt and frees it on the way out, also on errors. One packet in may become none or
// several after the bitstream filter, and each of them goes through submit().
int mux_submit(OutputFile *of, AVPacket *pkt, OutputStream *ost, bool eof) noexcept {
  if (!eof && pkt && pkt->dts != AV_TS_UNSET) {
    ost->last_written_dts = scale_to_base(pkt->dts, pkt->time_base, TIME_BASE_US);
    ost->progress->last_written_dts = ost->last_written_dts;
  }
  int ret = 0;
  const char *what = "submitting a packet to the muxer";
  if (ost->bsf) {
    // Filters that hold packets hand them out at the end: they need a
    // packet to receive into even when the end came without one.
    if (!pkt) pkt = packet_alloc();
    ret = pkt ? bsf_send_packet(ost->bsf, eof ? nullptr : pkt) : AVERR_NOMEM;
    if (ret < 0) what = "submitting a packet for bitstream filtering";
    while (ret >= 0) {
      ret = bsf_receive_packet(ost->bsf, pkt);
      // The filter wants more input before it can give another packet, so this call is done.
      if (ret == AVERR_AGAIN) {
        ret = 0;
        break;
      }
      // The end is passed on only after the filter is drained, or the packets it held would arrive
      // behind the end mark.
      if (ret == AVERR_EOF) {
        ret = submit(of, nullptr, ost, true);
        break;
      }
      if (ret < 0) {
        what = "applying bitstream filters to a packet";
        break;
      }
      pkt->time_base = ost->mux_timebase;
      ret = submit(of, pkt, ost, false);
    }
  } else {
    ret = submit(of, eof ? nullptr : pkt, ost, eof);
  }
  if (pkt) packet_free(&pkt);
  if (ret < 0) {
    log_message(ost, LOG_ERROR, "Error %s\n", what);
    if (global_settings.exit_on_error) cmd_exit(1);
    // The packet is lost: the run must not end as a success.
    run_note_muxer_failure(1);
  }
  return ret;
}

// Called as each stream becomes ready; the call that completes the set writes the header and
// starts the thread, while earlier ones return 0 after their own setup.
int mux_stream_ready(OutputFile *of, OutputStream *ost) noexcept {
  if (ost->bsf) {
    int ret = codec_params_copy(ost->bsf->input_params, ost->stream->params);
    if (ret >= 0) {
      ost->bsf->input_time_base = ost->mux_timebase;
      ret = bsf_init(ost->bsf);
    }
    if (ret < 0) {
      log_message(ost, LOG_ERROR, "Error initializing bitstream filter: %s\n", ost->bsf->filter->name);
      return ret;
    }
    // The filter may change the parameters and the time base, and the header must describe its
    // output, so both are taken back before the header is written.
    ret = codec_params_copy(ost->stream->params, ost->bsf->output_params);
    if (ret < 0) return ret;
    ost->mux_timebase = ost->bsf->output_time_base;
  }
  ost->ready = true;
  for (int i = 0; i < of->nb_streams; i++)
    if (!of->streams[i]->ready) return 0;
  int ret = fmt_write_header(of->container, &of->muxer_options);
  if (ret < 0) {
    log_message(of, LOG_ERROR, "Could not write header (incorrect codec parameters ?): %s\n", error_text_64(ret).text);
    return ret;
  }
  of->header_done = true;
  fmt_dump_format(of->container, of->index, of->url, 1);
  run_context().outputs_dumped.fetch_add(1);
  of->progress.size.store(current_file_size(of));
  ret = start_muxer_thread(of);
  return ret;
}

// Ends the streams, waits for the thread, then writes the trailer and closes the file.
int mux_finish_file(OutputFile *of) noexcept {
  // The thread starts only after the header is written, so without one there is nothing to finish.
  if (!of->thread.joinable()) {
    log_message(of, LOG_ERROR,
                "Nothing was written into output file, because at least one of its streams received no packets.\n");
    return AVERR_INVAL;
  }
  for (int i = 0; i < of->nb_streams; i++) handoff_send_end(of->handoff, i);
  // The thread writes to the container until it returns, so the trailer has to wait for the join.
  of->thread.join();
  handoff_free(&of->handoff);
  const int result = of->thread_result.load();
  // AVERR_EOF with a limit set means that -fs was reached, which must not turn into a failing exit
  // code.
  if (result < 0 && !(result == AVERR_EOF && of->size_limit != INT64_MAX)) run_context().muxer_exit_code.store(result);
  int ret = fmt_write_trailer(of->container);
  of->trailer_done = true;
  if (ret < 0) {
    log_message(of, LOG_ERROR, "Error writing trailer: %s\n", error_text_64(ret).text);
    return ret;
  }
  of->progress.size.store(current_file_size(of));
  // Muxers with this flag don't use the file's I/O context, so there is none to close.
  if (!(of->format->flags & FMT_NO_FILE)) {
    ret = ioctx_closep(&of->container->io);
    if (ret < 0) {
      log_message(of, LOG_ERROR, "Error closing file: %s\n", error_text_64(ret).text);
      return ret;
    }
  }
  return 0;
}

// Also serves files that never got as far as a thread or a header, and sets the caller's pointer
// to null.
void mux_free_output_file(OutputFile **pof) noexcept {
  OutputFile *of = *pof;
  if (!of) return;
  // Destroying a joinable std::thread ends the program, and the thread still uses the streams and
  // queues released below, so it is joined first.
  if (of->thread.joinable()) {
    for (int i = 0; i < of->nb_streams; i++) handoff_send_end(of->handoff, i);
    of->thread.join();
  }
  handoff_free(&of->handoff);
  lockstep_free(&of->mux_sync);
  for (OutputStream *ost : ofile_streams(of)) {
    // Packets remain here only if the pre-header queue was never drained by start_muxer_thread().
    for (int k = 0; k < ost->mux_queue_count; k++) packet_free(&ost->mux_queue[k]);
    mem_free(ost->mux_queue);
    bsf_free(&ost->bsf);
    mem_free(ost->bsf_text);
    strdict_free(&ost->encoder_options);
    codec_context_free(&ost->encoder_context);
    stream_stats_free(&ost->stats);
    mem_free(ost->mapped_channels);
    mem_free(ost);
  }
  mem_free(of->streams);
  if (of->container) {
    // The I/O context is reached through the container, so it is closed before the container goes.
    if (!(of->format->flags & FMT_NO_FILE)) (void)ioctx_closep(&of->container->io);
    mux_release_state(of->container);
    fmt_free_context(&of->container);
  }
  strdict_free(&of->muxer_options);
  mem_free(of->url);
  delete[] of->progress_streams;
  delete of;
  *pof = nullptr;
}
