// Packet size detection, probing and resynchronisation: every decision
// rests on how regularly sync bytes recur at a given packet spacing.
#include <algorithm>

#include "format/io/ioctx.h"
#include "format/io/url.h"
#include "format/mpegts/ts_internal.h"
#include "util/error.h"
#include "util/log.h"

// Decides how wide the packets of a transport stream are by counting sync bytes per byte offset
// modulo a candidate width: at the true width the hits pile up at one offset, at a wrong one they
// scatter. Probing scores a memory buffer this way, while size detection reads from the input and
// stores nothing itself. Setup detects the size once, and the packet reader detects it again
// whenever a packet does not begin with a sync byte. Detection consumes input, so its callers
// remember a position and seek back to it. After a successful read the caller still has to step
// over the bytes beyond the basic packet.
int ts_sync_score(const uint8_t *buf, int32_t size, int32_t n, bool probe) noexcept {
  int32_t counters[TS_MAX_PACKET_SIZE] = {};
  int32_t best = 0, total = 0;
  for (int32_t i = 0; i + 3 < size; i++) {
    if (buf[i] != TS_SYNC_BYTE) continue;
    if (probe) {
      const int pid = (buf[i + 1] & 0x1F) << 8 | buf[i + 2];
      // Null packets and packets whose adaptation control is not the
      // reserved 00 look like real traffic; a random 0x47 mostly does not.
      if (pid != TS_NULL_PID && !(buf[i + 3] & 0x30)) continue;
    }
    const int32_t c = ++counters[i % n];
    best = std::max(best, c);
    total++;
  }
  // The best offset's count is the score, lowered once all hits exceed ten times that count. With
  // best 5 and total 80 the result is 5 - 30 / 10 = 2.
  return best - std::max(0, total - 10 * best) / 10;
}

int ts_probe(const ProbeData *pd) noexcept {
  // Dividing by the widest packet size keeps the ranges scored for all three widths inside the
  // buffer.
  const int32_t check_count = pd->buf_size / TS_FEC_PACKET_SIZE;
  if (check_count <= 0) return 0;
  int sum = 0, max_block = 0;
  // Scoring in blocks of 100 packets lets one clean stretch count even when the rest of the buffer
  // is damaged.
  for (int32_t i = 0; i < check_count; i += 100) {
    const int32_t left = std::min(check_count - i, 100);
    const int score = ts_sync_score(pd->buf + i * TS_PACKET_SIZE, left * TS_PACKET_SIZE, TS_PACKET_SIZE, true);
    const int dvhs =
        ts_sync_score(pd->buf + i * TS_DVHS_PACKET_SIZE, left * TS_DVHS_PACKET_SIZE, TS_DVHS_PACKET_SIZE, true);
    const int fec = ts_sync_score(pd->buf + i * TS_FEC_PACKET_SIZE, left * TS_FEC_PACKET_SIZE, TS_FEC_PACKET_SIZE, true);
    const int block = std::max({score, dvhs, fec});
    sum += block;
    max_block = std::max(max_block, block);
  }
  // This is ten times the average hits per packet, so a perfect stream gives 10. With 150 packets,
  // a clean first block and an empty second one, sum is 100 * 10 / 150 = 6 and maxscore is 10,
  // which yields 40 + 6 = 46.
  sum = sum * 10 / check_count;
  const int maxscore = max_block * 10 / 100;
  if (check_count > 10 && sum > 6) return 90 + sum;
  if (check_count >= 10 && (sum > 6 || maxscore > 6)) return 40 + sum;
  if (sum > 6) return 2;
  return 0;
}

// Reads ahead in up to 16 partial reads and rescores all bytes held so far, so a slow input can be
// settled before the buffer is full. The read position is not restored.
int ts_detect_packet_size(TsDemuxState *ts) noexcept {
  AVFormatContext *s = ts->ctx;
  uint8_t buf[TS_SIZE_DETECT_BUFFER];
  int32_t filled = 0;
  for (int round = 0; round < 16; round++) {
    const int32_t n = ioctx_read_partial(s->io, buf + filled, TS_SIZE_DETECT_BUFFER - filled);
    if (n <= 0) break;
    filled += n;
    const int score = ts_sync_score(buf, filled, TS_PACKET_SIZE, false);
    const int dvhs_score = ts_sync_score(buf, filled, TS_DVHS_PACKET_SIZE, false);
    const int fec_score = ts_sync_score(buf, filled, TS_FEC_PACKET_SIZE, false);
    log_message(s, LOG_TRACE, "Probe: %d, score: %d, dvhs_score: %d, fec_score: %d \n", filled, score, dvhs_score,
                fec_score);
    const int lo = std::min({score, dvhs_score, fec_score});
    const int hi = std::max({score, dvhs_score, fec_score});
    // Removing the lowest and highest score from the sum leaves the runner-up. In a partly filled
    // buffer, scores of 12, 4 and 6 give a margin of 11, so 12 wins. The comparisons are strict,
    // so a tie for first place selects nothing.
    const int median = score + dvhs_score + fec_score - lo - hi;
    // A partly filled buffer must win by a clear margin.
    const int margin = filled < TS_SIZE_DETECT_BUFFER ? median + 5 : median;
    if (score > margin) return TS_PACKET_SIZE;
    if (dvhs_score > margin) return TS_DVHS_PACKET_SIZE;
    if (fec_score > margin) return TS_FEC_PACKET_SIZE;
    if (filled == TS_SIZE_DETECT_BUFFER) break;
  }
  return AVERR_INVALIDDATA;
}

namespace {

// Finds the next sync byte within "resync_size" bytes of the start of the
// packet just read and re-detects the packet size from there.
int resync(TsDemuxState *ts) noexcept {
  AVFormatContext *s = ts->ctx;
  AVIOContext *io = s->io;
  const int64_t pos = ioctx_tell(io);
  // The step back is capped at the current position so that it cannot go before the start of the
  // input.
  if (ioctx_seek(io, -std::min<int64_t>(pos, ts->raw_packet_size), SEEK_CUR) < 0) return AVERR_INVALIDDATA;
  for (int32_t i = 0; i < ts->resync_size; i++) {
    const int c = ioctx_get_byte(io);
    if (ioctx_at_eof(io)) return AVERR_EOF;
    if (urlctx_check_interrupt(&s->interrupt)) return AVERR_EXIT;
    if (c != TS_SYNC_BYTE) continue;
    // The sync byte was consumed by the search, so one step back makes it the first byte of the
    // next packet.
    if (ioctx_seek(io, -1, SEEK_CUR) < 0) return AVERR_INVALIDDATA;
    const int64_t sync_pos = ioctx_tell(io);
    (void)ioctx_ensure_seekback(io, TS_SIZE_DETECT_BUFFER);
    const int size = ts_detect_packet_size(ts);
    // A failed detection keeps the former size, since a sync byte alone is enough to continue.
    if (size > 0 && size != ts->raw_packet_size) {
      log_message(s, LOG_WARNING, "changing packet size to %d\n", size);
      ts->raw_packet_size = size;
    }
    if (ioctx_seek(io, sync_pos, SEEK_SET) < 0) return AVERR_INVALIDDATA;
    return 0;
  }
  log_message(s, LOG_ERROR, "max resync size reached, could not find sync byte\n");
  return AVERR_INVALIDDATA;
}

}  // namespace

int ts_read_transport_packet(TsDemuxState *ts, uint8_t *scratch, const uint8_t **data) noexcept {
  AVIOContext *io = ts->ctx->io;
  for (;;) {
    const int32_t n = ioctx_read_indirect(io, TS_PACKET_SIZE, scratch, data);
    // A short read counts as the end of input, so a truncated last packet is not delivered.
    if (n != TS_PACKET_SIZE) return n < 0 ? n : AVERR_EOF;
    const uint8_t *p = *data;
    if (p[0] == TS_SYNC_BYTE) return 0;
    // A packet behind a 12-byte RTP header: step over the header.
    if (p[0] == 0x80 && p[12] == TS_SYNC_BYTE && ioctx_tell(io) >= TS_PACKET_SIZE) {
      // Going back by all but 12 bytes of the packet puts the sync byte first for the next pass.
      if (ioctx_seek(io, -(TS_PACKET_SIZE - 12), SEEK_CUR) < 0) return AVERR_AGAIN;
      continue;
    }
    if (resync(ts) < 0) return AVERR_AGAIN;
  }
}

// To be called after a packet was read: it skips what the raw size has beyond the basic packet,
// and does nothing when the two are equal.
void ts_skip_trailer(TsDemuxState *ts) noexcept {
  if (ts->raw_packet_size > TS_PACKET_SIZE) (void)ioctx_skip(ts->ctx->io, ts->raw_packet_size - TS_PACKET_SIZE);
}

void ts_prepare_input(TsDemuxState *ts, int64_t *start_pos) noexcept {
  AVFormatContext *s = ts->ctx;
  // Enough room must be kept to return to the start after probing, or after a full resync search
  // followed by a detection.
  const int64_t room = std::max<int64_t>(s->probesize, int64_t{ts->resync_size} + TS_SIZE_DETECT_BUFFER);
  if (ioctx_ensure_seekback(s->io, room) < 0)
    log_message(s, LOG_WARNING, "Failed to allocate buffers for seekback\n");
  *start_pos = ioctx_tell(s->io);
  const int size = ts_detect_packet_size(ts);
  if (size < 0) {
    log_message(s, LOG_WARNING, "Could not detect TS packet size, defaulting to non-FEC/DVHS\n");
    ts->raw_packet_size = TS_PACKET_SIZE;
  } else {
    ts->raw_packet_size = size;
  }
}

// Meant for the position stored by ts_prepare_input. A failed seek is only logged, as an error if
// the input claims to be seekable.
void ts_seek_to_start(TsDemuxState *ts, int64_t pos) noexcept {
  AVFormatContext *s = ts->ctx;
  if (ioctx_seek(s->io, pos, SEEK_SET) < 0)
    log_message(s, (s->io->seekable_bits & SEEKABLE_BYTES) ? LOG_ERROR : LOG_INFO, "Unable to seek back to the start\n");
}
