// hflip, vflip and transpose: pixel results on odd sizes for every format
// they accept, compared with a direct computation; pass-through modes,
// aspect ratios, threading and the vflip allocation path.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "filter/graph/buffer_endpoints.h"
#include "filter/filter.h"
#include "support/filter_test_support.h"
#include "util/frame.h"
#include "util/imgutils.h"
#include "util/pixfmt.h"

namespace {

// Divides by a power of two and rounds up. With v = 13 and s = 1, -13 >> 1 is -7 and the result is
// 7, while 13 >> 1 would give 6 and miss the last chroma column.
int ceil_shift(int v, int s) { return -((-v) >> s); }

// Builds a linear graph, sends one frame through it and keeps both frames for comparison. Tests
// look at config first: when it is negative, no frame was sent and out is null. out is also null
// when configuring worked but the frame did not get through.
struct OneFrame {
  AVFilterGraph *graph = nullptr;
  AVFilterInstance *src = nullptr, *sink = nullptr;
  AVFrame *in = nullptr, *out = nullptr;
  int config = 0;
  // The destructor frees the graph and both frames, so a copy would free them a second time.
  OneFrame(const OneFrame &) = delete;
  // buffer(fmt, w x h) -> filters -> buffersink, one frame through.
  OneFrame(const std::vector<std::pair<const char *, const char *>> &filters, AVPixFmt fmt, int w, int h, int threads = 1,
      const char *sar = "1/1") {
    graph = graph_alloc();
    graph->threads = threads;
    char args[160];
    std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/25:sar=%s", w, h, fmt, sar);
    src = add_filter(graph, "buffer", "src", args);
    AVFilterInstance *prev = src;
    for (const auto &[name, a] : filters) {
      AVFilterInstance *f = add_filter(graph, name, nullptr, a);
      if (!f || edge_link(prev, 0, f, 0) < 0) {
        // Returning early still completes the constructor, so the destructor runs and releases the
        // partly built graph.
        config = AVERR_INVAL;
        return;
      }
      prev = f;
    }
    sink = add_filter(graph, "buffersink", "sink", nullptr);
    if (!src || !sink || edge_link(prev, 0, sink, 0) < 0) {
      config = AVERR_INVAL;
      return;
    }
    config = graph_config(graph, nullptr);
    // A converter in front means the filter refused the format.
    if (config >= 0 && graph_get_instance(graph, "auto_scale_0")) config = AVERR_PATCHWELCOME;
    // Refusal is an expected outcome for some formats, so it is left to the test to judge it from
    // config.
    if (config < 0) return;
    in = make_video_frame(w, h, fmt, 0, static_cast<uint32_t>(fmt) + 7);
    // The frame gets the same aspect ratio that the source was configured with, so the two agree.
    std::sscanf(sar, "%d/%d", &in->sample_aspect.numerator, &in->sample_aspect.denominator);
    out = frame_alloc();
    // source_write_frame() leaves the caller's frame usable, and the tests depend on this when
    // they compare out with in. A failure at either end is reported by a null out.
    if (source_write_frame(src, in) < 0 || sink_get_frame(sink, out) < 0) frame_free(&out);
  }
  ~OneFrame() {
    frame_free(&in);
    frame_free(&out);
    graph_free(&graph);
  }
};

// Formats a frame can be made in (software, with a descriptor).
std::vector<AVPixFmt> software_formats() {
  std::vector<AVPixFmt> v;
  for (const PixelFormatInfo *d = pixfmt_info_next(nullptr); d; d = pixfmt_info_next(d)) {
    // Hardware formats do not keep their pixels in ordinary memory, so they cannot be filled and
    // compared here.
    if (d->flags & PF_HWACCEL) continue;
    const AVPixFmt f = pixfmt_of_info(d);
    // A tiny frame is made as a trial, so that formats the helper cannot produce are left out of
    // the list.
    AVFrame *probe = make_video_frame(5, 3, f, 0, 0);
    if (probe) v.push_back(f);
    frame_free(&probe);
  }
  return v;
}

// The offsets are computed as ptrdiff_t because line_bytes is negative in a flipped frame, where a
// larger y means a lower address. step is the size of a pixel in bytes within that plane.
const uint8_t *pixel(const AVFrame *f, int p, int x, int y, int step) {
  return f->planes[p] + static_cast<ptrdiff_t>(y) * f->line_bytes[p] + static_cast<ptrdiff_t>(x) * step;
}

struct PlaneGeometry {
  int planes;
  int w[4], h[4], step[4];
};

// Works out the size of each plane independently of the filters, so their results are checked
// against a second calculation.
PlaneGeometry geometry(AVPixFmt fmt, int w, int h) {
  const PixelFormatInfo *d = pixfmt_info(fmt);
  PlaneGeometry g{};
  g.planes = image_plane_count(fmt);
  image_max_pixsteps(g.step, nullptr, d);
  for (int p = 0; p < 4; p++) {
    // Planes 1 and 2 are subsampled, while planes 0 and 3 keep the full size. A 13x7 picture
    // halved both ways has 7x4 chroma planes. Formats without subsampling have shifts of 0 and are
    // unaffected.
    const bool chroma = p == 1 || p == 2;
    g.w[p] = chroma ? ceil_shift(w, d->log2_chroma_w) : w;
    g.h[p] = chroma ? ceil_shift(h, d->log2_chroma_h) : h;
  }
  return g;
}

bool is_bayer(AVPixFmt fmt) { return pixfmt_info(fmt)->flags & PF_BAYER; }

TEST(Hflip, MirrorsEveryAcceptedFormatOnOddSizes) {
  int accepted = 0;
  std::vector<std::string> refused;
  for (AVPixFmt fmt : software_formats()) {
    // Bayer pixels are mirrored in pairs, so the width must be even there; the other formats use
    // an odd width to exercise chroma rounding.
    const int w = is_bayer(fmt) ? 10 : 13, h = 7;
    LogCapture quiet{LOG_TRACE};
    OneFrame run({{"hflip", nullptr}}, fmt, w, h);
    // Covers a format the graph could not negotiate as well as one that needed a converter, since
    // OneFrame turns the latter into an error.
    if (run.config < 0) {
      refused.push_back(pixfmt_name(fmt));
      continue;
    }
    accepted++;
    ASSERT_NE(run.out, nullptr) << pixfmt_name(fmt);
    ASSERT_EQ(run.out->format, fmt);
    PlaneGeometry g = geometry(fmt, w, h);
    // In a Bayer mosaic the unit to mirror is two pixels, which keeps the colour pattern in place.
    // With w = 10 there are 5 units, and output pixels 0 and 1 must equal input pixels 8 and 9 in
    // that order.
    const int factor = is_bayer(fmt) ? 2 : 1;
    for (int p = 0; p < g.planes; p++) {
      const int step = g.step[p] * factor, width = g.w[p] / factor;
      for (int y = 0; y < g.h[p]; y++)
        for (int k = 0; k < width; k++)
          ASSERT_EQ(std::memcmp(pixel(run.out, p, k, y, step), pixel(run.in, p, width - 1 - k, y, step), step), 0)
              << pixfmt_name(fmt) << " plane " << p << " (" << k << "," << y << ")";
    }
    // The palette is 256 entries of 4 bytes in plane 1. Only the indices are mirrored, so the
    // palette must arrive unchanged.
    if (pixfmt_info(fmt)->flags & PF_PAL) {
      EXPECT_EQ(std::memcmp(run.out->planes[1], run.in->planes[1], 1024), 0);
    }
  }
  // Without a lower bound the loop would also pass if the filter refused every format.
  EXPECT_GT(accepted, 150);
  auto refuses = [&](const char *name) {
    for (const auto &r : refused)
      if (r == name) return true;
    return false;
  };
  // YUYV shares chroma between two neighbouring pixels and monow packs eight pixels into a byte,
  // so neither can be mirrored by moving whole pixels.
  EXPECT_TRUE(refuses("yuyv422"));
  EXPECT_TRUE(refuses("monow"));
  EXPECT_FALSE(refuses("yuv420p"));
  EXPECT_FALSE(refuses("nv12"));
  EXPECT_FALSE(refuses("pal8"));
  EXPECT_FALSE(refuses("bayer_rggb16le"));
}

TEST(Hflip, RefusedFormatAsksForAConversion) {
  LogCapture log{LOG_TRACE};
  // The size is even, so the refusal is down to the format. What happens next depends on whether
  // the build can supply a converter.
  OneFrame run({{"hflip", nullptr}}, PIXFMT_YUYV422, 8, 8);
  if (filter_find("scale")) {
    EXPECT_EQ(run.config, AVERR_PATCHWELCOME);  // converted in front of the filter
  } else {
    EXPECT_EQ(run.config, AVERR_INVAL);
    EXPECT_TRUE(log.contains("'scale' filter not present, cannot convert formats.\n"));
  }
}

TEST(Vflip, ReversesRowsWithoutCopying) {
  for (AVPixFmt fmt : software_formats()) {
    // Bayer rows are moved in pairs and need an even height; the other formats use an odd one,
    // which has a middle row.
    const int w = 11, h = is_bayer(fmt) ? 6 : 9;
    OneFrame run({{"vflip", nullptr}}, fmt, w, h);
    ASSERT_EQ(run.config, 0) << pixfmt_name(fmt);
    ASSERT_NE(run.out, nullptr) << pixfmt_name(fmt);
    PlaneGeometry g = geometry(fmt, w, h);
    for (int p = 0; p < g.planes; p++) {
      // Rows are compared whole, since a vertical flip leaves the order of bytes within a row
      // alone.
      const int bytes = plane_row_bytes(fmt, w, p);
      if (is_bayer(fmt)) {
        // Rows move in pairs, so the colour pattern stays.
        for (int y = 0; y < h; y++) {
          // With h = 6, output rows 0 to 5 come from input rows 4, 5, 2, 3, 0, 1: the pairs are
          // reversed, but each keeps its even row first.
          const int src_row = (h - 2 - (y & ~1)) + (y & 1);
          ASSERT_EQ(std::memcmp(pixel(run.out, p, 0, y, 1), pixel(run.in, p, 0, src_row, 1), bytes), 0)
              << pixfmt_name(fmt) << " row " << y;
        }
        continue;
      }
      for (int y = 0; y < g.h[p]; y++)
        ASSERT_EQ(std::memcmp(pixel(run.out, p, 0, y, 1), pixel(run.in, p, 0, g.h[p] - 1 - y, 1), bytes), 0)
            << pixfmt_name(fmt) << " plane " << p << " row " << y;
      // Straight from the source: the same buffer, walked upwards.
      EXPECT_LT(run.out->line_bytes[p], 0) << pixfmt_name(fmt);
    }
    if (!is_bayer(fmt)) {
      // The two frames hold separate references, so the underlying buffers are compared. Bayer is
      // left out because reversed pairs cannot be described by one negative line size.
      EXPECT_EQ(run.out->buffers[0]->buffer, run.in->buffers[0]->buffer) << pixfmt_name(fmt);
    }
  }
}

TEST(Vflip, AllocationFromDownstreamCostsNoCopy) {
  // hflip allocates its output through vflip, which hands out the rows
  // reversed: the picture arrives flipped with ordinary line sizes.
  OneFrame both({{"hflip", nullptr}, {"vflip", nullptr}}, PIXFMT_YUV420P, 9, 5);
  // Both filters ran, so each pixel is expected from the opposite corner, with columns and rows
  // counted backwards.
  ASSERT_NE(both.out, nullptr);
  PlaneGeometry g = geometry(PIXFMT_YUV420P, 9, 5);
  for (int p = 0; p < 3; p++) {
    // A positive line size shows that the second reversal undid the first: hflip wrote into rows
    // handed out in reverse, and vflip turned them round again.
    EXPECT_GT(both.out->line_bytes[p], 0);
    for (int y = 0; y < g.h[p]; y++)
      for (int x = 0; x < g.w[p]; x++)
        ASSERT_EQ(*pixel(both.out, p, x, y, 1), *pixel(both.in, p, g.w[p] - 1 - x, g.h[p] - 1 - y, 1));
  }
}

// The graph is built by hand because OneFrame keeps no error code from the sink, and that code is
// what matters here.
TEST(Vflip, BayerNeedsAnEvenHeight) {
  LogCapture log{LOG_TRACE};
  AVFilterGraph *graph = graph_alloc();
  graph->threads = 1;
  AVFilterInstance *src = add_filter(graph, "buffer", "src", "video_size=8x5:pix_fmt=bayer_rggb8:time_base=1/25");
  AVFilterInstance *flip = add_filter(graph, "vflip", "flip", nullptr);
  AVFilterInstance *sink = add_filter(graph, "buffersink", "sink", nullptr);
  ASSERT_EQ(edge_link(src, 0, flip, 0), 0);
  ASSERT_EQ(edge_link(flip, 0, sink, 0), 0);
  // Configuring succeeds in spite of the height of 5. The check takes place when a frame is
  // processed, so the error appears once the sink asks for it.
  ASSERT_EQ(graph_config(graph, nullptr), 0);
  AVFrame *in = make_video_frame(8, 5, PIXFMT_BAYER_RGGB8, 0, 1);
  ASSERT_EQ(source_add_frame(src, in), 0);
  AVFrame *out = frame_alloc();
  EXPECT_EQ(sink_get_frame(sink, out), AVERR_INVALIDDATA);
  EXPECT_TRUE(log.contains("Bayer vertical flip needs even height\n"));
  frame_free(&in);
  frame_free(&out);
  graph_free(&graph);
}

// Output pixel (x, y) of direction dir takes this input pixel.
void transpose_source(int dir, int x, int y, int W, int H, int *sx, int *sy) {
  *sx = (dir & 2) ? W - 1 - y : y;
  *sy = (dir & 1) ? H - 1 - x : x;
}

TEST(Transpose, EveryDirectionOnEveryAcceptedFormat) {
  // The position in this array is the direction's number, which transpose_source() reads as two
  // bits: bit 1 mirrors the source column and bit 0 the source row. For "clock", number 1, output
  // (0, 0) comes from input (0, H - 1), the bottom-left corner.
  const char *dirs[] = {"cclock_flip", "clock", "cclock", "clock_flip"};
  int accepted = 0;
  for (AVPixFmt fmt : software_formats()) {
    const int w = 19, h = 11;  // remainders on both sides of the 8x8 blocks
    for (int dir = 0; dir < 4; dir++) {
      LogCapture quiet{LOG_TRACE};
      OneFrame run({{"transpose", dirs[dir]}}, fmt, w, h);
      // Acceptance depends on the format and not on the direction, so a refusal ends all four
      // turns.
      if (run.config < 0) break;
      // Counted for the first direction only, so each format adds one to the total.
      if (dir == 0) accepted++;
      ASSERT_NE(run.out, nullptr) << pixfmt_name(fmt);
      ASSERT_EQ(run.out->width, h);
      ASSERT_EQ(run.out->height, w);
      // This is the geometry of the input, so the loops below swap its sides: an input plane of
      // 10x6 is read as an output plane 6 wide and 10 high.
      PlaneGeometry g = geometry(fmt, w, h);
      for (int p = 0; p < g.planes; p++)
        for (int y = 0; y < g.w[p]; y++)
          for (int x = 0; x < g.h[p]; x++) {
            int sx, sy;
            transpose_source(dir, x, y, g.w[p], g.h[p], &sx, &sy);
            ASSERT_EQ(std::memcmp(pixel(run.out, p, x, y, g.step[p]), pixel(run.in, p, sx, sy, g.step[p]), g.step[p]),
                      0)
                << pixfmt_name(fmt) << " dir " << dir << " plane " << p << " (" << x << "," << y << ")";
          }
    }
  }
  EXPECT_GT(accepted, 120);
  LogCapture log{LOG_TRACE};
  EXPECT_LT(OneFrame({{"transpose", nullptr}}, PIXFMT_PAL8, 8, 8).config, 0);
  // 4:2:2 halves chroma horizontally only, so after a turn it would have to be halved vertically,
  // which is a different format. A turned Bayer mosaic would likewise have another colour pattern.
  EXPECT_LT(OneFrame({{"transpose", nullptr}}, PIXFMT_YUV422P, 8, 8).config, 0);
  EXPECT_LT(OneFrame({{"transpose", nullptr}}, PIXFMT_BAYER_GRBG8, 8, 8).config, 0);
}

TEST(Transpose, ClockwiseQuarterTurnOfFullHd) {
  // Four threads on a large picture, with two opposite corners checked to pin down the direction
  // of the turn.
  OneFrame run({{"transpose", "clock"}}, PIXFMT_GRAY, 1920, 1080, 4);
  ASSERT_NE(run.out, nullptr);
  EXPECT_EQ(run.out->width, 1080);
  EXPECT_EQ(run.out->height, 1920);
  EXPECT_EQ(*pixel(run.out, 0, 0, 0, 1), *pixel(run.in, 0, 0, 1079, 1));        // top-left = bottom-left
  EXPECT_EQ(*pixel(run.out, 0, 1079, 1919, 1), *pixel(run.in, 0, 1919, 0, 1));  // bottom-right = top-right
}

TEST(Transpose, PassthroughKeepsMatchingGeometry) {
  LogCapture log{LOG_TRACE};
  {
    // The input is already wider than high, so it matches the requested landscape shape and goes
    // through without being turned, even though dir is given.
    OneFrame run({{"transpose", "dir=1:passthrough=landscape"}}, PIXFMT_YUV420P, 64, 36);
    ASSERT_NE(run.out, nullptr);
    EXPECT_EQ(run.out->width, 64);
    EXPECT_EQ(run.out->planes[0], run.in->planes[0]);  // untouched
    EXPECT_TRUE(log.contains("w:64 h:36 -> w:64 h:36 (passthrough mode)\n"));
  }
  {
    // The same options with a portrait input do turn the picture, giving 64x36 from 36x64.
    OneFrame run({{"transpose", "dir=1:passthrough=landscape"}}, PIXFMT_YUV420P, 36, 64);
    ASSERT_NE(run.out, nullptr);
    EXPECT_EQ(run.out->width, 64);
    EXPECT_TRUE(log.contains("w:36 h:64 dir:1 -> w:64 h:36 rotation:clockwise vflip:0\n"));
  }
  log.clear();
  {
    // The old value 4 stands for direction 0 combined with landscape passthrough. A 16x8 input is
    // therefore left alone, while the 8x16 one below is turned with dir:0.
    OneFrame run({{"transpose", "4"}}, PIXFMT_GRAY, 16, 8);
    EXPECT_TRUE(log.contains("dir values greater than 3 are deprecated, use the passthrough option instead\n"));
    EXPECT_TRUE(log.contains("(passthrough mode)"));
    OneFrame portrait({{"transpose", "4"}}, PIXFMT_GRAY, 8, 16);
    ASSERT_NE(portrait.out, nullptr);
    EXPECT_EQ(*pixel(portrait.out, 0, 3, 5, 1), *pixel(portrait.in, 0, 5, 3, 1));  // plain transposition
    EXPECT_TRUE(log.contains("dir:0 -> w:16 h:8 rotation:counterclockwise vflip:1\n"));
  }
}

TEST(Transpose, SampleAspectIsInverted) {
  {
    // Turning swaps width and height, so a pixel shape of 4/3 becomes 3/4, both on the frame and
    // on the link that the sink reports.
    OneFrame run({{"transpose", nullptr}}, PIXFMT_GRAY, 16, 8, 1, "4/3");
    ASSERT_NE(run.out, nullptr);
    EXPECT_EQ(run.out->sample_aspect.numerator, 3);
    EXPECT_EQ(run.out->sample_aspect.denominator, 4);
    EXPECT_EQ(sink_get_sample_aspect(run.sink).numerator, 3);
    EXPECT_EQ(sink_get_sample_aspect(run.sink).denominator, 4);
  }
  {
    // 0/1 means an unknown aspect ratio. Inverting it would put zero in the denominator, so it has
    // to pass through as it is.
    OneFrame run({{"transpose", nullptr}}, PIXFMT_GRAY, 16, 8, 1, "0/1");
    ASSERT_NE(run.out, nullptr);
    EXPECT_EQ(run.out->sample_aspect.numerator, 0);
    EXPECT_EQ(sink_get_sample_aspect(run.sink).numerator, 0);
    EXPECT_EQ(sink_get_sample_aspect(run.sink).denominator, 1);
  }
}

TEST(Threads, SlicedAndSingleRunsGiveTheSameOutput) {
  for (AVPixFmt fmt : {PIXFMT_YUV420P, PIXFMT_RGB24, PIXFMT_YUV444P16LE, PIXFMT_NV12}) {
    for (const char *filter : {"hflip", "transpose"}) {
      // Both sides are odd and not divisible by four, so the slices are of unequal size and errors
      // at their borders change the checksum.
      OneFrame one({{filter, std::strcmp(filter, "transpose") == 0 ? "clock" : nullptr}}, fmt, 333, 197, 1);
      OneFrame many({{filter, std::strcmp(filter, "transpose") == 0 ? "clock" : nullptr}}, fmt, 333, 197, 4);
      ASSERT_TRUE(one.out && many.out) << filter;
      EXPECT_EQ(video_checksum(one.out), video_checksum(many.out)) << filter << " " << pixfmt_name(fmt);
      // Instance 1 is the tested filter, created after the source and before the sink. A nonzero
      // thread_type rules out that both runs were single-threaded.
      EXPECT_NE(many.graph->instances[1]->thread_type, 0) << filter;  // really sliced
      EXPECT_EQ(one.graph->instances[1]->thread_type, 0) << filter;
    }
  }
}

TEST(Split, AudioBranchesGetTheSameSamples) {
  AVFilterGraph *graph = graph_alloc();
  graph->threads = 1;
  AVFilterInstance *src = add_filter(graph, "abuffer", "src", "sample_rate=8000:sample_fmt=s16:channel_layout=mono");
  AVFilterInstance *split = add_filter(graph, "asplit", "split", "outputs=2");
  AVFilterInstance *a = add_filter(graph, "abuffersink", "a", nullptr);
  AVFilterInstance *b = add_filter(graph, "abuffersink", "b", nullptr);
  ASSERT_EQ(edge_link(src, 0, split, 0), 0);
  ASSERT_EQ(edge_link(split, 0, a, 0), 0);
  // The second output pad exists because the filter was created with outputs=2.
  ASSERT_EQ(edge_link(split, 1, b, 0), 0);
  ASSERT_EQ(graph_config(graph, nullptr), 0);
  AVFrame *in = make_audio_frame(SAMPLEFMT_S16, LAYOUT_MONO, 8000, 160, 0, 9);
  // Taken before the frame is handed to the source, so the reference value does not depend on what
  // is left in it afterwards.
  const uint32_t sum = audio_checksum(in);
  ASSERT_EQ(source_add_frame(src, in), 0);
  AVFrame *oa = frame_alloc(), *ob = frame_alloc();
  // The sinks are read one after the other, so the second branch must still have its frame after
  // the first was served.
  ASSERT_EQ(sink_get_frame(a, oa), 0);
  ASSERT_EQ(sink_get_frame(b, ob), 0);
  EXPECT_EQ(audio_checksum(oa), sum);
  EXPECT_EQ(audio_checksum(ob), sum);
  frame_free(&in);
  frame_free(&oa);
  frame_free(&ob);
  graph_free(&graph);
}

}  // namespace

namespace {

// Counts calls of the executor, one for each sliced operation and not one for each job.
int g_executor_runs = 0;

// Stands in for a caller's own thread pool but runs the jobs one by one, last to first. Each
// return value is stored under its job number, not in running order, and results may be null when
// nobody wants them.
int counting_executor(AVFilterInstance *instance, JobFn fn, void *arg, int *results, int jobs) {
  g_executor_runs++;
  for (int j = jobs - 1; j >= 0; j--) {  // any order must do
    int r = fn(instance, arg, j, jobs);
    if (results) results[j] = r;
  }
  return 0;
}

// Checks how the thread options of the graph and the filters combine, and that slices run in
// reverse by a caller's executor give the same picture as a plain run.
TEST(Threads, CallerExecutorAndThreadCounts) {
  AVFilterGraph *graph = graph_alloc();
  graph->threads = 3;
  graph->execute = counting_executor;
  AVFilterInstance *src = add_filter(graph, "buffer", "src", "video_size=31x17:pix_fmt=rgb24:time_base=1/25");
  AVFilterInstance *flip = add_filter(graph, "hflip", "flip", "threads=2");
  AVFilterInstance *wide = add_filter(graph, "transpose", "wide", "threads=9");
  AVFilterInstance *sink = add_filter(graph, "buffersink", "sink", nullptr);
  ASSERT_TRUE(src && flip && wide && sink);
  // The filter asks for less than the graph's 3, so its own number holds.
  EXPECT_EQ(instance_thread_count(flip), 2);
  EXPECT_EQ(instance_thread_count(wide), 3);  // capped by the graph
  ASSERT_EQ(edge_link(src, 0, flip, 0), 0);
  ASSERT_EQ(edge_link(flip, 0, wide, 0), 0);
  ASSERT_EQ(edge_link(wide, 0, sink, 0), 0);
  ASSERT_EQ(graph_config(graph, nullptr), 0);
  AVFrame *in = make_video_frame(31, 17, PIXFMT_RGB24, 0, 5);
  // The frame is written rather than added because the second graph needs the same input again.
  ASSERT_EQ(source_write_frame(src, in), 0);
  AVFrame *out = frame_alloc();
  // Reset just before the pull, so the 2 expected below are one run for hflip and one for
  // transpose; the buffer endpoints add none.
  g_executor_runs = 0;
  ASSERT_EQ(sink_get_frame(sink, out), 0);
  EXPECT_EQ(g_executor_runs, 2);
  EXPECT_EQ(out->width, 17);
  // Same content as the single-threaded chain on the same input.
  AVFilterGraph *g1 = graph_alloc();
  g1->threads = 1;
  AVFilterInstance *s1 = add_filter(g1, "buffer", "src", "video_size=31x17:pix_fmt=rgb24:time_base=1/25");
  AVFilterInstance *f1 = add_filter(g1, "hflip", nullptr, nullptr);
  // Without options it turns in the default direction, as "wide" does, since that one sets only
  // its thread count.
  AVFilterInstance *t1 = add_filter(g1, "transpose", nullptr, nullptr);
  AVFilterInstance *k1 = add_filter(g1, "buffersink", "sink", nullptr);
  ASSERT_EQ(edge_link(s1, 0, f1, 0), 0);
  ASSERT_EQ(edge_link(f1, 0, t1, 0), 0);
  ASSERT_EQ(edge_link(t1, 0, k1, 0), 0);
  ASSERT_EQ(graph_config(g1, nullptr), 0);
  EXPECT_EQ(t1->thread_type, 0);  // "threads" 1 switches slicing off
  ASSERT_EQ(source_write_frame(s1, in), 0);
  AVFrame *out1 = frame_alloc();
  ASSERT_EQ(sink_get_frame(k1, out1), 0);
  // Here hflip was split into at most 2 jobs and transpose into at most 3, all run backwards, so
  // equal checksums show that no slice depends on another one having run first.
  EXPECT_EQ(video_checksum(out), video_checksum(out1));
  frame_free(&in);
  frame_free(&out);
  frame_free(&out1);
  graph_free(&g1);
  graph_free(&graph);
}

}  // namespace
