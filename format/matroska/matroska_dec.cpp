// The "matroska,webm" demuxer: probe, header pass (EBML header, segment up
// to the first cluster, the seek head's targets), packet reading with
// resynchronisation, and close.
#include "format/matroska/matroska.h"

#include <cinttypes>
#include <cmath>
#include <cstring>

#include "codec/codec.h"
#include "format/demux.h"
#include "format/io/ioctx.h"
#include "format/io/url.h"
#include "format/matroska/mkv_demux.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// Recognises Matroska and WebM input and turns it into packets. The header pass validates the EBML
// header, parses segment elements until a stop element is pending, visits what the seek head
// lists, then builds streams, chapters, index and tags from the collected state. Packet reading
// steps through clusters with mkv_read_cluster_step until the queue holds a packet, and
// resynchronises when a step fails. The EbmlReader in MkvDemuxState links these stages: its level
// stack and pending id must agree with the I/O position, so a detour has to restore both.
int mkv_probe(const ProbeData *pd) {
  const uint8_t *b = pd->buf;
  const int32_t n = pd->buf_size;
  if (n < 5 || b[0] != 0x1A || b[1] != 0x45 || b[2] != 0xDF || b[3] != 0xA3) return 0;
  uint64_t total = b[4];
  int len = 1;
  while (len <= 8 && !(total & (0x80 >> (len - 1)))) len++;
  if (len > 8) return 0;
  if (4 + len > n) return 0;
  total &= static_cast<uint64_t>(0x7F >> (len - 1));
  // A size whose value bits are all ones means unknown length; the loop below keeps that only
  // while each further byte is 0xFF.
  bool unknown = total == static_cast<uint64_t>(0x7F >> (len - 1));
  for (int i = 1; i < len; i++) {
    total = total << 8 | b[4 + i];
    unknown = unknown && b[4 + i] == 0xFF;
  }
  const int64_t header_end = 4 + len + static_cast<int64_t>(unknown ? 0 : total);
  int64_t end = n;
  if (!unknown) {
    // A header of known length must lie wholly within the probe buffer, otherwise the score is 0.
    if (total > static_cast<uint64_t>(n) || header_end > n) return 0;
    end = header_end;
  }
  // The name is searched as plain bytes anywhere in the header body, without parsing elements; an
  // unknown length extends the search to the end of the buffer. Other EBML doctypes still get half
  // the score.
  for (const char *doctype : {"matroska", "webm"}) {
    const int64_t dl = static_cast<int64_t>(std::strlen(doctype));
    for (int64_t i = 4 + len; i + dl <= end; i++)
      if (std::memcmp(b + i, doctype, static_cast<size_t>(dl)) == 0) return PROBE_SCORE_MAX;
  }
  return PROBE_SCORE_MAX / 2;
}

int read_ebml_header(AVFormatContext *s, MkvDemuxState *m) {
  EbmlReader *r = &m->reader;
  MkvEbmlHeader hdr{};
  uint64_t id = 0;
  int ret = ebml_read_num(r, s->io, 4, &id, true, true);
  if (ret >= 0 && id == EBML_ID_HEADER) {
    // The id has been consumed from the input, so it is handed to ebml_parse as pending; otherwise
    // the parser would take the size bytes for an id.
    r->pending_id = EBML_ID_HEADER;
    r->pending_pos = 0;
    ret = ebml_parse(r, mkv_ebml_header, &hdr);
  } else if (ret >= 0) {
    ret = AVERR_INVALIDDATA;
  }
  if (ret < 0 || !hdr.doctype) {
    log_message(s, LOG_ERROR, "EBML header parsing failed\n");
    ebml_free(mkv_ebml_header, &hdr);
    return AVERR_INVALIDDATA;
  }
  if (hdr.version > 1 || hdr.max_size > 8 || hdr.id_length > 4 || hdr.doctype_version > 3) {
    report_missing_feature(s, "EBML version %" PRIu64 ", doctype %s, doc version %" PRIu64, hdr.version,
                           hdr.doctype, hdr.doctype_version);
    ebml_free(mkv_ebml_header, &hdr);
    return AVERR_PATCHWELCOME;
  }
  if (hdr.doctype_version == 3)
    log_message(s, LOG_WARNING,
                "EBML header using unsupported features\n(EBML version %" PRIu64 ", doctype %s, doc version %" PRIu64
                ")\n",
                hdr.version, hdr.doctype, hdr.doctype_version);
  // ebml_parse may have left the positive EBML_LEVEL_ENDED in ret, and callers should see 0 for
  // success.
  ret = 0;
  if (std::strcmp(hdr.doctype, "matroska") != 0 && std::strcmp(hdr.doctype, "webm") != 0) {
    log_message(s, LOG_WARNING, "Unknown EBML doctype '%s'\n", hdr.doctype);
    if (s->error_recognition & ERR_DETECT_EXPLODE) ret = AVERR_INVALIDDATA;
  }
  ebml_free(mkv_ebml_header, &hdr);
  return ret;
}

// Parses the segment up to the first cluster, resynchronising after damage.
void read_segment_header(AVFormatContext *s, MkvDemuxState *m) {
  EbmlReader *r = &m->reader;
  for (;;) {
    // The top table applies until the Segment is entered; from then on its children are parsed for
    // as long as a level is open.
    const EbmlSyntax *table = r->segment_start >= 0 && r->level_count ? mkv_segment_level : mkv_top_segment;
    const int ret = ebml_parse(r, table, m);
    if (ret == EBML_STOPPED) {
      fmt_state(s)->data_offset = r->pending_pos;
      return;
    }
    if (ret == AVERR_INVALIDDATA) {
      // Giving up here is not reported as an error: whatever was parsed so far stays in m and the
      // header pass continues with it.
      if (ebml_resync(r, ioctx_tell(s->io)) < 0) return;
      continue;
    }
    if (ret < 0) return;  // an I/O error or the end ends the header
    if (r->segment_start >= 0 && r->level_count == 0) return;
  }
}

// Follows the seek head to level-1 elements not yet seen (Cues only noted).
void follow_seekhead(AVFormatContext *s, MkvDemuxState *m) {
  EbmlReader *r = &m->reader;
  const int64_t before = ioctx_tell(s->io);
  // The pending id belongs to the position in before. Nested parsing uses the same reader, so all
  // three values are restored together at the end.
  const uint32_t saved_id = r->pending_id;
  const int64_t saved_pos = r->pending_pos;
  // Entries may be appended while this runs (a seek head pointing at another).
  for (int32_t i = 0; i < m->seekhead.count; i++) {
    // The entry is copied and items read again on each pass, because appending to the list may
    // move its array.
    const MkvSeekEntry e = static_cast<MkvSeekEntry *>(m->seekhead.items)[i];
    // Seek head positions count from segment_start: with a segment start of 52, position 4096
    // means byte 4148. Entries whose sum would overflow int64_t are skipped.
    if (e.pos == UINT64_MAX || e.pos > static_cast<uint64_t>(INT64_MAX - r->segment_start)) continue;
    const int64_t pos = r->segment_start + static_cast<int64_t>(e.pos);
    const uint32_t id = static_cast<uint32_t>(e.id);
    if (id == MKV_ID_CLUSTER) continue;
    const EbmlLevel1 *seen = ebml_find_level1(r, id, pos);
    if (seen && seen->parsed) continue;
    if (id == MKV_ID_CUES) {
      m->cues_pos = pos;
      continue;
    }
    if (id != MKV_ID_INFO && id != MKV_ID_TRACKS && id != MKV_ID_ATTACHMENTS && id != MKV_ID_CHAPTERS &&
        id != MKV_ID_TAGS && id != MKV_ID_SEEKHEAD)
      continue;
    if (ioctx_seek(s->io, pos, SEEK_SET) != pos || ebml_parse_nested_at(r, mkv_segment_level, m) < 0) {
      // One unreachable target ends the walk, and the failed state also keeps mkv_parse_cues from
      // trying later.
      m->cues_state = MKV_CUES_FAILED;
      break;
    }
  }
  (void)ioctx_seek(s->io, before, SEEK_SET);
  r->pending_id = saved_id;
  r->pending_pos = saved_pos;
}

void apply_info(AVFormatContext *s, MkvDemuxState *m) {
  if (!m->time_scale) m->time_scale = 1000000;
  if (std::isnan(m->duration)) m->duration = 0;
  // Ticks times nanoseconds per tick, divided by 1000, gives microseconds: 5000 ticks at the
  // default scale of 1000000 become 5000000, or 5 seconds.
  if (m->duration > 0) s->duration = mkv_to_int64(m->duration * static_cast<double>(m->time_scale) / 1000, AV_TS_UNSET);
  if (m->title) (void)strdict_set(&s->metadata, "title", m->title, 0);
  if (m->muxingapp) (void)strdict_set(&s->metadata, "encoder", m->muxingapp, 0);
  if (m->date_utc.size == 8) {
    int64_t ns = 0;
    // The date is a big-endian signed count of nanoseconds; shifting it as unsigned keeps dates
    // with a negative count well defined.
    for (int i = 0; i < 8; i++) ns = static_cast<int64_t>(static_cast<uint64_t>(ns) << 8 | m->date_utc.data[i]);
    (void)strdict_set_time(&s->metadata, "creation_time", ns / 1000 + INT64_C(978307200000000));
  }
}

int mkv_read_header(AVFormatContext *s) {
  auto *m = static_cast<MkvDemuxState *>(s->priv);
  ebml_reader_init(&m->reader, s);
  m->cues_pos = -1;
  // UINT64_MAX marks a timestamp or block duration as not known, since 0 is a valid value for
  // both.
  m->cluster_timestamp = UINT64_MAX;
  m->cluster.block.duration = UINT64_MAX;
  if (int ret = read_ebml_header(s, m); ret < 0) return ret;
  read_segment_header(s, m);
  // This has to precede apply_info and the setup calls, because Info, Tracks or Tags may be stored
  // behind the clusters and be reachable only this way.
  if (m->reader.seekable && m->reader.segment_start >= 0) follow_seekhead(s, m);
  apply_info(s, m);
  if (int ret = mkv_setup_tracks(s, m); ret < 0) return ret;
  if (int ret = mkv_setup_attachments(s, m); ret < 0) return ret;
  mkv_setup_chapters(s, m);
  // Cues met during the header pass are indexed now, after the tracks have their streams; the
  // parsed state stops mkv_parse_cues from adding them again.
  if (m->index.count) {
    m->cues_state = MKV_CUES_PARSED;
    mkv_add_index_entries(s, m);
  }
  mkv_apply_tags(s, m);
  if (m->reader.level_count == 0 && m->reader.pending_id == 0) m->done = 1;
  return 0;
}

int mkv_read_packet(AVFormatContext *s, AVPacket *pkt) {
  auto *m = static_cast<MkvDemuxState *>(s->priv);
  // One step may queue several packets, as with laced blocks, or none at all, so the loop tests
  // the queue and not the step's result.
  while (!m->queue.head) {
    if (m->done) return m->done_error ? m->done_error : AVERR_EOF;
    if (urlctx_check_interrupt(&s->interrupt)) return AVERR_EXIT;
    const int64_t pos = ioctx_tell(s->io);
    int ret = mkv_read_cluster_step(s, m);
    // Lack of memory and interruption say nothing about the data, so they are returned without a
    // resync.
    if (ret == AVERR_NOMEM || ret == AVERR_EXIT) return ret;
    if (ret < 0) {
      // Resync looks for a level-1 id, so the next step must begin outside any cluster.
      m->in_cluster = 0;
      ret = ebml_resync(&m->reader, pos > ioctx_tell(s->io) ? pos : ioctx_tell(s->io));
      if (ret < 0) {
        m->done = 1;
        // Reaching the end while scanning is stored as 0 and reported as a normal AVERR_EOF; other
        // errors are returned again on later calls once the queue is empty.
        m->done_error = ret == AVERR_EOF ? 0 : ret;
      }
    }
  }
  if (int ret = packet_list_get(&m->queue, pkt); ret < 0) return ret;
  MkvDemuxTrack *track = nullptr;
  for (int32_t i = 0; i < m->tracks.count; i++) {
    MkvDemuxTrack *t = &static_cast<MkvDemuxTrack *>(m->tracks.items)[i];
    if (t->stream && t->stream->stream_index == pkt->stream_index) track = t;
  }
  if (track && track->has_palette) {
    uint8_t *pal = packet_new_side_data(pkt, PACKET_DATA_PALETTE, sizeof(track->palette));
    if (pal)
      std::memcpy(pal, track->palette, sizeof(track->palette));
    else
      log_message(s, LOG_ERROR, "Cannot append palette to packet\n");
    // Cleared even when the side data could not be allocated: a palette is offered to one packet
    // only, and its loss does not fail the read.
    track->has_palette = 0;
  }
  return 0;
}

int mkv_read_close(AVFormatContext *s) {
  auto *m = static_cast<MkvDemuxState *>(s->priv);
  packet_list_free(&m->queue);
  for (int32_t i = 0; i < m->tracks.count; i++) {
    MkvDemuxTrack *t = &static_cast<MkvDemuxTrack *>(m->tracks.items)[i];
    // These buffers must go before the segment table is freed, since that releases the track list
    // holding the pointers.
    mem_free_and_null(&t->ra.buf);
  }
  ebml_free(mkv_cluster_blocks, &m->cluster);
  ebml_free(mkv_segment_level, m);
  return 0;
}

}  // namespace

// Returns the first track with this number, so a duplicate later in the list is not found. The
// pointer refers into the list's array and must not be kept while tracks can still be added.
MkvDemuxTrack *mkv_find_track(MkvDemuxState *m, uint64_t num) noexcept {
  for (int32_t i = 0; i < m->tracks.count; i++) {
    MkvDemuxTrack *t = &static_cast<MkvDemuxTrack *>(m->tracks.items)[i];
    if (t->num == num) return t;
  }
  return nullptr;
}

// Works in two phases selected by in_cluster: first up to the stop element inside a cluster, then
// one cluster child per call. A result of 0 means progress or the end, not that a packet was
// queued.
int mkv_read_cluster_step(AVFormatContext *s, MkvDemuxState *m) noexcept {
  EbmlReader *r = &m->reader;
  AVIOContext *io = s->io;
  if (!m->in_cluster) {
    if (r->level_count == 0) {
      uint8_t probe;
      // With no level open the segment is over. A further byte is reported as damage so that the
      // caller resynchronises; none means a regular end.
      if (ioctx_read(io, &probe, 1) == 1) {
        log_message(s, LOG_WARNING, "File extends beyond end of segment.\n");
        return AVERR_INVALIDDATA;
      }
      m->done = 1;
      return 0;
    }
    const int64_t before = ioctx_tell(io);
    // Freed before the memset, which would otherwise wipe the only pointers to the stored data.
    ebml_free(mkv_cluster_blocks, &m->cluster);
    std::memset(&m->cluster, 0, sizeof(m->cluster));
    m->cluster.block.duration = UINT64_MAX;
    const int ret = ebml_parse(r, mkv_cluster_start, m);
    if (ret == EBML_STOPPED) {
      m->in_cluster = 1;
      m->cluster_timestamp = m->cluster.timestamp;
      // Level 0 is the Segment and level 1 the Cluster. Index entries made from blocks use this
      // position, so a seek lands on the cluster's id.
      m->cluster_pos = r->level_count >= 2 ? r->levels[1].id_pos : before;
    }
    if (ret == EBML_STOPPED || ret >= 0) return 0;
    return ret;
  }
  const int ret = ebml_parse(r, mkv_cluster_blocks, &m->cluster);
  int res = ret < 0 ? ret : 0;
  MkvBlock *block = &m->cluster.block;
  // Children other than blocks leave no buffer and only update the cluster's fields.
  if (ret >= 0 && block->bin.buf) {
    m->cluster_timestamp = m->cluster.timestamp;
    res = mkv_parse_block(s, m, block, block->bin.pos);
  }
  ebml_free(mkv_cluster_blocks, &m->cluster);
  const uint64_t ts = m->cluster.timestamp;
  // Only the block is cleared; the cluster timestamp must survive, as the following blocks store
  // their times relative to it.
  std::memset(block, 0, sizeof(*block));
  block->duration = UINT64_MAX;
  m->cluster.timestamp = ts;
  // Fewer than two levels means the cluster has closed, so the next call looks for a new one.
  if (r->level_count < 2) m->in_cluster = 0;
  return res;
}

// The header, packet, close and seek callbacks cast s->priv to MkvDemuxState, so priv_size must
// match that type.
const AVDemuxer matroska_demuxer = {
    .name = "matroska,webm",
    .long_name = "Matroska / WebM",
    .extensions = "mkv,mk3d,mka,mks,webm",
    .mime_types = "audio/webm,audio/x-matroska,video/webm,video/x-matroska",
    .priv_size = sizeof(MkvDemuxState),
    .internal_flags = FMT_INTERNAL_CLOSE_ON_FAIL,
    .op_probe = mkv_probe,
    .op_read_header = mkv_read_header,
    .op_read_packet = mkv_read_packet,
    .op_read_close = mkv_read_close,
    .op_read_seek = mkv_read_seek,
};
