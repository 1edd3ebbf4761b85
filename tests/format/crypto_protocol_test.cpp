// The crypto protocol against openssl enc -aes-128-cbc: decrypting what it
// encrypted (whole reads, small reads, seeks from every side), encrypting
// what it then decrypts, and the errors of keys, IVs and damaged data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "format/io/ioctx.h"
#include "format/io/url.h"
#include "support/io_test_kit.h"
#include "support/log_capture.h"
#include "util/dict.h"
#include "util/error.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Key and IV are 32 hex digits, which is 16 bytes each, the AES-128 key and block size. The same
// strings go to openssl and to the protocol, so both sides work with equal parameters.
constexpr const char *kKey = "00112233445566778899aabbccddeeff";
constexpr const char *kIv = "0f0e0d0c0b0a09080706050403020100";

// Returns the status from std::system, where 0 means success. openssl pads to whole blocks by
// default, so the encrypted file is always longer than the plain one.
int openssl_enc(bool decrypt, const std::string &in, const std::string &out) {
  const std::string cmd = std::string("openssl enc -aes-128-cbc") + (decrypt ? " -d" : "") + " -K " + kKey + " -iv " +
                          kIv + " -in '" + in + "' -out '" + out + "' 2>/dev/null";
  return std::system(cmd.c_str());
}

// Returns null on failure, with the code in err if given. The options left after opening are freed
// here on both outcomes. EXPECT is used because ASSERT needs a function returning void.
URLContext *open_crypto(const std::string &url, int32_t flags, const char *key = kKey, const char *iv = kIv,
                        int *err = nullptr) {
  AVStrDict *opts = nullptr;
  EXPECT_EQ(strdict_set(&opts, "key", key, 0), 0);
  EXPECT_EQ(strdict_set(&opts, "iv", iv, 0), 0);
  URLContext *h = nullptr;
  const int ret = urlctx_open(&h, url.c_str(), flags, nullptr, &opts);
  strdict_free(&opts);
  if (err) *err = ret;
  return ret < 0 ? nullptr : h;
}

// Returns the negative code that ended the reading, so AVERR_EOF is the good result. Data is
// appended to out, which is not cleared first.
int read_all(URLContext *h, Bytes *out, int32_t chunk) {
  std::vector<uint8_t> buf(static_cast<size_t>(chunk));
  for (;;) {
    const int n = urlctx_read(h, buf.data(), chunk);
    if (n < 0) return n;
    out->insert(out->end(), buf.begin(), buf.begin() + n);
  }
}

TEST(CryptoProtocol, DecryptsWhatOpensslEncrypted) {
  iokit::TempDir tmp;
  // The sizes sit around the 16-byte block: 0 encrypts to one block of padding, 15 to 16 bytes, 16
  // to 32 because a full padding block is added, and 17 to 32 as well.
  for (size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{100003}}) {
    SCOPED_TRACE(size);
    const Bytes plain = iokit::pattern(size, 3);
    const std::string in = tmp.write_file("plain", plain), enc = tmp.path("enc");
    ASSERT_EQ(openssl_enc(false, in, enc), 0) << "openssl enc failed";
    // Chunks of 1 and 7 are smaller than a block, so decrypted bytes must be held over between
    // reads.
    for (int32_t chunk : {1, 7, 4096, 65536}) {
      for (const char *scheme : {"crypto:", "crypto+file:"}) {
        URLContext *h = open_crypto(scheme + enc, IO_READ);
        ASSERT_NE(h, nullptr);
        Bytes got;
        EXPECT_EQ(read_all(h, &got, chunk), AVERR_EOF);
        EXPECT_EQ(got, plain);
        urlctx_closep(&h);
      }
    }
  }
}

TEST(CryptoProtocol, SeeksAnywhereInTheDecryptedData) {
  iokit::TempDir tmp;
  const Bytes plain = iokit::pattern(10007, 5);
  const std::string in = tmp.write_file("plain", plain), enc = tmp.path("enc");
  ASSERT_EQ(openssl_enc(false, in, enc), 0);
  URLContext *h = open_crypto("crypto:" + enc, IO_READ);
  ASSERT_NE(h, nullptr);
  // The encrypted file has 626 blocks, or 10016 bytes; the reported size must leave out the 9
  // bytes of padding.
  EXPECT_EQ(urlctx_size(h), 10007);
  struct Step {
    int64_t pos;
    int32_t whence;
    int64_t at;
  };
  // The steps share one handle, so their order matters: -7 from the end lands on 10000, and the
  // SEEK_CUR step adds 3 to that to reach 10003. The test seeks back after each read to keep this
  // true.
  for (const Step &st : {Step{0, SEEK_SET, 0}, Step{5000, SEEK_SET, 5000}, Step{17, SEEK_SET, 17},
                         Step{-7, SEEK_END, 10000}, Step{3, SEEK_CUR, 10003}, Step{16, SEEK_SET, 16},
                         Step{10007, SEEK_SET, 10007}}) {
    SCOPED_TRACE(st.at);
    ASSERT_EQ(urlctx_seek(h, st.pos, st.whence), st.at);
    uint8_t buf[40];
    const int n = urlctx_read(h, buf, sizeof buf);
    // At the end n is an error code, not a length, so the comparison and the seek back are
    // skipped.
    if (st.at == 10007) {
      EXPECT_EQ(n, AVERR_EOF);
      continue;
    }
    ASSERT_GT(n, 0);
    EXPECT_EQ(Bytes(buf, buf + n), Bytes(plain.begin() + st.at, plain.begin() + st.at + n));
    // The next read continues from there (SEEK_CUR counts what was read).
    ASSERT_EQ(urlctx_seek(h, -n, SEEK_CUR), st.at);
  }
  urlctx_closep(&h);
}

TEST(CryptoProtocol, EncryptsWhatOpensslDecrypts) {
  iokit::TempDir tmp;
  for (size_t size : {size_t{0}, size_t{5}, size_t{16}, size_t{70001}}) {
    SCOPED_TRACE(size);
    const Bytes plain = iokit::pattern(size, 9);
    const std::string enc = tmp.path("enc"), dec = tmp.path("dec");
    URLContext *h = open_crypto("crypto:" + enc, IO_WRITE);
    ASSERT_NE(h, nullptr);
    // 333 is 20 blocks and 13 bytes, so the writer has to carry a partial block from call to call.
    // Size 0 makes no write at all and tests closing alone.
    for (size_t i = 0; i < size; i += 333) {
      const auto n = static_cast<int32_t>(std::min<size_t>(333, size - i));
      ASSERT_EQ(urlctx_write(h, plain.data() + i, n), n);
    }
    // The last block can be padded only when the end of the data is known, so closing must succeed
    // before openssl reads the file.
    EXPECT_EQ(urlctx_closep(&h), 0);
    ASSERT_EQ(openssl_enc(true, enc, dec), 0) << "openssl could not decrypt what was written";
    EXPECT_EQ(iokit::TempDir::read_file(dec), plain);
  }
}

TEST(CryptoProtocol, BadKeysAndDamagedDataAreErrors) {
  iokit::TempDir tmp;
  const std::string in = tmp.write_file("plain", iokit::pattern(1000)), enc = tmp.path("enc");
  ASSERT_EQ(openssl_enc(false, in, enc), 0);
  LogCapture log;
  int err = 0;
  EXPECT_EQ(open_crypto("crypto:" + enc, IO_READ, "0011", kIv, &err), nullptr);
  EXPECT_EQ(err, AVERR_INVAL);
  EXPECT_EQ(open_crypto("crypto:" + enc, IO_READ, kKey, "", &err), nullptr);
  EXPECT_EQ(err, AVERR_INVAL);
  EXPECT_EQ(open_crypto("crypto:" + enc, IO_READ_WRITE, kKey, kIv, &err), nullptr);
  EXPECT_EQ(err, AVERR_NOSYS);
  EXPECT_FALSE(log.contains(kKey));  // keys never reach the log

  // Another key gives garbage padding; a cut file is not whole blocks.
  URLContext *h = open_crypto("crypto:" + enc, IO_READ, "ffeeddccbbaa99887766554433221100");
  // The key has a valid length, so opening succeeds; that it is the wrong one shows only in the
  // padding at the end.
  ASSERT_NE(h, nullptr);
  Bytes got;
  EXPECT_EQ(read_all(h, &got, 4096), AVERR_INVALIDDATA);
  urlctx_closep(&h);
  Bytes cut = iokit::TempDir::read_file(enc);
  // 1000 plain bytes encrypt to 1008. Cutting 5 leaves 1003, which is 62 blocks and 11 bytes.
  cut.resize(cut.size() - 5);
  h = open_crypto("crypto:" + tmp.write_file("cut", cut), IO_READ);
  ASSERT_NE(h, nullptr);
  // got still holds bytes from the previous read; only the final code matters here.
  EXPECT_EQ(read_all(h, &got, 4096), AVERR_INVALIDDATA);
  urlctx_closep(&h);
}

}  // namespace
