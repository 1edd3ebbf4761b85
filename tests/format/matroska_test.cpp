// The Matroska demuxer on hand-built files (probe scores, the three lacings
// and a lace size that points past the block, header stripping) and the
// LZO1X decompressor against Python's lzo module.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "format/format.h"
#include "format/io/ioctx.h"
#include "format/matroska/lzo1x.h"
#include "format/matroska/matroska.h"
#include "support/io_test_kit.h"
#include "support/log_capture.h"
#include "util/dict.h"
#include "util/mem.h"
#include "util/packet.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Drops leading zero bytes and keeps the rest in big-endian order, so 0xA3 becomes one byte and
// 0x4282 two. The ids passed in already carry their EBML length marker, so none is added. The test
// for shift 0 makes sure at least one byte comes out.
Bytes id_bytes(uint32_t id) {
  Bytes b;
  for (int shift = 24; shift >= 0; shift -= 8)
    if ((id >> shift) || !b.empty() || shift == 0) b.push_back(static_cast<uint8_t>(id >> shift));
  return b;
}

// The first byte, 0x01, marks an 8-byte size, and the seven bytes after it hold the value in
// big-endian order: 300 is 01 00 00 00 00 00 01 2C.
Bytes size_bytes(uint64_t size) {  // 8-byte sizes keep the builder simple
  Bytes b{0x01};
  for (int shift = 48; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(size >> shift));
  return b;
}

// Elements nest by passing finished ones as the payload. The size is taken from the payload, so
// children have to be built first.
Bytes element(uint32_t id, const Bytes &payload) {
  Bytes b = id_bytes(id);
  const Bytes sz = size_bytes(payload.size());
  b.insert(b.end(), sz.begin(), sz.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// The value is stored in two big-endian bytes whatever its size, so anything above 65535 would
// lose its upper bits; larger numbers are given to element() as raw bytes.
Bytes uint_element(uint32_t id, uint64_t v) { return element(id, {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}); }
Bytes str_element(uint32_t id, const std::string &s) { return element(id, Bytes(s.begin(), s.end())); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Builds a SimpleBlock: 0x81 is track number 1, then come two bytes of time relative to the
// cluster, zero here, and the flags. In the flags 0x80 marks a key frame, and the bits under 0x06
// choose the lacing: 0x02 Xiph, 0x04 fixed size, 0x06 EBML, none set for a single frame.
Bytes block(uint8_t flags, const Bytes &lacing_and_data) {
  Bytes b{0x81, 0x00, 0x00, flags};
  b.insert(b.end(), lacing_and_data.begin(), lacing_and_data.end());
  return element(0xA3, b);
}

// One track (PCM audio unless told otherwise) with extra elements (content
// encodings, CodecPrivate), then a cluster of blocks.
Bytes file(const std::vector<Bytes> &blocks, const Bytes &track_extra = {}, const std::string &doctype = "matroska",
           uint64_t track_type = 2, const std::string &codec = "A_PCM/INT/LIT") {
  const Bytes header = element(0x1A45DFA3, cat({str_element(0x4282, doctype), uint_element(0x4285, 2)}));
  // Only audio tracks (type 2) get this element, with one channel and no sample rate, so the rate
  // falls to the format's default of 8000 Hz. For other types the empty value adds nothing to the
  // track.
  const Bytes audio = track_type == 2 ? element(0xE1, cat({uint_element(0x9F, 1)})) : Bytes{};
  // The track number 1 must match the 0x81 that block() writes, or the blocks would belong to no
  // track.
  const Bytes track = element(0xAE, cat({uint_element(0xD7, 1), uint_element(0x83, track_type),
                                          str_element(0x86, codec), audio, track_extra}));
  Bytes cluster_payload = uint_element(0xE7, 0);
  for (const Bytes &b : blocks) cluster_payload.insert(cluster_payload.end(), b.begin(), b.end());
  // The tracks come before the cluster, so they are known by the time the first block is read.
  const Bytes segment = element(0x18538067, cat({element(0x1654AE6B, track), element(0x1F43B675, cluster_payload)}));
  return cat({header, segment});
}

// Reads every packet: their sizes, optionally their bytes and their WebVTT
// identifier and settings side data ("id|settings").
std::vector<int> packet_sizes(const Bytes &data, std::vector<Bytes> *payloads = nullptr, bool seekable = true,
                              std::vector<std::string> *cue_lines = nullptr) {
  iokit::ChunkedSource src;
  src.data = data;
  src.seekable = seekable;
  AVIOContext *io = src.open_reader(4096);
  AVFormatContext *s = fmt_alloc_context();
  s->io = io;
  // The flag says that the I/O context belongs to the caller, which is why this function frees it
  // itself, after the format context that uses it has been closed.
  s->flags |= FMT_FLAG_CUSTOM_IO;
  std::vector<int> sizes;
  if (fmt_open_input(&s, "", &matroska_demuxer, nullptr) < 0) {
    iokit::free_context(&io);
    // A lone -1 marks a failed open, so it cannot be confused with the empty list of a file that
    // opens but yields no packets.
    return {-1};
  }
  AVPacket *pkt = packet_alloc();
  // The loop ends on any negative result, so damage and a normal end look the same to the caller,
  // who judges by the packets that came out.
  while (fmt_read_frame(s, pkt) >= 0) {
    sizes.push_back(pkt->size);
    // The bytes are copied out before packet_unref gives up the packet's data for the next read.
    if (payloads) payloads->emplace_back(pkt->data, pkt->data + pkt->size);
    if (cue_lines) {
      // The lengths start at zero, so missing side data turns into an empty string and a cue
      // without either shows as "|".
      size_t n1 = 0, n2 = 0;
      const uint8_t *id = packet_get_side_data(pkt, PACKET_DATA_WEBVTT_IDENTIFIER, &n1);
      const uint8_t *settings = packet_get_side_data(pkt, PACKET_DATA_WEBVTT_SETTINGS, &n2);
      cue_lines->push_back(std::string(id ? reinterpret_cast<const char *>(id) : "", n1) + "|" +
                           std::string(settings ? reinterpret_cast<const char *>(settings) : "", n2));
    }
    packet_unref(pkt);
  }
  packet_free(&pkt);
  fmt_close_input(&s);
  iokit::free_context(&io);
  return sizes;
}

TEST(MatroskaProbe, DocTypeDecidesBetweenCertainAndLikely) {
  Bytes with = file({}), without = file({}, {}, "other");
  // Puts 32 zero bytes after the data; the sizes passed to the probe leave them out.
  with.resize(with.size() + 32);
  without.resize(without.size() + 32);
  ProbeData pd{"", with.data(), static_cast<int32_t>(with.size() - 32), nullptr};
  EXPECT_EQ(matroska_demuxer.op_probe(&pd), PROBE_SCORE_MAX);
  pd = {"", without.data(), static_cast<int32_t>(without.size() - 32), nullptr};
  EXPECT_EQ(matroska_demuxer.op_probe(&pd), PROBE_SCORE_MAX / 2);
  // Eight bytes hold the 4-byte id and just half of the 8-byte size, so the probe cannot even
  // learn how long the header is.
  pd.buf_size = 8;  // the header does not fit in the buffer
  EXPECT_EQ(matroska_demuxer.op_probe(&pd), 0);
}

TEST(MatroskaLacing, SplitsAsStoredAndDropsBlocksWithImpossibleSizes) {
  const Bytes payload(300, 0x55);
  struct Case {
    const char *name;
    Bytes block;
    std::vector<int> sizes;
  };
  // The first byte is the number of laces minus one. 0x40 0x64 is a two-byte number with value
  // 100. 0xBD carries 61, and with the bias of 63 for one-byte differences that means -2, so the
  // second lace is 98. The last lace has no stored size and takes what is left: 300 - 198 = 102.
  Bytes ebml{0x02, 0x40, 0x64, 0xBD};  // 3 laces: 100, then a delta of -2 -> 98, rest 102
  ebml.insert(ebml.end(), payload.begin(), payload.end());
  // Xiph sizes add up bytes until one is below 255: 255 + 1 = 256, then 16. The rest is 300 - 272
  // = 28.
  Bytes xiph{0x02, 0xFF, 0x01, 0x10};  // 256, 16, rest 28
  xiph.insert(xiph.end(), payload.begin(), payload.end());
  // Fixed lacing stores no sizes at all; 300 bytes shared by three laces give 100 each.
  Bytes fixed{0x02};
  fixed.insert(fixed.end(), payload.begin(), payload.end());
  // 0x43 0xFF is a two-byte number: without the marker bit it is 0x3FF, or 1023, while only 300
  // bytes follow.
  Bytes bad_ebml{0x01, 0x43, 0xFF};  // 2 laces, the first of 1023 bytes: past the block
  bad_ebml.insert(bad_ebml.end(), payload.begin(), payload.end());
  // 255 + 255 + 16 = 526 bytes are claimed for the first lace, with 300 present.
  Bytes bad_xiph{0x01, 0xFF, 0xFF, 0x10};  // 526 > what remains
  bad_xiph.insert(bad_xiph.end(), payload.begin(), payload.end());
  const Case cases[] = {
      {"ebml", block(0x86, ebml), {100, 98, 102}},
      {"xiph", block(0x82, xiph), {256, 16, 28}},
      {"fixed", block(0x84, fixed), {100, 100, 100}},
      {"none", block(0x80, payload), {300}},
  };
  for (const Case &c : cases) EXPECT_EQ(packet_sizes(file({c.block})), c.sizes) << c.name;
  // A broken block is dropped with the rest of its cluster: reading resumes
  // at the next level-1 element (here: none).
  EXPECT_EQ(packet_sizes(file({block(0x86, bad_ebml), block(0x80, payload)})), std::vector<int>{}) << "ebml";
  EXPECT_EQ(packet_sizes(file({block(0x82, bad_xiph)})), std::vector<int>{}) << "xiph";
}

TEST(MatroskaEncoding, HeaderStrippingPutsTheBytesBack) {
  // Algorithm 3 is header stripping, and its settings are the bytes removed from the front of each
  // frame. The two stored bytes therefore come out as 4 + 2 = 6.
  const Bytes enc = element(0x6D80, element(0x6240, cat({element(0x5034, cat({uint_element(0x4254, 3),
                                                                                element(0x4255, {1, 2, 3, 4})}))})));
  std::vector<Bytes> payloads;
  EXPECT_EQ(packet_sizes(file({block(0x80, {9, 9})}, enc), &payloads), std::vector<int>{6});
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0], (Bytes{1, 2, 3, 4, 9, 9}));
}

// Builds the content encodings for one compression step. Settings are left out when empty, and no
// order, scope or type is written, so the format's defaults apply to those.
Bytes encoding(uint64_t algo, const Bytes &settings = {}) {
  Bytes comp = uint_element(0x4254, algo);
  if (!settings.empty()) comp = cat({comp, element(0x4255, settings)});
  return element(0x6D80, element(0x6240, element(0x5034, comp)));
}

// Declared here because the body stands further down, beside the other Python helper. The
// expression ends up between double quotes in a shell command, so it may contain single quotes but
// no double ones.
Bytes python_bytes(const std::string &expr);

TEST(MatroskaEncoding, ZlibBzip2AndLzoFramesComeOutAsBeforeCompression) {
  // Gives 5000 patterned bytes followed by 1200 repeated ones. The same text is pasted into each
  // compress call, so the expected and the packed data have one source.
  const std::string plain_expr = "bytes((i * 31 + i // 7) % 256 for i in range(5000)) + b'tail' * 300";
  const Bytes plain = python_bytes(plain_expr);
  const struct {
    uint64_t algo;
    std::string expr;
  } cases[] = {
      {0, "__import__('zlib').compress(" + plain_expr + ")"},
      {1, "__import__('bz2').compress(" + plain_expr + ")"},
      {2, "__import__('lzo').compress(" + plain_expr + ", 1, False)"},
  };
  for (const auto &c : cases) {
    const Bytes packed = python_bytes(c.expr);
    // An empty result means that Python or the module could not be run, and the checks after it
    // would say nothing about the demuxer.
    ASSERT_FALSE(packed.empty()) << c.expr;
    std::vector<Bytes> payloads;
    EXPECT_EQ(packet_sizes(file({block(0x80, packed)}, encoding(c.algo)), &payloads),
              std::vector<int>{static_cast<int>(plain.size())})
        << "algorithm " << c.algo;
    if (!payloads.empty()) {
      EXPECT_EQ(payloads[0], plain) << "algorithm " << c.algo;
    }
    // Damaged compressed data loses its frame, not the file.
    Bytes broken = packed;
    // Half of the stream is missing, so its frame cannot be completed. The intact block after it
    // must still arrive, which is why exactly one size is expected.
    broken.resize(broken.size() / 2);
    EXPECT_EQ(packet_sizes(file({block(0x80, broken), block(0x80, packed)}, encoding(c.algo))),
              std::vector<int>{static_cast<int>(plain.size())})
        << "algorithm " << c.algo;
  }
}

Bytes text(const std::string &t) { return Bytes(t.begin(), t.end()); }

// Opens data and hands the context to check; false when opening failed.
template <typename Fn>
bool with_context(const Bytes &data, Fn check) {
  iokit::ChunkedSource src;
  src.data = data;
  AVIOContext *io = src.open_reader(4096);
  AVFormatContext *s = fmt_alloc_context();
  s->io = io;
  s->flags |= FMT_FLAG_CUSTOM_IO;
  const bool opened = fmt_open_input(&s, "", &matroska_demuxer, nullptr) >= 0;
  if (opened) {
    // The context is valid only during this call, so check must not keep pointers into it. An
    // ASSERT that fails inside check leaves just the callback, so the closing and freeing below
    // still run.
    check(s);
    fmt_close_input(&s);
  }
  iokit::free_context(&io);
  return opened;
}

TEST(MatroskaTracks, CompatibilityModesReadTheirWindowsHeaders) {
  // WAVEFORMATEX: PCM, 2 channels, 44100 Hz, 16 bits.
  const Bytes wfx{1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0, 0, 0};
  // The bytes 44 AC are 0xAC44, or 44100, in little-endian order. Format tag 1 with 16 bits per
  // sample is what selects PCM_S16LE.
  EXPECT_TRUE(with_context(file({}, element(0x63A2, wfx), "matroska", 2, "A_MS/ACM"), [](AVFormatContext *s) {
    ASSERT_EQ(s->stream_count, 1u);
    EXPECT_EQ(s->streams[0]->params->codec_id, CODEC_ID_PCM_S16LE);
    EXPECT_EQ(s->streams[0]->params->sample_rate, 44100);
  }));
  // BITMAPINFOHEADER with compression "H264" and 3 bytes after it.
  Bytes bih(40, 0);
  // Fills just the fields that matter, at their BITMAPINFOHEADER offsets: the structure size at 0,
  // the bits per pixel at 14 and the compression code at 16. The codec follows from that code, and
  // what stands after the 40 bytes becomes the extradata.
  bih[0] = 40;
  bih[14] = 24;
  std::memcpy(&bih[16], "H264", 4);
  bih.insert(bih.end(), {7, 8, 9});
  EXPECT_TRUE(with_context(file({}, element(0x63A2, bih), "matroska", 1, "V_MS/VFW/FOURCC"), [](AVFormatContext *s) {
    ASSERT_EQ(s->stream_count, 1u);
    const AVCodecParams *par = s->streams[0]->params;
    EXPECT_EQ(par->codec_id, CODEC_ID_H264);
    EXPECT_EQ(par->bits_per_coded_sample, 24);
    ASSERT_EQ(par->extradata_size, 3);
    EXPECT_EQ(par->extradata[0], 7);
  }));
  // AAC without CodecPrivate: the AudioSpecificConfig comes from the CodecID.
  const Bytes audio48k = element(0xE1, cat({element(0xB5, {0x47, 0x3B, 0x80, 0x00}), uint_element(0x9F, 2)}));
  EXPECT_TRUE(with_context(file({}, audio48k, "matroska", 2, "A_AAC/MPEG4/LC"), [](AVFormatContext *s) {
    ASSERT_EQ(s->stream_count, 1u);
    const AVCodecParams *par = s->streams[0]->params;
    EXPECT_EQ(par->codec_id, CODEC_ID_AAC);
    ASSERT_EQ(par->extradata_size, 2);
    // The two bytes pack 5 bits of object type, 4 of rate index and 4 of channels: 00010, 0011,
    // 0010 and three zero bits make 0x11 0x90. The rate comes from the audio element, where 47 3B
    // 80 00 is 48000 as a big-endian float.
    EXPECT_EQ(par->extradata[0], 0x11);  // LC, 48000 Hz (index 3), 2 channels
    EXPECT_EQ(par->extradata[1], 0x90);
  }));
}

TEST(MatroskaTracks, FieldOrderOfOneWriterAndCombinedPlanes) {
  const Bytes header = element(0x1A45DFA3, str_element(0x4282, "matroska"));
  const auto video_track = [](uint64_t num, uint64_t uid) {
    const Bytes video = element(0xE0, cat({uint_element(0xB0, 64), uint_element(0xBA, 48), uint_element(0x9A, 1),
                                            uint_element(0x9D, 9)}));
    return element(0xAE, cat({uint_element(0xD7, num), uint_element(0x73C5, uid), uint_element(0x83, 1),
                               str_element(0x86, "V_VP8"), video}));
  };
  // The plane refers to its track by UID 5, the first track, not by track number. Type 0 is the
  // left-eye plane.
  const Bytes plane = element(0xE4, cat({uint_element(0xE5, 5), uint_element(0xE6, 0)}));
  const Bytes combining = element(0xAE, cat({uint_element(0xD7, 3), uint_element(0x73C5, 7), uint_element(0x83, 1),
                                             str_element(0x86, "V_VP8"), element(0xE2, element(0xE3, plane))}));
  // The two versions differ in the last number only, so both sides of the limit are covered: the
  // first has field orders 9 and 14 swapped, the second is read as written.
  for (const std::string app : {"Zelf57.40.100", "Zelf57.40.99"}) {
    const Bytes info = element(0x1549A966, str_element(0x4D80, app));
    const Bytes tracks = element(0x1654AE6B, cat({video_track(1, 5), video_track(2, 6), combining}));
    const Bytes data = cat({header, element(0x18538067, cat({info, tracks}))});
    EXPECT_TRUE(with_context(data, [&](AVFormatContext *s) {
      ASSERT_EQ(s->stream_count, 3u);
      // Field order 9 is top coded first, bottom displayed; that writer swapped 9 and 14.
      EXPECT_EQ(s->streams[0]->params->field_order, app == "Zelf57.40.100" ? FIELD_ORDER_BT : FIELD_ORDER_TB) << app;
      const AVStrDictEntry *e = strdict_get(s->streams[0]->metadata, "stereo_mode", nullptr, 0);
      ASSERT_TRUE(e);
      // The 2 matches the zero-based place of the combining track among the three. The second
      // track, UID 6, is named by no plane and so gets no such entry.
      EXPECT_STREQ(e->value, "left_2");
      EXPECT_FALSE(strdict_get(s->streams[1]->metadata, "stereo_mode", nullptr, 0));
    }));
  }
}

TEST(MatroskaTracks, TtaGetsTheFileHeaderItsDecoderReads) {
  const Bytes header = element(0x1A45DFA3, str_element(0x4282, "matroska"));
  const Bytes info = element(0x1549A966, element(0x4489, {0x44, 0x7A, 0x00, 0x00}));  // 1000 ms
  const Bytes audio = element(0xE1, cat({element(0xB5, {0x47, 0x2C, 0x44, 0x00}), uint_element(0x9F, 2),
                                          uint_element(0x6264, 16)}));  // 44100 Hz, 2 channels, 16 bits
  const Bytes track = element(0xAE, cat({uint_element(0xD7, 1), uint_element(0x83, 2), str_element(0x86, "A_TTA1"), audio}));
  const Bytes data = cat({header, element(0x18538067, cat({info, element(0x1654AE6B, track)}))});
  // "TTA1", format 1, 2 channels, 16 bits, 44100 Hz, 44100 samples, then zlib's CRC-32 of those 18 bytes.
  const Bytes fields{'T', 'T', 'A', '1', 1, 0, 2, 0, 16, 0, 0x44, 0xAC, 0, 0, 0x44, 0xAC, 0, 0};
  // The checksum comes from Python's zlib, so it does not depend on the code under test. The hex
  // digits repeat the 18 bytes of fields, and both have to be changed together.
  const Bytes crc = python_bytes("__import__('struct').pack('<I', __import__('zlib').crc32(bytes.fromhex('"
                                 "5454413101000200100044ac000044ac0000')))");
  EXPECT_TRUE(with_context(data, [&](AVFormatContext *s) {
    ASSERT_EQ(s->stream_count, 1u);
    const AVCodecParams *par = s->streams[0]->params;
    // 18 bytes of fields and 4 of checksum. The sample count in them comes from the duration: 1000
    // ms at 44100 Hz is 44100 samples.
    ASSERT_EQ(par->extradata_size, 22);
    EXPECT_EQ(Bytes(par->extradata, par->extradata + 22), cat({fields, crc}));
  }));
}

TEST(MatroskaBlocks, BlockAdditionsAndDiscardPaddingBecomeSideData) {
  // Hangs an addition with id 4 and a discard padding on one block. The padding is in nanoseconds:
  // 0x00989680 is 10000000.
  const Bytes group = element(
      0xA0, cat({element(0xA1, {0x81, 0, 0, 0, 5, 6}),
                 element(0x75A1, element(0xA6, cat({uint_element(0xEE, 4), element(0xA5, text("xyz"))}))),
                 element(0x75A2, {0x00, 0x98, 0x96, 0x80})}));  // 10 ms at the default 8000 Hz: 80 samples
  iokit::ChunkedSource src;
  src.data = file({group});
  AVIOContext *io = src.open_reader(4096);
  AVFormatContext *s = fmt_alloc_context();
  s->io = io;
  s->flags |= FMT_FLAG_CUSTOM_IO;
  ASSERT_GE(fmt_open_input(&s, "", &matroska_demuxer, nullptr), 0);
  AVPacket *pkt = packet_alloc();
  ASSERT_GE(fmt_read_frame(s, pkt), 0);
  size_t n = 0;
  const uint8_t *add = packet_get_side_data(pkt, PACKET_DATA_MATROSKA_BLOCKADDITIONAL, &n);
  // The addition's id is put first as 8 big-endian bytes, followed by the 3 bytes of data.
  ASSERT_EQ(n, 11u);
  EXPECT_EQ(Bytes(add, add + n), (Bytes{0, 0, 0, 0, 0, 0, 0, 4, 'x', 'y', 'z'}));
  const uint8_t *skip = packet_get_side_data(pkt, PACKET_DATA_SKIP_SAMPLES, &n);
  // Two little-endian 32-bit counts, samples to skip at the start and at the end, and then two
  // reason bytes. Only the end count is set, so the 80 is at index 4.
  ASSERT_EQ(n, 10u);
  EXPECT_EQ(Bytes(skip, skip + 10), (Bytes{0, 0, 0, 0, 80, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(pkt->flags & PACKET_FLAG_KEY);  // a BlockGroup without ReferenceBlock
  packet_free(&pkt);
  fmt_close_input(&s);
  iokit::free_context(&io);
}

TEST(MatroskaRepairs, WebvttCueLinesBecomeSideDataAndProresGetsItsFrameHeader) {
  std::vector<Bytes> payloads;
  std::vector<std::string> cue_lines;
  // The first line of a block is the cue identifier, the second its settings and the rest the
  // text. The second block starts with two empty lines, so both fields are empty. The third has no
  // line end to split at and gives no packet, which leaves two sizes.
  const Bytes vtt = file({block(0x80, text("cue-7\r\nalign:start\r\nHello\nthere\r\n\n")),
                          block(0x80, text("\n\nNo lines before\n")), block(0x80, text("no line end"))},
                         {}, "webm", 17, "D_WEBVTT/SUBTITLES");
  // Line ends after the text are trimmed: "Hello\nthere" is 5 + 1 + 5 = 11 bytes.
  EXPECT_EQ(packet_sizes(vtt, &payloads, true, &cue_lines), (std::vector<int>{11, 15}));
  EXPECT_EQ(cue_lines, (std::vector<std::string>{"cue-7|align:start", "|"}));
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0], text("Hello\nthere"));
  EXPECT_EQ(payloads[1], text("No lines before"));

  // packet_sizes appends to the list, so the cue texts have to go before it is used again.
  payloads.clear();
  // A complete frame has a 4-byte big-endian length that counts itself, the tag and the data: 4 +
  // 4 + 4 = 12. The bare block must gain these 8 bytes, and the one that already has them must not
  // get them twice.
  const Bytes framed = cat({Bytes{0, 0, 0, 12}, text("icpf"), Bytes{1, 2, 3, 4}});
  const Bytes prores = file({block(0x80, Bytes{1, 2, 3, 4}), block(0x80, framed)}, {}, "matroska", 1, "V_PRORES");
  EXPECT_EQ(packet_sizes(prores, &payloads), (std::vector<int>{12, 12}));
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0], framed);
  EXPECT_EQ(payloads[1], framed);
}

// A file that cannot be opened gives an empty result, the same as an empty file.
Bytes read_file(const std::string &path) {
  Bytes out;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

// WavPack from the wavpack encoder (four channels: several blocks per
// frame), muxed by mkvmerge: every rebuilt block
// equals the block mkvextract writes, but for the total-samples and
// block-index fields, which mkvextract fills from the whole track.
TEST(MatroskaRepairs, WavpackBlocksGetTheirHeadersBack) {
  // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
  // characters.
  char dir[] = "/tmp/vidrax_mkv_wv.XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string d = dir;
  const std::string cmd = "cd " + d +
                          " && sox -n -r 44100 -c 4 -b 16 in.wav synth 0.6 sine 300 2>/dev/null"
                          " && wavpack -q -y in.wav -o in.wv && mkvmerge -q -o wv.mkv in.wv"
                          " && mkvextract -q wv.mkv tracks 0:out.wv";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "sox, wavpack and mkvtoolnix are needed: " << cmd;
  // Both files have to be read before the directory is removed below.
  const Bytes theirs = read_file(d + "/out.wv");
  std::vector<Bytes> payloads;
  (void)packet_sizes(read_file(d + "/wv.mkv"), &payloads);
  (void)std::system(("rm -rf " + d).c_str());
  ASSERT_FALSE(payloads.empty());
  // Laid end to end, the packets should make up the extracted file, so pos is where the next one
  // starts in it. The comparison after the loop shows that nothing is left over.
  size_t pos = 0;
  for (size_t i = 0; i < payloads.size(); i++) {
    Bytes ours = payloads[i];
    ASSERT_LE(pos + ours.size(), theirs.size()) << "packet " << i;
    Bytes expected(theirs.begin() + static_cast<std::ptrdiff_t>(pos),
                   theirs.begin() + static_cast<std::ptrdiff_t>(pos + ours.size()));
    // Each block of the packet: mask those two fields in both.
    for (size_t b = 0; b + 32 <= ours.size();) {
      // Bytes 12 to 15 of a WavPack header are the total samples and 16 to 19 the block index.
      // They are cleared on both sides, so all other bytes still have to match.
      std::fill(ours.begin() + static_cast<std::ptrdiff_t>(b + 12), ours.begin() + static_cast<std::ptrdiff_t>(b + 20), 0);
      std::fill(expected.begin() + static_cast<std::ptrdiff_t>(b + 12),
                expected.begin() + static_cast<std::ptrdiff_t>(b + 20), 0);
      // The little-endian size at offset 4 does not count the id and the size field themselves,
      // hence the 8 added to reach the next block. A packet with four channels holds more than
      // one.
      b += 8 + (ours[b + 4] | ours[b + 5] << 8 | ours[b + 6] << 16 | static_cast<size_t>(ours[b + 7]) << 24);
    }
    EXPECT_EQ(ours, expected) << "packet " << i;
    pos += ours.size();
  }
  EXPECT_EQ(pos, theirs.size());
}

TEST(MatroskaDamage, TruncationAtEveryOffsetEndsCleanly) {
  // Three laces of 10, 10 - 2 = 8 and 40 - 18 = 22 bytes. Along with plain blocks and header
  // stripping, this puts the cuts inside many kinds of structure.
  Bytes laced{0x02, 0x40, 0x0A, 0xBD};
  laced.resize(laced.size() + 40, 0x33);
  const Bytes whole = file({block(0x86, laced), block(0x80, Bytes(20, 1)), block(0x80, Bytes(30, 2))},
                           encoding(3, {7, 7}));
  // Tries each length from zero to one byte short of the whole, on seekable and streamed input.
  // Reading the uncut file at the end shows that the pieces came from a file that is valid.
  for (size_t n = 0; n < whole.size(); n++)
    for (bool seekable : {true, false}) {
      const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
      (void)packet_sizes(cut, nullptr, seekable);  // must neither crash nor hang
    }
  EXPECT_EQ(packet_sizes(whole), (std::vector<int>{12, 10, 24, 22, 32}));  // laces 10, 8, 22 and 2 stripped bytes each
}

TEST(MatroskaDamage, LongRunsOfUnknownElementsOnStreamedInputAreInvalid) {
  // 24 unknown elements of 48 KiB: more than 1 MiB with their penalties.
  std::vector<Bytes> blocks;
  for (int i = 0; i < 24; i++) blocks.push_back(element(0x4DBC, Bytes(48 * 1024, 0)));
  // A good block after the run of unknown elements: seekable input must get past them and deliver
  // it.
  blocks.push_back(block(0x80, Bytes(10, 1)));
  LogCapture log;
  (void)packet_sizes(file(blocks), nullptr, false);
  EXPECT_TRUE(log.contains("considered as invalid data")) << log.all();
  // A second capture, so the message from the streamed run cannot count against the seekable one.
  LogCapture seekable_log;
  EXPECT_EQ(packet_sizes(file(blocks)), std::vector<int>{10});
  EXPECT_FALSE(seekable_log.contains("considered as invalid data"));
}

// Python's lzo module (liblzo2's lzo1x_1 and lzo1x_999) makes the known answers.
Bytes python_lzo(const std::string &expr, int level) {
  // Level 1 and level 9 select the two compressors. The trailing False leaves out the module's own
  // header, since the decompressor takes the bare stream.
  const std::string cmd = "/usr/bin/python3 -c \"import lzo,sys; sys.stdout.buffer.write(lzo.compress(" + expr +
                          ", " + std::to_string(level) + ", False))\"";
  FILE *p = popen(cmd.c_str(), "r");
  Bytes out;
  if (!p) return out;
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.insert(out.end(), buf, buf + n);
  EXPECT_EQ(pclose(p), 0) << "python3 with the lzo module is needed: " << cmd;
  return out;
}

// Runs the expression in Python and collects what it prints. The exit status is not looked at: a
// failed command shows only as empty or short output, so callers need to check for that.
Bytes python_bytes(const std::string &expr) {
  FILE *p = popen(("/usr/bin/python3 -c \"import sys; sys.stdout.buffer.write(" + expr + ")\"").c_str(), "r");
  Bytes out;
  uint8_t buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0) out.insert(out.end(), buf, buf + n);
  if (p) pclose(p);
  return out;
}

TEST(Lzo1x, DecompressesWhatLiblzoCompressed) {
  // Each expression passes through a C++ literal and then the shell's double quotes, so four
  // backslashes here become one in Python. The inputs range from a single byte, with nothing to
  // repeat, to 70000 equal bytes and a real binary.
  const char *inputs[] = {
      "b'a'",
      "b'hello hello hello hello, matroska'",
      "bytes(range(256)) * 40",
      "b'\\\\x00' * 70000",
      "bytes((i * 7919 + i // 13) % 251 for i in range(50000))",
      "open('/usr/bin/python3', 'rb').read(200000)",
  };
  for (const char *in : inputs) {
    const Bytes plain = python_bytes(in);
    for (int level : {1, 9}) {
      const Bytes packed = python_lzo(in, level);
      ASSERT_FALSE(packed.empty()) << in;
      // The 16 spare bytes make the produced count matter: the output is cut to it before the
      // comparison, so a wrong count shows as a mismatch.
      Bytes out(plain.size() + 16);
      int32_t produced = -1;
      EXPECT_EQ(lzo1x_decompress(packed.data(), static_cast<int32_t>(packed.size()), out.data(),
                                 static_cast<int32_t>(out.size()), &produced),
                0)
          << in << " level " << level;
      out.resize(static_cast<size_t>(produced));
      EXPECT_EQ(out, plain) << in << " level " << level;
      // Too little room asks for more; a cut stream is an error; neither
      // touches memory outside the buffers.
      if (plain.size() > 1) {
        Bytes small(plain.size() / 2);
        EXPECT_EQ(lzo1x_decompress(packed.data(), static_cast<int32_t>(packed.size()), small.data(),
                                   static_cast<int32_t>(small.size()), &produced),
                  LZO_OUTPUT_FULL);
      }
      // The step grows with the packed size, which limits this to at most 50 cuts per stream. The
      // first leaves no input at all, and each one drops at least the last byte, so the end of the
      // stream is never seen.
      for (size_t cut = 0; cut < packed.size(); cut += 1 + packed.size() / 50)
        EXPECT_LT(lzo1x_decompress(packed.data(), static_cast<int32_t>(cut), out.data(),
                                   static_cast<int32_t>(out.size()), &produced),
                  0);
    }
  }
}

}  // namespace
