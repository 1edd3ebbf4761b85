// Buffered reading: every reader against odd chunk sizes and short reads,
// errors at an offset, lines, strings, checksums, seek-back guarantees,
// probe rewinding and packet limiting.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "format/io/ioctx.h"
#include "format/io/ioctx_internal.h"
#include "support/io_test_kit.h"
#include "util/bprint.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

using iokit::ChunkedSource;

struct Blob {
  std::vector<uint8_t> b;
  void u8(uint8_t v) { b.push_back(v); }
  // Appends the low n bytes of v, lowest first: le(0xC3D4E5, 3) gives E5 D4 C3. Higher bytes of v
  // are dropped.
  void le(uint64_t v, int n) {
    for (int i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  // The same bytes with the highest first, so be(0xC3D4E5, 3) gives C3 D4 E5.
  void be(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; i--) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void raw(const std::string &s) { b.insert(b.end(), s.begin(), s.end()); }
  void bytes(const std::vector<uint8_t> &v) { b.insert(b.end(), v.begin(), v.end()); }
};

// Every reader in one stream, so that each meets refills at every offset
// for some chunking.
Blob every_reader_blob(const std::vector<uint8_t> &bulk) {
  // The order of these fields is a contract with the reads in DecodesTheSameWhateverTheChunking; a
  // change here needs the same change there. The fields before bulk take 79 bytes, so bulk starts
  // at an odd offset.
  Blob x;
  x.le(0xA1B2, 2);
  x.le(0xC3D4E5, 3);
  x.le(0xF6071829u, 4);
  x.le(0x0123456789ABCDEFull, 8);
  x.be(0xA1B2, 2);
  x.be(0xC3D4E5, 3);
  x.be(0xF6071829u, 4);
  x.be(0xFEDCBA9876543210ull, 8);
  x.u8(0x5A);
  x.u8(0x81);  // varlen 0x81 0x80 0x05 = (1 << 14) | 5
  x.u8(0x80);
  x.u8(0x05);
  x.raw(std::string("hello", 6));  // with its NUL
  // "A", U+00E9, U+1F600 as UTF-16LE, then a 0 unit.
  x.le(0x41, 2);
  x.le(0xE9, 2);
  x.le(0xD83D, 2);
  x.le(0xDE00, 2);
  x.le(0, 2);
  x.be(0x42, 2);
  x.be(0x20AC, 2);
  x.be(0, 2);
  x.raw("line one\r\nline two\n");
  x.bytes(bulk);
  x.raw("tail");
  return x;
}

struct ReadCase {
  std::vector<int32_t> chunks;
  int32_t buffer_size;
};

class EveryReader : public ::testing::TestWithParam<ReadCase> {};

TEST_P(EveryReader, DecodesTheSameWhateverTheChunking) {
  // 70000 bytes is more than twice the largest buffer size among the cases, so even that one has
  // to refill in the middle of the bulk data.
  const std::vector<uint8_t> bulk = iokit::pattern(70000, 3);
  ChunkedSource src;
  src.data = every_reader_blob(bulk).b;
  src.chunks = GetParam().chunks;
  AVIOContext *s = src.open_reader(GetParam().buffer_size);
  ASSERT_NE(s, nullptr);

  EXPECT_EQ(ioctx_get_le16(s), 0xA1B2u);
  EXPECT_EQ(ioctx_get_le24(s), 0xC3D4E5u);
  EXPECT_EQ(ioctx_get_le32(s), 0xF6071829u);
  EXPECT_EQ(ioctx_get_le64(s), 0x0123456789ABCDEFull);
  EXPECT_EQ(ioctx_get_be16(s), 0xA1B2u);
  EXPECT_EQ(ioctx_get_be24(s), 0xC3D4E5u);
  EXPECT_EQ(ioctx_get_be32(s), 0xF6071829u);
  EXPECT_EQ(ioctx_get_be64(s), 0xFEDCBA9876543210ull);
  EXPECT_EQ(ioctx_get_byte(s), 0x5A);
  // Each byte gives seven bits, and a set high bit means another byte follows: 1, 0 and 5 combine
  // to (1 << 14) | 5.
  EXPECT_EQ(ioctx_get_varlen(s), (1u << 14) | 5u);
  char text[64];
  EXPECT_EQ(ioctx_get_str(s, 100, text, sizeof text), 6);
  EXPECT_STREQ(text, "hello");
  // The count is of bytes consumed, not of text written: five 16-bit units make 10, the zero unit
  // included, while the UTF-8 result has 7 bytes.
  EXPECT_EQ(ioctx_get_str16le(s, 100, text, sizeof text), 10);
  EXPECT_STREQ(text, "A\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(ioctx_get_str16be(s, 100, text, sizeof text), 6);
  EXPECT_STREQ(text, "B\xE2\x82\xAC");
  // The chomping reader returns 8, leaving out the CR and LF it has consumed. The plain reader
  // below keeps the newline and counts it, hence 9.
  EXPECT_EQ(ioctx_get_chomp_line(s, text, sizeof text), 8);
  EXPECT_STREQ(text, "line one");
  EXPECT_EQ(ioctx_get_line(s, text, sizeof text), 9);
  EXPECT_STREQ(text, "line two\n");

  std::vector<uint8_t> got(bulk.size());
  // Mix small buffered reads with one read larger than the buffer.
  ASSERT_EQ(ioctx_read(s, got.data(), 10), 10);
  ASSERT_EQ(ioctx_read(s, got.data() + 10, 50000), 50000);
  ASSERT_EQ(ioctx_read_exact(s, got.data() + 50010, static_cast<int32_t>(bulk.size() - 50010)),
            static_cast<int32_t>(bulk.size() - 50010));
  EXPECT_EQ(got, bulk);
  EXPECT_EQ(ioctx_tell(s), static_cast<int64_t>(src.data.size()) - 4);

  uint8_t tail[8];
  // A read that meets the end returns the short count first; only the next call, with nothing
  // left, returns AVERR_EOF.
  EXPECT_EQ(ioctx_read(s, tail, 8), 4);
  EXPECT_EQ(std::memcmp(tail, "tail", 4), 0);
  EXPECT_EQ(ioctx_read(s, tail, 8), AVERR_EOF);
  EXPECT_TRUE(ioctx_at_eof(s));
  // At the end get_byte returns 0, which a real zero byte would also give, so a caller has to ask
  // ioctx_at_eof to tell them apart.
  EXPECT_EQ(ioctx_get_byte(s), 0);
  EXPECT_EQ(s->bytes_read_total, static_cast<int64_t>(src.data.size()));
  iokit::free_context(&s);
}

// The last case has a 7-byte buffer, smaller than one 8-byte integer, so get_le64 and get_be64
// cannot be served from a single fill.
INSTANTIATE_TEST_SUITE_P(Chunkings, EveryReader,
                         ::testing::Values(ReadCase{{}, 32768}, ReadCase{{1}, 32768}, ReadCase{{3}, 16},
                                           ReadCase{{7, 1, 13}, 1000}, ReadCase{{5000}, 4096},
                                           ReadCase{{2, 32767}, 32768}, ReadCase{{}, 7}));

TEST(IoctxRead, MemoryViewEndsAtItsBuffer) {
  auto *buf = static_cast<uint8_t *>(mem_alloc(4));
  std::memcpy(buf, "abcd", 4);
  // With no callbacks the four bytes are the whole stream, so there is nothing to refill from and
  // the end of the buffer is the end of the data.
  AVIOContext *s = ioctx_alloc(buf, 4, 0, nullptr, nullptr, nullptr, nullptr);
  uint8_t out[8];
  EXPECT_EQ(ioctx_read(s, out, 8), 4);
  EXPECT_EQ(ioctx_read(s, out, 8), AVERR_EOF);
  EXPECT_TRUE(ioctx_at_eof(s));
  // Seeking within the view works, beyond it reports the end.
  EXPECT_EQ(ioctx_seek(s, 1, SEEK_SET), 1);
  EXPECT_EQ(ioctx_get_byte(s), 'b');
  EXPECT_EQ(ioctx_seek(s, 10, SEEK_SET), AVERR_EOF);
  iokit::free_context(&s);
}

TEST(IoctxRead, ErrorAtOffsetIsLatchedAfterTheBufferedBytes) {
  ChunkedSource src;
  src.data = iokit::pattern(1000);
  // With chunks of 128 the failure falls inside the third one: 128 + 128 + 44 = 300. The bytes
  // before it are still delivered, and the error only becomes a return value on the next call.
  src.fail_at = 300;
  src.fail_error = AVERR_IO;
  src.chunks = {128};
  AVIOContext *s = src.open_reader(4096);
  std::vector<uint8_t> out(1000);
  EXPECT_EQ(ioctx_read(s, out.data(), 1000), 300);
  EXPECT_EQ(std::memcmp(out.data(), src.data.data(), 300), 0);
  EXPECT_EQ(s->io_error, AVERR_IO);
  EXPECT_EQ(ioctx_read(s, out.data(), 10), AVERR_IO);
  EXPECT_EQ(ioctx_read_exact(s, out.data(), 10), AVERR_IO);
  EXPECT_EQ(ioctx_read_partial(s, out.data(), 10), AVERR_IO);
  iokit::free_context(&s);
}

TEST(IoctxRead, ShortExactReadIsInvalidData) {
  ChunkedSource src;
  src.data = iokit::pattern(10);
  AVIOContext *s = src.open_reader(64);
  uint8_t out[20];
  // Ten bytes are there, and a plain read would return 10. The exact reader turns a short count
  // into AVERR_INVALIDDATA, while a latched I/O error comes through unchanged, as the test above
  // shows.
  EXPECT_EQ(ioctx_read_exact(s, out, 20), AVERR_INVALIDDATA);
  EXPECT_EQ(ioctx_read_exact(s, out, 1), AVERR_INVALIDDATA);  // at the end: EOF is not passed on
  iokit::free_context(&s);
}

TEST(IoctxRead, PartialAndIndirectReads) {
  ChunkedSource src;
  src.data = iokit::pattern(300);
  src.chunks = {100};
  AVIOContext *s = src.open_reader(1024);
  uint8_t out[300];
  EXPECT_EQ(ioctx_read_partial(s, out, 40), 40);
  EXPECT_EQ(ioctx_read_partial(s, out, 300), 60);  // what is buffered, no refill
  EXPECT_EQ(ioctx_read_partial(s, out, 300), 100);  // one refill only
  EXPECT_EQ(ioctx_read_partial(s, out, -1), AVERR_INVAL);
  const uint8_t *p = nullptr;
  uint8_t scratch[150];
  // All 200 bytes so far are used up, so this refills with bytes 200 to 299 and leaves 90 of them
  // buffered from offset 210.
  ASSERT_EQ(ioctx_read_partial(s, out, 10), 10);
  EXPECT_EQ(ioctx_read_indirect(s, 50, scratch, &p), 50);
  EXPECT_TRUE(p >= s->buf && p < s->buf + s->buf_size);  // served from the buffer
  EXPECT_EQ(p[0], src.data[210]);
  // 40 bytes remain, from 260 to 299, fewer than the 80 asked for. The request cannot be met from
  // the buffer, so the bytes are gathered in scratch and p points there.
  EXPECT_EQ(ioctx_read_indirect(s, 80, scratch, &p), 40);  // the end of the data
  EXPECT_EQ(p, scratch);
  EXPECT_EQ(std::memcmp(scratch, src.data.data() + 260, 40), 0);
  iokit::free_context(&s);
}

TEST(IoctxRead, StringLimits) {
  struct Case {
    std::string bytes;
    int32_t maxlen, outsize, consumed;
    const char *text;
  };
  // The lengths are passed explicitly because a std::string built from a plain literal would stop
  // at the first NUL.
  const Case cases[] = {
      {std::string("abcdef\0x", 8), 100, 4, 7, "abc"},  // kept part cut, rest dropped up to the NUL
      {std::string("abcdef\0x", 8), 3, 100, 3, "abc"},  // maxlen stops without a NUL
      {std::string("ab\0", 3), 100, 1, 3, ""},
  };
  for (const Case &c : cases) {
    ChunkedSource src;
    src.data.assign(c.bytes.begin(), c.bytes.end());
    AVIOContext *s = src.open_reader(64);
    char out[100];
    EXPECT_EQ(ioctx_get_str(s, c.maxlen, out, c.outsize), c.consumed) << c.bytes;
    EXPECT_STREQ(out, c.text);
    // The stream must stand right after what was counted, so in the first case the x behind the
    // NUL is still unread.
    EXPECT_EQ(ioctx_tell(s), c.consumed);
    iokit::free_context(&s);
  }
  ChunkedSource src;
  src.data = {1, 2};
  AVIOContext *s = src.open_reader(64);
  char out[4];
  // With an output size of 0 there is no room even for the closing NUL, so the call is refused.
  EXPECT_EQ(ioctx_get_str(s, 10, out, 0), AVERR_INVAL);
  EXPECT_EQ(ioctx_get_str16le(s, 10, out, 0), AVERR_INVAL);
  iokit::free_context(&s);
}

TEST(IoctxRead, Utf16Limits) {
  struct Case {
    std::vector<uint8_t> bytes;  // little-endian units
    int32_t maxlen, outsize, consumed;
    const char *text;
  };
  // maxlen counts bytes, not units. The bytes 3D D8 00 DE are the units D83D and DE00, which make
  // 0x10000 + (0x3D << 10) + 0x200 = U+1F600. In the cut case U+20AC needs three UTF-8 bytes, but
  // an outsize of 3 leaves two beside the NUL; the input is still consumed up to its zero unit.
  const Case cases[] = {
      {{'a', 0, 'b', 0, 'c', 0, 'd', 0}, 5, 100, 4, "ab"},           // odd maxlen: two units
      {{0x3D, 0xD8, 0x00, 0xDE, 'z', 0, 0, 0}, 100, 100, 8, "\xF0\x9F\x98\x80z"},
      {{0x3D, 0xD8, 'x', 0, 'y', 0}, 100, 100, 4, ""},               // broken pair ends the text
      {{0x3D, 0xD8, 0x00, 0xDE}, 3, 100, 2, ""},                     // the low half does not fit maxlen
      {{0x00, 0xDE, 'q', 0}, 100, 100, 2, ""},                       // lone low half
      {{0xAC, 0x20, 'x', 0, 0, 0}, 100, 3, 6, "\xE2\x82"},                 // a sequence may be cut
      {{'a', 0, 0, 0, 'b', 0}, 100, 100, 4, "a"},                    // a 0 unit ends it
  };
  for (const Case &c : cases) {
    ChunkedSource src;
    src.data = c.bytes;
    AVIOContext *s = src.open_reader(64);
    char out[100];
    EXPECT_EQ(ioctx_get_str16le(s, c.maxlen, out, c.outsize), c.consumed);
    EXPECT_STREQ(out, c.text);
    EXPECT_EQ(ioctx_tell(s), c.consumed);  // the count is what was consumed
    iokit::free_context(&s);
  }
}

TEST(IoctxRead, LineEndings) {
  struct Case {
    std::string bytes;
    const char *line;
    int next;  // next byte after the line, -1 for the end
  };
  // A CR ends the line and is kept. An LF right after it is swallowed, neither stored nor counted,
  // so "ab\r\ncd" returns 3 and the next byte is c. Any other byte after the CR has to stay
  // unread.
  const Case cases[] = {
      {"ab\r\ncd", "ab\r", 'c'},
      {"ab\rcd", "ab\r", 'c'},
      {"ab\ncd", "ab\n", 'c'},
      {"ab\r", "ab\r", -1},
      {"ab", "ab", -1},
  };
  for (const Case &c : cases) {
    ChunkedSource src;
    src.data.assign(c.bytes.begin(), c.bytes.end());
    src.chunks = {1};  // the CR look-ahead meets a refill
    AVIOContext *s = src.open_reader(1);
    char out[16];
    EXPECT_EQ(ioctx_get_line(s, out, sizeof out), static_cast<int32_t>(std::strlen(c.line)));
    EXPECT_STREQ(out, c.line);
    if (c.next >= 0) {
      EXPECT_EQ(ioctx_get_byte(s), c.next) << c.bytes;
    } else {
      // A CR as the last byte makes the look-ahead run into the end, which must not add a
      // character to the line.
      EXPECT_TRUE(ioctx_at_eof(s));
    }
    iokit::free_context(&s);
  }
}

TEST(IoctxRead, LinesIntoText) {
  std::string long_line(3000, 'x');
  std::string body = "first\r\n" + long_line + "\rthird\n\nlast";
  ChunkedSource src;
  src.data.assign(body.begin(), body.end());
  // The first chunk of 5 ends right after "first", so its CR and LF arrive with a later refill.
  // The long line exceeds both the 512-byte buffer and a single chunk.
  src.chunks = {5, 700};
  AVIOContext *s = src.open_reader(512);
  AVBPrint text;
  bprint_init(&text, 0, BPRINT_SIZE_UNLIMITED);
  EXPECT_EQ(ioctx_read_line_to_text(s, &text), 5);
  EXPECT_STREQ(text.text, "first");
  // Each call replaces the text rather than adding to it, and returns the length without the line
  // ending.
  EXPECT_EQ(ioctx_read_line_to_text(s, &text), 3000);
  EXPECT_EQ(std::string(text.text), long_line);
  EXPECT_EQ(ioctx_read_line_to_text(s, &text), 5);
  // An empty line returns 0 and is not the end of the data. The end is AVERR_EOF, and comes only
  // after the unterminated "last" has been returned as a line.
  EXPECT_EQ(ioctx_read_line_to_text(s, &text), 0);
  EXPECT_EQ(ioctx_read_line_to_text(s, &text), 4);
  EXPECT_STREQ(text.text, "last");
  EXPECT_EQ(ioctx_read_line_to_text(s, &text), AVERR_EOF);
  (void)bprint_finalize(&text, nullptr);

  // A text buffer that cannot hold the line.
  ASSERT_EQ(ioctx_seek(s, 0, SEEK_SET), 0);
  // This mode keeps to the small buffer inside the struct and never grows it. "first" fits, the
  // 3000 characters of the next line do not, and the reader must report that instead of returning
  // a cut line.
  bprint_init(&text, 0, BPRINT_SIZE_AUTOMATIC);
  EXPECT_EQ(ioctx_read_line_to_text(s, &text), 5);
  EXPECT_EQ(ioctx_read_line_to_text(s, &text), AVERR_NOMEM);
  (void)bprint_finalize(&text, nullptr);
  iokit::free_context(&s);
}

TEST(IoctxRead, ReadToText) {
  ChunkedSource src;
  src.data = iokit::pattern(5000);
  for (uint8_t &b : src.data) b = static_cast<uint8_t>('a' + b % 26);
  AVIOContext *s = src.open_reader(333);
  AVBPrint text;
  bprint_init(&text, 0, BPRINT_SIZE_UNLIMITED);
  EXPECT_EQ(ioctx_read_to_text(s, &text, 3000), 0);
  EXPECT_EQ(text.length, 3000u);
  // Text is appended here, unlike with the line reader: the second call adds the remaining 2000
  // bytes to the 3000 already held and still returns 0.
  EXPECT_EQ(ioctx_read_to_text(s, &text, 1 << 20), 0);  // stops quietly at the end
  EXPECT_EQ(text.length, 5000u);
  EXPECT_EQ(std::memcmp(text.text, src.data.data(), 5000), 0);
  (void)bprint_finalize(&text, nullptr);
  iokit::free_context(&s);
}

// Reverses the byte order, 0x11223344 to 0x44332211. ioctx_crc_04c11db7 returns its value
// byte-swapped against the usual way of writing the MPEG-2 check value.
uint32_t bswap(uint32_t v) { return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24); }

TEST(IoctxChecksum, CheckValues) {
  const auto *digits = reinterpret_cast<const uint8_t *>("123456789");
  // The function applies no inversion of its own: the caller passes the all-ones start value and
  // complements the result.
  EXPECT_EQ(~ioctx_crc_edb88320(0xFFFFFFFFu, digits, 9), 0xCBF43926u);       // zip / PNG
  EXPECT_EQ(bswap(ioctx_crc_04c11db7(0xFFFFFFFFu, digits, 9)), 0x0376E6E7u);  // MPEG-2
  EXPECT_EQ(ioctx_crc_a001(0, digits, 9), 0xBB3Du);                         // CRC-16/ARC
}

TEST(IoctxChecksum, CoversExactlyTheBytesConsumedAcrossRefills) {
  ChunkedSource src;
  src.data = iokit::pattern(20000);
  src.chunks = {777, 3};
  AVIOContext *s = src.open_reader(1024);
  uint8_t skip[100];
  ASSERT_EQ(ioctx_read(s, skip, 100), 100);
  // The sum has to start at offset 100, the read position, even if the buffer has already been
  // filled further than that.
  ioctx_start_checksum(s, ioctx_crc_edb88320, 0xFFFFFFFFu);
  std::vector<uint8_t> got(15000);
  // Sixty reads of 250 bytes go through the 1024-byte buffer, so it is refilled many times while
  // the checksum runs. Bytes buffered beyond the last read must not be counted in the end.
  for (size_t done = 0; done < got.size(); done += 250) ASSERT_EQ(ioctx_read(s, got.data() + done, 250), 250);
  const uint32_t sum = ioctx_end_checksum(s);
  EXPECT_EQ(sum, ioctx_crc_edb88320(0xFFFFFFFFu, src.data.data() + 100, 15000));
  iokit::free_context(&s);
}

TEST(IoctxBuffer, EnsureSeekbackAvoidsProtocolSeeks) {
  ChunkedSource src;
  src.data = iokit::pattern(200000);
  src.seekable = false;
  src.chunks = {4096};
  AVIOContext *s = src.open_reader(32768);
  uint8_t b[10];
  ASSERT_EQ(ioctx_read(s, b, 10), 10);
  // Called at offset 10, it promises that the next 100000 bytes can be stepped back over, about
  // three times the original buffer size.
  ASSERT_EQ(ioctx_ensure_seekback(s, 100000), 0);
  std::vector<uint8_t> first(100000), again(100000);
  for (size_t done = 0; done < first.size(); done += 1000) ASSERT_EQ(ioctx_read(s, first.data() + done, 1000), 1000);
  ASSERT_EQ(ioctx_seek(s, 10, SEEK_SET), 10);  // a stream: this must be served from the buffer
  ASSERT_EQ(ioctx_read(s, again.data(), 100000), 100000);
  EXPECT_EQ(first, again);
  EXPECT_EQ(std::memcmp(first.data(), src.data.data() + 10, first.size()), 0);
  EXPECT_EQ(ioctx_ensure_seekback(s, INT32_MAX), AVERR_INVAL);
  iokit::free_context(&s);
}

TEST(IoctxBuffer, RewindWithProbeDataRestartsAtZero) {
  // 100 bytes lie within one chunk, 2048 need several chunks but fit the 4096-byte buffer, and
  // 40000 exceed it, so the start of the stream has already left the buffer.
  for (int32_t probe_size : {100, 2048, 40000}) {
    ChunkedSource src;
    src.data = iokit::pattern(100000);
    src.seekable = false;
    src.chunks = {1500};
    AVIOContext *s = src.open_reader(4096);
    auto *probe = static_cast<uint8_t *>(mem_alloc(static_cast<size_t>(probe_size)));
    ASSERT_EQ(ioctx_read(s, probe, probe_size), probe_size);
    // Takes over the probe allocation and clears the pointer. Probe data and buffered bytes may
    // overlap, and the full read below shows that none is repeated or lost where they join.
    ASSERT_EQ(ioctx_rewind_with_probe_data(s, &probe, probe_size), 0);
    EXPECT_EQ(probe, nullptr);
    EXPECT_EQ(ioctx_tell(s), 0);
    std::vector<uint8_t> all(src.data.size());
    ASSERT_EQ(ioctx_read(s, all.data(), static_cast<int32_t>(all.size())), static_cast<int32_t>(all.size()));
    EXPECT_EQ(all, src.data) << probe_size;
    EXPECT_EQ(src.seeks, 0);
    iokit::free_context(&s);
  }
}

TEST(IoctxBuffer, RewindRefusesDisjointProbeAndWriters) {
  ChunkedSource src;
  src.data = iokit::pattern(100000);
  AVIOContext *s = src.open_reader(1000);
  ASSERT_EQ(ioctx_seek(s, 50000, SEEK_SET), 50000);
  // Reading a byte fills the buffer from offset 50000. The probe would cover 0 to 99, and the gap
  // between them cannot be bridged without a seek.
  ASSERT_EQ(ioctx_get_byte(s), src.data[50000]);
  auto *probe = static_cast<uint8_t *>(mem_alloc(100));
  EXPECT_EQ(ioctx_rewind_with_probe_data(s, &probe, 100), AVERR_INVAL);
  EXPECT_EQ(probe, nullptr);  // freed in every case
  iokit::free_context(&s);

  iokit::RecordingSink sink;
  AVIOContext *w = sink.open_writer(64);
  probe = static_cast<uint8_t *>(mem_alloc(10));
  EXPECT_EQ(ioctx_rewind_with_probe_data(w, &probe, 10), AVERR_INVAL);
  iokit::free_context(&w);
}

TEST(IoctxBuffer, ShrinksBackAfterProbingGrewTheBuffer) {
  ChunkedSource src;
  src.data = iokit::pattern(300000);
  src.seekable = false;
  AVIOContext *s = src.open_reader(32768);
  uint8_t b[16];
  ASSERT_EQ(ioctx_read(s, b, 16), 16);
  ASSERT_EQ(ioctx_ensure_seekback(s, 150000), 0);
  EXPECT_GT(s->buf_size, 150000);
  std::vector<uint8_t> rest(src.data.size() - 16);
  // 299984 bytes are read in steps of 1000, the last one 984. The check on n keeps an error from
  // looping forever.
  for (size_t done = 0; done < rest.size();) {
    int32_t n = ioctx_read(s, rest.data() + done, 1000);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
  // Once the promised range has been passed, the buffer must return to the size it was opened
  // with, with no byte lost in the move.
  EXPECT_EQ(s->buf_size, 32768);
  EXPECT_EQ(std::memcmp(rest.data(), src.data.data() + 16, rest.size()), 0);
  iokit::free_context(&s);
}

TEST(IoctxBuffer, SetBufSizeKeepsPendingData) {
  ChunkedSource src;
  src.data = iokit::pattern(5000);
  AVIOContext *s = src.open_reader(1000);
  uint8_t b[300];
  ASSERT_EQ(ioctx_read(s, b, 300), 300);
  // 700 of the 1000 buffered bytes may still be unread at this point and have to move to the new
  // buffer. The read of 4700 checks that the old and new data join up.
  ASSERT_EQ(ioctx_set_buf_size(s, 4000), 0);
  EXPECT_EQ(s->buf_size, 4000);
  std::vector<uint8_t> rest(4700);
  ASSERT_EQ(ioctx_read(s, rest.data(), 4700), 4700);
  EXPECT_EQ(std::memcmp(rest.data(), src.data.data() + 300, 4700), 0);
  iokit::free_context(&s);

  // A writer keeps what lies beyond a backward seek inside its buffer.
  iokit::RecordingSink sink;
  AVIOContext *w = sink.open_writer(64);
  ioctx_write(w, reinterpret_cast<const uint8_t *>("0123456789"), 10);
  ASSERT_EQ(ioctx_seek(w, 2, SEEK_SET), 2);
  // The position is 2 but ten bytes have been written, so the resize must carry all ten. Keeping
  // only those before the position would lose "23456789".
  ASSERT_EQ(ioctx_set_buf_size(w, 256), 0);
  ioctx_put_byte(w, 'X');
  ioctx_flush(w);
  EXPECT_EQ(std::string(sink.data.begin(), sink.data.end()), "01X3456789");
  // The flush writes out everything up to the furthest byte, yet the position stays just after the
  // X.
  EXPECT_EQ(ioctx_tell(w), 3);
  iokit::free_context(&w);
}

TEST(IoctxBuffer, LimitClampsToTheKnownEnd) {
  ChunkedSource src;
  src.data = iokit::pattern(1300);
  AVIOContext *s = src.open_reader(512);
  ASSERT_EQ(ioctx_seek(s, 1000, SEEK_SET), 1000);
  LogCapture log{LOG_TRACE};
  // The data ends at 1300 and the position is 1000, so at most 300 bytes can follow. Cutting the
  // size this way is logged as an error.
  EXPECT_EQ(ioctx_limit(s, 1000), 300);
  EXPECT_TRUE(log.has("Truncating packet of size 1000 to 300\n", LOG_ERROR));
  EXPECT_EQ(ioctx_limit(s, 200), 200);
  ASSERT_EQ(ioctx_seek(s, 1300, SEEK_SET), 1300);
  // Nothing is left at the end, yet the result is 1 and not 0, and the message drops to debug
  // level.
  EXPECT_EQ(ioctx_limit(s, 1000), 1);
  EXPECT_TRUE(log.has("Truncating packet of size 1000 to 1\n", LOG_DEBUG));
  EXPECT_EQ(ioctx_limit(s, 1), 1);
  ioctx_state(s)->size_limit = -1;  // no limit
  EXPECT_EQ(ioctx_limit(s, 1000), 1000);
  iokit::free_context(&s);
}

}  // namespace
