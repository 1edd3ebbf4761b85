// "trim": which frames of a 25 fps stream are kept, and the end of stream
// once the section is over.
#include <gtest/gtest.h>

#include "support/convfilters_support.h"
#include "support/filter_test_support.h"
#include "util/pixfmt.h"

namespace {

// Sends gray frames one by one through a buffer, trim and buffersink chain and compares what
// reaches the sink with the expected section. The first test pulls after each push, so the status
// shows the end of stream as soon as the section closes. The second one leaves the timestamps
// unset, so the section has to come from counting frames.
TEST(Trim, KeptSections) {
  struct Case {
    // Ends are exclusive: start=2:duration=3 runs from 2 s to 5 s, so pts 50 is kept and 125 is
    // not. Where two starts or two ends are given, the wider section wins: end=2 alone would stop
    // at pts 50, but end_pts=60 keeps up to 59.
    const char *args;
    int64_t first, last;  // pts kept, inclusive
    bool ends;            // end of stream before the input ends
  } cases[] = {
      {"start=2:duration=3", 50, 124, true},
      {"end_frame=10", 0, 9, true},
      {"start=5:start_pts=100", 100, 199, false},
      {"start_frame=7:end=1", 7, 24, true},
      {"end=2:end_pts=60", 0, 59, true},
      {"starti=1:endi=1.5", 25, 37, true},
  };
  for (const Case &c : cases) {
    TestChain chain;
    const std::string desc = std::string("trim=") + c.args;
    ASSERT_EQ(chain.build("buffer", "video_size=16x8:pix_fmt=gray:time_base=1/25:frame_rate=25", desc.c_str(),
                          "buffersink"),
              0)
        << c.args;
    bool ended = false;
    for (int64_t pts = 0; pts < 200 && !ended; pts++) {
      ASSERT_EQ(chain.push(make_video_frame(16, 8, PIXFMT_GRAY, pts, static_cast<uint32_t>(pts))), 0);
      ASSERT_EQ(chain.pull(), 0);
      ended = chain.last_status == AVERR_EOF;
    }
    EXPECT_EQ(ended, c.ends) << c.args;
    ASSERT_FALSE(chain.out.empty()) << c.args;
    EXPECT_EQ(chain.out.front()->pts, c.first) << c.args;
    EXPECT_EQ(chain.out.back()->pts, c.last) << c.args;
    // Comparing the count with the span catches a gap inside the section, which the first and last
    // pts would not show.
    EXPECT_EQ(static_cast<int64_t>(chain.out.size()), c.last - c.first + 1) << c.args;
  }
}

TEST(Trim, FramesWithoutTimestampsCountForFrameLimits) {
  TestChain chain;
  ASSERT_EQ(chain.build("buffer", "video_size=16x8:pix_fmt=gray:time_base=1/25", "trim=start_frame=2:end_frame=4",
                        "buffersink"),
            0);
  for (int i = 0; i < 6; i++) ASSERT_EQ(chain.push(make_video_frame(16, 8, PIXFMT_GRAY, AV_TS_UNSET, 0)), 0);
  ASSERT_EQ(chain.pull(), 0);
  EXPECT_EQ(chain.out.size(), 2u);
  EXPECT_EQ(chain.last_status, AVERR_EOF);
}

}  // namespace
