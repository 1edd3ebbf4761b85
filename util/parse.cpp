// Image sizes, frame rates, ratios and URL query tags.
#include "util/parse.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/error.h"
#include "util/expr.h"

namespace {

// A frame size under a fixed name, matched exactly and with case.
struct SizeAbbreviation {
  const char *name;
  int width, height;
};

constexpr SizeAbbreviation SIZE_ABBREVIATIONS[] = {
    {"ntsc", 720, 480},        {"pal", 720, 576},         {"qntsc", 352, 240},     {"qpal", 352, 288},
    {"sntsc", 640, 480},       {"spal", 768, 576},        {"film", 352, 240},      {"ntsc-film", 352, 240},
    {"sqcif", 128, 96},        {"qcif", 176, 144},        {"cif", 352, 288},       {"4cif", 704, 576},
    {"16cif", 1408, 1152},     {"qqvga", 160, 120},       {"qvga", 320, 240},      {"vga", 640, 480},
    {"svga", 800, 600},        {"xga", 1024, 768},        {"uxga", 1600, 1200},    {"qxga", 2048, 1536},
    {"sxga", 1280, 1024},      {"qsxga", 2560, 2048},     {"hsxga", 5120, 4096},   {"wvga", 852, 480},
    {"wxga", 1366, 768},       {"wsxga", 1600, 1024},     {"wuxga", 1920, 1200},   {"woxga", 2560, 1600},
    {"wqhd", 2560, 1440},      {"wqsxga", 3200, 2048},    {"wquxga", 3840, 2400},  {"whsxga", 6400, 4096},
    {"whuxga", 7680, 4800},    {"cga", 320, 200},         {"ega", 640, 350},       {"hd480", 852, 480},
    {"hd720", 1280, 720},      {"hd1080", 1920, 1080},    {"quadhd", 2560, 1440},  {"2k", 2048, 1080},
    {"2kdci", 2048, 1080},     {"2kflat", 1998, 1080},    {"2kscope", 2048, 858},  {"4k", 4096, 2160},
    {"4kdci", 4096, 2160},     {"4kflat", 3996, 2160},    {"4kscope", 4096, 1716}, {"nhd", 640, 360},
    {"hqvga", 240, 160},       {"wqvga", 400, 240},       {"fwqvga", 432, 240},    {"hvga", 480, 320},
    {"qhd", 960, 540},         {"uhd2160", 3840, 2160},   {"uhd4320", 7680, 4320},
};
// Catches an entry lost or added by accident; change the count together with the table.
static_assert(sizeof(SIZE_ABBREVIATIONS) / sizeof(SIZE_ABBREVIATIONS[0]) == 55);

// Some names also appear in the size table: "ntsc" is 30000/1001 here and 720x480 there.
struct RateAbbreviation {
  const char *name;
  AVFraction rate;
};

constexpr RateAbbreviation RATE_ABBREVIATIONS[] = {
    {"ntsc", {30000, 1001}}, {"pal", {25, 1}},  {"qntsc", {30000, 1001}}, {"qpal", {25, 1}},
    {"sntsc", {30000, 1001}}, {"spal", {25, 1}}, {"film", {24, 1}},        {"ntsc-film", {24000, 1001}},
};

// strtol into an int: AVERR_RANGE when the number does not fit.
int read_dimension(const char *text, const char **end, int *value) noexcept {
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would look
  // like a new failure.
  errno = 0;
  char *tail = nullptr;
  const long v = strtol(text, &tail, 10);
  *end = tail;
  // Where long is wider than int, a number can fit strtol and still not fit the result, hence the
  // two extra bounds.
  if (errno == ERANGE || v > INT_MAX || v < INT_MIN) return AVERR_RANGE;
  *value = static_cast<int>(v);
  return 0;
}

}  // namespace

// Tries the names first, then two numbers with one character between them. For "640x480" the first
// read stops at the x, which is skipped, and the second takes 480. The outputs are written only on
// success.
int parse_image_size(const char *text, int *width, int *height) noexcept {
  if (!text) return AVERR_INVAL;
  for (const SizeAbbreviation &a : SIZE_ABBREVIATIONS) {
    if (strcmp(a.name, text) == 0) {
      *width = a.width;
      *height = a.height;
      return 0;
    }
  }
  int w = 0, h = 0;
  const char *p = text;
  int ret = read_dimension(p, &p, &w);
  if (ret < 0) return ret;
  if (*p) ++p;  // the separator, "x" in practice
  ret = read_dimension(p, &p, &h);
  if (ret < 0) return ret;
  // Text without digits reads as 0, so "640" alone fails here with h = 0, as do negative sizes and
  // trailing characters like the p in "640x480p".
  if (*p || w <= 0 || h <= 0) return AVERR_INVAL;
  *width = w;
  *height = h;
  return 0;
}

// Accepts either "num:den" or an expression, whose value is turned into a fraction bounded by max.
int parse_ratio(const char *text, AVFraction *ratio, int max, int log_offset, void *log_ctx) noexcept {
  if (!text) return AVERR_INVAL;
  int num = 0, den = 0;
  char trailing = 0;
  // The extra %c detects leftovers: "16:9" gives 2 conversions, but "16:9x" gives 3 and goes on to
  // the expression parser, as does a plain "16", which gives 1.
  if (sscanf(text, "%d:%d%c", &num, &den, &trailing) == 2) {
    AVFraction r;
    fraction_reduce(&r.numerator, &r.denominator, num, den, max);
    *ratio = r;
    return 0;
  }
  double value = 0;
  const int ret = expression_compile_and_evaluate(
      &value, text, {.compile = {.log_offset = log_offset, .log_ctx = log_ctx}});
  if (ret < 0) return ret;
  *ratio = fraction_from_double(value, max);
  return 0;
}

// Looks up the names before parsing, and writes rate only when the result is positive.
int parse_frame_rate(const char *text, AVFraction *rate) noexcept {
  if (!text) return AVERR_INVAL;
  for (const RateAbbreviation &a : RATE_ABBREVIATIONS) {
    if (strcmp(a.name, text) == 0) {
      *rate = a.rate;
      return 0;
    }
  }
  AVFraction r;
  const int ret = parse_ratio(text, &r, 1001000, 64, nullptr);
  if (ret < 0) return ret;
  if (r.numerator <= 0 || r.denominator <= 0) return AVERR_INVAL;
  *rate = r;
  return 0;
}

// Returns 1 at the first parameter named tag and 0 if there is none. For "?a=1&b=x+y" and tag "b",
// buf receives "x y". Only the plus sign is decoded; percent sequences are copied as they are.
int find_query_tag(char *buf, int size, const char *tag, const char *query) noexcept {
  if (!query || !tag) return 0;
  const char *p = query;
  if (*p == '?') ++p;
  while (*p) {
    // Names are compared over their first 127 characters only.
    char name[128];
    size_t n = 0;
    while (*p && *p != '=' && *p != '&') {
      // Characters past the limit are skipped, not stored, so p still reaches the end of the name.
      if (n < sizeof(name) - 1) name[n++] = *p;
      ++p;
    }
    name[n] = '\0';
    // Stays null for a name without an equals sign, which then counts as found with an empty
    // value.
    const char *value = nullptr;
    if (*p == '=') {
      value = ++p;
      while (*p && *p != '&') ++p;
    }
    const char *value_end = p;
    if (strcmp(name, tag) == 0) {
      // buf is written only for the tag asked for.
      if (size > 0) {
        int k = 0;
        // Stops at size - 1 to leave room for the NUL. A value that is cut short still returns 1.
        for (const char *v = value; v && v < value_end && k < size - 1; ++v) buf[k++] = *v == '+' ? ' ' : *v;
        buf[k] = '\0';
      }
      return 1;
    }
    // The scans above stop only at an ampersand or the end of the string, so anything else here
    // means the query is finished.
    if (*p != '&') break;
    ++p;
  }
  return 0;
}
