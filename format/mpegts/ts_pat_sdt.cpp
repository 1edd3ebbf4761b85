// The program association table (which programs exist and where their
// PMTs are) and the service description table (service and provider
// names); the program list they keep.
#include <cstring>

#include "format/mpegts/ts_internal.h"
#include "util/dict.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// Keeps the id; pmt_version -1 makes the program count as not parsed yet.
void clear_program(TsProgram *prg) noexcept {
  prg->pid_count = 0;
  prg->stream_count = 0;
  prg->pmt_found = 0;
  prg->pmt_version = -1;
}

// The program of that id moved to position slot (appended when new); null
// without memory, which also empties the list.
TsProgram *place_program(TsDemuxState *ts, int32_t id, int32_t slot) noexcept {
  int32_t idx = -1;
  for (int32_t i = 0; i < ts->program_count; i++)
    if (ts->programs[i].id == id) idx = i;
  if (idx < 0) {
    if (ts->program_count == ts->program_capacity) {
      // Capacity runs 4, 8, 16 and so on.
      const int32_t cap = ts->program_capacity ? ts->program_capacity * 2 : 4;
      auto *grown = static_cast<TsProgram *>(mem_realloc_array(ts->programs, static_cast<size_t>(cap), sizeof(TsProgram)));
      if (!grown) {
        ts_clear_programs(ts);
        return nullptr;
      }
      ts->programs = grown;
      ts->program_capacity = cap;
    }
    idx = ts->program_count++;
    TsProgram *prg = &ts->programs[idx];
    prg->id = id;
    // The grown memory is not initialised, so the counts must be set before anything reads them.
    clear_program(prg);
  }
  // Swapping keeps the displaced program in the list for a later slot. With A, B, C stored and a
  // PAT listing C, A, the list becomes C, B, A, then C, A, B, and the caller's count of 2 cuts off
  // B.
  if (idx != slot) {
    const TsProgram tmp = ts->programs[idx];
    ts->programs[idx] = ts->programs[slot];
    ts->programs[slot] = tmp;
  }
  return &ts->programs[slot];
}

}  // namespace

// The pointer goes into the growing array, so it holds only until the PAT callback next reorders,
// grows or frees the list.
TsProgram *ts_find_program(TsDemuxState *ts, int32_t id) noexcept {
  for (int32_t i = 0; i < ts->program_count; i++)
    if (ts->programs[i].id == id) return &ts->programs[i];
  return nullptr;
}

void ts_clear_programs(TsDemuxState *ts) noexcept {
  mem_free(ts->programs);
  ts->programs = nullptr;
  ts->program_count = 0;
  ts->program_capacity = 0;
}

void ts_pat_callback(TsFilter *filter, const uint8_t *section, int32_t length) noexcept {
  auto *ts = static_cast<TsDemuxState *>(filter->section.opaque);
  AVFormatContext *s = ts->ctx;
  const uint8_t *p = section;
  // The last four bytes are the CRC and are not table entries.
  const uint8_t *end = section + length - 4;
  log_message(s, LOG_TRACE, "PAT:\n");
  TsSectionHeader h;
  if (ts_parse_section_header(&h, &p, end) < 0 || h.tid != TS_PAT_TID || !h.current_next) return;
  if (ts->skip_changes) return;
  // Stays after the other tests because it also remembers the section: one rejected above must not
  // count as seen.
  if (ts_section_unchanged(&filter->section, &h)) return;
  s->ts_id = h.id;

  int32_t count = 0;
  for (; end - p >= 4; p += 4) {
    const int32_t sid = ts_rb16(p);
    const int32_t pmt_pid = ts_rb16(p + 2) & 0x1FFF;
    // The filter of the current PID is the one running this callback. Taking it over for a PMT
    // would close it while it is in use, so the list ends here.
    if (pmt_pid == ts->current_pid) break;
    log_message(s, LOG_TRACE, "sid=0x%x pid=0x%x\n", sid, pmt_pid);
    if (sid == 0) continue;  // network information table
    if (AVProgram *program = fmt_new_program(s, sid)) {
      program->program_num = sid;
      program->pmt_pid = pmt_pid;
    }
    TsFilter *old = ts->pids[pmt_pid];
    // A PID that turns out to carry a PMT is taken from its former use. A filter already set up
    // for PMTs stays, so programs may share one PMT PID.
    if (old && (old->type != TS_FILTER_SECTION || old->section.callback != ts_pmt_callback))
      ts_close_filter(ts, old);
    if (!ts->pids[pmt_pid]) (void)ts_open_section_filter(ts, pmt_pid, ts_pmt_callback, ts);
    TsProgram *prg = place_program(ts, sid, count);
    // The list is already empty then, so the count below must not be stored.
    if (!prg) return;
    // Entry 0 of pids is the PMT PID. A program whose PMT stayed in place keeps its PIDs and
    // streams, one whose PMT moved starts over.
    if (prg->pid_count == 0 || prg->pids[0] != pmt_pid) {
      clear_program(prg);
      prg->pids[prg->pid_count++] = pmt_pid;
    }
    count++;
  }
  // Programs this PAT did not list sit behind the first count entries and drop out here.
  ts->program_count = count;

  if (ts->skip_clear) return;
  for (uint32_t i = 0; i < s->program_count; i++) {
    AVProgram *program = s->programs[i];
    // The context program itself remains, but without streams ts_next_program_of_stream no longer
    // finds it.
    if (!ts_find_program(ts, program->id)) program->stream_index_count = 0;
  }
}

void ts_sdt_callback(TsFilter *filter, const uint8_t *section, int32_t length) noexcept {
  auto *ts = static_cast<TsDemuxState *>(filter->section.opaque);
  AVFormatContext *s = ts->ctx;
  const uint8_t *p = section;
  const uint8_t *end = section + length - 4;
  log_message(s, LOG_TRACE, "SDT:\n");
  TsSectionHeader h;
  if (ts_parse_section_header(&h, &p, end) < 0 || h.tid != TS_SDT_TID || !h.current_next) return;
  if (ts->skip_changes) return;
  if (ts_section_unchanged(&filter->section, &h)) return;
  if (end - p < 3) return;
  p += 3;  // original network id, reserved
  while (end - p >= 5) {
    const int32_t sid = ts_rb16(p);
    // The upper four bits are flags: 0x8015 gives a loop of 21 bytes.
    const int32_t loop_len = ts_rb16(p + 3) & 0x0FFF;
    p += 5;
    if (loop_len > end - p) break;
    const uint8_t *loop_end = p + loop_len;
    while (loop_end - p >= 2) {
      const int32_t tag = p[0];
      const int32_t len = p[1];
      p += 2;
      log_message(s, LOG_TRACE, "tag: 0x%02x len=%d\n", tag, len);
      if (len > loop_end - p) break;
      const uint8_t *desc_end = p + len;
      if (tag == 0x48 && len >= 1) {
        const uint8_t *q = p + 1;  // service type
        char *provider = ts_get_dvb_string(s, &q, desc_end);
        // The first call moved q past the provider, so this one reads the name. When the first
        // failed q has not moved, and reading on would take the provider's bytes for the name.
        char *name = provider ? ts_get_dvb_string(s, &q, desc_end) : nullptr;
        if (provider && name) {
          if (AVProgram *program = fmt_new_program(s, sid)) {
            (void)strdict_set(&program->metadata, "service_name", name, 0);
            (void)strdict_set(&program->metadata, "service_provider", provider, 0);
          }
        }
        // Both strings were allocated for this function, which releases them whether or not they
        // were stored.
        mem_free(provider);
        mem_free(name);
      }
      // Goes by the declared length, not by how far the strings were read, so a malformed
      // descriptor does not shift the next one.
      p = desc_end;
    }
    // Likewise for the service: whatever stopped the descriptor loop, the next service starts at
    // its declared place.
    p = loop_end;
  }
}
