// Reference-counted byte buffers, references to them, and pools of
// equal-sized buffers that recycle memory between frames and packets.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Public buffer flags.
constexpr int BUFFER_READONLY = 1;  // never writable, whatever the count

// Private flags (AVDataBuffer::flags_internal).
constexpr int BUFFER_REALLOCATABLE = 1;      // bytes come from data_buffer_alloc: realloc in place is fine
constexpr int BUFFER_STORAGE_NOT_OWNED = 2;  // the record lives inside a pool entry

// Called once, when the last reference goes.
using DataReleaseFn = void (*)(void *opaque, uint8_t *data);

// Shared by every reference; users only see it through AVDataRef.
struct AVDataBuffer {
  uint8_t *data;
  size_t size;
  std::atomic<uint32_t> ref_count;
  DataReleaseFn release;
  void *opaque;
  int flags;
  int flags_internal;
};

// One reference: owned by whoever holds it.
struct AVDataRef {
  AVDataBuffer *buffer;
  uint8_t *data;  // first byte this reference uses
  size_t size;    // bytes visible through this reference
};

// Takes ownership of data on success (on failure the caller keeps it); a
// null release frees it with mem_free.
[[nodiscard]] AVDataRef *data_buffer_wrap(uint8_t *data, size_t size, DataReleaseFn release, void *opaque,
                                          int flags) noexcept;
[[nodiscard]] AVDataRef *data_buffer_alloc(size_t size) noexcept;
[[nodiscard]] AVDataRef *data_buffer_alloc_zeroed(size_t size) noexcept;
// The release callback used when data_buffer_wrap gets none.
void data_buffer_default_release(void *opaque, uint8_t *data) noexcept;

// A second reference to the same buffer.
[[nodiscard]] AVDataRef *data_ref_new(const AVDataRef *ref) noexcept;
// Drops *ref and nulls it; null is accepted.
void data_ref_release(AVDataRef **ref) noexcept;
int data_ref_writable(const AVDataRef *ref) noexcept;
[[nodiscard]] int data_ref_make_writable(AVDataRef **ref) noexcept;
[[nodiscard]] int data_ref_resize(AVDataRef **ref, size_t size) noexcept;
// Makes *dst refer to what src refers to; a null src releases *dst.
[[nodiscard]] int data_ref_replace(AVDataRef **dst, const AVDataRef *src) noexcept;
void *data_buffer_opaque(const AVDataRef *ref) noexcept;
int data_buffer_ref_count(const AVDataRef *ref) noexcept;

// Pools. The pool lives until its owner has released it and every buffer it
// handed out has come back.
struct AVDataPool;
using DataPoolAllocFn = AVDataRef *(*)(size_t size);
using DataPoolAllocExFn = AVDataRef *(*)(void *opaque, size_t size);
using DataPoolReleaseFn = void (*)(void *opaque);

// A null allocator means data_buffer_alloc.
[[nodiscard]] AVDataPool *data_pool_create(size_t size, DataPoolAllocFn alloc) noexcept;
[[nodiscard]] AVDataPool *data_pool_create_ex(size_t size, void *opaque, DataPoolAllocExFn alloc,
                                              DataPoolReleaseFn pool_release) noexcept;
void data_pool_release(AVDataPool **pool) noexcept;
// Most recently returned buffer first; allocates only when none is free.
[[nodiscard]] AVDataRef *data_pool_get(AVDataPool *pool) noexcept;
// The opaque value the pool's allocator gave the buffer behind ref.
void *data_pool_entry_opaque(const AVDataRef *ref) noexcept;
