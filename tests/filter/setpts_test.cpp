// "setpts" and "asetpts": expressions over the frame counters and
// timestamps, frames without a time, and the end-of-stream time.
#include <gtest/gtest.h>

#include "support/convfilters_support.h"
#include "support/filter_test_support.h"
#include "util/channel_layout.h"
#include "util/pixfmt.h"
#include "util/samplefmt.h"

namespace {

// Four frames go in with pts 10, 13, 16 and 19 in ticks of 1/100 s, and each expression is checked
// against the four times that come out. PTS-STARTPTS subtracts the first pts, 10. N/FRAME_RATE/TB
// gives 2 / 25 / 0.01 = 8 for frame 2, whatever its input pts. T is in seconds, so pts 13 becomes
// 0.13 * 1000 = 130.
TEST(Setpts, VideoExpressions) {
  struct Case {
    const char *expr;
    std::vector<int64_t> expected;
  } cases[] = {
      {"PTS-STARTPTS", {0, 3, 6, 9}},
      {"N/FRAME_RATE/TB", {0, 4, 8, 12}},  // 25 fps in 1/100
      {"2*PTS", {20, 26, 32, 38}},
      {"PREV_OUTPTS+1", {AV_TS_UNSET, AV_TS_UNSET, AV_TS_UNSET, AV_TS_UNSET}},  // NaN start stays NaN
      {"if(isnan(PREV_INPTS),0,PTS-PREV_INPTS)", {0, 3, 3, 3}},
      {"T*1000", {100, 130, 160, 190}},
  };
  for (const Case &c : cases) {
    // A new chain per case restarts the frame counter and the previous and start times.
    TestChain chain;
    // The quotes keep the commas inside if(...) part of the expression instead of graph syntax.
    const std::string desc = std::string("setpts='") + c.expr + "'";
    ASSERT_EQ(chain.build("buffer", "video_size=8x8:pix_fmt=gray:time_base=1/100:frame_rate=25", desc.c_str(),
                          "buffersink"),
              0)
        << c.expr;
    for (int i = 0; i < 4; i++) ASSERT_EQ(chain.push(make_video_frame(8, 8, PIXFMT_GRAY, 10 + 3 * i, 0)), 0);
    ASSERT_EQ(chain.pull(), 0);
    ASSERT_EQ(chain.out.size(), 4u) << c.expr;
    for (size_t i = 0; i < 4; i++) EXPECT_EQ(chain.out[i]->pts, c.expected[i]) << c.expr << " #" << i;
  }
}

// The frame must still reach the sink; only its time stays unset.
TEST(Setpts, FrameWithoutTimestampStaysWithout) {
  TestChain chain;
  ASSERT_EQ(chain.build("buffer", "video_size=8x8:pix_fmt=gray:time_base=1/25", "setpts=PTS", "buffersink"), 0);
  ASSERT_EQ(chain.push(make_video_frame(8, 8, PIXFMT_GRAY, AV_TS_UNSET, 0)), 0);
  ASSERT_EQ(chain.pull(), 0);
  ASSERT_EQ(chain.out.size(), 1u);
  EXPECT_EQ(chain.out[0]->pts, AV_TS_UNSET);
}

// Closing the source at 5 must show up as 2 * 5 = 10 on the edge into the sink. The pull comes
// first because it is what drives the end of stream down to that edge.
TEST(Setpts, EndOfStreamTimeGoesThroughTheExpression) {
  TestChain chain;
  ASSERT_EQ(chain.build("buffer", "video_size=8x8:pix_fmt=gray:time_base=1/25", "setpts=2*PTS", "buffersink"), 0);
  ASSERT_EQ(chain.push(make_video_frame(8, 8, PIXFMT_GRAY, 4, 0)), 0);
  ASSERT_EQ(chain.close(5), 0);
  ASSERT_EQ(chain.pull(), 0);
  EXPECT_EQ(chain.last_status, AVERR_EOF);
  EXPECT_EQ(chain.sink->input_edges[0]->status_in_pts, 10);
}

TEST(Setpts, ParseErrorFailsInitialisation) {
  LogCapture log{LOG_TRACE};
  AVFilterGraph *graph = graph_alloc();
  EXPECT_EQ(add_filter(graph, "setpts", "s", "PTS+NOSUCHVAR"), nullptr);
  // add_filter returns null for every kind of failure, so the log text is what ties this one to
  // the expression.
  EXPECT_TRUE(log.contains("Error while parsing expression 'PTS+NOSUCHVAR'\n")) << log.text();
  graph_free(&graph);
}

// All frames carry the same pts, 999, so the results can only come from the count of samples
// before each frame: 0, 800 and 1200. At 8000 Hz in ticks of 1/1000 s, 1200 / 8000 * 1000 = 150.
TEST(Asetpts, RunningSampleCount) {
  AVSpeakerLayout mono{};
  ASSERT_EQ(speaker_layout_from_mask(&mono, LAYOUT_MASK_MONO), 0);
  TestChain chain;
  ASSERT_EQ(chain.build("abuffer", "sample_fmt=s16:sample_rate=8000:channel_layout=mono:time_base=1/1000",
                        "asetpts=N/SR/TB", "abuffersink"),
            0);
  const int sizes[] = {800, 400, 1600};
  for (int n : sizes) ASSERT_EQ(chain.push(make_audio_frame(SAMPLEFMT_S16, mono, 8000, n, 999, 0)), 0);
  ASSERT_EQ(chain.pull(), 0);
  ASSERT_EQ(chain.out.size(), 3u);
  EXPECT_EQ(chain.out[0]->pts, 0);
  EXPECT_EQ(chain.out[1]->pts, 100);
  EXPECT_EQ(chain.out[2]->pts, 150);
}

}  // namespace
