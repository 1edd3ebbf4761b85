/*
 * Computes a SHA-1 digest incrementally: initialise the state, feed data in pieces of any size,
 * then finish once. Whole 64-byte blocks are hashed straight from the input, and a remainder waits
 * in the state until later data completes it. Finishing feeds the padding and the message length
 * through the same update path.
 */
#include "util/sha1.h"

#include <cstring>

namespace {

// n must be 1 to 31; with 0 the right shift would be by 32, which is undefined.
uint32_t rol(uint32_t v, int n) noexcept { return (v << n) | (v >> (32 - n)); }

uint32_t load_be32(const uint8_t *p) noexcept {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

void sha1_block(uint32_t h[5], const uint8_t *blk) noexcept {
  uint32_t w[80];
  for (int i = 0; i < 16; i++) w[i] = load_be32(blk + 4 * i);
  // Each later word depends on words up to 16 places back, so the schedule is filled in ascending
  // order.
  for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; i++) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    const uint32_t t = rol(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rol(b, 30);
    b = a;
    a = t;
  }
  // The rounds' result is added to the old chaining value, not stored over it, so each block
  // depends on all before it.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

}  // namespace

void sha1_init(Sha1State *st) noexcept {
  static constexpr uint32_t kInitial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::memcpy(st->h, kInitial, sizeof kInitial);
  st->length = 0;
}

void sha1_update(Sha1State *st, const uint8_t *data, size_t size) noexcept {
  // The fill level of block follows from length, so it has to be read before length grows.
  size_t used = static_cast<size_t>(st->length & 63);
  st->length += size;
  if (used) {
    // With 60 bytes waiting and 10 arriving, 4 complete the block and the other 6 are stored at
    // its start.
    const size_t take = size < 64 - used ? size : 64 - used;
    std::memcpy(st->block + used, data, take);
    data += take;
    size -= take;
    used += take;
    if (used < 64) return;
    sha1_block(st->h, st->block);
  }
  for (; size >= 64; data += 64, size -= 64) sha1_block(st->h, data);
  if (size) std::memcpy(st->block, data, size);
}

void sha1_final(Sha1State *st, uint8_t digest[SHA1_DIGEST_SIZE]) noexcept {
  // Taken before padding, because the updates below advance length too.
  const uint64_t bits = st->length * 8;
  const uint8_t pad[64] = {0x80};
  const size_t used = static_cast<size_t>(st->length & 63);
  // Pads to offset 56, leaving 8 bytes for the length. With 3 bytes used that is 53 bytes; with 60
  // used the padding runs into a second block, 120 - 60 = 60 bytes. The longest case, 56 used,
  // needs exactly the 64 bytes of pad.
  sha1_update(st, pad, (used < 56 ? 56 : 120) - used);
  uint8_t len[8];
  for (int i = 0; i < 8; i++) len[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  sha1_update(st, len, 8);
  for (int i = 0; i < 5; i++)
    for (int j = 0; j < 4; j++) digest[4 * i + j] = static_cast<uint8_t>(st->h[i] >> (24 - 8 * j));
}
