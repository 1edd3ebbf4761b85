// Seeking: the per-stream index of key-frame positions, the default stream,
// flushing the read state, byte, binary and generic seeks, seek_file's
// window, and buffer sizing for files with interleaved indexes.
#include <cinttypes>
#include <climits>
#include <cstring>

#include "format/demux.h"
#include "format/io/ioctx.h"
#include "format/io/ioctx_internal.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// Binary search over entries sorted by timestamp. The entry at a is at or before the wanted time
// and the one at b at or after it; -1 and n stand for "none". With 0, 10, 20, 30 and wanted 15 it
// ends at a = 1 and b = 2, and SEEK_BACKWARD selects between them.
int index_search(const IndexEntry *entries, int n, int64_t wanted, int flags) {
  int a = -1, b = n;
  // Shortcut for times past the last entry, the usual case when an index is built in order: the
  // loop is then skipped.
  if (b && entries[b - 1].timestamp < wanted) a = b - 1;
  while (b - a > 1) {
    int m = (a + b) >> 1;
    // The next entry that is not to be discarded.
    while ((index_entry_flags(&entries[m]) & INDEX_DISCARD) && m < b && m < n - 1) {
      m++;
      // The skip ran into the upper bound. Stepping back to b - 1 keeps m inside the interval, so
      // the search still narrows.
      if (m == b && entries[m].timestamp >= wanted) {
        m = b - 1;
        break;
      }
    }
    const int64_t ts = entries[m].timestamp;
    // An exact match sets both bounds, which ends the loop and gives the same entry in either
    // direction.
    if (ts >= wanted) b = m;
    if (ts <= wanted) a = m;
  }
  int m = (flags & SEEK_BACKWARD) ? a : b;
  // Unless any frame will do, move on in the seek direction to a key frame. Running off the front
  // yields -1 by itself; running off the end is turned into -1 below.
  if (!(flags & SEEK_ANY))
    while (m >= 0 && m < n && !(index_entry_flags(&entries[m]) & INDEX_KEYFRAME)) m += (flags & SEEK_BACKWARD) ? -1 : 1;
  if (m == n) return -1;
  return m;
}

// Every timestamp used by the searches passes through here, so all of them are compared after wrap
// correction.
int64_t read_ts(AVFormatContext *s, int stream_index, int64_t *ppos, int64_t pos_limit, FmtReadTimestampFn fn) {
  int64_t ts = fn(s, stream_index, ppos, pos_limit);
  if (stream_index >= 0 && static_cast<uint32_t>(stream_index) < s->stream_count)
    ts = fmt_wrap_timestamp(s->streams[stream_index], ts);
  return ts;
}

int seek_frame_byte(AVFormatContext *s, int64_t pos) {
  FormatContextState *si = fmt_state(s);
  if (!s->io) return -1;
  const int64_t pos_min = si->data_offset;
  const int64_t size = ioctx_size(s->io);
  // The upper clamp comes first so that the data offset wins if the two conflict. An unknown size
  // leaves the position unbounded above.
  if (size > 0 && pos > size - 1) pos = size - 1;
  if (pos < pos_min) pos = pos_min;
  const int64_t ret = ioctx_seek(s->io, pos, SEEK_SET);
  if (ret < 0) return static_cast<int>(ret);
  s->io_repositioned = 1;
  return 0;
}

// Takes the tightest bounds the index offers and lets fmt_gen_search narrow them by reading
// timestamps. Bounds left at AV_TS_UNSET are measured there from the file.
int seek_frame_binary(AVFormatContext *s, int stream_index, int64_t target_ts, int flags) {
  if (stream_index < 0 || !s->io) return -1;
  log_message(s, LOG_TRACE, "read_seek: %d %s\n", stream_index, timestamp_text_32(target_ts).text);
  int64_t pos_min = 0, pos_max = 0, pos_limit = -1;
  int64_t ts_min = AV_TS_UNSET, ts_max = AV_TS_UNSET, ts = AV_TS_UNSET;
  AVStream *st = s->streams[stream_index];
  DemuxStreamState *ds = fmt_stream_state(st);
  if (ds->index_count) {
    int index = fmt_index_search(st, target_ts, flags | SEEK_BACKWARD);
    if (index < 0) index = 0;
    const IndexEntry *e = &ds->index_entries[index];
    // An entry later than the target still serves as lower bound when its distance reaches back to
    // offset 0. fmt_gen_search then returns it at once.
    if (e->timestamp <= target_ts || e->pos == e->min_distance) {
      pos_min = e->pos;
      ts_min = e->timestamp;
      log_message(s, LOG_TRACE, "using cached pos_min=0x%" PRIx64 " dts_min=%s\n", pos_min,
                  timestamp_text_32(ts_min).text);
    }
    index = fmt_index_search(st, target_ts, flags & ~SEEK_BACKWARD);
    if (index >= 0 && index < ds->index_count && ds->index_entries[index].timestamp >= target_ts) {
      e = &ds->index_entries[index];
      pos_max = e->pos;
      ts_max = e->timestamp;
      // The distance says how far before pos_max the search may stop probing, so the limit lies
      // that much earlier.
      pos_limit = pos_max - e->min_distance;
      log_message(s, LOG_TRACE, "using cached pos_max=0x%" PRIx64 " pos_limit=0x%" PRIx64 " dts_max=%s\n", pos_max,
                  pos_limit, timestamp_text_32(ts_max).text);
    }
  }
  const int64_t pos = fmt_gen_search(s, stream_index, target_ts, pos_min, pos_max, pos_limit, ts_min, ts_max, flags,
                                     &ts, s->demuxer->op_read_timestamp);
  if (pos < 0) return -1;
  const int64_t r = ioctx_seek(s->io, pos, SEEK_SET);
  if (r < 0) return static_cast<int>(r);
  // The flush resets the stream clocks, so the new time has to be set after it.
  fmt_flush(s);
  fmt_update_cur_dts(s, st, ts);
  return 0;
}

// Seeks by index alone. If the index may end before the target, frames are read on from its last
// entry so that the demuxer can extend it, and the search is repeated.
int seek_frame_generic(AVFormatContext *s, int stream_index, int64_t timestamp, int flags) {
  FormatContextState *si = fmt_state(s);
  if (stream_index < 0 || static_cast<uint32_t>(stream_index) >= s->stream_count || !s->io) return -1;
  AVStream *st = s->streams[stream_index];
  DemuxStreamState *ds = fmt_stream_state(st);
  int index = fmt_index_search(st, timestamp, flags);
  // The target lies before the first indexed entry, and reading forward could not find anything
  // earlier.
  if (index < 0 && ds->index_count && timestamp < ds->index_entries[0].timestamp) return -1;

  // A hit on the last entry is not final either: a closer key frame may follow that has not been
  // indexed yet.
  if (index < 0 || index == ds->index_count - 1) {
    AVPacket *pkt = si->scratch_pkt;
    int nonkey = 0;
    int64_t r;
    if (ds->index_count) {
      const IndexEntry *ie = &ds->index_entries[ds->index_count - 1];
      const int64_t ie_ts = ie->timestamp;
      if ((r = ioctx_seek(s->io, ie->pos, SEEK_SET)) < 0) return static_cast<int>(r);
      s->io_repositioned = 1;
      fmt_update_cur_dts(s, st, ie_ts);
    } else {
      if ((r = ioctx_seek(s->io, si->data_offset, SEEK_SET)) < 0) return static_cast<int>(r);
      s->io_repositioned = 1;
    }
    packet_unref(pkt);
    for (;;) {
      int status;
      do {
        status = fmt_read_frame(s, pkt);
      } while (status == AVERR_AGAIN);
      if (status < 0) break;
      // Only packets of the wanted stream past the target count. The first key frame among them
      // shows that the index now covers the target.
      if (stream_index == pkt->stream_index && pkt->dts > timestamp) {
        if (pkt->flags & PACKET_FLAG_KEY) {
          packet_unref(pkt);
          break;
        }
        // Bounds the read on streams without further key frames. CODEC_ID_CDGRAPHICS is exempt and
        // may read to the end.
        if (++nonkey > 1000 && st->params->codec_id != CODEC_ID_CDGRAPHICS) {
          log_message(s, LOG_ERROR,
                      "seek_frame_generic failed as this stream seems to contain no keyframes after the target "
                      "timestamp, %d non keyframes found\n",
                      nonkey);
          packet_unref(pkt);
          break;
        }
      }
      packet_unref(pkt);
    }
    index = fmt_index_search(st, timestamp, flags);
  }
  if (index < 0) return -1;

  // Drops the packets and parser state left by the reading above.
  fmt_flush(s);
  if (s->demuxer->op_read_seek && s->demuxer->op_read_seek(s, stream_index, timestamp, flags) >= 0) return 0;
  // The entry is looked up again by number, because adding entries can move the array.
  const IndexEntry *ie = &ds->index_entries[index];
  const int64_t ie_ts = ie->timestamp;
  const int64_t r = ioctx_seek(s->io, ie->pos, SEEK_SET);
  if (r < 0) return static_cast<int>(r);
  s->io_repositioned = 1;
  fmt_update_cur_dts(s, st, ie_ts);
  return 0;
}

// Tries the methods in order: bytes when asked, the demuxer's own seek, binary search over
// timestamps, then the generic index seek. A failed binary search is returned as it is, without
// trying the generic one.
int seek_frame_internal(AVFormatContext *s, int stream_index, int64_t timestamp, int flags) {
  if (flags & SEEK_BYTE) {
    if (s->demuxer->flags & FMT_NO_BYTE_SEEK) return -1;
    fmt_flush(s);
    return seek_frame_byte(s, timestamp);
  }
  if (stream_index < 0) {
    stream_index = fmt_default_stream(s);
    if (stream_index < 0) return -1;
    const AVStream *st = s->streams[stream_index];
    // The target is in microseconds without a stream.
    timestamp = scale_value(timestamp, st->time_base.denominator,
                            TIME_BASE_US_INT * static_cast<int64_t>(st->time_base.numerator));
  }
  int ret = -1;
  if (s->demuxer->op_read_seek) {
    fmt_flush(s);
    ret = s->demuxer->op_read_seek(s, stream_index, timestamp, flags);
  }
  if (ret >= 0) return 0;
  if (s->demuxer->op_read_timestamp && !(s->demuxer->flags & FMT_NO_BIN_SEARCH)) {
    fmt_flush(s);
    return seek_frame_binary(s, stream_index, timestamp, flags);
  }
  if (!(s->demuxer->flags & FMT_NO_GEN_SEARCH)) {
    fmt_flush(s);
    return seek_frame_generic(s, stream_index, timestamp, flags);
  }
  return -1;
}

}  // namespace

// ---- Index -----------------------------------------------------------------------------

int fmt_add_index_entry(AVStream *st, int64_t pos, int64_t timestamp, int32_t size, int32_t distance,
                        int32_t flags) noexcept {
  // Keeps the index sorted by timestamp with one entry per timestamp. The returned number holds
  // only until an earlier entry is inserted or the index is trimmed.
  DemuxStreamState *ds = fmt_stream_state(st);
  timestamp = fmt_wrap_timestamp(st, timestamp);
  if (static_cast<uint64_t>(ds->index_count) + 1 >= UINT32_MAX / sizeof(IndexEntry)) return -1;
  if (timestamp == AV_TS_UNSET) return AVERR_INVAL;
  // The size shares a 32-bit word with two flag bits, which leaves 30 bits for it.
  if (size < 0 || size > 0x3FFFFFFF) return AVERR_INVAL;
  // Relative timestamps carry a large base offset. It is removed so that the index holds plain
  // values.
  if (is_relative_ts(timestamp)) timestamp -= RELATIVE_TS_BASE;

  auto *entries = static_cast<IndexEntry *>(
      mem_fast_realloc(ds->index_entries, &ds->index_capacity, (static_cast<size_t>(ds->index_count) + 1) * sizeof(IndexEntry)));
  if (!entries) return -1;
  // Stored right away, since the array may have moved even if the entry is rejected below.
  ds->index_entries = entries;

  // SEEK_ANY without SEEK_BACKWARD finds the first entry at or after the timestamp, which is the
  // insertion point. A negative result means the new entry belongs at the end.
  int index = index_search(entries, ds->index_count, timestamp, SEEK_ANY);
  IndexEntry *ie;
  if (index < 0) {
    index = ds->index_count++;
    ie = &entries[index];
    FATAL_ASSERT(index == 0 || ie[-1].timestamp < timestamp);
  } else {
    ie = &entries[index];
    if (ie->timestamp != timestamp) {
      if (ie->timestamp <= timestamp) return -1;
      // Opens a gap for the new entry: adding 20 to 0, 10, 30 gives index 2, moves one entry and
      // raises the count to 4. An equal timestamp skips this and overwrites the entry in place.
      std::memmove(entries + index + 1, entries + index,
                   sizeof(IndexEntry) * static_cast<size_t>(ds->index_count - index));
      ds->index_count++;
    } else if (ie->pos == pos && distance < ie->min_distance) {
      distance = ie->min_distance;  // distances never shrink
    }
  }
  ie->pos = pos;
  ie->timestamp = timestamp;
  ie->min_distance = distance;
  // Size 1000 with flag 1 is stored as 1000 * 4 + 1 = 4001.
  ie->flags_and_size = (static_cast<uint32_t>(size) << 2) | (static_cast<uint32_t>(flags) & 3);
  return index;
}

int fmt_index_search(AVStream *st, int64_t timestamp, int32_t flags) noexcept {
  const DemuxStreamState *ds = fmt_stream_state(st);
  return index_search(ds->index_entries, ds->index_count, timestamp, flags);
}

void fmt_trim_index(AVFormatContext *s, int32_t stream_index) noexcept {
  if (stream_index < 0 || static_cast<uint32_t>(stream_index) >= s->stream_count) return;
  DemuxStreamState *ds = fmt_stream_state(s->streams[stream_index]);
  const uint32_t max_entries = s->max_index_size / sizeof(IndexEntry);
  // At the limit every second entry is dropped, which halves the precision but still covers the
  // same span. Five entries become the old 0, 2 and 4. Copying in place works because the source
  // index is never below the target.
  if (static_cast<uint32_t>(ds->index_count) >= max_entries) {
    int i;
    for (i = 0; 2 * i < ds->index_count; i++) ds->index_entries[i] = ds->index_entries[2 * i];
    ds->index_count = i;
  }
}

int fmt_index_count(const AVStream *st) noexcept { return fmt_stream_state(st)->index_count; }

// The pointer refers into the index array, so adding an entry or trimming can invalidate it.
const IndexEntry *fmt_index_entry(const AVStream *st, int idx) noexcept {
  const DemuxStreamState *ds = fmt_stream_state(st);
  if (idx < 0 || idx >= ds->index_count) return nullptr;
  return &ds->index_entries[idx];
}

const IndexEntry *fmt_index_entry_by_timestamp(AVStream *st, int64_t timestamp, int32_t flags) noexcept {
  const int idx = fmt_index_search(st, timestamp, flags);
  return idx < 0 ? nullptr : fmt_index_entry(st, idx);
}

// ---- Read state ---------------------------------------------------------------------------

int fmt_default_stream(AVFormatContext *s) noexcept {
  // Scores the streams, and the highest wins, the first one on a tie. Not being discarded weighs
  // 200, more than all other points together: a used audio stream with a sample rate has 250, a
  // discarded video at most 87. An attached picture ends at -113 or lower.
  if (!s->stream_count) return -1;
  int best_stream = 0, best_score = INT_MIN;
  for (uint32_t i = 0; i < s->stream_count; i++) {
    const AVStream *st = s->streams[i];
    int score = 0;
    if (st->params->kind == MEDIA_KIND_VIDEO) {
      if (st->disposition & DISPOSITION_ATTACHED_PIC) score -= 400;
      if (st->params->width && st->params->height) score += 50;
      score += 25;
    }
    if (st->params->kind == MEDIA_KIND_AUDIO && st->params->sample_rate) score += 50;
    if (fmt_stream_state(st)->analysis_frame_count) score += 12;
    if (st->discard != DISCARD_ALL) score += 200;
    if (score > best_score) {
      best_score = score;
      best_stream = static_cast<int>(i);
    }
  }
  return best_stream;
}

// Puts all streams at the same moment, each in its own time base. Timestamp 2000 in 1/1000 becomes
// 2000 * 48000 / 1000 = 96000 in 1/48000.
void fmt_update_cur_dts(AVFormatContext *s, AVStream *ref_st, int64_t timestamp) noexcept {
  for (uint32_t i = 0; i < s->stream_count; i++) {
    AVStream *st = s->streams[i];
    fmt_stream_state(st)->cur_dts =
        scale_value(timestamp, static_cast<int64_t>(st->time_base.denominator) * ref_st->time_base.numerator,
                    static_cast<int64_t>(st->time_base.numerator) * ref_st->time_base.denominator);
  }
}

// Discards everything that was read ahead or depends on earlier packets. It does not move the
// input, so callers pair it with a seek.
int fmt_flush(AVFormatContext *s) noexcept {
  FormatContextState *si = fmt_state(s);
  packet_list_free(&si->packet_buffer);
  packet_list_free(&si->parse_queue);
  packet_list_free(&si->raw_packet_buffer);
  si->raw_packet_buffer_size = 0;
  for (uint32_t i = 0; i < s->stream_count; i++) {
    AVStream *st = s->streams[i];
    DemuxStreamState *ds = fmt_stream_state(st);
    fmt_close_parser(st);
    ds->last_anchor_pts = AV_TS_UNSET;
    ds->order_check_dts = AV_TS_UNSET;
    // Streams that never had a first timestamp count from the relative base again. The others stay
    // unset until fmt_update_cur_dts or the demuxer supplies a time.
    ds->cur_dts = ds->first_dts == AV_TS_UNSET ? RELATIVE_TS_BASE : AV_TS_UNSET;
    ds->probe_packets_left = s->max_probe_packets;
    for (auto &p : ds->pts_reorder_buf) p = AV_TS_UNSET;
    if (si->inject_global_side_data) ds->inject_global_side_data = 1;
    ds->skip_samples = 0;
  }
  return 0;
}

// ---- Seeking ----------------------------------------------------------------------------

int fmt_seek_frame(AVFormatContext *s, int stream_index, int64_t timestamp, int flags) noexcept {
  if (stream_index >= static_cast<int>(s->stream_count)) return AVERR_INVAL;
  // A demuxer with only a range seek gets a window open on one side: SEEK_BACKWARD makes the
  // timestamp the upper edge, otherwise it is the lower one. The flag is then cleared because the
  // window expresses it. fmt_seek_file calls back here only without a range seek, so the two
  // cannot loop.
  if (s->demuxer->op_read_seek_range && !s->demuxer->op_read_seek) {
    int64_t min_ts = INT64_MIN, max_ts = INT64_MAX;
    if (flags & SEEK_BACKWARD)
      max_ts = timestamp;
    else
      min_ts = timestamp;
    return fmt_seek_file(s, stream_index, min_ts, timestamp, max_ts, flags & ~SEEK_BACKWARD);
  }
  int ret = seek_frame_internal(s, stream_index, timestamp, flags);
  // The flush has emptied the packet queues, so attached pictures are queued again for the reader.
  if (ret >= 0) ret = fmt_queue_attached_pictures(s);
  return ret;
}

int fmt_seek_file(AVFormatContext *s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts,
                  int flags) noexcept {
  // The target must lie inside its window, with both edges included.
  if (min_ts > ts || max_ts < ts) return -1;
  if (stream_index < -1 || stream_index >= static_cast<int>(s->stream_count)) return AVERR_INVAL;
  if (s->seek2any > 0) flags |= SEEK_ANY;
  flags &= ~SEEK_BACKWARD;

  if (s->demuxer->op_read_seek_range) {
    fmt_flush(s);
    // With a single stream the microseconds can be converted for the demuxer. The edges round
    // inwards so that the window does not widen, and ROUND_KEEP_LIMITS preserves open ends. With
    // several streams the demuxer receives -1 and microseconds.
    if (stream_index == -1 && s->stream_count == 1) {
      const AVFraction tb = s->streams[0]->time_base;
      ts = scale_to_base(ts, TIME_BASE_US, tb);
      min_ts = scale_to_base_rnd(min_ts, TIME_BASE_US, tb, ROUND_CEIL | ROUND_KEEP_LIMITS);
      max_ts = scale_to_base_rnd(max_ts, TIME_BASE_US, tb, ROUND_FLOOR | ROUND_KEEP_LIMITS);
      stream_index = 0;
    }
    int ret = s->demuxer->op_read_seek_range(s, stream_index, min_ts, ts, max_ts, flags);
    if (ret >= 0) ret = fmt_queue_attached_pictures(s);
    return ret;
  }

  // Searches towards the side with more room: with window 0 to 100 and target 90, 90 > 10 selects
  // SEEK_BACKWARD. The unsigned differences stay valid for edges at INT64_MIN or INT64_MAX.
  const int dir = static_cast<uint64_t>(ts) - static_cast<uint64_t>(min_ts) >
                          static_cast<uint64_t>(max_ts) - static_cast<uint64_t>(ts)
                      ? SEEK_BACKWARD
                      : 0;
  int ret = fmt_seek_frame(s, stream_index, ts, flags | dir);
  // Second attempt for a target strictly inside the window: seek to the edge first, then to the
  // target from the other direction.
  if (ret < 0 && ts != min_ts && max_ts != ts) {
    ret = fmt_seek_frame(s, stream_index, dir ? max_ts : min_ts, flags | dir);
    if (ret >= 0) ret = fmt_seek_frame(s, stream_index, ts, flags | (dir ^ SEEK_BACKWARD));
  }
  return ret;
}

int64_t fmt_gen_search(AVFormatContext *s, int stream_index, int64_t target_ts, int64_t pos_min, int64_t pos_max,
                       int64_t pos_limit, int64_t ts_min, int64_t ts_max, int flags, int64_t *ts_ret,
                       FmtReadTimestampFn read_timestamp) noexcept {
  // Narrows a byte range around the target by reading timestamps. Positions returned by
  // read_timestamp are packet starts, and ts_ret receives the time that belongs to the returned
  // position.
  FormatContextState *si = fmt_state(s);
  if (!read_timestamp) return -1;
  log_message(s, LOG_TRACE, "gen_seek: %d %s\n", stream_index, timestamp_text_32(target_ts).text);

  if (ts_min == AV_TS_UNSET) {
    pos_min = si->data_offset;
    ts_min = read_ts(s, stream_index, &pos_min, INT64_MAX, read_timestamp);
    if (ts_min == AV_TS_UNSET) return -1;
  }
  // Targets at or before the first timestamp, like those at or after the last one below, need no
  // search and give the nearest end.
  if (ts_min >= target_ts) {
    *ts_ret = ts_min;
    return pos_min;
  }
  if (ts_max == AV_TS_UNSET) {
    const int64_t ret = fmt_find_last_ts(s, stream_index, &ts_max, &pos_max, read_timestamp);
    if (ret < 0) return ret;
    pos_limit = pos_max;
  }
  if (ts_max <= target_ts) {
    *ts_ret = ts_max;
    return pos_max;
  }
  // Equal or reversed bounds cannot bracket the target, and the interpolation divides by their
  // difference.
  if (ts_min >= ts_max) return -1;

  int no_change = 0;
  while (pos_min < pos_limit) {
    log_message(s, LOG_TRACE, "pos_min=0x%" PRIx64 " pos_max=0x%" PRIx64 " dts_min=%s dts_max=%s\n", pos_min,
                pos_max, timestamp_text_32(ts_min).text, timestamp_text_32(ts_max).text);
    FATAL_ASSERT(pos_limit <= pos_max);
    int64_t pos;
    if (no_change == 0) {
      // Interpolation first: cheap on files with even bit rates.
      const int64_t approximate_keyframe_distance = pos_max - pos_limit;
      // With times 0 to 1000 over bytes 0 to 100000, target 250 starts at byte 25000, less the gap
      // between pos_limit and pos_max.
      pos = scale_value(target_ts - ts_min, pos_max - pos_min, ts_max - ts_min) + pos_min -
            approximate_keyframe_distance;
    } else if (no_change == 1) {
      pos = (pos_min + pos_limit) >> 1;
    } else {
      // Few or no key frames between the bounds: step linearly.
      pos = pos_min;
    }
    // Staying above pos_min guarantees progress, by one byte at a time in the linear case.
    if (pos <= pos_min)
      pos = pos_min + 1;
    else if (pos > pos_limit)
      pos = pos_limit;
    const int64_t start_pos = pos;
    const int64_t ts = read_ts(s, stream_index, &pos, INT64_MAX, read_timestamp);
    // The probe found the known upper packet again, so the method just used gained little. The
    // count moves the search on to halving and then to linear steps; any other result returns it
    // to interpolation.
    if (pos == pos_max)
      no_change++;
    else
      no_change = 0;
    log_message(s, LOG_TRACE,
                "%" PRId64 " %" PRId64 " %" PRId64 " / %s %s %s target:%s limit:%" PRId64 " start:%" PRId64 " noc:%d\n",
                pos_min, pos, pos_max, timestamp_text_32(ts_min).text, timestamp_text_32(ts).text,
                timestamp_text_32(ts_max).text, timestamp_text_32(target_ts).text, pos_limit, start_pos, no_change);
    if (ts == AV_TS_UNSET) {
      log_message(s, LOG_ERROR, "read_timestamp() failed in the middle\n");
      return -1;
    }
    if (target_ts <= ts) {
      // Probing from start_pos led to this packet, so only an earlier start can still find an
      // earlier one. An exact match updates both sides, and the loop ends because pos_min then
      // exceeds pos_limit.
      pos_limit = start_pos - 1;
      pos_max = pos;
      ts_max = ts;
    }
    if (target_ts >= ts) {
      pos_min = pos;
      ts_min = ts;
    }
  }
  *ts_ret = (flags & SEEK_BACKWARD) ? ts_min : ts_max;
  return (flags & SEEK_BACKWARD) ? pos_min : pos_max;
}

int64_t fmt_find_last_ts(AVFormatContext *s, int stream_index, int64_t *ts, int64_t *pos,
                         FmtReadTimestampFn read_timestamp) noexcept {
  if (!s->io || !read_timestamp) return -1;
  int64_t step = 1024;
  const int64_t filesize = ioctx_size(s->io);
  int64_t pos_max = filesize - 1;
  int64_t limit, ts_max;
  // Looks for a timestamp near the end of the file, going back by 1024 bytes, then 2048 more and
  // so on. Each probe is limited to the part not covered by the previous one.
  do {
    limit = pos_max;
    pos_max = pos_max - step > 0 ? pos_max - step : 0;
    ts_max = read_ts(s, stream_index, &pos_max, limit, read_timestamp);
    step += step;
  } while (ts_max == AV_TS_UNSET && 2 * limit > step);
  if (ts_max == AV_TS_UNSET) return -1;

  // The packet found need not be the last one, so this walks forward from it until no further
  // timestamp turns up.
  for (;;) {
    int64_t tmp_pos = pos_max + 1;
    const int64_t tmp_ts = read_ts(s, stream_index, &tmp_pos, INT64_MAX, read_timestamp);
    if (tmp_ts == AV_TS_UNSET) break;
    FATAL_ASSERT(tmp_pos > pos_max);
    ts_max = tmp_ts;
    pos_max = tmp_pos;
    if (tmp_pos >= filesize) break;
  }
  if (ts) *ts = ts_max;
  if (pos) *pos = pos_max;
  return 0;
}

// The edges round inwards, so the new window never reaches outside the old one. From 1/1000 to
// 1/90, a minimum of 5 (0.45) becomes 1 and a maximum of 15 (1.35) also becomes 1.
void fmt_rescale_interval(AVFraction tb_in, AVFraction tb_out, int64_t *min_ts, int64_t *ts,
                          int64_t *max_ts) noexcept {
  *ts = scale_to_base(*ts, tb_in, tb_out);
  *min_ts = scale_to_base_rnd(*min_ts, tb_in, tb_out, ROUND_CEIL | ROUND_KEEP_LIMITS);
  *max_ts = scale_to_base_rnd(*max_ts, tb_in, tb_out, ROUND_FLOOR | ROUND_KEEP_LIMITS);
}

void fmt_configure_buffers_for_index(AVFormatContext *s, int64_t time_tolerance) noexcept {
  FATAL_ASSERT(time_tolerance >= 0);
  const char *proto = nullptr;
  if (s->io)
    if (URLContext *uc = ioctx_get_urlctx(s->io))
      if (uc->proto) proto = uc->proto->name;
  if (!proto) {
    log_message(s, LOG_INFO,
                "Protocol name not provided, cannot determine if input is local or a network protocol, buffers "
                "and access patterns cannot be configured optimally without knowing the protocol\n");
  } else if (!std::strcmp(proto, "file") || !std::strcmp(proto, "pipe") || !std::strcmp(proto, "cache")) {
    return;
  }
  if (!s->io) return;

  int64_t pos_delta = 0, skip = 0;
  // Each pair is visited in both orders, because only the case where the first stream's data lies
  // later in the file counts.
  for (uint32_t i1s = 0; i1s < s->stream_count; i1s++) {
    const AVStream *st1 = s->streams[i1s];
    const DemuxStreamState *d1 = fmt_stream_state(st1);
    for (uint32_t i2s = 0; i2s < s->stream_count; i2s++) {
      if (i1s == i2s) continue;
      const AVStream *st2 = s->streams[i2s];
      const DemuxStreamState *d2 = fmt_stream_state(st2);
      // Not reset for each e1: both indexes are sorted by time, so the matching entry only moves
      // forward and the pair is covered in one pass.
      int i2 = 0;
      for (int i1 = 0; i1 < d1->index_count; i1++) {
        const IndexEntry *e1 = &d1->index_entries[i1];
        const int64_t e1_us = scale_to_base(e1->timestamp, st1->time_base, TIME_BASE_US);
        if (index_entry_size(e1) > skip) skip = index_entry_size(e1);
        for (; i2 < d2->index_count; i2++) {
          const IndexEntry *e2 = &d2->index_entries[i2];
          const int64_t e2_us = scale_to_base(e2->timestamp, st2->time_base, TIME_BASE_US);
          if (e2_us < e1_us || static_cast<uint64_t>(e2_us) - static_cast<uint64_t>(e1_us) <
                                   static_cast<uint64_t>(time_tolerance))
            continue;
          // Measures how far apart the file stores data needed at about the same time. If e1 lies
          // at byte 5000000 and an e2 at least the tolerance later lies at 1000000, the distance
          // is 4000000.
          if (e1->pos - e2->pos > pos_delta) pos_delta = e1->pos - e2->pos;
          break;
        }
      }
    }
  }
  pos_delta *= 2;
  IOContextState *ctx = ioctx_state(s->io);
  // The buffer is only ever enlarged, and doubled distances of 16 MiB or more are left alone. A
  // distance of 4000000 asks for 8000000 bytes and raises the short seek threshold to half of
  // that.
  if (s->io->buf_size < pos_delta && pos_delta < (1 << 24)) {
    log_message(s, LOG_VERBOSE, "Reconfiguring buffers to size %" PRId64 "\n", pos_delta);
    if (ioctx_set_buf_size(s->io, static_cast<int32_t>(pos_delta)) < 0) {
      log_message(s, LOG_ERROR, "Realloc buffer fail.\n");
      return;
    }
    if (ctx->short_seek_threshold < pos_delta / 2) ctx->short_seek_threshold = static_cast<int32_t>(pos_delta / 2);
  }
  // Also raises the threshold to the largest index entry, if that is below 8 MiB, so that it
  // covers a jump over one such entry.
  if (skip < (1 << 23) && ctx->short_seek_threshold < skip) ctx->short_seek_threshold = static_cast<int32_t>(skip);
}
