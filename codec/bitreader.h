// Big-endian bit reader over a padded buffer. Reads may run past the end:
// they return the padding (zeros) and the position stops 8 bits beyond the
// end, so callers detect overreads with bits_left() < 0 instead of checking
// before every read.
#pragma once

#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>

#include "util/error.h"

struct BitReader {
  const uint8_t *buffer;
  const uint8_t *buffer_end;
  int32_t index;               // read position in bits
  int32_t size_in_bits;
  int32_t size_in_bits_plus8;  // the limit the position never passes
};

namespace bitreader_detail {
inline uint32_t load_be32(const uint8_t *p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}
// The 32 bits starting at the current position (the top 32 - (index & 7)
// of them come from the stream, the rest are the next byte's).
inline uint32_t window(const BitReader *br) noexcept {
  return load_be32(br->buffer + (static_cast<uint32_t>(br->index) >> 3)) << (br->index & 7);
}
}  // namespace bitreader_detail

// The buffer must be followed by PACKET_PADDING readable bytes.
[[nodiscard]] inline int bits_init(BitReader *br, const uint8_t *buffer, int bit_size) noexcept {
  int ret = 0;
  if (bit_size >= INT_MAX - 512 || bit_size < 0 || !buffer) {
    bit_size = 0;
    buffer = nullptr;
    ret = AVERR_INVALIDDATA;
  }
  br->buffer = buffer;
  br->buffer_end = buffer ? buffer + ((bit_size + 7) >> 3) : nullptr;
  br->index = 0;
  br->size_in_bits = bit_size;
  br->size_in_bits_plus8 = bit_size + 8;
  if (!buffer) {
    // An empty reader still needs something to load from.
    static const uint8_t zeros[8] = {};
    br->buffer = zeros;
    br->buffer_end = zeros;
  }
  return ret;
}

[[nodiscard]] inline int bits_init_bytes(BitReader *br, const uint8_t *buffer, int byte_size) noexcept {
  if (byte_size > INT_MAX / 8 || byte_size < 0) {
    (void)bits_init(br, nullptr, -1);
    return AVERR_INVALIDDATA;
  }
  return bits_init(br, buffer, byte_size * 8);
}

inline void bits_skip(BitReader *br, int n) noexcept {
  int64_t pos = static_cast<int64_t>(br->index) + n;
  if (pos > br->size_in_bits_plus8) pos = br->size_in_bits_plus8;
  if (pos < 0) pos = 0;
  br->index = static_cast<int32_t>(pos);
}

// n in 0..25.
[[nodiscard]] inline uint32_t bits_peek(const BitReader *br, int n) noexcept {
  if (n <= 0) return 0;
  return bitreader_detail::window(br) >> (32 - n);
}

// n in 0..25.
inline uint32_t bits_read(BitReader *br, int n) noexcept {
  uint32_t v = bits_peek(br, n);
  bits_skip(br, n);
  return v;
}

inline uint32_t bits_read1(BitReader *br) noexcept {
  uint32_t v = (br->buffer[static_cast<uint32_t>(br->index) >> 3] >> (7 - (br->index & 7))) & 1;
  if (br->index < br->size_in_bits_plus8) br->index++;
  return v;
}

// n in 0..32.
inline uint32_t bits_read_long(BitReader *br, int n) noexcept {
  if (n <= 25) return bits_read(br, n);
  uint32_t hi = bits_read(br, 16) << (n - 16);
  return hi | bits_read(br, n - 16);
}

// n in 0..32; two's complement.
inline int32_t bits_read_signed(BitReader *br, int n) noexcept {
  if (n <= 0) return 0;
  uint32_t v = bits_read_long(br, n);
  if (n < 32 && (v >> (n - 1))) v |= ~0u << n;
  return static_cast<int32_t>(v);
}

// n in 0..32, without advancing.
[[nodiscard]] inline uint32_t bits_peek_long(const BitReader *br, int n) noexcept {
  BitReader copy = *br;
  return bits_read_long(&copy, n);
}

[[nodiscard]] inline int bits_position(const BitReader *br) noexcept { return br->index; }
[[nodiscard]] inline int bits_left(const BitReader *br) noexcept { return br->size_in_bits - br->index; }

inline void bits_align(BitReader *br) noexcept {
  int n = -br->index & 7;
  if (n) bits_skip(br, n);
}

// The byte holding the current position.
[[nodiscard]] inline const uint8_t *bits_byte_pointer(const BitReader *br) noexcept {
  return br->buffer + (static_cast<uint32_t>(br->index) >> 3);
}
