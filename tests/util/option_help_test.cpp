// The exact help listing of a small class.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstring>
#include <string>

#include "util/error.h"
#include "util/option_fixture.h"

namespace {

// Only the class pointer is filled in by the test below; the other members are there to give the
// table real offsets.
struct Demo {
  const AVClass *cls;
  int32_t width;
  int32_t mode;
  uint32_t fl;
  double gain;
  char *title;
  char *name;
  int32_t on;
  AVFraction ar;
  int64_t dur;
  int32_t pix;
  int64_t big;
  int32_t hidden;
  int32_t other;
};

#define DEMO_OFF(f) static_cast<int32_t>(offsetof(Demo, f))
// Gives the E and V columns in the expected listing.
constexpr uint32_t EV = OPTF_ENCODING | OPTF_VIDEO;

// Each row exercises one formatting or filter rule. "hidden" and the constant "c" carry
// OPTF_SUBTITLE, which the test rejects, and "other" has neither of the requested bits, so none of
// the three may appear. "title" has a null default and "name" a null help text, to check that
// those parts are left out. The limits of "gain" and "big" are the extremes of their types.
const AVOption DEMO_OPTIONS[] = {
    {"width", "set width", DEMO_OFF(width), OPT_INT, {.i64 = 320}, 0, INT_MAX, EV, nullptr},
    {"mode", "pick mode", DEMO_OFF(mode), OPT_INT, {.i64 = 2}, 0, 2, EV, "mode"},
    {"fast", "quick", 0, OPT_CONST, {.i64 = 1}, 0, 0, EV, "mode"},
    {"slow", "careful", 0, OPT_CONST, {.i64 = 2}, 0, 0, EV, "mode"},
    {"fl", "flag set", DEMO_OFF(fl), OPT_FLAGS, {.i64 = 3}, 0, UINT32_MAX, OPTF_ENCODING, "fl"},
    {"a", nullptr, 0, OPT_CONST, {.i64 = 1}, 0, 0, OPTF_ENCODING, "fl"},
    {"b", "bee", 0, OPT_CONST, {.i64 = 2}, 0, 0, OPTF_ENCODING, "fl"},
    {"c", "hidden constant", 0, OPT_CONST, {.i64 = 4}, 0, 0, OPTF_ENCODING | OPTF_SUBTITLE, "fl"},
    {"gain", "volume", DEMO_OFF(gain), OPT_DOUBLE, {.dbl = 1.5}, -DBL_MAX, DBL_MAX,
     OPTF_FILTERING | OPTF_AUDIO | OPTF_RUNTIME, nullptr},
    {"title", "a title", DEMO_OFF(title), OPT_STRING, {.str = nullptr}, 0, 0, OPTF_ENCODING, nullptr},
    {"name", nullptr, DEMO_OFF(name), OPT_STRING, {.str = "x"}, 0, 0, OPTF_ENCODING | OPTF_EXPORT | OPTF_READONLY,
     nullptr},
    {"on", "switch", DEMO_OFF(on), OPT_BOOLEAN, {.i64 = -1}, -1, 1, OPTF_ENCODING | OPTF_DEPRECATED, nullptr},
    {"ar", "aspect", DEMO_OFF(ar), OPT_RATIONAL, {.dbl = 0}, 0, 10, OPTF_ENCODING | OPTF_DECODING, nullptr},
    {"dur", "length", DEMO_OFF(dur), OPT_DURATION, {.i64 = 1500000}, 0, static_cast<double>(INT64_MAX),
     OPTF_ENCODING, nullptr},
    {"pix", "format", DEMO_OFF(pix), OPT_PIX_FMT, {.i64 = 0}, -1, INT_MAX, OPTF_ENCODING, nullptr},
    {"big", nullptr, DEMO_OFF(big), OPT_INT64, {.i64 = INT64_MAX}, static_cast<double>(INT64_MIN),
     static_cast<double>(INT64_MAX), OPTF_ENCODING, nullptr},
    {"hidden", "rejected", DEMO_OFF(hidden), OPT_INT, {.i64 = 0}, 0, 1, OPTF_ENCODING | OPTF_SUBTITLE, nullptr},
    {"other", "no required bit", DEMO_OFF(other), OPT_INT, {.i64 = 0}, 0, 1, OPTF_BSF, nullptr},
    {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};

// Records the class that demo_ranges last found at the start of its object argument.
const AVClass *demo_ranges_saw = nullptr;

// Two ranges for "width"; the default answer for the rest.
int demo_ranges(AVOptionRanges **ranges, void *obj, const char *key, int flags) {
  // Reads the first word of the object as a class pointer, which works for a full context and for
  // the bare address of a class pointer alike.
  demo_ranges_saw = *static_cast<const AVClass **>(obj);
  if (strcmp(key, "width") != 0) return option_ranges_default(ranges, obj, key, flags);
  // The whole structure is built from separate heap blocks and handed to the caller through
  // ranges. Zeroed memory leaves the members not set here at zero or null.
  auto *r = static_cast<AVOptionRanges *>(mem_alloc_zeroed(sizeof(AVOptionRanges)));
  r->range = static_cast<AVOptionRange **>(mem_alloc_zeroed(2 * sizeof(AVOptionRange *)));
  for (int i = 0; i < 2; i++) {
    r->range[i] = static_cast<AVOptionRange *>(mem_alloc_zeroed(sizeof(AVOptionRange)));
    r->range[i]->is_range = 1;
  }
  // These replace the table's 0 to INT_MAX for "width", so the listing shows "(from 16 to 64)
  // (from 128 to 256)". Its default of 320 lies outside both and is still printed.
  r->range[0]->value_min = 16;
  r->range[0]->value_max = 64;
  r->range[1]->value_min = 128;
  r->range[1]->value_max = 256;
  // Two ranges for one component, matching the two pointers allocated above.
  r->nb_ranges = 2;
  r->nb_components = 1;
  *ranges = r;
  return 2;
}

const AVClass DEMO_CLASS = {
    .name = "demo",
    .item_name_fn = default_item_name,
    .options = DEMO_OPTIONS,
    .ranges_fn = demo_ranges,
};

TEST(OptionHelp, ExactListing) {
  // The defaults are not applied, so every option field is zero. The listing still says "default
  // 320" for width, since it takes defaults from the table and not from the context.
  Demo demo{};
  demo.cls = &DEMO_CLASS;
  LogCapture log;
  // One of the requested bits is enough: "gain" has OPTF_FILTERING but not OPTF_ENCODING and is
  // listed. A single rejected bit removes a row.
  EXPECT_EQ(option_print_help(&demo, nullptr, OPTF_ENCODING | OPTF_FILTERING, OPTF_SUBTITLE), 0);
  // Defaults are shown in readable form: 2 for "mode" becomes the constant slow, 3 for "fl"
  // becomes a+b (1 + 2), -1 for the boolean becomes auto, and 1500000 microseconds become 1.5.
  // Limits that are extremes of a type appear by name, such as I64_MAX. Constants follow their
  // option, indented, with the number shown for an int option but not for flags. "gain", the one
  // filtering option, has no leading dash.
  const std::string expected =
      "demo AVOptions:\n"
      "  -width             <int>        E..V....... set width (from 16 to 64) (from 128 to 256) (default 320)\n"
      "  -mode              <int>        E..V....... pick mode (from 0 to 2) (default slow)\n"
      "     fast            1            E..V....... quick\n"
      "     slow            2            E..V....... careful\n"
      "  -fl                <flags>      E.......... flag set (default a+b)\n"
      "     a                            E..........\n"
      "     b                            E.......... bee\n"
      "   gain              <double>     ..F.A....T. volume (from -DBL_MAX to DBL_MAX) (default 1.5)\n"
      "  -title             <string>     E.......... a title\n"
      "  -name              <string>     E.....XR... (default \"x\")\n"
      "  -on                <boolean>    E.........P switch (default auto)\n"
      "  -ar                <rational>   ED......... aspect (from 0 to 10) (default 0/1)\n"
      "  -dur               <duration>   E.......... length (default 1.5)\n"
      "  -pix               <pix_fmt>    E.......... format (default yuv420p)\n"
      "  -big               <int64>      E.......... (from I64_MIN to I64_MAX) (default I64_MAX)\n";
  // Compares the whole log at once, so order, padding and any extra line count too.
  EXPECT_EQ(log.all(), expected);
  for (const auto &l : log.lines()) EXPECT_EQ(l.level, LOG_INFO);
  EXPECT_EQ(demo_ranges_saw, &DEMO_CLASS) << "ranges come from a class-only query";
}

TEST(OptionHelp, TypeLabelsAndFlagDefaults) {
  // The remaining labels, and a flags default that no constant covers.
  struct Ctx {
    const AVClass *cls;
    uint32_t f;
    AVStrDict *d;
    // Only w is named in the table; h follows it as the second half of the image size.
    int32_t w, h;
    AVFraction r;
    uint8_t color[4];
    uint64_t mask;
    AVSpeakerLayout layout;
    uint8_t *bin;
    int32_t bin_size;
    float flt;
    uint64_t u;
    int32_t s;
  };
  // No constant has the unit "none", so the flags default 0x30 can't be spelled with names and is
  // printed as plain hexadecimal, 30. "l" has no default. "b" has one, but the listing shows none
  // for binary options. "sf" gives its default as a number and is listed by format name.
  static const AVOption opts[] = {
      {"f", nullptr, offsetof(Ctx, f), OPT_FLAGS, {.i64 = 0x30}, 0, UINT32_MAX, OPTF_DECODING, "none"},
      {"d", nullptr, offsetof(Ctx, d), OPT_DICTIONARY, {.str = "a=b"}, 0, 0, OPTF_DECODING, nullptr},
      {"s", nullptr, offsetof(Ctx, w), OPT_IMAGE_SIZE, {.str = "vga"}, 0, 0, OPTF_DECODING, nullptr},
      {"r", nullptr, offsetof(Ctx, r), OPT_VIDEO_RATE, {.str = "pal"}, 0, INT_MAX, OPTF_DECODING, nullptr},
      {"c", nullptr, offsetof(Ctx, color), OPT_COLOR, {.str = "red"}, 0, 0, OPTF_DECODING, nullptr},
      {"m", nullptr, offsetof(Ctx, mask), OPT_CHANNEL_MASK, {.i64 = 3}, 0, 0, OPTF_DECODING, nullptr},
      {"l", nullptr, offsetof(Ctx, layout), OPT_CHANNEL_LAYOUT, {.str = nullptr}, 0, 0, OPTF_DECODING, nullptr},
      {"b", nullptr, offsetof(Ctx, bin), OPT_BINARY, {.str = "00"}, 0, 0, OPTF_DECODING, nullptr},
      {"x", nullptr, offsetof(Ctx, flt), OPT_FLOAT, {.dbl = FLT_MAX}, -FLT_MAX, FLT_MAX, OPTF_DECODING, nullptr},
      {"u", nullptr, offsetof(Ctx, u), OPT_UINT64, {.i64 = UINT32_MAX}, 0, UINT32_MAX, OPTF_DECODING, nullptr},
      {"sf", nullptr, offsetof(Ctx, s), OPT_SAMPLE_FMT, {.i64 = 8}, 0, 0, OPTF_DECODING, nullptr},
      {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
  };
  static const AVClass cls = {.name = "labels", .item_name_fn = default_item_name, .options = opts};
  // The address of a class pointer is passed as the context, so no Ctx is ever created and the
  // struct only supplies offsets.
  const AVClass *holder = &cls;  // help needs only the class
  LogCapture log;
  EXPECT_EQ(option_print_help(&holder, nullptr, OPTF_DECODING, 0), 0);
  // Type labels are padded to 12 characters. "<channel_layout>" has 16 and pushes the flags column
  // to the right instead of being cut. A channel mask shares that label with a full layout, and
  // its default is printed in hexadecimal with a prefix, unlike the flags.
  const std::string expected =
      "labels AVOptions:\n"
      "  -f                 <flags>      .D......... (default 30)\n"
      "  -d                 <dictionary> .D......... (default \"a=b\")\n"
      "  -s                 <image_size> .D......... (default \"vga\")\n"
      "  -r                 <video_rate> .D......... (default \"pal\")\n"
      "  -c                 <color>      .D......... (default \"red\")\n"
      "  -m                 <channel_layout> .D......... (default 0x3)\n"
      "  -l                 <channel_layout> .D.........\n"
      "  -b                 <binary>     .D.........\n"
      "  -x                 <float>      .D......... (from -FLT_MAX to FLT_MAX) (default FLT_MAX)\n"
      "  -u                 <uint64>     .D......... (from 0 to UINT32_MAX) (default UINT32_MAX)\n"
      "  -sf                <sample_fmt> .D......... (default fltp)\n";
  EXPECT_EQ(log.all(), expected);
}

}  // namespace
