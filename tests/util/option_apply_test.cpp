// Bulk setting (dictionaries, pairs, shorthand strings), child contexts and
// serialisation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "util/error.h"
#include "util/option_fixture.h"

namespace {

// A filter-like context with two positional options.
struct Sized {
  // The class pointer comes first because option calls receive only an untyped context address and
  // find the option table through it.
  const AVClass *cls;
  int32_t w;
  int32_t h;
  char *label;
};

// Both sizes default to 1, so a 1 in the expectations below means "not set by the string". The row
// with a null name ends the table.
const AVOption SIZED_OPTIONS[] = {
    {"w", "width", offsetof(Sized, w), OPT_INT, {.i64 = 1}, 0, 10000, OPTF_FILTERING, nullptr},
    {"h", "height", offsetof(Sized, h), OPT_INT, {.i64 = 1}, 0, 10000, OPTF_FILTERING, nullptr},
    {"label", "a label", offsetof(Sized, label), OPT_STRING, {.str = nullptr}, 0, 0, OPTF_FILTERING, nullptr},
    {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};
const AVClass SIZED_CLASS = {
    .name = "sized",
    .item_name_fn = default_item_name,
    .options = SIZED_OPTIONS,
    .category = CAT_FILTER,
};

struct SizedCtx {
  Sized c{};
  SizedCtx() {
    // The class must be in place before the defaults are applied, since the table is reached
    // through it.
    c.cls = &SIZED_CLASS;
    option_set_defaults(&c);
  }
  // Releases the label string that an option call may have allocated.
  ~SizedCtx() { option_free_all(&c); }
};

// Names given in turn to values without a key: the first bare value goes to w, the second to h.
// The null ends the list.
const char *const WH[] = {"w", "h", nullptr};

TEST(OptionApplyString, ShorthandAndExplicitKeys) {
  // result is the number of options set, or an error code; w and h are the fields after the call,
  // errors included. In "w=640:480" the explicit key ends the shorthand, so 480 has no name
  // although 640 is already stored. In "1:2:3" the two names are used up before the 3. In "7:h=8"
  // a bare value may still come before a named one.
  const struct {
    const char *text;
    int result;
    int w, h;
    const char *message;
  } cases[] = {
      {"640:480", 2, 640, 480, nullptr},
      {"640", 1, 640, 1, nullptr},
      {"h=5:w=6", 2, 6, 5, nullptr},
      {"7:h=8", 2, 7, 8, nullptr},
      {" 640 : 480 ", 2, 640, 480, nullptr},
      {"", 0, 1, 1, nullptr},
      {"w=640:480", AVERR_INVAL, 640, 1, "No option name near '480'\n"},
      {"1:2:3", AVERR_INVAL, 1, 2, "No option name near '3'\n"},
      {"zz=1", AVERR_OPTION_NOT_FOUND, 1, 1, "Option 'zz' not found\n"},
      {"w=99999", AVERR_RANGE, 1, 1, "Value 99999.000000 for parameter 'w' out of range [0 - 10000]\n"},
  };
  for (const auto &tc : cases) {
    // A new context for each case, so values from one string can't hide a missing assignment in
    // the next.
    SizedCtx s;
    LogCapture log;
    EXPECT_EQ(option_apply_string(&s.c, tc.text, WH, "=", ":"), tc.result) << tc.text;
    EXPECT_EQ(s.c.w, tc.w) << tc.text;
    EXPECT_EQ(s.c.h, tc.h) << tc.text;
    if (tc.message) {
      EXPECT_TRUE(log.has(tc.message, LOG_ERROR)) << tc.text << ": " << log.all();
    }
  }
  SizedCtx s;
  // The text is label=a\:b. The backslash keeps the colon from ending the value and is removed
  // before the string is stored.
  EXPECT_EQ(option_apply_string(&s.c, "label=a\\:b", WH, "=", ":"), 1);
  EXPECT_STREQ(s.c.label, "a:b");
  EXPECT_EQ(option_apply_string(&s.c, "5", nullptr, "=", ":"), AVERR_INVAL) << "no shorthand: keys required";
  EXPECT_EQ(option_apply_string(&s.c, nullptr, WH, "=", ":"), 0);
}

TEST(OptionSplitPair, KeysValuesAndCursor) {
  // Covers spaces before the key and around the separator, a key with a dot and a dash, and a
  // quoted value holding the pair separator. The cursor stops on the colon after the value and
  // does not step over it, so a caller looping over pairs has to skip it.
  const char *text = "  key.name-1 = 'quoted : value' :rest";
  char *key = nullptr, *value = nullptr;
  ASSERT_EQ(option_split_pair(&text, "=", ":", false, &key, &value), 0);
  EXPECT_STREQ(key, "key.name-1");
  EXPECT_STREQ(value, "quoted : value");
  EXPECT_STREQ(text, ":rest");
  mem_free(key);
  mem_free(value);

  text = "640:480";
  // With true a missing key is allowed: 640 comes back as the value, and the null key tells the
  // caller to supply a name.
  ASSERT_EQ(option_split_pair(&text, "=", ":", true, &key, &value), 0);
  EXPECT_EQ(key, nullptr);
  EXPECT_STREQ(value, "640");
  EXPECT_STREQ(text, ":480");
  mem_free(value);

  text = "640:480";
  // Clears the pointer freed above, and lets the last check show that a failed split hands out no
  // key.
  key = value = nullptr;
  EXPECT_EQ(option_split_pair(&text, "=", ":", false, &key, &value), AVERR_INVAL);
  EXPECT_STREQ(text, "640:480") << "the cursor stays on failure";
  EXPECT_EQ(key, nullptr);
}

TEST(OptionApplyPairs, CountsAndErrors) {
  AllTypesCtx t;
  LogCapture log;
  // The return value counts the pairs that were set, here x and str.
  EXPECT_EQ(option_apply_pairs(t.ptr(), "x=5:str=hi there", "=", ":"), 2);
  EXPECT_EQ(t.c.x, 5);
  EXPECT_STREQ(t.c.str, "hi there");
  EXPECT_TRUE(log.has("Setting entry with key 'x' to value '5'\n", LOG_DEBUG));
  EXPECT_EQ(option_apply_pairs(t.ptr(), "x", "=", ":"), AVERR_INVAL);
  EXPECT_TRUE(log.has("Missing key or no key/value separator found after key 'x'\n", LOG_ERROR));
  // An empty key is refused with the same message as a missing separator, only with nothing
  // between the quotes.
  EXPECT_EQ(option_apply_pairs(t.ptr(), "=4", "=", ":"), AVERR_INVAL);
  EXPECT_TRUE(log.has("Missing key or no key/value separator found after key ''\n", LOG_ERROR));
  // Pairs are applied one by one from the left: x becomes 6, nope fails, and x=7 is never reached.
  // There is no rollback.
  EXPECT_EQ(option_apply_pairs(t.ptr(), "x=6:nope=1:x=7", "=", ":"), AVERR_OPTION_NOT_FOUND);
  EXPECT_TRUE(log.has("Key 'nope' not found.\n", LOG_ERROR));
  EXPECT_EQ(t.c.x, 6) << "pairs before the error stay set";
  EXPECT_EQ(option_apply_pairs(t.ptr(), "", "=", ":"), 0);
  EXPECT_EQ(option_apply_pairs(t.ptr(), nullptr, "=", ":"), 0);
}

TEST(OptionApplyDict, LeavesUnknownEntries) {
  AllTypesCtx t;
  AVStrDict *d = nullptr;
  ASSERT_EQ(strdict_set(&d, "x", "1", 0), 0);
  ASSERT_EQ(strdict_set(&d, "unknown", "2", 0), 0);
  ASSERT_EQ(strdict_set(&d, "str", "s", 0), 0);
  // On success the dictionary behind d is replaced by one holding just the entries that matched no
  // option, which is how a caller finds leftovers. The call still returns 0 for them.
  EXPECT_EQ(option_apply_dict(t.ptr(), &d, 0), 0);
  EXPECT_EQ(t.c.x, 1);
  EXPECT_STREQ(t.c.str, "s");
  ASSERT_EQ(strdict_count(d), 1);
  const AVStrDictEntry *e = strdict_next(d, nullptr);
  EXPECT_STREQ(e->key, "unknown");
  EXPECT_STREQ(e->value, "2");
  strdict_free(&d);

  ASSERT_EQ(strdict_set(&d, "x", "2", 0), 0);
  EXPECT_EQ(option_apply_dict(t.ptr(), &d, 0), 0);
  // With nothing left over the pointer becomes null instead of pointing to an empty dictionary, so
  // there is nothing to free here.
  EXPECT_EQ(d, nullptr) << "all entries used";

  LogCapture log;
  ASSERT_EQ(strdict_set(&d, "other", "1", 0), 0);
  ASSERT_EQ(strdict_set(&d, "x", "99", 0), 0);
  // x accepts 0 to 10, so 99 fails. The unknown entry before it is no error in itself.
  EXPECT_EQ(option_apply_dict(t.ptr(), &d, 0), AVERR_RANGE);
  EXPECT_TRUE(log.has("Error setting option x to value 99.\n", LOG_ERROR)) << log.all();
  EXPECT_EQ(strdict_count(d), 2) << "the caller's dictionary is left as it was";
  strdict_free(&d);
}

// A parent with one child context, both holding an option "x".
struct Child {
  const AVClass *cls;
  int32_t x;
  // Exposed under the option name "only_child"; no child option is called "mode".
  int32_t mode;
};

struct Parent {
  const AVClass *cls;
  int32_t x;
  int32_t mode;
  // Points to a Child that the test keeps on its stack; the parent does not own it.
  Child *child;
};

// The help texts of the two "x" options differ so that a test can tell which one was found. "slow"
// belongs to the unit "mode", which no option in this table uses; it is there for the parent's
// option of that unit.
const AVOption CHILD_OPTIONS[] = {
    {"x", "child x", offsetof(Child, x), OPT_INT, {.i64 = 0}, 0, 100, 0, nullptr},
    {"slow", "a child constant", 0, OPT_CONST, {.i64 = 7}, 0, 0, 0, "mode"},
    {"only_child", "", offsetof(Child, mode), OPT_INT, {.i64 = 0}, 0, 100, 0, nullptr},
    {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};
const AVClass CHILD_CLASS = {.name = "child", .item_name_fn = default_item_name, .options = CHILD_OPTIONS};

// A null prev asks for the first child. Any other value means the one child was already returned,
// so the walk ends.
void *parent_child_next(void *ctx, void *prev) {
  Parent *p = static_cast<Parent *>(ctx);
  return prev ? nullptr : p->child;
}

// Same walk over classes, without an object. The caller starts with a null *iter; the class
// address is stored there merely as a non-null mark that the first step is done.
const AVClass *parent_child_class(void **iter) {
  if (*iter) return nullptr;
  *iter = const_cast<AVClass *>(&CHILD_CLASS);
  return &CHILD_CLASS;
}

// OPTF_CHILD_CONSTS on "mode" lets its named values come from child tables as well. Its range of 0
// to 100 admits both 3 and 7.
const AVOption PARENT_OPTIONS[] = {
    {"x", "parent x", offsetof(Parent, x), OPT_INT, {.i64 = 0}, 0, 100, 0, nullptr},
    {"mode", "", offsetof(Parent, mode), OPT_INT, {.i64 = 0}, 0, 100, OPTF_CHILD_CONSTS, "mode"},
    {"fast", "a parent constant", 0, OPT_CONST, {.i64 = 3}, 0, 0, 0, "mode"},
    {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};
const AVClass PARENT_CLASS = {
    .name = "parent",
    .item_name_fn = default_item_name,
    .options = PARENT_OPTIONS,
    .child_next_fn = parent_child_next,
    .child_class_fn = parent_child_class,
};

TEST(OptionChildren, SearchChildrenFirst) {
  Child child = {&CHILD_CLASS, 0, 0};
  Parent parent = {&PARENT_CLASS, 0, 0, &child};
  void *target = nullptr;
  // Both contexts have an "x"; with SEARCH_CHILDREN the child's wins over the parent's own, and
  // target reports which object holds the field.
  const AVOption *o = option_find(&parent, "x", nullptr, 0, SEARCH_CHILDREN, &target);
  ASSERT_NE(o, nullptr);
  EXPECT_STREQ(o->help, "child x");
  EXPECT_EQ(target, &child);
  o = option_find(&parent, "x", nullptr, 0, 0, &target);
  EXPECT_STREQ(o->help, "parent x");
  EXPECT_EQ(target, &parent);

  EXPECT_EQ(option_set(&parent, "x", "5", SEARCH_CHILDREN), 0);
  EXPECT_EQ(child.x, 5);
  EXPECT_EQ(parent.x, 0);
  // With flags 0 only the parent's table is searched. option_apply_pairs takes no flags and finds
  // the same name in the child.
  EXPECT_EQ(option_set(&parent, "only_child", "4", 0), AVERR_OPTION_NOT_FOUND);
  EXPECT_EQ(option_apply_pairs(&parent, "only_child=4", "=", ":"), 1) << "pairs search children";
  EXPECT_EQ(child.mode, 4);

  // A class-only search needs no real context: the address of a class pointer looks like the start
  // of one. No object exists to hold the field, so target must come back null, and it is made
  // non-null first to show that it is written.
  const AVClass *holder = &PARENT_CLASS;
  target = &parent;
  o = option_find(&holder, "only_child", nullptr, 0, SEARCH_CHILDREN | SEARCH_CLASS_ONLY, &target);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(target, nullptr);

  EXPECT_EQ(context_child_next(&parent, nullptr), &child);
  EXPECT_EQ(context_child_next(&parent, &child), nullptr);
  EXPECT_EQ(context_child_next(&child, nullptr), nullptr);
  void *iter = nullptr;
  EXPECT_EQ(class_child_next(&PARENT_CLASS, &iter), &CHILD_CLASS);
  EXPECT_EQ(class_child_next(&PARENT_CLASS, &iter), nullptr);
}

TEST(OptionChildren, ChildConstants) {
  Child child = {&CHILD_CLASS, 0, 0};
  Parent parent = {&PARENT_CLASS, 0, 0, &child};
  // "fast" is found in the parent's own table and stores 3; "slow" exists only in the child's
  // table and stores 7 in the parent's field, leaving the child alone.
  EXPECT_EQ(option_set(&parent, "mode", "fast", 0), 0);
  EXPECT_EQ(parent.mode, 3);
  EXPECT_EQ(option_set(&parent, "mode", "slow", 0), 0) << "constants of the unit in a child";
  EXPECT_EQ(parent.mode, 7);
}

TEST(OptionSerialize, RoundTrip) {
  AllTypesCtx a;
  // Sets 19 options, nearly one of each type, to values other than their defaults. "dict=k=v"
  // splits at the first equals sign, so the value is k=v. The escaped colon in dur gives 1:30, and
  // str is stored as a:b=c\d 'q'.
  ASSERT_EQ(option_apply_pairs(a.ptr(),
                               "flags=a+b:x=7:big=-5:dbl=2.5:flt=0.75:str=a\\:b=c\\\\d \\'q\\':ratio=4/3:bin=00ff:"
                               "dict=k=v:ubig=99:size=64x32:pix=rgb24:sfmt=s32:rate=24000/1001:dur=1\\:30:"
                               "color=green@0.5:mask=5.1:bool=false:layout=FL+FR@x",
                               "=", ":"),
            19);
  char *text = nullptr;
  ASSERT_EQ(option_serialize(a.ptr(), 0, 0, &text, '=', ':'), 0);
  ASSERT_NE(text, nullptr);
  // The writer escapes both separators, the backslash and the quotes. The equals sign inside the
  // value was bare in the input but comes out escaped.
  EXPECT_NE(strstr(text, ":str=a\\:b\\=c\\\\d \\'q\\':"), nullptr) << text;

  // The text is dictionary syntax; the read-only row is dropped before
  // applying it.
  AVStrDict *d = nullptr;
  ASSERT_EQ(strdict_parse(&d, text, "=", ":", 0), 0) << text;
  // A null value removes the key.
  ASSERT_EQ(strdict_set(&d, "ro", nullptr, 0), 0);
  AllTypesCtx b;
  EXPECT_EQ(option_apply_dict(b.ptr(), &d, 0), 0) << text;
  EXPECT_EQ(d, nullptr);
  for (const AVOption *o = option_next(a.ptr(), nullptr); o; o = option_next(a.ptr(), o)) {
    // Constants have no field, and offset 0 marks a row without one, such as "nofield"; neither
    // has a value to compare.
    if (o->type == OPT_CONST || o->offset <= 0 || (o->flags & OPTF_READONLY)) continue;
    EXPECT_EQ(get_text(b.ptr(), o->name), get_text(a.ptr(), o->name)) << o->name;
  }
  mem_free(text);
}

TEST(OptionSerialize, UnsetValuesAreLeftOut) {
  // "0x0", "0/0" and "0 channels" would not parse back.
  AllTypes c{};
  // Only the class is set. AllTypesCtx is avoided because its constructor would apply the defaults
  // and fill the very fields that must stay zero here.
  c.cls = &ALL_TYPES_CLASS;
  char *text = nullptr;
  ASSERT_EQ(option_serialize(&c, 0, 0, &text, '=', ':'), 0);
  EXPECT_EQ(strstr(text, "size="), nullptr) << text;
  EXPECT_EQ(strstr(text, "rate="), nullptr) << text;
  EXPECT_EQ(strstr(text, "layout="), nullptr) << text;
  EXPECT_EQ(strstr(text, "ratio="), nullptr) << text;
  EXPECT_EQ(strstr(text, "mask="), nullptr) << text;
  EXPECT_EQ(strstr(text, "str="), nullptr) << text;
  AVStrDict *d = nullptr;
  ASSERT_EQ(strdict_parse(&d, text, "=", ":", 0), 0) << text;
  ASSERT_EQ(strdict_set(&d, "ro", nullptr, 0), 0);
  AllTypesCtx other;
  // Everything that was written must be accepted again by a second context, which shows that the
  // left-out values were the only ones unable to make the trip.
  EXPECT_EQ(option_apply_dict(other.ptr(), &d, 0), 0) << text;
  strdict_free(&d);
  mem_free(text);
  // Reading a single option still gives text for an unset value; leaving it out is a rule of the
  // serialiser alone.
  EXPECT_EQ(get_text(&c, "size"), "0x0");
  EXPECT_EQ(get_text(&c, "rate"), "0/0");
  EXPECT_EQ(get_text(&c, "layout"), "0 channels");
  EXPECT_EQ(get_text(&c, "ratio"), "0/0");
  EXPECT_EQ(get_text(&c, "mask"), "0x0");
}

TEST(OptionSerialize, SkipDefaultsFlagsAndSeparators) {
  AllTypesCtx t;
  ASSERT_EQ(option_set(t.ptr(), "x", "8", 0), 0);
  ASSERT_EQ(option_set(t.ptr(), "str", "a b", 0), 0);
  char *text = nullptr;
  ASSERT_EQ(option_serialize(t.ptr(), 0, SERIALIZE_SKIP_DEFAULTS, &text, '=', ','), 0);
  // x and str differ from their defaults of 3 and "hello". The defaults skip "ro", so its field is
  // still 0 while the table says 9, and it counts as changed. The order is that of the table.
  EXPECT_STREQ(text, "x=8,str=a b,ro=0") << "a read-only row is never written by the defaults";
  mem_free(text);

  // With SERIALIZE_FLAGS_EXACT a row's flags must equal the given set, which only "dep" does.
  // Without it, as in the next call, "ro" matches on the read-only bit although it also has
  // OPTF_ENCODING.
  ASSERT_EQ(option_serialize(t.ptr(), OPTF_ENCODING | OPTF_DEPRECATED, SERIALIZE_FLAGS_EXACT, &text, '=', ':'), 0);
  EXPECT_STREQ(text, "dep=0");
  mem_free(text);
  ASSERT_EQ(option_serialize(t.ptr(), OPTF_READONLY, 0, &text, '=', ':'), 0);
  EXPECT_STREQ(text, "ro=0");
  mem_free(text);

  LogCapture log;
  // Refused are two equal separators, a NUL, and the backslash, which is needed as the escape
  // character. The output pointer stays null in each case.
  for (auto seps : {std::pair<char, char>{'=', '='}, {'\0', ':'}, {'=', '\\'}}) {
    text = nullptr;
    EXPECT_EQ(option_serialize(t.ptr(), 0, 0, &text, seps.first, seps.second), AVERR_INVAL);
    EXPECT_EQ(text, nullptr);
  }
  EXPECT_TRUE(log.has("Invalid separator(s) found.\n", LOG_ERROR)) << log.all();
}

}  // namespace
