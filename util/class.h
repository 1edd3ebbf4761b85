// Class records: every configurable context starts with a pointer to its
// AVClass, which names it for logging and lists its options.
#pragma once

#include <cstdint>

#include "util/log.h"
#include "util/rational.h"

struct AVOption;
struct AVOptionRanges;

// Unset members are null or zero; instances name only what they set.
struct AVClass {
  const char *name = nullptr;
  const char *(*item_name_fn)(void *ctx) = nullptr;
  const AVOption *options = nullptr;
  int version = 0;
  int log_offset_field = 0;
  int parent_context_field = 0;
  ClassCategory category{};
  ClassCategory (*category_fn)(void *ctx) = nullptr;
  int (*ranges_fn)(AVOptionRanges **ranges, void *obj, const char *key, int flags) = nullptr;
  void *(*child_next_fn)(void *ctx, void *prev) = nullptr;
  const AVClass *(*child_class_fn)(void **iterator) = nullptr;
};

// Returns the class's name; the usual item_name_fn.
const char *default_item_name(void *ctx) noexcept;

// The child contexts of ctx in turn (prev null starts), through the class's
// child_next_fn; null at the end or when the class has none.
void *context_child_next(void *ctx, void *prev) noexcept;
// The classes a child may have, through child_class_fn; *iterator starts as
// null.
const AVClass *class_child_next(const AVClass *cls, void **iterator) noexcept;

enum AVOptionType : int {
  OPT_FLAGS = 0,
  OPT_INT = 1,
  OPT_INT64 = 2,
  OPT_DOUBLE = 3,
  OPT_FLOAT = 4,
  OPT_STRING = 5,
  OPT_RATIONAL = 6,
  OPT_BINARY = 7,
  OPT_DICTIONARY = 8,
  OPT_UINT64 = 9,
  OPT_CONST = 10,
  OPT_IMAGE_SIZE = 11,
  OPT_PIX_FMT = 12,
  OPT_SAMPLE_FMT = 13,
  OPT_VIDEO_RATE = 14,
  OPT_DURATION = 15,
  OPT_COLOR = 16,
  OPT_CHANNEL_MASK = 17,
  OPT_BOOLEAN = 18,
  OPT_CHANNEL_LAYOUT = 19,
};

union AVOptionDefault {
  int64_t i64;
  double dbl;
  const char *str;
  AVFraction q;
};

struct AVOption {
  const char *name;
  const char *help;
  int32_t offset;
  AVOptionType type;
  AVOptionDefault default_value;
  double min;
  double max;
  uint32_t flags;
  const char *unit;
};

constexpr uint32_t OPTF_ENCODING = 0x1;
constexpr uint32_t OPTF_DECODING = 0x2;
constexpr uint32_t OPTF_AUDIO = 0x8;
constexpr uint32_t OPTF_VIDEO = 0x10;
constexpr uint32_t OPTF_SUBTITLE = 0x20;
constexpr uint32_t OPTF_EXPORT = 0x40;
constexpr uint32_t OPTF_READONLY = 0x80;
constexpr uint32_t OPTF_BSF = 0x100;
constexpr uint32_t OPTF_RUNTIME = 0x8000;
constexpr uint32_t OPTF_FILTERING = 0x10000;
constexpr uint32_t OPTF_DEPRECATED = 0x20000;
constexpr uint32_t OPTF_CHILD_CONSTS = 0x40000;
