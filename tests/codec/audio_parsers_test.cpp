// The audio frame parsers on the committed encoder streams and on
// hand-built headers: frame boundaries and header fields against the
// frame sizes of GStreamer's parsers and mediainfo's counts and rates,
// for any chunking, and hostile headers that must not be trusted.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/parser.h"
#include "tests/codec/parser_feed.h"
#include "tests/fixtures/es_fixtures.h"
#include "util/packet.h"

namespace {

using es_fixtures::Bytes;

struct Frame {
  Bytes data;
  int duration;
  int sample_rate, channels;
  int64_t bit_rate;
  bool operator==(const Frame &o) const {
    return data == o.data && duration == o.duration && sample_rate == o.sample_rate && channels == o.channels &&
           bit_rate == o.bit_rate;
  }
};

// Feeds input in pieces of chunk bytes (the whole input when 0), then the
// end of stream, as the container layer does; each frame carries the
// fields the parser left in the codec context.
std::vector<Frame> parse(AVCodecID id, const Bytes &in, size_t chunk) {
  AVParserState *s = parser_create(id);
  EXPECT_NE(s, nullptr);
  if (!s) return {};
  AVCodecContext *avctx = codec_context_alloc(nullptr);
  EXPECT_NE(avctx, nullptr);
  avctx->codec_id = id;
  std::vector<Frame> frames;
  auto take = [&](const uint8_t *out, int out_size) {
    if (out_size)
      frames.push_back({Bytes(out, out + out_size), s->duration, avctx->sample_rate, avctx->channels,
                        avctx->bit_rate});
  };
  feed_parser(s, avctx, in, chunk, take);
  parser_close(s);
  codec_context_free(&avctx);
  return frames;
}

std::string size_list(const std::vector<Frame> &frames) {
  std::ostringstream sizes;
  for (const Frame &f : frames) sizes << (sizes.tellp() ? "," : "") << f.data.size();
  return sizes.str();
}

struct MpaCase {
  const char *file;
  AVCodecID id;
  int samples;  // per frame: 1152 for MPEG-1 layer III and layer II, 576 below 32 kHz
};

class MpegAudioFiles : public testing::TestWithParam<MpaCase> {};

TEST_P(MpegAudioFiles, FramesAndFieldsMatchIndependentToolsForEveryChunking) {
  const MpaCase &c = GetParam();
  const Bytes in = es_fixtures::read(c.file);
  const std::vector<Frame> whole = parse(c.id, in, 0);
  EXPECT_EQ(std::to_string(whole.size()), es_fixtures::truth(c.file, "frames"));
  EXPECT_EQ(size_list(whole), es_fixtures::truth(c.file, "sizes"));
  for (const Frame &f : whole) {
    EXPECT_EQ(f.duration, c.samples);
    EXPECT_EQ(std::to_string(f.sample_rate), es_fixtures::truth(c.file, "rate"));
    EXPECT_EQ(std::to_string(f.channels), es_fixtures::truth(c.file, "channels"));
    EXPECT_EQ(std::to_string(f.bit_rate), es_fixtures::truth(c.file, "bitrate"));
  }
  for (size_t chunk : {1, 7, 4096}) EXPECT_EQ(parse(c.id, in, chunk), whole) << chunk;
}

INSTANTIATE_TEST_SUITE_P(Encoders, MpegAudioFiles,
                         testing::Values(MpaCase{"mp3_44k.mp3", CODEC_ID_MP3, 1152},
                                         MpaCase{"mp3_22k.mp3", CODEC_ID_MP3, 576},
                                         MpaCase{"mp3_8k.mp3", CODEC_ID_MP3, 576},
                                         MpaCase{"mp2_48k.mp2", CODEC_ID_MP2, 1152}),
                         [](const auto &info) {
                           std::string name = info.param.file;
                           return name.substr(0, name.find('.'));
                         });

TEST(MpegAudioParser, ResyncsAfterGarbageAndKeepsEveryFrameWhole) {
  const Bytes in = es_fixtures::read("mp3_44k.mp3");
  const std::vector<Frame> clean = parse(CODEC_ID_MP3, in, 0);
  ASSERT_GE(clean.size(), 3u);
  // Garbage before the first frame and between frames 1 and 2, with
  // bytes that look like the start of a sync word.
  const Bytes junk = {0x00, 0xFF, 0xE0, 0x12, 0xFF, 0xFF, 0x01};
  Bytes dirty = junk;
  for (size_t i = 0; i < clean.size(); i++) {
    dirty.insert(dirty.end(), clean[i].data.begin(), clean[i].data.end());
    if (i == 1) dirty.insert(dirty.end(), junk.begin(), junk.end());
  }
  for (size_t chunk : {0, 1, 7}) {
    std::vector<Frame> frames = parse(CODEC_ID_MP3, dirty, chunk);
    std::vector<Frame> real;
    for (const Frame &f : frames)
      if (f.duration) real.push_back(f);
    EXPECT_EQ(real, clean) << chunk;
    EXPECT_EQ(frames.size(), clean.size() + 2) << "each run of garbage comes out on its own";
  }
}

// Header layouts no encoder here writes: layer I, MPEG-2 layer II and
// MPEG-2.5 at its lowest rate, with sizes from the frame length formulas.
TEST(MpegAudioParser, SizesEveryVersionAndLayerFromItsHeader) {
  struct Row {
    uint8_t header[4];
    AVCodecID id;
    size_t size;
    int samples, rate, channels;
    int64_t bit_rate;
  };
  const Row rows[] = {
      {{0xFF, 0xFF, 0xC0, 0x00}, CODEC_ID_MP1, 416, 384, 44100, 2, 384000},  // MPEG-1 layer I
      {{0xFF, 0xF7, 0xE4, 0x00}, CODEC_ID_MP1, 512, 384, 24000, 2, 256000},  // MPEG-2 layer I
      {{0xFF, 0xF5, 0x8A, 0xC0}, CODEC_ID_MP2, 577, 1152, 16000, 1, 64000},  // MPEG-2 layer II, padded
      {{0xFF, 0xE3, 0x14, 0xC0}, CODEC_ID_MP3, 48, 576, 12000, 1, 8000},     // MPEG-2.5 layer III
  };
  for (const Row &r : rows) {
    Bytes frame(r.header, r.header + 4);
    frame.resize(r.size, 0x55);
    Bytes in;
    for (int i = 0; i < 3; i++) in.insert(in.end(), frame.begin(), frame.end());
    const std::vector<Frame> frames = parse(r.id, in, 7);
    ASSERT_EQ(frames.size(), 3u) << r.size;
    for (const Frame &f : frames) {
      EXPECT_EQ(f.data, frame);
      EXPECT_EQ(f.duration, r.samples);
      EXPECT_EQ(f.sample_rate, r.rate);
      EXPECT_EQ(f.channels, r.channels);
      EXPECT_EQ(f.bit_rate, r.bit_rate);
    }
  }
}

TEST(MpegAudioParser, HostileHeadersAreNotTakenForFrames) {
  // Reserved version, reserved layer, forbidden bit rate, reserved sample
  // rate, free format (no length to go by).
  const uint8_t headers[][4] = {{0xFF, 0xEB, 0x90, 0x00}, {0xFF, 0xF9, 0x90, 0x00}, {0xFF, 0xFB, 0xF0, 0x00},
                                {0xFF, 0xFB, 0x9C, 0x00}, {0xFF, 0xFB, 0x00, 0x00}};
  for (const auto &h : headers) {
    Bytes in;
    for (int i = 0; i < 3; i++) {
      in.insert(in.end(), h, h + 4);
      in.resize(in.size() + 300, 0x00);
    }
    const std::vector<Frame> frames = parse(CODEC_ID_MP3, in, 0);
    ASSERT_EQ(frames.size(), 1u) << "all bytes come out unsplit at the end";
    EXPECT_EQ(frames[0].data, in);
    EXPECT_EQ(frames[0].duration, 0);
  }
  // A header that promises more than the stream holds: the stub comes out
  // at the end of the stream as it is, without reads past it.
  for (size_t cut : {4, 5, 100}) {
    Bytes in = {0xFF, 0xFB, 0x90, 0x64};
    in.resize(cut, 0x00);
    const std::vector<Frame> frames = parse(CODEC_ID_MP3, in, 1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, in);
  }
}

// Sync frames built from their headers; the expected sizes are those of
// the frame size table of ATSC A/52 (words: 896 at 448 kbit/s and 48 kHz,
// 1394 for the odd 640 kbit/s code at 44.1 kHz, 96 at 32 kbit/s and
// 32 kHz) and the E-AC-3 frmsiz field.
TEST(Ac3Parser, SplitsSyncFramesAndReportsTheirHeaders) {
  struct Row {
    std::vector<std::vector<uint8_t>> headers;  // one frame each, in order
    AVCodecID id;
    std::vector<size_t> sizes;
    std::vector<int> durations;
    int rate, channels;
    int64_t bit_rate;
  };
  const Row rows[] = {
      {{{0x0B, 0x77, 0, 0, 0x1E, 0x40, 0x40}}, CODEC_ID_AC3, {1792}, {1536}, 48000, 2, 448000},
      {{{0x0B, 0x77, 0, 0, 0x65, 0x40, 0x40}}, CODEC_ID_AC3, {2788}, {1536}, 44100, 2, 640000},
      {{{0x0B, 0x77, 0, 0, 0x80, 0x40, 0x20}}, CODEC_ID_AC3, {192}, {1536}, 32000, 1, 32000},
      // E-AC-3: an independent frame of 384 words, then a dependent
      // substream of 128 words that adds no time.
      {{{0x0B, 0x77, 0x01, 0x7F, 0x34, 0x80, 0}, {0x0B, 0x77, 0x40, 0x7F, 0x34, 0x80, 0}},
       CODEC_ID_EAC3,
       {768, 256},
       {1536, 0},
       48000,
       2,
       192000},
  };
  for (const Row &r : rows) {
    Bytes unit;
    for (size_t i = 0; i < r.headers.size(); i++) {
      Bytes frame(r.headers[i]);
      frame.resize(r.sizes[i], 0x55);
      unit.insert(unit.end(), frame.begin(), frame.end());
    }
    const Bytes in = [&] {
      Bytes twice = unit;
      twice.insert(twice.end(), unit.begin(), unit.end());
      return twice;
    }();
    const std::vector<Frame> whole = parse(r.id, in, 0);
    ASSERT_EQ(whole.size(), 2 * r.sizes.size()) << r.sizes[0];
    for (size_t i = 0; i < whole.size(); i++) {
      EXPECT_EQ(whole[i].data.size(), r.sizes[i % r.sizes.size()]);
      EXPECT_EQ(whole[i].duration, r.durations[i % r.sizes.size()]);
      EXPECT_EQ(whole[i].sample_rate, r.rate);
      EXPECT_EQ(whole[i].channels, r.channels);
      EXPECT_EQ(whole[i].bit_rate, r.bit_rate);
    }
    for (size_t chunk : {1, 7, 4096}) EXPECT_EQ(parse(r.id, in, chunk), whole) << chunk;
    // Garbage in front, with a sync word whose header is reserved, comes
    // out apart.
    Bytes dirty = {0x0B, 0x77, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00};
    dirty.insert(dirty.end(), in.begin(), in.end());
    for (size_t chunk : {0, 1, 7}) {
      std::vector<Frame> frames = parse(r.id, dirty, chunk);
      ASSERT_EQ(frames.size(), whole.size() + 1) << chunk;
      EXPECT_EQ(frames[0].data.size(), 8u);
      EXPECT_EQ(std::vector<Frame>(frames.begin() + 1, frames.end()), whole) << chunk;
    }
  }
}

TEST(Ac3Parser, HostileHeadersAreNotTakenForFrames) {
  // Reserved sample rate, frame size code past the table, bitstream id past
  // E-AC-3, reserved E-AC-3 stream type.
  const uint8_t headers[][7] = {{0x0B, 0x77, 0, 0, 0xDE, 0x40, 0x40},
                                {0x0B, 0x77, 0, 0, 0x26, 0x40, 0x40},
                                {0x0B, 0x77, 0, 0, 0x1E, 0x88, 0x40},
                                {0x0B, 0x77, 0xC1, 0x7F, 0x34, 0x80, 0}};
  for (const auto &h : headers) {
    Bytes in;
    for (int i = 0; i < 3; i++) {
      in.insert(in.end(), h, h + 7);
      in.resize(in.size() + 300, 0x00);
    }
    const std::vector<Frame> frames = parse(CODEC_ID_AC3, in, 0);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, in);
    EXPECT_EQ(frames[0].duration, 0);
  }
  // A frame cut short by the end of the stream comes out as it is.
  for (size_t cut : {7, 8, 1000}) {
    Bytes in = {0x0B, 0x77, 0, 0, 0x1E, 0x40, 0x40};
    in.resize(cut, 0x00);
    const std::vector<Frame> frames = parse(CODEC_ID_AC3, in, 1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, in);
  }
}

}  // namespace
