// A context with one option of every type, and a log capture, shared by the
// option tests.
#pragma once

#include <cfloat>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "util/channel_layout.h"
#include "util/class.h"
#include "util/dict.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"
#include "support/log_capture.h"

// The fields behind the table below. An option row stores a single offset, so a value made of two
// fields relies on the second following the first: bin_size right after bin, height right after
// width. Keep these pairs together and in this order.
struct AllTypes {
  // Has to stay the first member, since the option functions look for the class at the start of
  // the context.
  const AVClass *cls;
  uint32_t flags;
  int32_t x;
  int64_t big;
  double dbl;
  float flt;
  char *str;
  AVFraction ratio;
  uint8_t *bin;
  int32_t bin_size;
  AVStrDict *dict;
  uint64_t ubig;
  int32_t width, height;
  int32_t pix;
  int32_t sfmt;
  AVFraction rate;
  int64_t dur;
  uint8_t color[4];
  uint64_t mask;
  int32_t boolean;
  AVSpeakerLayout layout;
  // Not written by option_set_defaults, so it stays 0 in a fresh context although its row has the
  // default 9.
  int32_t ro;
  int32_t dep;
};
// offsetof is only guaranteed to work for standard-layout types, so a member that breaks this
// stops the build here.
static_assert(std::is_standard_layout_v<AllTypes>);

#define ALL_OFF(f) static_cast<int32_t>(offsetof(AllTypes, f))

// Row order is visible to the tests, because serialising follows it. Constants are tied to an
// option by a shared unit: "a", "b" and "c" carry "fl", and the default 4 of "flags" equals "c".
// The default sits in the union member that suits the type, so "ratio" uses a double but "rate" a
// string. "x" stops at 10, which tests use to provoke range errors. "nofield" has offset 0, where
// the class pointer lies, and so stands for an option without storage.
inline const AVOption ALL_TYPES_OPTIONS[] = {
    {"flags", "some flags", ALL_OFF(flags), OPT_FLAGS, {.i64 = 4}, 0, UINT32_MAX, OPTF_ENCODING, "fl"},
    {"a", "flag a", 0, OPT_CONST, {.i64 = 1}, 0, 0, OPTF_ENCODING, "fl"},
    {"b", "flag b", 0, OPT_CONST, {.i64 = 2}, 0, 0, OPTF_ENCODING, "fl"},
    {"c", "flag c", 0, OPT_CONST, {.i64 = 4}, 0, 0, OPTF_ENCODING, "fl"},
    {"x", "an int", ALL_OFF(x), OPT_INT, {.i64 = 3}, 0, 10, OPTF_ENCODING, nullptr},
    {"big", "an int64", ALL_OFF(big), OPT_INT64, {.i64 = 0}, static_cast<double>(INT64_MIN),
     static_cast<double>(INT64_MAX), OPTF_ENCODING, nullptr},
    {"dbl", "a double", ALL_OFF(dbl), OPT_DOUBLE, {.dbl = 0.5}, -100, 100, OPTF_ENCODING, nullptr},
    {"flt", "a float", ALL_OFF(flt), OPT_FLOAT, {.dbl = 0.25}, 0, 1, OPTF_ENCODING, nullptr},
    {"str", "a string", ALL_OFF(str), OPT_STRING, {.str = "hello"}, 0, 0, OPTF_ENCODING, nullptr},
    {"ratio", "a rational", ALL_OFF(ratio), OPT_RATIONAL, {.dbl = 1.5}, 0, 100, OPTF_ENCODING, nullptr},
    {"bin", "some bytes", ALL_OFF(bin), OPT_BINARY, {.str = nullptr}, 0, 0, OPTF_ENCODING, nullptr},
    {"dict", "a dictionary", ALL_OFF(dict), OPT_DICTIONARY, {.str = nullptr}, 0, 0, OPTF_ENCODING, nullptr},
    {"ubig", "a uint64", ALL_OFF(ubig), OPT_UINT64, {.i64 = 7}, 0, 18446744073709551615.0, OPTF_ENCODING,
     nullptr},
    {"size", "an image size", ALL_OFF(width), OPT_IMAGE_SIZE, {.str = "320x240"}, 0, 0, OPTF_ENCODING, nullptr},
    {"pix", "a pixel format", ALL_OFF(pix), OPT_PIX_FMT, {.i64 = -1}, 0, 0, OPTF_ENCODING, nullptr},
    {"sfmt", "a sample format", ALL_OFF(sfmt), OPT_SAMPLE_FMT, {.i64 = 1}, 0, 0, OPTF_ENCODING, nullptr},
    {"rate", "a video rate", ALL_OFF(rate), OPT_VIDEO_RATE, {.str = "25"}, 0, INT_MAX, OPTF_ENCODING, nullptr},
    {"dur", "a duration", ALL_OFF(dur), OPT_DURATION, {.i64 = 2000000}, 0, static_cast<double>(INT64_MAX),
     OPTF_ENCODING, nullptr},
    {"color", "a colour", ALL_OFF(color), OPT_COLOR, {.str = "blue"}, 0, 0, OPTF_ENCODING, nullptr},
    {"mask", "a channel mask", ALL_OFF(mask), OPT_CHANNEL_MASK, {.i64 = 4}, 0, static_cast<double>(UINT64_MAX),
     OPTF_ENCODING, nullptr},
    {"bool", "a boolean", ALL_OFF(boolean), OPT_BOOLEAN, {.i64 = -1}, -1, 1, OPTF_ENCODING, nullptr},
    {"layout", "a channel layout", ALL_OFF(layout), OPT_CHANNEL_LAYOUT, {.str = "stereo"}, 0, 0, OPTF_ENCODING,
     nullptr},
    {"ro", "read only", ALL_OFF(ro), OPT_INT, {.i64 = 9}, 0, 100, OPTF_ENCODING | OPTF_READONLY, nullptr},
    {"dep", "use x instead", ALL_OFF(dep), OPT_INT, {.i64 = 0}, 0, 100, OPTF_ENCODING | OPTF_DEPRECATED, nullptr},
    {"nofield", "not backed by a field", 0, OPT_INT, {.i64 = 0}, 0, 100, OPTF_ENCODING, nullptr},
    {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};

// The version packs three numbers into one integer: 58 * 65536 + 2 * 256 + 100 = 3801700.
inline const AVClass ALL_TYPES_CLASS = {
    .name = "alltypes",
    .item_name_fn = default_item_name,
    .options = ALL_TYPES_OPTIONS,
    .version = (58 << 16) | (2 << 8) | 100,
};

// Owns an AllTypes with defaults applied; frees its values at the end.
struct AllTypesCtx {
  // Zeroed first, so pointers such as str, bin and dict are null before the defaults are applied,
  // and fields the defaults skip have a known value.
  AllTypes c{};
  AllTypesCtx() {
    // Must come before option_set_defaults, which finds the table through it.
    c.cls = &ALL_TYPES_CLASS;
    option_set_defaults(&c);
  }
  ~AllTypesCtx() { option_free_all(&c); }
  // A copy would share the str, bin and dict pointers, and both destructors would free them.
  AllTypesCtx(const AllTypesCtx &) = delete;
  AllTypesCtx &operator=(const AllTypesCtx &) = delete;
  void *ptr() { return &c; }
};

// option_get as a std::string ("<null>" for a null result, "<err N>" on error).
inline std::string get_text(void *ctx, const char *name, int flags = 0) {
  char *text = nullptr;
  int ret = option_get(ctx, name, flags, &text);
  // A negative result is an error and becomes part of the text, so a failed read shows up in a
  // comparison instead of stopping the test.
  if (ret < 0) return "<err " + std::to_string(ret) + ">";
  if (!text) return "<null>";
  std::string s = text;
  // The caller owns the text returned by option_get; it is released once the copy is made.
  mem_free(text);
  return s;
}
