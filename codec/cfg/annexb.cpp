/*
 * Splits NAL unit streams and converts them between start codes and length prefixes. A cursor
 * yields the units lying between start codes. Both converters go over the input twice, first to
 * check it and total the output size, then to fill a buffer allocated once, so the two passes must
 * count alike. Outputs are cleared first and set at the end, so a failed call leaves a null
 * pointer, while success hands the buffer to the caller.
 */
#include "codec/cfg/annexb.h"

#include <cstring>

#include "codec/cfg/cfg_buffer.h"
#include "util/error.h"
#include "util/mem.h"

namespace {

// Position of the next 00 00 01 at or after p, or end.
const uint8_t *find_start_code(const uint8_t *p, const uint8_t *end) noexcept {
  // Looks at the third byte first to skip ahead. Above 1 it cannot belong to a start code, so all
  // three bytes are passed; a nonzero middle byte rules out two. For 00 00 00 01 the step is one
  // byte, and the match is at offset 1.
  while (end - p >= 3) {
    if (p[2] > 1) {
      p += 3;
    } else if (p[1]) {
      p += 2;
    } else if (p[0] || p[2] != 1) {
      p += 1;
    } else {
      return p;
    }
  }
  return end;
}

uint32_t read_length(const uint8_t *p, int length_size) noexcept {
  uint32_t v = 0;
  for (int i = 0; i < length_size; i++) v = (v << 8) | p[i];
  return v;
}

}  // namespace

bool annexb_next_nal(AnnexbCursor *c, const uint8_t **nal, int *nal_size) noexcept {
  const uint8_t *start = find_start_code(c->pos, c->end);
  if (start == c->end) {
    c->pos = c->end;
    return false;
  }
  start += 3;
  const uint8_t *next = find_start_code(start, c->end);
  // Zeros before the next start code are not part of the unit. In 00 00 01 65 88 00 00 00 01 the
  // next code is found at offset 6, and trimming leaves the two bytes 65 88. Adjacent start codes
  // give a unit of size 0.
  const uint8_t *stop = next;
  while (stop > start && stop[-1] == 0) stop--;
  // The cursor rests on the next start code, not after it, because the following call searches for
  // it again.
  c->pos = next;
  *nal = start;
  *nal_size = static_cast<int>(stop - start);
  return true;
}

bool annexb_has_start_code(const uint8_t *data, int size) noexcept {
  if (size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) return true;
  return size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1;
}

int annexb_to_length_prefixed(const uint8_t *in, int in_size, int length_size, uint8_t **out,
                              int *out_size) noexcept {
  *out = nullptr;
  *out_size = 0;
  if (length_size != 1 && length_size != 2 && length_size != 4) return AVERR_INVAL;
  // The largest size the prefix can hold, 65535 for two bytes; with four bytes the limit is that
  // of a signed int.
  const int64_t max_unit = length_size == 4 ? INT32_MAX : (int64_t{1} << (8 * length_size)) - 1;
  int64_t total = 0;
  AnnexbCursor c;
  annexb_cursor_init(&c, in, in_size);
  const uint8_t *nal;
  int n;
  while (annexb_next_nal(&c, &nal, &n)) {
    if (n > max_unit) return AVERR_INVALIDDATA;
    total += length_size + n;
  }
  uint8_t *buf;
  if (int ret = cfg_buffer_alloc(&buf, total); ret < 0) return ret;
  uint8_t *w = buf;
  annexb_cursor_init(&c, in, in_size);
  while (annexb_next_nal(&c, &nal, &n)) {
    // Writes the length with the high byte first: 300 in two bytes becomes 01 2C.
    for (int i = length_size - 1; i >= 0; i--) *w++ = static_cast<uint8_t>(static_cast<uint32_t>(n) >> (8 * i));
    std::memcpy(w, nal, static_cast<size_t>(n));
    w += n;
  }
  *out = buf;
  *out_size = static_cast<int>(total);
  return 0;
}

int length_prefixed_to_annexb(const uint8_t *in, int in_size, int length_size, uint8_t **out,
                              int *out_size) noexcept {
  *out = nullptr;
  *out_size = 0;
  if (length_size < 1 || length_size > 4) return AVERR_INVAL;
  int64_t total = 0;
  for (int pos = 0; pos < in_size;) {
    if (in_size - pos < length_size) return AVERR_INVALIDDATA;
    const uint32_t n = read_length(in + pos, length_size);
    pos += length_size;
    // Compared as unsigned before the cast to int, so a huge length is refused instead of turning
    // negative.
    if (n > static_cast<uint32_t>(in_size - pos)) return AVERR_INVALIDDATA;
    pos += static_cast<int>(n);
    // The prefix gives way to a four-byte start code, so a 3-byte unit with a 2-byte length grows
    // from 5 to 7 bytes.
    total += 4 + int64_t{n};
  }
  uint8_t *buf;
  if (int ret = cfg_buffer_alloc(&buf, total); ret < 0) return ret;
  uint8_t *w = buf;
  // Repeats the walk without checks, relying on the first pass having accepted every length.
  for (int pos = 0; pos < in_size;) {
    const uint32_t n = read_length(in + pos, length_size);
    pos += length_size;
    static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
    std::memcpy(w, kStartCode, 4);
    std::memcpy(w + 4, in + pos, n);
    w += 4 + n;
    pos += static_cast<int>(n);
  }
  *out = buf;
  *out_size = static_cast<int>(total);
  return 0;
}

// Drops the 03 that follows two zeros, so 00 00 03 01 becomes 00 00 01. The zero count restarts
// after a dropped byte, which lets 00 00 03 00 00 03 lose both. Output stops at out_capacity, and
// the return value is the number of bytes written.
int nal_unescape(const uint8_t *in, int in_size, uint8_t *out, int out_capacity) noexcept {
  int w = 0;
  int zeros = 0;
  for (int i = 0; i < in_size && w < out_capacity; i++) {
    if (zeros >= 2 && in[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = in[i] == 0 ? zeros + 1 : 0;
    out[w++] = in[i];
  }
  return w;
}
