// WAV, RF64 and Wave64: our own round trips, files written by independent
// tools (sox, sndfile-convert), files we write checked by those tools, and
// hostile headers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "format/demux.h"
#include "format/io/ioctx.h"
#include "format/mux.h"
#include "format/riff.h"
#include "format/wav.h"
#include "support/io_test_kit.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Relies on the shell's own lookup: "command -v" exits with 0 when the name resolves. Output is
// discarded, so the result is just the exit status, and a shell that cannot be started counts as a
// missing tool.
bool have_tool(const char *name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Gives back what the command wrote to standard output. The exit status from pclose is dropped, so
// callers judge success by the text or by the file the command left behind. Callers append 2>&1 to
// see error messages too. An empty string can mean a silent command or a failed popen.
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

// When mask is set, mux_to builds the layout from it and never looks at channels, but the tests
// still size their data and expectations by channels. The two must agree: 0x3F has six bits set,
// so it goes with channels = 6.
struct Format {
  AVCodecID codec;
  int channels;
  int sample_rate;
  uint64_t mask;  // 0: default order
};

// Muxes data through the "wav" (or other) muxer into io.
int mux_to(AVIOContext *io, const char *muxer, const Format &f, const Bytes &data, AVStrDict **opts,
           int packet_bytes = 4096, AVStrDict *metadata = nullptr) {
  // The io context stays the caller's: it is lent to s here and taken back before s is freed. The
  // return value is the first error met, or the result of the trailer when nothing failed before
  // it.
  AVFormatContext *s = nullptr;
  int ret = fmt_alloc_output_context(&s, nullptr, muxer, nullptr);
  if (ret < 0) return ret;
  s->io = io;
  s->flags |= FMT_FLAG_BITEXACT;
  if (metadata) (void)strdict_copy(&s->metadata, metadata, 0);
  AVStream *st = fmt_new_stream(s);
  st->params->kind = MEDIA_KIND_AUDIO;
  st->params->codec_id = f.codec;
  st->params->sample_rate = f.sample_rate;
  if (f.mask)
    (void)speaker_layout_from_mask(&st->params->ch_layout, f.mask);
  else
    speaker_layout_default(&st->params->ch_layout, f.channels);
  ret = fmt_write_header(s, opts);
  // After a failed header neither packets nor a trailer are written; control drops straight to the
  // clean-up below.
  if (ret >= 0) {
    // Nothing in this function sets block_align, so it is read after fmt_write_header, when the
    // muxer has had the chance to fill it in. If it is still 0, one byte counts as a frame.
    const int frame = st->params->block_align > 0 ? st->params->block_align : 1;
    // Rounds down so that no packet splits a frame: for 6 channels of 16 bits a frame is 12 bytes,
    // and 4096 becomes 4092. packet_bytes must be at least one frame on entry, because it is also
    // the step of the loop below and must not become 0.
    packet_bytes -= packet_bytes % frame;
    int64_t pts = 0;
    for (size_t off = 0; off < data.size() && ret >= 0; off += static_cast<size_t>(packet_bytes)) {
      AVPacket *pkt = packet_alloc();
      // The last packet takes what is left. 96044 bytes at 4096 per packet give 23 full packets
      // and one of 1836 bytes.
      const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(packet_bytes), data.size() - off));
      (void)packet_new(pkt, n);
      std::memcpy(pkt->data, data.data() + off, static_cast<size_t>(n));
      pkt->stream_index = 0;
      pkt->pts = pkt->dts = pts;
      // Timestamps count frames, not bytes: 4096 bytes of 16-bit stereo last 1024, so the next
      // packet starts 1024 later.
      pkt->duration = n / frame;
      pts += n / frame;
      ret = fmt_interleaved_write_frame(s, pkt);
      packet_free(&pkt);
    }
    // The trailer runs even when a packet failed, but its result replaces ret only if there was no
    // earlier error.
    int r = fmt_write_trailer(s);
    if (ret >= 0) ret = r;
  }
  mux_release_state(s);
  // Detached first, since the caller goes on using io after this function: mux_file closes it and
  // the sink tests flush it.
  s->io = nullptr;
  fmt_free_context(&s);
  return ret;
}

int mux_file(const std::string &path, const char *muxer, const Format &f, const Bytes &data,
             AVStrDict **opts = nullptr, AVStrDict *metadata = nullptr) {
  AVIOContext *io = nullptr;
  int ret = ioctx_open(&io, path.c_str(), IO_WRITE);
  if (ret < 0) return ret;
  ret = mux_to(io, muxer, f, data, opts, 4096, metadata);
  // Closed on success and on failure alike. An error on closing counts only when muxing itself
  // went well, so the root cause is not hidden.
  int r = ioctx_closep(&io);
  return ret < 0 ? ret : r;
}

// What demux_file saw. If opening fails, only ret is set and the other fields keep their defaults.
// metadata is an owned raw pointer freed by the destructor, so a Demuxed must not be copied: both
// copies would free the same dictionary. The tests therefore pass it by pointer.
struct Demuxed {
  int ret = 0;
  AVCodecID codec = CODEC_ID_NONE;
  int channels = 0;
  int sample_rate = 0;
  int block_align = 0;
  // Stays 0 when the layout is not given as a bit mask, so 0 does not mean that there are no
  // channels.
  uint64_t mask = 0;
  int64_t duration = 0;
  std::string format;
  Bytes data;
  // One entry per packet in reading order. The sum equals data.size(), and a test can check how
  // the demuxer cut the audio.
  std::vector<int> sizes;
  AVStrDict *metadata = nullptr;
  int chapters = 0;
  ~Demuxed() { strdict_free(&metadata); }
};

// Opens the url, copies the parameters of stream 0, then reads to the end. Packets of every stream
// go into data in the order they arrive, so this suits files with a single stream.
void demux_file(const std::string &url, Demuxed *d, AVStrDict *opts_in = nullptr) {
  AVFormatContext *s = nullptr;
  AVStrDict *opts = nullptr;
  // fmt_open_input is handed a pointer to the dictionary and may change it. Working on a copy
  // leaves the caller's options as they were, and the caller still frees its own.
  if (opts_in) (void)strdict_copy(&opts, opts_in, 0);
  d->ret = fmt_open_input(&s, url.c_str(), nullptr, &opts);
  strdict_free(&opts);
  if (d->ret < 0) return;
  AVCodecParams *par = s->streams[0]->params;
  d->codec = par->codec_id;
  d->channels = par->ch_layout.count;
  d->sample_rate = par->sample_rate;
  d->block_align = par->block_align;
  d->mask = par->ch_layout.order == AV_CHANNEL_ORDER_BITMASK ? par->ch_layout.u.mask : 0;
  d->duration = s->streams[0]->duration;
  // Copied into a string because s is closed before the caller looks at it.
  d->format = s->demuxer->name;
  d->chapters = static_cast<int>(s->chapter_count);
  (void)strdict_copy(&d->metadata, s->metadata, 0);
  AVPacket *pkt = packet_alloc();
  int ret;
  while ((ret = fmt_read_frame(s, pkt)) >= 0) {
    d->data.insert(d->data.end(), pkt->data, pkt->data + pkt->size);
    d->sizes.push_back(pkt->size);
    packet_unref(pkt);
  }
  // Running into the end of the file is the normal way out of the loop and leaves ret as opening
  // set it. Any other code is a read error and replaces it, so ret == 0 means the whole file was
  // read.
  if (ret != AVERR_EOF) d->ret = ret;
  packet_free(&pkt);
  fmt_close_input(&s);
}

// Matches a part of a line, so callers can pass just the stable piece of a message. The LogCapture
// has to exist before the call whose messages are wanted.
bool has_log(const LogCapture &logs, const std::string &text) {
  for (const auto &l : logs.lines())
    if (l.text.find(text) != std::string::npos) return true;
  return false;
}

// A linear congruential generator on wrapping 32-bit arithmetic: the same n and seed give the same
// bytes on every run, which lets tests compare whole buffers. Another seed gives other content,
// used where several frames must be told apart.
Bytes pattern_bytes(size_t n, uint32_t seed = 1) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto &v : b) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the low bits of such a generator repeat after very short
    // cycles; the lowest one merely alternates.
    v = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

// Test samples; float codecs get finite values in [-1, 1] so that tools
// that normalise NaNs still give back the same bytes.
Bytes sample_bytes(AVCodecID codec, size_t n) {
  Bytes b = pattern_bytes(n);
  if (codec == CODEC_ID_PCM_F32LE) {
    // i is a byte offset that moves by 4, so the values start at -0.999 for i = 0, then -0.995 for
    // i = 4. i % 1999 lies in 0 to 1998, which keeps the result within -0.999 to 0.999. Bytes of
    // an incomplete last sample keep the pattern.
    for (size_t i = 0; i + 4 <= n; i += 4) {
      const float v = static_cast<float>(static_cast<int>(i % 1999) - 999) / 1000.0f;
      std::memcpy(b.data() + i, &v, 4);
    }
  } else if (codec == CODEC_ID_PCM_F64LE) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
      const double v = static_cast<double>(static_cast<int>(i % 1999) - 999) / 1000.0;
      std::memcpy(b.data() + i, &v, 8);
    }
  }
  return b;
}

// Little-endian read that does not depend on the host's byte order. Indexing is unchecked: at + 3
// must lie inside b, so tests first make sure that the file is long enough or that the chunk was
// found.
uint32_t rd32(const Bytes &b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t rd16(const Bytes &b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// ---- Round trips and our own layout -------------------------------------------------

struct RoundTripCase {
  // The muxer name doubles as the file extension. A null rf64 leaves the option unset, which
  // differs from "auto": setting it reserves room before "fmt ".
  Format f;
  const char *muxer;
  const char *rf64;
  uint16_t expect_tag;  // format tag written in "fmt "
};

class WavRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Writes known bytes, reads them back through our demuxer, then checks the raw header at fixed
// offsets. The layout checks run for "wav"; for "w64" the round trip alone is checked, so
// expect_tag has no effect there.
TEST_P(WavRoundTrip, BitExactAndStructure) {
  const RoundTripCase &c = GetParam();
  iokit::TempDir dir;
  const std::string path = dir.path(std::string("rt.") + c.muxer);
  // Bits become whole bytes, with 1 as the floor so that the data size never becomes 0.
  const int bytes = std::max(1, codec_bits_per_sample(c.f.codec) / 8);
  // 24011 is odd, so the mono 8-bit cases yield an odd data chunk, and the sizes are no multiple
  // of the 4096-byte packets, so a short last packet is covered as well.
  const Bytes data = sample_bytes(c.f.codec, static_cast<size_t>(24011 * c.f.channels * bytes));
  AVStrDict *opts = nullptr;
  if (c.rf64) (void)strdict_set(&opts, "rf64", c.rf64, 0);
  ASSERT_GE(mux_file(path, c.muxer, c.f, data, &opts), 0);
  strdict_free(&opts);
  const Bytes file = iokit::TempDir::read_file(path);
  Demuxed d;
  demux_file(path, &d);
  ASSERT_EQ(d.ret, 0);
  EXPECT_EQ(d.codec, c.f.codec);
  EXPECT_EQ(d.channels, c.f.channels);
  EXPECT_EQ(d.sample_rate, c.f.sample_rate);
  EXPECT_TRUE(d.data == data) << d.data.size() << " vs " << data.size();
  if (std::string(c.muxer) == "wav") {
    const bool rf64 = c.rf64 && std::string(c.rf64) == "always";
    EXPECT_EQ(std::memcmp(file.data(), rf64 ? "RF64" : "RIFF", 4), 0);
    size_t fmt = 12;
    // The RIFF header takes 12 bytes. With the rf64 option, "auto" or "always", a 36-byte chunk (8
    // of header, 28 of payload) comes before "fmt ", which moves it from 12 to 48.
    if (c.rf64) fmt += 36;
    EXPECT_EQ(std::memcmp(file.data() + fmt, "fmt ", 4), 0);
    EXPECT_EQ(rd16(file, fmt + 8), c.expect_tag);
    // Offsets count from the chunk id, whose 8-byte header precedes the payload. The extension
    // size is at payload offset 16, so at fmt + 24, and is 22: the 18 bytes up to and including it
    // plus 22 make the chunk size of 40. The sub-format GUID is at payload offset 24, so at fmt +
    // 32, and its first two bytes carry the plain format tag: 1 for PCM, 3 for float.
    if (c.expect_tag == 0xFFFE) {
      EXPECT_EQ(rd32(file, fmt + 4), 40u);
      EXPECT_EQ(rd16(file, fmt + 24), 22);
      const uint8_t pcm_guid[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
      const uint8_t float_guid[16] = {3, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
      const bool is_float = c.f.codec == CODEC_ID_PCM_F32LE;
      EXPECT_EQ(std::memcmp(file.data() + fmt + 32, is_float ? float_guid : pcm_guid, 16), 0);
    }
    // The RIFF size leaves out its own 8-byte header. An RF64 file holds 0xFFFFFFFF here, and the
    // real size is in "ds64".
    EXPECT_EQ(rd32(file, 4), rf64 ? 0xFFFFFFFFu : static_cast<uint32_t>(file.size() - 8));
    // With "auto" and a small file the reserved chunk stays a "JUNK" placeholder that readers
    // skip. Had the file grown past 4 GiB, the same 36 bytes would hold "ds64", as
    // Rf64AutoSwitchesAt4GiB checks.
    if (c.rf64 && !rf64) {
      EXPECT_EQ(std::memcmp(file.data() + 12, "JUNK", 4), 0);
    }
  }
}

// The tag column fixes when the extensible header is expected. 16-bit stereo at 44.1 kHz, 8-bit
// and A-law keep the plain tag. 24 and 32 bits, float, six channels, or just a rate of 96000 with
// 16-bit stereo lead to 0xFFFE.
INSTANTIATE_TEST_SUITE_P(
    Formats, WavRoundTrip,
    ::testing::Values(RoundTripCase{{CODEC_ID_PCM_S16LE, 2, 44100, 0}, "wav", nullptr, 0x0001},
                      RoundTripCase{{CODEC_ID_PCM_U8, 1, 8000, 0}, "wav", nullptr, 0x0001},
                      RoundTripCase{{CODEC_ID_PCM_S24LE, 2, 48000, 0}, "wav", nullptr, 0xFFFE},
                      RoundTripCase{{CODEC_ID_PCM_S32LE, 1, 48000, 0}, "wav", nullptr, 0xFFFE},
                      RoundTripCase{{CODEC_ID_PCM_F32LE, 2, 48000, 0}, "wav", nullptr, 0xFFFE},
                      RoundTripCase{{CODEC_ID_PCM_S16LE, 6, 48000, 0x3F}, "wav", nullptr, 0xFFFE},
                      RoundTripCase{{CODEC_ID_PCM_S16LE, 2, 96000, 0}, "wav", nullptr, 0xFFFE},
                      RoundTripCase{{CODEC_ID_PCM_S16LE, 2, 44100, 0}, "wav", "auto", 0x0001},
                      RoundTripCase{{CODEC_ID_PCM_S16LE, 2, 44100, 0}, "wav", "always", 0x0001},
                      RoundTripCase{{CODEC_ID_PCM_ALAW, 1, 8000, 0}, "wav", nullptr, 0x0006},
                      RoundTripCase{{CODEC_ID_PCM_S16LE, 2, 44100, 0}, "w64", nullptr, 0x0001},
                      RoundTripCase{{CODEC_ID_PCM_S24LE, 6, 48000, 0x3F}, "w64", nullptr, 0xFFFE}));

// ---- Independent tools read what we write -------------------------------------------------

struct ToolCase {
  // bits must match the codec, since the test takes the frame size from it: 2 channels of 24 bits
  // make 6 bytes. A wrong value would break the expected count of 12345 samples.
  Format f;
  const char *muxer;
  const char *rf64;
  const char *sox_encoding;  // as soxi -e prints it
  int bits;
};

class WavToolsAccept : public ::testing::TestWithParam<ToolCase> {};

TEST_P(WavToolsAccept, SoxSndfileAndGstreamerAgree) {
  if (!have_tool("sox") || !have_tool("sndfile-info")) GTEST_SKIP() << "sox or sndfile-programs missing";
  const ToolCase &c = GetParam();
  iokit::TempDir dir;
  const std::string path = dir.path(std::string("out.") + c.muxer);
  // A count of frames fixed at 12345 gives one number to look for in the output of both tools,
  // whatever the format. Being odd, it also makes the mono 8-bit data chunk odd.
  const size_t frame = static_cast<size_t>(c.f.channels * c.bits / 8);
  const Bytes data = sample_bytes(c.f.codec, frame * 12345);
  AVStrDict *opts = nullptr;
  if (c.rf64) (void)strdict_set(&opts, "rf64", c.rf64, 0);
  ASSERT_GE(mux_file(path, c.muxer, c.f, data, &opts), 0);
  strdict_free(&opts);

  // The searches below depend on the exact column spacing of soxi's output. info is printed on
  // failure, which also shows a changed layout or an error from the shell.
  const std::string info = run("soxi '" + path + "' 2>&1");
  EXPECT_NE(info.find("Channels       : " + std::to_string(c.f.channels)), std::string::npos) << info;
  EXPECT_NE(info.find("Sample Rate    : " + std::to_string(c.f.sample_rate)), std::string::npos) << info;
  EXPECT_NE(info.find("12345 samples"), std::string::npos) << info;
  EXPECT_NE(info.find(c.sox_encoding), std::string::npos) << info;

  // sox converts to raw with the same encoding: every sample byte must match
  // (not for float, which sox passes through 32-bit integers).
  if (c.f.codec != CODEC_ID_PCM_F32LE && c.f.codec != CODEC_ID_PCM_F64LE) {
    const std::string raw = dir.path("out.raw");
    // sox gets no encoding options for the raw file, so it keeps those of the input and the bytes
    // can be compared one to one.
    run("sox '" + path + "' -t raw '" + raw + "' 2>&1");
    const Bytes back = iokit::TempDir::read_file(raw);
    EXPECT_TRUE(back == data) << "sox read " << back.size() << " bytes";
  }

  const std::string sf = run("sndfile-info '" + path + "' 2>&1");
  EXPECT_NE(sf.find("Frames      : 12345"), std::string::npos) << sf;
  // Without its first letter the word matches both "Error" and "error".
  EXPECT_EQ(sf.find("rror"), std::string::npos) << sf;

  // wavparse drops everything when an odd data chunk is followed by its pad
  // byte (which RIFF requires), so it only checks even data sizes.
  if (have_tool("gst-launch-1.0") && std::string(c.muxer) == "wav" && !c.rf64 && data.size() % 2 == 0) {
    const std::string gst_out = dir.path("gst.raw");
    // run drops the exit status, so the shell prints it as text after the pipeline, and the check
    // looks for "rc=0" in the output.
    const std::string out = run("gst-launch-1.0 -q filesrc location='" + path + "' ! wavparse ! filesink location='" +
                                gst_out + "' 2>&1; echo rc=$?");
    EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
    EXPECT_TRUE(iokit::TempDir::read_file(gst_out) == data);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, WavToolsAccept,
    ::testing::Values(ToolCase{{CODEC_ID_PCM_S16LE, 2, 44100, 0}, "wav", nullptr, "Signed Integer PCM", 16},
                      ToolCase{{CODEC_ID_PCM_U8, 1, 8000, 0}, "wav", nullptr, "Unsigned Integer PCM", 8},
                      ToolCase{{CODEC_ID_PCM_S24LE, 2, 48000, 0}, "wav", nullptr, "Signed Integer PCM", 24},
                      ToolCase{{CODEC_ID_PCM_F32LE, 2, 48000, 0}, "wav", nullptr, "Floating Point PCM", 32},
                      ToolCase{{CODEC_ID_PCM_S16LE, 6, 48000, 0x3F}, "wav", nullptr, "Signed Integer PCM", 16},
                      ToolCase{{CODEC_ID_PCM_S16LE, 2, 44100, 0}, "wav", "always", "Signed Integer PCM", 16},
                      ToolCase{{CODEC_ID_PCM_S16LE, 2, 44100, 0}, "w64", nullptr, "Signed Integer PCM", 16},
                      // Wave64 readers know float only as format tag 3.
                      ToolCase{{CODEC_ID_PCM_F32LE, 2, 96000, 0}, "w64", nullptr, "32-bit Floating Point PCM", 32},
                      ToolCase{{CODEC_ID_PCM_F64LE, 1, 48000, 0}, "w64", nullptr, "64-bit Floating Point PCM", 64}));

// ---- We read what independent tools write ---------------------------------------------------

struct ReadCase {
  // Pasted unquoted into the sox command in front of the output path, so it can hold several
  // options, including -t or -B.
  const char *tool_args;  // sox output options (or "sndfile:<format>")
  const char *ext;
  AVCodecID codec;
  int channels;
  int bytes_per_sample;
};

class WavReadsTools : public ::testing::TestWithParam<ReadCase> {};

// sox makes the file and then decodes that same file to raw for the expected bytes. Comparing
// against its own reading of the file, not against the generated sine, keeps dither and rounding
// during synthesis out of the comparison.
TEST_P(WavReadsTools, ParametersAndEverySampleByte) {
  if (!have_tool("sox")) GTEST_SKIP() << "sox missing";
  const ReadCase &c = GetParam();
  iokit::TempDir dir;
  const std::string path = dir.path(std::string("in.") + c.ext);
  const std::string src =
      "sox -n -r 48000 -c " + std::to_string(c.channels) + " " + c.tool_args + " '" + path + "' synth 0.5 sine 440 2>&1";
  run(src);
  const std::string raw = dir.path("in.raw");
  // Packets carry the file's byte order.
  const bool big_endian = c.codec == CODEC_ID_PCM_S16BE || c.codec == CODEC_ID_PCM_S24BE || c.codec == CODEC_ID_PCM_S32BE;
  // The byte order is spelled out for both cases, so the expected bytes do not depend on the host.
  // For 8-bit samples the choice changes nothing.
  run("sox '" + path + "' -t raw " + (big_endian ? "-B '" : "-L '") + raw + "' 2>&1");
  const Bytes expected = iokit::TempDir::read_file(raw);
  // Stops here if sox failed to write or read the file; going on would compare against nothing.
  ASSERT_FALSE(expected.empty());
  Demuxed d;
  demux_file(path, &d);
  ASSERT_EQ(d.ret, 0);
  EXPECT_EQ(d.codec, c.codec);
  EXPECT_EQ(d.channels, c.channels);
  EXPECT_EQ(d.sample_rate, 48000);
  // Half a second at 48000 Hz is 24000, so the duration counts samples per channel and does not
  // change with the number of channels or their width.
  EXPECT_EQ(d.duration, 24000);
  EXPECT_TRUE(d.data == expected) << d.data.size() << " vs " << expected.size();
}

INSTANTIATE_TEST_SUITE_P(
    Sox, WavReadsTools,
    ::testing::Values(ReadCase{"-b 16 -e signed-integer", "wav", CODEC_ID_PCM_S16LE, 2, 2},
                      ReadCase{"-b 24 -e signed-integer", "wav", CODEC_ID_PCM_S24LE, 2, 3},
                      ReadCase{"-b 32 -e signed-integer", "wav", CODEC_ID_PCM_S32LE, 2, 4},
                      ReadCase{"-b 32 -e floating-point", "wav", CODEC_ID_PCM_F32LE, 2, 4},
                      ReadCase{"-b 8 -e unsigned-integer", "wav", CODEC_ID_PCM_U8, 1, 1},
                      ReadCase{"-b 16 -e signed-integer", "wav", CODEC_ID_PCM_S16LE, 6, 2},
                      ReadCase{"-b 16 -e signed-integer -t w64", "w64", CODEC_ID_PCM_S16LE, 2, 2},
                      // RIFX
                      ReadCase{"-B -b 16 -e signed-integer", "wav", CODEC_ID_PCM_S16BE, 2, 2},
                      ReadCase{"-B -b 8 -e unsigned-integer", "wav", CODEC_ID_PCM_U8, 1, 1}));

// The raw bytes come from the source file, not from the converted ones: sndfile-convert changes
// the container but must leave the 16-bit samples as they are, so one expectation serves both
// outputs.
TEST(WavReadsTools, SndfileRf64AndExtensible) {
  if (!have_tool("sox") || !have_tool("sndfile-convert")) GTEST_SKIP() << "sox or sndfile-convert missing";
  iokit::TempDir dir;
  const std::string src = dir.path("src.wav");
  run("sox -n -r 44100 -c 2 -b 16 '" + src + "' synth 0.25 sine 1000 2>&1");
  const std::string raw = dir.path("src.raw");
  run("sox '" + src + "' -t raw '" + raw + "' 2>&1");
  const Bytes expected = iokit::TempDir::read_file(raw);
  for (const char *ext : {"rf64", "w64"}) {
    const std::string out = dir.path(std::string("conv.") + ext);
    run("sndfile-convert '" + src + "' '" + out + "' 2>&1");
    Demuxed d;
    demux_file(out, &d);
    ASSERT_EQ(d.ret, 0) << ext;
    // RF64 is read by the same demuxer as plain WAV and reports its name; Wave64 has a demuxer of
    // its own.
    EXPECT_EQ(d.format, std::string(ext) == "rf64" ? "wav" : "w64");
    EXPECT_EQ(d.channels, 2);
    EXPECT_TRUE(d.data == expected) << ext;
  }
}

// sox writes 24 and 32 bits as RIFX EXTENSIBLE, which is refused;
// libsndfile writes them with the plain header.
TEST(WavReadsTools, SndfileRifxIsBigEndian) {
  // A missing tool fails this test, where the sox tests above skip.
  ASSERT_TRUE(have_tool("sox") && have_tool("sndfile-convert")) << "sox or sndfile-programs missing";
  iokit::TempDir dir;
  const std::string src = dir.path("src.wav");
  // The channels carry different tones, so swapped channels change the bytes and cannot pass
  // unnoticed.
  run("sox -n -r 48000 -c 2 -b 24 '" + src + "' synth 0.1 sine 440 sine 660 2>&1");
  const std::pair<const char *, AVCodecID> cases[] = {{"-pcm16", CODEC_ID_PCM_S16BE},
                                                      {"-pcm24", CODEC_ID_PCM_S24BE},
                                                      {"-pcm32", CODEC_ID_PCM_S32BE}};
  for (const auto &[depth, codec] : cases) {
    SCOPED_TRACE(depth);
    const std::string rifx = dir.path("rifx.wav"), raw = dir.path("rifx.raw");
    // The big-endian option makes sndfile-convert write "RIFX". The container and the samples are
    // then both big-endian, which is why sox is asked for -B below.
    run(std::string("sndfile-convert -endian=big ") + depth + " '" + src + "' '" + rifx + "' 2>&1");
    run("sox '" + rifx + "' -t raw -B '" + raw + "' 2>&1");
    const Bytes expected = iokit::TempDir::read_file(raw);
    ASSERT_FALSE(expected.empty());
    Demuxed d;
    demux_file(rifx, &d);
    ASSERT_EQ(d.ret, 0);
    EXPECT_EQ(d.codec, codec);
    EXPECT_TRUE(d.data == expected);
  }
}

// libsndfile pads an odd data chunk and writes its LIST/INFO after it:
// the chunk walk must step over the pad byte to find the metadata.
TEST(WavReadsTools, SndfileMetadataAfterOddDataChunk) {
  ASSERT_TRUE(have_tool("sox") && have_tool("sndfile-metadata-set")) << "sox or sndfile-programs missing";
  iokit::TempDir dir;
  // Mono 8-bit, so 801 samples are 801 bytes: an odd chunk that needs a pad byte.
  Bytes samples(801);
  // 37 is odd, so the values run through all 256 bytes before they repeat, and a lost or added
  // byte shifts the pattern and shows up in the comparison.
  for (size_t i = 0; i < samples.size(); i++) samples[i] = static_cast<uint8_t>(i * 37);
  const std::string raw = dir.write_file("u8.raw", samples);
  const std::string plain = dir.path("u8.wav"), tagged = dir.path("tagged.wav");
  run("sox -r 8000 -c 1 -b 8 -e unsigned-integer -t raw '" + raw + "' '" + plain + "' 2>&1");
  run("sndfile-metadata-set --str-title 'Odd Title' --str-artist Someone '" + plain + "' '" + tagged + "' 2>&1");
  Demuxed d;
  demux_file(tagged, &d);
  ASSERT_EQ(d.ret, 0);
  EXPECT_EQ(d.codec, CODEC_ID_PCM_U8);
  EXPECT_TRUE(d.data == samples) << d.data.size();
  const AVStrDictEntry *title = strdict_get(d.metadata, "title", nullptr, 0);
  const AVStrDictEntry *artist = strdict_get(d.metadata, "artist", nullptr, 0);
  // Guards the value reads below, since strdict_get gives null for a missing key.
  ASSERT_TRUE(title && artist);
  EXPECT_STREQ(title->value, "Odd Title");
  EXPECT_STREQ(artist->value, "Someone");
}

// ---- Non-seekable output, RF64 at 4 GiB, options ------------------------------------------------

TEST(WavMuxer, NonSeekableOutputKeepsMaximumSizes) {
  iokit::RecordingSink sink;
  // Must be set before open_writer, so that the muxer sees a sink it cannot go back in.
  sink.seekable = false;
  AVIOContext *io = sink.open_writer();
  const Bytes data = pattern_bytes(44100 * 4);
  ASSERT_GE(mux_to(io, "wav", {CODEC_ID_PCM_S16LE, 2, 44100, 0}, data, nullptr), 0);
  // mux_to leaves io open, and bytes may still sit in its buffer. They have to reach the sink
  // before the context is freed and sink.data is read.
  ioctx_flush(io);
  iokit::free_context(&io);
  const Bytes &file = sink.data;
  // 44 is the plain header: 12 bytes of RIFF and WAVE, 24 for a "fmt " chunk with 16 bytes of
  // payload, and 8 for the "data" header. This puts the data size at 40. Both size fields keep
  // their maximum because the muxer cannot seek back to fill them in.
  ASSERT_GE(file.size(), 44u);
  EXPECT_EQ(rd32(file, 4), 0xFFFFFFFFu);
  EXPECT_EQ(rd32(file, 40), 0xFFFFFFFFu);

  iokit::TempDir dir;
  const std::string path = dir.write_file("pipe.wav", file);
  LogCapture logs{LOG_TRACE};
  Demuxed d;
  demux_file(path, &d);
  ASSERT_EQ(d.ret, 0);
  // The maximum is taken as an unknown size and not as 4 GiB of audio. The demuxer reads up to the
  // end of the input, and since nothing follows the samples, the data comes back exactly.
  EXPECT_TRUE(has_log(logs, "Ignoring maximum wav data size, file may be invalid"));
  EXPECT_TRUE(d.data == data);
}

// A seekable sink of any size that keeps only non-zero writes, replayed in
// the order they happened (patches over earlier blocks).
struct OverlaySink {
  // Start position and bytes of each kept write, oldest first. read relies on this order: a header
  // patched at the end overwrites the block written at the start.
  std::vector<std::pair<int64_t, Bytes>> writes;
  int64_t pos = 0, size = 0;
  // Position and size advance for dropped zero blocks too, so the sink reports its full length of
  // over 4 GiB while it holds just a few blocks in memory.
  static int32_t on_write(void *o, const uint8_t *buf, int32_t n) {
    auto *k = static_cast<OverlaySink *>(o);
    // Zero when every byte equals the next and the first is zero: one
    // library compare, since a byte loop over 4 GiB in a debug build under
    // ASan runs for minutes, close to the test's time-out.
    const bool zero = n == 0 || (buf[0] == 0 && std::memcmp(buf, buf + 1, static_cast<size_t>(n) - 1) == 0);
    if (!zero) k->writes.emplace_back(k->pos, Bytes(buf, buf + n));
    k->pos += n;
    k->size = std::max(k->size, k->pos);
    return n;
  }
  static int64_t on_seek(void *o, int64_t off, int32_t whence) {
    auto *k = static_cast<OverlaySink *>(o);
    // A size query gives the length and leaves the position alone; treating it as a move would
    // send the next write to the wrong place.
    if (whence == SEEK_SIZE_QUERY) return k->size;
    k->pos = whence == SEEK_SET ? off : whence == SEEK_CUR ? k->pos + off : k->size + off;
    return k->pos;
  }
  // The sink's own address goes to the callbacks as their opaque pointer, so the sink must outlive
  // the context and must not move while it is open.
  AVIOContext *open_writer(int32_t buffer_size) {
    return ioctx_alloc(static_cast<uint8_t *>(mem_alloc(static_cast<size_t>(buffer_size))), buffer_size, 1, this,
                       nullptr, on_write, on_seek);
  }
  // Rebuilds n bytes from position at by replaying the kept writes and taking the part that falls
  // inside the window. What no kept write covers reads as 0. The loop visits every kept byte,
  // which is acceptable because few blocks are kept.
  Bytes read(int64_t at, size_t n) const {
    Bytes out(n, 0);
    for (const auto &[start, bytes] : writes)
      for (size_t i = 0; i < bytes.size(); i++) {
        const int64_t p = start + static_cast<int64_t>(i);
        if (p >= at && p < at + static_cast<int64_t>(n)) out[static_cast<size_t>(p - at)] = bytes[i];
      }
    return out;
  }
};

TEST(WavMuxer, Rf64AutoSwitchesAt4GiB) {
  OverlaySink sink;
  AVIOContext *io = sink.open_writer(1 << 20);
  // 4 GiB + 1 MiB of silence; a few non-zero bytes mark the start.
  const int64_t total = (INT64_C(4) << 30) + (1 << 20);
  AVFormatContext *s = nullptr;
  ASSERT_EQ(fmt_alloc_output_context(&s, nullptr, "wav", nullptr), 0);
  s->io = io;
  s->flags |= FMT_FLAG_BITEXACT;
  AVStream *st = fmt_new_stream(s);
  st->params->kind = MEDIA_KIND_AUDIO;
  st->params->codec_id = CODEC_ID_PCM_S16LE;
  st->params->sample_rate = 48000;
  speaker_layout_default(&st->params->ch_layout, 2);
  AVStrDict *opts = nullptr;
  (void)strdict_set(&opts, "rf64", "auto", 0);
  ASSERT_GE(fmt_write_header(s, &opts), 0);
  strdict_free(&opts);
  // 16 MiB packets divide 4 GiB into 256 full ones, and the remaining 1 MiB makes a short 257th.
  const int chunk = 16 << 20;
  AVPacket *pkt = packet_alloc();
  int64_t pts = 0;
  for (int64_t done = 0; done < total; done += chunk) {
    const int n = static_cast<int>(std::min<int64_t>(chunk, total - done));
    ASSERT_EQ(packet_new(pkt, n), 0);
    std::memset(pkt->data, 0, static_cast<size_t>(n));
    // One non-zero byte marks the first sample, so its place in the file can be checked at offset
    // 80. It also makes the sink keep the block that holds it.
    if (done == 0) pkt->data[0] = 0x11;
    pkt->pts = pkt->dts = pts;
    pkt->duration = n / 4;
    pts += n / 4;
    ASSERT_EQ(fmt_interleaved_write_frame(s, pkt), 0);
  }
  packet_free(&pkt);
  ASSERT_EQ(fmt_write_trailer(s), 0);
  s->io = nullptr;
  fmt_free_context(&s);
  // The last buffered bytes and the patched header must be in the sink before read is called on
  // it.
  ioctx_flush(io);
  iokit::free_context(&io);

  // Layout of these 96 bytes: RF64 header at 0, "ds64" at 12 with its payload from 20, "fmt " at
  // 48, "data" at 72, samples from 80.
  const Bytes head = sink.read(0, 96);
  EXPECT_EQ(std::memcmp(head.data(), "RF64", 4), 0);
  EXPECT_EQ(rd32(head, 4), 0xFFFFFFFFu);
  EXPECT_EQ(std::memcmp(head.data() + 12, "ds64", 4), 0);
  // Three 64-bit sizes and a 32-bit table length: 8 + 8 + 8 + 4.
  EXPECT_EQ(rd32(head, 16), 28u);
  const uint64_t riff_size = rd32(head, 20) | static_cast<uint64_t>(rd32(head, 24)) << 32;
  // The low word comes first. For 4296015872 bytes it is 0x00100000 and the high word is 1, so a
  // muxer that dropped the high word would report just 1 MiB.
  const uint64_t data_size = rd32(head, 28) | static_cast<uint64_t>(rd32(head, 32)) << 32;
  const uint64_t samples = rd32(head, 36) | static_cast<uint64_t>(rd32(head, 40)) << 32;
  EXPECT_EQ(data_size, static_cast<uint64_t>(total));
  EXPECT_EQ(riff_size, static_cast<uint64_t>(sink.size - 8));
  // Counted per channel: 4 bytes of 16-bit stereo are one, which gives 1074003968.
  EXPECT_EQ(samples, static_cast<uint64_t>(total / 4));
  // "data" follows "fmt " (24 bytes after the 48-byte header) with 0xFFFFFFFF.
  EXPECT_EQ(std::memcmp(head.data() + 72, "data", 4), 0) << std::string(head.begin() + 48, head.begin() + 96);
  EXPECT_EQ(rd32(head, 76), 0xFFFFFFFFu);
  EXPECT_EQ(head[80], 0x11);
}

TEST(WavMuxer, PeakChunkRemovesUnsignedBiasAndKeepsDs64DataSize) {
  iokit::TempDir dir;
  const std::string path = dir.path("peak.wav");
  Bytes silence(8000, 0x80);  // unsigned 8-bit silence
  AVStrDict *opts = nullptr;
  (void)strdict_set(&opts, "write_peak", "on", 0);
  (void)strdict_set(&opts, "peak_format", "1", 0);
  (void)strdict_set(&opts, "rf64", "always", 0);
  ASSERT_GE(mux_file(path, "wav", {CODEC_ID_PCM_U8, 1, 8000, 0}, silence, &opts), 0);
  strdict_free(&opts);
  const Bytes file = iokit::TempDir::read_file(path);
  // 0 can stand for "not found", since the file begins with "RF64". The scan keeps the last match;
  // the audio is nothing but 0x80 and cannot contain the id.
  size_t levl = 0;
  for (size_t i = 0; i + 4 <= file.size(); i++)
    if (std::memcmp(file.data() + i, "levl", 4) == 0) levl = i;
  ASSERT_NE(levl, 0u);
  // Chunks start at even offsets.
  EXPECT_EQ(levl % 2, 0u);
  const uint32_t frames = rd32(file, levl + 8 + 20);
  // Blocks of 256 samples, rounded up: 8000 / 256 is 31.25, so 32 blocks, the last one partly
  // filled.
  EXPECT_EQ(frames, (8000u + 255) / 256);
  const size_t peaks = levl + 8 + 120;
  // Two one-byte values per block for the single channel, 64 in all. Unsigned silence is 0x80, so
  // the peaks are 0 only if that offset was taken off first.
  for (uint32_t i = 0; i < frames * 2; i++) EXPECT_EQ(file[peaks + i], 0) << i;
  // With "ds64" in front, the real data size is at offset 28. It must cover the samples alone and
  // not grow by the peak chunk that is also in the file.
  const uint64_t data_size = rd32(file, 28) | static_cast<uint64_t>(rd32(file, 32)) << 32;
  EXPECT_EQ(data_size, 8000u);
  Demuxed d;
  demux_file(path, &d);
  ASSERT_EQ(d.ret, 0);
  // The peak chunk must not come back as audio either.
  EXPECT_EQ(d.data.size(), 8000u);
}

TEST(WavMuxer, BextInfoAndRejections) {
  iokit::TempDir dir;
  const std::string path = dir.path("meta.wav");
  AVStrDict *meta = nullptr;
  (void)strdict_set(&meta, "description", "a take", 0);
  (void)strdict_set(&meta, "originator", "vidrax", 0);
  (void)strdict_set(&meta, "time_reference", "123456789", 0);
  (void)strdict_set(&meta, "umid", "0x0102030405060708090A0B0C0D0E0F10", 0);
  (void)strdict_set(&meta, "title", "Song", 0);
  (void)strdict_set(&meta, "artist", "Band", 0);
  AVStrDict *opts = nullptr;
  (void)strdict_set(&opts, "write_bext", "1", 0);
  // Metadata and options are separate dictionaries, and mux_file frees neither of them, so both
  // are freed here.
  ASSERT_GE(mux_file(path, "wav", {CODEC_ID_PCM_S16LE, 2, 44100, 0}, pattern_bytes(4000), &opts, meta), 0);
  strdict_free(&opts);
  strdict_free(&meta);
  Demuxed d;
  demux_file(path, &d);
  ASSERT_EQ(d.ret, 0);
  // Gives a visible placeholder for a missing key, so the checks below fail with a readable
  // message and never follow a null pointer.
  auto get = [&](const char *k) {
    const AVStrDictEntry *e = strdict_get(d.metadata, k, nullptr, 0);
    return e ? std::string(e->value) : std::string("<none>");
  };
  EXPECT_EQ(get("description"), "a take");
  EXPECT_EQ(get("originator"), "vidrax");
  EXPECT_EQ(get("time_reference"), "123456789");
  // The 16 bytes given come back followed by zeros, because the field in the chunk has a fixed
  // width longer than the value.
  EXPECT_EQ(get("umid"), "0x0102030405060708090A0B0C0D0E0F1000000000000000000000000000000000");
  EXPECT_EQ(get("title"), "Song");
  EXPECT_EQ(get("artist"), "Band");
  if (have_tool("sndfile-info")) {
    const std::string sf = run("sndfile-info '" + path + "' 2>&1");
    EXPECT_NE(sf.find("bext"), std::string::npos) << sf;
    EXPECT_EQ(sf.find("rror"), std::string::npos) << sf;
  }

  // Two streams, and a codec without a WAVE tag.
  iokit::RecordingSink sink;
  AVIOContext *io = sink.open_writer();
  AVFormatContext *s = nullptr;
  // No muxer name is given, so the choice rests on the ".wav" in the file name.
  ASSERT_EQ(fmt_alloc_output_context(&s, nullptr, nullptr, "x.wav"), 0);
  s->io = io;
  for (int i = 0; i < 2; i++) {
    AVStream *st = fmt_new_stream(s);
    st->params->kind = MEDIA_KIND_AUDIO;
    st->params->codec_id = CODEC_ID_PCM_S16LE;
    st->params->sample_rate = 8000;
    speaker_layout_default(&st->params->ch_layout, 1);
  }
  LogCapture logs{LOG_TRACE};
  // The stream count is refused when the header is written, not when the second stream is added,
  // so both fmt_new_stream calls above succeed.
  EXPECT_EQ(fmt_write_header(s, nullptr), AVERR_INVAL);
  EXPECT_TRUE(has_log(logs, "WAVE files have exactly one stream"));
  mux_release_state(s);
  s->io = nullptr;
  fmt_free_context(&s);
  iokit::free_context(&io);
}

TEST(WavDemuxer, MaxSizeKeepsWholeBlocksAndSeekLandsOnBlocks) {
  iokit::TempDir dir;
  const std::string path = dir.path("blocks.wav");
  // Three channels of 16 bits make a block of 6 bytes, so this is 10000 blocks. 6 does not divide
  // 1024, which is what makes the size limit below worth testing.
  const Bytes data = pattern_bytes(6 * 10000);
  ASSERT_GE(mux_file(path, "wav", {CODEC_ID_PCM_S16LE, 3, 8000, 0}, data), 0);
  AVStrDict *opts = nullptr;
  (void)strdict_set(&opts, "max_size", "1024", 0);
  Demuxed d;
  demux_file(path, &d, opts);
  strdict_free(&opts);
  ASSERT_EQ(d.ret, 0);
  ASSERT_FALSE(d.sizes.empty());
  // 1024 / 6 is 170 whole blocks, which is 1020 bytes; a packet of the full 1024 would end inside
  // a block.
  EXPECT_EQ(d.sizes[0], 1020);
  EXPECT_TRUE(d.data == data);

  AVFormatContext *s = nullptr;
  ASSERT_EQ(fmt_open_input(&s, path.c_str(), nullptr, nullptr), 0);
  // An odd sample number, so the target does not fall on a round byte position.
  ASSERT_GE(fmt_seek_frame(s, 0, 4001, 0), 0);
  AVPacket *pkt = packet_alloc();
  ASSERT_EQ(fmt_read_frame(s, pkt), 0);
  // The header is 12 + 48 + 8 = 68 bytes, and block 4001 starts 24006 bytes later, at 24074. The
  // next check compares the first byte there with the source data.
  EXPECT_EQ(pkt->pos, 68 + 4001 * 6);  // three channels: a 40-byte EXTENSIBLE "fmt "
  EXPECT_EQ(pkt->data[0], data[4001 * 6]);
  packet_free(&pkt);
  fmt_close_input(&s);
}

// ---- Hostile headers ----------------------------------------------------------------------

Bytes le32b(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes le16b(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text(const char *t) { return Bytes(t, t + std::strlen(t)); }
// The size field holds the payload alone; the pad byte for an odd payload is added after it and
// not counted. pad = false leaves that byte out on purpose, to build a misaligned file. The id
// must have exactly 4 characters, as its length is not checked.
Bytes chunk(const char *id, const Bytes &payload, bool pad = true) {
  Bytes c = cat({text(id), le32b(static_cast<uint32_t>(payload.size())), payload});
  if (pad && (payload.size() & 1)) c.push_back(0);
  return c;
}
// The 16-byte form of the format chunk, with tag 1. Values are written as given without any check,
// so tests can pass 0 channels or a 0 block size. Tests that need another codec overwrite bytes 0
// and 1, the tag.
Bytes pcm_fmt(uint16_t channels, uint16_t block_align, uint16_t bits = 16, uint32_t rate = 8000) {
  return cat({le16b(1), le16b(channels), le32b(rate), le32b(rate * block_align), le16b(block_align), le16b(bits)});
}
// The size counts the four bytes of "WAVE" as well as the body, but not the first 8 bytes.
Bytes riff(const Bytes &body, const char *id = "RIFF") {
  return cat({text(id), le32b(static_cast<uint32_t>(body.size() + 4)), text("WAVE"), body});
}

Bytes be32b(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes le24b(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)}; }

// An "XMA2" chunk: 36 fixed bytes (big-endian sample rate at 12), then one
// 4-byte record per stream with its channel count first.
Bytes xma2_chunk(uint32_t rate, std::initializer_list<uint8_t> channels) {
  // 4 + 8 + 4 + 20 makes the 36 fixed bytes, with the rate at offset 12. The second byte is the
  // number of streams, taken from the list, so it matches the records unless a test cuts the
  // result afterwards.
  Bytes c = cat({Bytes{4, static_cast<uint8_t>(channels.size()), 0, 0}, Bytes(8, 0), be32b(rate), Bytes(20, 0)});
  for (uint8_t ch : channels) c.insert(c.end(), {ch, 0, 3, 0});
  return c;
}

// An "SMV0" payload: version, 24-bit width, height, rate, frame count,
// frames per JPEG and block size, then the blocks.
Bytes smv_payload(const char *version, uint32_t per_jpeg, uint32_t block, const std::vector<Bytes> &jpegs) {
  // The total frame count is derived: 3 JPEGs of 5 frames each give 15. With an empty list it is 0
  // and no blocks follow the header.
  Bytes c = cat({text(version), le24b(64), le24b(48), le24b(10), le24b(static_cast<uint32_t>(jpegs.size() * per_jpeg)),
                 le24b(per_jpeg), le24b(block)});
  for (const auto &j : jpegs) {
    Bytes b = j;
    // Blocks have a fixed length: a shorter JPEG is filled with zeros, and one longer than block
    // would be cut.
    b.resize(block, 0);
    c.insert(c.end(), b.begin(), b.end());
  }
  return c;
}

struct HostileCase {
  const char *name;
  Bytes file;
  // Compared with the exact return value, so a case that fails for another reason does not pass.
  int expect;           // result of opening (0 or an error)
  size_t data_bytes;    // when it opens
  const char *message;  // expected log text or null
};

TEST(WavDemuxer, HostileHeaders) {
  const Bytes samples(100, 0x42);
  // A 22-byte chunk whose extra-size field claims 200 bytes while 4 are there. The demuxer has to
  // limit itself to the chunk and still play the file.
  Bytes extra_fmt = cat({pcm_fmt(1, 2), le16b(200), Bytes(4, 7)});
  extra_fmt[0] = 0x11;  // a non-PCM tag carries extra data
  extra_fmt[1] = 0x00;
  Bytes xma2_short = xma2_chunk(48000, {2, 2});
  // The count says two streams, but the cut takes away the last 4-byte record: 44 bytes become 40,
  // which is room for one.
  xma2_short.resize(xma2_short.size() - 4);
  // In "odd chunk without pad" the walk skips a pad byte that is not there. It then starts one
  // byte late, inside the "data" id, and finds no data chunk. In "negative ds64" the upper half
  // 0x80000000 sets the sign bit of the 64-bit data size. "short bext" differs from "truncated
  // LIST" in its outcome: the first is skipped with a message, the second ends the open with an
  // error.
  const std::vector<HostileCase> cases = {
      {"extra size larger than chunk", riff(cat({chunk("fmt ", extra_fmt), chunk("data", samples)})), 0, 100, nullptr},
      {"missing fmt", riff(chunk("data", samples)), AVERR_INVALIDDATA, 0, "no 'fmt ' or 'XMA2' tag found"},
      {"missing data", riff(chunk("fmt ", pcm_fmt(1, 2))), AVERR_INVALIDDATA, 0, "no 'data' tag found"},
      {"zero channels", riff(cat({chunk("fmt ", pcm_fmt(0, 2)), chunk("data", samples)})), AVERR_INVALIDDATA, 0,
       nullptr},
      {"zero block align", riff(cat({chunk("fmt ", pcm_fmt(1, 0)), chunk("data", samples)})), AVERR_INVALIDDATA, 0,
       nullptr},
      {"zero sample rate", riff(cat({chunk("fmt ", pcm_fmt(1, 2, 16, 0)), chunk("data", samples)})),
       AVERR_INVALIDDATA, 0, "Invalid sample rate: 0"},
      {"short fmt", riff(cat({chunk("fmt ", Bytes(10, 1)), chunk("data", samples)})), AVERR_INVALIDDATA, 0, nullptr},
      {"truncated LIST", riff(cat({chunk("fmt ", pcm_fmt(1, 2)), chunk("LIST", Bytes{'I', 'N'}), chunk("data", samples)})),
       AVERR_INVALIDDATA, 0, "too short LIST tag"},
      {"odd chunk with pad", riff(cat({chunk("fmt ", pcm_fmt(1, 2)), chunk("junk", Bytes(3, 9)), chunk("data", samples)})),
       0, 100, nullptr},
      {"odd chunk without pad",
       riff(cat({chunk("fmt ", pcm_fmt(1, 2)), chunk("junk", Bytes(3, 9), false), chunk("data", samples)})),
       AVERR_INVALIDDATA, 0, "no 'data' tag found"},
      {"data size 0 reads to the end", riff(cat({chunk("fmt ", pcm_fmt(1, 2)), text("data"), le32b(0), samples})), 0,
       100, nullptr},
      {"short bext skipped", riff(cat({chunk("fmt ", pcm_fmt(1, 2)), chunk("bext", Bytes(20, 0)), chunk("data", samples)})),
       0, 100, "bext chunk too short"},
      {"bad start code", cat({text("RIFQ"), le32b(4), text("WAVE")}), AVERR_INVALIDDATA, 0, nullptr},
      {"RIFX with WAVEFORMATEX",
       cat({text("RIFX"), Bytes{0, 0, 0, 60}, text("WAVE"), text("fmt "), Bytes{0, 0, 0, 18},
            Bytes{0, 1, 0, 1, 0, 0, 0x1F, 0x40, 0, 0, 0x3E, 0x80, 0, 2, 0, 16, 0, 0}, text("data"), Bytes{0, 0, 0, 4},
            Bytes(4, 0)}),
       AVERR_PATCHWELCOME, 0, "WAVEFORMATEX support for RIFX files"},
      {"negative ds64", cat({text("RF64"), le32b(0xFFFFFFFF), text("WAVE"), text("ds64"), le32b(28), le32b(0), le32b(0),
                             le32b(0), le32b(0x80000000u), Bytes(12, 0), chunk("fmt ", pcm_fmt(1, 2)),
                             chunk("data", samples)}),
       AVERR_INVALIDDATA, 0, "negative data_size"},
      // An XMA1 format chunk claiming 600 MB must not be allocated.
      {"huge XMA1 header", riff(cat({text("fmt "), le32b(600000000), le16b(0x0165), Bytes(30, 0)})),
       AVERR_INVALIDDATA, 0, nullptr},
      {"XMA2 without streams", riff(cat({chunk("XMA2", xma2_chunk(48000, {})), chunk("data", samples)})),
       AVERR_INVALIDDATA, 0, nullptr},
      {"XMA2 too short for its streams",
       riff(cat({chunk("XMA2", xma2_short), chunk("data", samples)})),
       AVERR_INVALIDDATA, 0, nullptr},
      {"XMA2 rate 0", riff(cat({chunk("XMA2", xma2_chunk(0, {2})), chunk("data", samples)})), AVERR_INVALIDDATA, 0,
       nullptr},
      {"huge XMA2", riff(cat({text("XMA2"), le32b(500000000), xma2_chunk(48000, {2})})), AVERR_INVALIDDATA, 0,
       nullptr},
      {"second XMA2 and fmt ignored",
       riff(cat({chunk("XMA2", xma2_chunk(48000, {2})), chunk("XMA2", xma2_chunk(0, {})), chunk("fmt ", pcm_fmt(0, 0)),
                 chunk("data", Bytes(4096, 1))})),
       0, 4096, "found more than one 'XMA2' tag"},
      {"SMV0 before fmt", riff(cat({chunk("SMV0", smv_payload("0200", 1, 64, {})), chunk("fmt ", pcm_fmt(1, 2)),
                                    chunk("data", samples)})),
       AVERR_INVALIDDATA, 0, "found no 'fmt ' tag before the 'SMV0' tag"},
      {"SMV0 too many frames per jpeg",
       riff(cat({chunk("fmt ", pcm_fmt(1, 2)), chunk("SMV0", smv_payload("0200", 70000, 64, {})),
                 chunk("data", samples)})),
       AVERR_INVALIDDATA, 0, "too many frames per jpeg"},
      {"SMV0 unknown version",
       riff(cat({chunk("fmt ", pcm_fmt(1, 2)), chunk("SMV0", smv_payload("0300", 1, 64, {Bytes(10, 5)})),
                 chunk("data", samples)})),
       0, 100, "Unknown SMV version found"},
  };
  iokit::TempDir dir;
  // No header needs much memory: sizes taken from the file must not become
  // allocations, so a low limit turns such a fault into AVERR_NOMEM.
  mem_set_max_alloc(16 << 20);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write_file("h.wav", c.file);
    LogCapture logs{LOG_TRACE};
    AVFormatContext *s = nullptr;
    AVStrDict *none = nullptr;
    // The demuxer is named outright, so that no probing comes first and the broken start code
    // reaches the header parser itself.
    const int ret = fmt_open_input(&s, path.c_str(), &wav_demuxer, &none);
    EXPECT_EQ(ret, c.expect);
    if (c.message) {
      EXPECT_TRUE(has_log(logs, c.message));
    }
    if (ret == 0) {
      AVPacket *pkt = packet_alloc();
      size_t got = 0;
      // Adding up the packet sizes shows how much audio the header led to. For the case with data
      // size 0 that is the 100 bytes up to the end of the file.
      while (fmt_read_frame(s, pkt) >= 0) {
        got += static_cast<size_t>(pkt->size);
        packet_unref(pkt);
      }
      EXPECT_EQ(got, c.data_bytes);
      packet_free(&pkt);
      fmt_close_input(&s);
    }
  }
  // The limit outlives this test, so it is raised again for those that run after it.
  mem_set_max_alloc(INT32_MAX);
}

TEST(WavDemuxer, CueLabelsBecomeChapters) {
  // One cue point with id 7: 4 bytes of count, then the id, 16 zero bytes and the sample offset
  // 4000.
  const Bytes cue = cat({le32b(1), le32b(7), Bytes(16, 0), le32b(4000)});
  // The size of 10 is the id (4), "Intro" (5) and the final zero (1). The id 7 ties the label to
  // the cue point above; with another number the chapter would have no title to find.
  const Bytes labl = cat({text("labl"), le32b(10), le32b(7), text("Intro"), Bytes{0}});
  const Bytes file = riff(cat({chunk("fmt ", pcm_fmt(1, 2)), chunk("cue ", cue),
                               chunk("LIST", cat({text("adtl"), labl})), chunk("data", Bytes(16000, 0))}));
  iokit::TempDir dir;
  const std::string path = dir.write_file("cue.wav", file);
  AVFormatContext *s = nullptr;
  ASSERT_EQ(fmt_open_input(&s, path.c_str(), nullptr, nullptr), 0);
  ASSERT_EQ(s->chapter_count, 1u);
  // 4000 in units of 1/8000 second puts the chapter at half a second, the middle of the one second
  // of audio in the file.
  EXPECT_EQ(s->chapters[0]->start, 4000);
  EXPECT_EQ(s->chapters[0]->time_base.denominator, 8000);
  const AVStrDictEntry *t = strdict_get(s->chapters[0]->metadata, "title", nullptr, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->value, "Intro");
  fmt_close_input(&s);
}

// On a streamed input no file size bounds the sizes a file claims: they
// must not turn into allocations of memory the input never delivers.
TEST(WavDemuxer, StreamedClaimsDoNotAllocate) {
  // Claims 100 MB for a value of which three bytes arrive.
  Bytes huge_info = cat({text("INFO"), text("INAM"), le32b(100000000), text("abc")});
  // The trailing zero is the extra size that a non-PCM tag carries. 60000 bytes of block alignment
  // times 6000 channels would ask for a packet of 360 MB, while the data chunk holds 70000 bytes.
  Bytes adpcm = cat({pcm_fmt(6000, 60000), le16b(0)});
  adpcm[0] = 0x02;  // adpcm_ms: its block alignment is multiplied by the channels
  struct Case {
    const char *name;
    Bytes file;
    int expect_open;
    size_t data_bytes;
  };
  const std::vector<Case> cases = {
      {"INFO value of 100 MB", riff(cat({text("LIST"), le32b(200000000), huge_info})), AVERR_INVALIDDATA, 0},
      {"packet of 360 MB", riff(cat({chunk("fmt ", adpcm), chunk("data", Bytes(70000, 3))})), 0, 70000},
  };
  mem_set_max_alloc(16 << 20);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    iokit::ChunkedSource src;
    src.data = c.file;
    // Without seeking the demuxer cannot learn the length of the input, so it cannot compare a
    // claimed size with it.
    src.seekable = false;
    AVIOContext *io = src.open_reader();
    AVFormatContext *s = fmt_alloc_context();
    s->io = io;
    LogCapture logs{LOG_TRACE};
    const int ret = fmt_open_input(&s, "", &wav_demuxer, nullptr);
    EXPECT_EQ(ret, c.expect_open);
    // The open result alone would not show a refused allocation that was then handled as bad data,
    // so the log is checked as well.
    EXPECT_FALSE(has_log(logs, "out of memory"));
    if (ret == 0) {
      AVPacket *pkt = packet_alloc();
      size_t got = 0;
      int r;
      while ((r = fmt_read_frame(s, pkt)) >= 0) {
        got += static_cast<size_t>(pkt->size);
        packet_unref(pkt);
      }
      // The oversized packet must end as a normal end of input, with the bytes that did arrive
      // handed over first.
      EXPECT_EQ(r, AVERR_EOF);
      EXPECT_EQ(got, c.data_bytes);
      packet_free(&pkt);
      fmt_close_input(&s);
    }
    // The source's context belongs to the test whether or not the open succeeded, so it is freed
    // on both paths.
    iokit::free_context(&io);
  }
  mem_set_max_alloc(INT32_MAX);
}

// ---- Chunk walks over hostile sizes ------------------------------------------------------

Bytes le64b(uint64_t v) { return cat({le32b(static_cast<uint32_t>(v)), le32b(static_cast<uint32_t>(v >> 32))}); }

Bytes rf64(uint64_t data_size, const Bytes &samples) {
  // The 32-bit fields hold 0xFFFFFFFF, which sends the reader to "ds64" for the real values.
  // data_size goes in as the data size and also as the sample count, and it need not match
  // samples: the tests use it for false claims.
  return cat({text("RF64"), le32b(0xFFFFFFFF), text("WAVE"), text("ds64"), le32b(28), le64b(0), le64b(data_size),
              le64b(data_size), le32b(0), chunk("fmt ", pcm_fmt(1, 2)), text("data"), le32b(0xFFFFFFFF), samples});
}

// Wave64: GUID ids, 64-bit sizes that count the 24-byte header, 8-byte alignment.
Bytes w64_guid(const char *id) {
  // The outer "riff" id has its own GUID. The other ids used here are their four letters followed
  // by one shared 12-byte tail, which makes 16 bytes in total.
  const Bytes riff_guid = {0x72, 0x69, 0x66, 0x66, 0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
  if (std::strcmp(id, "riff") == 0) return riff_guid;
  return cat({text(id), Bytes{0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A}});
}
Bytes w64_chunk(const char *id, const Bytes &payload, uint64_t claimed = 0) {
  // claimed = 0 stands for the true size, so a claim of 0 itself cannot be made. A 16-byte format
  // payload gives 40.
  Bytes c = cat({w64_guid(id), le64b(claimed ? claimed : payload.size() + 24), payload});
  // Rounds the chunk up to a multiple of 8 with zeros that the size field does not count: 34 bytes
  // would become 40, while 224 stays as it is.
  c.resize((c.size() + 7) & ~size_t{7}, 0);
  return c;
}
Bytes w64(const Bytes &body) {
  // The 40 bytes are the "riff" GUID (16), this size field (8) and the "wave" GUID (16).
  return cat({w64_guid("riff"), le64b(body.size() + 40), w64_guid("wave"), body});
}

// Every walk stops at the end of the input and on a chunk that does not
// move it forward; a size no position can hold reads the audio that is
// there. Files and pipes alike, each must end.
TEST(WavDemuxer, HostileChunkSizesEndTheWalk) {
  // 200 is a multiple of 8, so a Wave64 data chunk gets no padding. A demuxer that reads to the
  // end of the input then returns exactly these bytes and no stray zeros.
  const Bytes samples(200, 0x21);
  const Bytes fmt = chunk("fmt ", pcm_fmt(1, 2));
  // A label list claiming 2 GiB after the audio: its walk reaches the end
  // of the file, where reading moves nothing.
  const Bytes adtl = cat({text("LIST"), le32b(0x7FFFFFF0), text("adtl"), text("labl"), le32b(8), le32b(1), text("abc"),
                          Bytes{0}});
  const Bytes info = cat({text("LIST"), le32b(0x7FFFFFF0), text("INFO"), text("INAM"), le32b(4), text("abc"), Bytes{0}});
  struct Case {
    const char *name;
    const AVDemuxer *demuxer;
    Bytes file;
    const char *message;
  };
  const std::vector<Case> cases = {
      {"adtl list beyond the file", &wav_demuxer, riff(cat({fmt, chunk("data", samples), adtl})), nullptr},
      {"INFO list beyond the file", &wav_demuxer, riff(cat({fmt, chunk("data", samples), info})), nullptr},
      {"ds64 data size 2^63-1", &wav_demuxer, rf64(INT64_MAX, samples), "Data size 9223372036854775807 is too large"},
      {"ds64 data size 2^61", &wav_demuxer, rf64(uint64_t{1} << 61, samples), "is too large"},
      {"w64 data size 2^63-1", &w64_demuxer, w64(cat({w64_chunk("fmt ", pcm_fmt(1, 2)), w64_chunk("data", samples, INT64_MAX)})),
       "is too large"},
      {"w64 data size 2^64-1", &w64_demuxer,
       w64(cat({w64_chunk("fmt ", pcm_fmt(1, 2)), w64_chunk("data", samples, UINT64_MAX)})), "is too large"},
      {"w64 chunk size 2^62 after the data", &w64_demuxer,
       w64(cat({w64_chunk("fmt ", pcm_fmt(1, 2)), w64_chunk("data", samples), w64_chunk("junk", Bytes(8, 1), uint64_t{1} << 62)})),
       nullptr},
  };
  iokit::TempDir dir;
  for (const auto &c : cases) {
    // A file gives the demuxer a length and lets it jump over chunks; a pipe does neither and has
    // to read through them. The walk takes different ways and must end in both.
    for (const bool seekable : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (seekable ? " (file)" : " (pipe)"));
      iokit::ChunkedSource src;
      src.data = c.file;
      src.seekable = seekable;
      AVIOContext *io = src.open_reader();
      AVFormatContext *s = fmt_alloc_context();
      s->io = io;
      LogCapture logs{LOG_TRACE};
      // A false size is no reason to refuse these files: opening succeeds, and the audio that is
      // there must be readable.
      ASSERT_EQ(fmt_open_input(&s, "", c.demuxer, nullptr), 0);
      if (c.message) {
        EXPECT_TRUE(has_log(logs, c.message));
      }
      AVPacket *pkt = packet_alloc();
      Bytes got;
      int r;
      while ((r = fmt_read_frame(s, pkt)) >= 0) {
        got.insert(got.end(), pkt->data, pkt->data + pkt->size);
        packet_unref(pkt);
      }
      EXPECT_EQ(r, AVERR_EOF);
      // Also shows that the chunks behind the audio were not taken for samples.
      EXPECT_TRUE(got == samples) << got.size();
      packet_free(&pkt);
      fmt_close_input(&s);
      iokit::free_context(&io);
    }
  }
}

// Reading a header from memory reads nothing through a protocol, so only
// the walk itself can notice the interrupt.
TEST(WavDemuxer, HeaderWalkHonoursTheInterrupt) {
  const Bytes samples(200, 0x21);
  const std::vector<std::pair<const AVDemuxer *, Bytes>> files = {
      {&wav_demuxer, riff(cat({chunk("fmt ", pcm_fmt(1, 2)), chunk("data", samples)}))},
      {&w64_demuxer, w64(cat({w64_chunk("fmt ", pcm_fmt(1, 2)), w64_chunk("data", samples)}))},
  };
  for (const auto &[demuxer, file] : files) {
    SCOPED_TRACE(demuxer->name);
    // Set before the open, so the first poll of the hook already asks to stop. The files are
    // valid, so without a poll the open would succeed and the check for AVERR_EXIT would fail.
    std::atomic<int> stop{1};
    iokit::ChunkedSource src;
    src.data = file;
    AVIOContext *io = src.open_reader();
    AVFormatContext *s = fmt_alloc_context();
    s->io = io;
    s->interrupt = iokit::flag_hook(&stop);
    EXPECT_EQ(fmt_open_input(&s, "", demuxer, nullptr), AVERR_EXIT);
    fmt_close_input(&s);
    iokit::free_context(&io);
  }
}

// ---- Codec detection, XMA2 and SMV -------------------------------------------------------

TEST(WavDemuxer, Pcm16IsProbedForHiddenCodecs) {
  const Bytes body = Bytes(4000, 0);
  iokit::TempDir dir;
  struct Case {
    Bytes fmt;
    int request_probe;
  };
  // Bursts of compressed audio travel as 16-bit words, so the 16-bit stereo format is expected to
  // ask for a probe with 50. The 24-bit and 8-bit formats must stay at 0 and be taken as plain
  // PCM.
  const Case cases[] = {{pcm_fmt(2, 4), 50}, {pcm_fmt(2, 6, 24), 0}, {pcm_fmt(1, 1, 8), 0}};
  for (const auto &c : cases) {
    const std::string path = dir.write_file("p.wav", riff(cat({chunk("fmt ", c.fmt), chunk("data", body)})));
    AVFormatContext *s = nullptr;
    ASSERT_EQ(fmt_open_input(&s, path.c_str(), nullptr, nullptr), 0);
    const DemuxStreamState *ds = fmt_stream_state(s->streams[0]);
    EXPECT_EQ(ds->request_probe, c.request_probe);
    if (c.request_probe) {
      // Bounds the number of packets spent on probing before the stream settles for PCM.
      EXPECT_LE(ds->probe_packets_left, 32);
    }
    fmt_close_input(&s);
  }
}

// 16-bit stereo words of IEC 61937 bursts: preamble, then the payload with
// each byte pair swapped, the rest of the 6144-byte period silent.
Bytes burst(uint16_t pc, const Bytes &payload, size_t period, bool bits = true) {
  // The length word counts bits or bytes depending on the data type: 1280 bytes are 10240 in bits.
  // It holds 16 bits, so a payload counted in bits must stay below 8192 bytes.
  const uint32_t pd = static_cast<uint32_t>(bits ? payload.size() * 8 : payload.size());
  Bytes b = cat({le16b(0xF872), le16b(0x4E1F), le16b(pc), le16b(static_cast<uint16_t>(pd))});
  Bytes p = payload;
  // Swapping needs whole pairs. The length word was computed from the payload before this byte was
  // added, so it still gives the true size.
  if (p.size() & 1) p.push_back(0);
  for (size_t i = 0; i < p.size(); i += 2) std::swap(p[i], p[i + 1]);
  b.insert(b.end(), p.begin(), p.end());
  // Extends the burst with silence but never cuts it, even if the payload is longer than the
  // period. 1280 bytes of payload and 8 of preamble leave 4856 zero bytes in 6144.
  b.resize(std::max(b.size(), period), 0);
  return b;
}

TEST(WavDemuxer, Ac3InSpdifBurstsIsReadAsAc3) {
  std::vector<Bytes> frames;
  // A different seed per frame gives each its own content, so a lost, repeated or reordered frame
  // fails the comparison below.
  for (int k = 0; k < 5; k++) {
    // Sync frames the AC-3 parser sizes from their headers: 48 kHz,
    // 320 kbit/s (1280 bytes), the fourth 224 kbit/s (896 bytes), stereo.
    Bytes f = pattern_bytes(k == 3 ? 896 : 1280, static_cast<uint32_t>(k + 7));
    const uint8_t header[] = {0x0B, 0x77, 0x00, 0x00, static_cast<uint8_t>(k == 3 ? 0x16 : 0x1A), 0x40, 0x40};
    std::copy(std::begin(header), std::end(header), f.begin());
    frames.push_back(f);
  }
  Bytes data;
  for (int k = 0; k < 5; k++) {
    // The third burst is 16 bytes short to leave room for the pause burst that follows it: 8 bytes
    // of preamble and 4 of payload, filled up to 16. The period length stays 6144, so the later
    // bursts keep their places.
    const Bytes b = burst(0x0001, frames[static_cast<size_t>(k)], k == 2 ? 6144 - 16 : 6144);
    data.insert(data.end(), b.begin(), b.end());
    // A pause burst (no audio) fills the end of the third period.
    if (k == 2) {
      const Bytes pause = burst(0x0003, Bytes(4, 0), 16);
      data.insert(data.end(), pause.begin(), pause.end());
    }
  }
  Bytes fmt = pcm_fmt(2, 4, 16, 48000);
  iokit::TempDir dir;
  const std::string path = dir.write_file("spdif.wav", riff(cat({chunk("fmt ", fmt), chunk("data", data)})));
  AVFormatContext *s = nullptr;
  ASSERT_EQ(fmt_open_input(&s, path.c_str(), nullptr, nullptr), 0);
  // The format chunk says 16-bit PCM; the codec comes from the bursts found in the data.
  EXPECT_EQ(s->streams[0]->params->codec_id, CODEC_ID_AC3);
  AVPacket *pkt = packet_alloc();
  size_t k = 0;
  int64_t parsed = 0;  // raw full parsing places frames by the bytes parsed before them
  while (fmt_read_frame(s, pkt) >= 0) {
    ASSERT_LT(k, frames.size());
    EXPECT_EQ(Bytes(pkt->data, pkt->data + pkt->size), frames[k]) << "burst " << k;
    // A period of 6144 bytes is 1536 frames of 4 bytes, which is also the number of samples in an
    // AC-3 frame.
    EXPECT_EQ(pkt->pts, static_cast<int64_t>(k) * 1536);
    // The audio starts at 44. The second packet is at 44 + 1280 = 1324, not at the start of the
    // second burst, because the preambles and the silence between frames are not counted.
    EXPECT_EQ(pkt->pos, 44 + parsed);
    parsed += pkt->size;
    packet_unref(pkt);
    k++;
  }
  // Exactly five packets: the pause burst must not produce one.
  EXPECT_EQ(k, frames.size());
  packet_free(&pkt);
  fmt_close_input(&s);

  // A sync whose payload is no AC-3 frame is chance, not a burst.
  Bytes fake = frames[0];
  // Breaks the 0x0B 0x77 sync word of the frame while the burst preamble around it stays intact.
  fake[0] = 0x12;
  const std::string pcm = dir.write_file("pcm.wav", riff(cat({chunk("fmt ", fmt), chunk("data", burst(1, fake, 6144))})));
  Demuxed d;
  demux_file(pcm, &d);
  ASSERT_EQ(d.ret, 0);
  EXPECT_EQ(d.codec, CODEC_ID_PCM_S16LE);
  // Read as PCM, the whole period comes back, with the preamble and the zeros in it.
  EXPECT_EQ(d.data.size(), 6144u);
}

TEST(WavDemuxer, SpdifProbeScores) {
  AVCodecID codec;
  // A buffer with a single burst must already score above 50, the same number that
  // Pcm16IsProbedForHiddenCodecs expects as request_probe.
  const Bytes ac3 = burst(0x0001, cat({Bytes{0x0B, 0x77}, Bytes(100, 3)}), 256);
  EXPECT_GT(spdif_probe_buffer(ac3.data(), static_cast<int>(ac3.size()), &codec), 50);
  EXPECT_EQ(codec, CODEC_ID_AC3);
  // E-AC-3 gives its length in bytes, hence bits = false; counted in bits, the length word would
  // be eight times too large.
  const Bytes eac3 = burst(0x0015, cat({Bytes{0x0B, 0x77}, Bytes(100, 3)}), 256, false);
  EXPECT_GT(spdif_probe_buffer(eac3.data(), static_cast<int>(eac3.size()), &codec), 50);
  EXPECT_EQ(codec, CODEC_ID_EAC3);
  // MPEG audio is told apart by the layer bits of its header.
  const Bytes mp2 = burst(0x0005, cat({Bytes{0xFF, 0xFD}, Bytes(100, 3)}), 256);
  EXPECT_GT(spdif_probe_buffer(mp2.data(), static_cast<int>(mp2.size()), &codec), 50);
  // 0xFD is 1111 1101 in binary; the two layer bits, just above the lowest bit, are 10, which
  // means Layer II.
  EXPECT_EQ(codec, CODEC_ID_MP2);
  const Bytes dts = burst(0x000B, cat({Bytes{0x7F, 0xFE, 0x80, 0x01}, Bytes(100, 3)}), 256);
  EXPECT_GT(spdif_probe_buffer(dts.data(), static_cast<int>(dts.size()), &codec), 50);
  EXPECT_EQ(codec, CODEC_ID_DTS);
  const Bytes null_burst = burst(0x0000, Bytes(4, 0), 256);
  // The sync words alone must not score: a null burst has a valid preamble but carries no codec.
  EXPECT_EQ(spdif_probe_buffer(null_burst.data(), static_cast<int>(null_burst.size()), &codec), 0);
  // Random bytes may happen to contain a sync word, so the score need not be 0, but it must not
  // get above 50.
  const Bytes noise = pattern_bytes(65536);
  EXPECT_LE(spdif_probe_buffer(noise.data(), static_cast<int>(noise.size()), &codec), 50);
}

TEST(WavDemuxer, Xma2ChunkDescribesTheStream) {
  const Bytes x = xma2_chunk(44100, {2, 1, 2});
  iokit::TempDir dir;
  const std::string path = dir.write_file("x.wav", riff(cat({chunk("XMA2", x), chunk("data", Bytes(8192, 9))})));
  AVFormatContext *s = nullptr;
  ASSERT_EQ(fmt_open_input(&s, path.c_str(), nullptr, nullptr), 0);
  const AVCodecParams *par = s->streams[0]->params;
  EXPECT_EQ(par->codec_id, CODEC_ID_XMA2);
  EXPECT_EQ(par->sample_rate, 44100);
  // The channels of the three streams add up: 2 + 1 + 2.
  EXPECT_EQ(par->ch_layout.count, 5);
  EXPECT_EQ(par->block_align, 2048);
  // The chunk payload is passed on whole and unchanged as extradata: 36 fixed bytes and three
  // records of 4, so 48.
  ASSERT_EQ(par->extradata_size, static_cast<int>(x.size()));
  EXPECT_EQ(Bytes(par->extradata, par->extradata + par->extradata_size), x);
  EXPECT_EQ(s->streams[0]->time_base.denominator, 44100);
  fmt_close_input(&s);
}

TEST(WavDemuxer, SmvPicturesFollowTheAudio) {
  // 8000 Hz mono 16-bit, 10 pictures per second, 5 frames per JPEG: one
  // block every half second of audio.
  std::vector<Bytes> jpegs;
  // Each picture is 2 + 40 + 2 = 44 bytes, so 20 zero bytes fill up its 64-byte block.
  for (int k = 0; k < 3; k++) jpegs.push_back(cat({Bytes{0xFF, 0xD8}, pattern_bytes(40, static_cast<uint32_t>(k)), Bytes{0xFF, 0xD9}}));
  const Bytes audio = pattern_bytes(2 * 8000 * 2);  // two seconds
  iokit::TempDir dir;
  const std::string path = dir.write_file(
      "smv.wav", riff(cat({chunk("fmt ", pcm_fmt(1, 2)), chunk("SMV0", smv_payload("0200", 5, 64, jpegs)),
                           chunk("data", audio)})));
  AVFormatContext *s = nullptr;
  ASSERT_EQ(fmt_open_input(&s, path.c_str(), nullptr, nullptr), 0);
  ASSERT_EQ(s->stream_count, 2u);
  const AVCodecParams *v = s->streams[1]->params;
  EXPECT_EQ(v->codec_id, CODEC_ID_SMVJPEG);
  EXPECT_EQ(v->width, 64);
  EXPECT_EQ(v->height, 48);
  ASSERT_EQ(v->extradata_size, 4);
  // The frames per JPEG reach the decoder through extradata, low byte first.
  EXPECT_EQ(v->extradata[0], 5);
  AVPacket *pkt = packet_alloc();
  Bytes got_audio;
  std::vector<Bytes> got_video;
  // How many audio bytes had been delivered when each picture arrived. It has room for three,
  // which the ASSERT_LT in the loop guards.
  int64_t audio_at_video[3] = {-1, -1, -1};
  while (fmt_read_frame(s, pkt) >= 0) {
    if (pkt->stream_index == 0) {
      got_audio.insert(got_audio.end(), pkt->data, pkt->data + pkt->size);
    } else {
      ASSERT_LT(got_video.size(), 3u);
      // Pictures are timed in single frames, and a JPEG holds 5 of them, so the timestamps are 0,
      // 5 and 10. At 10 pictures per second that is 0, 0.5 and 1 second.
      EXPECT_EQ(pkt->pts, static_cast<int64_t>(got_video.size()) * 5);
      audio_at_video[got_video.size()] = static_cast<int64_t>(got_audio.size());
      got_video.emplace_back(pkt->data, pkt->data + pkt->size);
    }
    packet_unref(pkt);
  }
  packet_free(&pkt);
  fmt_close_input(&s);
  EXPECT_TRUE(got_audio == audio);
  ASSERT_EQ(got_video.size(), 3u);
  for (size_t k = 0; k < 3; k++) {
    Bytes want = jpegs[k];
    // The demuxer returns whole blocks, zero fill included; it does not look for the end of the
    // JPEG.
    want.resize(64, 0);
    EXPECT_EQ(got_video[k], want);
    // Each picture leaves once the audio reached its time (k / 2 seconds),
    // and not a whole packet later.
    EXPECT_GE(audio_at_video[k], static_cast<int64_t>(k) * 8000);
    EXPECT_LE(audio_at_video[k], static_cast<int64_t>(k) * 8000 + 4096);
  }
}

}  // namespace
