// The "rawvideo" demuxer and muxer: pictures of the given size and format
// back to back, with timestamps, seeking and refusal of missing options.
#include <gtest/gtest.h>

#include <string>

#include "codec/codec_id.h"
#include "format/rawvideo_fmt.h"
#include "pcmraw_helpers.h"
#include "support/io_test_kit.h"
#include "util/imgutils.h"

using namespace rawfmt;

namespace {

TEST(RawVideo, ReadsPicturesWithTimestampsAndSeeks) {
  iokit::TempDir tmp;
  const int size = image_buffer_size(PIXFMT_YUV420P, 33, 17, 1);
  // Odd sizes round the chroma planes up: 33x17 gives 561 luma bytes and two planes of 17x9, in
  // all 561 + 306 = 867.
  ASSERT_EQ(size, 33 * 17 + 2 * 17 * 9);
  // 5 * 867 + 100 = 4435 bytes.
  const Bytes data = iokit::pattern(static_cast<size_t>(size) * 5 + 100, 4);  // plus a partial picture
  const std::string path = tmp.write_file("v.yuv", data);
  const std::vector<std::pair<std::string, std::string>> opts = {
      {"video_size", "33x17"}, {"pixel_format", "yuv420p"}, {"framerate", "30000/1001"}};
  LogCapture log{LOG_TRACE};
  Demuxed d = demux_file(path, "rawvideo", opts);
  ASSERT_GE(d.ret, 0);
  EXPECT_EQ(d.par.codec_id, CODEC_ID_RAWVIDEO);
  EXPECT_EQ(d.par.format, PIXFMT_YUV420P);
  EXPECT_EQ(d.par.width, 33);
  EXPECT_EQ(d.par.height, 17);
  // The time base is the frame rate turned over, so each picture lasts one unit and the timestamps
  // simply count pictures.
  EXPECT_EQ(d.time_base.numerator, 1001);
  EXPECT_EQ(d.time_base.denominator, 30000);
  ASSERT_EQ(d.packets.size(), 5u);
  for (size_t i = 0; i < 5; i++) {
    EXPECT_EQ(d.packets[i].pts, static_cast<int64_t>(i));
    EXPECT_EQ(d.packets[i].data, Bytes(data.begin() + static_cast<long>(i) * size,
                                       data.begin() + static_cast<long>(i + 1) * size));
  }
  EXPECT_TRUE(log.has("Dropping an incomplete picture of 100 bytes at the end\n"));

  // The last argument is the picture to seek to. Of pictures 0 to 4, only 3 and 4 remain.
  Demuxed s = demux_file(path, "rawvideo", opts, 3);
  ASSERT_EQ(s.packets.size(), 2u);
  EXPECT_EQ(s.packets[0].pts, 3);
  EXPECT_EQ(s.packets[0].data, d.packets[3].data);
}

TEST(RawVideo, MissingOrBadOptions) {
  iokit::TempDir tmp;
  const std::string path = tmp.write_file("v.yuv", iokit::pattern(1000));
  {
    LogCapture log{LOG_TRACE};
    // Without options the size of a picture cannot be known, so opening fails.
    Demuxed d = demux_file(path, "rawvideo");
    EXPECT_EQ(d.ret, AVERR_INVAL);
    EXPECT_TRUE(log.has("Video size not set, give it with -video_size\n"));
  }
  // A frame rate of zero has no usable time base. These two cases check only that opening fails,
  // not with which code.
  Demuxed f = demux_file(path, "rawvideo", {{"video_size", "8x8"}, {"framerate", "0"}});
  EXPECT_LT(f.ret, 0);
  Demuxed p = demux_file(path, "rawvideo", {{"video_size", "8x8"}, {"pixel_format", "nosuchformat"}});
  EXPECT_LT(p.ret, 0);
}

TEST(RawVideo, MuxerWritesPicturesVerbatim) {
  std::vector<OutPacket> pkts(3);
  Bytes expect;
  for (size_t i = 0; i < pkts.size(); i++) {
    // 48 bytes are one 4x4 picture at 3 bytes per pixel. The seed differs per packet, so swapped
    // or repeated pictures would show.
    pkts[i].data = iokit::pattern(48, static_cast<uint8_t>(i));
    pkts[i].pts = pkts[i].dts = static_cast<int64_t>(i);
    pkts[i].duration = 1;
    expect.insert(expect.end(), pkts[i].data.begin(), pkts[i].data.end());
  }
  // Describes one complete video stream. It is a separate function so that the last case can call
  // it twice.
  auto one = [](AVFormatContext *s) {
    AVStream *st = fmt_new_stream(s);
    st->params->kind = MEDIA_KIND_VIDEO;
    st->params->codec_id = CODEC_ID_RAWVIDEO;
    st->params->format = PIXFMT_RGB24;
    st->params->width = 4;
    st->params->height = 4;
  };
  MuxResult m = mux_memory("rawvideo", one, pkts);
  ASSERT_GE(m.ret, 0);
  EXPECT_EQ(m.out, expect);
  LogCapture log{LOG_TRACE};
  // No packets are passed, so the refusal comes from the number of streams alone.
  MuxResult two = mux_memory("rawvideo", [&](AVFormatContext *s) { one(s); one(s); }, {});
  EXPECT_EQ(two.ret, AVERR_INVAL);
  EXPECT_TRUE(log.has("rawvideo files have exactly one stream\n"));
}

}  // namespace
