/*
 * Checks the string dictionary by building small ones, then comparing their whole ordered
 * contents, single lookups and return codes. The handle starts null: a successful insertion
 * creates the record, and removing the last entry sets the handle back to null, so null stands for
 * the empty dictionary throughout. Lookups and iteration resume from the entry returned before,
 * which is why tests pass it back in. The allocation limit is global state shared with the code
 * under test, so it is lowered only around the calls meant to fail.
 */
#include "util/dict.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/mem.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Starts the walk with null and passes each entry back to reach the next. Keys and values are
// copied into strings, so a snapshot stays valid after the dictionary changes, and comparing two
// snapshots also compares their order.
Pairs contents(const AVStrDict *d) {
  Pairs out;
  for (const AVStrDictEntry *e = strdict_next(d, nullptr); e; e = strdict_next(d, e)) out.emplace_back(e->key, e->value);
  return out;
}

class DictTest : public ::testing::Test {
 protected:
  // Runs even when a failed ASSERT leaves a test early. Restoring the limit here keeps a test that
  // stopped with it lowered from breaking allocations in later ones.
  void TearDown() override {
    strdict_free(&d);
    mem_set_max_alloc(INT32_MAX);
  }
  // A null value removes the key. ASSERT_EQ returns only from this helper, so the calling test
  // goes on after a failed set.
  void set(const char *k, const char *v, int flags = 0) { ASSERT_EQ(strdict_set(&d, k, v, flags), 0) << k; }
  AVStrDict *d = nullptr;
};

TEST_F(DictTest, EmptyHandleIsEmptyDictionary) {
  EXPECT_EQ(strdict_count(d), 0);
  EXPECT_EQ(strdict_next(d, nullptr), nullptr);
  // An empty prefix matches any key, so null here means there was no entry to try.
  EXPECT_EQ(strdict_get(d, "", nullptr, DICT_PREFIX_MATCH), nullptr);
  strdict_free(&d);
  EXPECT_EQ(d, nullptr);
}

TEST_F(DictTest, KeyCaseAndPrefixMatching) {
  set("Title", "x");
  set("titles", "y");
  // Without flags the comparison ignores case but needs the whole key, so "title" finds "Title".
  const AVStrDictEntry *e = strdict_get(d, "title", nullptr, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->key, "Title");
  EXPECT_EQ(strdict_get(d, "title", nullptr, DICT_CASE_SENSITIVE), nullptr);
  EXPECT_EQ(strdict_get(d, "tit", nullptr, 0), nullptr);
  e = strdict_get(d, "tit", nullptr, DICT_PREFIX_MATCH);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->value, "x");
  // Passing the previous match continues the search behind it, which reaches "titles"; one more
  // call finds nothing and ends the series.
  e = strdict_get(d, "tit", e, DICT_PREFIX_MATCH);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->value, "y");
  EXPECT_EQ(strdict_get(d, "tit", e, DICT_PREFIX_MATCH), nullptr);
  // A null key finds nothing even as a prefix, unlike the empty string.
  EXPECT_EQ(strdict_get(d, nullptr, nullptr, DICT_PREFIX_MATCH), nullptr);
  // The stored key being a prefix of the searched one is no match.
  EXPECT_EQ(strdict_get(d, "titlesX", nullptr, DICT_PREFIX_MATCH), nullptr);
}

TEST_F(DictTest, EmptyPrefixWalksAllEntries) {
  set("a", "1");
  set("b", "2");
  const AVStrDictEntry *e = strdict_get(d, "", nullptr, DICT_PREFIX_MATCH);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->key, "a");
  e = strdict_get(d, "", e, DICT_PREFIX_MATCH);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->key, "b");
  EXPECT_EQ(strdict_get(d, "", e, DICT_PREFIX_MATCH), nullptr);
}

TEST_F(DictTest, ReplaceAndDeleteMoveTheLastEntry) {
  set("a", "1");
  set("b", "2");
  set("c", "3");
  set("A", "4");  // case-insensitive replacement of "a"
  // Replacing removes the old entry first: "c" moves from the end into the slot of "a", giving c,
  // b, and then the new "A" is appended.
  EXPECT_EQ(contents(d), (Pairs{{"c", "3"}, {"b", "2"}, {"A", "4"}}));
  set("c", nullptr);
  // Removing "c" from slot 0 moves the last entry, "A", into its place.
  EXPECT_EQ(contents(d), (Pairs{{"A", "4"}, {"b", "2"}}));
  set("missing", nullptr);
  // Deleting an absent key succeeds and changes nothing.
  EXPECT_EQ(strdict_count(d), 2);
  set("A", nullptr);
  set("b", nullptr);
  EXPECT_EQ(d, nullptr);  // the last removal frees the record
}

TEST_F(DictTest, ExistingKeyFlags) {
  set("k", "a");
  set("k", "b", DICT_APPEND_VALUE);
  set("k", "c", DICT_KEEP_EXISTING);
  // Appending joins "a" and "b"; keeping the existing value then reports success while "c" is
  // dropped.
  EXPECT_EQ(contents(d), (Pairs{{"k", "ab"}}));
  set("K", "z", DICT_MULTI_KEY);
  set("k", "y", DICT_MULTI_KEY);
  // With this flag a set appends an entry even if the key is present, so equal keys can stand side
  // by side.
  EXPECT_EQ(contents(d), (Pairs{{"k", "ab"}, {"K", "z"}, {"k", "y"}}));
  // Case-sensitive lookup replaces only the exact key.
  set("K", "Z", DICT_CASE_SENSITIVE);
  // Only "K" in slot 1 is removed. The last entry, "k"="y", fills the gap and "K"="Z" goes to the
  // end.
  EXPECT_EQ(contents(d), (Pairs{{"k", "ab"}, {"k", "y"}, {"K", "Z"}}));
  // A prefix lookup replaces the first entry that starts with the key.
  set("long_name", "1");
  set("long", "2", DICT_PREFIX_MATCH | DICT_CASE_SENSITIVE);
  EXPECT_STREQ(strdict_get(d, "long", nullptr, DICT_CASE_SENSITIVE)->value, "2");
  // The replaced entry does not keep its key: "long_name" is gone and the value now sits under
  // "long".
  EXPECT_EQ(strdict_get(d, "long_name", nullptr, 0), nullptr);
}

TEST_F(DictTest, TakenStringsAreOwnedAlsoOnFailure) {
  // Run under a leak checker these show the handed-over strings are freed.
  ASSERT_EQ(strdict_set(&d, mem_strdup("key"), mem_strdup("value"), DICT_TAKE_KEY | DICT_TAKE_VALUE), 0);
  EXPECT_EQ(contents(d), (Pairs{{"key", "value"}}));
  // The call fails for lack of a key, yet the value already belongs to the dictionary code and
  // must be freed there.
  EXPECT_EQ(strdict_set(&d, nullptr, mem_strdup("v"), DICT_TAKE_VALUE), AVERR_INVAL);
  // Nothing is stored, but both strings were handed over and have to be freed despite the return
  // value 0.
  EXPECT_EQ(strdict_set(&d, mem_strdup("key"), mem_strdup("new"), DICT_TAKE_KEY | DICT_TAKE_VALUE | DICT_KEEP_EXISTING),
            0);
  ASSERT_EQ(strdict_set(&d, mem_strdup("key"), mem_strdup("+"), DICT_TAKE_KEY | DICT_TAKE_VALUE | DICT_APPEND_VALUE),
            0);
  EXPECT_EQ(contents(d), (Pairs{{"key", "value+"}}));
  // A taken key with a null value deletes the entry, and as it was the only one the handle becomes
  // null.
  EXPECT_EQ(strdict_set(&d, mem_strdup("key"), nullptr, DICT_TAKE_KEY), 0);
  EXPECT_EQ(d, nullptr);
}

TEST_F(DictTest, FailedAllocationLeavesDictionaryIntact) {
  set("a", "0123456789");
  set("b", "2");
  set("c", "3");
  set("d", "4");
  const Pairs before = contents(d);
  mem_set_max_alloc(0);
  EXPECT_EQ(strdict_set(&d, "e", "5", 0), AVERR_NOMEM);  // the value copy
  // Small strings still fit; the grown entry array and the joined value do not.
  mem_set_max_alloc(16);
  EXPECT_EQ(strdict_set(&d, "e", "5", 0), AVERR_NOMEM);
  // The joined value has 20 characters plus the terminator, so 21 bytes exceed the limit of 16.
  EXPECT_EQ(strdict_set(&d, "a", "0123456789", DICT_APPEND_VALUE), AVERR_NOMEM);
  // Both copies fit the limit, so the failure comes after ownership has passed to the call.
  EXPECT_EQ(strdict_set(&d, mem_strdup("e"), mem_strdup("5"), DICT_TAKE_KEY | DICT_TAKE_VALUE), AVERR_NOMEM);
  mem_set_max_alloc(INT32_MAX);
  EXPECT_EQ(contents(d), before);

  AVStrDict *fresh = nullptr;
  mem_set_max_alloc(0);
  // A failed first insertion must leave the handle null, not pointing to an empty record.
  EXPECT_EQ(strdict_set(&fresh, "a", "1", 0), AVERR_NOMEM);
  mem_set_max_alloc(INT32_MAX);
  EXPECT_EQ(fresh, nullptr);
}

TEST_F(DictTest, SetIntAndTime) {
  // The magnitude of INT64_MIN does not fit in int64_t, so formatting by negating first would
  // overflow.
  ASSERT_EQ(strdict_set_int(&d, "min", INT64_MIN, 0), 0);
  ASSERT_EQ(strdict_set_int(&d, "n", 42, DICT_TAKE_VALUE), 0);
  ASSERT_EQ(strdict_set_time(&d, "t0", 0), 0);
  // Times are in microseconds: this is 1700000000 seconds and a fraction of 123456.
  ASSERT_EQ(strdict_set_time(&d, "t1", INT64_C(1700000000123456)), 0);
  // Before the epoch the fraction still counts forward from the second.
  ASSERT_EQ(strdict_set_time(&d, "t2", -500000), 0);
  EXPECT_EQ(contents(d), (Pairs{{"min", "-9223372036854775808"},
                                {"n", "42"},
                                {"t0", "1970-01-01T00:00:00.000000Z"},
                                {"t1", "2023-11-14T22:13:20.123456Z"},
                                {"t2", "1969-12-31T23:59:59.500000Z"}}));
}

TEST_F(DictTest, Parse) {
  struct Case {
    const char *text;
    int ret;
    Pairs result;
  };
  const Case cases[] = {
      {"a=1:b=2", 0, {{"a", "1"}, {"b", "2"}}},
      {"a=1:b=2:", 0, {{"a", "1"}, {"b", "2"}}},
      {" title = 'a: b' : x=\\:y", 0, {{"title", "a: b"}, {"x", ":y"}}},
      {"a=:b=2", AVERR_INVAL, {}},
      {"a=1:b", AVERR_INVAL, {{"a", "1"}}},
      {"a=1:=2", AVERR_INVAL, {{"a", "1"}}},
      {"=1", AVERR_INVAL, {}},
      {"", 0, {}},
  };
  // The handle is shared, so it is freed after each case. Pairs parsed before an error stay
  // stored: "a=1:b" fails but leaves a=1. One trailing pair separator is accepted, while an empty
  // key or value is not. Whitespace around tokens is trimmed; quotes and backslashes protect
  // separators.
  for (const Case &c : cases) {
    EXPECT_EQ(strdict_parse(&d, c.text, "=", ":", 0), c.ret) << c.text;
    EXPECT_EQ(contents(d), c.result) << c.text;
    strdict_free(&d);
  }
  EXPECT_EQ(strdict_parse(&d, nullptr, "=", ":", 0), 0);
  EXPECT_EQ(d, nullptr);
  // Several separators; taking over caller strings is never implied.
  ASSERT_EQ(strdict_parse(&d, "a=1,b:2;c=3", "=:", ",;", DICT_TAKE_KEY | DICT_TAKE_VALUE), 0);
  // Any character of a separator string separates. The take flags must not reach the literal text
  // or the parsed tokens, as the caller handed over nothing.
  EXPECT_EQ(contents(d), (Pairs{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  ASSERT_EQ(strdict_parse(&d, "A=9", "=", ":", DICT_KEEP_EXISTING), 0);
  EXPECT_STREQ(strdict_get(d, "a", nullptr, 0)->value, "1");
}

TEST_F(DictTest, CopyKeepsOrderAndFlags) {
  set("a", "1");
  set("b", "2");
  AVStrDict *dst = nullptr;
  ASSERT_EQ(strdict_set(&dst, "b", "old", 0), 0);
  ASSERT_EQ(strdict_copy(&dst, d, DICT_KEEP_EXISTING), 0);
  // "b" is already there and keeps "old"; "a" is new and goes behind it. A null source then copies
  // nothing.
  EXPECT_EQ(contents(dst), (Pairs{{"b", "old"}, {"a", "1"}}));
  ASSERT_EQ(strdict_copy(&dst, nullptr, 0), 0);
  EXPECT_EQ(strdict_count(dst), 2);
  strdict_free(&dst);
  EXPECT_EQ(dst, nullptr);
}

TEST_F(DictTest, SerializeEscapesAndRoundTrips) {
  char *text = nullptr;
  // An empty dictionary still yields an allocated empty string that the caller frees.
  ASSERT_EQ(strdict_serialize(d, &text, '=', ':'), 0);
  EXPECT_STREQ(text, "");
  mem_free(text);

  set("a", "x:y");
  set("b", " z");
  set("c=d", "back\\slash 'q' end ");
  ASSERT_EQ(strdict_serialize(d, &text, '=', ':'), 0);
  // Separators, backslashes and quotes are escaped, and so are spaces at either end of a token,
  // because parsing would trim them. Inner spaces stay plain.
  EXPECT_STREQ(text, "a=x\\:y:b=\\ z:c\\=d=back\\\\slash \\'q\\' end\\ ");
  AVStrDict *back = nullptr;
  ASSERT_EQ(strdict_parse(&back, text, "=", ":", 0), 0);
  EXPECT_EQ(contents(back), contents(d));
  strdict_free(&back);
  mem_free(text);

  const struct {
    char kv, pair;
  } bad[] = {{'=', '='}, {'\0', ':'}, {'=', '\0'}, {'\\', ':'}, {'=', '\\'}};
  // The two separators must differ, and neither may be the terminator or the backslash used for
  // escaping.
  for (const auto &b : bad) EXPECT_EQ(strdict_serialize(d, &text, b.kv, b.pair), AVERR_INVAL) << b.kv << b.pair;
  EXPECT_EQ(strdict_serialize(d, nullptr, '=', ':'), AVERR_INVAL);
}

}  // namespace
