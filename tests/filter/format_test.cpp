// "format" and "noformat": where negotiation converts and what passes.
#include <gtest/gtest.h>

#include <cstring>

#include "filter/graph/internal.h"
#include "support/convfilters_support.h"
#include "support/filter_test_support.h"
#include "util/pixfmt.h"

namespace {

// The stand-in "scale" lets negotiation convert video.
class FormatFilter : public ::testing::Test {
 protected:
  void SetUp() override { filter_test_set_extras(fake_conversions()); }
  void TearDown() override { filter_test_set_extras(nullptr); }
};

// Returns the first instance of that filter in the graph, or null if there is none. Searching by
// definition also finds a "scale" that negotiation inserted itself, which no test has named.
AVFilterInstance *find_by_definition(AVFilterGraph *graph, const char *name) {
  for (unsigned i = 0; i < graph->instance_count; i++)
    if (std::strcmp(graph->instances[i]->definition->name, name) == 0) return graph->instances[i];
  return nullptr;
}

// Passed as the sink setup: of rgb24 and bgr24, which the filter allows, only rgb24 remains, so
// the expected format is fixed.
void rgb_only(AVFilterInstance *sink) { sink_pixel_formats(sink, {PIXFMT_RGB24}); }

TEST_F(FormatFilter, ConversionLandsBeforeTheFormatFilter) {
  LogCapture log{LOG_TRACE};
  TestChain chain;
  ASSERT_EQ(chain.build("buffer", "video_size=64x48:pix_fmt=yuv420p:time_base=1/25", "format=pix_fmts=rgb24|bgr24",
                        "buffersink", rgb_only),
            0)
      << log.text();
  AVFilterInstance *format = find_by_definition(chain.graph, "format");
  ASSERT_NE(format, nullptr);
  // The source keeps yuv420p up to the conversion, which feeds "format".
  AVFilterEdge *in = format->input_edges[0];
  EXPECT_STREQ(in->source->definition->name, "scale");
  EXPECT_EQ(in->format, PIXFMT_RGB24);
  EXPECT_EQ(format->output_edges[0]->format, PIXFMT_RGB24);
  EXPECT_EQ(chain.source->output_edges[0]->format, PIXFMT_YUV420P);

  ASSERT_EQ(chain.push(make_video_frame(64, 48, PIXFMT_YUV420P, 7, 1)), 0);
  ASSERT_EQ(chain.pull(), 0);
  ASSERT_EQ(chain.out.size(), 1u);
  EXPECT_EQ(chain.out[0]->format, PIXFMT_RGB24);
  EXPECT_EQ(chain.out[0]->pts, 7);
}

TEST_F(FormatFilter, MatchingFormatPassesFramesUntouched) {
  TestChain chain;
  ASSERT_EQ(chain.build("buffer", "video_size=32x16:pix_fmt=nv12:time_base=1/25", "format=yuv420p|nv12",
                        "buffersink"),
            0);
  EXPECT_EQ(find_by_definition(chain.graph, "scale"), nullptr);
  AVFrame *f = make_video_frame(32, 16, PIXFMT_NV12, 3, 9);
  const uint32_t sum = video_checksum(f);
  // Taken before the push, which hands the frame over. The same pointer at the sink shows that no
  // copy was made, and the checksum shows that the contents did not change.
  const uint8_t *data = f->planes[0];
  ASSERT_EQ(chain.push(f), 0);
  ASSERT_EQ(chain.pull(), 0);
  ASSERT_EQ(chain.out.size(), 1u);
  EXPECT_EQ(chain.out[0]->planes[0], data);
  EXPECT_EQ(video_checksum(chain.out[0]), sum);
}

TEST_F(FormatFilter, NoformatRefusesOnlyTheNamedFormats) {
  {
    TestChain chain;
    ASSERT_EQ(chain.build("buffer", "video_size=32x16:pix_fmt=yuv420p:time_base=1/25", "noformat=pix_fmts=yuv420p",
                          "buffersink"),
              0);
    AVFilterInstance *noformat = find_by_definition(chain.graph, "noformat");
    EXPECT_STREQ(noformat->input_edges[0]->source->definition->name, "scale");
    // The option names only what is barred, so negotiation may pick another format; the test does
    // not expect a particular one.
    EXPECT_NE(noformat->output_edges[0]->format, PIXFMT_YUV420P);
  }
  {
    TestChain chain;
    ASSERT_EQ(chain.build("buffer", "video_size=32x16:pix_fmt=rgb24:time_base=1/25", "noformat=yuv420p|nv12",
                          "buffersink"),
              0);
    // rgb24 is not on the list, so it passes with no conversion inserted.
    EXPECT_EQ(find_by_definition(chain.graph, "scale"), nullptr);
    EXPECT_EQ(chain.sink->input_edges[0]->format, PIXFMT_RGB24);
  }
}

TEST_F(FormatFilter, InitialisationErrors) {
  struct Case {
    const char *filter;
    const char *args;
    const char *message;
  } cases[] = {
      {"format", nullptr, "Empty output format string.\n"},
      {"noformat", nullptr, "Empty output format string.\n"},
      {"format", "pix_fmts=yuv420p|nosuchfmt", "Invalid pixel format 'nosuchfmt'\n"},
  };
  for (const Case &c : cases) {
    // A fresh capture per case: the first two expect the same message, and each must produce it
    // itself. The third case puts a valid format first, so the message has to single out the bad
    // entry.
    LogCapture log{LOG_TRACE};
    AVFilterGraph *graph = graph_alloc();
    EXPECT_EQ(add_filter(graph, c.filter, "f", c.args), nullptr) << c.filter;
    EXPECT_TRUE(log.contains(c.message)) << log.text();
    graph_free(&graph);
  }
}

}  // namespace
