// The aac, av1, vp8 and vp9 parsers on the committed encoder streams:
// frame boundaries, key frames and picture sizes against the encoders'
// settings and the frame counts of independent tools, for any chunking.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/parser.h"
#include "tests/codec/parser_feed.h"
#include "tests/fixtures/es_fixtures.h"
#include "util/frame.h"
#include "util/packet.h"
#include "util/pixfmt.h"

namespace {

using es_fixtures::Bytes;

struct Frame {
  Bytes data;
  int key;
  int duration;
  int width, height, format;
  bool operator==(const Frame &o) const { return data == o.data && key == o.key && duration == o.duration; }
};

// Feeds input in pieces of chunk bytes (the whole input when 0), then the
// end of stream, as the container layer does.
std::vector<Frame> parse(AVCodecID id, const Bytes &in, size_t chunk, int flags = 0) {
  AVParserState *s = parser_create(id);
  EXPECT_NE(s, nullptr);
  s->flags |= flags;
  std::vector<Frame> frames;
  auto take = [&](const uint8_t *out, int out_size) {
    if (out_size) frames.push_back({Bytes(out, out + out_size), s->key_frame, s->duration, s->width, s->height, s->format});
  };
  feed_parser(s, nullptr, in, chunk, take);
  parser_close(s);
  return frames;
}

// The frames of an IVF file, read by hand (32-byte file header, 12-byte
// frame headers).
std::vector<Bytes> ivf_frames(const Bytes &ivf) {
  std::vector<Bytes> frames;
  for (size_t pos = 32; pos + 12 <= ivf.size();) {
    const uint32_t size = ivf[pos] | ivf[pos + 1] << 8 | ivf[pos + 2] << 16 | static_cast<uint32_t>(ivf[pos + 3]) << 24;
    pos += 12;
    frames.emplace_back(ivf.begin() + static_cast<long>(pos), ivf.begin() + static_cast<long>(pos + size));
    pos += size;
  }
  return frames;
}

std::string key_list(const std::vector<Frame> &frames) {
  std::ostringstream keys;
  for (size_t i = 0; i < frames.size(); i++)
    if (frames[i].key == 1) keys << (keys.tellp() ? "," : "") << i;
  return keys.str();
}

TEST(AacParser, SplitsTheAdtsStreamTheSameForEveryChunking) {
  const Bytes aac = es_fixtures::read("aac.aac");
  const std::vector<Frame> whole = parse(CODEC_ID_AAC, aac, 0);
  EXPECT_EQ(std::to_string(whole.size()), es_fixtures::truth("aac.aac", "frames"));
  size_t total = 0;
  for (const Frame &f : whole) {
    EXPECT_EQ(f.duration, 1024);
    ASSERT_GE(f.data.size(), 7u);
    EXPECT_EQ(f.data[0], 0xFF) << "every frame starts at a sync word";
    total += f.data.size();
  }
  EXPECT_EQ(total, aac.size());
  for (size_t chunk : {1, 7, 4096}) EXPECT_EQ(parse(CODEC_ID_AAC, aac, chunk), whole) << chunk;
}

TEST(AacParser, JoinsFramesSplitAcrossInputsAndKeepsCompleteOnes) {
  const Bytes aac = es_fixtures::read("aac.aac");
  const std::vector<Frame> whole = parse(CODEC_ID_AAC, aac, 0);
  ASSERT_GE(whole.size(), 2u);
  // A frame fed in two halves comes out once, whole.
  Bytes two(whole[0].data);
  two.insert(two.end(), whole[1].data.begin(), whole[1].data.end());
  const std::vector<Frame> halves = parse(CODEC_ID_AAC, two, whole[0].data.size() / 2);
  ASSERT_EQ(halves.size(), 2u);
  EXPECT_EQ(halves[0].data, whole[0].data);
  // With complete frames each input is a frame as it is.
  const std::vector<Frame> complete = parse(CODEC_ID_AAC, whole[3].data, 0, PARSER_COMPLETE_FRAMES);
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].data, whole[3].data);
  EXPECT_EQ(complete[0].duration, 1024);
}

struct VideoCase {
  const char *file;
  AVCodecID id;
};

class VideoParsers : public testing::TestWithParam<VideoCase> {};

TEST_P(VideoParsers, ReportKeyFramesAndPictureSizeOfEachFrame) {
  const VideoCase &c = GetParam();
  std::vector<Frame> frames;
  for (const Bytes &f : ivf_frames(es_fixtures::read(c.file))) {
    std::vector<Frame> one = parse(c.id, f, 0, PARSER_COMPLETE_FRAMES);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].data, f) << "the frame passes unchanged";
    frames.push_back(one[0]);
  }
  EXPECT_EQ(std::to_string(frames.size()), es_fixtures::truth(c.file, "frames"));
  EXPECT_EQ(key_list(frames), es_fixtures::truth(c.file, "keyframes"));
  EXPECT_EQ(frames[0].width, 64);
  EXPECT_EQ(frames[0].height, 48);
  EXPECT_EQ(frames[0].format, PIXFMT_YUV420P);
}

INSTANTIATE_TEST_SUITE_P(Ivf, VideoParsers,
                         testing::Values(VideoCase{"av1.ivf", CODEC_ID_AV1}, VideoCase{"vp8.ivf", CODEC_ID_VP8},
                                         VideoCase{"vp9.ivf", CODEC_ID_VP9}),
                         [](const auto &info) { return std::string(codec_name_of(info.param.id)); });

TEST(VideoParsers, HostileFramesAreReportedNotTrusted) {
  const Bytes rows[] = {
      {},
      {0x00},
      {0x12, 0x00, 0x0A, 0x7F},              // AV1: sequence header size past the end
      {0x0A, 0x02, 0xFF, 0xFF},              // AV1: truncated sequence header
      {0x00, 0x00, 0x00, 0x9D, 0x01, 0x2A},  // VP8: key frame without its size
      {0x82, 0x49, 0x83},                    // VP9: key frame cut in the sync code
      {0xC1, 0xFF, 0xC1},                    // VP9: superframe index claiming more than there is
  };
  for (AVCodecID id : {CODEC_ID_AV1, CODEC_ID_VP8, CODEC_ID_VP9})
    for (const Bytes &r : rows) {
      Bytes padded = r;
      std::vector<Frame> out = parse(id, padded, 0, PARSER_COMPLETE_FRAMES);
      EXPECT_LE(out.size(), 1u);
    }
}

}  // namespace
