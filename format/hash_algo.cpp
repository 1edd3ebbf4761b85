// Digests and checksums for the hash muxers.
#include "format/hash_algo.h"

#include <cstring>

#include "util/crc.h"
#include "util/error.h"
#include "util/sha1.h"
#include "util/strutil.h"

namespace {

// Computes five digests and checksums behind one context, whose kind selects the live member of
// the union u. Callers run hash_init, then hash_update any number of times, then one of the final
// functions. SHA-256 and Adler-32 are worked out here, while MD5, SHA-1 and the CRC step are
// delegated to the utility code. The kHashes table ties each kind to its selection name, printed
// name and digest size.
struct HashInfo {
  const char *select;  // name used to choose it
  const char *print;   // name printed with the digest
  int size;
};

// Row order must match the HashKind enumerators, because hash_kind_from_name casts the row index
// to a kind and hash_name and hash_size index by it.
const HashInfo kHashes[] = {
    {"md5", "MD5", 16}, {"sha1", "SHA1", 20}, {"sha256", "SHA256", 32}, {"crc32", "CRC32", 4},
    {"adler32", "adler32", 4},
};

// Needs n from 1 to 31, since n = 0 would shift by the full 32 bits, which is undefined.
uint32_t ror(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

uint32_t load_be32(const uint8_t *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
void store_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

const uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Folds one 64-byte block into the state h in place. All additions wrap modulo 2^32, which the
// algorithm requires, so the words must stay unsigned 32-bit.
void sha256_block(uint32_t h[8], const uint8_t *blk) {
  uint32_t w[64];
  for (int i = 0; i < 16; i++) w[i] = load_be32(blk + 4 * i);
  // Stretches the 16 message words to 64, each new word depending on those 2, 7, 15 and 16 places
  // back.
  for (int i = 16; i < 64; i++) {
    const uint32_t s0 = ror(w[i - 15], 7) ^ ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = ror(w[i - 2], 17) ^ ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
  for (int i = 0; i < 64; i++) {
    const uint32_t s1 = ror(e, 6) ^ ror(e, 11) ^ ror(e, 25);
    const uint32_t ch = (e & f) ^ (~e & g);
    const uint32_t t1 = hh + s1 + ch + kSha256K[i] + w[i];
    const uint32_t s0 = ror(a, 2) ^ ror(a, 13) ^ ror(a, 22);
    const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    const uint32_t t2 = s0 + maj;
    hh = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The working variables are added to the old state, not stored over it, which chains each block
  // to the ones before.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += hh;
}

void sha256_update(HashCtx *ctx, const uint8_t *data, size_t size) {
  auto &s = ctx->u.sha;
  // The buffered byte count is derived from the total length, so it must be read before the length
  // grows.
  size_t used = static_cast<size_t>(s.length & 63);
  s.length += size;
  // Tops up a partial block first. With 60 bytes held and 10 arriving, 4 complete the block and
  // the other 6 end up at the start of the buffer.
  if (used) {
    const size_t take = size < 64 - used ? size : 64 - used;
    std::memcpy(s.block + used, data, take);
    data += take;
    size -= take;
    used += take;
    if (used < 64) return;
    sha256_block(s.h, s.block);
  }
  // Whole blocks are hashed straight from the caller's data without passing through the buffer.
  for (; size >= 64; data += 64, size -= 64) sha256_block(s.h, data);
  if (size) std::memcpy(s.block, data, size);
}

void sha256_final(HashCtx *ctx, uint8_t *digest) {
  auto &s = ctx->u.sha;
  // Taken before padding, because the sha256_update calls below also advance s.length.
  const uint64_t bits = s.length * 8;
  uint8_t pad[72] = {0x80};
  const size_t used = static_cast<size_t>(s.length & 63);
  // Pads to 56 bytes modulo 64, leaving room for the 8-byte length. With 3 bytes used, 53 are
  // added and one block finishes; with 60 used, 60 are added and the padding runs into a second
  // block. The longest case is 64 bytes, at 56 used.
  const size_t padlen = (used < 56 ? 56 : 120) - used;
  uint8_t len[8];
  for (int i = 0; i < 8; i++) len[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  sha256_update(ctx, pad, padlen);
  sha256_update(ctx, len, 8);
  for (int i = 0; i < 8; i++) store_be32(digest + 4 * i, s.h[i]);
}

uint32_t adler32_update(uint32_t adler, const uint8_t *data, size_t size) {
  // The low half is the byte sum and the high half the sum of those sums. Starting from 1, the
  // single byte 97 makes both 98, giving 0x00620062.
  uint32_t a = adler & 0xFFFF, b = adler >> 16;
  while (size) {
    // 5552 is the longest run whose sums cannot overflow 32 bits.
    size_t n = size < 5552 ? size : 5552;
    size -= n;
    while (n--) {
      a += *data++;
      b += a;
    }
    a %= 65521;
    b %= 65521;
  }
  return b << 16 | a;
}

}  // namespace

// Matches without regard to ASCII case; on failure *kind is left untouched.
int hash_kind_from_name(const char *name, HashKind *kind) noexcept {
  if (!name) return AVERR_INVAL;
  for (size_t i = 0; i < sizeof(kHashes) / sizeof(kHashes[0]); i++) {
    if (ascii_casecmp(name, kHashes[i].select) == 0) {
      *kind = static_cast<HashKind>(i);
      return 0;
    }
  }
  return AVERR_INVAL;
}

const char *hash_name(HashKind kind) noexcept { return kHashes[kind].print; }
int hash_size(HashKind kind) noexcept { return kHashes[kind].size; }

void hash_init(HashCtx *ctx, HashKind kind) noexcept {
  // Clearing the context also zeroes the SHA-256 length, which the case below does not set.
  std::memset(ctx, 0, sizeof(*ctx));
  ctx->kind = kind;
  switch (kind) {
    case HASH_MD5:
      md5_init(&ctx->u.md5);
      break;
    case HASH_SHA1:
      sha1_init(&ctx->u.sha1);
      break;
    case HASH_SHA256: {
      const uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
      std::memcpy(ctx->u.sha.h, iv, sizeof(iv));
      break;
    }
    case HASH_CRC32:
      // CRC-32 starts from all ones and is inverted again in hash_final, so empty input yields
      // 00000000; Adler-32 starts at 1 and yields 00000001.
      ctx->u.sum = UINT32_MAX;
      break;
    case HASH_ADLER32:
      ctx->u.sum = 1;
      break;
  }
}

void hash_update(HashCtx *ctx, const uint8_t *data, size_t size) noexcept {
  // With no bytes to add, data is never looked at and may be null.
  if (!size) return;
  switch (ctx->kind) {
    case HASH_MD5:
      md5_update(&ctx->u.md5, data, size);
      break;
    case HASH_SHA1:
      sha1_update(&ctx->u.sha1, data, size);
      break;
    case HASH_SHA256:
      sha256_update(ctx, data, size);
      break;
    case HASH_CRC32:
      ctx->u.sum = crc_update(crc_table(CRC_32_IEEE_LE), ctx->u.sum, data, size);
      break;
    case HASH_ADLER32:
      ctx->u.sum = adler32_update(ctx->u.sum, data, size);
      break;
  }
}

// Writes hash_size(kind) bytes, the two checksums in big-endian order. SHA-256 padding alters the
// context, so call hash_init before using it again.
void hash_final(HashCtx *ctx, uint8_t *digest) noexcept {
  switch (ctx->kind) {
    case HASH_MD5:
      md5_final(&ctx->u.md5, digest);
      break;
    case HASH_SHA1:
      sha1_final(&ctx->u.sha1, digest);
      break;
    case HASH_SHA256:
      sha256_final(ctx, digest);
      break;
    case HASH_CRC32:
      store_be32(digest, ctx->u.sum ^ UINT32_MAX);
      break;
    case HASH_ADLER32:
      store_be32(digest, ctx->u.sum);
      break;
  }
}

// hex must hold two characters per digest byte plus the terminator, for example 65 for SHA-256 and
// 9 for CRC-32.
void hash_final_hex(HashCtx *ctx, char *hex) noexcept {
  static const char kDigits[] = "0123456789abcdef";
  uint8_t digest[HASH_MAX_SIZE];
  hash_final(ctx, digest);
  const int n = hash_size(ctx->kind);
  for (int i = 0; i < n; i++) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 15];
  }
  hex[2 * n] = 0;
}
