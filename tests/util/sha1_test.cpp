/*
 * Checks the incremental SHA-1 functions against known digests. Each message passes through one
 * state by init, a run of updates and final, and the result is compared as lowercase hex, so how
 * the input is split must not affect it.
 */
#include "util/sha1.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string hex(const uint8_t *d, int n) {
  std::string out;
  char b[3];
  for (int i = 0; i < n; i++) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    out += b;
  }
  return out;
}

std::string digest_in_pieces(const std::string &msg, size_t piece) {
  Sha1State st;
  sha1_init(&st);
  const auto *p = reinterpret_cast<const uint8_t *>(msg.data());
  // The last piece is cut to what remains: 64 bytes in pieces of 63 go in as 63 and 1. An empty
  // message makes no update call at all.
  for (size_t at = 0; at < msg.size(); at += piece)
    sha1_update(&st, p + at, msg.size() - at < piece ? msg.size() - at : piece);
  uint8_t d[SHA1_DIGEST_SIZE];
  sha1_final(&st, d);
  return hex(d, SHA1_DIGEST_SIZE);
}

// FIPS 180 examples, plus messages at the padding boundaries (55 bytes fit
// one final block, 56 need two, 64 is a whole block).
TEST(Sha1, KnownDigestsWhateverTheFeedSize) {
  const struct {
    std::string msg;
    const char *digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  // Pieces of 63 drift across the 64-byte block boundary, pieces of 64 match it, and 1000000
  // passes every message in a single call.
  for (const auto &c : cases)
    for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{1000000}})
      EXPECT_EQ(digest_in_pieces(c.msg, piece), c.digest) << c.msg.size() << " bytes in pieces of " << piece;
}

}  // namespace
