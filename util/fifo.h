// A ring buffer of fixed-size elements that may grow on demand up to a
// limit; used by the message queue and the command line's thread queues.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr unsigned FIFO_AUTO_GROW = 1;

struct ElementFifo;

// Producer/consumer callbacks of fifo_write_from and fifo_read_to: *count
// holds on entry the elements that fit (or are available) at buf, on return
// the number actually delivered (or taken). A negative result stops the
// transfer with that error.
using FifoCallback = int (*)(void *opaque, void *buf, size_t *count);

// count 0 allocates no storage yet; element_size 0 gives null.
[[nodiscard]] ElementFifo *fifo_alloc(size_t count, size_t element_size, unsigned flags) noexcept;
void fifo_free(ElementFifo **f) noexcept;
size_t fifo_element_size(const ElementFifo *f) noexcept;
size_t fifo_can_read(const ElementFifo *f) noexcept;
size_t fifo_can_write(const ElementFifo *f) noexcept;
[[nodiscard]] int fifo_grow(ElementFifo *f, size_t n) noexcept;
// Automatic growth stops at this many elements (default max(1 MiB /
// element size, 1)).
void fifo_set_grow_limit(ElementFifo *f, size_t max_elements) noexcept;

// All or nothing: AVERR_NOSPC when the elements do not fit.
[[nodiscard]] int fifo_write(ElementFifo *f, const void *elements, size_t n) noexcept;
// *n: on entry the elements wanted, on return those written.
[[nodiscard]] int fifo_write_from(ElementFifo *f, FifoCallback producer, void *opaque, size_t *n) noexcept;
// AVERR_INVAL (nothing read) when fewer than n are stored.
[[nodiscard]] int fifo_read(ElementFifo *f, void *elements, size_t n) noexcept;
[[nodiscard]] int fifo_read_to(ElementFifo *f, FifoCallback consumer, void *opaque, size_t *n) noexcept;
// Read without removing, starting offset elements after the oldest.
[[nodiscard]] int fifo_peek(const ElementFifo *f, void *elements, size_t n, size_t offset) noexcept;
[[nodiscard]] int fifo_peek_to(const ElementFifo *f, FifoCallback consumer, void *opaque, size_t *n,
                               size_t offset) noexcept;
void fifo_drain(ElementFifo *f, size_t n) noexcept;
void fifo_reset(ElementFifo *f) noexcept;
