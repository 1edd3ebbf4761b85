// A growable array of plain records over the core allocator: growth that
// fails reports AVERR_NOMEM instead of throwing, and -max_alloc holds.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "util/error.h"
#include "util/mem.h"

template <typename T>
struct MovArray {
  static_assert(std::is_trivially_copyable_v<T>);
  T *data = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;

  MovArray() = default;
  MovArray(const MovArray &) = delete;
  MovArray &operator=(const MovArray &) = delete;
  ~MovArray() { mem_free(data); }

  T &operator[](uint32_t i) noexcept { return data[i]; }
  const T &operator[](uint32_t i) const noexcept { return data[i]; }
  bool empty() const noexcept { return count == 0; }

  // Room for n records; growth is geometric, at least min_step records.
  [[nodiscard]] int reserve(uint64_t n, uint32_t min_step = 16) noexcept {
    if (n <= capacity) return 0;
    if (n > UINT32_MAX / sizeof(T)) return AVERR_NOMEM;
    uint64_t want = uint64_t{capacity} + (capacity >> 1);
    if (want < uint64_t{capacity} + min_step) want = uint64_t{capacity} + min_step;
    if (want < n) want = n;
    if (want > UINT32_MAX / sizeof(T)) want = n;
    void *p = mem_realloc_array(data, static_cast<size_t>(want), sizeof(T));
    if (!p) return AVERR_NOMEM;
    data = static_cast<T *>(p);
    capacity = static_cast<uint32_t>(want);
    return 0;
  }
  [[nodiscard]] int push(const T &v, uint32_t min_step = 16) noexcept {
    if (int ret = reserve(uint64_t{count} + 1, min_step); ret < 0) return ret;
    data[count++] = v;
    return 0;
  }
  // Inserts v before position at (at <= count).
  [[nodiscard]] int insert(uint32_t at, const T &v) noexcept {
    if (int ret = reserve(uint64_t{count} + 1); ret < 0) return ret;
    std::memmove(data + at + 1, data + at, sizeof(T) * (count - at));
    data[at] = v;
    count++;
    return 0;
  }
  void clear() noexcept {
    mem_free(data);
    data = nullptr;
    count = capacity = 0;
  }
  // Takes over other's records, freeing its own.
  void take(MovArray &other) noexcept {
    mem_free(data);
    data = other.data;
    count = other.count;
    capacity = other.capacity;
    other.data = nullptr;
    other.count = other.capacity = 0;
  }
};
