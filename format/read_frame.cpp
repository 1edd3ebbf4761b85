// Demuxed packet flow: raw reads with corruption handling, wrap correction
// and codec probing of unknown streams; parsing into frames; skip samples
// and global side data; and the public read with pts generation.
#include <cinttypes>
#include <cstring>

#include "codec/codec.h"
#include "codec/codec_desc.h"
#include "codec/parser.h"
#include "format/demux.h"
#include "format/io/ioctx.h"
#include "util/dict.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/frame.h"

// Timestamp completion lives in timestamps.cpp.
void fmt_compute_pkt_fields(AVFormatContext *s, AVStream *st, AVParserState *pc, AVPacket *pkt, int64_t next_dts,
                            int64_t next_pts) noexcept;

namespace {

// Writes v lowest byte first, whatever the host's byte order or alignment; p must have room for
// four bytes.
void wl32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Works as an iterator: a null last starts at the first program, otherwise the search resumes just
// after last. When last is no longer in the list, the first loop runs to the end and the result is
// null, so callers simply stop.
AVProgram *next_program_with_stream(AVFormatContext *s, AVProgram *last, uint32_t stream_index) {
  uint32_t i = 0;
  if (last) {
    for (; i < s->program_count; i++)
      if (s->programs[i] == last) {
        i++;
        break;
      }
  }
  for (; i < s->program_count; i++) {
    AVProgram *p = s->programs[i];
    for (uint32_t j = 0; j < p->stream_index_count; j++)
      if (p->stream_indexes[j] == stream_index) return p;
  }
  return nullptr;
}

// Sets the stream's wrap reference from its first timestamp (once) and
// shares it with the streams that belong together. 1 when it was set now.
int update_wrap_reference(AVFormatContext *s, AVStream *st, const AVPacket *pkt) {
  DemuxStreamState *ds = fmt_stream_state(st);
  int64_t ref = pkt->dts;
  // The reference is set once per stream. Clocks of 63 bits or more are left out because the
  // shifts by the wrap width below need a value that fits a signed 64-bit integer.
  if (ds->wrap_reference != AV_TS_UNSET || st->pts_wrap_bits >= 63 || !s->correct_ts_overflow) return 0;
  if (ref == AV_TS_UNSET) ref = pkt->pts;
  if (ref == AV_TS_UNSET) return 0;
  const int bits = st->pts_wrap_bits;
  // The test further down shifts by bits - 3, which would be undefined for a negative count.
  if (bits <= 3) return 0;
  // Reduces the timestamp to the range of the wrapping clock, so that the comparisons with 1 <<
  // bits make sense.
  ref &= (INT64_C(1) << bits) - 1;
  const int64_t sixty = scale_to_base(60, AVFraction{1, 1}, st->time_base);
  // The reference sits 60 seconds before the first timestamp, so packets slightly earlier than the
  // first one are not taken for wrapped ones. It may be negative when the stream starts near zero.
  const int64_t reference = ref - sixty;
  // Joined by "or", the two tests let the smaller margin decide. With 33 bits and a 1/90000 time
  // base, sixty is 5400000 and an eighth of the range is 1073741824, so a first timestamp below
  // 8584534592 selects adding. Above that the clock is about to wrap, and the high values are
  // moved below zero instead.
  const int32_t behavior =
      (ref < (INT64_C(1) << bits) - (INT64_C(1) << (bits - 3)) || ref < (INT64_C(1) << bits) - sixty)
          ? WRAP_ADD_OFFSET
          : WRAP_SUB_OFFSET;

  AVProgram *first = next_program_with_stream(s, nullptr, static_cast<uint32_t>(st->stream_index));
  if (!first) {
    const int def = fmt_default_stream(s);
    DemuxStreamState *dds = fmt_stream_state(s->streams[def]);
    // Streams outside any program share one reference. The first of them to get here sets it for
    // the whole group, and if the default stream already has one, this stream adopts it so that
    // their timelines stay comparable.
    if (dds->wrap_reference == AV_TS_UNSET) {
      for (uint32_t i = 0; i < s->stream_count; i++) {
        if (next_program_with_stream(s, nullptr, i)) continue;
        fmt_stream_state(s->streams[i])->wrap_reference = reference;
        fmt_stream_state(s->streams[i])->wrap_behavior = behavior;
      }
    } else {
      ds->wrap_reference = dds->wrap_reference;
      ds->wrap_behavior = dds->wrap_behavior;
    }
  } else {
    int64_t pref = reference;
    int32_t pbeh = behavior;
    // A reference already held by one of the stream's programs wins over the one just computed,
    // because other streams have been corrected with it.
    for (AVProgram *p = first; p; p = next_program_with_stream(s, p, static_cast<uint32_t>(st->stream_index))) {
      if (p->pts_wrap_reference != AV_TS_UNSET) {
        pref = p->pts_wrap_reference;
        pbeh = p->pts_wrap_behavior;
        break;
      }
    }
    // A stream may belong to several programs, so the chosen reference is spread to each of them
    // and to their member streams. Programs that already hold the same value are skipped.
    for (AVProgram *p = first; p; p = next_program_with_stream(s, p, static_cast<uint32_t>(st->stream_index))) {
      if (p->pts_wrap_reference != pref) {
        for (uint32_t j = 0; j < p->stream_index_count; j++) {
          // Program tables can name streams that do not exist in the context; such indexes must
          // not reach s->streams.
          if (p->stream_indexes[j] >= s->stream_count) continue;
          DemuxStreamState *o = fmt_stream_state(s->streams[p->stream_indexes[j]]);
          o->wrap_reference = pref;
          o->wrap_behavior = pbeh;
        }
        p->pts_wrap_reference = pref;
        p->pts_wrap_behavior = pbeh;
      }
    }
    ds->wrap_reference = pref;
    ds->wrap_behavior = pbeh;
  }
  return 1;
}

// Overrides the codec id with the one forced for the stream's kind; a zero entry means nothing is
// forced. It relies on params->kind, so it has to run again after probing, which may change both
// the kind and the id.
void force_codec_ids(AVFormatContext *s, AVStream *st) {
  switch (st->params->kind) {
    case MEDIA_KIND_VIDEO:
      if (s->forced_codec_ids[FORCED_VIDEO]) st->params->codec_id = s->forced_codec_ids[FORCED_VIDEO];
      break;
    case MEDIA_KIND_AUDIO:
      if (s->forced_codec_ids[FORCED_AUDIO]) st->params->codec_id = s->forced_codec_ids[FORCED_AUDIO];
      break;
    case MEDIA_KIND_SUBTITLE:
      if (s->forced_codec_ids[FORCED_SUBTITLE]) st->params->codec_id = s->forced_codec_ids[FORCED_SUBTITLE];
      break;
    case MEDIA_KIND_DATA:
      if (s->forced_codec_ids[FORCED_DATA]) st->params->codec_id = s->forced_codec_ids[FORCED_DATA];
      break;
    default: break;
  }
}

struct ProbeCodec {
  const char *name;
  AVCodecID id;
  AVMediaKind kind;
};

// Maps a probed demuxer's name to the codec its streams carry. Names are compared whole and
// case-sensitively with fmt->name, so a spelling that differs from the demuxer's own never
// matches.
const ProbeCodec kProbeCodecs[] = {
    {"aac", CODEC_ID_AAC, MEDIA_KIND_AUDIO},
    {"ac3", CODEC_ID_AC3, MEDIA_KIND_AUDIO},
    {"aptx", CODEC_ID_APTX, MEDIA_KIND_AUDIO},
    {"dts", CODEC_ID_DTS, MEDIA_KIND_AUDIO},
    {"dvbsub", CODEC_ID_DVB_SUBTITLE, MEDIA_KIND_SUBTITLE},
    {"dvbtxt", CODEC_ID_DVB_TELETEXT, MEDIA_KIND_SUBTITLE},
    {"eac3", CODEC_ID_EAC3, MEDIA_KIND_AUDIO},
    {"h264", CODEC_ID_H264, MEDIA_KIND_VIDEO},
    {"hevc", CODEC_ID_HEVC, MEDIA_KIND_VIDEO},
    {"loas", CODEC_ID_AAC_LATM, MEDIA_KIND_AUDIO},
    {"m4v", CODEC_ID_MPEG4, MEDIA_KIND_VIDEO},
    {"mjpeg_2000", CODEC_ID_JPEG2000, MEDIA_KIND_VIDEO},
    {"mp3", CODEC_ID_MP3, MEDIA_KIND_AUDIO},
    {"mpegvideo", CODEC_ID_MPEG2VIDEO, MEDIA_KIND_VIDEO},
    {"truehd", CODEC_ID_TRUEHD, MEDIA_KIND_AUDIO},
};

// Runs the format probe over the collected bytes and translates the winner through kProbeCodecs.
// The score is returned even when no table entry was accepted, so the caller must check codec_id
// as well.
int set_codec_from_probe_data(AVFormatContext *s, AVStream *st, ProbeData *pd) {
  DemuxStreamState *ds = fmt_stream_state(st);
  int score = 0;
  const AVDemuxer *fmt = fmt_probe(pd, 1, &score);
  if (fmt) {
    log_message(s, LOG_DEBUG, "Probe with size=%d, packets=%d detected %s with score=%d\n", pd->buf_size,
                s->max_probe_packets - ds->probe_packets_left, fmt->name, score);
    for (const ProbeCodec &pc : kProbeCodecs) {
      if (std::strcmp(fmt->name, pc.name) != 0) continue;
      // A known sample rate marks the stream as audio, so a video or subtitle match is not
      // believed.
      if (pc.kind != MEDIA_KIND_AUDIO && st->params->sample_rate) continue;
      // request_probe doubles as the minimum score. A weaker match is accepted only if it confirms
      // the codec id the stream already has.
      if (ds->request_probe > score && st->params->codec_id != pc.id) continue;
      st->params->codec_id = pc.id;
      st->params->kind = pc.kind;
      // The analysis context is not touched here; this mark makes read_frame_internal or
      // fmt_update_stream_analysis_ctx reload it from params later.
      ds->need_context_update = 1;
      break;
    }
  }
  return score;
}

// Counts halvings until 1 is left: 1000 gives 9 and 1024 gives 10. Zero and negative input give 0,
// so an empty probe buffer needs no special case.
int floor_log2(int64_t v) {
  int n = 0;
  while (v > 1) {
    v >>= 1;
    n++;
  }
  return n;
}

// Parses one packet (or flushes the parser) into the parse queue.
int parse_packet(AVFormatContext *s, AVPacket *pkt, AVStream *st, int flush) {
  FormatContextState *si = fmt_state(s);
  DemuxStreamState *ds = fmt_stream_state(st);
  // One scratch packet per format context is reused for each parsed frame, so its contents must be
  // queued or released before the next round.
  AVPacket *out = si->parse_pkt;
  const uint8_t *data = pkt->data;
  int size = pkt->size;
  int ret = 0;
  // Starts true on a flush so that the parser is called at least once with no input; the flush
  // then goes on until a call yields no frame.
  bool got_output = flush != 0;

  if (size == 0 && !flush && (ds->parser->flags & PARSER_COMPLETE_FRAMES)) {
    // Empty synchronisation packets keep their timing.
    fmt_compute_pkt_fields(s, st, ds->parser, pkt, AV_TS_UNSET, AV_TS_UNSET);
  }

  while (size > 0 || (flush && got_output)) {
    // Saved before the fields are cleared below, because fmt_compute_pkt_fields still needs the
    // input packet's times after the parser has consumed them.
    const int64_t next_pts = pkt->pts, next_dts = pkt->dts;
    const uint8_t *out_data = nullptr;
    int out_size = 0;
    const int len = parser_parse(ds->parser, ds->analysis_ctx, &out_data, &out_size, data, size, pkt->pts,
                                 pkt->dts, pkt->pos);
    // The packet's timing and position go to the parser once. If it holds several frames, later
    // rounds pass unset values, so the same timestamp is not given to each of them.
    pkt->pts = pkt->dts = AV_TS_UNSET;
    pkt->pos = -1;
    // A negative length or one beyond the input would move data and size out of the packet, so it
    // ends parsing as an internal error.
    if (len < 0 || len > size) {
      ret = AVERR_BUG;
      break;
    }
    data = len ? data + len : data;
    size -= len;
    got_output = out_size > 0;
    if (out_size <= 0) continue;

    packet_init(out);
    out->data = const_cast<uint8_t *>(out_data);
    out->size = out_size;
    if (pkt->buffer && pkt->data && out_data >= pkt->data && out_data + out_size <= pkt->data + pkt->size) {
      // The frame lies in the input buffer: reference it instead of copying.
      out->buffer = data_ref_new(pkt->buffer);
      if (!out->buffer) {
        ret = AVERR_NOMEM;
        break;
      }
    } else if ((ret = packet_make_refcounted(out)) < 0) {
      break;
    }
    // Side data moves to the first frame cut from the packet. The source fields are cleared
    // because ownership has passed on; otherwise the packet_unref at the end would free it a
    // second time.
    if (pkt->side_data) {
      out->side_data = pkt->side_data;
      out->side_data_count = pkt->side_data_count;
      pkt->side_data = nullptr;
      pkt->side_data_count = 0;
    }
    AVParserState *pc = ds->parser;
    // The packet's duration describes one frame only if the parser receives complete frames;
    // otherwise it starts at 0.
    out->duration = (pc->flags & PARSER_COMPLETE_FRAMES) ? pkt->duration : 0;
    // For audio the parser's duration counts samples: 1024 samples at 48000 Hz become 1920 in a
    // 1/90000 time base, rounded down.
    if (st->params->kind == MEDIA_KIND_AUDIO && ds->analysis_ctx->sample_rate > 0 && pc->duration > 0)
      out->duration = scale_to_base_rnd(pc->duration, AVFraction{1, ds->analysis_ctx->sample_rate}, st->time_base,
                                        ROUND_FLOOR);
    out->stream_index = st->stream_index;
    out->pts = pc->pts;
    out->dts = pc->dts;
    out->pos = ds->parse_mode == PARSE_FULL_RAW ? pc->frame_pos : pc->pos;
    out->flags |= pkt->flags & (PACKET_FLAG_DISCARD | PACKET_FLAG_CORRUPT);
    if (pc->key_frame == 1 || (pc->key_frame == -1 && pc->pict_type == PICTURE_TYPE_I)) out->flags |= PACKET_FLAG_KEY;
    if (pc->key_frame == -1 && pc->pict_type == PICTURE_TYPE_NONE && (pkt->flags & PACKET_FLAG_KEY))
      out->flags |= PACKET_FLAG_KEY;

    fmt_compute_pkt_fields(s, st, pc, out, next_dts, next_pts);
    if ((ret = packet_list_put(&si->parse_queue, out, 0)) < 0) break;
  }
  if (flush && ds->parser) {
    parser_close(ds->parser);
    ds->parser = nullptr;
  }
  // After a failure the scratch packet may still hold a reference or side data, so it is released.
  // The input packet is released on each path, which is why callers do not unref it after an
  // error.
  if (ret < 0) packet_unref(out);
  packet_unref(pkt);
  return ret;
}

}  // namespace

// ---- Shared helpers ----------------------------------------------------------------

int64_t fmt_wrap_timestamp(const AVStream *st, int64_t ts) noexcept {
  const DemuxStreamState *ds = fmt_stream_state(st);
  if (ds->wrap_behavior != WRAP_IGNORE && st->pts_wrap_bits < 63 && ds->wrap_reference != AV_TS_UNSET &&
      ts != AV_TS_UNSET) {
    const int64_t span = INT64_C(1) << st->pts_wrap_bits;
    // With 33 bits and a reference of 4600000, a timestamp of 1000 seen after the wrap becomes
    // 8589935592 and so continues the timeline. The bound keeps the addition from overflowing.
    if (ds->wrap_behavior == WRAP_ADD_OFFSET && ts < ds->wrap_reference && ts <= INT64_MAX - span) return ts + span;
    // The opposite case: with a reference of 8583600000, a timestamp of 8589000000 becomes
    // -934592, and the small values that follow the wrap stay as they are.
    if (ds->wrap_behavior == WRAP_SUB_OFFSET && ts >= ds->wrap_reference && ts >= INT64_MIN + 1 + span)
      return ts - span;
  }
  return ts;
}

void fmt_close_parser(AVStream *st) noexcept {
  DemuxStreamState *ds = fmt_stream_state(st);
  if (ds->parser) {
    parser_close(ds->parser);
    ds->parser = nullptr;
  }
}

// Does nothing if a parser exists or parsing is off, so it can be called for each packet. When the
// codec has no parser, parse_mode is switched off, which stops further lookups and sends the
// stream's packets through unparsed.
void fmt_init_parser(AVFormatContext *s, AVStream *st) noexcept {
  DemuxStreamState *ds = fmt_stream_state(st);
  if (ds->parser || !ds->parse_mode) return;
  ds->parser = parser_create(st->params->codec_id);
  if (!ds->parser) {
    log_message(s, LOG_VERBOSE, "parser not found for codec %s, packets or times may be invalid.\n",
                codec_name_of(st->params->codec_id));
    ds->parse_mode = PARSE_NONE;
    return;
  }
  if (ds->parse_mode == PARSE_HEADERS)
    ds->parser->flags |= PARSER_COMPLETE_FRAMES;
  else if (ds->parse_mode == PARSE_FULL_ONCE)
    ds->parser->flags |= PARSER_ONCE;
  else if (ds->parse_mode == PARSE_FULL_RAW)
    ds->parser->flags |= PARSER_USE_CODEC_TS;
}

int fmt_update_stream_analysis_ctx(AVFormatContext *s) noexcept {
  for (uint32_t i = 0; i < s->stream_count; i++) {
    AVStream *st = s->streams[i];
    DemuxStreamState *ds = fmt_stream_state(st);
    if (!ds->need_context_update) continue;
    // Must come before the parameters are copied, since the old codec id in the context is what
    // reveals the change. A parser for the former codec cannot go on with the new one.
    if (ds->parser && ds->analysis_ctx->codec_id != st->params->codec_id) fmt_close_parser(st);
    int ret = codec_params_to_context(ds->analysis_ctx, st->params);
    // On failure this stream and the ones after it keep their update mark, so a later call tries
    // them again.
    if (ret < 0) return ret;
    ds->codec_desc = codec_desc_get(st->params->codec_id);
    ds->need_context_update = 0;
  }
  return 0;
}

// Adds one packet to the stream's probe buffer and decides whether to probe now. A null pkt means
// stop waiting: the packet budget drops to zero and whatever was collected is judged for the last
// time. Streams with request_probe at or below zero are left alone.
int fmt_probe_stream_codec(AVFormatContext *s, AVStream *st, const AVPacket *pkt) noexcept {
  FormatContextState *si = fmt_state(s);
  DemuxStreamState *ds = fmt_stream_state(st);
  if (ds->request_probe <= 0) return 0;
  ProbeData *pd = &ds->stream_probe;
  log_message(s, LOG_DEBUG, "probing stream %d pp:%d\n", st->stream_index, ds->probe_packets_left);
  --ds->probe_packets_left;
  bool have_pkt = false;
  if (pkt && pkt->size > 0) {
    const int64_t new_size = static_cast<int64_t>(pd->buf_size) + pkt->size;
    uint8_t *grown = nullptr;
    // Computed in 64 bits and capped so that the size plus padding still fits an int. An oversized
    // or failed growth leaves have_pkt false, which ends probing just as a null packet does.
    if (new_size <= INT32_MAX - PROBE_PADDING_SIZE)
      grown = static_cast<uint8_t *>(mem_realloc(pd->buf, static_cast<size_t>(new_size) + PROBE_PADDING_SIZE));
    if (!grown) {
      log_message(s, LOG_WARNING, "Failed to reallocate probe buffer for stream %d\n", st->stream_index);
    } else {
      pd->buf = grown;
      std::memcpy(pd->buf + pd->buf_size, pkt->data, static_cast<size_t>(pkt->size));
      pd->buf_size += pkt->size;
      // The padding after the data is zeroed for the probe functions; the next packet overwrites
      // it, since buf_size does not count it.
      std::memset(pd->buf + pd->buf_size, 0, PROBE_PADDING_SIZE);
      have_pkt = true;
    }
  } else if (pkt) {
    have_pkt = true;  // an empty packet adds nothing but still counts
  }
  if (!have_pkt) {
    ds->probe_packets_left = 0;
    if (!pd->buf_size) log_message(s, LOG_WARNING, "nothing to probe for stream %d\n", st->stream_index);
  }
  const bool end = si->raw_packet_buffer_size >= s->probesize || ds->probe_packets_left <= 0;
  const int added = have_pkt && pkt ? pkt->size : 0;
  // Probing again for each packet would be costly, so it runs when the buffer size passes a power
  // of two. Growing from 3000 to 3500 bytes skips the probe, while 4000 to 4500 crosses 4096 and
  // runs it.
  if (end || floor_log2(pd->buf_size) != floor_log2(pd->buf_size - added)) {
    const int score = set_codec_from_probe_data(s, st, pd);
    // Before the end, a result is final only with a codec id and a score above the retry limit;
    // otherwise more data is collected. At the end probing stops either way, and -1 in
    // request_probe marks it as finished.
    if ((st->params->codec_id != CODEC_ID_NONE && score > PROBE_SCORE_STREAM_RETRY) || end) {
      pd->buf_size = 0;
      mem_free(pd->buf);
      pd->buf = nullptr;
      ds->request_probe = -1;
      if (st->params->codec_id != CODEC_ID_NONE)
        log_message(s, LOG_DEBUG, "probed stream %d\n", st->stream_index);
      else
        log_message(s, LOG_WARNING, "probed stream %d failed\n", st->stream_index);
    }
    force_codec_ids(s, st);
  }
  return 0;
}

// ---- Raw read --------------------------------------------------------------------------

int vx_read_packet(AVFormatContext *s, AVPacket *pkt) noexcept {
  FormatContextState *si = fmt_state(s);
  packet_unref(pkt);
  for (;;) {
    PacketListEntry *head = si->raw_packet_buffer.head;
    if (head) {
      AVStream *st = s->streams[head->pkt.stream_index];
      // Enough bytes are waiting, so the stream at the head is made to decide with what it has;
      // otherwise the queue could grow without limit.
      if (si->raw_packet_buffer_size >= s->probesize) {
        int err = fmt_probe_stream_codec(s, st, nullptr);
        if (err < 0) return err;
      }
      // Packets leave strictly from the head. One whose stream is still being probed holds back
      // all packets behind it, which preserves the file order across streams.
      if (fmt_stream_state(st)->request_probe <= 0) {
        (void)packet_list_get(&si->raw_packet_buffer, pkt);
        si->raw_packet_buffer_size -= pkt->size;
        if (si->raw_packet_buffer_size < 0) si->raw_packet_buffer_size = 0;
        return 0;
      }
    }

    int err = s->demuxer->op_read_packet ? s->demuxer->op_read_packet(s, pkt) : AVERR_EOF;
    if (err < 0) {
      packet_unref(pkt);
      if (err == AVERR_REDO) continue;
      // With nothing buffered the error goes straight to the caller. AVERR_AGAIN does too, because
      // more input may still come and probing should not be cut short.
      if (!head || err == AVERR_AGAIN) return err;
      // End probing so that the buffered packets drain before the error.
      for (uint32_t i = 0; i < s->stream_count; i++) {
        AVStream *st = s->streams[i];
        DemuxStreamState *ds = fmt_stream_state(st);
        if (ds->probe_packets_left || ds->request_probe > 0) {
          int perr = fmt_probe_stream_codec(s, st, nullptr);
          if (perr < 0) return perr;
        }
        FATAL_ASSERT(ds->request_probe <= 0);
      }
      // The error itself is not kept: the queue drains over the next calls, and once it is empty
      // the demuxer is read again and its new result is returned.
      continue;
    }
    if ((err = packet_make_refcounted(pkt)) < 0) {
      packet_unref(pkt);
      return err;
    }
    // Only our own encoder vouches for a frame record in a packet; bytes
    // read from outside never do, whatever the demuxer made of them.
    pkt->flags &= ~PACKET_FLAG_TRUSTED;
    if (pkt->flags & PACKET_FLAG_CORRUPT) {
      log_message(s, LOG_WARNING, "Packet corrupt (stream = %d, dts = %s)", pkt->stream_index,
                  timestamp_text_32(pkt->dts).text);
      if (s->flags & FMT_FLAG_DISCARD_CORRUPT) {
        log_message(s, LOG_WARNING, ", dropping it.\n");
        packet_unref(pkt);
        continue;
      }
      log_message(s, LOG_WARNING, ".\n");
    }
    // The index comes from the demuxer and is used to address s->streams right after, so a wrong
    // one stops the program here.
    FATAL_ASSERT(pkt->stream_index >= 0 && static_cast<uint32_t>(pkt->stream_index) < s->stream_count);
    AVStream *st = s->streams[pkt->stream_index];
    DemuxStreamState *ds = fmt_stream_state(st);

    if (update_wrap_reference(s, st, pkt) && ds->wrap_behavior == WRAP_SUB_OFFSET) {
      // Timestamps seen before the reference existed are wrapped too.
      if (!is_relative_ts(ds->first_dts)) ds->first_dts = fmt_wrap_timestamp(st, ds->first_dts);
      if (!is_relative_ts(st->start_time)) st->start_time = fmt_wrap_timestamp(st, st->start_time);
      if (!is_relative_ts(ds->cur_dts)) ds->cur_dts = fmt_wrap_timestamp(st, ds->cur_dts);
    }
    // Must follow update_wrap_reference, so that even the packet that set the reference is
    // corrected by it.
    pkt->dts = fmt_wrap_timestamp(st, pkt->dts);
    pkt->pts = fmt_wrap_timestamp(st, pkt->pts);

    force_codec_ids(s, st);

    if (s->use_wallclock_as_timestamps)
      pkt->dts = pkt->pts = scale_to_base(wallclock_us(), TIME_BASE_US, st->time_base);

    // The short path needs an empty queue as well as a stream that is not being probed; otherwise
    // this packet would overtake those already waiting.
    if (!head && ds->request_probe <= 0) return 0;

    if ((err = packet_list_put(&si->raw_packet_buffer, pkt, 0)) < 0) {
      packet_unref(pkt);
      return err;
    }
    // The queue entry now holds the packet, so the size count and the probe use the tail rather
    // than pkt.
    AVPacket *queued = &si->raw_packet_buffer.tail->pkt;
    si->raw_packet_buffer_size += queued->size;
    if ((err = fmt_probe_stream_codec(s, st, queued)) < 0) return err;
  }
}

// ---- Read with parsing ------------------------------------------------------------------

int read_frame_internal(AVFormatContext *s, AVPacket *pkt) noexcept {
  FormatContextState *si = fmt_state(s);
  int ret = 0;
  bool got_packet = false;

  while (!got_packet && !si->parse_queue.head) {
    ret = vx_read_packet(s, pkt);
    if (ret < 0) {
      // Not an end of input, so the parsers keep their partial frames for the next call.
      if (ret == AVERR_AGAIN) return ret;
      // End of input: the parsers' last frames go to the parse queue.
      for (uint32_t i = 0; i < s->stream_count; i++) {
        AVStream *st = s->streams[i];
        DemuxStreamState *ds = fmt_stream_state(st);
        if (ds->parser && ds->parse_mode) {
          int perr = parse_packet(s, pkt, st, 1);
          if (perr < 0) return perr;
        }
      }
      // ret still holds the error here. It is replaced below if flushing left a frame in the parse
      // queue, so the error surfaces after the last frame is gone.
      break;
    }
    ret = 0;
    AVStream *st = s->streams[pkt->stream_index];
    DemuxStreamState *ds = fmt_stream_state(st);
    st->event_flags |= STREAM_EVENT_NEW_PACKETS;

    if (ds->need_context_update) {
      // An open decoder is closed before its parameters are replaced, and found_decoder is cleared
      // so that a decoder can be looked up again.
      if (codec_is_open(ds->analysis_ctx)) {
        log_message(s, LOG_DEBUG, "Demuxer context update while decoder is open, closing and trying to re-open\n");
        codec_close(ds->analysis_ctx);
        ds->found_decoder = 0;
      }
      if (ds->parser && ds->analysis_ctx->codec_id != st->params->codec_id) fmt_close_parser(st);
      if ((ret = codec_params_to_context(ds->analysis_ctx, st->params)) < 0) {
        packet_unref(pkt);
        return ret;
      }
      ds->codec_desc = codec_desc_get(st->params->codec_id);
      ds->need_context_update = 0;
    }

    if (pkt->pts != AV_TS_UNSET && pkt->dts != AV_TS_UNSET && pkt->pts < pkt->dts)
      log_message(s, LOG_WARNING, "Invalid timestamps stream=%d, pts=%s, dts=%s, size=%d\n", pkt->stream_index,
                  timestamp_text_32(pkt->pts).text, timestamp_text_32(pkt->dts).text, pkt->size);
    if (s->debug & FMT_DEBUG_TS)
      log_message(s, LOG_DEBUG, "vx_read_packet stream=%d, pts=%s, dts=%s, size=%d, duration=%" PRId64 ", flags=%d\n",
                  pkt->stream_index, timestamp_text_32(pkt->pts).text, timestamp_text_32(pkt->dts).text, pkt->size,
                  pkt->duration, pkt->flags);

    if (ds->parse_mode && !ds->parser && !(s->flags & FMT_FLAG_NOPARSE)) fmt_init_parser(s, st);

    // Without a parser the packet itself is the frame: its timing is completed here and it is
    // returned directly, whatever the stream's discard level.
    if (!ds->parse_mode || !ds->parser) {
      fmt_compute_pkt_fields(s, st, nullptr, pkt, AV_TS_UNSET, AV_TS_UNSET);
      if ((s->demuxer->flags & FMT_GENERIC_INDEX) && (pkt->flags & PACKET_FLAG_KEY) && pkt->dts != AV_TS_UNSET) {
        fmt_trim_index(s, st->stream_index);
        (void)fmt_add_index_entry(st, pkt->pos, pkt->dts, 0, 0, INDEX_KEYFRAME);
      }
      got_packet = true;
    } else if (st->discard < DISCARD_ALL) {
      if ((ret = parse_packet(s, pkt, st, 0)) < 0) return ret;
      AVCodecContext *ac = ds->analysis_ctx;
      // What the parser learned from the bitstream is copied back, so params follow the analysis
      // context after each parsed packet.
      st->params->sample_rate = ac->sample_rate;
      st->params->bit_rate = ac->bit_rate;
      if (ac->ch_layout.count > 0) {
        AVSpeakerLayout copy{};
        // The copy is made before the old layout is released, so a failed copy leaves the stream's
        // layout intact.
        if (speaker_layout_copy(&copy, &ac->ch_layout) >= 0) {
          speaker_layout_release(&st->params->ch_layout);
          st->params->ch_layout = copy;
          st->params->channels = copy.count;
        }
      }
      st->params->codec_id = ac->codec_id;
    } else {
      packet_unref(pkt);
    }

    if (pkt->flags & PACKET_FLAG_KEY) ds->skip_to_keyframe = 0;
    // Packets are dropped until a key frame clears the mark. Clearing got_packet keeps the loop
    // reading, unless parsing has already put a frame in the queue.
    if (ds->skip_to_keyframe) {
      packet_unref(pkt);
      got_packet = false;
    }
  }

  if (!got_packet && si->parse_queue.head) ret = packet_list_get(&si->parse_queue, pkt);

  if (ret >= 0) {
    AVStream *st = s->streams[pkt->stream_index];
    DemuxStreamState *ds = fmt_stream_state(st);
    int64_t discard_padding = 0;
    const int sr = st->params->sample_rate;
    // Works out how many samples to cut from the packet's end. At 48000 Hz with a 1/48000 time
    // base, pts 47000, duration 1024 and first_discard_sample 47500, the packet ends at 48024 and
    // 524 samples are discarded. A packet wholly past that point loses its full duration and no
    // more.
    if (ds->first_discard_sample && pkt->pts != AV_TS_UNSET && sr > 0) {
      const int64_t pts = pkt->pts - (is_relative_ts(pkt->pts) ? RELATIVE_TS_BASE : 0);
      const int64_t sample = scale_to_base(pts, st->time_base, AVFraction{1, sr});
      const int64_t duration = scale_to_base(pkt->duration, st->time_base, AVFraction{1, sr});
      const int64_t end_sample = sample + duration;
      if (duration > 0 && end_sample >= ds->first_discard_sample && sample < ds->last_discard_sample) {
        discard_padding = end_sample - ds->first_discard_sample;
        if (discard_padding > duration) discard_padding = duration;
      }
    }
    // Time zero, absolute or relative, is the start of the stream, so the initial skip is armed
    // again whenever reading returns there.
    if (ds->start_skip_samples && (pkt->pts == 0 || pkt->pts == RELATIVE_TS_BASE))
      ds->skip_samples = ds->start_skip_samples;
    if (ds->skip_samples < 0) ds->skip_samples = 0;
    if (ds->skip_samples > 0 || discard_padding) {
      // The ten bytes are the samples to skip at the start, the samples to discard at the end,
      // both 32-bit little-endian, and two zero bytes.
      uint8_t *p = packet_new_side_data(pkt, PACKET_DATA_SKIP_SAMPLES, 10);
      if (p) {
        wl32(p, static_cast<uint32_t>(ds->skip_samples));
        wl32(p + 4, static_cast<uint32_t>(discard_padding));
        p[8] = p[9] = 0;
        log_message(s, LOG_DEBUG, "demuxer injecting skip %u / discard %u\n",
                    static_cast<unsigned>(ds->skip_samples), static_cast<unsigned>(discard_padding));
      }
      ds->skip_samples = 0;
    }
    if (ds->inject_global_side_data) {
      for (int32_t i = 0; i < st->side_data_count; i++) {
        const AVPacketSideData *src = &st->side_data[i];
        // Side data the packet already carries takes precedence over the stream-wide copy of the
        // same kind.
        if (packet_get_side_data(pkt, src->kind, nullptr)) continue;
        uint8_t *dst = packet_new_side_data(pkt, src->kind, static_cast<size_t>(src->size));
        if (!dst) {
          log_message(s, LOG_WARNING, "Could not inject global side data\n");
          break;
        }
        if (src->size) std::memcpy(dst, src->data, static_cast<size_t>(src->size));
      }
      // Cleared even if an allocation failed, so injection is attempted on one packet per request.
      ds->inject_global_side_data = 0;
    }
  }

  // Polls the demuxer's private "metadata" option for changes during reading. The option is
  // emptied after copying so that one change is reported once; if it cannot be read, the flag set
  // below ends the polling for this context.
  if (!si->metadata_option_absent) {
    AVStrDict *metadata = nullptr;
    if (s->priv && s->demuxer && s->demuxer->priv_class &&
        option_get_dict(s->priv, "metadata", 0, &metadata) >= 0) {
      if (metadata) {
        s->event_flags |= FMT_EVENT_METADATA_UPDATED;
        (void)strdict_copy(&s->metadata, metadata, 0);
        strdict_free(&metadata);
        (void)option_set_dict(s->priv, "metadata", nullptr, 0);
      }
    } else {
      si->metadata_option_absent = 1;
    }
  }

  if (ret >= 0 && (s->debug & FMT_DEBUG_TS))
    log_message(s, LOG_DEBUG,
                "read_frame_internal stream=%d, pts=%s, dts=%s, size=%d, duration=%" PRId64 ", flags=%d\n",
                pkt->stream_index, timestamp_text_32(pkt->pts).text, timestamp_text_32(pkt->dts).text, pkt->size,
                pkt->duration, pkt->flags);

  // An end caused by an I/O error reports the I/O error.
  if (ret == AVERR_EOF && s->io && s->io->io_error < 0 && s->io->io_error != AVERR_AGAIN) ret = s->io->io_error;
  return ret;
}

// ---- Public read --------------------------------------------------------------------------

namespace {

// With generated pts: packets wait in the buffer until a later packet of
// their stream (or the end of the input) tells their pts.
int read_with_generated_pts(AVFormatContext *s, FormatContextState *si, AVPacket *pkt) {
  bool eof = false;
  for (;;) {
    PacketListEntry *first = si->packet_buffer.head;
    if (first) {
      AVPacket *next_pkt = &first->pkt;
      if (next_pkt->dts != AV_TS_UNSET) {
        const int wrap_bits = s->streams[next_pkt->stream_index]->pts_wrap_bits;
        int64_t last_dts = next_pkt->dts;
        FATAL_ASSERT(wrap_bits <= 64);
        // A shift by 64 would be undefined, so 0 stands for a clock that does not wrap, and
        // compare_mod then compares plainly.
        const uint64_t mod = wrap_bits >= 64 ? 0 : (UINT64_C(1) << wrap_bits);
        auto compare_mod = [mod](int64_t a, int64_t b) -> int64_t {
          if (!mod) return a < b ? -1 : a > b ? 1 : 0;
          return wrap_distance(static_cast<uint64_t>(a), static_cast<uint64_t>(b), mod);
        };
        // Looks for the pts of the head packet among later packets of its stream. If the head has
        // dts 1 and is followed by dts 2 with pts 2, dts 3 with pts 3 and dts 4 with pts 7, the
        // two in the middle are passed over and the head gets pts 4.
        for (PacketListEntry *e = first; e && next_pkt->pts == AV_TS_UNSET; e = e->next) {
          if (e->pkt.stream_index != next_pkt->stream_index) continue;
          if (e->pkt.dts == AV_TS_UNSET) {
            last_dts = AV_TS_UNSET;  // a gap: the end-of-input rule no longer applies
            continue;
          }
          if (compare_mod(next_pkt->dts, e->pkt.dts) < 0) {
            // Not a B-frame: its dts is the pts of the frame before.
            if (compare_mod(e->pkt.pts, e->pkt.dts)) next_pkt->pts = e->pkt.dts;
            if (last_dts != AV_TS_UNSET) last_dts = e->pkt.dts;
          }
        }
        if (eof && next_pkt->pts == AV_TS_UNSET && last_dts != AV_TS_UNSET) {
          // At the end nothing follows: the last frame ends after its dts.
          next_pkt->pts = last_dts + next_pkt->duration;
        }
      }
      const AVStream *st = s->streams[next_pkt->stream_index];
      // The head waits only while a later packet could still supply its pts. It leaves at once if
      // the pts is known, the stream is discarded, there is no dts to compare, or the input has
      // ended.
      if (!(next_pkt->pts == AV_TS_UNSET && st->discard < DISCARD_ALL && next_pkt->dts != AV_TS_UNSET && !eof))
        return packet_list_get(&si->packet_buffer, pkt);
    }

    int ret = read_frame_internal(s, pkt);
    if (ret < 0) {
      // Buffered packets come out before an error is reported. eof lives for one call; a later
      // call reads again, meets the error again and comes back here until the buffer is empty.
      if (si->packet_buffer.head && ret != AVERR_AGAIN) {
        eof = true;
        continue;
      }
      return ret;
    }
    if ((ret = packet_list_put(&si->packet_buffer, pkt, 0)) < 0) {
      packet_unref(pkt);
      return ret;
    }
  }
}

// What every packet gets on its way out: a key frame joins the generic
// index, and relative timestamps become absolute.
int finish_packet(AVFormatContext *s, AVPacket *pkt, int ret) {
  AVStream *st = s->streams[pkt->stream_index];
  // Runs before the relative base is removed below, so the index receives the dts in the form the
  // packet has inside the reader.
  if ((s->demuxer->flags & FMT_GENERIC_INDEX) && (pkt->flags & PACKET_FLAG_KEY)) {
    fmt_trim_index(s, st->stream_index);
    (void)fmt_add_index_entry(st, pkt->pos, pkt->dts, 0, 0, INDEX_KEYFRAME);
  }
  if (is_relative_ts(pkt->dts)) pkt->dts -= RELATIVE_TS_BASE;
  if (is_relative_ts(pkt->pts)) pkt->pts -= RELATIVE_TS_BASE;
  return ret;
}

}  // namespace

// Packets already in packet_buffer are handed out before new ones are read, even without pts
// generation. Both paths end in finish_packet, so buffered packets must keep their relative
// timestamps until then. On failure pkt is not finished, as its stream index may not be valid.
int fmt_read_frame(AVFormatContext *s, AVPacket *pkt) noexcept {
  FormatContextState *si = fmt_state(s);
  int ret;
  if (s->flags & FMT_FLAG_GENPTS)
    ret = read_with_generated_pts(s, si, pkt);
  else
    ret = si->packet_buffer.head ? packet_list_get(&si->packet_buffer, pkt) : read_frame_internal(s, pkt);
  if (ret < 0) return ret;
  return finish_packet(s, pkt, ret);
}
