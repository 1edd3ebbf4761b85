// The MP4/QuickTime demuxer: its options, probe, header reading, the
// cross-track choice of the next sample, seeking on the per-track index
// and the descriptor.
#include "format/mov/mov_demuxer.h"

#include <cinttypes>
#include <cstddef>
#include <cstring>
#include <new>

#include "format/es_raw.h"
#include "format/io/ioctx.h"
#include "format/mov/mov.h"
#include "util/log.h"

namespace {

// Connects MOV/MP4 files to the demuxer interface. mov_probe rates a buffer; mov_read_header
// creates the MovContext, has read_root parse the atoms into tracks with sample indexes, then adds
// chapters, timecodes and skip counts. Reading and seeking share each track's current_sample:
// next_track compares the samples at these cursors, mov_read_packet delivers the winner and
// advances its cursor, and mov_read_seek moves them. A fragmented file gets its further samples
// while packets are read. mov_read_close comes last, as it deletes the tracks that the streams
// point to.
constexpr uint32_t kFlags = OPTF_DECODING;

// A row ties an option to the field of MovDemuxState at its offset, with a default and a range, so
// its OPT_ kind must fit the field's type. OPT_CONST rows have no field: they name values for the
// option with the same last string, here use_mfra_for. The row with the null name ends the list.
const AVOption kMovOptions[] = {
    {"use_absolute_path", "allow using absolute path when opening alias, this is a possible security issue",
     offsetof(MovDemuxState, use_absolute_path), OPT_BOOLEAN, {.i64 = 0}, 0, 1, kFlags, nullptr},
    {"seek_streams_individually", "Seek each stream individually to the closest point",
     offsetof(MovDemuxState, seek_streams_individually), OPT_BOOLEAN, {.i64 = 1}, 0, 1, kFlags, nullptr},
    {"ignore_editlist", "Ignore the edit list atom.", offsetof(MovDemuxState, ignore_editlist), OPT_BOOLEAN,
     {.i64 = 0}, 0, 1, kFlags, nullptr},
    {"advanced_editlist",
     "Modify the AVIndex according to the editlists. Use this option to decode in the order specified by the edits.",
     offsetof(MovDemuxState, advanced_editlist), OPT_BOOLEAN, {.i64 = 1}, 0, 1, kFlags, nullptr},
    {"ignore_chapters", "", offsetof(MovDemuxState, ignore_chapters), OPT_BOOLEAN, {.i64 = 0}, 0, 1, kFlags, nullptr},
    {"use_mfra_for", "use mfra for fragment timestamps", offsetof(MovDemuxState, use_mfra_for), OPT_INT,
     {.i64 = MOV_USE_MFRA_AUTO}, -1, 2, kFlags, "use_mfra_for"},
    {"auto", "auto", 0, OPT_CONST, {.i64 = MOV_USE_MFRA_AUTO}, 0, 0, kFlags, "use_mfra_for"},
    {"dts", "dts", 0, OPT_CONST, {.i64 = MOV_USE_MFRA_DTS}, 0, 0, kFlags, "use_mfra_for"},
    {"pts", "pts", 0, OPT_CONST, {.i64 = MOV_USE_MFRA_PTS}, 0, 0, kFlags, "use_mfra_for"},
    {"use_tfdt", "use tfdt for fragment timestamps", offsetof(MovDemuxState, use_tfdt), OPT_BOOLEAN, {.i64 = 1},
     0, 1, kFlags, nullptr},
    {"export_all", "Export unrecognized metadata entries", offsetof(MovDemuxState, export_all), OPT_BOOLEAN,
     {.i64 = 0}, 0, 1, kFlags, nullptr},
    {"export_xmp", "Export full XMP metadata", offsetof(MovDemuxState, export_xmp), OPT_BOOLEAN, {.i64 = 0}, 0, 1,
     kFlags, nullptr},
    {"decryption_key", "The media decryption key (hex)", offsetof(MovDemuxState, decryption_key), OPT_BINARY,
     {.i64 = 0}, 0, 0, kFlags, nullptr},
    {"enable_drefs", "Enable external track support.", offsetof(MovDemuxState, enable_drefs), OPT_BOOLEAN,
     {.i64 = 0}, 0, 1, kFlags, nullptr},
    // Unsigned 32-bit: durations are compared as stored.
    {"max_stts_delta", "treat offsets above this value as invalid", offsetof(MovDemuxState, max_stts_delta),
     OPT_INT64, {.i64 = UINT32_MAX - 480000}, 0, UINT32_MAX, kFlags, nullptr},
    {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};

const AVClass kMovClass = {
    .name = "mov,mp4,m4a,3gp,3g2,mj2",
    .item_name_fn = default_item_name,
    .options = kMovOptions,
    .category = CAT_DEMUXER,
};

// offsetof is guaranteed for standard-layout types alone, and kMovOptions depends on it.
static_assert(std::is_standard_layout_v<MovDemuxState>);
// Keeps a pointer to the state usable as a pointer to mov_class, so no field may be put before it.
static_assert(offsetof(MovDemuxState, mov_class) == 0);

// Big-endian read. The casts come before the shifts because a byte of 0x80 or more shifted by 24
// would not fit an int.
uint32_t rb32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Walks the top-level atoms that begin in the buffer and keeps the best score. A bad size ends the
// walk but not the score reached so far, and an atom may extend past the buffer, which just ends
// the loop.
int mov_probe(const ProbeData *pd) {
  if (pd->buf_size < 8) return 0;
  const uint8_t *b = pd->buf;
  const int64_t n = pd->buf_size;
  int score = 0;
  int64_t moov_offset = -1;
  for (int64_t offset = 0; offset + 8 <= n;) {
    int64_t size = rb32(b + offset);
    if (size == 1) {
      if (offset + 16 > n) break;
      const uint64_t size64 = uint64_t{rb32(b + offset + 8)} << 32 | rb32(b + offset + 12);
      if (size64 < 16 || size64 > static_cast<uint64_t>(INT64_MAX)) break;
      size = static_cast<int64_t>(size64);
    } else if (size == 0) {
      size = n - offset;
    } else if (size < 8) {
      break;
    }
    const uint32_t tag = rb32(b + offset + 4);
    switch (tag) {
      case mov_tag('m', 'o', 'o', 'v'):
        moov_offset = offset + 4;
        [[fallthrough]];
      case mov_tag('m', 'd', 'a', 't'):
      case mov_tag('p', 'n', 'o', 't'):
      case mov_tag('u', 'd', 't', 'a'):
      case mov_tag('f', 't', 'y', 'p'):
        // Brands of JPEG XL and JPEG 2000 files add no more than 5, so that a demuxer for those
        // formats can win. Other brands give the maximum.
        if (tag == mov_tag('f', 't', 'y', 'p') && offset + 12 <= n &&
            (rb32(b + offset + 8) == mov_tag('j', 'x', 'l', ' ') || rb32(b + offset + 8) == mov_tag('j', 'p', 'x', ' ') ||
             rb32(b + offset + 8) == mov_tag('j', 'p', '2', ' ')))
          score = std::max(score, 5);
        else
          score = PROBE_SCORE_MAX;
        break;
      case mov_tag('e', 'd', 'i', 'w'):
      case mov_tag('w', 'i', 'd', 'e'):
      case mov_tag('f', 'r', 'e', 'e'):
      case mov_tag('j', 'u', 'n', 'k'):
      case mov_tag('p', 'i', 'c', 't'): score = std::max(score, PROBE_SCORE_MAX - 5); break;
      case 0x82827F7Du:
      case mov_tag('s', 'k', 'i', 'p'):
      case mov_tag('u', 'u', 'i', 'd'):
      case mov_tag('p', 'r', 'f', 'l'): score = std::max(score, PROBE_SCORE_EXTENSION); break;
      default: break;
    }
    // A 64-bit size near INT64_MAX would overflow the offset. Sizes are at least 8 here, so the
    // walk moves forward each time.
    if (size > INT64_MAX - offset) break;
    offset += size;
  }
  if (score > PROBE_SCORE_EXTENSION && moov_offset != -1) {
    // QuickTime-packed MPEG program streams belong to the MPEG demuxer.
    for (int64_t offset = moov_offset; offset + 16 <= n; offset++) {
      // The scan goes byte by byte from the moov type, so it need not follow the nesting. Behind
      // "hdlr" come 4 bytes of version and flags, then "mhlr" at +8 and "MPEG" at +12.
      if (rb32(b + offset) == mov_tag('h', 'd', 'l', 'r') && rb32(b + offset + 8) == mov_tag('m', 'h', 'l', 'r') &&
          rb32(b + offset + 12) == mov_tag('M', 'P', 'E', 'G')) {
        log_message(nullptr, LOG_WARNING, "Found media data tag MPEG indicating this is a MOV-packed MPEG-PS.\n");
        score = 5;
        break;
      }
    }
  }
  return score;
}

// The first four bytes of an MPEG audio frame: sync, a layer, a bit rate
// and a sample rate that exist.
bool is_mpeg_audio_header(const AVPacket *pkt) {
  // Eleven sync bits, then four fields that must not hold reserved values. FF FB 90 00 passes:
  // layer bits 01, version bits 11, bit-rate index 9, sample-rate index 0.
  if (pkt->size < 4) return false;
  const uint8_t *p = pkt->data;
  return p[0] == 0xFF && (p[1] & 0xE0) == 0xE0 && (p[1] & 0x06) && (p[1] & 0x18) != 0x08 && (p[2] >> 4) != 15 &&
         ((p[2] >> 2) & 3) != 3;
}

// CEA-608 in MP4: an 8-byte atom header, then byte pairs; decoders take
// them as cc_data triplets.
int eia608_to_triplets(AVPacket *pkt) {
  // A sample without a pair is passed on unchanged. A size of 12 gives 2 pairs and a 6-byte
  // packet; an odd last byte is dropped.
  if (pkt->size <= 8) return 0;
  const int32_t pairs = (pkt->size - 8) / 2;
  AVPacket *out = packet_alloc();
  if (!out || packet_new(out, pairs * 3) < 0) {
    packet_free(&out);
    return AVERR_NOMEM;
  }
  for (int32_t i = 0; i < pairs; i++) {
    out->data[3 * i] = 0xFC;
    out->data[3 * i + 1] = pkt->data[8 + 2 * i];
    out->data[3 * i + 2] = pkt->data[8 + 2 * i + 1];
  }
  // The new packet replaces the old one whole, so the stream index, timestamps and flags must be
  // set after this call, as mov_read_packet does.
  packet_unref(pkt);
  packet_move_ref(pkt, out);
  packet_free(&out);
  return 0;
}

MovContext *context_of(AVFormatContext *s) { return static_cast<MovDemuxState *>(s->priv)->ctx; }

// Type 0 tells dispatch_children that this is the root. An unknown length becomes INT64_MAX, and
// the walk then runs to the end of the input. If a seekable file shows no moov, the walk is
// repeated once from offset 0; other input gets one try.
int read_root(MovContext *c, AVIOContext *pb) {
  const bool seekable = pb->seekable_bits & SEEKABLE_BYTES;
  int64_t size = seekable ? ioctx_size(pb) : INT64_MAX;
  if (size <= 0) size = INT64_MAX;
  for (int attempt = 0;; attempt++) {
    if (attempt && ioctx_seek(pb, 0, SEEK_SET) < 0) break;
    const int ret = mov_read_container(c, pb, MovAtom{0, size});
    if (ret < 0) {
      log_message(c->fc, LOG_ERROR, "error reading header\n");
      return ret;
    }
    if (c->found_moov || !seekable || attempt) break;
  }
  if (!c->found_moov) {
    log_message(c->fc, LOG_ERROR, "moov atom not found\n");
    return AVERR_INVALIDDATA;
  }
  return 0;
}

int mov_read_header(AVFormatContext *s) {
  auto *m = static_cast<MovDemuxState *>(s->priv);
  if (m->decryption_key_len != 0 && m->decryption_key_len != 16) {
    log_message(s, LOG_ERROR, "Invalid decryption key len %d expected %d\n", m->decryption_key_len, 16);
    return AVERR_INVAL;
  }
  auto *c = new (std::nothrow) MovContext;
  if (!c) return AVERR_NOMEM;
  // Stored before parsing starts: the error returns below free nothing, and mov_read_close finds
  // the context here.
  m->ctx = c;
  c->fc = s;
  c->opts = m;
  if (int ret = read_root(c, s->io); ret < 0) return ret;
  mov_read_chapters(c);
  mov_read_timecodes(c);

  for (uint32_t i = 0; i < c->tracks.count; i++) {
    MovTrack *t = c->tracks[i];
    AVStream *st = t->st;
    // Without an edit to say so, iTunes' gapless tag gives AAC's priming.
    if (st->params->codec_id == CODEC_ID_AAC && t->start_pad == 0 && c->itunes_priming > 0)
      t->start_pad = c->itunes_priming;
    // start_pad also stays in the track, because seek_track needs it again when a seek lands on
    // sample 0.
    if (st->params->kind == MEDIA_KIND_AUDIO && t->start_pad > 0) fmt_stream_state(st)->skip_samples = t->start_pad;
    // Fragments read so far hold only part of a fragmented track.
    if (c->fragmented && s->duration > 0 && (st->duration == AV_TS_UNSET || st->duration < t->track_end))
      st->duration = scale_to_base(s->duration, TIME_BASE_US, st->time_base);
  }
  fmt_configure_buffers_for_index(s, TIME_BASE_US_INT);
  return 0;
}

// The track whose next sample comes first: by decoding time, and between
// close times (within a second) by file position so that reading moves
// forward through interleaved data.
MovTrack *next_track(MovContext *c, bool seekable) {
  // A track at 5.0 s and position 9000 loses to one at 5.4 s and position 2000, as they are within
  // a second, but wins over one at 7.0 s wherever that lies. Without seeking, position decides,
  // since the reader cannot go back. A track in an external file is compared by time, as its
  // positions refer to another file. Null means that no track has a readable sample left.
  MovTrack *best = nullptr;
  int64_t best_dts = 0, best_pos = 0;
  for (uint32_t i = 0; i < c->tracks.count; i++) {
    MovTrack *t = c->tracks[i];
    const DemuxStreamState *ds = fmt_stream_state(t->st);
    if (t->current_sample >= ds->index_count) continue;
    if (t->dref.external && !t->dref.io) continue;  // its samples are nowhere to be read
    const IndexEntry *e = &ds->index_entries[t->current_sample];
    // Tracks count in their own time scales; microseconds make them comparable: 96000 at a scale
    // of 48000 is 2000000.
    const int64_t dts = scale_value(e->timestamp, TIME_BASE_US_INT, t->time_scale);
    log_message(c->fc, LOG_TRACE, "stream %d, sample %d, dts %" PRId64 "\n", t->st->stream_index, t->current_sample, dts);
    bool better = !best;
    if (best) {
      // The smaller is taken from the larger with saturation, so that extreme timestamps cannot
      // wrap around and look close.
      const int64_t diff = dts > best_dts ? mov_sat_sub(dts, best_dts) : mov_sat_sub(best_dts, dts);
      if (t->dref.external)
        better = dts < best_dts;
      else if (!seekable)
        better = e->pos < best_pos;
      else
        better = (diff <= TIME_BASE_US_INT && e->pos < best_pos) || (diff > TIME_BASE_US_INT && dts < best_dts);
    }
    if (better) {
      best = t;
      best_dts = dts;
      best_pos = e->pos;
    }
  }
  return best;
}

int mov_read_packet(AVFormatContext *s, AVPacket *pkt) {
  MovContext *c = context_of(s);
  const bool seekable = s->io->seekable_bits & SEEKABLE_BYTES;
  for (;;) {
    MovTrack *t = next_track(c, seekable);
    if (!t) {
      // The cursors are at the end. In a fragmented file the next fragment is parsed and the
      // choice made again; a negative result goes to the caller.
      if (!c->fragmented) return AVERR_EOF;
      const int ret = mov_read_next_fragment(c);
      if (ret < 0) return ret;
      continue;
    }
    AVStream *st = t->st;
    AVIOContext *pb = t->dref.io ? t->dref.io : s->io;
    DemuxStreamState *ds = fmt_stream_state(st);
    // The cursor moves before anything can fail, so after a damaged or discarded sample the next
    // call goes on with another one instead of meeting it again.
    const int32_t index = t->current_sample++;
    const IndexEntry e = ds->index_entries[index];
    if (st->discard == DISCARD_ALL) continue;
    const int32_t entry_flags = index_entry_flags(&e);
    if (st->discard == DISCARD_NONKEY && !(entry_flags & INDEX_KEYFRAME)) {
      log_message(s, LOG_DEBUG, "Nonkey frame from stream %d discarded due to AVDISCARD_NONKEY\n", st->stream_index);
      continue;
    }
    // No seek when the reader is already there, which lets samples stored in reading order come
    // from input that cannot seek.
    if (ioctx_tell(pb) != e.pos) {
      const int64_t ret = ioctx_seek(pb, e.pos, SEEK_SET);
      if (ret != e.pos) {
        log_message(s, LOG_ERROR, "stream %d, offset 0x%" PRIx64 ": partial file\n", st->stream_index, e.pos);
        return ret < 0 ? static_cast<int>(ret) : AVERR_INVALIDDATA;
      }
    }
    const int32_t size = index_entry_size(&e);
    int ret = es_append_from_io(pb, pkt, size);
    if (ret < 0) {
      log_message(s, LOG_ERROR, "stream %d, offset 0x%" PRIx64 ": partial file\n", st->stream_index, e.pos);
      // The end of the file inside a sample is reported as bad data, so that it is not taken for
      // the normal end of the stream.
      return ret == AVERR_EOF ? AVERR_INVALIDDATA : ret;
    }
    if (st->params->codec_id == CODEC_ID_EIA_608) {
      if ((ret = eia608_to_triplets(pkt)) < 0) return ret;
    } else if (st->params->codec_id == CODEC_ID_MP3 && ds->parse_mode == PARSE_NONE && !is_mpeg_audio_header(pkt)) {
      // Samples that are not whole frames need the parser to find them.
      ds->parse_mode = PARSE_FULL;
    }
    pkt->stream_index = st->stream_index;
    pkt->dts = e.timestamp;
    const MovEntryExtra &x = t->extra[static_cast<uint32_t>(index)];
    // With composition offsets pts is dts + dts_shift + cts: 1000, 512 and 1024 give 2536, and no
    // duration is set here. Without them pts equals dts, and the duration is the gap to the next
    // sample: 2048 and 3072 give 1024. The last sample in the index is measured to track_end, and
    // a negative gap sets nothing.
    if (t->has_cts) {
      pkt->pts = mov_sat_add(pkt->dts, mov_sat_add(t->dts_shift, x.cts));
    } else {
      const int64_t next = index + 1 < ds->index_count ? ds->index_entries[index + 1].timestamp : t->track_end;
      if (next >= pkt->dts) pkt->duration = next - pkt->dts;
      pkt->pts = pkt->dts;
    }
    if (entry_flags & INDEX_KEYFRAME) pkt->flags |= PACKET_FLAG_KEY;
    if (entry_flags & INDEX_DISCARD) pkt->flags |= PACKET_FLAG_DISCARD;
    if (x.disposable) pkt->flags |= PACKET_FLAG_DISPOSABLE;
    pkt->pos = e.pos;
    // current_desc is the description last announced. Discarded samples do not get this far, so a
    // change that falls on one is announced with the track's next delivered packet. A number
    // outside descs is ignored.
    if (x.stsd != t->current_desc && x.stsd < t->descs.count) {
      // The packet's sample description differs from the last one's.
      t->current_desc = x.stsd;
      const MovSampleDesc &d = t->descs[x.stsd];
      uint8_t *side = packet_new_side_data(pkt, PACKET_DATA_NEW_EXTRADATA, static_cast<size_t>(d.size));
      if (!side) return AVERR_NOMEM;
      if (d.size) std::memcpy(side, d.extradata, static_cast<size_t>(d.size));
    }
    return 0;
  }
}

// The index entry of st for a presentation time; the track's cursor is
// set there.
int seek_track(MovContext *c, MovTrack *t, int64_t timestamp, int flags) {
  AVStream *st = t->st;
  DemuxStreamState *ds = fmt_stream_state(st);
  // The fragment that holds the target must be in the index before the search below can find its
  // sample.
  if (c->fragmented) {
    if (int ret = mov_seek_fragment(c, st, timestamp); ret < 0) return ret;
  }
  // Targets are presentation times; the index holds decoding times.
  timestamp = mov_sat_sub(timestamp, mov_sat_add(t->min_corrected_pts > 0 ? t->min_corrected_pts : 0, t->dts_shift));
  // With min_corrected_pts at 0 and dts_shift at 1024, a target of 5000 is searched as 3976. A
  // target before the first entry is moved to sample 0; other misses return an error before the
  // cursor is set.
  int sample = fmt_index_search(st, timestamp, flags);
  log_message(c->fc, LOG_TRACE, "stream %d, timestamp %" PRId64 ", sample %d\n", st->stream_index, timestamp, sample);
  if (sample < 0 && ds->index_count && timestamp < ds->index_entries[0].timestamp) sample = 0;
  if (sample < 0) return AVERR_INVALIDDATA;
  t->current_sample = sample;
  log_message(c->fc, LOG_TRACE, "stream %d, found sample %d\n", st->stream_index, sample);
  // Priming samples exist at the track's start alone, so a seek elsewhere must clear the count or
  // real audio would be dropped.
  ds->skip_samples = sample == 0 ? t->start_pad : 0;
  return sample;
}

int mov_read_seek(AVFormatContext *s, int stream_index, int64_t timestamp, int flags) {
  MovContext *c = context_of(s);
  if (stream_index < 0 || static_cast<uint32_t>(stream_index) >= s->stream_count) return AVERR_INVALIDDATA;
  AVStream *st = s->streams[stream_index];
  auto *t = static_cast<MovTrack *>(st->priv);
  if (!t) return AVERR_INVALIDDATA;
  if (flags < 0) flags = 0;
  const int sample = seek_track(c, t, timestamp, flags);
  if (sample < 0) return sample;
  // This is where the seek landed, not what was asked for: a request for 10.3 s that lands on a
  // key frame at 10.0 s sends the other tracks to 10.0 s. A track that cannot follow does not fail
  // the seek.
  const int64_t found = fmt_stream_state(st)->index_entries[sample].timestamp;
  if (c->opts->seek_streams_individually) {
    for (uint32_t i = 0; i < c->tracks.count; i++) {
      MovTrack *other = c->tracks[i];
      if (other == t) continue;
      const int64_t ts = scale_to_base(found, st->time_base, other->st->time_base);
      (void)seek_track(c, other, ts, flags);
    }
  } else {
    // Replays from the start the order in which mov_read_packet would choose samples, without
    // reading them, until t is back at its target. The other cursors then stand where sequential
    // reading would have left them. The cost grows with the number of samples before the target.
    for (uint32_t i = 0; i < c->tracks.count; i++) c->tracks[i]->current_sample = 0;
    const bool seekable = s->io->seekable_bits & SEEKABLE_BYTES;
    while (t->current_sample < sample) {
      MovTrack *next = next_track(c, seekable);
      if (!next) break;
      next->current_sample++;
    }
  }
  return 0;
}

int mov_read_close(AVFormatContext *s) {
  auto *m = static_cast<MovDemuxState *>(s->priv);
  if (!m) return 0;
  // The streams' priv pointers lead to tracks deleted below, so they are cleared first.
  for (uint32_t i = 0; i < s->stream_count; i++) s->streams[i]->priv = nullptr;
  if (m->ctx)
    for (uint32_t i = 0; i < m->ctx->tracks.count; i++) mov_close_dref(m->ctx, m->ctx->tracks[i]);
  // External files are closed before this, while their tracks still exist. With ctx set to null, a
  // second call finds nothing to delete.
  delete m->ctx;
  m->ctx = nullptr;
  return 0;
}

}  // namespace

// Sample entry codes; the first row of a codec is the one writers use.
const AVCodecTag mov_video_tags[] = {
    {CODEC_ID_H264, es_fourcc('a', 'v', 'c', '1')},
    {CODEC_ID_H264, es_fourcc('a', 'v', 'c', '3')},
    {CODEC_ID_HEVC, es_fourcc('h', 'v', 'c', '1')},
    {CODEC_ID_HEVC, es_fourcc('h', 'e', 'v', '1')},
    {CODEC_ID_HEVC, es_fourcc('d', 'v', 'h', 'e')},
    {CODEC_ID_H264, es_fourcc('d', 'v', 'a', '1')},
    {CODEC_ID_H264, es_fourcc('d', 'v', 'a', 'v')},
    {CODEC_ID_AV1, es_fourcc('a', 'v', '0', '1')},
    {CODEC_ID_VP9, es_fourcc('v', 'p', '0', '9')},
    {CODEC_ID_VP8, es_fourcc('v', 'p', '0', '8')},
    {CODEC_ID_MPEG4, es_fourcc('m', 'p', '4', 'v')},
    {CODEC_ID_H263, es_fourcc('s', '2', '6', '3')},
    {CODEC_ID_H263, es_fourcc('h', '2', '6', '3')},
    {CODEC_ID_MJPEG, es_fourcc('j', 'p', 'e', 'g')},
    {CODEC_ID_MJPEG, es_fourcc('m', 'j', 'p', 'a')},
    {CODEC_ID_PNG, es_fourcc('p', 'n', 'g', ' ')},
    {CODEC_ID_PRORES, es_fourcc('a', 'p', 'c', 'n')},
    {CODEC_ID_PRORES, es_fourcc('a', 'p', 'c', 'h')},
    {CODEC_ID_PRORES, es_fourcc('a', 'p', 'c', 's')},
    {CODEC_ID_PRORES, es_fourcc('a', 'p', 'c', 'o')},
    {CODEC_ID_PRORES, es_fourcc('a', 'p', '4', 'h')},
    {CODEC_ID_RAWVIDEO, es_fourcc('r', 'a', 'w', ' ')},
    {CODEC_ID_NONE, 0},
};

// A code can stand in two tables: "raw " is uncompressed video in one and 8-bit PCM here, so a
// lookup must know the kind of track. CODEC_ID_NONE ends the table.
const AVCodecTag mov_audio_tags[] = {
    {CODEC_ID_AAC, es_fourcc('m', 'p', '4', 'a')},
    {CODEC_ID_MP3, es_fourcc('.', 'm', 'p', '3')},
    {CODEC_ID_MP3, 0x6D730055},  // "ms\0U"
    {CODEC_ID_FLAC, es_fourcc('f', 'L', 'a', 'C')},
    {CODEC_ID_OPUS, es_fourcc('O', 'p', 'u', 's')},
    {CODEC_ID_AC3, es_fourcc('a', 'c', '-', '3')},
    {CODEC_ID_AC3, es_fourcc('s', 'a', 'c', '3')},
    {CODEC_ID_EAC3, es_fourcc('e', 'c', '-', '3')},
    {CODEC_ID_ALAC, es_fourcc('a', 'l', 'a', 'c')},
    {CODEC_ID_PCM_S16LE, es_fourcc('s', 'o', 'w', 't')},
    {CODEC_ID_PCM_S16BE, es_fourcc('t', 'w', 'o', 's')},
    {CODEC_ID_PCM_S16LE, es_fourcc('l', 'p', 'c', 'm')},
    {CODEC_ID_PCM_U8, es_fourcc('r', 'a', 'w', ' ')},
    {CODEC_ID_PCM_U8, es_fourcc('N', 'O', 'N', 'E')},
    {CODEC_ID_PCM_S24BE, es_fourcc('i', 'n', '2', '4')},
    {CODEC_ID_PCM_S32BE, es_fourcc('i', 'n', '3', '2')},
    {CODEC_ID_PCM_F32BE, es_fourcc('f', 'l', '3', '2')},
    {CODEC_ID_PCM_F64BE, es_fourcc('f', 'l', '6', '4')},
    {CODEC_ID_PCM_MULAW, es_fourcc('u', 'l', 'a', 'w')},
    {CODEC_ID_PCM_ALAW, es_fourcc('a', 'l', 'a', 'w')},
    {CODEC_ID_NONE, 0},
};

const AVCodecTag mov_subtitle_tags[] = {
    {CODEC_ID_MOV_TEXT, es_fourcc('t', 'x', '3', 'g')},
    {CODEC_ID_MOV_TEXT, es_fourcc('t', 'e', 'x', 't')},
    {CODEC_ID_EIA_608, es_fourcc('c', '6', '0', '8')},
    {CODEC_ID_NONE, 0},
};

namespace {
const AVCodecTag *const kMovTagTables[] = {mov_video_tags, mov_audio_tags, mov_subtitle_tags, nullptr};
}

// priv_size covers the state that the functions above reach through s->priv.
// FMT_INTERNAL_CLOSE_ON_FAIL matters to mov_read_header, which leaves its clean-up to
// mov_read_close, and FMT_SEEK_TO_PTS fits seek_track, which takes presentation times.
const AVDemuxer mov_demuxer = {
    .name = "mov,mp4,m4a,3gp,3g2,mj2",
    .long_name = "QuickTime / MOV",
    .flags = FMT_SHOW_IDS | FMT_NO_BYTE_SEEK | FMT_SEEK_TO_PTS,
    .extensions = "mov,mp4,m4a,3gp,3g2,mj2,psp,m4b,ism,ismv,isma,f4v,avif",
    .codec_tags = kMovTagTables,
    .priv_class = &kMovClass,
    .priv_size = sizeof(MovDemuxState),
    .internal_flags = FMT_INTERNAL_CLOSE_ON_FAIL,
    .op_probe = mov_probe,
    .op_read_header = mov_read_header,
    .op_read_packet = mov_read_packet,
    .op_read_close = mov_read_close,
    .op_read_seek = mov_read_seek,
};
