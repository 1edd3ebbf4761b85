// Opening inputs: demuxer choice, option handling, whitelists, failures,
// ID3v2 tags, attached pictures, caller-owned I/O and closing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/demux.h"
#include "format/format.h"
#include "format/io/ioctx.h"
#include "format/support/io_test_kit.h"
#include "format/support/scripted_demuxer.h"
#include "util/dict.h"
#include "util/mem.h"

namespace {

using scripted::RecordPacket;
using scripted::StreamSpec;

// Video is stream 0 and audio is stream 1, an order the tests and some_packets rely on when they
// use stream numbers.
std::vector<StreamSpec> two_streams() {
  StreamSpec v;
  v.kind = MEDIA_KIND_VIDEO;
  v.codec_id = CODEC_ID_VP8;
  v.time_base = {1, 1000};
  v.width = 64;
  v.height = 48;
  StreamSpec a;
  a.kind = MEDIA_KIND_AUDIO;
  a.codec_id = CODEC_ID_PCM_S16LE;
  a.time_base = {1, 8000};
  a.sample_rate = 8000;
  a.channels = 1;
  return {v, a};
}

// The two streams advance together: 40 ticks of 1/1000 and 320 ticks of 1/8000 are both 40 ms. For
// i = 3 the timestamps are 120 and 960, each 0.12 s. An audio packet is 640 bytes because 320 mono
// samples take 2 bytes each.
std::vector<RecordPacket> some_packets() {
  std::vector<RecordPacket> p;
  for (int i = 0; i < 10; i++) {
    p.push_back({0, i * 40, i * 40, 40, PACKET_FLAG_KEY, 100});
    p.push_back({1, i * 320, i * 320, 320, PACKET_FLAG_KEY, 640});
  }
  return p;
}

TEST(OpenInput, ProbesAndReadsTheHeader) {
  iokit::TempDir dir;
  const std::string path = dir.write_file("clip.bin", scripted::build_record_file(two_streams(), some_packets()));
  AVFormatContext *s = nullptr;
  AVStrDict *opts = nullptr;
  // One option the open call knows and one it doesn't, so the test can tell consumed entries from
  // returned ones.
  ASSERT_GE(strdict_set(&opts, "probesize", "100000", 0), 0);
  ASSERT_GE(strdict_set(&opts, "no_such_option", "1", 0), 0);
  ASSERT_EQ(fmt_open_input(&s, path.c_str(), nullptr, &opts), 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->demuxer, &scripted::record_demuxer);
  EXPECT_EQ(s->probe_score, 100);
  EXPECT_EQ(s->probesize, 100000);
  EXPECT_STREQ(s->url, path.c_str());
  ASSERT_EQ(s->stream_count, 2u);
  EXPECT_EQ(s->streams[1]->params->sample_rate, 8000);
  // With two streams this is 53, and the first packet read below must report the same position.
  EXPECT_EQ(fmt_state(s)->data_offset, 9 + 2 * 22);
  // The entries nobody consumed are handed back.
  ASSERT_EQ(strdict_count(opts), 1);
  EXPECT_NE(strdict_get(opts, "no_such_option", nullptr, 0), nullptr);
  // The dictionary still belongs to the caller after the open, including whatever was left in it.
  strdict_free(&opts);
  AVPacket *pkt = packet_alloc();
  ASSERT_EQ(fmt_read_frame(s, pkt), 0);
  EXPECT_EQ(pkt->stream_index, 0);
  EXPECT_EQ(pkt->size, 100);
  EXPECT_EQ(pkt->pos, fmt_state(s)->data_offset);
  packet_free(&pkt);
  fmt_close_input(&s);
  EXPECT_EQ(s, nullptr);
}

TEST(OpenInput, GivenDemuxerScoresZero) {
  iokit::TempDir dir;
  const std::string path = dir.write_file("clip.bin", scripted::build_record_file(two_streams(), some_packets()));
  AVFormatContext *s = nullptr;
  // Naming the demuxer skips the content probing, so no score is earned and 0 is reported.
  ASSERT_EQ(fmt_open_input(&s, path.c_str(), &scripted::record_gen_demuxer, nullptr), 0);
  EXPECT_EQ(s->probe_score, 0);
  fmt_close_input(&s);
  scripted::Script script;
  // The script has to be set before opening, since the scripted demuxer takes its streams and
  // results from it.
  scripted::set_script(&script);
  ASSERT_EQ(fmt_open_input(&s, "anything", &scripted::script_demuxer, nullptr), 0);
  // This demuxer is also given by the caller, but it works without I/O: "anything" is never
  // opened, io stays null and the score is 25, not 0.
  EXPECT_EQ(s->probe_score, 25);
  EXPECT_EQ(s->io, nullptr);
  fmt_close_input(&s);
}

TEST(OpenInput, FormatWhitelistRefuses) {
  iokit::TempDir dir;
  const std::string path = dir.write_file("clip.bin", scripted::build_record_file(two_streams(), some_packets()));
  AVFormatContext *s = nullptr;
  AVStrDict *opts = nullptr;
  ASSERT_GE(strdict_set(&opts, "format_whitelist", "wav", 0), 0);
  // The capture must exist before the open call that logs the refusal.
  LogCapture log{LOG_TRACE};
  EXPECT_EQ(fmt_open_input(&s, path.c_str(), nullptr, &opts), AVERR_INVAL);
  EXPECT_EQ(s, nullptr);
  EXPECT_TRUE(log.has("Format not on whitelist 'wav'\n", LOG_ERROR));
  strdict_free(&opts);
  // The list is separated by commas and one matching name is enough; the same file that was
  // refused above now opens through "vxrec".
  ASSERT_GE(strdict_set(&opts, "format_whitelist", "wav,vxrec", 0), 0);
  EXPECT_EQ(fmt_open_input(&s, path.c_str(), nullptr, &opts), 0);
  fmt_close_input(&s);
  strdict_free(&opts);
}

TEST(OpenInput, FailuresFreeTheContext) {
  iokit::TempDir dir;
  // The context is allocated by the caller here, yet a failed open frees it as well and sets the
  // pointer to null. That is why s can be passed again below without a new allocation.
  AVFormatContext *s = fmt_alloc_context();
  EXPECT_LT(fmt_open_input(&s, dir.path("missing.vxrec").c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(s, nullptr);
  // Bytes no demuxer recognises.
  const std::string junk = dir.write_file("junk.bin", std::vector<uint8_t>(5000, 0x55));
  EXPECT_EQ(fmt_open_input(&s, junk.c_str(), nullptr, nullptr), AVERR_INVALIDDATA);
  EXPECT_EQ(s, nullptr);
  // A failing header reader.
  scripted::Script script;
  script.header_error = AVERR_INVALIDDATA;
  scripted::set_script(&script);
  EXPECT_EQ(fmt_open_input(&s, "x", &scripted::script_demuxer, nullptr), AVERR_INVALIDDATA);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(script.close_calls, 0);  // no close without the internal flag
  // The script is a local variable, so the global pointer to it is cleared before it goes out of
  // scope.
  scripted::set_script(nullptr);
}

TEST(OpenInput, UnallocatedContextIsRefused) {
  // The block has the size of the full internal state but never went through fmt_alloc_context, so
  // it lacks the setup that function does.
  auto *raw = static_cast<AVFormatContext *>(mem_alloc_zeroed(sizeof(FormatContextState)));
  AVFormatContext *s = raw;
  LogCapture log{LOG_TRACE};
  EXPECT_EQ(fmt_open_input(&s, "x", nullptr, nullptr), AVERR_INVAL);
  EXPECT_TRUE(log.has(
      "Input context has not been properly allocated by fmt_alloc_context() and is not NULL either\n", LOG_ERROR));
  // The refused context was not freed by the open call, so the test releases the memory itself.
  mem_free(raw);
}

TEST(OpenInput, CallerOwnedIoIsProbedAndLeftOpen) {
  iokit::ChunkedSource src;
  src.data = scripted::build_record_file(two_streams(), some_packets());
  AVIOContext *io = src.open_reader();
  AVFormatContext *s = fmt_alloc_context();
  // An io set before opening marks it as the caller's. The open call then probes through it,
  // raises the custom I/O flag, and closing the input leaves it alone.
  s->io = io;
  ASSERT_EQ(fmt_open_input(&s, "", nullptr, nullptr), 0);
  EXPECT_TRUE(s->flags & FMT_FLAG_CUSTOM_IO);
  EXPECT_EQ(s->demuxer, &scripted::record_demuxer);
  fmt_close_input(&s);
  // Still usable: the caller owns it.
  EXPECT_EQ(ioctx_seek(io, 0, SEEK_SET), 0);
  uint8_t b[2];
  EXPECT_EQ(ioctx_read(io, b, 2), 2);
  // The record file begins with 'V', so reading it back shows that the seek to 0 really worked
  // after the input was closed.
  EXPECT_EQ(b[0], 'V');
  iokit::free_context(&io);
}

// A synchronised-safe size of n.
std::vector<uint8_t> syncsafe(uint32_t n) {
  // The size is cut into four groups of 7 bits, highest first, so the top bit of each byte stays
  // clear. 200 becomes 0, 0, 1, 72, since 1 * 128 + 72 = 200. Only 28 bits fit; higher ones are
  // dropped.
  return {static_cast<uint8_t>((n >> 21) & 0x7F), static_cast<uint8_t>((n >> 14) & 0x7F),
          static_cast<uint8_t>((n >> 7) & 0x7F), static_cast<uint8_t>(n & 0x7F)};
}

// Joins the frames behind a 10-byte header. The size in the header counts the frames only, not the
// header itself.
std::vector<uint8_t> id3_tag(const std::vector<std::vector<uint8_t>> &frames) {
  std::vector<uint8_t> body;
  for (const auto &f : frames) body.insert(body.end(), f.begin(), f.end());
  // The magic is followed by version 2.4.0, which is why the frame sizes are synchronised-safe
  // too, and by a flags byte of 0.
  std::vector<uint8_t> tag = {'I', 'D', '3', 4, 0, 0};
  auto sz = syncsafe(static_cast<uint32_t>(body.size()));
  tag.insert(tag.end(), sz.begin(), sz.end());
  tag.insert(tag.end(), body.begin(), body.end());
  return tag;
}

// id must hold four characters; no terminator is needed. For "A title" the frame is 18 bytes: a
// 10-byte header, the encoding byte and 7 characters.
std::vector<uint8_t> text_frame(const char id[4], const std::string &text) {
  std::vector<uint8_t> f(id, id + 4);
  // The extra 1 is the encoding byte. The two flag bytes pushed next belong to the frame header
  // and are not counted.
  auto sz = syncsafe(static_cast<uint32_t>(text.size() + 1));
  f.insert(f.end(), sz.begin(), sz.end());
  f.push_back(0);
  f.push_back(0);
  f.push_back(3);  // UTF-8
  f.insert(f.end(), text.begin(), text.end());
  return f;
}

TEST(OpenInput, Id3v2TagsBecomeMetadata) {
  iokit::TempDir dir;
  std::vector<uint8_t> file = id3_tag({text_frame("TIT2", "A title"), text_frame("TPE1", "Somebody")});
  // A private frame is extra data this demuxer does not use.
  std::vector<uint8_t> priv = {'P', 'R', 'I', 'V', 0, 0, 0, 5, 0, 0, 'o', 0, 1, 2, 3};
  // The private frame's size of 5 covers the owner "o", its zero terminator and three data bytes.
  file = id3_tag({text_frame("TIT2", "A title"), text_frame("TPE1", "Somebody"), priv});
  const std::vector<uint8_t> rec = scripted::build_record_file(two_streams(), some_packets());
  // The record data follows the tag directly, so the demuxer finds its header only if the whole
  // tag has been skipped by its stated size.
  file.insert(file.end(), rec.begin(), rec.end());
  const std::string path = dir.write_file("tagged.vxrec", file);
  AVFormatContext *s = nullptr;
  LogCapture log{LOG_TRACE};
  ASSERT_EQ(fmt_open_input(&s, path.c_str(), &scripted::record_demuxer, nullptr), 0);
  // Checked with ASSERT because the next line dereferences the entry. The frame ids arrive as
  // generic keys: TIT2 as "title" and TPE1 as "artist".
  ASSERT_NE(strdict_get(s->metadata, "title", nullptr, 0), nullptr);
  EXPECT_STREQ(strdict_get(s->metadata, "title", nullptr, 0)->value, "A title");
  EXPECT_STREQ(strdict_get(s->metadata, "artist", nullptr, 0)->value, "Somebody");
  // The message is logged at debug level, so the capture above has to be opened at LOG_TRACE to
  // see it.
  EXPECT_TRUE(log.has("demuxer does not support additional id3 data, skipping\n", LOG_DEBUG));
  EXPECT_EQ(s->stream_count, 2u);
  fmt_close_input(&s);
}

// The WAVE demuxer takes the ID3v2 extra data: the attached picture
// becomes a stream whose picture is the first packet.
TEST(OpenInput, Id3v2PictureInFrontOfWave) {
  if (!fmt_find_demuxer("wav")) GTEST_SKIP() << "no wav demuxer in this build";
  std::vector<uint8_t> apic = {'A', 'P', 'I', 'C'};
  std::vector<uint8_t> body = {0};  // encoding
  for (char c : std::string("image/png")) body.push_back(static_cast<uint8_t>(c));
  body.push_back(0);
  body.push_back(3);  // front cover
  for (char c : std::string("cover")) body.push_back(static_cast<uint8_t>(c));
  body.push_back(0);
  // Twelve recognisable bytes, 0x80 to 0x8B, stand as the picture; the packet check at the end
  // looks for the first of them.
  for (int i = 0; i < 12; i++) body.push_back(static_cast<uint8_t>(0x80 + i));
  // The body is 30 bytes: encoding 1, MIME type 9 and terminator 1, picture type 1, description 5
  // and terminator 1, picture 12.
  auto sz = syncsafe(static_cast<uint32_t>(body.size()));
  apic.insert(apic.end(), sz.begin(), sz.end());
  apic.push_back(0);
  apic.push_back(0);
  apic.insert(apic.end(), body.begin(), body.end());
  std::vector<uint8_t> file = id3_tag({text_frame("TIT2", "Tagged wave"), apic});
  // Appends the low n bytes of v to file, lowest first, as RIFF wants them: le(8000, 4) writes 40
  // 1F 00 00.
  auto le = [&file](uint32_t v, int n) {
    for (int i = 0; i < n; i++) file.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  const uint32_t data_size = 800;
  for (char c : std::string("RIFF")) file.push_back(static_cast<uint8_t>(c));
  // The RIFF size counts everything after its own 8 bytes: 4 for "WAVE", 24 for the fmt chunk, 8
  // for the data chunk header and 800 samples bytes, so 836.
  le(36 + data_size, 4);
  for (char c : std::string("WAVEfmt ")) file.push_back(static_cast<uint8_t>(c));
  le(16, 4);
  le(1, 2);      // PCM
  le(1, 2);      // mono
  le(8000, 4);   // rate
  // The rate times the block align: 8000 * 2. The fields of the fmt chunk have to agree with each
  // other.
  le(16000, 4);  // bytes per second
  le(2, 2);      // block align
  le(16, 2);     // bits
  for (char c : std::string("data")) file.push_back(static_cast<uint8_t>(c));
  le(data_size, 4);
  file.insert(file.end(), data_size, 0);
  iokit::TempDir dir;
  const std::string path = dir.write_file("tagged.wav", file);
  AVFormatContext *s = nullptr;
  // No demuxer is named, so the probing has to look past the ID3v2 tag to recognise the WAVE
  // header.
  ASSERT_EQ(fmt_open_input(&s, path.c_str(), nullptr, nullptr), 0);
  EXPECT_STREQ(s->demuxer->name, "wav");
  ASSERT_EQ(s->stream_count, 2u);
  // The audio is stream 0; the picture stream comes after it.
  const AVStream *pic = s->streams[1];
  EXPECT_TRUE(pic->disposition & DISPOSITION_ATTACHED_PIC);
  // The picture bytes carry no PNG signature, so the codec can only come from the MIME type in the
  // frame.
  EXPECT_EQ(pic->params->codec_id, CODEC_ID_PNG);
  // The description of the picture frame becomes the stream's title, and its type byte 3 becomes
  // the comment checked next. The file's own title stays separate.
  EXPECT_STREQ(strdict_get(pic->metadata, "title", nullptr, 0)->value, "cover");
  EXPECT_STREQ(strdict_get(pic->metadata, "comment", nullptr, 0)->value, "Cover (front)");
  EXPECT_STREQ(strdict_get(s->metadata, "title", nullptr, 0)->value, "Tagged wave");
  AVPacket *pkt = packet_alloc();
  ASSERT_EQ(fmt_read_frame(s, pkt), 0);
  // The picture is delivered first although its stream number is higher than the audio's.
  EXPECT_EQ(pkt->stream_index, 1);
  EXPECT_EQ(pkt->size, 12);
  EXPECT_EQ(pkt->data[0], 0x80);
  packet_free(&pkt);
  fmt_close_input(&s);
}

TEST(OpenInput, HostileId3SizesDoNotAllocate) {
  iokit::TempDir dir;
  // A tag that claims 200 MB, and a frame that claims more than the tag.
  std::vector<uint8_t> file = {'I', 'D', '3', 4, 0, 0};
  // 200 << 20 is 100 << 21, so the size bytes are 100, 0, 0, 0.
  auto sz = syncsafe(200u << 20);
  file.insert(file.end(), sz.begin(), sz.end());
  // Four bytes of 0x7F are the largest size the format can state, 268435455, which is more than
  // the tag's own 209715200. The file itself is only 22 bytes long.
  std::vector<uint8_t> frame = {'T', 'I', 'T', '2', 0x7F, 0x7F, 0x7F, 0x7F, 0, 0, 3, 'x'};
  file.insert(file.end(), frame.begin(), frame.end());
  const std::string path = dir.write_file("hostile.vxrec", file);
  AVFormatContext *s = nullptr;
  EXPECT_LT(fmt_open_input(&s, path.c_str(), &scripted::record_demuxer, nullptr), 0);
  EXPECT_EQ(s, nullptr);
}

TEST(OpenInput, AttachedPicturesComeFirst) {
  scripted::Script script;
  StreamSpec pic;
  pic.kind = MEDIA_KIND_VIDEO;
  pic.codec_id = CODEC_ID_PNG;
  pic.disposition = DISPOSITION_ATTACHED_PIC;
  pic.attached_pic = {1, 2, 3, 4, 5};
  // A copy of the picture stream without data, to reach the warning about an invalid size.
  StreamSpec empty_pic = pic;
  empty_pic.attached_pic.clear();
  StreamSpec a;
  a.kind = MEDIA_KIND_AUDIO;
  a.codec_id = CODEC_ID_PCM_S16LE;
  a.sample_rate = 8000;
  a.channels = 1;
  a.time_base = {1, 8000};
  // The order fixes the stream numbers checked below: audio 0, picture 1, empty picture 2.
  script.streams = {a, pic, empty_pic};
  scripted::PacketSpec p;
  p.stream = 0;
  p.pts = p.dts = 0;
  script.packets = {p};
  scripted::set_script(&script);
  LogCapture log{LOG_TRACE};
  AVFormatContext *s = nullptr;
  ASSERT_EQ(fmt_open_input(&s, "x", &scripted::script_demuxer, nullptr), 0);
  EXPECT_TRUE(log.has("Attached picture on stream 2 has invalid size, ignoring\n", LOG_WARNING));
  std::vector<scripted::ReadPacket> out;
  EXPECT_EQ(scripted::read_all(s, &out), AVERR_EOF);
  // Three streams but two packets: the picture of stream 1, then the scripted audio packet. The
  // empty picture yields none, and its stream doesn't make the open fail.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].stream, 1);
  EXPECT_EQ(out[0].size, 5);
  EXPECT_EQ(out[1].stream, 0);
  // A seek queues it again.
  fmt_close_input(&s);
  scripted::set_script(nullptr);
}

TEST(OpenInput, MetadataUpdatesFromThePrivateOption) {
  // A demuxer whose private "metadata" dictionary fills during reading.
  struct Priv {
    const AVClass *cls;
    AVStrDict *metadata;
  };
  // The entry gives the dictionary's offset inside Priv, which is how generic code can find it
  // without knowing the type. The entry with a null name ends the table.
  static const AVOption opts[] = {
      {"metadata", "updated metadata", static_cast<int32_t>(offsetof(Priv, metadata)), OPT_DICTIONARY,
       {.str = nullptr}, 0, 0, OPTF_DECODING, nullptr},
      {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
  };
  static const AVClass cls = {
      .name = "vxmeta",
      .item_name_fn = default_item_name,
      .options = opts,
      .version = 1,
      .category = CAT_DEMUXER,
  };
  // Starts from the scripted demuxer and replaces its name, private data and packet reader. The
  // object is static because the open context points to it. The reader lambda captures nothing, so
  // it converts to a plain function pointer.
  static const AVDemuxer dm = [] {
    AVDemuxer d = scripted::script_demuxer;
    d.name = "vxmeta";
    d.priv_class = &cls;
    d.priv_size = sizeof(Priv);
    d.op_read_packet = [](AVFormatContext *s, AVPacket *pkt) -> int {
      auto *p = static_cast<Priv *>(s->priv);
      // The entry goes into the private dictionary on each read, never directly into s->metadata,
      // so finding it there proves that fmt_read_frame passed it on.
      if (strdict_set(&p->metadata, "StreamTitle", "now playing", 0) < 0) return AVERR_NOMEM;
      if (packet_new(pkt, 4) < 0) return AVERR_NOMEM;
      pkt->stream_index = 0;
      return 0;
    };
    return d;
  }();
  scripted::Script script;
  StreamSpec a;
  a.kind = MEDIA_KIND_DATA;
  script.streams = {a};
  scripted::set_script(&script);
  AVFormatContext *s = nullptr;
  ASSERT_EQ(fmt_open_input(&s, "x", &dm, nullptr), 0);
  AVPacket *pkt = packet_alloc();
  ASSERT_EQ(fmt_read_frame(s, pkt), 0);
  EXPECT_TRUE(s->event_flags & FMT_EVENT_METADATA_UPDATED);
  ASSERT_NE(strdict_get(s->metadata, "StreamTitle", nullptr, 0), nullptr);
  // The entries were moved, not copied: the private dictionary is empty again after the read, so
  // an update isn't reported twice.
  EXPECT_EQ(static_cast<Priv *>(s->priv)->metadata, nullptr);
  packet_free(&pkt);
  fmt_close_input(&s);
  scripted::set_script(nullptr);
}

}  // namespace
