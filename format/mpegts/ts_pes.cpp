// PES assembly: the payloads of one PID gathered into container packets,
// with the timestamps of the PES header, in buffers from size-class pools.
#include <cstring>

#include "format/demux.h"
#include "format/mpegts/ts_internal.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// Payload bytes of one PID run through a state machine in ts_pes_push: six start bytes, nine fixed
// bytes, the rest of the PES header, then payload, or skipping until the next unit start.
// data_index counts header bytes first and payload bytes later, so it returns to zero when payload
// begins. emit_packet hands over a finished packet together with its buffer, into ts->pkt while
// parsing and into the caller's packet from ts_drain_one. Since ts->pkt has room for one packet,
// stop_parse marks that it was filled.
constexpr int32_t kPesStartSize = 6;

// Joins 3, 15 and 15 bits from five bytes and drops the marker bit at the end of each group. For
// 21 00 05 BF 21 the groups are 0, 2 and 24464, giving 2 * 32768 + 24464 = 90000.
int64_t read_timestamp33(const uint8_t *p) noexcept {
  return int64_t{(p[0] >> 1) & 7} << 30 | int64_t{(p[1] << 8 | p[2]) >> 1} << 15 | ((p[3] << 8 | p[4]) >> 1);
}

int floor_log2(uint32_t v) noexcept { return 31 - __builtin_clz(v); }

// A payload buffer for packets of up to limit bytes: pool
// floor(log2(limit + padding)) holds buffers of the next power of two, or
// of "max_packet_size" and padding when that is smaller.
AVDataRef *pool_get(TsDemuxState *ts, int32_t limit) noexcept {
  // With limit + padding at 1000 the index is 9 and the buffers hold 1024 bytes before the cap; at
  // exactly 1024 it is 10 and they hold 2048. A pool is made on first use and keeps its size
  // afterwards.
  const int index = floor_log2(static_cast<uint32_t>(limit) + PACKET_PADDING);
  if (index >= TS_POOL_COUNT) return nullptr;
  if (!ts->pools[index]) {
    const int64_t pow2 = int64_t{1} << (index + 1);
    const int64_t cap = int64_t{ts->max_packet_size} + PACKET_PADDING;
    ts->pools[index] = data_pool_create(static_cast<size_t>(pow2 < cap ? pow2 : cap), nullptr);
    if (!ts->pools[index]) return nullptr;
  }
  return data_pool_get(ts->pools[index]);
}

// Whether a stream may still appear from its PES header alone: under
// "skip_changes" only until a PMT has been read (set at open, no PMT is
// ever read and the streams come from PES detection).
bool may_add_stream(const TsDemuxState *ts) noexcept {
  if (ts->merge_pmt_versions) return false;  // the PMT brings the stream
  if (!ts->skip_changes) return true;
  for (int32_t i = 0; i < ts->program_count; i++)
    if (ts->programs[i].pmt_found) return false;
  return true;
}

bool header_less_stream_id(int id) noexcept {
  return id == 0xBC || id == 0xBF || id == 0xF0 || id == 0xF1 || id == 0xF2 || id == 0xF8 || id == 0xFF;
}

// Moves the buffer to pkt, so pes->buffer must be set on entry and is null afterwards. Timestamps
// and flags are cleared while extended_stream_id stays, so when a long PES is split, the later
// pieces go to the same stream but carry no timestamps.
int emit_packet(TsPesState *pes, AVPacket *pkt) noexcept {
  packet_unref(pkt);
  pkt->buffer = pes->buffer;
  pkt->data = pes->buffer->data;
  pkt->size = pes->data_index;
  pes->buffer = nullptr;
  std::memset(pkt->data + pkt->size, 0, PACKET_PADDING);
  // total_size counts the bytes after the six start bytes, and 0 means no stated length. With
  // total_size 1000 and a 14-byte header, 992 payload bytes fit: 992 + 14 = 1000 + 6.
  if (pes->total_size != 0 && pes->data_index + pes->pes_header_size != pes->total_size + kPesStartSize) {
    log_message(pes->ctx, LOG_WARNING, "PES packet size mismatch\n");
    pes->flags |= PACKET_FLAG_CORRUPT;
  }
  const bool core = pes->stream_type == 0x83 && pes->extended_stream_id == 0x76 && pes->sub_st;
  pkt->stream_index = (core ? pes->sub_st : pes->st)->stream_index;
  pkt->pts = pes->pts;
  pkt->dts = pes->dts;
  pkt->pos = pes->ts_packet_pos;
  pkt->flags = pes->flags;
  pes->data_index = 0;
  pes->flags = 0;
  pes->pts = pes->dts = AV_TS_UNSET;
  uint8_t *sd = packet_new_side_data(pkt, PACKET_DATA_MPEGTS_STREAM_ID, 1);
  if (!sd) return AVERR_NOMEM;
  sd[0] = pes->stream_id;
  return 0;
}

// Copies up to want - *index bytes into dst; true once *index reached want.
bool collect(uint8_t *dst, int32_t *index, int32_t want, const uint8_t **p, int32_t *left) noexcept {
  // *index survives between calls, so a header split over several transport packets is completed
  // piece by piece. With want 9 and *index 6, at most three bytes are taken.
  int32_t n = want - *index;
  if (n > *left) n = *left;
  if (n > 0) {
    std::memcpy(dst + *index, *p, static_cast<size_t>(n));
    *index += n;
    *p += n;
    *left -= n;
  }
  return *index >= want;
}

int on_header(TsDemuxState *ts, TsPesState *pes) noexcept {
  const uint8_t *h = pes->header;
  if (h[0] != 0 || h[1] != 0 || h[2] != 1) {
    pes->state = PES_STATE_SKIP;
    return 0;
  }
  pes->stream_id = h[3];
  log_message(pes->ctx, LOG_TRACE, "pid=%x stream_id=%#x\n", pes->pid, pes->stream_id);
  if (!pes->st) {
    if (pes->stream_id == 0xBE || !may_add_stream(ts)) {
      pes->state = PES_STATE_SKIP;
      return 0;
    }
    AVStream *st = fmt_new_stream(pes->ctx);
    if (!st) return AVERR_NOMEM;
    st->stream_id = pes->pid;
    if (int ret = ts_set_stream_info(st, pes, 0, 0); ret < 0) return ret;
  }
  pes->total_size = h[4] << 8 | h[5];
  const bool all_discarded =
      pes->st->discard == DISCARD_ALL && (!pes->sub_st || pes->sub_st->discard == DISCARD_ALL);
  if (all_discarded || pes->stream_id == 0xBE) {
    pes->state = PES_STATE_SKIP;
    return 0;
  }
  if (header_less_stream_id(pes->stream_id)) {
    pes->state = PES_STATE_PAYLOAD;
    pes->data_index = 0;
    pes->pes_header_size = kPesStartSize;
    return 0;
  }
  pes->state = PES_STATE_PESHEADER;
  DemuxStreamState *ds = fmt_stream_state(pes->st);
  if (pes->st->params->codec_id == CODEC_ID_NONE && ds->request_probe == 0) {
    log_message(pes->ctx, LOG_TRACE, "pid=%x stream_type=%x probing\n", pes->pid, pes->stream_type);
    ds->request_probe = 1;
  }
  return 0;
}

void on_pes_header(TsPesState *pes) noexcept {
  const uint8_t *h = pes->header;
  const int flags = h[7];
  const uint8_t *r = h + 9;
  pes->pts = pes->dts = AV_TS_UNSET;
  if ((flags & 0xC0) == 0x80) {
    pes->pts = pes->dts = read_timestamp33(r);
    r += 5;
  } else if ((flags & 0xC0) == 0xC0) {
    pes->pts = read_timestamp33(r);
    pes->dts = read_timestamp33(r + 5);
    r += 10;
  }
  pes->extended_stream_id = -1;
  if (flags & 0x01) {
    const int ext = *r++;
    // Turns flag bits into bytes to skip: 0x80 gives 8 and is doubled to 16, 0x20 gives 2, 0x10
    // gives 1 and is doubled to 2. An ext of 0x91 thus yields 9 + 9 = 18.
    int skip = (ext >> 4) & 0x0B;
    skip += skip & 0x09;
    r += skip;
    if ((ext & 0x41) == 0x01 && r + 2 <= h + pes->pes_header_size) {
      if ((r[0] & 0x7F) > 0 && !(r[1] & 0x80)) pes->extended_stream_id = r[1];
    }
  }
}

int on_payload(TsDemuxState *ts, TsPesState *pes, const uint8_t *p, int32_t n) noexcept {
  int32_t limit = ts->max_packet_size;
  const int32_t bounded = pes->total_size + kPesStartSize - pes->pes_header_size;
  // A PES length beyond "max_packet_size" is cut at that limit, so that
  // lowering the option can never make a packet outgrow its buffer.
  if (pes->total_size > 0 && bounded > 0 && bounded < limit) limit = bounded;
  // Emitting must come before the copy, because it gives the old buffer away and the new bytes
  // then start another one. total_size becomes 0 since the stated length no longer describes what
  // is left, so the remainder runs until the next unit start or the limit.
  if (pes->data_index > 0 && pes->data_index + n > limit) {
    if (int ret = emit_packet(pes, ts->pkt); ret < 0) return ret;
    pes->total_size = 0;
    ts->stop_parse = 1;
    limit = ts->max_packet_size;
  }
  if (pes->data_index == 0 && n > limit) n = limit;  // the rest is stuffing
  if (!pes->buffer) {
    pes->buffer = pool_get(ts, limit);
    if (!pes->buffer) return AVERR_NOMEM;
    pes->buffer_capacity = static_cast<int32_t>(pes->buffer->size) - PACKET_PADDING;
  }
  // A pool made under a smaller "max_packet_size" has smaller buffers.
  if (n > pes->buffer_capacity - pes->data_index) n = pes->buffer_capacity - pes->data_index;
  if (n > 0) {
    std::memcpy(pes->buffer->data + pes->data_index, p, static_cast<size_t>(n));
    pes->data_index += n;
  }
  // A PES of known length goes out as soon as its last byte is in, without waiting for the next
  // unit start. If stop_parse is already set, the finished data stays in pes and leaves at the
  // next unit start or through ts_drain_one.
  if (!ts->stop_parse && pes->total_size > 0 &&
      pes->pes_header_size + pes->data_index == pes->total_size + kPesStartSize) {
    ts->stop_parse = 1;
    if (int ret = emit_packet(pes, ts->pkt); ret < 0) return ret;
    pes->state = PES_STATE_SKIP;
  }
  return 0;
}

}  // namespace

void ts_pes_reset(TsPesState *pes) noexcept {
  pes->pts = pes->dts = AV_TS_UNSET;
  pes->data_index = 0;
  pes->flags = 0;
  data_ref_release(&pes->buffer);
}

TsPesState *ts_add_pes_stream(TsDemuxState *ts, int32_t pid, int32_t pcr_pid) noexcept {
  auto *pes = static_cast<TsPesState *>(mem_alloc_zeroed(sizeof(TsPesState)));
  if (!pes) return nullptr;
  pes->pid = pid;
  pes->pcr_pid = pcr_pid;
  pes->ts = ts;
  pes->ctx = ts->ctx;
  pes->state = PES_STATE_SKIP;
  pes->pts = pes->dts = AV_TS_UNSET;
  pes->extended_stream_id = -1;
  // On success the filter owns pes, and ts_close_filter frees it; on failure, such as a PID that
  // already has a filter, it is freed here.
  if (!ts_open_pes_filter(ts, pid, pes)) {
    mem_free(pes);
    return nullptr;
  }
  return pes;
}

int ts_pes_push(TsFilter *filter, const uint8_t *p, int32_t left, bool unit_start, int64_t pos) noexcept {
  TsPesState *pes = filter->pes;
  TsDemuxState *ts = pes->ts;
  if (!ts->pkt) return 0;  // header phase: tables only
  if (unit_start) {
    // This is where a PES without a stated length ends. The old packet must leave before
    // ts_packet_pos and the header fields are overwritten, since emit_packet still reads them.
    if (pes->state == PES_STATE_PAYLOAD && pes->data_index > 0) {
      if (int ret = emit_packet(pes, ts->pkt); ret < 0) return ret;
      ts->stop_parse = 1;
    } else {
      ts_pes_reset(pes);
    }
    pes->state = PES_STATE_HEADER;
    pes->ts_packet_pos = pos;
  }
  while (left > 0) {
    switch (pes->state) {
      case PES_STATE_HEADER:
        if (collect(pes->header, &pes->data_index, kPesStartSize, &p, &left))
          if (int ret = on_header(ts, pes); ret < 0) return ret;
        break;
      case PES_STATE_PESHEADER:
        if (collect(pes->header, &pes->data_index, 9, &p, &left)) {
          pes->pes_header_size = pes->header[8] + 9;
          pes->state = PES_STATE_PESHEADER_FILL;
        }
        break;
      case PES_STATE_PESHEADER_FILL:
        if (!collect(pes->header, &pes->data_index, pes->pes_header_size, &p, &left)) break;
        on_pes_header(pes);
        pes->state = PES_STATE_PAYLOAD;
        pes->data_index = 0;
        if (pes->stream_type == 0x15 && left > 4) {  // metadata access-unit header
          p += 5;
          left -= 5;
          // Counting the dropped bytes as header keeps header plus payload equal to the PES
          // length.
          pes->pes_header_size += 5;
        }
        if (ts->fix_teletext_pts) ts_fix_subtitle_timestamps(ts, pes);
        break;
      case PES_STATE_PAYLOAD: {
        const int ret = on_payload(ts, pes, p, left);
        if (ret < 0) return ret;
        left = 0;
        break;
      }
      case PES_STATE_SKIP:
        left = 0;
        break;
    }
  }
  return 0;
}

// Gives at most one leftover packet per call. The skip state is set even when emit_packet fails,
// so repeated calls move on to the next PID and end with AVERR_EOF.
int ts_drain_one(TsDemuxState *ts, AVPacket *pkt) noexcept {
  for (int32_t pid = 0, seen = 0; pid < TS_PID_COUNT && seen < ts->filter_count; pid++) {
    TsFilter *f = ts->pids[pid];
    if (!f) continue;
    seen++;
    if (f->type != TS_FILTER_PES) continue;
    TsPesState *pes = f->pes;
    if (pes->state != PES_STATE_PAYLOAD || pes->data_index <= 0 || !pes->buffer) continue;
    const int ret = emit_packet(pes, pkt);
    pes->state = PES_STATE_SKIP;
    return ret;
  }
  return AVERR_EOF;
}
