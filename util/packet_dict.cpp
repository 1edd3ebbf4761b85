/*
 * Converts a string dictionary to one flat block of NUL-terminated strings, key and value in turn,
 * and reads such a block back into a dictionary.
 */
#include <climits>
#include <cstring>

#include "util/dict.h"
#include "util/error.h"
#include "util/mem.h"
#include "util/packet.h"

uint8_t *packet_pack_dict(const AVStrDict *dict, size_t *size) noexcept {
  *size = 0;
  size_t total = 0;
  // The first pass only measures, so that one allocation fits all: a=1 and bc with an empty value
  // take 4 + 4 = 8 bytes. Subtracting from INT_MAX keeps the check itself from overflowing.
  for (const AVStrDictEntry *e = strdict_next(dict, nullptr); e; e = strdict_next(dict, e)) {
    const size_t pair = std::strlen(e->key) + 1 + std::strlen(e->value) + 1;
    if (pair > INT_MAX - total) return nullptr;
    total += pair;
  }
  if (!total) return nullptr;
  auto *data = static_cast<uint8_t *>(mem_alloc(total));
  if (!data) return nullptr;
  uint8_t *at = data;
  for (const AVStrDictEntry *e = strdict_next(dict, nullptr); e; e = strdict_next(dict, e)) {
    const size_t key = std::strlen(e->key) + 1, value = std::strlen(e->value) + 1;
    std::memcpy(at, e->key, key);
    std::memcpy(at + key, e->value, value);
    at += key + value;
  }
  *size = total;
  return data;
}

int packet_unpack_dict(const uint8_t *data, size_t size, AVStrDict **dict) noexcept {
  if (!data || !size) return 0;
  // The final NUL bounds every string below.
  if (data[size - 1]) return AVERR_INVALIDDATA;
  const uint8_t *const end = data + size;
  while (data < end) {
    const char *key = reinterpret_cast<const char *>(data);
    const size_t key_len = std::strlen(key);
    const uint8_t *value_at = data + key_len + 1;
    // Rejects an empty key and a key with no value behind it, such as a lone "a" with its NUL.
    // Pairs stored before the error stay in the dictionary.
    if (!key_len || value_at >= end) return AVERR_INVALIDDATA;
    const char *value = reinterpret_cast<const char *>(value_at);
    const int ret = strdict_set(dict, key, value, 0);
    if (ret < 0) return ret;
    data = value_at + std::strlen(value) + 1;
  }
  return 0;
}
