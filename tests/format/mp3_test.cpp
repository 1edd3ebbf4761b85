// MP3 files that lame made, CBR and VBR, MPEG-1 and MPEG-2, with and
// without an info frame, with ID3v2 or ID3v1 tags: our frames agree with
// GStreamer's mpegaudioparse, durations and tags with mediainfo, seeks land
// on the frame holding the target, and what the muxer writes from a copy
// reads back the same in those tools.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "audio_tools.h"

namespace {

using audio_tools::Bytes;
using audio_tools::Demuxed;
using audio_tools::out;
using audio_tools::sh;

testing::Environment *const cleanup = testing::AddGlobalTestEnvironment(new audio_tools::ScratchCleanup);

struct Mp3Case {
  const char *name;
  int rate, channels;
  const char *lame;  // options
  const char *title;  // tag lame writes, or ""
};

std::string make_mp3(const Mp3Case &c) {
  const std::string wav = std::string(c.name) + ".wav", mp3 = std::string(c.name) + ".mp3";
  EXPECT_EQ(sh("sox -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) + " -b 16 " + wav +
               " synth 1 sine 440 pinknoise gain -3"),
            0);
  EXPECT_EQ(sh(std::string("lame --quiet ") + c.lame + " " + wav + " " + mp3), 0);
  return mp3;
}

// mpegaudioparse's audio frames (its first buffer of a file with an info
// frame is that frame, with no duration); id3demux takes the tags off
// first.
std::vector<int> gst_frame_sizes(const std::string &file, bool has_info_frame, bool tagged = false) {
  std::istringstream lines(out("gst-launch-1.0 -v filesrc location=" + file + (tagged ? " ! id3demux" : "") +
                               " ! mpegaudioparse ! fakesink silent=false 2>&1 | grep -o 'chain.*' | sed -E "
                               "'s/.*\\(([0-9]+) bytes.*/\\1/'"));
  std::vector<int> sizes;
  int size;
  while (lines >> size) sizes.push_back(size);
  if (has_info_frame && !sizes.empty()) sizes.erase(sizes.begin());
  return sizes;
}

std::vector<int> sizes_of(const Demuxed &d) {
  std::vector<int> v;
  for (const auto &p : d.packets) v.push_back(static_cast<int>(p.data.size()));
  return v;
}

class LameFiles : public testing::TestWithParam<Mp3Case> {};

TEST_P(LameFiles, FramesDurationAndTagsAgreeWithGstreamerAndMediainfo) {
  audio_tools::require_tools({"sox", "lame", "gst-launch-1.0", "mediainfo"});
  const Mp3Case &c = GetParam();
  const std::string file = make_mp3(c);
  // lame's -t leaves the info frame out.
  const std::string opts = std::string(" ") + c.lame + " ";
  const bool info_frame = opts.find(" -t ") == std::string::npos;
  const Demuxed d = audio_tools::demux(file);
  ASSERT_EQ(d.ret, 0);
  EXPECT_EQ(d.format, "mp3");
  const std::vector<int> gst = gst_frame_sizes(file, info_frame, *c.title != 0);
  ASSERT_FALSE(gst.empty());
  EXPECT_EQ(sizes_of(d), gst);
  const int frame_samples = c.rate >= 32000 ? 1152 : 576;
  for (size_t i = 0; i < d.packets.size(); i++) {
    EXPECT_EQ(d.packets[i].pts, static_cast<int64_t>(i) * frame_samples) << i;
    EXPECT_TRUE(d.packets[i].key);
  }
  const double mi_ms = std::stod(out("mediainfo --Inform='Audio;%Duration%' " + file));
  EXPECT_NEAR(static_cast<double>(d.duration_us) / 1000.0, mi_ms, 1.0);
  if (*c.title) {
    EXPECT_EQ(d.tag("title"), c.title);
    EXPECT_EQ(d.tag("title") + "\n", out("mediainfo --Inform='General;%Title%' " + file));
    EXPECT_EQ(d.tag("artist") + "\n", out("mediainfo --Inform='General;%Performer%' " + file));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lame, LameFiles,
    testing::Values(Mp3Case{"cbr128", 44100, 2, "-b 128", ""}, Mp3Case{"vbr_v4", 44100, 2, "-V 4", ""},
                    Mp3Case{"vbr_mpeg2_mono", 22050, 1, "-V 6", ""}, Mp3Case{"cbr_no_info", 48000, 2, "-b 192 -t", ""},
                    Mp3Case{"id3v2", 44100, 2, "-V 2 --add-id3v2 --tt Sóng --ta Artíst", "Sóng"},
                    Mp3Case{"id3v1", 32000, 1, "-b 64 --id3v1-only --tt Song --ta Artist", "Song"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Mp3Demuxer, SeeksToTheFrameHoldingTheTarget) {
  audio_tools::require_tools({"sox", "lame"});
  const std::string file = make_mp3({"seek", 44100, 2, "-V 4", ""});
  const Demuxed all = audio_tools::demux(file);
  ASSERT_GT(all.packets.size(), 30u);
  for (int64_t target : {int64_t{0}, int64_t{10000}, int64_t{30000}}) {
    const Demuxed d = audio_tools::demux(file, target);
    ASSERT_EQ(d.ret, 0);
    ASSERT_FALSE(d.packets.empty());
    const int64_t pts = d.packets[0].pts;
    EXPECT_LE(pts, target);
    EXPECT_GT(pts + 1152, target);
    const size_t index = static_cast<size_t>(pts / 1152);
    ASSERT_EQ(d.packets.size(), all.packets.size() - index);
    EXPECT_TRUE(d.packets[0].data == all.packets[index].data);
  }
}

TEST(Mp3Muxer, CopiesReadBackTheSameInTheTools) {
  audio_tools::require_tools({"sox", "lame", "gst-launch-1.0", "mediainfo"});
  for (const char *lame : {"-V 4", "-b 128"}) {
    const std::string src = make_mp3({"mux_src", 44100, 2, lame, ""});
    ASSERT_EQ(audio_tools::remux(src, "mux_out.mp3", "mp3", {{"title", "Tïtle"}, {"artist", "Mé"}}), 0);
    const Demuxed in = audio_tools::demux(src), back = audio_tools::demux("mux_out.mp3");
    ASSERT_EQ(back.ret, 0);
    EXPECT_EQ(sizes_of(back), sizes_of(in));
    EXPECT_EQ(sizes_of(back), gst_frame_sizes("mux_out.mp3", true, true));
    EXPECT_EQ(out("mediainfo --Inform='Audio;%Duration% %FrameCount% %BitRate_Mode%' mux_out.mp3"),
              out("mediainfo --Inform='Audio;%Duration% %FrameCount% %BitRate_Mode%' " + src));
    EXPECT_EQ(out("mediainfo --Inform='General;%Title%|%Performer%' mux_out.mp3"), "Tïtle|Mé\n");
  }
}

}  // namespace

namespace {

// lame's --ti puts the picture in an APIC frame; it comes out as an
// attached picture stream whose one packet is the image.
TEST(Mp3Demuxer, CoverArtBecomesAnAttachedPicture) {
  audio_tools::require_tools({"sox", "lame"});
  ASSERT_EQ(sh("sox -n -r 8000 pic.wav synth 0.2 sine 500 && sox pic.wav -n spectrogram -r -x 100 -y 65 -o cover.png"),
            0);
  const std::string file = make_mp3({"cover", 44100, 2, "-b 128 --ti cover.png", ""});
  const Demuxed d = audio_tools::demux(file);
  ASSERT_EQ(d.ret, 0);
  ASSERT_EQ(d.codecs.size(), 2u);
  EXPECT_EQ(d.codecs[1], CODEC_ID_PNG);
  int pictures = 0;
  for (const auto &p : d.packets)
    if (p.stream == 1) {
      pictures++;
      EXPECT_TRUE(p.data == audio_tools::read("cover.png"));
    }
  EXPECT_EQ(pictures, 1);
}

}  // namespace
