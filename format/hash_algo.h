// Message digests and checksums selectable by name for the hash muxers:
// "md5", "sha1", "sha256", "crc32" (the zip/PNG CRC) and "adler32".
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/md5.h"
#include "util/sha1.h"

constexpr int HASH_MAX_SIZE = 32;  // bytes of the largest digest

enum HashKind : int32_t {
  HASH_MD5 = 0,
  HASH_SHA1 = 1,
  HASH_SHA256 = 2,
  HASH_CRC32 = 3,
  HASH_ADLER32 = 4,
};

struct HashCtx {
  HashKind kind;
  union {
    Md5State md5;
    Sha1State sha1;
    struct {  // SHA-256
      uint32_t h[8];
      uint64_t length;
      uint8_t block[64];
    } sha;
    uint32_t sum;
  } u;
};

// The kind of a (case-insensitive) name; a negative code when unknown.
[[nodiscard]] int hash_kind_from_name(const char *name, HashKind *kind) noexcept;
// The name printed in front of a digest: "MD5", "SHA1", "SHA256", "CRC32",
// "adler32".
const char *hash_name(HashKind kind) noexcept;
// Digest size in bytes.
int hash_size(HashKind kind) noexcept;

void hash_init(HashCtx *ctx, HashKind kind) noexcept;
void hash_update(HashCtx *ctx, const uint8_t *data, size_t size) noexcept;
// Writes hash_size bytes (checksums big-endian); the context must be
// initialised again before reuse.
void hash_final(HashCtx *ctx, uint8_t *digest) noexcept;
// Finishes into lower-case hex (2 * hash_size + 1 bytes with the NUL).
void hash_final_hex(HashCtx *ctx, char *hex) noexcept;
