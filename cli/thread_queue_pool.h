// Spare packet and frame objects, so that steady-state queueing does not
// allocate: up to 32 are kept for reuse.
#pragma once

#include <cstdint>

constexpr int SPARE_POOL_MAX = 32;

enum SpareKind : int32_t {
  SPARE_PACKETS = 0,
  SPARE_FRAMES = 1,
};

struct SparePool;

[[nodiscard]] SparePool *spare_pool_new(SpareKind kind) noexcept;
// Frees the pool and the spare objects; nulls *pool.
void spare_pool_free(SparePool **pool) noexcept;
// The most recently returned spare object or a new one; 0 or AVERR_NOMEM.
[[nodiscard]] int spare_pool_take(SparePool *pool, void **obj) noexcept;
// Unreferences *obj and keeps it, or frees it when the pool is full; nulls
// *obj.
void spare_pool_give(SparePool *pool, void **obj) noexcept;
// Spare objects held.
[[nodiscard]] int32_t spare_pool_count(const SparePool *pool) noexcept;
