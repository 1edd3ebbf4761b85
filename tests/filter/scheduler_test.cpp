// The graph core: scheduling order, status propagation, the sink-driven
// loop, commands, the timeline and the frame checks on edges.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "filter/graph/buffer_endpoints.h"
#include "filter/filter.h"
#include "filter/graph/formats.h"
#include "filter/graph/internal.h"
#include "support/filter_test_support.h"
#include "util/buffer.h"
#include "util/frame.h"

namespace {

// Exercises the graph core through its public and internal calls, with built-in filters beside
// small hand-made ones that show one behaviour each. GraphPtr and FramePtr release what they hold
// at the end of a scope, and Chain builds a straight graph to push into at one end and pull from
// at the other. The hand-made filters report through global lists that outlive a test, so a test
// empties the list it is going to check. Several tests rest on the time base of 1/10 in
// kVideoArgs, where a pts of 10 means one second.
struct GraphPtr {
  AVFilterGraph *g = graph_alloc();
  GraphPtr() = default;
  GraphPtr(const GraphPtr &) = delete;
  ~GraphPtr() { graph_free(&g); }
  AVFilterGraph *operator->() const { return g; }
  operator AVFilterGraph *() const { return g; }
};

// One frame shell that can be filled again and again: sink_get_frame fills it, frame_unref empties
// it for the next fetch, and the destructor frees it.
struct FramePtr {
  AVFrame *f = frame_alloc();
  FramePtr() = default;
  FramePtr(const FramePtr &) = delete;
  ~FramePtr() { frame_free(&f); }
  AVFrame *operator->() const { return f; }
  operator AVFrame *() const { return f; }
};

constexpr const char *kVideoArgs = "video_size=64x48:pix_fmt=yuv420p:time_base=1/10";

// Sends one generated frame and always drops the local one afterwards. That holds on refusal too,
// since a refused frame stays with the caller.
int push(AVFilterInstance *src, int64_t pts, uint32_t seed = 1, int w = 64, int h = 48) {
  AVFrame *frame = make_video_frame(w, h, PIXFMT_YUV420P, pts, seed);
  int ret = source_add_frame(src, frame);
  frame_free(&frame);
  return ret;
}

// ---- Test filters ----

std::vector<std::string> g_calls;

// Only notes its name and returns. It never marks itself ready again, so each entry in g_calls
// stands for one scheduler step.
int record_activate(AVFilterInstance *instance) {
  g_calls.push_back(instance->instance_name);
  return 0;
}

// Has no ports, so nothing in the graph can wake it; a test sets its readiness by hand.
const AVFilter kRecorder = {
    .name = "recorder",
    .description = "",
    .formats_mode = FORMATS_PASSTHROUGH,
    .activate = record_activate,
};

// A request-style sink collecting (instance, pts) of every frame.
std::vector<std::pair<std::string, int64_t>> g_collected;

// Runs as the port's frame callback and owns the frame it is given, so it must free it.
int collect_frame(AVFilterEdge *edge, AVFrame *frame) {
  g_collected.emplace_back(edge->destination->instance_name, frame->pts);
  frame_free(&frame);
  return 0;
}

const AVFilterPort kCollectIn[] = {{"in", MEDIA_KIND_VIDEO, 0, {nullptr}, collect_frame, nullptr, nullptr}};
const AVFilter kCollector = {
    .name = "collector",
    .description = "",
    .inputs = kCollectIn,
    .input_count = 1,
    .formats_mode = FORMATS_PASSTHROUGH,
};

// A source producing the frames of a schedule, one per request.
struct GenState {
  // The first count entries are valid, up to eight.
  int64_t pts[8];
  int count;
  // Index of the next entry to send. When it reaches count the schedule is spent and requests
  // answer end of stream.
  int next;
};
// Sends a single frame for each request, so the order of requests can be read from the order of
// frames. The frame is handed over with the call.
int gen_request(AVFilterEdge *edge) {
  auto *st = static_cast<GenState *>(edge->source->priv);
  if (st->next >= st->count) return AVERR_EOF;
  return edge_filter_frame(edge, make_video_frame(64, 48, PIXFMT_YUV420P, st->pts[st->next++], 1));
}
// A source has no input to copy from, so it states its size and time base itself.
int gen_config(AVFilterEdge *edge) {
  edge->width = 64;
  edge->height = 48;
  edge->time_base = AVFraction{1, 10};
  return 0;
}
const AVFilterPort kGenOut[] = {{"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, gen_request, gen_config}};
const AVFilter kGen = {
    .name = "gen",
    .description = "",
    .outputs = kGenOut,
    .output_count = 1,
    .formats_mode = FORMATS_SINGLE_PIXFMT,
    .formats = {.pixel_format = PIXFMT_YUV420P},
    .private_size = sizeof(GenState),
};

// Answers every request with "nothing yet" and never asks its input.
int stubborn_request(AVFilterEdge *) { return 0; }
const AVFilterPort kVideoIn[] = {{"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr}};
const AVFilterPort kStubbornOut[] = {{"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, stubborn_request, nullptr}};
// Has no activate callback, so a request on its output ends in stubborn_request, which claims
// success without delivering a frame or passing the request on.
const AVFilter kStubborn = {
    .name = "stubborn",
    .description = "",
    .inputs = kVideoIn,
    .outputs = kStubbornOut,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_PASSTHROUGH,
};

// A source without status of its own: its request answers end of stream.
int eof_request(AVFilterEdge *) { return AVERR_EOF; }
int eof_config(AVFilterEdge *edge) {
  edge->width = 16;
  edge->height = 16;
  return 0;
}
const AVFilterPort kEofOut[] = {{"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, eof_request, eof_config}};
// The list ends with PIXFMT_NONE. With gray as its single entry, the format on the edge is known
// in advance.
const AVPixFmt kGrayOnly[] = {PIXFMT_GRAY, PIXFMT_NONE};
const AVFilter kEofSource = {
    .name = "eofsrc",
    .description = "",
    .outputs = kEofOut,
    .output_count = 1,
    .formats_mode = FORMATS_PIXFMT_LIST,
    .formats = {.pixel_formats = kGrayOnly},
};

// Pass-through that accepts commands, except fast ones.
std::vector<std::string> g_commands;
// Refuses fast commands with AVERR_NOSYS but records the attempt, so a test can see both passes of
// a COMMAND_ONE send.
int cmd_process(AVFilterInstance *instance, const char *command, const char *, char *, int, int flags) {
  if (flags & COMMAND_FAST) {
    g_commands.push_back(std::string(instance->instance_name) + ":fast:" + command);
    return AVERR_NOSYS;
  }
  g_commands.push_back(std::string(instance->instance_name) + ":" + command);
  return 0;
}
const AVFilterPort kVideoOut[] = {{"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr}};
const AVFilter kCommandable = {
    .name = "commandable",
    .description = "",
    .inputs = kVideoIn,
    .outputs = kVideoOut,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_PASSTHROUGH,
    .internal_flags = FILTER_ACCEPTS_FRAME_CHANGES,
    .process_command = cmd_process,
};

// Two inputs, so it must configure its output itself.
int two_config(AVFilterEdge *edge) {
  // Follows input 0 alone; the size of input 1 plays no part.
  edge->width = edge->source->input_edges[0]->width;
  edge->height = edge->source->input_edges[0]->height;
  return 0;
}
const AVFilterPort kTwoIn[] = {{"a", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr},
                               {"b", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr}};
const AVFilterPort kTwoOut[] = {{"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, two_config}};
const AVFilter kTwoInputs = {
    .name = "twoin",
    .description = "",
    .inputs = kTwoIn,
    .outputs = kTwoOut,
    .input_count = 2,
    .output_count = 1,
    .formats_mode = FORMATS_PASSTHROUGH,
};

// buffer -> [middle filters...] -> buffersink, configured.
struct Chain {
  // Owns the instances below, which are plain pointers into it and become invalid with the chain.
  GraphPtr graph;
  AVFilterInstance *src = nullptr;
  AVFilterInstance *sink = nullptr;
  // In the order of the constructor's list, so middle[0] is the instance named "f0".
  std::vector<AVFilterInstance *> middle;

  Chain(const Chain &) = delete;
  Chain &operator=(const Chain &) = delete;
  // Links each filter to the one before it, starting at the source. It uses EXPECT because ASSERT
  // returns from the function, which a constructor does not allow.
  explicit Chain(std::initializer_list<std::pair<const char *, const char *>> filters,
                 const char *src_args = kVideoArgs, bool configure = true) {
    src = add_filter(graph, "buffer", "src", src_args);
    AVFilterInstance *prev = src;
    int i = 0;
    for (const auto &[name, args] : filters) {
      // The position gives the name, f0, f1 and so on, by which tests address commands.
      std::string inst = std::string("f") + std::to_string(i++);
      AVFilterInstance *f = add_filter(graph, name, inst.c_str(), args);
      EXPECT_NE(f, nullptr) << name;
      EXPECT_EQ(edge_link(prev, 0, f, 0), 0);
      middle.push_back(f);
      prev = f;
    }
    sink = add_filter(graph, "buffersink", "sink", nullptr);
    // With an empty list prev is still the source, so source and sink are linked directly.
    EXPECT_EQ(edge_link(prev, 0, sink, 0), 0);
    if (configure) {
      EXPECT_EQ(graph_config(graph, nullptr), 0);
    }
  }
};

TEST(Scheduler, HighestReadyRunsFirstAndTiesGoToTheEarliest) {
  GraphPtr graph;
  AVFilterInstance *a = graph_alloc_instance(graph, &kRecorder, "a");
  AVFilterInstance *b = graph_alloc_instance(graph, &kRecorder, "b");
  AVFilterInstance *c = graph_alloc_instance(graph, &kRecorder, "c");
  ASSERT_TRUE(a && b && c);
  g_calls.clear();
  EXPECT_EQ(graph_run_once(graph), AVERR_AGAIN);
  // Marked in the order c, b, a so that the result cannot come from the order of marking. a and b
  // tie at 300 and a wins by its earlier place in the graph; the later 200 for a changes nothing.
  instance_set_ready(c, 100);
  instance_set_ready(b, 300);
  instance_set_ready(a, 300);
  instance_set_ready(a, 200);  // never lowers
  for (int i = 0; i < 3; i++) EXPECT_EQ(graph_run_once(graph), 0);
  // A run uses up the readiness, so after three steps nothing is left to do.
  EXPECT_EQ(graph_run_once(graph), AVERR_AGAIN);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Scheduler, StatusWaitsBehindQueuedFrames) {
  Chain chain({});
  AVFilterEdge *edge = chain.sink->input_edges[0];
  ASSERT_EQ(push(chain.src, 0), 0);
  ASSERT_EQ(push(chain.src, 1), 0);
  ASSERT_EQ(source_close(chain.src, 7, 0), 0);
  // The input side of the status is set at once, although two frames are still queued. The output
  // side follows only when the queue is empty.
  EXPECT_EQ(edge->status_in, AVERR_EOF);
  EXPECT_EQ(edge_request_frame(edge), 0);  // frames first
  AVFrame *f = nullptr;
  ASSERT_EQ(inlink_consume_frame(edge, &f), 1);
  frame_free(&f);
  EXPECT_EQ(edge_request_frame(edge), 0);
  ASSERT_EQ(inlink_consume_frame(edge, &f), 1);
  frame_free(&f);
  // With both frames taken, the same request now delivers the end and moves it to status_out.
  EXPECT_EQ(edge_request_frame(edge), AVERR_EOF);
  EXPECT_EQ(edge->status_out, AVERR_EOF);
  // The edge's clock takes the closing time 7, not the 1 of the last frame.
  EXPECT_EQ(edge->current_pts, 7);
}

TEST(Scheduler, EndOfStreamTravelsThroughAChainWithItsTime) {
  LogCapture log{LOG_TRACE};
  Chain chain({{"null", nullptr}, {"null", nullptr}, {"hflip", nullptr}});
  for (int i = 0; i < 3; i++) ASSERT_EQ(push(chain.src, i * 2), 0);
  // A closing time far from the last pts of 4 shows that it is carried along, not worked out from
  // the frames.
  ASSERT_EQ(source_close(chain.src, 1234, 0), 0);
  FramePtr out;
  std::vector<int64_t> pts;
  int ret;
  // The output frame has to be emptied in each round before it is filled again.
  while ((ret = sink_get_frame(chain.sink, out)) == 0) {
    pts.push_back(out->pts);
    frame_unref(out);
  }
  EXPECT_EQ(ret, AVERR_EOF);
  EXPECT_EQ(pts, (std::vector<int64_t>{0, 2, 4}));
  // The end time is taken from the inputs already at their end.
  for (AVFilterInstance *f : chain.middle) EXPECT_EQ(f->output_edges[0]->status_in_pts, 1234);
  EXPECT_FALSE(log.contains("EOF timestamp not reliable"));
  // Asking again keeps answering the end.
  EXPECT_EQ(sink_get_frame(chain.sink, out), AVERR_EOF);
  // Even without a request the answer is the end and not "try again", because the sink's edge
  // already holds it.
  EXPECT_EQ(sink_get_frame_flags(chain.sink, out, SINK_NO_REQUEST), AVERR_EOF);
}

TEST(Scheduler, SourceRequestAnsweringEofSetsTheEdgeStatus) {
  LogCapture log{LOG_TRACE};
  GraphPtr graph;
  AVFilterInstance *src = add_filter(graph, &kEofSource, "eofsrc", nullptr);
  AVFilterInstance *sink = add_filter(graph, "buffersink", "sink", nullptr);
  ASSERT_TRUE(src && sink);
  ASSERT_EQ(edge_link(src, 0, sink, 0), 0);
  ASSERT_EQ(graph_config(graph, nullptr), 0);
  AVFilterEdge *edge = sink->input_edges[0];
  EXPECT_EQ(edge->format, PIXFMT_GRAY);
  // The callback's AVERR_EOF becomes a status on the edge, so the request itself counts as
  // handled.
  EXPECT_EQ(edge_request_to_source(edge), 0);  // the end is reported as 0
  EXPECT_EQ(edge->status_in, AVERR_EOF);
  // The callback gives no time with its end, so the time stays unset and the log warns about it.
  EXPECT_EQ(edge->status_in_pts, AV_TS_UNSET);
  EXPECT_TRUE(log.contains("EOF timestamp not reliable\n"));
  FramePtr out;
  EXPECT_EQ(sink_get_frame(sink, out), AVERR_EOF);
}

TEST(Scheduler, SplitFeedsEveryBranchWithReferencesAndEndsThemAll) {
  GraphPtr graph;
  AVFilterInstance *src = add_filter(graph, "buffer", "src", kVideoArgs);
  // The argument is the number of outputs, whose ports are numbered from 0.
  AVFilterInstance *split = add_filter(graph, "split", "split", "3");
  ASSERT_TRUE(src && split);
  ASSERT_EQ(split->output_count, 3u);
  EXPECT_STREQ(split->output_ports[0].name, "output0");
  EXPECT_STREQ(split->output_ports[2].name, "output2");
  ASSERT_EQ(edge_link(src, 0, split, 0), 0);
  AVFilterInstance *sinks[3];
  for (int i = 0; i < 3; i++) {
    sinks[i] = add_filter(graph, "buffersink", ("sink" + std::to_string(i)).c_str(), nullptr);
    ASSERT_EQ(edge_link(split, i, sinks[i], 0), 0);
  }
  ASSERT_EQ(graph_config(graph, nullptr), 0);
  for (int i = 0; i < 2; i++) ASSERT_EQ(push(src, i), 0);
  ASSERT_EQ(source_close(src, 2, 0), 0);
  FramePtr out[3];
  // Each round takes one frame from every sink before going on, so frame n of all three branches
  // can be compared side by side.
  for (int n = 0; n < 2; n++) {
    for (int i = 0; i < 3; i++) {
      ASSERT_EQ(sink_get_frame(sinks[i], out[i]), 0);
      EXPECT_EQ(out[i]->pts, n);
    }
    // Equal plane pointers show that the branches share one picture and that none was copied.
    EXPECT_EQ(out[0]->planes[0], out[1]->planes[0]);  // the same buffers
    EXPECT_EQ(out[0]->planes[0], out[2]->planes[0]);
    for (auto &o : out) frame_unref(o);
  }
  // The closed source has to end every branch, not just the one that asks first.
  for (int i = 0; i < 3; i++) EXPECT_EQ(sink_get_frame(sinks[i], out[i]), AVERR_EOF);
}

TEST(Scheduler, ClosingOneSplitBranchEndsTheOthers) {
  GraphPtr graph;
  AVFilterInstance *src = add_filter(graph, "buffer", "src", kVideoArgs);
  AVFilterInstance *split = add_filter(graph, "split", "split", nullptr);
  AVFilterInstance *a = add_filter(graph, "buffersink", "a", nullptr);
  AVFilterInstance *b = add_filter(graph, "buffersink", "b", nullptr);
  ASSERT_EQ(edge_link(src, 0, split, 0), 0);
  ASSERT_EQ(edge_link(split, 0, a, 0), 0);
  ASSERT_EQ(edge_link(split, 1, b, 0), 0);
  ASSERT_EQ(graph_config(graph, nullptr), 0);
  // Ends one branch from the reading side. The source is never closed and no frame is pushed, so
  // any end seen below must stem from this call.
  inlink_set_status(a->input_edges[0], AVERR_EOF);
  FramePtr out;
  EXPECT_EQ(sink_get_frame(b, out), AVERR_EOF);
  // The end also travelled back up through split to the source's edge.
  EXPECT_EQ(src->output_edges[0]->status_out, AVERR_EOF);
}

TEST(Scheduler, OldestSinkIsServedFirst) {
  LogCapture log{LOG_TRACE};
  GraphPtr graph;
  AVFilterInstance *sa = add_filter(graph, &kGen, "sa", nullptr);
  AVFilterInstance *sb = add_filter(graph, &kGen, "sb", nullptr);
  AVFilterInstance *a = add_filter(graph, &kCollector, "A", nullptr);
  AVFilterInstance *b = add_filter(graph, &kCollector, "B", nullptr);
  ASSERT_TRUE(sa && sb && a && b);
  ASSERT_EQ(edge_link(sa, 0, a, 0), 0);
  ASSERT_EQ(edge_link(sb, 0, b, 0), 0);
  // The schedules are written into the private data after configuration and before the first
  // request.
  ASSERT_EQ(graph_config(graph, nullptr), 0);
  *static_cast<GenState *>(sa->priv) = GenState{{5, 100}, 2, 0};
  *static_cast<GenState *>(sb->priv) = GenState{{0, 10, 20}, 3, 0};
  g_collected.clear();
  for (int i = 0; i < 5; i++) ASSERT_EQ(graph_request_oldest(graph), 0);
  // Each sink is served once to get a first time, A with 5 and B with 0. From then on the smaller
  // last time goes next: B (0) gets 10, A (5) gets 100, B (10) gets 20.
  const std::vector<std::pair<std::string, int64_t>> expected = {{"A", 5}, {"B", 0}, {"B", 10}, {"A", 100}, {"B", 20}};
  EXPECT_EQ(g_collected, expected);
  int ret = 0;
  // The two sources run out at different moments, so it may take several requests until the whole
  // graph reports its end. The limit of 10 keeps a failure from looping forever.
  for (int i = 0; i < 10 && ret != AVERR_EOF; i++) ret = graph_request_oldest(graph);
  EXPECT_EQ(ret, AVERR_EOF);
}

TEST(Scheduler, ForwardingAnEndThatNeverReachesTheInputFails) {
  LogCapture log{LOG_TRACE};
  GraphPtr graph;
  AVFilterInstance *src = add_filter(graph, "buffer", "src", kVideoArgs);
  AVFilterInstance *mid = add_filter(graph, &kStubborn, "stubborn", nullptr);
  AVFilterInstance *sink = add_filter(graph, "buffersink", "sink", nullptr);
  ASSERT_EQ(edge_link(src, 0, mid, 0), 0);
  ASSERT_EQ(edge_link(mid, 0, sink, 0), 0);
  ASSERT_EQ(graph_config(graph, nullptr), 0);
  FramePtr out;
  // While the source is open, a request that yields nothing is no error, and the sink just answers
  // "try again".
  EXPECT_EQ(sink_get_frame(sink, out), AVERR_AGAIN);
  ASSERT_EQ(source_close(src, 0, 0), 0);
  // After the close, waiting cannot help any more: stubborn neither fetches the end from its input
  // nor passes it on. The sink gets an error instead of looping, and the log names the instance.
  EXPECT_EQ(sink_get_frame(sink, out), AVERR_BUG);
  EXPECT_TRUE(log.contains("stubborn"));
}

TEST(Scheduler, VideoFramesMustMatchTheirEdge) {
  LogCapture log{LOG_TRACE};
  {
    Chain chain({{"hflip", nullptr}});
    // The edge was configured as 64x48, and hflip depends on that size. The refusal already
    // reaches the caller of push.
    EXPECT_EQ(push(chain.src, 0, 1, 32, 24), AVERR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Changing video frame properties on the fly is not supported by all filters.\n"));
    // A refused frame must not spoil the edge; one of the right size still passes.
    EXPECT_EQ(push(chain.src, 1), 0);
  }
  {
    // "null" and the sink never size their work from the edge.
    Chain chain({{"null", nullptr}});
    ASSERT_EQ(push(chain.src, 0, 1, 32, 24), 0);
    FramePtr out;
    ASSERT_EQ(sink_get_frame(chain.sink, out), 0);
    EXPECT_EQ(out->width, 32);
  }
}

TEST(Scheduler, AudioFramesWithOtherParametersAreRefusedByTheEdge) {
  LogCapture log{LOG_TRACE};
  GraphPtr graph;
  AVFilterInstance *src = add_filter(graph, "abuffer", "src", "sample_rate=48000:sample_fmt=s16:channel_layout=stereo");
  AVFilterInstance *sink = add_filter(graph, "abuffersink", "sink", nullptr);
  ASSERT_EQ(edge_link(src, 0, sink, 0), 0);
  ASSERT_EQ(graph_config(graph, nullptr), 0);
  AVFrame *frame = make_audio_frame(SAMPLEFMT_S16, LAYOUT_STEREO, 44100, 100, 0, 1);
  // The source compares the frame with its own parameters first. Only the rate differs, 44100
  // against 48000, and the log line shows both sets in full.
  EXPECT_EQ(source_add_frame(src, frame), AVERR_INVAL);
  EXPECT_TRUE(log.contains("Changing audio frame properties on the fly is not supported.\n"));
  EXPECT_TRUE(log.contains("filter context - fmt: s16 r: 48000 layout: 3 ch: 2, incoming frame - fmt: s16 r: 44100 "
                           "layout: 3 ch: 2 pts_time: 0\n"));
  EXPECT_NE(frame->sample_count, 0);  // left with the caller
  // Without the source's check the same frame reaches the edge, which refuses the new rate itself,
  // with another code and message.
  EXPECT_EQ(source_add_frame_flags(src, frame, SOURCE_NO_CHECK_FORMAT), AVERR_PATCHWELCOME);
  EXPECT_TRUE(log.contains("Sample rate change is not supported\n"));
  frame_free(&frame);
}

TEST(Scheduler, TimelineBypassesADisabledGenericFilter) {
  Chain chain({{"hflip", "enable='between(t,1,2)'"}});
  // At 1/10 a tick, pts 5 is 0.5 s and lies outside the enabled span, while pts 15 is 1.5 s and
  // lies inside. Both frames use seed 3.
  AVFrame *in05 = make_video_frame(64, 48, PIXFMT_YUV420P, 5, 3);
  AVFrame *in15 = make_video_frame(64, 48, PIXFMT_YUV420P, 15, 3);
  const uint32_t original = video_checksum(in05);
  // source_write_frame leaves the test its own reference, which is why both inputs can still be
  // read below and are freed at the end.
  ASSERT_EQ(source_write_frame(chain.src, in05), 0);
  ASSERT_EQ(source_write_frame(chain.src, in15), 0);
  FramePtr out;
  ASSERT_EQ(sink_get_frame(chain.sink, out), 0);
  EXPECT_EQ(video_checksum(out), original);
  EXPECT_EQ(out->planes[0], in05->planes[0]);  // passed on, not copied
  frame_unref(out);
  ASSERT_EQ(sink_get_frame(chain.sink, out), 0);
  EXPECT_NE(video_checksum(out), original);
  // Where the filter is active the row is mirrored: column 0 comes from column 63 of the 64.
  EXPECT_EQ(plane_byte(out, 0, 0, 0), plane_byte(in15, 0, 63, 0));
  frame_free(&in05);
  frame_free(&in15);
}

TEST(Scheduler, TimelineNeedsSupportAndAValidExpression) {
  LogCapture log{LOG_TRACE};
  GraphPtr graph;
  // An unsupported "enable" makes the whole creation fail; it is not just ignored.
  EXPECT_EQ(add_filter(graph, "null", "n", "enable=1"), nullptr);
  EXPECT_TRUE(log.contains("Timeline ('enable' option) not supported with filter 'null'\n"));
  AVFilterInstance *h = add_filter(graph, "hflip", "h", "enable=t");
  ASSERT_NE(h, nullptr);
  // The new text has to be parsed before it replaces the old one, or a bad command would leave the
  // filter without a usable expression.
  EXPECT_LT(instance_process_command(h, "enable", "((", nullptr, 0, 0), 0);
  EXPECT_TRUE(log.contains("Error when evaluating the expression '((' for enable\n"));
  EXPECT_STREQ(h->enable_text, "t");  // the old expression stays
}

TEST(Commands, PingAnswersIntoTheReplyOrTheLog) {
  LogCapture log{LOG_TRACE};
  GraphPtr graph;
  AVFilterInstance *n = add_filter(graph, "null", "mynull", nullptr);
  char reply[128] = "";
  // Here the target is the instance's name. The answer goes into the buffer when there is one, and
  // to the log otherwise, as in the second ping.
  EXPECT_EQ(graph_send_command(graph, "mynull", "ping", "", reply, sizeof reply, 0), 0);
  EXPECT_STREQ(reply, "pong from:null mynull\n");
  EXPECT_EQ(instance_process_command(n, "ping", "", nullptr, 0, 0), 0);
  EXPECT_TRUE(log.contains("pong from:null mynull\n"));
  // Without a private class nothing can take a command.
  EXPECT_EQ(instance_process_command(n, "foo", "1", nullptr, 0, 0), AVERR_NOSYS);
  EXPECT_EQ(instance_process_option_command(n, "foo", "1", nullptr, 0, 0), AVERR_NOSYS);
  // A missing graph is answered like a command nobody takes.
  EXPECT_EQ(graph_send_command(nullptr, "all", "ping", "", nullptr, 0, 0), AVERR_NOSYS);
}

TEST(Commands, SendToAllWithOneStopsAtTheFirstTaker) {
  GraphPtr graph;
  ASSERT_NE(add_filter(graph, "null", "n", nullptr), nullptr);
  ASSERT_NE(add_filter(graph, &kCommandable, "c1", nullptr), nullptr);
  ASSERT_NE(add_filter(graph, &kCommandable, "c2", nullptr), nullptr);
  g_commands.clear();
  EXPECT_EQ(graph_send_command(graph, "all", "go", "", nullptr, 0, COMMAND_ONE), 0);
  // COMMAND_ONE first tries all targets with the fast flag. Both commandable instances refuse it,
  // so a second pass without the flag starts, and c1 accepts and ends it before c2 is asked. The
  // "null" instance leaves no trace, as it does not record.
  EXPECT_EQ(g_commands, (std::vector<std::string>{"c1:fast:go", "c2:fast:go", "c1:go"}));
  g_commands.clear();
  // Addressed by definition name and without COMMAND_ONE, the command goes to every match in a
  // single pass.
  EXPECT_EQ(graph_send_command(graph, "commandable", "go", "", nullptr, 0, 0), 0);
  EXPECT_EQ(g_commands, (std::vector<std::string>{"c1:go", "c2:go"}));
  EXPECT_EQ(graph_send_command(graph, "nobody", "go", "", nullptr, 0, 0), AVERR_NOSYS);
}

TEST(Commands, QueuedCommandsRunInTimeThenQueueOrder) {
  static const AVFilter *const extras[] = {&kCommandable, nullptr};
  // Chain creates filters by name, so the hand-made one must be registered first. It is taken out
  // again at the end so that later tests do not see it.
  filter_test_set_extras(extras);
  Chain chain({{"commandable", nullptr}});
  // a and b share the time 1.0 and keep their order, while c is queued last but is due at 0.5, so
  // it moves to the front.
  ASSERT_EQ(graph_queue_command(chain.graph, "f0", "a", "", 0, 1.0), 0);
  ASSERT_EQ(graph_queue_command(chain.graph, "f0", "b", "", 0, 1.0), 0);
  ASSERT_EQ(graph_queue_command(chain.graph, "f0", "c", "", 0, 0.5), 0);
  g_commands.clear();
  FramePtr out;
  ASSERT_EQ(push(chain.src, 2), 0);  // t = 0.2
  ASSERT_EQ(sink_get_frame(chain.sink, out), 0);
  // 0.2 lies before the earliest due time, so the frame passes without running a command.
  EXPECT_TRUE(g_commands.empty());
  frame_unref(out);
  ASSERT_EQ(push(chain.src, 10), 0);  // t = 1.0
  ASSERT_EQ(sink_get_frame(chain.sink, out), 0);
  // The frame at 1.0 finds all three due, c because 0.5 has passed and a and b because their time
  // is reached exactly.
  EXPECT_EQ(g_commands, (std::vector<std::string>{"f0:c", "f0:a", "f0:b"}));
  // Commands leave the queue once run, so a later frame cannot run them again.
  EXPECT_EQ(chain.middle[0]->command_queue, nullptr);
  filter_test_set_extras(nullptr);
}

TEST(GraphSetup, LinkingChecksMediaTypesAndInitialisation) {
  LogCapture log{LOG_TRACE};
  GraphPtr graph;
  AVFilterInstance *a = add_filter(graph, "abuffer", "a", "sample_rate=8000:sample_fmt=s16:channels=1");
  AVFilterInstance *v = add_filter(graph, "null", "v", nullptr);
  ASSERT_TRUE(a && v);
  EXPECT_EQ(edge_link(a, 0, v, 0), AVERR_INVAL);
  EXPECT_TRUE(log.contains("Media type mismatch between the 'a' filter output pad 0 (audio) and the 'v' filter "
                           "input pad 0 (video)\n"));
  // abuffer has only output 0, so index 1 is refused.
  EXPECT_EQ(edge_link(a, 1, v, 0), AVERR_INVAL);
  // Allocated but never initialised, unlike the instances that add_filter returns. The media types
  // would match, so only the missing initialisation can refuse this link.
  AVFilterInstance *raw = graph_alloc_instance(graph, filter_find("anull"), "raw");
  EXPECT_EQ(edge_link(a, 0, raw, 0), AVERR_INVAL);
  EXPECT_TRUE(log.contains("Filters must be initialized before linking.\n"));
}

TEST(GraphSetup, UnconnectedPortsFailConfiguration) {
  LogCapture log{LOG_TRACE};
  GraphPtr graph;
  ASSERT_NE(add_filter(graph, "buffer", "src", kVideoArgs), nullptr);
  EXPECT_EQ(graph_config(graph, nullptr), AVERR_INVAL);
  EXPECT_TRUE(log.contains("Output pad \"default\" with type video of the filter instance \"src\" of buffer not "
                           "connected to any destination\n"));
  // A second graph with a lone sink covers the input side. The shared log is no problem, as the
  // messages name different instances.
  GraphPtr graph2;
  ASSERT_NE(add_filter(graph2, "buffersink", "out", nullptr), nullptr);
  EXPECT_EQ(graph_config(graph2, nullptr), AVERR_INVAL);
  EXPECT_TRUE(log.contains("Input pad \"default\" with type video of the filter instance \"out\" of buffersink not "
                           "connected to any source\n"));
}

TEST(GraphSetup, CycleIsDetectedWithoutEndlessRecursion) {
  LogCapture log{LOG_TRACE};
  GraphPtr graph;
  AVFilterInstance *src = add_filter(graph, "buffer", "src", kVideoArgs);
  AVFilterInstance *mix = add_filter(graph, &kTwoInputs, "mix", nullptr);
  AVFilterInstance *split = add_filter(graph, "split", "split", nullptr);
  AVFilterInstance *sink = add_filter(graph, "buffersink", "sink", nullptr);
  ASSERT_EQ(edge_link(src, 0, mix, 0), 0);
  ASSERT_EQ(edge_link(mix, 0, split, 0), 0);
  ASSERT_EQ(edge_link(split, 0, sink, 0), 0);
  // Closes the loop: mix feeds split, and the second output of split feeds mix again. mix
  // therefore waits for a configured input that depends on its own output.
  ASSERT_EQ(edge_link(split, 1, mix, 1), 0);
  (void)graph_config(graph, nullptr);
  // The result of graph_config is left open. What counts is that the call returns and that the
  // loop is reported.
  EXPECT_TRUE(log.contains("circular filter chain detected\n"));
}

TEST(GraphSetup, InstanceFreeUnlinksItsNeighbours) {
  GraphPtr graph;
  AVFilterInstance *src = add_filter(graph, "buffer", "src", kVideoArgs);
  AVFilterInstance *mid = add_filter(graph, "null", "mid", nullptr);
  AVFilterInstance *sink = add_filter(graph, "buffersink", "sink", nullptr);
  ASSERT_EQ(edge_link(src, 0, mid, 0), 0);
  ASSERT_EQ(edge_link(mid, 0, sink, 0), 0);
  // Frees an instance from the middle of a linked graph. Both neighbours must drop their pointers
  // to the edges that went with it, or freeing the graph later would follow them.
  instance_free(mid);
  EXPECT_EQ(graph->instance_count, 2u);
  EXPECT_EQ(graph->instances[1], sink);  // the last one moved into the gap
  EXPECT_EQ(src->output_edges[0], nullptr);
  EXPECT_EQ(sink->input_edges[0], nullptr);
}

TEST(GraphSetup, PeekedFrameIsReleasedWithTheSink) {
  AVDataRef *held = nullptr;
  {
    // The inner scope makes the chain, and with it the sink, go away before the last count is
    // taken.
    Chain chain({});
    ASSERT_EQ(push(chain.src, 0), 0);
    FramePtr peek;
    // Peeking hands out a reference but leaves the frame in the sink, so the sink keeps its own.
    ASSERT_EQ(sink_get_frame_flags(chain.sink, peek, SINK_PEEK), 0);
    // A separate reference lets the test count holders even after the chain is gone.
    held = data_ref_new(peek->buffers[0]);
    ASSERT_NE(held, nullptr);
    frame_unref(peek);
    // The peeked frame has been emptied, so the two holders are this reference and the frame kept
    // in the sink.
    EXPECT_EQ(data_buffer_ref_count(held), 2);
  }
  // One holder left means that the sink released its frame when the graph was freed.
  EXPECT_EQ(data_buffer_ref_count(held), 1);
  data_ref_release(&held);
}

}  // namespace
