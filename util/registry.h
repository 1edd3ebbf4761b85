// Registry walks. Every registry is a fixed table of the records this build
// really has, ended by a null entry, followed (in test targets only) by the
// null-terminated list that a weak test seam returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

template <typename T>
using RegistryExtras = const T *const *(*)();

// The record at *cursor (0 starts) and the cursor advanced past it; null,
// with the cursor left alone, past the end. extras is null where no test
// seam is linked, and may itself return null.
template <typename T, size_t N>
const T *registry_at(const T *const (&table)[N], std::type_identity_t<RegistryExtras<T>> extras,
                     uintptr_t *cursor) noexcept {
  static_assert(N >= 1, "the table ends with a null entry");
  constexpr uintptr_t fixed_count = N - 1;
  const uintptr_t i = *cursor;
  const T *record = nullptr;
  if (i < fixed_count) {
    record = table[i];
  } else if (const T *const *list = extras ? extras() : nullptr) {
    for (uintptr_t k = 0; list[k]; k++)
      if (k == i - fixed_count) {
        record = list[k];
        break;
      }
  }
  if (record) *cursor = i + 1;
  return record;
}

// The same for registries whose iterator is an opaque pointer (null starts).
template <typename T, size_t N>
const T *registry_at(const T *const (&table)[N], std::type_identity_t<RegistryExtras<T>> extras,
                     void **iterator) noexcept {
  auto cursor = reinterpret_cast<uintptr_t>(*iterator);
  const T *record = registry_at(table, extras, &cursor);
  *iterator = reinterpret_cast<void *>(cursor);
  return record;
}
