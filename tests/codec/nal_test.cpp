/*
 * Runs nal_split_packet on small hand-made packets and checks the unit records it fills in: types,
 * bit lengths, unescaped payloads and the places of removed escape bytes. Most tests go through
 * Split, which pads the input, splits it once in its constructor and frees the records in its
 * destructor. Damaged packets run through one parameterized test that compares the return code,
 * the unit count and the log. The last test drives a NalPacket by hand, because it needs the same
 * records to live through two calls.
 */
#include "codec/nal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "util/error.h"
#include "util/packet.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Input as packets carry it: followed by PACKET_PADDING zero bytes.
struct Padded {
  explicit Padded(const Bytes &b) : bytes(b) { bytes.resize(b.size() + PACKET_PADDING, 0); }
  const uint8_t *data() const { return bytes.data(); }
  // The padding is subtracted again, so the splitter is told the real length while the zeros stay
  // readable behind it.
  int size() const { return static_cast<int>(bytes.size()) - PACKET_PADDING; }
  Bytes bytes;
};

struct Split {
  // The packet has to start zeroed, since the splitter reuses whatever records and buffers it
  // already holds.
  NalPacket pkt{};
  int ret = 0;
  Split(const Bytes &in, AVCodecID id, int nalff = 0, int length_size = 4, int small_padding = 0)
      : input(in) {
    ret = nal_split_packet(&pkt, input.data(), input.size(), nullptr, nalff, length_size, id, small_padding, 0);
  }
  // The records may point straight into input, and a destructor's body runs before the members are
  // destroyed, so they are released while those bytes still exist.
  ~Split() { nal_packet_free(&pkt); }
  // Copies the unescaped bytes, header included. The index is not checked, so tests assert nb_nals
  // first.
  Bytes payload(int i) const { return Bytes(pkt.nals[i].data, pkt.nals[i].data + pkt.nals[i].size); }
  Padded input;
};

TEST(NalSplit, AnnexBUnitsWithoutTrailingZeros) {
  // 00 00 01 67 ... 00 00 00 01 68 ...: the zero before the second start
  // code belongs to no unit's bit length.
  Split s({0, 0, 1, 0x67, 0x42, 0x80, 0x00, 0, 0, 0, 1, 0x68, 0xCE, 0x80}, CODEC_ID_H264);
  ASSERT_EQ(s.ret, 0);
  ASSERT_EQ(s.pkt.nb_nals, 2);
  EXPECT_EQ(s.pkt.nals[0].type, 7);
  EXPECT_EQ(s.pkt.nals[0].ref_idc, 3);
  // 67 42 80: the last non-zero byte 80 loses its stop bit.
  EXPECT_EQ(s.pkt.nals[0].size_bits, 2 * 8 + 0);
  EXPECT_EQ(s.pkt.nals[1].type, 8);
  EXPECT_EQ(s.pkt.nals[1].size_bits, 8 + 8 + 0);
  EXPECT_EQ(s.payload(1), (Bytes{0x68, 0xCE, 0x80}));
}

TEST(NalSplit, EscapesAreRemovedAndRecorded) {
  // 00 00 03 01 inside the unit reads as 00 00 01; the removed byte
  // followed index 2 of the unescaped payload.
  Split s({0, 0, 1, 0x06, 0x05, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03, 0x00, 0x80}, CODEC_ID_H264);
  ASSERT_EQ(s.ret, 0);
  ASSERT_EQ(s.pkt.nb_nals, 1);
  const NalUnit &n = s.pkt.nals[0];
  EXPECT_EQ(s.payload(0), (Bytes{0x06, 0x05, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x80}));
  ASSERT_EQ(n.skipped_bytes, 2);
  // Positions count in the unescaped payload: 3 is the index of the zero before the first removed
  // 03, and 6 is that of the zero before the second.
  EXPECT_EQ(n.skipped_bytes_pos[0], 3);
  EXPECT_EQ(n.skipped_bytes_pos[1], 6);
  // The raw size still includes the escapes: 9 payload bytes plus the 2 removed ones.
  EXPECT_EQ(n.raw_size, 11);
}

TEST(NalSplit, SmallPaddingPointsIntoThePacket) {
  Bytes in = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF};
  Split small(in, CODEC_ID_HEVC, 0, 4, 1);
  ASSERT_EQ(small.pkt.nb_nals, 1);
  // With small padding and no escape to remove, no copy is made: the data starts right behind the
  // four-byte start code in the input.
  EXPECT_EQ(small.pkt.nals[0].data, small.input.data() + 4);
  EXPECT_EQ(small.pkt.nals[0].type, 32);
  // The second header byte 01 carries the temporal id plus one, hence 0.
  EXPECT_EQ(small.pkt.nals[0].temporal_id, 0);
  Split large(in, CODEC_ID_HEVC, 0, 4, 0);
  ASSERT_EQ(large.pkt.nb_nals, 1);
  // Without small padding the same unit is copied to another buffer, yet its bytes must be equal.
  EXPECT_NE(large.pkt.nals[0].data, large.input.data() + 4);
  EXPECT_EQ(large.payload(0), Bytes(in.begin() + 4, in.end()));
}

TEST(NalSplit, PesStartKeepsTrailingZeros) {
  // Without the 00 00 01 E0 that follows, the zeros would not count.
  Split pes({0, 0, 1, 0x09, 0xF0, 0x00, 0x00, 0, 0, 1, 0xE0, 0x00}, CODEC_ID_H264);
  ASSERT_GE(pes.pkt.nb_nals, 1);
  // All four bytes 09 F0 00 00 count, and no stop bit is taken off.
  EXPECT_EQ(pes.pkt.nals[0].size_bits, 4 * 8);
  Split plain({0, 0, 1, 0x09, 0xF0, 0x00, 0x00, 0, 0, 1, 0x09, 0xF0}, CODEC_ID_H264);
  ASSERT_EQ(plain.pkt.nb_nals, 2);
  // Here the zeros are cut and F0 ends the unit. Its lowest set bit is the stop bit, so that bit
  // and the four zeros below it go, which leaves 3 of its 8 bits.
  EXPECT_EQ(plain.pkt.nals[0].size_bits, 8 + 3);
}

TEST(NalSplit, LengthPrefixedUnits) {
  Bytes in = {0, 0, 0, 3, 0x65, 0x88, 0x80, 0, 0, 0, 2, 0x41, 0x9A};
  Split s(in, CODEC_ID_H264, 1, 4);
  ASSERT_EQ(s.ret, 0);
  ASSERT_EQ(s.pkt.nb_nals, 2);
  EXPECT_EQ(s.pkt.nals[0].type, 5);
  EXPECT_EQ(s.pkt.nals[1].type, 1);
  // 9A is 10011010 in binary: the stop bit and the zero below it are dropped, and 6 bits remain.
  EXPECT_EQ(s.pkt.nals[1].size_bits, 8 + 6);
  // The same two units with two-byte lengths, so length_size has to be honoured rather than
  // assumed to be 4.
  Split two(Bytes{0, 3, 0x65, 0x88, 0x80, 0, 2, 0x41, 0x9A}, CODEC_ID_H264, 1, 2);
  EXPECT_EQ(two.pkt.nb_nals, 2);
}

// Inputs that must fail or lose units, never crash or read outside.
struct Hostile {
  const char *name;
  Bytes input;
  AVCodecID codec;
  int nalff;
  int length_size;
  int ret;
  int units;
  const char *message;
};

class NalSplitHostile : public ::testing::TestWithParam<Hostile> {};

TEST_P(NalSplitHostile, FailsCleanly) {
  const Hostile &h = GetParam();
  LogCapture log;
  Split s(h.input, h.codec, h.nalff, h.length_size);
  EXPECT_EQ(s.ret, h.ret);
  if (h.ret == 0) {
    EXPECT_EQ(s.pkt.nb_nals, h.units);
  }
  if (h.message) {
    EXPECT_TRUE(log.contains(h.message)) << log.text();
  }
}

// Two outcomes are told apart. Broken framing fails the whole packet, as when a length of 9 has 4
// bytes behind it. A bad unit inside sound framing is dropped and the call still returns 0: the
// lone 40 is too short for the two-byte HEVC header, so only the 42 01 01 unit is left.
INSTANTIATE_TEST_SUITE_P(
    Cases, NalSplitHostile,
    ::testing::Values(
        Hostile{"no_start_code", {1, 2, 3, 4, 5, 6}, CODEC_ID_H264, 0, 4, AVERR_INVALIDDATA, 0,
                "No start code is found.\n"},
        Hostile{"length_field_only", {0, 0, 0, 5}, CODEC_ID_H264, 1, 4, AVERR_INVALIDDATA, 0, nullptr},
        Hostile{"length_past_end", {0, 0, 0, 9, 0x65, 0x88, 0x80, 0x11}, CODEC_ID_H264, 1, 4, AVERR_INVALIDDATA, 0,
                "Invalid NAL unit size (9 > 4).\n"},
        Hostile{"zero_length", {0, 0, 0, 0, 0x65, 0x88, 0x80, 0x11}, CODEC_ID_H264, 1, 4, AVERR_INVALIDDATA, 0,
                "Invalid NAL unit size (0 > 4).\n"},
        Hostile{"huge_length", {0xFF, 0xFF, 0xFF, 0xFF, 0x65, 0x88}, CODEC_ID_H264, 1, 4, AVERR_INVALIDDATA, 0,
                "Invalid NAL unit size"},
        Hostile{"hevc_temporal_id_zero", {0, 0, 1, 0x40, 0x00, 0x0C, 0x01}, CODEC_ID_HEVC, 0, 4, 0, 0,
                "Invalid NAL unit 32, skipping.\n"},
        Hostile{"forbidden_bit", {0, 0, 1, 0xE7, 0x42, 0x80}, CODEC_ID_H264, 0, 4, 0, 0,
                "Invalid NAL unit 0, skipping.\n"},
        Hostile{"hevc_one_byte_unit", {0, 0, 1, 0x40, 0, 0, 1, 0x42, 0x01, 0x01}, CODEC_ID_HEVC, 0, 4, 0, 1,
                nullptr},
        Hostile{"only_zeros_after_start", {0, 0, 1, 0, 0, 0, 0, 0}, CODEC_ID_H264, 0, 4, 0, 0, nullptr},
        Hostile{"start_codes_only", {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}, CODEC_ID_H264, 0, 4, 0, 0, nullptr}),
    [](const ::testing::TestParamInfo<Hostile> &info) { return std::string(info.param.name); });

TEST(NalSplit, RecordsAreReusedAcrossPackets) {
  NalPacket pkt{};
  Padded a(Bytes{0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88, 0x84});
  Padded b(Bytes{0, 0, 1, 0x41, 0x00, 0x00, 0x03, 0x00, 0x9A});
  ASSERT_EQ(nal_split_packet(&pkt, a.data(), a.size(), nullptr, 0, 4, CODEC_ID_H264, 0, 1), 0);
  EXPECT_EQ(pkt.nb_nals, 3);
  // These calls pass 1 as the last argument where Split passes 0, and the payload buffer then
  // comes with a reference.
  ASSERT_NE(pkt.rbsp.rbsp_buffer_ref, nullptr);
  ASSERT_EQ(nal_split_packet(&pkt, b.data(), b.size(), nullptr, 0, 4, CODEC_ID_H264, 0, 1), 0);
  ASSERT_EQ(pkt.nb_nals, 1);
  // The second packet has one unit, but the three records of the first are kept for reuse.
  EXPECT_EQ(pkt.nals_allocated, 3);
  // Record 0 described a type 7 unit before, so this shows that it was filled in afresh.
  EXPECT_EQ(pkt.nals[0].type, 1);
  EXPECT_EQ(pkt.nals[0].skipped_bytes, 1);
  // No Split owns this packet, so it is freed here; the pointers must be null afterwards.
  nal_packet_free(&pkt);
  EXPECT_EQ(pkt.nals, nullptr);
  EXPECT_EQ(pkt.rbsp.rbsp_buffer, nullptr);
}

}  // namespace
