// QuickTime chapter tracks (named by "chap" references) become chapters or
// timed thumbnails, and timecode tracks ("tmcd" sample entries, "rtmd"
// metadata) become "timecode" metadata of the streams that refer to them.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "format/es_raw.h"
#include "format/io/ioctx.h"
#include "format/mov/mov.h"
#include "util/dict.h"
#include "util/log.h"
#include "util/timecode.h"

namespace {

// Reads the bytes of index entry i of t into a new packet.
int read_sample(MovContext *c, MovTrack *t, int32_t i, AVPacket *pkt) {
  // An index outside the table is an error, entry 0 of an empty table included, so callers can ask
  // for the first sample without a check of their own.
  const DemuxStreamState *ds = fmt_stream_state(t->st);
  if (i < 0 || i >= ds->index_count) return AVERR_INVALIDDATA;
  const IndexEntry *e = &ds->index_entries[i];
  AVIOContext *pb = c->fc->io;
  if (ioctx_seek(pb, e->pos, SEEK_SET) != e->pos) return AVERR_INVALIDDATA;
  return es_append_from_io(pb, pkt, index_entry_size(e));
}

// A chapter title: 16-bit length, then UTF-8, or UTF-16 after a byte-order
// mark.
void title_of(const uint8_t *p, int32_t size, char *out, size_t out_size) {
  // A sample too short for the length field gives an empty title, and a length beyond the sample
  // is cut to the bytes present.
  out[0] = 0;
  if (size < 2) return;
  int32_t len = p[0] << 8 | p[1];
  if (len > size - 2) len = size - 2;
  p += 2;
  if (len >= 2 && ((p[0] == 0xFE && p[1] == 0xFF) || (p[0] == 0xFF && p[1] == 0xFE))) {
    const bool big = p[0] == 0xFE;
    size_t n = 0;
    // One pass writes at most 4 bytes, so n + 4 < out_size leaves room for them and the final
    // zero. i starts at 2, behind the byte-order mark, and an odd last byte is dropped.
    for (int32_t i = 2; i + 1 < len && n + 4 < out_size; i += 2) {
      uint32_t cp = big ? (p[i] << 8 | p[i + 1]) : (p[i + 1] << 8 | p[i]);
      // A high and a low surrogate form one character: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10)
      // + 0x200 = 0x1F600. The extra step of i consumes the second half.
      if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < len) {
        const uint32_t lo = big ? (p[i + 2] << 8 | p[i + 3]) : (p[i + 3] << 8 | p[i + 2]);
        if (lo >= 0xDC00 && lo < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          i += 2;
        }
      }
      // UTF-8 in one to four bytes by the size of cp: 0xE9 becomes C3 A9, and 0x20AC becomes E2 82
      // AC.
      if (cp < 0x80) {
        out[n++] = static_cast<char>(cp);
      } else if (cp < 0x800) {
        out[n++] = static_cast<char>(0xC0 | cp >> 6);
        out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        out[n++] = static_cast<char>(0xE0 | cp >> 12);
        out[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        out[n++] = static_cast<char>(0xF0 | cp >> 18);
        out[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
      }
    }
    out[n] = 0;
    return;
  }
  const size_t n = std::min<size_t>(static_cast<size_t>(len), out_size - 1);
  std::memcpy(out, p, n);
  out[n] = 0;
}

// A video track yields one attached picture; another kind becomes a discarded data stream whose
// samples turn into chapters. No failure reaches the caller, so opening the file goes on without
// the chapters.
void read_chapter_track(MovContext *c, MovTrack *t) {
  AVStream *st = t->st;
  DemuxStreamState *ds = fmt_stream_state(st);
  AVPacket *pkt = packet_alloc();
  if (!pkt) return;
  if (st->params->kind == MEDIA_KIND_VIDEO) {
    // Chapter thumbnails: the first picture stands for the track.
    st->disposition |= DISPOSITION_ATTACHED_PIC | DISPOSITION_TIMED_THUMBNAILS;
    if (ds->index_count > 0 && read_sample(c, t, 0, pkt) >= 0) {
      packet_move_ref(&st->attached_pic, pkt);
      st->attached_pic.stream_index = st->stream_index;
      st->attached_pic.flags |= PACKET_FLAG_KEY;
    } else {
      log_message(c->fc, LOG_ERROR, "Failed to retrieve first frame\n");
    }
    packet_free(&pkt);
    return;
  }
  st->params->kind = MEDIA_KIND_DATA;
  st->params->codec_id = CODEC_ID_BIN_DATA;
  // mov_read_packet passes over tracks with DISCARD_ALL, so the titles do not come out as packets
  // as well.
  st->discard = DISCARD_ALL;
  for (int32_t i = 0; i < ds->index_count; i++) {
    const int64_t start = ds->index_entries[i].timestamp;
    // A chapter ends where the next begins; the last takes the stream's duration, or track_end if
    // that is unset. With a last start of 9000 and a duration of 8000, the end becomes track_end
    // if that is above 9000, else 9000: an empty chapter, not a negative one.
    int64_t end = i + 1 < ds->index_count ? ds->index_entries[i + 1].timestamp : AV_TS_UNSET;
    if (end == AV_TS_UNSET) {
      end = st->duration != AV_TS_UNSET ? st->duration : t->track_end;
      if (end < start) {
        log_message(c->fc, LOG_WARNING, "ignoring stream duration which is shorter than chapters\n");
        end = t->track_end > start ? t->track_end : start;
      }
    }
    if (read_sample(c, t, i, pkt) < 0) {
      log_message(c->fc, LOG_ERROR, "Chapter %d not found in file\n", i);
      break;
    }
    char title[512];
    title_of(pkt->data, pkt->size, title, sizeof title);
    packet_unref(pkt);
    (void)fmt_new_chapter(c->fc, i, st->time_base, start, end, title);
  }
  packet_free(&pkt);
}

// The timecode text of a "tmcd" track's first sample.
bool tmcd_text(MovContext *c, MovTrack *t, char *out) {
  // The first two form the frame rate below, where a zero would leave no usable fraction.
  if (!t->tmcd_frame_duration || !t->tmcd_time_scale || !t->tmcd_frames) return false;
  AVPacket *pkt = packet_alloc();
  if (!pkt) return false;
  bool ok = false;
  if (read_sample(c, t, 0, pkt) >= 0 && pkt->size >= 4) {
    const uint8_t *p = pkt->data;
    // The sample is a big-endian 32-bit frame number. The rate is time scale over frame duration:
    // 30000 and 1001 give about 29.97 frames per second. out holds a text only if the result is
    // true.
    const auto frame = static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]);
    AVFraction rate{};
    (void)fraction_reduce(&rate.numerator, &rate.denominator, t->tmcd_time_scale, t->tmcd_frame_duration, INT32_MAX);
    Timecode tc{};
    const uint32_t flags = (t->tmcd_flags & 1) ? TIMECODE_DROP_FRAME : 0;
    if (timecode_init(&tc, rate, flags | TIMECODE_24H_MAX, frame, c->fc) >= 0) {
      timecode_make_string(&tc, out, 0);
      ok = true;
    }
  }
  packet_free(&pkt);
  return ok;
}

// "rtmd" metadata samples carry the timecode as BCD bytes at offset 13.
bool rtmd_text(MovContext *c, MovTrack *t, char *out) {
  AVPacket *pkt = packet_alloc();
  if (!pkt) return false;
  bool ok = false;
  if (read_sample(c, t, 0, pkt) >= 0 && pkt->size >= 17) {
    // The bytes run from frames to hours and are printed in reverse. The masks strip flag bits,
    // and bit 0x40 of the first byte selects ';'. Hex 52 30 15 10 gives "10:15:30;12".
    const uint8_t *p = pkt->data + 13;
    auto bcd = [](uint8_t v) { return (v >> 4) * 10 + (v & 0xF); };
    std::snprintf(out, TIMECODE_STRING_SIZE, "%02d:%02d:%02d%c%02d", bcd(p[3] & 0x3F), bcd(p[2] & 0x7F),
                  bcd(p[1] & 0x7F), (p[0] & 0x40) ? ';' : ':', bcd(p[0] & 0x3F));
    ok = true;
  }
  packet_free(&pkt);
  return ok;
}

// The text belongs to the track's metadata and lasts no longer than that entry. Null means the
// track has none.
const char *timecode_of(const MovTrack *t) {
  const AVStrDictEntry *e = strdict_get(t->st->metadata, "timecode", nullptr, 0);
  return e ? e->value : nullptr;
}

}  // namespace

// Needs the tracks and their sample indexes, so it runs after the atoms are parsed. Reading
// samples moves the reader, which is why input that cannot seek is left alone and the position is
// restored at the end. An id without a track is logged and passed over.
void mov_read_chapters(MovContext *c) noexcept {
  AVIOContext *pb = c->fc->io;
  if (c->opts->ignore_chapters || !(pb->seekable_bits & SEEKABLE_BYTES) || c->chapter_track_ids.empty()) return;
  const int64_t pos = ioctx_tell(pb);
  for (uint32_t i = 0; i < c->chapter_track_ids.count; i++) {
    MovTrack *t = c->track_by_id(c->chapter_track_ids[i]);
    if (!t) {
      log_message(c->fc, LOG_ERROR, "Referenced QT chapter track not found\n");
      continue;
    }
    read_chapter_track(c, t);
  }
  ioctx_seek(pb, pos, SEEK_SET);
}

// Works in two passes: the first stores the text of a timecode track in its own metadata, the
// second copies it along the tref_tmcd references. As in mov_read_chapters, the reader ends where
// it began.
void mov_read_timecodes(MovContext *c) noexcept {
  AVIOContext *pb = c->fc->io;
  if (!(pb->seekable_bits & SEEKABLE_BYTES)) return;
  const int64_t pos = ioctx_tell(pb);
  for (uint32_t i = 0; i < c->tracks.count; i++) {
    MovTrack *t = c->tracks[i];
    char text[TIMECODE_STRING_SIZE];
    const uint32_t tag = t->st->params->codec_tag;
    // text stays uninitialised unless found is true, so it must not be used otherwise.
    const bool found = tag == es_fourcc('t', 'm', 'c', 'd')   ? tmcd_text(c, t, text)
                       : tag == es_fourcc('r', 't', 'm', 'd') ? rtmd_text(c, t, text)
                                                              : false;
    if (found) (void)strdict_set(&t->st->metadata, "timecode", text, 0);
  }
  // Streams take the timecode of the track they refer to; the first
  // timecode track nobody refers to describes the file.
  MovTrack *unreferenced = nullptr;
  for (uint32_t i = 0; i < c->tracks.count; i++) {
    MovTrack *tc = c->tracks[i];
    const char *text = timecode_of(tc);
    if (!text) continue;
    bool referenced = false;
    for (uint32_t j = 0; j < c->tracks.count; j++) {
      MovTrack *t = c->tracks[j];
      for (uint32_t k = 0; k < t->tref_tmcd.count; k++) {
        if (t->tref_tmcd[k] != static_cast<uint32_t>(tc->track_id)) continue;
        referenced = true;
        (void)strdict_set(&t->st->metadata, "timecode", text, 0);
      }
    }
    if (!referenced && !unreferenced) unreferenced = tc;
  }
  if (unreferenced)
    (void)strdict_set(&c->fc->metadata, "timecode", timecode_of(unreferenced), 0);
  ioctx_seek(pb, pos, SEEK_SET);
}
