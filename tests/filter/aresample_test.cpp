// "aresample": rate conversion lengths and timestamps, end-of-stream flush,
// compensation and the automatic conversion between endpoints.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "filter/graph/internal.h"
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

// Counts samples per channel over all frames received, so the tests need not know how the output
// is split into frames.
int64_t total_samples(const TestChain &chain) {
  int64_t n = 0;
  for (const AVFrame *f : chain.out) n += f->sample_count;
  return n;
}

// The bare 48000 is the positional output rate. Twenty frames of 1024 samples go in, and the
// output is checked first before the input ends and then after the flush.
TEST(Aresample, RateConversionKeepsLengthAndTimestamps) {
  LogCapture log{LOG_TRACE};
  TestChain chain;
  ASSERT_EQ(chain.build("abuffer", "sample_fmt=s16:sample_rate=44100:channel_layout=stereo:time_base=1/44100",
                        "aresample=48000", "abuffersink"),
            0)
      << log.text();
  EXPECT_TRUE(log.contains("ch:2 chl:stereo fmt:s16 r:44100Hz -> ch:2 chl:stereo fmt:s16 r:48000Hz\n"));
  const AVSpeakerLayout l = stereo();
  constexpr int kFrames = 20, kSize = 1024;
  for (int i = 0; i < kFrames; i++) ASSERT_EQ(chain.push(make_audio_frame(SAMPLEFMT_S16, l, 44100, kSize, i * kSize, i)), 0);
  ASSERT_EQ(chain.pull(), 0);
  // Remembered so that frames produced by closing the input can be told from those produced while
  // it was running.
  const size_t before_close = chain.out.size();
  // One input frame corresponds to 1024 * 48000 / 44100 = 1114 output samples; the bound allows 33
  // more, 1147 in all.
  for (size_t i = 0; i < before_close; i++)
    EXPECT_LE(chain.out[i]->sample_count, kSize * 48000 / 44100 + 33) << i;
  ASSERT_EQ(chain.close(kFrames * kSize), 0);
  ASSERT_EQ(chain.pull(), 0);
  EXPECT_EQ(chain.last_status, AVERR_EOF);
  // The tail arrives in one frame once the input has ended.
  EXPECT_EQ(chain.out.size(), before_close + 1);
  // 20480 input samples become 22291 after integer division; the check below leaves two samples
  // for rounding.
  const int64_t expected = int64_t{kFrames} * kSize * 48000 / 44100;
  EXPECT_NEAR(static_cast<double>(total_samples(chain)), static_cast<double>(expected), 2.0);
  // Timestamps in 1/48000 follow the samples without gaps.
  EXPECT_EQ(chain.sink->input_edges[0]->time_base.denominator, 48000);
  int64_t next = chain.out[0]->pts;
  EXPECT_EQ(next, 0);
  for (const AVFrame *f : chain.out) {
    EXPECT_NEAR(static_cast<double>(f->pts), static_cast<double>(next), 1.0);
    // Continues from the frame's own timestamp rather than from a running sum, so the tolerance of
    // one tick applies to each joint between frames separately.
    next = f->pts + f->sample_count;
  }
}

// The rate stays at 8000 and just the sample format changes, so every output value can be
// predicted from its input.
TEST(Aresample, FormatConversionIsExactAtEqualRates) {
  TestChain chain;
  ASSERT_EQ(chain.build("abuffer", "sample_fmt=s16:sample_rate=8000:channel_layout=stereo", "aresample=osf=flt",
                        "abuffersink"),
            0);
  std::vector<int16_t> in;
  // An interleaved ramp from -16000 to 15920, within the int16_t range. The 400 values are 200
  // samples in each of two channels, hence the closing time of 200.
  for (int i = 0; i < 400; i++) in.push_back(static_cast<int16_t>(i * 80 - 16000));
  ASSERT_EQ(chain.push(s16_frame(in, stereo(), 8000, 0)), 0);
  ASSERT_EQ(chain.close(200), 0);
  ASSERT_EQ(chain.pull(), 0);
  ASSERT_EQ(total_samples(chain), 200);
  size_t k = 0;
  for (const AVFrame *f : chain.out) {
    ASSERT_EQ(f->format, SAMPLEFMT_FLT);
    const auto *s = reinterpret_cast<const float *>(f->plane_table[0]);
    // k runs on across frames while i restarts in each, so the comparison holds however the output
    // is divided. Full scale is 32768: -16000 becomes -0.48828125.
    for (int i = 0; i < f->sample_count * 2; i++, k++) EXPECT_FLOAT_EQ(s[i], in[k] / 32768.0f) << k;
  }
}

// The gap lasts 1600 / 8000 = 0.2 seconds, far above the min_hard_comp threshold of 0.01. The
// expected total is 800 + 1600 + 800 = 3200; without filling it would be 1600.
TEST(Aresample, AsyncFillsATimestampGapWithSilence) {
  TestChain chain;
  ASSERT_EQ(chain.build("abuffer", "sample_fmt=s16:sample_rate=8000:channel_layout=stereo:time_base=1/8000",
                        "aresample=async=1:min_hard_comp=0.01", "abuffersink"),
            0);
  const AVSpeakerLayout l = stereo();
  ASSERT_EQ(chain.push(make_audio_frame(SAMPLEFMT_S16, l, 8000, 800, 0, 1)), 0);
  // 1600 samples missing between the frames.
  ASSERT_EQ(chain.push(make_audio_frame(SAMPLEFMT_S16, l, 8000, 800, 2400, 2)), 0);
  ASSERT_EQ(chain.close(3200), 0);
  ASSERT_EQ(chain.pull(), 0);
  EXPECT_EQ(total_samples(chain), 3200);
}

// Passed to chain.build to restrict the sink. Format, rate and layout all differ from what the
// source offers, so the graph cannot connect the two without a conversion.
void fltp_48k_mono(AVFilterInstance *sink) {
  sink_sample_formats(sink, {SAMPLEFMT_FLTP});
  sink_sample_rates(sink, {48000});
  sink_layouts(sink, "mono");
}

// The description contains only anull, so the converter looked up by its generated name must have
// been inserted by negotiation.
TEST(Aresample, NegotiationConvertsBetweenEndpoints) {
  LogCapture log{LOG_TRACE};
  TestChain chain;
  ASSERT_EQ(chain.build("abuffer", "sample_fmt=s16:sample_rate=44100:channel_layout=stereo", "anull",
                        "abuffersink", fltp_48k_mono),
            0)
      << log.text();
  const AVFilterInstance *convert = graph_get_instance(chain.graph, "auto_aresample_0");
  ASSERT_NE(convert, nullptr);
  EXPECT_STREQ(convert->definition->name, "aresample");
  // Each channel is mixed in at -3 dB; a constant signal keeps that level
  // through the rate change.
  std::vector<int16_t> in(2 * 4410, 8192);
  // 4410 samples per channel are a tenth of a second, which is 4800 samples at 48000 Hz.
  ASSERT_EQ(chain.push(s16_frame(in, stereo(), 44100, 0)), 0);
  ASSERT_EQ(chain.close(4410), 0);
  ASSERT_EQ(chain.pull(), 0);
  ASSERT_FALSE(chain.out.empty());
  EXPECT_NEAR(static_cast<double>(total_samples(chain)), 4800.0, 2.0);
  const AVFrame *f = chain.out[0];
  EXPECT_EQ(f->format, SAMPLEFMT_FLTP);
  EXPECT_EQ(f->sample_rate, 48000);
  EXPECT_EQ(f->layout.count, 1);
  // Makes sure that the sample taken from the middle lies at least 500 samples from either end of
  // the frame, away from the resampler's start and end effects.
  ASSERT_GT(f->sample_count, 1000);
  const float mid = reinterpret_cast<const float *>(f->plane_table[0])[f->sample_count / 2];
  // 8192 / 32768 is 0.25 in each channel. Two channels at a gain of 1 / sqrt(2) add up to 0.25 *
  // sqrt(2), about 0.354.
  EXPECT_NEAR(mid, 0.25 * std::sqrt(2.0), 0.005);
}

// The first string mixes the positional rate with named resampler options. The second shows that
// an unknown name is still refused and not silently ignored.
TEST(Aresample, ResamplerOptionsAreReachable) {
  LogCapture log{LOG_TRACE};
  AVFilterGraph *graph = graph_alloc();
  EXPECT_NE(add_filter(graph, "aresample", "a", "44100:filter_size=32:osf=s32"), nullptr) << log.text();
  EXPECT_EQ(add_filter(graph, "aresample", "b", "no_such_option=1"), nullptr);
  graph_free(&graph);
}

}  // namespace
