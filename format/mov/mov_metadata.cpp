// Metadata: iTunes-style "ilst" items (with "----" free-form names and the
// "keys" table of "mdta" handlers), QuickTime "udta" text entries, and
// cover art, which becomes an attached picture stream.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "codec/cfg/cfg_buffer.h"
#include "format/io/ioctx.h"
#include "format/mov/mov.h"
#include "util/dict.h"
#include "util/log.h"

namespace {

// Turns the items of a movie's metadata atoms into dictionary entries, and cover art into picture
// streams. An entry handler first settles a key: from the tag table, from the key list read
// earlier, from a free-form name or, with export_all set, from the tag's own text. The item then
// goes to a shared value reader, which formats the payload as a string and stores it with the file
// or, inside a track, with that track's stream. Numbered items need the key list loaded and
// handler_mdta set before they arrive. The free-form item iTunSMPB also yields the priming count
// kept in the context.
struct MetaKey {
  uint32_t tag;
  const char *key;
};

// Several tags may lead to one key, as the text genre tag and "gnre" both give "genre". Cover art
// has no row here; mov_read_ilst_entry lets "covr" through without a key.
const MetaKey kMetaKeys[] = {
    {mov_tag('\xa9', 'n', 'a', 'm'), "title"},      {mov_tag('\xa9', 'A', 'R', 'T'), "artist"},
    {mov_tag('a', 'A', 'R', 'T'), "album_artist"},  {mov_tag('\xa9', 'a', 'l', 'b'), "album"},
    {mov_tag('\xa9', 'd', 'a', 'y'), "date"},       {mov_tag('\xa9', 'c', 'm', 't'), "comment"},
    {mov_tag('\xa9', 'g', 'e', 'n'), "genre"},      {mov_tag('\xa9', 't', 'o', 'o'), "encoder"},
    {mov_tag('\xa9', 'e', 'n', 'c'), "encoder"},    {mov_tag('\xa9', 'w', 'r', 't'), "composer"},
    {mov_tag('\xa9', 'c', 'p', 'y'), "copyright"},  {mov_tag('c', 'p', 'r', 't'), "copyright"},
    {mov_tag('\xa9', 'l', 'y', 'r'), "lyrics"},     {mov_tag('\xa9', 'g', 'r', 'p'), "grouping"},
    {mov_tag('\xa9', 'p', 'r', 'f'), "performer"},  {mov_tag('\xa9', 'd', 'e', 's'), "description"},
    {mov_tag('\xa9', 'i', 'n', 'f'), "comment"},    {mov_tag('\xa9', 'x', 'y', 'z'), "location"},
    {mov_tag('\xa9', 'k', 'e', 'y'), "keywords"},   {mov_tag('\xa9', 'm', 'a', 'k'), "make"},
    {mov_tag('\xa9', 'm', 'o', 'd'), "model"},      {mov_tag('\xa9', 's', 'w', 'r'), "encoder"},
    {mov_tag('d', 'e', 's', 'c'), "description"},   {mov_tag('l', 'd', 'e', 's'), "synopsis"},
    {mov_tag('t', 'v', 's', 'h'), "show"},          {mov_tag('t', 'v', 'e', 'n'), "episode_id"},
    {mov_tag('t', 'v', 'n', 'n'), "network"},       {mov_tag('s', 'o', 'n', 'm'), "sort_name"},
    {mov_tag('s', 'o', 'a', 'r'), "sort_artist"},   {mov_tag('s', 'o', 'a', 'a'), "sort_album_artist"},
    {mov_tag('s', 'o', 'a', 'l'), "sort_album"},    {mov_tag('s', 'o', 'c', 'o'), "sort_composer"},
    {mov_tag('s', 'o', 's', 'n'), "sort_show"},     {mov_tag('t', 'r', 'k', 'n'), "track"},
    {mov_tag('d', 'i', 's', 'k'), "disc"},          {mov_tag('c', 'p', 'i', 'l'), "compilation"},
    {mov_tag('p', 'g', 'a', 'p'), "gapless_playback"}, {mov_tag('h', 'd', 'v', 'd'), "hd_video"},
    {mov_tag('s', 't', 'i', 'k'), "media_type"},    {mov_tag('r', 't', 'n', 'g'), "rating"},
    {mov_tag('t', 'v', 's', 'n'), "season_number"}, {mov_tag('t', 'v', 'e', 's'), "episode_sort"},
    {mov_tag('g', 'n', 'r', 'e'), "genre"},         {mov_tag('t', 'm', 'p', 'o'), "tempo"},
    {mov_tag('p', 'u', 'r', 'd'), "purchase_date"}, {mov_tag('\xa9', 's', 't', '3'), "subtitle"},
};

// A null result is how callers learn that a tag is unknown and must be dropped or, with
// export_all, named by its own text.
const char *key_of(uint32_t tag) {
  for (const MetaKey &k : kMetaKeys)
    if (k.tag == tag) return k.key;
  return nullptr;
}

// ID3v1 genres, which "gnre" counts from 1.
const char *const kGenres[] = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz", "Metal", "New Age",
    "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno", "Industrial", "Alternative", "Ska",
    "Death Metal", "Pranks", "Soundtrack", "Euro-Techno", "Ambient", "Trip-Hop", "Vocal", "Jazz+Funk", "Fusion",
    "Trance", "Classical", "Instrumental", "Acid", "House", "Game", "Sound Clip", "Gospel", "Noise", "AlternRock",
    "Bass", "Soul", "Punk", "Space", "Meditative", "Instrumental Pop", "Instrumental Rock", "Ethnic", "Gothic",
    "Darkwave", "Techno-Industrial", "Electronic", "Pop-Folk", "Eurodance", "Dream", "Southern Rock", "Comedy",
    "Cult", "Gangsta", "Top 40", "Christian Rap", "Pop/Funk", "Jungle", "Native American", "Cabaret", "New Wave",
    "Psychadelic", "Rave", "Showtunes", "Trailer", "Lo-Fi", "Tribal", "Acid Punk", "Acid Jazz", "Polka", "Retro",
    "Musical", "Rock & Roll", "Hard Rock",
};

AVStrDict **metadata_target(MovContext *c) {
  // Items of a track's udta describe that track.
  MovTrack *t = c->current_track();
  // Both conditions are needed: a current track can still exist after its trak atom has ended, and
  // in_trak is what tells file-level items apart from the track's own.
  return t && c->in_trak ? &t->st->metadata : &c->fc->metadata;
}

// A cover image as an attached picture stream holding one packet.
int add_cover(MovContext *c, AVIOContext *pb, uint32_t type, int64_t size) {
  if (size <= 0 || size > MOV_MAX_EXTRADATA) return 0;
  // The declared type decides first. The bytes are looked at further down only when it is none of
  // the three known codes.
  AVCodecID id = CODEC_ID_NONE;
  if (type == 13) id = CODEC_ID_MJPEG;
  else if (type == 14) id = CODEC_ID_PNG;
  else if (type == 27) id = CODEC_ID_BMP;
  AVStream *st = fmt_new_stream(c->fc);
  if (!st) return AVERR_NOMEM;
  st->disposition |= DISPOSITION_ATTACHED_PIC;
  st->params->kind = MEDIA_KIND_VIDEO;
  if (int ret = packet_new(&st->attached_pic, static_cast<int>(size)); ret < 0) return ret;
  const auto n = static_cast<int32_t>(size);
  // A picture cut short is released again and reported as an error, which read_data_atom passes on
  // to its caller.
  if (ioctx_read(pb, st->attached_pic.data, n) != n) {
    packet_unref(&st->attached_pic);
    return AVERR_INVALIDDATA;
  }
  st->attached_pic.stream_index = st->stream_index;
  st->attached_pic.flags |= PACKET_FLAG_KEY;
  // Eight bytes are required because the PNG signature comparison reads that many. A picture that
  // matches neither signature keeps its stream with CODEC_ID_NONE.
  if (id == CODEC_ID_NONE && n >= 8) {
    const uint8_t *p = st->attached_pic.data;
    if (p[0] == 0xFF && p[1] == 0xD8) id = CODEC_ID_MJPEG;
    else if (std::memcmp(p, "\x89PNG\r\n\x1a\n", 8) == 0) id = CODEC_ID_PNG;
  }
  st->params->codec_id = id;
  return 0;
}

// The value of one "data" atom of an item.
int read_data_atom(MovContext *c, AVIOContext *pb, uint32_t tag, const char *key, int64_t left) {
  // 16 bytes is the smallest "data" atom: size, name, type and locale, 4 bytes each. Siblings of
  // another name are skipped, and any value except a cover ends the loop, so only covers can
  // repeat within one item.
  while (left >= 16) {
    const int64_t size = ioctx_get_be32(pb);
    const uint32_t atom = ioctx_get_be32(pb);
    // A size that does not fit the item ends it quietly, with no error, so one damaged tag does
    // not fail the whole file.
    if (size < 16 || size > left) return 0;
    if (atom != mov_tag('d', 'a', 't', 'a')) {
      ioctx_skip(pb, size - 8);
      left -= size;
      continue;
    }
    // The top byte is masked off, leaving the 24-bit type code compared below.
    const uint32_t type = ioctx_get_be32(pb) & 0xFFFFFF;
    ioctx_get_be32(pb);  // locale
    const int64_t len = size - 16;
    if (tag == mov_tag('c', 'o', 'v', 'r')) {
      if (int ret = add_cover(c, pb, type, len); ret < 0) return ret;
      left -= size;
      continue;
    }
    // Values over 1 MiB are ignored, as are items that arrive without a key.
    if (!key || len > 1 << 20) return 0;
    char buf[1024];
    char value[1100] = {};
    if (tag == mov_tag('t', 'r', 'k', 'n') || tag == mov_tag('d', 'i', 's', 'k')) {
      // Two unused bytes, the number and the total take 6 bytes. Number 3 with total 12 gives
      // "3/12"; a total of 0 means unknown and gives just "3".
      if (len < 6) return 0;
      ioctx_skip(pb, 2);
      const uint32_t n = ioctx_get_be16(pb), total = ioctx_get_be16(pb);
      if (total) std::snprintf(value, sizeof value, "%u/%u", n, total);
      else std::snprintf(value, sizeof value, "%u", n);
    } else if (tag == mov_tag('g', 'n', 'r', 'e') && len >= 2) {
      const uint32_t g = ioctx_get_be16(pb);
      // Codes start at 1, so 1 selects kGenres[0], "Blues". Zero and codes beyond the table set
      // nothing.
      if (!g || g > sizeof kGenres / sizeof kGenres[0]) return 0;
      std::snprintf(value, sizeof value, "%s", kGenres[g - 1]);
    } else if (type == 21 || (type == 0 && len <= 8 && tag != mov_tag('\xa9', 'n', 'a', 'm'))) {
      // Big-endian signed integers of 1 to 8 bytes.
      if (len < 1 || len > 8) return 0;
      int64_t v = 0;
      for (int64_t i = 0; i < len; i++) v = v << 8 | ioctx_get_byte(pb);
      // Sign extension for the short widths: the single byte 0xFF is read as 255, its bit 7 is
      // set, and 255 - 256 gives -1. Eight bytes already fill v, and shifting by 64 would be
      // undefined, hence the len < 8 test.
      if (len < 8 && (v >> (8 * len - 1)) & 1) v -= INT64_C(1) << (8 * len);
      std::snprintf(value, sizeof value, "%" PRId64, v);
    } else if (type == 1 || type == 0) {
      // Longer text is cut to 1023 bytes to leave room for the terminator. The cut ignores
      // character boundaries.
      const int32_t n = static_cast<int32_t>(std::min<int64_t>(len, sizeof buf - 1));
      if (ioctx_read(pb, reinterpret_cast<uint8_t *>(buf), n) != n) return 0;
      buf[n] = 0;
      std::snprintf(value, sizeof value, "%s", buf);
    } else {
      return 0;
    }
    return strdict_set(metadata_target(c), key, value, 0);
  }
  return 0;
}

// iTunes gapless data: " 00000000 <priming> <padding> <length> ...", in hex.
void read_itunes_priming(MovContext *c) {
  // The lookup is in the file's dictionary, so the item must already have been stored there by
  // read_data_atom.
  const AVStrDictEntry *e = strdict_get(c->fc->metadata, "iTunSMPB", nullptr, 0);
  unsigned zero = 0, priming = 0;
  // The second hex field counts: " 00000000 00000840 ..." gives a priming of 0x840 = 2112. Values
  // of 2^24 and above are taken as nonsense and leave itunes_priming as it was.
  if (e && std::sscanf(e->value, "%x %x", &zero, &priming) == 2 && priming < (1u << 24))
    c->itunes_priming = static_cast<int32_t>(priming);
}

}  // namespace

int mov_read_meta(MovContext *c, AVIOContext *pb, MovAtom atom) {
  // ISO meta is a full box; QuickTime's is a plain container.
  if (atom.size >= 8) {
    ioctx_skip(pb, 4);
    // In a plain container the second word is the name of the first child, "hdlr". In a full box
    // the version word comes first, so the second word is that child's size. Reading 8 bytes and
    // stepping back tells the two apart.
    const uint32_t next = ioctx_get_be32(pb);
    ioctx_skip(pb, -8);
    // The version word is taken off atom.size as well, so that the container walk starts on a
    // child header and ends at the right byte.
    if (next != mov_tag('h', 'd', 'l', 'r')) {
      ioctx_skip(pb, 4);
      atom.size -= 4;
    }
  }
  return mov_read_container(c, pb, atom);
}

int mov_read_keys(MovContext *c, AVIOContext *pb, MovAtom atom) {
  if (atom.size < 8) return 0;
  ioctx_skip(pb, 4);
  const uint32_t count = ioctx_get_be32(pb);
  // Each key needs at least 8 bytes for its size and namespace, so a count the atom cannot hold is
  // refused before anything is allocated. The product is formed in 64 bits so that it cannot wrap.
  if (uint64_t{count} * 8 > static_cast<uint64_t>(atom.size - 8)) {
    log_message(c->fc, LOG_ERROR, "The 'keys' atom with the invalid key count: %u\n", count);
    return AVERR_INVALIDDATA;
  }
  // meta_keys owns its strings. A repeated "keys" atom therefore frees the old ones before
  // clearing the list, and the new table replaces the earlier one.
  for (uint32_t i = 0; i < c->meta_keys.count; i++) mem_free(c->meta_keys[i]);
  c->meta_keys.clear();
  for (uint32_t i = 0; i < count; i++) {
    const uint32_t size = ioctx_get_be32(pb);
    ioctx_get_be32(pb);  // namespace
    // The size includes the 8 header bytes, so a size of 8 is an empty name and names may be up to
    // 1024 bytes long.
    if (size < 8 || size - 8 > 1024) return AVERR_INVALIDDATA;
    auto *name = static_cast<char *>(mem_alloc(size - 8 + 1));
    if (!name) return AVERR_NOMEM;
    const auto n = static_cast<int32_t>(size - 8);
    // The extra test on n lets an empty name pass whatever the read returns for zero bytes.
    if (ioctx_read(pb, reinterpret_cast<uint8_t *>(name), n) != n && n) {
      mem_free(name);
      return AVERR_INVALIDDATA;
    }
    name[n] = 0;
    // Ownership moves to the list only if the push succeeds; until then the name has to be freed
    // here.
    if (int ret = c->meta_keys.push(name); ret < 0) {
      mem_free(name);
      return ret;
    }
  }
  return 0;
}

int mov_read_ilst_entry(MovContext *c, AVIOContext *pb, MovAtom atom) {
  const char *key = nullptr;
  char custom[256] = {};
  // With an "mdta" handler the atom's type is a number, not a name: type 1 selects meta_keys[0].
  // Zero or a number past the table falls through to the ordinary tag lookup.
  if (c->handler_mdta && atom.type >= 1 && atom.type <= c->meta_keys.count) {
    key = c->meta_keys[atom.type - 1];
  } else if (atom.type == mov_tag('-', '-', '-', '-')) {
    // Free-form: "mean" and "name" children, then the data.
    int64_t left = atom.size;
    // The children before the data have a 12-byte header: size, name, then version and flags.
    while (left >= 12) {
      const int64_t size = ioctx_get_be32(pb);
      const uint32_t type = ioctx_get_be32(pb);
      if (size < 12 || size > left) return 0;
      if (type == mov_tag('d', 'a', 't', 'a')) {
        // read_data_atom expects to read the atom header itself, so the 8 bytes just consumed are
        // given back.
        ioctx_skip(pb, -8);
        // The name must come before the data; without one there is no key to store the value
        // under.
        if (!custom[0]) return 0;
        // Tag 0 keeps the value out of the special cases for covers, track numbers and genres, so
        // only its declared type and length decide the format.
        const int ret = read_data_atom(c, pb, 0, custom, left);
        if (ret >= 0 && std::string_view(custom) == "iTunSMPB") read_itunes_priming(c);
        return ret;
      }
      ioctx_skip(pb, 4);
      if (type == mov_tag('n', 'a', 'm', 'e')) {
        // Names are cut to 255 bytes, and the rest is skipped below so that the next child header
        // lines up.
        const int64_t n = std::min<int64_t>(size - 12, sizeof custom - 1);
        if (ioctx_read(pb, reinterpret_cast<uint8_t *>(custom), static_cast<int32_t>(n)) != n) return 0;
        custom[n] = 0;
        ioctx_skip(pb, size - 12 - n);
      } else {
        ioctx_skip(pb, size - 12);
      }
      left -= size;
    }
    return 0;
  } else {
    key = key_of(atom.type);
    // Cover art goes on with a null key, since it becomes a stream and not a dictionary entry.
    if (!key && atom.type != mov_tag('c', 'o', 'v', 'r')) {
      if (!c->opts->export_all) return 0;
      std::snprintf(custom, sizeof custom, "%s", mov_tag_text(atom.type).text);
      key = custom;
    }
  }
  return read_data_atom(c, pb, atom.type, key, atom.size);
}

int mov_read_udta_entry(MovContext *c, AVIOContext *pb, MovAtom atom) {
  const char *key = key_of(atom.type);
  char custom[8] = {};
  if (!key) {
    if (!c->opts->export_all) return 0;
    std::snprintf(custom, sizeof custom, "%s", mov_tag_text(atom.type).text);
    key = custom;
  }
  if (atom.size < 4) return 0;
  // Items may be iTunes-style (a "data" child) or QuickTime text with a
  // 16-bit length and language.
  const uint32_t first_size = ioctx_get_be32(pb);
  const uint32_t first_type = ioctx_get_be32(pb);
  // The peeked size and name are given back, since both layouts are read from the start of the
  // atom.
  ioctx_skip(pb, -8);
  if (first_type == mov_tag('d', 'a', 't', 'a') && first_size <= atom.size)
    return read_data_atom(c, pb, atom.type, key, atom.size);
  // Only tags that begin with the byte 0xA9 use the QuickTime text layout. Anything else without a
  // "data" child is left alone, even if it has a key.
  if ((atom.type >> 24) != 0xA9) return 0;
  const uint32_t len = ioctx_get_be16(pb);
  ioctx_get_be16(pb);  // language
  // The length and language words take 4 of the atom's bytes, and text over 1023 bytes is dropped
  // here, not cut. Only the first text is read if several languages follow.
  if (len == 0 || len > atom.size - 4 || len > 1023) return 0;
  char value[1024];
  if (ioctx_read(pb, reinterpret_cast<uint8_t *>(value), static_cast<int32_t>(len)) != static_cast<int32_t>(len))
    return 0;
  value[len] = 0;
  return strdict_set(metadata_target(c), key, value, 0);
}
