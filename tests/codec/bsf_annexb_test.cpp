// "h264_mp4toannexb" and "hevc_mp4toannexb": hand-made records and packets
// for the rules, and real streams from x264 (through GStreamer) and x265
// muxed by mkvmerge, whose conversion must give back the encoders' streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "support/log_capture.h"
#include "bsf_test_util.h"

namespace fs = std::filesystem;

namespace {

// Checks the filters that turn length-prefixed H.264 and HEVC packets into Annex B streams with
// start codes. Small made-up units are packed by avc_units, avcc and hvcc into packets and
// configuration records, while cat, sc4 and sc3 build the expected output. open_filter sets the
// record before it initialises the filter, and the packets follow. The RealStreams tests instead
// run a script once, convert the packets it leaves on disk and compare the result, through
// split_annexb where units matter, with the encoder's own stream.
const Bytes SPS = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9};
// The low five bits of the first byte are the unit type: 0x67 gives 7 (SPS), 0x68 gives 8 (PPS),
// 0x65 gives 5 (IDR slice), 0x41 gives 1 (other slice) and 0x06 gives 6 (SEI).
const Bytes PPS = {0x68, 0xEB, 0xE3, 0xCB};
// The second byte starts with a 1 bit, the Exp-Golomb code for 0, so this slice opens a new
// picture.
const Bytes IDR = {0x65, 0x88, 0x84, 0x21};      // first_mb_in_slice 0
// 0x20 starts with 00100, the Exp-Golomb code for 3, so the slice continues a picture.
const Bytes IDR_CONT = {0x65, 0x20, 0x11};       // a later slice of the same IDR picture
const Bytes SLICE = {0x41, 0x9A, 0x02};
const Bytes SEI = {0x06, 0x05, 0x01, 0x80};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
Bytes sc4(const Bytes &unit) { return cat({{0, 0, 0, 1}, unit}); }
Bytes sc3(const Bytes &unit) { return cat({{0, 0, 1}, unit}); }
// Only the low 16 bits are kept, so units in the records must stay under 65536 bytes.
Bytes be16(size_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

// Length-prefixed units.
Bytes avc_units(std::initializer_list<Bytes> units, int length_size = 4) {
  Bytes out;
  for (const Bytes &u : units) {
    // Writes the length with its high byte first: 3 with a length size of 2 gives 00 03. An empty
    // unit leaves just a zero length.
    for (int i = length_size - 1; i >= 0; i--) out.push_back(static_cast<uint8_t>(u.size() >> (8 * i)));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// The record has 6 fixed bytes, then each SPS behind a 16-bit length, a PPS count byte and each
// PPS likewise. Length size 4 is stored as 3 in the low two bits (0xFF), and one SPS gives 0xE1.
// With one SPS and one PPS it is 6 + 8 + 1 + 6 = 21 bytes; the cuts in the error test rely on this
// layout.
Bytes avcc(const std::vector<Bytes> &sps, const std::vector<Bytes> &pps, int length_size = 4) {
  Bytes out = {1, 0x64, 0x00, 0x1F, static_cast<uint8_t>(0xFC | (length_size - 1)),
               static_cast<uint8_t>(0xE0 | sps.size())};
  for (const Bytes &u : sps) out = cat({out, be16(u.size()), u});
  out.push_back(static_cast<uint8_t>(pps.size()));
  for (const Bytes &u : pps) out = cat({out, be16(u.size()), u});
  return out;
}

// The context comes back whether or not bsf_init succeeds, so that error cases can free it too.
// The expectations don't stop the test.
AVBSFContext *open_filter(const char *name, AVCodecID id, const Bytes &extradata, int expected = 0) {
  AVBSFContext *ctx = nullptr;
  EXPECT_EQ(bsf_alloc(bsf_get_by_name(name), &ctx), 0);
  ctx->input_params->codec_id = id;
  set_extradata(ctx->input_params, extradata);
  EXPECT_EQ(bsf_init(ctx), expected);
  return ctx;
}

TEST(H264ToAnnexB, ConvertsTheConfigurationRecord) {
  LogCapture log;
  AVBSFContext *ctx = open_filter("h264_mp4toannexb", CODEC_ID_H264, avcc({SPS}, {PPS, PPS}));
  // Both copies of the PPS must come out: the filter keeps the sets as listed, without removing
  // repeats.
  EXPECT_EQ(extradata_of(ctx->output_params), cat({sc4(SPS), sc4(PPS), sc4(PPS)}));
  EXPECT_TRUE(log.lines().empty());
  bsf_free(&ctx);
}

TEST(H264ToAnnexB, RecordErrorsAndWarnings) {
  struct Case {
    Bytes extradata;
    int expected;
    const char *message;
  };
  Bytes truncated_sps = avcc({SPS}, {PPS});
  // 6 fixed bytes, 2 of length and 5 of the 6 SPS bytes remain.
  truncated_sps.resize(8 + SPS.size() - 1);  // cut inside the SPS
  Bytes no_pps_count = avcc({SPS}, {});
  no_pps_count.pop_back();  // the PPS count byte is missing
  Bytes truncated_pps = avcc({SPS}, {PPS});
  truncated_pps.pop_back();
  Bytes no_pps_length = avcc({SPS}, {PPS});
  // 21 - 4 - 1 leaves 16 bytes: the SPS part (14), the PPS count and one of the two length bytes.
  no_pps_length.resize(no_pps_length.size() - PPS.size() - 1);  // half of the PPS length
  const Case cases[] = {
      {{1, 2, 3, 4, 5}, AVERR_INVALIDDATA, "Invalid extradata size: 5\n"},
      {truncated_sps, AVERR_INVALIDDATA,
       "Global extradata truncated, corrupted stream or invalid MP4/AVCC bitstream\n"},
      {no_pps_count, AVERR_INVALIDDATA,
       "Global extradata truncated, corrupted stream or invalid MP4/AVCC bitstream\n"},
      {truncated_pps, AVERR_INVALIDDATA,
       "Global extradata truncated, corrupted stream or invalid MP4/AVCC bitstream\n"},
      {no_pps_length, AVERR_INVALIDDATA,
       "Global extradata truncated, corrupted stream or invalid MP4/AVCC bitstream\n"},
      {avcc({}, {PPS}), 0, "Warning: SPS NALU missing or invalid. The resulting stream may not play.\n"},
      {avcc({SPS}, {}), 0, "Warning: PPS NALU missing or invalid. The resulting stream may not play.\n"},
  };
  for (const Case &c : cases) {
    LogCapture log;
    AVBSFContext *ctx = open_filter("h264_mp4toannexb", CODEC_ID_H264, c.extradata, c.expected);
    // The whole log is compared, so an extra message fails the case as well. A missing set is only
    // a warning, and bsf_init still returns 0.
    EXPECT_EQ(log.text(), c.message);
    bsf_free(&ctx);
  }
}

// Empty extradata or extradata that begins with a start code switches the conversion off.
TEST(H264ToAnnexB, AnnexBInputPassesThrough) {
  for (const Bytes &extradata : {Bytes{}, sc3(SPS), sc4(SPS)}) {
    LogCapture log;
    AVBSFContext *ctx = open_filter("h264_mp4toannexb", CODEC_ID_H264, extradata);
    EXPECT_EQ(log.text(), "The input looks like it is Annex B already\n");
    EXPECT_EQ(log.lines()[0].level, LOG_VERBOSE);
    // Read as a length, the first four bytes ask for 9 bytes where 2 are left. The packet can only
    // come out unchanged if the filter doesn't parse it.
    Bytes anything = {0, 0, 0, 9, 1, 2};  // not even valid length-prefixed data
    FilterRun run = run_filter(ctx, {make_packet(anything), nullptr});
    EXPECT_EQ(run.outputs, std::vector<Bytes>{anything});
    bsf_free(&ctx);
  }
}

// The insertion rules over a sequence of pictures.
TEST(H264ToAnnexB, ParameterSetsGoInFrontOfIdrPictures) {
  AVBSFContext *ctx = open_filter("h264_mp4toannexb", CODEC_ID_H264, avcc({SPS}, {PPS}));
  const Bytes extra = cat({sc4(SPS), sc4(PPS)});
  FilterRun run = run_filter(ctx, {
                                      make_packet(avc_units({SEI, IDR, IDR_CONT}), 0),  // out-of-band sets
                                      make_packet(avc_units({SLICE}), 1),               // re-arms insertion
                                      make_packet(avc_units({IDR}), 2),
                                      make_packet(avc_units({IDR}), 3),  // an IDR picture right after another
                                      make_packet(avc_units({SPS, PPS, IDR}), 4),  // in-band sets
                                      make_packet(avc_units({SLICE, {}, SLICE}), 5),  // an empty unit is skipped
                                  });
  ASSERT_EQ(run.error, 0);
  // The first unit of a packet and each parameter set get a 4-byte start code, other units a
  // 3-byte one. The sets go directly before the first slice of an IDR picture, after an SEI;
  // IDR_CONT gets none because it belongs to the same picture. In packet 3 the zero
  // first_mb_in_slice marks a new picture even though no other slice came between. In packet 4 the
  // in-band sets take the place of the stored ones.
  const std::vector<Bytes> expected = {
      cat({sc4(SEI), extra, sc3(IDR), sc3(IDR_CONT)}),
      sc4(SLICE),
      cat({extra, sc3(IDR)}),
      cat({extra, sc3(IDR)}),
      cat({sc4(SPS), sc4(PPS), sc3(IDR)}),
      cat({sc4(SLICE), sc3(SLICE)}),
  };
  EXPECT_EQ(run.outputs, expected);
  EXPECT_EQ(run.pts, (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));

  // An in-band SPS alone gets the stored PPS before the IDR slice, an
  // in-band PPS alone the stored SPS before itself; a flush re-arms.
  bsf_flush(ctx);
  run = run_filter(ctx, {make_packet(avc_units({SPS, IDR}))});
  EXPECT_EQ(run.outputs, std::vector<Bytes>{cat({sc4(SPS), sc4(PPS), sc3(IDR)})});
  // The last packet ended in an IDR picture with its sets already out; the flush makes the filter
  // forget them.
  bsf_flush(ctx);
  run = run_filter(ctx, {make_packet(avc_units({PPS, IDR}))});
  // The same bytes as for the in-band SPS. The stored SPS has to come before the PPS because a PPS
  // refers to an SPS.
  EXPECT_EQ(run.outputs, std::vector<Bytes>{cat({sc4(SPS), sc4(PPS), sc3(IDR)})});
  bsf_free(&ctx);
}

TEST(H264ToAnnexB, MissingStoredSetsAreReported) {
  LogCapture log;
  AVBSFContext *ctx = open_filter("h264_mp4toannexb", CODEC_ID_H264, avcc({}, {}));
  // Opening with an empty record logs the missing-set warnings; they are dropped so that the exact
  // comparisons below see only messages from filtering.
  log.clear();
  FilterRun run = run_filter(ctx, {make_packet(avc_units({PPS, IDR}))});
  // The missing SPS is reported but is no error: the packet still comes out with what there is.
  EXPECT_EQ(run.outputs, std::vector<Bytes>{cat({sc4(PPS), sc3(IDR)})});
  EXPECT_EQ(log.text(), "SPS not present in the stream, nor in AVCC, stream may be unreadable\n");
  log.clear();
  // Without the flush the PPS from the first packet would still count as seen, and the second
  // message could not be expected.
  bsf_flush(ctx);
  run = run_filter(ctx, {make_packet(avc_units({SPS, IDR}))});
  EXPECT_EQ(run.outputs, std::vector<Bytes>{cat({sc4(SPS), sc3(IDR)})});
  EXPECT_EQ(log.text(), "PPS not present in the stream, nor in AVCC, stream may be unreadable\n");
  bsf_free(&ctx);
}

TEST(H264ToAnnexB, LengthSizesAndMalformedPackets) {
  // The filter has to take the length size from the record. With a wrong size the second unit
  // would be looked for in the wrong place.
  for (int length_size : {1, 2, 3, 4}) {
    AVBSFContext *ctx = open_filter("h264_mp4toannexb", CODEC_ID_H264, avcc({SPS}, {PPS}, length_size));
    FilterRun run = run_filter(ctx, {make_packet(avc_units({SLICE, SLICE}, length_size))});
    EXPECT_EQ(run.outputs, std::vector<Bytes>{cat({sc4(SLICE), sc3(SLICE)})}) << length_size;
    bsf_free(&ctx);
  }
  // The filter takes these packets without complaint; the error comes from bsf_receive_packet. In
  // the second case the first unit is whole, yet nothing of it may be left in the output packet.
  const Bytes bad[] = {
      {0, 0, 0, 9, 0x41, 0x9A},                  // unit longer than the packet
      cat({avc_units({SLICE}), {0, 0, 1}}),      // a length cut short
      {0, 0, 0, 0, 0, 0},                        // an empty unit then a short length
  };
  for (const Bytes &b : bad) {
    AVBSFContext *ctx = open_filter("h264_mp4toannexb", CODEC_ID_H264, avcc({SPS}, {PPS}));
    AVPacket *in = make_packet(b);
    ASSERT_EQ(bsf_send_packet(ctx, in), 0);
    AVPacket *out = packet_alloc();
    EXPECT_EQ(bsf_receive_packet(ctx, out), AVERR_INVALIDDATA);
    EXPECT_EQ(out->data, nullptr);
    EXPECT_EQ(out->size, 0);
    packet_free(&in);
    packet_free(&out);
    bsf_free(&ctx);
  }
}

// HEVC has a two-byte unit header with the type in bits 1 to 6 of the first byte: 0x40 >> 1 is 32
// (VPS), 0x42 gives 33 (SPS), 0x44 gives 34 (PPS) and 0x4E gives 39 (SEI).
const Bytes VPS_H = {0x40, 0x01, 0x0C, 0x01};
const Bytes SPS_H = {0x42, 0x01, 0x01, 0x01, 0x60};
const Bytes PPS_H = {0x44, 0x01, 0xC1, 0x72};
const Bytes SEI_H = {0x4E, 0x01, 0x05, 0x10};
const Bytes IDR_H = {0x26, 0x01, 0xAF, 0x10};  // IDR_W_RADL (19)
const Bytes CRA_H = {0x2A, 0x01, 0xAD};        // CRA (21)
const Bytes TRAIL_H = {0x02, 0x01, 0xD0};      // TRAIL_R (1)

// One array of the HEVC record: units that share a single type.
struct Array {
  int type;
  std::vector<Bytes> units;
};
// Byte 21 holds the length size minus one and byte 22 the number of arrays, so the fixed part is
// 23 bytes. Each array adds a type byte, a 16-bit unit count and the units behind 16-bit lengths;
// a single VPS of 4 bytes makes a record of 32 bytes.
Bytes hvcc(const std::vector<Array> &arrays, int length_size = 4) {
  Bytes out(21, 0);
  out[0] = 1;
  out.push_back(static_cast<uint8_t>(0xFC | (length_size - 1)));
  out.push_back(static_cast<uint8_t>(arrays.size()));
  for (const Array &a : arrays) {
    out.push_back(static_cast<uint8_t>(0x80 | a.type));
    out = cat({out, be16(a.units.size())});
    for (const Bytes &u : a.units) out = cat({out, be16(u.size()), u});
  }
  return out;
}

TEST(HevcToAnnexB, ConvertsTheRecordAndPrefixesIrapPackets) {
  AVBSFContext *ctx = open_filter("hevc_mp4toannexb", CODEC_ID_HEVC,
                                  hvcc({{32, {VPS_H}}, {33, {SPS_H}}, {34, {PPS_H}}, {39, {SEI_H}}}, 2));
  const Bytes extra = cat({sc4(VPS_H), sc4(SPS_H), sc4(PPS_H), sc4(SEI_H)});
  EXPECT_EQ(extradata_of(ctx->output_params), extra);
  FilterRun run = run_filter(ctx, {make_packet(avc_units({IDR_H, IDR_H}, 2), 0),
                                   make_packet(avc_units({TRAIL_H}, 2), 1),
                                   make_packet(avc_units({SEI_H, CRA_H}, 2), 2), nullptr});
  // Here all units get 4-byte start codes. The whole record, SEI included, goes before the first
  // IRAP unit only: the second IDR unit gets no copy, and in the last packet the record lands
  // between the SEI and the CRA unit.
  EXPECT_EQ(run.outputs, (std::vector<Bytes>{cat({extra, sc4(IDR_H), sc4(IDR_H)}), sc4(TRAIL_H),
                                             cat({sc4(SEI_H), extra, sc4(CRA_H)})}));
  EXPECT_EQ(run.pts, (std::vector<int64_t>{0, 1, 2}));

  // A packet of side data only comes out empty with its properties.
  AVPacket *side = packet_alloc();
  ASSERT_NE(packet_new_side_data(side, PACKET_DATA_NEW_EXTRADATA, 1), nullptr);
  side->pts = 77;
  // Puts the filter back to its starting state after the run above, so that it takes another
  // packet.
  bsf_flush(ctx);
  ASSERT_EQ(bsf_send_packet(ctx, side), 0);
  AVPacket *out = packet_alloc();
  ASSERT_EQ(bsf_receive_packet(ctx, out), 0);
  EXPECT_EQ(out->size, 0);
  EXPECT_EQ(out->pts, 77);
  EXPECT_EQ(out->side_data_count, 1);
  packet_free(&side);
  packet_free(&out);
  bsf_free(&ctx);
}

TEST(HevcToAnnexB, RecordErrorsAndPassThrough) {
  struct Case {
    Bytes extradata;
    int expected;
    const char *message;
  };
  Bytes truncated = hvcc({{32, {VPS_H}}, {33, {SPS_H}}});
  truncated.pop_back();  // the SPS runs past the end of the record
  Bytes short_length = hvcc({{32, {VPS_H}}});
  // 32 - 4 - 1 leaves 27 bytes: the fixed 23, the type, the unit count and one byte of the length.
  short_length.resize(short_length.size() - VPS_H.size() - 1);  // half a unit length
  Bytes missing_array = hvcc({{32, {VPS_H}}});
  missing_array[22] = 2;  // claims a second array the record does not hold
  // An empty message means that the log must stay empty. Types other than VPS, SPS, PPS and SEI,
  // such as 35, are refused by number. 22 bytes are one short of the fixed part and count as Annex
  // B, while the two records with start codes are longer than that and are recognised by the code
  // itself.
  const Case cases[] = {
      {hvcc({{32, {VPS_H}}, {35, {{0x46, 0x01}}}}), AVERR_INVALIDDATA, "Invalid NAL unit type in extradata: 35\n"},
      {truncated, AVERR_INVALIDDATA, ""},
      {short_length, AVERR_INVALIDDATA, ""},
      {missing_array, AVERR_INVALIDDATA, "Invalid NAL unit type in extradata: 0\n"},
      {hvcc({}), 0, "No parameter sets in the extradata\n"},
      {Bytes(22, 1), 0, "The input looks like it is Annex B already\n"},
      {cat({sc4(VPS_H), Bytes(30, 7)}), 0, "The input looks like it is Annex B already\n"},
      {cat({sc3(VPS_H), Bytes(30, 7)}), 0, "The input looks like it is Annex B already\n"},
  };
  for (const Case &c : cases) {
    LogCapture log;
    AVBSFContext *ctx = open_filter("hevc_mp4toannexb", CODEC_ID_HEVC, c.extradata, c.expected);
    EXPECT_EQ(log.text(), c.message);
    bsf_free(&ctx);
  }
}

TEST(HevcToAnnexB, MalformedPackets) {
  // A length of 1 can't hold the two-byte unit header, so it is refused although the byte is
  // there. The third packet shows that a good first unit doesn't save the rest.
  const Bytes bad[] = {
      {0, 0, 0, 1, 0x26},                      // a unit length of 1
      {0, 0, 0, 9, 0x26, 0x01},                // longer than the packet
      cat({avc_units({TRAIL_H}), {0, 0}}),     // fewer bytes than a length
  };
  for (const Bytes &b : bad) {
    AVBSFContext *ctx = open_filter("hevc_mp4toannexb", CODEC_ID_HEVC, hvcc({{32, {VPS_H}}}));
    AVPacket *in = make_packet(b);
    ASSERT_EQ(bsf_send_packet(ctx, in), 0);
    AVPacket *out = packet_alloc();
    EXPECT_EQ(bsf_receive_packet(ctx, out), AVERR_INVALIDDATA);
    EXPECT_EQ(out->size, 0);
    EXPECT_EQ(out->data, nullptr);
    packet_free(&in);
    packet_free(&out);
    bsf_free(&ctx);
  }
}

// ---- Real streams -----------------------------------------------------------

Bytes read_file(const fs::path &p) {
  // A file that can't be opened reads as empty, so callers must check for that where it matters.
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Takes two digits per byte, so "0164" gives 01 64. Line ends at the tail are removed first, and a
// single leftover digit is ignored.
Bytes from_hex(std::string hex) {
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The script runs once for all tests of the class, in SetUpTestSuite, and its exit status is kept.
// SetUp then decides for each test whether to skip, fail or go on, and TearDownTestSuite removes
// the directory after the last one.
class RealStreams : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("vidrax_annexb_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // The environment variable names the source tree; without it the script is looked for next to
    // this source file, which works only while the compiled-in path is still valid.
    const char *src = std::getenv("VIDRAX_SOURCE_DIR");
    fs::path script = src ? fs::path(src) / "tests/codec/bsf_annexb_fixtures.sh"
                          : fs::path(__FILE__).parent_path() / "bsf_annexb_fixtures.sh";
    std::string cmd = "sh '" + script.string() + "' '" + dir_.string() + "' >'" + (dir_ / "log").string() + "' 2>&1";
    status_ = std::system(cmd.c_str());
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void SetUp() override {
    // Exit status 77 means that tools are missing and skips the test; any other nonzero status
    // fails it with the script's log. WEXITSTATUS has a meaning only after WIFEXITED holds.
    if (WIFEXITED(status_) && WEXITSTATUS(status_) == 77) GTEST_SKIP() << "fixture tools missing: " << read_log();
    ASSERT_EQ(status_, 0) << read_log();
  }
  static std::string read_log() {
    Bytes b = read_file(dir_ / "log");
    return std::string(b.begin(), b.end());
  }

  // Runs the filter over the demuxed packets of one fixture; returns the
  // output packets.
  static std::vector<Bytes> convert(const char *filter, AVCodecID id, const fs::path &sub, Bytes *extradata_out) {
    Bytes hex = read_file(dir_ / sub / "codec_data");
    AVBSFContext *ctx = open_filter(filter, id, from_hex(std::string(hex.begin(), hex.end())));
    *extradata_out = extradata_of(ctx->output_params);
    std::vector<fs::path> files;
    for (const auto &e : fs::directory_iterator(dir_ / sub / "pkt")) files.push_back(e.path());
    // A directory lists its entries in no fixed order. The names must therefore sort in packet
    // order, since the insertion of parameter sets depends on the packets before.
    std::sort(files.begin(), files.end());
    std::vector<AVPacket *> packets;
    for (const fs::path &f : files) packets.push_back(make_packet(read_file(f)));
    packets.push_back(nullptr);
    FilterRun run = run_filter(ctx, packets);
    EXPECT_EQ(run.error, 0);
    // Each packet must give exactly one output packet.
    EXPECT_EQ(run.outputs.size(), files.size());
    bsf_free(&ctx);
    return run.outputs;
  }

  static fs::path dir_;
  static int status_;
};
fs::path RealStreams::dir_;
// Starts as a failure, so SetUp stops a test if the script was never run.
int RealStreams::status_ = -1;

// Equality looks at the payload alone, so the same unit matches behind a 3-byte and a 4-byte start
// code.
struct Nal {
  int start_code;
  Bytes payload;
  bool operator==(const Nal &o) const { return payload == o.payload; }
};

// Cuts a stream at its start codes. For 00 00 00 01 67 64 00 00 01 65 it finds 00 00 01 at 1 with
// a zero before it (code 4, payload 67 64), then at 6 (code 3, payload 65).
std::vector<Nal> split_annexb(const Bytes &d) {
  std::vector<Nal> out;
  size_t i = 0;
  auto find = [&](size_t from) {
    // Adding to k, rather than subtracting 3 from the size, keeps the unsigned arithmetic from
    // wrapping for fewer than 3 bytes.
    for (size_t k = from; k + 3 <= d.size(); k++)
      if (d[k] == 0 && d[k + 1] == 0 && d[k + 2] == 1) return k;
    return d.size();
  };
  size_t at = find(0);
  while (at < d.size()) {
    int code = (at > 0 && d[at - 1] == 0) ? 4 : 3;
    i = at + 3;
    size_t next = find(i);
    size_t end = next;
    // A unit never ends in a zero byte, so a zero right before the next code belongs to that code
    // and is cut from the payload.
    if (next < d.size() && next > 0 && d[next - 1] == 0) end = next - 1;
    out.push_back({code, Bytes(d.begin() + static_cast<long>(i), d.begin() + static_cast<long>(end))});
    at = next;
  }
  return out;
}

TEST_F(RealStreams, H264FromMatroskaGivesBackTheEncoderStream) {
  Bytes extradata;
  Bytes converted;
  for (const Bytes &b : convert("h264_mp4toannexb", CODEC_ID_H264, "h264", &extradata))
    converted.insert(converted.end(), b.begin(), b.end());
  Bytes reference = read_file(dir_ / "h264" / "ref.annexb");
  // Catches a missing reference file, which read_file would return as empty.
  ASSERT_FALSE(reference.empty());
  // The record's parameter sets are the encoder's first two units.
  std::vector<Nal> ref_units = split_annexb(reference), extra_units = split_annexb(extradata);
  ASSERT_GE(ref_units.size(), 2u);
  ASSERT_EQ(extra_units.size(), 2u);
  EXPECT_EQ(extra_units[0], ref_units[0]);
  EXPECT_EQ(extra_units[1], ref_units[1]);
  EXPECT_EQ(converted.size(), reference.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing both streams.
  EXPECT_TRUE(converted == reference) << "the converted stream differs from the encoder's";
}

TEST_F(RealStreams, HevcFromMatroskaCarriesTheEncoderUnits) {
  Bytes extradata;
  std::vector<Bytes> packets = convert("hevc_mp4toannexb", CODEC_ID_HEVC, "hevc", &extradata);
  Bytes converted;
  for (const Bytes &b : packets) converted.insert(converted.end(), b.begin(), b.end());
  Bytes reference = read_file(dir_ / "hevc" / "ref.annexb");
  std::vector<Nal> out = split_annexb(converted), ref = split_annexb(reference), extra = split_annexb(extradata);
  ASSERT_FALSE(extra.empty());
  // The offsets computed further down count 4 bytes for each start code and depend on this.
  for (const Nal &n : out) EXPECT_EQ(n.start_code, 4);
  // The record holds the encoder's parameter sets.
  for (size_t i = 0; i < extra.size(); i++) EXPECT_EQ(extra[i], ref[i]) << i;
  // Every IRAP picture is preceded by the whole record, and apart from
  // repeated copies of its sets the units are the encoder's, in order.
  std::vector<Nal> deduped;
  std::vector<bool> seen(extra.size(), false);
  int irap = 0;
  for (size_t i = 0; i < out.size(); i++) {
    int type = (out[i].payload[0] >> 1) & 0x3F;
    if (type >= 16 && type <= 23) {
      irap++;
    }
    auto it = std::find(extra.begin(), extra.end(), out[i]);
    if (it != extra.end()) {
      size_t k = static_cast<size_t>(it - extra.begin());
      if (seen[k]) continue;
      seen[k] = true;
    }
    deduped.push_back(out[i]);
  }
  // More than one IRAP picture is needed for the record to be repeated at all.
  EXPECT_GE(irap, 3);
  // Must stop the test here, because the loop below indexes both vectors by the reference size.
  ASSERT_EQ(deduped.size(), ref.size());
  for (size_t i = 0; i < ref.size(); i++) EXPECT_EQ(deduped[i], ref[i]) << "unit " << i;
  // Each packet holding an IRAP picture has the record right before it.
  int prefixed = 0;
  for (const Bytes &p : packets) {
    std::vector<Nal> units = split_annexb(p);
    size_t offset = 0;
    for (const Nal &n : units) {
      int type = (n.payload[0] >> 1) & 0x3F;
      if (type >= 16 && type <= 23) {
        // Without room for the record before the unit, the iterator below would point in front of
        // the packet.
        ASSERT_GE(offset, extradata.size());
        auto record_start = p.begin() + static_cast<long>(offset - extradata.size());
        EXPECT_TRUE(std::equal(extradata.begin(), extradata.end(), record_start));
        prefixed++;
        // Only the first IRAP unit of a packet has the record before it.
        break;
      }
      offset += 4 + n.payload.size();
    }
  }
  // irap counts units and prefixed counts packets, so they agree only while each IRAP picture is
  // coded as a single unit.
  EXPECT_EQ(prefixed, irap);
}

}  // namespace
