/*
 * Appends text to a buffer that moves from inline or caller storage to larger heap blocks up to a
 * limit. Each append measures the room, asks for growth when the text does not fit, writes what it
 * can and then advances the length by the full amount, stored or not. A length at or above the
 * capacity therefore marks truncation. Finalizing hands the text over or frees it, after which the
 * buffer must be initialised again.
 */
#include "util/bprint.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "util/error.h"
#include "util/mem.h"

namespace {

// length never reaches the top of the range, so length + 1 cannot wrap.
constexpr uint32_t LENGTH_LIMIT = UINT32_MAX - 5;

// Includes the byte for the terminator: capacity 1008 with length 1000 leaves 8, enough for 7
// characters. It is 0 for truncated and count-only buffers.
uint32_t room_of(const AVBPrint *buf) { return buf->capacity > buf->length ? buf->capacity - buf->length : 0; }

int grow(AVBPrint *buf, uint32_t room) {
  if (buf->capacity == buf->max_capacity) return AVERR_IO;
  // Growing now would lift the capacity above the length and make a text with lost characters look
  // complete.
  if (!bprint_is_complete(buf)) return AVERR_INVALIDDATA;  // already truncated anyway
  const uint32_t needed = buf->length + 1 + std::min(UINT32_MAX - buf->length - 1, room);
  // Testing against half the limit keeps the doubling from overflowing or passing the limit. From
  // capacity 1008 and length 1000, room 100 needs 1101 and gets 2016, while room 5000 needs 6001
  // and gets just that. The limit may still cut this short, so appending loops measure the room
  // again after a success.
  uint32_t new_capacity =
      buf->capacity > buf->max_capacity / 2 ? buf->max_capacity : buf->capacity * 2;
  if (new_capacity < needed) new_capacity = std::min(buf->max_capacity, needed);
  char *block = static_cast<char *>(mem_realloc(buf->heap ? buf->text : nullptr, new_capacity));
  if (!block) return AVERR_NOMEM;
  // Inline or caller storage cannot be reallocated, so the block is new and the text with its
  // terminator must be copied.
  if (!buf->heap) std::memcpy(block, buf->text, buf->length + 1);
  buf->text = block;
  buf->capacity = new_capacity;
  buf->heap = true;
  return 0;
}

// Counts extra characters and keeps the text terminated within capacity.
void advance(AVBPrint *buf, uint32_t extra) {
  // The length saturates instead of wrapping, so a huge append cannot make a truncated buffer look
  // complete.
  extra = std::min(extra, LENGTH_LIMIT - buf->length);
  buf->length += extra;
  if (buf->capacity) buf->text[std::min(buf->length, buf->capacity - 1)] = '\0';
}

}  // namespace

void bprint_init(AVBPrint *buf, uint32_t initial, uint32_t max) noexcept {
  if (max == BPRINT_SIZE_AUTOMATIC) max = BPRINT_INLINE_SIZE;
  buf->text = buf->inline_storage;
  buf->length = 0;
  buf->capacity = std::min(BPRINT_INLINE_SIZE, max);
  buf->max_capacity = max;
  buf->heap = false;
  buf->text[0] = '\0';
  // initial includes the terminator, which grow adds itself, hence the minus one. If growth fails
  // the buffer simply starts with its inline storage.
  if (initial > buf->capacity) (void)grow(buf, initial - 1);
}

void bprint_init_for_buffer(AVBPrint *buf, char *mem, uint32_t size) noexcept {
  if (size == 0 || !mem) {
    bprint_init(buf, 0, BPRINT_SIZE_COUNT_ONLY);
    return;
  }
  buf->text = mem;
  buf->length = 0;
  buf->capacity = size;
  // A limit equal to the capacity makes grow refuse, so the caller's memory is never replaced.
  buf->max_capacity = size;
  buf->heap = false;
  buf->text[0] = '\0';
}

void bprint_vprintf(AVBPrint *buf, const char *fmt, va_list args) noexcept {
  int extra;
  for (;;) {
    const uint32_t room = room_of(buf);
    char *dst = room ? buf->text + buf->length : nullptr;
    va_list copy;
    // vsnprintf consumes its argument list, and the loop may need to format again after growing.
    va_copy(copy, args);
    extra = std::vsnprintf(dst, room, fmt, copy);
    va_end(copy);
    if (extra <= 0) return;
    if (static_cast<uint32_t>(extra) < room) break;
    // On failure the cut text stays and the full length is still counted: "hello world" in an
    // empty 10-byte buffer stores "hello wor" with length 11.
    if (grow(buf, static_cast<uint32_t>(extra)) < 0) break;
  }
  advance(buf, static_cast<uint32_t>(extra));
}

void bprint_printf(AVBPrint *buf, const char *fmt, ...) noexcept {
  va_list args;
  va_start(args, fmt);
  bprint_vprintf(buf, fmt, args);
  va_end(args);
}

namespace {

// Appends n bytes produced by fill(dst, count) where count may be short.
template <typename Fill>
void append_n(AVBPrint *buf, uint32_t n, Fill fill) {
  uint32_t room;
  for (;;) {
    room = room_of(buf);
    if (n < room) break;
    if (grow(buf, n) < 0) break;
  }
  // One byte is kept for the terminator. Six characters in an empty fixed 4-byte buffer store
  // three, yet length becomes 6.
  if (room) fill(buf->text + buf->length, std::min(n, room - 1));
  advance(buf, n);
}

}  // namespace

void bprint_chars(AVBPrint *buf, char c, uint32_t n) noexcept {
  append_n(buf, n, [c](char *dst, uint32_t count) { std::memset(dst, c, count); });
}

void bprint_append_data(AVBPrint *buf, const char *data, uint32_t n) noexcept {
  append_n(buf, n, [data](char *dst, uint32_t count) {
    if (count) std::memcpy(dst, data, count);
  });
}

void bprint_strftime(AVBPrint *buf, const char *fmt, const struct tm *tm) noexcept {
  if (!*fmt) return;
  // strftime reports "no room" and "empty result" alike. No expansion of a
  // conversion is anywhere near this long, so beyond it the result is empty
  // and growing further would only eat memory.
  const size_t fmt_len = std::strlen(fmt);
  const size_t plenty = 1024 + 64 * std::min<size_t>(fmt_len, INT_MAX / 128);
  size_t written;
  for (;;) {
    uint32_t room = room_of(buf);
    if (room && (written = std::strftime(buf->text + buf->length, room, fmt, tm)) != 0) break;
    if (room >= plenty) return;
    uint32_t want = !room ? static_cast<uint32_t>(std::min<size_t>(fmt_len + 1, INT_MAX))
                    : room <= INT_MAX / 2 ? room * 2
                                          : static_cast<uint32_t>(INT_MAX);
    if (grow(buf, want) < 0) {
      // Cannot grow: make something useful of the room that is left.
      room = room_of(buf);
      if (room < 1024) {
        char local[1024];
        // A short result can still be formatted aside and appended, which cuts it to fit and
        // counts it in full.
        if (std::strftime(local, sizeof local, fmt, tm) != 0) {
          bprint_printf(buf, "%s", local);
          return;
        }
      }
      if (room) {
        static const char marker[] = "[truncated strftime output]";
        std::memset(buf->text + buf->length, '!', room);
        std::memcpy(buf->text + buf->length, marker, std::min<size_t>(sizeof marker - 1, room));
        advance(buf, room);  // reads as truncated
      }
      return;
    }
  }
  advance(buf, static_cast<uint32_t>(written));
}

void bprint_get_buffer(AVBPrint *buf, uint32_t size, unsigned char **mem, uint32_t *room) noexcept {
  if (size > room_of(buf)) (void)grow(buf, size);
  *room = room_of(buf);
  *mem = *room ? reinterpret_cast<unsigned char *>(buf->text + buf->length) : nullptr;
}

void bprint_clear(AVBPrint *buf) noexcept {
  if (buf->length) {
    buf->length = 0;
    buf->text[0] = '\0';
  }
}

int bprint_finalize(AVBPrint *buf, char **out) noexcept {
  const uint32_t real_size = std::min(buf->length + 1, buf->capacity);
  int ret = 0;
  if (out) {
    if (buf->heap) {
      char *shrunk = static_cast<char *>(mem_realloc(buf->text, real_size));
      *out = shrunk ? shrunk : buf->text;
    } else {
      // Count-only buffers have no text; hand out an empty string.
      *out = static_cast<char *>(mem_dup(buf->text, real_size ? real_size : 1));
      if (*out && !real_size) **out = '\0';
      if (!*out) ret = AVERR_NOMEM;
    }
  } else if (buf->heap) {
    mem_free(buf->text);
  }
  buf->text = nullptr;
  buf->heap = false;
  // Length is left alone, so bprint_is_complete still answers correctly: complete text has
  // capacity length + 1, truncated text has no more than length.
  buf->capacity = real_size;
  return ret;
}
