// Raw AC-3 and E-AC-3 streams of header-valid sync frames (no encoder for
// them is at hand): probing tells the two apart, frames agree with
// GStreamer's ac3parse, AC-3 times run on by 1536 samples per frame, and
// a copy through our muxer is byte for byte the source.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audio_tools.h"

namespace {

using audio_tools::Bytes;
using audio_tools::Demuxed;
using audio_tools::out;

testing::Environment *const cleanup = testing::AddGlobalTestEnvironment(new audio_tools::ScratchCleanup);

// Frames of the given headers and sizes, repeated, with varied payload.
Bytes stream_of(const std::vector<std::pair<Bytes, size_t>> &unit, int repeats) {
  Bytes b;
  for (int r = 0; r < repeats; r++)
    for (const auto &[hdr, size] : unit) {
      Bytes f = hdr;
      for (size_t i = f.size(); i < size; i++) f.push_back(static_cast<uint8_t>((i * 7 + static_cast<size_t>(r)) & 0x7F));
      b.insert(b.end(), f.begin(), f.end());
    }
  return b;
}

void write(const std::string &name, const Bytes &b) {
  std::ofstream f(audio_tools::path(name), std::ios::binary);
  f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::vector<int> gst_sizes(const std::string &file) {
  std::istringstream lines(out("gst-launch-1.0 -v filesrc location=" + file +
                               " ! ac3parse ! fakesink silent=false 2>&1 | grep -o 'chain.*' | sed -E "
                               "'s/.*\\(([0-9]+) bytes.*/\\1/'"));
  std::vector<int> v;
  int n;
  while (lines >> n) v.push_back(n);
  return v;
}

struct Ac3Case {
  const char *file;
  const char *format;
  std::vector<std::pair<Bytes, size_t>> unit;
};

TEST(Ac3Raw, ProbeFramesTimesAndCopies) {
  audio_tools::require_tools({"gst-launch-1.0"});
  const Ac3Case cases[] = {
      {"s.ac3", "ac3", {{{0x0B, 0x77, 0, 0, 0x1E, 0x40, 0x40}, 1792}}},
      {"s.eac3", "eac3",
       {{{0x0B, 0x77, 0x01, 0x7F, 0x34, 0x80, 0}, 768}, {{0x0B, 0x77, 0x40, 0x7F, 0x34, 0x80, 0}, 256}}},
  };
  for (const Ac3Case &c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes src = stream_of(c.unit, 20);
    write(c.file, src);
    const Demuxed d = audio_tools::demux(c.file);
    ASSERT_EQ(d.ret, 0);
    EXPECT_EQ(d.format, c.format);
    std::vector<int> sizes;
    Bytes all;
    for (const auto &p : d.packets) {
      sizes.push_back(static_cast<int>(p.data.size()));
      all.insert(all.end(), p.data.begin(), p.data.end());
    }
    EXPECT_TRUE(all == src);
    ASSERT_EQ(d.packets.size(), 20 * c.unit.size());
    // Times of independent frames; a dependent substream's own time is
    // left to the parser's timing (it reports no duration for it).
    int64_t t = 0;
    for (size_t i = 0; i < d.packets.size(); i += c.unit.size()) {
      if (c.unit.size() == 1) {
        EXPECT_EQ(d.packets[i].pts, t) << i;
      }
      t += 1536;
    }
    EXPECT_EQ(sizes, gst_sizes(c.file));
    const std::string copy = std::string("copy_") + c.file;
    ASSERT_EQ(audio_tools::remux(c.file, copy, c.format), 0);
    EXPECT_TRUE(audio_tools::read(copy) == src);
  }
}

}  // namespace
