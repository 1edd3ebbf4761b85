// Timestamp completion of demuxed packets: frame durations, dts order
// checks, wrap fixes between pts and dts, interpolation of missing values,
// the reorder buffer, rebasing of relative timestamps and the back-fill of
// durations into buffered packets.
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "codec/codec.h"
#include "codec/codec_desc.h"
#include "codec/parser.h"
#include "format/demux.h"
#include "util/frame.h"
#include "util/log.h"

// Completes one packet at a time: a missing or doubtful duration, pts and dts are derived from the
// packet, the parser state and what the stream's earlier packets left behind. Until a real dts
// arrives, a stream runs on a relative clock based at RELATIVE_TS_BASE, with cur_dts as its
// current position. The first real dts fixes the offset, and packets still buffered are then
// shifted, while a duration learned late is written back into them. Packets of a stream must pass
// through in demux order, because the clock, the last anchor frame, the reorder buffer and the
// error scores carry over between calls.
void fmt_compute_pkt_fields(AVFormatContext *s, AVStream *st, AVParserState *pc, AVPacket *pkt, int64_t next_dts,
                            int64_t next_pts) noexcept;

namespace {

// Picks the dts strategy: true permits interpolation from durations, false uses the learned choice
// between reorder slots.
bool is_onein_oneout(const AVStream *st) {
  return st->params->codec_id != CODEC_ID_H264 && st->params->codec_id != CODEC_ID_HEVC;
}

int64_t sat_add64(int64_t a, int64_t b) {
  int64_t r;
  // Addition overflows only when both operands have the same sign, so the sign of b tells which
  // limit was crossed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// Samples in one packet of bytes bytes, 0 when unknown.
int audio_frame_samples(AVCodecID id, int channels, int frame_size, int bytes) {
  // With 16 bits, 2 channels and 4608 bytes this gives 36864 / 32 = 1152 samples. A trailing
  // partial sample is dropped, and a count above INT32_MAX is reported as unknown.
  const int bps = codec_exact_bits_per_sample(id);
  if (bps > 0 && channels > 0 && bytes > 0) {
    const int64_t bits = static_cast<int64_t>(bytes) * 8;
    const int64_t per = static_cast<int64_t>(bps) * channels;
    const int64_t n = bits / per;
    return n > INT32_MAX ? 0 : static_cast<int>(n);
  }
  if (frame_size > 1 && bytes > 0) return frame_size;
  return 0;
}

FormatContextState *state_of(AVFormatContext *s) { return fmt_state(s); }

// The two lists are walked as one sequence, packet_buffer before parse_queue.
PacketListEntry *first_buffered(FormatContextState *si) {
  return si->packet_buffer.head ? si->packet_buffer.head : si->parse_queue.head;
}

// At the tail of packet_buffer the walk crosses into parse_queue; at the end of parse_queue it
// stops.
PacketListEntry *next_buffered(FormatContextState *si, PacketListEntry *e) {
  if (e->next) return e->next;
  if (e == si->packet_buffer.tail) return si->parse_queue.head;
  return nullptr;
}

// Expects pts_buffer in ascending order. A dts that is already set is returned unchanged and, for
// H.264 and HEVC, also trains the per-slot error scores. A missing dts is taken from the slot with
// the lowest average error, or from slot 0 when no slot has a score.
int64_t select_from_pts_buffer(AVStream *st, const int64_t *pts_buffer, int64_t dts) {
  DemuxStreamState *ds = fmt_stream_state(st);
  if (!is_onein_oneout(st)) {
    int delay = ds->analysis_ctx->has_b_frames;
    if (delay > MAX_REORDER_DELAY) delay = MAX_REORDER_DELAY;
    if (dts == AV_TS_UNSET) {
      uint64_t best_score = UINT64_MAX;
      for (int i = 0; i < delay; i++) {
        if (ds->reorder_error_count[i]) {
          const uint64_t score = ds->reorder_error[i] / ds->reorder_error_count[i];
          if (score < best_score) {
            best_score = score;
            dts = pts_buffer[i];
          }
        }
      }
    } else {
      for (int i = 0; i < delay; i++) {
        if (pts_buffer[i] == AV_TS_UNSET) continue;
        // The subtraction is unsigned so that the distance between two far apart timestamps cannot
        // overflow.
        const uint64_t absdiff = pts_buffer[i] > dts ? static_cast<uint64_t>(pts_buffer[i]) - static_cast<uint64_t>(dts)
                                                     : static_cast<uint64_t>(dts) - static_cast<uint64_t>(pts_buffer[i]);
        uint64_t diff = absdiff + ds->reorder_error[i];
        if (diff < ds->reorder_error[i]) diff = UINT64_MAX;  // saturate
        ds->reorder_error[i] = diff;
        ds->reorder_error_count[i]++;
        // Halving sum and count together roughly keeps the average but gives later distances more
        // weight; a count of 251 becomes 125.
        if (ds->reorder_error_count[i] > 250) {
          ds->reorder_error[i] >>= 1;
          ds->reorder_error_count[i] >>= 1;
        }
      }
    }
  }
  if (dts == AV_TS_UNSET) dts = pts_buffer[0];
  return dts;
}

// Ties the relative clock to real time at the first real dts. If cur_dts is 3000 past the base and
// dts is 10000, first_dts becomes 7000, and a buffered packet at base + 1000 moves to 8000.
void update_initial_timestamps(AVFormatContext *s, int stream_index, int64_t dts, int64_t pts, AVPacket *pkt) {
  FormatContextState *si = state_of(s);
  AVStream *st = s->streams[stream_index];
  DemuxStreamState *ds = fmt_stream_state(st);
  // Runs once per stream, since a set first_dts ends it. The range checks keep the subtraction
  // below from overflowing and first_dts from falling under INT32_MIN.
  if (ds->first_dts != AV_TS_UNSET || dts == AV_TS_UNSET || ds->cur_dts == AV_TS_UNSET ||
      ds->cur_dts < INT32_MIN + RELATIVE_TS_BASE || dts < INT32_MIN + (ds->cur_dts - RELATIVE_TS_BASE) ||
      is_relative_ts(dts))
    return;

  ds->first_dts = dts - (ds->cur_dts - RELATIVE_TS_BASE);
  ds->cur_dts = dts;
  // Computed modulo 2^64, so a negative shift works without signed overflow.
  const uint64_t shift = static_cast<uint64_t>(ds->first_dts) - static_cast<uint64_t>(RELATIVE_TS_BASE);
  if (is_relative_ts(pts)) pts = static_cast<int64_t>(static_cast<uint64_t>(pts) + shift);

  const int sr = st->params->sample_rate;
  for (PacketListEntry *e = first_buffered(si); e; e = next_buffered(si, e)) {
    if (e->pkt.stream_index != stream_index) continue;
    if (is_relative_ts(e->pkt.pts)) e->pkt.pts = static_cast<int64_t>(static_cast<uint64_t>(e->pkt.pts) + shift);
    if (is_relative_ts(e->pkt.dts)) e->pkt.dts = static_cast<int64_t>(static_cast<uint64_t>(e->pkt.dts) + shift);
    // The first buffered packet of the stream with a pts sets the start. For audio the start moves
    // past the samples to be skipped: 1024 samples at 48000 Hz are about 21 ticks of 1/1000.
    if (st->start_time == AV_TS_UNSET && e->pkt.pts != AV_TS_UNSET) {
      st->start_time = e->pkt.pts;
      if (st->params->kind == MEDIA_KIND_AUDIO && sr > 0)
        st->start_time = sat_add64(st->start_time, scale_to_base(ds->skip_samples, AVFraction{1, sr}, st->time_base));
    }
  }
  // Must follow the shift, because dts values are chosen from the pts values just rebased.
  if (fmt_has_decode_delay_been_guessed(st)) fmt_update_dts_from_pts(s, stream_index, first_buffered(si));

  // No buffered packet supplied a start, so the current pts is used, which may itself be unset. A
  // discarded packet sets the start only for audio.
  if (st->start_time == AV_TS_UNSET) {
    if (st->params->kind == MEDIA_KIND_AUDIO || !(pkt->flags & PACKET_FLAG_DISCARD)) st->start_time = pts;
    if (st->params->kind == MEDIA_KIND_AUDIO && sr > 0 && st->start_time != AV_TS_UNSET)
      st->start_time = sat_add64(st->start_time, scale_to_base(ds->skip_samples, AVFraction{1, sr}, st->time_base));
  }
}

// Gives buffered packets without timing a dts and the duration just learned. Counting starts at
// the base while the clock has not moved, or far enough before first_dts to make room for the
// untimed packets at the front.
void update_initial_durations(AVFormatContext *s, AVStream *st, int stream_index, int64_t duration) {
  FormatContextState *si = state_of(s);
  DemuxStreamState *ds = fmt_stream_state(st);
  PacketListEntry *e = first_buffered(si);
  int64_t cur_dts = RELATIVE_TS_BASE;

  if (ds->first_dts != AV_TS_UNSET) {
    if (ds->initial_durations_done) return;
    // Set before the queue is checked, so a mismatch below is not retried with a later packet.
    ds->initial_durations_done = 1;
    cur_dts = ds->first_dts;
    for (; e; e = next_buffered(si, e)) {
      if (e->pkt.stream_index != stream_index) continue;
      // Steps back one duration per packet with no timing at all. With first_dts 9000, duration
      // 3000 and two such packets, cur_dts becomes 3000 and they later receive 3000 and 6000.
      if (e->pkt.pts != e->pkt.dts || e->pkt.dts != AV_TS_UNSET || e->pkt.duration) break;
      cur_dts -= duration;
    }
    // Counting back is valid only if the packet that stopped the loop is the one first_dts belongs
    // to.
    if (e && e->pkt.dts != ds->first_dts) {
      log_message(s, LOG_DEBUG, "first_dts %s not matching first dts %s (pts %s, duration %" PRId64 ") in the queue\n",
                  timestamp_text_32(ds->first_dts).text, timestamp_text_32(e->pkt.dts).text,
                  timestamp_text_32(e->pkt.pts).text, e->pkt.duration);
      return;
    }
    if (!e) {
      log_message(s, LOG_DEBUG, "first_dts %s but no packet with dts in the queue\n",
                  timestamp_text_32(ds->first_dts).text);
      return;
    }
    e = first_buffered(si);
    ds->first_dts = cur_dts;
  } else if (ds->cur_dts != RELATIVE_TS_BASE) {
    return;
  }

  for (; e; e = next_buffered(si, e)) {
    if (e->pkt.stream_index != stream_index) continue;
    int64_t sum;
    const bool no_overflow = !__builtin_add_overflow(cur_dts, duration, &sum);
    // Only packets without a duration whose dts is unset or a starting value are filled. The first
    // other packet of the stream ends the pass, as does a sum that would overflow.
    if ((e->pkt.pts == e->pkt.dts || e->pkt.pts == AV_TS_UNSET) &&
        (e->pkt.dts == AV_TS_UNSET || e->pkt.dts == ds->first_dts || e->pkt.dts == RELATIVE_TS_BASE) &&
        !e->pkt.duration && no_overflow) {
      e->pkt.dts = cur_dts;
      // With reordering, pts may differ from dts, so it is not filled in.
      if (!ds->analysis_ctx->has_b_frames) e->pkt.pts = cur_dts;
      e->pkt.duration = duration;
    } else {
      break;
    }
    cur_dts = e->pkt.dts + e->pkt.duration;
  }
  // The clock moves to the end of the queue only if the pass was not cut short; three packets of
  // 40 from the base leave it at base + 120.
  if (!e) ds->cur_dts = cur_dts;
}

// Uses the cached descriptor only if it matches the codec id; an unknown codec counts as not
// intra-only.
bool is_intra_only(const DemuxStreamState *ds, AVCodecID id) {
  const AVCodecDesc *d = ds->codec_desc && ds->codec_desc->id == id ? ds->codec_desc : codec_desc_get(id);
  return d && (d->props & CODEC_PROP_INTRA_ONLY);
}

}  // namespace

// Tells whether has_b_frames is settled enough to choose dts from it. Only H.264 has to wait:
// until the declared depth equals a nonzero delay, or until 7, 18 or 20 frames are decoded for
// delays up to 2, of 3, or above.
bool fmt_has_decode_delay_been_guessed(const AVStream *st) noexcept {
  if (st->params->codec_id != CODEC_ID_H264) return true;
  const DemuxStreamState *ds = fmt_stream_state(st);
  if (!ds->info) return true;  // after the analysis no more frames are decoded
  const int delay = ds->analysis_ctx->has_b_frames;
  if (delay && ds->declared_reorder_depth == delay) return true;
  if (delay < 3) return ds->decoded_frames >= 7;
  if (delay < 4) return ds->decoded_frames >= 18;
  return ds->decoded_frames >= 20;
}

// Replays the reordering from e onward in a local buffer, leaving the stream's own buffer alone,
// though the error scores are still updated. A delay above MAX_REORDER_DELAY changes nothing.
void fmt_update_dts_from_pts(AVFormatContext *s, int stream_index, PacketListEntry *e) noexcept {
  FormatContextState *si = state_of(s);
  AVStream *st = s->streams[stream_index];
  const int delay = fmt_stream_state(st)->analysis_ctx->has_b_frames;
  int64_t pts_buffer[MAX_REORDER_DELAY + 1];
  for (auto &p : pts_buffer) p = AV_TS_UNSET;
  for (; e; e = next_buffered(si, e)) {
    if (e->pkt.stream_index != stream_index) continue;
    if (e->pkt.pts != AV_TS_UNSET && delay <= MAX_REORDER_DELAY) {
      pts_buffer[0] = e->pkt.pts;
      for (int i = 0; i < delay && pts_buffer[i] > pts_buffer[i + 1]; i++) {
        const int64_t t = pts_buffer[i];
        pts_buffer[i] = pts_buffer[i + 1];
        pts_buffer[i + 1] = t;
      }
      e->pkt.dts = select_from_pts_buffer(st, pts_buffer, e->pkt.dts);
    }
  }
}

// Returns the duration in seconds as a fraction, 0/0 when unknown.
void compute_frame_duration(AVFormatContext *s, int32_t *pnum, int32_t *pden, AVStream *st, AVParserState *pc,
                            const AVPacket *pkt) noexcept {
  DemuxStreamState *ds = fmt_stream_state(st);
  const AVCodecContext *ac = ds->analysis_ctx;
  const AVFraction rate = ac->framerate;
  *pnum = *pden = 0;
  (void)s;
  switch (st->params->kind) {
    case MEDIA_KIND_VIDEO:
      // The stream's frame rate wins unless a parser is present and the codec has its own rate.
      // Next, a time base coarser than 1/1000 is taken as one frame: 1/25 qualifies, 1/90000 does
      // not.
      if (st->real_frame_rate.numerator > 0 && st->real_frame_rate.denominator > 0 && (!pc || rate.numerator <= 0)) {
        *pnum = st->real_frame_rate.denominator;
        *pden = st->real_frame_rate.numerator;
      } else if (static_cast<int64_t>(st->time_base.numerator) * 1000 > st->time_base.denominator) {
        *pnum = st->time_base.numerator;
        *pden = st->time_base.denominator;
      } else if (rate.numerator > 0 && rate.denominator > 0 &&
                 static_cast<int64_t>(rate.denominator) * 1000 > rate.numerator) {
        // A rate of 50/1 with 2 ticks per frame gives 1/100 s; repeat_pict 1 then doubles it to
        // 1/50 s.
        const int ticks = ac->ticks_per_frame > 0 ? ac->ticks_per_frame : 1;
        fraction_reduce(pnum, pden, rate.denominator, static_cast<int64_t>(rate.numerator) * ticks, INT32_MAX);
        if (pc && pc->repeat_pict > 0)
          fraction_reduce(pnum, pden, static_cast<int64_t>(*pnum) * (1 + pc->repeat_pict), *pden, INT32_MAX);
        // Codecs that may be interlaced need a parser to know the duration.
        if (ac->ticks_per_frame > 1 && !pc) *pnum = *pden = 0;
      }
      break;
    case MEDIA_KIND_AUDIO: {
      int frame_size, sample_rate;
      // Stream parameters stand in until the analysis context is initialised.
      if (ds->analysis_ctx_inited) {
        frame_size = audio_frame_samples(ac->codec_id, ac->ch_layout.count, ac->frame_size, pkt->size);
        sample_rate = ac->sample_rate;
      } else {
        frame_size =
            audio_frame_samples(st->params->codec_id, st->params->ch_layout.count, st->params->frame_size, pkt->size);
        sample_rate = st->params->sample_rate;
      }
      if (frame_size <= 0 || sample_rate <= 0) break;
      *pnum = frame_size;
      *pden = sample_rate;
      break;
    }
    default: break;
  }
}

// The order of steps matters: doubtful dts values are dropped and wraps undone before the duration
// and interpolation build on them, and the reorder buffer sees the final pts.
void fmt_compute_pkt_fields(AVFormatContext *s, AVStream *st, AVParserState *pc, AVPacket *pkt, int64_t next_dts,
                            int64_t next_pts) noexcept {
  FormatContextState *si = state_of(s);
  DemuxStreamState *ds = fmt_stream_state(st);
  AVCodecContext *ac = ds->analysis_ctx;
  const bool onein_oneout = is_onein_oneout(st);

  if (s->flags & FMT_FLAG_NOFILLIN) return;

  if (st->params->kind == MEDIA_KIND_VIDEO && pkt->dts != AV_TS_UNSET) {
    // Only packets with equal pts and dts are counted, since there the dts may be a mere copy of
    // the pts.
    if (pkt->dts == pkt->pts && ds->order_check_dts != AV_TS_UNSET) {
      if (ds->order_check_dts <= pkt->dts) {
        ds->dts_in_order_count++;
      } else {
        log_message(s, ds->dts_order_warned ? LOG_DEBUG : LOG_WARNING, "DTS %" PRIi64 " < %" PRIi64 " out of order\n",
                    pkt->dts, ds->order_check_dts);
        ds->dts_order_warned = 1;
        ds->dts_out_of_order_count++;
      }
      if (ds->dts_in_order_count + ds->dts_out_of_order_count > 250) {
        ds->dts_in_order_count >>= 1;
        ds->dts_out_of_order_count >>= 1;
      }
    }
    ds->order_check_dts = pkt->dts;
    // One out of order dts needs at least eight in order ones to outweigh it; below that, a dts
    // equal to pts is discarded and derived again. order_check_dts already holds the original
    // value.
    if (ds->dts_in_order_count < 8 * ds->dts_out_of_order_count && pkt->dts == pkt->pts) pkt->dts = AV_TS_UNSET;
  }

  // The dts is kept when there is no pts, so the packet does not lose its only timestamp.
  if ((s->flags & FMT_FLAG_IGNDTS) && pkt->pts != AV_TS_UNSET) pkt->dts = AV_TS_UNSET;

  // Has to precede the reading of delay, so that this very packet is handled as reordered.
  if (pc && pc->pict_type == PICTURE_TYPE_B && !ac->has_b_frames) ac->has_b_frames = 1;

  const int delay = ac->has_b_frames;
  bool presentation_delayed = delay > 0 && pc && pc->pict_type != PICTURE_TYPE_B;

  const int bits = st->pts_wrap_bits;
  // A dts more than half the wrap range above pts means only one of them has wrapped. With 8 bits,
  // pts 5 and dts 250, dts becomes -6 if cur_dts is relative or below 122; otherwise pts becomes
  // 261.
  if (pkt->pts != AV_TS_UNSET && pkt->dts != AV_TS_UNSET && bits > 0 && bits < 63 &&
      pkt->dts > INT64_MIN + (INT64_C(1) << bits) && pkt->dts - (INT64_C(1) << (bits - 1)) > pkt->pts) {
    if (is_relative_ts(ds->cur_dts) || pkt->dts - (INT64_C(1) << (bits - 1)) > ds->cur_dts)
      pkt->dts -= INT64_C(1) << bits;
    else if (pkt->pts <= INT64_MAX - (INT64_C(1) << bits))
      pkt->pts += INT64_C(1) << bits;
  }

  // B-frame delay 1 with pts == dts on a non-B frame cannot be right.
  if (delay == 1 && pkt->dts == pkt->pts && pkt->dts != AV_TS_UNSET && presentation_delayed) {
    log_message(s, LOG_DEBUG, "invalid dts/pts combination %" PRIi64 "\n", pkt->dts);
    // Clearing the dts lets the interpolation below supply it from the previous anchor; the
    // demuxers named here keep the equal pair.
    if (std::strcmp(s->demuxer->name, "mov,mp4,m4a,3gp,3g2,mj2") != 0 && std::strcmp(s->demuxer->name, "flv") != 0)
      pkt->dts = AV_TS_UNSET;
  }

  // The duration as inc units of inc_tb.
  AVFraction inc_tb = st->time_base;
  int64_t inc = pkt->duration;
  if (pkt->duration <= 0) {
    int32_t num = 0, den = 0;
    compute_frame_duration(s, &num, &den, st, pc, pkt);
    if (den && num) {
      inc_tb = AVFraction{num, den};
      inc = 1;
      // Rounded down: a 1/30 s frame in a 1/1000 time base gets 33. The exact fraction stays in
      // inc_tb for advancing the clock.
      pkt->duration = scale_value_rnd(1, static_cast<int64_t>(num) * st->time_base.denominator,
                                      static_cast<int64_t>(den) * st->time_base.numerator, ROUND_FLOOR);
      if (pkt->duration == AV_TS_UNSET) pkt->duration = 0;
    }
  }

  if (pkt->duration > 0 && (si->packet_buffer.head || si->parse_queue.head))
    update_initial_durations(s, st, pkt->stream_index, pkt->duration);

  if (pc && ds->parse_mode == PARSE_TIMESTAMPS && pkt->size) {
    // Moves the timestamps in proportion to the byte position: offset 500 in a 2000 byte packet of
    // duration 40 adds 10.
    const int64_t offset = scale_value(pc->packet_offset, pkt->duration, pkt->size);
    if (offset != AV_TS_UNSET) {
      if (pkt->pts != AV_TS_UNSET) pkt->pts += offset;
      if (pkt->dts != AV_TS_UNSET) pkt->dts += offset;
    }
  }

  // A pts above the dts proves the delay even without a parser.
  if (pkt->dts != AV_TS_UNSET && pkt->pts != AV_TS_UNSET && pkt->pts > pkt->dts) presentation_delayed = true;

  if (s->debug & FMT_DEBUG_TS)
    log_message(s, LOG_DEBUG,
                "IN delayed:%d pts:%s, dts:%s cur_dts:%s st:%d pc:%p duration:%" PRId64 " delay:%d onein_oneout:%d\n",
                presentation_delayed, timestamp_text_32(pkt->pts).text, timestamp_text_32(pkt->dts).text,
                timestamp_text_32(ds->cur_dts).text, pkt->stream_index, static_cast<void *>(pc), pkt->duration, delay,
                onein_oneout);

  // Interpolation; H.264 and HEVC are left out because their delay is not
  // reliably known here.
  if ((delay == 0 || (delay == 1 && pc)) && onein_oneout) {
    if (presentation_delayed) {
      // An anchor frame is decoded when the previous anchor is shown: after an anchor with pts 0,
      // one with pts 120 gets dts 0.
      if (pkt->dts == AV_TS_UNSET) pkt->dts = ds->last_anchor_pts;
      // Must run before cur_dts is used as a fallback, as it may move cur_dts from relative to
      // real time.
      update_initial_timestamps(s, pkt->stream_index, pkt->dts, pkt->pts, pkt);
      if (pkt->dts == AV_TS_UNSET) pkt->dts = ds->cur_dts;
      // The dts advances by the duration of the frame being displayed,
      // that is the last I or P frame.
      if (ds->last_anchor_duration == 0 && static_cast<uint64_t>(pkt->duration) <= INT32_MAX)
        ds->last_anchor_duration = pkt->duration;
      if (pkt->dts != AV_TS_UNSET) ds->cur_dts = sat_add64(pkt->dts, ds->last_anchor_duration);
      // With dts 0, anchor duration 40, next_dts 40 and next_pts 80, the clock reaches 40 and the
      // missing pts becomes 40.
      if (pkt->dts != AV_TS_UNSET && pkt->pts == AV_TS_UNSET && ds->last_anchor_duration > 0 &&
          next_dts != AV_TS_UNSET && (ds->cur_dts - next_dts) <= 1 && next_dts != next_pts && next_pts != AV_TS_UNSET)
        pkt->pts = next_dts;
      if (static_cast<uint64_t>(pkt->duration) <= INT32_MAX) ds->last_anchor_duration = pkt->duration;
      ds->last_anchor_pts = pkt->pts;
    } else if (pkt->pts != AV_TS_UNSET || pkt->dts != AV_TS_UNSET || pkt->duration > 0) {
      // Presentation is not delayed: pts and dts are the same.
      if (pkt->pts == AV_TS_UNSET) pkt->pts = pkt->dts;
      // The pts is passed for both values because they coincide here; cur_dts is read only after a
      // possible rebase.
      update_initial_timestamps(s, pkt->stream_index, pkt->pts, pkt->pts, pkt);
      if (pkt->pts == AV_TS_UNSET) pkt->pts = ds->cur_dts;
      pkt->dts = pkt->pts;
      if (pkt->pts != AV_TS_UNSET && inc >= 0 && inc_tb.numerator >= 0)
        ds->cur_dts = advance_timestamp(st->time_base, pkt->pts, inc_tb, inc);
    }
  }

  if (pkt->pts != AV_TS_UNSET && delay <= MAX_REORDER_DELAY) {
    ds->pts_reorder_buf[0] = pkt->pts;
    // Slot 0, whose value was already offered as a dts, is overwritten and the new pts sorted in.
    // With delay 1 and 0, 120 held, pts 40, 80 and 240 leave 40, 80 and 120 in slot 0.
    for (int i = 0; i < delay && ds->pts_reorder_buf[i] > ds->pts_reorder_buf[i + 1]; i++) {
      const int64_t t = ds->pts_reorder_buf[i];
      ds->pts_reorder_buf[i] = ds->pts_reorder_buf[i + 1];
      ds->pts_reorder_buf[i + 1] = t;
    }
    if (fmt_has_decode_delay_been_guessed(st)) pkt->dts = select_from_pts_buffer(st, ds->pts_reorder_buf, pkt->dts);
  }

  // Skipped above for these codecs: the first packet sets the start here.
  if (!onein_oneout) update_initial_timestamps(s, pkt->stream_index, pkt->dts, pkt->pts, pkt);
  // Streams that skipped interpolation advance their clock here; a lower dts never pulls it back.
  if (pkt->dts > ds->cur_dts) ds->cur_dts = pkt->dts;

  if (s->debug & FMT_DEBUG_TS)
    log_message(s, LOG_DEBUG, "OUTdelayed:%d/%d pts:%s, dts:%s cur_dts:%s st:%d (%d)\n", presentation_delayed, delay,
                timestamp_text_32(pkt->pts).text, timestamp_text_32(pkt->dts).text,
                timestamp_text_32(ds->cur_dts).text, st->stream_index, st->stream_id);

  // Packets of these streams do not depend on earlier ones, so each can serve as a key packet.
  if (st->params->kind == MEDIA_KIND_DATA || is_intra_only(ds, st->params->codec_id)) pkt->flags |= PACKET_FLAG_KEY;
}
