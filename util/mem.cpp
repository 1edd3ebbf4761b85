/*
 * Allocates, grows, duplicates and frees heap blocks under one adjustable size limit held in an
 * atomic. Array variants check count times size and then go through the plain allocation or growth
 * functions, so they obey the same limit. Functions that change a caller's pointer take its
 * address as void * and move the pointer value with memcpy, which works for a pointer variable of
 * any type. The fast variants keep a capacity beside the block and over-allocate, while the
 * dynarray ones derive the capacity from the element count alone.
 */
#include "util/mem.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "util/error.h"

namespace {

std::atomic<size_t> g_max_alloc{INT_MAX};

bool too_big(size_t size) { return size > g_max_alloc.load(std::memory_order_relaxed); }

// The product must fit in 32 bits even where size_t is wider: 70000 * 70000 is 4900000000 and is
// refused. The division is skipped when both factors are below 65536, as such a product cannot
// wrap.
bool mult_overflows(size_t a, size_t b, size_t *product) {
  const uint64_t p = static_cast<uint64_t>(a) * b;
  if ((a | b) >= (1u << 16) && a && p / a != b) return true;  // overflowed 64 bits
  if (p > UINT32_MAX) return true;                             // must fit in 32 bits
  *product = static_cast<size_t>(p);
  return false;
}

}  // namespace

void mem_set_max_alloc(size_t limit) noexcept { g_max_alloc.store(limit, std::memory_order_relaxed); }

void *mem_alloc(size_t size) noexcept {
  if (too_big(size)) return nullptr;
  // posix_memalign may return null for size 0, which callers would take for a failure.
  if (size == 0) size = 1;
  void *block = nullptr;
  if (posix_memalign(&block, 16, size) != 0) return nullptr;
  return block;
}

void *mem_alloc_zeroed(size_t size) noexcept {
  void *block = mem_alloc(size);
  if (block) std::memset(block, 0, size ? size : 1);
  return block;
}

void *mem_alloc_array(size_t count, size_t size) noexcept {
  size_t total;
  if (mult_overflows(count, size, &total)) return nullptr;
  return mem_alloc(total);
}

void *mem_alloc_array_zeroed(size_t count, size_t size) noexcept {
  size_t total;
  if (mult_overflows(count, size, &total)) return nullptr;
  return mem_alloc_zeroed(total);
}

// As with realloc, a failure leaves block allocated and still owned by the caller.
void *mem_realloc(void *block, size_t size) noexcept {
  if (too_big(size)) return nullptr;
  return std::realloc(block, size ? size : 1);
}

void *mem_realloc_array(void *block, size_t count, size_t size) noexcept {
  size_t total;
  if (mult_overflows(count, size, &total)) return nullptr;
  return mem_realloc(block, total);
}

void *mem_realloc_or_free(void *block, size_t count, size_t size) noexcept {
  size_t total;
  void *grown = nullptr;
  if (!mult_overflows(count, size, &total)) grown = mem_realloc(block, total);
  if (!grown) mem_free(block);
  return grown;
}

int mem_realloc_array_in_place(void *block, size_t count, size_t size) noexcept {
  void *old;
  std::memcpy(&old, block, sizeof old);
  size_t total;
  void *grown = nullptr;
  if (!mult_overflows(count, size, &total)) grown = mem_realloc(old, total);
  if (!grown) {
    mem_free(old);
    std::memset(block, 0, sizeof old);
    // An empty request is no failure, even when it came back empty-handed.
    return count && size ? AVERR_NOMEM : 0;
  }
  std::memcpy(block, &grown, sizeof grown);
  return 0;
}

int mem_realloc_in_place(void *block, size_t size) noexcept {
  void *old;
  std::memcpy(&old, block, sizeof old);
  // Size 0 frees the block and succeeds, where the array variant asks for a 1-byte block.
  if (size == 0) {
    mem_free(old);
    std::memset(block, 0, sizeof old);
    return 0;
  }
  void *grown = mem_realloc(old, size);
  if (!grown) {
    mem_free(old);
    std::memset(block, 0, sizeof old);
    return AVERR_NOMEM;
  }
  std::memcpy(block, &grown, sizeof grown);
  return 0;
}

void mem_free(void *block) noexcept { std::free(block); }

void mem_free_and_null(void *block) noexcept {
  void *old;
  std::memcpy(&old, block, sizeof old);
  // The caller's pointer is cleared before the block is freed, so it does not hold a dead address.
  std::memset(block, 0, sizeof old);
  mem_free(old);
}

char *mem_strdup(const char *text) noexcept {
  if (!text) return nullptr;
  return static_cast<char *>(mem_dup(text, std::strlen(text) + 1));
}

char *mem_strndup(const char *text, size_t n) noexcept {
  if (!text) return nullptr;
  const size_t len = strnlen(text, n);
  // Refusing a len equal to the limit keeps len + 1 within it and stops it from wrapping.
  if (len >= g_max_alloc.load(std::memory_order_relaxed)) return nullptr;
  char *copy = static_cast<char *>(mem_alloc(len + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text, len);
  copy[len] = 0;
  return copy;
}

void *mem_dup(const void *data, size_t size) noexcept {
  if (!data) return nullptr;
  void *copy = mem_alloc(size);
  if (copy) std::memcpy(copy, data, size);
  return copy;
}

namespace {

// Adds a sixteenth plus 32 bytes, so 1000 becomes 1094, which makes repeated small growth rare.
// Callers check fast_fits first; otherwise the cap could return less than min_size.
size_t fast_growth(size_t min_size) {
  size_t grown = min_size + min_size / 16 + 32;
  if (grown < min_size) grown = min_size;
  size_t limit = g_max_alloc.load(std::memory_order_relaxed);
  if (limit > UINT32_MAX) limit = UINT32_MAX;  // capacities are 32-bit
  return grown > limit ? limit : grown;
}

bool fast_fits(size_t min_size) { return min_size <= UINT32_MAX && !too_big(min_size); }

// Old contents are not kept: the block is freed before the new one is requested. Failure leaves a
// null pointer and capacity 0. A block already large enough stays untouched and is not cleared,
// even when zeroed is set.
void fast_alloc(void *block, uint32_t *capacity, size_t min_size, bool zeroed) {
  if (*capacity >= min_size) return;
  void *old;
  std::memcpy(&old, block, sizeof old);
  mem_free(old);
  void *fresh = nullptr;
  size_t size = 0;
  if (fast_fits(min_size)) {
    size = fast_growth(min_size);
    fresh = zeroed ? mem_alloc_zeroed(size) : mem_alloc(size);
  }
  std::memcpy(block, &fresh, sizeof fresh);
  *capacity = fresh ? static_cast<uint32_t>(size) : 0;
}

}  // namespace

// On failure capacity becomes 0 but block is not freed, so the caller must still hold the old
// pointer.
void *mem_fast_realloc(void *block, uint32_t *capacity, size_t min_size) noexcept {
  if (*capacity >= min_size) return block;
  if (!fast_fits(min_size)) {
    *capacity = 0;
    return nullptr;
  }
  const size_t size = fast_growth(min_size);
  void *grown = mem_realloc(block, size);
  *capacity = grown ? static_cast<uint32_t>(size) : 0;
  return grown;
}

void mem_fast_alloc(void *block, uint32_t *capacity, size_t min_size) noexcept {
  fast_alloc(block, capacity, min_size, false);
}

void mem_fast_alloc_zeroed(void *block, uint32_t *capacity, size_t min_size) noexcept {
  fast_alloc(block, capacity, min_size, true);
}

namespace {

constexpr size_t DYNARRAY_MAX_SLOTS = (size_t{1} << 29) - 1;

// Slots after growing an array of n elements (arrays fill up at powers of
// two), 0 when it need not grow.
size_t dynarray_growth(int n) {
  // n = 4 gives 8 slots and n = 5 gives 0, as 8 slots already exist. No capacity is stored, so an
  // array grown by another rule must not be passed in.
  if (n & (n - 1)) return 0;
  return n ? 2 * static_cast<size_t>(n) : 1;
}

}  // namespace

int mem_dynarray_add(void *array, int *count, void *element) noexcept {
  void **items;
  std::memcpy(&items, array, sizeof items);
  const int n = *count;
  if (n < 0) return AVERR_INVAL;
  if (const size_t slots = dynarray_growth(n)) {
    if (slots > DYNARRAY_MAX_SLOTS) return AVERR_NOMEM;
    void **grown = static_cast<void **>(mem_realloc_array(items, slots, sizeof *items));
    if (!grown) return AVERR_NOMEM;
    items = grown;
    std::memcpy(array, &items, sizeof items);
  }
  items[n] = element;
  *count = n + 1;
  return 0;
}

int mem_dynarray_add_or_free(void *array, int *count, void *element) noexcept {
  const int err = mem_dynarray_add(array, count, element);
  if (err < 0) {
    // Only the pointer array is freed; what its elements point to is not.
    mem_free_and_null(array);
    *count = 0;
  }
  return err;
}

void *mem_dynarray_add_element(void *array, int *count, size_t element_size, const void *element) noexcept {
  uint8_t *items;
  std::memcpy(&items, array, sizeof items);
  const int n = *count;
  // A negative count asks for SIZE_MAX slots, which the bound below refuses, so it ends in the
  // same clean-up as a failed growth.
  if (const size_t slots = n < 0 ? SIZE_MAX : dynarray_growth(n)) {
    uint8_t *grown = nullptr;
    if (element_size && slots <= INT_MAX / element_size)
      grown = static_cast<uint8_t *>(mem_realloc(items, slots * element_size));
    if (!grown) {
      mem_free(items);
      std::memset(array, 0, sizeof items);
      *count = 0;
      return nullptr;
    }
    items = grown;
    std::memcpy(array, &items, sizeof items);
  }
  // With a null element the new slot is left uninitialised for the caller to fill. Its address
  // holds only until the array next grows.
  uint8_t *slot = items + static_cast<size_t>(n) * element_size;
  if (element) std::memcpy(slot, element, element_size);
  *count = n + 1;
  return slot;
}

int mem_size_mult(size_t a, size_t b, size_t *product) noexcept {
  size_t p;
  if (mult_overflows(a, b, &p)) return AVERR_INVAL;
  *product = p;
  return 0;
}
