// "apad": padding lengths and packet sizes after the input ends, and the
// endless default.
#include <gtest/gtest.h>

#include "filter/graph/buffer_endpoints.h"
#include "support/convfilters_support.h"
#include "support/filter_test_support.h"
#include "util/channel_layout.h"
#include "util/samplefmt.h"

namespace {

// Returned by value for make_audio_frame; a failed lookup is reported here rather than in the test
// that uses the layout.
AVSpeakerLayout mono() {
  AVSpeakerLayout l{};
  EXPECT_EQ(speaker_layout_from_mask(&l, LAYOUT_MASK_MONO), 0);
  return l;
}

// Feeds input_samples in frames of 10000 at rate, closes, and returns the
// sizes of the frames that follow the input.
std::vector<int> padding(const char *args, int rate, int input_samples, TestChain &chain) {
  // With a time base of 1/rate a timestamp is a sample index, so pos can serve as the pts below
  // and input_samples as the closing time.
  const std::string source =
      "sample_fmt=s16:channel_layout=mono:sample_rate=" + std::to_string(rate) + ":time_base=1/" + std::to_string(rate);
  const std::string desc = std::string("apad") + (args ? std::string("=") + args : "");
  EXPECT_EQ(chain.build("abuffer", source.c_str(), desc.c_str(), "abuffersink"), 0);
  int frames_in = 0;
  // The last frame takes what is left: 30000 samples make three full frames, 5000 make a single
  // short one. frames_in ends as the number of frames pushed.
  for (int pos = 0; pos < input_samples; pos += 10000, frames_in++) {
    const int n = std::min(10000, input_samples - pos);
    EXPECT_EQ(chain.push(make_audio_frame(SAMPLEFMT_S16, mono(), rate, n, pos, 1)), 0);
  }
  EXPECT_EQ(chain.close(input_samples), 0);
  EXPECT_EQ(chain.pull(), 0);
  std::vector<int> sizes;
  // Relies on apad handing on each input frame as one output frame, so that index frames_in is the
  // first frame of padding.
  for (size_t i = static_cast<size_t>(frames_in); i < chain.out.size(); i++) sizes.push_back(chain.out[i]->sample_count);
  return sizes;
}

// The sizes follow from the missing samples cut into packets. pad_len=1000 gives 3 * 300 + 100.
// whole_len=48000 after 30000 samples leaves 18000, which is 4 * 4096 + 1616, and after 60000
// leaves nothing. pad_dur=0.5 at 44100 Hz is 22050 samples, and whole_dur=1 at 8000 Hz lacks 5000.
// A packet size of 0 yields no padding even though no length is given.
TEST(Apad, LimitedPadding) {
  struct Case {
    const char *args;
    int rate;
    int input;
    std::vector<int> sizes;
  } cases[] = {
      {"pad_len=1000:packet_size=300", 48000, 5000, {300, 300, 300, 100}},
      {"whole_len=48000", 48000, 30000, {4096, 4096, 4096, 4096, 1616}},
      {"whole_len=48000", 48000, 60000, {}},
      {"pad_dur=0.5:packet_size=22050", 44100, 100, {22050}},
      {"whole_dur=1:packet_size=100000", 8000, 3000, {5000}},
      {"packet_size=0", 8000, 3000, {}},
  };
  for (const Case &c : cases) {
    // Owned here and not in padding(), because the frames in chain.out are examined again after
    // the helper returns.
    TestChain chain;
    EXPECT_EQ(padding(c.args, c.rate, c.input, chain), c.sizes) << c.args;
    EXPECT_EQ(chain.last_status, AVERR_EOF) << c.args;
    // Silence continues the input's timeline.
    int64_t next = 0;
    for (const AVFrame *f : chain.out) {
      EXPECT_EQ(f->pts, next) << c.args;
      next += f->sample_count;
    }
  }
}

// Frames are fetched singly from the sink, which bounds how much of the endless output the test
// takes.
TEST(Apad, EndlessByDefault) {
  TestChain chain;
  ASSERT_EQ(chain.build("abuffer", "sample_fmt=s16:channel_layout=mono:sample_rate=8000:time_base=1/8000", "apad",
                        "abuffersink"),
            0);
  ASSERT_EQ(chain.push(make_audio_frame(SAMPLEFMT_S16, mono(), 8000, 1000, 0, 3)), 0);
  ASSERT_EQ(chain.close(1000), 0);
  // The padding must start where the 1000 input samples end; frame i of the loop then has the
  // timestamp 1000 + 4096 * i.
  int64_t next = 1000;
  AVFrame *f = frame_alloc();
  // The first frame out is the input itself, so it is dropped before the loop looks at padding.
  ASSERT_EQ(sink_get_frame(chain.sink, f), 0);
  frame_unref(f);
  for (int i = 0; i < 50; i++) {
    ASSERT_EQ(sink_get_frame(chain.sink, f), 0) << i;
    EXPECT_EQ(f->sample_count, 4096);
    EXPECT_EQ(f->pts, next);
    const auto *s = reinterpret_cast<const int16_t *>(f->plane_table[0]);
    EXPECT_EQ(s[0], 0);
    EXPECT_EQ(s[4095], 0);
    next += 4096;
    frame_unref(f);
  }
  frame_free(&f);
}

// The two options contradict each other, so creating the filter must fail; the graph still has to
// be freed.
TEST(Apad, BothLengthsRefused) {
  LogCapture log{LOG_TRACE};
  AVFilterGraph *graph = graph_alloc();
  EXPECT_EQ(add_filter(graph, "apad", "p", "pad_len=10:whole_len=10"), nullptr);
  EXPECT_TRUE(log.contains("Both whole and pad length are set, this is not possible\n"));
  graph_free(&graph);
}

}  // namespace
