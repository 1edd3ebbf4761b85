// The fuzzers' view of their input: a read-only byte stream for
// AVIOContext callbacks, and a reader of typed values.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "format/io/ioctx.h"
#include "util/error.h"

struct FuzzMemory {
  const uint8_t *data;
  int64_t size;
  int64_t pos;
};

inline int32_t fuzz_memory_read(void *opaque, uint8_t *buf, int32_t size) {
  auto *m = static_cast<FuzzMemory *>(opaque);
  const int64_t left = m->size - m->pos;
  if (left <= 0) return AVERR_EOF;
  const int32_t n = left < size ? static_cast<int32_t>(left) : size;
  std::memcpy(buf, m->data + m->pos, static_cast<size_t>(n));
  m->pos += n;
  return n;
}

inline int64_t fuzz_memory_seek(void *opaque, int64_t offset, int32_t whence) {
  auto *m = static_cast<FuzzMemory *>(opaque);
  if (whence & SEEK_SIZE_QUERY) return m->size;
  whence &= ~SEEK_FORCE;
  const int64_t target = whence == SEEK_CUR ? m->pos + offset : whence == SEEK_END ? m->size + offset : offset;
  if (target < 0 || target > m->size) return AVERR_INVAL;
  m->pos = target;
  return target;
}

// Typed values taken from the front of the fuzzer's input, for targets that
// build parameters before the payload. Past the end every value is zero, so
// a short input still drives a whole run.
struct FuzzReader {
  const uint8_t *data;
  size_t size;

  uint8_t u8() {
    if (!size) return 0;
    size--;
    return *data++;
  }
  // Big-endian; each byte is taken in its own statement so the order holds.
  uint16_t u16() {
    const uint16_t hi = u8();
    return static_cast<uint16_t>(hi << 8 | u8());
  }
  uint32_t u32() {
    const uint32_t hi = u16();
    return hi << 16 | u16();
  }
  uint64_t u64() {
    const uint64_t hi = u32();
    return hi << 32 | u32();
  }
  // A value in [0, count) (count > 0).
  uint32_t pick(uint32_t count) { return (count <= 256 ? u8() : count <= 65536 ? u16() : u32()) % count; }
  // Up to n bytes; returns how many were taken.
  size_t take(size_t n, const uint8_t **out) {
    if (n > size) n = size;
    *out = data;
    data += n;
    size -= n;
    return n;
  }
  // The text up to the next NUL (or the end), without the NUL.
  std::string text() {
    const uint8_t *start = data;
    while (size && *data) {
      data++;
      size--;
    }
    std::string s(reinterpret_cast<const char *>(start), static_cast<size_t>(data - start));
    if (size) u8();
    return s;
  }
};
