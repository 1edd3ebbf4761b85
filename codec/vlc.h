// Variable-length-code tables: builders from (length, code, symbol) lists or
// from canonical lengths, and the multi-level look-up on the bit reader.
#pragma once

#include <cstdint>

#include "codec/bitreader.h"

// length > 0: a complete code of that many bits decoding to symbol.
// length < 0: a subtable indexed by the next -length bits, at offset symbol.
// length 0: no code starts with these bits; symbol is -1.
struct VLCEntry {
  int16_t symbol;
  int16_t length;
};
static_assert(sizeof(VLCEntry) == 4);

struct VLCTable {
  int32_t nb_bits;  // index bits of the first level
  VLCEntry *table;
  int32_t table_size;       // entries used
  int32_t table_allocated;  // entries available
};

// Builder input record.
struct VLCCode {
  uint8_t bits;   // length
  uint32_t code;  // left-aligned in 32 bits
  int16_t symbol;
};

constexpr int VLC_INPUT_LE = 2;         // codes are given bit-reversed
constexpr int VLC_OUTPUT_LE = 8;        // tables for a little-endian reader
constexpr int VLC_LE = 10;              // both
constexpr int VLC_STATIC = 4;           // caller-supplied, pre-sized table
constexpr int VLC_STATIC_OVERLONG = 5;  // a static table that may be larger than needed

// lengths/codes: element stride (bytes between elements) and size (1, 2 or
// 4 bytes); symbols may be null (the index is the symbol), size 1 or 2.
// With VLC_STATIC, table->table and table->table_allocated are set by the
// caller beforehand.
[[nodiscard]] int vlc_init_sparse(VLCTable *table, int nb_bits, int nb_codes, const void *lengths, int lengths_wrap,
                                  int lengths_size, const void *codes, int codes_wrap, int codes_size,
                                  const void *symbols, int symbols_wrap, int symbols_size, int flags) noexcept;

// Canonical codes assigned in the given order; a negative length reserves
// code space without a symbol, 0 skips the entry.
[[nodiscard]] int vlc_init_from_lengths(VLCTable *table, int nb_bits, int nb_codes, const int8_t *lengths,
                                        int lengths_wrap, const void *symbols, int symbols_wrap, int symbols_size,
                                        int offset, int flags, void *log_ctx) noexcept;

void vlc_free(VLCTable *table) noexcept;

// Returns the symbol, -1 for an invalid code; max_depth 1..3.
inline int vlc_read(BitReader *br, const VLCEntry *table, int nb_bits, int max_depth) noexcept {
  uint32_t index = bits_peek(br, nb_bits);
  int code = table[index].symbol;
  int n = table[index].length;
  if (max_depth > 1 && n < 0) {
    bits_skip(br, nb_bits);
    int level_bits = -n;
    index = bits_peek(br, level_bits) + code;
    code = table[index].symbol;
    n = table[index].length;
    if (max_depth > 2 && n < 0) {
      bits_skip(br, level_bits);
      index = bits_peek(br, -n) + code;
      code = table[index].symbol;
      n = table[index].length;
    }
  }
  bits_skip(br, n > 0 ? n : 0);
  return code;
}
