/*
 * Checks timecode creation, drop-frame numbering, text output and the packed SMPTE and MPEG forms
 * against values worked out by hand. Most tests loop over a table, build a Timecode from a rate,
 * flags and start frame, and compare the formatted result. Drop-frame cases recur throughout:
 * frame numbers are skipped at the start of each minute except every tenth, so labels run ahead of
 * the real frame count. The fixture captures log output, which the string-parsing test compares
 * with the expected messages.
 */
#include "util/timecode.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "util/error.h"
#include "util/log.h"
#include "support/log_capture.h"

namespace {

class TimecodeTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture object for each test, so the capture lasts for one test only.
  LogCapture log_;
};

// About 29.97 frames per second, counted as a nominal 30 in the labels.
constexpr AVFraction NTSC = {30000, 1001};

// A ';' or '.' before the frames selects drop-frame. "00:01:00;02" at nominal 30 is label 60 * 30
// + 2 = 1802, less the two skipped numbers, hence start 1800. At nominal 60 four numbers go per
// minute, so ten minutes give 36000 - 9 * 4 = 35964.
TEST_F(TimecodeTest, InitFromString) {
  struct Case {
    AVFraction rate;
    const char *text;
    int ret;
    uint32_t fps;
    uint32_t flags;
    int32_t start;
    int log_level;  // -1: nothing logged
    const char *message;
  } cases[] = {
      {NTSC, "00:01:00;02", 0, 30, TIMECODE_DROP_FRAME, 1800, -1, ""},
      {{60000, 1001}, "00:10:00.00", 0, 60, TIMECODE_DROP_FRAME, 35964, -1, ""},
      {{24000, 1001}, "01:00:00:00", 0, 24, 0, 86400, -1, ""},
      {{25, 1}, "00:00:10:05", 0, 25, 0, 255, -1, ""},
      {{15, 1}, "00:00:01:00", 0, 15, 0, 15, LOG_WARNING, "Using non-standard frame rate 15/1\n"},
      {{25, 1}, "00:01:00;02", AVERR_INVAL, 25, TIMECODE_DROP_FRAME, 0, LOG_ERROR,
       "Drop frame is only allowed with multiples of 30000/1001 FPS\n"},
      {{0, 1}, "00:00:00:00", AVERR_INVAL, 0, 0, 0, LOG_ERROR,
       "Valid timecode frame rate must be specified. Minimum value is 1\n"},
      {{1, 0}, "00:00:00:00", AVERR_INVAL, 0, 0, 0, LOG_ERROR,
       "Valid timecode frame rate must be specified. Minimum value is 1\n"},
      {{25, 1}, "1:2:3", AVERR_INVALIDDATA, 0, 0, 0, LOG_ERROR,
       "Unable to parse timecode, syntax: hh:mm:ss[:;.]ff\n"},
      {{25, 1}, "", AVERR_INVALIDDATA, 0, 0, 0, LOG_ERROR, "Unable to parse timecode, syntax: hh:mm:ss[:;.]ff\n"},
      // The first frame's number would not fit in 32 bits.
      {NTSC, "99999:00:00:00", AVERR_INVAL, 30, 0, 0, LOG_ERROR, "Timecode 99999:0:0:0 is out of range\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // Without this, lines logged by earlier rows would count against the current one.
    log_.clear();
    Timecode tc;
    EXPECT_EQ(timecode_init_from_string(&tc, c.rate, c.text, nullptr), c.ret);
    // Compared for failing rows too, because it shows how far initialisation got: unparsable text
    // leaves 0, while a bad drop flag or an out-of-range start is found after the rate was taken,
    // leaving 25 or 30.
    EXPECT_EQ(tc.fps, c.fps);
    if (c.ret == 0) {
      EXPECT_EQ(tc.flags, c.flags);
      EXPECT_EQ(tc.start, c.start);
      EXPECT_EQ(tc.rate.numerator, c.rate.numerator);
    }
    if (c.log_level < 0) {
      EXPECT_TRUE(log_.lines().empty());
    } else {
      // ASSERT rather than EXPECT, since the next two checks index the first line.
      ASSERT_EQ(log_.lines().size(), 1u);
      EXPECT_EQ(log_.lines()[0].level, c.log_level);
      EXPECT_EQ(log_.lines()[0].text, c.message);
    }
  }
}

TEST_F(TimecodeTest, InitAndCheckFrameRate) {
  Timecode tc;
  ASSERT_EQ(timecode_init(&tc, {50, 1}, TIMECODE_24H_MAX, -7, nullptr), 0);
  EXPECT_EQ(tc.start, -7);
  EXPECT_EQ(tc.fps, 50u);
  EXPECT_EQ(tc.flags, TIMECODE_24H_MAX);
  // Drop-frame is accepted for an exact 30/1 as well as 30000/1001; 24/1 is refused because its
  // nominal rate is not a multiple of 30.
  EXPECT_EQ(timecode_init(&tc, {30, 1}, TIMECODE_DROP_FRAME, 0, nullptr), 0);
  EXPECT_EQ(timecode_init(&tc, {24, 1}, TIMECODE_DROP_FRAME, 0, nullptr), AVERR_INVAL);
  ASSERT_EQ(timecode_init_from_components(&tc, NTSC, TIMECODE_DROP_FRAME, 0, 10, 0, 0, nullptr), 0);
  // Ten minutes hold 18000 labels, and nine of those minutes skip two each: 18000 - 18 = 17982.
  EXPECT_EQ(tc.start, 17982);

  struct Case {
    AVFraction rate;
    int expected;
  } rates[] = {
      {{24000, 1001}, 0}, {{25, 1}, 0}, {NTSC, 0}, {{48, 1}, 0}, {{50, 1}, 0}, {{60000, 1001}, 0},
      {{100, 1}, 0},      {{120, 1}, 0}, {{150, 1}, 0}, {{15, 1}, -1}, {{0, 1}, -1}, {{25, 0}, -1},
  };
  for (const auto &r : rates)
    EXPECT_EQ(timecode_check_frame_rate(r.rate), r.expected) << r.rate.numerator << "/" << r.rate.denominator;
}

// Maps a real frame count to its label number: 1800 at 30 fps becomes 1802. Rates that are not
// multiples of 30, and zero, return the count unchanged. The INT32_MAX row has 119424 full blocks
// of 17982 frames, each adding 18, so the result needs 64 bits.
TEST_F(TimecodeTest, AdjustDropFrame) {
  struct Case {
    int64_t n;
    int fps;
    int64_t expected;
  } cases[] = {
      {0, 30, 0},         {1, 30, 1},       {1799, 30, 1799}, {1800, 30, 1802}, {17982, 30, 18000},
      {3600, 60, 3604},   {1800, 25, 1800}, {5, 0, 5},        {INT32_MAX, 30, 2149633279},
      // Ten minutes at a rate whose ten-minute block passes 2^31 frames.
      {3596400000, 6000000, 3600000000},
  };
  for (const Case &c : cases) EXPECT_EQ(timecode_adjust_drop_frame(c.n, c.fps), c.expected) << c.n << "@" << c.fps;
}

// The frame field is as wide as the largest frame number: 1000 fps ends at 999 and takes three
// digits, 1001 fps ends at 1000 and takes four. A negative position prints without its sign unless
// TIMECODE_ALLOW_NEGATIVE is set, and hours pass 24 unless TIMECODE_24H_MAX is set.
TEST_F(TimecodeTest, MakeString) {
  struct Case {
    AVFraction rate;
    uint32_t flags;
    int32_t start;
    int frame;
    const char *expected;
  } cases[] = {
      {NTSC, TIMECODE_DROP_FRAME, 0, 0, "00:00:00;00"},
      {NTSC, TIMECODE_DROP_FRAME, 0, 1799, "00:00:59;29"},
      {NTSC, TIMECODE_DROP_FRAME, 0, 1800, "00:01:00;02"},
      {NTSC, TIMECODE_DROP_FRAME, 0, 17982, "00:10:00;00"},
      {NTSC, TIMECODE_DROP_FRAME, 1800, 1, "00:01:00;03"},
      {{25, 1}, 0, 0, 25 * 3600 * 25, "25:00:00:00"},
      {{25, 1}, TIMECODE_24H_MAX, 0, 25 * 3600 * 25, "01:00:00:00"},
      {{25, 1}, 0, -25, 0, "00:00:01:00"},
      {{25, 1}, TIMECODE_ALLOW_NEGATIVE, -25, 0, "-00:00:01:00"},
      {{10, 1}, 0, 0, 5, "00:00:00:5"},
      {{1000, 1}, 0, 0, 1, "00:00:00:001"},
      {{1001, 1}, 0, 0, 1, "00:00:00:0001"},
      {{20000, 1}, 0, 0, 7, "00:00:00:00007"},
  };
  for (const Case &c : cases) {
    Timecode tc;
    ASSERT_EQ(timecode_init(&tc, c.rate, c.flags, c.start, nullptr), 0);
    char buf[TIMECODE_STRING_SIZE];
    EXPECT_STREQ(timecode_make_string(&tc, buf, c.frame), c.expected) << c.frame;
  }
}

TEST_F(TimecodeTest, MakeStringExtremesStayInTheBuffer) {
  Timecode tc;
  ASSERT_EQ(timecode_init(&tc, {1, 1}, TIMECODE_ALLOW_NEGATIVE, INT32_MIN, nullptr), 0);
  // The eight extra bytes hold '#', so a write past TIMECODE_STRING_SIZE shows up in the checks
  // below.
  char buf[TIMECODE_STRING_SIZE + 8];
  std::memset(buf, '#', sizeof buf);
  timecode_make_string(&tc, buf, INT_MIN);  // -2^32 frames
  // 2^32 seconds are 1193046 hours and 1696 seconds, which is 28 minutes 16 seconds. At 1 fps the
  // frame field is a single 0.
  EXPECT_STREQ(buf, "-1193046:28:16:0");
  EXPECT_EQ(buf[TIMECODE_STRING_SIZE], '#');
  ASSERT_EQ(timecode_init(&tc, {INT32_MAX, 1}, 0, INT32_MAX, nullptr), 0);
  timecode_make_string(&tc, buf, INT_MAX);
  EXPECT_LE(std::strlen(buf), TIMECODE_STRING_SIZE - 1);
  EXPECT_EQ(buf[TIMECODE_STRING_SIZE], '#');
}

// The fields are binary-coded decimal, from the top byte down: frames, seconds, minutes, hours. In
// 0x44030201 the 0x40 of the top byte is the drop flag and 04 the frame. At 50 and 60 fps the
// frame is halved and the odd one sets a field bit: 59 becomes 29 plus the bit.
TEST_F(TimecodeTest, PackSmpte) {
  struct Case {
    AVFraction rate;
    int drop, hh, mm, ss, ff;
    uint32_t expected;
  } cases[] = {
      {{60, 1}, 0, 0, 0, 0, 59, 0x29800000},  // frames 29, field bit 23
      {{60, 1}, 0, 0, 0, 0, 58, 0x29000000},
      {{50, 1}, 0, 0, 0, 0, 49, 0x24000080},  // field bit 7 at exactly 50/1
      {{100, 2}, 0, 0, 0, 0, 49, 0x24000080},
      {NTSC, 1, 1, 2, 3, 4, 0x44030201},
      {{25, 1}, 0, 23, 59, 59, 24, 0x24595923},
      {{25, 1}, 0, 25, 75, -3, 10, 0x10005901},  // hh mod 24, mm and ss clipped
      {{25, 1}, 0, -1, 0, 0, -1, 0x00000023},    // negatives do not spill into other fields
      {{30, 1}, 0, 0, 0, 0, 45, 0x05000000},     // ff mod 40
  };
  for (const Case &c : cases)
    EXPECT_EQ(timecode_pack_smpte(c.rate, c.drop, c.hh, c.mm, c.ss, c.ff), c.expected)
        << c.hh << ":" << c.mm << ":" << c.ss << ":" << c.ff << " at " << c.rate.numerator;
}

// Reverses the packing: frame 29 with the field bit set reads as 29 * 2 + 1 = 59, or 58 when
// skip_field ignores the bit. prevent_drop prints ':' even though the drop flag is set.
TEST_F(TimecodeTest, SmpteString) {
  struct Case {
    AVFraction rate;
    uint32_t packed;
    int prevent_drop, skip_field;
    const char *expected;
  } cases[] = {
      {{60, 1}, 0x29800000, 0, 0, "00:00:00:59"},
      {{60, 1}, 0x29800000, 0, 1, "00:00:00:58"},
      {{50, 1}, 0x24000080, 0, 0, "00:00:00:49"},
      {{50, 1}, 0x24800000, 0, 0, "00:00:00:48"},  // bit 23 is not the field bit at 50/1
      {NTSC, 0x44030201, 0, 0, "01:02:03;04"},
      {NTSC, 0x44030201, 1, 0, "01:02:03:04"},
      {{25, 1}, 0x24595923, 0, 0, "23:59:59:24"},
      {{25, 1}, 0x0A00005A, 0, 0, "00:00:00:00"},  // digits above 9 void their field
  };
  char buf[TIMECODE_STRING_SIZE];
  for (const Case &c : cases)
    EXPECT_STREQ(timecode_smpte_string(buf, c.rate, c.packed, c.prevent_drop, c.skip_field), c.expected)
        << std::hex << c.packed;
  EXPECT_STREQ(timecode_smpte_string_30(buf, 0x44030201, 0), "01:02:03;04");
  EXPECT_STREQ(timecode_smpte_string_30(buf, 0x44030201, 1), "01:02:03:04");
}

TEST_F(TimecodeTest, ToSmpteRoundTrip) {
  struct Case {
    AVFraction rate;
    uint32_t flags;
    int frame;
    const char *expected;
  } cases[] = {
      {NTSC, TIMECODE_DROP_FRAME, 1800, "00:01:00;02"},
      {NTSC, TIMECODE_DROP_FRAME, 17982, "00:10:00;00"},
      {{60, 1}, 0, 59, "00:00:00:59"},
      {{50, 1}, 0, 50 * 3600 * 25 + 1, "01:00:00:01"},  // hours always wrap
  };
  char buf[TIMECODE_STRING_SIZE];
  for (const Case &c : cases) {
    Timecode tc;
    ASSERT_EQ(timecode_init(&tc, c.rate, c.flags, 0, nullptr), 0);
    // Packing takes hours modulo 24, so 25 hours come out as 01 although TIMECODE_24H_MAX is not
    // set.
    EXPECT_STREQ(timecode_smpte_string(buf, c.rate, timecode_to_smpte(&tc, c.frame), 0, 0), c.expected);
  }
}

TEST_F(TimecodeTest, MpegString) {
  char buf[TIMECODE_STRING_SIZE];
  // Hours start at bit 19, minutes at 13, seconds at 6 and frames at 0. Bit 24 is the drop flag
  // and bit 12 a marker that must not leak into the minutes or seconds.
  const uint32_t fields = 1u << 19 | 2u << 13 | 3u << 6 | 4u;
  EXPECT_STREQ(timecode_mpeg_string(buf, fields), "01:02:03:04");
  EXPECT_STREQ(timecode_mpeg_string(buf, fields | 1u << 24 | 1u << 12), "01:02:03;04");
  // With all 25 bits set each field shows its raw maximum; nothing is clipped to clock ranges.
  EXPECT_STREQ(timecode_mpeg_string(buf, 0x1FFFFFF), "31:63:63;63");
}

}  // namespace
