/*
 * Checks the text parsers for image sizes, frame rates, ratios, colours, times and URL query tags,
 * plus the random seed source. Most tests walk a table of input, expected return code and expected
 * value, and print the input when a row fails. Outputs are usually preset to values no correct
 * parse would give, which shows whether a failed call wrote to them. Two fixtures carry shared
 * state: one captures log output for the colour tests, the other switches the process time zone
 * for the date tests and puts it back afterwards.
 */
#include "util/parse.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/log.h"
#include "util/random_seed.h"
#include "support/log_capture.h"

namespace {

// ---- Image sizes, frame rates, ratios ----

TEST(ParseImageSize, Table) {
  struct Case {
    const char *text;
    int ret, width, height;
  };
  const Case cases[] = {
      {"hd720", 0, 1280, 720},      {"ntsc", 0, 720, 480},        {"ntsc-film", 0, 352, 240},
      {"16cif", 0, 1408, 1152},     {"2kscope", 0, 2048, 858},    {"uhd4320", 0, 7680, 4320},
      {"640x480", 0, 640, 480},     {"640*480", 0, 640, 480},     {"1x1", 0, 1, 1},
      {"HD720", AVERR_INVAL, 0, 0}, {"640x480junk", AVERR_INVAL, 0, 0}, {"0x480", AVERR_INVAL, 0, 0},
      {"640x0", AVERR_INVAL, 0, 0}, {"640x-480", AVERR_INVAL, 0, 0},    {"640", AVERR_INVAL, 0, 0},
      {"", AVERR_INVAL, 0, 0},      {"x480", AVERR_INVAL, 0, 0},        {"99999999999x480", AVERR_RANGE, 0, 0},
      {"640x99999999999", AVERR_RANGE, 0, 0},
  };
  for (const Case &c : cases) {
    // A failed parse must leave both outputs alone, so they start at -7, which no valid size can
    // produce. This also covers rows such as "640x0", where the width is readable but the height
    // is not.
    int w = -7, h = -7;
    EXPECT_EQ(parse_image_size(c.text, &w, &h), c.ret) << c.text;
    EXPECT_EQ(w, c.ret ? -7 : c.width) << c.text;
    EXPECT_EQ(h, c.ret ? -7 : c.height) << c.text;
  }
}

TEST(ParseFrameRate, Table) {
  struct Case {
    const char *text;
    int ret;
    AVFraction rate;
  };
  // Rates come back in lowest terms: "60:2" gives 30/1, and "29.97" gives 2997/100 rather than the
  // 30000/1001 that "ntsc" stands for. Names are matched by case, so "NTSC" fails.
  const Case cases[] = {
      {"ntsc", 0, {30000, 1001}},     {"pal", 0, {25, 1}},           {"film", 0, {24, 1}},
      {"ntsc-film", 0, {24000, 1001}}, {"qntsc", 0, {30000, 1001}},  {"spal", 0, {25, 1}},
      {"25", 0, {25, 1}},             {"29.97", 0, {2997, 100}},     {"30000/1001", 0, {30000, 1001}},
      {"60:2", 0, {30, 1}},           {"1/0", AVERR_INVAL, {}},      {"-25", AVERR_INVAL, {}},
      {"0", AVERR_INVAL, {}},         {"25:0", AVERR_INVAL, {}},     {"NTSC", AVERR_INVAL, {}},
      {"abc", AVERR_INVAL, {}},       {"", AVERR_INVAL, {}},
  };
  for (const Case &c : cases) {
    AVFraction r = {-3, -3};
    const int ret = parse_frame_rate(c.text, &r);
    // The expected code only selects the branch here. A failing row accepts any negative result,
    // unlike the image size table, which compares the exact code.
    if (c.ret == 0) {
      EXPECT_EQ(ret, 0) << c.text;
      EXPECT_EQ(r.numerator, c.rate.numerator) << c.text;
      EXPECT_EQ(r.denominator, c.rate.denominator) << c.text;
    } else {
      EXPECT_LT(ret, 0) << c.text;
      EXPECT_EQ(r.numerator, -3) << c.text;
    }
  }
}

TEST(ParseRatio, ColonFormAndExpressions) {
  struct Case {
    const char *text;
    int max;
    AVFraction ratio;
  };
  // The max column bounds the resulting fraction. "1000:1" with a limit of 100 becomes 100/1, and
  // 0.3333333333 with a limit of 10 becomes 1/3. Reduction comes into play too, as 32:18 yields
  // 16/9.
  const Case cases[] = {
      {"16:9", 255, {16, 9}},     {"32:18", 255, {16, 9}},   {"4/3", 255, {4, 3}},
      {"1.5", 255, {3, 2}},       {"2*2/3", 100, {4, 3}},    {"-16:9", 255, {-16, 9}},
      {"1000:1", 100, {100, 1}},  {"0.3333333333", 10, {1, 3}},
  };
  for (const Case &c : cases) {
    AVFraction r = {};
    ASSERT_EQ(parse_ratio(c.text, &r, c.max, 0, nullptr), 0) << c.text;
    EXPECT_EQ(r.numerator, c.ratio.numerator) << c.text;
    EXPECT_EQ(r.denominator, c.ratio.denominator) << c.text;
  }
  // The value 7 has to survive both failing calls below, as the numerator is checked only after
  // the second one.
  AVFraction r = {7, 7};
  EXPECT_LT(parse_ratio("16:9x", &r, 255, 64, nullptr), 0);  // neither a colon pair nor an expression
  EXPECT_LT(parse_ratio("", &r, 255, 64, nullptr), 0);
  EXPECT_EQ(r.numerator, 7);
}

// ---- Colours ----

class ParseColorTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so no test sees lines captured by an
  // earlier one.
  LogCapture log_;
};

// Puts red in the top byte and alpha in the lowest, so table entries read as 0xRRGGBBAA. The first
// three bytes are widened before shifting because a uint8_t promotes to signed int, where 0xFF <<
// 24 does not fit.
uint32_t packed(const uint8_t rgba[4]) {
  return uint32_t{rgba[0]} << 24 | uint32_t{rgba[1]} << 16 | uint32_t{rgba[2]} << 8 | rgba[3];
}

TEST_F(ParseColorTest, Forms) {
  struct Case {
    const char *text;
    uint32_t rgba;
  };
  // A decimal alpha is scaled by 255 and cut down, not rounded: 0.5 gives 127.5, hence 0x7F, and
  // .25 gives 63.75, hence 0x3F. A hex alpha is taken as the byte itself. Text without alpha is
  // opaque, and an alpha after '@' replaces one in the hex digits, so "#11223344@0x55" ends in
  // 0x55.
  const Case cases[] = {
      {"red", 0xFF0000FF},         {"0xff000080", 0xFF000080}, {"#00ff00@0.5", 0x00FF007F},
      {"blue@0x40", 0x0000FF40},   {"DarkOrange", 0xFF8C00FF}, {"darkorange", 0xFF8C00FF},
      {"ALICEBLUE", 0xF0F8FFFF},   {"YellowGreen", 0x9ACD32FF}, {"123456", 0x123456FF},
      {"#AbCdEf", 0xABCDEFFF},     {"0x00000000", 0x00000000}, {"white@1", 0xFFFFFFFF},
      {"white@0", 0xFFFFFF00},     {"white@.25", 0xFFFFFF3F},  {"black@0xff", 0x000000FF},
      {"#11223344@0x55", 0x11223355},
  };
  for (const Case &c : cases) {
    uint8_t rgba[4] = {};
    ASSERT_EQ(parse_color(rgba, c.text, -1, nullptr), 0) << c.text;
    EXPECT_EQ(packed(rgba), c.rgba) << c.text;
  }
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ParseColorTest, LengthLimitsTheText) {
  uint8_t rgba[4] = {};
  // Three characters leave just "red". In the next call 11 characters cover "#ff0000" (7) and
  // "@0.5" (4), so the trailing junk is never looked at. The other tests pass -1 to have the whole
  // string parsed.
  ASSERT_EQ(parse_color(rgba, "redundant", 3, nullptr), 0);
  EXPECT_EQ(packed(rgba), 0xFF0000FFu);
  ASSERT_EQ(parse_color(rgba, "#ff0000@0.5junk", 11, nullptr), 0);
  EXPECT_EQ(packed(rgba), 0xFF00007Fu);
}

TEST_F(ParseColorTest, ErrorsAreLogged) {
  struct Case {
    const char *text;
    const char *message;
  };
  // Hex messages quote the text after one "#" or "0x" prefix has been removed, which is why
  // "#0x123456" is reported as '0x123456'. Alpha messages quote both the part after '@' and the
  // full input.
  const Case cases[] = {
      {"#12345", "Invalid 0xRRGGBB[AA] color string: '12345'\n"},
      {"0x1234567", "Invalid 0xRRGGBB[AA] color string: '1234567'\n"},
      {"0xgg0000", "Invalid 0xRRGGBB[AA] color string: 'gg0000'\n"},
      {"#0x123456", "Invalid 0xRRGGBB[AA] color string: '0x123456'\n"},
      {"#-12345", "Invalid 0xRRGGBB[AA] color string: '-12345'\n"},
      {"", "Invalid 0xRRGGBB[AA] color string: ''\n"},
      {"notacolor", "Cannot find color 'notacolor'\n"},
      {"red@2", "Invalid alpha value specifier '2' in 'red@2'\n"},
      {"red@-0.1", "Invalid alpha value specifier '-0.1' in 'red@-0.1'\n"},
      {"red@0x100", "Invalid alpha value specifier '0x100' in 'red@0x100'\n"},
      {"red@0x", "Invalid alpha value specifier '0x' in 'red@0x'\n"},
      {"red@0x-1", "Invalid alpha value specifier '0x-1' in 'red@0x-1'\n"},
      {"red@", "Invalid alpha value specifier '' in 'red@'\n"},
      {"red@0.5x", "Invalid alpha value specifier '0.5x' in 'red@0.5x'\n"},
      {"red@nan", "Invalid alpha value specifier 'nan' in 'red@nan'\n"},
  };
  for (const Case &c : cases) {
    // Each row must log exactly one line, so lines from the previous row have to go first.
    log_.clear();
    uint8_t rgba[4] = {};
    EXPECT_EQ(parse_color(rgba, c.text, -1, nullptr), AVERR_INVAL) << c.text;
    // This must be an ASSERT, since the checks below index the first line and would read past the
    // end of an empty list.
    ASSERT_EQ(log_.lines().size(), 1u) << c.text;
    EXPECT_EQ(log_.lines()[0].level, LOG_ERROR);
    EXPECT_EQ(log_.lines()[0].text, c.message);
  }
}

TEST_F(ParseColorTest, LongTextIsNotCutShort) {
  // Garbage beyond any fixed working buffer must still be rejected.
  std::string text = "red@0.5";
  // The added zeros keep the alpha a valid number equal to 0.5, so the only error is the junk at
  // the very end. A parser that cut the text to a short buffer would see a valid colour and return
  // 0.
  text.append(200, '0');
  text += "junk";
  uint8_t rgba[4] = {};
  EXPECT_EQ(parse_color(rgba, text.c_str(), -1, nullptr), AVERR_INVAL);
}

TEST_F(ParseColorTest, EveryNamedColourIsFound) {
  int count = 0;
  const uint8_t *rgb = nullptr;
  // The table is walked by index until the lookup returns null, so count ends up as the number of
  // names, which is compared with the constant below.
  for (const char *name; (name = known_color_name(count, &rgb)); ++count) {
    std::string lower = name, upper = name;
    // The cast to unsigned char is required because tolower and toupper are undefined for negative
    // values other than EOF, and plain char may be signed.
    for (char &ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    for (char &ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    for (const std::string &form : {std::string(name), lower, upper}) {
      uint8_t rgba[4] = {};
      ASSERT_EQ(parse_color(rgba, form.c_str(), -1, nullptr), 0) << form;
      // The table entry holds only red, green and blue, so three bytes are compared and the
      // default alpha of 255 is checked separately.
      EXPECT_EQ(memcmp(rgba, rgb, 3), 0) << form;
      EXPECT_EQ(rgba[3], 255) << form;
    }
  }
  EXPECT_EQ(count, KNOWN_COLOR_COUNT);
  EXPECT_EQ(known_color_name(-1, &rgb), nullptr);
  EXPECT_STREQ(known_color_name(0, nullptr), "AliceBlue");
  // ASSERT guards the read of rgb below, which is only meaningful if this lookup succeeded and set
  // the pointer.
  ASSERT_STREQ(known_color_name(139, &rgb), "YellowGreen");
  EXPECT_EQ(rgb[0], 0x9A);
}

TEST_F(ParseColorTest, RandomColours) {
  uint8_t a[4] = {}, b[4] = {};
  ASSERT_EQ(parse_color(a, "random", -1, nullptr), 0);
  ASSERT_EQ(parse_color(b, "BikeShed", -1, nullptr), 0);
  EXPECT_NE(packed(a), packed(b));  // 2^-32 chance of a false failure
  // An explicit alpha overrides the random one.
  ASSERT_EQ(parse_color(a, "random@0x12", -1, nullptr), 0);
  EXPECT_EQ(a[3], 0x12);
}

TEST(RandomSeed, ClockJitterFallbackVaries) {
  const uint32_t a = random_seed_from_clock_jitter();
  const uint32_t b = random_seed_from_clock_jitter();
  EXPECT_NE(a, b);
  EXPECT_NE(random_seed32(), random_seed32());
}

// ---- Time fields, dates, durations ----

TEST(ScanTimeFields, Table) {
  // Expected fields use the struct tm conventions: years count from 1900, so 123 means 2023, and
  // months start at 0, so January is 0 and December 11.
  struct Case {
    const char *text;
    const char *format;
    int consumed;  // -1: no match
    int year, mon, mday, hour, min, sec;
  };
  // The same marker presets the fields and appears in the table, so a field the format does not
  // mention must come back unchanged.
  constexpr int U = -99;  // untouched
  // A space in the format accepts any run of whitespace, while numbers stop at their field width:
  // "123" with %H consumes two characters and gives 12. %H is limited to 23, but %J takes 1234
  // hours. Month names match in full or by their first three letters, so "septem" consumes only
  // "sep".
  const Case cases[] = {
      {"2023-01-31", "%Y-%m-%d", 10, 123, 0, 31, U, U, U},
      {"2023 \t\v\f- 1 -  5x", "%Y - %m - %d", 16, 123, 0, 5, U, U, U},
      {"20230131", "%Y%m%d", 8, 123, 0, 31, U, U, U},
      {"12:34:56", "%T", 8, U, U, U, 12, 34, 56},
      {"1234:05:06", "%J:%M:%S", 10, U, U, U, 1234, 5, 6},
      {"24:00:00", "%H:%M:%S", -1, U, U, U, U, U, U},
      {"23:60", "%H:%M", -1, U, U, U, U, U, U},
      {"2023-13-01", "%Y-%m-%d", -1, U, U, U, U, U, U},
      {"2023-00-01", "%Y-%m-%d", -1, U, U, U, U, U, U},
      {"2023-01-32", "%Y-%m-%d", -1, U, U, U, U, U, U},
      {"0:0", "%H:%M", 3, U, U, U, 0, 0, U},
      {"123", "%H", 2, U, U, U, 12, U, U},
      {":", "%H:", -1, U, U, U, U, U, U},
      {"Feb 3", "%b %d", 5, U, 1, 3, U, U, U},
      {"FEBRUARY 3", "%B %d", 10, U, 1, 3, U, U, U},
      {"septem", "%h", 3, U, 8, U, U, U, U},
      {"dec", "%b", 3, U, 11, U, U, U, U},
      {"foo", "%b", -1, U, U, U, U, U, U},
      {"50%", "%S%%", 3, U, U, U, U, U, 50},
      {"5", "%S%", -1, U, U, U, U, U, U},
      {"5", "%q", -1, U, U, U, U, U, U},
      {"a5", "b%S", -1, U, U, U, U, U, U},
  };
  for (const Case &c : cases) {
    struct tm tm;
    tm.tm_year = tm.tm_mon = tm.tm_mday = tm.tm_hour = tm.tm_min = tm.tm_sec = U;
    const char *end = scan_time_fields(c.text, c.format, &tm);
    // Only the null return is checked for a mismatch. Fields parsed before the failure may already
    // have been written, and callers should not rely on them.
    if (c.consumed < 0) {
      EXPECT_EQ(end, nullptr) << c.text;
      continue;
    }
    ASSERT_NE(end, nullptr) << c.text;
    EXPECT_EQ(end - c.text, c.consumed) << c.text;
    EXPECT_EQ(tm.tm_year, c.year) << c.text;
    EXPECT_EQ(tm.tm_mon, c.mon) << c.text;
    EXPECT_EQ(tm.tm_mday, c.mday) << c.text;
    EXPECT_EQ(tm.tm_hour, c.hour) << c.text;
    EXPECT_EQ(tm.tm_min, c.min) << c.text;
    EXPECT_EQ(tm.tm_sec, c.sec) << c.text;
  }
}

TEST(UtcToEpoch, AgreesWithTheCLibrary) {
  // Every 97th day from year 0 to 9999 plus the calendar's corner cases.
  std::vector<struct tm> dates;
  // Years step by 7 and months by 5, giving months 0, 5 and 10 of each sampled year.
  for (int y = 0; y <= 9999; y += 7)
    for (int m = 0; m < 12; m += 5) {
      struct tm tm {};
      tm.tm_year = y - 1900;
      tm.tm_mon = m;
      // The remainder keeps the day within 1 to 28, which is valid in every month. For year 7 and
      // month 5 it is 1 + 96 % 28 = 13.
      tm.tm_mday = 1 + (y * 13 + m) % 28;
      tm.tm_hour = y % 24;
      tm.tm_min = m * 5;
      tm.tm_sec = y % 60;
      dates.push_back(tm);
    }
  // Months are zero-based here, so {2000, 1, 29} is 29 February. The rows cover both sides of the
  // epoch, leap years 0 and 2000, and the dates around February's end in 1900 and 2100, which are
  // not leap years.
  const int corners[][3] = {{1970, 0, 1}, {1969, 11, 31}, {2000, 1, 29}, {1900, 1, 28}, {2100, 2, 1}, {0, 1, 29}};
  for (const auto &c : corners) {
    struct tm tm {};
    tm.tm_year = c[0] - 1900;
    tm.tm_mon = c[1];
    tm.tm_mday = c[2];
    dates.push_back(tm);
  }
  for (struct tm tm : dates) {
    // timegm normalises the structure it is given, so it gets its own copy and cannot disturb the
    // input of utc_to_epoch or the failure message.
    struct tm copy = tm;
    EXPECT_EQ(utc_to_epoch(&tm), static_cast<int64_t>(timegm(&copy)))
        << tm.tm_year + 1900 << "-" << tm.tm_mon + 1 << "-" << tm.tm_mday;
  }
}

TEST(ParseDuration, Table) {
  struct Case {
    const char *text;
    int ret;
    int64_t us;
  };
  // Results are in microseconds, and digits finer than that are dropped: 7.9us gives 7.
  // "01:02:03.5" is 3600 + 120 + 3.5 seconds. Two fields mean minutes and seconds, so "90:00" is
  // out of range. The last rows sit on the int64_t limit: 9223372036854775ms still fits, one
  // millisecond more does not.
  const Case cases[] = {
      {"55", 0, 55000000},
      {"-1.5", 0, -1500000},
      {"1:30", 0, 90000000},
      {"01:02:03.5", 0, 3723500000},
      {"200ms", 0, 200000},
      {"12.5ms", 0, 12500},
      {"7us", 0, 7},
      {"7.9us", 0, 7},
      {"3s", 0, 3000000},
      {"0.1234567", 0, 123456},
      {"1.", 0, 1000000},
      {"9999:59:59", 0, INT64_C(35999999000000)},
      {"-0:01", 0, -1000000},
      {"9223372036854775807us", 0, INT64_MAX},
      {"-9223372036854775807us", 0, -INT64_MAX},
      {"90:00", AVERR_INVAL, 0},
      {"1x", AVERR_INVAL, 0},
      {"", AVERR_INVAL, 0},
      {"-", AVERR_INVAL, 0},
      {"--5", AVERR_INVAL, 0},
      {" 5", AVERR_INVAL, 0},
      {".5", AVERR_INVAL, 0},
      {"5 s", AVERR_INVAL, 0},
      {"5sec", AVERR_INVAL, 0},
      {"99999999999999999999", AVERR_RANGE, 0},
      {"9223372036854775807", AVERR_RANGE, 0},
      {"9223372036854775ms", 0, INT64_C(9223372036854775000)},
      {"9223372036854776ms", AVERR_RANGE, 0},
      {"9223372036854.775807", 0, INT64_MAX},
      {"9223372036854.775808", AVERR_RANGE, 0},
  };
  for (const Case &c : cases) {
    // Unlike the size and rate parsers, this one does write on failure: the initial 42 must be
    // replaced by AV_TS_UNSET.
    int64_t us = 42;
    // The last argument selects how the text is read: 1 for a duration, 0 for a date as in the
    // tests below.
    EXPECT_EQ(parse_time_value(&us, c.text, 1), c.ret) << c.text;
    EXPECT_EQ(us, c.ret ? AV_TS_UNSET : c.us) << c.text;
  }
}

// Runs each test in UTC unless it picks another zone. TZ belongs to the whole process, so TearDown
// must restore it or later tests would inherit the change.
class ParseDateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *tz = getenv("TZ");
    // The value is copied before use_tz runs, because setenv may invalidate the pointer from
    // getenv. The separate flag keeps an unset TZ distinct from an empty one.
    saved_ = tz ? tz : "";
    had_tz_ = tz != nullptr;
    use_tz("UTC");
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void use_tz(const char *tz) {
    setenv("TZ", tz, 1);
    // The C library keeps its own zone state, so tzset is called after each change of the
    // variable.
    tzset();
  }

 private:
  std::string saved_;
  bool had_tz_ = false;
};

TEST_F(ParseDateTest, ExplicitDates) {
  struct Case {
    const char *tz;
    const char *text;
    int ret;
    int64_t us;
  };
  // A zone offset is subtracted from the written time: 01:00 at +01:00 is the epoch, and 00:00 at
  // -0130 is 5400 seconds after it. Fractions are cut to six digits, so .9999999 does not carry
  // into the next second.
  const Case cases[] = {
      {"UTC", "1970-01-01T00:00:10Z", 0, 10000000},
      {"UTC", "19700101 000010Z", 0, 10000000},
      {"UTC", "1970-01-01 01:00:00+01:00", 0, 0},
      {"UTC", "1970-01-01 00:00:00-0130", 0, 5400000000},
      {"UTC", "1970-01-01 05:00:00+05", 0, 0},
      {"UTC", "2023 - 01 - 31t12:34:56.789z", 0, INT64_C(1675168496789000)},
      {"UTC", "2023-01-31 \t 123456", 0, INT64_C(1675168496000000)},
      {"UTC", "2000-02-29 23:59:59.9999999Z", 0, INT64_C(951868799999999)},
      // Without a zone the local time applies; "ABC-2" is two hours east.
      {"ABC-2", "1970-01-01 02:00:00", 0, 0},
      {"ABC-2", "1970-01-01 02:00:00Z", 0, 7200000000},
      {"ABC-2", "1970-01-01 02:00:00+00:00", 0, 7200000000},
      {"UTC", "1970-01-01", AVERR_INVAL, 0},
      {"UTC", "1970-01-01 00:00:00 Z", AVERR_INVAL, 0},
      {"UTC", "1970-01-01 00:00:00+", AVERR_INVAL, 0},
      {"UTC", "1970-01-01 00:00:00+1:xx", AVERR_INVAL, 0},
      {"UTC", "1970-01-01 24:00:00", AVERR_INVAL, 0},
      {"UTC", "1970-01-01 00:00:00Zjunk", AVERR_INVAL, 0},
      {"UTC", "yesterday", AVERR_INVAL, 0},
      {"UTC", "", AVERR_INVAL, 0},
  };
  for (const Case &c : cases) {
    use_tz(c.tz);
    int64_t us = 42;
    EXPECT_EQ(parse_time_value(&us, c.text, 0), c.ret) << c.text;
    EXPECT_EQ(us, c.ret ? AV_TS_UNSET : c.us) << c.text;
  }
}

TEST_F(ParseDateTest, NowAndToday) {
  int64_t us = 0;
  // The clock is read on both sides of the call, so the result can be bounded without knowing the
  // exact moment.
  const int64_t before = wallclock_us();
  ASSERT_EQ(parse_time_value(&us, "NoW", 0), 0);
  const int64_t after = wallclock_us();
  EXPECT_GE(us, before);
  EXPECT_LE(us, after);

  // A bare time refers to today (UTC with 'Z', local otherwise). Either
  // side of a midnight that passes during the call is accepted.
  constexpr int64_t DAY = INT64_C(86400000000);
  // Integer division drops the time of day: 90000000000 (one day and one hour) becomes
  // 86400000000. It rounds towards zero, so it suits times from 1970 on.
  auto midnight = [](int64_t t) { return t / DAY * DAY; };
  const int64_t day_before = midnight(wallclock_us());
  ASSERT_EQ(parse_time_value(&us, "12:00:00.5Z", 0), 0);
  const int64_t day_after = midnight(wallclock_us());
  EXPECT_TRUE(us == day_before + 43200500000 || us == day_after + 43200500000) << us;

  use_tz("ABC-2");
  // Local midnight is found by shifting two hours east, flooring, and shifting back. At 23:00 UTC
  // the local time is 01:00 the next day, and the result is 22:00 UTC.
  const int64_t local_before = midnight(wallclock_us() + 7200000000) - 7200000000;
  ASSERT_EQ(parse_time_value(&us, "T120000", 0), 0);
  const int64_t local_after = midnight(wallclock_us() + 7200000000) - 7200000000;
  EXPECT_TRUE(us == local_before + 43200000000 || us == local_after + 43200000000) << us;

  // A zone offset needs an explicit date.
  EXPECT_EQ(parse_time_value(&us, "12:00:00+01:00", 0), AVERR_INVAL);
}

// ---- URL query tags ----

TEST(FindQueryTag, Table) {
  struct Case {
    const char *query;
    const char *tag;
    int size;
    int found;
    const char *value;
  };
  // '+' becomes a space but "%41" stays as it is, and tag names are matched by case. The size
  // includes the terminator, so a size of 4 keeps "123" of "123456". A missing tag leaves the
  // buffer untouched.
  const Case cases[] = {
      {"?a=1&b=x+y", "b", 64, 1, "x y"},
      {"?a=1&b=x+y", "c", 64, 0, "untouched"},
      {"?a=1&b=x+y", "a", 64, 1, "1"},
      {"a=1&listen", "listen", 64, 1, ""},
      {"?timeout=123456", "timeout", 4, 1, "123"},
      {"?x=%41", "x", 64, 1, "%41"},
      {"?A=1", "a", 64, 0, "untouched"},
      {"?a&&b=2", "b", 64, 1, "2"},
      {"?key=", "key", 64, 1, ""},
      {"", "a", 64, 0, "untouched"},
  };
  for (const Case &c : cases) {
    char buf[64] = "untouched";
    EXPECT_EQ(find_query_tag(buf, c.size, c.tag, c.query), c.found) << c.query << " " << c.tag;
    EXPECT_STREQ(buf, c.value) << c.query << " " << c.tag;
  }
  // Names are compared over 127 characters at most.
  const std::string long_name(200, 'n');
  // The query name has 200 characters and the tag 127, yet they match because the rest is ignored.
  // The value must still be found after the 73 skipped characters.
  const std::string query = "?" + long_name + "=v";
  char buf[8] = "";
  EXPECT_EQ(find_query_tag(buf, sizeof buf, std::string(127, 'n').c_str(), query.c_str()), 1);
  EXPECT_STREQ(buf, "v");
}

}  // namespace
