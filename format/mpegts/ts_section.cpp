// The filter layer: one filter per PID (PES, section or PCR only), and the
// assembly of PSI sections with their CRC-32 check.
#include <cstring>

#include "format/mpegts/ts_internal.h"
#include "util/crc.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// Keeps the table of filters by PID and turns transport payloads into whole sections for
// callbacks. The openers go through open_filter, which allows one filter per PID and counts it in
// filter_count; ts_close_filter undoes both and frees what the filter owns. ts_section_write
// gathers bytes, checks the CRC and calls back for each section it accepts. A callback can then
// read the header with ts_parse_section_header and ask ts_section_unchanged, which relies on the
// CRC that ts_section_write stored just before.
TsFilter *open_filter(TsDemuxState *ts, int32_t pid, TsFilterType type) noexcept {
  if (pid < 0 || pid >= TS_PID_COUNT || ts->pids[pid]) return nullptr;
  auto *f = static_cast<TsFilter *>(mem_alloc_zeroed(sizeof(TsFilter)));
  if (!f) return nullptr;
  log_message(ts->ctx, LOG_TRACE, "Filter: pid=0x%x type=%d\n", pid, static_cast<int>(type));
  f->pid = pid;
  f->es_id = -1;
  f->last_cc = -1;
  f->last_pcr = -1;
  f->type = type;
  ts->pids[pid] = f;
  ts->filter_count++;
  return f;
}

}  // namespace

TsFilter *ts_open_section_filter(TsDemuxState *ts, int32_t pid, TsSectionCallback callback, void *opaque) noexcept {
  auto *buf = static_cast<uint8_t *>(mem_alloc(TS_SECTION_SIZE));
  if (!buf) return nullptr;
  TsFilter *f = open_filter(ts, pid, TS_FILTER_SECTION);
  if (!f) {
    mem_free(buf);
    return nullptr;
  }
  TsSectionFilter *sec = &f->section;
  sec->section_buf = buf;
  sec->section_h_size = -1;
  // No five-bit version equals -1, so the first section counts as changed.
  sec->last_ver = -1;
  sec->last_crc = 0;
  sec->check_crc = 1;
  sec->callback = callback;
  sec->opaque = opaque;
  return f;
}

TsFilter *ts_open_pes_filter(TsDemuxState *ts, int32_t pid, TsPesState *pes) noexcept {
  TsFilter *f = open_filter(ts, pid, TS_FILTER_PES);
  if (f) f->pes = pes;
  return f;
}

TsFilter *ts_open_pcr_filter(TsDemuxState *ts, int32_t pid) noexcept { return open_filter(ts, pid, TS_FILTER_PCR); }

// A PES filter owns its TsPesState, so neither the filter nor its pes may be used after this call.
void ts_close_filter(TsDemuxState *ts, TsFilter *filter) noexcept {
  if (!filter) return;
  if (filter->type == TS_FILTER_SECTION) mem_free(filter->section.section_buf);
  if (filter->type == TS_FILTER_PES && filter->pes) {
    data_ref_release(&filter->pes->buffer);
    mem_free(filter->pes);
  }
  ts->pids[filter->pid] = nullptr;
  ts->filter_count--;
  mem_free(filter);
}

void ts_section_write(TsDemuxState *ts, TsFilter *filter, const uint8_t *data, int32_t length,
                      bool is_start) noexcept {
  TsSectionFilter *sec = &filter->section;
  if (length <= 0) return;
  if (is_start) {
    if (length > TS_SECTION_SIZE) length = TS_SECTION_SIZE;
    std::memcpy(sec->section_buf, data, static_cast<size_t>(length));
    sec->section_index = length;
    sec->section_h_size = -1;
    sec->end_of_section_reached = 0;
  } else {
    // Once the buffered sections are complete, data up to the next start is ignored.
    if (sec->end_of_section_reached) return;
    if (length > TS_SECTION_SIZE - sec->section_index) length = TS_SECTION_SIZE - sec->section_index;
    if (length <= 0) return;
    std::memcpy(sec->section_buf + sec->section_index, data, static_cast<size_t>(length));
    sec->section_index += length;
  }

  int32_t offset = 0;
  // Several sections may share the buffer; 0xFF after one is stuffing.
  while (offset < TS_SECTION_SIZE && offset < sec->section_index && sec->section_buf[offset] != 0xFF) {
    const uint8_t *cur = sec->section_buf + offset;
    if (sec->section_h_size == -1 && sec->section_index - offset >= 3) {
      // The 12-bit length leaves out the first three bytes: B0 0D gives 13 + 3 = 16.
      const int32_t len = ((cur[1] & 0x0F) << 8 | cur[2]) + 3;
      if (len > TS_SECTION_SIZE) return;
      sec->section_h_size = len;
    }
    if (sec->section_h_size == -1 || sec->section_index < offset + sec->section_h_size) {
      // The size is forgotten because the next write walks the buffer again from offset 0.
      sec->section_h_size = -1;
      sec->end_of_section_reached = 0;
      break;
    }
    const int32_t len = sec->section_h_size;
    sec->end_of_section_reached = 1;
    int valid = 1;
    if (sec->check_crc) {
      // Running the CRC over a section together with its stored CRC leaves 0 when it is intact.
      valid = crc_update(crc_table(CRC_32_IEEE), UINT32_MAX, cur, static_cast<size_t>(len)) == 0;
      if (len >= 4) sec->crc = ts_rb32(cur + len - 4);
      int8_t &validity = ts->crc_validity[filter->pid];
      // After a good section, 110 bad ones in a row are dropped while the count falls from 100 to
      // -10; the next bad one is accepted with valid = 2.
      if (valid) {
        validity = 100;
      } else if (validity > -10) {
        validity--;
      } else {
        valid = 2;  // kept failing: a stream with wrong CRCs is still read
      }
    }
    if (valid) {
      sec->callback(filter, cur, len);
      // Accepted only because it kept failing: parse the next one again.
      if (valid != 1) sec->last_ver = -1;
    }
    offset += len;
    sec->section_h_size = -1;
  }
}

int ts_parse_section_header(TsSectionHeader *h, const uint8_t **p, const uint8_t *end) noexcept {
  const uint8_t *q = *p;
  // *p moves on only on success, by the eight header bytes.
  if (end - q < 8) return AVERR_INVALIDDATA;
  h->tid = q[0];
  h->id = q[3] << 8 | q[4];
  h->version = (q[5] >> 1) & 31;
  h->current_next = q[5] & 1;
  h->sec_num = q[6];
  h->last_sec_num = q[7];
  *p = q + 8;
  return 0;
}

// Version and CRC must both match. A changed section is recorded at once, so a second call for the
// same section returns true.
bool ts_section_unchanged(TsSectionFilter *sec, const TsSectionHeader *h) noexcept {
  if (h->version == sec->last_ver && sec->crc == sec->last_crc) return true;
  sec->last_ver = h->version;
  sec->last_crc = sec->crc;
  return false;
}
