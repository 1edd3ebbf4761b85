// The elementary-stream formats (aac, h264, hevc, ivf, obu demuxers; adts,
// h264, hevc, ivf, latm, obu muxers) on the committed encoder streams and on
// damaged ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/cfg/adts.h"
#include "codec/codec_id.h"
#include "pcmraw_helpers.h"
#include "support/io_test_kit.h"
#include "support/log_capture.h"
#include "tests/fixtures/es_fixtures.h"

using namespace rawfmt;

namespace {

// One pass over a file, as the tests compare it. ret is the result of opening and of stream
// analysis, and end is the code that stopped the packet loop. If opening fails, all but ret keep
// their defaults, so end is 0 and packets is empty. keys holds indices into packets, not
// timestamps.
struct Read {
  int ret = 0;
  int end = 0;
  std::string format;
  std::vector<Bytes> packets;
  std::vector<int> keys;
  int width = 0, height = 0, sample_rate = 0, channels = 0;
  Bytes all() const {
    Bytes b;
    for (const Bytes &p : packets) b.insert(b.end(), p.begin(), p.end());
    return b;
  }
};

// With demuxer null the library has to pick the format by probing, which the fixture test relies
// on. A name forces that demuxer, which the damaged rows need so that their result does not hang
// on the probe. Size, rate and channels are taken after stream analysis and before the first
// packet is read.
Read read_file(const std::string &path, const char *demuxer = nullptr) {
  Read r;
  AVFormatContext *s = nullptr;
  r.ret = fmt_open_input(&s, path.c_str(), demuxer ? fmt_find_demuxer(demuxer) : nullptr, nullptr);
  if (r.ret < 0) return r;
  r.ret = fmt_find_stream_info(s, nullptr);
  r.format = s->demuxer->name;
  const AVCodecParams *par = s->streams[0]->params;
  r.width = par->width;
  r.height = par->height;
  r.sample_rate = par->sample_rate;
  r.channels = par->ch_layout.count;
  AVPacket *pkt = packet_alloc();
  // The negative code that ends the loop is kept in end, so a test can tell a plain end of file
  // from a refusal in mid-stream.
  while ((r.end = fmt_read_frame(s, pkt)) >= 0) {
    // The bytes are copied here because the packet gives up its data in the unref below.
    r.packets.emplace_back(pkt->data, pkt->data + pkt->size);
    // The packet has just been appended, so its index is size() - 1, and a key frame at the start
    // is recorded as 0.
    if (pkt->flags & PACKET_FLAG_KEY) r.keys.push_back(static_cast<int>(r.packets.size() - 1));
    packet_unref(pkt);
  }
  packet_free(&pkt);
  fmt_close_input(&s);
  return r;
}

// Yields the same text form as the fixture truth: {0, 5} becomes "0,5" with no space, and an empty
// list becomes an empty string.
std::string join(const std::vector<int> &v) {
  std::string s;
  for (int k : v) s += (s.empty() ? "" : ",") + std::to_string(k);
  return s;
}

std::string fixture(const std::string &name) { return (es_fixtures::dir() / name).string(); }

struct Case {
  const char *file;
  const char *format;
};

class EsDemuxers : public testing::TestWithParam<Case> {};

// Each stream is probed as its format, delivers the frames the tools count
// with key frames where the encoder put them, and loses no byte.
TEST_P(EsDemuxers, ProbeSplitAndFlagKeyFramesOfTheEncoderStreams) {
  // No demuxer name is passed on, so the format check below tests the probe as well as the
  // splitting.
  const Case &c = GetParam();
  Read r = read_file(fixture(c.file));
  ASSERT_EQ(r.ret, 0);
  EXPECT_EQ(r.format, c.format);
  EXPECT_EQ(r.end, AVERR_EOF);
  // The truth values are text, so the measured numbers are turned into strings rather than the
  // truth into numbers.
  EXPECT_EQ(std::to_string(r.packets.size()), es_fixtures::truth(c.file, "frames"));
  const std::string keys = es_fixtures::truth(c.file, "keyframes");
  // An entry without key frames is taken as audio: its rate and channel count are compared instead
  // of the key frame list and the picture size.
  if (!keys.empty()) {
    EXPECT_EQ(join(r.keys), keys);
    EXPECT_EQ(std::to_string(r.width) + "x" + std::to_string(r.height), es_fixtures::truth(c.file, "size"));
  } else {
    EXPECT_EQ(std::to_string(r.sample_rate), es_fixtures::truth(c.file, "rate"));
    EXPECT_EQ(std::to_string(r.channels), es_fixtures::truth(c.file, "channels"));
  }
  const Bytes file = es_fixtures::read(c.file);
  // IVF has a file header and a header before each frame that are not part of the packets, so
  // joining the packets cannot give the file back. In the other formats the framing stays inside
  // the packets.
  if (std::string(c.format) != "ivf") {
    EXPECT_EQ(r.all(), file) << "the packets are the file";
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EsDemuxers,
                         testing::Values(Case{"aac.aac", "aac"}, Case{"av1.ivf", "ivf"}, Case{"vp8.ivf", "ivf"},
                                         Case{"vp9.ivf", "ivf"}, Case{"av1.obu", "obu"}, Case{"h264.h264", "h264"},
                                         Case{"hevc.hevc", "hevc"}),
                         [](const auto &info) {
                           // GoogleTest does not accept a dot in a parameter name, so "aac.aac"
                           // becomes "aac_aac".
                           std::string n = info.param.file;
                           for (char &ch : n)
                             if (ch == '.') ch = '_';
                           return n;
                         });

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(EsDemuxers, DamagedStreamsEndWithAnErrorNotAnOverread) {
  iokit::TempDir tmp;
  LogCapture log{LOG_TRACE};
  const Bytes ivf = es_fixtures::read("av1.ivf");
  const Bytes aac = es_fixtures::read("aac.aac");
  const Bytes obu = es_fixtures::read("av1.obu");
  // The IVF file header is 32 bytes long, so a row can put a forged frame header right behind it.
  const Bytes ivf_head(ivf.begin(), ivf.begin() + 32);
  // The forged sizes are little-endian: FF FF FF 7F is 2147483647, the number in the log line
  // checked below. In the OBU rows 0x02 is the bit that announces a size field: 0x32 has it and
  // 0x30 lacks it. Eight 0x80 bytes and 0x01 make a nine-byte size, one more than AV1 allows.
  struct Row {
    const char *what;
    const char *demuxer;
    Bytes bytes;
    int open;     // expected open result
    int packets;  // packets delivered before the end
    int end;      // the code that ends reading
  } rows[] = {
      // The refused frame's two bytes are then too few for a frame header.
      {"ivf frame claiming 2 GB", "ivf", cat({ivf_head, {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}}), 0, 0,
       AVERR_EOF},
      {"ivf cut inside a frame", "ivf", Bytes(ivf.begin(), ivf.end() - 5), 0, 9, AVERR_INVALIDDATA},
      {"ivf cut inside the header", "ivf", Bytes(ivf.begin(), ivf.begin() + 20), AVERR_INVALIDDATA, 0, 0},
      {"ivf with zero frame rate", "ivf",
       cat({Bytes(ivf.begin(), ivf.begin() + 16), Bytes(8, 0), Bytes(ivf.begin() + 24, ivf.end())}), AVERR_INVALIDDATA,
       0, 0},
      {"obu without size field", "obu", cat({{0x12, 0x00, 0x30, 0x01, 0x02}}), 0, 0, AVERR_INVALIDDATA},
      {"obu with a 9-byte size", "obu", cat({{0x12, 0x00, 0x32}, Bytes(8, 0x80), {0x01}}), 0, 0, AVERR_INVALIDDATA},
      {"obu cut inside an OBU", "obu", Bytes(obu.begin(), obu.end() - 3), 0, 9, AVERR_INVALIDDATA},
      {"aac cut inside the last frame", "aac", Bytes(aac.begin(), aac.end() - 10), 0, 19, AVERR_EOF},
      {"aac behind junk", "aac", cat({Bytes(100, 0x55), aac}), 0, 20, AVERR_EOF},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    Read got = read_file(tmp.write_file("damaged", r.bytes), r.demuxer);
    // Success may be any value from 0 up, so it is folded to 0 before the comparison.
    ASSERT_EQ(got.ret < 0 ? got.ret : 0, r.open);
    // After a refused open there are no packets and no end code, so the last two columns of such a
    // row mean nothing.
    if (r.open < 0) continue;
    EXPECT_EQ(static_cast<int>(got.packets.size()), r.packets);
    EXPECT_EQ(got.end, r.end);
  }
  // The capture spans all rows, so the messages of single rows are looked up once the loop is
  // done.
  EXPECT_TRUE(log.has("Skipped 100 bytes to the next ADTS header\n", LOG_WARNING));
  EXPECT_TRUE(log.has("Truncated frame of 2147483647 bytes\n", LOG_ERROR));
  EXPECT_TRUE(log.has("Invalid OBU header at byte 3\n", LOG_ERROR));
}

TEST(EsDemuxers, NoiseAndOtherFormatsDoNotProbeAsElementaryStreams) {
  iokit::TempDir tmp;
  const Bytes noise = iokit::pattern(8000, 7);
  const Bytes wav_like = cat({{'R', 'I', 'F', 'F'}, Bytes(60, 0)});
  for (const Bytes &b : {noise, wav_like}) {
    ProbeData pd{"", const_cast<uint8_t *>(b.data()), static_cast<int32_t>(b.size()), nullptr};
    for (const char *name : {"aac", "h264", "hevc", "ivf", "obu"}) {
      Bytes padded = b;
      // The buffer grows by zeroed padding while pd keeps the unpadded size, so a probe that reads
      // a little ahead stays inside the allocation.
      padded.resize(b.size() + PROBE_PADDING_SIZE);
      pd.buf = padded.data();
      EXPECT_EQ(fmt_find_demuxer(name)->op_probe(&pd), 0) << name;
    }
  }
}

std::vector<OutPacket> packets_of(const std::vector<Bytes> &frames) {
  std::vector<OutPacket> out;
  for (size_t i = 0; i < frames.size(); i++) {
    OutPacket p;
    p.data = frames[i];
    // An AAC frame is 1024 samples, so at a time base of one sample the third packet starts at
    // 2048. For the video packets the steps merely keep the times rising.
    p.pts = p.dts = static_cast<int64_t>(i) * 1024;
    p.duration = 1024;
    out.push_back(p);
  }
  return out;
}

// The raw frames of the ADTS fixture and its AudioSpecificConfig.
std::vector<Bytes> raw_aac_frames() {
  std::vector<Bytes> frames;
  // Each ADTS packet starts with a 7-byte header, the length without a CRC, and what follows is
  // the raw frame.
  for (const Bytes &f : read_file(fixture("aac.aac")).packets) frames.emplace_back(f.begin() + 7, f.end());
  return frames;
}

// Declares a stereo 44100 Hz AAC stream. Passing empty extradata leaves the field unset, which is
// how the missing configuration is tested.
void add_aac(AVFormatContext *s, const Bytes &extradata) {
  AVStream *st = fmt_new_stream(s);
  st->params->kind = MEDIA_KIND_AUDIO;
  st->params->codec_id = CODEC_ID_AAC;
  st->params->sample_rate = 44100;
  speaker_layout_default(&st->params->ch_layout, 2);
  st->time_base = AVFraction{1, 44100};
  if (!extradata.empty()) {
    // The padding is allocated and zeroed but not counted in extradata_size.
    st->params->extradata = static_cast<uint8_t *>(mem_alloc_zeroed(extradata.size() + PACKET_PADDING));
    std::memcpy(st->params->extradata, extradata.data(), extradata.size());
    st->params->extradata_size = static_cast<int32_t>(extradata.size());
  }
}

TEST(AdtsMuxer, FramesRawAacFromItsConfigAndRefusesItWithout) {
  const std::vector<Bytes> raw = raw_aac_frames();
  // In bits 0x12 0x10 is 00010 0100 0010 000: object type 2, rate index 4 for 44100 Hz, and 2
  // channels.
  MuxResult m = mux_memory("adts", [](AVFormatContext *s) { add_aac(s, {0x12, 0x10}); }, packets_of(raw));
  ASSERT_EQ(m.ret, 0);
  size_t pos = 0;
  for (const Bytes &f : raw) {
    AdtsHeader h;
    ASSERT_EQ(adts_parse_header(m.out.data() + pos, static_cast<int>(m.out.size() - pos), &h), 0);
    EXPECT_EQ(h.sample_rate, 44100);
    EXPECT_EQ(h.chan_config, 2);
    ASSERT_EQ(h.frame_length, static_cast<int>(f.size()) + 7);
    EXPECT_EQ(Bytes(m.out.begin() + static_cast<long>(pos) + 7, m.out.begin() + static_cast<long>(pos) + h.frame_length), f);
    // frame_length counts the 7 header bytes too, so adding it leads straight to the next header.
    // Ending exactly at the output size shows that nothing else was written.
    pos += static_cast<size_t>(h.frame_length);
  }
  EXPECT_EQ(pos, m.out.size());

  LogCapture log{LOG_TRACE};
  MuxResult none = mux_memory("adts", [](AVFormatContext *s) { add_aac(s, {}); }, packets_of({raw[0]}));
  EXPECT_EQ(none.ret, AVERR_INVALIDDATA);
  EXPECT_TRUE(log.has("AAC bitstream not in ADTS format and extradata missing\n", LOG_ERROR));
  // ADTS has two bits for the object type: AAC LD (23) does not fit.
  MuxResult ld = mux_memory("adts", [](AVFormatContext *s) { add_aac(s, {0xB9, 0x90}); }, {});
  EXPECT_EQ(ld.ret, AVERR_INVALIDDATA);
  EXPECT_TRUE(log.has("MPEG-4 AOT 23 is not allowed in ADTS\n", LOG_ERROR));
}

TEST(LatmMuxer, WritesSyncedElementsWithTheConfigEveryIntervalFrames) {
  const std::vector<Bytes> raw = raw_aac_frames();
  AVStrDict *opts = nullptr;
  ASSERT_EQ(strdict_set(&opts, "smc-interval", "4", 0), 0);
  MuxResult m = mux_memory("latm", [](AVFormatContext *s) { add_aac(s, {0x12, 0x10}); }, packets_of(raw), &opts);
  strdict_free(&opts);
  ASSERT_EQ(m.ret, 0);
  size_t pos = 0;
  for (size_t i = 0; i < raw.size(); i++) {
    ASSERT_LE(pos + 3, m.out.size());
    const uint8_t *e = m.out.data() + pos;
    // The sync word is 11 bits long: 0x56 shifted left by 3 is 0x2B0, and the top three bits of
    // 0xE0 add 7, giving 0x2B7. The 13 bits after it are the payload length.
    ASSERT_EQ((e[0] << 3) | (e[1] >> 5), 0x2B7) << i;
    const int length = ((e[1] & 0x1F) << 8) | e[2];
    // The top bit of the payload is set when an element reuses the earlier configuration. With an
    // interval of 4, frames 0, 4, 8 and so on must have it clear.
    const bool config = !(e[3] & 0x80);
    EXPECT_EQ(config, i % 4 == 0) << i;
    // Payload: after the config (5 bits of mux fields + 16 bits of config +
    // 14 bits) or the one flag bit, a run of length bytes then the frame.
    EXPECT_GE(length, static_cast<int>(raw[i].size()) + 2);
    pos += 3 + static_cast<size_t>(length);
  }
  EXPECT_EQ(pos, m.out.size());
}

TEST(VideoMuxers, RefuseCodecsTheyCannotCarryAndRestoreDelimiters) {
  LogCapture log{LOG_TRACE};
  auto add_video = [](AVCodecID id) {
    // The inner lambda captures id by value, because it is called after add_video has returned.
    return [id](AVFormatContext *s) {
      AVStream *st = fmt_new_stream(s);
      st->params->kind = MEDIA_KIND_VIDEO;
      st->params->codec_id = id;
      st->params->width = 64;
      st->params->height = 48;
      st->time_base = AVFraction{1, 25};
    };
  };
  EXPECT_EQ(mux_memory("ivf", add_video(CODEC_ID_H264), {}).ret, AVERR_INVAL);
  EXPECT_TRUE(log.has("Currently only VP8, VP9 and AV1 are supported!\n", LOG_ERROR));
  EXPECT_EQ(mux_memory("obu", add_video(CODEC_ID_VP9), {}).ret, AVERR_INVAL);
  EXPECT_EQ(mux_memory("h264", add_video(CODEC_ID_HEVC), {}).ret, AVERR_INVAL);

  // A temporal unit without its delimiter (as Matroska and MP4 store AV1)
  // gets one; one that has it is written as it is.
  const Bytes frame = {0x32, 0x02, 0xAA, 0xBB};
  // 0x12 0x00 is a temporal delimiter with an empty payload. Both packets must therefore come out
  // as the same six bytes.
  const Bytes with_td = {0x12, 0x00, 0x32, 0x02, 0xAA, 0xBB};
  MuxResult m = mux_memory("obu", add_video(CODEC_ID_AV1), packets_of({frame, with_td}));
  ASSERT_EQ(m.ret, 0);
  EXPECT_EQ(m.out, cat({with_td, with_td}));
}

}  // namespace
