// Integer and string readers and writers of AVIOContext: both byte orders,
// NUL-terminated and UTF-16 strings, lines, formatted text.
#include <cstring>

#include "format/io/ioctx.h"
#include "util/bprint.h"
#include "util/error.h"
#include "util/log.h"

// ---- Integer readers (each byte read in its own statement: order matters) ----

namespace {

// Fast path: n bytes already buffered.
inline const uint8_t *take(AVIOContext *s, int n) {
  // When fewer than n bytes remain this returns null and leaves the cursor alone, so the caller
  // can fall back to smaller reads from the same position. Exactly n remaining bytes still
  // succeed.
  if (s->data_end - s->cursor < n) return nullptr;
  const uint8_t *p = s->cursor;
  s->cursor += n;
  return p;
}

// Each step pushes the earlier bytes up by eight bits, so the bytes 12 34 give 0x12 and then
// 0x1234. n may be at most 8, or leading bytes fall off the top.
inline uint64_t load_be(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | p[i];
  return v;
}

// Starts at the last byte, which is the most significant, so 34 12 gives 0x12 and then 0x1234.
inline uint64_t load_le(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

// Fast path for writers: room for n bytes without reaching the end.
inline uint8_t *room(AVIOContext *s, int n) {
  // A write that would end exactly at data_end is refused too, so the fast path never leaves the
  // buffer completely full. That case goes through ioctx_put_byte instead.
  if (s->data_end - s->cursor <= n) return nullptr;
  uint8_t *p = s->cursor;
  s->cursor += n;
  return p;
}

// Fills backwards from the last byte, taking the low eight bits of v each round. Bits above the n
// stored bytes are dropped, so callers need not mask on the fast path.
inline void store_be(uint8_t *p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

inline void store_le(uint8_t *p, uint64_t v, int n) {
  for (int i = 0; i < n; i++, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

}  // namespace

// The slow path serves values that straddle the end of the buffered data. The two reads cannot
// share one expression, because C++ does not fix the evaluation order of the operands of |.
uint32_t ioctx_get_le16(AVIOContext *s) noexcept {
  if (const uint8_t *p = take(s, 2)) return static_cast<uint32_t>(load_le(p, 2));
  uint32_t v = static_cast<uint32_t>(ioctx_get_byte(s));
  v |= static_cast<uint32_t>(ioctx_get_byte(s)) << 8;
  return v;
}

uint32_t ioctx_get_le24(AVIOContext *s) noexcept {
  if (const uint8_t *p = take(s, 3)) return static_cast<uint32_t>(load_le(p, 3));
  // take() moved nothing when it failed, so the narrower reader starts at the first byte and may
  // still find its two bytes buffered.
  uint32_t v = ioctx_get_le16(s);
  v |= static_cast<uint32_t>(ioctx_get_byte(s)) << 16;
  return v;
}

uint32_t ioctx_get_le32(AVIOContext *s) noexcept {
  if (const uint8_t *p = take(s, 4)) return static_cast<uint32_t>(load_le(p, 4));
  uint32_t v = ioctx_get_le16(s);
  v |= ioctx_get_le16(s) << 16;
  return v;
}

uint64_t ioctx_get_le64(AVIOContext *s) noexcept {
  if (const uint8_t *p = take(s, 8)) return static_cast<uint64_t>(load_le(p, 8));
  uint64_t v = ioctx_get_le32(s);
  // The upper half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  v |= static_cast<uint64_t>(ioctx_get_le32(s)) << 32;
  return v;
}

uint32_t ioctx_get_be16(AVIOContext *s) noexcept {
  if (const uint8_t *p = take(s, 2)) return static_cast<uint32_t>(load_be(p, 2));
  uint32_t v = static_cast<uint32_t>(ioctx_get_byte(s)) << 8;
  v |= static_cast<uint32_t>(ioctx_get_byte(s));
  return v;
}

uint32_t ioctx_get_be24(AVIOContext *s) noexcept {
  if (const uint8_t *p = take(s, 3)) return static_cast<uint32_t>(load_be(p, 3));
  // The first two bytes are the upper ones here, so they move up by eight and the third fills the
  // gap.
  uint32_t v = ioctx_get_be16(s) << 8;
  v |= static_cast<uint32_t>(ioctx_get_byte(s));
  return v;
}

uint32_t ioctx_get_be32(AVIOContext *s) noexcept {
  if (const uint8_t *p = take(s, 4)) return static_cast<uint32_t>(load_be(p, 4));
  uint32_t v = ioctx_get_be16(s) << 16;
  v |= ioctx_get_be16(s);
  return v;
}

uint64_t ioctx_get_be64(AVIOContext *s) noexcept {
  if (const uint8_t *p = take(s, 8)) return static_cast<uint64_t>(load_be(p, 8));
  uint64_t v = static_cast<uint64_t>(ioctx_get_be32(s)) << 32;
  v |= ioctx_get_be32(s);
  return v;
}

// Reads seven bits per byte, most significant group first; a set top bit means another byte
// follows. 81 00 gives 1, then (1 << 7) | 0 = 128. There is no length limit, so after 64 bits the
// oldest groups are shifted out.
uint64_t ioctx_get_varlen(AVIOContext *s) noexcept {
  uint64_t v = 0;
  int32_t b;
  do {
    b = ioctx_get_byte(s);
    v = (v << 7) | static_cast<uint64_t>(b & 127);
  } while (b & 128);
  return v;
}

// ---- Integer writers ----

void ioctx_put_le16(AVIOContext *s, uint32_t value) noexcept {
  if (uint8_t *p = room(s, 2)) return store_le(p, value, 2);
  ioctx_put_byte(s, static_cast<int32_t>(value & 0xFF));
  ioctx_put_byte(s, static_cast<int32_t>((value >> 8) & 0xFF));
}

void ioctx_put_le24(AVIOContext *s, uint32_t value) noexcept {
  if (uint8_t *p = room(s, 3)) return store_le(p, value, 3);
  // The split follows the byte order: low 16 bits first here, high 16 bits first in the big-endian
  // writers. Swapping the two calls would change the stream format whenever the buffer is nearly
  // full.
  ioctx_put_le16(s, value & 0xFFFF);
  ioctx_put_byte(s, static_cast<int32_t>((value >> 16) & 0xFF));
}

void ioctx_put_le32(AVIOContext *s, uint32_t value) noexcept {
  if (uint8_t *p = room(s, 4)) return store_le(p, value, 4);
  ioctx_put_le16(s, value & 0xFFFF);
  ioctx_put_le16(s, value >> 16);
}

void ioctx_put_le64(AVIOContext *s, uint64_t value) noexcept {
  if (uint8_t *p = room(s, 8)) return store_le(p, value, 8);
  ioctx_put_le32(s, static_cast<uint32_t>(value));
  ioctx_put_le32(s, static_cast<uint32_t>(value >> 32));
}

void ioctx_put_be16(AVIOContext *s, uint32_t value) noexcept {
  if (uint8_t *p = room(s, 2)) return store_be(p, value, 2);
  ioctx_put_byte(s, static_cast<int32_t>((value >> 8) & 0xFF));
  ioctx_put_byte(s, static_cast<int32_t>(value & 0xFF));
}

void ioctx_put_be24(AVIOContext *s, uint32_t value) noexcept {
  if (uint8_t *p = room(s, 3)) return store_be(p, value, 3);
  ioctx_put_be16(s, (value >> 8) & 0xFFFF);
  ioctx_put_byte(s, static_cast<int32_t>(value & 0xFF));
}

void ioctx_put_be32(AVIOContext *s, uint32_t value) noexcept {
  if (uint8_t *p = room(s, 4)) return store_be(p, value, 4);
  ioctx_put_be16(s, value >> 16);
  ioctx_put_be16(s, value & 0xFFFF);
}

void ioctx_put_be64(AVIOContext *s, uint64_t value) noexcept {
  if (uint8_t *p = room(s, 8)) return store_be(p, value, 8);
  // The high half goes first; the cast in the next call keeps just the low 32 bits.
  ioctx_put_be32(s, static_cast<uint32_t>(value >> 32));
  ioctx_put_be32(s, static_cast<uint32_t>(value));
}

// ---- Strings ----

int32_t ioctx_get_str(AVIOContext *s, int32_t maxlen, char *out, int32_t outsize) noexcept {
  // Even an empty result needs one byte for the terminator, so a buffer without room is rejected
  // before anything is read.
  if (outsize <= 0) return AVERR_INVAL;
  // At most outsize - 1 characters are stored, and never more than maxlen bytes are read. A
  // negative maxlen skips both loops and yields an empty string and 0.
  const int32_t keep = outsize - 1 < maxlen ? outsize - 1 : maxlen;
  int32_t i = 0;
  for (; i < keep; i++) {
    out[i] = static_cast<char>(ioctx_get_byte(s));
    // The return value counts bytes consumed, including the NUL, not characters stored.
    if (!out[i]) return i + 1;
  }
  out[i] = 0;
  // The text did not fit or maxlen was reached. The rest is read and dropped so that the stream
  // ends up behind the field: with maxlen 10 and outsize 4, "hello" stores "hel" and returns 6.
  for (; i < maxlen; i++)
    if (!ioctx_get_byte(s)) return i + 1;
  return maxlen > 0 ? maxlen : 0;
}

namespace {

// Appends the UTF-8 form of cp while fewer than limit bytes are stored.
void store_utf8(uint32_t cp, char *out, int32_t *stored, int32_t limit) {
  uint8_t bytes[4];
  int n;
  if (cp < 0x80) {
    bytes[0] = static_cast<uint8_t>(cp);
    n = 1;
  } else if (cp < 0x800) {
    bytes[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
    bytes[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    bytes[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
    bytes[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    bytes[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    bytes[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
    bytes[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
    bytes[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    bytes[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    n = 4;
  }
  // Bytes beyond limit are dropped, so *stored never passes it and the caller's terminator still
  // has its place.
  for (int i = 0; i < n; i++)
    if (*stored < limit) out[(*stored)++] = static_cast<char>(bytes[i]);
}

// Decodes UTF-16 units into UTF-8 until a zero unit, a broken surrogate pair or maxlen. Returns
// the bytes consumed, including a zero unit if one was read, whatever fitted into out.
int32_t get_str16(AVIOContext *s, int32_t maxlen, char *out, int32_t outsize, bool be) {
  if (outsize <= 0) return AVERR_INVAL;
  auto unit = [&]() { return be ? ioctx_get_be16(s) : ioctx_get_le16(s); };
  int32_t consumed = 0, stored = 0;
  // A whole unit must fit in maxlen. With maxlen 5, two units are read and the fifth byte stays in
  // the stream.
  while (consumed + 1 < maxlen) {
    uint32_t cp = unit();
    consumed += 2;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // The low half must fit in what maxlen leaves; a lone half ends the text.
      if (consumed + 2 > maxlen) break;
      uint32_t low = unit();
      consumed += 2;
      if (low < 0xDC00 || low > 0xDFFF) break;
      // Each half carries ten bits above 0x10000: D83D DE00 gives (0x3D << 10) + 0x200 + 0x10000 =
      // 0x1F600.
      cp = ((cp - 0xD800) << 10) + (low - 0xDC00) + 0x10000;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      break;
    }
    if (!cp) break;
    // Decoding goes on after out is full, which keeps consumed in step with the stream.
    store_utf8(cp, out, &stored, outsize - 1);
  }
  out[stored] = 0;
  return consumed;
}

// Returns the bytes written including the two-byte terminator, so "abc" gives 8 and null or empty
// text gives 2. A bad sequence does not stop the output: the remaining text and the terminator are
// still written, and the error is returned at the end.
int32_t put_str16(AVIOContext *s, const char *text, bool be) {
  auto put = [&](uint32_t v) {
    if (be)
      ioctx_put_be16(s, v);
    else
      ioctx_put_le16(s, v);
  };
  const auto *q = reinterpret_cast<const uint8_t *>(text ? text : "");
  int32_t written = 0;
  int err = 0;
  while (*q) {
    uint32_t cp = *q++;
    bool bad = false;
    // A continuation byte cannot start a character, and FE and FF do not occur in UTF-8.
    if ((cp & 0xC0) == 0x80 || cp >= 0xFE) {
      bad = true;
    } else {
      // Each set bit after the top one announces a continuation byte.
      uint32_t top = (cp & 128) >> 1;
      // The value moves up six bits per round and top only five, so top tests the next lower bit
      // of the lead byte. For C3 A9, top is 0x40 and cp becomes 0x30E9; top is then 0x800, which
      // is clear, and the loop ends.
      while (cp & top) {
        uint32_t c = *q++;
        if ((c & 0xC0) != 0x80) {
          bad = true;
          break;
        }
        cp = (cp << 6) + (c - 128);
        top <<= 5;
      }
      // Removes the length bits of the lead byte: 0x30E9 & 0xFFF = 0xE9. For ASCII top is 0, so
      // the mask has all bits set and changes nothing.
      if (!bad) cp &= (top << 1) - 1;
    }
    if (bad) {
      log_message(s, LOG_ERROR, "Invalid UTF8 sequence in ioctx_put_str16%s\n", be ? "be" : "le");
      err = AVERR_INVAL;
      // q already stands behind the byte that broke the sequence. If that byte was the NUL,
      // another round would read past the end of the text.
      if (!q[-1]) break;  // the offending byte was the terminator
      continue;
    }
    if (cp < 0x10000) {
      put(cp);
      written += 2;
    } else {
      // Splits the value into two ten-bit halves: 0x1F600 becomes 0xF600, written as D83D and
      // DE00.
      cp -= 0x10000;
      put(0xD800 | (cp >> 10));
      put(0xDC00 | (cp & 0x3FF));
      written += 4;
    }
  }
  put(0);
  if (err) return err;
  return written + 2;
}

}  // namespace

int32_t ioctx_get_str16le(AVIOContext *s, int32_t maxlen, char *out, int32_t outsize) noexcept {
  return get_str16(s, maxlen, out, outsize, false);
}

int32_t ioctx_get_str16be(AVIOContext *s, int32_t maxlen, char *out, int32_t outsize) noexcept {
  return get_str16(s, maxlen, out, outsize, true);
}

int32_t ioctx_put_str(AVIOContext *s, const char *text) noexcept {
  // Null is written like an empty string: a single NUL, counted as 1.
  if (!text) {
    ioctx_put_byte(s, 0);
    return 1;
  }
  const size_t len = std::strlen(text) + 1;
  ioctx_write(s, reinterpret_cast<const uint8_t *>(text), static_cast<int32_t>(len));
  return static_cast<int32_t>(len);
}

int32_t ioctx_put_str16le(AVIOContext *s, const char *text) noexcept { return put_str16(s, text, false); }

int32_t ioctx_put_str16be(AVIOContext *s, const char *text) noexcept { return put_str16(s, text, true); }

int32_t ioctx_vprintf(AVIOContext *s, const char *fmt, va_list args) noexcept {
  AVBPrint text;
  bprint_init(&text, 0, BPRINT_SIZE_UNLIMITED);
  bprint_vprintf(&text, fmt, args);
  // The text has no size limit, so an incomplete buffer means that memory ran out. The error is
  // also stored in the context, where later io_error checks and ioctx_close find it.
  if (!bprint_is_complete(&text)) {
    (void)bprint_finalize(&text, nullptr);
    s->io_error = AVERR_NOMEM;
    return AVERR_NOMEM;
  }
  const auto len = static_cast<int32_t>(text.length);
  ioctx_write(s, reinterpret_cast<const uint8_t *>(text.text), len);
  (void)bprint_finalize(&text, nullptr);
  return len;
}

int32_t ioctx_printf(AVIOContext *s, const char *fmt, ...) noexcept {
  va_list args;
  va_start(args, fmt);
  int32_t ret = ioctx_vprintf(s, fmt, args);
  va_end(args);
  return ret;
}

void ioctx_put_str_list(AVIOContext *s, const char *const *strings) noexcept {
  // The strings are written back to back without terminators. A null pointer ends the list, and a
  // null list writes nothing.
  for (; strings && *strings; strings++)
    ioctx_write(s, reinterpret_cast<const uint8_t *>(*strings), static_cast<int32_t>(std::strlen(*strings)));
}

// ---- Lines ----

int32_t ioctx_get_line(AVIOContext *s, char *out, int32_t size) noexcept {
  // The return value counts stored characters. A longer line is still read to its end and the
  // excess dropped, so the next call starts on a new line.
  int32_t stored = 0;
  int32_t c;
  do {
    c = ioctx_get_byte(s);
    // The line ending is stored as well, if it fits; a NUL is not.
    if (c && stored < size - 1) out[stored++] = static_cast<char>(c);
  } while (c != '\n' && c != '\r' && c);
  // A lone \r also ends a line. The byte after it must be read to detect \r\n, and is given back
  // if it is something else; at the end of the stream there is nothing to give back.
  if (c == '\r' && ioctx_get_byte(s) != '\n' && !ioctx_at_eof(s)) (void)ioctx_skip(s, -1);
  if (size > 0) out[stored] = 0;
  return stored;
}

// Strips trailing spaces and the control characters 9 to 13, which include \n and \r, so a blank
// line gives 0.
int32_t ioctx_get_chomp_line(AVIOContext *s, char *out, int32_t size) noexcept {
  int32_t len = ioctx_get_line(s, out, size);
  while (len > 0 && (out[len - 1] == ' ' || (out[len - 1] >= 9 && out[len - 1] <= 13))) out[--len] = 0;
  return len;
}

// Replaces the content of text with one line without its ending, and returns its length. An empty
// line gives 0, while the end of the stream with nothing read gives AVERR_EOF.
int64_t ioctx_read_line_to_text(AVIOContext *s, AVBPrint *text) noexcept {
  bprint_clear(text);
  char piece[1024];
  int64_t read = 0;
  int32_t c = 0;
  bool end = false;
  do {
    uint32_t len = 0;
    do {
      c = ioctx_get_byte(s);
      end = c == '\r' || c == '\n' || c == 0;
      // Collecting up to 1024 bytes before each append avoids growing text byte by byte.
      if (!end) piece[len++] = static_cast<char>(c);
    } while (!end && len < sizeof piece);
    bprint_append_data(text, piece, len);
    read += len;
  } while (!end);

  if (c == '\r' && ioctx_get_byte(s) != '\n' && !ioctx_at_eof(s)) (void)ioctx_skip(s, -1);
  // A zero byte can be a real NUL, a failure or the end of the stream, so the context has to tell
  // them apart. A last line without an ending has read > 0 and is returned normally.
  if (!c && s->io_error) return s->io_error;
  if (!c && !read && ioctx_at_eof(s)) return AVERR_EOF;
  if (!bprint_is_complete(text)) return AVERR_NOMEM;
  return text->length;
}

// Appends up to n bytes to text without clearing it first. An early end of the stream returns 0
// like a full read, so a caller that needs exactly n must check the text's length.
int ioctx_read_to_text(AVIOContext *s, AVBPrint *text, int64_t n) noexcept {
  uint8_t piece[1024];
  while (n > 0) {
    int32_t want = n < static_cast<int64_t>(sizeof piece) ? static_cast<int32_t>(n) : static_cast<int32_t>(sizeof piece);
    int32_t ret = ioctx_read(s, piece, want);
    if (ret == AVERR_EOF) return 0;
    if (ret <= 0) return ret;
    bprint_append_data(text, reinterpret_cast<const char *>(piece), static_cast<uint32_t>(ret));
    if (!bprint_is_complete(text)) return AVERR_NOMEM;
    n -= ret;
  }
  return 0;
}
