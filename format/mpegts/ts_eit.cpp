// Sections handed out as data packets: the event information table (on
// its own "epg" stream) and SCTE-35 splice information.
#include <cstring>

#include "format/demux.h"
#include "format/mpegts/ts_internal.h"
#include "util/log.h"

namespace {

// The section is copied: a section starting later in the same transport
// packet reuses the section buffer before the packet leaves the demuxer.
void hand_out_section(TsDemuxState *ts, AVStream *st, const uint8_t *section, int32_t length) noexcept {
  AVPacket *pkt = ts->pkt;
  packet_unref(pkt);
  if (packet_new(pkt, length) < 0) return;
  std::memcpy(pkt->data, section, static_cast<size_t>(length));
  pkt->stream_index = st->stream_index;
  ts->stop_parse = 1;
}

}  // namespace

void ts_eit_callback(TsFilter *filter, const uint8_t *section, int32_t length) noexcept {
  auto *ts = static_cast<TsDemuxState *>(filter->section.opaque);
  AVFormatContext *s = ts->ctx;
  if (!ts->epg_stream) {
    AVStream *st = fmt_new_stream(s);
    if (!st) return;
    st->stream_id = TS_EIT_PID;
    st->params->kind = MEDIA_KIND_DATA;
    st->params->codec_id = CODEC_ID_EPG;
    ts->epg_stream = st;
  }
  if (ts->epg_stream->discard == DISCARD_ALL) return;
  const uint8_t *p = section;
  TsSectionHeader h;
  if (ts_parse_section_header(&h, &p, section + length) < 0) return;
  if (h.tid < TS_EIT_TID_FIRST || h.tid > TS_EIT_TID_LAST) return;
  log_message(s, LOG_TRACE, "EIT: tid received = %.02x\n", h.tid);
  if (!h.current_next) return;
  if (ts_section_unchanged(&filter->section, &h)) return;
  if (h.id == 0xFFFF) {
    log_message(s, LOG_TRACE, "Scrambled EIT table received.\n");
    return;
  }
  if (!ts->pkt) return;
  hand_out_section(ts, ts->epg_stream, section, length);
}

void ts_scte35_callback(TsFilter *filter, const uint8_t *section, int32_t length) noexcept {
  auto *ts = static_cast<TsDemuxState *>(filter->section.opaque);
  AVFormatContext *s = ts->ctx;
  AVStream *st = ts_find_stream_by_id(s, filter->pid);
  if (!st || !ts->pkt) return;
  hand_out_section(ts, st, section, length);
  AVProgram *program = ts_next_program_of_stream(s, nullptr, st->stream_index);
  if (program && program->pcr_pid >= 0 && program->pcr_pid < TS_PID_COUNT && program->discard != DISCARD_ALL) {
    const TsFilter *pcr = ts->pids[program->pcr_pid];
    if (pcr && pcr->last_pcr != -1) ts->pkt->pts = ts->pkt->dts = pcr->last_pcr / 300;
  }
}
