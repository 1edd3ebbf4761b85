// Option values: text parsing per type, errors and their messages, ranges,
// constants, defaults and the typed accessors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/option_fixture.h"

namespace {

// Nothing is set before these checks, so the fixture must hand out a context whose defaults are
// already applied. Values are compared in stored form rather than as text: the duration of 2
// seconds is 2000000 microseconds, and "auto" for the boolean is -1.
TEST(OptionDefaults, EveryTypeGetsItsDefault) {
  AllTypesCtx t;
  AllTypes &c = t.c;
  EXPECT_EQ(c.flags, 4u);
  EXPECT_EQ(c.x, 3);
  EXPECT_EQ(c.dbl, 0.5);
  EXPECT_EQ(c.flt, 0.25f);
  ASSERT_NE(c.str, nullptr);
  EXPECT_STREQ(c.str, "hello");
  EXPECT_EQ(c.ratio.numerator, 3);
  EXPECT_EQ(c.ratio.denominator, 2);
  EXPECT_EQ(c.bin, nullptr);
  EXPECT_EQ(c.dict, nullptr);
  EXPECT_EQ(c.ubig, 7u);
  EXPECT_EQ(c.width, 320);
  EXPECT_EQ(c.height, 240);
  EXPECT_EQ(c.pix, -1);
  EXPECT_EQ(c.sfmt, 1);
  EXPECT_EQ(c.rate.numerator, 25);
  EXPECT_EQ(c.rate.denominator, 1);
  EXPECT_EQ(c.dur, 2000000);
  EXPECT_EQ(c.color[0], 0);
  EXPECT_EQ(c.color[2], 0xff);
  EXPECT_EQ(c.color[3], 0xff);
  EXPECT_EQ(c.mask, 4u);
  EXPECT_EQ(c.boolean, -1);
  EXPECT_EQ(c.layout.order, AV_CHANNEL_ORDER_BITMASK);
  EXPECT_EQ(c.layout.count, 2);
  EXPECT_EQ(c.ro, 0) << "read-only rows keep their value";
  // Walks the rows by passing the previous one back to option_next until it returns null.
  // Constants and rows without a positive offset have no field to compare, and read-only rows are
  // skipped because defaults are not written to them.
  for (const AVOption *o = option_next(t.ptr(), nullptr); o; o = option_next(t.ptr(), o)) {
    if (o->type == OPT_CONST || o->offset <= 0 || (o->flags & OPTF_READONLY)) continue;
    EXPECT_EQ(option_is_default(t.ptr(), o), 1) << o->name;
  }
}

// Smallest context the option calls can work on. The class pointer comes first because the calls
// get the object's address alone and find the option table through its first member; rows then
// locate their fields by offsetof.
struct TwoInts {
  const AVClass *cls;
  int32_t v;
  int32_t a;
};

// Checks that the mask and flags arguments pick which rows receive defaults. The two rows differ
// in their flag, and both fields start at 0, so a write to the wrong one would show.
TEST(OptionDefaults, MaskSelectsRows) {
  static const AVOption opts[] = {
      {"v", nullptr, offsetof(TwoInts, v), OPT_INT, {.i64 = 5}, 0, 10, OPTF_VIDEO, nullptr},
      {"a", nullptr, offsetof(TwoInts, a), OPT_INT, {.i64 = 6}, 0, 10, OPTF_AUDIO, nullptr},
      {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
  };
  static const AVClass cls = {.name = "m", .item_name_fn = default_item_name, .options = opts};
  TwoInts ctx = {&cls, 0, 0};
  // A row takes part when its flags, masked by the second argument, equal the third. The row for v
  // has OPTF_VIDEO and no audio bit, so it is skipped and v stays 0, while a becomes 6.
  option_set_defaults(&ctx, OPTF_AUDIO, OPTF_AUDIO);
  EXPECT_EQ(ctx.v, 0);
  EXPECT_EQ(ctx.a, 6);
  // Without a mask no row is filtered out, so v now gets its 5 as well.
  option_set_defaults(&ctx);
  EXPECT_EQ(ctx.v, 5);
}

struct TextCase {
  const char *name;
  const char *text;
  const char *stored;  // option_get afterwards
};

// Every type: text in, canonical text out.
TEST(OptionSet, TextToStoredValue) {
  // The words max, min and default stand for the row's own limits and default, so for x they give
  // 10, 0 and 3, and they can take part in expressions, as "-max" does for dbl. The large ubig
  // values lie above INT64_MAX and must come back digit for digit, which a double with its 53-bit
  // mantissa could not manage for 18446744073709551615.
  const TextCase cases[] = {
      {"x", "max", "10"},
      {"x", "min", "0"},
      {"x", "default", "3"},
      {"x", "5*2", "10"},
      {"x", "7", "7"},
      {"big", "-123456789012", "-123456789012"},
      {"big", "9223372036854775807", "9223372036854775807"},
      {"ubig", "18446744073709551615", "18446744073709551615"},
      {"ubig", "10000000000000000000", "10000000000000000000"},
      {"ubig", "12", "12"},
      {"dbl", "1.5", "1.500000"},
      {"dbl", "-max", "-100.000000"},
      {"flt", "0.5", "0.500000"},
      {"str", "some text", "some text"},
      {"ratio", "16:9", "16/9"},
      {"ratio", "16/9", "16/9"},
      {"ratio", "1.5", "3/2"},
      {"ratio", "0:1", "0/1"},
      {"bin", "0aFF", "0AFF"},
      {"bin", "", ""},
      {"dict", "a=1:b=x", "a=1:b=x"},
      {"size", "hd720", "1280x720"},
      {"size", "640x480", "640x480"},
      {"size", "none", "0x0"},
      {"pix", "none", "none"},
      {"pix", "yuv420p", "yuv420p"},
      {"pix", "2", "rgb24"},
      {"pix", "0x3", "bgr24"},
      {"sfmt", "fltp", "fltp"},
      {"sfmt", "none", "none"},
      {"rate", "ntsc", "30000/1001"},
      {"rate", "25", "25/1"},
      {"rate", "30000/1001", "30000/1001"},
      {"dur", "1:30", "1:30"},
      {"dur", "90.5", "1:30.5"},
      {"dur", "2", "2"},
      {"dur", "01:02:03.5", "1:02:03.5"},
      {"dur", "200ms", "0.2"},
      {"color", "red", "0xff0000ff"},
      {"color", "0x11223344", "0x11223344"},
      {"mask", "stereo", "0x3"},
      {"mask", "none", "0x0"},
      {"bool", "Yes", "true"},
      {"bool", "on", "true"},
      {"bool", "1", "true"},
      {"bool", "OFF", "false"},
      {"bool", "0", "false"},
      {"bool", "auto", "auto"},
      {"layout", "stereo", "stereo"},
      {"layout", "5.1", "5.1"},
  };
  // Each case gets a fresh context, so a value stored by one case can't make a later one pass. The
  // log is captured to explain a failure in the assertion message.
  for (const auto &tc : cases) {
    AllTypesCtx t;
    LogCapture log;
    EXPECT_EQ(option_set(t.ptr(), tc.name, tc.text, 0), 0) << tc.name << "=" << tc.text << ": " << log.all();
    EXPECT_EQ(get_text(t.ptr(), tc.name), tc.stored) << tc.name << "=" << tc.text;
  }
}

// Looks at the fields themselves, because a text round trip could hide matching errors in the
// parser and the formatter.
TEST(OptionSet, StoredBitsOfEdgeValues) {
  AllTypesCtx t;
  ASSERT_EQ(option_set(t.ptr(), "big", "9223372036854775807", 0), 0);
  // A double would round 2^63 - 1 up to 2^63, which no longer fits in int64_t, so this fails if
  // the value passes through floating point on its way to the field.
  EXPECT_EQ(t.c.big, INT64_MAX);
  ASSERT_EQ(option_set(t.ptr(), "ubig", "18446744073709551615", 0), 0);
  EXPECT_EQ(t.c.ubig, UINT64_MAX);
  // 1e19 lies between INT64_MAX, about 9.22e18, and UINT64_MAX, about 1.84e19. It is stored
  // correctly only if the conversion doesn't go through a signed 64-bit integer.
  ASSERT_EQ(option_set(t.ptr(), "ubig", "1e19", 0), 0);
  EXPECT_EQ(t.c.ubig, UINT64_C(10000000000000000000));
  ASSERT_EQ(option_set(t.ptr(), "dur", "1:30", 0), 0);
  // One minute thirty is 90 seconds, held as 90 * 1000000 microseconds.
  EXPECT_EQ(t.c.dur, 90000000);
  ASSERT_EQ(option_set(t.ptr(), "bin", "0aff", 0), 0);
  // Stops the test on a wrong size, since the next two checks index the buffer. Two hex digits
  // make one byte, so four digits give two.
  ASSERT_EQ(t.c.bin_size, 2);
  EXPECT_EQ(t.c.bin[0], 0x0a);
  EXPECT_EQ(t.c.bin[1], 0xff);
  ASSERT_EQ(option_set(t.ptr(), "x", "2.6", 0), 0);
  EXPECT_EQ(t.c.x, 3) << "integers round to nearest";
  ASSERT_EQ(option_set(t.ptr(), "color", "red", 0), 0);
  // The bytes are in red, green, blue, alpha order; a name without an alpha part gets full
  // opacity, hence 0xff in the last byte.
  EXPECT_EQ(t.c.color[0], 0xff);
  EXPECT_EQ(t.c.color[1], 0);
  EXPECT_EQ(t.c.color[3], 0xff);
}

// One rejected assignment: the option and text to try, the exact error code, and the log line that
// should explain it.
struct ErrorCase {
  const char *name;
  const char *text;
  int code;
  const char *message;  // expected among the LOG_ERROR lines; null for none
};

TEST(OptionSet, ErrorsAndMessages) {
  // Codes separate the kinds of failure: text that can't be parsed gives AVERR_INVAL, a parsed
  // number outside the limits gives AVERR_RANGE, and a name that can't be set as an option gives
  // AVERR_OPTION_NOT_FOUND. The last group includes "a", which exists as a constant of a unit. For
  // flags, 4294967296 is 2^32, one more than 32 bits can hold. Limits for dur are printed in
  // seconds, so 9.22337e+12 is 2^63 microseconds divided by a million.
  const ErrorCase cases[] = {
      {"x", "11", AVERR_RANGE, "Value 11.000000 for parameter 'x' out of range [0 - 10]\n"},
      {"x", "-1", AVERR_RANGE, "Value -1.000000 for parameter 'x' out of range [0 - 10]\n"},
      {"x", "nonsense", AVERR_INVAL, "Unable to parse option value \"nonsense\"\n"},
      {"flags", "a+nonsense", AVERR_INVAL, "Unable to parse option value \"a+nonsense\"\n"},
      {"flags", "1.5", AVERR_RANGE, "Value 1.500000 for parameter 'flags' is not a valid set of 32bit integer flags\n"},
      {"flags", "4294967296", AVERR_RANGE,
       "Value 4294967296.000000 for parameter 'flags' is not a valid set of 32bit integer flags\n"},
      {"ratio", "1:0", AVERR_INVAL, nullptr},
      {"ratio", "200", AVERR_RANGE, "Value 200.000000 for parameter 'ratio' out of range [0 - 100]\n"},
      {"bool", "maybe", AVERR_INVAL, "Unable to parse option value \"maybe\" as boolean\n"},
      {"bool", "2", AVERR_INVAL, "Unable to parse option value \"2\" as boolean\n"},
      {"bool", "", AVERR_INVAL, "Unable to parse option value \"\" as boolean\n"},
      {"pix", "999", AVERR_INVAL, "Unable to parse option value \"999\" as pixel format\n"},
      {"pix", "", AVERR_INVAL, "Unable to parse option value \"\" as pixel format\n"},
      {"sfmt", "bogus", AVERR_INVAL, "Unable to parse option value \"bogus\" as sample format\n"},
      {"sfmt", "12", AVERR_INVAL, "Unable to parse option value \"12\" as sample format\n"},
      {"size", "640x480junk", AVERR_INVAL, "Unable to parse option value \"640x480junk\" as image size\n"},
      {"size", "0x480", AVERR_INVAL, "Unable to parse option value \"0x480\" as image size\n"},
      {"rate", "-25", AVERR_INVAL, "Unable to parse option value \"-25\" as video rate\n"},
      {"dur", "1x", AVERR_INVAL, "Unable to parse option value \"1x\" as duration\n"},
      {"dur", "-1", AVERR_RANGE, "Value -1.000000 for parameter 'dur' out of range [0 - 9.22337e+12]\n"},
      {"color", "#12345", AVERR_INVAL, "Unable to parse option value \"#12345\" as color\n"},
      {"mask", "bogus", AVERR_INVAL, "Unable to parse option value \"bogus\" as channel layout\n"},
      {"layout", "bogus", AVERR_INVAL, "Unable to parse option value \"bogus\" as channel layout\n"},
      {"bin", "abc", AVERR_INVAL, nullptr},
      {"bin", "zz", AVERR_INVAL, nullptr},
      {"dict", "a=", AVERR_INVAL, nullptr},
      {"ro", "1", AVERR_INVAL, nullptr},
      {"nope", "1", AVERR_OPTION_NOT_FOUND, nullptr},
      {"nofield", "1", AVERR_OPTION_NOT_FOUND, nullptr},
      {"a", "1", AVERR_OPTION_NOT_FOUND, nullptr},
  };
  for (const auto &tc : cases) {
    AllTypesCtx t;
    // This is a shallow copy that shares its pointers with t.c. It serves to compare scalar fields
    // and must not be freed as a context of its own.
    AllTypes before = t.c;
    LogCapture log;
    EXPECT_EQ(option_set(t.ptr(), tc.name, tc.text, 0), tc.code) << tc.name << "=" << tc.text;
    if (tc.message) {
      EXPECT_TRUE(log.has(tc.message, LOG_ERROR)) << tc.name << "=" << tc.text << " logged: " << log.all();
    }
    // Scalar fields keep their value on failure.
    if (strcmp(tc.name, "mask") && strcmp(tc.name, "bin")) {
      EXPECT_EQ(t.c.x, before.x);
      EXPECT_EQ(t.c.flags, before.flags);
      EXPECT_EQ(t.c.ratio.numerator, before.ratio.numerator);
      EXPECT_EQ(t.c.boolean, before.boolean);
      EXPECT_EQ(t.c.pix, before.pix);
      EXPECT_EQ(t.c.width, before.width);
      EXPECT_EQ(t.c.dur, before.dur);
      EXPECT_EQ(t.c.ro, before.ro);
      EXPECT_EQ(memcmp(t.c.color, before.color, 4), 0);
    }
  }
}

// The two channel options behave differently on bad text, and callers that carry on after an error
// depend on knowing which value is left.
TEST(OptionSet, FailedMaskStoresZeroAndFailedLayoutKeepsOld) {
  AllTypesCtx t;
  EXPECT_EQ(option_set(t.ptr(), "mask", "bogus", 0), AVERR_INVAL);
  // The default mask is 4, so reading 0 here shows that the failed parse did write to the field.
  EXPECT_EQ(t.c.mask, 0u);
  EXPECT_EQ(option_set(t.ptr(), "layout", "bogus", 0), AVERR_INVAL);
  // The layout is replaced only after a successful parse, so the default stereo is still there.
  EXPECT_EQ(get_text(t.ptr(), "layout"), "stereo");
}

// Null text is an error for types that need something to parse, and means an empty or unset value
// for several others. The names in the loop are the refusing ones; the rest are checked one at a
// time because each leaves a different value.
TEST(OptionSet, NullTextOnlyForSomeTypes) {
  AllTypesCtx t;
  for (const char *name : {"x", "flags", "dbl", "ratio", "rate", "bin", "dict", "layout"})
    EXPECT_EQ(option_set(t.ptr(), name, nullptr, 0), AVERR_INVAL) << name;
  EXPECT_EQ(option_set(t.ptr(), "str", nullptr, 0), 0);
  EXPECT_EQ(t.c.str, nullptr);
  // A null string reads as empty text unless the caller passes ALLOW_NULL, which lets it tell null
  // from "".
  EXPECT_EQ(get_text(t.ptr(), "str"), "");
  EXPECT_EQ(get_text(t.ptr(), "str", ALLOW_NULL), "<null>");
  EXPECT_EQ(option_set(t.ptr(), "pix", nullptr, 0), 0);
  EXPECT_EQ(t.c.pix, -1);
  EXPECT_EQ(option_set(t.ptr(), "size", nullptr, 0), 0);
  // The default width is 320, so 0 shows that null text clears the size instead of leaving it
  // alone.
  EXPECT_EQ(t.c.width, 0);
  EXPECT_EQ(option_set(t.ptr(), "dur", nullptr, 0), 0);
  EXPECT_EQ(t.c.dur, 0);
  EXPECT_EQ(option_set(t.ptr(), "color", nullptr, 0), 0);
  // Byte 2 is the blue of the default color 0x0000ffff and is still set after the call.
  EXPECT_EQ(t.c.color[2], 0xff);
  EXPECT_EQ(option_set(t.ptr(), "bool", nullptr, 0), 0);
  EXPECT_EQ(t.c.boolean, -1);
  EXPECT_EQ(option_set(t.ptr(), "mask", nullptr, 0), 0);
  EXPECT_EQ(t.c.mask, 0u);
}

// A sign in front of the first name edits the current value, while a first name without a sign
// replaces it. The constants are a = 1, b = 2 and c = 4, and flags starts at 4: "+a" gives 4 | 1 =
// 5, "a+b" gives 1 | 2 = 3 with the old 4 gone, and "+all-b" clears bit 1 from all ones, giving
// 0xFFFFFFFD.
TEST(OptionSet, FlagsPiecesFromCurrentValue) {
  const struct {
    const char *text;
    uint32_t expect;
  } cases[] = {
      {"a+b", 3}, {"+a", 5}, {"-c", 0}, {"a+b-a", 2}, {"all", 0xFFFFFFFFu}, {"3", 3}, {"+all-b", 0xFFFFFFFDu},
      {"none", 0}, {"c+0x10", 0x14},
  };
  for (const auto &tc : cases) {
    AllTypesCtx t;
    // The expected results of the cases with a leading sign are worked out from a starting value
    // of 4, so a changed default must stop the test here.
    ASSERT_EQ(t.c.flags, 4u);
    EXPECT_EQ(option_set(t.ptr(), "flags", tc.text, 0), 0) << tc.text;
    EXPECT_EQ(t.c.flags, tc.expect) << tc.text;
  }
  AllTypesCtx t;
  ASSERT_EQ(option_set(t.ptr(), "flags", "a+b", 0), 0);
  // Flags are written as eight hex digits with leading zeros, whatever names were used to set
  // them.
  EXPECT_EQ(get_text(t.ptr(), "flags"), "0x00000003");
}

// Deprecation only adds a warning and the value is still stored. Read-only is a refusal, and it
// has to hold for the text setter and the typed setter alike.
TEST(OptionSet, DeprecatedWarnsAndReadOnlyRefuses) {
  AllTypesCtx t;
  LogCapture log;
  EXPECT_EQ(option_set(t.ptr(), "dep", "5", 0), 0);
  EXPECT_EQ(t.c.dep, 5);
  EXPECT_TRUE(log.has("The \"dep\" option is deprecated: use x instead\n", LOG_WARNING)) << log.all();
  EXPECT_EQ(option_set(t.ptr(), "ro", "5", 0), AVERR_INVAL);
  EXPECT_EQ(option_set_int(t.ptr(), "ro", 5, 0), AVERR_INVAL);
  EXPECT_EQ(t.c.ro, 0);
  EXPECT_EQ(get_text(t.ptr(), "ro"), "0") << "read-only rows can be read";
}

TEST(OptionSet, ManyUnitConstantsAreRefused) {
  // 59 constants leave no room for the five built-in names.
  std::vector<std::string> names;
  std::vector<AVOption> opts;
  // The row and its constants are tied together by the unit string "u"; that is how "k3" is
  // resolved when v is set.
  opts.push_back({"v", nullptr, offsetof(TwoInts, v), OPT_INT, {.i64 = 0}, 0, 100, 0, "u"});
  for (int i = 0; i < 59; i++) names.push_back("k" + std::to_string(i));
  // The rows keep pointers into the strings of names, so names must be complete before the first
  // c_str() is taken. A later push_back could reallocate the vector and move the strings, leaving
  // the rows with dangling pointers.
  for (int i = 0; i < 59; i++) opts.push_back({names[i].c_str(), nullptr, 0, OPT_CONST, {.i64 = i}, 0, 0, 0, "u"});
  // The row with a null name ends the table. Without it the walk over the options would run past
  // the end of the vector.
  opts.push_back({nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr});
  AVClass cls = {.name = "many", .item_name_fn = default_item_name, .options = opts.data()};
  TwoInts ctx = {&cls, 0, 0};
  LogCapture log;
  EXPECT_EQ(option_set(&ctx, "v", "k3", 0), 0) << "a constant by name needs no expression";
  EXPECT_EQ(ctx.v, 3);
  // An expression needs every constant of the unit plus the built-in names in one fixed array.
  // Here that is 59 + 5 = 64 entries, which is refused with an error instead of dropping some of
  // them.
  EXPECT_EQ(option_set(&ctx, "v", "k3+1", 0), AVERR_PATCHWELCOME);
  EXPECT_TRUE(log.has("const_values array too small for u\n", LOG_ERROR)) << log.all();
  // Index 0 is the row for v, so index 59 is k58. The constants k2 and k3 used below remain, and
  // 58 + 5 = 63 names are accepted.
  opts.erase(opts.begin() + 59);  // 58 constants fit
  cls.options = opts.data();
  EXPECT_EQ(option_set(&ctx, "v", "k3+k2", 0), 0);
  EXPECT_EQ(ctx.v, 5);
}

// Typed setters skip text parsing but must apply the same limits, and must refuse a row of another
// type instead of writing bytes of the wrong shape into its field.
TEST(OptionTyped, SettersCheckTypesAndRanges) {
  AllTypesCtx t;
  LogCapture log;
  EXPECT_EQ(option_set_int(t.ptr(), "x", 11, 0), AVERR_RANGE);
  EXPECT_EQ(option_set_int(t.ptr(), "x", 8, 0), 0);
  EXPECT_EQ(t.c.x, 8);
  EXPECT_EQ(option_set_int(t.ptr(), "big", INT64_MIN, 0), 0);
  EXPECT_EQ(t.c.big, INT64_MIN);
  EXPECT_EQ(option_set_double(t.ptr(), "dbl", -2.25, 0), 0);
  EXPECT_EQ(t.c.dbl, -2.25);
  // NaN compares false with both limits, so a check written only as "below min or above max" would
  // let it through. It has to be rejected separately.
  EXPECT_EQ(option_set_double(t.ptr(), "dbl", NAN, 0), AVERR_RANGE) << "NaN is never stored";
  EXPECT_EQ(t.c.dbl, -2.25);
  EXPECT_EQ(option_set_fraction(t.ptr(), "ratio", AVFraction{4, 3}, 0), 0);
  EXPECT_EQ(get_text(t.ptr(), "ratio"), "4/3");
  // A zero denominator is a range error here, whereas the text "1:0" is reported as AVERR_INVAL.
  EXPECT_EQ(option_set_fraction(t.ptr(), "ratio", AVFraction{4, 0}, 0), AVERR_RANGE);
  EXPECT_EQ(option_set_int(t.ptr(), "str", 1, 0), AVERR_INVAL);
  EXPECT_EQ(option_set_int(t.ptr(), "nope", 1, 0), AVERR_OPTION_NOT_FOUND);

  // Starts from an empty log, so the message checks below can't be satisfied by lines from the
  // range and type errors above.
  log.clear();
  EXPECT_EQ(option_set_image_size(t.ptr(), "x", 1, 1, 0), AVERR_INVAL);
  EXPECT_TRUE(log.has("The value set by option 'x' is not an image size.\n", LOG_ERROR)) << log.all();
  EXPECT_EQ(option_set_image_size(t.ptr(), "size", -1, 5, 0), AVERR_INVAL);
  EXPECT_TRUE(log.has("Invalid negative size value -1x5 for size 'size'\n", LOG_ERROR));
  EXPECT_EQ(option_set_image_size(t.ptr(), "size", 64, 48, 0), 0);
  EXPECT_EQ(get_text(t.ptr(), "size"), "64x48");

  // Both ratio and rate hold an AVFraction, so the refusal must come from the row's type and not
  // from how the field is stored.
  EXPECT_EQ(option_set_video_rate(t.ptr(), "ratio", AVFraction{1, 2}, 0), AVERR_INVAL);
  EXPECT_TRUE(log.has("The value set by option 'ratio' is not a video rate.\n", LOG_ERROR));
  EXPECT_EQ(option_set_video_rate(t.ptr(), "rate", AVFraction{50, 1}, 0), 0);
  EXPECT_EQ(get_text(t.ptr(), "rate"), "50/1");

  EXPECT_EQ(option_set_pixel_format(t.ptr(), "sfmt", 0, 0), AVERR_INVAL);
  EXPECT_TRUE(log.has("The value set by option 'sfmt' is not a pixel format\n", LOG_ERROR)) << log.all();
  // The valid pixel formats run from -1, meaning none, to 226. Values outside are reported as
  // AVERR_RANGE, unlike a row of the wrong type, which is AVERR_INVAL.
  EXPECT_EQ(option_set_pixel_format(t.ptr(), "pix", 300, 0), AVERR_RANGE);
  EXPECT_TRUE(log.has("Value 300 for parameter 'pix' out of pixel format range [-1 - 226]\n", LOG_ERROR))
      << log.all();
  EXPECT_EQ(option_set_pixel_format(t.ptr(), "pix", 5, 0), 0);
  EXPECT_EQ(get_text(t.ptr(), "pix"), "yuv444p");
  EXPECT_EQ(option_set_sample_format(t.ptr(), "sfmt", 12, 0), AVERR_RANGE);
  EXPECT_EQ(option_set_sample_format(t.ptr(), "sfmt", 3, 0), 0);
  EXPECT_EQ(get_text(t.ptr(), "sfmt"), "flt");

  const uint8_t bytes[] = {1, 2, 0xab};
  EXPECT_EQ(option_set_binary(t.ptr(), "bin", bytes, 3, 0), 0);
  EXPECT_EQ(get_text(t.ptr(), "bin"), "0102AB");
  // A null pointer with size 0 is accepted and clears the earlier bytes. Reading with ALLOW_NULL
  // confirms that the field is null and not a zero-length block.
  EXPECT_EQ(option_set_binary(t.ptr(), "bin", nullptr, 0, 0), 0);
  EXPECT_EQ(get_text(t.ptr(), "bin", ALLOW_NULL), "<null>");

  AVSpeakerLayout l{};
  ASSERT_EQ(speaker_layout_parse(&l, "5.1"), 0);
  EXPECT_EQ(option_set_layout(t.ptr(), "layout", &l, 0), 0);
  // A plain mask row accepts a layout too and keeps just its channel bits. The six channels of 5.1
  // are the six lowest bits, 0x3f.
  EXPECT_EQ(option_set_layout(t.ptr(), "mask", &l, 0), 0);
  EXPECT_EQ(option_set_layout(t.ptr(), "x", &l, 0), AVERR_INVAL);
  EXPECT_TRUE(log.has("The value set by option 'x' is not a channel layout.\n", LOG_ERROR));
  // Released before the options are read back, so the two checks that follow pass only if the
  // setters took what they need from l.
  speaker_layout_release(&l);
  EXPECT_EQ(get_text(t.ptr(), "layout"), "5.1");
  EXPECT_EQ(get_text(t.ptr(), "mask"), "0x3f");

  AVStrDict *d = nullptr;
  ASSERT_EQ(strdict_set(&d, "k", "v", 0), 0);
  EXPECT_EQ(option_set_dict(t.ptr(), "dict", d, 0), 0);
  // The caller still owns the dictionary after the call. Freeing it first proves that the option
  // holds its own copy.
  strdict_free(&d);
  EXPECT_EQ(get_text(t.ptr(), "dict"), "k=v");
}

TEST(OptionTyped, GettersReturnStoredValues) {
  AllTypesCtx t;
  LogCapture log;
  int64_t i = 0;
  EXPECT_EQ(option_get_int(t.ptr(), "x", 0, &i), 0);
  EXPECT_EQ(i, 3);
  EXPECT_EQ(option_get_int(t.ptr(), "flags", 0, &i), 0);
  EXPECT_EQ(i, 4);
  double d = 0;
  EXPECT_EQ(option_get_double(t.ptr(), "ratio", 0, &d), 0);
  EXPECT_EQ(d, 1.5);
  AVFraction q{};
  EXPECT_EQ(option_get_fraction(t.ptr(), "dbl", 0, &q), 0);
  EXPECT_EQ(q.numerator, 1);
  EXPECT_EQ(q.denominator, 2);
  EXPECT_EQ(option_get_video_rate(t.ptr(), "rate", 0, &q), 0);
  EXPECT_EQ(q.numerator, 25);
  int w = 0, h = 0;
  EXPECT_EQ(option_get_image_size(t.ptr(), "size", 0, &w, &h), 0);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  EXPECT_EQ(option_get_image_size(t.ptr(), "x", 0, &w, &h), AVERR_INVAL);
  EXPECT_TRUE(log.has("The value for option 'x' is not an image size.\n", LOG_ERROR));
  int fmt = 0;
  EXPECT_EQ(option_get_pixel_format(t.ptr(), "pix", 0, &fmt), 0);
  EXPECT_EQ(fmt, -1);
  EXPECT_EQ(option_get_pixel_format(t.ptr(), "sfmt", 0, &fmt), AVERR_INVAL);
  EXPECT_TRUE(log.has("The value for option 'sfmt' is not a pixel format.\n", LOG_ERROR));
  EXPECT_EQ(option_get_sample_format(t.ptr(), "pix", 0, &fmt), AVERR_INVAL);
  EXPECT_TRUE(log.has("The value for option 'pix' is not a sample format.\n", LOG_ERROR));
  AVSpeakerLayout l{};
  EXPECT_EQ(option_get_layout(t.ptr(), "layout", 0, &l), 0);
  EXPECT_EQ(l.count, 2);
  // The getter fills l with a copy that belongs to the caller, who must release it. The dictionary
  // getter below follows the same rule.
  speaker_layout_release(&l);
  EXPECT_EQ(option_get_layout(t.ptr(), "str", 0, &l), AVERR_INVAL);
  EXPECT_TRUE(log.has("The value for option 'str' is not a channel layout.\n", LOG_ERROR));
  ASSERT_EQ(option_set(t.ptr(), "dict", "a=1", 0), 0);
  AVStrDict *copy = nullptr;
  EXPECT_EQ(option_get_dict(t.ptr(), "dict", 0, &copy), 0);
  EXPECT_EQ(strdict_count(copy), 1);
  strdict_free(&copy);
  // This name fails like an unknown one, because its row has no field to read.
  EXPECT_EQ(option_get_int(t.ptr(), "nofield", 0, &i), AVERR_OPTION_NOT_FOUND);
}

TEST(OptionGet, TextForms) {
  AllTypesCtx t;
  EXPECT_EQ(get_text(t.ptr(), "flags"), "0x00000004");
  EXPECT_EQ(get_text(t.ptr(), "dur"), "2");
  EXPECT_EQ(get_text(t.ptr(), "color"), "0x0000ffff");
  EXPECT_EQ(get_text(t.ptr(), "bool"), "auto");
  EXPECT_EQ(get_text(t.ptr(), "dict"), "");
  EXPECT_EQ(get_text(t.ptr(), "dict", ALLOW_NULL), "<null>");
  EXPECT_EQ(get_text(t.ptr(), "bin"), "");
  EXPECT_EQ(get_text(t.ptr(), "bin", ALLOW_NULL), "<null>");
  EXPECT_EQ(get_text(t.ptr(), "sfmt"), "s16");
  EXPECT_EQ(get_text(t.ptr(), "mask"), "0x4");
  EXPECT_EQ(get_text(t.ptr(), "nofield"), "<err " + std::to_string(AVERR_OPTION_NOT_FOUND) + ">");

  // A larger unit appears only once the value exceeds 60 of the smaller one, so exactly 60 seconds
  // is "60" and exactly one hour is "60:00", while 61 seconds is "1:01". As a full example,
  // 3723500000 microseconds is 3723.5 seconds: 1 hour, 2 minutes and 3.5 seconds. Trailing zeros
  // of the fraction are dropped, and the two extreme values are printed by name.
  const struct {
    int64_t us;
    const char *text;
  } durations[] = {
      {INT64_MAX, "INT64_MAX"}, {INT64_MIN, "INT64_MIN"}, {0, "0"},           {1, "0.000001"},
      {-1500000, "-1.5"},       {60000000, "60"},         {61000000, "1:01"}, {3600000000, "60:00"},
      {3723500000, "1:02:03.5"}, {-90500000, "-1:30.5"},
  };
  for (const auto &dc : durations) {
    // Written straight to the field because the setter would refuse the negative values: the range
    // of dur starts at 0.
    t.c.dur = dc.us;
    EXPECT_EQ(get_text(t.ptr(), "dur"), dc.text) << dc.us;
  }
  // With six decimals this number takes 301 digits, a point and six more digits, 308 characters in
  // all. The getter must fail rather than return cut-off text. The direct store also gets round
  // the row's maximum of 100.
  t.c.dbl = 1e300;
  EXPECT_EQ(get_text(t.ptr(), "dbl"), "<err " + std::to_string(AVERR_INVAL) + ">") << "longer than 127 characters";
}

// Evaluation parses text with a row's constants and limits but writes to the caller's variable, so
// values can be checked without changing the context.
TEST(OptionEval, NumbersAgainstARowsConstants) {
  AllTypesCtx t;
  const AVOption *x = option_find(t.ptr(), "x", nullptr, 0, 0);
  const AVOption *flags = option_find(t.ptr(), "flags", nullptr, 0, 0);
  const AVOption *ratio = option_find(t.ptr(), "ratio", nullptr, 0, 0);
  // The row pointers are passed on below, so a failed lookup has to end the test here.
  ASSERT_TRUE(x && flags && ratio);
  int v = -5;
  EXPECT_EQ(option_eval_number(t.ptr(), x, "max-1", &v), 0);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(option_eval_number(t.ptr(), x, "12", &v), AVERR_RANGE);
  EXPECT_EQ(v, 9) << "untouched on failure";
  int f = 1;
  // A leading sign edits the caller's variable, not the context: 1 | 2 = 3, where starting from
  // the stored flags of 4 would have given 6.
  EXPECT_EQ(option_eval_flags(t.ptr(), flags, "+b", &f), 0);
  EXPECT_EQ(f, 3);
  AVFraction q{};
  EXPECT_EQ(option_eval_number(t.ptr(), ratio, "4:3", &q), 0);
  EXPECT_EQ(q.numerator, 4);
  double d = 0;
  EXPECT_EQ(option_eval_number(t.ptr(), x, "1", &d), AVERR_INVAL) << "the variant must match the row's type";
  EXPECT_EQ(t.c.x, 3) << "evaluation never stores";
}

TEST(OptionFind, RowsUnitsAndRequiredFlags) {
  AllTypesCtx t;
  void *target = nullptr;
  // Constants are found only when their unit is named. The optional last argument receives the
  // object that holds the row, here the context itself.
  const AVOption *o = option_find(t.ptr(), "a", "fl", 0, 0, &target);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->type, OPT_CONST);
  EXPECT_EQ(target, t.ptr());
  EXPECT_EQ(option_find(t.ptr(), "a", nullptr, 0, 0), nullptr) << "constants are not options";
  EXPECT_EQ(option_find(t.ptr(), "a", "other", 0, 0), nullptr);
  EXPECT_EQ(option_find(t.ptr(), "X", nullptr, 0, 0), nullptr) << "names are case-sensitive";
  EXPECT_NE(option_find(t.ptr(), "x", nullptr, OPTF_ENCODING, 0), nullptr);
  // Every requested flag must be present. The row has OPTF_ENCODING, as the line above shows, but
  // not the video flag, so asking for both finds nothing.
  EXPECT_EQ(option_find(t.ptr(), "x", nullptr, OPTF_ENCODING | OPTF_VIDEO, 0), nullptr);
  const AVClass *holder = &ALL_TYPES_CLASS;
  // Set to a non-null value first, so that the null expected below must have been written by the
  // search.
  target = t.ptr();
  // A class-only search takes the address of a class pointer. That looks the same as an object
  // whose first member is its class, but there are no fields behind it.
  EXPECT_NE(option_find(&holder, "x", nullptr, 0, SEARCH_CLASS_ONLY, &target), nullptr);
  EXPECT_EQ(target, nullptr) << "a class-only search names no context";
  const AVClass *none = nullptr;
  EXPECT_EQ(option_next(&none, nullptr), nullptr);
}

TEST(OptionValues, CopyAllIsDeep) {
  AllTypesCtx a, b;
  ASSERT_EQ(option_set(a.ptr(), "str", "copied", 0), 0);
  ASSERT_EQ(option_set(a.ptr(), "bin", "0102", 0), 0);
  ASSERT_EQ(option_set(a.ptr(), "dict", "k=v", 0), 0);
  ASSERT_EQ(option_set(a.ptr(), "layout", "5.1", 0), 0);
  ASSERT_EQ(option_set(a.ptr(), "x", "9", 0), 0);
  ASSERT_EQ(option_set(a.ptr(), "size", "10x20", 0), 0);
  ASSERT_EQ(option_copy_all(b.ptr(), a.ptr()), 0);
  // Different pointers show that the blocks were duplicated. Sharing them would lead to a double
  // free when both contexts are destroyed.
  EXPECT_NE(b.c.str, a.c.str);
  EXPECT_NE(b.c.bin, a.c.bin);
  EXPECT_NE(b.c.dict, a.c.dict);
  for (const char *name : {"str", "bin", "dict", "layout", "x", "size", "ratio", "color", "dur"})
    EXPECT_EQ(get_text(b.ptr(), name), get_text(a.ptr(), name)) << name;
  ASSERT_EQ(option_set(a.ptr(), "str", "changed", 0), 0);
  EXPECT_EQ(get_text(b.ptr(), "str"), "copied");

  // A shallow copy shares pointers with its source: copying must not free them.
  AllTypes shallow = a.c;
  ASSERT_EQ(option_copy_all(&shallow, a.ptr()), 0);
  EXPECT_NE(shallow.str, a.c.str);
  EXPECT_EQ(get_text(a.ptr(), "str"), "changed");
  // After the copy this context owns blocks of its own and has no fixture to release them, so it
  // must be freed by hand.
  option_free_all(&shallow);

  struct Other {
    const AVClass *cls;
  } other = {&ALL_TYPES_CLASS};
  // Has the same contents as ALL_TYPES_CLASS but another address. Contexts match only if they
  // point to the very same class object; the call must also stop before writing fields, since
  // Other has none.
  const AVClass wrong = ALL_TYPES_CLASS;
  other.cls = &wrong;
  EXPECT_EQ(option_copy_all(&other, a.ptr()), AVERR_INVAL);
}

TEST(OptionValues, IsDefaultComparesContent) {
  AllTypesCtx t;
  const AVOption *size = option_find(t.ptr(), "size", nullptr, 0, 0);
  const AVOption *str = option_find(t.ptr(), "str", nullptr, 0, 0);
  const AVOption *a = option_find(t.ptr(), "a", "fl", 0, 0);
  ASSERT_EQ(option_set(t.ptr(), "size", "640x480", 0), 0);
  EXPECT_EQ(option_is_default(t.ptr(), size), 0);
  // Sets the default size again using the other separator, so the comparison has to be on width
  // and height and not on the text that was passed.
  ASSERT_EQ(option_set(t.ptr(), "size", "320*240", 0), 0);
  EXPECT_EQ(option_is_default(t.ptr(), size), 1);
  ASSERT_EQ(option_set(t.ptr(), "str", "hello", 0), 0);
  EXPECT_EQ(option_is_default(t.ptr(), str), 1) << "a different copy of the same text";
  EXPECT_EQ(option_is_default_by_name(t.ptr(), "layout", 0), 1);
  ASSERT_EQ(option_set(t.ptr(), "layout", "mono", 0), 0);
  EXPECT_EQ(option_is_default_by_name(t.ptr(), "layout", 0), 0);
  LogCapture log;
  // A constant has no field in the context, so there is nothing to compare and the call reports an
  // error instead of yes or no.
  EXPECT_EQ(option_is_default(t.ptr(), a), AVERR_INVAL);
  EXPECT_TRUE(log.has("Not supported option type: 10, option name: a\n", LOG_ERROR));
}

TEST(OptionValues, FreeAllReleasesAndClears) {
  AllTypes c{};
  // No fixture is used, because the test calls the release itself. The class pointer must be set
  // before the defaults are applied, since the option table is reached through it.
  c.cls = &ALL_TYPES_CLASS;
  option_set_defaults(&c);
  ASSERT_EQ(option_set(&c, "bin", "00", 0), 0);
  ASSERT_EQ(option_set(&c, "dict", "a=b", 0), 0);
  ASSERT_EQ(option_set(&c, "layout", "FL+FR@x", 0), 0) << "a custom layout owns a map";
  option_free_all(&c);
  EXPECT_EQ(c.str, nullptr);
  EXPECT_EQ(c.bin, nullptr);
  EXPECT_EQ(c.bin_size, 0);
  EXPECT_EQ(c.dict, nullptr);
  EXPECT_EQ(c.layout.count, 0);
  option_free_all(&c);  // twice is harmless
}

// The call returns the number of ranges and allocates the result, which the caller gives back with
// option_ranges_free. That also nulls the pointer, so r can be reused for the next query.
TEST(OptionRanges, DefaultAndClassSupplied) {
  AllTypesCtx t;
  AVOptionRanges *r = nullptr;
  ASSERT_EQ(option_ranges(&r, t.ptr(), "x", 0), 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->nb_ranges, 1);
  EXPECT_EQ(r->range[0]->value_min, 0);
  EXPECT_EQ(r->range[0]->value_max, 10);
  option_ranges_free(&r);
  EXPECT_EQ(r, nullptr);
  ASSERT_EQ(option_ranges(&r, t.ptr(), "rate", 0), 1);
  // The components of a video rate start at 1, so neither its numerator nor its denominator may be
  // zero.
  EXPECT_EQ(r->range[0]->component_min, 1);
  option_ranges_free(&r);
  // Binary data and dictionaries have no numeric limits to describe. These failures leave r null,
  // so there is nothing to free afterwards.
  EXPECT_EQ(option_ranges(&r, t.ptr(), "bin", 0), AVERR_NOSYS);
  EXPECT_EQ(option_ranges(&r, t.ptr(), "dict", 0), AVERR_NOSYS);
  EXPECT_EQ(option_ranges(&r, t.ptr(), "nope", 0), AVERR_OPTION_NOT_FOUND);
  EXPECT_EQ(r, nullptr);
}

}  // namespace
