// "aformat": option parsing and the restriction of formats, rates and
// layouts, with the resampler converting in front of it.
#include <gtest/gtest.h>

#include "filter/graph/internal.h"
#include "support/convfilters_support.h"
#include "support/filter_test_support.h"
#include "util/channel_layout.h"
#include "util/samplefmt.h"

namespace {

// Each string must already fail in add_filter, before the filter is linked to anything, and the
// message must name just the offending list element: for "s16|bogus" that is bogus alone, although
// s16 stands in the same list.
TEST(Aformat, ParsingErrors) {
  struct Case {
    const char *args;
    const char *message;
  } cases[] = {
      {"sample_fmts=s16|bogus", "Error parsing sample format: bogus.\n"},
      {"sample_rates=0", "Error parsing sample rate: 0.\n"},
      {"r=-8000", "Error parsing sample rate: -8000.\n"},
      {"sample_rates=44k", "Error parsing sample rate: 44k.\n"},
      {"channel_layouts=stereo|nonsense", "Error parsing channel layout: nonsense.\n"},
  };
  // At LOG_TRACE the capture may hold other lines too, so the message is searched for rather than
  // compared with the whole text.
  for (const Case &c : cases) {
    LogCapture log{LOG_TRACE};
    AVFilterGraph *graph = graph_alloc();
    EXPECT_EQ(add_filter(graph, "aformat", "f", c.args), nullptr) << c.args;
    EXPECT_TRUE(log.contains(c.message)) << c.args << ": " << log.text();
    graph_free(&graph);
  }
}

// Short and long option names, a hexadecimal rate (0x3e80 is 16000) and purely positional values,
// where the empty field in "s32::stereo" leaves the middle option unset.
TEST(Aformat, AcceptedSpellings) {
  const char *accepted[] = {"f=fltp|s16:r=0x3e80|44100", "sample_fmts=dbl", "cl=5.1|mono", "s32::stereo"};
  for (const char *args : accepted) {
    LogCapture log{LOG_TRACE};
    AVFilterGraph *graph = graph_alloc();
    EXPECT_NE(add_filter(graph, "aformat", "f", args), nullptr) << args << ": " << log.text();
    graph_free(&graph);
  }
}

// No samples are pushed. The test looks at what negotiation settled on the edge into the sink,
// then at which filter was put directly behind the source.
TEST(Aformat, ConvertsInFrontToTheListedValues) {
  LogCapture log{LOG_TRACE};
  TestChain chain;
  ASSERT_EQ(chain.build("abuffer", "sample_fmt=s16:sample_rate=44100:channel_layout=stereo",
                        "aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=mono", "abuffersink"),
            0)
      << log.text();
  const AVFilterEdge *in = chain.sink->input_edges[0];
  EXPECT_EQ(in->format, SAMPLEFMT_FLTP);
  EXPECT_EQ(in->sample_rate, 48000);
  EXPECT_EQ(in->layout.count, 1);
  // The std::string operand makes this compare the text of the names, not two pointers.
  EXPECT_EQ(chain.source->output_edges[0]->destination->definition->name, std::string("aresample"));
}

// The one listed rate equals the input rate, and format and layout are left open. Nothing needs
// converting, so the source must feed aformat directly, with no aresample in between.
TEST(Aformat, UnsetListsKeepTheInput) {
  TestChain chain;
  ASSERT_EQ(chain.build("abuffer", "sample_fmt=s32:sample_rate=22050:channel_layout=5.1", "aformat=r=22050",
                        "abuffersink"),
            0);
  const AVFilterEdge *in = chain.sink->input_edges[0];
  EXPECT_EQ(in->format, SAMPLEFMT_S32);
  EXPECT_EQ(in->layout.count, 6);
  EXPECT_EQ(chain.source->output_edges[0]->destination->definition->name, std::string("aformat"));
}

}  // namespace
