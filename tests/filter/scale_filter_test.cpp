// "scale": size arithmetic, option and expression errors, pixels against the
// scaler itself, automatic conversion, reconfiguration and commands.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "filter/graph/internal.h"
#include "scale/scaler.h"
#include "support/convfilters_support.h"
#include "support/filter_test_support.h"
#include "util/frame.h"
#include "util/imgutils.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/pixfmt.h"

namespace {

// Checks the filter by the size on the sink edge after a build, by the code and message of a
// failed build, and by comparing output planes byte for byte with a scaler set up by hand.
// TestChain carries the graph, and the sink callbacks restrict the accepted formats, which fixes
// the output format or makes the graph insert a conversion. The hand-made reference has to be
// computed before the input frame is pushed, because the tests treat a pushed frame as handed
// over.
std::string source_args(int w, int h, const char *fmt) {
  return "video_size=" + std::to_string(w) + "x" + std::to_string(h) + ":pix_fmt=" + fmt + ":time_base=1/25";
}

// Matches the definition's name, not the instance's, so it finds a filter the graph inserted under
// a name of its own. Returns the first match in graph order, or null.
AVFilterInstance *find_by_definition(AVFilterGraph *graph, const char *name) {
  for (unsigned i = 0; i < graph->instance_count; i++)
    if (std::strcmp(graph->instances[i]->definition->name, name) == 0) return graph->instances[i];
  return nullptr;
}

// Passed to build as the sink set-up. Without a fixed format the byte comparisons would not know
// which layout to expect.
void yuv420_only(AVFilterInstance *sink) { sink_pixel_formats(sink, {PIXFMT_YUV420P}); }
void rgb24_only(AVFilterInstance *sink) { sink_pixel_formats(sink, {PIXFMT_RGB24}); }
void pal8_only(AVFilterInstance *sink) { sink_pixel_formats(sink, {PIXFMT_PAL8}); }

// What the scaler alone makes of the frame.
struct Direct {
  // The caller fills in the wanted size and format; scale_directly reads them and fills in the
  // planes.
  int w, h;
  AVPixFmt fmt;
  uint8_t *data[4] = {};
  int lines[4] = {};
  // Only data[0] is freed, as the start of the one block that holds the image. It is still null if
  // scale_directly gave up before allocating.
  ~Direct() { mem_free(data[0]); }
};

// Sets up a scaler with the given flags and chroma positions and converts the whole frame in one
// call. The image stays with d, while the scaler is freed on success and on failure alike.
bool scale_directly(const AVFrame *in, Direct *d, int flags, int src_v_chr_pos, int dst_v_chr_pos) {
  ScalerContext *s = scaler_alloc();
  if (!s) return false;
  s->src_w = in->width;
  s->src_h = in->height;
  s->src_format = in->format;
  s->dst_w = d->w;
  s->dst_h = d->h;
  s->dst_format = d->fmt;
  s->flags = flags;
  s->src_v_chr_pos = src_v_chr_pos;
  s->dst_v_chr_pos = dst_v_chr_pos;
  // The order matters: the image is allocated only once the scaler has accepted its settings, and
  // scaling runs only with both in place. Fewer than d->h output lines also count as failure.
  bool ok = scaler_init(s, nullptr, nullptr) >= 0 && image_alloc(d->data, d->lines, d->w, d->h, d->fmt, 32) >= 0 &&
            scaler_scale(s, in->planes, in->line_bytes, 0, in->height, d->data, d->lines) == d->h;
  scaler_free(&s);
  return ok;
}

// Every visible byte of every image plane equal.
void expect_same_pixels(const AVFrame *out, const Direct &d) {
  // Size and format come first because the loops below take their bounds from d. A failed ASSERT
  // leaves this helper, not the test that called it.
  ASSERT_EQ(out->width, d.w);
  ASSERT_EQ(out->height, d.h);
  ASSERT_EQ(out->format, d.fmt);
  for (int p = 0; p < image_plane_count(d.fmt); p++) {
    // Rows are compared one at a time over their used width, since the two images may have
    // different line sizes and the padding after a row means nothing.
    const int bytes = plane_row_bytes(d.fmt, d.w, p);
    for (int y = 0; y < plane_rows(d.fmt, d.h, p); y++)
      ASSERT_EQ(std::memcmp(out->planes[p] + static_cast<ptrdiff_t>(y) * out->line_bytes[p],
                            d.data[p] + static_cast<ptrdiff_t>(y) * d.lines[p], static_cast<size_t>(bytes)),
                0)
          << "plane " << p << " row " << y;
  }
}

struct SizeCase {
  int in_w, in_h;
  const char *args;
  int out_w, out_h;
};

TEST(ScaleFilter, SizeArithmetic) {
  // A side of -n follows the input's shape and is rounded to a multiple of n: 1920x1080 at height
  // 480 gives 853.3, so 853. With "decrease" the smaller candidate wins: 640x480 in 1280x720 gives
  // min(1280, 960) by min(720, 960), so 960x720. With "increase" and 16, the candidates for
  // 100x100 are 128 (from 133.3) and 80 (from 75); the larger ones are 128 and 100, and 100 rounds
  // up to 112. Zero, or -1 on both sides, keeps the input size.
  const SizeCase cases[] = {
      {1920, 1080, "w=-2:h=720", 1280, 720},
      {1920, 1080, "w=-1:h=480", 853, 480},
      {1920, 1080, "w=iw/2:h=-4", 960, 540},
      {640, 480, "1280:720:force_original_aspect_ratio=decrease", 960, 720},
      {640, 480, "1280:720:force_original_aspect_ratio=increase", 1280, 960},
      // tmp sizes 1328x752 (multiples of 16); the 1000 width rounds down.
      {640, 480, "w=1000:h=1000:force_original_aspect_ratio=decrease:force_divisible_by=16", 992, 752},
      {640, 480, "w=100:h=100:force_original_aspect_ratio=increase:force_divisible_by=16", 128, 112},
      {320, 240, "hd720", 1280, 720},
      {320, 240, "size=64x32", 64, 32},
      {320, 240, "w=-1:h=-1", 320, 240},
      {320, 240, "w=0:h=0", 320, 240},
      {640, 480, "w=oh*2:h=100", 200, 100},
      {640, 480, "w=iw*sar:h=ih", 640, 480},
  };
  for (const SizeCase &c : cases) {
    // Declared before the chain so that messages logged during the build are caught and can be
    // shown on failure.
    LogCapture log{LOG_TRACE};
    TestChain chain;
    ASSERT_EQ(chain.build("buffer", source_args(c.in_w, c.in_h, "yuv420p").c_str(),
                          (std::string("scale=") + c.args).c_str(), "buffersink"),
              0)
        << c.args << "\n"
        << log.text();
    // The edge has its final size as soon as the build succeeds, so no frame is needed here.
    const AVFilterEdge *out = chain.sink->input_edges[0];
    EXPECT_EQ(out->width, c.out_w) << c.args;
    EXPECT_EQ(out->height, c.out_h) << c.args;
  }
}

TEST(ScaleFilter, DisplayAspectIsKept) {
  TestChain chain;
  ASSERT_EQ(chain.build("buffer", "video_size=720x576:pix_fmt=yuv420p:time_base=1/25:pixel_aspect=16/15",
                        "scale=360:576", "buffersink"),
            0);
  // Halving the width doubles the pixel aspect: 16/15 times 720/360 is 32/15. The displayed shape
  // stays 4:3, as 720*16/15 by 576 and 360*32/15 by 576 are both 768 by 576.
  const AVFilterEdge *out = chain.sink->input_edges[0];
  EXPECT_EQ(out->sample_aspect.numerator, 32);
  EXPECT_EQ(out->sample_aspect.denominator, 15);
  ASSERT_EQ(chain.push(make_video_frame(720, 576, PIXFMT_YUV420P, 0, 1)), 0);
  ASSERT_EQ(chain.pull(), 0);
  ASSERT_EQ(chain.out.size(), 1u);
  // Frames without an aspect keep none.
  EXPECT_EQ(chain.out[0]->sample_aspect.numerator, 0);
}

struct ErrorCase {
  const char *args;
  const char *message;
};

TEST(ScaleFilter, OptionAndExpressionErrors) {
  // "iw+" does not parse, while "0/0" parses and fails only when evaluated, so the two end in
  // different messages. A width naming ow or a height naming oh refers to itself directly; width
  // oh with height ow does so only through the pair, which has its own check.
  const ErrorCase cases[] = {
      {"w=ow:h=ih", "Width expression cannot be self-referencing: 'ow'.\n"},
      {"w=iw:h=oh*2", "Height expression cannot be self-referencing: 'oh*2'.\n"},
      {"w=iw*n:h=ih", "Expressions with frame variables 'n', 't', 'pos' are not valid in init eval_mode.\n"},
      {"w=main_w:h=ih", "Expressions with scale2ref variables are not valid in scale filter.\n"},
      {"size=64x32:w=16", "Size and width/height expressions cannot be set at the same time.\n"},
      {"size=huge", "Invalid size 'huge'\n"},
      {"w=iw+:h=ih", "Cannot parse expression for width: 'iw+'\n"},
      {"w=iw:h=0/0", "Error when evaluating the expression '0/0'.\n"},
      {"w=oh:h=ow", "Circular references detected for width 'oh' and height 'ow' - possibly invalid.\n"},
  };
  for (const ErrorCase &c : cases) {
    LogCapture log{LOG_TRACE};
    TestChain chain;
    EXPECT_EQ(chain.build("buffer", source_args(64, 48, "yuv420p").c_str(), (std::string("scale=") + c.args).c_str(),
                          "buffersink"),
              AVERR_INVAL)
        << c.args;
    EXPECT_TRUE(log.contains(c.message)) << c.args << "\n" << log.text();
  }
  // Rounding to multiples of 16 leaves nothing of a 1x1 target.
  LogCapture log{LOG_TRACE};
  TestChain chain;
  // Only failure is required here; neither the code nor a message is pinned down.
  EXPECT_LT(chain.build("buffer", source_args(64, 48, "yuv420p").c_str(),
                        "scale=1:1:force_original_aspect_ratio=decrease:force_divisible_by=16", "buffersink"),
            0);
}

TEST(ScaleFilter, SameSizeAndFormatPassesFramesThrough) {
  TestChain chain;
  ASSERT_EQ(chain.build("buffer", source_args(32, 16, "yuv420p").c_str(), "scale=w=iw:h=ih", "buffersink",
                        yuv420_only),
            0);
  AVFrame *f = make_video_frame(32, 16, PIXFMT_YUV420P, 5, 3);
  // Remembered before the push, since f is not used afterwards. An equal pointer on the output
  // shows that the picture was passed on and not copied.
  const uint8_t *data = f->planes[0];
  ASSERT_EQ(chain.push(f), 0);
  ASSERT_EQ(chain.pull(), 0);
  ASSERT_EQ(chain.out.size(), 1u);
  EXPECT_EQ(chain.out[0]->planes[0], data);
  EXPECT_EQ(chain.out[0]->pts, 5);
}

struct PixelCase {
  const char *in_fmt;
  AVPixFmt in_pix;
  // A full filter description, unlike SizeCase and ErrorCase, whose tests put "scale=" in front.
  const char *args;
  void (*sink)(AVFilterInstance *);
  int out_w, out_h;
  AVPixFmt out_fmt;
  // Must name the algorithm that args select. The first case sets no flags and expects bicubic, so
  // it also checks the default.
  int flags;
};

TEST(ScaleFilter, PixelsEqualTheScalerAlone) {
  const PixelCase cases[] = {
      {"yuv420p", PIXFMT_YUV420P, "scale=48:32", yuv420_only, 48, 32, PIXFMT_YUV420P, SCALER_BICUBIC},
      {"rgb24", PIXFMT_RGB24, "scale=w=40:h=30:flags=bilinear", yuv420_only, 40, 30, PIXFMT_YUV420P,
       SCALER_BILINEAR},
      {"yuv420p", PIXFMT_YUV420P, "scale=w=100:h=70:flags=lanczos", rgb24_only, 100, 70, PIXFMT_RGB24,
       SCALER_LANCZOS},
  };
  for (const PixelCase &c : cases) {
    TestChain chain;
    ASSERT_EQ(chain.build("buffer", source_args(96, 64, c.in_fmt).c_str(), c.args, "buffersink", c.sink), 0)
        << c.args;
    AVFrame *in = make_video_frame(96, 64, c.in_pix, 0, 11);
    Direct d{c.out_w, c.out_h, c.out_fmt};
    // The chroma positions must equal those the filter uses, or the chroma planes would differ.
    // Both sides follow the same rule: 128 for yuv420p and -513 for the other format.
    const int src_pos = c.in_pix == PIXFMT_YUV420P ? 128 : -513;
    const int dst_pos = c.out_fmt == PIXFMT_YUV420P ? 128 : -513;
    // Runs before the push, while the test still holds the input frame.
    ASSERT_TRUE(scale_directly(in, &d, c.flags, src_pos, dst_pos));
    ASSERT_EQ(chain.push(in), 0);
    ASSERT_EQ(chain.pull(), 0);
    ASSERT_EQ(chain.out.size(), 1u);
    expect_same_pixels(chain.out[0], d);
  }
}

TEST(ScaleFilter, FullRangeInputFollowsTheFrame) {
  TestChain chain;
  // The description has no scaler. The conversion to rgb24 comes from the graph, because the sink
  // takes nothing else.
  ASSERT_EQ(chain.build("buffer", source_args(32, 32, "yuv420p").c_str(), "null", "buffersink", rgb24_only), 0);
  AVFrame *limited = make_video_frame(32, 32, PIXFMT_YUV420P, 0, 4);
  // Cloned before the first push. The range is then the only property besides the time in which
  // the frames differ, so different output must come from the range.
  AVFrame *full = frame_clone(limited);
  ASSERT_NE(full, nullptr);
  full->color_range = COLOR_RANGE_FULL;
  full->pts = 1;
  ASSERT_EQ(chain.push(limited), 0);
  ASSERT_EQ(chain.push(full), 0);
  ASSERT_EQ(chain.pull(), 0);
  ASSERT_EQ(chain.out.size(), 2u);
  // Same bytes, other range: other colours.
  EXPECT_NE(video_checksum(chain.out[0]), video_checksum(chain.out[1]));
}

TEST(ScaleFilter, AutomaticVideoConversion) {
  LogCapture log{LOG_TRACE};
  TestChain chain;
  ASSERT_EQ(chain.build("buffer", source_args(64, 48, "rgb24").c_str(), "null", "buffersink", yuv420_only), 0)
      << log.text();
  AVFilterInstance *scale = find_by_definition(chain.graph, "scale");
  ASSERT_NE(scale, nullptr);
  // The name is generated by the graph, which is why the lookup above goes by definition.
  EXPECT_STREQ(scale->instance_name, "auto_scale_0");
  // The source edge keeps rgb24 and the sink edge has yuv420p, so the conversion sits between them
  // and not in the source.
  EXPECT_EQ(chain.source->output_edges[0]->format, PIXFMT_RGB24);
  EXPECT_EQ(chain.sink->input_edges[0]->format, PIXFMT_YUV420P);

  AVFrame *in = make_video_frame(64, 48, PIXFMT_RGB24, 9, 2);
  Direct d{64, 48, PIXFMT_YUV420P};
  // An inserted scaler is expected to use bicubic, as an explicit one does without flags.
  ASSERT_TRUE(scale_directly(in, &d, SCALER_BICUBIC, -513, 128));
  ASSERT_EQ(chain.push(in), 0);
  ASSERT_EQ(chain.pull(), 0);
  ASSERT_EQ(chain.out.size(), 1u);
  EXPECT_EQ(chain.out[0]->pts, 9);
  expect_same_pixels(chain.out[0], d);
}

TEST(ScaleFilter, PalettedOutputCarriesItsPalette) {
  TestChain chain;
  ASSERT_EQ(chain.build("buffer", source_args(16, 16, "rgb24").c_str(), "null", "buffersink", pal8_only), 0);
  AVFrame *in = make_video_frame(16, 16, PIXFMT_RGB24, 0, 1);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) {
      // Every pixel becomes pure red, so any index in the output has to lead to a reddish entry.
      uint8_t *px = in->planes[0] + y * in->line_bytes[0] + 3 * x;
      px[0] = 255, px[1] = 0, px[2] = 0;
    }
  ASSERT_EQ(chain.push(in), 0);
  ASSERT_EQ(chain.pull(), 0);
  ASSERT_EQ(chain.out.size(), 1u);
  const AVFrame *out = chain.out[0];
  ASSERT_EQ(out->format, PIXFMT_PAL8);
  uint32_t entry;
  // Plane 0 holds one index per pixel and plane 1 the palette, four bytes an entry. The first
  // pixel's index times 4 is therefore the offset of its colour.
  std::memcpy(&entry, out->planes[1] + 4 * out->planes[0][0], 4);
  // Red sits in bits 16 to 23, green in 8 to 15 and blue in 0 to 7. The limits of 224, 32 and 64
  // leave room for a palette without an exact red.
  EXPECT_GE((entry >> 16) & 0xFF, 0xE0u);
  EXPECT_LE((entry >> 8) & 0xFF, 0x20u);
  EXPECT_LE(entry & 0xFF, 0x40u);
}

TEST(ScaleFilter, FrameChangesReconfigure) {
  TestChain chain;
  ASSERT_EQ(chain.build("buffer", source_args(64, 48, "yuv420p").c_str(), "scale=w=iw/2:h=ih/2", "buffersink",
                        yuv420_only),
            0);
  ASSERT_EQ(chain.push(make_video_frame(64, 48, PIXFMT_YUV420P, 0, 1)), 0);
  // A bigger picture in another format: the sizes follow it.
  AVFrame *second = make_video_frame(128, 96, PIXFMT_RGB24, 1, 2);
  // The expressions are worked out again from the new input: 128x96 halved is 64x48. The output
  // format stays yuv420p although the input is now rgb24.
  Direct d{64, 48, PIXFMT_YUV420P};
  ASSERT_TRUE(scale_directly(second, &d, SCALER_BICUBIC, -513, 128));
  ASSERT_EQ(chain.push(second), 0);
  ASSERT_EQ(chain.pull(), 0);
  ASSERT_EQ(chain.out.size(), 2u);
  // Both frames were pushed before the pull, yet the first still leaves at its own half size,
  // 32x24.
  EXPECT_EQ(chain.out[0]->width, 32);
  EXPECT_EQ(chain.out[0]->height, 24);
  expect_same_pixels(chain.out[1], d);
}

TEST(ScaleFilter, EvalFrameReevaluatesEveryFrame) {
  TestChain chain;
  // The build must ask for eval=frame, as n and t are refused in the default mode.
  ASSERT_EQ(chain.build("buffer", source_args(32, 16, "yuv420p").c_str(), "scale=w=iw+n*16:h=ih+t*50:eval=frame",
                        "buffersink", yuv420_only),
            0);
  for (int i = 0; i < 3; i++) ASSERT_EQ(chain.push(make_video_frame(32, 16, PIXFMT_YUV420P, i, i)), 0);
  ASSERT_EQ(chain.pull(), 0);
  ASSERT_EQ(chain.out.size(), 3u);
  for (int i = 0; i < 3; i++) {
    // With a time base of 1/25, frame i has t = i/25, so t*50 adds 2i lines. The three outputs are
    // 32x16, 48x18 and 64x20.
    EXPECT_EQ(chain.out[i]->width, 32 + 16 * i);
    EXPECT_EQ(chain.out[i]->height, 16 + 2 * i);
  }
}

// Even luma lines 40, odd lines 200: fields scaled apart keep them apart.
TEST(ScaleFilter, InterlacedScalingKeepsFieldsApart) {
  for (const char *interl : {"1", "0"}) {
    TestChain chain;
    ASSERT_EQ(chain.build("buffer", source_args(32, 32, "yuv420p").c_str(),
                          (std::string("scale=w=32:h=16:interl=") + interl).c_str(), "buffersink", yuv420_only),
              0);
    AVFrame *in = make_video_frame(32, 32, PIXFMT_YUV420P, 0, 1);
    // Only luma is overwritten; the check below reads plane 0 alone.
    for (int y = 0; y < 32; y++) std::memset(in->planes[0] + y * in->line_bytes[0], (y & 1) ? 200 : 40, 32);
    ASSERT_EQ(chain.push(in), 0);
    ASSERT_EQ(chain.pull(), 0);
    ASSERT_EQ(chain.out.size(), 1u);
    const AVFrame *out = chain.out[0];
    // Output rows 6 and 7 are neighbours from different fields. Scaled apart, they keep 40 and
    // 200; scaled together, each blends lines of both values and the two come out nearly equal.
    const int even = plane_byte(out, 0, 16, 6), odd = plane_byte(out, 0, 16, 7);
    if (interl[0] == '1') {
      EXPECT_NEAR(even, 40, 2);
      EXPECT_NEAR(odd, 200, 2);
    } else {
      EXPECT_NEAR(even, odd, 4);
    }
  }
}

TEST(ScaleFilter, SizeCommands) {
  LogCapture log{LOG_TRACE};
  TestChain chain;
  ASSERT_EQ(chain.build("buffer", source_args(64, 48, "yuv420p").c_str(), "scale@s=w=iw:h=ih", "buffersink",
                        yuv420_only),
            0);
  char reply[64];
  // The target is the definition's name, although the instance was given its own with "@s".
  EXPECT_EQ(graph_send_command(chain.graph, "scale", "width", "iw/2", reply, sizeof reply, 0), 0);
  // The height follows the width set just before: 32*48/64 is 24, already a multiple of 2.
  EXPECT_EQ(graph_send_command(chain.graph, "scale", "h", "-2", reply, sizeof reply, 0), 0);
  EXPECT_EQ(chain.sink->input_edges[0]->width, 32);
  EXPECT_EQ(chain.sink->input_edges[0]->height, 24);

  // A refused expression must leave the 32x24 in force, which the frame pushed at the end
  // confirms.
  EXPECT_EQ(graph_send_command(chain.graph, "scale", "w", "ow", reply, sizeof reply, 0), AVERR_INVAL);
  EXPECT_TRUE(log.contains("Failed to process command. Continuing with existing parameters.\n"));
  // Flags can be set when the filter is made, but not by command.
  EXPECT_EQ(graph_send_command(chain.graph, "scale", "flags", "neighbor", reply, sizeof reply, 0), AVERR_NOSYS);

  ASSERT_EQ(chain.push(make_video_frame(64, 48, PIXFMT_YUV420P, 0, 1)), 0);
  ASSERT_EQ(chain.pull(), 0);
  ASSERT_EQ(chain.out.size(), 1u);
  EXPECT_EQ(chain.out[0]->width, 32);
  EXPECT_EQ(chain.out[0]->height, 24);
}

TEST(ScaleFilter, ScalerOptionsReachTheScaler) {
  AVFilterGraph *graph = graph_alloc();
  ASSERT_NE(graph, nullptr);
  AVFilterInstance *s = add_filter(graph, "scale", "s", "w=16:h=16:sws_dither=ed:flags=neighbor");
  ASSERT_NE(s, nullptr);
  int64_t value = 0;
  // SEARCH_CHILDREN makes the lookup go on into the scaler that the filter holds, so the value
  // read there shows that the option was forwarded.
  ASSERT_EQ(option_get_int(s, "sws_dither", SEARCH_CHILDREN, &value), 0);
  EXPECT_EQ(value, SCALER_DITHER_ED);
  // The filter's own "flags" arrives in the scaler under the name "sws_flags".
  ASSERT_EQ(option_get_int(s, "sws_flags", SEARCH_CHILDREN, &value), 0);
  EXPECT_EQ(value, SCALER_NEIGHBOR);
  graph_free(&graph);
}

}  // namespace
