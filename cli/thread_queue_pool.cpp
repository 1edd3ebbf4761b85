/*
 * Keeps returned packets or frames on a small stack, so the next take can reuse one instead of
 * allocating. A pool handles a single kind, fixed at creation, which picks the matching alloc,
 * unref and free calls for its untyped pointers. It has no lock of its own; the hand-off queue
 * calls take and give while holding its mutex.
 */
#include "cli/thread_queue_pool.h"

#include <new>

#include "util/error.h"
#include "util/frame.h"
#include "util/mem.h"
#include "util/packet.h"

struct SparePool {
  SpareKind kind;
  void *spares[SPARE_POOL_MAX];
  int32_t count;
};

namespace {

void *object_alloc(SpareKind kind) {
  return kind == SPARE_PACKETS ? static_cast<void *>(packet_alloc()) : static_cast<void *>(frame_alloc());
}

void object_reset(SpareKind kind, void *obj) {
  if (kind == SPARE_PACKETS)
    packet_unref(static_cast<AVPacket *>(obj));
  else
    frame_unref(static_cast<AVFrame *>(obj));
}

void object_free(SpareKind kind, void *obj) {
  if (kind == SPARE_PACKETS) {
    auto *p = static_cast<AVPacket *>(obj);
    packet_free(&p);
  } else {
    auto *f = static_cast<AVFrame *>(obj);
    frame_free(&f);
  }
}

}  // namespace

SparePool *spare_pool_new(SpareKind kind) noexcept {
  auto *pool = static_cast<SparePool *>(mem_alloc_zeroed(sizeof(SparePool)));
  if (!pool) return nullptr;
  new (pool) SparePool{};
  pool->kind = kind;
  return pool;
}

void spare_pool_free(SparePool **pool) noexcept {
  if (!pool || !*pool) return;
  SparePool *p = *pool;
  // Frees only the objects lying in the pool; those handed out by take stay with their holders.
  for (int32_t i = 0; i < p->count; i++) object_free(p->kind, p->spares[i]);
  mem_free(p);
  *pool = nullptr;
}

int spare_pool_take(SparePool *pool, void **obj) noexcept {
  if (pool->count > 0) {
    *obj = pool->spares[--pool->count];
    return 0;
  }
  *obj = object_alloc(pool->kind);
  return *obj ? 0 : AVERR_NOMEM;
}

void spare_pool_give(SparePool *pool, void **obj) noexcept {
  if (!*obj) return;
  if (pool->count < SPARE_POOL_MAX) {
    // Resetting here, not in take, drops the references at once instead of holding them while the
    // object lies idle.
    object_reset(pool->kind, *obj);
    pool->spares[pool->count++] = *obj;
  } else {
    object_free(pool->kind, *obj);
  }
  *obj = nullptr;
}

int32_t spare_pool_count(const SparePool *pool) noexcept { return pool->count; }
