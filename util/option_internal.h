// Helpers shared by the option system's translation units only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "util/option.h"

// Fields are reached by offset; memcpy keeps every access well-defined
// whatever the field's declared type and alignment.
template <typename T>
inline T option_load(const void *field) noexcept {
  T value;
  std::memcpy(&value, field, sizeof value);
  return value;
}

template <typename T>
inline void option_store(void *field, T value) noexcept {
  std::memcpy(field, &value, sizeof value);
}

inline uint8_t *option_field(void *target, const AVOption *o) noexcept {
  return static_cast<uint8_t *>(target) + o->offset;
}

inline const AVClass *option_class_of(const void *ctx) noexcept {
  return ctx ? *static_cast<const AVClass *const *>(ctx) : nullptr;
}

// The help label of a type ("<int>"), or "" for constants and unknown types.
const char *option_type_label(AVOptionType type) noexcept;

// The numeric default used for "default" in expressions and by the help.
double option_numeric_default(const AVOption *o) noexcept;

// "1:30.5"-style text of a duration in microseconds; buf holds at least 64.
void option_format_duration(char *buf, size_t size, int64_t usecs) noexcept;

// Value text of a row of target (the option_get table), without looking the
// row up; *text is null for unset values with ALLOW_NULL.
[[nodiscard]] int option_get_row(void *target, const AVOption *o, int search_flags, char **text) noexcept;

// Parses text into the row's field of target, logging through log_ctx; the
// per-type part of option_set.
[[nodiscard]] int option_parse_into(void *log_ctx, void *target, const AVOption *o, const char *text) noexcept;

// The number writer: stores num * intnum / den after the range check.
[[nodiscard]] int option_write_number(void *log_ctx, const AVOption *o, void *field, double num, int den,
                                      int64_t intnum) noexcept;

// "The \"%s\" option is deprecated: %s\n" for deprecated rows.
void option_warn_deprecated(void *log_ctx, const AVOption *o) noexcept;
