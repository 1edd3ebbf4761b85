// Statistics lines of the source-frame directives: the data a decoded frame
// carries through to the frame and the packet, and the unknown values.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/encoder_stats.h"
#include "cli/input_file.h"
#include "cli/output_file.h"
#include "support/cli_test_support.h"
#include "util/frame.h"
#include "util/packet.h"

namespace {

// A file that cannot be opened gives an empty string, so the caller's comparison fails instead of
// an exception being thrown.
std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct EncoderStats : ::testing::Test {
  // The process id keeps test processes running at the same time from writing to each other's
  // file.
  std::string path = "/tmp/vidrax_encstats_" + std::to_string(getpid()) + ".txt";
  SourceStream ist{};
  OutputStream ost{};
  StatsWriter pre, post;
  void SetUp() override {
    // These two numbers are what {fidx}.{sidx} prints, here "1.2".
    ost.file_index = 1;
    ost.index = 2;
  }
  void TearDown() override {
    stats_writer_release(&pre);
    stats_writer_release(&post);
    // A test body may already have closed the files to read them, so this call has to tolerate
    // being the second one.
    stats_files_close();
    std::remove(path.c_str());
  }
};

TEST_F(EncoderStats, SourceFrameDataReachesFrameAndPacketLines) {
  ost.source = &ist;
  // Both writers are given the same path, so their lines land in one file in the order they are
  // written.
  ASSERT_EQ(stats_init(&ost, &pre, STATS_PRE_ENCODE, path.c_str(), "{fidx}.{sidx} {ni} {tbi} {ptsi} {ti} {pts}"), 0);
  ASSERT_EQ(stats_init(&ost, &post, STATS_POST_ENCODE, path.c_str(), "{ni} {ptsi} {size}"), 0);
  // The source stream starts zeroed; it is the source directives in the formats above that make it
  // ask for frame data.
  ASSERT_TRUE(stats_frame_data_wanted(&ist));
  AVFrame *frame = frame_alloc();
  AVPacket *pkt = packet_alloc();
  ASSERT_TRUE(frame && pkt);
  frame->time_base = AVFraction{1, 50};
  // Attaching twice to one frame leaves the data of the second call: index 1, counted from 0, and
  // PTS 125.
  for (int64_t pts : {100, 125}) {
    frame->pts = pts;
    ASSERT_EQ(stats_frame_data_attach(&ist, frame), 0);
  }
  // The encoder's own timing replaces the source's on the frame.
  frame->pts = 7;
  frame->time_base = AVFraction{1, 25};
  stats_write(&pre, frame, nullptr, StatsCounters{0, 0, 0});
  // Hands the frame's data on to the packet, which is how the post-encode line can still print the
  // source values.
  ASSERT_EQ(data_ref_replace(&pkt->opaque_ref, frame->opaque_ref), 0);
  pkt->size = 9;
  stats_write(&post, nullptr, pkt, StatsCounters{0, 0, 0});
  frame_free(&frame);
  packet_free(&pkt);
  stats_files_close();
  // The source time is 125 * 1/50 = 2.5, while {pts} shows the 7 set later on the frame.
  EXPECT_EQ(read_file(path), "1.2 1 1/50 125 2.5 7\n1 125 9\n");
}

TEST_F(EncoderStats, UnknownSourceDataWithoutAnInputStream) {
  LogCapture log;
  // The output stream has no source here, yet initialisation still succeeds and only logs a
  // message.
  ASSERT_EQ(stats_init(&ost, &pre, STATS_PRE_ENCODE, path.c_str(), "{ni} {tbi} {ptsi} {ti}"), 0);
  EXPECT_TRUE(log.contains("Format directive 'ptsi' is unavailable, because this output stream has no associated "
                           "input stream\n"));
  AVFrame *frame = frame_alloc();
  ASSERT_TRUE(frame);
  stats_write(&pre, frame, nullptr, StatsCounters{0, 0, 0});
  frame_free(&frame);
  stats_files_close();
  // The unknown index is the largest unsigned 64-bit value and the unknown PTS the largest signed
  // one. The time is printed as inf, not as a product with the 0/1 time base.
  EXPECT_EQ(read_file(path), "18446744073709551615 0/1 9223372036854775807 inf\n");
}

}  // namespace
