// SHA-1 message digest (FIPS 180-4): the "sha1" hash of the hash muxers and
// the mixer of the clock-jitter random seed.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int SHA1_DIGEST_SIZE = 20;

struct Sha1State {
  uint32_t h[5];
  uint64_t length;  // bytes fed so far
  uint8_t block[64];
};

void sha1_init(Sha1State *st) noexcept;
void sha1_update(Sha1State *st, const uint8_t *data, size_t size) noexcept;
// The state must be initialised again before reuse.
void sha1_final(Sha1State *st, uint8_t digest[SHA1_DIGEST_SIZE]) noexcept;
