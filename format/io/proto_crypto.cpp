// "crypto": AES-128-CBC with PKCS#7 padding over another URL ("crypto:URL"
// or "crypto+scheme:..."), decrypting what is read or encrypting what is
// written. Reads can seek: a block's predecessor is its IV.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "format/io/ioctx.h"
#include "format/io/url.h"
#include "util/error.h"
#include "util/log.h"
#include "util/option.h"

namespace {

// Ciphertext from the inner resource collects in the buffer in, decrypt_available turns whole
// blocks into plaintext in out, and crypto_read hands that on. Seeking goes through position_at,
// which restarts the cipher and then itself calls crypto_read, so buffers and flags must be reset
// in between. Writing gathers plaintext in pending, sends whole blocks through write_encrypted and
// leaves the final padded block to crypto_close. crypto_open settles active_key and active_iv
// before start_cipher uses them.
constexpr int32_t kBlock = 16;
constexpr int32_t kChunk = 4096;

struct CryptoState {
  const AVClass *cls;
  uint8_t *key;
  int32_t key_len;
  uint8_t *iv;
  int32_t iv_len;
  uint8_t *decrypt_key;
  int32_t decrypt_key_len;
  uint8_t *decrypt_iv;
  int32_t decrypt_iv_len;
  uint8_t *encrypt_key;
  int32_t encrypt_key_len;
  uint8_t *encrypt_iv;
  int32_t encrypt_iv_len;

  URLContext *inner;
  gnutls_cipher_hd_t cipher;
  // Points into one of the key fields above without a copy, so that storage must last as long as
  // the cipher can be restarted.
  const uint8_t *active_key;  // the key and IV this direction uses
  const uint8_t *active_iv;
  // Reading: ciphertext not yet decrypted (the last full block stays back
  // until the end shows whether it carries the padding), plaintext ready.
  uint8_t in[kChunk + 2 * kBlock];
  // Between calls up to 31 bytes remain: one held-back block and a partial one of at most 15.
  int32_t in_len;
  uint8_t out[kChunk + 2 * kBlock];
  int32_t out_pos, out_len;
  // inner_eof is set when the ciphertext ends; finished is set later, once the padding has been
  // removed.
  int32_t inner_eof, finished;
  int64_t pos;   // plaintext bytes delivered
  int64_t size;  // plaintext size once known, else -1
  // Writing: plaintext short of a full block.
  uint8_t pending[kBlock];
  int32_t pending_len;
};
static_assert(std::is_standard_layout_v<CryptoState>);

constexpr uint32_t kDE = OPTF_DECODING | OPTF_ENCODING;
#define CR_OFF(field) static_cast<int32_t>(offsetof(CryptoState, field))

const AVOption crypto_options[] = {
    {"key", "AES encryption/decryption key", CR_OFF(key), OPT_BINARY, {.str = nullptr}, 0, 0, kDE, nullptr},
    {"iv", "AES encryption/decryption initialization vector", CR_OFF(iv), OPT_BINARY, {.str = nullptr}, 0, 0, kDE,
     nullptr},
    {"decryption_key", "AES decryption key", CR_OFF(decrypt_key), OPT_BINARY, {.str = nullptr}, 0, 0, OPTF_DECODING,
     nullptr},
    {"decryption_iv", "AES decryption initialization vector", CR_OFF(decrypt_iv), OPT_BINARY, {.str = nullptr}, 0, 0,
     OPTF_DECODING, nullptr},
    {"encryption_key", "AES encryption key", CR_OFF(encrypt_key), OPT_BINARY, {.str = nullptr}, 0, 0, OPTF_ENCODING,
     nullptr},
    {"encryption_iv", "AES encryption initialization vector", CR_OFF(encrypt_iv), OPT_BINARY, {.str = nullptr}, 0, 0,
     OPTF_ENCODING, nullptr},
    {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef CR_OFF

const AVClass crypto_class = {.name = "crypto", .item_name_fn = default_item_name, .options = crypto_options};

CryptoState *state_of(URLContext *h) { return static_cast<CryptoState *>(h->priv); }

int start_cipher(URLContext *h, CryptoState *s, const uint8_t *iv) {
  // The handle carries the CBC chaining state, so the old one is replaced whenever decryption
  // starts at another block.
  if (s->cipher) gnutls_cipher_deinit(s->cipher);
  s->cipher = nullptr;
  gnutls_datum_t key = {const_cast<uint8_t *>(s->active_key), kBlock};
  gnutls_datum_t ivd = {const_cast<uint8_t *>(iv), kBlock};
  const int ret = gnutls_cipher_init(&s->cipher, GNUTLS_CIPHER_AES_128_CBC, &key, &ivd);
  if (ret < 0) {
    s->cipher = nullptr;
    log_message(h, LOG_ERROR, "Cannot set up AES-128-CBC: %s\n", gnutls_strerror(ret));
    return AVERR_EXTERNAL;
  }
  return 0;
}

// Decrypts the buffered ciphertext that can be decrypted now into out.
int decrypt_available(URLContext *h, CryptoState *s) {
  int32_t n = s->in_len / kBlock * kBlock;
  // The last full block waits, since it may hold the padding. With 40 bytes buffered before the
  // end, n goes from 32 to 16, leaving 24.
  if (!s->inner_eof) n -= kBlock;
  if (s->inner_eof && s->in_len % kBlock) {
    log_message(h, LOG_ERROR, "The encrypted data is not a whole number of blocks\n");
    return AVERR_INVALIDDATA;
  }
  // At the end an empty remainder still goes on, so that missing padding is reported rather than
  // taken as a plain end.
  if (n <= 0 && !s->inner_eof) return 0;
  if (n > 0 && gnutls_cipher_decrypt2(s->cipher, s->in, static_cast<size_t>(n), s->out, static_cast<size_t>(n)) < 0)
    return AVERR_EXTERNAL;
  std::memmove(s->in, s->in + n, static_cast<size_t>(s->in_len - n));
  s->in_len -= n;
  s->out_pos = 0;
  s->out_len = n;
  if (s->inner_eof) {
    // PKCS#7: the last byte counts the padding bytes, each of that value.
    const int pad = n ? s->out[n - 1] : 0;
    bool valid = pad >= 1 && pad <= kBlock;
    // With n = 32 and a last byte of 5, out[27] to out[31] must equal 5, and 27 bytes of plaintext
    // remain.
    for (int i = 0; valid && i < pad; i++) valid = s->out[n - 1 - i] == pad;
    if (!valid) {
      log_message(h, LOG_ERROR, "Invalid padding at the end of the encrypted data\n");
      return AVERR_INVALIDDATA;
    }
    s->out_len -= pad;
    s->finished = 1;
  }
  return 0;
}

int crypto_read(URLContext *h, uint8_t *buf, int32_t size) {
  CryptoState *s = state_of(h);
  for (;;) {
    if (s->out_pos < s->out_len) {
      const int32_t n = std::min(size, s->out_len - s->out_pos);
      std::memcpy(buf, s->out + s->out_pos, static_cast<size_t>(n));
      s->out_pos += n;
      s->pos += n;
      return n;
    }
    if (s->finished) return AVERR_EOF;
    // At most 31 bytes are left over here, so the request is at least 4081 and the total of 4112
    // fits both in and out.
    const int n = urlctx_read(s->inner, s->in + s->in_len, kChunk + kBlock - s->in_len);
    if (n == AVERR_EOF)
      s->inner_eof = 1;
    else if (n < 0)
      return n;
    else
      s->in_len += n;
    if (const int ret = decrypt_available(h, s); ret < 0) return ret;
  }
}

// Restarts decryption at plaintext position pos.
int position_at(URLContext *h, CryptoState *s, int64_t pos) {
  const int64_t block = pos / kBlock;
  uint8_t iv[kBlock];
  // For pos 100, block is 6: the 16 bytes at 80 serve as the IV, the inner position is then 96,
  // and 4 bytes are decrypted and dropped. Block 0 has no predecessor and uses the configured IV.
  const int64_t at = block ? (block - 1) * kBlock : 0;
  if (urlctx_seek(s->inner, at, SEEK_SET) != at) return AVERR_IO;
  if (block) {
    const int ret = urlctx_read_complete(s->inner, iv, kBlock);
    if (ret != kBlock) return ret < 0 ? ret : AVERR_INVALIDDATA;
  } else {
    std::memcpy(iv, s->active_iv, kBlock);
  }
  if (const int ret = start_cipher(h, s, iv); ret < 0) return ret;
  // Leftovers belong to the old position. The flags must be cleared too, or crypto_read would
  // report the end at once.
  s->in_len = s->out_pos = s->out_len = 0;
  s->inner_eof = s->finished = 0;
  s->pos = block * kBlock;
  uint8_t skip[kBlock];
  for (int64_t left = pos - s->pos; left > 0;) {
    const int n = crypto_read(h, skip, static_cast<int32_t>(left));
    if (n < 0) return n;
    left -= n;
  }
  return 0;
}

// The plaintext size: the ciphertext's less the last block's padding.
int64_t plain_size(URLContext *h, CryptoState *s) {
  if (s->size >= 0) return s->size;
  const int64_t cipher_size = urlctx_size(s->inner);
  if (cipher_size < 0) return cipher_size;
  // Padding adds 1 to 16 bytes, so even empty plaintext gives one full block.
  if (cipher_size < kBlock || cipher_size % kBlock) return AVERR_INVALIDDATA;
  const int64_t before = s->pos;
  // Decrypting the last block alone is enough. With 64 ciphertext bytes and 5 of padding, reading
  // from 48 yields 11, so the size is 59.
  int ret = position_at(h, s, cipher_size - kBlock);
  uint8_t tail[kBlock];
  int64_t got = 0;
  while (ret >= 0 && (ret = crypto_read(h, tail, kBlock)) >= 0) got += ret;
  if (ret != AVERR_EOF) return ret;
  s->size = cipher_size - kBlock + got;
  // Measuring moved the read position, so the caller's is restored.
  ret = position_at(h, s, before);
  return ret < 0 ? ret : s->size;
}

int64_t crypto_seek(URLContext *h, int64_t pos, int32_t whence) {
  CryptoState *s = state_of(h);
  // Output is chained block by block in order, so there is no going back when writing.
  if (h->flags & IO_WRITE) return AVERR_NOSYS;
  if (whence == SEEK_SIZE_QUERY) return plain_size(h, s);
  int64_t target;
  if (whence == SEEK_SET) {
    target = pos;
  } else if (whence == SEEK_CUR) {
    target = s->pos + pos;
  } else if (whence == SEEK_END) {
    const int64_t size = plain_size(h, s);
    if (size < 0) return size;
    target = size + pos;
  } else {
    return AVERR_INVAL;
  }
  if (target < 0) return AVERR_INVAL;
  // Avoids a restart, which discards the buffers and reads the inner resource again.
  if (target == s->pos) return target;
  const int ret = position_at(h, s, target);
  return ret < 0 ? ret : target;
}

int write_encrypted(CryptoState *s, const uint8_t *plain, int32_t n) {
  uint8_t out[kChunk];
  while (n > 0) {
    // kChunk is a multiple of 16, so if n is one too, each piece is made of whole blocks. The
    // handle carries the chaining across pieces and calls, so they must come in stream order.
    const int32_t take = std::min(n, kChunk);
    if (gnutls_cipher_encrypt2(s->cipher, plain, static_cast<size_t>(take), out, static_cast<size_t>(take)) < 0)
      return AVERR_EXTERNAL;
    if (const int ret = urlctx_write(s->inner, out, take); ret < 0) return ret;
    plain += take;
    n -= take;
  }
  return 0;
}

int crypto_write(URLContext *h, const uint8_t *buf, int32_t size) {
  CryptoState *s = state_of(h);
  int32_t done = 0;
  // With 10 bytes pending and 30 arriving, 6 complete the block, 16 are encrypted directly and 8
  // are left pending.
  if (s->pending_len) {
    const int32_t take = std::min(size, kBlock - s->pending_len);
    std::memcpy(s->pending + s->pending_len, buf, static_cast<size_t>(take));
    s->pending_len += take;
    done = take;
    // Still short of a block, so the input was taken in full and nothing is written yet.
    if (s->pending_len < kBlock) return size;
    if (const int ret = write_encrypted(s, s->pending, kBlock); ret < 0) return ret;
    s->pending_len = 0;
  }
  const int32_t whole = (size - done) / kBlock * kBlock;
  if (const int ret = write_encrypted(s, buf + done, whole); ret < 0) return ret;
  done += whole;
  std::memcpy(s->pending, buf + done, static_cast<size_t>(size - done));
  s->pending_len = size - done;
  return size;
}

// The key and IV for one direction: the direction's own, else the shared.
int pick(URLContext *h, const uint8_t *own, int32_t own_len, const uint8_t *shared, int32_t shared_len,
         const char *what, const uint8_t **out) {
  // A direction's own value wins whenever it has a length, even a wrong one: 8 bytes here fail
  // rather than fall back to the shared value.
  const uint8_t *v = own_len ? own : shared;
  const int32_t len = own_len ? own_len : shared_len;
  if (len != kBlock) {
    log_message(h, LOG_ERROR, "The AES-128 %s must be 16 bytes (32 hex digits), not %d\n", what, len);
    return AVERR_INVAL;
  }
  *out = v;
  return 0;
}

int crypto_open(URLContext *h, const char *uri, int32_t flags, AVStrDict **options) {
  CryptoState *s = state_of(h);
  s->size = -1;
  if ((flags & IO_READ) && (flags & IO_WRITE)) {
    log_message(h, LOG_ERROR, "Only decryption (reading) or encryption (writing) is supported, not both\n");
    return AVERR_NOSYS;
  }
  const char *nested = uri;
  if (!std::strncmp(nested, "crypto+", 7))
    nested += 7;
  else if (!std::strncmp(nested, "crypto:", 7))
    nested += 7;
  else
    return AVERR_INVAL;
  // Key and IV are checked before the inner URL is opened, so a bad one leaves the target
  // untouched.
  int ret = (flags & IO_READ)
                ? pick(h, s->decrypt_key, s->decrypt_key_len, s->key, s->key_len, "key", &s->active_key)
                : pick(h, s->encrypt_key, s->encrypt_key_len, s->key, s->key_len, "key", &s->active_key);
  if (ret >= 0)
    ret = (flags & IO_READ) ? pick(h, s->decrypt_iv, s->decrypt_iv_len, s->iv, s->iv_len, "IV", &s->active_iv)
                            : pick(h, s->encrypt_iv, s->encrypt_iv_len, s->iv, s->iv_len, "IV", &s->active_iv);
  if (ret < 0) return ret;
  ret = urlctx_open(&s->inner, nested, flags, &h->interrupt, options, h->protocol_whitelist, h->protocol_blacklist, h);
  if (ret < 0) return ret;
  if ((ret = start_cipher(h, s, s->active_iv)) < 0) {
    urlctx_closep(&s->inner);
    return ret;
  }
  // Writing is marked streamed because crypto_seek refuses it.
  h->streamed = s->inner->streamed || (flags & IO_WRITE);
  return 0;
}

int crypto_close(URLContext *h) {
  CryptoState *s = state_of(h);
  int ret = 0;
  if ((h->flags & IO_WRITE) && s->cipher) {
    // With 10 bytes pending, six bytes of value 6 are added. With none pending, a full block of
    // 16s is written, since decryption expects padding at the end.
    const auto pad = static_cast<uint8_t>(kBlock - s->pending_len);
    std::memset(s->pending + s->pending_len, pad, pad);
    ret = write_encrypted(s, s->pending, kBlock);
  }
  if (s->cipher) gnutls_cipher_deinit(s->cipher);
  s->cipher = nullptr;
  const int closed = urlctx_closep(&s->inner);
  // A failure to write the final block takes precedence over the result of closing.
  return ret < 0 ? ret : closed;
}

}  // namespace

extern const AVProtocolDef protocol_crypto = {
    .name = "crypto",
    .op_open_opts = crypto_open,
    .op_read = crypto_read,
    .op_write = crypto_write,
    .op_seek = crypto_seek,
    .op_close = crypto_close,
    .priv_class = &crypto_class,
    .priv_size = sizeof(CryptoState),
    .proto_flags = PROTO_NESTED_SCHEME,
};
