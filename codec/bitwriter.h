// Big-endian bit writer with a 32-bit accumulator. Whole words are stored
// only while at least 4 bytes remain; a word that does not fit is dropped,
// logged, and remembered in the sticky overflow flag, which callers check
// (bitw_overflowed) before using the output.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

struct BitWriter {
  uint32_t accumulator;
  int32_t free_bits;  // 1..32; 32 = empty
  uint8_t *buffer;
  uint8_t *write_ptr;
  uint8_t *buffer_end;
  int32_t overflow;   // sticky: something did not fit
};

namespace bitwriter_detail {
void report_overflow(BitWriter *bw) noexcept;
inline void store_word(BitWriter *bw, uint32_t word) noexcept {
  if (bw->buffer_end - bw->write_ptr >= 4) {
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap32(word);
    std::memcpy(bw->write_ptr, &word, 4);
    bw->write_ptr += 4;
  } else {
    report_overflow(bw);
  }
}
}  // namespace bitwriter_detail

inline void bitw_init(BitWriter *bw, uint8_t *buffer, int size) noexcept {
  if (size < 0 || !buffer) {
    size = 0;
    buffer = nullptr;
  }
  bw->accumulator = 0;
  bw->free_bits = 32;
  bw->buffer = buffer;
  bw->write_ptr = buffer;
  bw->buffer_end = buffer ? buffer + size : nullptr;
  bw->overflow = 0;
}

// n in 0..31; value must fit in n bits.
inline void bitw_put(BitWriter *bw, int n, uint32_t value) noexcept {
  if (n < bw->free_bits) {
    bw->accumulator = (bw->accumulator << n) | value;
    bw->free_bits -= n;
  } else {
    uint32_t word = (bw->accumulator << bw->free_bits) | (value >> (n - bw->free_bits));
    bitwriter_detail::store_word(bw, word);
    bw->free_bits += 32 - n;
    bw->accumulator = value;
  }
}

inline void bitw_put32(BitWriter *bw, uint32_t value) noexcept {
  bitw_put(bw, 16, value >> 16);
  bitw_put(bw, 16, value & 0xFFFF);
}

// n in 0..31: the low n bits of the two's complement value.
inline void bitw_put_signed(BitWriter *bw, int n, int32_t value) noexcept {
  if (n <= 0) return;
  bitw_put(bw, n, static_cast<uint32_t>(value) & ((1u << n) - 1));
}

[[nodiscard]] inline int bitw_count(const BitWriter *bw) noexcept {
  return static_cast<int>((bw->write_ptr - bw->buffer) * 8 + 32 - bw->free_bits);
}

// May be negative once the writer has overflowed.
[[nodiscard]] inline int bitw_left(const BitWriter *bw) noexcept {
  return static_cast<int>((bw->buffer_end - bw->write_ptr) * 8 - 32 + bw->free_bits);
}

[[nodiscard]] inline bool bitw_overflowed(const BitWriter *bw) noexcept { return bw->overflow != 0; }

// Pads the last byte with zeros and stores the pending bytes; the
// accumulator is empty afterwards. Bytes that do not fit set the overflow
// flag.
void bitw_flush(BitWriter *bw) noexcept;

inline void bitw_align(BitWriter *bw) noexcept { bitw_put(bw, bw->free_bits & 7, 0); }

void bitw_put_string(BitWriter *bw, const char *text, bool terminate) noexcept;

// length in bits; at most bitw_left().
void bitw_copy_bits(BitWriter *bw, const uint8_t *source, int length) noexcept;

// Only on an empty accumulator (after bitw_flush).
void bitw_skip_bytes(BitWriter *bw, int n) noexcept;
