// MPEG-TS input against independent tools: streams muxed by tstools'
// esmerge, their extraction by ts2es, tables by tsinfo and timestamps by
// tsreport; hand-built PSI, packet-size variants, resynchronisation and
// hostile options from tests/fixtures/ts_builder.py.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "format/demux.h"
#include "format/mpegts/ts_internal.h"
#include "support/log_capture.h"
#include "util/crc.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/option.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The VIDRAX_SOURCE_DIR variable wins. Without it the root is found from the path this file was
// compiled under: three parent_path calls strip the file name, "format" and "tests", so moving the
// file to another depth means changing their number.
fs::path source_dir() {
  const char *src = std::getenv("VIDRAX_SOURCE_DIR");
  return src ? fs::path(src) : fs::path(__FILE__).parent_path().parent_path().parent_path();
}

// Returns only what the command writes to standard output. The exit status is dropped and a failed
// popen gives an empty string, so callers must check that they parsed something, as the "programs
// > 0" and "rows > 10" checks do.
std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A file that can't be opened gives an empty vector instead of an error, so tests check the size
// or emptiness before they compare.
Bytes read_file(const fs::path &p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Every fixture is made once for the whole binary.
class TsFixtures : public ::testing::Test {
 protected:
  // Static, because the files made in SetUpTestSuite are shared by every test of the suite. Tests
  // may add files here under new names but must not change the shared ones.
  static inline fs::path dir;
  // Collects the messages of all failed setup steps. As long as it is empty the fixtures are
  // complete; otherwise SetUp fails each test with this text.
  static inline std::string setup_error;

  // Callers ignore the result and go on: the failure is kept in setup_error, so one run lists
  // every command that failed and not just the first.
  static bool sh(const std::string &cmd) {
    if (std::system(cmd.c_str()) == 0) return true;
    setup_error += "failed: " + cmd + "\n";
    return false;
  }

  static void SetUpTestSuite() {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vidrax_ts_XXXXXX";
    dir = mkdtemp(tmpl);
    for (const char *tool : {"esmerge", "ts2es", "tsinfo", "tsreport", "/usr/bin/python3"})
      if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0)
        setup_error += std::string("missing tool ") + tool + " (package tstools / python3)\n";
    // Stops only after all tools were looked up, so the message names each missing one. Running
    // the commands below without them would just add failures that follow from the first.
    if (!setup_error.empty()) return;
    const fs::path es = source_dir() / "tests/fixtures/es";
    const std::string builder = "/usr/bin/python3 " + (source_dir() / "tests/fixtures/ts_builder.py").string();
    const std::string h264 = (es / "h264.h264").string(), aac = (es / "aac.aac").string();
    const std::string d = dir.string() + "/";
    // In the muxed file the video is on PID 0x68 and the audio on 0x67, as the two ts2es calls
    // below extract them. The tests on av.ts have these numbers written in.
    sh("esmerge -q " + h264 + " " + aac + " " + d + "av.ts >/dev/null 2>&1");
    sh("ts2es -q -pid 0x68 " + d + "av.ts " + d + "av.video >/dev/null 2>&1");
    sh("ts2es -q -pid 0x67 " + d + "av.ts " + d + "av.audio >/dev/null 2>&1");
    sh(builder + " repack 192 " + d + "av.ts " + d + "av192.ts");
    sh(builder + " repack 204 " + d + "av.ts " + d + "av204.ts");
    // 20 * 188 = 3760 here and 30 * 188 = 5640 in the next command are multiples of the 188-byte
    // packet, so both name a packet boundary of av.ts.
    sh(builder + " stray " + std::to_string(20 * 188) + " " + d + "av.ts " + d + "stray.ts");
    sh(builder + " garbage " + std::to_string(30 * 188) + " 5000 " + d + "av.ts " + d + "garbage.ts");
    for (const char *c : {"psi", "versions", "crc", "crc_always_bad", "teletext", "wrap", "pcr", "long"})
      sh(builder + " " + c + " " + h264 + " " + aac + " " + d + c + ".ts");
  }

  static void TearDownTestSuite() { fs::remove_all(dir); }

  // A fatal failure in SetUp makes gtest skip the test body, so no test runs on an incomplete set
  // of files.
  void SetUp() override { ASSERT_TRUE(setup_error.empty()) << setup_error; }

  static std::string path(const std::string &name) { return (dir / name).string(); }
};

// Opens a file for the length of a scope and closes it in the destructor. The result of the open
// is kept in ret because a constructor can't return it; tests assert on it before they touch s.
// Keep it a local object: a copy would hold the same context and close it again.
struct Input {
  AVFormatContext *s = nullptr;
  int ret = 0;
  Input(const std::string &file, const std::map<std::string, std::string> &opts = {},
        const char *demuxer = "mpegts", int32_t fflags = 0) {
    AVStrDict *dict = nullptr;
    for (const auto &[k, v] : opts) (void)strdict_set(&dict, k.c_str(), v.c_str(), 0);
    s = fmt_alloc_context();
    // The flags have to be in the context before the open, since the demuxer already reads from
    // the file there.
    s->flags |= fflags;
    ret = fmt_open_input(&s, file.c_str(), demuxer ? fmt_find_demuxer(demuxer) : nullptr, &dict);
    // The dictionary belongs to this constructor. It is freed whether or not the open succeeded,
    // with whatever entries are left in it.
    strdict_free(&dict);
  }
  ~Input() { fmt_close_input(&s); }
  // Returns the first stream with this PID, or null when there is none or no context. Where two
  // streams share a PID, as on 0x301 in psi.ts, the second can only be found by walking the
  // streams.
  AVStream *by_pid(int pid) const {
    for (uint32_t i = 0; s && i < s->stream_count; i++)
      if (s->streams[i]->stream_id == pid) return s->streams[i];
    return nullptr;
  }
};

// A copy of the packet fields the tests compare. The payload is copied too, so it stays valid
// after the AVPacket is released, and stream_id holds the PID instead of the stream index.
struct Packet {
  int stream_id;
  int64_t pts, dts, pos;
  int32_t size;
  Bytes data;
  int32_t flags;
};

// Every packet as the demuxer gives it (before parsers); AVERR_AGAIN
// (a failed resynchronisation) is retried.
std::vector<Packet> read_raw(AVFormatContext *s) {
  std::vector<Packet> out;
  PacketPtr pkt(packet_alloc());
  // The guard also counts the retries after AVERR_AGAIN, so a demuxer that never got past a bad
  // spot would end the loop after 100000 reads instead of hanging the test.
  for (int guard = 0; guard < 100000; guard++) {
    const int ret = vx_read_packet(s, pkt.get());
    if (ret == AVERR_AGAIN) continue;
    // End of file and real errors both end the loop, and the caller can't tell them apart. Tests
    // therefore check the number or the content of the packets they got.
    if (ret < 0) break;
    // Looked up anew for each packet, because streams can be added while reading and the stream
    // array may change with them.
    const AVStream *st = s->streams[pkt->stream_index];
    out.push_back({st->stream_id, pkt->pts, pkt->dts, pkt->pos, pkt->size, Bytes(pkt->data, pkt->data + pkt->size),
                   pkt->flags});
    // The same packet is used for the next read, so its buffer is given up here, after the bytes
    // were copied above.
    packet_unref(pkt.get());
  }
  return out;
}

// Joins the payloads of one PID in the order they were read. Packet borders vanish, which allows a
// comparison with an elementary stream file however the demuxer cut it.
Bytes payload_of(const std::vector<Packet> &packets, int pid) {
  Bytes all;
  for (const Packet &p : packets)
    if (p.stream_id == pid) all.insert(all.end(), p.data.begin(), p.data.end());
  return all;
}

// A missing key reads as an empty string, so an expected "" in the tables below stands for "no
// such tag".
std::string metadata(const AVStrDict *m, const char *key) {
  const AVStrDictEntry *e = strdict_get(m, key, nullptr, 0);
  return e ? e->value : "";
}

TEST_F(TsFixtures, ProbeScoresFollowThePacketSize) {
  struct Case {
    const char *file;
    int32_t bytes;
    int min_score, max_score;
  } cases[] = {
      {"av.ts", 11 * 204, 91, 100},     {"av192.ts", 11 * 204, 91, 100}, {"av204.ts", 11 * 204, 91, 100},
      {"av.ts", 2040, 40, 50},          {"av.ts", 2243, 40, 50},         {"av.ts", 203, 0, 0},
  };
  // 11 * 204 = 2244 bytes hold eleven whole packets of even the largest size and must score above
  // 90. One byte less, 2243, falls to the 40 to 50 range, and 203 bytes score nothing.
  for (const Case &c : cases) {
    Bytes buf = read_file(path(c.file));
    ASSERT_GE(buf.size(), static_cast<size_t>(c.bytes));
    // The probe is told only c.bytes, but PROBE_PADDING_SIZE more bytes stay readable behind them.
    // Zeros are added only where the file is shorter than that; otherwise the padding holds the
    // bytes that follow in the file.
    buf.resize(static_cast<size_t>(c.bytes) + PROBE_PADDING_SIZE, 0);
    const ProbeData pd{"", buf.data(), c.bytes, nullptr};
    const int score = ts_probe(&pd);
    EXPECT_GE(score, c.min_score) << c.file << " " << c.bytes;
    EXPECT_LE(score, c.max_score) << c.file << " " << c.bytes;
  }
  Bytes noise(4096 + PROBE_PADDING_SIZE, 0);
  // 7 is odd, so the pattern runs through all 256 byte values before it repeats. The sync byte
  // 0x47 (71) comes at i = 156, since 156 * 7 + 3 = 1095 = 4 * 256 + 71, and then every 256 bytes,
  // a distance that is none of the three packet sizes.
  for (size_t i = 0; i < 4096; i++) noise[i] = static_cast<uint8_t>(i * 7 + 3);
  const ProbeData pd{"", noise.data(), 4096, nullptr};
  EXPECT_EQ(ts_probe(&pd), 0);
}

// Each packet size gives back exactly the bytes ts2es extracts from the
// 188-byte original, and reports its size through "ts_packetsize".
TEST_F(TsFixtures, PacketSizesAndPayloadsMatchTs2es) {
  // The reference is made once from av.ts. The other files carry the same streams in another
  // framing, so they must give the same bytes.
  const Bytes video = read_file(path("av.video")), audio = read_file(path("av.audio"));
  ASSERT_FALSE(video.empty());
  ASSERT_FALSE(audio.empty());
  for (auto [file, size] : {std::pair{"av.ts", 188}, {"av192.ts", 192}, {"av204.ts", 204}, {"stray.ts", 188}}) {
    LogCapture log;
    Input in(path(file));
    ASSERT_EQ(in.ret, 0) << file;
    EXPECT_STREQ(in.s->demuxer->name, "mpegts");
    int64_t packet_size = 0;
    // Read from the demuxer's private options after the open, because the size is detected from
    // the file there.
    ASSERT_EQ(option_get_int(in.s->priv, "ts_packetsize", 0, &packet_size), 0);
    EXPECT_EQ(packet_size, size) << file;
    const auto packets = read_raw(in.s);
    EXPECT_EQ(payload_of(packets, 0x68), video) << file;
    EXPECT_EQ(payload_of(packets, 0x67), audio) << file;
    // A stray byte resynchronises silently when the size stays the same.
    EXPECT_EQ(log.text().find("changing packet size"), std::string::npos) << file;
    EXPECT_EQ(log.text().find("max resync size"), std::string::npos) << file;
  }
}

// A lost transport packet breaks the continuity counter: the PES packet it
// belonged to is marked corrupt, the others are not.
TEST_F(TsFixtures, ContinuityErrorsMarkThePacketCorrupt) {
  Bytes file = read_file(path("av.ts"));
  int64_t lost_at = -1;
  // Starts at the 21st packet so that the tables and some whole audio packets come before the
  // loss.
  for (size_t i = 20 * 188; i + 188 <= file.size() && lost_at < 0; i += 188) {
    // The PID has 13 bits: the low five of the second byte and all of the third. For audio they
    // are 0x00 and 0x67.
    const int pid = (file[i + 1] & 0x1F) << 8 | file[i + 2];
    // Bit 0x40 marks the start of a PES packet. It must be clear, so that the lost packet is a
    // continuation and the PES header before it survives.
    if (pid == 0x67 && !(file[i + 1] & 0x40)) lost_at = static_cast<int64_t>(i);
  }
  ASSERT_GE(lost_at, 0);
  file.erase(file.begin() + lost_at, file.begin() + lost_at + 188);
  const std::string cut = path("lost_packet.ts");
  std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char *>(file.data()),
                                             static_cast<std::streamsize>(file.size()));
  LogCapture log;
  Input in(cut);
  ASSERT_EQ(in.ret, 0);
  int corrupt = 0, audio = 0;
  for (const Packet &p : read_raw(in.s)) {
    if (p.stream_id != 0x67) continue;
    audio++;
    if (p.flags & PACKET_FLAG_CORRUPT) {
      corrupt++;
      // A packet's position is where its PES packet started. The damaged one began before the gap,
      // so its position is below the cut.
      EXPECT_LT(p.pos, lost_at);
    }
  }
  // One lost packet must cost exactly one audio packet; a higher count would mean that the error
  // spread to its neighbours.
  EXPECT_EQ(corrupt, 1);
  EXPECT_GT(audio, 10);
}

TEST_F(TsFixtures, GarbagePastResyncSizeIsReportedAndReadingGoesOn) {
  LogCapture log;
  // The limit of 1000 is well below the 5000 given to the builder for this file, so the search for
  // a sync byte has to give up at least once. read_raw then retries on AVERR_AGAIN.
  Input in(path("garbage.ts"), {{"resync_size", "1000"}});
  ASSERT_EQ(in.ret, 0);
  const auto packets = read_raw(in.s);
  EXPECT_NE(log.text(LOG_ERROR).find("max resync size reached, could not find sync byte\n"), std::string::npos);
  // The packets after the garbage are read again: the last audio frames come.
  const Bytes audio = read_file(path("av.audio"));
  const Bytes got = payload_of(packets, 0x67);
  // Guards the iterator arithmetic below, which steps back 300 bytes from the end. Only the tail
  // is compared, because audio next to the garbage may be lost.
  ASSERT_GE(got.size(), 400u);
  EXPECT_TRUE(std::equal(got.end() - 300, got.end(), audio.end() - 300));
}

// Programs, PMT PIDs, stream PIDs and stream types as tsinfo lists them.
TEST_F(TsFixtures, TablesAgreeWithTsinfo) {
  for (const char *file : {"av.ts", "psi.ts"}) {
    const std::string info = run("tsinfo " + path(file));
    Input in(path(file));
    ASSERT_EQ(in.ret, 0) << file;
    // tsinfo prints the program number in decimal and the PID in hexadecimal, hence the base 16
    // for the second group only.
    const std::regex program_re(R"(Program (\d+) -> PID ([0-9a-f]+))");
    int programs = 0;
    for (std::sregex_iterator it(info.begin(), info.end(), program_re), end; it != end; ++it) {
      const int id = std::stoi((*it)[1]);
      const int pmt_pid = std::stoi((*it)[2], nullptr, 16);
      // Stays false both when the program is missing and when its PMT PID differs, so a single
      // check covers the two.
      bool found = false;
      for (uint32_t i = 0; i < in.s->program_count; i++)
        if (in.s->programs[i]->id == id) found = in.s->programs[i]->pmt_pid == pmt_pid;
      EXPECT_TRUE(found) << file << " program " << id;
      programs++;
    }
    // Without this an empty tsinfo output would let the loop run zero times and the test pass.
    EXPECT_GT(programs, 0);
    const std::regex stream_re(R"(PID ([0-9a-f]{4}) \(\s*\d+\) -> Stream type ([0-9a-f]{2}))");
    int streams = 0;
    for (std::sregex_iterator it(info.begin(), info.end(), stream_re), end; it != end; ++it) {
      const int pid = std::stoi((*it)[1], nullptr, 16);
      const int type = std::stoi((*it)[2], nullptr, 16);
      const AVStream *st = in.by_pid(pid);
      ASSERT_NE(st, nullptr) << file << " pid " << pid;
      // A registration descriptor replaces the tag; the type stays for the others.
      const bool registered = st->params->codec_tag > 0xFF;
      if (!registered) {
        EXPECT_EQ(st->params->codec_tag, static_cast<uint32_t>(type)) << file << " pid " << pid;
      }
      streams++;
    }
    EXPECT_GT(streams, 1) << file;
  }
}

// Every PES start tsreport lists comes out with its position and 33-bit
// timestamps (the wrap case across 2^33).
TEST_F(TsFixtures, TimestampsAgreeWithTsreport) {
  for (const char *file : {"av.ts", "wrap.ts"}) {
    const std::string csv_path = path(std::string(file) + ".csv");
    (void)run("tsreport -b -o " + csv_path + " " + path(file) + " 2>&1");
    std::ifstream csv(csv_path);
    Input in(path(file));
    ASSERT_EQ(in.ret, 0);
    const auto packets = read_raw(in.s);
    std::string line;
    int rows = 0;
    constexpr int64_t kWrap = int64_t{1} << 33;
    while (std::getline(csv, line)) {
      std::vector<std::string> f;
      std::stringstream ss(line);
      for (std::string cell; std::getline(ss, cell, ',');) f.push_back(cell);
      // Leaves out short rows, "#" lines and rows with an empty fourth column. Of the rest, column
      // 0 is the file position and columns 5 and 6 are the PTS and DTS.
      if (f.size() < 7 || f[0][0] == '#' || f[3].empty()) continue;
      const int64_t pos = std::stoll(f[0]), pts = std::stoll(f[5]), dts = std::stoll(f[6]);
      bool found = false;
      for (const Packet &p : packets) {
        if (p.pos != pos) continue;
        found = true;
        // The demuxer may return values below 0 or above 2^33 after wrap correction, while
        // tsreport lists the raw 33 bits. The double modulo brings both into one range: -1 becomes
        // 8589934591, and 2^33 + 5 becomes 5.
        EXPECT_EQ(((p.pts % kWrap) + kWrap) % kWrap, pts) << file << " at " << pos;
        EXPECT_EQ(((p.dts % kWrap) + kWrap) % kWrap, dts) << file << " at " << pos;
      }
      EXPECT_TRUE(found) << file << " no packet at " << pos;
      rows++;
    }
    EXPECT_GT(rows, 10) << file;
  }
}

TEST_F(TsFixtures, WrapCorrectionKeepsTimestampsIncreasing) {
  Input in(path("wrap.ts"));
  ASSERT_EQ(in.ret, 0);
  int64_t last = INT64_MIN;
  int seen = 0;
  for (const Packet &p : read_raw(in.s)) {
    // Packets without a DTS are left out, since the unset marker is not a time and would break the
    // comparison.
    if (p.stream_id != 0x102 || p.dts == AV_TS_UNSET) continue;
    EXPECT_GT(p.dts, last);
    last = p.dts;
    seen++;
  }
  // Makes sure the loop compared something; with no packets on 0x102 the order check would pass
  // unseen.
  EXPECT_GT(seen, 5);
}

TEST_F(TsFixtures, DescriptorsAndServiceInformation) {
  Input in(path("psi.ts"));
  ASSERT_EQ(in.ret, 0);
  const auto packets = read_raw(in.s);  // the header phase stops at the first PMT
  struct Expect {
    int pid;
    AVMediaKind kind;
    AVCodecID codec;
    const char *language;
    int32_t disposition;
  } cases[] = {
      {0x101, MEDIA_KIND_VIDEO, CODEC_ID_H264, "", 0},
      {0x102, MEDIA_KIND_AUDIO, CODEC_ID_AAC, "eng", DISPOSITION_VISUAL_IMPAIRED | DISPOSITION_DESCRIPTIONS},
      {0x103, MEDIA_KIND_AUDIO, CODEC_ID_AC3, "deu", DISPOSITION_DESCRIPTIONS},
      {0x104, MEDIA_KIND_SUBTITLE, CODEC_ID_DVB_TELETEXT, "fra,ita", 0},
      {0x105, MEDIA_KIND_SUBTITLE, CODEC_ID_DVB_SUBTITLE, "spa", DISPOSITION_HEARING_IMPAIRED},
      {0x106, MEDIA_KIND_AUDIO, CODEC_ID_OPUS, "", 0},
      {0x107, MEDIA_KIND_AUDIO, CODEC_ID_AC3, "", 0},
      {0x108, MEDIA_KIND_DATA, CODEC_ID_TIMED_ID3, "", 0},
      {0x109, MEDIA_KIND_SUBTITLE, CODEC_ID_ARIB_CAPTION, "", 0},
      {0x10A, MEDIA_KIND_AUDIO, CODEC_ID_EAC3, "swe", DISPOSITION_VISUAL_IMPAIRED | DISPOSITION_DESCRIPTIONS},
      {0x201, MEDIA_KIND_VIDEO, CODEC_ID_HEVC, "", 0},
      {0x301, MEDIA_KIND_AUDIO, CODEC_ID_TRUEHD, "", 0},
      {0x302, MEDIA_KIND_SUBTITLE, CODEC_ID_HDMV_PGS_SUBTITLE, "", 0},
      {0x303, MEDIA_KIND_AUDIO, CODEC_ID_AC3, "", 0},
  };
  for (const Expect &c : cases) {
    // For 0x301 this finds the TrueHD stream, as it was added before its AC-3 core. The core is
    // counted separately further down.
    const AVStream *st = in.by_pid(c.pid);
    ASSERT_NE(st, nullptr) << c.pid;
    EXPECT_EQ(st->params->kind, c.kind) << c.pid;
    EXPECT_EQ(st->params->codec_id, c.codec) << c.pid;
    EXPECT_EQ(metadata(st->metadata, "language"), c.language) << c.pid;
    EXPECT_EQ(st->disposition, c.disposition) << c.pid;
    EXPECT_EQ(st->time_base.numerator, 1);
    EXPECT_EQ(st->time_base.denominator, 90000);
  }
  const AVCodecParams *ttx = in.by_pid(0x104)->params;
  // The size is asserted first, because the next line reads exactly that many bytes from a raw
  // pointer. The same holds for the two checks after it.
  ASSERT_EQ(ttx->extradata_size, 4);
  EXPECT_EQ(Bytes(ttx->extradata, ttx->extradata + 4), (Bytes{0x09, 0x00, 0x11, 0x88}));
  const AVCodecParams *sub = in.by_pid(0x105)->params;
  ASSERT_EQ(sub->extradata_size, 5);
  EXPECT_EQ(Bytes(sub->extradata, sub->extradata + 5), (Bytes{0x00, 0x01, 0x00, 0x02, 0x20}));
  const AVCodecParams *opus = in.by_pid(0x106)->params;
  ASSERT_EQ(opus->extradata_size, 19);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(opus->extradata), 8), "OpusHead");
  EXPECT_EQ(opus->extradata[9], 2);    // channels
  EXPECT_EQ(opus->extradata[18], 0);   // mapping family
  // The tag is stored with its first character in the lowest byte: 0x41 'A', 0x43 'C', 0x2D '-',
  // 0x33 '3'.
  EXPECT_EQ(in.by_pid(0x107)->params->codec_tag, 0x332D4341u);  // "AC-3"
  EXPECT_EQ(in.by_pid(0x108)->params->codec_tag, 0x20334449u);  // "ID3 "
  EXPECT_EQ(in.by_pid(0x109)->params->profile, 0);              // ARIB profile A

  // Event information and splice sections come out whole, as data packets.
  const AVStream *epg = in.by_pid(0x12), *scte = in.by_pid(0x203);
  ASSERT_NE(epg, nullptr);
  ASSERT_NE(scte, nullptr);
  EXPECT_EQ(epg->params->codec_id, CODEC_ID_EPG);
  EXPECT_EQ(scte->params->codec_id, CODEC_ID_SCTE_35);
  // Each is a whole section with a good CRC, also the two that share a
  // transport packet.
  std::map<int, int> sections;
  for (const Packet &p : packets) {
    if (p.stream_id != 0x12 && p.stream_id != 0x203) continue;
    ASSERT_GE(p.data.size(), 3u);
    EXPECT_EQ(p.data[0], p.stream_id == 0x12 ? 0x4E : 0xFC);
    // The 12-bit length field counts the bytes after the first three, hence the + 3. With 0xF0
    // 0x2A in bytes 1 and 2 the length is 42 and the section has 45 bytes.
    EXPECT_EQ(p.data.size(), static_cast<size_t>(((p.data[1] & 0x0F) << 8 | p.data[2]) + 3));
    // A section ends with its own CRC, so running the CRC over all of it, those four bytes
    // included, leaves 0 when nothing was damaged.
    EXPECT_EQ(crc_update(crc_table(CRC_32_IEEE), UINT32_MAX, p.data.data(), p.data.size()), 0u) << p.stream_id;
    sections[p.stream_id]++;
  }
  EXPECT_EQ(sections[0x12], 3);
  EXPECT_EQ(sections[0x203], 1);

  // A TrueHD stream of a Blu-ray program brings its AC-3 core as a second
  // stream on the same PID.
  int truehd_core = 0;
  for (uint32_t i = 0; i < in.s->stream_count; i++)
    if (in.s->streams[i]->stream_id == 0x301 && in.s->streams[i]->params->codec_id == CODEC_ID_AC3) truehd_core++;
  EXPECT_EQ(truehd_core, 1);

  ASSERT_EQ(in.s->program_count, 3u);
  EXPECT_EQ(in.s->ts_id, 1);
  // Indexed by program number so that the checks don't depend on the order in which the programs
  // were found.
  std::map<int, const AVProgram *> programs;
  for (uint32_t i = 0; i < in.s->program_count; i++) programs[in.s->programs[i]->id] = in.s->programs[i];
  EXPECT_EQ(metadata(programs[1]->metadata, "service_name"), "First Service");
  EXPECT_EQ(metadata(programs[1]->metadata, "service_provider"), "Test Provider");
  // First byte 0x05 selects ISO-8859-9, converted to UTF-8.
  EXPECT_EQ(metadata(programs[2]->metadata, "service_name"), "Zweite B\xc3\xbchne");
  EXPECT_EQ(metadata(programs[2]->metadata, "service_provider"), "Anbieter");
  EXPECT_EQ(programs[1]->pcr_pid, 0x101);
  // The ten streams are the PIDs 0x101 to 0x10A of the table above.
  EXPECT_EQ(programs[1]->stream_index_count, 10u);
  EXPECT_EQ(programs[2]->stream_index_count, 2u);
}

// A second PMT version moves the audio to PID 0x103.
TEST_F(TsFixtures, PmtVersionChanges) {
  // Filled by the first run with default options, and used by the two runs below as the reference
  // for what each PID carries.
  Bytes audio_before, audio_after;
  {
    Input in(path("versions.ts"));
    ASSERT_EQ(in.ret, 0);
    const auto packets = read_raw(in.s);
    EXPECT_EQ(in.s->stream_count, 3u);
    ASSERT_NE(in.by_pid(0x103), nullptr);
    audio_before = payload_of(packets, 0x102);
    audio_after = payload_of(packets, 0x103);
    EXPECT_FALSE(audio_before.empty());
    EXPECT_FALSE(audio_after.empty());
  }
  {
    LogCapture log(LOG_VERBOSE);
    Input in(path("versions.ts"), {{"merge_pmt_versions", "1"}});
    ASSERT_EQ(in.ret, 0);
    const auto packets = read_raw(in.s);
    // One stream fewer than in the default run: 0x103 gets no stream of its own, and its packets
    // keep the stream_id 0x102.
    EXPECT_EQ(in.s->stream_count, 2u);
    EXPECT_EQ(in.by_pid(0x103), nullptr);
    // Both PIDs' audio arrives on the one re-used stream.
    Bytes merged = audio_before;
    merged.insert(merged.end(), audio_after.begin(), audio_after.end());
    EXPECT_EQ(payload_of(packets, 0x102), merged);
    EXPECT_NE(log.text().find("re-using existing audio stream 1 (pid=0x102) for new pid=0x103\n"), std::string::npos);
    EXPECT_NE(log.text().find("detected PMT change (program=1, version=0/1, pcr_pid=0x101/0x101)\n"),
              std::string::npos);
  }
  {
    // Set at open: no PMT is read, the streams come from their PES headers.
    Input in(path("versions.ts"), {{"skip_changes", "1"}});
    ASSERT_EQ(in.ret, 0);
    const auto packets = read_raw(in.s);
    EXPECT_EQ(in.s->program_count, 0u);
    EXPECT_EQ(in.s->stream_count, 3u);
    ASSERT_NE(in.by_pid(0x101), nullptr);
    EXPECT_EQ(in.by_pid(0x101)->params->codec_id, CODEC_ID_H264);  // found by probing the content
    EXPECT_EQ(payload_of(packets, 0x102), audio_before);
    EXPECT_EQ(payload_of(packets, 0x103), audio_after);
  }
}

TEST_F(TsFixtures, SectionsWithBadCrcAreDroppedUntilTheyKeepFailing) {
  {
    Input in(path("crc.ts"));
    ASSERT_EQ(in.ret, 0);
    (void)read_raw(in.s);
    // Looked up after reading to the end, because a later PMT can still add streams after the
    // open.
    EXPECT_NE(in.by_pid(0x101), nullptr);
    EXPECT_NE(in.by_pid(0x102), nullptr);
    EXPECT_EQ(in.by_pid(0x103), nullptr);  // only in the PMT with the bad CRC
  }
  {
    Input in(path("crc_always_bad.ts"));
    ASSERT_EQ(in.ret, 0);
    (void)read_raw(in.s);
    EXPECT_NE(in.by_pid(0x103), nullptr);  // accepted after ten failures in a row
  }
}

TEST_F(TsFixtures, TeletextTimestampsFollowThePcr) {
  LogCapture log(LOG_VERBOSE);
  Input in(path("teletext.ts"));
  ASSERT_EQ(in.ret, 0);
  const auto packets = read_raw(in.s);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].pts, AV_TS_UNSET);
  // PID 260 is 0x104. The message belongs to the first packet, the only one whose timestamp is
  // unset.
  EXPECT_NE(log.text().find("Forcing DTS/PTS to be unset for a non-trustworthy PES packet for PID 260 as PCR "
                            "hasn't been received yet.\n"),
            std::string::npos);
  // The expected times go down, from 102654 here to 92000 for the last packet, so rising
  // timestamps are not a rule in this test.
  EXPECT_EQ(packets[1].pts, 90000 + 12654);
  EXPECT_EQ(packets[2].pts, 92000);
}

// A lowered "max_packet_size" cuts bounded PES packets at the limit; the
// sanitizer build shows no write past a pool buffer.
TEST_F(TsFixtures, MaxPacketSizeBoundsEveryPacket) {
  LogCapture log;  // cut packets are reported as size mismatches
  // Options are passed as text, so the limits are strings and converted back for the comparison.
  // The limit 1 is the extreme case, with one byte per packet.
  for (const char *limit : {"100", "1", "400"}) {
    Input in(path("av.ts"), {{"max_packet_size", limit}});
    ASSERT_EQ(in.ret, 0);
    const auto packets = read_raw(in.s);
    ASSERT_FALSE(packets.empty());
    for (const Packet &p : packets) EXPECT_LE(p.size, std::atoi(limit)) << limit;
  }
  // By default a bounded PES packet (an ADTS frame here) is one packet.
  Input in(path("av.ts"));
  const auto packets = read_raw(in.s);
  for (const Packet &p : packets)
    if (p.stream_id == 0x67) {
      // The ADTS frame length has 13 bits spread over three bytes: two in byte 3, eight in byte 4
      // and three in byte 5. With low bits 0, then 0x2E and 0x7F, it is 46 * 8 + 3 = 371. Equality
      // with the packet size shows that each packet is exactly one frame.
      EXPECT_EQ(((p.data[3] & 3) << 11 | p.data[4] << 3 | p.data[5] >> 5), p.size);
    }
}

// Raw mode: the PCR step per packet comes from the first two PCRs (1000
// ticks per packet here, the first at packet 5), the first packet's PCR is
// extrapolated back, and "compute_pcr" times every packet.
TEST_F(TsFixtures, RawModeTimesPacketsByThePcr) {
  const Bytes file = read_file(path("pcr.ts"));
  for (const char *compute : {"0", "1"}) {
    Input in(path("pcr.ts"), {{"compute_pcr", compute}}, "mpegtsraw");
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.s->stream_count, 1u);
    const AVStream *st = in.s->streams[0];
    EXPECT_EQ(st->params->codec_id, CODEC_ID_MPEGTS);
    EXPECT_EQ(st->time_base.denominator, 27000000);
    // The first PCR sits in packet 5 and is 5005000. Going back five packets of 1000 ticks gives
    // 5000000 for packet 0.
    EXPECT_EQ(st->start_time, 5000000);
    // 188 * 8 = 1504 bits every 1000 ticks of the 27 MHz clock, or 40608000 bits per second.
    EXPECT_EQ(in.s->bit_rate, 188 * 8 * 27000000LL / 1000);
    const auto packets = read_raw(in.s);
    ASSERT_EQ(packets.size(), file.size() / 188);
    for (size_t n = 0; n < packets.size(); n++) {
      EXPECT_EQ(packets[n].data, Bytes(file.begin() + n * 188, file.begin() + (n + 1) * 188)) << n;
      // With "compute_pcr" on, packet 5 gets 5000000 + 5 * 1000 = 5005000. With it off, all
      // timestamps stay unset although the PCR step is known.
      EXPECT_EQ(packets[n].pts, compute[0] == '1' ? 5000000 + int64_t(n) * 1000 : AV_TS_UNSET) << n;
    }
  }
}

// Seeking goes through the timestamp search: a seek lands within a frame
// of the target, before it.
TEST_F(TsFixtures, SeekLandsAtTheTarget) {
  Input in(path("long.ts"));
  ASSERT_EQ(in.ret, 0);
  ASSERT_EQ(fmt_find_stream_info(in.s, nullptr), 0);
  PacketPtr pkt(packet_alloc());
  // The targets jump back as well as forward, so a seek can't succeed just by reading on from the
  // last position.
  for (double seconds : {5.0, 2.5, 9.0, 1.2, 7.3}) {
    const int64_t target = static_cast<int64_t>(seconds * 1000000);
    // Stream -1 means that times are in microseconds. The upper bound equals the target and the
    // lower one is open, so a landing point after the target is not allowed.
    ASSERT_EQ(fmt_seek_file(in.s, -1, INT64_MIN, target, target, 0), 0) << seconds;
    ASSERT_EQ(fmt_read_frame(in.s, pkt.get()), 0);
    const int64_t dts = pkt->dts;
    // The DTS is in 90 kHz ticks: for the 5.0 s target it should be near 450000, give or take
    // 9000.
    EXPECT_NEAR(static_cast<double>(dts) / 90000, seconds, 0.1) << seconds;
    packet_unref(pkt.get());
  }
}

}  // namespace
