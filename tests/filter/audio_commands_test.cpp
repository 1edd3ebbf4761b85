// Run-time commands of the audio filters: a command changes what the next
// frames get, and a refused value leaves the filter as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/convfilters_support.h"
#include "support/filter_test_support.h"
#include "util/channel_layout.h"
#include "util/frame.h"

namespace {

const char kMonoFltp[] = "sample_fmt=fltp:sample_rate=8000:channel_layout=mono";

AVFrame *tone_frame(int64_t pts, int n) {
  AVFrame *f = make_audio_frame(SAMPLEFMT_FLTP, LAYOUT_MONO, 8000, n, pts, 0);
  if (!f) return nullptr;
  auto *p = reinterpret_cast<float *>(f->plane_table[0]);
  for (int i = 0; i < n; i++) p[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000 * (pts + i) / 8000.0));
  return f;
}

std::vector<float> samples_of(const AVFrame *f) {
  const auto *p = reinterpret_cast<const float *>(f->plane_table[0]);
  return std::vector<float>(p, p + f->sample_count);
}

double rms(const std::vector<float> &v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s / static_cast<double>(v.size()));
}

// Pushes one frame, pulls what came out and returns the last frame's samples.
std::vector<float> run_frame(TestChain &chain, int64_t pts) {
  EXPECT_EQ(chain.push(tone_frame(pts, 800)), 0);
  EXPECT_EQ(chain.pull(), 0);
  return chain.out.empty() ? std::vector<float>{} : samples_of(chain.out.back());
}

TEST(AudioCommands, ChangeTheNextFramesAndRefuseBadValues) {
  struct Case {
    const char *filter;
    const char *command;
    const char *good;  // argument that changes the output
    const char *bad;   // argument that is refused
  } cases[] = {
      {"lowpass=f=3000", "frequency", "200", "5000"},  // 5000 is above half the rate
      {"highpass=f=100", "f", "3000", "-1"},
      {"acompressor=threshold=0.5:ratio=2", "threshold", "0.01", "5"},
      {"alimiter=limit=1:level=0", "limit", "0.25", "2"},
      {"afade=t=in:ss=0:ns=1", "start_sample", "100000", "-3"},
  };
  for (const Case &c : cases) {
    LogCapture log{LOG_TRACE};
    TestChain chain;
    ASSERT_EQ(chain.build("abuffer", kMonoFltp, c.filter, "abuffersink",
                          [](AVFilterInstance *sink) { sink_sample_formats(sink, {SAMPLEFMT_FLTP}); }),
              0)
        << c.filter << log.text();
    const std::string target(c.filter, std::strcspn(c.filter, "="));
    // Two frames first so that filters with look-ahead have settled.
    run_frame(chain, 0);
    const std::vector<float> before = run_frame(chain, 800);
    char reply[64] = "";
    EXPECT_LT(graph_send_command(chain.graph, target.c_str(), c.command, c.bad, reply, sizeof reply, 0), 0) << c.filter;
    const std::vector<float> still = run_frame(chain, 1600);
    ASSERT_EQ(still.size(), before.size()) << c.filter;
    EXPECT_NEAR(rms(still), rms(before), 1e-3) << c.filter << ": a refused value changed the output";
    EXPECT_EQ(graph_send_command(chain.graph, target.c_str(), c.command, c.good, reply, sizeof reply, 0), 0) << c.filter;
    run_frame(chain, 2400);
    const std::vector<float> after = run_frame(chain, 3200);
    EXPECT_GT(std::fabs(rms(after) - rms(before)), 0.02) << c.filter << ": the command had no effect";
  }
}

}  // namespace
