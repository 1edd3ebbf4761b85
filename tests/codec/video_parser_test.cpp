// The h264 and hevc parsers over streams made by x264 (through GStreamer)
// and x265, checked against the encoders' own record of every frame.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/parser.h"
#include "util/frame.h"
#include "util/pixfmt.h"
#include "video_es_fixture.h"

namespace {

using video_es::ParsedFrame;

struct Stream {
  const char *name;  // file stem in tests/fixtures/video_es
  const char *extension;
  AVCodecID codec;
  int field_order;  // expected of every frame
  int picture_structure;
};

char type_letter(int pict_type) {
  switch (pict_type) {
    case PICTURE_TYPE_I: return 'I';
    case PICTURE_TYPE_P: return 'P';
    case PICTURE_TYPE_B: return 'B';
    default: return '?';
  }
}

struct CodecContextHolder {
  AVCodecContext *ctx = codec_context_alloc(nullptr);
  CodecContextHolder(AVCodecID id) {
    ctx->kind = MEDIA_KIND_VIDEO;
    ctx->codec_id = id;
    // What the H.264 decoder sets: two fields' ticks per frame.
    if (id == CODEC_ID_H264) ctx->ticks_per_frame = 2;
  }
  ~CodecContextHolder() { codec_context_free(&ctx); }
};

class VideoParser : public ::testing::TestWithParam<Stream> {};

TEST_P(VideoParser, FramesMatchTheEncoder) {
  const Stream &st = GetParam();
  const std::vector<uint8_t> data = video_es::read_file(video_es::fixture_path(std::string(st.name) + st.extension));
  ASSERT_FALSE(data.empty()) << "fixture " << st.name << " missing; tests/fixtures/make_video_es.sh makes it";
  const std::vector<video_es::TruthFrame> truth = video_es::read_truth(st.name);
  ASSERT_FALSE(truth.empty());

  CodecContextHolder avctx(st.codec);
  std::vector<ParsedFrame> frames = video_es::parse_all(st.codec, data, data.size(), avctx.ctx);
  ASSERT_EQ(frames.size(), truth.size());
  size_t total = 0;
  for (size_t i = 0; i < frames.size(); i++) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const ParsedFrame &f = frames[i];
    EXPECT_EQ(f.key, truth[i].key);
    EXPECT_EQ(type_letter(f.pict_type), truth[i].type);
    EXPECT_EQ(f.poc, truth[i].poc);
    if (truth[i].size >= 0) {
      EXPECT_EQ(static_cast<int>(f.data.size()), truth[i].size);
    }
    EXPECT_EQ(f.width, 96);
    EXPECT_EQ(f.height, 64);
    EXPECT_EQ(f.format, PIXFMT_YUV420P);
    EXPECT_EQ(f.field_order, st.field_order);
    EXPECT_EQ(f.picture_structure, st.picture_structure);
    total += f.data.size();
  }
  // Every byte of the stream lands in exactly one frame.
  EXPECT_EQ(total, data.size());
  EXPECT_EQ(avctx.ctx->framerate.numerator * 1, 25 * avctx.ctx->framerate.denominator);

  // mediainfo's own count, where it counts.
  std::ifstream count_file(video_es::fixture_path(std::string(st.name) + ".frames"));
  size_t mediainfo_count = 0;
  if (count_file >> mediainfo_count) {
    EXPECT_EQ(frames.size(), mediainfo_count);
  }
}

TEST_P(VideoParser, ChunkingDoesNotChangeTheFrames) {
  const Stream &st = GetParam();
  const std::vector<uint8_t> data = video_es::read_file(video_es::fixture_path(std::string(st.name) + st.extension));
  ASSERT_FALSE(data.empty());
  CodecContextHolder whole_ctx(st.codec);
  const std::vector<ParsedFrame> whole = video_es::parse_all(st.codec, data, data.size(), whole_ctx.ctx);
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    CodecContextHolder ctx(st.codec);
    EXPECT_EQ(video_es::parse_all(st.codec, data, chunk, ctx.ctx), whole);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, VideoParser,
    // HEVC reports a picture structure only when a picture timing message
    // gives one; x265 writes none for progressive input.
    ::testing::Values(
        Stream{"h264_bframes", ".h264", CODEC_ID_H264, FIELD_ORDER_PROGRESSIVE, PICTURE_STRUCTURE_FRAME},
        Stream{"h264_interlaced", ".h264", CODEC_ID_H264, FIELD_ORDER_TT, PICTURE_STRUCTURE_FRAME},
        Stream{"h264_slices", ".h264", CODEC_ID_H264, FIELD_ORDER_PROGRESSIVE, PICTURE_STRUCTURE_FRAME},
        Stream{"hevc_opengop", ".hevc", CODEC_ID_HEVC, FIELD_ORDER_UNKNOWN, PICTURE_STRUCTURE_UNKNOWN},
        Stream{"hevc_slices", ".hevc", CODEC_ID_HEVC, FIELD_ORDER_UNKNOWN, PICTURE_STRUCTURE_UNKNOWN}),
    [](const ::testing::TestParamInfo<Stream> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The streams of the elementary-stream fixture kit, with the frame count
// and key frames its script recorded from mediainfo and the encoders.
TEST(VideoParserEsFixtures, FrameCountAndKeyFrames) {
  for (auto [file, id] : {std::pair{"h264.h264", CODEC_ID_H264}, std::pair{"hevc.hevc", CODEC_ID_HEVC}}) {
    SCOPED_TRACE(file);
    const std::vector<uint8_t> data = video_es::read_file(video_es::fixture_path(std::string("../es/") + file));
    ASSERT_FALSE(data.empty());
    CodecContextHolder avctx(id);
    const std::vector<ParsedFrame> frames = video_es::parse_all(id, data, 4096, avctx.ctx);
    ASSERT_EQ(frames.size(), 10u);  // truth.txt: frames=10 keyframes=0,5 size=64x48
    // The key frames are the first and the sixth in display order; x265
    // decodes the second before the B pictures shown ahead of it.
    std::vector<int> key_display;
    for (const ParsedFrame &f : frames) {
      EXPECT_EQ(f.width, 64);
      EXPECT_EQ(f.height, 48);
      int display = 0;
      for (const ParsedFrame &g : frames) display += id == CODEC_ID_HEVC ? g.poc < f.poc : 0;
      if (f.key) key_display.push_back(display);
    }
    ASSERT_EQ(key_display.size(), 2u);
    EXPECT_TRUE(frames[0].key);
    if (id == CODEC_ID_HEVC) {
      EXPECT_EQ(key_display, (std::vector<int>{0, 5}));
    }
  }
}

}  // namespace
