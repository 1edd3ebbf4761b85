// Memory, packet and counting writers: an AVIOContext whose target is a
// growing block of memory (or only a byte count).
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "format/io/ioctx.h"
#include "format/io/ioctx_internal.h"
#include "util/error.h"
#include "util/mem.h"

namespace {

// I/O buffer size of the memory and counting writers; the packet writer sizes its buffer by
// max_packet instead.
constexpr int32_t kInlineSize = 1024;
constexpr int32_t kPadding = 64;

struct MemBuffer {
  // Where the next write lands. A seek may leave it below size (overwrite) or above it (gap); it
  // is never negative.
  int32_t pos;
  int32_t size;       // furthest byte written
  int32_t allocated;
  uint8_t *data;
  int32_t io_buffer_size;
  uint8_t *io_buffer;  // inline, right behind this record
};

// One allocation: context, target and inline I/O buffer.
struct MemContext {
  // Must stay the first member: container_of casts the context pointer straight back to the whole
  // record, which is also the pointer to free.
  IOContextState state;
  MemBuffer target;
};

MemBuffer *target_of(AVIOContext *s) { return static_cast<MemBuffer *>(s->opaque); }

MemContext *container_of(AVIOContext *s) { return reinterpret_cast<MemContext *>(ioctx_state(s)); }

int32_t mem_append(void *opaque, const uint8_t *buf, int32_t len) {
  auto *d = static_cast<MemBuffer *>(opaque);
  // Written as a subtraction so that the test itself cannot overflow; past it, new_end fits in
  // int32_t.
  if (len < 0 || d->pos > INT32_MAX - len) return AVERR_RANGE;
  const int64_t new_end = static_cast<int64_t>(d->pos) + len;
  if (new_end > d->allocated) {
    // Start from the new end, not the length: the first write may follow a
    // forward seek.
    int64_t alloc = d->allocated ? d->allocated : new_end;
    while (alloc < new_end) alloc += alloc / 2 + 1;
    // Growth is by half plus one, so 1000 bytes with new_end 2000 go to 1501, then 2252. The plus
    // one keeps an allocation of 1 from looping forever. The cap cannot drop below new_end, which
    // was range-checked above.
    alloc = std::min<int64_t>(alloc, INT32_MAX);
    auto *grown = static_cast<uint8_t *>(mem_realloc(d->data, static_cast<size_t>(alloc)));
    if (!grown) {
      // The old block is dropped on failure, so everything collected so far is lost and readers
      // see null data with size 0.
      mem_free(d->data);
      d->data = nullptr;
      d->allocated = 0;
      d->size = 0;
      return AVERR_NOMEM;
    }
    d->data = grown;
    d->allocated = static_cast<int32_t>(alloc);
  }
  // Bytes skipped by a forward seek read as zero.
  if (d->pos > d->size) std::memset(d->data + d->size, 0, static_cast<size_t>(d->pos - d->size));
  if (len) std::memcpy(d->data + d->pos, buf, static_cast<size_t>(len));
  d->pos = static_cast<int32_t>(new_end);
  d->size = std::max(d->size, d->pos);
  return len;
}

int32_t mem_append_packet(void *opaque, const uint8_t *buf, int32_t len) {
  // Big-endian length: 300 is stored as 00 00 01 2C.
  const uint8_t header[4] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                             static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  int32_t ret = mem_append(opaque, header, 4);
  if (ret < 0) return ret;
  ret = mem_append(opaque, buf, len);
  // Reports the payload length only; the four header bytes are not counted.
  return ret < 0 ? ret : len;
}

int32_t count_only(void *opaque, const uint8_t *, int32_t len) {
  auto *d = static_cast<MemBuffer *>(opaque);
  if (len < 0 || d->pos > INT32_MAX - len) return AVERR_RANGE;
  d->pos += len;
  // Keeps the furthest position, so rewriting is not counted twice: 100 bytes, a seek to 20 and 10
  // more still give 100.
  d->size = std::max(d->size, d->pos);
  return len;
}

int64_t mem_seek(void *opaque, int64_t offset, int32_t whence) {
  auto *d = static_cast<MemBuffer *>(opaque);
  // Tested as a bit and before anything else, so a size query leaves pos alone.
  if (whence & SEEK_SIZE_QUERY) return d->size;
  if (whence == SEEK_CUR)
    offset += d->pos;
  else if (whence == SEEK_END)
    offset += d->size;
  if (offset < 0) return AVERR_INVAL;
  if (offset > INT32_MAX) return AVERR_RANGE;
  // A position beyond size is accepted without allocating; the next mem_append fills the gap.
  d->pos = static_cast<int32_t>(offset);
  return offset;
}

int open_mem(AVIOContext **out, int32_t io_size, IOWriteFn write, IOSeekFn seek) {
  *out = nullptr;
  if (io_size <= 0 || static_cast<size_t>(io_size) > SIZE_MAX - sizeof(MemContext)) return AVERR_INVAL;
  void *block = mem_alloc_zeroed(sizeof(MemContext) + static_cast<size_t>(io_size));
  if (!block) return AVERR_NOMEM;
  auto *mc = static_cast<MemContext *>(block);
  MemBuffer *d = &mc->target;
  d->io_buffer_size = io_size;
  // The I/O buffer starts right after the record, in the extra io_size bytes of the same block.
  d->io_buffer = reinterpret_cast<uint8_t *>(mc + 1);
  ioctx_init_state(&mc->state, d->io_buffer, io_size, 1, d, nullptr, write, seek);
  mc->state.inline_buf = d->io_buffer;
  *out = &mc->state.pub;
  return 0;
}

void free_mem_context(AVIOContext *s) {
  // Only a buffer that replaced the inline one is a separate allocation. The collected data is not
  // freed here: callers either hand it over or free it first.
  if (s->buf != ioctx_state(s)->inline_buf) mem_free(s->buf);
  mem_free(s->protocol_whitelist);
  mem_free(s->protocol_blacklist);
  mem_free(container_of(s));
}

}  // namespace

int ioctx_open_membuf(AVIOContext **out) noexcept { return open_mem(out, kInlineSize, mem_append, mem_seek); }

int ioctx_open_packet_membuf(AVIOContext **out, int32_t max_packet) noexcept {
  if (max_packet <= 0) {
    *out = nullptr;
    return AVERR_INVAL;
  }
  int ret = open_mem(out, max_packet, mem_append_packet, nullptr);
  if (ret >= 0) (*out)->max_packet = max_packet;
  return ret;
}

int32_t ioctx_get_membuf(AVIOContext *s, uint8_t **data) noexcept {
  if (!s) {
    *data = nullptr;
    return 0;
  }
  MemBuffer *d = target_of(s);
  // Nothing written out yet: the bytes are still in the I/O buffer. A packet
  // writer always flushes so that its framing is there.
  if (!s->io_error && !d->size && !s->max_packet) {
    *data = s->buf;
    // After a seek back the cursor is below the end: 100 bytes written, then a seek to 10, still
    // give 100 through high_mark.
    return static_cast<int32_t>(std::max(s->cursor, s->high_mark) - s->buf);
  }
  ioctx_flush(s);
  *data = d->data;
  // The block stays with the context, and a later write may reallocate it, so the pointer holds
  // only until then.
  return d->size;
}

int32_t ioctx_close_membuf(AVIOContext **s, uint8_t **data) noexcept {
  if (!s || !*s) {
    *data = nullptr;
    return 0;
  }
  AVIOContext *ctx = *s;
  MemBuffer *d = target_of(ctx);
  // Must come before size and data are read, since buffered bytes reach the target only through
  // the write callback.
  ioctx_flush(ctx);
  int32_t padding = 0;
  if (!ctx->max_packet) {
    // The padding goes after the end of the data, wherever the writer was.
    d->pos = d->size;
    if (!ctx->io_error) {
      static const uint8_t zeros[kPadding] = {};
      if (mem_append(d, zeros, kPadding) >= 0) padding = kPadding;
    }
  }
  *data = d->data;
  // The padding was appended like data and has to be taken off again: 10 bytes become 74, and 10
  // is returned. If it could not be stored, nothing is subtracted.
  int32_t size = d->size - padding;
  free_mem_context(ctx);
  *s = nullptr;
  return size < 0 ? 0 : size;
}

void ioctx_reset_membuf(AVIOContext *s) noexcept {
  MemBuffer *d = target_of(s);
  IOContextState *st = ioctx_state(s);
  const int32_t max_packet = s->max_packet;
  if (s->buf != st->inline_buf) mem_free(s->buf);
  mem_free(s->protocol_whitelist);
  mem_free(s->protocol_blacklist);
  uint8_t *inline_buf = st->inline_buf;
  // The callbacks are read from the context as arguments, before the call sets it up again;
  // inline_buf and max_packet are saved above and put back after it.
  ioctx_init_state(st, d->io_buffer, d->io_buffer_size, 1, d, nullptr, s->on_write, s->on_seek);
  st->inline_buf = inline_buf;
  s->max_packet = max_packet;
  // data and allocated stay, so the next writes reuse the block.
  d->pos = d->size = 0;
}

void ioctx_free_membuf(AVIOContext **s) noexcept {
  if (!s || !*s) return;
  mem_free(target_of(*s)->data);
  free_mem_context(*s);
  *s = nullptr;
}

int ioctx_open_counting_buf(AVIOContext **out) noexcept {
  return open_mem(out, kInlineSize, count_only, mem_seek);
}

int32_t ioctx_close_counting_buf(AVIOContext **s) noexcept {
  if (!s || !*s) return 0;
  ioctx_flush(*s);
  // Read before the free, because the target lives in the same block as the context. There is no
  // data to release, as count_only never allocates.
  int32_t size = target_of(*s)->size;
  free_mem_context(*s);
  *s = nullptr;
  return size;
}
