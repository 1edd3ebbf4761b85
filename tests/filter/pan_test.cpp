// "pan": parsing and its messages, pure mappings, renormalisation, named
// inputs on any layout, and the mixes compared with sox's "remix".
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "support/convfilters_support.h"
#include "support/filter_test_support.h"
#include "util/channel_layout.h"
#include "util/samplefmt.h"

namespace {

// Checks one filter from three sides: its argument parser through the creation call, its gain
// matrix through the log, and its arithmetic by comparing s16 samples with sox. The parser cases
// create the filter alone in a graph, so no input layout is known yet; the other tests build a
// source, filter and sink with TestChain. Each LogCapture is constructed before the work whose
// messages it has to record. The comparison at the end needs the sox command and two temporary
// files, and a failing command stops that test.
AVSpeakerLayout layout_of(uint64_t mask) {
  AVSpeakerLayout l{};
  EXPECT_EQ(speaker_layout_from_mask(&l, mask), 0);
  return l;
}

TEST(Pan, ParseErrors) {
  struct Case {
    const char *args;
    // The failure has to come from the argument text alone. For example, "stereo|c2=c0" is refused
    // because a stereo output has just c0 and c1.
    const char *message;
  } cases[] = {
      {nullptr, "pan filter needs a channel layout and a set of channel definitions as parameter\n"},
      {"|||", "Channel layout not specified\n"},
      {"stereo|c0=FL|c1=c1", "Can not mix named and numbered channels\n"},
      {"stereo|c0=c1|c0=c2", "Can not reference out channel 0 twice\n"},
      {"stereo|c2=c0", "Invalid out channel name \"c2=c0\"\n"},
      {"stereo|c0=c1-c1", "Can not reference in channel 1 twice\n"},
      {"stereo|BC=c0", "Channel \"BC=c0\" does not exist in the chosen layout\n"},
      {"stereo|x0=c0", "Expected out channel name, got \"x0=c0\"\n"},
      {"stereo|c0 c1", "Syntax error after channel name in \"c0 c1\"\n"},
      {"stereo|c0=0.5*", "Expected in channel name, got \"\"\n"},
      {"stereo|c0=c1*2", "Syntax error near \"*2\"\n"},
      {"stereo|c0=c64", "Expected in channel name, got \"c64\"\n"},
  };
  // Each case gets its own log and graph, so a message from an earlier case can't satisfy a later
  // check.
  for (const Case &c : cases) {
    LogCapture log{LOG_TRACE};
    AVFilterGraph *graph = graph_alloc();
    AVFilterInstance *f = nullptr;
    EXPECT_EQ(graph_create_filter(&f, filter_find("pan"), "p", c.args, nullptr, graph), AVERR_INVAL)
        << (c.args ? c.args : "(null)");
    EXPECT_TRUE(log.contains(c.message)) << (c.args ? c.args : "(null)") << ": " << log.text();
    graph_free(&graph);
  }
}

// Interleaved 16-bit stereo gives the filter two inputs, i0 and i1. The sox comparison also relies
// on this format and rate matching its raw files.
const char kStereoSource[] = "sample_fmt=s16:sample_rate=8000:channel_layout=stereo";

// A mapping is pure when each output copies at most one input at gain 1, and M marks an output
// that gets nothing: "c1=c0" alone leaves output 0 empty, hence "M 0". With "<" the gains are
// divided by the sum of their absolute values, so 3*c0 - c1 becomes 3/4 = 0.75 and -1/4 = -0.25.
TEST(Pan, PureMappingsAndSummaries) {
  struct Case {
    const char *args;
    // Null means that no pure mapping may be reported for the case.
    const char *info;
    const char *verbose;
  } cases[] = {
      {"pan=stereo|c0=c1|c1=c0", "Pure channel mapping detected: 1 0\n", "o0 = 0 i0 + 1 i1\n"},
      {"pan=stereo|c1=c0", "Pure channel mapping detected: M 0\n", "o1 = 1 i0 + 0 i1\n"},
      {"pan=mono|c0=0.5*c0+0.5*c1", nullptr, "o0 = 0.5 i0 + 0.5 i1\n"},
      {"pan=mono|c0<c0+c1", nullptr, "o0 = 0.5 i0 + 0.5 i1\n"},
      {"pan=1c|c0 < 3*c0 - c1", nullptr, "o0 = 0.75 i0 + -0.25 i1\n"},
  };
  for (const Case &c : cases) {
    LogCapture log{LOG_TRACE};
    TestChain chain;
    ASSERT_EQ(chain.build("abuffer", kStereoSource, c.args, "abuffersink"), 0) << c.args << log.text();
    if (c.info)
      EXPECT_TRUE(log.contains(c.info)) << c.args << ": " << log.text();
    else
      EXPECT_FALSE(log.contains("Pure channel mapping")) << c.args;
    EXPECT_TRUE(log.contains(c.verbose)) << c.args << ": " << log.text();
  }
}

// Names must be resolved against the layout the input really has. In 5.1 the centre channel is the
// third, so its 0.5 has to appear at i2.
TEST(Pan, NamedInputsFollowTheActualLayout) {
  LogCapture log{LOG_TRACE};
  TestChain chain;
  ASSERT_EQ(chain.build("abuffer", "sample_fmt=fltp:sample_rate=8000:channel_layout=5.1",
                        "pan=stereo|FL=FL+0.5*FC|FR=FR+0.5*FC", "abuffersink"),
            0)
      << log.text();
  EXPECT_TRUE(log.contains("o0 = 1 i0 + 0 i1 + 0.5 i2 + 0 i3 + 0 i4 + 0 i5\n")) << log.text();
  EXPECT_TRUE(log.contains("o1 = 0 i0 + 1 i1 + 0.5 i2 + 0 i3 + 0 i4 + 0 i5\n")) << log.text();

  // The same description on a differently ordered layout.
  LogCapture log2{LOG_TRACE};
  TestChain custom;
  ASSERT_EQ(custom.build("abuffer", "sample_fmt=fltp:sample_rate=8000:channel_layout=FC+FR+FL",
                         "pan=stereo|FL=FL+0.5*FC|FR=FR+0.5*FC", "abuffersink"),
            0)
      << log2.text();
  AVSpeakerLayout in{};
  // The positions come from the layout on the built chain's edge, not from the order written in
  // the arguments, because they decide where each gain is printed.
  ASSERT_EQ(speaker_layout_copy(&in, &custom.source->output_edges[0]->layout), 0);
  const int fl = speaker_layout_index_of(&in, SPEAKER_FL), fc = speaker_layout_index_of(&in, SPEAKER_FC);
  speaker_layout_release(&in);
  // Rebuilds the expected summary line. With FC at 0 and FL at 2 it reads "o0 = 0.5 i0 + 0 i1 + 1
  // i2".
  std::string o0 = "o0 =";
  for (int j = 0; j < 3; j++)
    o0 += std::string(j ? " +" : "") + (j == fl ? " 1" : j == fc ? " 0.5" : " 0") + " i" + std::to_string(j);
  EXPECT_TRUE(log2.contains(o0 + "\n")) << o0 << "\n" << log2.text();
}

// These descriptions can only be refused once the input is known: stereo has no third channel c2
// and no BC. The chain build must therefore fail, and the error must name the channel.
TEST(Pan, ReferencesToMissingInputsAreRefused) {
  struct Case {
    const char *args;
    const char *message;
  } cases[] = {
      {"pan=stereo|c0=c2|c1=c1", "c2"},
      {"pan=mono|c0=FL+BC", "BC"},
  };
  for (const Case &c : cases) {
    LogCapture log{LOG_TRACE};
    TestChain chain;
    EXPECT_EQ(chain.build("abuffer", kStereoSource, c.args, "abuffersink"), AVERR_INVAL) << c.args;
    EXPECT_TRUE(log.contains(c.message, LOG_ERROR)) << c.args << ": " << log.text();
  }
}

// Reads samples in host byte order. A file that can't be opened gives an empty vector, and an odd
// last byte is dropped by the division.
std::vector<int16_t> read_raw(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep this line from being parsed as a function declaration.
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> v(bytes.size() / 2);
  std::memcpy(v.data(), bytes.data(), v.size() * 2);
  return v;
}

TEST(Pan, MixesMatchSoxRemix) {
  LogCapture log{LOG_TRACE};
  const std::string input = temp_path("pan_in.raw"), expected = temp_path("pan_expected.raw");
  const std::string raw = "-t raw -r 8000 -c 2 -b 16 -e signed-integer ";
  const std::string raw1 = "-t raw -r 8000 -c 1 -b 16 -e signed-integer ";
  // Without -D sox may add random dither, which would upset the case with zero tolerance.
  ASSERT_TRUE(run_command("sox -D -n " + raw + input + " synth 1 sine 440 sine 1000 gain -1 2>/dev/null"));
  const std::vector<int16_t> samples = read_raw(input);
  // One second at 8000 Hz with two channels is 16000 interleaved values.
  ASSERT_EQ(samples.size(), 16000u);
  struct Case {
    const char *pan;
    std::string sox_out;
    const char *remix;
    // Largest difference allowed per sample. Plain copies must match exactly, while mixes may
    // round one step apart.
    int tolerance;
  } cases[] = {
      {"pan=stereo|c0=c1|c1=c0", raw, "remix 2 1", 0},
      {"pan=mono|c0=0.5*c0+0.5*c1", raw1, "remix 1v0.5,2v0.5", 1},
      {"pan=mono|c0<c0+c1", raw1, "remix 1v0.5,2v0.5", 1},
      {"pan=stereo|c0=0.3*c0+0.6*c1|c1=c1", raw, "remix 1v0.3,2v0.6 2", 1},
  };
  for (const Case &c : cases) {
    ASSERT_TRUE(run_command("sox -D " + raw + input + " " + c.sox_out + expected + " " + c.remix + " 2>/dev/null"))
        << c.remix;
    const std::vector<int16_t> want = read_raw(expected);
    TestChain chain;
    ASSERT_EQ(chain.build("abuffer", kStereoSource, c.pan, "abuffersink"), 0) << c.pan;
    AVSpeakerLayout st = layout_of(LAYOUT_MASK_STEREO);
    // Feeds 2000 values, or 1000 samples per channel, at a time. The timestamp counts samples per
    // channel, so the slice at pos 2000 starts at 1000.
    for (size_t pos = 0; pos < samples.size(); pos += 2000) {
      std::vector<int16_t> part(samples.begin() + static_cast<ptrdiff_t>(pos),
                                samples.begin() + static_cast<ptrdiff_t>(pos + 2000));
      ASSERT_EQ(chain.push(s16_frame(part, st, 8000, static_cast<int64_t>(pos / 2))), 0);
    }
    // The end timestamp is the full length, 8000 samples per channel; closing before the pull lets
    // the chain drain completely.
    ASSERT_EQ(chain.close(8000), 0);
    ASSERT_EQ(chain.pull(), 0);
    std::vector<int16_t> got;
    for (const AVFrame *f : chain.out) {
      ASSERT_EQ(f->format, SAMPLEFMT_S16);
      const std::vector<int16_t> s = s16_samples(f);
      got.insert(got.end(), s.begin(), s.end());
    }
    // Equal sizes are required first, because the loop below indexes both vectors with one
    // counter.
    ASSERT_EQ(got.size(), want.size()) << c.pan;
    int worst = 0;
    for (size_t i = 0; i < got.size(); i++) worst = std::max(worst, std::abs(got[i] - want[i]));
    EXPECT_LE(worst, c.tolerance) << c.pan;
  }
  std::remove(input.c_str());
  std::remove(expected.c_str());
}

}  // namespace
