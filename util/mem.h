// The process-wide allocator: 16-byte aligned blocks, one allocation limit
// (-max_alloc), overflow-checked array helpers.
#pragma once

#include <cstddef>
#include <cstdint>

// Returns null above the limit or when memory runs out; size 0 still yields a block that must be
// freed.
[[nodiscard]] void *mem_alloc(size_t size) noexcept;
[[nodiscard]] void *mem_alloc_zeroed(size_t size) noexcept;
[[nodiscard]] void *mem_alloc_array(size_t count, size_t size) noexcept;
[[nodiscard]] void *mem_alloc_array_zeroed(size_t count, size_t size) noexcept;
[[nodiscard]] void *mem_realloc(void *block, size_t size) noexcept;
// On null the old block remains valid, so do not assign the result straight over the only pointer
// to it.
[[nodiscard]] void *mem_realloc_array(void *block, size_t count, size_t size) noexcept;
// Frees block on failure, so the result may overwrite the caller's pointer directly.
[[nodiscard]] void *mem_realloc_or_free(void *block, size_t count, size_t size) noexcept;
// *block is a pointer variable of any type, passed by address.
[[nodiscard]] int mem_realloc_array_in_place(void *block, size_t count, size_t size) noexcept;
[[nodiscard]] int mem_realloc_in_place(void *block, size_t size) noexcept;
void mem_free(void *block) noexcept;
void mem_free_and_null(void *block) noexcept;  // block: address of the pointer
[[nodiscard]] char *mem_strdup(const char *text) noexcept;
// Copies at most n characters and adds a terminator after them.
[[nodiscard]] char *mem_strndup(const char *text, size_t n) noexcept;
[[nodiscard]] void *mem_dup(const void *data, size_t size) noexcept;
// Contents survive a successful growth, unlike with mem_fast_alloc.
[[nodiscard]] void *mem_fast_realloc(void *block, uint32_t *capacity, size_t min_size) noexcept;
void mem_fast_alloc(void *block, uint32_t *capacity, size_t min_size) noexcept;
void mem_fast_alloc_zeroed(void *block, uint32_t *capacity, size_t min_size) noexcept;
// Stores the pointer element itself, not a copy of its target; on failure array and count are
// unchanged.
[[nodiscard]] int mem_dynarray_add(void *array, int *count, void *element) noexcept;
[[nodiscard]] int mem_dynarray_add_or_free(void *array, int *count, void *element) noexcept;
[[nodiscard]] void *mem_dynarray_add_element(void *array, int *count, size_t element_size,
                                             const void *element) noexcept;
[[nodiscard]] int mem_size_mult(size_t a, size_t b, size_t *product) noexcept;
// Affects later requests only; blocks already handed out stay as they are.
void mem_set_max_alloc(size_t limit) noexcept;

// Deleter for std::unique_ptr over blocks from mem_alloc.
struct MemDeleter {
  void operator()(void *block) const noexcept { mem_free(block); }
};
