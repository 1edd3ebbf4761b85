// "rotate": quarter and half turns against the orientation filters, output
// size expressions, the fill colour and per-frame angles.
#include <gtest/gtest.h>

#include <string>

#include "support/convfilters_support.h"
#include "support/filter_test_support.h"
#include "util/frame.h"
#include "util/pixfmt.h"

namespace {

// Runs "rotate" inside a whole graph from buffer to buffersink and judges the frames that come
// out. The run helper builds a chain, pushes frames, pulls once and returns one checksum per
// output frame, so two descriptions fed the same size, format and count can be compared directly.
// The size and error tests build their own chain and look at the sink edge, single bytes or the
// build result instead.
std::string source_args(int w, int h, const char *fmt) {
  return "video_size=" + std::to_string(w) + "x" + std::to_string(h) + ":pix_fmt=" + fmt + ":time_base=1/25";
}

// Checksums of the frames a description makes of the same input frames.
std::vector<uint32_t> run(const char *description, int w, int h, const char *fmt, AVPixFmt pix, int frames,
                          int *out_w = nullptr, int *out_h = nullptr) {
  TestChain chain;
  EXPECT_EQ(chain.build("buffer", source_args(w, h, fmt).c_str(), description, "buffersink"), 0) << description;
  // EXPECT does not leave the function, so a build that left no instances returns here before
  // anything is pushed.
  if (!chain.graph->instance_count) return {};
  // The seed stays 7 and only the time changes, which lets AngleFollowsTheFrameNumber compare
  // frames 1 and 2 with one-frame runs.
  for (int i = 0; i < frames; i++) EXPECT_EQ(chain.push(make_video_frame(w, h, pix, i, 7)), 0);
  EXPECT_EQ(chain.pull(), 0);
  std::vector<uint32_t> sums;
  for (const AVFrame *f : chain.out) {
    EXPECT_EQ(f->format, pix) << description;
    sums.push_back(video_checksum(f));
    if (out_w) *out_w = f->width;
    if (out_h) *out_h = f->height;
  }
  return sums;
}

struct Turn {
  const char *rotate;
  const char *reference;
};

TEST(Rotate, QuarterAndHalfTurnsMatchTheOrientationFilters) {
  // Quarter turns swap the output sides, so 6x4 becomes 4x6 as transpose makes it.
  const Turn turns[] = {
      {"rotate=PI/2:ow=ih:oh=iw", "transpose=clock"},
      {"rotate=-PI/2:ow=ih:oh=iw:bilinear=0", "transpose=cclock"},
      {"rotate=PI", "hflip,vflip"},
      {"rotate=0", "null"},
  };
  const struct {
    const char *name;
    AVPixFmt fmt;
    int w, h;
  } formats[] = {{"rgb24", PIXFMT_RGB24, 6, 4}, {"yuv420p", PIXFMT_YUV420P, 8, 4}, {"gbrap", PIXFMT_GBRAP, 5, 3},
                 {"yuv444p", PIXFMT_YUV444P, 7, 10}};
  for (const Turn &t : turns) {
    for (const auto &f : formats) {
      int rw = 0, rh = 0, tw = 0, th = 0;
      const auto rotated = run(t.rotate, f.w, f.h, f.name, f.fmt, 1, &rw, &rh);
      const auto reference = run(t.reference, f.w, f.h, f.name, f.fmt, 1, &tw, &th);
      // Two failed builds would both return empty lists and compare equal, so the count is checked
      // first.
      ASSERT_EQ(rotated.size(), 1u) << t.rotate << " " << f.name;
      EXPECT_EQ(rw, tw);
      EXPECT_EQ(rh, th);
      EXPECT_EQ(rotated, reference) << t.rotate << " " << f.name;
    }
  }
}

TEST(Rotate, AngleFollowsTheFrameNumber) {
  // n is 0, 1 and 2, giving 0, 90 and 180 degrees; the square picture keeps its size without ow
  // and oh.
  const auto rotated = run("rotate=n*PI/2", 8, 8, "rgb24", PIXFMT_RGB24, 3);
  ASSERT_EQ(rotated.size(), 3u);
  EXPECT_EQ(rotated[0], run("null", 8, 8, "rgb24", PIXFMT_RGB24, 1)[0]);
  EXPECT_EQ(rotated[1], run("transpose=clock", 8, 8, "rgb24", PIXFMT_RGB24, 1)[0]);
  EXPECT_EQ(rotated[2], run("hflip,vflip", 8, 8, "rgb24", PIXFMT_RGB24, 1)[0]);
}

TEST(Rotate, OutputSizeExpressionsAndFill) {
  TestChain chain;
  ASSERT_EQ(chain.build("buffer", source_args(64, 48, "rgb24").c_str(),
                        "rotate=PI/6:ow=rotw(PI/6):oh=roth(PI/6):c=red", "buffersink"),
            0);
  // 64cos30+48sin30 = 79.4, 64sin30+48cos30 = 73.6.
  EXPECT_EQ(chain.sink->input_edges[0]->width, 79);
  // 73.6 becomes 74 while 79.4 becomes 79: sizes round to nearest and are known before any frame
  // arrives.
  EXPECT_EQ(chain.sink->input_edges[0]->height, 74);
  ASSERT_EQ(chain.push(make_video_frame(64, 48, PIXFMT_RGB24, 0, 1)), 0);
  ASSERT_EQ(chain.pull(), 0);
  ASSERT_EQ(chain.out.size(), 1u);
  const AVFrame *out = chain.out[0];
  // The corners lie outside the turned picture.
  for (int x : {0, 78})
    for (int y : {0, 73}) {
      // Columns 0 and 78 and rows 0 and 73 are the edges of the 79x74 output, at three bytes a
      // pixel.
      EXPECT_EQ(plane_byte(out, 0, 3 * x, y), 255);
      EXPECT_EQ(plane_byte(out, 0, 3 * x + 1, y), 0);
      EXPECT_EQ(plane_byte(out, 0, 3 * x + 2, y), 0);
    }
}

TEST(Rotate, BadExpressionsFail) {
  {
    LogCapture log{LOG_TRACE};
    TestChain chain;
    EXPECT_LT(chain.build("buffer", source_args(16, 16, "rgb24").c_str(), "rotate=PI*(", "buffersink"), 0);
    EXPECT_TRUE(log.contains("Error occurred parsing angle expression 'PI*('\n")) << log.text();
  }
  {
    LogCapture log{LOG_TRACE};
    TestChain chain;
    // This expression parses, so the failure comes from its negative value.
    EXPECT_LT(chain.build("buffer", source_args(16, 16, "rgb24").c_str(), "rotate=1:ow=-5", "buffersink"), 0);
  }
}

}  // namespace
