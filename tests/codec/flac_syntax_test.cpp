// FLAC frame headers and STREAMINFO: what the writer makes the parser reads
// back (every block-size and rate coding, numbers up to 36 bits), and
// headers no valid stream has are refused.
#include <gtest/gtest.h>

#include <cstring>

#include "codec/flac/flac_syntax.h"

namespace {

TEST(FlacSyntax, FrameHeadersRoundTrip) {
  FlacStreamInfo si{};
  si.sample_rate = 44100;
  si.bps = 16;
  // The sizes mix those with a code of their own, such as 192 and 4608, with ones stored
  // explicitly: 17 and 100 fit in one byte, 1000 and 65535 need two. The rates do the same; 100010
  // is too large for 16 bits in Hz but fits as 10001 tens. The numbers sit at the edges of the
  // variable-length coding: 127 is the last one-byte value and 128 the first with two.
  for (int blocksize : {192, 576, 4608, 256, 32768, 17, 100, 1000, 65535})
    for (int rate : {44100, 8000, 22000, 37800, 100010, 96000})
      for (int variable : {0, 1})
        for (int64_t number : {int64_t{0}, int64_t{127}, int64_t{128}, int64_t{2047}, int64_t{65536},
                               (int64_t{1} << 31) - 1, (int64_t{1} << 36) - 1}) {
          // With a fixed block size the header counts frames, in at most 31 bits; with a variable
          // one it counts samples, in up to 36. So 2^31 - 1 is tried in both modes and 2^36 - 1
          // only in the variable one.
          if (!variable && number >= (int64_t{1} << 31)) continue;
          FlacFrameHeader h{};
          h.variable_blocksize = variable;
          h.blocksize = blocksize;
          h.sample_rate = rate;
          h.channels = 2;
          h.ch_mode = FLAC_CHMODE_MID_SIDE;
          // Differs from the 16 bits in si. The parser is not given si, so 24 can only come back
          // from the header itself.
          h.bps = 24;
          h.number = number;
          uint8_t buf[FLAC_MAX_FRAME_HEADER + 8] = {};
          const int n = flac_write_frame_header(buf, &h, &si);
          ASSERT_GT(n, 0);
          FlacFrameHeader back{};
          ASSERT_EQ(flac_parse_frame_header(buf, n, &back), 0) << blocksize << " " << rate << " " << number;
          EXPECT_EQ(back.header_size, n);
          EXPECT_EQ(back.blocksize, blocksize);
          EXPECT_EQ(back.sample_rate, rate);
          EXPECT_EQ(back.number, number);
          EXPECT_EQ(back.variable_blocksize, variable);
          EXPECT_EQ(back.ch_mode, FLAC_CHMODE_MID_SIDE);
          EXPECT_EQ(back.bps, 24);
          // Cut short, it is not a header.
          EXPECT_LT(flac_parse_frame_header(buf, n - 1, &back), 0);
        }
}

TEST(FlacSyntax, ImpossibleHeadersAreRefused) {
  FlacStreamInfo si{};
  si.sample_rate = 44100;
  si.bps = 16;
  FlacFrameHeader h{};
  h.blocksize = 4096;
  h.sample_rate = 44100;
  h.channels = 1;
  h.bps = 16;
  uint8_t good[FLAC_MAX_FRAME_HEADER] = {};
  const int n = flac_write_frame_header(good, &h, &si);
  FlacFrameHeader out;
  // The unchanged header must parse first, otherwise the refusals below would prove nothing.
  ASSERT_EQ(flac_parse_frame_header(good, n, &out), 0);
  // Applies one change to a fresh copy of the good header, so changes do not add up from case to
  // case.
  auto refused = [&](auto change) {
    uint8_t b[FLAC_MAX_FRAME_HEADER];
    std::memcpy(b, good, sizeof b);
    change(b);
    return flac_parse_frame_header(b, n, &out) < 0;
  };
  // The checksum is the last byte of the header, so this leaves every field intact and only makes
  // the sum wrong.
  EXPECT_TRUE(refused([&](uint8_t *b) { b[n - 1] ^= 1; }));               // CRC-8
  EXPECT_TRUE(refused([](uint8_t *b) { b[2] &= 0x0F; }));                 // block size code 0
  EXPECT_TRUE(refused([](uint8_t *b) { b[2] |= 0x0F; }));                 // rate code 15
  EXPECT_TRUE(refused([](uint8_t *b) { b[3] = (b[3] & 0x0F) | 0xB0; }));  // channel code 11
  EXPECT_TRUE(refused([](uint8_t *b) { b[1] = 0xFA; }));                  // reserved bit
  // An explicit 16-bit block size of 65536 is reserved.
  uint8_t big[] = {0xFF, 0xF8, 0x79, 0x08, 0x00, 0xFF, 0xFF, 0x00};
  EXPECT_LT(flac_parse_frame_header(big, sizeof big, &out), 0);
}

TEST(FlacSyntax, StreamInfoRoundTripAndExtradataForms) {
  // The sample total sets all 36 bits of its field, so a lost high bit would show.
  FlacStreamInfo si{4096, 4096, 14, 9000, 96000, 6, 24, (int64_t{1} << 36) - 1, {}};
  // Gives sixteen different bytes from 0 to 15 * 17 = 255, so a swapped or dropped byte is
  // noticed.
  for (int i = 0; i < 16; i++) si.md5[i] = static_cast<uint8_t>(i * 17);
  uint8_t raw[FLAC_STREAMINFO_SIZE];
  flac_write_streaminfo(&si, raw);
  FlacStreamInfo back{};
  ASSERT_EQ(flac_parse_streaminfo(raw, sizeof raw, &back), 0);
  EXPECT_EQ(back.min_blocksize, si.min_blocksize);
  EXPECT_EQ(back.max_blocksize, si.max_blocksize);
  EXPECT_EQ(back.min_framesize, si.min_framesize);
  EXPECT_EQ(back.max_framesize, si.max_framesize);
  EXPECT_EQ(back.sample_rate, si.sample_rate);
  EXPECT_EQ(back.channels, si.channels);
  EXPECT_EQ(back.bps, si.bps);
  EXPECT_EQ(back.total_samples, si.total_samples);
  EXPECT_EQ(std::memcmp(back.md5, si.md5, 16), 0);
  // The form found at the start of a file: the four-byte marker, then a block header whose 0x80
  // means last block, type 0, followed by a 24-bit length.
  uint8_t file_form[8 + FLAC_STREAMINFO_SIZE] = {'f', 'L', 'a', 'C', 0x80, 0, 0, FLAC_STREAMINFO_SIZE};
  std::memcpy(file_form + 8, raw, sizeof raw);
  // The result points into the caller's buffer and is not a copy, so it is valid only as long as
  // that buffer.
  EXPECT_EQ(flac_streaminfo_of_extradata(file_form, sizeof file_form), file_form + 8);
  EXPECT_EQ(flac_streaminfo_of_extradata(raw, sizeof raw), raw);
  EXPECT_EQ(flac_streaminfo_of_extradata(raw, sizeof raw - 1), nullptr);
}

}  // namespace
