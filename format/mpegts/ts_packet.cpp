// One transport packet at a time: PID dispatch, discarding, continuity and
// error flags, the PCR, then the payload to the PID's filter.
#include "format/demux.h"
#include "format/io/ioctx.h"
#include "format/io/url.h"
#include "format/mpegts/ts_internal.h"
#include "util/log.h"

namespace {

// A PID is skipped when every context program that lists it drops
// everything (and at least one does).
bool pid_discarded(TsDemuxState *ts, int32_t pid) noexcept {
  AVFormatContext *s = ts->ctx;
  // The PAT names the programs themselves, so its PID is kept whatever the programs discard.
  if (pid == TS_PAT_PID) return false;
  bool any_dropped = false;
  for (uint32_t i = 0; i < s->program_count; i++)
    if (s->programs[i]->discard == DISCARD_ALL) any_dropped = true;
  if (!any_dropped) return false;
  int used = 0, discarded = 0;
  // The table entry tells which PIDs a program holds, the context program with the same id tells
  // whether it is dropped. A PID shared by a dropped and a wanted program ends with used 1 and
  // discarded 1 and is kept, as is a PID no program lists (0 and 0).
  for (int32_t i = 0; i < ts->program_count; i++) {
    const TsProgram &prg = ts->programs[i];
    bool holds = false;
    for (int32_t j = 0; j < prg.pid_count && !holds; j++) holds = prg.pids[j] == pid;
    if (!holds) continue;
    for (uint32_t k = 0; k < s->program_count; k++) {
      if (s->programs[k]->id != prg.id) continue;
      if (s->programs[k]->discard == DISCARD_ALL) discarded++;
      else used++;
    }
  }
  return used == 0 && discarded > 0;
}

// Section and PCR filters carry no flags, and pes belongs to the PES type alone, so the type is
// tested first.
void mark_corrupt(TsFilter *f) noexcept {
  if (f->type == TS_FILTER_PES) f->pes->flags |= PACKET_FLAG_CORRUPT;
}

void check_headers_complete(TsDemuxState *ts) noexcept {
  AVFormatContext *s = ts->ctx;
  // With scan_all_pmts above 0 the flag is left standing here, and an empty program list does not
  // count as complete.
  if (!(s->ctx_flags & FMTCTX_NO_HEADER) || ts->scan_all_pmts > 0 || ts->program_count == 0) return;
  for (int32_t i = 0; i < ts->program_count; i++)
    if (!ts->programs[i].pmt_found) return;
  log_message(s, LOG_DEBUG, "All programs have pmt, headers found\n");
  s->ctx_flags &= ~FMTCTX_NO_HEADER;
}

// After a seek, assembly restarts at the next unit start and every table
// is parsed again.
void reset_filters(TsDemuxState *ts) noexcept {
  // Counting the filters met ends the walk at the last one instead of going through all 8192 PIDs.
  for (int32_t pid = 0, seen = 0; pid < TS_PID_COUNT && seen < ts->filter_count; pid++) {
    TsFilter *f = ts->pids[pid];
    if (!f) continue;
    seen++;
    if (f->type == TS_FILTER_PES) {
      ts_pes_reset(f->pes);
      // Set after the reset so that SKIP is the state that stays.
      f->pes->state = PES_STATE_SKIP;
    } else if (f->type == TS_FILTER_SECTION) {
      // No version matches -1, so a table repeated after the seek is not taken for unchanged.
      f->section.last_ver = -1;
    }
    // A negative counter switches off the continuity check for the first packet after the seek.
    f->last_cc = -1;
    f->last_pcr = -1;
  }
}

}  // namespace

AVStream *ts_find_stream_by_id(AVFormatContext *s, int32_t id) noexcept {
  for (uint32_t i = 0; i < s->stream_count; i++)
    if (s->streams[i]->stream_id == id) return s->streams[i];
  return nullptr;
}

// Works as an iterator: pass null for the first match, then the program returned before. A last
// that is not in the list gives null.
AVProgram *ts_next_program_of_stream(AVFormatContext *s, AVProgram *last, int32_t stream_index) noexcept {
  bool past_last = last == nullptr;
  for (uint32_t i = 0; i < s->program_count; i++) {
    AVProgram *p = s->programs[i];
    if (!past_last) {
      past_last = p == last;
      continue;
    }
    for (uint32_t j = 0; j < p->stream_index_count; j++)
      if (p->stream_indexes[j] == static_cast<uint32_t>(stream_index)) return p;
  }
  return nullptr;
}

int ts_handle_packet(TsDemuxState *ts, const uint8_t *p, int64_t pos) noexcept {
  AVFormatContext *s = ts->ctx;
  // Thirteen bits, so the index stays within pids: bytes 0x41 0x00 give PID 0x100 with unit_start
  // set.
  const int32_t pid = (p[1] & 0x1F) << 8 | p[2];
  const bool unit_start = p[1] & 0x40;
  TsFilter *f = ts->pids[pid];
  if (!f) {
    if (!ts->auto_guess || !unit_start) return 0;
    (void)ts_add_pes_stream(ts, pid, -1);
    // The table is read again because adding the stream may have failed to put a filter there.
    if (!(f = ts->pids[pid])) return 0;
  }
  // Decided at unit starts only, so a changed discard setting takes effect between units and does
  // not cut one in half.
  if (unit_start) f->discard = pid_discarded(ts, pid);
  if (f->discard) return 0;
  ts->current_pid = pid;

  const int afc = (p[3] >> 4) & 3;
  if (afc == 0) return 0;  // reserved
  const bool has_adaptation = afc & 2;
  const bool has_payload = afc & 1;
  // An adaptation field of length 0 has no flags byte, hence the test of p[4] before p[5] is read.
  const bool discontinuity = has_adaptation && p[4] != 0 && (p[5] & 0x80);
  const int cc = p[3] & 0x0F;
  // The counter moves only with payload: after 15 a payload packet must carry 0, an
  // adaptation-only packet 15 again.
  const int expected = has_payload ? (f->last_cc + 1) & 0x0F : f->last_cc;
  const bool cc_ok = pid == TS_NULL_PID || discontinuity || f->last_cc < 0 || cc == expected;
  f->last_cc = cc;
  if (!cc_ok) {
    log_message(s, LOG_DEBUG, "Continuity check failed for pid %d expected %d got %d\n", pid, expected, cc);
    mark_corrupt(f);
  }
  if (p[1] & 0x80) {
    log_message(s, LOG_DEBUG, "Packet had TEI flag set; marking as corrupt\n");
    mark_corrupt(f);
  }

  const uint8_t *payload = p + 4;
  const uint8_t *end = p + TS_PACKET_SIZE;
  if (has_adaptation) {
    const int64_t pcr = ts_packet_pcr(p);
    if (pcr >= 0) f->last_pcr = pcr;
    // Skips the length byte and the field: a length of 183 puts payload exactly at end, which the
    // next test treats as empty.
    payload += p[4] + 1;
  }
  if (!has_payload || payload >= end) return 0;
  ts->pos47_full = pos - TS_PACKET_SIZE;

  if (f->type == TS_FILTER_SECTION) {
    if (unit_start) {
      // The pointer counts the bytes that still belong to the previous section. With 5, five bytes
      // finish the old section and the new one starts at the sixth.
      const int32_t pointer = *payload++;
      if (pointer > end - payload) return 0;
      // After a gap the old section has a hole, so its tail is dropped, while the new section
      // below is still started.
      if (pointer && cc_ok) {
        ts_section_write(ts, f, payload, pointer, false);
        // The write can run a table callback that closes filters, so f must not be used again
        // until it is known to be still registered.
        if (ts->pids[pid] != f) return 0;  // a table closed this filter
      }
      payload += pointer;
      if (payload < end) ts_section_write(ts, f, payload, static_cast<int32_t>(end - payload), true);
    } else if (cc_ok) {
      ts_section_write(ts, f, payload, static_cast<int32_t>(end - payload), false);
    }
    // A PMT completed by the writes above may have been the last one awaited.
    check_headers_complete(ts);
  } else if (f->type == TS_FILTER_PES) {
    const int ret =
        ts_pes_push(f, payload, static_cast<int32_t>(end - payload), unit_start, pos - ts->raw_packet_size);
    if (ret < 0) return ret;
  }
  return 0;
}

int ts_packet_loop(TsDemuxState *ts, int64_t nb_packets) noexcept {
  AVIOContext *io = ts->ctx->io;
  // The position left by the previous call no longer matches when someone has moved the input in
  // between.
  if (ioctx_tell(io) != ts->last_pos) {
    log_message(ts->ctx, LOG_TRACE, "Skipping after seek\n");
    reset_filters(ts);
  }
  ts->stop_parse = 0;
  uint8_t scratch[TS_PACKET_SIZE];
  int ret = 0;
  for (int64_t count = 1;; count++) {
    // The count starts at 1 and is tested before reading, so a limit of 5 handles at most four
    // packets.
    if ((nb_packets != 0 && count >= nb_packets) || ts->stop_parse > 1) {
      ret = AVERR_AGAIN;
      break;
    }
    // A value of 1, as hand_out_section sets it, ends the loop with ret 0: a packet is ready.
    if (ts->stop_parse > 0) break;
    // Streams without PES data (null packets, tables only) can run long.
    if (urlctx_check_interrupt(&ts->ctx->interrupt)) {
      ret = AVERR_EXIT;
      break;
    }
    const uint8_t *data = nullptr;
    if ((ret = ts_read_transport_packet(ts, scratch, &data)) != 0) break;
    ret = ts_handle_packet(ts, data, ioctx_tell(io));
    // Done before ret is tested, so the input stands at the next packet even when handling failed.
    ts_skip_trailer(ts);
    if (ret != 0) break;
  }
  // Every way out of the loop is a break, so the position is recorded on errors too and the next
  // call does not mistake them for a seek.
  ts->last_pos = ioctx_tell(io);
  return ret;
}
