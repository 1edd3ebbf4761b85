// Run-time commands of the video filters: a changed option acts on the
// next frame, a bad value is refused and leaves the filter as it was.
#include <gtest/gtest.h>

#include <string>

#include "support/convfilters_support.h"
#include "support/filter_test_support.h"
#include "util/frame.h"
#include "util/pixfmt.h"

namespace {

// Compares a filter changed by a command at run time with a second chain built with the changed
// option from the start; equal checksums mean that the command had the full effect of the option.
// The gray test runs a table of cases and sends its command between two frames, while the yuv444p
// test sends it before the first frame. Both send a malformed value ahead of the good one, so the
// good one also shows that the filter still takes commands after a refusal.
struct Case {
  const char *description;
  const char *target;
  const char *command;
  const char *argument;
  const char *same_as_after;  // a description giving the changed output directly
  const char *bad_argument;   // refused, or null
};

std::string gray_source() { return "video_size=16x8:pix_fmt=gray:time_base=1/25"; }

// Gives the reference checksum for a description. The frame is made with the same arguments as the
// second frame of the command test, so the filter options are the one difference between the two
// outputs. The checks are EXPECT because ASSERT needs a function returning void; if no frame comes
// out the result is 0.
uint32_t one_frame(const char *description) {
  TestChain chain;
  EXPECT_EQ(chain.build("buffer", gray_source().c_str(), description, "buffersink"), 0) << description;
  EXPECT_EQ(chain.push(make_video_frame(16, 8, PIXFMT_GRAY, 1, 3)), 0);
  EXPECT_EQ(chain.pull(), 0);
  return chain.out.empty() ? 0 : video_checksum(chain.out[0]);
}

TEST(VideoCommands, ChangesActOnTheNextFrame) {
  const Case cases[] = {
      {"crop=8:4:0:0", "crop", "x", "4", "crop=8:4:4:0", "(("},
      {"drawbox=x=1:y=1:w=4:h=4:t=1:c=white", "drawbox", "x", "6", "drawbox=x=6:y=1:w=4:h=4:t=1:c=white", "zz"},
      {"lut=c0=val", "lut", "c0", "negval", "lut=c0=negval", "nosuchvar"},
  };
  for (const Case &c : cases) {
    TestChain chain;
    ASSERT_EQ(chain.build("buffer", gray_source().c_str(), c.description, "buffersink"), 0) << c.description;
    ASSERT_EQ(chain.push(make_video_frame(16, 8, PIXFMT_GRAY, 0, 3)), 0);
    ASSERT_EQ(chain.pull(), 0);
    if (c.bad_argument) {
      EXPECT_LT(graph_send_command(chain.graph, c.target, c.command, c.bad_argument, nullptr, 0, 0), 0)
          << c.description;
    }
    ASSERT_EQ(graph_send_command(chain.graph, c.target, c.command, c.argument, nullptr, 0, 0), 0) << c.description;
    ASSERT_EQ(chain.push(make_video_frame(16, 8, PIXFMT_GRAY, 1, 3)), 0);
    ASSERT_EQ(chain.pull(), 0);
    ASSERT_EQ(chain.out.size(), 2u) << c.description;
    EXPECT_EQ(video_checksum(chain.out[1]), one_frame(c.same_as_after)) << c.description;
    // Without this check a command that did nothing would pass whenever both descriptions happened
    // to draw the same picture.
    EXPECT_NE(video_checksum(chain.out[1]), one_frame(c.description)) << c.description;
  }
}

TEST(VideoCommands, YuvFiltersTakeTheirOptions) {
  const char *source = "video_size=16x8:pix_fmt=yuv444p:time_base=1/25";
  // With a null command the description alone sets the options, which gives the reference side of
  // the comparisons below.
  auto run = [&](const char *description, const char *target, const char *command, const char *argument) {
    TestChain chain;
    EXPECT_EQ(chain.build("buffer", source, description, "buffersink"), 0) << description;
    if (command) {
      // A bad value first: refused, nothing changes.
      EXPECT_LT(graph_send_command(chain.graph, target, command, "((", nullptr, 0, 0), 0);
      EXPECT_EQ(graph_send_command(chain.graph, target, command, argument, nullptr, 0, 0), 0);
    }
    EXPECT_EQ(chain.push(make_video_frame(16, 8, PIXFMT_YUV444P, 0, 9)), 0);
    EXPECT_EQ(chain.pull(), 0);
    return chain.out.empty() ? 0 : video_checksum(chain.out[0]);
  };
  EXPECT_EQ(run("eq", "eq", "contrast", "1.7"), run("eq=contrast=1.7", nullptr, nullptr, nullptr));
  EXPECT_EQ(run("hue=s=0.5", "hue", "b", "2"), run("hue=s=0.5:b=2", nullptr, nullptr, nullptr));
  EXPECT_EQ(run("hue", "hue", "h", "60"), run("hue=h=60", nullptr, nullptr, nullptr));
  // The command sets h on a filter that was built with H, and the result must match h=60 alone, so
  // nothing of the earlier H may remain.
  EXPECT_EQ(run("hue=H=1", "hue", "h", "60"), run("hue=h=60", nullptr, nullptr, nullptr));
  EXPECT_NE(run("eq", nullptr, nullptr, nullptr), run("eq=contrast=1.7", nullptr, nullptr, nullptr));
}

}  // namespace
