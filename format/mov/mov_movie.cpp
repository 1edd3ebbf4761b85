// Movie and track atoms: the movie header, tracks with their headers and
// handlers, the file type, media data and track references.
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <ctime>
#include <new>

#include "format/io/ioctx.h"
#include "format/mov/mov.h"
#include "util/dict.h"
#include "util/log.h"

namespace {

// Seconds since 1904 to "creation_time" (seconds since 1970).
void export_creation_time(MovContext *c, AVStrDict **metadata, uint64_t time) {
  // Zero means the time was not set.
  if (!time) return;
  // 2082844800 is the 24107 days from 1904 to 1970 times 86400 seconds. A stored 2082931200
  // becomes 86400, or 1970-01-02T00:00:00. Smaller values are taken as already counted from 1970.
  if (time >= 2082844800) time -= 2082844800;
  // The limit keeps the time representable in signed 64-bit microseconds.
  if (time > static_cast<uint64_t>(INT64_MAX / 1000000)) {
    log_message(c->fc, LOG_DEBUG, "creation_time is not representable\n");
    return;
  }
  const auto t = static_cast<time_t>(time);
  struct tm tm {};
  if (!gmtime_r(&t, &tm)) return;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000000Z", &tm);
  (void)strdict_set(metadata, "creation_time", buf, 0);
}

// ISO 639-2/T packed into 15 bits, or a Macintosh language code.
void export_language(AVStrDict **metadata, uint32_t code) {
  char lang[4] = {};
  // Packed codes start at 0x400, because a first letter of "a" puts 1 in the top five bits. Lower
  // values are Macintosh codes and set no language; 0x7FFF marks an unspecified one.
  if (code >= 0x400 && code != 0x7FFF) {
    // The last letter sits in the low five bits, so the text is filled from the end. 0x15C7 holds
    // 5, 14 and 7, which gives "eng".
    for (int i = 2; i >= 0; i--) {
      lang[i] = static_cast<char>(0x60 + (code & 0x1F));
      code >>= 5;
    }
    // A zero field would become 0x60, the character before "a", so such a code is dropped, as is
    // "und" for undetermined.
    if (lang[0] < 'a' || lang[1] < 'a' || lang[2] < 'a') return;
    if (std::string_view(lang) == "und") return;
    (void)strdict_set(metadata, "language", lang, 0);
  }
}

}  // namespace

int mov_read_moov(MovContext *c, AVIOContext *pb, MovAtom atom) {
  // The first movie header that was read without error wins.
  if (c->found_moov) {
    log_message(c->fc, LOG_WARNING, "Found duplicated MOOV Atom. Skipped it\n");
    return 0;
  }
  if (int ret = mov_read_container(c, pb, atom); ret < 0) return ret;
  // Set only after the children succeed. mov_read_mdat relies on this flag to know whether sample
  // positions can be known yet.
  c->found_moov = true;
  return 0;
}

// Version 1 widens the times and the duration to 64 bits, while the time scale between them stays
// at 32. The order of the reads is the layout of the atom.
int mov_read_mvhd(MovContext *c, AVIOContext *pb, MovAtom) {
  const int version = ioctx_get_byte(pb);
  ioctx_skip(pb, 3);
  uint64_t creation;
  if (version == 1) {
    creation = ioctx_get_be64(pb);
    ioctx_get_be64(pb);
  } else {
    creation = ioctx_get_be32(pb);
    ioctx_get_be32(pb);
  }
  export_creation_time(c, &c->fc->metadata, creation);
  auto scale = static_cast<int32_t>(ioctx_get_be32(pb));
  // The scale becomes a denominator below, so zero and values that turn negative in the cast are
  // replaced by 1.
  if (scale <= 0) {
    log_message(c->fc, LOG_ERROR, "Invalid mvhd time scale %d, defaulting to 1\n", scale);
    scale = 1;
  }
  c->time_scale = scale;
  const uint64_t duration = version == 1 ? ioctx_get_be64(pb) : ioctx_get_be32(pb);
  // A duration beyond the signed range, such as a 64-bit all-ones "unknown", becomes 0. The 32-bit
  // all-ones value stays in c->duration but is kept out of the container's duration. With scale
  // 600, a duration of 1500 is 2.5 seconds.
  c->duration = duration > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(duration);
  if (c->duration > 0 && c->duration != INT64_C(0xFFFFFFFF))
    c->fc->duration = scale_to_base(c->duration, AVFraction{1, scale}, TIME_BASE_US);
  // Rate, volume, reserved, matrix and the QuickTime preview fields follow.
  return 0;
}

int mov_read_trak(MovContext *c, AVIOContext *pb, MovAtom atom) {
  AVStream *st = fmt_new_stream(c->fc);
  if (!st) return AVERR_NOMEM;
  auto *t = new (std::nothrow) MovTrack;
  if (!t) return AVERR_NOMEM;
  // Once pushed, the track belongs to c->tracks, so only a failed push deletes it here. Later
  // errors must leave it alone.
  if (int ret = c->tracks.push(t); ret < 0) {
    delete t;
    return ret;
  }
  t->st = st;
  st->priv = t;
  // The kind and id are provisional: "hdlr" or the sample entry sets the kind, and "tkhd" replaces
  // the running number with the real track id.
  st->params->kind = MEDIA_KIND_DATA;
  st->stream_id = static_cast<int32_t>(c->tracks.count);
  c->in_trak = true;
  const int ret = mov_read_container(c, pb, atom);
  // Cleared before the error check so that in_trak never outlives the atom, whichever way the
  // function returns. Metadata read later would otherwise go to this track.
  c->in_trak = false;
  if (ret < 0) return ret;
  // Finishing waits until all children have been read, because it needs what they stored in the
  // track.
  return mov_finish_track(c, t);
}

int mov_read_tkhd(MovContext *c, AVIOContext *pb, MovAtom) {
  MovTrack *t = c->current_track();
  if (!t) return 0;
  const int version = ioctx_get_byte(pb);
  const uint32_t flags = ioctx_get_be24(pb);
  if (version == 1) {
    // Creation and modification times, 8 bytes each in version 1 and 4 bytes each otherwise.
    ioctx_skip(pb, 16);
  } else {
    ioctx_skip(pb, 8);
  }
  t->track_id = static_cast<int32_t>(ioctx_get_be32(pb));
  t->st->stream_id = t->track_id;
  ioctx_skip(pb, 4);
  ioctx_skip(pb, version == 1 ? 8 : 4);  // duration
  ioctx_skip(pb, 16);                     // reserved, layer, group, volume, reserved
  ioctx_skip(pb, 36);                     // matrix
  // The sizes are 16.16 fixed point and the fraction is dropped: 0x07800000 gives 1920.
  t->width = static_cast<int32_t>(ioctx_get_be32(pb) >> 16);
  t->height = static_cast<int32_t>(ioctx_get_be32(pb) >> 16);
  // Bit 0 marks the track as enabled, and the default disposition follows it in both directions.
  if (!(flags & 1)) t->st->disposition &= ~DISPOSITION_DEFAULT;
  else t->st->disposition |= DISPOSITION_DEFAULT;
  return 0;
}

int mov_read_mdhd(MovContext *c, AVIOContext *pb, MovAtom) {
  MovTrack *t = c->current_track();
  if (!t) return 0;
  // A non-zero scale doubles as the sign that this atom was already read. That works because the
  // code below never stores zero.
  if (t->time_scale) {
    log_message(c->fc, LOG_ERROR, "Multiple mdhd?\n");
    return AVERR_INVALIDDATA;
  }
  const int version = ioctx_get_byte(pb);
  if (version > 1) return AVERR_PATCHWELCOME;
  ioctx_skip(pb, 3);
  uint64_t creation;
  if (version == 1) {
    creation = ioctx_get_be64(pb);
    ioctx_get_be64(pb);
  } else {
    creation = ioctx_get_be32(pb);
    ioctx_get_be32(pb);
  }
  export_creation_time(c, &t->st->metadata, creation);
  auto scale = static_cast<int32_t>(ioctx_get_be32(pb));
  if (scale <= 0) {
    log_message(c->fc, LOG_ERROR, "Invalid mdhd time scale %d, defaulting to 1\n", scale);
    scale = 1;
  }
  t->time_scale = scale;
  const uint64_t duration = version == 1 ? ioctx_get_be64(pb) : ioctx_get_be32(pb);
  // Zero and all ones, in the width of the version, mean unknown and leave the stream's duration
  // untouched. A known value is stored in units of the track's own time scale, without conversion.
  if (duration && duration != UINT64_MAX && !(version == 0 && duration == 0xFFFFFFFF) &&
      duration < static_cast<uint64_t>(INT64_MAX))
    t->st->duration = static_cast<int64_t>(duration);
  export_language(&t->st->metadata, ioctx_get_be16(pb));
  ioctx_get_be16(pb);  // quality
  return 0;
}

int mov_read_hdlr(MovContext *c, AVIOContext *pb, MovAtom atom) {
  // 24 bytes are the fixed fields: version, two type words and 12 more bytes. What is left is the
  // name.
  if (atom.size < 24) return 0;
  ioctx_skip(pb, 4);                           // version and flags
  const uint32_t ctype = ioctx_get_be32(pb);   // component type (QuickTime)
  const uint32_t type = ioctx_get_be32(pb);    // component subtype
  // A zero component type is the ISO form. isom is only ever switched on here, and it later steers
  // the name parsing below and the sound entry.
  if (!ctype) c->isom = true;
  // Taken from handlers outside a track's media too, since it is a metadata handler that makes
  // "ilst" items index the key table.
  if (type == mov_tag('m', 'd', 't', 'a')) c->handler_mdta = true;
  // Only the handler of a track's media atom describes the track.
  MovTrack *t = c->parent_type == mov_tag('m', 'd', 'i', 'a') ? c->current_track() : nullptr;
  ioctx_skip(pb, 12);  // manufacturer, flags, mask
  const int64_t name_size = atom.size - 24;
  if (t) {
    AVCodecParams *par = t->st->params;
    if (type == mov_tag('v', 'i', 'd', 'e'))
      par->kind = MEDIA_KIND_VIDEO;
    else if (type == mov_tag('s', 'o', 'u', 'n'))
      par->kind = MEDIA_KIND_AUDIO;
    else if (type == mov_tag('m', '1', 'a', ' '))
      par->codec_id = CODEC_ID_MP2;
    else if (type == mov_tag('s', 'u', 'b', 'p') || type == mov_tag('c', 'l', 'c', 'p'))
      par->kind = MEDIA_KIND_SUBTITLE;
  }
  if (name_size > 0 && name_size < 1024 && t) {
    char name[1024];
    // The size limit of 1023 leaves room for the terminator written at name[n].
    const int32_t n = ioctx_read(pb, reinterpret_cast<uint8_t *>(name), static_cast<int32_t>(name_size));
    if (n > 0) {
      int32_t start = 0;
      // QuickTime stores a Pascal string; ISO files a NUL-terminated one.
      if (!c->isom && static_cast<uint8_t>(name[0]) == n - 1) start = 1;
      name[n] = 0;
      if (name[start]) (void)strdict_set(&t->st->metadata, "handler_name", name + start, 0);
    }
  }
  return 0;
}

int mov_read_ftyp(MovContext *c, AVIOContext *pb, MovAtom atom) {
  uint8_t brand[5] = {};
  if (ioctx_read(pb, brand, 4) != 4) return AVERR_INVALIDDATA;
  // Any brand but QuickTime's means ISO conventions (full boxes, C strings).
  if (std::string_view(reinterpret_cast<char *>(brand)) != "qt  ") c->isom = true;
  log_message(c->fc, LOG_DEBUG, "ISO: File Type Major Brand: %.4s\n", reinterpret_cast<char *>(brand));
  (void)strdict_set(&c->fc->metadata, "major_brand", reinterpret_cast<char *>(brand), 0);
  (void)strdict_set_int(&c->fc->metadata, "minor_version", ioctx_get_be32(pb), 0);
  // The major brand and minor version take 8 bytes. A list that is too long or not made of whole
  // 4-byte brands is skipped without an error; a negative size is an error.
  const int64_t comp_size = atom.size - 8;
  if (comp_size < 0 || comp_size > 1024 || comp_size % 4) return comp_size < 0 ? AVERR_INVALIDDATA : 0;
  char brands[1025];
  const int32_t n = ioctx_read(pb, reinterpret_cast<uint8_t *>(brands), static_cast<int32_t>(comp_size));
  if (n < 0) return 0;
  for (int32_t i = 0; i < n; i++)
    if (!brands[i]) brands[i] = ' ';  // brands hold no NUL, text must not end early
  brands[n] = 0;
  (void)strdict_set(&c->fc->metadata, "compatible_brands", brands, 0);
  return 0;
}

int mov_read_mdat(MovContext *c, AVIOContext *pb, MovAtom atom) {
  if (atom.size == 0) return 0;  // an empty one, as some writers leave
  // This only notes that media data exists. The samples themselves are not read here.
  c->found_mdat = true;
  // Without a seekable input the samples of an mdat before the movie header
  // are gone by the time their positions are known.
  if (!c->found_moov && !(pb->seekable_bits & SEEKABLE_BYTES)) c->root_done = true;
  return 0;
}

int mov_read_tref_child(MovContext *c, AVIOContext *pb, MovAtom atom) {
  MovTrack *t = c->current_track();
  // The types handled here mean a track reference only inside "tref".
  if (c->parent_type != mov_tag('t', 'r', 'e', 'f')) return 0;
  for (int64_t i = 0; i + 4 <= atom.size; i += 4) {
    const uint32_t id = ioctx_get_be32(pb);
    // Checked before the id is stored, so that a value read past the end of input is not kept.
    if (ioctx_at_eof(pb)) break;
    // Chapter references are collected for the whole file, since they name tracks that hold
    // chapter text. Other types that arrive here are kept with the referring track.
    if (atom.type == mov_tag('c', 'h', 'a', 'p')) {
      if (int ret = c->chapter_track_ids.push(id); ret < 0) return ret;
    } else if (t) {
      if (int ret = t->tref_tmcd.push(id); ret < 0) return ret;
    }
  }
  return 0;
}
