// AVStrDict: an ordered list of string key/value pairs, used for metadata
// and option sets. Always handled through a handle (AVStrDict **); a null
// handle value is the empty dictionary.
#pragma once

#include <cstdint>

struct AVStrDict;

struct AVStrDictEntry {
  char *key;
  char *value;
};

// Flags of strdict_get / strdict_set (bit set).
constexpr int DICT_CASE_SENSITIVE = 1;  // default: ASCII case-insensitive keys
constexpr int DICT_PREFIX_MATCH = 2;    // the searched key may be a prefix of the stored key
constexpr int DICT_TAKE_KEY = 4;        // key is a mem_alloc'd string handed over (freed also on failure)
constexpr int DICT_TAKE_VALUE = 8;      // the same for the value
constexpr int DICT_KEEP_EXISTING = 16;  // an existing key keeps its value
constexpr int DICT_APPEND_VALUE = 32;   // an existing key gets the new text appended
constexpr int DICT_MULTI_KEY = 64;      // always add, never look for an existing key

// Searches from the entry after prev (from the first when prev is null). An
// empty key with DICT_PREFIX_MATCH matches every entry.
[[nodiscard]] const AVStrDictEntry *strdict_get(const AVStrDict *dict, const char *key, const AVStrDictEntry *prev,
                                                int flags) noexcept;
// The entry after prev, the first when prev is null, null at the end.
[[nodiscard]] const AVStrDictEntry *strdict_next(const AVStrDict *dict, const AVStrDictEntry *prev) noexcept;
[[nodiscard]] int strdict_count(const AVStrDict *dict) noexcept;

// A null value deletes the key. Replacing or removing entry i moves the last
// entry into slot i; a replacement is then appended at the end.
[[nodiscard]] int strdict_set(AVStrDict **handle, const char *key, const char *value, int flags) noexcept;
// Stores the decimal text of value (DICT_TAKE_VALUE is ignored).
[[nodiscard]] int strdict_set_int(AVStrDict **handle, const char *key, int64_t value, int flags) noexcept;
// Stores microseconds since the epoch as "YYYY-MM-DDTHH:MM:SS.uuuuuuZ".
[[nodiscard]] int strdict_set_time(AVStrDict **handle, const char *key, int64_t microseconds) noexcept;

// Parses "key<kv>value<pair>key<kv>value..." with read_token; pairs already
// added stay when a later one is malformed (AVERR_INVAL).
[[nodiscard]] int strdict_parse(AVStrDict **handle, const char *text, const char *key_val_seps,
                                const char *pair_seps, int flags) noexcept;
// strdict_set of every entry of src in order; stops at the first error.
[[nodiscard]] int strdict_copy(AVStrDict **dst, const AVStrDict *src, int flags) noexcept;
void strdict_free(AVStrDict **handle) noexcept;

// *out receives a new heap string (mem_free) with keys and values escaped so
// that strdict_parse with the same separators reads it back.
[[nodiscard]] int strdict_serialize(const AVStrDict *dict, char **out, char key_val_sep, char pair_sep) noexcept;
