// Stream analysis: limits, probe decoders, frame-rate statistics, duration
// estimation, chapter ends, and that every packet read stays available.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "format/demux.h"
#include "format/format.h"
#include "format/support/io_test_kit.h"
#include "format/support/scripted_demuxer.h"
#include "util/dict.h"

namespace {

using scripted::PacketSpec;
using scripted::ReadPacket;
using scripted::Script;
using scripted::StreamSpec;

// Drives fmt_find_stream_info() with inputs whose packets and stream parameters are chosen by the
// test, then checks what the analysis filled in and how far it read. Most tests put streams and
// packets in a Script, open it through Analysed, run the analysis and look at script.next, the
// count of packets taken so far. Reading on with read_all() then shows which packets are still
// delivered and with what times. Two duration tests write a real file instead, because their
// estimates depend on its size or on its last packets.
constexpr int64_t U = AV_TS_UNSET;

// Times are in ticks of the stream's own time base, and U leaves one unset. The packet is flagged
// as a key frame.
PacketSpec pkt(int stream, int64_t pts, int64_t dts, int64_t duration = 0, int size = 16) {
  PacketSpec p;
  p.stream = stream;
  p.pts = pts;
  p.dts = dts;
  p.duration = duration;
  p.size = size;
  p.flags = PACKET_FLAG_KEY;
  return p;
}

// Sets the codec, size and format but no frame rate, so tests that want the analysis to finish
// early must add the rates themselves. The time base stays at the StreamSpec default, which the
// numbers in these tests take as 1/90000: 3000 ticks are one frame at 30 fps, 3600 one at 25 fps.
StreamSpec known_video(AVCodecID id = CODEC_ID_VP8) {
  StreamSpec s;
  s.kind = MEDIA_KIND_VIDEO;
  s.codec_id = id;
  s.width = 64;
  s.height = 48;
  s.format = 0;
  return s;
}

// One tick is one sample, so a packet of 160 ticks holds 320 bytes of mono s16.
StreamSpec known_audio() {
  StreamSpec s;
  s.kind = MEDIA_KIND_AUDIO;
  s.codec_id = CODEC_ID_PCM_S16LE;
  s.sample_rate = 8000;
  s.channels = 1;
  s.format = 1;  // s16
  s.time_base = {1, 8000};
  return s;
}

// The demuxer works on the script through a pointer set by open(). The destructor therefore closes
// the input first and then withdraws the script, both before the member itself goes away.
struct Analysed {
  Script script;
  AVFormatContext *s = nullptr;
  ~Analysed() {
    fmt_close_input(&s);
    scripted::set_script(nullptr);
  }
  int open(const char *options = nullptr, const AVDemuxer *d = &scripted::script_demuxer) {
    scripted::set_script(&script);
    return scripted::open(&s, d, options);
  }
};

TEST(Analysis, EveryPacketReadIsDeliveredAfterwardsInOrder) {
  Analysed a;
  a.script.streams = {known_video(), known_audio()};
  for (int i = 0; i < 100; i++) {
    a.script.packets.push_back(pkt(0, i * 3000, i * 3000, 3000));
    a.script.packets.push_back(pkt(1, i * 160, i * 160, 160, 320));
  }
  ASSERT_EQ(a.open(), 0);
  ASSERT_EQ(fmt_find_stream_info(a.s, nullptr), 0);
  // Shows that the analysis did take packets from the demuxer, so the full count below includes
  // packets it had to hold back for the reader.
  EXPECT_GT(a.script.next, 0u);
  std::vector<ReadPacket> out;
  EXPECT_EQ(scripted::read_all(a.s, &out), AVERR_EOF);
  ASSERT_EQ(out.size(), 200u);
  for (size_t i = 0; i < out.size(); i++) {
    EXPECT_EQ(out[i].stream, static_cast<int>(i % 2)) << i;
    // Even positions are video and odd ones audio, so i / 2 is the packet's index in its stream:
    // position 5 is audio packet 2 with pts 320.
    EXPECT_EQ(out[i].pts, (i % 2) ? static_cast<int64_t>(i / 2) * 160 : static_cast<int64_t>(i / 2) * 3000) << i;
  }
}

TEST(Analysis, StopsEarlyWhenAllInfoIsFound) {
  Analysed a;
  StreamSpec v = known_video();
  // With both rates given there is nothing left to measure, and the analysis can stop long before
  // the 50 packets run out.
  v.real_frame_rate = v.avg_frame_rate = {30, 1};
  a.script.streams = {v};
  for (int i = 0; i < 50; i++) a.script.packets.push_back(pkt(0, i * 3000, i * 3000, 3000));
  LogCapture log{LOG_TRACE};
  ASSERT_EQ(a.open(), 0);
  ASSERT_EQ(fmt_find_stream_info(a.s, nullptr), 0);
  EXPECT_TRUE(log.has("All info found\n", LOG_DEBUG));
  EXPECT_LT(a.script.next, 5u);
}

TEST(Analysis, ProbeSizeLimitStopsReading) {
  Analysed a;
  a.script.streams = {known_video()};
  for (int i = 0; i < 50; i++) a.script.packets.push_back(pkt(0, i * 3000, i * 3000, 3000, 100));
  LogCapture log{LOG_TRACE};
  ASSERT_EQ(a.open("probesize=32"), 0);
  ASSERT_EQ(fmt_find_stream_info(a.s, nullptr), 0);
  // The first packet of 100 bytes already passes the limit of 32, so no second one is read.
  EXPECT_EQ(a.script.next, 1u);
  EXPECT_TRUE(log.has("Probe buffer size limit of 32 bytes reached\n", LOG_DEBUG));
  EXPECT_TRUE(log.has("Stream #0: not enough frames to estimate rate; consider increasing probesize\n",
                           LOG_WARNING));
}

// Packets without timestamps wait in the buffer; the first packet with
// timestamps and a duration fills them in backwards from its own.
TEST(Analysis, DurationsAndTimestampsAreBackFilled) {
  Analysed a;
  a.script.streams = {known_video()};
  // Counting back from 6000 by the known duration of 3000 gives 3000 and 0 for the two packets
  // without times.
  a.script.packets = {pkt(0, U, U), pkt(0, U, U), pkt(0, 6000, 6000, 3000), pkt(0, 9000, 9000, 3000)};
  ASSERT_EQ(a.open(), 0);
  ASSERT_EQ(fmt_find_stream_info(a.s, nullptr), 0);
  std::vector<ReadPacket> out;
  EXPECT_EQ(scripted::read_all(a.s, &out), AVERR_EOF);
  ASSERT_EQ(out.size(), 4u);
  const int64_t expected[] = {0, 3000, 6000, 9000};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(out[i].pts, expected[i]) << i;
    EXPECT_EQ(out[i].dts, expected[i]) << i;
    EXPECT_EQ(out[i].duration, 3000) << i;
  }
}

// Timestamps counted from the relative base are rebased when a real dts
// arrives.
TEST(Analysis, RelativeTimestampsAreRebased) {
  Analysed a;
  StreamSpec v = known_video();
  // At 30 fps a frame lasts 3000 ticks. The first real dts, 9000, belongs to the third packet, so
  // the first must come out as 9000 - 2 * 3000 = 3000, and the stream's start time follows it.
  v.real_frame_rate = v.avg_frame_rate = {30, 1};
  a.script.streams = {v};
  a.script.packets = {pkt(0, U, U), pkt(0, U, U), pkt(0, U, 9000), pkt(0, U, 12000)};
  ASSERT_EQ(a.open(), 0);
  ASSERT_EQ(fmt_find_stream_info(a.s, nullptr), 0);
  std::vector<ReadPacket> out;
  EXPECT_EQ(scripted::read_all(a.s, &out), AVERR_EOF);
  ASSERT_EQ(out.size(), 4u);
  const int64_t expected[] = {3000, 6000, 9000, 12000};
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(out[i].dts, expected[i]) << i;
  EXPECT_EQ(a.s->streams[0]->start_time, 3000);
}

TEST(Analysis, ProbeDecoderFillsMissingParameters) {
  Analysed a;
  StreamSpec v;
  v.kind = MEDIA_KIND_VIDEO;
  v.codec_id = CODEC_ID_DAALA;
  // The streams state their codec and timing but no picture size, pixel format, sample format,
  // rate or channels, so these have to come from decoding packets.
  v.real_frame_rate = v.avg_frame_rate = {25, 1};
  StreamSpec au;
  au.kind = MEDIA_KIND_AUDIO;
  au.codec_id = CODEC_ID_4GV;
  au.time_base = {1, 8000};
  a.script.streams = {v, au};
  for (int i = 0; i < 5; i++) {
    a.script.packets.push_back(pkt(0, i * 3600, i * 3600, 3600));
    a.script.packets.push_back(pkt(1, i * 160, i * 160, 160));
  }
  // The counters are globals that outlive a test, so they are cleared before the analysis to make
  // the lower bounds below meaningful.
  scripted::probe_decoder_opens = scripted::probe_decoder_calls = 0;
  ASSERT_EQ(a.open(), 0);
  ASSERT_EQ(fmt_find_stream_info(a.s, nullptr), 0);
  EXPECT_EQ(a.s->streams[0]->params->width, 320);
  EXPECT_EQ(a.s->streams[0]->params->height, 240);
  EXPECT_EQ(a.s->streams[0]->params->format, PIXFMT_YUV420P);
  EXPECT_EQ(a.s->streams[1]->params->format, SAMPLEFMT_S16);
  EXPECT_EQ(a.s->streams[1]->params->sample_rate, 8000);
  EXPECT_EQ(a.s->streams[1]->params->ch_layout.count, 1);
  EXPECT_GE(scripted::probe_decoder_opens, 2);
  EXPECT_GE(scripted::probe_decoder_calls, 2);
  // The analysis closes its decoders.
  EXPECT_FALSE(codec_is_open(fmt_stream_state(a.s->streams[0])->analysis_ctx));
}

TEST(Analysis, MissingParametersAreReportedButDoNotFail) {
  Analysed a;
  StreamSpec v;
  // No codec id is set, so no decoder can be found to fill in the rest.
  v.kind = MEDIA_KIND_VIDEO;
  a.script.streams = {v};
  a.script.packets = {pkt(0, 0, 0)};
  LogCapture log{LOG_TRACE};
  ASSERT_EQ(a.open(), 0);
  EXPECT_EQ(fmt_find_stream_info(a.s, nullptr), 0);
  bool found = false;
  const std::string head = "Could not find codec parameters for stream 0 (";
  const std::string tail =
      "): unknown codec\nConsider increasing the value for the 'analyzeduration' (0) and 'probesize' (5000000) "
      "options\n";
  // Only the start and end of the message are compared; what stands between the parentheses is
  // left open. The size test comes before the subtraction, which would otherwise wrap around for a
  // shorter line and make compare() throw.
  for (const auto &l : log.lines())
    if (l.level == LOG_WARNING && l.text.rfind(head, 0) == 0 && l.text.size() > tail.size() &&
        l.text.compare(l.text.size() - tail.size(), tail.size(), tail) == 0)
      found = true;
  EXPECT_TRUE(found);
}

// 29.97 fps stored with millisecond timestamps: the rate is recovered from
// the timestamp statistics.
TEST(Analysis, NtscRateFromMillisecondTimestamps) {
  Analysed a;
  StreamSpec v = known_video();
  v.time_base = {1, 1000};
  a.script.streams = {v};
  for (int i = 0; i < 120; i++) {
    // Rounding to milliseconds gives 0, 33, 67, 100, 133, so the steps switch between 33 and 34
    // and no single step reveals the rate. It takes many samples to tell 30000/1001 from its
    // neighbours.
    const int64_t t = std::llround(i * 1001.0 / 30.0);
    a.script.packets.push_back(pkt(0, t, t));
  }
  ASSERT_EQ(a.open(), 0);
  ASSERT_EQ(fmt_find_stream_info(a.s, nullptr), 0);
  const AVStream *st = a.s->streams[0];
  EXPECT_EQ(st->real_frame_rate.numerator, 30000);
  EXPECT_EQ(st->real_frame_rate.denominator, 1001);
  EXPECT_EQ(st->avg_frame_rate.numerator, 30000);
  EXPECT_EQ(st->avg_frame_rate.denominator, 1001);
  // At least 40 samples were needed with a 1 ms time base.
  EXPECT_GE(a.script.next, 40u);
}

TEST(Analysis, AverageRateFromDurationsSnapsToStandardRate) {
  Analysed a;
  StreamSpec v = known_video();
  v.real_frame_rate = {25, 1};
  a.script.streams = {v};
  // The durations are one tick longer than the real spacing: 90000 / 3601 is about 24.993 fps,
  // close enough to be taken as 25/1.
  for (int i = 0; i < 30; i++) a.script.packets.push_back(pkt(0, i * 3600, i * 3600, 3601));
  ASSERT_EQ(a.open(), 0);
  ASSERT_EQ(fmt_find_stream_info(a.s, nullptr), 0);
  EXPECT_EQ(a.s->streams[0]->avg_frame_rate.numerator, 25);
  EXPECT_EQ(a.s->streams[0]->avg_frame_rate.denominator, 1);
}

TEST(Analysis, DurationFromStreamTimings) {
  Analysed a;
  StreamSpec v = known_video();
  v.real_frame_rate = v.avg_frame_rate = {25, 1};
  // Video covers 1 s to 11 s and audio 1 s to 12 s. The container takes the earliest start and the
  // latest end, which gives 12 - 1 = 11 s in microseconds.
  v.start_time = 90000;
  v.duration = 900000;
  StreamSpec au = known_audio();
  au.start_time = 8000;
  au.duration = 88000;
  a.script.streams = {v, au};
  for (int i = 0; i < 5; i++) {
    a.script.packets.push_back(pkt(0, 90000 + i * 3600, 90000 + i * 3600, 3600));
    a.script.packets.push_back(pkt(1, 8000 + i * 160, 8000 + i * 160, 160, 320));
  }
  ASSERT_EQ(a.open(), 0);
  ASSERT_EQ(fmt_find_stream_info(a.s, nullptr), 0);
  EXPECT_EQ(a.s->duration_method, DURATION_FROM_STREAM);
  EXPECT_EQ(a.s->start_time, 1000000);
  EXPECT_EQ(a.s->duration, 11000000);  // audio ends last, at 12 s
}

TEST(Analysis, DurationFromBitRateWithWarning) {
  iokit::TempDir dir;
  StreamSpec au = known_audio();
  std::vector<scripted::RecordPacket> packets;
  // No packet has a timestamp or duration, so the length can't be read from the stream itself.
  for (int i = 0; i < 100; i++) packets.push_back({0, U, U, 0, PACKET_FLAG_KEY, 971});
  const std::vector<uint8_t> file = scripted::build_record_file({au}, packets);
  const std::string path = dir.write_file("clip.vxrec", file);
  AVFormatContext *s = nullptr;
  ASSERT_EQ(fmt_open_input(&s, path.c_str(), nullptr, nullptr), 0);
  // The bit rate is set between opening and analysis, as it must be known when the duration is
  // estimated.
  s->streams[0]->params->bit_rate = 128000;
  LogCapture log{LOG_TRACE};
  ASSERT_EQ(fmt_find_stream_info(s, nullptr), 0);
  EXPECT_EQ(s->duration_method, DURATION_FROM_BITRATE);
  EXPECT_TRUE(log.has("Estimating duration from bitrate, this may be inaccurate\n", LOG_WARNING));
  // Bytes before data_offset are not media and must not count towards the duration.
  const int64_t payload = static_cast<int64_t>(file.size()) - fmt_state(s)->data_offset;
  // Bits divided by the bit rate are seconds, and 8000 turns them into ticks: 16000 bytes would be
  // one second, or 8000 ticks. Multiplying first keeps the integer division from losing the
  // fraction early.
  EXPECT_EQ(s->streams[0]->duration, payload * 8 * 8000 / 128000);
  fmt_close_input(&s);
}

// A demuxer named "mpegts" on a seekable file: the duration comes from the
// last timestamps of the file.
TEST(Analysis, DurationFromTimestampsAtTheEnd) {
  // The copy behaves like the record demuxer and differs in its name alone, which is what selects
  // the estimate from the end of the file.
  static const AVDemuxer ts_like = [] {
    AVDemuxer d = scripted::record_gen_demuxer;
    d.name = "mpegts";
    return d;
  }();
  iokit::TempDir dir;
  StreamSpec v = known_video();
  v.time_base = {1, 90000};
  std::vector<scripted::RecordPacket> packets;
  // The last packet starts at 3000 * 3600 and lasts 3600. Less the first pts of 3600, that leaves
  // 3000 * 3600 ticks, or 120 s.
  for (int i = 0; i < 3000; i++) packets.push_back({0, 3600 + i * 3600, 3600 + i * 3600, 3600, PACKET_FLAG_KEY, 300});
  const std::string path = dir.write_file("clip.ts", scripted::build_record_file({v}, packets));
  AVFormatContext *s = nullptr;
  ASSERT_EQ(fmt_open_input(&s, path.c_str(), &ts_like, nullptr), 0);
  ASSERT_EQ(fmt_find_stream_info(s, nullptr), 0);
  EXPECT_EQ(s->duration_method, DURATION_FROM_PTS);
  EXPECT_EQ(s->streams[0]->duration, 3000 * 3600);
  EXPECT_EQ(s->duration, 120000000);
  // Reading starts again from the first packet; none is lost.
  std::vector<ReadPacket> out;
  EXPECT_EQ(scripted::read_all(s, &out), AVERR_EOF);
  ASSERT_EQ(out.size(), 3000u);
  EXPECT_EQ(out[0].pts, 3600);
  EXPECT_EQ(out[2999].pts, 3000 * 3600);
  fmt_close_input(&s);
}

TEST(Analysis, ChapterEndsAreCompleted) {
  Analysed a;
  StreamSpec v = known_video();
  v.real_frame_rate = v.avg_frame_rate = {25, 1};
  a.script.streams = {v};
  // The duration is in microseconds, so the input ends at 60 s.
  a.script.duration = 60000000;
  a.script.packets = {pkt(0, 0, 0, 3600)};
  ASSERT_EQ(a.open(), 0);
  // Chapters are added out of time order, and chapters[] keeps the order of creation. chapters[1]
  // starts first and ends where chapters[0] begins, at 20000 ms. The next start after that is 70
  // s, past the end of the input, so chapters[0] ends at 60000 ms.
  ASSERT_NE(fmt_new_chapter(a.s, 2, {1, 1000}, 20000, U, nullptr), nullptr);
  ASSERT_NE(fmt_new_chapter(a.s, 1, {1, 1000}, 0, U, nullptr), nullptr);
  ASSERT_NE(fmt_new_chapter(a.s, 3, {1, 1}, 70, U, nullptr), nullptr);  // beyond the end
  ASSERT_EQ(fmt_find_stream_info(a.s, nullptr), 0);
  EXPECT_EQ(a.s->chapters[1]->end, 20000);
  EXPECT_EQ(a.s->chapters[0]->end, 60000);
  EXPECT_EQ(a.s->chapters[2]->end, 70);  // end before start: equals start
}

TEST(Analysis, InterruptEndsTheAnalysisWithoutError) {
  Analysed a;
  a.script.streams = {known_video()};
  for (int i = 0; i < 10; i++) a.script.packets.push_back(pkt(0, i * 3000, i * 3000, 3000));
  ASSERT_EQ(a.open(), 0);
  // The hook is installed after opening, so that the open succeeds and the interrupt meets the
  // analysis before its first read.
  std::atomic<int> flag{1};
  a.s->interrupt = iokit::flag_hook(&flag);
  LogCapture log{LOG_TRACE};
  EXPECT_EQ(fmt_find_stream_info(a.s, nullptr), 0);
  EXPECT_TRUE(log.has("interrupted\n", LOG_DEBUG));
  EXPECT_EQ(a.script.next, 0u);
}

TEST(Analysis, NoBufferUsesPacketsAndDropsThem) {
  Analysed a;
  a.script.streams = {known_video()};
  for (int i = 0; i < 10; i++) a.script.packets.push_back(pkt(0, i * 3000, i * 3000, 3000));
  ASSERT_EQ(a.open("fflags=+nobuffer"), 0);
  ASSERT_EQ(fmt_find_stream_info(a.s, nullptr), 0);
  // Must be saved before read_all(), which moves next on to the end. Had the analysis used 3
  // packets, 7 would be left to read.
  const size_t consumed = a.script.next;
  std::vector<ReadPacket> out;
  EXPECT_EQ(scripted::read_all(a.s, &out), AVERR_EOF);
  EXPECT_EQ(out.size(), 10u - consumed);
}

TEST(StreamTimings, OutlierTextStreamsAreIgnored) {
  Analysed a;
  StreamSpec v = known_video();
  v.start_time = 900000;  // 10 s
  v.duration = 900000;
  StreamSpec sub;
  sub.kind = MEDIA_KIND_SUBTITLE;
  sub.codec_id = CODEC_ID_SUBRIP;
  sub.time_base = {1, 1000};
  sub.start_time = 2000;  // 2 s: more than a second earlier
  sub.duration = 1000;
  a.script.streams = {v, sub};
  ASSERT_EQ(a.open(), 0);
  LogCapture log{LOG_TRACE};
  // Called directly, without the analysis, so the stream times set above are the sole input.
  update_stream_timings(a.s);
  EXPECT_EQ(a.s->start_time, 10000000);
  // If the subtitle counted, the start would be 2 s and the duration 20 - 2 = 18 s.
  EXPECT_EQ(a.s->duration, 10000000);
  EXPECT_TRUE(log.has("Ignoring outlier non primary stream starttime 2.000000\n", LOG_VERBOSE));
}

}  // namespace
