// avcC, hvcC and av1C records and the Annex B / length-prefix conversion,
// checked against the records mkvmerge writes for the committed streams
// and against hostile inputs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/av1/obu.h"
#include "codec/cfg/annexb.h"
#include "codec/cfg/av1c.h"
#include "codec/cfg/avcc.h"
#include "codec/cfg/hvcc.h"
#include "tests/fixtures/es_fixtures.h"
#include "util/error.h"
#include "util/mem.h"

namespace {

using es_fixtures::Bytes;
using es_fixtures::from_hex;

// Owns a helper's output buffer.
struct Out {
  uint8_t *data = nullptr;
  int size = 0;
  // Frees the buffer even when a failed ASSERT leaves the test early. Pass an Out by reference,
  // since a copy would free the same buffer twice.
  ~Out() { mem_free(data); }
  Bytes bytes() const { return Bytes(data, data + size); }
};

// Puts a four-byte start code before each unit, which is the form the conversions under test are
// expected to produce.
Bytes annexb_of(const std::vector<Bytes> &units) {
  Bytes out;
  for (const Bytes &u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// The NAL units of an Annex B stream in order.
std::vector<Bytes> nal_units(const Bytes &es) {
  std::vector<Bytes> units;
  AnnexbCursor c;
  annexb_cursor_init(&c, es.data(), static_cast<int>(es.size()));
  const uint8_t *nal;
  int n;
  while (annexb_next_nal(&c, &nal, &n)) units.emplace_back(nal, nal + n);
  return units;
}

// The parameter sets that precede the first picture, as a muxer would
// take them for extradata.
std::vector<Bytes> leading_sets(const Bytes &es, bool hevc) {
  // Stops at the first picture, so sets repeated later in the stream do not enter twice. Other
  // leading units, such as SEI, are passed over.
  std::vector<Bytes> sets;
  for (const Bytes &u : nal_units(es)) {
    // The type is in the low five bits for H.264 (0x67 gives 7) and in bits 1 to 6 for HEVC (0x42
    // gives 33).
    const int type = hevc ? (u[0] >> 1) & 0x3F : u[0] & 0x1F;
    // HEVC numbers its slice types below 32; H.264 uses 1 to 5.
    const bool picture = hevc ? type < 32 : type >= 1 && type <= 5;
    if (picture) break;
    const bool keep = hevc ? type >= 32 && type <= 34 : type == 7 || type == 8;
    if (keep) sets.push_back(u);
  }
  return sets;
}

TEST(AnnexbSplit, FindsUnitsBehindThreeAndFourByteStartCodes) {
  // The two 9s come before the first start code and belong to no unit. The second unit is followed
  // by four zeros and a 1: the extra zero is dropped, not added to the unit.
  const Bytes in = {9, 9, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 0, 1, 0x65, 0, 0, 3, 0};
  std::vector<Bytes> units = nal_units(in);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0], (Bytes{0x67, 1, 2}));
  EXPECT_EQ(units[1], (Bytes{0x68, 3}));
  EXPECT_EQ(units[2], (Bytes{0x65, 0, 0, 3}));  // trailing zeros stripped, escape kept
}

TEST(AnnexbConversion, RoundTripsTheH264StreamAtEveryLengthSize) {
  const Bytes es = es_fixtures::read("h264.h264");
  // Length prefixes do not record how long the start codes were, so the round trip is compared
  // with the re-framed units instead of the raw file.
  const Bytes canonical = annexb_of(nal_units(es));
  for (int length_size : {2, 4}) {
    Out lp, back;
    ASSERT_EQ(annexb_to_length_prefixed(es.data(), static_cast<int>(es.size()), length_size, &lp.data, &lp.size), 0);
    ASSERT_EQ(length_prefixed_to_annexb(lp.data, lp.size, length_size, &back.data, &back.size), 0);
    EXPECT_EQ(back.bytes(), canonical) << length_size;
    // Reads 64 bytes beyond the reported size, so the converter must allocate and clear at least
    // that much padding.
    EXPECT_EQ(std::memcmp(back.data + back.size, Bytes(64).data(), 64), 0) << "padding is zeroed";
  }
  // A one-byte prefix cannot hold the stream's larger slices.
  Out lp;
  // One byte counts to 255 at most, and a longer unit must fail rather than have its length cut.
  EXPECT_EQ(annexb_to_length_prefixed(es.data(), static_cast<int>(es.size()), 1, &lp.data, &lp.size),
            AVERR_INVALIDDATA);
  // After a failure no buffer is handed out, so the caller has nothing to free.
  EXPECT_EQ(lp.data, nullptr);
}

TEST(AnnexbConversion, LengthsPastTheEndAreInvalid) {
  // A prefix size of 5 is a wrong argument and gives AVERR_INVAL, while damaged input gives
  // AVERR_INVALIDDATA. Four 0xFF bytes would be -1 as a signed length, so the bound check has to
  // hold for that value as well. In the last row a zero length is accepted as an empty unit.
  struct Row {
    Bytes in;
    int length_size;
    int expect;
  } rows[] = {
      {{0, 0, 0, 2, 0x65}, 4, AVERR_INVALIDDATA},        // unit cut short
      {{0, 0, 0}, 4, AVERR_INVALIDDATA},                 // prefix cut short
      {{0xFF, 0xFF, 0xFF, 0xFF, 1}, 4, AVERR_INVALIDDATA},  // huge length
      {{0, 1, 0x65, 0}, 2, AVERR_INVALIDDATA},           // one byte left for a 2-byte prefix
      {{0, 1, 0x65, 0, 0}, 5, AVERR_INVAL},
      {{1, 0x65, 0}, 1, 0},                              // a unit and an empty one
  };
  for (const Row &r : rows) {
    Out out;
    EXPECT_EQ(length_prefixed_to_annexb(r.in.data(), static_cast<int>(r.in.size()), r.length_size, &out.data,
                                        &out.size),
              r.expect);
  }
}

TEST(Avcc, MatchesTheRecordMkvmergeWrites) {
  const Bytes es = es_fixtures::read("h264.h264");
  const Bytes sets = annexb_of(leading_sets(es, false));
  const Bytes reference = from_hex(es_fixtures::truth("h264.h264", "record"));
  ASSERT_FALSE(reference.empty());
  Out rec;
  ASSERT_EQ(avcc_from_annexb(sets.data(), static_cast<int>(sets.size()), &rec.data, &rec.size), 0);
  // mkvmerge leaves out the High-profile chroma and depth fields; the
  // record is otherwise identical, and ours carries 4:2:0 8-bit.
  Bytes expected = reference;
  // 0xFD is six reserved one bits and chroma format 1 (4:2:0). Each 0xF8 is five reserved ones and
  // a depth of 0 above 8 bits, for luma and chroma. The final 0 counts the SPS extensions.
  expected.insert(expected.end(), {0xFD, 0xF8, 0xF8, 0x00});
  EXPECT_EQ(rec.bytes(), expected);

  Out back;
  int length_size = 0;
  // Reads the reference, not our own record, so a High-profile record without those four trailing
  // bytes must be accepted too.
  ASSERT_EQ(avcc_to_annexb(reference.data(), static_cast<int>(reference.size()), &back.data, &back.size, &length_size),
            0);
  EXPECT_EQ(back.bytes(), sets);
  EXPECT_EQ(length_size, 4);
}

TEST(Hvcc, MatchesTheRecordMkvmergeWrites) {
  const Bytes es = es_fixtures::read("hevc.hevc");
  const Bytes sets = annexb_of(leading_sets(es, true));
  const Bytes reference = from_hex(es_fixtures::truth("hevc.hevc", "record"));
  ASSERT_FALSE(reference.empty());
  Out rec;
  ASSERT_EQ(hvcc_from_annexb(sets.data(), static_cast<int>(sets.size()), &rec.data, &rec.size), 0);
  EXPECT_EQ(rec.bytes(), reference);

  Out back;
  int length_size = 0;
  ASSERT_EQ(hvcc_to_annexb(reference.data(), static_cast<int>(reference.size()), &back.data, &back.size, &length_size),
            0);
  // The sets have to come back in stream order, framed the same way as the input.
  EXPECT_EQ(back.bytes(), sets);
  EXPECT_EQ(length_size, 4);
}

TEST(ParameterSetRecords, RefuseMissingSetsAndTooManySets) {
  const Bytes sps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80};
  const Bytes pps = {0x68, 0xCE, 0x3C, 0x80};
  // The record counts SPS in five bits and PPS in eight, so 32 and 256 are the first values that
  // do not fit.
  std::vector<Bytes> many_sps(32, sps);
  many_sps.push_back(pps);
  std::vector<Bytes> many_pps(1, sps);
  for (int i = 0; i < 256; i++) many_pps.push_back(pps);
  // Set lengths take 16 bits. The byte 0x68 makes this a PPS by type, and without any zeros it
  // cannot contain a start code, so it stays one unit.
  const Bytes huge(70000, 0x68);
  struct Row {
    const char *what;
    Bytes in;
  } rows[] = {
      {"no sets", {}},
      {"sps only", annexb_of({sps})},
      {"pps only", annexb_of({pps})},
      {"32 sps", annexb_of(many_sps)},
      {"256 pps", annexb_of(many_pps)},
      {"unit above 65535 bytes", annexb_of({sps, huge})},
  };
  for (const Row &r : rows) {
    Out out;
    EXPECT_EQ(avcc_from_annexb(r.in.data(), static_cast<int>(r.in.size()), &out.data, &out.size), AVERR_INVALIDDATA)
        << r.what;
    EXPECT_EQ(out.data, nullptr);
  }
  // The largest counts that fit must still be accepted, which pins the limits from both sides.
  std::vector<Bytes> ok_sets(31, sps);
  for (int i = 0; i < 255; i++) ok_sets.push_back(pps);
  const Bytes ok = annexb_of(ok_sets);
  Out out;
  EXPECT_EQ(avcc_from_annexb(ok.data(), static_cast<int>(ok.size()), &out.data, &out.size), 0) << "31 SPS + 255 PPS";
  Out none;
  EXPECT_EQ(hvcc_from_annexb(nullptr, 0, &none.data, &none.size), AVERR_INVALIDDATA);
}

// Every prefix of a valid record is either refused or read within its
// bytes (the sanitizers catch a read past them).
TEST(ParameterSetRecords, TruncatedRecordsNeverReadPastTheirEnd) {
  const Bytes avcc = from_hex(es_fixtures::truth("h264.h264", "record"));
  const Bytes hvcc = from_hex(es_fixtures::truth("hevc.hevc", "record"));
  const Bytes av1c = from_hex(es_fixtures::truth("av1.ivf", "record"));
  for (size_t n = 0; n < avcc.size(); n++) {
    // The copy holds exactly n bytes, so a read past the prefix leaves the allocation instead of
    // landing in the rest of the record.
    Bytes cut(avcc.begin(), avcc.begin() + static_cast<long>(n));
    Out out;
    EXPECT_EQ(avcc_to_annexb(cut.data(), static_cast<int>(n), &out.data, &out.size, nullptr), AVERR_INVALIDDATA) << n;
  }
  for (size_t n = 0; n < hvcc.size(); n++) {
    Bytes cut(hvcc.begin(), hvcc.begin() + static_cast<long>(n));
    Out out;
    EXPECT_EQ(hvcc_to_annexb(cut.data(), static_cast<int>(n), &out.data, &out.size, nullptr), AVERR_INVALIDDATA) << n;
  }
  for (size_t n = 0; n < av1c.size(); n++) {
    Bytes cut(av1c.begin(), av1c.begin() + static_cast<long>(n));
    Av1cRecord rec;
    const int ret = av1c_read(cut.data(), static_cast<int>(n), &rec);
    // The bare 4-byte header (no OBUs) is a valid record.
    EXPECT_EQ(ret, n == AV1C_HEADER_SIZE ? 0 : AVERR_INVALIDDATA) << n;
  }
  // A set length that overruns by one byte, and an SPS count above what follows.
  Bytes bad_len = avcc;
  // Bytes 6 and 7 are the big-endian length of the first SPS. One more in the high byte and 0xFF
  // in the low byte lengthen it by at least 256.
  bad_len[6] = static_cast<uint8_t>(bad_len[6] + 1);
  bad_len[7] = static_cast<uint8_t>(0xFF);
  Out out;
  EXPECT_EQ(avcc_to_annexb(bad_len.data(), static_cast<int>(bad_len.size()), &out.data, &out.size, nullptr),
            AVERR_INVALIDDATA);
  Bytes many = avcc;
  // The low five bits are the SPS count, now 31, so the reader takes later bytes for set lengths
  // until the data runs out.
  many[5] = 0xFF;
  EXPECT_EQ(avcc_to_annexb(many.data(), static_cast<int>(many.size()), &out.data, &out.size, nullptr),
            AVERR_INVALIDDATA);
  Bytes arrays = hvcc;
  // The last byte of the fixed hvcC header counts the arrays; 255 of them cannot follow in this
  // record.
  arrays[22] = 0xFF;
  EXPECT_EQ(hvcc_to_annexb(arrays.data(), static_cast<int>(arrays.size()), &out.data, &out.size, nullptr),
            AVERR_INVALIDDATA);
}

// The first temporal unit of the IVF file (its 12-byte frame header skipped).
Bytes first_av1_temporal_unit() {
  const Bytes ivf = es_fixtures::read("av1.ivf");
  // The 32-byte file header is followed by the frame size in little-endian order, and the payload
  // starts at 32 + 12 = 44. The top byte is cast before the shift because a value of 0x80 or more
  // would otherwise move into the sign bit of an int.
  const uint32_t size = ivf[32] | ivf[33] << 8 | ivf[34] << 16 | static_cast<uint32_t>(ivf[35]) << 24;
  return Bytes(ivf.begin() + 44, ivf.begin() + 44 + size);
}

TEST(Av1c, MatchesTheRecordMkvmergeWritesAndReadsBack) {
  const Bytes tu = first_av1_temporal_unit();
  const Bytes reference = from_hex(es_fixtures::truth("av1.ivf", "record"));
  ASSERT_FALSE(reference.empty());
  Out rec;
  ASSERT_EQ(av1c_from_obus(tu.data(), static_cast<int>(tu.size()), &rec.data, &rec.size), 0);
  EXPECT_EQ(rec.bytes(), reference);

  Av1cRecord fields;
  ASSERT_EQ(av1c_read(reference.data(), static_cast<int>(reference.size()), &fields), 0);
  EXPECT_EQ(fields.seq_profile, 0);
  EXPECT_EQ(fields.high_bitdepth, 0);
  EXPECT_EQ(fields.chroma_subsampling_x, 1);
  EXPECT_EQ(fields.chroma_subsampling_y, 1);
  Av1ObuHeader h;
  ASSERT_EQ(av1_read_obu_header(fields.config_obus, fields.config_obus_size, &h), 0);
  ASSERT_EQ(h.type, AV1_OBU_SEQUENCE_HEADER);
  Av1SequenceHeader sh;
  // config_obus begins with an OBU header, so the sequence header parser gets the payload after it
  // and the payload's own size.
  ASSERT_EQ(av1_parse_sequence_header(fields.config_obus + h.header_size, h.payload_size, &sh), 0);
  EXPECT_EQ(sh.max_width, 64);
  EXPECT_EQ(sh.max_height, 48);
  EXPECT_EQ(sh.bit_depth, 8);

  // Well-formed input, but it has no sequence header to build the record from.
  const Bytes no_header = {0x12, 0x00};  // a temporal delimiter only
  Out none;
  EXPECT_EQ(av1c_from_obus(no_header.data(), 2, &none.data, &none.size), AVERR_INVALIDDATA);
}

TEST(Av1Obu, HeadersAndLeb128RefuseOverruns) {
  // 0x0E sets the extension flag and then ends. The long leb128 row has eight bytes with the
  // continuation bit set and a ninth to finish it, while the limit is eight.
  struct Row {
    Bytes in;
    int expect;
  } rows[] = {
      {{0x12, 0x00}, 0},                          // temporal delimiter, empty payload
      {{0x0A, 0x05, 1, 2}, AVERR_INVALIDDATA},    // payload past the end
      {{0x8A, 0x00}, AVERR_INVALIDDATA},          // forbidden bit
      {{0x0E}, AVERR_INVALIDDATA},                // extension byte missing
      {{0x0A, 0x80, 0x80}, AVERR_INVALIDDATA},    // leb128 cut short
      {{0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, AVERR_INVALIDDATA},  // leb128 too long
      {{}, AVERR_INVALIDDATA},
  };
  for (const Row &r : rows) {
    Av1ObuHeader h;
    EXPECT_EQ(av1_read_obu_header(r.in.data(), static_cast<int>(r.in.size()), &h), r.expect);
  }
  uint8_t buf[AV1_LEB128_MAX_BYTES];
  // Values on both sides of the length steps: 127 fits in one byte and 128 needs two (0x80, 0x01).
  // The largest 32-bit value takes five, and the reader must consume exactly as many bytes as were
  // written.
  for (uint32_t v : {0u, 127u, 128u, 300u, 0xFFFFFFFFu}) {
    const int n = av1_write_leb128(v, buf);
    uint32_t back = 0;
    EXPECT_EQ(av1_read_leb128(buf, n, &back), n);
    EXPECT_EQ(back, v);
  }
}

}  // namespace
