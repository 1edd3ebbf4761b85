// "remove_extra": which packets lose their parameter sets (freq), what is
// removed for H.264, HEVC and AV1, what passes unchanged, and crafted OBU
// sizes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bsf_test_util.h"
#include "codec/bsf/bsf.h"

namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Packets that pass untouched keep these four-byte codes. When the filter strips something, the
// expected outputs carry three-byte codes throughout, so the two constants also tell a rewritten
// packet from a passed one.
const Bytes sc4 = {0, 0, 0, 1};
const Bytes sc3 = {0, 0, 1};
// H.264: AUD, SPS, PPS, IDR slice.
const Bytes h264_aud = {0x09, 0xF0};
const Bytes h264_sps = {0x67, 0x42, 0xC0, 0x1E, 0x8C, 0x8D, 0x40};
const Bytes h264_pps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes h264_idr = {0x65, 0x88, 0x84, 0x21, 0xA0};
// HEVC: VPS, SPS, PPS, IDR_W_RADL slice (two-byte headers).
const Bytes hevc_vps = {0x40, 0x01, 0x0C, 0x01, 0xFF};
const Bytes hevc_sps = {0x42, 0x01, 0x01, 0x01, 0x60};
const Bytes hevc_pps = {0x44, 0x01, 0xC1, 0x72};
// HEVC keeps the unit type in bits 1 to 6 of the first byte: 0x26 >> 1 is 19, a slice, while 0x40,
// 0x42 and 0x44 give 32, 33 and 34 for the three parameter sets.
const Bytes hevc_idr = {0x26, 0x01, 0xAF, 0x06, 0xB8};
// AV1 with size fields: temporal delimiter, sequence header, frame.
const Bytes av1_td = {0x12, 0x00};
// 0x0A is OBU type 1 with the size bit set, and 0x03 counts the three payload bytes after it. A
// changed payload needs a matching size byte, or the walk from one OBU to the next loses its
// place.
const Bytes av1_seq = {0x0A, 0x03, 0x00, 0x00, 0x00};
const Bytes av1_frame = {0x32, 0x04, 0x10, 0x20, 0x30, 0x40};

struct Case {
  const char *name;
  AVCodecID codec;
  // Text placed after "remove_extra="; an empty string leaves the filter on its default freq.
  const char *options;
  Bytes in;
  int flags;
  Bytes out;
};

TEST(RemoveExtra, StripsConfigurationFromTheChosenPackets) {
  const Bytes h264_key = cat({sc4, h264_aud, sc4, h264_sps, sc4, h264_pps, sc3, h264_idr});
  // The access unit delimiter stays, because only the SPS and PPS are removed. It came in behind a
  // four-byte start code and is expected back behind a three-byte one.
  const Bytes h264_key_stripped = cat({sc3, h264_aud, sc3, h264_idr});
  const Bytes hevc_key = cat({sc4, hevc_vps, sc4, hevc_sps, sc4, hevc_pps, sc4, hevc_idr});
  const Bytes av1_key = cat({av1_td, av1_seq, av1_frame});
  // The same key-frame bytes are sent with and without PACKET_FLAG_KEY, so it is the flag, not the
  // slice type, that decides for the default and for "k". The length-prefixed row starts with 0,
  // 0, 0, 7, which is no start code, so its SPS is not found and must survive even with freq=all.
  const Case cases[] = {
      {"h264 key, default freq", CODEC_ID_H264, "", h264_key, PACKET_FLAG_KEY, h264_key_stripped},
      {"h264 non-key, default freq keeps", CODEC_ID_H264, "", h264_key, 0, h264_key},
      {"h264 non-key, k", CODEC_ID_H264, "freq=k", h264_key, 0, h264_key_stripped},
      {"h264 key, k keeps", CODEC_ID_H264, "freq=k", h264_key, PACKET_FLAG_KEY, h264_key},
      {"h264 all", CODEC_ID_H264, "freq=all", h264_key, 0, h264_key_stripped},
      {"h264 e", CODEC_ID_H264, "freq=e", h264_key, PACKET_FLAG_KEY, h264_key_stripped},
      {"h264 without sets unchanged", CODEC_ID_H264, "freq=all", cat({sc4, h264_idr}), 0, cat({sc4, h264_idr})},
      {"h264 length-prefixed unchanged", CODEC_ID_H264, "freq=all", cat({{0, 0, 0, 7}, h264_sps}), 0,
       cat({{0, 0, 0, 7}, h264_sps})},
      {"hevc key", CODEC_ID_HEVC, "", hevc_key, PACKET_FLAG_KEY, cat({sc3, hevc_idr})},
      {"av1 key", CODEC_ID_AV1, "", av1_key, PACKET_FLAG_KEY, cat({av1_td, av1_frame})},
      {"av1 without sequence header", CODEC_ID_AV1, "freq=all", cat({av1_td, av1_frame}), 0,
       cat({av1_td, av1_frame})},
      {"other codecs pass", CODEC_ID_MPEG4, "freq=all", h264_key, PACKET_FLAG_KEY, h264_key},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    AVBSFContext *ctx = nullptr;
    std::string text = std::string("remove_extra") + (c.options[0] ? "=" : "") + c.options;
    ASSERT_EQ(bsf_list_parse(text.c_str(), &ctx), 0);
    // The codec has to be known before bsf_init, and parsing the filter text does not supply it.
    ctx->input_params->codec_id = c.codec;
    ASSERT_EQ(bsf_init(ctx), 0);
    FilterRun run = run_filter(ctx, {make_packet(c.in, 42, c.flags), nullptr});
    EXPECT_EQ(run.error, 0);
    // An assertion rather than an expectation, since the next lines index element 0.
    ASSERT_EQ(run.outputs.size(), 1u);
    EXPECT_EQ(run.outputs[0], c.out);
    EXPECT_EQ(run.pts[0], 42);
    bsf_free(&ctx);
  }
}

TEST(RemoveExtra, CraftedObuSizesAreInvalidData) {
  // Each entry breaks the walk at another point. The first claims 16 payload bytes where one
  // follows; the second has a good temporal delimiter first, so the error must also surface after
  // a valid OBU.
  const std::vector<Bytes> hostile = {
      {0x0A, 0x10, 0x00},                    // size past the end
      {0x12, 0x00, 0x32, 0xFF, 0xFF, 0xFF},  // leb128 runs off the end
      {0x8A, 0x00},                          // forbidden bit
      {0x30, 0x01, 0x02},                    // no size field: cannot be walked
  };
  for (const Bytes &in : hostile) {
    AVBSFContext *ctx = nullptr;
    ASSERT_EQ(bsf_list_parse("remove_extra=freq=all", &ctx), 0);
    ctx->input_params->codec_id = CODEC_ID_AV1;
    ASSERT_EQ(bsf_init(ctx), 0);
    // The packet carries no key flag, so freq=all is what makes the filter look inside it.
    FilterRun run = run_filter(ctx, {make_packet(in), nullptr});
    EXPECT_EQ(run.error, AVERR_INVALIDDATA);
    EXPECT_TRUE(run.outputs.empty());
    bsf_free(&ctx);
  }
}

}  // namespace
