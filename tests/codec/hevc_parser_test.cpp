// The hevc parser on the x265 fixtures reshaped: length-prefixed with an
// hvcC record, units of other layers, and hostile records and headers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "codec/cfg/annexb.h"
#include "codec/cfg/hvcc.h"
#include "codec/codec.h"
#include "codec/parser.h"
#include "nal_builder.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"
#include "video_es_fixture.h"

namespace {

using nal_builder::Bytes;

// The codec argument is null, so kind and codec_id are set by hand. The destructor frees the
// context, so anything read from ctx must be read while the object lives.
struct Context {
  AVCodecContext *ctx = codec_context_alloc(nullptr);
  explicit Context(const Bytes &extradata = {}) {
    ctx->kind = MEDIA_KIND_VIDEO;
    ctx->codec_id = CODEC_ID_HEVC;
    if (!extradata.empty()) {
      // The PACKET_PADDING bytes behind the record stay zero and are left out of extradata_size,
      // so a reader that looks ahead past the last byte finds zeros in owned memory.
      ctx->extradata = static_cast<uint8_t *>(mem_alloc_zeroed(extradata.size() + PACKET_PADDING));
      std::copy(extradata.begin(), extradata.end(), ctx->extradata);
      ctx->extradata_size = static_cast<int>(extradata.size());
    }
  }
  ~Context() { codec_context_free(&ctx); }
};

// Every input is one whole access unit.
struct Parser {
  AVParserState *s = parser_create(CODEC_ID_HEVC);
  Parser() { s->flags |= PARSER_COMPLETE_FRAMES; }
  ~Parser() { parser_close(s); }
  // The input is taken by value so that padding can be appended without changing the caller's
  // buffer. size is read before the resize, which keeps the padding out of the length given to the
  // parser. The parser's own return value is dropped: callers judge a call by the output size and
  // by the fields left in s.
  int parse(AVCodecContext *ctx, Bytes in) {
    const int size = static_cast<int>(in.size());
    in.resize(in.size() + PACKET_PADDING, 0);
    const uint8_t *out = nullptr;
    int out_size = 0;
    (void)parser_parse(s, ctx, &out, &out_size, in.data(), size, AV_TS_UNSET, AV_TS_UNSET, 0);
    return out_size;
  }
};

// The units of an Annex B buffer, without start codes.
std::vector<Bytes> units_of(const Bytes &annexb) {
  // Each unit runs from behind its 00 00 01 to the next one, and zeros at its end are cut. With 00
  // 00 01 67 42 00 00 00 01 68, the first unit starts at 3 and the next start code is found at 6;
  // the zero at 5 belongs to a four-byte start code and is trimmed, which gives 67 42 and then 68.
  // Bytes before the first start code are skipped.
  std::vector<Bytes> units;
  size_t i = 0;
  auto start_at = [&](size_t k) { return k + 2 < annexb.size() && !annexb[k] && !annexb[k + 1] && annexb[k + 2] == 1; };
  while (i < annexb.size() && !start_at(i)) i++;
  while (i < annexb.size()) {
    i += 3;
    size_t end = i;
    while (end < annexb.size() && !start_at(end)) end++;
    size_t last = end;
    while (last > i && !annexb[last - 1]) last--;
    units.emplace_back(annexb.begin() + static_cast<std::ptrdiff_t>(i), annexb.begin() + static_cast<std::ptrdiff_t>(last));
    i = end;
  }
  return units;
}

// The type is the six bits below the top bit of the first header byte: 0x40 gives 32, 0x42 gives
// 33 and 0x28 gives 20. The unit must not be empty, as u[0] is read unchecked.
int unit_type(const Bytes &u) { return (u[0] >> 1) & 0x3F; }

std::vector<video_es::ParsedFrame> fixture_frames(const char *name) {
  Context c;
  return video_es::parse_all(CODEC_ID_HEVC, video_es::read_file(video_es::fixture_path(name)), 1 << 20, c.ctx);
}

TEST(HevcParser, LengthPrefixedWithHvccRecord) {
  // The parameter sets move into an hvcC record; the pictures are carried
  // with 4-byte lengths, one access unit per input, as MP4 does.
  const auto frames = fixture_frames("hevc_opengop.hevc");
  const auto truth = video_es::read_truth("hevc_opengop");
  ASSERT_EQ(frames.size(), truth.size());
  // Types 32 to 34 are the VPS, SPS and PPS. They are framed with start codes again because
  // hvcc_from_annexb takes an Annex B buffer.
  Bytes params;
  for (const Bytes &u : units_of(frames[0].data))
    if (unit_type(u) >= 32 && unit_type(u) <= 34) nal_builder::append(params, nal_builder::annexb({u}));
  uint8_t *record = nullptr;
  int record_size = 0;
  ASSERT_EQ(hvcc_from_annexb(params.data(), static_cast<int>(params.size()), &record, &record_size), 0);
  // The context takes its own copy of the record, so the buffer can be freed right after.
  Context c(Bytes(record, record + record_size));
  mem_free(record);

  Parser p;
  for (size_t i = 0; i < frames.size(); i++) {
    // Keeping just the types below 32 strips the parameter sets from every input, so the parser
    // can know them only through the extradata. If the record were not read, the checks below
    // could not hold.
    std::vector<Bytes> pictures;
    for (const Bytes &u : units_of(frames[i].data))
      if (unit_type(u) < 32) pictures.push_back(u);
    ASSERT_GT(p.parse(c.ctx, nal_builder::length_prefixed(pictures)), 0);
    EXPECT_EQ(p.s->key_frame, truth[i].key) << i;
    EXPECT_EQ(p.s->output_picture_number, truth[i].poc) << i;
    // The slices do not carry the picture size; it comes from the SPS, so this also shows that the
    // SPS in the record was applied.
    EXPECT_EQ(p.s->width, 96);
  }
}

TEST(HevcParser, UnitsOfOtherLayersAreIgnored) {
  // A layer-1 copy of the IDR slice in front of the P picture must not
  // make it an IDR picture with order count 0.
  const auto frames = fixture_frames("hevc_slices.hevc");
  ASSERT_GE(frames.size(), 2u);
  Context c;
  Parser p;
  // The first frame goes in alone so that its parameter sets and order count are known before the
  // P picture is parsed with the same parser and context.
  ASSERT_GT(p.parse(c.ctx, frames[0].data), 0);
  EXPECT_EQ(p.s->key_frame, 1);
  Bytes idr_copy;
  for (const Bytes &u : units_of(frames[0].data))
    if (unit_type(u) == 20 && idr_copy.empty()) idr_copy = u;
  ASSERT_FALSE(idr_copy.empty());
  // The second header byte holds the low five layer bits above the three bits of temporal id plus
  // one. (1 << 3) | 1 is 9: layer 1, temporal id 0. The unit type in byte 0 stays that of an IDR
  // slice.
  idr_copy[1] = static_cast<uint8_t>((1 << 3) | 1);  // nuh_layer_id 1
  Bytes input = nal_builder::annexb({idr_copy});
  nal_builder::append(input, frames[1].data);
  ASSERT_GT(p.parse(c.ctx, input), 0);
  EXPECT_EQ(p.s->key_frame, 0);
  EXPECT_EQ(p.s->pict_type, PICTURE_TYPE_P);
  EXPECT_EQ(p.s->output_picture_number, 3);
}

// An empty extradata leaves the context without any, an empty packet is replaced by a small filler
// unit in the test, and a null message means that no log text is checked.
struct Hostile {
  const char *name;
  Bytes extradata;
  Bytes packet;
  const char *message;
};

// This runs while the parameterized tests are being registered, outside any test body, so it
// cannot use ASSERT macros to report a bad fixture.
std::vector<Hostile> hostile_cases() {
  const auto frames = fixture_frames("hevc_slices.hevc");
  std::vector<Bytes> units = frames.empty() ? std::vector<Bytes>{} : units_of(frames[0].data);
  Bytes vps, sps, pps, idr;
  for (const Bytes &u : units) {
    if (unit_type(u) == 32) vps = u;
    if (unit_type(u) == 33) sps = u;
    if (unit_type(u) == 34) pps = u;
    if (unit_type(u) == 20 && idr.empty()) idr = u;
  }
  // Builds an hvcC record: 21 bytes with version 1 in front, the length-size byte, the array
  // count, then per array a type, a 16-bit unit count of 1, a 16-bit length and the unit.
  // declared_extra inflates only the stated length: a 24-byte unit with 40 extra is declared as
  // 64.
  auto record = [](std::vector<std::pair<int, Bytes>> arrays, int declared_extra = 0) {
    Bytes r(21, 0);
    r[0] = 1;
    r.push_back(0xFF);  // 4-byte lengths
    r.push_back(static_cast<uint8_t>(arrays.size()));
    for (auto &[type, unit] : arrays) {
      r.push_back(static_cast<uint8_t>(type));
      r.push_back(0);
      r.push_back(1);
      size_t n = unit.size() + static_cast<size_t>(declared_extra);
      r.push_back(static_cast<uint8_t>(n >> 8));
      r.push_back(static_cast<uint8_t>(n));
      nal_builder::append(r, unit);
    }
    return r;
  };
  Bytes bad_sps = sps;
  // Eight bytes leave the two header bytes and six of payload, which end inside the profile and
  // level fields.
  if (bad_sps.size() > 8) bad_sps.resize(8);
  Bytes pps_id_99 = idr;
  if (pps_id_99.size() > 3) pps_id_99[3] = 0x00;  // a long ue for the PPS id
  // "Out of range" is also the expected message for a valid id whose set has not arrived: id 0
  // fails both for a slice without its PPS and for a PPS without its SPS.
  return {
      {"unit_length_past_end", record({{32, vps}, {33, sps}}, 40), {}, "Invalid NAL unit size in extradata.\n"},
      {"sps_cut_short", record({{32, vps}, {33, bad_sps}}), {}, "Decoding nal unit 33 1 from hvcC failed\n"},
      {"foreign_unit_type", record({{35, Bytes{0x46, 0x01, 0x10}}}), {}, "Ignoring NAL type 35 in extradata\n"},
      {"zero_arrays", record({}), nal_builder::length_prefixed({idr}), "PPS id out of range: 0\n"},
      {"slice_without_sets", {}, nal_builder::annexb({idr}), "PPS id out of range: 0\n"},
      {"long_pps_id", {}, nal_builder::annexb({vps, sps, pps, pps_id_99}), nullptr},
      {"pps_without_sps", {}, nal_builder::annexb({pps, idr}), "SPS id out of range: 0\n"},
      {"no_slice", {}, nal_builder::annexb({vps, sps, pps}), "missing picture in access unit with size"},
      {"truncated_vps_sps", {}, nal_builder::annexb({Bytes(vps.begin(), vps.begin() + 6), Bytes(sps.begin(), sps.begin() + 5), idr}), nullptr},
  };
}

class HevcParserHostile : public ::testing::TestWithParam<Hostile> {};

TEST_P(HevcParserHostile, NeverCrashes) {
  const Hostile &h = GetParam();
  LogCapture log;
  // The level is raised so that low-priority messages reach the capture, and it is put back before
  // the check because it is shared by the tests that follow.
  log_set_level(LOG_VERBOSE);
  Context c(h.extradata);
  Parser p;
  (void)p.parse(c.ctx, h.packet.empty() ? Bytes{0, 0, 1, 0x46, 0x01, 0x10} : h.packet);
  // A second context built from the same extradata keeps the second pass from starting with state
  // that the first pass left in c.
  Context c2(h.extradata);
  (void)video_es::parse_all(CODEC_ID_HEVC, h.packet, 1, c2.ctx);
  log_set_level(LOG_INFO);
  if (h.message) {
    EXPECT_TRUE(log.contains(h.message)) << log.text();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HevcParserHostile, ::testing::ValuesIn(hostile_cases()),
                         [](const ::testing::TestParamInfo<Hostile> &info) { return std::string(info.param.name); });

}  // namespace
