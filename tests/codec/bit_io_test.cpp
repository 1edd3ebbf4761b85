/*
 * Checks the bit and byte readers and writers and the exp-Golomb codes built on them, mostly by
 * writing values and reading them back or by comparing with bytes worked out by hand. Bits go from
 * the highest of each byte to the lowest. Writers hold pending bits until a flush, which pads to a
 * whole byte, so tests that need an exact bit length take the count first. Readers get padded
 * buffers but are told the unpadded size. Several cases sit right at a limit, with guard bytes or
 * preset values to show that a refused operation left memory alone.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "codec/bit_bytes.h"
#include "codec/bitreader.h"
#include "codec/bitwriter.h"
#include "codec/golomb.h"
#include "util/error.h"
#include "util/packet.h"

namespace {

// A buffer with the input padding every reader relies on.
std::vector<uint8_t> padded(std::vector<uint8_t> bytes) {
  // The zeros are extra room behind the data; callers still pass the original length to the
  // reader.
  bytes.resize(bytes.size() + PACKET_PADDING, 0);
  return bytes;
}

// Bits as a '0'/'1' string, for readable expectations.
std::string bit_string(const uint8_t *data, int bits) {
  std::string s;
  // i >> 3 selects the byte and 7 - (i & 7) the shift, so bit 10 is in byte 1 at shift 5.
  for (int i = 0; i < bits; i++) s += ((data[i >> 3] >> (7 - (i & 7))) & 1) ? '1' : '0';
  return s;
}

TEST(BitReader, ReadsPastTheEndIntoPaddingAndStops) {
  auto buf = padded({0xA5});
  BitReader br;
  ASSERT_EQ(bits_init_bytes(&br, buf.data(), 1), 0);
  EXPECT_EQ(bits_read(&br, 8), 0xA5u);
  // One byte of data is used up, so these 8 bits come from the padding; the position goes to 16
  // and the bits left to 8 - 16 = -8.
  EXPECT_EQ(bits_read(&br, 8), 0u);
  EXPECT_EQ(bits_position(&br), 16);
  EXPECT_EQ(bits_left(&br), -8);
  bits_read(&br, 8);
  // Neither the read nor the long skip moves further, which keeps a runaway parser near the
  // buffer.
  bits_skip(&br, 1000);
  EXPECT_EQ(bits_position(&br), 16);  // never more than 8 bits past the end
}

TEST(BitReader, RefusesOversizedNegativeAndNullBuffers) {
  auto buf = padded({1, 2, 3});
  BitReader br;
  EXPECT_EQ(bits_init_bytes(&br, buf.data(), 1 << 28), AVERR_INVALIDDATA);  // 2^31 bits
  // A refused setup leaves an empty reader, not a half-filled one, so later calls on it are still
  // defined.
  EXPECT_EQ(br.size_in_bits, 0);
  EXPECT_EQ(bits_left(&br), 0);
  EXPECT_EQ(bits_read(&br, 8), 0u);  // an empty reader still reads (zeros)
  EXPECT_EQ(bits_init(&br, buf.data(), INT_MAX - 512), AVERR_INVALIDDATA);
  EXPECT_EQ(bits_init(&br, buf.data(), -1), AVERR_INVALIDDATA);
  EXPECT_EQ(bits_init(&br, nullptr, 8), AVERR_INVALIDDATA);
  EXPECT_EQ(br.size_in_bits, 0);
  // The largest size accepted, one bit below the refused INT_MAX - 512. Nothing is read here, as
  // the real buffer has three bytes.
  EXPECT_EQ(bits_init(&br, buf.data(), INT_MAX - 513), 0);
}

TEST(BitReader, ZeroBitReadsAndPeeksReturnZeroWithoutMoving) {
  auto buf = padded({0xFF, 0xFF});
  BitReader br;
  ASSERT_EQ(bits_init_bytes(&br, buf.data(), 2), 0);
  // Moves off position 0, so that a call which resets the position would be noticed too.
  bits_skip(&br, 3);
  EXPECT_EQ(bits_read(&br, 0), 0u);
  EXPECT_EQ(bits_peek(&br, 0), 0u);
  EXPECT_EQ(bits_read_long(&br, 0), 0u);
  EXPECT_EQ(bits_read_signed(&br, 0), 0);
  EXPECT_EQ(bits_position(&br), 3);
}

TEST(BitReader, PeekAlignSignedAndBitAtATime) {
  auto buf = padded({0b10110011, 0b11110000, 0x80, 0x00, 0x00, 0x01});
  BitReader br;
  ASSERT_EQ(bits_init_bytes(&br, buf.data(), 6), 0);
  EXPECT_EQ(bits_peek(&br, 4), 0b1011u);
  EXPECT_EQ(bits_position(&br), 0);
  EXPECT_EQ(bits_read1(&br), 1u);
  EXPECT_EQ(bits_read1(&br), 0u);
  // The three bits 110 are 6 unsigned and 6 - 8 = -2 in two's complement. The position is now 5,
  // and the align moves it to 8.
  EXPECT_EQ(bits_read_signed(&br, 3), -2);  // 110
  bits_align(&br);
  EXPECT_EQ(bits_position(&br), 8);
  bits_align(&br);  // already aligned
  EXPECT_EQ(bits_position(&br), 8);
  EXPECT_EQ(bits_read_signed(&br, 4), -1);  // 1111
  EXPECT_EQ(bits_read_signed(&br, 4), 0);
  EXPECT_EQ(bits_peek_long(&br, 32), 0x80000001u);
  // The same 32 bits as the peek above, 0x80000001, now taken as signed and consumed.
  EXPECT_EQ(bits_read_signed(&br, 32), INT32_MIN + 1);
  EXPECT_EQ(bits_left(&br), 0);
}

// Random fields of every width, written with the writer and read back with
// the reader: the two agree bit for bit, also across word boundaries.
TEST(BitRoundTrip, RandomFieldsOfEveryWidth) {
  // A fixed seed makes a failure repeatable.
  std::mt19937 rng(1234);
  struct Field {
    int n;
    uint32_t v;
  };
  std::vector<Field> fields;
  for (int i = 0; i < 5000; i++) {
    int n = static_cast<int>(rng() % 33);
    // Width 32 is split off because shifting a 32-bit one by 32 is undefined. Width 0 gives mask 0
    // and so value 0.
    uint32_t v = n == 32 ? static_cast<uint32_t>(rng()) : static_cast<uint32_t>(rng()) & ((1u << n) - 1);
    fields.push_back({n, v});
  }
  // Four bytes per field cover even 5000 fields of 32 bits, so the writer cannot run out.
  std::vector<uint8_t> buf(5000 * 4 + PACKET_PADDING, 0xEE);
  BitWriter bw;
  bitw_init(&bw, buf.data(), 5000 * 4);
  int64_t total = 0;
  for (const Field &f : fields) {
    if (f.n == 32)
      bitw_put32(&bw, f.v);
    else
      bitw_put(&bw, f.n, f.v);
    total += f.n;
    // The count includes bits still pending in the writer, not just those already stored.
    ASSERT_EQ(bitw_count(&bw), total);
  }
  EXPECT_EQ(bitw_left(&bw), 5000 * 32 - total);
  bitw_flush(&bw);
  EXPECT_FALSE(bitw_overflowed(&bw));
  // The flush rounds up to whole bytes: 13 bits, for example, become (13 + 7) / 8 * 8 = 16.
  EXPECT_EQ(bitw_count(&bw), (total + 7) / 8 * 8);
  // Clears the 0xEE fill behind the data, so the reader has zero padding after it.
  std::fill(buf.begin() + (total + 7) / 8, buf.end(), 0);

  BitReader br;
  ASSERT_EQ(bits_init(&br, buf.data(), static_cast<int>(total)), 0);
  for (const Field &f : fields) {
    // Odd widths up to 25 use the short read and the rest the long one, so both calls alternate on
    // the same reader and must leave it in the same state.
    uint32_t got = f.n <= 25 && f.n % 2 ? bits_read(&br, f.n) : bits_read_long(&br, f.n);
    ASSERT_EQ(got, f.v) << "width " << f.n;
  }
  EXPECT_EQ(bits_left(&br), 0);
}

TEST(BitWriter, FlushPadsTheLastByteWithZeros) {
  uint8_t buf[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  BitWriter bw;
  bitw_init(&bw, buf, 8);
  bitw_put(&bw, 3, 0b101);
  // In six bits -3 is 64 - 3 = 61, or 111101. With the 101 before it that makes 9 bits, and the
  // flush adds 7 zeros.
  bitw_put_signed(&bw, 6, -3);  // 111101
  bitw_flush(&bw);
  EXPECT_EQ(bitw_count(&bw), 16);
  EXPECT_EQ(bit_string(buf, 16), "1011111010000000");
  EXPECT_EQ(buf[2], 0xFF);  // nothing written beyond
  // Writing goes on after a flush at the next byte: a single 1 and the align give 0x80.
  bitw_put(&bw, 1, 1);
  bitw_align(&bw);
  EXPECT_EQ(bitw_count(&bw), 24);
  // With true the terminating zero is written as well, so this takes 3 bytes and the next string
  // 1, which is 32 bits together.
  bitw_put_string(&bw, "ab", true);
  bitw_put_string(&bw, "c", false);
  bitw_flush(&bw);
  EXPECT_EQ(bitw_count(&bw), 24 + 32);
  // The literal is split after \x80 because a and b are hex digits and would be read as part of
  // the escape.
  EXPECT_EQ(0, std::memcmp(buf + 2, "\x80" "ab\0c", 5));
}

TEST(BitWriter, ThreeByteBufferHoldsTwentyFourBitsAndRefusesThirtyTwo) {
  {
    uint8_t buf[3] = {};
    BitWriter bw;
    bitw_init(&bw, buf, 3);
    LogCapture log;
    bitw_put(&bw, 24, 0xABCDEF);
    bitw_flush(&bw);
    EXPECT_FALSE(bitw_overflowed(&bw));
    EXPECT_EQ(bitw_count(&bw), 24);
    EXPECT_EQ(buf[0], 0xAB);
    EXPECT_EQ(buf[2], 0xEF);
    // Filling the buffer exactly is not an overflow and logs nothing.
    EXPECT_TRUE(log.lines().empty());
  }
  {
    uint8_t buf[3 + 4] = {};  // guard bytes after the writer's 3
    BitWriter bw;
    bitw_init(&bw, buf, 3);
    LogCapture log;
    bitw_put32(&bw, 0x01020304);
    EXPECT_TRUE(bitw_overflowed(&bw));
    EXPECT_TRUE(log.contains("Internal error, put_bits buffer too small\n"));
    bitw_flush(&bw);
    // The 32 bits are refused whole: not even the three bytes that had room were written.
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 7), std::vector<uint8_t>(7, 0));
  }
  {
    // Pending bits that do not fit at flush time: flagged, never written.
    uint8_t buf[2 + 4] = {};
    BitWriter bw;
    bitw_init(&bw, buf, 2);
    LogCapture log;
    // 20 bits for 16 bits of space: the first two bytes are stored and the last four bits are
    // dropped.
    bitw_put(&bw, 20, 0xFFFFF);
    bitw_flush(&bw);
    EXPECT_TRUE(bitw_overflowed(&bw));
    EXPECT_EQ(buf[0], 0xFF);
    EXPECT_EQ(buf[1], 0xFF);
    EXPECT_EQ(buf[2], 0);
  }
}

TEST(BitWriter, CopyBitsMatchesBitByBitCopy) {
  std::vector<uint8_t> src(64);
  std::mt19937 rng(7);
  for (uint8_t &b : src) b = static_cast<uint8_t>(rng());
  // (offset before the copy, length): the memory-copy path (byte aligned,
  // 16 or more words) and the word path, each with a ragged tail.
  const int cases[][2] = {{0, 300}, {8, 300}, {24, 511}, {3, 300}, {0, 255}, {5, 7}, {0, 0}, {16, 16 * 16}};
  for (const auto &c : cases) {
    const int offset = c[0], length = c[1];
    std::vector<uint8_t> fast(100, 0), slow(100, 0);
    BitWriter a, b;
    bitw_init(&a, fast.data(), 100);
    bitw_init(&b, slow.data(), 100);
    // Alternating bits ahead of the copy reveal a copy that damages what is still pending in the
    // writer.
    for (int i = 0; i < offset; i++) {
      bitw_put(&a, 1, i & 1);
      bitw_put(&b, 1, i & 1);
    }
    bitw_copy_bits(&a, src.data(), length);
    for (int i = 0; i < length; i++) bitw_put(&b, 1, (src[i >> 3] >> (7 - (i & 7))) & 1);
    EXPECT_EQ(bitw_count(&a), offset + length);
    bitw_flush(&a);
    bitw_flush(&b);
    // Comparing the full 100 bytes also catches writes behind the copied range.
    EXPECT_EQ(fast, slow) << "offset " << offset << " length " << length;
  }
}

TEST(BitWriter, CopyBitsBeyondTheSpaceLeftIsRefused) {
  std::vector<uint8_t> src(64, 0xFF), dst(8 + 8, 0);
  BitWriter bw;
  bitw_init(&bw, dst.data(), 8);
  LogCapture log;
  // One bit more than the 64 that fit. The source has 512, so the destination is the limit, and
  // nothing is copied, not even the part that fits.
  bitw_copy_bits(&bw, src.data(), 65);
  EXPECT_TRUE(bitw_overflowed(&bw));
  bitw_flush(&bw);
  EXPECT_EQ(dst, std::vector<uint8_t>(16, 0));
}

// Known codes of the exp-Golomb table (ITU-T H.264 clause 9.1).
TEST(Golomb, WritesTheCodesOfTheStandardTable) {
  struct Case {
    int64_t value;
    bool is_signed;
    const char *bits;
  };
  // An unsigned v is coded as v + 1 in binary after one zero fewer than it has digits: 3 gives 100
  // and so 00100. Signed values are mapped first, v > 0 to 2v - 1 and the others to -2v, so -2
  // becomes 4 and is written 00101.
  const Case cases[] = {
      {0, false, "1"},      {1, false, "010"},   {2, false, "011"},   {3, false, "00100"},
      {6, false, "00111"},  {7, false, "0001000"}, {0, true, "1"},    {1, true, "010"},
      {-1, true, "011"},    {2, true, "00100"},  {-2, true, "00101"}, {3, true, "00110"},
  };
  for (const Case &c : cases) {
    uint8_t buf[8] = {};
    BitWriter bw;
    bitw_init(&bw, buf, 8);
    if (c.is_signed)
      golomb_put_se(&bw, static_cast<int32_t>(c.value));
    else
      golomb_put_ue(&bw, static_cast<uint32_t>(c.value));
    // Taken before the flush, which would add the padding bits to the length.
    int n = bitw_count(&bw);
    bitw_flush(&bw);
    EXPECT_EQ(bit_string(buf, n), c.bits) << c.value;
  }
}

TEST(Golomb, RoundTripsEdgeValues) {
  // The short lists stop at 2^31 - 2, whose code has 30 leading zeros; signed -(2^30 - 1) maps to
  // that same number. The long lists go up to 2^32 - 2 with 31 zeros, which is what -INT32_MAX
  // maps to.
  const uint32_t ue_short[] = {0, 1, 2, 254, 255, 65534, 65535, (1u << 30) - 1, (1u << 31) - 2};
  const uint32_t ue_long[] = {0, 1, (1u << 31) - 1, 0xFFFFFFFEu};
  const int32_t se_short[] = {0, 1, -1, 32767, -32768, (1 << 30) - 1, -((1 << 30) - 1)};
  const int32_t se_long[] = {0, INT32_MAX, -INT32_MAX, 1 << 30, -(1 << 30)};
  std::vector<uint8_t> buf(256 + PACKET_PADDING, 0);
  BitWriter bw;
  bitw_init(&bw, buf.data(), 256);
  // The codes carry no mark of their list, so the reads below must follow this order exactly.
  for (uint32_t v : ue_short) golomb_put_ue(&bw, v);
  for (uint32_t v : ue_long) golomb_put_ue(&bw, v);
  for (int32_t v : se_short) golomb_put_se(&bw, v);
  for (int32_t v : se_long) golomb_put_se(&bw, v);
  int total = bitw_count(&bw);
  bitw_flush(&bw);
  ASSERT_FALSE(bitw_overflowed(&bw));

  BitReader br;
  ASSERT_EQ(bits_init(&br, buf.data(), total), 0);
  for (uint32_t v : ue_short) EXPECT_EQ(golomb_read_ue(&br), static_cast<int32_t>(v));
  for (uint32_t v : ue_long) EXPECT_EQ(golomb_read_ue_long(&br), v);
  for (int32_t v : se_short) EXPECT_EQ(golomb_read_se(&br), v);
  for (int32_t v : se_long) EXPECT_EQ(golomb_read_se_long(&br), v);
  EXPECT_EQ(bits_left(&br), 0);

  // The same values through the checked readers.
  ASSERT_EQ(bits_init(&br, buf.data(), total), 0);
  for (uint32_t v : ue_short) {
    uint32_t got = 0;
    ASSERT_EQ(golomb_read_ue_checked(&br, nullptr, "x", &got), 0);
    EXPECT_EQ(got, v);
  }
  for (uint32_t v : ue_long) {
    uint32_t got = 0;
    ASSERT_EQ(golomb_read_ue_checked(&br, nullptr, "x", &got), 0);
    EXPECT_EQ(got, v);
  }
  for (int32_t v : se_short) {
    int32_t got = 0;
    ASSERT_EQ(golomb_read_se_checked(&br, nullptr, "x", &got), 0);
    EXPECT_EQ(got, v);
  }
}

TEST(Golomb, MalformedCodesAreReported) {
  {
    // 31 zeros, then 1 and 31 more bits: the longest valid code; the short
    // reader refuses it, the long one reads 2^32 - 2.
    std::vector<uint8_t> buf = padded({0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE});
    BitReader br;
    ASSERT_EQ(bits_init_bytes(&br, buf.data(), 8), 0);
    EXPECT_EQ(golomb_read_ue(&br), GOLOMB_INVALID);
    // Set up again so that the long reader also starts at bit 0, wherever the refused read left
    // the position.
    ASSERT_EQ(bits_init_bytes(&br, buf.data(), 8), 0);
    EXPECT_EQ(golomb_read_ue_long(&br), 0xFFFFFFFEu);
  }
  struct Case {
    std::vector<uint8_t> bytes;
    int bits;
    bool is_signed;
    const char *message;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0xFF}, 40, false, "Invalid ue-golomb code at sps_id: more than 31 zeroes.\n"},
      {{0, 0, 0, 0, 0xFF}, 40, true, "Invalid se-golomb code at sps_id: more than 31 zeroes.\n"},
      {{0x00, 0x00}, 16, false, "Invalid ue-golomb code at sps_id: bitstream ended.\n"},
      {{0x01}, 8, false, "Invalid ue-golomb code at sps_id: bitstream ended.\n"},  // 7 zeros, 1, too few left
      {{0x01}, 8, true, "Invalid se-golomb code at sps_id: bitstream ended.\n"},
  };
  for (const Case &c : cases) {
    auto buf = padded(c.bytes);
    BitReader br;
    // The length in bits excludes the padding, so the checked readers must notice the end and not
    // take padding zeros for part of a code.
    ASSERT_EQ(bits_init(&br, buf.data(), c.bits), 0);
    LogCapture log;
    // Preset values show that a failed read leaves its output untouched.
    uint32_t u = 77;
    int32_t s = 77;
    int ret = c.is_signed ? golomb_read_se_checked(&br, nullptr, "sps_id", &s)
                          : golomb_read_ue_checked(&br, nullptr, "sps_id", &u);
    EXPECT_EQ(ret, AVERR_INVALIDDATA);
    EXPECT_EQ(log.text(), c.message);
    EXPECT_EQ(u, 77u);
    EXPECT_EQ(s, 77);
  }
}

TEST(ByteReader, ReadsBothOrdersAndStopsAtTheEnd) {
  const uint8_t data[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  ByteReader br;
  bytes_init(&br, data, sizeof data);
  EXPECT_EQ(bytes_peek_be32(&br), 0x01020304u);
  EXPECT_EQ(bytes_read_u8(&br), 0x01u);
  EXPECT_EQ(bytes_read_be16(&br), 0x0203u);
  EXPECT_EQ(bytes_read_le16(&br), 0x0504u);
  // The same three bytes, 06 07 08, are peeked in little-endian order and then read in big-endian
  // order, which shows that the peek did not move.
  EXPECT_EQ(bytes_peek_le24(&br), 0x080706u);
  EXPECT_EQ(bytes_read_be24(&br), 0x060708u);
  EXPECT_EQ(bytes_tell(&br), 8);
  EXPECT_EQ(bytes_left(&br), 1);
  // One byte is left and four are wanted: the result is 0, not a partial value, and the last byte
  // is given up.
  EXPECT_EQ(bytes_read_le32(&br), 0u);  // does not fit: 0, and at the end
  EXPECT_EQ(bytes_left(&br), 0);
  EXPECT_EQ(bytes_read_u8(&br), 0u);

  EXPECT_EQ(bytes_seek(&br, 2, SEEK_SET), 2);
  EXPECT_EQ(bytes_read_le32(&br), 0x06050403u);
  EXPECT_EQ(bytes_seek(&br, -3, SEEK_END), 6);
  // Seeks outside the data are clamped to its ends, here 0 and 9, and return the new position
  // instead of an error.
  EXPECT_EQ(bytes_seek(&br, -100, SEEK_CUR), 0);
  EXPECT_EQ(bytes_seek(&br, 100, SEEK_CUR), 9);
  EXPECT_EQ(bytes_seek(&br, 0, 42), AVERR_INVAL);

  bytes_seek(&br, 6, SEEK_SET);
  uint8_t out[8] = {};
  // Copies the three bytes that are left and returns that count; the rest of out is not touched.
  EXPECT_EQ(bytes_copy_out(&br, out, 8), 3u);
  EXPECT_EQ(out[0], 0x07);
  EXPECT_EQ(out[2], 0x09);
  EXPECT_EQ(out[3], 0x00);
  bytes_seek(&br, 7, SEEK_SET);
  bytes_skip(&br, 100);
  EXPECT_EQ(bytes_left(&br), 0);
}

TEST(ByteReader, NegativeSizeIsAProgrammingError) {
  const uint8_t data[1] = {};
  ByteReader br;
  // The call runs in a child process, which has to die with this text on its standard error.
  EXPECT_DEATH(bytes_init(&br, data, -1), "buf_size >= 0");
}

TEST(ByteWriter, WritesBothOrdersAndFlagsOverflow) {
  uint8_t buf[8] = {};
  ByteWriter bw;
  // The writer is told of 7 bytes, so the eighth acts as a guard.
  bytew_init(&bw, buf, 7);
  bytew_put_be16(&bw, 0x0102);
  bytew_put_le24(&bw, 0x050403);
  // Five bytes are used and two are left. None of the four is written, and the space left then
  // reads 0 although two bytes are still unwritten.
  bytew_put_be32(&bw, 0xAABBCCDD);  // does not fit
  EXPECT_TRUE(bytew_overflowed(&bw));
  EXPECT_EQ(bytew_left(&bw), 0);
  const uint8_t expected[8] = {1, 2, 3, 4, 5, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(buf, expected, 8));
}

}  // namespace
