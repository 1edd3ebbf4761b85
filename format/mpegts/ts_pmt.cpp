// The program map table: the elementary streams of one program, their
// PIDs, types and descriptors, and the PID that carries its clock.
#include "format/demux.h"
#include "format/mpegts/ts_internal.h"
#include "util/log.h"

namespace {

// What one elementary-stream entry of a PMT says, with the program's.
struct PmtEntry {
  int32_t program_id;
  int32_t stream_type;
  int32_t pid;
  int32_t pcr_pid;
  // Read little-endian from a tag 0x05 descriptor, to be compared with ts_tag; 0 when the program
  // has none.
  uint32_t prog_reg_desc;
  int32_t stream_identifier;
  int32_t position;  // index in the PMT's entry loop
};

// Duplicates are ignored, and further PIDs are dropped once the table is full. The order matters:
// ts_pmt_callback adds the PMT's own PID first and checks pids[0] against it when the next version
// comes.
void add_pid_to_program(TsProgram *prg, int32_t pid) noexcept {
  if (!prg) return;
  for (int32_t i = 0; i < prg->pid_count; i++)
    if (prg->pids[i] == pid) return;
  if (prg->pid_count >= TS_MAX_PIDS_PER_PROGRAM) return;
  prg->pids[prg->pid_count++] = pid;
}

// Component tag + 1 of the first stream identifier descriptor in the
// entry's loop at p (which starts with its length), 0 when none.
int32_t peek_stream_identifier(const uint8_t *p, const uint8_t *end) noexcept {
  if (end - p < 2) return 0;
  const int32_t len = ts_rb16(p) & 0x0FFF;
  p += 2;
  if (len > end - p) return 0;
  const uint8_t *loop_end = p + len;
  while (loop_end - p >= 2) {
    const int32_t tag = p[0], dlen = p[1];
    p += 2;
    if (dlen > loop_end - p) return 0;
    // The + 1 keeps a component tag of 0 apart from a missing descriptor: tag 0 gives 1.
    if (tag == 0x52) return dlen >= 1 ? p[0] + 1 : 0;
    p += dlen;
  }
  return 0;
}

// Under "merge_pmt_versions": the stream of the previous PMT version that
// this entry continues.
AVStream *find_matching_stream(TsDemuxState *ts, const TsProgram *old, const PmtEntry &e) noexcept {
  AVFormatContext *s = ts->ctx;
  if (!old) return nullptr;
  AVStream *found = nullptr;
  for (int32_t i = 0; i < old->stream_count; i++) {
    const TsProgramStream &entry = old->streams[i];
    if (entry.stream_index < 0 || static_cast<uint32_t>(entry.stream_index) >= s->stream_count) continue;
    AVStream *st = s->streams[entry.stream_index];
    // An identifier outranks the position: of several old entries with the same one, the first is
    // taken unless another also sits at e.position. If old entries 0 and 2 both match and
    // e.position is 2, entry 0 is found first and then replaced by entry 2. Without an identifier,
    // only the position counts.
    if (e.stream_identifier != 0) {
      if (entry.stream_identifier == e.stream_identifier && (!found || i == e.position)) found = st;
    } else if (i == e.position) {
      found = st;
    }
  }
  if (found)
    log_message(s, LOG_VERBOSE, "re-using existing %s stream %d (pid=0x%x) for new pid=0x%x\n",
                media_kind_name(found->params->kind), found->stream_index, found->stream_id, e.pid);
  return found;
}

AVStream *new_stream(AVFormatContext *s, int32_t pid) noexcept {
  AVStream *st = fmt_new_stream(s);
  if (st) st->stream_id = pid;
  return st;
}

// The stream of one PMT entry, made or re-used; null without memory.
AVStream *stream_for_entry(TsDemuxState *ts, const TsProgram *old, const PmtEntry &e, TsPesState **pes_out) noexcept {
  AVFormatContext *s = ts->ctx;
  TsFilter *f = ts->pids[e.pid];
  TsPesState *pes = nullptr;
  if (f && f->type == TS_FILTER_PES) {
    pes = f->pes;
  } else if (ts_is_pes_stream(e.stream_type, e.prog_reg_desc)) {
    // open_filter refuses a PID that already has a filter, so a section or PCR filter has to go
    // first.
    if (f) ts_close_filter(ts, f);
    pes = ts_add_pes_stream(ts, e.pid, e.pcr_pid);
    if (!pes) return nullptr;
  }
  *pes_out = pes;
  if (pes) {
    if (ts->merge_pmt_versions && !pes->st) {
      if ((pes->st = find_matching_stream(ts, old, e))) {
        // A nonzero stream_type set here makes ts_pmt_callback leave out ts_set_stream_info, so
        // the re-used stream is not set up a second time.
        pes->stream_type = e.stream_type;
        pes->merged_st = 1;
      }
    }
    if (!pes->st) pes->st = new_stream(s, e.pid);
    return pes->st;
  }
  AVStream *st = ts_find_stream_by_id(s, e.pid);
  if (!st && ts->merge_pmt_versions) st = find_matching_stream(ts, old, e);
  if (!st) {
    if (!(st = new_stream(s, e.pid))) return nullptr;
    st->params->kind = MEDIA_KIND_DATA;
    if (e.stream_type == 0x86 && e.prog_reg_desc == ts_tag("CUEI")) {
      st->params->codec_id = CODEC_ID_SCTE_35;
      (void)ts_open_section_filter(ts, e.pid, ts_scte35_callback, ts);
    }
  }
  return st;
}

// The descriptor loop of one entry, which begins with its length; false
// when the loop does not fit the section. *p ends after the loop.
bool parse_entry_descriptors(TsDemuxState *ts, AVStream *st, TsPesState *pes, const PmtEntry &e, const uint8_t **p,
                             const uint8_t *end) noexcept {
  AVFormatContext *s = ts->ctx;
  if (end - *p < 2) return false;
  const int32_t len = ts_rb16(*p) & 0x0FFF;
  *p += 2;
  if (len > end - *p) return false;
  const uint8_t *loop_end = *p + len;
  const uint8_t *q = *p;
  while (q < loop_end) {
    // A descriptor that fails to parse ends this loop only; *p still moves past the whole loop, so
    // the next entry is read from the right place.
    if (ts_parse_stream_descriptor(s, st, e.stream_type, &q, loop_end, e.stream_identifier) < 0) break;
    if (pes && pes->sub_st && e.prog_reg_desc == ts_tag("HDMV") && e.stream_type == 0x83) {
      fmt_program_add_stream(s, e.program_id, static_cast<uint32_t>(pes->sub_st->stream_index));
      pes->sub_st->params->codec_tag = st->params->codec_tag;
    }
  }
  *p = loop_end;
  return true;
}

}  // namespace

void ts_pmt_callback(TsFilter *filter, const uint8_t *section, int32_t length) noexcept {
  auto *ts = static_cast<TsDemuxState *>(filter->section.opaque);
  AVFormatContext *s = ts->ctx;
  const uint8_t *p = section;
  // The last four bytes are the CRC, which must not be read as entries.
  const uint8_t *end = section + length - 4;
  log_message(s, LOG_TRACE, "PMT: len %i\n", length);
  TsSectionHeader h;
  if (ts_parse_section_header(&h, &p, end) < 0 || h.tid != TS_PMT_TID || !h.current_next) return;
  // The call also records the version and CRC, so it comes after the header checks; a rejected
  // section would otherwise count as seen.
  if (ts_section_unchanged(&filter->section, &h)) return;
  log_message(s, LOG_TRACE, "sid=0x%x sec_num=%d/%d version=%d tid=%d\n", h.id, h.sec_num, h.last_sec_num, h.version,
              h.tid);
  if (ts->skip_changes && ts->scan_all_pmts <= 0) return;

  TsProgram *prg = ts_find_program(ts, h.id);
  TsProgram old{};
  const TsProgram *old_ptr = nullptr;
  if (prg) {
    // A copy is needed because the lists in prg are cleared and refilled below, while
    // find_matching_stream still looks up the previous version in old.
    old = *prg;
    old_ptr = &old;
  }
  if (ts->skip_unknown_pmt && !prg) return;
  if (prg && prg->pid_count > 0 && prg->pids[0] != ts->current_pid) return;
  AVProgram *program = nullptr;
  for (uint32_t i = 0; i < s->program_count; i++)
    if (s->programs[i]->id == h.id) program = s->programs[i];
  if (!ts->skip_clear && program) program->stream_index_count = 0;
  if (prg) {
    prg->pid_count = 0;
    prg->stream_count = 0;
    prg->pmt_found = 0;
    add_pid_to_program(prg, ts->current_pid);
  }

  if (end - p < 4) return;
  const int32_t pcr_pid = ts_rb16(p) & 0x1FFF;
  p += 2;
  add_pid_to_program(prg, pcr_pid);
  if (program) {
    if (old_ptr && old.pmt_version >= 0 && old.pmt_version != h.version)
      log_message(s, LOG_VERBOSE, "detected PMT change (program=%d, version=%d/%d, pcr_pid=0x%x/0x%x)\n", h.id,
                  old.pmt_version, h.version, program->pcr_pid, pcr_pid);
    program->pcr_pid = pcr_pid;
  }
  if (prg) prg->pmt_version = h.version;
  log_message(s, LOG_TRACE, "pcr_pid=0x%x\n", pcr_pid);

  int32_t info_len = ts_rb16(p) & 0x0FFF;
  p += 2;
  if (info_len > end - p) return;
  uint32_t prog_reg_desc = 0;
  const uint8_t *info_end = p + info_len;
  while (info_end - p >= 2) {
    const int32_t tag = p[0], len = p[1];
    p += 2;
    log_message(s, LOG_TRACE, "program tag: 0x%02x len=%d\n", tag, len);
    if (len > info_end - p) break;
    if (tag == 0x05 && len >= 4) prog_reg_desc = ts_rl32(p);
    p += len;
  }
  p = info_end;
  if (p >= end) return;

  if (!ts->pkt) ts->stop_parse = 2;
  // may_add_stream reads this under "skip_changes": from here on, PES headers alone add no more
  // streams.
  if (prg) prg->pmt_found = 1;

  bool exhausted = true;
  for (int32_t i = 0; i < TS_MAX_STREAMS_PER_PROGRAM; i++) {
    // An entry needs one byte of type, two of PID and two of descriptor length. 1B E1 00 reads as
    // type 0x1B and PID 0xE100 & 0x1FFF = 0x100; p then stops at the length, where both
    // peek_stream_identifier and parse_entry_descriptors expect it.
    if (end - p < 5) break;
    PmtEntry e{h.id, p[0], ts_rb16(p + 1) & 0x1FFF, pcr_pid, prog_reg_desc, 0, i};
    p += 3;
    // An entry that names the PMT's own PID ends the loop, because stream_for_entry could close
    // the section filter whose callback is running.
    if (e.pid == ts->current_pid) {
      exhausted = false;
      break;
    }
    // Matching against the old version needs the identifier before the descriptors are parsed,
    // hence this look ahead, which leaves p in place.
    e.stream_identifier = peek_stream_identifier(p, end);
    TsPesState *pes = nullptr;
    AVStream *st = stream_for_entry(ts, old_ptr, e, &pes);
    if (!st) {
      exhausted = false;
      break;
    }
    if (pes && !pes->stream_type) (void)ts_set_stream_info(st, pes, e.stream_type, prog_reg_desc);
    add_pid_to_program(prg, e.pid);
    if (prg && prg->stream_count < TS_MAX_STREAMS_PER_PROGRAM)
      prg->streams[prg->stream_count++] = {st->stream_index, e.stream_identifier};
    fmt_program_add_stream(s, h.id, static_cast<uint32_t>(st->stream_index));
    if (!parse_entry_descriptors(ts, st, pes, e, &p, end)) {
      exhausted = false;
      break;
    }
  }
  // The clock PID gets a filter of its own only when nothing else has opened one on it, and not
  // when the loop was broken off early.
  if (exhausted && !ts->pids[pcr_pid]) (void)ts_open_pcr_filter(ts, pcr_pid);
}
