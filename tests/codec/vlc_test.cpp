#include "codec/vlc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "codec/bitwriter.h"
#include "util/error.h"
#include "util/packet.h"

namespace {

struct Code {
  int len;
  uint32_t code;  // right-aligned
  int symbol;
};

// Canonical codes for the lengths in order, as vlc_init_from_lengths assigns them.
std::vector<Code> canonical(const std::vector<int8_t> &lens, const std::vector<int16_t> &syms) {
  std::vector<Code> out;
  uint64_t code = 0;
  for (size_t i = 0; i < lens.size(); i++) {
    int l = lens[i] < 0 ? -lens[i] : lens[i];
    if (!l) continue;
    if (lens[i] > 0)
      out.push_back({l, static_cast<uint32_t>(code >> (32 - l)), syms.empty() ? static_cast<int>(i) : syms[i]});
    code += uint64_t{1} << (32 - l);
  }
  return out;
}

// Encodes the symbol sequence with the codes and decodes it back with the table.
void expect_decodes(const VLCTable &vlc, const std::vector<Code> &codes, int max_depth, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<int> picks;
  std::vector<uint8_t> buf(64 * 1024 + PACKET_PADDING, 0);
  BitWriter bw;
  bitw_init(&bw, buf.data(), 64 * 1024);
  for (int i = 0; i < 4000; i++) {
    int k = static_cast<int>(rng() % codes.size());
    picks.push_back(k);
    if (codes[k].len == 32)
      bitw_put32(&bw, codes[k].code);
    else
      bitw_put(&bw, codes[k].len, codes[k].code);
  }
  int total = bitw_count(&bw);
  bitw_flush(&bw);
  ASSERT_FALSE(bitw_overflowed(&bw));
  BitReader br;
  ASSERT_EQ(bits_init(&br, buf.data(), total), 0);
  for (int k : picks) ASSERT_EQ(vlc_read(&br, vlc.table, vlc.nb_bits, max_depth), codes[k].symbol);
  EXPECT_EQ(bits_left(&br), 0);
}

TEST(VlcFromLengths, BuildsCanonicalCodes) {
  const int8_t lens[] = {1, 2, 2};
  VLCTable vlc{};
  ASSERT_EQ(vlc_init_from_lengths(&vlc, 2, 3, lens, 1, nullptr, 0, 0, 0, 0, nullptr), 0);
  // 0, 10, 11 with a 2-bit first level.
  ASSERT_EQ(vlc.table_size, 4);
  EXPECT_EQ(vlc.table[0].symbol, 0);
  EXPECT_EQ(vlc.table[0].length, 1);
  EXPECT_EQ(vlc.table[1].symbol, 0);
  EXPECT_EQ(vlc.table[2].symbol, 1);
  EXPECT_EQ(vlc.table[2].length, 2);
  EXPECT_EQ(vlc.table[3].symbol, 2);
  expect_decodes(vlc, {{1, 0, 0}, {2, 2, 1}, {2, 3, 2}}, 1, 1);
  vlc_free(&vlc);
  EXPECT_EQ(vlc.table, nullptr);
}

TEST(VlcFromLengths, RejectsImpossibleLengthSets) {
  struct Case {
    std::vector<int8_t> lens;
    int nb_bits;
    const char *message;
  };
  const Case cases[] = {
      {{1, 1, 1}, 2, "Overdetermined VLC tree\n"},
      {{2, 1}, 2, "Invalid VLC (length 1)\n"},  // code 01 is not a multiple of 2^31
      {{7}, 2, "Invalid VLC (length 7)\n"},     // longer than 3 * nb_bits
      {{-2, -2, -2, -2, 1}, 4, "Overdetermined VLC tree\n"},
  };
  for (const Case &c : cases) {
    LogCapture log;
    VLCTable vlc{};
    EXPECT_EQ(vlc_init_from_lengths(&vlc, c.nb_bits, static_cast<int>(c.lens.size()), c.lens.data(), 1, nullptr, 0,
                                    0, 0, 0, nullptr),
              AVERR_INVALIDDATA);
    EXPECT_EQ(log.text(), c.message);
    EXPECT_EQ(vlc.table, nullptr);
  }
}

TEST(VlcFromLengths, ReservedSpaceSymbolsStrideAndOffset) {
  // Lengths with a stride of 2 and a reserved (negative) length: the
  // reserved code 01 decodes as invalid.
  const int8_t lens[] = {2, 0, -2, 0, 1, 0};
  const int16_t syms[] = {100, -5, 300};
  VLCTable vlc{};
  ASSERT_EQ(vlc_init_from_lengths(&vlc, 2, 3, lens, 2, syms, 2, 2, 7, 0, nullptr), 0);
  EXPECT_EQ(vlc.table[0].symbol, 107);  // 00
  EXPECT_EQ(vlc.table[1].symbol, -1);   // 01 reserved
  EXPECT_EQ(vlc.table[1].length, 0);
  EXPECT_EQ(vlc.table[2].symbol, 307);  // 1x
  EXPECT_EQ(vlc.table[3].symbol, 307);
  vlc_free(&vlc);
}

// A deep code (lengths up to 3 * nb_bits) needs subtables; both builders
// give tables that decode every code, with the right depth.
TEST(VlcMultiLevel, BothBuildersDecodeDeepCodes) {
  // Lengths of a complete code: 1, 2, ..., 11, 12, 12.
  std::vector<int8_t> lens;
  for (int l = 1; l <= 12; l++) lens.push_back(static_cast<int8_t>(l));
  lens.push_back(12);
  std::vector<int16_t> syms;
  for (size_t i = 0; i < lens.size(); i++) syms.push_back(static_cast<int16_t>(1000 + 3 * i));
  std::vector<Code> codes = canonical(lens, syms);

  VLCTable a{};
  ASSERT_EQ(vlc_init_from_lengths(&a, 4, static_cast<int>(lens.size()), lens.data(), 1, syms.data(), 2, 2, 0, 0,
                                  nullptr),
            0);
  expect_decodes(a, codes, 3, 2);

  // The same codes given in shuffled order to the sparse builder.
  std::vector<uint8_t> blen;
  std::vector<uint32_t> bcode;
  std::vector<int16_t> bsym;
  std::vector<int> order(codes.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = static_cast<int>(i);
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  for (int k : order) {
    blen.push_back(static_cast<uint8_t>(codes[k].len));
    bcode.push_back(codes[k].code);
    bsym.push_back(static_cast<int16_t>(codes[k].symbol));
  }
  VLCTable b{};
  ASSERT_EQ(vlc_init_sparse(&b, 4, static_cast<int>(blen.size()), blen.data(), 1, 1, bcode.data(), 4, 4, bsym.data(),
                            2, 2, 0),
            0);
  expect_decodes(b, codes, 3, 4);
  EXPECT_EQ(a.table_size, b.table_size);

  // With too small a depth the reader stops at a subtable entry.
  BitReader br;
  std::vector<uint8_t> zeros(16 + PACKET_PADDING, 0xFF);  // all ones: the last code (12 bits)
  ASSERT_EQ(bits_init(&br, zeros.data(), 128), 0);
  EXPECT_EQ(vlc_read(&br, a.table, 4, 3), codes.back().symbol);
  vlc_free(&a);
  vlc_free(&b);
}

TEST(VlcMultiLevel, ManyCodesUseTheHeapWorkArray) {
  // 2000 codes of 11 bits (more than the 1500 local work records), 48 of 12.
  std::vector<int8_t> lens(2000, 11);
  lens.resize(2000 + 96, 12);
  std::vector<Code> codes = canonical(lens, {});
  VLCTable vlc{};
  ASSERT_EQ(vlc_init_from_lengths(&vlc, 9, static_cast<int>(lens.size()), lens.data(), 1, nullptr, 0, 0, 0, 0,
                                  nullptr),
            0);
  expect_decodes(vlc, codes, 2, 5);
  vlc_free(&vlc);
}

TEST(VlcSparse, ReportsBadInput) {
  struct Case {
    uint8_t len;
    uint32_t code;
    int nb_bits;
    int expected;
    const char *message;
  };
  const Case cases[] = {
      {7, 0, 2, AVERR_INVAL, "Too long VLC (7) in init_vlc\n"},
      {33, 0, 12, AVERR_INVAL, "Too long VLC (33) in init_vlc\n"},
      {3, 0b1000, 4, AVERR_INVAL, "Invalid code 8 for 0 in init_vlc\n"},
  };
  for (const Case &c : cases) {
    LogCapture log;
    VLCTable vlc{};
    EXPECT_EQ(vlc_init_sparse(&vlc, c.nb_bits, 1, &c.len, 1, 1, &c.code, 4, 4, nullptr, 0, 0, 0), c.expected);
    EXPECT_EQ(log.text(), c.message);
    EXPECT_EQ(vlc.table, nullptr);
  }
  {
    // 1 and 10 share a prefix with different symbols.
    const uint8_t lens[] = {1, 2};
    const uint8_t bits[] = {1, 2};
    LogCapture log;
    VLCTable vlc{};
    EXPECT_EQ(vlc_init_sparse(&vlc, 2, 2, lens, 1, 1, bits, 1, 1, nullptr, 0, 0, 0), AVERR_INVALIDDATA);
    EXPECT_EQ(log.text(), "incorrect codes\n");
    EXPECT_EQ(vlc.table, nullptr);
  }
  {
    // A long code under a short code's prefix: the subtable entry collides.
    const uint8_t lens[] = {1, 3};
    const uint8_t bits[] = {1, 0b101};
    LogCapture log;
    VLCTable vlc{};
    EXPECT_EQ(vlc_init_sparse(&vlc, 1, 2, lens, 1, 1, bits, 1, 1, nullptr, 0, 0, 0), AVERR_INVALIDDATA);
    EXPECT_EQ(log.text(), "incorrect codes\n");
  }
}

TEST(VlcSparse, UnusedCodesAndOneByteSymbols) {
  // Length 0 marks an unused entry; symbols of one byte.
  const uint16_t lens[] = {2, 0, 2, 1};
  const uint16_t bits[] = {0b00, 0b11, 0b01, 0b1};
  const uint8_t syms[] = {200, 9, 201, 202};
  VLCTable vlc{};
  ASSERT_EQ(vlc_init_sparse(&vlc, 2, 4, lens, 2, 2, bits, 2, 2, syms, 1, 1, 0), 0);
  expect_decodes(vlc, {{2, 0, 200}, {2, 1, 201}, {1, 1, 202}}, 1, 6);
  vlc_free(&vlc);
}

TEST(VlcStatic, CallerTablesAndTheirSizeCheck) {
  const int8_t lens[] = {1, 2, 3, 3};
  {
    VLCEntry storage[8];
    VLCTable vlc{};
    vlc.table = storage;
    vlc.table_allocated = 8;
    LogCapture log;
    ASSERT_EQ(vlc_init_from_lengths(&vlc, 3, 4, lens, 1, nullptr, 0, 0, 0, VLC_STATIC, nullptr), 0);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(vlc.table, storage);
    expect_decodes(vlc, canonical({1, 2, 3, 3}, {}), 1, 7);
  }
  {
    VLCEntry storage[12];
    VLCTable vlc{};
    vlc.table = storage;
    vlc.table_allocated = 12;
    LogCapture log;
    ASSERT_EQ(vlc_init_from_lengths(&vlc, 3, 4, lens, 1, nullptr, 0, 0, 0, VLC_STATIC, nullptr), 0);
    EXPECT_EQ(log.text(), "needed 8 had 12\n");
  }
  {
    VLCEntry storage[12];
    VLCTable vlc{};
    vlc.table = storage;
    vlc.table_allocated = 12;
    LogCapture log;
    ASSERT_EQ(vlc_init_from_lengths(&vlc, 3, 4, lens, 1, nullptr, 0, 0, 0, VLC_STATIC_OVERLONG, nullptr), 0);
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(VlcStatic, TooSmallATableIsFatal) {
  const int8_t lens[] = {1, 2, 3, 3};
  VLCEntry storage[4];
  VLCTable vlc{};
  vlc.table = storage;
  vlc.table_allocated = 4;
  EXPECT_DEATH((void)vlc_init_from_lengths(&vlc, 3, 4, lens, 1, nullptr, 0, 0, 0, VLC_STATIC, nullptr),
               "Assertion");
}

// Tables for little-endian readers: the index is the code's bits in
// reading order from the least significant bit, replicated with a stride.
TEST(VlcLittleEndian, IndexesAreBitReversedAndStrided) {
  // Codes 0, 10, 110, 111 (first bit leftmost), given bit-reversed.
  const uint8_t lens[] = {1, 2, 3, 3};
  const uint8_t reversed[] = {0b0, 0b01, 0b011, 0b111};
  VLCTable vlc{};
  ASSERT_EQ(vlc_init_sparse(&vlc, 3, 4, lens, 1, 1, reversed, 1, 1, nullptr, 0, 0, VLC_LE), 0);
  // Index bit 0 is the first bit read.
  const int expected_symbol[8] = {0, 1, 0, 2, 0, 1, 0, 3};
  const int expected_length[8] = {1, 2, 1, 3, 1, 2, 1, 3};
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(vlc.table[i].symbol, expected_symbol[i]) << i;
    EXPECT_EQ(vlc.table[i].length, expected_length[i]) << i;
  }
  vlc_free(&vlc);
}

}  // namespace
