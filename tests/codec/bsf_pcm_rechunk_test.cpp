// "pcm_rechunk": packet sizes, exact timestamps, padding, the frame-rate
// cadence and packets that do not hold whole samples.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bsf_test_util.h"
#include "codec/bsf/bsf.h"
#include "util/rational.h"

namespace {

// Two channels of two bytes each.
constexpr int kFrameBytes = 4;  // s16le stereo

struct Rechunked {
  std::vector<int> samples;  // per output packet
  std::vector<int64_t> pts;
  std::vector<int64_t> duration;
  Bytes all;  // outputs concatenated
  // A negative value means the filter refused its parameters; the lists above are then empty.
  int init_error = 0;
  // The first failure of sending or receiving; later ones do not replace it.
  int error = 0;
};

// Input packets of the given sample counts; the bytes count up so that any
// reordering or loss shows.
Rechunked rechunk(const char *options, const std::vector<int> &in_samples, AVFraction tb, int sample_rate = 48000,
                  int extra_bytes = 0) {
  Rechunked r;
  AVBSFContext *ctx = nullptr;
  // The '=' is added only when there are options, so an empty string tests the filter's defaults.
  std::string text = std::string("pcm_rechunk") + (options[0] ? "=" : "") + options;
  EXPECT_EQ(bsf_list_parse(text.c_str(), &ctx), 0);
  if (!ctx) return r;
  ctx->input_params->codec_id = CODEC_ID_PCM_S16LE;
  ctx->input_params->channels = 2;
  ctx->input_params->ch_layout.count = 2;
  ctx->input_params->sample_rate = sample_rate;
  ctx->input_time_base = tb;
  r.init_error = bsf_init(ctx);
  if (r.init_error < 0) {
    bsf_free(&ctx);
    return r;
  }
  std::vector<AVPacket *> inputs;
  int64_t at = 0;
  uint8_t next = 0;
  for (int n : in_samples) {
    Bytes data(static_cast<size_t>(n * kFrameBytes + extra_bytes));
    // The pattern starts at 1 and wraps after 255, running on across packets. expected_bytes() has
    // to count in the same way.
    for (auto &b : data) b = ++next;
    // The timestamp is derived from the number of samples sent so far, as a gapless stream would
    // have it, and then converted to the time base under test.
    AVPacket *pkt = make_packet(data, scale_to_base(at, AVFraction{1, sample_rate}, tb), PACKET_FLAG_KEY);
    inputs.push_back(pkt);
    at += n;
  }
  inputs.push_back(nullptr);

  AVPacket *out = packet_alloc();
  for (AVPacket *in : inputs) {
    int ret = bsf_send_packet(ctx, in);
    if (ret < 0 && !r.error) r.error = ret;
    // One input can give many outputs or none, so the filter is drained after every send.
    // AVERR_AGAIN means it needs the next input, AVERR_EOF that the final null has been worked
    // off.
    for (;;) {
      ret = bsf_receive_packet(ctx, out);
      if (ret == AVERR_AGAIN || ret == AVERR_EOF) break;
      if (ret < 0) {
        if (!r.error) r.error = ret;
        break;
      }
      r.samples.push_back(out->size / kFrameBytes);
      r.pts.push_back(out->pts);
      r.duration.push_back(out->duration);
      Bytes b = packet_bytes(out);
      r.all.insert(r.all.end(), b.begin(), b.end());
      packet_unref(out);
    }
    if (in) packet_free(&in);
  }
  packet_free(&out);
  bsf_free(&ctx);
  return r;
}

// The counting pattern for total_samples, followed by zeros up to padded_samples. The second count
// must not be smaller than the first, or the loop would write past the buffer.
Bytes expected_bytes(int total_samples, int padded_samples) {
  Bytes b(static_cast<size_t>(padded_samples * kFrameBytes), 0);
  uint8_t next = 0;
  for (int i = 0; i < total_samples * kFrameBytes; i++) b[static_cast<size_t>(i)] = ++next;
  return b;
}

struct SizeCase {
  const char *name;
  const char *options;
  std::vector<int> in;
  std::vector<int> out;
  // True if a short last packet is to be filled up with silence.
  bool padded;
};

TEST(PcmRechunk, RegroupsSamplesKeepingEveryByteAndExactTimestamps) {
  const SizeCase cases[] = {
      {"default 1024 from small packets", "", {300, 300, 300, 300, 300}, {1024, 1024}, true},
      {"split one big packet", "n=100", {350}, {100, 100, 100, 100}, true},
      {"no padding", "nb_out_samples=100:pad=0", {350}, {100, 100, 100, 50}, false},
      {"short p=0 alias", "n=100:p=0", {30, 30, 30, 30}, {100, 20}, false},
      {"exact multiples pass through", "n=64", {64, 64, 64}, {64, 64, 64}, true},
      {"one sample per packet", "n=1", {3}, {1, 1, 1}, true},
      {"many tiny inputs make one output", "n=10", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {10}, true},
      {"short stream padded to one packet", "n=10", {3}, {10}, true},
      {"empty stream", "n=10", {}, {}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The sizes may not depend on the time base, but the timestamps are harder in a coarse one: 64
    // samples last 1.33 ticks of 1/1000.
    for (AVFraction tb : {AVFraction{1, 48000}, AVFraction{1, 1000}, AVFraction{1, 90000}}) {
      Rechunked r = rechunk(c.options, c.in, tb);
      ASSERT_EQ(r.init_error, 0);
      EXPECT_EQ(r.error, 0);
      EXPECT_EQ(r.samples, c.out);
      int total = 0, emitted = 0;
      for (int n : c.in) total += n;
      for (int n : c.out) emitted += n;
      // Padding adds zero samples; without it every sample appears once.
      EXPECT_EQ(r.all, expected_bytes(total, c.padded ? emitted : total));
      // The expected start is converted from the running sample count each time. Adding up rounded
      // durations instead would let the error grow from packet to packet.
      int64_t at = 0;
      for (size_t i = 0; i < r.pts.size(); i++) {
        EXPECT_EQ(r.pts[i], scale_to_base(at, AVFraction{1, 48000}, tb)) << "packet " << i;
        EXPECT_EQ(r.duration[i], scale_to_base(r.samples[i], AVFraction{1, 48000}, tb)) << "packet " << i;
        at += r.samples[i];
      }
    }
  }
}

TEST(PcmRechunk, FrameRateCadenceEndsEachPacketOnTheVideoFrame) {
  // 48000 Hz at 30000/1001: 1601.6 samples a frame, so the sizes follow
  // the rounding of n * 1601.6 and never drift.
  Rechunked r = rechunk("r=30000/1001", std::vector<int>(20, 500), AVFraction{1, 48000});
  ASSERT_EQ(r.init_error, 0);
  EXPECT_EQ(r.error, 0);
  ASSERT_GE(r.samples.size(), 6u);
  int64_t end = 0;
  // The last packet is left out, because it holds whatever remains at the end of the stream and
  // does not end on a frame.
  for (size_t i = 0; i + 1 < r.samples.size(); i++) {
    end += r.samples[i];
    // This is n * 1601.6 rounded to the nearest integer, without floating point. The ends 1602,
    // 3203 and 4805 give packets of 1602, 1601 and 1602 samples.
    EXPECT_EQ(end, (static_cast<int64_t>(i + 1) * 48000 * 1001 * 2 + 30000) / 60000) << "packet " << i;
    EXPECT_EQ(r.pts[i], end - r.samples[i]);
  }
  // 44100 Hz at 25 fps is exactly 1764 samples a packet.
  Rechunked pal = rechunk("frame_rate=25", {1000, 1000, 1528}, AVFraction{1, 44100}, 44100);
  // The input is 3528 samples, exactly two packets, so no padded third one may appear.
  EXPECT_EQ(pal.samples, (std::vector<int>{1764, 1764}));
}

TEST(PcmRechunk, RefusesPartialSamplesAndBadParameters) {
  // A packet with a byte more than whole samples would make every later
  // sample straddle two channels.
  Rechunked partial = rechunk("n=10", {5}, AVFraction{1, 48000}, 48000, 1);
  EXPECT_EQ(partial.error, AVERR_INVALIDDATA);
  EXPECT_TRUE(partial.samples.empty());

  EXPECT_EQ(rechunk("n=10", {5}, AVFraction{1, 48000}, 0).init_error, AVERR_INVAL);
  EXPECT_EQ(rechunk("n=10", {5}, AVFraction{0, 1}).init_error, AVERR_INVAL);
  // A packet size that would overflow.
  EXPECT_EQ(rechunk("n=2147483647", {5}, AVFraction{1, 48000}).init_error, AVERR_INVAL);

  AVBSFContext *ctx = nullptr;
  // The option's own range check rejects 0 while the text is parsed; bsf_init() is never reached.
  EXPECT_EQ(bsf_list_parse("pcm_rechunk=n=0", &ctx), AVERR_RANGE) << "nb_out_samples must be at least 1";
  bsf_free(&ctx);

  ASSERT_EQ(bsf_alloc(bsf_get_by_name("pcm_rechunk"), &ctx), 0);
  ctx->input_params->codec_id = CODEC_ID_H264;
  EXPECT_EQ(bsf_init(ctx), AVERR_INVAL);
  bsf_free(&ctx);
}

TEST(PcmRechunk, TimestampJumpStartsANewCount) {
  AVBSFContext *ctx = nullptr;
  ASSERT_EQ(bsf_list_parse("pcm_rechunk=n=50", &ctx), 0);
  ctx->input_params->codec_id = CODEC_ID_PCM_S16LE;
  ctx->input_params->channels = ctx->input_params->ch_layout.count = 2;
  ctx->input_params->sample_rate = 48000;
  ctx->input_time_base = {1, 48000};
  ASSERT_EQ(bsf_init(ctx), 0);
  // A one-tick wobble is rounding and keeps the count; a gap re-anchors.
  FilterRun run = run_filter(ctx, {make_packet(Bytes(100 * kFrameBytes, 1), 0),
                                   make_packet(Bytes(100 * kFrameBytes, 2), 101),
                                   make_packet(Bytes(100 * kFrameBytes, 3), 10000), nullptr});
  // The second packet was due at 100 and says 101, so its halves stay at 100 and 150. The third
  // was due at 200 and says 10000, so counting starts again from there.
  EXPECT_EQ(run.pts, (std::vector<int64_t>{0, 50, 100, 150, 10000, 10050}));
  bsf_free(&ctx);
}

TEST(PcmRechunk, FlushDropsHeldSamplesAndRestartsTheCadence) {
  AVBSFContext *ctx = nullptr;
  ASSERT_EQ(bsf_list_parse("pcm_rechunk=n=8", &ctx), 0);
  ctx->input_params->codec_id = CODEC_ID_PCM_S16LE;
  ctx->input_params->channels = ctx->input_params->ch_layout.count = 2;
  ctx->input_params->sample_rate = 8000;
  ctx->input_time_base = {1, 8000};
  ASSERT_EQ(bsf_init(ctx), 0);
  // With a fixed packet size the filter announces it in the output parameters.
  EXPECT_EQ(ctx->output_params->frame_size, 8);
  // Five samples are too few for a packet of eight. No null follows, so they stay in the filter
  // instead of being padded and sent.
  FilterRun first = run_filter(ctx, {make_packet(Bytes(5 * kFrameBytes, 1), 0)});
  EXPECT_TRUE(first.outputs.empty());
  bsf_flush(ctx);
  FilterRun second = run_filter(ctx, {make_packet(Bytes(8 * kFrameBytes, 2), 100), nullptr});
  ASSERT_EQ(second.outputs.size(), 1u);
  // Had the five held samples survived the flush, this packet would begin with ones, and its
  // timestamp would not be 100.
  EXPECT_EQ(second.outputs[0], Bytes(8 * kFrameBytes, 2));
  EXPECT_EQ(second.pts[0], 100);
  bsf_free(&ctx);
}

}  // namespace
