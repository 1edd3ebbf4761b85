// ID3v2 tags in front of a stream: the header test and length rule used by
// probing, and a reader that turns text frames into metadata and keeps
// attached pictures, chapters and private frames for the demuxers that
// use them. Sizes come from the file, so every allocation is bounded.
#include <cinttypes>
#include <cstring>
#include <memory>
#include <string>

#include "format/attached_pic.h"
#include "format/demux.h"
#include "format/io/ioctx.h"
#include "util/bprint.h"
#include "util/dict.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/strutil.h"

namespace {

// No single frame is read into memory beyond this.
constexpr int32_t kMaxFrameBytes = 16 << 20;
// Text values beyond this are not metadata anyone can use: skipped.
constexpr int32_t kMaxTextBytes = 1 << 20;

// Tells which fields of Id3v2ExtraMeta are filled and which branch of id3v2_apply_extra handles
// the entry.
enum ExtraKind { EXTRA_APIC, EXTRA_CHAP, EXTRA_PRIV };

}  // namespace

// One entry of a singly linked list kept in file order. An entry owns its strings and data; it is
// allocated zeroed, so fields its kind does not use stay null or 0.
struct Id3v2ExtraMeta {
  Id3v2ExtraMeta *next;
  int kind;
  // APIC: mime, description, picture type, data. CHAP: element id, start,
  // end, title. PRIV: owner, data.
  char *text1;
  char *text2;
  int32_t type;
  uint8_t *data;  // followed by PACKET_PADDING zero bytes
  int32_t size;
  // Chapter times in milliseconds: id3v2_apply_extra passes them on with a time base of 1/1000.
  int64_t start;
  int64_t end;
};

namespace {

// Joins four bytes of 7 bits each, so the result stays below 2^28. The bytes 00 00 02 01 give 2 *
// 128 + 1 = 257.
uint32_t syncsafe32(const uint8_t *b) {
  return (uint32_t(b[0] & 0x7F) << 21) | (uint32_t(b[1] & 0x7F) << 14) | (uint32_t(b[2] & 0x7F) << 7) |
         uint32_t(b[3] & 0x7F);
}
// The casts come before the shifts because a byte of 0x80 or more, promoted to int, would be
// shifted into the sign bit.
uint32_t be32(const uint8_t *b) { return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]; }
uint32_t be24(const uint8_t *b) { return (uint32_t(b[0]) << 16) | (uint32_t(b[1]) << 8) | b[2]; }

// Appends one code point as one to four bytes. For example 0xE9 becomes 0xC3 0xA9.
void append_utf8(std::string &out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one terminated string of the given ID3 encoding starting at
// *pos (advanced past the terminator) into UTF-8.
std::string decode_string(int encoding, const uint8_t *data, int32_t size, int32_t *pos) {
  std::string out;
  int32_t i = *pos;
  // Encoding 0 is Latin-1, where a byte equals its code point and needs converting; 3 is already
  // UTF-8 and is copied. Both end at a single zero byte.
  if (encoding == 0 || encoding == 3) {
    while (i < size && data[i]) {
      if (encoding == 0)
        append_utf8(out, data[i]);
      else
        out += static_cast<char>(data[i]);
      i++;
    }
    // Steps over the terminator; a string cut off by the end of the data has none, and the
    // position then stays at size.
    if (i < size) i++;
  } else {
    // Encoding 1 takes its byte order from the mark in front, and is read as little endian if
    // there is none. Encoding 2 is big endian without a mark.
    bool big_endian = encoding == 2;
    if (encoding == 1 && i + 1 < size) {
      if (data[i] == 0xFE && data[i + 1] == 0xFF) {
        big_endian = true;
        i += 2;
      } else if (data[i] == 0xFF && data[i + 1] == 0xFE) {
        big_endian = false;
        i += 2;
      }
    }
    // Reads whole 16-bit units, so an odd last byte is left unconsumed.
    while (i + 1 < size) {
      uint32_t u = big_endian ? (uint32_t(data[i]) << 8 | data[i + 1]) : (uint32_t(data[i + 1]) << 8 | data[i]);
      i += 2;
      if (!u) break;
      if (u >= 0xD800 && u < 0xDC00 && i + 1 < size) {
        uint32_t lo = big_endian ? (uint32_t(data[i]) << 8 | data[i + 1]) : (uint32_t(data[i + 1]) << 8 | data[i]);
        if (lo >= 0xDC00 && lo < 0xE000) {
          i += 2;
          // Joins a surrogate pair: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
          u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        }
      }
      append_utf8(out, u);
    }
    if (i > size) i = size;
  }
  *pos = i;
  return out;
}

struct KeyMap {
  const char *id;
  const char *key;
};

// Holds the four-letter ids together with the three-letter ids of v2.2 tags. Several ids may share
// a key, as TDRC, TYER and TYE do with "date".
const KeyMap kKeys[] = {
    {"TALB", "album"},       {"TCOM", "composer"},  {"TCON", "genre"},     {"TCOP", "copyright"},
    {"TENC", "encoded_by"},  {"TIT2", "title"},     {"TLAN", "language"},  {"TPE1", "artist"},
    {"TPE2", "album_artist"}, {"TPE3", "performer"}, {"TPOS", "disc"},      {"TPUB", "publisher"},
    {"TRCK", "track"},       {"TSSE", "encoder"},   {"TDRC", "date"},      {"TYER", "date"},
    {"TDEN", "creation_time"}, {"TSOA", "album-sort"}, {"TSOP", "artist-sort"}, {"TSOT", "title-sort"},
    {"TIT1", "grouping"},    {"TAL", "album"},      {"TCO", "genre"},      {"TT2", "title"},
    {"TEN", "encoded_by"},   {"TP1", "artist"},     {"TP2", "album_artist"}, {"TP3", "performer"},
    {"TRK", "track"},        {"TYE", "date"},       {"TCM", "composer"},   {"TSS", "encoder"},
};

// An id without an entry becomes its own key. The result may therefore point into the caller's id,
// so it must be copied before that buffer goes away.
const char *map_key(const char *id) {
  for (const KeyMap &k : kKeys)
    if (std::strcmp(k.id, id) == 0) return k.key;
  return id;
}

// Removes the unsynchronisation bytes (0xFF 0x00 -> 0xFF) in place.
int32_t undo_unsync(uint8_t *data, int32_t size) {
  int32_t o = 0;
  for (int32_t i = 0; i < size; i++) {
    data[o++] = data[i];
    // Drops one zero after each 0xFF: FF 00 00 becomes FF 00. The write index never passes the
    // read index, which is what allows working in place.
    if (data[i] == 0xFF && i + 1 < size && data[i + 1] == 0) i++;
  }
  return o;
}

// Reads size bytes, growing the buffer only as data arrives, so a
// truncated file cannot make us allocate what its header claims.
uint8_t *read_bounded(AVIOContext *io, int32_t size, int32_t *got) {
  *got = 0;
  uint8_t *buf = nullptr;
  int32_t have = 0;
  while (have < size) {
    int32_t chunk = size - have < 65536 ? size - have : 65536;
    // Room for the padding is added on every growth, because any chunk may turn out to be the
    // last.
    auto *grown = static_cast<uint8_t *>(mem_realloc(buf, static_cast<size_t>(have + chunk) + PACKET_PADDING));
    if (!grown) {
      // A failed realloc leaves the old block allocated, so it is released here.
      mem_free(buf);
      return nullptr;
    }
    buf = grown;
    int32_t n = ioctx_read(io, buf + have, chunk);
    // End of data and read errors both just stop the loop; the caller sees a shorter length in
    // *got.
    if (n <= 0) break;
    have += n;
  }
  // With nothing read there is no buffer yet. One is made for the padding alone, so that a null
  // result can only mean lack of memory.
  if (!buf) buf = static_cast<uint8_t *>(mem_alloc(PACKET_PADDING));
  if (!buf) return nullptr;
  std::memset(buf + have, 0, PACKET_PADDING);
  *got = have;
  return buf;
}

// Walks to the end of the list to keep file order. The list owns the entry from here on.
void add_extra(Id3v2ExtraMeta **extra, Id3v2ExtraMeta *e) {
  while (*extra) extra = &(*extra)->next;
  *extra = e;
}

// Frees one entry without unlinking it. The parsers also call it on entries that are only partly
// filled and not yet in a list.
void free_extra_entry(Id3v2ExtraMeta *e) {
  mem_free(e->text1);
  mem_free(e->text2);
  mem_free(e->data);
  mem_free(e);
}

// The first byte gives the encoding, and values above 3 are ignored. In user-defined frames the
// first string is the key and the second the value; for other frames the id decides the key. A
// genre frame holding "Rock" and "Pop" is stored as "Rock/Pop".
void parse_text(AVStrDict **meta, const char *id, const uint8_t *data, int32_t size) {
  if (size < 1) return;
  int encoding = data[0];
  if (encoding > 3) return;
  int32_t pos = 1;
  std::string key;
  if (std::strcmp(id, "TXXX") == 0 || std::strcmp(id, "TXX") == 0) {
    key = decode_string(encoding, data, size, &pos);
    if (key.empty()) key = "TXXX";
  } else {
    key = map_key(id);
  }
  std::string value = decode_string(encoding, data, size, &pos);
  // Further strings of a multi-valued frame join with '/'.
  while (pos < size) {
    std::string more = decode_string(encoding, data, size, &pos);
    // Also needed for termination: a single leftover byte of UTF-16 decodes to an empty string
    // without moving the position, and the loop would spin on it.
    if (more.empty()) break;
    value += "/" + more;
  }
  (void)strdict_set(meta, key.c_str(), value.c_str(), 0);
}

// A comment with a description is stored under that description, and one without under "comment".
void parse_comment(AVStrDict **meta, const uint8_t *data, int32_t size) {
  if (size < 4 || data[0] > 3) return;
  int32_t pos = 4;  // encoding, 3-byte language
  std::string desc = decode_string(data[0], data, size, &pos);
  std::string text = decode_string(data[0], data, size, &pos);
  (void)strdict_set(meta, desc.empty() ? "comment" : desc.c_str(), text.c_str(), 0);
}

// The layout is encoding, image type, picture type, description, then the picture up to the end of
// the frame. A frame without picture bytes is dropped, so a stored entry has a size of at least 1.
void parse_apic(Id3v2ExtraMeta **extra, bool v22, uint8_t *data, int32_t size) {
  if (size < 2 || data[0] > 3) return;
  int encoding = data[0];
  int32_t pos = 1;
  std::string mime;
  if (v22) {
    // Encoding, three format letters and the picture type take five bytes, all of them read
    // without further checks.
    if (size < 5) return;
    std::string fmt(reinterpret_cast<const char *>(data + 1), 3);
    mime = (fmt == "PNG") ? "image/png" : (fmt == "JPG") ? "image/jpeg" : fmt;
    pos = 4;
  } else {
    // The MIME string is read as Latin-1 whatever the frame's encoding byte says; that byte
    // applies to the description.
    mime = decode_string(0, data, size, &pos);
  }
  if (pos >= size) return;
  int32_t type = data[pos++];
  std::string desc = decode_string(encoding, data, size, &pos);
  if (pos >= size) return;
  auto *e = static_cast<Id3v2ExtraMeta *>(mem_alloc_zeroed(sizeof(Id3v2ExtraMeta)));
  if (!e) return;
  e->kind = EXTRA_APIC;
  e->text1 = mem_strdup(mime.c_str());
  e->text2 = mem_strdup(desc.c_str());
  e->type = type;
  e->size = size - pos;
  e->data = static_cast<uint8_t *>(mem_alloc(static_cast<size_t>(e->size) + PACKET_PADDING));
  // Tested in one go, because free_extra_entry can release whichever of the three did succeed.
  if (!e->text1 || !e->text2 || !e->data) {
    free_extra_entry(e);
    return;
  }
  std::memcpy(e->data, data + pos, static_cast<size_t>(e->size));
  std::memset(e->data + e->size, 0, PACKET_PADDING);
  add_extra(extra, e);
}

// Splits the frame at the first zero byte into owner and data. The data may be empty; the entry is
// still kept, with size 0.
void parse_priv(Id3v2ExtraMeta **extra, const uint8_t *data, int32_t size) {
  int32_t pos = 0;
  std::string owner = decode_string(0, data, size, &pos);
  auto *e = static_cast<Id3v2ExtraMeta *>(mem_alloc_zeroed(sizeof(Id3v2ExtraMeta)));
  if (!e) return;
  e->kind = EXTRA_PRIV;
  e->text1 = mem_strdup(owner.c_str());
  e->size = size - pos;
  e->data = static_cast<uint8_t *>(mem_alloc(static_cast<size_t>(e->size) + PACKET_PADDING));
  if (!e->text1 || !e->data) {
    free_extra_entry(e);
    return;
  }
  std::memcpy(e->data, data + pos, static_cast<size_t>(e->size));
  std::memset(e->data + e->size, 0, PACKET_PADDING);
  add_extra(extra, e);
}

void parse_frames(const uint8_t *data, int32_t size, int version, bool unsync_frames, AVStrDict **meta,
                  Id3v2ExtraMeta **extra, int depth);

// Reads the element id, two times, and the chapter's own frames, of which only the title is used.
void parse_chap(Id3v2ExtraMeta **extra, const uint8_t *data, int32_t size, int version, int depth) {
  int32_t pos = 0;
  std::string element = decode_string(0, data, size, &pos);
  if (size - pos < 16) return;
  auto *e = static_cast<Id3v2ExtraMeta *>(mem_alloc_zeroed(sizeof(Id3v2ExtraMeta)));
  if (!e) return;
  e->kind = EXTRA_CHAP;
  e->text1 = mem_strdup(element.c_str());
  e->start = be32(data + pos);
  e->end = be32(data + pos + 4);
  // Four 32-bit fields follow the id. Start and end are the first two; the other two are stepped
  // over.
  pos += 16;
  AVStrDict *sub = nullptr;
  // The chapter's frames go to a dictionary of their own, so its title does not end up among the
  // file's metadata. The null list makes nested pictures, private frames and chapters be ignored.
  // Unsynchronisation was already undone for the whole chapter frame, hence the false.
  if (depth < 1) parse_frames(data + pos, size - pos, version, false, &sub, nullptr, depth + 1);
  const AVStrDictEntry *title = strdict_get(sub, "title", nullptr, 0);
  // The title lives inside the dictionary and has to be copied before that is freed.
  e->text2 = mem_strdup(title ? title->value : "");
  strdict_free(&sub);
  if (!e->text1 || !e->text2) {
    free_extra_entry(e);
    return;
  }
  add_extra(extra, e);
}

// Walks the frames of a tag body, or of a chapter, and hands each payload to the parser for its
// id. Frames that are unknown, too large or unreadable are stepped over; the walk ends at padding,
// at a size that does not fit, or when no full header is left. A null extra limits it to text and
// comments.
void parse_frames(const uint8_t *data, int32_t size, int version, bool unsync_frames, AVStrDict **meta,
                  Id3v2ExtraMeta **extra, int depth) {
  const int id_len = version == 2 ? 3 : 4;
  const int header_len = version == 2 ? 6 : 10;
  int32_t pos = 0;
  while (size - pos >= header_len) {
    char id[5] = {0, 0, 0, 0, 0};
    std::memcpy(id, data + pos, static_cast<size_t>(id_len));
    if (!id[0]) break;  // padding
    uint32_t fsize;
    int flags = 0;
    if (version == 2) {
      fsize = be24(data + pos + 3);
    } else if (version == 3) {
      fsize = be32(data + pos + 4);
      flags = (data[pos + 8] << 8) | data[pos + 9];
    } else {
      // The same size bytes mean different lengths by version: 00 00 02 01 is 513 in v2.3 but 257
      // in v2.4.
      fsize = syncsafe32(data + pos + 4);
      flags = (data[pos + 8] << 8) | data[pos + 9];
    }
    pos += header_len;
    // A frame running past the end also leaves the next header's position unknown, so parsing
    // stops. The test makes the cast to int32_t below lossless.
    if (fsize > static_cast<uint32_t>(size - pos)) break;
    int32_t len = static_cast<int32_t>(fsize);
    const bool compressed_or_encrypted =
        version == 3 ? (flags & 0x00C0) != 0 : version == 4 ? (flags & 0x000C) != 0 : false;
    if (!compressed_or_encrypted && len <= kMaxFrameBytes) {
      // Frames are copied so that unsynchronisation can be undone.
      auto *copy = static_cast<uint8_t *>(mem_alloc(static_cast<size_t>(len) + PACKET_PADDING));
      if (copy) {
        std::memcpy(copy, data + pos, static_cast<size_t>(len));
        int32_t flen = len;
        int32_t off = 0;
        // Four bytes of length come before the payload and are not part of it.
        if (version == 4 && (flags & 0x0001)) off = 4;  // data length indicator
        // In v2.4 this is done per frame, as sizes count the bytes as stored. For older versions
        // read_tag has already done it for the whole tag.
        if (unsync_frames || (version == 4 && (flags & 0x0002))) flen = undo_unsync(copy, len);
        // Undoing may have shortened the data, so the padding has to start at the new end.
        std::memset(copy + flen, 0, PACKET_PADDING);
        if (off <= flen) {
          uint8_t *fd = copy + off;
          int32_t fl = flen - off;
          const bool text_sized = fl <= kMaxTextBytes;
          if (id[0] == 'T' && text_sized)
            parse_text(meta, id, fd, fl);
          else if ((!std::strcmp(id, "COMM") || !std::strcmp(id, "COM")) && text_sized)
            parse_comment(meta, fd, fl);
          else if (extra && (!std::strcmp(id, "APIC") || !std::strcmp(id, "PIC")))
            parse_apic(extra, version == 2, fd, fl);
          else if (extra && !std::strcmp(id, "PRIV"))
            parse_priv(extra, fd, fl);
          else if (extra && !std::strcmp(id, "CHAP"))
            parse_chap(extra, fd, fl, version, depth);
        }
        mem_free(copy);
      }
    }
    // Advances by the stored length, not by the shortened one, to land on the next header.
    pos += len;
  }
}

// Reads one tag whose 10-byte header is in hdr.
void read_tag(AVFormatContext *s, AVIOContext *io, const uint8_t *hdr, AVStrDict **meta, Id3v2ExtraMeta **extra) {
  const int version = hdr[3];
  const int flags = hdr[5];
  uint32_t len = syncsafe32(hdr + 6);
  if (version < 2 || version > 4) {
    log_message(s, LOG_INFO, "ID3v2.%d tag skipped, cannot handle version\n", version);
    (void)ioctx_skip(io, len);
    return;
  }
  // The limit is 4 * 16 MiB = 64 MiB, which also keeps the length within int32_t.
  if (len > static_cast<uint32_t>(kMaxFrameBytes) * 4) {
    // Larger than anything we keep: skip the body unread.
    (void)ioctx_skip(io, len);
    return;
  }
  int32_t got = 0;
  uint8_t *body = read_bounded(io, static_cast<int32_t>(len), &got);
  if (!body) return;
  std::unique_ptr<uint8_t, MemDeleter> guard(body);
  int32_t start = 0;
  bool unsync_frames = false;
  // Uses the bytes that arrived rather than the claimed length, so a truncated tag still yields
  // its complete frames.
  int32_t size = got;
  // Must come before the extended header is read, since that is part of the transformed bytes and
  // frame sizes count the restored ones.
  if (version <= 3 && (flags & 0x80)) size = undo_unsync(body, got);
  if (version == 4 && (flags & 0x80)) unsync_frames = true;
  if (flags & 0x40) {  // extended header
    if (size < 4) return;
    // The v2.4 size includes its own four bytes and the v2.3 size does not: a stored 6 means
    // skipping 10 bytes in v2.3.
    uint32_t ext = version == 4 ? syncsafe32(body) : be32(body) + 4;
    if (ext > static_cast<uint32_t>(size)) return;
    start = static_cast<int32_t>(ext);
  }
  // In v2.2 the flag tested above means compression instead of an extended header.
  if (version == 2 && (flags & 0x40)) return;  // compressed v2.2 tags are not readable
  parse_frames(body + start, size - start, version, unsync_frames, meta, extra, 0);
  // The footer is not counted in the tag's length field, so it is skipped separately.
  if (flags & 0x10) (void)ioctx_skip(io, 10);  // footer
}

}  // namespace

// Reads 10 bytes, which the caller must provide. Version bytes of 0xFF or a size byte with its top
// bit set rule a tag out, so a stray "ID3" is less likely to match.
int id3v2_match(const uint8_t *buf) noexcept {
  return buf[0] == 'I' && buf[1] == 'D' && buf[2] == '3' && buf[3] != 0xFF && buf[4] != 0xFF &&
         (buf[6] & 0x80) == 0 && (buf[7] & 0x80) == 0 && (buf[8] & 0x80) == 0 && (buf[9] & 0x80) == 0;
}

// Total length counted from the start of the header. A length field of 257 gives 267, or 277 with
// a footer. Needs the same 10 bytes as id3v2_match.
int32_t id3v2_tag_len(const uint8_t *buf) noexcept {
  int32_t len = static_cast<int32_t>(syncsafe32(buf + 6)) + ID3V2_HEADER_SIZE;
  if (buf[5] & 0x10) len += ID3V2_HEADER_SIZE;
  return len;
}

// Reads consecutive tags, at most 64, and normally leaves the stream at the first byte that is not
// part of one.
void id3v2_read(AVFormatContext *s, AVIOContext *io, AVStrDict **meta, Id3v2ExtraMeta **extra) noexcept {
  for (int tags = 0; tags < 64; tags++) {
    const int64_t off = ioctx_tell(io);
    // Has to precede the read, so that the header bytes can be given back if they are not a tag.
    if (ioctx_ensure_seekback(io, ID3V2_HEADER_SIZE) < 0) return;
    uint8_t hdr[ID3V2_HEADER_SIZE];
    const int32_t n = ioctx_read(io, hdr, ID3V2_HEADER_SIZE);
    if (n != ID3V2_HEADER_SIZE || !id3v2_match(hdr)) {
      (void)ioctx_seek(io, off, SEEK_SET);
      return;
    }
    read_tag(s, io, hdr, meta, extra);
  }
}

// Leaves the list pointer null, so a second call finds an empty list.
void id3v2_free_extra(Id3v2ExtraMeta **extra) noexcept {
  if (!extra) return;
  Id3v2ExtraMeta *e = *extra;
  while (e) {
    // The link is saved first because the entry is gone after the free.
    Id3v2ExtraMeta *next = e->next;
    free_extra_entry(e);
    e = next;
  }
  *extra = nullptr;
}

// Turns the entries into attached pictures, chapters and metadata. It stops at the first failure,
// leaving earlier entries applied, and does not free the list, which remains the caller's.
int id3v2_apply_extra(AVFormatContext *s, Id3v2ExtraMeta *extra) noexcept {
  for (Id3v2ExtraMeta *e = extra; e; e = e->next) {
    if (e->kind == EXTRA_APIC) {
      int ret = fmt_add_attached_picture(s, fmt_image_codec_of_mime(e->text1), e->data, e->size, e->text2, e->type);
      if (ret < 0) return ret;
    } else if (e->kind == EXTRA_CHAP) {
      // A chapter that ends before it starts is left out; one of zero length is kept.
      if (e->end < e->start) continue;
      // Numbers chapters from the current count, so ids continue after chapters that exist
      // already.
      int64_t id = static_cast<int64_t>(s->chapter_count);
      if (!fmt_new_chapter(s, id, AVFraction{1, 1000}, e->start, e->end, e->text2[0] ? e->text2 : nullptr))
        return AVERR_NOMEM;
    } else if (e->kind == EXTRA_PRIV) {
      AVBPrint bp;
      bprint_init(&bp, 0, BPRINT_SIZE_UNLIMITED);
      for (int32_t i = 0; i < e->size; i++) {
        const uint8_t c = e->data[i];
        // Printable ASCII stays as it is and the rest becomes hex. The backslash is escaped too,
        // to keep the text unambiguous: bytes 41 00 5C give A\x00\x5c.
        if (c >= 32 && c < 127 && c != '\\')
          bprint_chars(&bp, static_cast<char>(c), 1);
        else
          bprint_printf(&bp, "\\x%02x", c);
      }
      std::string key = std::string("id3v2_priv.") + e->text1;
      char *value = nullptr;
      int ret = bprint_finalize(&bp, &value);
      if (ret < 0) return ret;
      // The flag hands the string over to the dictionary, which is why it is not freed here.
      ret = strdict_set(&s->metadata, key.c_str(), value, DICT_TAKE_VALUE);
      if (ret < 0) return ret;
    }
  }
  return 0;
}
