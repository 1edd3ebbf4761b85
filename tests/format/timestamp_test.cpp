// Timestamp completion on scripted demuxers: missing pts or dts, B-frame
// reordering, wrap-around at 33 bits, relative rebasing, skip samples,
// generated pts, parsing and stream probing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "format/demux.h"
#include "format/format.h"
#include "format/support/io_test_kit.h"
#include "format/support/scripted_demuxer.h"

namespace {

using scripted::PacketSpec;
using scripted::ReadPacket;
using scripted::Script;
using scripted::StreamSpec;

// Stands for a missing timestamp, both in scripted packets and in the expected results, so a row
// can demand that a value stays missing.
constexpr int64_t U = AV_TS_UNSET;
// Size of the 33-bit timestamp range, 2^33 = 8589934592. A value t just below the wrap equals t -
// W33 on a timeline that goes on past it, so W33 - 100 is the same instant as -100.
constexpr int64_t W33 = INT64_C(1) << 33;

// The arguments are positional and flags come before stream: a packet for stream 1 has to spell
// out duration and flags first. The size matters for PCM, where a missing duration is worked out
// from it.
PacketSpec pkt(int64_t pts, int64_t dts, int64_t duration = 0, int32_t flags = 0, int stream = 0, int size = 16) {
  PacketSpec p;
  p.pts = pts;
  p.dts = dts;
  p.duration = duration;
  p.flags = flags;
  p.stream = stream;
  p.size = size;
  return p;
}

// Leaves the time base at the StreamSpec default. The expected values count 3600 ticks for a frame
// at 25 fps, that is 90000 ticks a second. The delay is the depth of B-frame reordering from which
// a missing dts is derived.
StreamSpec video(AVCodecID id, int delay = 0) {
  StreamSpec s;
  s.kind = MEDIA_KIND_VIDEO;
  s.codec_id = id;
  s.video_delay = delay;
  return s;
}

// Two channels of 16-bit samples take 4 bytes per sample instant, so a 4096-byte packet lasts 1024
// samples. With the default time base a tick is one sample and durations can be read directly as
// sample counts; the wrap case passes 1/90000 instead.
StreamSpec pcm_audio(AVFraction tb = {1, 48000}) {
  StreamSpec s;
  s.kind = MEDIA_KIND_AUDIO;
  s.codec_id = CODEC_ID_PCM_S16LE;
  s.sample_rate = 48000;
  s.channels = 2;
  s.time_base = tb;
  return s;
}

// Filled by position in the tables, pts first, in the same order as the leading arguments of
// pkt().
struct Expect {
  int64_t pts, dts;
};

// One row of the table: a single stream, the packets its demuxer hands out and the timestamps that
// must come back. options is a "key=value" string for the open call, or null for the defaults.
// expected needs one entry per delivered packet.
struct TimestampCase {
  const char *name;
  StreamSpec stream;
  const char *options;
  std::vector<PacketSpec> packets;
  std::vector<Expect> expected;
};

class Timestamps : public ::testing::TestWithParam<TimestampCase> {};

// Plays the script through the real open and read path, so the timestamps checked are those a
// caller of the library gets. The script is passed by address and has to stay alive for as long as
// the demuxer reads from it.
TEST_P(Timestamps, CompletedAsExpected) {
  const TimestampCase &c = GetParam();
  Script script;
  script.streams = {c.stream};
  script.packets = c.packets;
  scripted::set_script(&script);
  AVFormatContext *s = nullptr;
  ASSERT_EQ(scripted::open(&s, &scripted::script_demuxer, c.options), 0);
  std::vector<ReadPacket> out;
  // read_all returns the code that ended the reading. Asking for the end of file here keeps an
  // error halfway from passing as a short but correct list.
  EXPECT_EQ(scripted::read_all(s, &out), AVERR_EOF);
  // Has to stop the test on a mismatch, because the loop below indexes expected with positions
  // from out.
  ASSERT_EQ(out.size(), c.expected.size());
  for (size_t i = 0; i < out.size(); i++) {
    EXPECT_EQ(out[i].pts, c.expected[i].pts) << "packet " << i;
    EXPECT_EQ(out[i].dts, c.expected[i].dts) << "packet " << i;
  }
  fmt_close_input(&s);
}

// In the HEVC row a dts is the smallest of the last three pts, for a delay of 2. The first two
// packets have too few, so their dts stays missing; the third sees 0, 9000, 3000 and gets 0, the
// fourth sees 9000, 3000, 6000 and gets 3000. The PCM rows add 4096 / 4 = 1024 ticks per packet.
// In the wrap fix, W33 - 10 is far above the pts of 20, so one wrap is taken off and the dts
// becomes -10.
const TimestampCase kCases[] = {
    {"mpeg4_dts_only_gives_pts", video(CODEC_ID_MPEG4), nullptr,
     {pkt(U, 0), pkt(U, 3600), pkt(U, 7200)},
     {{0, 0}, {3600, 3600}, {7200, 7200}}},
    {"nofillin_leaves_pts_missing", video(CODEC_ID_MPEG4), "fflags=+nofillin",
     {pkt(U, 0), pkt(U, 3600)},
     {{U, 0}, {U, 3600}}},
    {"igndts_drops_dts", video(CODEC_ID_MPEG4), "fflags=+igndts",
     {pkt(0, 77), pkt(3600, 77)},
     {{0, 0}, {3600, 3600}}},
    // pts in decode order, dts from the reorder buffer with depth 2.
    {"hevc_dts_from_reorder_buffer", video(CODEC_ID_HEVC, 2), nullptr,
     {pkt(0, U), pkt(9000, U), pkt(3000, U), pkt(6000, U), pkt(18000, U), pkt(12000, U), pkt(15000, U)},
     {{0, U}, {9000, U}, {3000, 0}, {6000, 3000}, {18000, 6000}, {12000, 9000}, {15000, 12000}}},
    // No timestamps at all: counted from zero with the PCM frame durations.
    {"audio_interpolated_from_sizes", pcm_audio(), nullptr,
     {pkt(U, U, 0, 0, 0, 4096), pkt(U, U, 0, 0, 0, 4096), pkt(U, U, 0, 0, 0, 4096)},
     {{0, 0}, {1024, 1024}, {2048, 2048}}},
    {"audio_interpolated_after_first", pcm_audio(), nullptr,
     {pkt(480000, U, 0, 0, 0, 4096), pkt(U, U, 0, 0, 0, 4096), pkt(U, U, 0, 0, 0, 4096)},
     {{480000, 480000}, {481024, 481024}, {482048, 482048}}},
    // Starting 100 ticks before the 33-bit wrap: one continuous timeline.
    {"wrap_at_33_bits", pcm_audio({1, 90000}), nullptr,
     {pkt(W33 - 100, W33 - 100), pkt(2900, 2900), pkt(5900, 5900)},
     {{-100, -100}, {2900, 2900}, {5900, 5900}}},
    // Without the wrap reference, a pts far below its dts fixes the dts.
    {"pts_dts_wrap_fix", video(CODEC_ID_MPEG4), "correct_ts_overflow=0",
     {pkt(20, W33 - 10)},
     {{20, -10}}},
    // genpts: the pts of a dts-only stream is the next dts; at the end
    // dts plus duration.
    {"genpts_from_next_dts", video(CODEC_ID_H264), "fflags=+genpts",
     {pkt(U, 0, 3000), pkt(U, 3000, 3000), pkt(U, 6000, 3000)},
     {{3000, 0}, {6000, 3000}, {9000, 6000}}},
    {"without_genpts_h264_keeps_missing_pts", video(CODEC_ID_H264), nullptr,
     {pkt(U, 0, 3000), pkt(U, 3000, 3000)},
     {{U, 0}, {U, 3000}}},
};

// The case name becomes part of the test name. Google Test demands unique names there made of
// letters, digits and underscores, so a new row must keep to that.
INSTANTIATE_TEST_SUITE_P(Table, Timestamps, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TimestampCase> &info) { return info.param.name; });

// Ties a script to the context that reads it, so that a test which leaves early through an ASSERT
// still cleans up. Fill in script before calling open(). Its address is handed to the demuxer, so
// the object must not be copied or moved while it is open.
struct Opened {
  Script script;
  AVFormatContext *s = nullptr;
  // The context is closed while the script is still set, then the script is unset. The other way
  // round, closing would run without the script its demuxer was opened with.
  ~Opened() {
    fmt_close_input(&s);
    // The script is a member and dies with this object; a pointer left behind would reach into
    // freed stack space in the next test.
    scripted::set_script(nullptr);
  }
  // Returns the result of the open call. Callers assert that it is 0, since the lines after it go
  // through s.
  int open(const AVDemuxer *d = &scripted::script_demuxer, const char *options = nullptr) {
    scripted::set_script(&script);
    return scripted::open(&s, d, options);
  }
};

// I P B B P with a parser reporting picture types and a B-frame delay of 1:
// B pictures take cur_dts, anchors without dts take the previous anchor.
TEST(TimestampParsing, BFramesWithParserAndDelayOne) {
  Opened o;
  StreamSpec st = video(CODEC_ID_DAALA, 1);
  // In this mode the parser looks at the frames but leaves the packet boundaries alone: five
  // packets go in and five come out.
  st.parse_mode = PARSE_HEADERS;
  // Gives the frame duration, as the packets bring none: 90000 / 25 = 3600 ticks.
  st.real_frame_rate = {25, 1};
  o.script.streams = {st};
  // The letter is the picture type the parser will report and 24 the size of the frame in bytes.
  // Key flags are left out on purpose, so that they have to come from the parser.
  auto frame = [](char t, int64_t pts, int64_t dts) {
    PacketSpec p = pkt(pts, dts);
    p.data = scripted::frame_bytes(t, 24);
    return p;
  };
  o.script.packets = {frame('I', 3600, 0), frame('P', 14400, 3600), frame('B', U, U), frame('B', U, U),
                      frame('P', 25200, U)};
  ASSERT_EQ(o.open(), 0);
  std::vector<ReadPacket> out;
  EXPECT_EQ(scripted::read_all(o.s, &out), AVERR_EOF);
  // After the first P, with dts 3600, the running dts stands at 3600 + 3600 = 7200. The first B
  // takes it as pts and dts, the second gets 10800. The last P has no dts and takes 14400, the pts
  // of the P before it, which also continues 10800 by one frame.
  const std::vector<Expect> expected = {{3600, 0}, {14400, 3600}, {7200, 7200}, {10800, 10800}, {25200, 14400}};
  ASSERT_EQ(out.size(), expected.size());
  for (size_t i = 0; i < out.size(); i++) {
    EXPECT_EQ(out[i].pts, expected[i].pts) << i;
    EXPECT_EQ(out[i].dts, expected[i].dts) << i;
    EXPECT_EQ(out[i].duration, 3600) << i;
    EXPECT_EQ((out[i].flags & PACKET_FLAG_KEY) != 0, i == 0) << i;
  }
}

// A packet holding several frames is split; the last frame comes out when
// the parser is flushed at the end of input.
TEST(TimestampParsing, SplitFramesAndFlushAtEnd) {
  Opened o;
  StreamSpec st = video(CODEC_ID_DAALA);
  // Unlike PARSE_HEADERS, this mode lets the parser cut the data anew, so the number of packets
  // may change.
  st.parse_mode = PARSE_FULL;
  st.real_frame_rate = {25, 1};
  o.script.streams = {st};
  PacketSpec a = pkt(0, 0);
  // Packs 20 + 12 + 9 = 41 bytes into one packet. Its single pair of timestamps can belong to the
  // first frame alone; the others have to be counted on from there.
  for (auto f : {scripted::frame_bytes('I', 20), scripted::frame_bytes('P', 12), scripted::frame_bytes('B', 9)})
    a.data.insert(a.data.end(), f.begin(), f.end());
  // Carries no timestamps, so the dts checked for the fourth frame can come from nothing but
  // interpolation.
  PacketSpec b = pkt(U, U);
  b.data = scripted::frame_bytes('P', 7);
  o.script.packets = {a, b};
  ASSERT_EQ(o.open(), 0);
  std::vector<ReadPacket> out;
  EXPECT_EQ(scripted::read_all(o.s, &out), AVERR_EOF);
  ASSERT_EQ(out.size(), 4u);
  // The sizes show that the cuts fall exactly on the frame borders, also across the two input
  // packets.
  const int sizes[] = {20, 12, 9, 7};
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(out[i].size, sizes[i]) << i;
  EXPECT_TRUE(out[0].flags & PACKET_FLAG_KEY);
  EXPECT_FALSE(out[1].flags & PACKET_FLAG_KEY);
  EXPECT_EQ(out[0].pts, 0);
  // Later frames are interpolated at the frame rate.
  EXPECT_EQ(out[1].dts, 3600);
  // Three frames after the start at 0: 3 * 3600 = 10800.
  EXPECT_EQ(out[3].dts, 10800);
}

// Asks for parsing with a codec that has no parser here. The stream must go on with its packets
// untouched, leaving one message as the trace of it.
TEST(TimestampParsing, MissingParserFallsBackWithMessage) {
  Opened o;
  StreamSpec st = video(CODEC_ID_MPEG4);
  st.parse_mode = PARSE_FULL;
  o.script.streams = {st};
  o.script.packets = {pkt(0, 0), pkt(3600, 3600)};
  // Created before the open so that it covers opening and reading. It captures down to trace level
  // because the message is logged as LOG_VERBOSE.
  LogCapture log{LOG_TRACE};
  ASSERT_EQ(o.open(), 0);
  std::vector<ReadPacket> out;
  EXPECT_EQ(scripted::read_all(o.s, &out), AVERR_EOF);
  EXPECT_EQ(out.size(), 2u);
  EXPECT_TRUE(log.has("parser not found for codec mpeg4, packets or times may be invalid.\n", LOG_VERBOSE));
  // The mode itself is switched off in the stream state, so later packets take the path without a
  // parser.
  EXPECT_EQ(fmt_stream_state(o.s->streams[0])->parse_mode, PARSE_NONE);
}

// With 1/48000 as time base, timestamps are sample positions. The three packets cover samples 0 to
// 1023, 1024 to 2047 and 2048 to 3071.
TEST(SkipSamples, StartSkipAndTrailingDiscardBecomeSideData) {
  Opened o;
  StreamSpec st = pcm_audio();
  st.start_skip_samples = 1024;
  // Falls inside the third packet, which ends at 3072: 3072 - 2560 = 512 samples are to be dropped
  // from its tail.
  st.first_discard_sample = 2560;
  // Lies far beyond the last packet, so the range to discard reaches to the end of the stream.
  st.last_discard_sample = INT64_C(1) << 40;
  o.script.streams = {st};
  o.script.packets = {pkt(0, 0, 1024, 0, 0, 4096), pkt(1024, 1024, 1024, 0, 0, 4096),
                      pkt(2048, 2048, 1024, 0, 0, 4096)};
  ASSERT_EQ(o.open(), 0);
  std::vector<ReadPacket> out;
  EXPECT_EQ(scripted::read_all(o.s, &out), AVERR_EOF);
  ASSERT_EQ(out.size(), 3u);
  // Two little-endian 32-bit counts, samples to skip at the start and samples to drop at the end,
  // followed by two single bytes that are 0 here. 1024 is 0x0400, stored as 00 04 00 00.
  const std::vector<uint8_t> skip = {0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0};
  // The end count sits at bytes 4 to 7: 512 is 0x0200, stored as 00 02 00 00.
  const std::vector<uint8_t> discard = {0, 0, 0, 0, 0x00, 0x02, 0, 0, 0, 0};
  EXPECT_EQ(out[0].skip_side_data, skip);
  // The middle packet touches neither range and must carry no side data at all, not a record full
  // of zeros.
  EXPECT_TRUE(out[1].skip_side_data.empty());
  EXPECT_EQ(out[2].skip_side_data, discard);
}

TEST(SideData, GlobalSideDataGoesIntoTheFirstPacketOnly) {
  Opened o;
  StreamSpec st = video(CODEC_ID_MPEG4);
  st.side_data = {1, 2, 3, 4};
  o.script.streams = {st};
  o.script.packets = {pkt(0, 0), pkt(3600, 3600)};
  ASSERT_EQ(o.open(), 0);
  // The flag exists in the context and in the stream, and both are set. This has to wait until
  // after the open, which creates the stream, and has to come before the first read, whose packet
  // should get the data.
  fmt_state(o.s)->inject_global_side_data = 1;
  fmt_stream_state(o.s->streams[0])->inject_global_side_data = 1;
  std::vector<ReadPacket> out;
  EXPECT_EQ(scripted::read_all(o.s, &out), AVERR_EOF);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].has_global_side_data);
  EXPECT_FALSE(out[1].has_global_side_data);
}

// One way of handling a corrupt packet: the options, how many of the three packets come out, and
// how the warning ends.
struct CorruptCase {
  const char *options;
  size_t delivered;
  const char *tail;
};

class CorruptPackets : public ::testing::TestWithParam<CorruptCase> {};

TEST_P(CorruptPackets, WarnAndDeliverOrDrop) {
  Opened o;
  o.script.streams = {video(CODEC_ID_MPEG4)};
  // The second packet has a dts unlike its pts, so the text "dts = 100" in the warning proves
  // which packet and which timestamp were reported.
  o.script.packets = {pkt(0, 0), pkt(3600, 100, 0, PACKET_FLAG_CORRUPT), pkt(7200, 7200)};
  LogCapture log{LOG_TRACE};
  ASSERT_EQ(o.open(&scripted::script_demuxer, GetParam().options), 0);
  std::vector<ReadPacket> out;
  EXPECT_EQ(scripted::read_all(o.s, &out), AVERR_EOF);
  EXPECT_EQ(out.size(), GetParam().delivered);
  // The common start of the warning is checked apart from its end, as the end tells delivery from
  // dropping.
  EXPECT_TRUE(log.has("Packet corrupt (stream = 0, dts = 100)", LOG_WARNING));
  EXPECT_TRUE(log.has(GetParam().tail, LOG_WARNING));
}

// Both rows expect the warning. With discardcorrupt the packet is then left out and 2 of 3 remain.
INSTANTIATE_TEST_SUITE_P(Both, CorruptPackets,
                         ::testing::Values(CorruptCase{nullptr, 3, ".\n"},
                                           CorruptCase{"fflags=+discardcorrupt", 2, ", dropping it.\n"}));

TEST(PacketFlow, RedoIsRetriedAgainIsReturned) {
  Opened o;
  o.script.streams = {video(CODEC_ID_MPEG4)};
  // These two entries stand for a demuxer's return codes and deliver no packet.
  PacketSpec redo, again;
  redo.error = AVERR_REDO;
  again.error = AVERR_AGAIN;
  o.script.packets = {redo, pkt(0, 0), again, pkt(3600, 3600)};
  ASSERT_EQ(o.open(), 0);
  AVPacket *p = packet_alloc();
  // One call uses up two script entries: the redo is retried inside, and the packet after it comes
  // back.
  EXPECT_EQ(fmt_read_frame(o.s, p), 0);
  EXPECT_EQ(p->pts, 0);
  packet_unref(p);
  // Here the caller has to decide when to try again. The next call goes on with the script and
  // finds the packet at 3600, so nothing was lost.
  EXPECT_EQ(fmt_read_frame(o.s, p), AVERR_AGAIN);
  EXPECT_EQ(fmt_read_frame(o.s, p), 0);
  EXPECT_EQ(p->pts, 3600);
  packet_unref(p);
  EXPECT_EQ(fmt_read_frame(o.s, p), AVERR_EOF);
  packet_free(&p);
}

// Only our own encoder may vouch for a frame record in a packet: whatever a
// demuxer sets, the trusted marker is gone when the packet comes out, on
// the direct path and through the probing buffer alike; other flags stay.
TEST(PacketFlow, TrustedMarkerNeverLeavesADemuxer) {
  for (const int32_t request_probe : {0, 1}) {
    SCOPED_TRACE(request_probe ? "probed" : "direct");
    // Built afresh in each round, so that the context of the first round is closed before the
    // second sets its script.
    Opened o;
    StreamSpec st = video(CODEC_ID_WRAPPED_AVFRAME);
    st.request_probe = request_probe;
    o.script.streams = {st};
    // The key flag on the first packet shows that a single bit is cleared and not the whole field.
    o.script.packets = {pkt(0, 0, 0, PACKET_FLAG_TRUSTED | PACKET_FLAG_KEY), pkt(3600, 3600, 0, PACKET_FLAG_TRUSTED)};
    ASSERT_EQ(o.open(), 0);
    std::vector<ReadPacket> out;
    EXPECT_EQ(scripted::read_all(o.s, &out), AVERR_EOF);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].flags & (PACKET_FLAG_TRUSTED | PACKET_FLAG_KEY), PACKET_FLAG_KEY);
    EXPECT_EQ(out[1].flags & PACKET_FLAG_TRUSTED, 0);
  }
}

// A demuxer error other than the end is passed up unchanged.
TEST(PacketFlow, DemuxerErrorsPassUp) {
  Opened o;
  o.script.streams = {video(CODEC_ID_MPEG4)};
  o.script.packets = {pkt(0, 0)};
  // Replaces the end of file that the script would report once its packets are used up.
  o.script.end_error = AVERR_INVALIDDATA;
  ASSERT_EQ(o.open(), 0);
  std::vector<ReadPacket> out;
  EXPECT_EQ(scripted::read_all(o.s, &out), AVERR_INVALIDDATA);
  // The packet read before the error still reaches the caller.
  EXPECT_EQ(out.size(), 1u);
}

// A stream of unknown codec is probed from its packets; detection maps the
// winning demuxer's name to a codec.
int probe_thd(const ProbeData *pd) { return pd->buf_size >= 4 && !std::memcmp(pd->buf, "THD!", 4) ? 100 : 0; }
// The name does the work here: "truehd" is what gets mapped to CODEC_ID_TRUEHD. The other hooks
// stay null from the empty braces, which is enough for a demuxer used as a probe and not to open
// input.
const AVDemuxer kTruehdProbe = [] {
  AVDemuxer d{};
  d.name = "truehd";
  d.long_name = "test probe for stream codecs";
  d.op_probe = probe_thd;
  return d;
}();

TEST(StreamProbing, CodecFoundFromPacketBytes) {
  // Narrows the registered demuxers to these two, so that no other probe can compete for the
  // bytes. The list is global, which is why it is put back at the end of the test.
  scripted::set_registered({&scripted::script_demuxer, &kTruehdProbe});
  Opened o;
  StreamSpec st;
  st.kind = MEDIA_KIND_UNKNOWN;
  st.request_probe = 1;
  o.script.streams = {video(CODEC_ID_MPEG4), st};
  // Alternates the streams, 0, 1, 0, 1 and so on, which gives 12 packets and a pattern that the
  // order check at the end can compute from the index.
  for (int i = 0; i < 6; i++) {
    o.script.packets.push_back(pkt(i * 3600, i * 3600, 0, 0, 0));
    PacketSpec a = pkt(i * 3000, i * 3000, 0, 0, 1);
    a.data = {'T', 'H', 'D', '!', 0, 0, 0, 0};
    o.script.packets.push_back(a);
  }
  LogCapture log{LOG_TRACE};
  ASSERT_EQ(o.open(), 0);
  std::vector<ReadPacket> out;
  EXPECT_EQ(scripted::read_all(o.s, &out), AVERR_EOF);
  EXPECT_EQ(out.size(), 12u);
  EXPECT_EQ(o.s->streams[1]->params->codec_id, CODEC_ID_TRUEHD);
  EXPECT_EQ(o.s->streams[1]->params->kind, MEDIA_KIND_AUDIO);
  // The request began as 1; -1 marks the probing of this stream as finished.
  EXPECT_EQ(fmt_stream_state(o.s->streams[1])->request_probe, -1);
  EXPECT_TRUE(log.has("probed stream 1\n", LOG_DEBUG));
  // Packets come out in read order although stream 1's were held back.
  for (size_t i = 0; i < out.size(); i++) EXPECT_EQ(out[i].stream, static_cast<int>(i % 2)) << i;
  scripted::restore_registered();
}

TEST(StreamProbing, FailsAfterMaxProbePacketsAndDeliversEverything) {
  Opened o;
  StreamSpec unknown;
  unknown.kind = MEDIA_KIND_UNKNOWN;
  unknown.request_probe = 1;
  // The audio stream gets no packets. It puts the unknown stream at index 2.
  o.script.streams = {video(CODEC_ID_MPEG4), pcm_audio(), unknown};
  // 320 packets for the unknown stream are more than the limit of 300 set below, so the limit is
  // reached while input is still left.
  for (int i = 0; i < 320; i++) {
    o.script.packets.push_back(pkt(i * 3600, i * 3600, 0, 0, 0));
    o.script.packets.push_back(pkt(i * 1024, i * 1024, 0, 0, 2, 8));
  }
  LogCapture log{LOG_TRACE};
  ASSERT_EQ(o.open(&scripted::script_demuxer, "max_probe_packets=300"), 0);
  std::vector<ReadPacket> out;
  EXPECT_EQ(scripted::read_all(o.s, &out), AVERR_EOF);
  // Twice 320: giving up on the codec must not cost the packets that were held back for probing.
  EXPECT_EQ(out.size(), 640u);
  EXPECT_TRUE(log.has("probed stream 2 failed\n", LOG_WARNING));
  // An ASSERT, so that one shift in the order is reported once and not for hundreds of packets.
  for (size_t i = 0; i < out.size(); i++) ASSERT_EQ(out[i].stream, i % 2 ? 2 : 0) << i;
}

// Forced codec ids replace the demuxer's choice for a kind.
TEST(PacketFlow, ForcedCodecIds) {
  Opened o;
  o.script.streams = {video(CODEC_ID_MPEG4)};
  o.script.packets = {pkt(0, 0)};
  ASSERT_EQ(o.open(), 0);
  // Set after the open, so the new id can take effect only while packets are read.
  o.s->forced_codec_ids[FORCED_VIDEO] = CODEC_ID_VP8;
  std::vector<ReadPacket> out;
  EXPECT_EQ(scripted::read_all(o.s, &out), AVERR_EOF);
  EXPECT_EQ(o.s->streams[0]->params->codec_id, CODEC_ID_VP8);
}

// The generic index collects key frames as they are read.
TEST(PacketFlow, GenericIndexOfKeyFrames) {
  Opened o;
  o.script.streams = {video(CODEC_ID_MPEG4)};
  // The packet in the middle has no key flag and must be missing from the index.
  PacketSpec k0 = pkt(0, 0, 0, PACKET_FLAG_KEY), n1 = pkt(3600, 3600), k2 = pkt(7200, 7200, 0, PACKET_FLAG_KEY);
  // Distinct positions show which packet an index entry came from.
  k0.pos = 100;
  n1.pos = 200;
  k2.pos = 300;
  o.script.packets = {k0, n1, k2};
  // Uses script_gi_demuxer in place of the usual script_demuxer for the generic index.
  ASSERT_EQ(o.open(&scripted::script_gi_demuxer), 0);
  std::vector<ReadPacket> out;
  EXPECT_EQ(scripted::read_all(o.s, &out), AVERR_EOF);
  AVStream *st = o.s->streams[0];
  ASSERT_EQ(fmt_index_count(st), 2);
  EXPECT_EQ(fmt_index_entry(st, 0)->pos, 100);
  EXPECT_EQ(fmt_index_entry(st, 1)->pos, 300);
  EXPECT_EQ(fmt_index_entry(st, 1)->timestamp, 7200);
}

}  // namespace
