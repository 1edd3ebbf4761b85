/*
 * Runs tables of literal inputs through the string helpers and compares the results with exact
 * text. Reading and escaping are tested as a pair: the two local helpers turn heap strings into
 * std::string and free them, and a round-trip test feeds escaped text back to the reader. The
 * remaining tests cover in-place splitting, appending escaped text to an AVBPrint, list matching
 * and ASCII-only comparison.
 */
#include "util/strutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/bprint.h"
#include "util/error.h"
#include "util/mem.h"

namespace {

// Copies the heap string returned by read_token and frees it, so callers can compare by value. A
// null result is reported as a failure and becomes an empty string, which lets the rest of the
// table run.
std::string token(const char **cursor, const char *terminators) {
  char *t = read_token(cursor, terminators);
  EXPECT_NE(t, nullptr);
  std::string s = t ? t : "";
  mem_free(t);
  return s;
}

TEST(ReadToken, Table) {
  struct Case {
    const char *text;
    const char *terminators;
    const char *token;
    const char *rest;
  };
  const Case cases[] = {
      {" a\\:b = 'x y'  :rest", ":=", "a:b", "= 'x y'  :rest"},
      {"  'a b '  ,x", ",", "a b ", ",x"},
      {"plain", ",", "plain", ""},
      {"", ",", "", ""},
      {" \t\r\n", ",", "", ""},
      {"a\\ ", ",", "a ", ""},               // an escaped space survives trimming
      {"x\\", ",", "x\\", ""},               // a trailing backslash is kept as is
      {"'un,terminated", ",", "un,terminated", ""},
      {"it'' s", ",", "it s", ""},           // an empty quote splits nothing
      {"a'\\'b,c", ",", "a\\b", ",c"},       // no escapes inside quotes
      {"a b  c  ,", ",", "a b  c", ","},
      {",x", ",", "", ",x"},
  };
  for (const Case &c : cases) {
    const char *cursor = c.text;
    EXPECT_EQ(token(&cursor, c.terminators), c.token) << c.text;
    // The cursor must stop on the terminator itself, not after it: "plain" leaves "", while ",x"
    // leaves ",x" with an empty token.
    EXPECT_STREQ(cursor, c.rest) << c.text;
  }
  // The documented two-step read: key, then value after the caller skips '='.
  const char *cursor = " a\\:b = 'x y'  :rest";
  EXPECT_EQ(token(&cursor, ":="), "a:b");
  ASSERT_EQ(*cursor, '=');
  ++cursor;
  EXPECT_EQ(token(&cursor, ":="), "x y");
  EXPECT_STREQ(cursor, ":rest");
}

// The text is a writable array because split_token cuts it in place. Leading, doubled and trailing
// delimiters yield no empty tokens, so ",,a,b;;c," gives just a, b and c. Once the text is used up
// save is null, and a further call with null text must return null again.
TEST(SplitToken, WalksAndCuts) {
  char text[] = ",,a,b;;c,";
  char *save = nullptr;
  std::vector<std::string> tokens;
  for (char *t = split_token(text, ",;", &save); t; t = split_token(nullptr, ",;", &save)) tokens.emplace_back(t);
  EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(save, nullptr);
  EXPECT_EQ(split_token(nullptr, ",", &save), nullptr);

  char last[] = "x,y";
  EXPECT_STREQ(split_token(last, ",", &save), "x");
  EXPECT_STREQ(save, "y");
  EXPECT_STREQ(split_token(nullptr, ",", &save), "y");
  EXPECT_EQ(save, nullptr);
}

// Checks that the returned length equals the length of the string produced, then frees it. A null
// output becomes "(null)", so it cannot pass for an empty result.
std::string escaped(const char *text, const char *special, int mode, int flags) {
  char *out = nullptr;
  const int len = escape_text(&out, text, special, mode, flags);
  EXPECT_GE(len, 0);
  std::string s = out ? out : "(null)";
  EXPECT_EQ(static_cast<size_t>(len), s.size());
  mem_free(out);
  return s;
}

TEST(Escape, Modes) {
  struct Case {
    const char *text;
    const char *special;
    int mode;
    int flags;
    const char *out;
  };
  // The " a b " rows differ by flag: without ESCAPE_WHITESPACE only the outer spaces get a
  // backslash, with it the inner one does too. Under ESCAPE_STRICT quotes and backslashes stay as
  // they are and only the special ':' is escaped.
  const Case cases[] = {
      {"a:b", ":", ESCAPE_BACKSLASH, 0, "a\\:b"},
      {" a b ", nullptr, ESCAPE_AUTO, 0, "\\ a b\\ "},
      {" a b ", nullptr, ESCAPE_BACKSLASH, ESCAPE_WHITESPACE, "\\ a\\ b\\ "},
      {"it's \\", nullptr, ESCAPE_BACKSLASH, 0, "it\\'s \\\\"},
      {"it's \\ :", ":", ESCAPE_BACKSLASH, ESCAPE_STRICT, "it's \\ \\:"},
      {" ", nullptr, ESCAPE_BACKSLASH, 0, "\\ "},
      {"\tx\n", nullptr, 99, 0, "\\\tx\\\n"},  // unknown modes escape with backslashes
      {"", ":", ESCAPE_BACKSLASH, 0, ""},
      {"it's", nullptr, ESCAPE_QUOTE, 0, "'it'\\''s'"},
      {"", nullptr, ESCAPE_QUOTE, 0, "''"},
      {"<a href=\"x\">&'</a>", nullptr, ESCAPE_XML, 0, "&lt;a href=\"x\"&gt;&amp;'&lt;/a&gt;"},
      {"'\"", nullptr, ESCAPE_XML, ESCAPE_XML_SINGLE_QUOTES, "&apos;\""},
      {"'\"", nullptr, ESCAPE_XML, ESCAPE_XML_DOUBLE_QUOTES, "'&quot;"},
  };
  for (const Case &c : cases) EXPECT_EQ(escaped(c.text, c.special, c.mode, c.flags), c.out) << c.text;
}

TEST(Escape, RoundTripsThroughReadToken) {
  const char *texts[] = {" lead", "trail ", "a,b", "it's", "back\\slash", "  ", "x ' y"};
  for (const char *text : texts) {
    // The backslash form must be told about ',' because the reader stops there: "a,b" becomes
    // a\,b. The quoted form needs no such list, since terminators inside quotes are plain text.
    const std::string e = escaped(text, ",", ESCAPE_BACKSLASH, 0);
    const std::string q = escaped(text, nullptr, ESCAPE_QUOTE, 0);
    for (const std::string &form : {e, q}) {
      const char *cursor = form.c_str();
      EXPECT_EQ(token(&cursor, ","), text) << form;
      EXPECT_EQ(*cursor, '\0') << form;
    }
  }
}

TEST(Escape, AppendsToBuffer) {
  AVBPrint buf;
  bprint_init(&buf, 0, BPRINT_SIZE_UNLIMITED);
  bprint_append_data(&buf, "k=", 2);
  bprint_escape(&buf, "a=b", "=", ESCAPE_BACKSLASH, 0);
  EXPECT_STREQ(buf.text, "k=a\\=b");
  (void)bprint_finalize(&buf, nullptr);
}

TEST(NameInList, Table) {
  struct Case {
    const char *name;
    const char *list;
    int result;
  };
  // Entries are tried from left to right and the first match decides, so "-ALL,x" rejects x before
  // its own entry is reached. A name must match a whole entry; case is ignored for names, but ALL
  // works only in capitals.
  const Case cases[] = {
      {"mp4", "mov,mp4,m4a", 1}, {"MP4", "mov,mp4,m4a", 1}, {"mp4", "-mp4,ALL", 0}, {"wav", "-mp4,ALL", 1},
      {"mp", "mp4", 0},          {"mp4", "mp", 0},          {"m4a", "mov,mp4,m4a", 1}, {"x", "ALL", 1},
      {"x", "all", 0},           {"x", "ALLX", 0},          {"x", "-ALL,x", 0},        {"x", "-y,z", 0},
      {"a,b", "a,b", 0},         {"", "a,,b", 1},           {"a", "", 0},              {"x", "a,-x,x", 0},
      {nullptr, "a", 0},         {"a", nullptr, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(name_in_list(c.name, c.list), c.result)
        << (c.name ? c.name : "(null)") << " in " << (c.list ? c.list : "(null)");
}

TEST(AsciiCaseCompare, IgnoresOnlyAsciiCase) {
  EXPECT_EQ(ascii_casecmp("Hello", "hELLO"), 0);
  EXPECT_LT(ascii_casecmp("abc", "abd"), 0);
  EXPECT_GT(ascii_casecmp("abc", "ab"), 0);
  EXPECT_LT(ascii_casecmp("", "a"), 0);
  // '_' sits between the upper- and lower-case letters: folding to upper
  // case puts it after every letter.
  EXPECT_GT(ascii_casecmp("_", "a"), 0);
  EXPECT_NE(ascii_casecmp("\xC4", "\xE4"), 0);  // no locale folding of other bytes
  EXPECT_GT(ascii_casecmp("\xE4", "z"), 0);     // bytes compare unsigned
  EXPECT_EQ(ascii_ncasecmp("abcX", "ABCy", 3), 0);
  EXPECT_NE(ascii_ncasecmp("abcX", "ABCy", 4), 0);
  // The comparison ends at the terminator even though the limit of 10 lies beyond both strings.
  EXPECT_EQ(ascii_ncasecmp("ab", "AB", 10), 0);
  EXPECT_EQ(ascii_ncasecmp("x", "y", 0), 0);
}

}  // namespace
