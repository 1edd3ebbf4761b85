/*
 * Checks the append-only text buffer: what it stores, what it counts and when it allocates. In
 * each test an init call picks the storage policy, appends follow, and the checks compare the
 * stored text with length, which keeps counting after the text is cut; bprint_is_complete reports
 * whether the two still agree. Finalizing ends the use of a buffer and can hand its text out as a
 * string that the test frees with mem_free. The allocation cap is shared by the whole process, so
 * the test that lowers it raises it again before its checks.
 */
#include "util/bprint.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "util/error.h"
#include "util/mem.h"

namespace {

std::string stored(const AVBPrint &b) { return std::string(b.text); }

// The three append paths, each asked to add n copies of 'x'.
enum class Append { Printf, Chars, Data };
void append_x(AVBPrint *b, Append how, uint32_t n) {
  const std::string s(n, 'x');
  switch (how) {
    case Append::Printf: bprint_printf(b, "%s", s.c_str()); break;
    case Append::Chars: bprint_chars(b, 'x', n); break;
    case Append::Data: bprint_append_data(b, s.data(), n); break;
  }
}

TEST(BPrint, AppendPathsHonourTheLimit) {
  struct Case {
    uint32_t max;
    uint32_t stored;  // characters kept out of 2000
    bool complete;
  } cases[] = {
      {BPRINT_SIZE_AUTOMATIC, 1007, false},
      {BPRINT_SIZE_COUNT_ONLY, 0, false},
      {1500, 1499, false},
      {BPRINT_SIZE_UNLIMITED, 2000, true},
  };
  for (Append how : {Append::Printf, Append::Chars, Append::Data}) {
    for (const Case &c : cases) {
      AVBPrint b;
      bprint_init(&b, 0, c.max);
      append_x(&b, how, 1000);
      // The second append crosses the limit partway: with max 1500 only 499 of its characters fit,
      // as one byte is kept for the terminator.
      append_x(&b, how, 1000);
      // The length is what was asked for, under each policy, so a caller can learn the size it
      // would have needed.
      EXPECT_EQ(b.length, 2000u);
      EXPECT_EQ(stored(b), std::string(c.stored, 'x')) << "max " << c.max;
      EXPECT_EQ(bprint_is_complete(&b), c.complete) << "max " << c.max;
      (void)bprint_finalize(&b, nullptr);
    }
  }
}

TEST(BPrint, MixedAppendsKeepOrder) {
  AVBPrint b;
  bprint_init(&b, 0, BPRINT_SIZE_UNLIMITED);
  bprint_printf(&b, "%d-%s", 42, "a");
  bprint_chars(&b, '=', 3);
  // The size rules here, not the terminator, so 'z' is left out and the total is 4 + 3 + 2 = 9.
  bprint_append_data(&b, "xyz", 2);
  bprint_printf(&b, "%s", "");
  EXPECT_EQ(stored(b), "42-a===xy");
  EXPECT_EQ(b.length, 9u);
  bprint_clear(&b);
  EXPECT_EQ(stored(b), "");
  EXPECT_EQ(b.length, 0u);
  bprint_printf(&b, "again");
  EXPECT_EQ(stored(b), "again");
  (void)bprint_finalize(&b, nullptr);
}

TEST(BPrint, InitialSizeGrowsAtOnce) {
  AVBPrint b;
  bprint_init(&b, 5000, BPRINT_SIZE_UNLIMITED);
  EXPECT_GE(b.capacity, 5000u);
  EXPECT_EQ(stored(b), "");
  const char *storage = b.text;
  // With the terminator this fills the 5000 bytes asked for exactly.
  append_x(&b, Append::Chars, 4999);
  EXPECT_EQ(b.text, storage);  // no further growth was needed
  EXPECT_TRUE(bprint_is_complete(&b));
  (void)bprint_finalize(&b, nullptr);

  bprint_init(&b, 5000, 3000);
  // An initial size above the maximum is cut down to the maximum.
  EXPECT_EQ(b.capacity, 3000u);
  (void)bprint_finalize(&b, nullptr);
}

TEST(BPrint, LengthSaturates) {
  AVBPrint b;
  bprint_init(&b, 0, BPRINT_SIZE_COUNT_ONLY);
  bprint_chars(&b, 'x', UINT32_MAX - 10);
  // A plain 32-bit sum would wrap to UINT32_MAX - 21, which looks like a valid length; the count
  // stops at a ceiling of UINT32_MAX - 5 instead.
  bprint_chars(&b, 'x', UINT32_MAX - 10);
  EXPECT_EQ(b.length, UINT32_MAX - 5);
  EXPECT_STREQ(b.text, "");
}

TEST(BPrint, FailedAllocationLeavesTheBufferIntact) {
  // Growth to the heap is refused from here on, so only the storage inside the struct is left: 6
  // characters of "start " and 1001 of the 2000 'x' fit.
  mem_set_max_alloc(100);
  AVBPrint b;
  bprint_init(&b, 0, BPRINT_SIZE_UNLIMITED);
  bprint_printf(&b, "start ");
  append_x(&b, Append::Chars, 2000);
  mem_set_max_alloc(INT_MAX);
  EXPECT_EQ(b.length, 2006u);
  EXPECT_EQ(stored(b), "start " + std::string(1001, 'x'));
  EXPECT_FALSE(bprint_is_complete(&b));
  (void)bprint_finalize(&b, nullptr);
}

TEST(BPrint, CallerBufferIsFixedAndNeverFreed) {
  // The four bytes past the 16 handed over are guards; they must still be '#' after an overlong
  // append.
  char mem[16 + 4];
  std::memset(mem, '#', sizeof mem);
  AVBPrint b;
  bprint_init_for_buffer(&b, mem, 16);
  bprint_printf(&b, "%s", "0123456789abcdefghij");
  EXPECT_EQ(b.text, mem);
  EXPECT_EQ(std::string(mem), "0123456789abcde");
  EXPECT_EQ(std::string(mem + 16, 4), "####");
  EXPECT_EQ(b.length, 20u);
  EXPECT_FALSE(bprint_is_complete(&b));

  // Handing out copies; finalizing without out must not free stack memory.
  char *out = nullptr;
  ASSERT_EQ(bprint_finalize(&b, &out), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_NE(out, mem);
  EXPECT_STREQ(out, "0123456789abcde");
  mem_free(out);
  bprint_init_for_buffer(&b, mem, 16);
  bprint_printf(&b, "short");
  EXPECT_TRUE(bprint_is_complete(&b));
  EXPECT_EQ(bprint_finalize(&b, nullptr), 0);
  EXPECT_STREQ(mem, "short");

  // Zero bytes of storage: counts only, writes nothing.
  char none = '#';
  bprint_init_for_buffer(&b, &none, 0);
  bprint_printf(&b, "abc");
  EXPECT_EQ(none, '#');
  EXPECT_EQ(b.length, 3u);
}

TEST(BPrint, FinalizeHandsOutTheText) {
  AVBPrint b;
  bprint_init(&b, 0, BPRINT_SIZE_AUTOMATIC);
  bprint_printf(&b, "abc");
  char *out = nullptr;
  ASSERT_EQ(bprint_finalize(&b, &out), 0);
  ASSERT_NE(out, nullptr);
  // Four bytes are compared so that the terminator is checked too.
  EXPECT_EQ(std::memcmp(out, "abc", 4), 0);
  mem_free(out);

  bprint_init(&b, 0, BPRINT_SIZE_UNLIMITED);
  append_x(&b, Append::Chars, 3000);
  ASSERT_EQ(bprint_finalize(&b, &out), 0);
  EXPECT_EQ(std::string(out), std::string(3000, 'x'));
  mem_free(out);

  bprint_init(&b, 0, BPRINT_SIZE_COUNT_ONLY);
  bprint_printf(&b, "abc");
  ASSERT_EQ(bprint_finalize(&b, &out), 0);
  // A buffer that only counts still hands out an allocated empty string, not null.
  EXPECT_STREQ(out, "");
  mem_free(out);
}

TEST(BPrint, GetBuffer) {
  AVBPrint b;
  bprint_init(&b, 0, BPRINT_SIZE_UNLIMITED);
  bprint_printf(&b, "ab");
  unsigned char *mem = nullptr;
  uint32_t room = 0;
  bprint_get_buffer(&b, 4000, &mem, &room);
  ASSERT_GE(room, 4000u);
  ASSERT_EQ(mem, reinterpret_cast<unsigned char *>(b.text + 2));
  // The caller writes behind the buffer's back, so it must bring its own terminator (the third
  // byte) and raise length itself.
  std::memcpy(mem, "cd", 3);
  b.length += 2;
  EXPECT_EQ(stored(b), "abcd");
  (void)bprint_finalize(&b, nullptr);

  bprint_init(&b, 0, BPRINT_SIZE_AUTOMATIC);
  append_x(&b, Append::Chars, 1000);
  bprint_get_buffer(&b, 4000, &mem, &room);
  EXPECT_EQ(room, BPRINT_INLINE_SIZE - 1000);

  bprint_init(&b, 0, BPRINT_SIZE_COUNT_ONLY);
  bprint_get_buffer(&b, 10, &mem, &room);
  // Nothing can be written here, so callers have to look at room before using mem.
  EXPECT_EQ(room, 0u);
  EXPECT_EQ(mem, nullptr);
}

struct tm sample_time() {
  struct tm t = {};
  // tm_year counts from 1900 and tm_mon from 0, so this is 29 February of a leap year.
  t.tm_year = 2024 - 1900;
  t.tm_mon = 1;
  t.tm_mday = 29;
  t.tm_hour = 13;
  t.tm_min = 5;
  t.tm_sec = 9;
  t.tm_isdst = -1;
  return t;
}

TEST(BPrint, Strftime) {
  const struct tm t = sample_time();
  AVBPrint b;
  bprint_init(&b, 0, BPRINT_SIZE_UNLIMITED);
  bprint_strftime(&b, "", &t);
  EXPECT_EQ(b.length, 0u);
  bprint_strftime(&b, "%Y-%m-%d %H:%M:%S", &t);
  EXPECT_EQ(stored(b), "2024-02-29 13:05:09");
  // Output longer than the inline storage makes the buffer grow.
  const std::string long_fmt(3000, 'y');
  bprint_strftime(&b, long_fmt.c_str(), &t);
  EXPECT_EQ(b.length, 19u + 3000u);
  EXPECT_TRUE(bprint_is_complete(&b));
  (void)bprint_finalize(&b, nullptr);
}

TEST(BPrint, StrftimeWithoutRoom) {
  const struct tm t = sample_time();
  AVBPrint b;
  // No growth: the result is formatted aside and truncated.
  bprint_init(&b, 0, BPRINT_SIZE_AUTOMATIC);
  append_x(&b, Append::Chars, 1000);
  bprint_strftime(&b, "%Y-%m-%d %H:%M:%S", &t);
  // All 19 characters of the date are counted although only 7 were stored.
  EXPECT_EQ(b.length, 1019u);
  EXPECT_EQ(stored(b).substr(1000), "2024-02");
  EXPECT_FALSE(bprint_is_complete(&b));

  // Even the side buffer is too small: the room gets the marker.
  char mem[40];
  bprint_init_for_buffer(&b, mem, sizeof mem);
  const std::string huge(2000, 'z');
  bprint_strftime(&b, huge.c_str(), &t);
  // The marker is 27 characters long, and 12 '!' fill up the 39 that fit beside the terminator.
  EXPECT_EQ(stored(b), "[truncated strftime output]!!!!!!!!!!!!");
  EXPECT_FALSE(bprint_is_complete(&b));
}

// A format whose result is empty must not make the buffer grow without end.
TEST(BPrint, StrftimeEmptyResultStops) {
  struct tm t = sample_time();
  char empty_zone[] = "";
  t.tm_zone = empty_zone;
  AVBPrint b;
  bprint_init(&b, 0, BPRINT_SIZE_UNLIMITED);
  // strftime returns 0 both for an empty result and for too little room, so a loop that grows
  // until it gets something else would not end.
  bprint_strftime(&b, "%Z", &t);
  EXPECT_EQ(b.length, 0u);
  EXPECT_LT(b.capacity, 1u << 20);
  (void)bprint_finalize(&b, nullptr);
}

}  // namespace
