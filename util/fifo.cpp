/*
 * Moves fixed-size elements through a ring held in one heap block, with both positions counted in
 * elements. Writing goes through write_common, which first lets ensure_space enlarge the ring if
 * that is allowed. Reading goes through peek_common, which leaves the ring's state alone; the
 * removing reads then pass the count actually taken to fifo_drain. Both loops split a transfer
 * where the storage ends, so a callback may run more than once per call. No locking happens here,
 * so threads that share a ring must lock around these calls.
 */
#include "util/fifo.h"

#include <cstring>

#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

struct ElementFifo {
  uint8_t *buffer;
  size_t element_size;
  size_t capacity;  // in elements
  // Both indices stay below capacity, or at 0 while there is no storage.
  size_t read_index;
  size_t write_index;
  bool is_empty;  // equal indices mean either empty or full
  unsigned flags;
  // Bounds only the automatic growth in ensure_space; fifo_alloc and fifo_grow may go past it.
  size_t grow_limit;
};

ElementFifo *fifo_alloc(size_t count, size_t element_size, unsigned flags) noexcept {
  if (!element_size) return nullptr;
  uint8_t *storage = nullptr;
  if (count) {
    storage = static_cast<uint8_t *>(mem_alloc_array(count, element_size));
    if (!storage) return nullptr;
  }
  auto *f = static_cast<ElementFifo *>(mem_alloc_zeroed(sizeof(ElementFifo)));
  if (!f) {
    mem_free(storage);
    return nullptr;
  }
  f->buffer = storage;
  f->element_size = element_size;
  f->capacity = count;
  f->is_empty = true;
  f->flags = flags;
  f->grow_limit = 1048576 / element_size;
  // Elements above 1 MiB divide to 0, which would rule out automatic growth entirely. 16-byte
  // elements get 65536.
  if (!f->grow_limit) f->grow_limit = 1;
  return f;
}

void fifo_free(ElementFifo **f) noexcept {
  if (!f || !*f) return;
  mem_free((*f)->buffer);
  mem_free_and_null(f);
}

size_t fifo_element_size(const ElementFifo *f) noexcept { return f->element_size; }

void fifo_set_grow_limit(ElementFifo *f, size_t max_elements) noexcept { f->grow_limit = max_elements; }

size_t fifo_can_read(const ElementFifo *f) noexcept {
  // Read 3 and write 7 give 4 directly. Wrapped data with capacity 8, read 6 and write 1 gives 1 +
  // 8 - 6 = 3, and the equal indices of a full ring give the whole capacity.
  if (f->read_index < f->write_index || f->is_empty) return f->write_index - f->read_index;
  return f->write_index + f->capacity - f->read_index;
}

size_t fifo_can_write(const ElementFifo *f) noexcept { return f->capacity - fifo_can_read(f); }

int fifo_grow(ElementFifo *f, size_t n) noexcept {
  if (n > SIZE_MAX - f->capacity) return AVERR_INVAL;
  auto *grown = static_cast<uint8_t *>(mem_realloc_array(f->buffer, f->capacity + n, f->element_size));
  if (!grown) return AVERR_NOMEM;
  f->buffer = grown;
  const size_t es = f->element_size;
  // Stored data that wraps: continue its start part after the old end.
  if (f->read_index >= f->write_index && !f->is_empty) {
    // With capacity 4, read 3, write 2 and n 1, slot 0 is copied to slot 4, slot 1 slides down to
    // slot 0 and write_index becomes 1, so the 3 stored elements keep their order.
    const size_t copy = n < f->write_index ? n : f->write_index;
    std::memcpy(grown + f->capacity * es, grown, copy * es);
    if (copy < f->write_index) {
      std::memmove(grown, grown + copy * es, (f->write_index - copy) * es);
      f->write_index -= copy;
    } else {
      // If the moved part fills the new space exactly, the next write position would be the new
      // end, which wraps to 0.
      f->write_index = copy == n ? 0 : f->capacity + copy;
    }
  }
  f->capacity += n;
  return 0;
}

namespace {

int ensure_space(ElementFifo *f, size_t n) {
  const size_t can_write = fifo_can_write(f);
  if (n <= can_write) return 0;
  const size_t missing = n - can_write;
  const size_t limit = f->grow_limit;
  if (!(f->flags & FIFO_AUTO_GROW) || f->capacity >= limit || missing > limit - f->capacity)
    return AVERR_NOSPC;
  const size_t room = limit - f->capacity;
  // Grows by twice the shortfall while that stays well under the limit. Capacity 8, limit 100, 2
  // free and 5 to write leave 3 missing, so 6 are added.
  return fifo_grow(f, missing < room / 2 ? 2 * missing : room);
}

int write_common(ElementFifo *f, const uint8_t *elements, size_t *n, FifoCallback producer, void *opaque) {
  size_t to_write = *n;
  int ret = ensure_space(f, to_write);
  if (ret < 0) {
    *n = 0;
    return ret;
  }
  const size_t es = f->element_size;
  // Fetched only after ensure_space, since growing can change both write_index and the buffer.
  size_t index = f->write_index;
  while (to_write > 0) {
    size_t len = f->capacity - index;
    if (len > to_write) len = to_write;
    uint8_t *dst = f->buffer + index * es;
    if (producer) {
      ret = producer(opaque, dst, &len);
      // The piece a producer fails on is not counted, but earlier pieces stay stored and *n
      // reports them.
      if (ret < 0 || len == 0) break;
      if (len > to_write) len = to_write;  // a producer that overstates must not run the ring over
    } else {
      std::memcpy(dst, elements, len * es);
      elements += len * es;
    }
    index += len;
    if (index >= f->capacity) index = 0;
    to_write -= len;
  }
  f->write_index = index;
  // Left alone when nothing was delivered, or an empty ring with equal indices would pass for a
  // full one.
  if (*n != to_write) f->is_empty = false;
  *n -= to_write;
  return ret < 0 ? ret : 0;
}

int peek_common(const ElementFifo *f, uint8_t *elements, size_t *n, size_t offset, FifoCallback consumer,
                void *opaque) {
  const size_t stored = fifo_can_read(f);
  size_t to_read = *n;
  // Testing offset first keeps the subtraction from wrapping below zero.
  if (offset > stored || to_read > stored - offset) {
    *n = 0;
    return AVERR_INVAL;
  }
  const size_t es = f->element_size;
  size_t index = f->read_index + offset;
  // offset is at most the capacity, so one subtraction brings the index back into range.
  if (index >= f->capacity) index -= f->capacity;
  int ret = 0;
  while (to_read > 0) {
    size_t len = f->capacity - index;
    if (len > to_read) len = to_read;
    const uint8_t *src = f->buffer + index * es;
    if (consumer) {
      ret = consumer(opaque, const_cast<uint8_t *>(src), &len);
      if (ret < 0 || len == 0) break;
      if (len > to_read) len = to_read;
    } else {
      std::memcpy(elements, src, len * es);
      elements += len * es;
    }
    index += len;
    if (index >= f->capacity) index = 0;
    to_read -= len;
  }
  *n -= to_read;
  return ret < 0 ? ret : 0;
}

}  // namespace

int fifo_write(ElementFifo *f, const void *elements, size_t n) noexcept {
  return write_common(f, static_cast<const uint8_t *>(elements), &n, nullptr, nullptr);
}

int fifo_write_from(ElementFifo *f, FifoCallback producer, void *opaque, size_t *n) noexcept {
  return write_common(f, nullptr, n, producer, opaque);
}

int fifo_read(ElementFifo *f, void *elements, size_t n) noexcept {
  // If too few elements are stored, peek_common sets n to 0 and the drain removes nothing.
  const int ret = peek_common(f, static_cast<uint8_t *>(elements), &n, 0, nullptr, nullptr);
  fifo_drain(f, n);
  return ret;
}

int fifo_read_to(ElementFifo *f, FifoCallback consumer, void *opaque, size_t *n) noexcept {
  // Elements the consumer took before reporting an error are still removed; the rest stay queued.
  const int ret = peek_common(f, nullptr, n, 0, consumer, opaque);
  fifo_drain(f, *n);
  return ret;
}

int fifo_peek(const ElementFifo *f, void *elements, size_t n, size_t offset) noexcept {
  return peek_common(f, static_cast<uint8_t *>(elements), &n, offset, nullptr, nullptr);
}

int fifo_peek_to(const ElementFifo *f, FifoCallback consumer, void *opaque, size_t *n, size_t offset) noexcept {
  return peek_common(f, nullptr, n, offset, consumer, opaque);
}

void fifo_drain(ElementFifo *f, size_t n) noexcept {
  const size_t cur_size = fifo_can_read(f);
  const size_t size = n;
  FATAL_ASSERT(cur_size >= size);
  // Draining everything makes the indices meet, so without the flag the ring would count as full.
  if (cur_size == size) f->is_empty = true;
  f->read_index += size;
  if (f->read_index >= f->capacity) f->read_index -= f->capacity;
}

void fifo_reset(ElementFifo *f) noexcept {
  // The storage is kept at its present size for reuse.
  f->read_index = f->write_index = 0;
  f->is_empty = true;
}
