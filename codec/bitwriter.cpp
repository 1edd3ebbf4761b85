/*
 * Handles the bulk work on a BitWriter: draining the accumulator, writing strings, and skipping or
 * copying runs. Bits wait in the accumulator until a word is full, so write_ptr lags behind the
 * logical position, and bitw_flush must run before bytes are stored or skipped directly. Lack of
 * room sets the overflow flag; no error is returned.
 */
#include "codec/bitwriter.h"

#include "util/log.h"

namespace bitwriter_detail {
void report_overflow(BitWriter *bw) noexcept {
  // Logged once per writer: a caller that overflows usually does so in a loop.
  if (!bw->overflow) log_message(nullptr, LOG_ERROR, "Internal error, put_bits buffer too small\n");
  bw->overflow = 1;
}
}  // namespace bitwriter_detail

void bitw_flush(BitWriter *bw) noexcept {
  int pending = 32 - bw->free_bits;
  // Moves the pending bits to the top so that the padding is zeros: 11 pending bits shift by 21
  // and leave as two bytes. A shift by 32 would be undefined, hence the test.
  uint32_t acc = bw->free_bits < 32 ? bw->accumulator << bw->free_bits : 0;
  while (pending > 0) {
    if (bw->write_ptr >= bw->buffer_end) {
      bitwriter_detail::report_overflow(bw);
      break;
    }
    *bw->write_ptr++ = static_cast<uint8_t>(acc >> 24);
    acc <<= 8;
    pending -= 8;
  }
  bw->accumulator = 0;
  bw->free_bits = 32;
}

void bitw_put_string(BitWriter *bw, const char *text, bool terminate) noexcept {
  for (const char *p = text; *p; p++) bitw_put(bw, 8, static_cast<uint8_t>(*p));
  if (terminate) bitw_put(bw, 8, 0);
}

void bitw_skip_bytes(BitWriter *bw, int n) noexcept {
  FATAL_ASSERT(bw->free_bits == 32);
  if (n < 0) return;
  if (n > bw->buffer_end - bw->write_ptr) {
    bitwriter_detail::report_overflow(bw);
    bw->write_ptr = bw->buffer_end;
    return;
  }
  bw->write_ptr += n;
}

void bitw_copy_bits(BitWriter *bw, const uint8_t *source, int length) noexcept {
  if (length <= 0) return;
  if (length > bitw_left(bw)) {
    bitwriter_detail::report_overflow(bw);
    return;
  }
  int words = length >> 4;
  int rest = length & 15;
  if (words < 16 || (bitw_count(bw) & 7)) {
    for (int i = 0; i < words; i++) bitw_put(bw, 16, (static_cast<uint32_t>(source[2 * i]) << 8) | source[2 * i + 1]);
  } else {
    int i = 0;
    for (; bitw_count(bw) & 31; i++) bitw_put(bw, 8, source[i]);
    // A bit count divisible by 32 can still leave bytes pending, e.g. 1 byte stored and 24 bits
    // waiting, and the memcpy below starts at write_ptr.
    bitw_flush(bw);
    int n = 2 * words - i;
    std::memcpy(bw->write_ptr, source + i, static_cast<size_t>(n));
    bitw_skip_bytes(bw, n);
  }
  if (rest) {
    // Only the bytes that hold the remaining bits are read.
    const uint8_t *tail = source + 2 * words;
    uint32_t v = static_cast<uint32_t>(tail[0]) << 8;
    if (rest > 8) v |= tail[1];
    // With rest 11, two bytes give 16 bits and the shift by 5 drops the unused low ones.
    bitw_put(bw, rest, v >> (16 - rest));
  }
}
