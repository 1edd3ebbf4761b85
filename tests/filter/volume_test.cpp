// "volume": replay-gain side data in each mode, and the "volume" command
// changing the factor between frames.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "support/convfilters_support.h"
#include "support/filter_test_support.h"
#include "util/channel_layout.h"
#include "util/frame.h"

namespace {

// Runs eight fixed samples through the volume filter in fixed-point precision and compares them
// with the same arithmetic done here by scaled(). Replay gain reaches the filter as side data that
// frame_with_gain() attaches, and the table gives the factor each mode should derive from it. The
// last test keeps one chain alive over three frames and changes the factor by command between
// them.
const char kMonoS16[] = "sample_fmt=s16:sample_rate=8000:channel_layout=mono";
// Besides plain values there are the two int16 limits, 20000 to overflow when doubled, and 7 to
// show rounding.
const std::vector<int16_t> kSamples = {1000, -1000, 20000, -20000, 7, 0, 32767, -32768};

// The side data is four 32-bit words in the order track gain, track peak, album gain, album peak.
// If it can't be allocated the frame is returned without it.
AVFrame *frame_with_gain(int32_t track_gain, uint32_t track_peak, int32_t album_gain, uint32_t album_peak) {
  AVFrame *f = s16_frame(kSamples, LAYOUT_MONO, 8000, 0);
  if (!f) return nullptr;
  const int32_t words[4] = {track_gain, static_cast<int32_t>(track_peak), album_gain,
                            static_cast<int32_t>(album_peak)};
  AVFrameSideData *sd = frame_new_side_data(f, FRAME_DATA_REPLAYGAIN, sizeof words);
  if (sd) std::memcpy(sd->data, words, sizeof words);
  return f;
}

// The factor is in 1/256 steps, so 256 is unity. Adding 128 before the shift rounds to nearest: 7
// at factor 128 gives (896 + 128) >> 8 = 4. The product is 64 bits wide and clamped, so 20000 at
// factor 512 becomes 32767 and does not wrap.
std::vector<int16_t> scaled(int volume_i) {
  std::vector<int16_t> out;
  for (int16_t s : kSamples)
    out.push_back(static_cast<int16_t>(std::clamp<int64_t>((int64_t{s} * volume_i + 128) >> 8, -32768, 32767)));
  return out;
}

TEST(Volume, ReplayGainModes) {
  struct Case {
    const char *args;
    // Gains are in 1/100000 dB, so -600000 is -6 dB. INT32_MIN as the album gain means there is
    // none, and album mode then uses the track values.
    int32_t track_gain;
    // Peaks count 100000 as full scale. With 10 dB of gain the factor would be 3.162 * 256, about
    // 810, but a peak of 80000 limits it to 1 / 0.8 = 1.25, which is 320.
    uint32_t track_peak;
    int32_t album_gain;
    uint32_t album_peak;
    int volume_i;     // expected fixed-point factor
    bool keeps_data;  // side data still on the output frame
  } cases[] = {
      {"precision=fixed:volume=2", -600000, 50000, INT32_MIN, 0, 512, false},                  // drop
      {"precision=fixed:volume=2:replaygain=ignore", -600000, 50000, INT32_MIN, 0, 512, true},  // ignore
      {"precision=fixed:replaygain=track", -600000, 50000, -1200000, 50000, 128, false},       // 10^(-6/20)
      {"precision=fixed:replaygain=album", -600000, 50000, -1200000, 50000, 64, false},        // 10^(-12/20)
      {"precision=fixed:replaygain=album", -600000, 50000, INT32_MIN, 0, 128, false},          // falls back
      {"precision=fixed:replaygain=track", 1000000, 80000, INT32_MIN, 0, 320, false},          // clip guard
      {"precision=fixed:replaygain=track:replaygain_noclip=0", 1000000, 80000, INT32_MIN, 0, 810, false},
      {"precision=fixed:replaygain=track:replaygain_preamp=-6", 0, 0, INT32_MIN, 0, 128, false},
  };
  for (const Case &c : cases) {
    LogCapture log{LOG_TRACE};
    TestChain chain;
    const std::string desc = std::string("volume=") + c.args;
    ASSERT_EQ(chain.build("abuffer", kMonoS16, desc.c_str(), "abuffersink"), 0) << desc << log.text();
    ASSERT_EQ(chain.push(frame_with_gain(c.track_gain, c.track_peak, c.album_gain, c.album_peak)), 0);
    ASSERT_EQ(chain.pull(), 0);
    ASSERT_EQ(chain.out.size(), 1u) << desc;
    EXPECT_EQ(s16_samples(chain.out[0]), scaled(c.volume_i)) << desc;
    EXPECT_EQ(frame_get_side_data(chain.out[0], FRAME_DATA_REPLAYGAIN) != nullptr, c.keeps_data) << desc;
  }
}

TEST(Volume, CommandChangesTheFactorBetweenFrames) {
  LogCapture log{LOG_TRACE};
  TestChain chain;
  ASSERT_EQ(chain.build("abuffer", kMonoS16, "volume=precision=fixed:volume=1", "abuffersink"), 0) << log.text();
  ASSERT_EQ(chain.push(s16_frame(kSamples, LAYOUT_MONO, 8000, 0)), 0);
  ASSERT_EQ(chain.pull(), 0);
  char reply[64] = "";
  EXPECT_EQ(graph_send_command(chain.graph, "volume", "volume", "0.5", reply, sizeof reply, 0), 0);
  // A bad expression is refused and leaves the factor alone.
  EXPECT_LT(graph_send_command(chain.graph, "volume", "volume", "0.5*(", reply, sizeof reply, 0), 0);
  EXPECT_TRUE(log.contains("Error when parsing the expression '0.5*(' for volume\n", LOG_ERROR)) << log.text();
  // This frame comes after the refused expression, so its match with scaled(128) below proves that
  // 0.5 is still in force. The pts go up by 8, the number of samples in a frame.
  ASSERT_EQ(chain.push(s16_frame(kSamples, LAYOUT_MONO, 8000, 8)), 0);
  ASSERT_EQ(chain.pull(), 0);
  ASSERT_EQ(graph_send_command(chain.graph, "volume", "volume", "-12dB", reply, sizeof reply, 0), 0);
  ASSERT_EQ(chain.push(s16_frame(kSamples, LAYOUT_MONO, 8000, 16)), 0);
  ASSERT_EQ(chain.pull(), 0);
  ASSERT_EQ(chain.out.size(), 3u);
  EXPECT_EQ(s16_samples(chain.out[0]), kSamples);
  EXPECT_EQ(s16_samples(chain.out[1]), scaled(128));
  EXPECT_EQ(s16_samples(chain.out[2]), scaled(64));  // 10^(-12/20) * 256 rounds to 64
}

}  // namespace
