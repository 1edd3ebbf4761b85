// Checksum muxers and their digests: each algorithm against Python's
// hashlib/zlib, per-packet lines against md5sum of the cut bytes, the
// header layout and the options.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "format/hash_algo.h"
#include "format/hash_mux.h"
#include "pcmraw_helpers.h"
#include "support/io_test_kit.h"
#include "util/channel_layout.h"

using namespace rawfmt;

namespace {

// Hashes data through init, update and final, and returns the digest as hex text. Empty data skips
// the loop, so the result is then the digest of no input at all.
std::string hex_of(HashKind kind, const Bytes &data) {
  HashCtx ctx;
  hash_init(&ctx, kind);
  // Feed in uneven pieces so block carries are exercised.
  size_t off = 0, step = 1;
  while (off < data.size()) {
    const size_t n = std::min(step, data.size() - off);
    hash_update(&ctx, data.data() + off, n);
    off += n;
    // Piece lengths run 1, 4, 13, 40, 121 and so on, with the last one cut to what is left. For 65
    // bytes they are 1, 4, 13, 40 and 7, so the fifth piece crosses the 64-byte mark.
    step = step * 3 + 1;
  }
  // Two hex digits for each byte of the largest digest, plus the closing NUL.
  char hex[2 * HASH_MAX_SIZE + 1];
  hash_final_hex(&ctx, hex);
  return hex;
}

// getline drops each newline, and a newline at the very end adds no empty entry, so "a\nb\n" gives
// two lines. The line counts checked below depend on that.
std::vector<std::string> lines_of(const Bytes &out) {
  std::vector<std::string> v;
  std::istringstream in(std::string(out.begin(), out.end()));
  std::string l;
  while (std::getline(in, l)) v.push_back(l);
  return v;
}

// Only the non-audio branch sets a time base. For audio the field is left alone, and the listing
// test expects the muxer to report 1/48000, one over the sample rate.
void add_stream(AVFormatContext *s, AVMediaKind kind, AVCodecID codec) {
  AVStream *st = fmt_new_stream(s);
  st->params->kind = kind;
  st->params->codec_id = codec;
  if (kind == MEDIA_KIND_AUDIO) {
    st->params->sample_rate = 48000;
    speaker_layout_default(&st->params->ch_layout, 2);
  } else {
    st->params->width = 16;
    st->params->height = 8;
    st->params->format = PIXFMT_YUV420P;
    st->time_base = AVFraction{1, 25};
  }
}

TEST(HashAlgo, MatchesPython) {
  if (!have_tool("python3")) GTEST_SKIP() << "python3 not installed";
  iokit::TempDir tmp;
  // The hashes with 64-byte blocks append a 0x80 byte and an 8-byte length. 55 bytes is the most
  // that still fits one block with them, 56 spills into a second, and 119 is 64 + 55, the same
  // edge one block later.
  const size_t sizes[] = {0, 1, 55, 56, 63, 64, 65, 119, 1000, 70000};
  const HashKind kinds[] = {HASH_MD5, HASH_SHA1, HASH_SHA256, HASH_CRC32, HASH_ADLER32};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const Bytes data = iokit::pattern(size, static_cast<uint8_t>(size));
    const std::string path = tmp.write_file("d.bin", data);
    const std::string py = capture(
        "python3 -c 'import hashlib,zlib,sys; d=open(sys.argv[1],\"rb\").read(); "
        "print(hashlib.md5(d).hexdigest(), hashlib.sha1(d).hexdigest(), hashlib.sha256(d).hexdigest(), "
        "\"%08x\" % zlib.crc32(d), \"%08x\" % zlib.adler32(d))' " +
        path);
    std::string expect;
    // The order of kinds must match the order of the Python print call, since both sides are
    // compared as one line joined by spaces.
    for (HashKind k : kinds) expect += (expect.empty() ? "" : " ") + hex_of(k, data);
    EXPECT_EQ(py, expect + "\n");
  }
}

TEST(HashAlgo, Names) {
  HashKind k;
  EXPECT_EQ(hash_kind_from_name("SHA256", &k), 0);
  EXPECT_EQ(k, HASH_SHA256);
  EXPECT_LT(hash_kind_from_name("sha3", &k), 0);
  EXPECT_STREQ(hash_name(HASH_MD5), "MD5");
  EXPECT_EQ(hash_size(HASH_SHA1), 20);
}

// Audio packets are 100 ticks of 1/48000 s apart and video packets one tick of 1/25 s. Audio 3 is
// thus due at 6.25 ms, before video 1 at 40 ms, so time order differs from the alternating order
// of this vector.
const std::vector<OutPacket> kTwoStreams = [] {
  std::vector<OutPacket> v;
  for (int i = 0; i < 4; i++) {
    OutPacket a;
    a.stream = 0;
    a.data = iokit::pattern(400 + static_cast<size_t>(i), static_cast<uint8_t>(i));
    a.pts = a.dts = i * 100;
    a.duration = 100;
    v.push_back(a);
    OutPacket b;
    b.stream = 1;
    // 192 bytes is one 16x8 yuv420p picture as add_stream declares it: 128 luma bytes and two
    // chroma planes of 32.
    b.data = iokit::pattern(192, static_cast<uint8_t>(10 + i));
    b.pts = b.dts = i;
    b.duration = 1;
    v.push_back(b);
  }
  return v;
}();

// The order of the calls gives audio index 0 and video index 1, which the stream field of the
// packets in kTwoStreams relies on.
void two_streams(AVFormatContext *s) {
  add_stream(s, MEDIA_KIND_AUDIO, CODEC_ID_PCM_S16LE);
  add_stream(s, MEDIA_KIND_VIDEO, CODEC_ID_RAWVIDEO);
}

TEST(HashMux, WholeOutputAndPerStream) {
  Bytes all, per[2];
  // Interleaving does not reorder packets within one stream, so the data for each stream can be
  // joined straight from the vector. The data for the whole output cannot, and is rebuilt below.
  for (const OutPacket &p : kTwoStreams) per[p.stream].insert(per[p.stream].end(), p.data.begin(), p.data.end());
  // The interleaved order is by time: audio 0 (0 s), video 0, then ...
  MuxResult framed = mux_memory("framemd5", two_streams, kTwoStreams);
  ASSERT_GE(framed.ret, 0);
  MuxResult md5 = mux_memory("md5", two_streams, kTwoStreams);
  ASSERT_GE(md5.ret, 0);
  // Reconstruct the written order from the per-frame listing.
  std::vector<std::string> lines = lines_of(framed.out);
  std::vector<size_t> next(2, 0);
  std::vector<Bytes> by_stream[2];
  for (const OutPacket &p : kTwoStreams) by_stream[p.stream].push_back(p.data);
  for (const std::string &l : lines) {
    if (l.empty() || l[0] == '#') continue;
    // The row starts with the stream index, read here as a single digit, which is enough for
    // streams 0 and 1. The counter in next then picks that stream's next unused packet.
    const int st = l[0] - '0';
    const Bytes &b = by_stream[st][next[st]++];
    all.insert(all.end(), b.begin(), b.end());
  }
  EXPECT_EQ(std::string(md5.out.begin(), md5.out.end()), "MD5=" + hex_of(HASH_MD5, all) + "\n");

  // No option is given, so this also pins SHA256 as the default of the hash muxer.
  MuxResult h = mux_memory("hash", two_streams, kTwoStreams);
  ASSERT_GE(h.ret, 0);
  EXPECT_EQ(std::string(h.out.begin(), h.out.end()), "SHA256=" + hex_of(HASH_SHA256, all) + "\n");

  AVStrDict *opts = nullptr;
  (void)strdict_set(&opts, "hash", "crc32", 0);
  MuxResult sh = mux_memory("streamhash", two_streams, kTwoStreams, &opts);
  strdict_free(&opts);
  ASSERT_GE(sh.ret, 0);
  EXPECT_EQ(std::string(sh.out.begin(), sh.out.end()),
            "0,A,CRC32=" + hex_of(HASH_CRC32, per[0]) + "\n1,V,CRC32=" + hex_of(HASH_CRC32, per[1]) + "\n");

  MuxResult crc = mux_memory("crc", two_streams, kTwoStreams);
  ASSERT_GE(crc.ret, 0);
  // The crc muxer is compared with Adler-32, not CRC-32, and its value carries a 0x prefix.
  EXPECT_EQ(std::string(crc.out.begin(), crc.out.end()), "CRC=0x" + hex_of(HASH_ADLER32, all) + "\n");
}

TEST(HashMux, FrameListingLayout) {
  MuxResult m = mux_memory("framehash", two_streams, kTwoStreams);
  ASSERT_GE(m.ret, 0);
  const std::vector<std::string> l = lines_of(m.out);
  ASSERT_GE(l.size(), 15u);
  EXPECT_EQ(l[0], "#format: frame checksums");
  EXPECT_EQ(l[1], "#version: 2");
  EXPECT_EQ(l[2], "#hash: SHA256");
  EXPECT_EQ(l[3], "#tb 0: 1/48000");
  EXPECT_EQ(l[4], "#media_type 0: audio");
  EXPECT_EQ(l[5], "#codec_id 0: pcm_s16le");
  EXPECT_EQ(l[6], "#sample_rate 0: 48000");
  EXPECT_EQ(l[7], "#channel_layout_name 0: stereo");
  EXPECT_EQ(l[8], "#tb 1: 1/25");
  EXPECT_EQ(l[9], "#media_type 1: video");
  EXPECT_EQ(l[10], "#codec_id 1: rawvideo");
  EXPECT_EQ(l[11], "#dimensions 1: 16x8");
  EXPECT_EQ(l[12], "#sar 1: 0/1");
  EXPECT_EQ(l[13], "#pixel_format 1: yuv420p");
  EXPECT_EQ(l[14], "#stream#, dts,        pts, duration,     size, hash");
  // Columns are padded to line up: dts and pts are right-aligned in ten places, duration and size
  // in eight. Changing a width breaks this exact match.
  EXPECT_EQ(l[15], "0,          0,          0,      100,      400, " + hex_of(HASH_SHA256, kTwoStreams[0].data));
  // 15 header lines and one row for each of the 8 packets, 23 in all.
  EXPECT_EQ(l.size(), 15u + kTwoStreams.size());

  AVStrDict *opts = nullptr;
  (void)strdict_set(&opts, "format_version", "1", 0);
  MuxResult v1 = mux_memory("framecrc", two_streams, kTwoStreams, &opts);
  strdict_free(&opts);
  ASSERT_GE(v1.ret, 0);
  const std::vector<std::string> l1 = lines_of(v1.out);
  ASSERT_GE(l1.size(), 6u);
  EXPECT_EQ(l1[2], "#tb 0: 1/48000");
  EXPECT_EQ(l1[3], "#tb 1: 1/25");
  EXPECT_EQ(l1[5], "0,          0,          0,      100,      400, 0x" + hex_of(HASH_ADLER32, kTwoStreams[0].data));
}

TEST(HashMux, InvalidHashName) {
  LogCapture log{LOG_TRACE};
  AVStrDict *opts = nullptr;
  (void)strdict_set(&opts, "hash", "whirlpool", 0);
  // The packet list is empty, so the error cannot depend on a packet being hashed.
  MuxResult m = mux_memory("framehash", two_streams, {}, &opts);
  strdict_free(&opts);
  EXPECT_EQ(m.ret, AVERR_INVAL);
  EXPECT_TRUE(log.has("Invalid hash type: whirlpool\n"));
}

// framemd5 of a WAV lists each packet with the MD5 of exactly its bytes,
// checked with md5sum on the bytes cut from the file.
TEST(HashMux, FrameMd5OfWavMatchesMd5sum) {
  if (!have_tool("sox") || !have_tool("md5sum")) GTEST_SKIP() << "sox or md5sum not installed";
  iokit::TempDir tmp;
  const std::string wav = tmp.path("in.wav");
  ASSERT_EQ(run("sox -n -r 8000 -c 2 -b 16 " + wav + " synth 0.7 sine 300"), 0);
  Demuxed d = demux_file(wav, "wav");
  ASSERT_GE(d.ret, 0);
  ASSERT_GT(d.packets.size(), 1u);
  // add_stream declares 48000 Hz although the file has 8000. That does no harm here, as only the
  // sizes and hashes of the rows are compared.
  MuxResult m = mux_memory("framemd5", [&](AVFormatContext *s) { add_stream(s, MEDIA_KIND_AUDIO, d.par.codec_id); },
                           d.packets);
  ASSERT_GE(m.ret, 0);
  const Bytes file = iokit::TempDir::read_file(wav);
  // File size less payload size gives the header length, which is where the first packet starts.
  // This holds because the samples run to the end of the file.
  int64_t offset = static_cast<int64_t>(file.size()) - static_cast<int64_t>(d.all().size());
  size_t n = 0;
  for (const std::string &l : lines_of(m.out)) {
    if (l.empty() || l[0] == '#') continue;
    ASSERT_LT(n, d.packets.size());
    const size_t size = d.packets[n].data.size();
    // tail -c +N counts from 1, so the zero-based offset needs the + 1. head then cuts exactly one
    // packet.
    const std::string sum = capture("tail -c +" + std::to_string(offset + 1) + " " + wav + " | head -c " +
                                    std::to_string(size) + " | md5sum");
    // The hash is whatever follows the last comma of the row. md5sum prints 32 hex digits and then
    // a file name, which substr removes.
    EXPECT_EQ(l.substr(l.rfind(", ") + 2), sum.substr(0, 32)) << l;
    EXPECT_NE(l.find(" " + std::to_string(size) + ", "), std::string::npos) << l;
    offset += static_cast<int64_t>(size);
    n++;
  }
  EXPECT_EQ(n, d.packets.size());
}

}  // namespace
