// The buffer sources and sinks: initialisation checks, frame checks, the
// request counter, peeking, frame sizes for audio and the format options.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "filter/graph/buffer_endpoints.h"
#include "filter/filter.h"
#include "support/filter_test_support.h"
#include "util/frame.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

// Builds small filter graphs and checks what the buffer sources accept, what the sinks hand out
// and which log lines appear. The tests follow one order: add the instances, link them, configure
// the graph, then push frames into the source and pull them from the sink. Options and parameters
// that must be there at initialisation are set between the allocation of an instance and
// instance_init_str. Graph and Frame free what they hold at the end of scope, so a failed ASSERT,
// which returns early, does not leak them; the tests do not free instances themselves.
struct Graph {
  AVFilterGraph *g = graph_alloc();
  Graph() = default;
  Graph(const Graph &) = delete;
  ~Graph() { graph_free(&g); }
  operator AVFilterGraph *() const { return g; }
};

// Converts to an AVFrame pointer for the sink calls. Before a filled one is reused for the next
// pull, frame_unref drops the old data. Copying is deleted because two copies would free the same
// frame.
struct Frame {
  AVFrame *f = frame_alloc();
  Frame() = default;
  Frame(const Frame &) = delete;
  ~Frame() { frame_free(&f); }
  AVFrame *operator->() const { return f; }
  operator AVFrame *() const { return f; }
};

TEST(BufferSource, VideoInitialisation) {
  LogCapture log{LOG_TRACE};
  Graph graph;
  EXPECT_NE(add_filter(graph, "buffer", "a", "video_size=320x240:pix_fmt=0:time_base=1/25"), nullptr);
  EXPECT_TRUE(log.contains("w:320 h:240 pixfmt:yuv420p tb:1/25 fr:0/1 sar:0/1\n", LOG_VERBOSE));
  // Each string leaves out one required value: the time base, the height, the pixel format, in
  // that order.
  for (const char *args : {"video_size=320x240:pix_fmt=0", "width=320:pix_fmt=0:time_base=1/25",
                           "video_size=320x240:time_base=1/25"}) {
    log.clear();
    EXPECT_EQ(add_filter(graph, "buffer", "b", args), nullptr) << args;
    EXPECT_TRUE(log.contains("Invalid parameters provided.\n")) << args;
  }
  // Positional form: width, height, pixel format, sample aspect, time base, frame rate, as the log
  // line below confirms.
  AVFilterInstance *c = add_filter(graph, "buffer", "c", "320:240:rgb24:4/3:1/30:30");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(log.contains("w:320 h:240 pixfmt:rgb24 tb:1/30 fr:30/1 sar:4/3\n"));
}

TEST(BufferSource, AudioInitialisation) {
  LogCapture log{LOG_TRACE};
  Graph graph;
  EXPECT_EQ(add_filter(graph, "abuffer", "a", "sample_fmt=s16:channels=2:channel_layout=5.1"), nullptr);
  EXPECT_TRUE(log.contains("Mismatching channel count 2 and layout '5.1' (6 channels)\n"));
  EXPECT_EQ(add_filter(graph, "abuffer", "b", "channels=2"), nullptr);
  EXPECT_TRUE(log.contains("Sample format was not set or was invalid\n"));
  EXPECT_EQ(add_filter(graph, "abuffer", "c", "sample_fmt=s16"), nullptr);
  EXPECT_TRUE(log.contains("Neither number of channels nor channel layout specified\n"));
  EXPECT_EQ(add_filter(graph, "abuffer", "d", "sample_fmt=s16:channel_layout=garbage"), nullptr);
  EXPECT_TRUE(log.contains("Invalid channel layout garbage.\n"));
  log.clear();
  // A bare count gives a layout without speaker positions, and with no time base given it follows
  // the rate, 1/48000.
  AVFilterInstance *e = add_filter(graph, "abuffer", "e", "sample_fmt=s16:channels=2:sample_rate=48000");
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(log.contains("tb:1/48000 samplefmt:s16 samplerate:48000 chlayout:2 channels\n")) << log.text();
  AVFilterInstance *f = add_filter(graph, "abuffer", "f", "sample_fmt=fltp:channel_layout=stereo+LFE:sample_rate=8000");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(log.contains("Channel layout 'stereo+LFE' uses a deprecated syntax.\n"));
  // Connected to a sink, the source's lists settle the edge.
  AVFilterInstance *sink = add_filter(graph, "abuffersink", "sink", nullptr);
  ASSERT_EQ(edge_link(f, 0, sink, 0), 0);
  // An unordered layout needs a sink that accepts bare channel counts.
  ASSERT_NE(add_filter(graph, "abuffersink", "sink2", "all_channel_counts=1"), nullptr);
  ASSERT_EQ(edge_link(e, 0, graph_get_instance(graph, "sink2"), 0), 0);
  // One call settles both chains. For f, stereo plus LFE makes the 3 channels expected below.
  ASSERT_EQ(graph_config(graph, nullptr), 0) << log.text();
  EXPECT_EQ(sink_get_format(sink), SAMPLEFMT_FLTP);
  EXPECT_EQ(sink_get_sample_rate(sink), 8000);
  EXPECT_EQ(sink_get_channels(sink), 3);
  EXPECT_EQ(sink_get_channel_mask(sink), LAYOUT_MASK_2POINT1);
  EXPECT_EQ(sink_get_time_base(sink).denominator, 8000);
  EXPECT_EQ(sink_get_type(sink), MEDIA_KIND_AUDIO);
}

class VideoPair : public ::testing::Test {
 protected:
  void SetUp() override {
    src = add_filter(graph, "buffer", "src", "video_size=1920x1080:pix_fmt=yuv420p:time_base=1/25:frame_rate=25");
    sink = add_filter(graph, "buffersink", "sink", nullptr);
    ASSERT_TRUE(src && sink);
    ASSERT_EQ(edge_link(src, 0, sink, 0), 0);
    ASSERT_EQ(graph_config(graph, nullptr), 0);
  }
  // Builds a fresh frame, offers it to the source and returns the source's answer, so a test can
  // also check a refusal. Without SOURCE_KEEP_REF an accepted frame's data moves into the source;
  // frame_free then releases the frame itself, and after a refusal its data too.
  int push(int w, int h, int64_t pts, size_t crop_bottom = 0, int flags = 0) {
    AVFrame *frame = make_video_frame(w, h, PIXFMT_YUV420P, pts, 1);
    frame->crop_bottom = crop_bottom;
    int ret = source_add_frame_flags(src, frame, flags);
    frame_free(&frame);
    return ret;
  }
  // Members are destroyed in reverse order, so the log capture is still in place while the graph
  // is torn down.
  LogCapture log{LOG_TRACE};
  Graph graph;
  AVFilterInstance *src = nullptr, *sink = nullptr;
};

TEST_F(VideoPair, AccessorsAndCroppedFrames) {
  EXPECT_EQ(sink_get_width(sink), 1920);
  EXPECT_EQ(sink_get_height(sink), 1080);
  EXPECT_EQ(sink_get_format(sink), PIXFMT_YUV420P);
  EXPECT_EQ(sink_get_frame_rate(sink).numerator, 25);
  EXPECT_EQ(sink_get_sample_aspect(sink).numerator, 0);
  EXPECT_EQ(sink_get_type(sink), MEDIA_KIND_VIDEO);
  log.clear();
  // 1088 rows less 8 cropped are the 1080 the source was set up with, so no change is reported.
  // The sink still hands out the full 1088 rows.
  ASSERT_EQ(push(1920, 1088, 0, 8), 0);
  EXPECT_FALSE(log.contains("filter context"));
  ASSERT_EQ(push(1280, 720, 1), 0);  // the sink takes changed frames
  // pts 1 in units of 1/25 second gives 0.04.
  EXPECT_TRUE(log.contains("filter context - w: 1920 h: 1080 fmt: 0, incoming frame - w: 1280 h: 720 fmt: 0 "
                           "pts_time: 0.04\n"));
  EXPECT_TRUE(log.contains("Changing video frame properties on the fly is not supported by all filters.\n"));
  Frame out;
  ASSERT_EQ(sink_get_frame(sink, out), 0);
  EXPECT_EQ(out->height, 1088);
  frame_unref(out);
  ASSERT_EQ(sink_get_frame(sink, out), 0);
  EXPECT_EQ(out->width, 1280);
}

TEST_F(VideoPair, RequestsCountUntilAFrameArrivesAndCloseEnds) {
  Frame out;
  EXPECT_EQ(source_failed_requests(src), 0u);
  // The pull finds no frame, asks the source and gets nothing; that is the one failure counted.
  EXPECT_EQ(sink_get_frame(sink, out), AVERR_AGAIN);
  EXPECT_EQ(source_failed_requests(src), 1u);
  // The source stays marked as blocked: it is not asked again in vain.
  EXPECT_EQ(sink_get_frame(sink, out), AVERR_AGAIN);
  EXPECT_EQ(sink_get_frame_flags(sink, out, SINK_NO_REQUEST), AVERR_AGAIN);
  EXPECT_EQ(source_failed_requests(src), 1u);
  ASSERT_EQ(push(1920, 1080, 0), 0);
  ASSERT_EQ(sink_get_frame(sink, out), 0);
  frame_unref(out);
  EXPECT_EQ(sink_get_frame(sink, out), AVERR_AGAIN);
  // The push before this brought the count back to 0 and the empty pull raised it to 1 again;
  // without the reset it would be 2.
  EXPECT_EQ(source_failed_requests(src), 1u);
  ASSERT_EQ(push(1920, 1080, 0), 0);
  EXPECT_EQ(source_failed_requests(src), 0u);
  // Closed with one frame still waiting. The next push is refused with AVERR_INVAL, the waiting
  // frame still comes out, and only then does the sink report AVERR_EOF.
  ASSERT_EQ(source_close(src, 5, 0), 0);
  EXPECT_EQ(push(1920, 1080, 1), AVERR_INVAL);
  ASSERT_EQ(sink_get_frame(sink, out), 0);
  frame_unref(out);
  EXPECT_EQ(sink_get_frame(sink, out), AVERR_EOF);
  EXPECT_EQ(sink_get_frame_flags(sink, out, SINK_NO_REQUEST), AVERR_EOF);
  EXPECT_EQ(src->output_ports[0].request_frame(src->output_edges[0]), AVERR_EOF);
}

TEST_F(VideoPair, PeekKeepsTheFrameUntilItIsTaken) {
  ASSERT_EQ(push(1920, 1080, 3), 0);
  ASSERT_EQ(push(1920, 1080, 4), 0);
  Frame a, b, c;
  ASSERT_EQ(sink_get_frame_flags(sink, a, SINK_PEEK), 0);
  ASSERT_EQ(sink_get_frame_flags(sink, b, SINK_PEEK), 0);
  EXPECT_EQ(a->pts, 3);
  EXPECT_EQ(b->pts, 3);
  // Equal plane pointers show that both peeks refer to the same picture data, not to copies.
  EXPECT_EQ(a->planes[0], b->planes[0]);
  // With no frame to fill, a peek only tells whether one is waiting.
  EXPECT_EQ(sink_get_frame_flags(sink, nullptr, SINK_PEEK), 0);
  ASSERT_EQ(sink_get_frame(sink, c), 0);
  EXPECT_EQ(c->pts, 3);
  frame_unref(c);
  ASSERT_EQ(sink_get_frame(sink, c), 0);
  EXPECT_EQ(c->pts, 4);
}

TEST(BufferSink, PushRunsTheGraphAndTheQueueWarningGrowsTenfold) {
  LogCapture log{LOG_TRACE};
  Graph graph;
  AVFilterInstance *src = add_filter(graph, "buffer", "src", "video_size=8x8:pix_fmt=gray:time_base=1/5");
  AVFilterInstance *sink = add_filter(graph, "buffersink", "sink", nullptr);
  ASSERT_EQ(edge_link(src, 0, sink, 0), 0);
  ASSERT_EQ(graph_config(graph, nullptr), 0);
  AVFrame *frame = make_video_frame(8, 8, PIXFMT_GRAY, 0, 1);
  // One frame serves for all pushes: SOURCE_KEEP_REF leaves it with the test, so only pts changes.
  // SOURCE_PUSH runs the graph at once, so frames pile up in the sink although nothing pulls them.
  auto push = [&](int64_t pts) {
    frame->pts = pts;
    return source_add_frame_flags(src, frame, SOURCE_PUSH | SOURCE_KEEP_REF);
  };
  for (int i = 0; i < 99; i++) ASSERT_EQ(push(i), 0);
  EXPECT_EQ(log.count("buffers queued in"), 0);
  ASSERT_EQ(push(99), 0);
  EXPECT_EQ(log.count("100 buffers queued in sink, something may be wrong.\n"), 1);
  // 899 more frames bring the queue to 999 without a second message: after the warning at 100 the
  // next one is due at 1000.
  for (int i = 100; i < 999; i++) ASSERT_EQ(push(i), 0);
  EXPECT_EQ(log.count("buffers queued in"), 1);
  ASSERT_EQ(push(999), 0);
  EXPECT_EQ(log.count("1000 buffers queued in sink, something may be wrong.\n"), 1);
  frame_free(&frame);
}

TEST(BufferSource, KeepRefLeavesTheCallersFrame) {
  Graph graph;
  AVFilterInstance *src = add_filter(graph, "buffer", "src", "video_size=8x8:pix_fmt=gray:time_base=1/5");
  AVFilterInstance *sink = add_filter(graph, "buffersink", "sink", nullptr);
  ASSERT_EQ(edge_link(src, 0, sink, 0), 0);
  ASSERT_EQ(graph_config(graph, nullptr), 0);
  AVFrame *frame = make_video_frame(8, 8, PIXFMT_GRAY, 0, 1);
  frame->packet_duration = 3;
  // The first call leaves the buffers with the caller, so the same frame can be added again; the
  // plain call then takes them.
  ASSERT_EQ(source_add_frame_flags(src, frame, SOURCE_KEEP_REF), 0);
  EXPECT_NE(frame->buffers[0], nullptr);
  ASSERT_EQ(source_add_frame(src, frame), 0);
  EXPECT_EQ(frame->buffers[0], nullptr);  // moved
  Frame out;
  ASSERT_EQ(sink_get_frame(sink, out), 0);
  // The test sets only packet_duration, yet the value arrives in duration.
  EXPECT_EQ(out->duration, 3);
  frame_free(&frame);
}

TEST(BufferSource, ParamsSetBeforeInitialisation) {
  Graph graph;
  // Allocated but not initialised, because the parameters must be in place when instance_init_str
  // runs with no arguments; they replace the option string that would give size, format and time
  // base.
  AVFilterInstance *src = graph_alloc_instance(graph, filter_find("buffer"), "src");
  SourceParams *params = source_params_alloc();
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(params->format, -1);
  params->format = PIXFMT_RGB24;
  params->width = 10;
  params->height = 6;
  params->time_base = AVFraction{1, 50};
  params->sample_aspect = AVFraction{2, 1};
  ASSERT_EQ(source_params_set(src, params), 0);
  // Freed before initialisation, so the source must not depend on this struct after
  // source_params_set returns.
  mem_free(params);
  ASSERT_EQ(instance_init_str(src, nullptr), 0);
  AVFilterInstance *sink = add_filter(graph, "buffersink", "sink", nullptr);
  ASSERT_EQ(edge_link(src, 0, sink, 0), 0);
  ASSERT_EQ(graph_config(graph, nullptr), 0);
  EXPECT_EQ(sink_get_width(sink), 10);
  EXPECT_EQ(sink_get_format(sink), PIXFMT_RGB24);
  EXPECT_EQ(sink_get_sample_aspect(sink).numerator, 2);
  EXPECT_EQ(sink_get_time_base(sink).denominator, 50);
}

TEST(BufferSink, PixelFormatOptionRestrictsAndIsChecked) {
  LogCapture log{LOG_TRACE};
  {
    Graph graph;
    AVFilterInstance *src = add_filter(graph, "buffer", "src", "video_size=8x8:pix_fmt=gray:time_base=1/5");
    AVFilterInstance *sink = graph_alloc_instance(graph, filter_find("buffersink"), "sink");
    const int32_t bad[] = {PIXFMT_GRAY, 0};
    // 6 bytes are one and a half 32-bit entries. Setting the option and initialising both succeed;
    // the bad size makes the later graph_config fail.
    ASSERT_EQ(option_set_binary(sink, "pix_fmts", reinterpret_cast<const uint8_t *>(bad), 6, SEARCH_CHILDREN), 0);
    ASSERT_EQ(instance_init_str(sink, nullptr), 0);
    ASSERT_EQ(edge_link(src, 0, sink, 0), 0);
    EXPECT_EQ(graph_config(graph, nullptr), AVERR_INVAL);
    EXPECT_TRUE(log.contains("Invalid size for pix_fmts: 6, should be multiple of 4\n"));
  }
  {
    Graph graph;
    AVFilterInstance *src = add_filter(graph, "buffer", "src", "video_size=8x8:pix_fmt=gray:time_base=1/5");
    AVFilterInstance *sink = graph_alloc_instance(graph, filter_find("buffersink"), "sink");
    const int32_t only[] = {PIXFMT_GRAY};
    ASSERT_EQ(option_set_binary(sink, "pix_fmts", reinterpret_cast<const uint8_t *>(only), 4, SEARCH_CHILDREN), 0);
    ASSERT_EQ(instance_init_str(sink, nullptr), 0);
    ASSERT_EQ(edge_link(src, 0, sink, 0), 0);
    EXPECT_EQ(graph_config(graph, nullptr), 0);
  }
}

// Sets both lists as raw bytes between allocation and initialisation: 4 bytes per count, 8 per
// mask. It uses EXPECT because ASSERT cannot be used in a function that returns a value. The
// instance belongs to the graph.
AVFilterInstance *audio_sink(AVFilterGraph *graph, const std::vector<int32_t> &counts,
                             const std::vector<uint64_t> &masks) {
  AVFilterInstance *sink = graph_alloc_instance(graph, filter_find("abuffersink"), "sink");
  EXPECT_EQ(option_set_binary(sink, "channel_counts", reinterpret_cast<const uint8_t *>(counts.data()),
                              static_cast<int>(counts.size() * 4), SEARCH_CHILDREN),
            0);
  EXPECT_EQ(option_set_binary(sink, "channel_layouts", reinterpret_cast<const uint8_t *>(masks.data()),
                              static_cast<int>(masks.size() * 8), SEARCH_CHILDREN),
            0);
  EXPECT_EQ(instance_init_str(sink, nullptr), 0);
  return sink;
}

TEST(BufferSink, RedundantMasksGiveWayToChannelCounts) {
  struct Case {
    const char *layout;
    bool accepted;
  } cases[] = {{"5.1", true}, {"stereo", true}, {"FL+FR", true}, {"mono", false}};
  for (const Case &c : cases) {
    LogCapture log{LOG_TRACE};
    Graph graph;
    std::string args = std::string("sample_fmt=s16:sample_rate=8000:channel_layout=") + c.layout;
    AVFilterInstance *src = add_filter(graph, "abuffer", "src", args.c_str());
    // Count 2 already covers stereo, mask 0x3, so that mask is dropped from the list. 5.1 still
    // passes by its mask, stereo and FL+FR pass by count, and mono matches neither.
    AVFilterInstance *sink = audio_sink(graph, {2}, {LAYOUT_MASK_STEREO, LAYOUT_MASK_5POINT1});
    ASSERT_EQ(edge_link(src, 0, sink, 0), 0);
    const int ret = graph_config(graph, nullptr);
    // A refused layout needs a conversion (which fails while none is built).
    const bool converted = ret < 0 || graph_get_instance(graph, "auto_aresample_0");
    EXPECT_EQ(!converted, c.accepted) << c.layout;
    EXPECT_TRUE(log.contains("Removing channel layout 0x3, redundant with 2 channels\n"));
  }
}

TEST(BufferSink, LayoutTextAndAllCounts) {
  LogCapture log{LOG_TRACE};
  Graph graph;
  AVFilterInstance *src = add_filter(graph, "abuffer", "src", "sample_fmt=s16:sample_rate=8000:channels=3");
  AVFilterInstance *sink = add_filter(graph, "abuffersink", "sink", "all_channel_counts=1");
  ASSERT_TRUE(src && sink);
  ASSERT_EQ(edge_link(src, 0, sink, 0), 0);
  ASSERT_EQ(graph_config(graph, nullptr), 0) << log.text();
  EXPECT_EQ(sink_get_channels(sink), 3);
  AVSpeakerLayout layout{};
  ASSERT_EQ(sink_get_layout(sink, &layout), 0);
  EXPECT_EQ(layout.order, AV_CHANNEL_ORDER_UNSPEC);
  speaker_layout_release(&layout);

  Graph g2;
  AVFilterInstance *s2 = add_filter(g2, "abuffer", "src", "sample_fmt=s16:sample_rate=8000:channel_layout=5.1");
  AVFilterInstance *k2 = add_filter(g2, "abuffersink", "sink", "ch_layouts=stereo|5.1");
  ASSERT_EQ(edge_link(s2, 0, k2, 0), 0);
  ASSERT_EQ(graph_config(g2, nullptr), 0);
  EXPECT_EQ(sink_get_channel_mask(k2), LAYOUT_MASK_5POINT1);

  Graph g3;
  AVFilterInstance *s3 = add_filter(g3, "abuffer", "src", "sample_fmt=s16:sample_rate=8000:channel_layout=5.1");
  AVFilterInstance *k3 = add_filter(g3, "abuffersink", "sink", "ch_layouts=stereo|nonsense");
  ASSERT_EQ(edge_link(s3, 0, k3, 0), 0);
  // The unknown name does not stop add_filter or the link; it fails the configuration, although
  // the list also holds a valid name.
  EXPECT_LT(graph_config(g3, nullptr), 0);
  EXPECT_TRUE(log.contains("Error parsing channel layout: nonsense.\n"));
}

TEST(BufferSink, VideoAllocatorServesUpstreamFilters) {
  Graph graph;
  AVFilterInstance *src = add_filter(graph, "buffer", "src", "video_size=8x4:pix_fmt=gray:time_base=1/5");
  AVFilterInstance *flip = add_filter(graph, "hflip", "flip", nullptr);
  AVFilterInstance *sink = add_filter(graph, "buffersink", "sink", nullptr);
  ASSERT_EQ(edge_link(src, 0, flip, 0), 0);
  ASSERT_EQ(edge_link(flip, 0, sink, 0), 0);
  ASSERT_EQ(graph_config(graph, nullptr), 0);
  // Static, so that the allocator lambda can reach calls without a capture. calls is set to 0
  // below so that a repeated run of the test starts afresh.
  static int calls;
  static int one = 1;
  calls = 0;
  // hflip needs a buffer for its output, and the sink at the end of that edge supplies it through
  // this callback.
  ASSERT_EQ(sink_set_video_allocator(
                sink,
                [](AVFilterInstance *, void *opaque, int w, int h) -> AVFrame * {
                  calls += *static_cast<int *>(opaque);
                  AVFrame *f = frame_alloc();
                  f->width = w;
                  f->height = h;
                  f->format = PIXFMT_GRAY;
                  if (frame_get_buffer(f, 0) < 0) frame_free(&f);
                  return f;
                },
                &one),
            0);
  AVFrame *in = make_video_frame(8, 4, PIXFMT_GRAY, 0, 2);
  ASSERT_EQ(source_add_frame(src, in), 0);
  frame_free(&in);
  Frame out;
  ASSERT_EQ(sink_get_frame(sink, out), 0);
  // Each call adds the value behind opaque, which is 1, so a total of 1 shows a single call and
  // that the pointer came through.
  EXPECT_EQ(calls, 1);
}

}  // namespace
