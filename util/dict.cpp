/*
 * Keeps string pairs in one growable array, where a removal moves the last entry into the hole. A
 * null handle stands for the empty dictionary: strdict_set allocates the structure when needed and
 * destroys it when the last pair goes. The other writers all run through strdict_set, which also
 * settles who frees the strings. A write may reallocate or reorder the array, so entry pointers
 * and running iterations do not survive it.
 */
#include "util/dict.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "util/bprint.h"
#include "util/error.h"
#include "util/mem.h"
#include "util/strutil.h"

struct AVStrDict {
  int32_t count;
  int32_t capacity;  // slots allocated in entries (>= count)
  AVStrDictEntry *entries;
};

namespace {

// The loops run over the searched key only; a shorter stored key stops them, because its
// terminator differs from the searched character. Searching "ti" in "title" ends with stored[i]
// being 't', which passes only with DICT_PREFIX_MATCH.
bool key_matches(const char *searched, const char *stored, int flags) noexcept {
  size_t i = 0;
  if (flags & DICT_CASE_SENSITIVE) {
    for (; searched[i]; ++i)
      if (searched[i] != stored[i]) return false;
  } else {
    for (; searched[i]; ++i)
      if (ascii_to_upper(searched[i]) != ascii_to_upper(stored[i])) return false;
  }
  return !stored[i] || (flags & DICT_PREFIX_MATCH);
}

void dict_destroy(AVStrDict **handle) noexcept {
  AVStrDict *dict = *handle;
  if (!dict) return;
  for (int32_t i = dict->count - 1; i >= 0; --i) {
    mem_free(dict->entries[i].key);
    mem_free(dict->entries[i].value);
  }
  mem_free(dict->entries);
  mem_free(dict);
  *handle = nullptr;
}

// Makes room for one more entry; the dictionary is unchanged on failure.
bool dict_reserve_one(AVStrDict *dict) noexcept {
  if (dict->count < dict->capacity) return true;
  // Doubling a larger capacity could overflow int32_t. Capacities run 0, 4, 8, 16 and so on.
  if (dict->capacity >= INT32_MAX / 2) return false;
  const int32_t capacity = dict->capacity ? dict->capacity * 2 : 4;
  auto *entries = static_cast<AVStrDictEntry *>(
      mem_realloc_array(dict->entries, static_cast<size_t>(capacity), sizeof(AVStrDictEntry)));
  if (!entries) return false;
  dict->entries = entries;
  dict->capacity = capacity;
  return true;
}

}  // namespace

const AVStrDictEntry *strdict_get(const AVStrDict *dict, const char *key, const AVStrDictEntry *prev,
                                  int flags) noexcept {
  if (!dict || !key) return nullptr;
  int32_t start = 0;
  if (prev) {
    const std::ptrdiff_t index = prev - dict->entries;
    if (index < 0 || index >= dict->count) return nullptr;
    start = static_cast<int32_t>(index) + 1;
  }
  for (int32_t i = start; i < dict->count; ++i)
    if (key_matches(key, dict->entries[i].key, flags)) return &dict->entries[i];
  return nullptr;
}

const AVStrDictEntry *strdict_next(const AVStrDict *dict, const AVStrDictEntry *prev) noexcept {
  if (!dict || dict->count <= 0) return nullptr;
  if (!prev) return &dict->entries[0];
  const std::ptrdiff_t index = prev - dict->entries;
  if (index < 0 || index + 1 >= dict->count) return nullptr;
  return &dict->entries[index + 1];
}

int strdict_count(const AVStrDict *dict) noexcept { return dict ? dict->count : 0; }

// Works in three stages: take or copy the strings, drop an existing entry with the same key, then
// append the new pair. Strings without a take flag are copied before the old entry is freed, so
// they may point into the dictionary itself. Deleting a missing key succeeds and changes nothing.
int strdict_set(AVStrDict **handle, const char *key, const char *value, int flags) noexcept {
  // Strings handed over are ours from here on: freed on every failure path.
  char *own_key = (flags & DICT_TAKE_KEY) ? const_cast<char *>(key) : nullptr;
  char *own_value = nullptr;
  auto fail = [&](int err) noexcept {
    mem_free(own_key);
    mem_free(own_value);
    // A dictionary allocated during this call has no entries yet and must not stay behind as a
    // non-null empty one.
    if (*handle && (*handle)->count == 0) dict_destroy(handle);
    return err;
  };

  if (value) {
    own_value = (flags & DICT_TAKE_VALUE) ? const_cast<char *>(value) : mem_strdup(value);
    if (!own_value) return fail(AVERR_NOMEM);
  }
  if (!key) return fail(AVERR_INVAL);

  AVStrDict *dict = *handle;
  int32_t found = -1;
  if (!(flags & DICT_MULTI_KEY)) {
    const AVStrDictEntry *e = strdict_get(dict, key, nullptr, flags);
    if (e) found = static_cast<int32_t>(e - dict->entries);
  }

  if (!own_key) {
    own_key = mem_strdup(key);
    if (!own_key) return fail(AVERR_NOMEM);
  }
  if (!dict) {
    dict = static_cast<AVStrDict *>(mem_alloc_zeroed(sizeof(AVStrDict)));
    if (!dict) return fail(AVERR_NOMEM);
    *handle = dict;
  }

  if (found >= 0) {
    AVStrDictEntry &entry = dict->entries[found];
    // This also covers deletion: with a null value the existing entry stays.
    if (flags & DICT_KEEP_EXISTING) {
      mem_free(own_key);
      mem_free(own_value);
      return 0;
    }
    if (own_value && (flags & DICT_APPEND_VALUE)) {
      const size_t old_len = strlen(entry.value);
      const size_t add_len = strlen(own_value);
      if (old_len >= SIZE_MAX - add_len) return fail(AVERR_NOMEM);
      // "ab" with "cd" appended needs 2 + 2 + 1 bytes. The joined block then belongs to own_value,
      // so entry.value must not be freed as in the other branch.
      auto *joined = static_cast<char *>(mem_realloc(entry.value, old_len + add_len + 1));
      if (!joined) return fail(AVERR_NOMEM);
      memcpy(joined + old_len, own_value, add_len + 1);
      mem_free(own_value);
      own_value = joined;
    } else {
      mem_free(entry.value);
    }
    mem_free(entry.key);
    // The last entry fills the hole: removing slot 0 of A B C leaves C B. If the hole is the last
    // slot, it is copied onto itself and dropped by the lower count.
    dict->entries[found] = dict->entries[--dict->count];
  } else if (own_value) {
    if (!dict_reserve_one(dict)) return fail(AVERR_NOMEM);
  }

  if (own_value) {
    // A replacement freed a slot above, so there is room.
    dict->entries[dict->count++] = AVStrDictEntry{own_key, own_value};
    return 0;
  }
  mem_free(own_key);
  if (dict->count == 0) dict_destroy(handle);
  return 0;
}

int strdict_set_int(AVStrDict **handle, const char *key, int64_t value, int flags) noexcept {
  // The longest text, INT64_MIN, takes 20 characters plus the terminator.
  char text[22];
  snprintf(text, sizeof(text), "%" PRId64, value);
  return strdict_set(handle, key, text, flags & ~DICT_TAKE_VALUE);
}

int strdict_set_time(AVStrDict **handle, const char *key, int64_t microseconds) noexcept {
  // Floor division keeps the fraction in 0..999999 for times before 1970.
  int64_t seconds = microseconds / 1000000;
  int64_t micro = microseconds % 1000000;
  // A value of -1 gives seconds 0 and micro -1, corrected to -1 and 999999:
  // 1969-12-31T23:59:59.999999Z.
  if (micro < 0) {
    micro += 1000000;
    seconds -= 1;
  }
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (!gmtime_r(&t, &tm)) return AVERR_EXTERNAL;
  char text[32];
  const size_t len = strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!len) return AVERR_EXTERNAL;
  char full[48];
  snprintf(full, sizeof(full), "%s.%06dZ", text, static_cast<int>(micro));
  return strdict_set(handle, key, full, 0);
}

int strdict_parse(AVStrDict **handle, const char *text, const char *key_val_seps, const char *pair_seps,
                  int flags) noexcept {
  if (!text) return 0;
  // Both strings come from read_token here, so the caller's take bits have no meaning; they are
  // set again for strdict_set below.
  flags &= ~(DICT_TAKE_KEY | DICT_TAKE_VALUE);
  while (*text) {
    char *key = read_token(&text, key_val_seps);
    if (!key) return AVERR_NOMEM;
    // strchr also finds the terminator, so the end of the text needs its own test.
    if (!*key || !*text || !strchr(key_val_seps, *text)) {
      mem_free(key);
      return AVERR_INVAL;
    }
    ++text;
    char *value = read_token(&text, pair_seps);
    if (!value) {
      mem_free(key);
      return AVERR_NOMEM;
    }
    if (!*value) {
      mem_free(key);
      mem_free(value);
      return AVERR_INVAL;
    }
    const int ret = strdict_set(handle, key, value, flags | DICT_TAKE_KEY | DICT_TAKE_VALUE);
    // strdict_set has taken over key and value even when it fails, so nothing is released here.
    if (ret < 0) return ret;
    if (*text && strchr(pair_seps, *text)) ++text;
  }
  return 0;
}

// flags must not hold the take bits, because src goes on owning its strings. Pairs copied before
// an error stay in dst.
int strdict_copy(AVStrDict **dst, const AVStrDict *src, int flags) noexcept {
  for (const AVStrDictEntry *e = strdict_next(src, nullptr); e; e = strdict_next(src, e)) {
    const int ret = strdict_set(dst, e->key, e->value, flags);
    if (ret < 0) return ret;
  }
  return 0;
}

void strdict_free(AVStrDict **handle) noexcept {
  if (handle) dict_destroy(handle);
}

int strdict_serialize(const AVStrDict *dict, char **out, char key_val_sep, char pair_sep) noexcept {
  if (!out) return AVERR_INVAL;
  // Backslash is the escape character, and equal separators could not be told apart when read
  // back.
  if (!key_val_sep || !pair_sep || key_val_sep == '\\' || pair_sep == '\\' || key_val_sep == pair_sep)
    return AVERR_INVAL;
  *out = nullptr;
  if (strdict_count(dict) == 0) {
    *out = mem_strdup("");
    return *out ? 0 : AVERR_NOMEM;
  }
  const char special[] = {pair_sep, key_val_sep, '\0'};
  AVBPrint buf;
  bprint_init(&buf, 64, BPRINT_SIZE_UNLIMITED);
  for (int32_t i = 0; i < dict->count; ++i) {
    if (i) bprint_chars(&buf, pair_sep, 1);
    bprint_escape(&buf, dict->entries[i].key, special, ESCAPE_BACKSLASH, 0);
    bprint_chars(&buf, key_val_sep, 1);
    bprint_escape(&buf, dict->entries[i].value, special, ESCAPE_BACKSLASH, 0);
  }
  if (!bprint_is_complete(&buf)) {
    (void)bprint_finalize(&buf, nullptr);
    return AVERR_NOMEM;
  }
  return bprint_finalize(&buf, out);
}
