// A read-only byte stream over the fuzzer's input, for AVIOContext
// callbacks.
#pragma once

#include <cstdint>
#include <cstring>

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
