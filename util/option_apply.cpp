// Setting many options at once (dictionaries, "key=value:key=value" text
// with positional shorthand) and writing them back out as text.
#include <cstring>

#include "util/bprint.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/option_internal.h"
#include "util/parse.h"
#include "util/strutil.h"

namespace {

// Moves option values in bulk between a context and dictionaries or text. The setters hand entries
// one by one to option_set and stop at the first failure, without rolling back values already
// stored. They differ over unknown names: the dictionary path collects them for the caller, while
// both text paths fail. Text is parsed by advancing a cursor that stops on a pair separator, which
// the calling loop then skips. Serialising walks the option rows in the other direction, escaping
// separators inside names and values.
constexpr const char *WHITESPACE = " \n\t\r";

bool is_key_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
         c == '/' || c == '.';
}

// Frees the held string on every return path. Don't copy it: both holders would free the same
// pointer.
struct Freer {
  char *p = nullptr;
  ~Freer() { mem_free(p); }
};

// One "key<sep>value" pair of option_apply_pairs, set with child search.
int apply_one_pair(void *ctx, const char **cursor, const char *key_val_seps, const char *pair_seps) {
  Freer key, value;
  key.p = read_token(cursor, key_val_seps);
  if (!key.p) return AVERR_NOMEM;
  // The **cursor test is needed because strchr also matches the terminating null, which would let
  // the cursor step past the end of the text.
  if (*key.p && **cursor && strchr(key_val_seps, **cursor)) {
    (*cursor)++;
    value.p = read_token(cursor, pair_seps);
    if (!value.p) return AVERR_NOMEM;
  } else {
    log_message(ctx, LOG_ERROR, "Missing key or no key/value separator found after key '%s'\n", key.p);
    return AVERR_INVAL;
  }
  log_message(ctx, LOG_DEBUG, "Setting entry with key '%s' to value '%s'\n", key.p, value.p);
  int ret = option_set(ctx, key.p, value.p, SEARCH_CHILDREN);
  if (ret == AVERR_OPTION_NOT_FOUND) log_message(ctx, LOG_ERROR, "Key '%s' not found.\n", key.p);
  return ret;
}

}  // namespace

int option_apply_dict(void *ctx, AVStrDict **dict, int search_flags) noexcept {
  if (!dict || !*dict) return 0;
  AVStrDict *unused = nullptr;
  for (const AVStrDictEntry *e = strdict_next(*dict, nullptr); e; e = strdict_next(*dict, e)) {
    int ret = option_set(ctx, e->key, e->value, search_flags);
    // Unknown names are kept, duplicates included, and ret now carries the result of storing them,
    // so a failed store takes the error path below.
    if (ret == AVERR_OPTION_NOT_FOUND) ret = strdict_set(&unused, e->key, e->value, DICT_MULTI_KEY);
    if (ret < 0) {
      // Binary values are keys and the like: never logged.
      const AVOption *o = option_find(ctx, e->key, nullptr, 0, search_flags);
      const bool hidden = o && o->type == OPT_BINARY;
      log_message(ctx, LOG_ERROR, "Error setting option %s to value %s.\n", e->key, hidden ? "***" : e->value);
      strdict_free(&unused);
      return ret;
    }
  }
  // Released only after the loop, which still walks its entries; on an error the caller's
  // dictionary stays as it was.
  strdict_free(dict);
  *dict = unused;
  return 0;
}

int option_apply_pairs(void *ctx, const char *text, const char *key_val_seps, const char *pair_seps) noexcept {
  if (!text) return 0;
  int count = 0;
  while (*text) {
    int ret = apply_one_pair(ctx, &text, key_val_seps, pair_seps);
    if (ret < 0) return ret;
    count++;
    // Skips the pair separator, so a trailing one is accepted: "a=1:" counts one option.
    if (*text) text++;
  }
  return count;
}

// Outputs and cursor are written only on success, so after a failure the caller's cursor still
// marks the offending text.
int option_split_pair(const char **cursor, const char *key_val_seps, const char *pair_seps,
                      bool implicit_key_allowed, char **key, char **value) noexcept {
  const char *p = *cursor;
  p += strspn(p, WHITESPACE);
  const char *key_start = p;
  while (is_key_char(*p)) p++;
  const char *key_end = p;
  p += strspn(p, WHITESPACE);

  char *parsed_key = nullptr;
  if (*p && strchr(key_val_seps, *p)) {
    parsed_key = mem_strndup(key_start, static_cast<size_t>(key_end - key_start));
    if (!parsed_key) return AVERR_NOMEM;
    p++;
  } else {
    if (!implicit_key_allowed) return AVERR_INVAL;
    // What looked like a key is the start of a value, so it is read again: with "=" and ":",
    // "640:480" scans 640, finds no "=", and yields the value "640" with a null key.
    p = key_start;
  }
  char *parsed_value = read_token(&p, pair_seps);
  if (!parsed_value) {
    mem_free(parsed_key);
    return AVERR_NOMEM;
  }
  *cursor = p;
  *key = parsed_key;
  *value = parsed_value;
  return 0;
}

int option_apply_string(void *ctx, const char *text, const char *const *shorthand, const char *key_val_seps,
                        const char *pair_seps) noexcept {
  static const char *const no_names[] = {nullptr};
  if (!text) return 0;
  if (!shorthand) shorthand = no_names;
  int count = 0;
  while (*text) {
    Freer parsed_key, value;
    // Positional values are allowed only while shorthand names remain. With names w and h,
    // "640:480:x=1" sets w, h and then x; a further bare value gives AVERR_INVAL.
    int ret = option_split_pair(&text, key_val_seps, pair_seps, *shorthand != nullptr, &parsed_key.p, &value.p);
    if (ret < 0) {
      if (ret == AVERR_INVAL)
        log_message(ctx, LOG_ERROR, "No option name near '%s'\n", text);
      else
        log_message(ctx, LOG_ERROR, "Unable to parse '%s': %s\n", text, error_text_64(ret).text);
      return ret;
    }
    if (*text) text++;
    const char *key;
    if (parsed_key.p) {
      // An explicit key ends positional mode.
      key = parsed_key.p;
      while (*shorthand) shorthand++;
    } else {
      key = *shorthand++;
    }
    log_message(ctx, LOG_DEBUG, "Setting '%s' to value '%s'\n", key, value.p);
    // No search flags here, unlike option_apply_pairs, which looks in children too.
    ret = option_set(ctx, key, value.p, 0);
    if (ret < 0) {
      if (ret == AVERR_OPTION_NOT_FOUND) log_message(ctx, LOG_ERROR, "Option '%s' not found\n", key);
      return ret;
    }
    count++;
  }
  return count;
}

int option_serialize(void *ctx, uint32_t required_flags, int serialize_flags, char **text, char key_val_sep,
                     char pair_sep) noexcept {
  if (!text) return AVERR_INVAL;
  *text = nullptr;
  // Equal separators would make the output ambiguous, a null would end it early, and the backslash
  // is taken by the escaping.
  if (!key_val_sep || !pair_sep || key_val_sep == pair_sep || key_val_sep == '\\' || pair_sep == '\\') {
    log_message(ctx, LOG_ERROR, "Invalid separator(s) found.\n");
    return AVERR_INVAL;
  }
  const char special[] = {pair_sep, key_val_sep, '\0'};
  AVBPrint bp;
  bprint_init(&bp, 64, BPRINT_SIZE_UNLIMITED);
  for (const AVOption *o = option_next(ctx, nullptr); o; o = option_next(ctx, o)) {
    if (o->type == OPT_CONST || o->offset <= 0) continue;
    // With required_flags 1, a row whose flags are 3 passes the default subset test but not the
    // exact one.
    if (serialize_flags & SERIALIZE_FLAGS_EXACT) {
      if (o->flags != required_flags) continue;
    } else if ((o->flags & required_flags) != required_flags) {
      continue;
    }
    if ((serialize_flags & SERIALIZE_SKIP_DEFAULTS) && option_is_default(ctx, o) > 0) continue;
    char *value = nullptr;
    int ret = option_get_row(ctx, o, ALLOW_NULL, &value);
    if (ret < 0) {
      (void)bprint_finalize(&bp, nullptr);
      return ret;
    }
    if (!value) continue;
    // An empty buffer means no entry has been written yet, so skipped rows never leave a stray
    // separator.
    if (bp.length) bprint_append_data(&bp, &pair_sep, 1);
    bprint_escape(&bp, o->name, special, ESCAPE_BACKSLASH, 0);
    bprint_append_data(&bp, &key_val_sep, 1);
    // With ":" as a separator, the value "a:b" is written as "a\:b".
    bprint_escape(&bp, value, special, ESCAPE_BACKSLASH, 0);
    mem_free(value);
  }
  // The appends above return no status, so truncation from a failed allocation is detected once,
  // here.
  if (!bprint_is_complete(&bp)) {
    (void)bprint_finalize(&bp, nullptr);
    return AVERR_NOMEM;
  }
  return bprint_finalize(&bp, text);
}
