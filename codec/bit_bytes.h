// Byte-oriented reader and writer over a bounded buffer. A read that does
// not fit in the bytes left returns 0 and moves to the end; a write that
// does not fit is dropped and sets the sticky overflow flag. Neither ever
// touches memory outside its buffer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "util/error.h"
#include "util/log.h"

// Reads and writes fixed-width integers and blocks in caller-owned memory, with a bounds check
// before the pointer moves. Both types keep start <= ptr <= end. Templates hold the shared logic,
// with byte count and byte order as parameters, and the named functions only pick an instance. A
// short read gives 0 just like real zero data, so callers that must tell them apart check
// bytes_left first; a writer's overflow flag can be checked once after a run of writes.
struct ByteReader {
  const uint8_t *ptr;
  const uint8_t *start;
  const uint8_t *end;
};

inline void bytes_init(ByteReader *br, const uint8_t *buf, int buf_size) noexcept {
  FATAL_ASSERT(buf_size >= 0);
  br->ptr = buf;
  br->start = buf;
  br->end = buf + buf_size;
}

[[nodiscard]] inline int bytes_left(const ByteReader *br) noexcept { return static_cast<int>(br->end - br->ptr); }
[[nodiscard]] inline int bytes_tell(const ByteReader *br) noexcept { return static_cast<int>(br->ptr - br->start); }

namespace bytes_detail {
// Builds the value byte by byte, so neither alignment nor the host's byte order matters. Bytes
// 0x12 0x34 give 0x1234 with BE and 0x3412 without. With fewer than N bytes left the result is 0,
// not a partial value.
template <int N, bool BE>
inline uint32_t peek(const ByteReader *br) noexcept {
  if (br->end - br->ptr < N) return 0;
  uint32_t v = 0;
  for (int i = 0; i < N; i++) {
    if constexpr (BE) {
      v = (v << 8) | br->ptr[i];
    } else {
      v |= static_cast<uint32_t>(br->ptr[i]) << (8 * i);
    }
  }
  return v;
}
template <int N, bool BE>
inline uint32_t read(ByteReader *br) noexcept {
  // With 3 bytes left, a 4-byte read uses them up and returns 0. Later reads then find nothing
  // either, so parsing cannot resume in the middle of a field.
  if (br->end - br->ptr < N) {
    br->ptr = br->end;
    return 0;
  }
  uint32_t v = peek<N, BE>(br);
  br->ptr += N;
  return v;
}
}  // namespace bytes_detail

inline uint32_t bytes_read_u8(ByteReader *br) noexcept { return bytes_detail::read<1, true>(br); }
inline uint32_t bytes_read_be16(ByteReader *br) noexcept { return bytes_detail::read<2, true>(br); }
inline uint32_t bytes_read_be24(ByteReader *br) noexcept { return bytes_detail::read<3, true>(br); }
inline uint32_t bytes_read_be32(ByteReader *br) noexcept { return bytes_detail::read<4, true>(br); }
inline uint32_t bytes_read_le16(ByteReader *br) noexcept { return bytes_detail::read<2, false>(br); }
inline uint32_t bytes_read_le24(ByteReader *br) noexcept { return bytes_detail::read<3, false>(br); }
inline uint32_t bytes_read_le32(ByteReader *br) noexcept { return bytes_detail::read<4, false>(br); }

// Peeks leave ptr alone, so after a short peek, unlike a short read, the remaining bytes can still
// be read by narrower calls.
[[nodiscard]] inline uint32_t bytes_peek_u8(const ByteReader *br) noexcept { return bytes_detail::peek<1, true>(br); }
[[nodiscard]] inline uint32_t bytes_peek_be16(const ByteReader *br) noexcept {
  return bytes_detail::peek<2, true>(br);
}
[[nodiscard]] inline uint32_t bytes_peek_be24(const ByteReader *br) noexcept {
  return bytes_detail::peek<3, true>(br);
}
[[nodiscard]] inline uint32_t bytes_peek_be32(const ByteReader *br) noexcept {
  return bytes_detail::peek<4, true>(br);
}
[[nodiscard]] inline uint32_t bytes_peek_le16(const ByteReader *br) noexcept {
  return bytes_detail::peek<2, false>(br);
}
[[nodiscard]] inline uint32_t bytes_peek_le24(const ByteReader *br) noexcept {
  return bytes_detail::peek<3, false>(br);
}
[[nodiscard]] inline uint32_t bytes_peek_le32(const ByteReader *br) noexcept {
  return bytes_detail::peek<4, false>(br);
}

// Skips at most the bytes left.
inline void bytes_skip(ByteReader *br, unsigned n) noexcept {
  // Comparing n with the distance left, rather than ptr + n with end, avoids forming a pointer
  // outside the buffer.
  if (n > static_cast<unsigned>(br->end - br->ptr)) n = static_cast<unsigned>(br->end - br->ptr);
  br->ptr += n;
}

// Copies at most the bytes left; returns the number copied.
inline unsigned bytes_copy_out(ByteReader *br, uint8_t *dst, unsigned size) noexcept {
  unsigned n = size < static_cast<unsigned>(br->end - br->ptr) ? size : static_cast<unsigned>(br->end - br->ptr);
  // The guard keeps memcpy from being called with a null pointer when there is nothing to copy.
  if (n) std::memcpy(dst, br->ptr, n);
  br->ptr += n;
  return n;
}

// whence: SEEK_SET, SEEK_CUR or SEEK_END; the target is clamped to the
// buffer. Returns the new position, or AVERR_INVAL for another whence.
inline int bytes_seek(ByteReader *br, int offset, int whence) noexcept {
  int64_t base;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = br->ptr - br->start; break;
    case SEEK_END: base = br->end - br->start; break;
    default: return AVERR_INVAL;
  }
  // The 64-bit sum cannot overflow. In a 10-byte buffer at position 4, SEEK_CUR with -6 gives -2
  // and clamps to 0; SEEK_END with 5 gives 15 and clamps to 10.
  int64_t target = base + offset;
  if (target < 0) target = 0;
  if (target > br->end - br->start) target = br->end - br->start;
  br->ptr = br->start + target;
  return static_cast<int>(target);
}

// ptr moves only forward and equals end after a failed write, so from then on bytew_tell gives the
// buffer size, not the number of bytes stored.
struct ByteWriter {
  uint8_t *ptr;
  uint8_t *start;
  uint8_t *end;
  int32_t overflow;  // sticky: a write did not fit
};

inline void bytew_init(ByteWriter *bw, uint8_t *buf, int buf_size) noexcept {
  FATAL_ASSERT(buf_size >= 0);
  bw->ptr = buf;
  bw->start = buf;
  bw->end = buf + buf_size;
  bw->overflow = 0;
}

[[nodiscard]] inline int bytew_left(const ByteWriter *bw) noexcept { return static_cast<int>(bw->end - bw->ptr); }
[[nodiscard]] inline int bytew_tell(const ByteWriter *bw) noexcept { return static_cast<int>(bw->ptr - bw->start); }
[[nodiscard]] inline bool bytew_overflowed(const ByteWriter *bw) noexcept { return bw->overflow != 0; }

namespace bytes_detail {
template <int N, bool BE>
inline void write(ByteWriter *bw, uint32_t v) noexcept {
  // Giving up the remaining space means that a later, narrower write cannot slip in behind the
  // dropped one.
  if (bw->end - bw->ptr < N) {
    bw->ptr = bw->end;
    bw->overflow = 1;
    return;
  }
  // Stores the low N bytes of v and drops the higher ones. For 0x123456 and N = 3, BE shifts by
  // 16, 8, 0 and stores 0x12 0x34 0x56; otherwise the shifts are 0, 8, 16 and the order is
  // reversed.
  for (int i = 0; i < N; i++) bw->ptr[i] = static_cast<uint8_t>(v >> (8 * (BE ? N - 1 - i : i)));
  bw->ptr += N;
}
}  // namespace bytes_detail

inline void bytew_put_u8(ByteWriter *bw, uint32_t v) noexcept { bytes_detail::write<1, true>(bw, v); }
inline void bytew_put_be16(ByteWriter *bw, uint32_t v) noexcept { bytes_detail::write<2, true>(bw, v); }
inline void bytew_put_be24(ByteWriter *bw, uint32_t v) noexcept { bytes_detail::write<3, true>(bw, v); }
inline void bytew_put_be32(ByteWriter *bw, uint32_t v) noexcept { bytes_detail::write<4, true>(bw, v); }
inline void bytew_put_le16(ByteWriter *bw, uint32_t v) noexcept { bytes_detail::write<2, false>(bw, v); }
inline void bytew_put_le24(ByteWriter *bw, uint32_t v) noexcept { bytes_detail::write<3, false>(bw, v); }
inline void bytew_put_le32(ByteWriter *bw, uint32_t v) noexcept { bytes_detail::write<4, false>(bw, v); }

// All of data or nothing (overflow).
inline void bytew_put_buffer(ByteWriter *bw, const uint8_t *data, unsigned size) noexcept {
  // A size of 0 passes even when ptr is at end, and so does not set overflow.
  if (size > static_cast<unsigned>(bw->end - bw->ptr)) {
    bw->ptr = bw->end;
    bw->overflow = 1;
    return;
  }
  if (size) std::memcpy(bw->ptr, data, size);
  bw->ptr += size;
}
