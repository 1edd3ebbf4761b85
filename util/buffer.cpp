/*
 * Shares byte buffers through counted references and recycles them through pools. Each AVDataRef
 * is one holder's view, with its own data pointer and size, onto an AVDataBuffer that carries the
 * atomic count and the release callback. Dropping the last reference runs that callback. A pool
 * substitutes its own callback, which puts the memory on a mutex-guarded free list instead of
 * freeing it, and the pool itself is counted so that it outlives the buffers handed out.
 */
#include "util/buffer.h"

#include <pthread.h>

#include <cstddef>
#include <cstring>
#include <new>

#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// Fills a record supplied by the caller and allocates the first reference. On failure neither the
// record nor the data is freed; both remain the caller's to clean up.
AVDataRef *buffer_create(AVDataBuffer *buf, uint8_t *data, size_t size, DataReleaseFn release, void *opaque,
                         int flags) {
  buf->data = data;
  buf->size = size;
  buf->ref_count.store(1, std::memory_order_relaxed);
  buf->release = release ? release : data_buffer_default_release;
  buf->opaque = opaque;
  buf->flags = flags;
  buf->flags_internal = 0;
  auto *ref = static_cast<AVDataRef *>(mem_alloc_zeroed(sizeof(AVDataRef)));
  if (!ref) return nullptr;
  ref->buffer = buf;
  ref->data = data;
  ref->size = size;
  return ref;
}

// Takes ownership of data: if wrapping fails the block is freed here, so the allocating functions
// can pass their result straight in.
AVDataRef *buffer_from(uint8_t *data, size_t size) {
  if (!data) return nullptr;
  AVDataRef *ref = data_buffer_wrap(data, size, nullptr, nullptr, 0);
  if (!ref) {
    mem_free(data);
    return nullptr;
  }
  return ref;
}

AVDataRef *reallocatable_alloc(size_t size) {
  AVDataRef *ref = data_buffer_alloc(size);
  // Marks memory that came from this allocator, which data_ref_resize requires before it
  // reallocates in place.
  if (ref) ref->buffer->flags_internal |= BUFFER_REALLOCATABLE;
  return ref;
}

}  // namespace

// ---- Pools ----------------------------------------------------------------

// One buffer of a pool. The buffer record and the first reference to it are
// embedded, so that handing a recycled buffer out allocates nothing.
struct PoolEntry {
  AVDataBuffer buffer;
  AVDataRef ref;
  uint8_t *data;  // what the allocator produced
  void *opaque;
  // The allocator's own callback, called with opaque when the entry is finally freed.
  DataReleaseFn release;
  AVDataPool *pool;
  PoolEntry *next;
};
// is_embedded_ref casts a buffer pointer to its entry, which works only while buffer is the first
// member.
static_assert(offsetof(PoolEntry, buffer) == 0);

struct AVDataPool {
  pthread_mutex_t mutex;
  PoolEntry *free_list;  // last returned first
  size_t size;
  std::atomic<uint32_t> ref_count;  // 1 for the owner + 1 per buffer out
  DataPoolAllocFn alloc;
  DataPoolAllocExFn alloc_ex;
  void *opaque;
  DataPoolReleaseFn pool_release;
};

namespace {

// The caller must hold the mutex or be the last user of the pool, because the list is changed
// without locking here.
void pool_release_entries(AVDataPool *pool) {
  while (PoolEntry *e = pool->free_list) {
    pool->free_list = e->next;
    if (e->release) e->release(e->opaque, e->data);
    mem_free(e);
  }
}

void pool_destroy(AVDataPool *pool) {
  // Buffers that came back after the owner let go are still on the list and are freed now.
  pool_release_entries(pool);
  pthread_mutex_destroy(&pool->mutex);
  if (pool->pool_release) pool->pool_release(pool->opaque);
  pool->~AVDataPool();
  mem_free(pool);
}

void pool_unref(AVDataPool *pool) {
  if (pool->ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1) pool_destroy(pool);
}

// Release callback of every pooled buffer: back onto the free list.
void pool_return(void *opaque, uint8_t *) {
  auto *entry = static_cast<PoolEntry *>(opaque);
  AVDataPool *pool = entry->pool;
  pthread_mutex_lock(&pool->mutex);
  entry->next = pool->free_list;
  pool->free_list = entry;
  pthread_mutex_unlock(&pool->mutex);
  // Must follow the unlock: this may drop the last count and destroy the mutex along with the
  // pool.
  pool_unref(pool);
}

// Tells the reference record inside a PoolEntry from a heap one. The flag and callback are tested
// first because the cast is valid only for embedded buffers. The address test is still needed,
// since further references to the same buffer come from data_ref_new and live on the heap.
bool is_embedded_ref(const AVDataRef *ref) {
  const AVDataBuffer *buf = ref->buffer;
  if (!(buf->flags_internal & BUFFER_STORAGE_NOT_OWNED) || buf->release != pool_return) return false;
  const auto *entry = reinterpret_cast<const PoolEntry *>(buf);
  return ref == &entry->ref;
}

}  // namespace

// ---- Buffers and references -----------------------------------------------

void data_buffer_default_release(void *, uint8_t *data) noexcept { mem_free(data); }

// On failure the result is null and data still belongs to the caller; release has not been called.
AVDataRef *data_buffer_wrap(uint8_t *data, size_t size, DataReleaseFn release, void *opaque, int flags) noexcept {
  auto *buf = static_cast<AVDataBuffer *>(mem_alloc(sizeof(AVDataBuffer)));
  if (!buf) return nullptr;
  new (buf) AVDataBuffer{};
  AVDataRef *ref = buffer_create(buf, data, size, release, opaque, flags);
  if (!ref) {
    buf->~AVDataBuffer();
    mem_free(buf);
  }
  return ref;
}

AVDataRef *data_buffer_alloc(size_t size) noexcept {
  return buffer_from(static_cast<uint8_t *>(mem_alloc(size)), size);
}

AVDataRef *data_buffer_alloc_zeroed(size_t size) noexcept {
  return buffer_from(static_cast<uint8_t *>(mem_alloc_zeroed(size)), size);
}

AVDataRef *data_ref_new(const AVDataRef *ref) noexcept {
  if (!ref) return nullptr;
  auto *copy = static_cast<AVDataRef *>(mem_alloc(sizeof(AVDataRef)));
  if (!copy) return nullptr;
  *copy = *ref;
  // Relaxed order is enough: the caller's own reference keeps the buffer alive during the
  // increment.
  ref->buffer->ref_count.fetch_add(1, std::memory_order_relaxed);
  return copy;
}

void data_ref_release(AVDataRef **handle) noexcept {
  if (!handle || !*handle) return;
  AVDataRef *ref = *handle;
  *handle = nullptr;
  AVDataBuffer *buf = ref->buffer;
  // Done with the reference record before the count can drop: once the
  // buffer is back in its pool another thread may reuse an embedded record.
  if (is_embedded_ref(ref))
    std::memset(static_cast<void *>(ref), 0, sizeof *ref);
  else
    mem_free(ref);
  if (buf->ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // Read before the callback runs. For an embedded record the callback puts the entry back in
    // the pool, where another thread may reuse it or the pool may free it, so buf must not be
    // touched afterwards.
    const bool owned = !(buf->flags_internal & BUFFER_STORAGE_NOT_OWNED);
    buf->release(buf->opaque, buf->data);
    if (owned) {
      buf->~AVDataBuffer();
      mem_free(buf);
    }
  }
}

// True only for a sole holder of a buffer not marked read-only. The acquire load pairs with the
// decrement in data_ref_release, so writes by former holders are visible before the caller starts
// its own.
int data_ref_writable(const AVDataRef *ref) noexcept {
  if (!ref || (ref->buffer->flags & BUFFER_READONLY)) return 0;
  return ref->buffer->ref_count.load(std::memory_order_acquire) == 1;
}

// Needs a reference in *handle. A shared or read-only buffer is replaced by a private copy of this
// view; if allocation fails the old reference stays in place.
int data_ref_make_writable(AVDataRef **handle) noexcept {
  if (data_ref_writable(*handle)) return 0;
  AVDataRef *fresh = data_buffer_alloc((*handle)->size);
  if (!fresh) return AVERR_NOMEM;
  if ((*handle)->size) std::memcpy(fresh->data, (*handle)->data, (*handle)->size);
  data_ref_release(handle);
  *handle = fresh;
  return 0;
}

int data_ref_resize(AVDataRef **handle, size_t size) noexcept {
  AVDataRef *ref = *handle;
  if (!ref) {
    AVDataRef *fresh = reallocatable_alloc(size);
    if (!fresh) return AVERR_NOMEM;
    *handle = fresh;
    return 0;
  }
  if (ref->size == size) return 0;
  AVDataBuffer *buf = ref->buffer;
  // Reallocating in place needs memory from reallocatable_alloc, no other holder and a view that
  // starts at the block's beginning. Otherwise the contents are copied to a new block, which is
  // itself reallocatable, so the next resize can take this path.
  if ((buf->flags_internal & BUFFER_REALLOCATABLE) && buf->release == data_buffer_default_release &&
      data_ref_writable(ref) && ref->data == buf->data) {
    auto *grown = static_cast<uint8_t *>(mem_realloc(buf->data, size));
    if (!grown) return AVERR_NOMEM;
    buf->data = ref->data = grown;
    buf->size = ref->size = size;
    return 0;
  }
  AVDataRef *fresh = reallocatable_alloc(size);
  if (!fresh) return AVERR_NOMEM;
  // Growing from 100 to 300 bytes copies 100; shrinking from 300 to 100 also copies 100.
  const size_t keep = size < ref->size ? size : ref->size;
  if (keep) std::memcpy(fresh->data, ref->data, keep);
  data_ref_release(handle);
  *handle = fresh;
  return 0;
}

int data_ref_replace(AVDataRef **dst, const AVDataRef *src) noexcept {
  if (!src) {
    data_ref_release(dst);
    return 0;
  }
  // Both already count on the same buffer, so only the view changes and the count stays as it is.
  if (*dst && (*dst)->buffer == src->buffer) {
    (*dst)->data = src->data;
    (*dst)->size = src->size;
    return 0;
  }
  // The new reference is taken before the old one is dropped, so a failure leaves *dst unchanged.
  AVDataRef *fresh = data_ref_new(src);
  if (!fresh) return AVERR_NOMEM;
  data_ref_release(dst);
  *dst = fresh;
  return 0;
}

// For a pooled buffer this is the pool's own entry; data_pool_entry_opaque gives the allocator's
// value.
void *data_buffer_opaque(const AVDataRef *ref) noexcept { return ref->buffer->opaque; }

int data_buffer_ref_count(const AVDataRef *ref) noexcept {
  // With several threads this is a snapshot that may be out of date as soon as it returns.
  return static_cast<int>(ref->buffer->ref_count.load(std::memory_order_acquire));
}

// ---- Pool interface -------------------------------------------------------

namespace {

AVDataPool *pool_new(size_t size) {
  void *mem = mem_alloc(sizeof(AVDataPool));
  if (!mem) return nullptr;
  // Value initialisation clears the callbacks; a null alloc_ex later selects the plain allocator.
  auto *pool = new (mem) AVDataPool{};
  if (pthread_mutex_init(&pool->mutex, nullptr) != 0) {
    pool->~AVDataPool();
    mem_free(mem);
    return nullptr;
  }
  pool->size = size;
  pool->ref_count.store(1, std::memory_order_relaxed);
  return pool;
}

// A fresh buffer from the allocator becomes a pool entry: its release is
// redirected so that it comes back to the free list.
AVDataRef *pool_alloc_entry(AVDataPool *pool) {
  // Runs with the pool mutex held, so the allocator must not get or return buffers of this same
  // pool.
  AVDataRef *ref = pool->alloc_ex ? pool->alloc_ex(pool->opaque, pool->size) : pool->alloc(pool->size);
  if (!ref) return nullptr;
  auto *entry = static_cast<PoolEntry *>(mem_alloc_zeroed(sizeof(PoolEntry)));
  if (!entry) {
    // The callback is not yet redirected, so this frees the memory normally instead of locking the
    // pool again.
    data_ref_release(&ref);
    return nullptr;
  }
  new (&entry->buffer) AVDataBuffer{};
  // Only the data, opaque and callback are kept. The allocator's own records serve this first use
  // and go away with it; the embedded ones take over when the entry is recycled.
  entry->data = ref->buffer->data;
  entry->opaque = ref->buffer->opaque;
  entry->release = ref->buffer->release;
  entry->pool = pool;
  ref->buffer->opaque = entry;
  ref->buffer->release = pool_return;
  return ref;
}

}  // namespace

AVDataPool *data_pool_create(size_t size, DataPoolAllocFn alloc) noexcept {
  AVDataPool *pool = pool_new(size);
  if (pool) pool->alloc = alloc ? alloc : data_buffer_alloc;
  return pool;
}

AVDataPool *data_pool_create_ex(size_t size, void *opaque, DataPoolAllocExFn alloc,
                                DataPoolReleaseFn pool_release) noexcept {
  // Unlike data_pool_create there is no default allocator here. On failure pool_release is not
  // called, so opaque stays with the caller.
  if (!alloc) return nullptr;
  AVDataPool *pool = pool_new(size);
  if (!pool) return nullptr;
  pool->alloc_ex = alloc;
  pool->opaque = opaque;
  pool->pool_release = pool_release;
  return pool;
}

AVDataRef *data_pool_get(AVDataPool *pool) noexcept {
  AVDataRef *ref = nullptr;
  pthread_mutex_lock(&pool->mutex);
  if (PoolEntry *entry = pool->free_list) {
    pool->free_list = entry->next;
    entry->next = nullptr;
    AVDataBuffer *buf = &entry->buffer;
    // Both records are filled afresh, so a narrowed view or flags left by the previous user do not
    // carry over.
    buf->data = entry->data;
    buf->size = pool->size;
    buf->ref_count.store(1, std::memory_order_relaxed);
    buf->release = pool_return;
    buf->opaque = entry;
    buf->flags = 0;
    buf->flags_internal = BUFFER_STORAGE_NOT_OWNED;
    ref = &entry->ref;
    ref->buffer = buf;
    ref->data = entry->data;
    ref->size = pool->size;
  } else {
    ref = pool_alloc_entry(pool);
  }
  pthread_mutex_unlock(&pool->mutex);
  // Safe after the unlock because the owner's count keeps the pool alive during the call.
  if (ref) pool->ref_count.fetch_add(1, std::memory_order_relaxed);
  return ref;
}

// Frees idle entries at once and drops the owner's count. With two buffers still out the count
// goes from 3 to 2, and the return of the second one destroys the pool.
void data_pool_release(AVDataPool **handle) noexcept {
  if (!handle || !*handle) return;
  AVDataPool *pool = *handle;
  *handle = nullptr;
  pthread_mutex_lock(&pool->mutex);
  pool_release_entries(pool);
  pthread_mutex_unlock(&pool->mutex);
  pool_unref(pool);
}

void *data_pool_entry_opaque(const AVDataRef *ref) noexcept {
  const AVDataBuffer *buf = ref->buffer;
  FATAL_ASSERT(buf->release == pool_return);
  // Holds for first-use and recycled buffers alike, since both have opaque set to their entry.
  const auto *entry = static_cast<const PoolEntry *>(buf->opaque);
  FATAL_ASSERT(entry);
  return entry->opaque;
}
