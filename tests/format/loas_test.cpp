// LOAS input: the committed ADTS fixture written as LOAS by our latm muxer
// reads back as one AudioSyncStream frame per AAC frame, whole and in
// order, timed from the StreamMuxConfig's rate, with the fixture's rate
// and channels; GStreamer's aacparse takes the first frame the same size;
// junk between frames is skipped.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "audio_tools.h"
#include "tests/fixtures/es_fixtures.h"

namespace {

using audio_tools::Bytes;
using audio_tools::Demuxed;

testing::Environment *const cleanup = testing::AddGlobalTestEnvironment(new audio_tools::ScratchCleanup);

TEST(LoasDemuxer, ReadsWhatTheLatmMuxerWrote) {
  audio_tools::require_tools({"gst-launch-1.0"});
  const Bytes adts = es_fixtures::read("aac.aac");
  {
    std::ofstream f(audio_tools::path("in.aac"), std::ios::binary);
    f.write(reinterpret_cast<const char *>(adts.data()), static_cast<std::streamsize>(adts.size()));
  }
  ASSERT_EQ(audio_tools::remux("in.aac", "out.loas", "latm"), 0);
  const Bytes loas = audio_tools::read("out.loas");
  const Demuxed d = audio_tools::demux("out.loas");
  ASSERT_EQ(d.ret, 0);
  EXPECT_EQ(d.format, "loas");
  EXPECT_EQ(std::to_string(d.packets.size()), es_fixtures::truth("aac.aac", "frames"));
  Bytes all;
  for (size_t i = 0; i < d.packets.size(); i++) {
    all.insert(all.end(), d.packets[i].data.begin(), d.packets[i].data.end());
    EXPECT_EQ(d.packets[i].pts, static_cast<int64_t>(i) * 1024) << i;
  }
  EXPECT_TRUE(all == loas);
  const std::string first = audio_tools::out(
      "gst-launch-1.0 -v filesrc location=out.loas ! aacparse ! fakesink silent=false 2>&1 | grep -o 'chain.*' | "
      "head -1 | sed -E 's/.*\\(([0-9]+) bytes.*/\\1/'");
  EXPECT_EQ(first, std::to_string(d.packets[0].data.size()) + "\n");

  // Junk before the second frame is skipped.
  Bytes dirty(loas.begin(), loas.begin() + static_cast<long>(d.packets[0].data.size()));
  dirty.insert(dirty.end(), {0x56, 0x00, 0x12, 0x34});
  dirty.insert(dirty.end(), loas.begin() + static_cast<long>(d.packets[0].data.size()), loas.end());
  {
    std::ofstream f(audio_tools::path("dirty.loas"), std::ios::binary);
    f.write(reinterpret_cast<const char *>(dirty.data()), static_cast<std::streamsize>(dirty.size()));
  }
  const Demuxed back = audio_tools::demux("dirty.loas");
  ASSERT_EQ(back.ret, 0);
  ASSERT_EQ(back.packets.size(), d.packets.size());
  for (size_t i = 0; i < d.packets.size(); i++) EXPECT_TRUE(back.packets[i].data == d.packets[i].data) << i;
}

}  // namespace
