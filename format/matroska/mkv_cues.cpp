// Cues: read at the first seek, turned into the seek index; seeking by the
// index, reading clusters ahead when the index ends before the target.
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "format/demux.h"
#include "format/io/ioctx.h"
#include "format/matroska/mkv_demux.h"
#include "util/error.h"
#include "util/log.h"

namespace {

// Turns cue points into per-stream index entries and seeks with them. A seek loads the Cues if
// that is still to be done, picks an entry, moves the input to its cluster and resets the reader
// so that the next packet read starts there. Where the index stops short of the target, clusters
// are stepped through and their packets dropped, because mkv_parse_block adds an entry for
// keyframes it meets. cues_state keeps the Cues from being loaded twice.
void reset_reading(MkvDemuxState *m) {
  ebml_reset_to_segment(&m->reader);
  m->in_cluster = 0;
  packet_list_free(&m->queue);
}

// Leaves the reader at the segment level with done cleared, so packets can still be read from the
// current input position after a failed seek.
int seek_failed(MkvDemuxState *m) {
  reset_reading(m);
  m->reader.resync_pos = -1;
  m->reader.unknown_count = 0;
  m->skip_to_keyframe = 0;
  m->done = 0;
  return -1;
}

}  // namespace

void mkv_add_index_entries(AVFormatContext *s, MkvDemuxState *m) noexcept {
  if (s->flags & FMT_FLAG_IGNIDX) return;
  // The plausibility test below reads the second entry, so an index with a single cue point is
  // ignored.
  if (m->index.count < 2) return;
  const MkvIndex *index = static_cast<const MkvIndex *>(m->index.items);
  // The limit is 1e14 nanoseconds, about 27.8 hours: at a scale of 1000000, a second cue point
  // beyond 100000000 ticks discards the whole index.
  if (static_cast<double>(index[1].time) > 1e14 / static_cast<double>(m->time_scale)) {
    log_message(s, LOG_WARNING, "Dropping apparently-broken index.\n");
    return;
  }
  for (int32_t i = 0; i < m->index.count; i++) {
    const MkvIndexPos *pos = static_cast<const MkvIndexPos *>(index[i].pos.items);
    for (int32_t j = 0; j < index[i].pos.count; j++) {
      const MkvDemuxTrack *t = mkv_find_track(m, pos[j].track);
      if (!t) {
        log_message(s, LOG_WARNING, "Invalid track number %" PRIu64 "\n", pos[j].track);
        continue;
      }
      if (!t->stream || pos[j].pos > static_cast<uint64_t>(INT64_MAX - m->reader.segment_start)) continue;
      // Cue times are in segment ticks; dividing by the track's own scale gives stream time, so
      // 3000 with a track scale of 2 becomes 1500.
      const int64_t ts = mkv_to_int64(std::round(static_cast<double>(index[i].time) / t->time_scale), AV_TS_UNSET);
      if (ts == AV_TS_UNSET) continue;
      (void)fmt_add_index_entry(t->stream, m->reader.segment_start + static_cast<int64_t>(pos[j].pos), ts, 0, 0,
                                INDEX_KEYFRAME);
    }
  }
}

void mkv_parse_cues(AVFormatContext *s, MkvDemuxState *m) noexcept {
  if (m->cues_state != MKV_CUES_NOT_YET) return;
  if (m->cues_pos < 0 || !m->reader.seekable) return;
  const EbmlLevel1 *seen = ebml_find_level1(&m->reader, MKV_ID_CUES, m->cues_pos);
  if (seen && seen->parsed) return;
  // Input position and pending id are put back on success and failure alike, so packet reading
  // continues as if the detour had not happened.
  const int64_t before = ioctx_tell(s->io);
  const uint32_t pending = m->reader.pending_id;
  const int64_t pending_pos = m->reader.pending_pos;
  int ret = ioctx_seek(s->io, m->cues_pos, SEEK_SET) == m->cues_pos ? 0 : AVERR_IO;
  if (ret == 0) ret = ebml_parse_nested_at(&m->reader, mkv_segment_level, m);
  (void)ioctx_seek(s->io, before, SEEK_SET);
  m->reader.pending_id = pending;
  m->reader.pending_pos = pending_pos;
  if (ret < 0) {
    m->cues_state = MKV_CUES_FAILED;
    return;
  }
  m->cues_state = MKV_CUES_PARSED;
  mkv_add_index_entries(s, m);
}

int mkv_read_seek(AVFormatContext *s, int stream_index, int64_t timestamp, int flags) noexcept {
  auto *m = static_cast<MkvDemuxState *>(s->priv);
  if (stream_index < 0 || static_cast<uint32_t>(stream_index) >= s->stream_count) return -1;
  AVStream *st = s->streams[stream_index];
  if (m->cues_state == MKV_CUES_NOT_YET) mkv_parse_cues(s, m);

  if (!fmt_index_count(st)) return seek_failed(m);
  const IndexEntry *first = fmt_index_entry(st, 0);
  // A target before the first entry is moved up to it, so such a seek goes to the start of the
  // index.
  if (timestamp < first->timestamp) timestamp = first->timestamp;
  int idx = fmt_index_search(st, timestamp, flags);
  // A match on the last entry is not conclusive: a nearer keyframe may follow in clusters not
  // indexed yet.
  if (idx < 0 || idx == fmt_index_count(st) - 1) {
    // The index may end before the target: read on from its last entry.
    const IndexEntry *last = fmt_index_entry(st, fmt_index_count(st) - 1);
    // Jumps only forwards; a reader already past the last entry carries on from where it is.
    if (ioctx_tell(s->io) < last->pos) {
      if (ioctx_seek(s->io, last->pos, SEEK_SET) < 0) return seek_failed(m);
      reset_reading(m);
      m->done = 0;
    }
    while (!m->done) {
      if (urlctx_check_interrupt(&s->interrupt)) return AVERR_EXIT;
      if (mkv_read_cluster_step(s, m) < 0) break;
      packet_list_free(&m->queue);
      idx = fmt_index_search(st, timestamp, flags);
      // Stops once the match has a later entry behind it, which shows that the index now reaches
      // beyond the target.
      if (idx >= 0 && idx != fmt_index_count(st) - 1) break;
    }
    idx = fmt_index_search(st, timestamp, flags);
    if (idx < 0 || (m->cues_state == MKV_CUES_FAILED && idx == fmt_index_count(st) - 1)) return seek_failed(m);
  }
  const IndexEntry *e = fmt_index_entry(st, idx);
  // Partly collected audio and the last subtitle end belong to the old position; a stale
  // end_timestamp would make mkv_parse_block clear the key flag of earlier subtitles.
  for (int32_t i = 0; i < m->tracks.count; i++) {
    MkvDemuxTrack *t = &static_cast<MkvDemuxTrack *>(m->tracks.items)[i];
    t->ra.sub_packet_cnt = 0;
    t->ra.pkt_cnt = 0;
    t->end_timestamp = AV_TS_UNSET;
  }
  if (ioctx_seek(s->io, e->pos, SEEK_SET) < 0) return seek_failed(m);
  reset_reading(m);
  m->done = 0;
  m->done_error = 0;
  m->skip_to_keyframe = 1;
  // Until a keyframe arrives, mkv_parse_block drops non-subtitle blocks before this time. For a
  // request of 4700 matched to an entry at 4000 it is 4000, or 4700 with SEEK_ANY.
  m->skip_to_timestamp = static_cast<uint64_t>((flags & SEEK_ANY) ? timestamp : e->timestamp);
  fmt_stream_state(st)->skip_to_keyframe = !(flags & SEEK_ANY);
  fmt_update_cur_dts(s, st, e->timestamp);
  return 0;
}
