// Clock references and timestamps: PCR extraction, subtitle timestamps
// tied to the programs' PCR, and the timestamp search used for seeking.
#include "format/demux.h"
#include "format/io/ioctx.h"
#include "format/mpegts/ts_internal.h"
#include "util/log.h"

namespace {

// Teletext may run ahead of the PCR by this much (about 140 ms).
constexpr int64_t kTeletextLead = 12654;
// A DVB subtitle further ahead of the PCR than 10 s is not trusted.
constexpr int64_t kSubtitleMaxLead = 900000;

// When a program has several video streams the last one listed wins; without one the result is
// null. Indexes beyond the stream array are skipped.
AVStream *last_video_stream(AVFormatContext *s, const AVProgram *program) noexcept {
  AVStream *found = nullptr;
  for (uint32_t i = 0; i < program->stream_index_count; i++) {
    const uint32_t idx = program->stream_indexes[i];
    if (idx < s->stream_count && s->streams[idx]->params->kind == MEDIA_KIND_VIDEO) found = s->streams[idx];
  }
  return found;
}

}  // namespace

int64_t ts_packet_pcr(const uint8_t *p) noexcept {
  // The adaptation field must be present, hold at least 7 bytes (one of flags, six of PCR) and
  // have its PCR flag set. -1 means no PCR.
  if (!(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10)) return -1;
  const int64_t base = int64_t{p[6]} << 25 | int64_t{p[7]} << 17 | int64_t{p[8]} << 9 | int64_t{p[9]} << 1 | p[10] >> 7;
  const int64_t ext = (p[10] & 1) << 8 | p[11];
  // The 33-bit base counts at 90 kHz and the extension at 27 MHz, so base 90000 with extension 150
  // gives 27000150.
  return base * 300 + ext;
}

void ts_fix_subtitle_timestamps(TsDemuxState *ts, TsPesState *pes) noexcept {
  AVFormatContext *s = ts->ctx;
  AVStream *st = pes->st;
  const AVCodecID codec = st->params->codec_id;
  const bool teletext = codec == CODEC_ID_DVB_TELETEXT;
  if (!teletext && codec != CODEC_ID_DVB_SUBTITLE) return;
  bool found = false;
  // Programs carrying the stream are tried in turn until one has a usable clock.
  for (AVProgram *program = nullptr; !found && (program = ts_next_program_of_stream(s, program, st->stream_index));) {
    if (program->discard == DISCARD_ALL || program->pcr_pid < 0 || program->pcr_pid >= TS_PID_COUNT) continue;
    TsFilter *f = ts->pids[program->pcr_pid];
    if (!f) continue;
    AVStream *ref = nullptr;
    if (f->type == TS_FILTER_PES) ref = f->pes->st;
    else if (f->type == TS_FILTER_PCR) ref = last_video_stream(s, program);
    // A last_pcr of -1 means no clock has arrived for this program, so the next one is tried.
    if (f->last_pcr == -1 || f->discard) continue;
    // Dividing by 300 brings the 27 MHz clock to the 90 kHz units of the PES timestamps.
    const int64_t pcr = f->last_pcr / 300;
    if (ref) {
      // Sharing the reference stream's wrap settings makes the subtitle timestamps unwrap in step
      // with it.
      fmt_stream_state(st)->wrap_reference = fmt_stream_state(ref)->wrap_reference;
      fmt_stream_state(st)->wrap_behavior = fmt_stream_state(ref)->wrap_behavior;
    }
    if (pes->dts == AV_TS_UNSET || pes->dts < pcr) {
      pes->pts = pes->dts = pcr;
    } else if (teletext && pes->dts > pcr + kTeletextLead) {
      pes->pts = pes->dts = pcr + kTeletextLead;
    } else if (!teletext && pes->dts > pcr + kSubtitleMaxLead) {
      // Past the limit the subtitle is placed just ahead of the clock, not at the 10 s limit
      // itself.
      pes->pts = pes->dts = pcr + kTeletextLead;
    }
    found = true;
  }
  // Only teletext loses its timestamps when no clock is known; DVB subtitles keep what the packet
  // carried.
  if (!found && teletext) {
    log_message(s, LOG_VERBOSE,
                "Forcing DTS/PTS to be unset for a non-trustworthy PES packet for PID %d as PCR hasn't been received "
                "yet.\n",
                pes->pid);
    pes->pts = pes->dts = AV_TS_UNSET;
  }
}

int64_t ts_read_timestamp(AVFormatContext *s, int stream_index, int64_t *ppos, int64_t pos_limit) noexcept {
  auto *ts = static_cast<TsDemuxState *>(s->priv);
  const int64_t size = ts->raw_packet_size;
  const int64_t phase = ts->pos47_full % size;
  int64_t pos = *ppos - phase;
  // Rounds up to the next packet boundary, which lies at phase modulo size. With size 188, phase
  // 10 and *ppos 400, pos is 390, rounds to 3 packets and becomes 574. The negative branch also
  // rounds up, so -5 becomes 0 and the search starts at phase.
  pos = (pos >= 0 ? (pos + size - 1) / size : -(-pos / size)) * size + phase;
  (void)fmt_flush(s);
  if (ioctx_seek(s->io, pos, SEEK_SET) < 0) return AV_TS_UNSET;
  PacketPtr pkt(packet_alloc());
  if (!pkt) return AV_TS_UNSET;
  while (pos < pos_limit) {
    if (fmt_read_frame(s, pkt.get()) < 0) return AV_TS_UNSET;
    if (pkt->dts != AV_TS_UNSET && pkt->pos >= 0) {
      AVStream *st = s->streams[pkt->stream_index];
      // Timestamps met on the way are indexed for all streams, not just the one asked for.
      fmt_trim_index(s, pkt->stream_index);
      (void)fmt_add_index_entry(st, pkt->pos, pkt->dts, 0, 0, INDEX_KEYFRAME);
      // A packet from before the requested position is passed over, so *ppos never moves
      // backwards.
      if (pkt->stream_index == stream_index && pkt->pos >= *ppos) {
        *ppos = pkt->pos;
        return pkt->dts;
      }
    }
    pos = pkt->pos;
    packet_unref(pkt.get());
  }
  return AV_TS_UNSET;
}
