// Opening inputs, the demuxer threads and the input-side timestamp fixes.
#include "cli/input_file.h"
#include "cli/unused_options.h"

#include <sys/stat.h>

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "cli/clock.h"
#include "cli/cmdline.h"
#include "cli/exit.h"
#include "cli/file_options.h"
#include "cli/output_file.h"
#include "cli/run_context.h"
#include "cli/settings.h"
#include "cli/signals.h"
#include "codec/codec_par.h"
#include "format/io/ioctx.h"
#include "util/dict.h"
#include "util/display_matrix.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/message_queue.h"
#include "util/option.h"
#include "util/parse.h"
#include "util/packet.h"


namespace {

// One element of the demuxer queue.
struct DemuxMessage {
  // Owned by the message until ifile_get_packet hands it to its caller. Null in a message that
  // marks the end of a loop pass.
  AVPacket *pkt;
  // 1 for the marker sent between two passes of -stream_loop, 0 for a message with a packet.
  int looping;
  int repeat_pict;
};

// Registered with the queue as its element cleanup. The element itself is the queue's storage, so
// only the packet inside it is released.
void demux_message_free(void *element) {
  auto *msg = static_cast<DemuxMessage *>(element);
  packet_free(&msg->pkt);
}

// Does not return without a codec: an unknown name ends the program, and so does a codec of the
// wrong kind, such as an audio decoder for a video stream, unless recast_media allows it.
// MEDIA_KIND_UNKNOWN turns the kind check off.
const AVCodec *find_codec_or_die(const char *name, AVMediaKind kind, bool encoder) {
  const char *what = encoder ? "encoder" : "decoder";
  const AVCodecDesc *desc = nullptr;
  const AVCodec *codec = find_codec_for_name(name, encoder, &desc);
  if (desc) log_message(nullptr, LOG_VERBOSE, "Matched %s '%s' for codec '%s'.\n", what, codec->name, desc->name);
  if (!codec) {
    log_message(nullptr, LOG_FATAL, "Unknown %s '%s'\n", what, name);
    cmd_exit(1);
  }
  if (kind != MEDIA_KIND_UNKNOWN && codec->kind != kind && !global_settings.recast_media) {
    log_message(nullptr, LOG_FATAL, "Invalid %s type '%s'\n", what, name);
    cmd_exit(1);
  }
  return codec;
}

// Reads the facts arrays, so facts_rebuild must have run for the current streams before this is
// called.
const StreamOptValue *lookup(const StreamOptList *list, const char *name, const SourceFile *f, int index) {
  return per_stream_lookup(list, name, &f->facts, &f->facts_streams[index]);
}

// The decoder for a stream (null when none; "copy" is for outputs only).
const AVCodec *choose_decoder(FileOptions *fo, SourceFile *f, int index) {
  AVStream *st = f->container->streams[index];
  const StreamOptValue *v = lookup(&fo->codec_names, "c", f, index);
  if (v && v->u.str && std::strcmp(v->u.str, "copy") != 0) {
    const AVCodec *codec = find_codec_or_die(v->u.str, st->params->kind, false);
    // The forced choice is written back into the stream. ifile_open calls this function before
    // probing just for that effect, and add_input_streams calls it again later to get the decoder
    // itself.
    st->params->codec_id = codec->id;
    if (global_settings.recast_media) st->params->kind = codec->kind;
    return codec;
  }
  return find_decoder(st->params->codec_id);
}

// Refreshes the view of the streams that the option lookups match against. ifile_open runs it
// after opening and again after probing, because probing can add streams. The array has at least
// one element, so an input without streams does not look like a failed allocation.
void facts_rebuild(SourceFile *f) {
  const int n = static_cast<int>(f->container->stream_count);
  if (n > f->nb_streams || !f->facts_streams) {
    mem_free(f->facts_streams);
    f->facts_streams = static_cast<StreamFacts *>(mem_alloc_array_zeroed(n ? n : 1, sizeof(StreamFacts)));
    if (!f->facts_streams) cmd_exit(1);
  }
  for (int i = 0; i < n; i++) stream_facts_fill(&f->facts_streams[i], f->container->streams[i]);
  f->facts.log_ctx = f->container;
  f->facts.is_output = false;
  f->facts.streams = f->facts_streams;
  f->facts.nb_streams = n;
  f->facts.programs = nullptr;
  f->facts.nb_programs = 0;
}

// -display_rotation/-display_hflip/-display_vflip become the stream's
// display matrix.
void attach_display_matrix(FileOptions *fo, SourceFile *f, int i) {
  const StreamOptValue *rot = lookup(&fo->display_rotations, "display_rotation", f, i);
  const StreamOptValue *hflip = lookup(&fo->display_hflips, "display_hflip", f, i);
  const StreamOptValue *vflip = lookup(&fo->display_vflips, "display_vflip", f, i);
  // With none of the three options the stream's own side data is left alone.
  if (!rot && !hflip && !vflip) return;
  int32_t m[9];
  // The option counts angles in the opposite direction to the matrix call, so 90 goes in as -90. A
  // missing rotation is passed as -0.0, exactly what an explicit 0 would give, so a flip alone
  // equals a flip with rotation 0.
  display_matrix_set_rotation(m, rot ? -rot->u.dbl : -0.0);
  display_matrix_flip(m, hflip && hflip->u.i, vflip && vflip->u.i);
  uint8_t *data = fmt_stream_new_side_data(f->container->streams[i], PACKET_DATA_DISPLAYMATRIX, DISPLAY_MATRIX_SIZE);
  if (!data) {
    log_message(nullptr, LOG_FATAL, "Failed to generate a display matrix!\n");
    cmd_exit(1);
  }
  display_matrix_write(m, data);
}

// Builds the per-stream state once, after probing. The arrays do not grow later, which is why the
// demuxer thread drops packets of streams that appear afterwards.
void add_input_streams(FileOptions *fo, SourceFile *f) {
  const int n = static_cast<int>(f->container->stream_count);
  f->streams = new (std::nothrow) SourceStream[n ? n : 1]();
  f->progress.streams = new (std::nothrow) ProgressInputStream[n ? n : 1]();
  if (!f->streams || !f->progress.streams) cmd_exit(1);
  f->nb_streams = n;
  f->progress.nb_streams = n;
  for (int i = 0; i < n; i++) {
    AVStream *st = f->container->streams[i];
    SourceStream *ist = &f->streams[i];
    ist->file_index = f->index;
    ist->index = i;
    ist->stream = st;
    ist->idle = true;
    st->discard = DISCARD_ALL;
    // Reversed extremes, so the first pts sets both. Until then highest is below lowest, which
    // seek_to_start takes as "no span measured".
    ist->lowest_pts = INT64_MAX;
    ist->highest_pts = INT64_MIN;
    ist->timestamp_scale = 1.0;
    if (const StreamOptValue *v = lookup(&fo->ts_scale, "itsscale", f, i)) ist->timestamp_scale = v->u.dbl;
    ist->autorotate = 1;
    if (const StreamOptValue *v = lookup(&fo->autorotate, "autorotate", f, i)) ist->autorotate = v->u.i;
    ist->top_field_first = -1;
    ist->guess_layout_max = INT_MAX;
    ist->reinit_filters = -1;
    ist->repeat_pict = -1;
    ist->initial_dts = ist->dts = ist->expect_dts = ist->pts = ist->expect_pts = AV_TS_UNSET;
    ist->first_dts = AV_TS_UNSET;
    // Points into the progress array, so that array must stay in place as long as the stream is in
    // use.
    ist->progress = &f->progress.streams[i];
    ist->progress->media_kind = st->params->kind;
    if (const StreamOptValue *v = lookup(&fo->codec_tags, "tag", f, i)) {
      char *tail = nullptr;
      // Base 0 accepts decimal, octal and 0x numbers. If any text is left over, the value is not a
      // number and is read as characters instead.
      uint32_t tag = static_cast<uint32_t>(std::strtoul(v->u.str, &tail, 0));
      if (*tail) {
        tag = 0;
        // The first character goes into the lowest byte: "avc1" gives 0x31637661. Shorter text
        // leaves the upper bytes zero, and characters after the fourth are ignored.
        for (int k = 0; k < 4 && v->u.str[k]; k++) tag |= static_cast<uint32_t>(static_cast<unsigned char>(v->u.str[k])) << (8 * k);
      }
      st->params->codec_tag = tag;
    }
    // Comes before the codec options are picked, because a forced decoder can change the codec_id
    // they are selected by.
    ist->decoder = choose_decoder(fo, f, i);
    {
      CodecOptScope scope{ist->decoder ? ist->decoder->priv_class : nullptr};
      if (codec_opts_for_stream(fo->group->sets.codec_opts, st->params->codec_id, &f->facts, &f->facts_streams[i],
                                ist->decoder ? &scope : nullptr, &ist->decoder_options) < 0)
        cmd_exit(1);
    }
    // Read after choose_decoder, which may change the kind when recast_media is on.
    const AVMediaKind kind = st->params->kind;
    if ((kind == MEDIA_KIND_VIDEO && fo->video_disable) || (kind == MEDIA_KIND_AUDIO && fo->audio_disable) ||
        (kind == MEDIA_KIND_SUBTITLE && fo->subtitle_disable) || (kind == MEDIA_KIND_DATA && fo->data_disable))
      ist->user_discard = DISCARD_ALL;
    if (kind == MEDIA_KIND_VIDEO) {
      attach_display_matrix(fo, f, i);
      if (const StreamOptValue *v = lookup(&fo->frame_rates, "r", f, i)) {
        AVFraction r{0, 0};
        // Both parts must be positive, since seek_to_start later inverts this rate to get a frame
        // duration.
        if (parse_frame_rate(v->u.str, &r) < 0 || r.numerator <= 0 || r.denominator <= 0) {
          log_message(nullptr, LOG_ERROR, "Error parsing framerate %s.\n", v->u.str);
          cmd_exit(1);
        }
        ist->forced_rate = r;
      }
      ist->guessed_rate = st->avg_frame_rate;
    }
    // A private copy, released in ifile_close. It is taken this late so that it includes the tag,
    // codec id and kind set above.
    ist->params = codec_params_alloc();
    if (!ist->params || codec_params_copy(ist->params, st->params) < 0) cmd_exit(1);
    f->facts_streams[i].discard_all = ist->user_discard == DISCARD_ALL;
  }
}

// Wrap correction, offsets, scaling and loop offset of one packet.
void demux_fix_timestamps(SourceFile *f, SourceStream *ist, AVPacket *pkt) {
  // Runs in the demuxer thread. The order counts: wrap correction compares raw timestamps with the
  // file's start, the shift moves them to the wanted origin, the scale stretches from that origin,
  // and the loop offset comes last. With pts 1000, shift -400 and scale 2 the result is 1200, not
  // 1600.
  AVStream *st = ist->stream;
  const AVFraction tb = st->time_base;
  if (!ist->wrap_checked && f->start_effective != AV_TS_UNSET && st->pts_wrap_bits > 0 && st->pts_wrap_bits < 64) {
    const int64_t s = scale_to_base(f->start_effective, TIME_BASE_US, tb);
    const int64_t span = INT64_C(1) << st->pts_wrap_bits;
    bool changed = false;
    // Leaves out starts so large that adding half a span could overflow.
    if (s != AV_TS_UNSET && s < INT64_MAX - span) {
      // A timestamp more than half the wrap range above the start is taken as one from just before
      // the start that wrapped. With 33 bits and a start of 900, half is 4294968196; a pts of
      // 8589934000 lies above it and becomes -592.
      const int64_t half = s + (span >> 1);
      if (pkt->dts != AV_TS_UNSET && pkt->dts > half) { pkt->dts -= span; changed = true; }
      if (pkt->pts != AV_TS_UNSET && pkt->pts > half) { pkt->pts -= span; changed = true; }
    }
    // The first packet that needs no correction ends the checks for this stream, so later
    // timestamps far from the start are not pulled down.
    if (!changed) ist->wrap_checked = true;
  }
  const int64_t shift = scale_to_base(f->ts_shift, TIME_BASE_US, tb);
  if (pkt->dts != AV_TS_UNSET) pkt->dts += shift;
  if (pkt->pts != AV_TS_UNSET) pkt->pts += shift;
  // Skipping factor 1 keeps the integers exact, since a double cannot hold every 64-bit value.
  if (ist->timestamp_scale != 1.0) {
    if (pkt->dts != AV_TS_UNSET) pkt->dts = static_cast<int64_t>(static_cast<double>(pkt->dts) * ist->timestamp_scale);
    if (pkt->pts != AV_TS_UNSET) pkt->pts = static_cast<int64_t>(static_cast<double>(pkt->pts) * ist->timestamp_scale);
  }
  // Zero until a first pass has been measured. The duration has its own time base, that of the
  // stream it was taken from.
  if (f->loop_duration) {
    const int64_t off = scale_to_base(f->loop_duration, f->loop_time_base, tb);
    if (pkt->dts != AV_TS_UNSET) pkt->dts += off;
    if (pkt->pts != AV_TS_UNSET) pkt->pts += off;
  }
  // Recorded with the loop offset included and not reset between passes, so the range covers
  // everything read so far.
  if (pkt->pts != AV_TS_UNSET) {
    if (pkt->pts < ist->lowest_pts) ist->lowest_pts = pkt->pts;
    if (pkt->pts > ist->highest_pts) ist->highest_pts = pkt->pts;
  }
}

// Back to the start for -stream_loop, measuring the pass just read.
int seek_to_start(SourceFile *f) {
  // The measured length spans all passes up to now. With a frame length of 100, pts 0 to 900 gives
  // 1000 after the first pass; the second then runs from 1000 to 1900 and gives 2000, where the
  // third one starts.
  AVFormatContext *is = f->container;
  const int64_t start = is->start_time != AV_TS_UNSET ? is->start_time : 0;
  int ret = fmt_seek_file(is, -1, INT64_MIN, start, start, 0);
  if (ret < 0) return ret;
  for (int i = 0; i < f->nb_streams; i++) {
    SourceStream *ist = &f->streams[i];
    AVStream *st = ist->stream;
    int64_t d = 1;
    // Adds the length of the last frame, which the pts range does not cover. At 25 frames per
    // second and a time base of 1/90000 that is 3600. The forced rate goes before the stream's
    // average, and without either the length is 1.
    if (ist->forced_rate.numerator > 0)
      d = scale_to_base(1, fraction_invert(ist->forced_rate), st->time_base);
    else if (st->avg_frame_rate.numerator > 0)
      d = scale_to_base(1, fraction_invert(st->avg_frame_rate), st->time_base);
    if (d <= 0) d = 1;
    // Needs two different pts values; the second test keeps the sum within 64 bits.
    if (ist->highest_pts > ist->lowest_pts && ist->highest_pts - ist->lowest_pts < INT64_MAX - d)
      d += ist->highest_pts - ist->lowest_pts;
    // The longest stream decides, so no stream of the next pass overlaps the one before. The
    // comparison goes through both time bases because streams may differ in theirs.
    if (f->loop_duration == 0 || order_timestamps(f->loop_duration, f->loop_time_base, d, st->time_base) < 0) {
      f->loop_duration = d;
      f->loop_time_base = st->time_base;
    }
  }
  // Only positive counts go down. A negative one stays nonzero and makes the input loop until it
  // is stopped.
  if (f->loop_count > 0) f->loop_count--;
  return 0;
}

// Body of the demuxer thread: reads packets, fixes their timestamps and queues them until the
// input ends, an error occurs or ifile_close asks it to stop. The one packet here is reused for
// each read.
void demux_thread_main(SourceFile *f) {
  AVPacket *pkt = packet_alloc();
  int ret = pkt ? 0 : AVERR_NOMEM;
  int send_flags = f->non_blocking ? MESSAGE_NONBLOCK : 0;
  const int known_streams = f->nb_streams;
  while (ret >= 0 && !f->stop_requested.load()) {
    ret = fmt_read_frame(f->container, pkt);
    // Nothing to read at the moment is no error: wait 10 ms, then check the stop request again.
    if (ret == AVERR_AGAIN) {
      ret = 0;
      sleep_us(10000);
      continue;
    }
    if (ret < 0) {
      // Any read failure, not just the end of the file, starts another pass while loops remain.
      if (f->loop_count != 0 && !f->stop_requested.load()) {
        // Tells the receiver that a pass has ended, ahead of the packets of the next one. It is
        // sent blocking even for a non-blocking input, so a full queue delays the marker instead
        // of losing it.
        DemuxMessage msg{nullptr, 1, -1};
        ret = message_queue_send(f->queue, &msg, 0);
        if (ret < 0) break;
        ret = seek_to_start(f);
        if (ret < 0) {
          log_message(nullptr, LOG_WARNING, "Seek to start failed.\n");
          break;
        }
        continue;
      }
      if (ret == AVERR_EOF)
        log_message(nullptr, LOG_VERBOSE, "EOF in input file %d\n", f->index);
      else
        log_message(nullptr, LOG_ERROR, "Error demuxing input file %d: %s\n", f->index, error_text_64(ret).text);
      break;
    }
    if (global_settings.dump) log_message(nullptr, LOG_INFO, "packet: stream %d size %d\n", pkt->stream_index, pkt->size);
    // f->streams has no entry for such a stream, so its packets have to go before the array is
    // indexed below.
    if (pkt->stream_index >= known_streams) {
      if (pkt->stream_index >= f->new_stream_warned_below) {
        const AVStream *st = f->container->streams[pkt->stream_index];
        const char *kind = media_kind_name(st->params->kind);
        log_message(nullptr, LOG_WARNING, "New %s stream %d:%d at pos:%" PRId64 " and DTS:%ss\n",
                    kind ? kind : "unknown", f->index, pkt->stream_index, pkt->pos,
                    timestamp_seconds_text_32(pkt->dts, st->time_base).text);
        // Limits the warnings. If two streams were known, a packet of stream 3 warns and raises
        // the mark to 4, after which streams 2 and 3 are dropped silently.
        f->new_stream_warned_below = pkt->stream_index + 1;
      }
      packet_unref(pkt);
      continue;
    }
    // Without exit_on_error a corrupt packet gets a warning and is still passed on. With it the
    // thread ends, and the receiver gets AVERR_INVALIDDATA.
    if (pkt->flags & PACKET_FLAG_CORRUPT) {
      log_message(nullptr, global_settings.exit_on_error ? LOG_FATAL : LOG_WARNING,
                  "%s: corrupt input packet in stream %d\n", f->container->url, pkt->stream_index);
      if (global_settings.exit_on_error) {
        ret = AVERR_INVALIDDATA;
        break;
      }
    }
    SourceStream *ist = &f->streams[pkt->stream_index];
    if (global_settings.debug_ts) {
      const AVFraction tb = ist->stream->time_base;
      const char *kind = media_kind_name(ist->stream->params->kind);
      log_message(nullptr, LOG_INFO,
                  "demuxer -> ist_index:%d:%d type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s "
                  "duration:%s duration_time:%s\n",
                  f->index, pkt->stream_index, kind ? kind : "unknown", timestamp_text_32(pkt->pts).text,
                  timestamp_seconds_text_32(pkt->pts, tb).text, timestamp_text_32(pkt->dts).text,
                  timestamp_seconds_text_32(pkt->dts, tb).text, timestamp_text_32(pkt->duration).text,
                  timestamp_seconds_text_32(pkt->duration, tb).text);
    }
    demux_fix_timestamps(f, ist, pkt);
    // Queued packets outlive this round, so each message needs a packet of its own. The move hands
    // over the data and leaves pkt empty for the next read.
    DemuxMessage msg{packet_alloc(), 0, -1};
    if (!msg.pkt) {
      ret = AVERR_NOMEM;
      break;
    }
    packet_move_ref(msg.pkt, pkt);
    ret = message_queue_send(f->queue, &msg, send_flags);
    // Seen on a non-blocking input when the queue is full. The packet is sent again with blocking,
    // and the cleared flags make later sends block right away, so the warning appears once.
    if (ret == AVERR_AGAIN) {
      ret = message_queue_send(f->queue, &msg, 0);
      log_message(nullptr, LOG_WARNING,
                  "Thread message queue blocking; consider raising the thread_queue_size option (current value: %d)\n",
                  f->queue_capacity);
      send_flags = 0;
    }
    // The queue did not take the message, so its packet is still owned here. AVERR_EOF is what
    // ifile_close sets to stop the thread, hence no error message for it.
    if (ret < 0) {
      packet_free(&msg.pkt);
      if (ret != AVERR_EOF)
        log_message(nullptr, LOG_ERROR, "Unable to send packet to main thread: %s\n", error_text_64(ret).text);
      break;
    }
  }
  // Lets the receiver learn why no more packets come. ret is not negative when the loop ended
  // through the stop request, and that is reported as end of file.
  message_queue_set_err_recv(f->queue, ret < 0 ? ret : AVERR_EOF);
  packet_free(&pkt);
  log_message(nullptr, LOG_VERBOSE, "Terminating demuxer thread %d\n", f->index);
}

// Called on the first ifile_get_packet rather than at open, so nb_inputs counts the inputs opened
// by then. Without an option the queue holds 8 messages if there are several inputs, otherwise 1.
int start_demux_thread(SourceFile *f) {
  f->queue_capacity = f->queue_capacity > 0 ? f->queue_capacity : (run_context().nb_inputs > 1 ? 8 : 1);
  // With several inputs, one that cannot seek by bytes is not waited for, so it cannot hold up the
  // others. This is set before the thread starts because the thread reads it.
  if (run_context().nb_inputs > 1 && f->container->io && !(f->container->io->seekable_bits & SEEKABLE_BYTES))
    f->non_blocking = true;
  int ret = message_queue_alloc(&f->queue, static_cast<unsigned>(f->queue_capacity), sizeof(DemuxMessage));
  if (ret < 0) return ret;
  message_queue_set_free_func(f->queue, demux_message_free);
  try {
    // The std::thread constructor reports failure by throwing. It is caught here because the
    // caller, ifile_get_packet, is noexcept, and an escaping exception would end the process.
    f->thread = std::thread(demux_thread_main, f);
  } catch (const std::system_error &e) {
    log_message(nullptr, LOG_ERROR,
                "pthread_create failed: %s. Try to increase `ulimit -v` or decrease `ulimit -s`.\n", e.what());
    message_queue_free(&f->queue);
    return -e.code().value();
  }
  // Tells ifile_close that there is a thread to join and ifile_get_packet not to start another.
  f->thread_started = true;
  return 0;
}

void dump_attachments(FileOptions *fo, SourceFile *f) {
  for (int k = 0; k < fo->dump_attachment.count; k++) {
    const StreamOptValue *v = &fo->dump_attachment.values[k];
    for (int i = 0; i < f->nb_streams; i++) {
      // Skips both a specifier that does not match and one that gives an error.
      if (stream_spec_check(&f->facts, &f->facts_streams[i], v->specifier) <= 0) continue;
      AVStream *st = f->container->streams[i];
      if (!st->params->extradata_size) {
        log_message(nullptr, LOG_WARNING, "No extradata to dump in stream #%d:%d.\n", f->index, i);
        continue;
      }
      const char *name = v->u.str;
      if (!name || !*name) {
        const AVStrDictEntry *e = strdict_get(st->metadata, "filename", nullptr, 0);
        name = e ? e->value : nullptr;
        if (name) {
          // Only the last path component of the tag: the tag comes from the file.
          const char *slash = std::strrchr(name, '/');
          if (slash) name = slash + 1;
          // What is left may be no usable file name: "fonts/" yields an empty string. Such a tag
          // counts as missing and ends the program just below.
          if (!*name || !std::strcmp(name, ".") || !std::strcmp(name, "..")) name = nullptr;
        }
        if (!name) {
          log_message(nullptr, LOG_FATAL, "No filename specified and no 'filename' tagin stream #%d:%d.\n", f->index, i);
          cmd_exit(1);
        }
      }
      ofile_assert_overwrite(name);
      AVIOContext *out = nullptr;
      // A name with a colon could be taken for a protocol URL, so it is refused like a failed
      // open, even if the user typed it.
      if (std::strchr(name, ':') || ioctx_open(&out, name, IO_WRITE, &interrupt_hook) < 0) {
        log_message(nullptr, LOG_FATAL, "Could not open file %s for writing.\n", name);
        cmd_exit(1);
      }
      ioctx_write(out, st->params->extradata, st->params->extradata_size);
      ioctx_flush(out);
      (void)ioctx_close(out);
    }
  }
}

}  // namespace

// Opens one input and builds its SourceFile. Errors that make the input unusable end the program,
// so a return means success. The order is fixed by what each step needs: demuxer options before
// the open, forced codec ids before probing, probing before the per-stream state.
int ifile_open(FileOptions *fo, const char *url) noexcept {
  // INT64_MAX stands for "not given" in both fields.
  if (fo->stop_time != INT64_MAX && fo->recording_time != INT64_MAX) {
    fo->stop_time = INT64_MAX;
    log_message(nullptr, LOG_WARNING, "-t and -to cannot be used together; using -t.\n");
  }
  if (fo->stop_time != INT64_MAX && fo->recording_time == INT64_MAX) {
    const int64_t start = fo->start_time == AV_TS_UNSET ? 0 : fo->start_time;
    if (start >= fo->stop_time) {
      log_message(nullptr, LOG_ERROR, "-to value smaller than -ss; aborting.\n");
      cmd_exit(1);
    }
    // An end position becomes a length: -ss 10 with -to 25 gives 15 seconds. Without -ss the start
    // is 0.
    fo->recording_time = fo->stop_time - start;
  }
  const AVDemuxer *demuxer = nullptr;
  if (fo->format) {
    demuxer = fmt_find_demuxer(fo->format);
    if (!demuxer) {
      log_message(nullptr, LOG_FATAL, "Unknown input format: '%s'\n", fo->format);
      cmd_exit(1);
    }
  }
  if (!std::strcmp(url, "-")) url = "fd:";
  // Standard input now carries media data, so it can no longer serve for key commands. The prefix
  // test matches "pipe:" with any number after it.
  if (!std::strcmp(url, "fd:") || !std::strncmp(url, "pipe:", 5) || !std::strcmp(url, "/dev/stdin"))
    global_settings.stdin_interaction = 0;

  // Passed by address because the open changes the dictionary. What remains in it afterwards is
  // treated as unknown options.
  AVStrDict **format_opts = &fo->group->sets.format_opts;
  AVStrDict *codec_opts = fo->group->sets.codec_opts;
  // Per-file settings become demuxer options, each from the last value
  // given; layouts and rates only for a forced demuxer that has them.
  const AVClass *forced_class = demuxer ? demuxer->priv_class : nullptr;
  // The address of the class pointer serves as an object here, since it looks like a struct whose
  // first member is its class.
  auto forced_has = [&](const char *name) {
    return forced_class && option_find(&forced_class, name, nullptr, 0, 0) != nullptr;
  };
  if (fo->audio_sample_rate.count &&
      strdict_set_int(format_opts, "sample_rate", fo->audio_sample_rate.values[fo->audio_sample_rate.count - 1].u.i,
                      0) < 0)
    cmd_exit(1);
  // A plain count is written as a layout without channel order: 6 becomes "6C". An explicit layout
  // is set after this and replaces it.
  if (fo->audio_channels.count && forced_has("ch_layout")) {
    char layout[32];
    std::snprintf(layout, sizeof layout, "%dC", fo->audio_channels.values[fo->audio_channels.count - 1].u.i);
    if (strdict_set(format_opts, "ch_layout", layout, 0) < 0) cmd_exit(1);
  }
  if (fo->channel_layouts.count && forced_has("ch_layout") &&
      strdict_set(format_opts, "ch_layout", fo->channel_layouts.values[fo->channel_layouts.count - 1].u.str, 0) < 0)
    cmd_exit(1);
  if (fo->frame_rates.count && forced_has("framerate") &&
      strdict_set(format_opts, "framerate", fo->frame_rates.values[fo->frame_rates.count - 1].u.str, 0) < 0)
    cmd_exit(1);
  if (fo->frame_sizes.count &&
      strdict_set(format_opts, "video_size", fo->frame_sizes.values[fo->frame_sizes.count - 1].u.str, 0) < 0)
    cmd_exit(1);
  if (fo->frame_pix_fmts.count &&
      strdict_set(format_opts, "pixel_format", fo->frame_pix_fmts.values[fo->frame_pix_fmts.count - 1].u.str, 0) < 0)
    cmd_exit(1);

  AVFormatContext *ic = fmt_alloc_context();
  if (!ic) cmd_exit(1);
  // Whole-file forced decoders: the last -c with exactly that kind letter.
  static const char kinds[4] = {'v', 'a', 's', 'd'};
  static const AVMediaKind media[4] = {MEDIA_KIND_VIDEO, MEDIA_KIND_AUDIO, MEDIA_KIND_SUBTITLE, MEDIA_KIND_DATA};
  for (int k = 0; k < 4; k++) {
    // Walks backwards so that the last option wins. Only a bare kind letter counts; "v:0" is left
    // to the per-stream choice. A last value of "copy" ends the search without forcing anything.
    for (int i = fo->codec_names.count - 1; i >= 0; i--) {
      const StreamOptValue *v = &fo->codec_names.values[i];
      if (v->specifier[0] == kinds[k] && !v->specifier[1]) {
        if (std::strcmp(v->u.str, "copy") != 0) {
          const AVCodec *c = find_codec_or_die(v->u.str, media[k], false);
          ic->forced_decoders[k] = c;
          ic->forced_codec_ids[k] = c->id;
        }
        break;
      }
    }
  }
  if (fo->bitexact) ic->flags |= FMT_FLAG_BITEXACT;
  // Set before the open, so a blocked open can already be interrupted.
  ic->interrupt = interrupt_hook;

  // The default is added only if the user gave no value. It is taken out again after the open, or
  // it could show up below as an unknown option the user never typed.
  const bool scan_set = strdict_get(*format_opts, "scan_all_pmts", nullptr, DICT_CASE_SENSITIVE) != nullptr;
  if (!scan_set) (void)strdict_set(format_opts, "scan_all_pmts", "1", DICT_KEEP_EXISTING);
  int ret = fmt_open_input(&ic, url, demuxer, format_opts);
  if (ret < 0) {
    log_message(nullptr, LOG_ERROR, "%s: %s\n", url, error_text_64(ret).text);
    // A file name such as "a:b.mp4" reads like a URL with the protocol "a"; the hint shows how to
    // name it as a file.
    if (ret == AVERR_PROTOCOL_NOT_FOUND) log_message(nullptr, LOG_ERROR, "Did you mean file:%s?\n", url);
    cmd_exit(1);
  }
  if (!scan_set) (void)strdict_set(format_opts, "scan_all_pmts", nullptr, 0);
  // Options that are also codec options are removed first, since the demuxer not using them is no
  // mistake. A key still left after that ends the program.
  for (const AVStrDictEntry *e = strdict_next(codec_opts, nullptr); e; e = strdict_next(codec_opts, e))
    (void)strdict_set(format_opts, e->key, nullptr, 0);
  if (const AVStrDictEntry *e = strdict_next(*format_opts, nullptr)) {
    log_message(nullptr, LOG_FATAL, "Option %s not found.\n", e->key);
    cmd_exit(1);
  }

  auto *f = new (std::nothrow) SourceFile();
  if (!f) cmd_exit(1);
  RunContext &run = run_context();
  // Taken before the array grows, because the call raises nb_inputs. The index is the position in
  // run.inputs from here on.
  f->index = run.nb_inputs;
  f->container = ic;
  run.inputs = static_cast<SourceFile **>(cmd_grow_array(run.inputs, sizeof *run.inputs, &run.nb_inputs, run.nb_inputs + 1));
  run.inputs[f->index] = f;
  facts_rebuild(f);
  // Called for its side effect: the forced codec ids must be in the streams before probing.
  for (unsigned i = 0; i < ic->stream_count; i++) (void)choose_decoder(fo, f, static_cast<int>(i));

  if (fo->find_stream_info) {
    AVStrDict **opts = nullptr;
    // The option array has one entry per stream known before probing. Probing may add streams, so
    // the old count is kept for freeing it.
    const int orig = static_cast<int>(ic->stream_count);
    if (probe_opts_for_streams(&f->facts, codec_opts, &opts) < 0) cmd_exit(1);
    ret = fmt_find_stream_info(ic, opts);
    probe_opts_free(&opts, orig);
    if (ret < 0) {
      log_message(nullptr, LOG_FATAL, "%s: could not find codec parameters\n", url);
      // Despite the log level this ends the program only if no stream was found; otherwise the
      // input is used as far as it is known.
      if (ic->stream_count == 0) cmd_exit(1);
    }
    facts_rebuild(f);
  }

  int64_t start = fo->start_time;
  if (start != AV_TS_UNSET && fo->start_time_eof != AV_TS_UNSET) {
    log_message(nullptr, LOG_WARNING, "Cannot use -ss and -sseof both, using -ss for %s\n", url);
  } else if (fo->start_time_eof != AV_TS_UNSET) {
    if (fo->start_time_eof >= 0) {
      log_message(nullptr, LOG_ERROR, "-sseof value must be negative; aborting\n");
      cmd_exit(1);
    }
    if (ic->duration != AV_TS_UNSET && ic->duration > 0) {
      // The value is negative and counts from the end: -10 s in a 60 s file starts at 50 s. A
      // result before the start of the file drops the seek entirely.
      start = ic->duration + fo->start_time_eof;
      if (start < 0) {
        log_message(nullptr, LOG_WARNING, "-sseof value seeks to before start of file %s; ignored\n", url);
        start = AV_TS_UNSET;
      }
    } else {
      log_message(nullptr, LOG_WARNING, "Cannot use -sseof, duration of %s not known\n", url);
    }
  }
  int64_t timestamp = start == AV_TS_UNSET ? 0 : start;
  // Positions count from the beginning of the content, so the container's own start is added: -ss
  // 5 in a file starting at 1.4 s seeks to 6.4 s. With seek_timestamp the value is used as it is.
  if (!fo->seek_timestamp && ic->start_time != AV_TS_UNSET) timestamp += ic->start_time;
  if (start != AV_TS_UNSET) {
    int64_t seek_ts = timestamp;
    if (!(ic->demuxer->flags & FMT_SEEK_TO_PTS)) {
      for (unsigned i = 0; i < ic->stream_count; i++)
        if (ic->streams[i]->params->video_delay > 0) {
          // Where the demuxer does not seek by pts and a stream has reordered frames, the target
          // moves back by 3/23 s, or 130434 us, because decoding of the wanted frame begins before
          // its pts.
          seek_ts -= 3 * TIME_BASE_US_INT / 23;
          break;
        }
    }
    ret = fmt_seek_file(ic, -1, INT64_MIN, seek_ts, seek_ts, 0);
    // A failed seek is only a warning, and the shift below is still computed from the requested
    // position.
    if (ret < 0)
      log_message(nullptr, LOG_WARNING, "%s: could not seek to position %0.3f\n", url,
                  static_cast<double>(timestamp) / TIME_BASE_US_INT);
  }

  f->input_offset = fo->input_ts_offset;
  // Normally this moves the seek position to zero and then adds the user's offset: 6.4 s with an
  // offset of 2 s gives -4.4 s. With copy_ts the timestamps stay, except that start_at_zero
  // subtracts the container's start.
  f->ts_shift = fo->input_ts_offset -
                (global_settings.copy_ts ? (global_settings.start_at_zero && ic->start_time != AV_TS_UNSET ? ic->start_time : 0)
                                         : timestamp);
  f->discont_shift = 0;
  f->last_dts_us = AV_TS_UNSET;
  f->seek_start = start;
  f->start_effective = ic->start_time;
  f->duration_limit = fo->recording_time;
  f->sync_ref = fo->input_sync_ref;
  f->realtime_rate = fo->rate_emu != 0;
  f->read_rate = fo->readrate;
  f->accurate_seek = fo->accurate_seek != 0;
  f->loop_count = fo->stream_loop;
  f->loop_time_base = AVFraction{1, 1};
  f->queue_capacity = fo->thread_queue_size;
  f->new_stream_warned_below = static_cast<int>(ic->stream_count);
  if (f->read_rate < 0) {
    log_message(nullptr, LOG_ERROR, "Option -readrate for Input #%d is %0.3f; it must be non-negative.\n", f->index,
                static_cast<double>(f->read_rate));
    cmd_exit(1);
  }
  if (f->read_rate > 0 && f->realtime_rate) {
    log_message(nullptr, LOG_WARNING, "Both -readrate and -re set for Input #%d. Using -readrate %0.3f.\n", f->index,
                static_cast<double>(f->read_rate));
    f->realtime_rate = false;
  }
  add_input_streams(fo, f);
  fmt_dump_format(ic, f->index, url, 0);
  {
    std::vector<const AVStrDict *> used;
    // push_back may throw, and this function is noexcept, so memory trouble is turned into a
    // regular exit.
    try {
      for (const SourceStream &ist : ifile_streams(f)) used.push_back(ist.decoder_options);
    } catch (...) {
      cmd_exit(1);
    }
    if (unused_codec_opts_check(fo->group->sets.codec_opts, used.data(), static_cast<int>(used.size()), f->index,
                                url) < 0)
      cmd_exit(1);
  }
  f->progress.index = f->index;
  f->progress.url = ic->url;
  dump_attachments(fo, f);
  opened_input_register(&f->facts);
  return 0;
}

// Returns 0 with a packet the caller owns, 1 with a null packet at the end of a loop pass, or a
// negative error. AVERR_AGAIN comes from rate limiting or from an empty queue on a non-blocking
// input and means trying again later.
int ifile_get_packet(SourceFile *f, AVPacket **pkt) noexcept {
  *pkt = nullptr;
  if (!f->thread_started) {
    const int ret = start_demux_thread(f);
    if (ret < 0) return ret;
  }
  if (f->realtime_rate || f->read_rate > 0) {
    const float scale = f->read_rate > 0 ? f->read_rate : 1.0f;
    int64_t file_start = 0;
    if (global_settings.copy_ts) {
      file_start = f->start_effective != AV_TS_UNSET && !global_settings.start_at_zero ? f->start_effective : 0;
      file_start += f->seek_start != AV_TS_UNSET ? f->seek_start : 0;
    }
    const int64_t now = clock_now_us();
    // One stream that is ahead holds back the whole file, since all its packets share one queue.
    // Streams without a packet so far do not count.
    for (int i = 0; i < f->nb_streams; i++) {
      SourceStream *ist = &f->streams[i];
      if (!ist->saw_packet) continue;
      int64_t offset = ist->first_dts == AV_TS_UNSET ? 0 : ist->first_dts;
      if (offset < file_start) offset = file_start;
      // Compares media time with scaled wall time: at rate 2 and 3 s after wall_start, a dts up to
      // 6 s past the offset may go on.
      if (ist->dts != AV_TS_UNSET &&
          ist->dts > static_cast<int64_t>(static_cast<double>(now - ist->wall_start) * scale) + offset)
        return AVERR_AGAIN;
    }
  }
  DemuxMessage msg{};
  const int ret = message_queue_recv(f->queue, &msg, f->non_blocking ? MESSAGE_NONBLOCK : 0);
  if (ret < 0) return ret;
  if (msg.looping) return 1;
  // The index is within the array because the demuxer thread dropped packets of later streams.
  SourceStream *ist = &f->streams[msg.pkt->stream_index];
  ist->repeat_pict = msg.repeat_pict;
  *pkt = msg.pkt;
  return 0;
}

// Stops the thread first, since it uses the queue, the streams and the container, then frees
// those. Does nothing for a null entry and clears the pointer, so a second call is harmless.
void ifile_close(SourceFile **pf) noexcept {
  SourceFile *f = *pf;
  if (!f) return;
  if (f->thread_started) {
    // Wakes the thread wherever it waits: a blocked send fails, a read
    // loop sees the stop request.
    f->stop_requested.store(true);
    message_queue_set_err_send(f->queue, AVERR_EOF);
    message_queue_flush(f->queue);
    f->thread.join();
    // After the join no one adds messages any more, so this flush empties the queue for good.
    message_queue_flush(f->queue);
    f->thread_started = false;
  }
  message_queue_free(&f->queue);
  for (int i = 0; i < f->nb_streams; i++) {
    SourceStream *ist = &f->streams[i];
    codec_context_free(&ist->decoder_context);
    strdict_free(&ist->decoder_options);
    codec_params_free(&ist->params);
    // Releases just the list; what its entries point to is not freed here.
    mem_free(ist->outputs);
  }
  delete[] f->streams;
  delete[] f->progress.streams;
  mem_free(f->facts_streams);
  // Comes after the stream loop because each SourceStream refers to a stream of this container.
  fmt_close_input(&f->container);
  delete f;
  *pf = nullptr;
}

void ifile_free_all() noexcept {
  RunContext &run = run_context();
  for (int i = 0; i < run.nb_inputs; i++) ifile_close(&run.inputs[i]);
  mem_free(run.inputs);
  run.inputs = nullptr;
  run.nb_inputs = 0;
  opened_inputs_clear();
}

// The container's start time covers all its streams, even unused ones. For formats with
// discontinuous timestamps it is recomputed from the streams in use, so this must run after the
// choice of streams has changed discard, which is DISCARD_ALL after opening.
void ifile_correct_start_times() noexcept {
  for (SourceFile *f : run_inputs()) {
    const int i = f->index;
    AVFormatContext *is = f->container;
    f->start_effective = is->start_time;
    if (is->start_time == AV_TS_UNSET || !(is->demuxer->flags & FMT_TS_DISCONT)) continue;
    int64_t new_start = INT64_MAX;
    for (unsigned j = 0; j < is->stream_count; j++) {
      AVStream *st = is->streams[j];
      if (st->discard == DISCARD_ALL || st->start_time == AV_TS_UNSET) continue;
      const int64_t s = scale_to_base(st->start_time, st->time_base, TIME_BASE_US);
      if (s < new_start) new_start = s;
    }
    // No usable stream, or nothing to correct: the shift set at open stays.
    if (new_start == INT64_MAX || new_start == is->start_time) continue;
    log_message(nullptr, LOG_VERBOSE, "Correcting start time of Input #%d by %" PRId64 " us.\n", i,
                new_start - is->start_time);
    f->start_effective = new_start;
    if (global_settings.copy_ts && global_settings.start_at_zero) {
      f->ts_shift = -new_start;
    } else if (!global_settings.copy_ts) {
      const int64_t abs_start = f->seek_start != AV_TS_UNSET ? is->start_time + f->seek_start : is->start_time;
      // Subtracts the later of the seek position and the new start. With a container start of 1.0
      // s, a seek of 5 s and a new start of 1.4 s, 6.0 is the later one and the shift is -6.0 s;
      // without a seek it is -1.4 s.
      f->ts_shift = abs_start > new_start ? -abs_start : -new_start;
    } else {
      f->ts_shift = 0;
    }
    // The branches above overwrite ts_shift, so the user's offset has to be added again.
    f->ts_shift += f->input_offset;
  }
}

// Must follow ifile_correct_start_times, whose start_effective it uses and whose ts_shift it adds
// to.
void ifile_align_sync_offsets() noexcept {
  for (SourceFile *self : run_inputs()) {
    const int i = self->index;
    const int r = self->sync_ref;
    if (r == -1 || r == i) continue;
    // Checked here and not at open, since an input may refer to one that is opened after it.
    if (r < -1 || r >= run_context().nb_inputs) {
      log_message(nullptr, LOG_FATAL, "-isync for input %d references non-existent input %d.\n", i, r);
      cmd_exit(1);
    }
    if (global_settings.copy_ts && !global_settings.start_at_zero) {
      log_message(nullptr, LOG_FATAL, "Use of -isync requires that start_at_zero be set if copyts is set.\n");
      cmd_exit(1);
    }
    SourceFile *ref = run_input(r);
    // A reference must not itself be synced to a third input, because its shift could change
    // before or after this step. One that names itself is accepted.
    if (ref->sync_ref != -1 && ref->sync_ref != r) {
      log_message(nullptr, LOG_ERROR, "-isync for input %d references a resynced input %d. Sync not set.\n", i, r);
      continue;
    }
    int64_t self_start, ref_start;
    // Wall-clock starts are used only if both inputs have one; mixing the two kinds of start would
    // compare unrelated clocks.
    if (self->container->start_time_realtime != AV_TS_UNSET && self->container->start_time_realtime != 0 &&
        ref->container->start_time_realtime != AV_TS_UNSET && ref->container->start_time_realtime != 0) {
      self_start = self->container->start_time_realtime;
      ref_start = ref->container->start_time_realtime;
    } else if (self->start_effective != AV_TS_UNSET && ref->start_effective != AV_TS_UNSET) {
      self_start = self->start_effective;
      ref_start = ref->start_effective;
    } else {
      log_message(nullptr, LOG_INFO, "Unable to identify start times for Inputs #%d and %d both. No sync adjustment made.\n",
                  i, r);
      continue;
    }
    // An input that started 5 s after its reference gets +5 s, which restores the gap that moving
    // each start to zero had removed.
    int64_t adjust = self_start - ref_start;
    // Each seek was already taken out of its own file's shift, so the difference between the seeks
    // is put back.
    if (!global_settings.copy_ts)
      adjust += (self->seek_start != AV_TS_UNSET ? self->seek_start : 0) -
                (ref->seek_start != AV_TS_UNSET ? ref->seek_start : 0);
    adjust += ref->input_offset;
    self->ts_shift += adjust;
    log_message(nullptr, LOG_INFO, "Adjusted ts offset for Input #%d by %" PRId64 " us to sync with Input #%d.\n", i,
                adjust, r);
  }
}

// Works on packets taken from the queue. The file's accumulated shift is applied to every packet,
// then the dts of audio and video is compared with the expected one in microseconds. Formats with
// discontinuous timestamps get a new shift on a jump; for others the bad timestamp is removed.
void ifile_discont_correct(SourceFile *f, SourceStream *ist, AVPacket *pkt) noexcept {
  AVStream *st = ist->stream;
  const AVFraction tb = st->time_base;
  const int64_t shift = scale_to_base(f->discont_shift, TIME_BASE_US, tb);
  if (pkt->dts != AV_TS_UNSET) pkt->dts += shift;
  if (pkt->pts != AV_TS_UNSET) pkt->pts += shift;
  const AVMediaKind kind = st->params->kind;
  if ((kind != MEDIA_KIND_AUDIO && kind != MEDIA_KIND_VIDEO) || pkt->dts == AV_TS_UNSET) return;
  const bool discont_fmt = (f->container->demuxer->flags & FMT_TS_DISCONT) != 0;
  const int64_t d = scale_to_base_rnd(pkt->dts, tb, TIME_BASE_US, ROUND_NEAREST | ROUND_KEEP_LIMITS);
  bool enabled = !global_settings.copy_ts;
  // With copy_ts jumps are kept, except for a wrap. If adding one wrap range brings the dts more
  // than ten times closer to the expected value, it wrapped and is corrected. With 33 bits at 90
  // kHz the range is about 95443.7 s, so a dts of 0.1 s where about 95443.8 s is expected
  // qualifies.
  if (!enabled && ist->expect_dts != AV_TS_UNSET && discont_fmt && st->pts_wrap_bits < 60) {
    const int64_t wrapped = scale_to_base(pkt->dts + (INT64_C(1) << st->pts_wrap_bits), tb, TIME_BASE_US);
    if (std::llabs(wrapped - ist->expect_dts) < std::llabs(d - ist->expect_dts) / 10) enabled = true;
  }
  // The thresholds are given in seconds and compared in microseconds.
  const float delta_thr = global_settings.dts_delta_threshold * 1000000.0f;
  const float error_thr = global_settings.dts_error_threshold * 1000000.0f;
  if (ist->expect_dts != AV_TS_UNSET && enabled) {
    const int64_t delta = d - ist->expect_dts;
    if (discont_fmt) {
      const int64_t cur = ist->pts > ist->dts ? ist->pts : ist->dts;
      // Counts as a jump if the dts is off by more than the threshold in either direction, or lies
      // over 0.1 s behind the stream's current position.
      if (static_cast<float>(std::llabs(delta)) > delta_thr || d + 100000 < cur) {
        // If 10 s was expected and 50 s arrives, delta is 40 s and the shift drops by 40 s for all
        // streams of the file. This packet already had the old shift added, so the same delta is
        // also taken from it directly.
        f->discont_shift -= delta;
        log_message(nullptr, LOG_DEBUG,
                    "timestamp discontinuity for stream #%d:%d (id=%d, type=%s): %" PRId64 ", new offset= %" PRId64 "\n",
                    f->index, ist->index, st->stream_id, media_kind_name(kind), delta, f->discont_shift);
        const int64_t dt = scale_to_base(delta, TIME_BASE_US, tb);
        pkt->dts -= dt;
        if (pkt->pts != AV_TS_UNSET) pkt->pts -= dt;
      }
    } else {
      if (static_cast<float>(std::llabs(delta)) > error_thr) {
        log_message(nullptr, LOG_WARNING, "DTS %" PRId64 ", next:%" PRId64 " st:%d invalid dropping\n", pkt->dts,
                    ist->expect_dts, pkt->stream_index);
        pkt->dts = AV_TS_UNSET;
      }
      // The pts is measured against the expected dts too, and can be dropped while the dts stays,
      // or the other way round.
      if (pkt->pts != AV_TS_UNSET) {
        const int64_t p = scale_to_base(pkt->pts, tb, TIME_BASE_US);
        if (static_cast<float>(std::llabs(p - ist->expect_dts)) > error_thr) {
          log_message(nullptr, LOG_WARNING, "PTS %" PRId64 ", next:%" PRId64 " invalid dropping st:%d\n", pkt->pts,
                      ist->expect_dts, pkt->stream_index);
          pkt->pts = AV_TS_UNSET;
        }
      }
    }
  } else if (ist->expect_dts == AV_TS_UNSET && !global_settings.copy_ts && discont_fmt && f->last_dts_us != AV_TS_UNSET) {
    // First packet of a stream: there is no expected dts yet, so it is compared with the last dts
    // seen in any audio or video stream of the file.
    const int64_t delta = d - f->last_dts_us;
    if (static_cast<float>(std::llabs(delta)) > delta_thr) {
      f->discont_shift -= delta;
      log_message(nullptr, LOG_DEBUG, "Inter stream timestamp discontinuity %" PRId64 ", new offset= %" PRId64 "\n",
                  delta, f->discont_shift);
      const int64_t dt = scale_to_base(delta, TIME_BASE_US, tb);
      pkt->dts -= dt;
      if (pkt->pts != AV_TS_UNSET) pkt->pts -= dt;
    }
  }
  // Stored after the corrections, so the next comparison between streams uses the corrected
  // timeline. A dts dropped above leaves the old value.
  if (pkt->dts != AV_TS_UNSET) f->last_dts_us = scale_to_base(pkt->dts, tb, TIME_BASE_US);
}
