// YUV4MPEG2: files from GStreamer's y4menc read with the right parameters
// and pixels, our files accepted (and reproduced losslessly) by x265, every
// colour space tag round-tripped, and hostile input refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "format/yuv4mpeg.h"
#include "pcmraw_helpers.h"
#include "support/io_test_kit.h"
#include "util/imgutils.h"

using namespace rawfmt;

namespace {

// The tests fill this positionally (format, width, height, rate), so the order of the first four
// fields matters. The defaults describe a progressive stream with unknown sample aspect ratio,
// range and chroma position; a test overrides only what it wants to see in the header.
struct VideoSpec {
  AVPixFmt fmt;
  int w, h;
  AVFraction rate;
  AVColorRange range = COLOR_RANGE_UNSPECIFIED;
  AVFieldOrder field = FIELD_ORDER_PROGRESSIVE;
  AVFraction sar{0, 1};
  AVChromaLocation chroma = CHROMA_LOC_UNSPECIFIED;
};

// Muxes the frames in memory, one packet per frame. An empty frame list is allowed and leaves only
// the stream setup to succeed or fail, which the RGB24 check below relies on.
MuxResult mux_video(const char *muxer, const VideoSpec &v, const std::vector<Bytes> &frames) {
  std::vector<OutPacket> pkts;
  for (size_t i = 0; i < frames.size(); i++) {
    OutPacket p;
    p.data = frames[i];
    // Timestamps simply count frames. That works because the stream time base set below is the
    // inverse of the frame rate, so one tick lasts exactly one frame.
    p.pts = p.dts = static_cast<int64_t>(i);
    p.duration = 1;
    pkts.push_back(p);
  }
  return mux_memory(muxer, [&](AVFormatContext *s) {
    AVStream *st = fmt_new_stream(s);
    st->params->kind = MEDIA_KIND_VIDEO;
    st->params->codec_id = CODEC_ID_RAWVIDEO;
    st->params->format = v.fmt;
    st->params->width = v.w;
    st->params->height = v.h;
    st->params->color_range = v.range;
    st->params->field_order = v.field;
    st->params->chroma_location = v.chroma;
    st->params->sample_aspect_ratio = v.sar;
    st->sample_aspect_ratio = v.sar;
    st->avg_frame_rate = v.rate;
    // For 30000/1001 frames per second this gives a tick of 1001/30000 s. The rate's numerator
    // becomes the denominator here, so a spec must not use a zero rate.
    st->time_base = AVFraction{v.rate.denominator, v.rate.numerator};
  }, pkts);
}

std::vector<Bytes> make_frames(AVPixFmt fmt, int w, int h, int n) {
  // The size is that of a tightly packed picture without row padding, which is what a YUV4MPEG2
  // frame holds. A 35x19 4:2:0 picture takes 665 luma bytes plus two 18x10 chroma planes, 1025
  // bytes in all.
  const int size = image_buffer_size(fmt, w, h, 1);
  std::vector<Bytes> v;
  for (int i = 0; i < n; i++) {
    // Each frame passes its own value, 0, 31 and 62 for three frames. As 31 is odd, the cast to 8
    // bits repeats a value only after 256 frames.
    Bytes b = iokit::pattern(static_cast<size_t>(size), static_cast<uint8_t>(i * 31));
    // Deep formats: keep every sample within its bit depth so encoders
    // and decoders reproduce it exactly.
    const PixelFormatInfo *d = pixfmt_info(fmt);
    // Samples deeper than 8 bits are taken as two little-endian bytes, so the odd offsets hold the
    // high bytes. For 10 bits the mask is (1 << 2) - 1 = 3, which limits a sample to 1023; for 16
    // bits it is 255 and changes nothing. The depth of component 0 is applied to all planes.
    if (d->comp[0].depth > 8)
      for (size_t k = 1; k < b.size(); k += 2) b[k] &= static_cast<uint8_t>((1 << (d->comp[0].depth - 8)) - 1);
    v.push_back(std::move(b));
  }
  return v;
}

TEST(Y4m, EveryColourSpaceRoundTrips) {
  iokit::TempDir tmp;
  int n = 0;
  // The table ends at an entry with a null tag. An entry can name a limited and a full range
  // format, and PIXFMT_NONE marks a variant that does not exist.
  for (const Y4mColorspace *c = y4m_colorspaces(); c->tag; c++) {
    for (AVPixFmt fmt : {c->limited, c->full}) {
      if (fmt == PIXFMT_NONE) continue;
      SCOPED_TRACE(std::string(c->tag) + " " + pixfmt_name(fmt));
      // Both dimensions are odd, so subsampled chroma planes must be rounded up; rounding down on
      // either side would change the frame size and break the pixel comparison.
      VideoSpec v{fmt, 35, 19, AVFraction{30000, 1001}};
      v.field = FIELD_ORDER_TT;
      v.sar = AVFraction{16, 15};
      v.chroma = c->chroma;
      const auto frames = make_frames(fmt, v.w, v.h, 3);
      MuxResult m = mux_video("yuv4mpegpipe", v, frames);
      ASSERT_GE(m.ret, 0);
      const std::string path = tmp.write_file("rt.y4m", m.out);
      // No format name is given, so the demuxer has to be found from the file itself; the check on
      // d.format depends on that.
      Demuxed d = demux_file(path, nullptr);
      ASSERT_GE(d.ret, 0);
      EXPECT_EQ(d.format, "yuv4mpegpipe");
      EXPECT_EQ(d.par.format, fmt);
      EXPECT_EQ(d.par.width, 35);
      EXPECT_EQ(d.par.height, 19);
      EXPECT_EQ(d.par.field_order, FIELD_ORDER_TT);
      EXPECT_EQ(d.par.sample_aspect_ratio.numerator, 16);
      EXPECT_EQ(d.avg_frame_rate.numerator, 30000);
      EXPECT_EQ(d.avg_frame_rate.denominator, 1001);
      // The spec left the range unspecified, so full range can only have come from the pixel
      // format handed to the muxer.
      if (fmt == c->full) {
        EXPECT_EQ(d.par.color_range, COLOR_RANGE_FULL);
      }
      ASSERT_EQ(d.packets.size(), 3u);
      for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(d.packets[i].data, frames[i]);
        EXPECT_EQ(d.packets[i].pts, static_cast<int64_t>(i));
      }
      n++;
    }
  }
  // Guards against a table that is empty or cut short, with which the loop would pass without
  // testing much.
  EXPECT_GE(n, 30);
}

TEST(Y4m, HeaderText) {
  VideoSpec v{PIXFMT_YUVJ420P, 4, 2, AVFraction{25, 1}};
  v.chroma = CHROMA_LOC_LEFT;
  MuxResult m = mux_video("yuv4mpegpipe", v, make_frames(v.fmt, 4, 2, 1));
  ASSERT_GE(m.ret, 0);
  const std::string text(m.out.begin(), m.out.end());
  // The position of the first newline plus 7 covers that newline and the six bytes of "FRAME\n",
  // so the comparison stops just before the pixels. "Ip" and "A0:0" come from the VideoSpec
  // defaults.
  EXPECT_EQ(text.substr(0, text.find('\n') + 7),
            "YUV4MPEG2 W4 H2 F25:1 Ip A0:0 C420mpeg2 XYSCSS=420MPEG2 XCOLORRANGE=FULL\nFRAME\n");
}

TEST(Y4m, SeekAndMuxerChecks) {
  iokit::TempDir tmp;
  VideoSpec v{PIXFMT_YUV422P10LE, 8, 6, AVFraction{24, 1}};
  MuxResult m = mux_video("yuv4mpegpipe", v, make_frames(v.fmt, 8, 6, 5));
  ASSERT_GE(m.ret, 0);
  // Starting at frame 3 of 5 leaves frames 3 and 4, hence two packets, the first with pts 3.
  Demuxed d = demux_file(tmp.write_file("s.y4m", m.out), "yuv4mpegpipe", {}, 3);
  ASSERT_EQ(d.packets.size(), 2u);
  EXPECT_EQ(d.packets[0].pts, 3);
  {
    LogCapture log{LOG_TRACE};
    // With no packets passed, the error must come from the unsupported pixel format and not from a
    // packet size check.
    MuxResult bad = mux_video("yuv4mpegpipe", VideoSpec{PIXFMT_RGB24, 4, 4, AVFraction{25, 1}}, {});
    EXPECT_EQ(bad.ret, AVERR_INVAL);
  }
  {
    LogCapture log{LOG_TRACE};
    // A 4x4 4:2:0 picture needs 16 + 4 + 4 = 24 bytes, so a 5-byte packet must be refused.
    MuxResult bad = mux_video("yuv4mpegpipe", VideoSpec{PIXFMT_YUV420P, 4, 4, AVFraction{25, 1}}, {Bytes(5, 0)});
    EXPECT_EQ(bad.ret, AVERR_INVAL);
    EXPECT_TRUE(log.has("Packet of 5 bytes does not hold one 24-byte picture\n"));
  }
}

TEST(Y4m, HostileInput) {
  iokit::TempDir tmp;
  struct Case {
    const char *text;
    int open_ret;     // 0: opens, then reading ends with read_end
    int read_end;
    // Null where only the return code is checked.
    const char *message;
  };
  const std::string pic(6, 'x');  // 2x2 4:2:0
  // In the frame cases the header line "YUV4MPEG2 W2 H2 F25:1\n" is 22 bytes long, so byte 22 in
  // the messages is where the FRAME line starts, not where the pixels start.
  const Case cases[] = {
      {"YUV4MPEG2 W0 H2\n", AVERR_INVALIDDATA, 0, "Invalid YUV4MPEG parameter W0\n"},
      {"YUV4MPEG2 H2\n", AVERR_INVALIDDATA, 0, "YUV4MPEG has invalid header: no picture size.\n"},
      {"YUV4MPEG2 W2 H2 Cbogus\n", AVERR_INVALIDDATA, 0, "YUV4MPEG stream contains an unknown pixel format bogus.\n"},
      {"YUV4MPEG2 W2147483647 H2147483647\n", AVERR_INVALIDDATA, 0, nullptr},
      {"YUV4MPEG2 W2 H2 F-1:1\n", AVERR_INVALIDDATA, 0, "Invalid frame rate -1:1\n"},
      {"YUV4MPEG2 W2 H2 F1:x\n", AVERR_INVALIDDATA, 0, "Invalid YUV4MPEG parameter F1:x\n"},
      {"YUV4MPEG2 W2 H2", AVERR_INVALIDDATA, 0, nullptr},
      {"YUV4MPEG2 W2 H2 F25:1\nFRAME\nxxx", 0, AVERR_INVALIDDATA, "Truncated picture at byte 22: 3 of 6 bytes\n"},
      {"YUV4MPEG2 W2 H2 F25:1\nFRAMX\nxxxxxx", 0, AVERR_INVALIDDATA, "Expected a FRAME header at byte 22\n"},
      {"YUV4MPEG2 W2 H2 F25:1\n", 0, AVERR_EOF, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // Created anew for every case, so a message logged by an earlier case cannot satisfy a later
    // one.
    LogCapture log{LOG_TRACE};
    Demuxed d = demux_file(tmp.write_file("h.y4m", std::string(c.text)), "yuv4mpegpipe");
    EXPECT_EQ(d.ret, c.open_ret);
    if (d.ret >= 0) {
      EXPECT_EQ(d.end, c.read_end);
    }
    if (c.message) {
      EXPECT_TRUE(log.has(c.message));
    }
  }
  // Without the magic, nothing claims garbage.
  Demuxed g = demux_file(tmp.write_file("g.bin", iokit::pattern(5000)), nullptr);
  EXPECT_LT(g.ret, 0);
  // A frame with parameters on its header line is fine.
  Demuxed p = demux_file(tmp.write_file("p.y4m", "YUV4MPEG2 W2 H2 F25:1\nFRAME Ixyz\n" + pic), "yuv4mpegpipe");
  ASSERT_GE(p.ret, 0);
  EXPECT_EQ(p.packets.size(), 1u);
}

struct GstCase {
  const char *gst_format;
  AVPixFmt fmt;
  int w, h;
};

// y4menc pads lines to 4 bytes, so only sizes whose planes need no padding
// give conforming files; odd heights and odd chroma heights are covered.
const GstCase kGstCases[] = {
    {"I420", PIXFMT_YUV420P, 40, 18}, {"I420", PIXFMT_YUV420P, 24, 10}, {"Y42B", PIXFMT_YUV422P, 40, 17},
    {"Y41B", PIXFMT_YUV411P, 64, 16}, {"Y444", PIXFMT_YUV444P, 36, 17},
};

TEST(Y4m, ReadsGstreamerFiles) {
  if (!have_tool("gst-launch-1.0")) GTEST_SKIP() << "GStreamer not installed";
  iokit::TempDir tmp;
  for (const GstCase &c : kGstCases) {
    SCOPED_TRACE(std::string(c.gst_format) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    const std::string caps = std::string("video/x-raw,format=") + c.gst_format + ",width=" + std::to_string(c.w) +
                             ",height=" + std::to_string(c.h) + ",framerate=30000/1001";
    // Both pipelines below start from this same source string, so they should produce the same
    // four pictures, once wrapped by y4menc and once raw.
    const std::string src = "gst-launch-1.0 -q videotestsrc num-buffers=4 pattern=ball ! " + caps;
    const std::string y4m = tmp.path("g.y4m"), raw = tmp.path("g.yuv");
    ASSERT_EQ(run(src + " ! y4menc ! filesink location=" + y4m), 0);
    ASSERT_EQ(run(src + " ! filesink location=" + raw), 0);
    Demuxed d = demux_file(y4m, nullptr);
    ASSERT_GE(d.ret, 0);
    EXPECT_EQ(d.format, "yuv4mpegpipe");
    EXPECT_EQ(d.par.format, c.fmt);
    EXPECT_EQ(d.par.width, c.w);
    EXPECT_EQ(d.par.height, c.h);
    EXPECT_EQ(d.avg_frame_rate.numerator, 30000);
    EXPECT_EQ(d.avg_frame_rate.denominator, 1001);
    EXPECT_EQ(d.packets.size(), 4u);
    EXPECT_EQ(d.end, AVERR_EOF);
    // The same pictures as GStreamer's raw output, read by our raw demuxer.
    Demuxed r = demux_file(raw, "rawvideo",
                           {{"video_size", std::to_string(c.w) + "x" + std::to_string(c.h)},
                            {"pixel_format", pixfmt_name(c.fmt)},
                            {"framerate", "30000/1001"}});
    ASSERT_GE(r.ret, 0);
    // Raw video carries no header, so size, format and rate were passed as options above. A
    // misplaced FRAME line or a wrong plane size in the YUV4MPEG2 path would show up as a
    // difference here.
    EXPECT_EQ(r.all(), d.all());
  }
}

// x265 reads our files; in lossless mode its reconstruction, written as
// YUV4MPEG2 by x265 itself, must give back our pictures exactly.
TEST(Y4m, X265ReadsOurFiles) {
  if (!have_tool("x265")) GTEST_SKIP() << "x265 not installed";
  iokit::TempDir tmp;
  // Some x265 builds cannot read YUV4MPEG2 at all; a GStreamer file tells.
  if (have_tool("gst-launch-1.0")) {
    const std::string ref = tmp.path("ref.y4m");
    ASSERT_EQ(run("gst-launch-1.0 -q videotestsrc num-buffers=2 ! video/x-raw,format=I420,width=64,height=48 ! "
                  "y4menc ! filesink location=" + ref),
              0);
    // Skipping here separates an x265 without YUV4MPEG2 input from a fault in our files. Without
    // GStreamer this probe does not run, and such an x265 makes the test fail instead.
    if (run("x265 --input " + ref + " --preset ultrafast -o " + tmp.path("ref.hevc")) != 0)
      GTEST_SKIP() << "this x265 cannot read YUV4MPEG2 files, not even GStreamer's";
  }
  // The 10-bit entry must stay last: the skip for builds without 10-bit support leaves the whole
  // test, so any entry after it would go unchecked. The 33x17 entry covers odd dimensions.
  const VideoSpec specs[] = {
      {PIXFMT_YUV420P, 64, 48, AVFraction{25, 1}},
      {PIXFMT_YUV444P, 33, 17, AVFraction{30000, 1001}},
      {PIXFMT_YUV420P10LE, 32, 16, AVFraction{50, 1}},
  };
  for (const VideoSpec &v : specs) {
    SCOPED_TRACE(pixfmt_name(v.fmt));
    const auto frames = make_frames(v.fmt, v.w, v.h, 3);
    MuxResult m = mux_video("yuv4mpegpipe", v, frames);
    ASSERT_GE(m.ret, 0);
    const std::string in = tmp.write_file("in.y4m", m.out);
    const std::string recon = tmp.path("recon.y4m");
    // Deep input asks for 10-bit output, so that the reconstruction comes back in the same pixel
    // format and can be compared byte for byte.
    const std::string depth = pixfmt_info(v.fmt)->comp[0].depth > 8 ? " --output-depth 10" : "";
    int rc = run("x265 --input " + in + " --lossless --preset ultrafast" + depth + " --recon " + recon +
                 " -o " + tmp.path("out.hevc"));
    if (rc != 0 && !depth.empty()) GTEST_SKIP() << "this x265 build has no 10-bit support";
    ASSERT_EQ(rc, 0);
    Demuxed d = demux_file(recon, nullptr);
    ASSERT_GE(d.ret, 0);
    EXPECT_EQ(d.par.width, v.w);
    EXPECT_EQ(d.par.height, v.h);
    EXPECT_EQ(d.par.format, v.fmt);
    ASSERT_EQ(d.packets.size(), 3u);
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(d.packets[i].data, frames[i]) << i;
  }
}

}  // namespace
