// "atrim": sample-exact cuts, compared with sox's "trim" on the same input.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "support/convfilters_support.h"
#include "support/filter_test_support.h"
#include "util/channel_layout.h"
#include "util/samplefmt.h"

namespace {

AVSpeakerLayout stereo() {
  AVSpeakerLayout l{};
  EXPECT_EQ(speaker_layout_from_mask(&l, LAYOUT_MASK_STEREO), 0);
  return l;
}

// Frame 0 covers samples 0 to 1023, so a start at 1000 leaves its last 24 samples, and the
// timestamp has to move forward to 1000 with them.
TEST(Atrim, StartSampleInsideTheFirstFrame) {
  TestChain chain;
  ASSERT_EQ(chain.build("abuffer", "sample_fmt=s16:sample_rate=48000:channel_layout=stereo:time_base=1/48000",
                        "atrim=start_sample=1000", "abuffersink"),
            0);
  std::vector<const uint8_t *> data;
  for (int i = 0; i < 4; i++) {
    AVFrame *f = make_audio_frame(SAMPLEFMT_S16, stereo(), 48000, 1024, i * 1024, static_cast<uint32_t>(i));
    // Taken before the push, since the frame is not touched afterwards. The pointers are only
    // compared later, never read through, to show that uncut frames keep their buffer.
    data.push_back(f->plane_table[0]);
    ASSERT_EQ(chain.push(f), 0);
  }
  ASSERT_EQ(chain.pull(), 0);
  ASSERT_EQ(chain.out.size(), 4u);
  EXPECT_EQ(chain.out[0]->sample_count, 24);
  EXPECT_EQ(chain.out[0]->pts, 1000);
  // Built with the same arguments as frame 0, so it has the same content. A stereo s16 sample
  // takes 4 bytes, which is why both the offset and the length are multiplied by 4.
  AVFrame *ref = make_audio_frame(SAMPLEFMT_S16, stereo(), 48000, 1024, 0, 0);
  EXPECT_EQ(std::memcmp(chain.out[0]->plane_table[0], ref->plane_table[0] + 1000 * 4, 24 * 4), 0);
  frame_free(&ref);
  // Every later frame lies wholly after the start and passes unchanged.
  for (int i = 1; i < 4; i++) {
    EXPECT_EQ(chain.out[i]->sample_count, 1024) << i;
    EXPECT_EQ(chain.out[i]->pts, i * 1024) << i;
    EXPECT_EQ(chain.out[i]->plane_table[0], data[i]) << i;
  }
}

// Samples 250 to 699 remain, 450 in total. The first frame out is the second half of the input
// frame at 200, hence 50 samples.
TEST(Atrim, LaterStartPointsAndTheEnd) {
  // A start given in time and one in samples: the earlier one holds.
  TestChain chain;
  ASSERT_EQ(chain.build("abuffer", "sample_fmt=s16:sample_rate=1000:channel_layout=stereo:time_base=1/1000",
                        "atrim=start_pts=250:start_sample=2600:end_sample=700", "abuffersink"),
            0);
  for (int i = 0; i < 10; i++)
    ASSERT_EQ(chain.push(make_audio_frame(SAMPLEFMT_S16, stereo(), 1000, 100, i * 100, 0)), 0);
  ASSERT_EQ(chain.pull(), 0);
  // The input is never closed in this test, so the end of stream must come from end_sample=700.
  EXPECT_EQ(chain.last_status, AVERR_EOF);
  int64_t total = 0;
  for (const AVFrame *f : chain.out) total += f->sample_count;
  EXPECT_EQ(chain.out.front()->pts, 250);
  EXPECT_EQ(chain.out.front()->sample_count, 50);
  EXPECT_EQ(total, 450);
}

// Reads headerless samples in the machine's byte order. A file that cannot be opened gives an
// empty vector, which the callers notice through their size checks.
std::vector<int16_t> read_raw(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> v(bytes.size() / 2);
  std::memcpy(v.data(), bytes.data(), v.size() * 2);
  return v;
}

// Runs the sox command to make two seconds of input with a different tone in each channel, then
// cuts the same file with both programs and compares every sample.
TEST(Atrim, MatchesSoxTrimSampleForSample) {
  const std::string input = temp_path("atrim_in.raw"), expected = temp_path("atrim_expected.raw");
  // Raw files carry no header, so sox needs this description in front of each file name, for the
  // input as well as the output.
  const std::string raw = "-t raw -r 8000 -c 2 -b 16 -e signed-integer ";
  ASSERT_TRUE(run_command("sox -n " + raw + input + " synth 2 sine 440 sine 660 2>/dev/null"));
  const std::vector<int16_t> samples = read_raw(input);
  // Two seconds at 8000 Hz are 16000 samples in each of two channels.
  ASSERT_EQ(samples.size(), 2u * 16000);
  struct Case {
    const char *atrim;
    const char *sox;
  } cases[] = {
      {"start=0.3:duration=0.45", "trim 0.3 0.45"},
      {"start=0.1237:end=1.5", "trim 0.1237 =1.5"},
      {"end=0.777", "trim 0 0.777"},
  };
  for (const Case &c : cases) {
    ASSERT_TRUE(run_command("sox " + raw + input + " " + raw + expected + " " + c.sox + " 2>/dev/null")) << c.sox;
    const std::vector<int16_t> want = read_raw(expected);
    TestChain chain;
    const std::string desc = std::string("atrim=") + c.atrim;
    ASSERT_EQ(chain.build("abuffer", "sample_fmt=s16:sample_rate=8000:channel_layout=stereo:time_base=1/8000",
                          desc.c_str(), "abuffersink"),
              0);
    // pos counts interleaved values: 2000 of them are 1000 stereo samples, and pos / 2 is the
    // timestamp. The 32000 values divide evenly, so part never reaches past the end.
    for (size_t pos = 0; pos < samples.size(); pos += 2 * 1000) {
      std::vector<int16_t> part(samples.begin() + static_cast<ptrdiff_t>(pos),
                                samples.begin() + static_cast<ptrdiff_t>(pos + 2000));
      ASSERT_EQ(chain.push(s16_frame(part, stereo(), 8000, static_cast<int64_t>(pos / 2))), 0);
    }
    ASSERT_EQ(chain.close(16000), 0);
    ASSERT_EQ(chain.pull(), 0);
    // The frames are joined before comparing, because the cut can shorten the first and last ones
    // and only the sequence of samples matters.
    std::vector<int16_t> got;
    for (const AVFrame *f : chain.out) {
      const std::vector<int16_t> s = s16_samples(f);
      got.insert(got.end(), s.begin(), s.end());
    }
    EXPECT_EQ(got.size(), want.size()) << c.atrim;
    EXPECT_TRUE(got == want) << c.atrim;
  }
  std::remove(input.c_str());
  std::remove(expected.c_str());
}

}  // namespace
