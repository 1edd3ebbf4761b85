// Muxing core through the recording muxer: checks, timestamp completion,
// negative-timestamp shifts, interleaving order and its delay bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/demux.h"
#include "format/mux.h"
#include "support/io_test_kit.h"
#include "support/recording_muxer.h"
#include "util/dict.h"
#include "util/error.h"

namespace {

// What open() needs to create one stream. For audio the denominator of tb also becomes the sample
// rate, so {1, 48000} gives 48 kHz.
struct StreamSpec {
  AVMediaKind kind;
  AVCodecID codec;
  AVFraction tb;
};

// Each test opens an output context on the recording muxer, sends packets with send() and then
// reads what reached the muxer from lines().
class Mux : public ::testing::Test {
 protected:
  AVFormatContext *s = nullptr;
  // The script with its flags, failure point and recorded lines is shared by all tests, so it is
  // cleared before each one.
  void SetUp() override { recmux::reset(); }
  void TearDown() override {
    // The muxing state is reached through the context, so it must be released before the context
    // is freed.
    mux_release_state(s);
    fmt_free_context(&s);
  }
  // The ASSERT macros in here leave only this helper and not the calling test, so a failed open is
  // reported but the test goes on.
  void open(const std::vector<StreamSpec> &streams, AVStrDict *opts = nullptr) {
    ASSERT_EQ(fmt_alloc_output_context(&s, recmux::muxer(), nullptr, nullptr), 0);
    for (const auto &sp : streams) {
      AVStream *st = fmt_new_stream(s);
      st->params->kind = sp.kind;
      st->params->codec_id = sp.codec;
      if (sp.kind == MEDIA_KIND_AUDIO) {
        st->params->sample_rate = sp.tb.denominator;
        speaker_layout_default(&st->params->ch_layout, 1);
      } else if (sp.kind == MEDIA_KIND_VIDEO) {
        st->params->width = 16;
        st->params->height = 16;
      }
      st->time_base = sp.tb;
    }
    // fmt_write_header gets a pointer to the dictionary and may change it. The copy leaves the
    // caller's options alone, and the caller still has to free them.
    AVStrDict *o = nullptr;
    if (opts) (void)strdict_copy(&o, opts, 0);
    ASSERT_GE(fmt_write_header(s, &o), 0);
    strdict_free(&o);
  }
  // Sends one packet with a duration of one tick and returns the result of the write call. The
  // packet is freed here on success and on failure.
  int send(int stream, int64_t dts, int64_t pts, bool interleaved = true, int size = 4) {
    AVPacket *pkt = packet_alloc();
    (void)packet_new(pkt, size);
    pkt->stream_index = stream;
    pkt->dts = dts;
    pkt->pts = pts;
    pkt->duration = 1;
    int ret = interleaved ? fmt_interleaved_write_frame(s, pkt) : fmt_write_frame(s, pkt);
    packet_free(&pkt);
    return ret;
  }
  std::vector<std::string> &lines() { return recmux::script().lines; }
};

TEST_F(Mux, InterleavesByDtsAcrossTimeBasesWithIndexTieBreak) {
  open({{MEDIA_KIND_AUDIO, CODEC_ID_PCM_S16LE, {1, 48000}}, {MEDIA_KIND_VIDEO, CODEC_ID_RAWVIDEO, {1, 90000}}});
  ASSERT_EQ(send(1, 0, 0), 0);
  ASSERT_EQ(send(1, 3000, 3000), 0);  // 1/30 s
  ASSERT_EQ(send(0, 0, 0), 0);
  ASSERT_EQ(send(0, 1600, 1600), 0);  // 1/30 s: ties with the video packet
  ASSERT_EQ(send(0, 3200, 3200), 0);
  // A null packet drains the queue. Without it, packets still waiting for the other stream would
  // be missing from the lines.
  ASSERT_EQ(fmt_interleaved_write_frame(s, nullptr), 0);
  std::vector<std::string> order;
  for (const auto &l : lines()) order.push_back(l.substr(0, l.find(" pts")));
  EXPECT_EQ(order, (std::vector<std::string>{"st:0 dts:0", "st:1 dts:0", "st:0 dts:1600", "st:1 dts:3000",
                                             "st:0 dts:3200"}));
}

TEST_F(Mux, MonotonicDtsChecks) {
  open({{MEDIA_KIND_AUDIO, CODEC_ID_PCM_S16LE, {1, 8000}}});
  LogCapture logs{LOG_TRACE};
  ASSERT_EQ(send(0, 0, 0), 0);
  // An equal dts after 0 fails like any other.
  EXPECT_EQ(send(0, 0, 0), AVERR_INVAL);
  EXPECT_TRUE(logs.has(
      "Application provided invalid, non monotonically increasing dts to muxer in stream 0: 0 >= 0\n"));
  // The last accepted dts is 0, so a dts of 5 passes the order check and only the pts below it can
  // cause the rejection.
  EXPECT_EQ(send(0, 5, 4), AVERR_INVAL);
  EXPECT_TRUE(logs.has("pts (4) < dts (5) in stream 0\n"));
  EXPECT_EQ(send(7, 5, 5), AVERR_INVAL);
  EXPECT_TRUE(logs.has("Invalid packet stream index: 7\n"));
}

TEST_F(Mux, NonStrictMuxersAcceptEqualDts) {
  // Has to come after the reset in SetUp and before open(), so that the muxer has the flag when
  // the header is written.
  recmux::script().flags = FMT_TS_NONSTRICT;
  open({{MEDIA_KIND_AUDIO, CODEC_ID_PCM_S16LE, {1, 8000}}});
  ASSERT_EQ(send(0, 10, 10), 0);
  EXPECT_EQ(send(0, 10, 10), 0);
  // The flag allows equal values only; a step back from 10 to 9 still fails.
  EXPECT_EQ(send(0, 9, 9), AVERR_INVAL);
}

TEST_F(Mux, NegativeDtsShiftsEveryStreamRoundingUp) {
  open({{MEDIA_KIND_VIDEO, CODEC_ID_RAWVIDEO, {1, 25}}, {MEDIA_KIND_AUDIO, CODEC_ID_PCM_S16LE, {1, 48000}}});
  // A dts of -2 at 25 frames per second is -80 ms. All streams move by that amount: two ticks for
  // the video, and 0.08 * 48000 = 3840 ticks for the audio, which keeps them in sync.
  ASSERT_EQ(send(0, -2, 0), 0);
  ASSERT_EQ(send(1, 0, 0), 0);
  ASSERT_EQ(fmt_interleaved_write_frame(s, nullptr), 0);
  ASSERT_EQ(lines().size(), 2u);
  // The 18 characters reach into the next field, so a pts of 20 would not pass for 2.
  EXPECT_EQ(lines()[0].substr(0, 18), "st:0 dts:0 pts:2 s");
  EXPECT_EQ(lines()[1].substr(0, 22), "st:1 dts:3840 pts:3840");
}

TEST_F(Mux, PausedStreamIsReleasedAfterTheDelayBound) {
  AVStrDict *opts = nullptr;
  (void)strdict_set(&opts, "max_interleave_delta", "1000000", 0);
  open({{MEDIA_KIND_AUDIO, CODEC_ID_PCM_S16LE, {1, 1000}}, {MEDIA_KIND_VIDEO, CODEC_ID_VP8, {1, 1000}}}, opts);
  strdict_free(&opts);
  ASSERT_EQ(send(1, 0, 0), 0);
  // With a time base of 1/1000 the audio runs 1.5 s past the only video packet, beyond the bound
  // of 1000000 microseconds. There is no draining call, so the lines counted below all left during
  // the sends.
  for (int t = 0; t <= 1500; t += 100) ASSERT_EQ(send(0, t, t), 0);
  // The VP8 stream pauses: audio leaves once it is more than 1 s ahead.
  EXPECT_GE(lines().size(), 3u);
  EXPECT_EQ(lines()[0].substr(0, 10), "st:0 dts:0");
}

TEST_F(Mux, ShortestDropsPacketsAfterTheFirstEnd) {
  AVStrDict *opts = nullptr;
  (void)strdict_set(&opts, "fflags", "+shortest", 0);
  open({{MEDIA_KIND_AUDIO, CODEC_ID_PCM_S16LE, {1, 1000}}, {MEDIA_KIND_AUDIO, CODEC_ID_PCM_S16LE, {1, 1000}}}, opts);
  strdict_free(&opts);
  ASSERT_EQ(send(0, 0, 0), 0);
  ASSERT_EQ(send(1, 0, 0), 0);
  // From here only stream 0 goes on; stream 1 has nothing after dts 0.
  ASSERT_EQ(send(0, 10, 10), 0);
  ASSERT_EQ(send(0, 20, 20), 0);
  ASSERT_EQ(send(0, 30, 30), 0);
  ASSERT_EQ(fmt_interleaved_write_frame(s, nullptr), 0);
  // The queue head at the drain (dts 10) is the shortest end.
  for (const auto &l : lines()) EXPECT_EQ(l.find("dts:20"), std::string::npos) << l;
}

TEST_F(Mux, FlushFailureAndEncoderTag) {
  open({{MEDIA_KIND_AUDIO, CODEC_ID_PCM_S16LE, {1, 8000}}});
  // A null packet on the direct path is a flush: it returns 1 and hands no packet to the muxer.
  EXPECT_EQ(fmt_write_frame(s, nullptr), 1);
  EXPECT_TRUE(lines().empty());
  const AVStrDictEntry *e = strdict_get(s->metadata, "encoder", nullptr, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->value, "Diro60.3.100");
  // Counted from zero: the first write passes and the second returns -5. Both sends skip
  // interleaving, so the error comes back from the very call that caused it.
  recmux::script().fail_at = 1;
  EXPECT_EQ(send(0, 0, 0, false), 0);
  EXPECT_EQ(send(0, 1, 1, false), -5);
  // The failed write is not counted, and the trailer can still be written after it.
  EXPECT_EQ(s->streams[0]->frame_count, 1);
  EXPECT_EQ(fmt_write_trailer(s), 0);
  EXPECT_EQ(recmux::script().trailers, 1);
}

TEST_F(Mux, BitexactAndInitChecks) {
  AVStrDict *opts = nullptr;
  (void)strdict_set(&opts, "fflags", "+bitexact", 0);
  open({{MEDIA_KIND_AUDIO, CODEC_ID_PCM_S16LE, {1, 8000}}}, opts);
  strdict_free(&opts);
  EXPECT_EQ(strdict_get(s->metadata, "encoder", nullptr, 0), nullptr);
  // Freed by hand because s is used again for a second context below; TearDown only handles the
  // last one.
  mux_release_state(s);
  fmt_free_context(&s);

  LogCapture logs{LOG_TRACE};
  ASSERT_EQ(fmt_alloc_output_context(&s, recmux::muxer(), nullptr, nullptr), 0);
  EXPECT_EQ(fmt_write_header(s, nullptr), AVERR_INVAL);
  EXPECT_TRUE(logs.has("No streams to mux were specified\n"));
  // The stream is added to the context whose header was just refused, which shows that a failed
  // header can be tried again.
  AVStream *st = fmt_new_stream(s);
  st->params->kind = MEDIA_KIND_AUDIO;
  EXPECT_EQ(fmt_write_header(s, nullptr), AVERR_INVAL);
  EXPECT_TRUE(logs.has("sample rate not set\n"));
  mux_release_state(s);
  fmt_free_context(&s);

  // A separate pointer, so the failed allocations don't touch the s that TearDown works on.
  AVFormatContext *bad = nullptr;
  EXPECT_EQ(fmt_alloc_output_context(&bad, nullptr, "nosuchformat", nullptr), AVERR_INVAL);
  EXPECT_TRUE(logs.has("Requested output format 'nosuchformat' is not a suitable output format\n"));
  EXPECT_EQ(fmt_alloc_output_context(&bad, nullptr, nullptr, "x.nosuchext"), AVERR_INVAL);
  EXPECT_TRUE(logs.has("Unable to find a suitable output format for 'x.nosuchext'\n"));
}

}  // namespace
