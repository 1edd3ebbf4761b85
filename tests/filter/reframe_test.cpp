// Audio re-framing on edges: frames of other sizes gathered and split with
// their timestamps, in packed and planar layouts, and the short last frame.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "filter/graph/buffer_endpoints.h"
#include "filter/filter.h"
#include "support/filter_test_support.h"
#include "util/frame.h"
#include "util/samplefmt.h"

namespace {

// Links a source straight to a sink, so a single edge does all the queuing, splitting and
// gathering under test. push() queues generated frames and keeps a second reference to each, and
// check() compares what comes out, byte by byte and per channel, with the same stretch of
// everything sent. Timestamps start at 0 in units of one sample, so a position in the stream is
// also its timestamp. Some tests consume from the edge directly, others through the sink, and each
// runs once per sample format.
class Reframe : public ::testing::TestWithParam<AVSampleFmt> {
 protected:
  void SetUp() override {
    graph = graph_alloc();
    std::string args = std::string("sample_rate=48000:channel_layout=stereo:sample_fmt=") +
                       sample_fmt_name(GetParam()) + ":time_base=1/48000";
    src = add_filter(graph, "abuffer", "src", args.c_str());
    sink = add_filter(graph, "abuffersink", "sink", nullptr);
    ASSERT_TRUE(src && sink);
    ASSERT_EQ(edge_link(src, 0, sink, 0), 0);
    ASSERT_EQ(graph_config(graph, nullptr), 0);
    // The edge belongs to the graph, so this pointer is valid only until the next TearDown.
    edge = sink->input_edges[0];
  }
  void TearDown() override {
    for (AVFrame *f : sent) frame_free(&f);
    graph_free(&graph);
  }
  // Queues a frame and keeps a reference to its samples for comparison.
  void push(int samples) {
    // The seed depends on the frame's index, so samples taken from the wrong frame are very
    // unlikely to match.
    AVFrame *frame = make_audio_frame(GetParam(), LAYOUT_STEREO, 48000, samples, next_pts,
                                      static_cast<uint32_t>(sent.size() * 17 + 3));
    next_pts += samples;
    // Cloned before the source gets the frame, which may take over its contents.
    sent.push_back(frame_clone(frame));
    ASSERT_EQ(source_add_frame(src, frame), 0);
    frame_free(&frame);
  }
  // Sample s of channel c of everything sent, as bytes.
  std::vector<uint8_t> expected(int64_t first, int count, int channel) const {
    const int bps = sample_fmt_bytes(GetParam());
    const bool planar = sample_fmt_is_planar(GetParam());
    std::vector<uint8_t> out;
    int64_t pos = 0;
    for (const AVFrame *f : sent) {
      // pos counts samples across all sent frames. With two frames of 1000, first 1024 and count
      // 976, it skips the first frame and 24 samples of the second.
      for (int i = 0; i < f->sample_count; i++, pos++) {
        if (pos < first || pos >= first + count) continue;
        // Planar data has one plane per channel; packed stereo alternates in plane 0. For packed
        // 16-bit data, sample 3 of channel 1 starts at byte (3*2+1)*2 = 14.
        const uint8_t *p = planar ? f->plane_table[channel] + i * bps : f->plane_table[0] + (i * 2 + channel) * bps;
        out.insert(out.end(), p, p + bps);
      }
    }
    return out;
  }
  std::vector<uint8_t> got(const AVFrame *f, int channel) const {
    const int bps = sample_fmt_bytes(GetParam());
    const bool planar = sample_fmt_is_planar(GetParam());
    std::vector<uint8_t> out;
    for (int i = 0; i < f->sample_count; i++) {
      const uint8_t *p = planar ? f->plane_table[channel] + i * bps : f->plane_table[0] + (i * 2 + channel) * bps;
      out.insert(out.end(), p, p + bps);
    }
    return out;
  }
  // Comparing the timestamp with first works because pushes are contiguous from 0.
  void check(const AVFrame *f, int64_t first) const {
    EXPECT_EQ(f->pts, first);
    for (int c = 0; c < 2; c++) EXPECT_EQ(got(f, c), expected(first, f->sample_count, c)) << "channel " << c;
  }

  AVFilterGraph *graph = nullptr;
  AVFilterInstance *src = nullptr, *sink = nullptr;
  AVFilterEdge *edge = nullptr;
  std::vector<AVFrame *> sent;
  int64_t next_pts = 0;
};

// The first 1024 samples are the whole first frame plus 24 from the second, which must stay queued
// with its start moved from 1000 to 1024.
TEST_P(Reframe, SplitsAcrossFramesAndCarriesTheRemainder) {
  push(1000);
  push(1000);
  AVFrame *f = nullptr;
  ASSERT_EQ(inlink_consume_samples(edge, 1024, 1024, &f), 1);
  ASSERT_EQ(f->sample_count, 1024);
  check(f, 0);
  frame_free(&f);
  // 976 samples remain in the second frame, which moved on by 24 samples.
  EXPECT_EQ(inlink_queued_samples(edge), 976u);
  ASSERT_EQ(inlink_queued_frames(edge), 1u);
  EXPECT_EQ(inlink_peek_frame(edge, 0)->pts, 1024);
  EXPECT_EQ(inlink_peek_frame(edge, 0)->sample_count, 976);
  EXPECT_EQ(inlink_consume_samples(edge, 1024, 1024, &f), 0);  // not enough yet
  EXPECT_EQ(f, nullptr);
  // Taking a whole frame after a partial one returns the rest.
  ASSERT_EQ(inlink_consume_frame(edge, &f), 1);
  EXPECT_EQ(f->sample_count, 976);
  check(f, 1024);
  frame_free(&f);
  // Counts what has left the edge: one gathered frame of 1024 and the remaining 976.
  EXPECT_EQ(edge->frames_out, 2);
  EXPECT_EQ(edge->samples_out, 2000);
}

// Whole frames are gathered while they fit under max, and one is split only if the total would
// otherwise miss min. Three frames of 300 give 600 for 500..800, as a third would make 900. For
// 700..800, 600 is too few, so 200 samples of the third are taken to reach 800.
TEST_P(Reframe, GatheringTable) {
  struct Case {
    std::vector<int> frames;
    unsigned min, max;
    std::vector<int> out;  // sizes returned before running dry
  } cases[] = {
      {{500}, 100, 1000, {500}},
      {{300, 300, 300}, 500, 800, {600}},
      {{300, 300, 300}, 700, 800, {800}},
      {{100, 100, 100, 100}, 250, 250, {250}},
      {{1000, 1000, 1000}, 512, 512, {512, 512, 512, 512, 512}},
  };
  for (const Case &c : cases) {
    TearDown();
    // TearDown has freed these frames but left their pointers in the vector, so without this the
    // next TearDown would free them twice.
    sent.clear();
    next_pts = 0;
    SetUp();
    for (int n : c.frames) push(n);
    std::vector<int> sizes;
    int64_t first = 0;
    AVFrame *f = nullptr;
    // Ends once fewer than min samples are queued, for example 440 after five frames of 512 from
    // 3000.
    while (inlink_consume_samples(edge, c.min, c.max, &f) == 1) {
      sizes.push_back(f->sample_count);
      check(f, first);
      first += f->sample_count;
      frame_free(&f);
    }
    EXPECT_EQ(sizes, c.out) << c.frames.size() << " frames, " << c.min << ".." << c.max;
  }
}

TEST_P(Reframe, WholeFrameInRangeIsHandedOnAsIs) {
  push(700);
  // Read before consuming; the same address afterwards proves that the samples were not copied.
  const uint8_t *data = inlink_peek_frame(edge, 0)->plane_table[0];
  AVFrame *f = nullptr;
  ASSERT_EQ(inlink_consume_samples(edge, 600, 800, &f), 1);
  EXPECT_EQ(f->plane_table[0], data);
  frame_free(&f);
}

// 3000 samples give two full frames and 3000 - 2048 = 952 at the end. The short frame is released
// because the source was closed, and EOF follows it.
TEST_P(Reframe, SinkFrameSizeGivesFixedFramesAndAShortLastOne) {
  sink_set_frame_size(sink, 1024);
  for (int i = 0; i < 3; i++) push(1000);
  ASSERT_EQ(source_close(src, next_pts, 0), 0);
  AVFrame *out = frame_alloc();
  std::vector<int> sizes;
  int64_t first = 0;
  int ret;
  while ((ret = sink_get_frame(sink, out)) == 0) {
    sizes.push_back(out->sample_count);
    check(out, first);
    first += out->sample_count;
    frame_unref(out);
  }
  EXPECT_EQ(ret, AVERR_EOF);
  EXPECT_EQ(sizes, (std::vector<int>{1024, 1024, 952}));
  frame_free(&out);
}

// 600 samples give 256 twice and leave 88. A short count is returned only after the source is
// closed; before that the sink asks to try again.
TEST_P(Reframe, SinkGetSamplesAsksForExactCounts) {
  for (int i = 0; i < 2; i++) push(300);
  AVFrame *out = frame_alloc();
  ASSERT_EQ(sink_get_samples(sink, out, 256), 0);
  EXPECT_EQ(out->sample_count, 256);
  check(out, 0);
  frame_unref(out);
  ASSERT_EQ(sink_get_samples(sink, out, 256), 0);
  check(out, 256);
  frame_unref(out);
  EXPECT_EQ(sink_get_samples(sink, out, 256), AVERR_AGAIN);  // 88 left, more may come
  ASSERT_EQ(source_close(src, next_pts, 0), 0);
  ASSERT_EQ(sink_get_samples(sink, out, 256), 0);
  EXPECT_EQ(out->sample_count, 88);
  check(out, 512);
  frame_free(&out);
}

// Covers packed and planar data with samples of two, four and eight bytes, and names each run
// after its format.
INSTANTIATE_TEST_SUITE_P(Layouts, Reframe,
                         ::testing::Values(SAMPLEFMT_S16, SAMPLEFMT_S16P, SAMPLEFMT_FLTP, SAMPLEFMT_DBL),
                         [](const auto &info) { return std::string(sample_fmt_name(info.param)); });

}  // namespace
