// "setts": the expressions for pts, dts and duration, their constants,
// unset timestamps, the output time base and bad expressions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bsf_test_util.h"
#include "codec/bsf/bsf.h"

namespace {

struct In {
  int64_t pts, dts, duration;
};
struct Out {
  int64_t pts, dts, duration;
  // Needed by EXPECT_EQ on whole vectors of results; the stream operator below lets a failed
  // comparison print readable values.
  bool operator==(const Out &o) const { return pts == o.pts && dts == o.dts && duration == o.duration; }
};
std::ostream &operator<<(std::ostream &os, const Out &o) {
  return os << "{" << o.pts << "," << o.dts << "," << o.duration << "}";
}

constexpr int64_t U = AV_TS_UNSET;

// Runs one "setts" option string over the packets in lockstep: each send is followed by one
// receive, so result i belongs to input i. A failure in parsing or in init comes back through
// error with an empty result, and out_tb is then left as it was.
std::vector<Out> run_setts(const char *options, const std::vector<In> &in, AVFraction *out_tb = nullptr,
                           int *error = nullptr) {
  std::vector<Out> outs;
  AVBSFContext *ctx = nullptr;
  std::string text = std::string("setts=") + options;
  int ret = bsf_list_parse(text.c_str(), &ctx);
  if (ret >= 0) {
    // These two settings feed the TB and SR constants. With them "pts=TS*TB*SR" turns 500 into 500
    // / 1000 * 48000 = 24000, and T is 0.5, so "T*1000+1" gives 501.
    ctx->input_time_base = {1, 1000};
    ctx->input_params->sample_rate = 48000;
    ret = bsf_init(ctx);
  }
  if (error) *error = ret;
  if (ret < 0) {
    bsf_free(&ctx);
    return outs;
  }
  if (out_tb) *out_tb = ctx->output_time_base;
  AVPacket *out = packet_alloc();
  for (const In &i : in) {
    AVPacket *pkt = make_packet(Bytes{1, 2, 3});
    pkt->pts = i.pts;
    pkt->dts = i.dts;
    pkt->duration = i.duration;
    EXPECT_EQ(bsf_send_packet(ctx, pkt), 0);
    packet_free(&pkt);
    EXPECT_EQ(bsf_receive_packet(ctx, out), 0);
    // The filter may touch timestamps only, so the payload is checked on each packet.
    EXPECT_EQ(packet_bytes(out), (Bytes{1, 2, 3}));
    outs.push_back({out->pts, out->dts, out->duration});
    packet_unref(out);
  }
  packet_free(&out);
  bsf_free(&ctx);
  return outs;
}

struct Case {
  const char *name;
  const char *options;
  std::vector<In> in;
  std::vector<Out> out;
};

TEST(Setts, ExpressionsRewriteTimestamps) {
  // The pts values go up and down while dts rises steadily, so an expression that mixes up the two
  // shows in the results.
  const std::vector<In> stream = {{100, 90, 40}, {180, 130, 40}, {140, 170, 40}};
  // In "start at zero" the first dts, 90, is subtracted from both fields: 180 and 130 become 90
  // and 40. In "previous output" the first packet takes the 0 branch because N is 0, then each dts
  // adds the last duration: 0, 40, 80. The backslashes keep the commas of if() inside the
  // expression.
  const Case cases[] = {
      {"defaults keep everything", "ts=TS", stream, {{100, 90, 40}, {180, 130, 40}, {140, 170, 40}}},
      {"ts shifts both", "ts=TS+10", stream, {{110, 100, 40}, {190, 140, 40}, {150, 180, 40}}},
      {"pts alone overrides ts for pts", "ts=TS+10:pts=PTS", stream,
       {{100, 100, 40}, {180, 140, 40}, {140, 180, 40}}},
      {"start at zero", "ts=TS-STARTDTS", stream, {{10, 0, 40}, {90, 40, 40}, {50, 80, 40}}},
      {"frame counter", "pts=N*40:dts=N*40-40", stream, {{0, -40, 40}, {40, 0, 40}, {80, 40, 40}}},
      {"duration expression", "duration=DURATION*2", stream, {{100, 90, 80}, {180, 130, 80}, {140, 170, 80}}},
      {"previous output", "dts=if(N\\,PREV_OUTDTS+PREV_INDURATION\\,0)", stream,
       {{100, 0, 40}, {180, 40, 40}, {140, 80, 40}}},
      {"NOPTS unsets", "pts=NOPTS", stream, {{U, 90, 40}, {U, 130, 40}, {U, 170, 40}}},
      {"unset input stays unset", "ts=TS+5", {{U, U, 0}, {10, U, 0}}, {{U, U, 0}, {15, U, 0}}},
      {"time base constants", "pts=TS*TB*SR:dts=T*1000+1", {{500, 500, 0}}, {{24000, 501, 0}}},
      {"negative duration is unknown", "duration=-1", {{1, 1, 7}}, {{1, 1, 0}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_setts(c.options, c.in), c.out);
  }
}

TEST(Setts, TimeBaseRescalesTheResults) {
  AVFraction tb{};
  // One tick of 1/1000 is 90 ticks of 1/90000, so 1000, 960 and 40 become 90000, 86400 and 3600;
  // the duration is rescaled along with the timestamps.
  EXPECT_EQ(run_setts("time_base=1/90000", {{1000, 960, 40}}, &tb), (std::vector<Out>{{90000, 86400, 3600}}));
  EXPECT_EQ(tb.numerator, 1);
  EXPECT_EQ(tb.denominator, 90000);
  // No packets are needed here, as the output time base is read right after init.
  run_setts("ts=TS", {}, &tb);
  EXPECT_EQ(tb.denominator, 1000) << "without time_base the input time base is kept";
}

TEST(Setts, BadExpressionsFailInit) {
  for (const char *options : {"pts=PTS+", "ts=UNKNOWN", "duration=(", "dts=1/"}) {
    SCOPED_TRACE(options);
    int error = 0;
    // run_setts reports a parse failure and an init failure alike, so this holds whichever step
    // refuses the expression.
    run_setts(options, {}, nullptr, &error);
    EXPECT_LT(error, 0);
  }
}

TEST(Setts, FlushRestartsCounterAndStart) {
  AVBSFContext *ctx = nullptr;
  // Both N and STARTPTS must restart for the last check to hold. The first run gives 0 + 500 and
  // 10 + 500, ignoring the second packet's own 600. After the flush 700 is expected; a counter
  // still at 2 would give 720, and an old start would give 500.
  ASSERT_EQ(bsf_list_parse("setts=pts=N*10+STARTPTS", &ctx), 0);
  ctx->input_time_base = {1, 1000};
  ASSERT_EQ(bsf_init(ctx), 0);
  // There is no null entry at the end, so the stream stays open and the same context can be
  // flushed and fed again.
  FilterRun a = run_filter(ctx, {make_packet(Bytes{1}, 500), make_packet(Bytes{1}, 600)});
  EXPECT_EQ(a.pts, (std::vector<int64_t>{500, 510}));
  bsf_flush(ctx);
  FilterRun b = run_filter(ctx, {make_packet(Bytes{1}, 700)});
  EXPECT_EQ(b.pts, (std::vector<int64_t>{700}));
  bsf_free(&ctx);
}

}  // namespace
