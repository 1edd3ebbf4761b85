// AVBPrint: a growable text buffer that starts in inline storage, moves to
// the heap when it must, and never fails to append: text that cannot be
// stored is still counted in `length`, so callers can test completeness.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>

// Maximum-size values for bprint_init.
constexpr uint32_t BPRINT_SIZE_COUNT_ONLY = 0;  // store nothing, only count
constexpr uint32_t BPRINT_SIZE_AUTOMATIC = 1;   // inline storage only
constexpr uint32_t BPRINT_SIZE_UNLIMITED = UINT32_MAX;

constexpr uint32_t BPRINT_INLINE_SIZE = 1008;

// Points into itself while it uses inline storage: never copy or move one
// that is in use; pass it by pointer.
struct AVBPrint {
  char *text;             // always NUL-terminated within capacity
  uint32_t length;        // characters appended, including those that did not fit
  uint32_t capacity;      // bytes of current storage
  uint32_t max_capacity;  // limit for capacity
  bool heap;              // text is a heap block owned by this buffer
  char inline_storage[BPRINT_INLINE_SIZE];
};

// initial: bytes wanted at once (grown immediately if above the inline
// capacity); max: BPRINT_SIZE_* or a byte limit.
void bprint_init(AVBPrint *buf, uint32_t initial, uint32_t max) noexcept;
// Fixed caller storage of size bytes: never reallocated, never freed.
void bprint_init_for_buffer(AVBPrint *buf, char *mem, uint32_t size) noexcept;

void bprint_printf(AVBPrint *buf, const char *fmt, ...) noexcept __attribute__((format(printf, 2, 3)));
void bprint_vprintf(AVBPrint *buf, const char *fmt, va_list args) noexcept;
// Appends c n times.
void bprint_chars(AVBPrint *buf, char c, uint32_t n) noexcept;
void bprint_append_data(AVBPrint *buf, const char *data, uint32_t n) noexcept;
void bprint_strftime(AVBPrint *buf, const char *fmt, const struct tm *tm) noexcept;

// Tries to make size bytes of room; *mem points at the end of the text and
// *room is the room actually available (0 and null when none). A caller that
// writes n bytes there adds n to buf->length and keeps the text terminated.
void bprint_get_buffer(AVBPrint *buf, uint32_t size, unsigned char **mem, uint32_t *room) noexcept;

// Length 0, empty text; the storage is kept.
void bprint_clear(AVBPrint *buf) noexcept;

// With out: hands the text over as a heap string (free with mem_free) of
// min(length + 1, capacity) bytes; AVERR_NOMEM if it cannot be made (then
// *out is null). Without out: frees the heap storage. Either way the buffer
// must be initialised again before reuse.
[[nodiscard]] int bprint_finalize(AVBPrint *buf, char **out) noexcept;

// True when nothing was truncated.
inline bool bprint_is_complete(const AVBPrint *buf) noexcept { return buf->length < buf->capacity; }
