// Ogg files from opusenc, oggenc, flac, speexenc and GStreamer's
// theoraenc, a multiplexed file
// from GStreamer's oggmux and a chained file: our packets and their end
// positions agree with GStreamer's oggdemux; Opus pre-skip and end
// trimming come out as skip-samples side data; seeking lands on the
// packet holding the target; what our muxer writes passes ogginfo with no
// warning and reads back packet for packet.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "audio_tools.h"

namespace {

using audio_tools::Demuxed;
using audio_tools::out;
using audio_tools::sh;

// Encodes short test signals with command line tools, demuxes the resulting Ogg files and compares
// the packets with oggdemux's buffers, with the files they were built from, or with known sample
// counts. Each test first checks its tools and then calls sources(), because the names a.opus,
// a.ogg and so on exist only after that. Files derived from them, such as mux.ogg and the copies,
// are made inside the tests. The environment registered here belongs to gtest, which tears it down
// after the last test, so nothing may delete it.
testing::Environment *const cleanup = testing::AddGlobalTestEnvironment(new audio_tools::ScratchCleanup);

// The encoded files, made once.
const std::string &sources() {
  // A function-local static runs its initialiser on the first call only, so later tests reuse the
  // files instead of encoding again.
  static const std::string made = [] {
    // Later checks depend on these numbers: one second at 48 kHz is 48000 samples, and 30 video
    // frames with a key frame distance of 10 give both key and delta packets.
    EXPECT_EQ(sh("sox -n -r 48000 -c 2 -b 16 src48.wav synth 1 sine 440 pinknoise gain -3 && "
                 "sox -n -r 16000 -c 1 -b 16 src16.wav synth 1 sine 300 gain -3 && "
                 "opusenc --quiet --title Tïtle --artist Ärtist src48.wav a.opus && "
                 "oggenc -Q -t Tïtle -a Ärtist src48.wav -o a.ogg && "
                 "flac -s -f --ogg -T TITLE=Tïtle src48.wav -o a.oga && "
                 "speexenc --quiet --title Tïtle src16.wav a.spx && "
                 "gst-launch-1.0 -q videotestsrc num-buffers=30 ! video/x-raw,width=64,height=48,framerate=25/1 ! "
                 "theoraenc keyframe-auto=false keyframe-force=10 keyframe-freq=10 ! oggmux ! filesink location=a.ogv"),
              0);
    return std::string("ok");
  }();
  return made;
}

// One buffer as printed by fakesink, reduced to the three values the comparison needs.
struct GstBuffer {
  int size;
  // Negative when oggdemux gives no end position; such buffers are left out of the timing check.
  int64_t offset_end;
  unsigned flags;  // 0x2000: delta unit
};

// oggdemux's data buffers (headers left out) with their end positions.
std::vector<GstBuffer> gst_packets(const std::string &file) {
  // fakesink prints one line per buffer, and sed cuts it down to size, end position and flags. A
  // line with "(120 bytes", "offset_end: 960" and "flags: 2000" becomes "120 960 2000".
  std::istringstream lines(out("gst-launch-1.0 -v filesrc location=" + file +
                               " ! oggdemux ! fakesink silent=false 2>&1 | grep -o 'chain.*' | grep -v header | sed -E "
                               "'s/.*\\(([0-9]+) bytes.*offset_end: (-?[0-9]+).*flags: ([0-9a-f]+).*/\\1 \\2 \\3/'"));
  std::vector<GstBuffer> v;
  // Only flags is printed in hexadecimal, so the loop changes base for the third field and back
  // again. Left in hex, a following size of 120 would be read as 288.
  GstBuffer b;
  while (lines >> b.size >> b.offset_end >> std::hex >> b.flags >> std::dec) v.push_back(b);
  return v;
}

struct OggCase {
  const char *file;
  AVCodecID codec;
  bool granule_ends;  // oggdemux reports each packet's granule end
  // Dropped from the front of the buffer list before comparing, since our demuxer does not return
  // headers as packets.
  int unflagged_headers;  // header buffers oggdemux does not mark as such
  bool titled;
};

class OggFiles : public testing::TestWithParam<OggCase> {};

// Checks the demuxer first, against oggdemux, and only then the muxer, by remuxing the same file
// and reading the copy back. The second half therefore rests on packets already known to agree.
TEST_P(OggFiles, PacketsAgreeWithGstreamerAndCopiesPassOgginfo) {
  audio_tools::require_tools({"sox", "opusenc", "oggenc", "flac", "speexenc", "gst-launch-1.0", "ogginfo"});
  ASSERT_EQ(sources(), "ok");
  const OggCase &c = GetParam();
  const Demuxed d = audio_tools::demux(c.file);
  ASSERT_EQ(d.ret, 0);
  EXPECT_EQ(d.format, "ogg");
  ASSERT_EQ(d.codecs.size(), 1u);
  EXPECT_EQ(d.codecs[0], c.codec);
  bool titled = false;
  // Tag names are compared without regard to case because encoders differ in how they write them,
  // while the value must match byte for byte, including its non-ASCII letter.
  for (const auto &kv : d.stream_tags[0])
    if (!strcasecmp(kv.first.c_str(), "title")) titled = kv.second == "Tïtle";
  EXPECT_EQ(titled, c.titled);

  std::vector<GstBuffer> gst = gst_packets(c.file);
  // Erasing more elements than the vector holds would be undefined, so the size is checked before
  // the headers go.
  ASSERT_GE(gst.size(), static_cast<size_t>(c.unflagged_headers));
  gst.erase(gst.begin(), gst.begin() + c.unflagged_headers);
  ASSERT_EQ(d.packets.size(), gst.size());
  for (size_t i = 0; i < gst.size(); i++) {
    EXPECT_EQ(static_cast<int>(d.packets[i].data.size()), gst[i].size) << i;
    // GStreamer marks the packets that depend on others, so a clear delta bit has to match our key
    // flag.
    EXPECT_EQ(d.packets[i].key, !(gst[i].flags & 0x2000)) << i;
    // The last packet is left out because the final granule position may cut it short. In Opus the
    // packet keeps its full duration and the cut is reported separately in skip_end.
    if (c.granule_ends && gst[i].offset_end >= 0 && i + 1 < gst.size()) {
      EXPECT_EQ(d.packets[i].pts + d.packets[i].duration, gst[i].offset_end) << i;
    }
  }

  // Keeping the full source name, as in copy_a.opus.ogg, gives each case its own file.
  const std::string copy = std::string("copy_") + c.file + ".ogg";
  ASSERT_EQ(audio_tools::remux(c.file, copy, "ogg"), 0);
  const std::string info = out("ogginfo " + copy + " 2>&1");
  // The search is case-sensitive, so both spellings of the word are looked for.
  EXPECT_EQ(info.find("WARNING"), std::string::npos) << info;
  EXPECT_EQ(info.find("ERROR"), std::string::npos) << info;
  EXPECT_EQ(info.find("Warning"), std::string::npos) << info;
  const Demuxed back = audio_tools::demux(copy);
  ASSERT_EQ(back.ret, 0);
  EXPECT_TRUE(back.packets == d.packets);
}

INSTANTIATE_TEST_SUITE_P(Encoders, OggFiles,
                         testing::Values(OggCase{"a.opus", CODEC_ID_OPUS, true, 0, true},
                                         OggCase{"a.ogg", CODEC_ID_VORBIS, true, 0, true},
                                         OggCase{"a.oga", CODEC_ID_FLAC, true, 0, true},
                                         OggCase{"a.spx", CODEC_ID_SPEEX, false, 2, true},
                                         OggCase{"a.ogv", CODEC_ID_THEORA, false, 0, false}),
                         [](const auto &info) {
                           std::string n = info.param.file;
                           // gtest accepts only letters, digits and underscores in a test name, so
                           // "a.opus" is reduced to "opus".
                           return n.substr(n.find('.') + 1);
                         });

// The pre-skip rides on the first packet; the last packet is trimmed to
// the final granule position, which ogginfo's length reflects.
TEST(OggDemuxer, OpusPreSkipAndEndTrimming) {
  audio_tools::require_tools({"sox", "opusenc"});
  ASSERT_EQ(sources(), "ok");
  const Demuxed d = audio_tools::demux("a.opus");
  ASSERT_EQ(d.ret, 0);
  ASSERT_FALSE(d.packets.empty());
  EXPECT_EQ(d.packets.front().skip_start, 312);  // opusenc's pre-skip
  const auto &last = d.packets.back();
  // The stream has to end at sample 48312, the pre-skip plus one second. With packets of 960
  // samples, for example, that would take 51 packets or 48960 samples, leaving 648 to trim.
  ASSERT_GT(last.skip_end, 0);
  // 1 s of input after the pre-skip.
  EXPECT_EQ(last.pts + last.duration - last.skip_end - 312, 48000);
  // Pre-skip and end trimming are both left out of the duration, which gives exactly 48000 samples
  // at 48 kHz.
  EXPECT_EQ(d.duration_us, 1000000);
}

TEST(OggDemuxer, MultiplexedAndChainedStreams) {
  audio_tools::require_tools({"sox", "oggenc", "flac", "gst-launch-1.0"});
  ASSERT_EQ(sources(), "ok");
  ASSERT_EQ(sh("gst-launch-1.0 -q oggmux name=m ! filesink location=mux.ogg filesrc location=a.ogg ! oggdemux ! "
               "vorbisparse ! m. filesrc location=a.oga ! oggdemux ! flacparse ! m."),
            0);
  const Demuxed vorbis = audio_tools::demux("a.ogg"), flac = audio_tools::demux("a.oga");
  const Demuxed mux = audio_tools::demux("mux.ogg");
  ASSERT_EQ(mux.ret, 0);
  ASSERT_EQ(mux.codecs.size(), 2u);
  for (size_t s = 0; s < 2; s++) {
    // The order of streams in the multiplexed file is not assumed; the codec decides which source
    // file to compare with.
    const Demuxed &src = mux.codecs[s] == CODEC_ID_VORBIS ? vorbis : flac;
    std::vector<audio_tools::Bytes> got, want;
    for (const auto &p : mux.packets)
      if (p.stream == static_cast<int>(s)) got.push_back(p.data);
    for (const auto &p : src.packets) want.push_back(p.data);
    EXPECT_EQ(got, want) << s;
  }

  // Two files one after the other: one stream whose times run on.
  ASSERT_EQ(sh("oggenc -Q -s 1234 src48.wav -o c1.ogg && oggenc -Q -s 5678 src48.wav -o c2.ogg && "
               "(cat c1.ogg c2.ogg > chained.ogg)"),
            0);
  // Both files hold the same audio under different serial numbers, 1234 and 5678, so the chain
  // must give the packets of the first file twice.
  const Demuxed one = audio_tools::demux("c1.ogg"), chained = audio_tools::demux("chained.ogg", -1, false);
  ASSERT_EQ(chained.ret, 0);
  ASSERT_EQ(chained.codecs.size(), 1u);
  ASSERT_EQ(chained.packets.size(), 2 * one.packets.size());
  // The second file's times start again at its own beginning and have to be shifted by this much:
  // if the first ends at 48000, a packet at 0 is expected at 48000.
  const int64_t end = one.packets.back().pts + one.packets.back().duration;
  for (size_t i = 0; i < one.packets.size(); i++) {
    const auto &second = chained.packets[one.packets.size() + i];
    EXPECT_TRUE(second.data == one.packets[i].data) << i;
    EXPECT_EQ(second.pts, one.packets[i].pts + end) << i;
  }
}

TEST(OggDemuxer, SeeksToThePacketHoldingTheTarget) {
  audio_tools::require_tools({"sox", "opusenc", "flac"});
  ASSERT_EQ(sources(), "ok");
  for (const char *file : {"a.opus", "a.oga"}) {
    const Demuxed all = audio_tools::demux(file);
    // Both targets lie well inside the 48000 samples, away from the start and the end.
    for (int64_t target : {int64_t{12000}, int64_t{30000}}) {
      const Demuxed d = audio_tools::demux(file, target);
      ASSERT_EQ(d.ret, 0);
      ASSERT_FALSE(d.packets.empty()) << file;
      const auto &first = d.packets.front();
      EXPECT_LE(first.pts, target) << file;
      // Together with the line above, this puts the target in the half-open range from pts to pts
      // plus duration, so landing one packet early fails too.
      EXPECT_GT(first.pts + first.duration, target) << file;
      // A plausible timestamp is not enough: the packet with the same pts in a full read must
      // carry the same bytes. If no such packet exists, found stays false.
      bool found = false;
      for (const auto &p : all.packets)
        if (p.pts == first.pts) found = p.data == first.data;
      EXPECT_TRUE(found) << file;
    }
  }
}

}  // namespace
