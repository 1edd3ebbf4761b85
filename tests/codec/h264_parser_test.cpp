// The h264 parser on hand-built streams: parameter-set limits, cropping,
// timing hints, timestamps of inputs without a frame start, and hostile
// configuration records and lengths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "codec/codec.h"
#include "codec/parser.h"
#include "nal_builder.h"
#include "util/frame.h"
#include "util/mem.h"
#include "util/packet.h"
#include "video_es_fixture.h"

namespace {

using nal_builder::Bytes;
using nal_builder::Rbsp;

struct SpsFields {
  int sps_id = 0;
  int mb_width = 6;   // 96 luma samples
  int mb_height = 4;  // 64
  int crop_right = 0;  // in chroma units (2 samples)
  bool hrd = false;    // VUI with 25 fps timing and NAL HRD, 24-bit delays
};

// Baseline SPS with order-count type 2 and one reference frame.
Bytes sps(const SpsFields &f) {
  Rbsp r;
  r.u(8, 66).u(8, 0).u(8, 30).ue(f.sps_id);
  r.ue(0);  // log2_max_frame_num_minus4
  r.ue(2);  // pic_order_cnt_type
  r.ue(1).u(1, 0);  // max_num_ref_frames, gaps
  r.ue(f.mb_width - 1).ue(f.mb_height - 1);
  r.u(1, 1).u(1, 1);  // frame_mbs_only, direct_8x8_inference
  if (f.crop_right) {
    r.u(1, 1).ue(0).ue(f.crop_right).ue(0).ue(0);
  } else {
    r.u(1, 0);
  }
  if (!f.hrd) {
    r.u(1, 0);
    return nal_builder::h264_nal(3, 7, r.finish());
  }
  r.u(1, 1);  // vui_parameters_present_flag
  r.u(1, 0).u(1, 0).u(1, 0).u(1, 0);  // aspect, overscan, signal type, chroma location
  r.u(1, 1).u(32, 1).u(32, 50).u(1, 1);  // timing: 50 ticks/s, fixed
  r.u(1, 1).ue(0).u(4, 0).u(4, 0).ue(0).ue(0).u(1, 0).u(5, 23).u(5, 23).u(5, 23).u(5, 24);  // NAL HRD
  r.u(1, 0);  // VCL HRD
  r.u(1, 0);  // low_delay_hrd_flag
  r.u(1, 0);  // pic_struct_present_flag
  r.u(1, 0);  // bitstream_restriction_flag
  return nal_builder::h264_nal(3, 7, r.finish());
}

Bytes pps(int pps_id, int sps_id) {
  Rbsp r;
  r.ue(pps_id).ue(sps_id).u(1, 0).u(1, 0).ue(0).ue(0).ue(0).u(1, 0).u(2, 0).se(0).se(0).se(0);
  r.u(1, 1).u(1, 0).u(1, 0);
  return nal_builder::h264_nal(3, 8, r.finish());
}

// An I (IDR) or P slice header followed by some slice data bits.
Bytes slice(bool idr, int pps_id, int frame_num, int ref_idc) {
  Rbsp r;
  r.ue(0).ue(idr ? 7 : 5).ue(pps_id).u(4, frame_num);
  if (idr) r.ue(0);
  if (!idr) r.u(1, 0);  // num_ref_idx_active_override_flag
  if (!idr) r.u(1, 0);  // ref_pic_list_modification_flag_l0
  if (ref_idc) r.u(1, 0);  // no_output_of_prior_pics / adaptive_ref_pic_marking_mode
  if (idr) r.u(1, 0);  // long_term_reference_flag
  r.u(16, 0xA5C3);
  return nal_builder::h264_nal(ref_idc, idr ? 5 : 1, r.finish());
}

// SEI with a buffering period (when asked) and a picture timing message
// (24-bit CPB removal and DPB output delays).
Bytes timing_sei(bool buffering_period, uint32_t cpb_removal_delay) {
  Rbsp r;
  if (buffering_period) r.u(8, 0).u(8, 7).ue(0).u(24, 9000).u(24, 0).u(1, 1).u(6, 0);  // 7 bytes, aligned
  r.u(8, 1).u(8, 6).u(24, cpb_removal_delay).u(24, 0);
  return nal_builder::h264_nal(0, 6, r.finish());
}

struct Context {
  AVCodecContext *ctx = codec_context_alloc(nullptr);
  explicit Context(const Bytes &extradata = {}) {
    ctx->kind = MEDIA_KIND_VIDEO;
    ctx->codec_id = CODEC_ID_H264;
    ctx->ticks_per_frame = 2;
    ctx->pkt_timebase = {1, 1000};
    if (!extradata.empty()) {
      ctx->extradata = static_cast<uint8_t *>(mem_alloc_zeroed(extradata.size() + PACKET_PADDING));
      std::copy(extradata.begin(), extradata.end(), ctx->extradata);
      ctx->extradata_size = static_cast<int>(extradata.size());
    }
  }
  ~Context() { codec_context_free(&ctx); }
};

// Parses each input as one whole frame.
struct Parser {
  AVParserState *s;
  explicit Parser(AVCodecID id = CODEC_ID_H264, int flags = PARSER_COMPLETE_FRAMES) : s(parser_create(id)) {
    s->flags |= flags;
  }
  ~Parser() { parser_close(s); }
  int parse(AVCodecContext *ctx, Bytes in, int64_t pts = AV_TS_UNSET, int64_t dts = AV_TS_UNSET) {
    const int size = static_cast<int>(in.size());
    in.resize(in.size() + PACKET_PADDING, 0);
    const uint8_t *out = nullptr;
    int out_size = 0;
    (void)parser_parse(s, ctx, &out, &out_size, in.data(), size, pts, dts, 0);
    return out_size;
  }
};

Bytes avcc(const std::vector<Bytes> &sps_units, const std::vector<Bytes> &pps_units) {
  Bytes r = {1, 66, 0, 30, 0xFF, static_cast<uint8_t>(0xE0 | sps_units.size())};
  for (const Bytes &u : sps_units) {
    r.push_back(static_cast<uint8_t>(u.size() >> 8));
    r.push_back(static_cast<uint8_t>(u.size()));
    nal_builder::append(r, u);
  }
  r.push_back(static_cast<uint8_t>(pps_units.size()));
  for (const Bytes &u : pps_units) {
    r.push_back(static_cast<uint8_t>(u.size() >> 8));
    r.push_back(static_cast<uint8_t>(u.size()));
    nal_builder::append(r, u);
  }
  return r;
}

TEST(H264Parser, AllParameterSetIdsOfAnAvccRecord) {
  // 31 SPS (the record's limit) of different widths, 255 PPS spread over
  // them; the slice's PPS 254 names SPS 254 % 31 = 6.
  std::vector<Bytes> sps_units, pps_units;
  for (int id = 0; id < 31; id++) sps_units.push_back(sps({.sps_id = id, .mb_width = 1 + id}));
  for (int id = 0; id < 255; id++) pps_units.push_back(pps(id, id % 31));
  Context c(avcc(sps_units, pps_units));
  Parser p;
  ASSERT_GT(p.parse(c.ctx, nal_builder::length_prefixed({slice(true, 254, 0, 3)})), 0);
  EXPECT_EQ(p.s->width, 16 * 7);
  EXPECT_EQ(p.s->height, 64);
  EXPECT_EQ(p.s->key_frame, 1);
  EXPECT_EQ(p.s->pict_type, PICTURE_TYPE_I);
  EXPECT_EQ(c.ctx->profile, 66);
}

TEST(H264Parser, CroppingPastThePictureReportsTheCodedSize) {
  Context c;
  Parser p;
  // 3 chroma units = 6 samples of 96: kept; 60 units = 120 samples: too many.
  ASSERT_GT(p.parse(c.ctx, nal_builder::annexb({sps({.crop_right = 3}), pps(0, 0), slice(true, 0, 0, 3)})), 0);
  EXPECT_EQ(p.s->width, 90);
  ASSERT_GT(p.parse(c.ctx, nal_builder::annexb({sps({.crop_right = 60}), pps(0, 0), slice(true, 0, 0, 3)})), 0);
  EXPECT_EQ(p.s->width, 96);
  EXPECT_EQ(p.s->coded_width, 96);
}

TEST(H264Parser, PictureTimingDelayGivesTheDecodeTimestamp) {
  Context c;
  Parser p;
  // The buffering period makes the first picture the reference: dts 0.
  ASSERT_GT(p.parse(c.ctx, nal_builder::annexb({sps({.hrd = true}), pps(0, 0), timing_sei(true, 0), slice(true, 0, 0, 3)}),
                    0, 0),
            0);
  EXPECT_EQ(p.s->dts_sync_point, 1);
  EXPECT_EQ(c.ctx->framerate.numerator, 25);
  EXPECT_EQ(c.ctx->framerate.denominator, 1);
  // Two ticks of 1/50 s later, in milliseconds.
  ASSERT_GT(p.parse(c.ctx, nal_builder::annexb({timing_sei(false, 2), slice(false, 0, 1, 0)})), 0);
  EXPECT_EQ(p.s->dts_ref_dts_delta, 2);
  EXPECT_EQ(p.s->dts, 40);
  EXPECT_EQ(p.s->pts, 40);
  EXPECT_EQ(p.s->pict_type, PICTURE_TYPE_P);
}

TEST(H264Parser, InputWithoutFrameStartTakesTheNextInputsTimestamps) {
  const Bytes stream = video_es::read_file(video_es::fixture_path("h264_bframes.h264"));
  ASSERT_FALSE(stream.empty());
  Context c;
  Parser p(CODEC_ID_H264, 0);
  Bytes junk(100, 0x55);
  EXPECT_EQ(p.parse(c.ctx, junk, 1000, 1000), 0);
  EXPECT_EQ(p.parse(c.ctx, stream, 2000, 2000), static_cast<int>(100 + 1482));  // the first access unit
  EXPECT_EQ(p.s->pts, 2000);
}

TEST(H264Parser, MultiviewParserReadsNoPictureHeaders) {
  const Bytes stream = video_es::read_file(video_es::fixture_path("h264_bframes.h264"));
  ASSERT_FALSE(stream.empty());
  Context plain_ctx, mvc_ctx;
  auto plain = video_es::parse_all(CODEC_ID_H264, stream, 4096, plain_ctx.ctx);
  auto mvc = video_es::parse_all(CODEC_ID_H264_MVC, stream, 4096, mvc_ctx.ctx);
  ASSERT_EQ(mvc.size(), plain.size());
  for (size_t i = 0; i < mvc.size(); i++) {
    EXPECT_EQ(mvc[i].data, plain[i].data);
    EXPECT_EQ(mvc[i].pict_type, PICTURE_TYPE_I);
    EXPECT_EQ(mvc[i].key, 0);
  }
}

// Records and packets that must neither crash nor read outside; what is
// reported is checked only where it is well defined.
struct Hostile {
  const char *name;
  Bytes extradata;
  Bytes packet;
  const char *message;  // expected in the log, or null
};

Bytes truncated(Bytes b, size_t drop) {
  b.resize(b.size() > drop ? b.size() - drop : 0);
  return b;
}

std::vector<Hostile> hostile_cases() {
  const Bytes s0 = sps({});
  const Bytes p0 = pps(0, 0);
  const Bytes idr = slice(true, 0, 0, 3);
  Bytes length_past_end = avcc({s0}, {p0});
  length_past_end[6] = 0x40;  // the SPS claims 16 KiB
  Bytes no_pps_count = avcc({s0}, {});
  no_pps_count.pop_back();
  Bytes long_unit = nal_builder::length_prefixed({idr});
  long_unit[3] = static_cast<uint8_t>(long_unit[3] + 9);
  Rbsp long_sei;
  long_sei.u(8, 5).u(8, 200).u(32, 0x12345678);
  Rbsp cycle;  // order-count type 1 with 255 offsets, cut short
  cycle.u(8, 66).u(8, 0).u(8, 30).ue(0).ue(0).ue(1).u(1, 0).se(0).se(0).ue(255).se(5);
  return {
      {"avcc_set_length_past_end", length_past_end, nal_builder::length_prefixed({idr}), nullptr},
      {"avcc_zero_sets", avcc({}, {}), nal_builder::length_prefixed({idr}), "non-existing PPS 0 referenced\n"},
      {"avcc_pps_count_missing", no_pps_count, nal_builder::annexb({idr}), nullptr},
      {"avcc_truncated_sps", avcc({truncated(s0, 3)}, {p0}), nal_builder::length_prefixed({idr}), nullptr},
      {"unit_length_past_end", avcc({s0}, {p0}), long_unit, "Invalid NAL unit size"},
      {"truncated_sps_in_band", {}, nal_builder::annexb({truncated(s0, 4), p0, idr}), nullptr},
      {"pps_of_missing_sps", {}, nal_builder::annexb({pps(0, 5), idr}), "sps_id 5 out of range\n"},
      {"pps_id_out_of_range", {}, nal_builder::annexb({s0, p0, slice(true, 300, 0, 3)}), "pps_id 300 out of range\n"},
      {"sei_size_past_end", {}, nal_builder::annexb({s0, p0, nal_builder::h264_nal(0, 6, long_sei.finish()), idr}),
       "SEI type 5 size 1600 truncated"},
      {"poc_cycle_cut_short", {}, nal_builder::annexb({nal_builder::h264_nal(3, 7, cycle.finish()), p0, idr}),
       nullptr},
      {"no_slice", {}, nal_builder::annexb({s0, p0}), "missing picture in access unit with size"},
      {"only_start_codes", {}, Bytes{0, 0, 1, 0, 0, 1, 0, 0, 0, 1}, nullptr},
  };
}

class H264ParserHostile : public ::testing::TestWithParam<Hostile> {};

TEST_P(H264ParserHostile, NeverCrashes) {
  const Hostile &h = GetParam();
  LogCapture log;
  Context c(h.extradata);
  // Both as whole frames and through the scanner, a byte at a time.
  Parser whole;
  (void)whole.parse(c.ctx, h.packet);
  Context c2(h.extradata);
  (void)video_es::parse_all(CODEC_ID_H264, h.packet, 1, c2.ctx);
  if (h.message) {
    EXPECT_TRUE(log.contains(h.message)) << log.text();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, H264ParserHostile, ::testing::ValuesIn(hostile_cases()),
                         [](const ::testing::TestParamInfo<Hostile> &info) { return std::string(info.param.name); });

}  // namespace
