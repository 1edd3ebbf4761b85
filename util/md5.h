// MD5 message digest (RFC 1321): the "md5" protocol and muxers, and the
// signature of the samples in FLAC STREAMINFO.
#pragma once

#include <cstddef>
#include <cstdint>

struct Md5State {
  uint32_t abcd[4];
  uint64_t length;  // bytes fed so far
  uint8_t block[64];
};

void md5_init(Md5State *st) noexcept;
void md5_update(Md5State *st, const uint8_t *data, size_t size) noexcept;
void md5_final(Md5State *st, uint8_t digest[16]) noexcept;
