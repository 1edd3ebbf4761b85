// Raw PCM formats: every layout round-trips through its muxer and demuxer,
// sox agrees on the samples both ways, and bad parameters or truncated
// input are handled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "format/pcm_raw.h"
#include "pcmraw_helpers.h"
#include "support/io_test_kit.h"
#include "util/channel_layout.h"

using namespace rawfmt;

namespace {

// Sends byte patterns through the raw PCM muxers and demuxers and compares data, parameters and
// timestamps, then does the same with samples made by sox. Headerless files say nothing about
// themselves, so each test passes rate and channels as options or relies on the defaults.
// add_audio sets up the stream for the muxer, and as_packets cuts a byte block into timed packets
// for it.
struct PcmCase {
  const char *name;
  AVCodecID codec;
  int bytes;  // per sample
};

// Each name serves as muxer name, demuxer name and file suffix. The 21 entries are also the number
// of raw PCM demuxers the probing test at the end expects to find.
const PcmCase kCases[] = {
    {"alaw", CODEC_ID_PCM_ALAW, 1},   {"mulaw", CODEC_ID_PCM_MULAW, 1}, {"vidc", CODEC_ID_PCM_VIDC, 1},
    {"f64be", CODEC_ID_PCM_F64BE, 8}, {"f64le", CODEC_ID_PCM_F64LE, 8}, {"f32be", CODEC_ID_PCM_F32BE, 4},
    {"f32le", CODEC_ID_PCM_F32LE, 4}, {"s32be", CODEC_ID_PCM_S32BE, 4}, {"s32le", CODEC_ID_PCM_S32LE, 4},
    {"s24be", CODEC_ID_PCM_S24BE, 3}, {"s24le", CODEC_ID_PCM_S24LE, 3}, {"s16be", CODEC_ID_PCM_S16BE, 2},
    {"s16le", CODEC_ID_PCM_S16LE, 2}, {"s8", CODEC_ID_PCM_S8, 1},       {"u32be", CODEC_ID_PCM_U32BE, 4},
    {"u32le", CODEC_ID_PCM_U32LE, 4}, {"u24be", CODEC_ID_PCM_U24BE, 3}, {"u24le", CODEC_ID_PCM_U24LE, 3},
    {"u16be", CODEC_ID_PCM_U16BE, 2}, {"u16le", CODEC_ID_PCM_U16LE, 2}, {"u8", CODEC_ID_PCM_U8, 1},
};

// Has the signature mux_memory's setup needs once wrapped in a lambda; calling it twice on one
// context adds two streams.
void add_audio(AVFormatContext *s, AVCodecID codec, int rate, int channels) {
  AVStream *st = fmt_new_stream(s);
  st->params->kind = MEDIA_KIND_AUDIO;
  st->params->codec_id = codec;
  st->params->sample_rate = rate;
  speaker_layout_default(&st->params->ch_layout, channels);
}

// Times count sample frames, where block is the bytes of one frame. The chunk must be a multiple
// of block, or the division rounds down and later timestamps fall behind. 12000 bytes in chunks of
// 2800 with block 4 give four packets of 700 frames and a last one of 200 at pts 2800.
std::vector<OutPacket> as_packets(const Bytes &data, size_t chunk, int block) {
  std::vector<OutPacket> v;
  int64_t pts = 0;
  for (size_t off = 0; off < data.size(); off += chunk) {
    OutPacket p;
    // The end is clamped to the data, so the last packet may be shorter than chunk.
    p.data.assign(data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(std::min(data.size(), off + chunk)));
    p.pts = p.dts = pts;
    p.duration = static_cast<int64_t>(p.data.size()) / block;
    pts += p.duration;
    v.push_back(std::move(p));
  }
  return v;
}

TEST(PcmRaw, EveryLayoutRoundTripsWithTimestamps) {
  iokit::TempDir tmp;
  for (const PcmCase &c : kCases) {
    SCOPED_TRACE(c.name);
    // Bytes per sample times two channels, which is also the block_align expected from the
    // demuxer.
    const int block = c.bytes * 2;
    // 3000 frames do not divide evenly by the 700 per packet, so a short last packet is always
    // part of the test.
    const Bytes data = iokit::pattern(static_cast<size_t>(block) * 3000, 3);
    MuxResult m = mux_memory(c.name, [&](AVFormatContext *s) { add_audio(s, c.codec, 22050, 2); },
                             as_packets(data, static_cast<size_t>(block) * 700, block));
    ASSERT_GE(m.ret, 0);
    EXPECT_EQ(m.out, data);
    const std::string path = tmp.write_file(std::string("in.") + c.name, m.out);
    Demuxed d = demux_file(path, c.name, {{"sample_rate", "22050"}, {"ch_layout", "stereo"}});
    ASSERT_GE(d.ret, 0);
    EXPECT_EQ(d.end, AVERR_EOF);
    EXPECT_EQ(d.par.codec_id, c.codec);
    EXPECT_EQ(d.par.sample_rate, 22050);
    EXPECT_EQ(d.par.ch_layout.count, 2);
    EXPECT_EQ(d.par.block_align, block);
    EXPECT_EQ(d.time_base.numerator, 1);
    EXPECT_EQ(d.time_base.denominator, 22050);
    EXPECT_EQ(d.all(), data);
    int64_t expect_pts = 0;
    for (const OutPacket &p : d.packets) {
      // No packet may split a frame, because its pts could then no longer be a whole number of
      // samples.
      EXPECT_EQ(p.data.size() % static_cast<size_t>(block), 0u);
      EXPECT_LE(p.data.size(), static_cast<size_t>(PCM_RAW_PACKET_SAMPLES * block));
      // The demuxer cuts packets its own way, not as they were muxed, so the expected time is
      // rebuilt from the sizes seen so far.
      EXPECT_EQ(p.pts, expect_pts);
      expect_pts += static_cast<int64_t>(p.data.size()) / block;
    }
    EXPECT_EQ(expect_pts, 3000);
  }
}

TEST(PcmRaw, DefaultsAndTelephonyRate) {
  iokit::TempDir tmp;
  const std::string path = tmp.write_file("x.raw", iokit::pattern(100));
  Demuxed d = demux_file(path, "s16le");
  ASSERT_GE(d.ret, 0);
  EXPECT_EQ(d.par.sample_rate, 44100);
  EXPECT_EQ(d.par.ch_layout.count, 1);
  // The same file with no options in either case: A-law falls back to 8000 Hz where s16le uses
  // 44100.
  Demuxed a = demux_file(path, "alaw");
  ASSERT_GE(a.ret, 0);
  EXPECT_EQ(a.par.sample_rate, 8000);
}

TEST(PcmRaw, BadParametersAndOddInput) {
  iokit::TempDir tmp;
  {
    LogCapture log{LOG_TRACE};
    Demuxed d = demux_file(tmp.write_file("a.raw", iokit::pattern(64)), "s16le", {{"sample_rate", "0"}});
    EXPECT_EQ(d.ret, AVERR_INVAL);
    EXPECT_TRUE(log.has("Invalid sample rate 0\n"));
  }
  {
    Demuxed d = demux_file(tmp.write_file("b.raw", iokit::pattern(64)), "s16le", {{"ch_layout", "nonsense"}});
    EXPECT_LT(d.ret, 0);
  }
  {
    // A trailing partial sample frame is dropped, never handed on.
    LogCapture log{LOG_TRACE};
    // Stereo s16le has 4 bytes per frame, so 43 bytes hold 10 full frames, or 40 bytes, and 3 left
    // over.
    Demuxed d = demux_file(tmp.write_file("c.raw", iokit::pattern(4 * 10 + 3)), "s16le", {{"ch_layout", "stereo"}});
    ASSERT_GE(d.ret, 0);
    EXPECT_EQ(d.all().size(), 40u);
    EXPECT_TRUE(log.has("Dropping 3 bytes of an incomplete sample at the end of the input\n"));
  }
  {
    // With no header to miss, an empty file opens normally and the first read reports the end.
    Demuxed d = demux_file(tmp.write_file("empty.raw", Bytes{}), "f32le");
    ASSERT_GE(d.ret, 0);
    EXPECT_TRUE(d.packets.empty());
    EXPECT_EQ(d.end, AVERR_EOF);
  }
}

TEST(PcmRaw, SeekLandsOnTheSample) {
  iokit::TempDir tmp;
  const Bytes data = iokit::pattern(4 * 5000, 9);
  const std::string path = tmp.write_file("s.raw", data);
  // Frame 1234 starts at byte 4936, since stereo s16le takes 4 bytes per frame.
  Demuxed d = demux_file(path, "s16le", {{"ch_layout", "stereo"}, {"sample_rate", "8000"}}, 1234);
  ASSERT_GE(d.end, AVERR_EOF);
  ASSERT_FALSE(d.packets.empty());
  EXPECT_EQ(d.packets[0].pts, 1234);
  const Bytes got = d.all();
  // Everything from the target to the end must follow, here 3766 frames or 15064 bytes; matching
  // only the first pts would not show a wrong byte offset.
  EXPECT_EQ(got, Bytes(data.begin() + 4 * 1234, data.end()));
}

TEST(PcmRaw, MuxerRefusesOtherCodecsAndStreams) {
  {
    LogCapture log{LOG_TRACE};
    // The packet list is empty, so the refusal has to come from the stream setup alone.
    MuxResult m = mux_memory("s16le", [](AVFormatContext *s) { add_audio(s, CODEC_ID_PCM_S24LE, 8000, 1); }, {});
    EXPECT_EQ(m.ret, AVERR_INVAL);
    EXPECT_TRUE(log.has("s16le muxer supports only codec pcm_s16le for type audio\n"));
  }
  {
    LogCapture log{LOG_TRACE};
    MuxResult m = mux_memory("u8", [](AVFormatContext *s) {
      add_audio(s, CODEC_ID_PCM_U8, 8000, 1);
      // Both streams have the right codec, which leaves their number as the only reason to refuse.
      add_audio(s, CODEC_ID_PCM_U8, 8000, 1);
    }, {});
    EXPECT_EQ(m.ret, AVERR_INVAL);
    EXPECT_TRUE(log.has("u8 files have exactly one stream\n"));
  }
}

TEST(PcmRaw, NoProbingButExtensions) {
  uintptr_t it = 0;
  int seen = 0;
  while (const AVDemuxer *d = fmt_demuxer_iterate(&it)) {
    // Leaves only the demuxers with a raw audio codec; those without a raw codec and raw video are
    // passed over.
    if (d->raw_codec_id == CODEC_ID_NONE || d->raw_codec_id == CODEC_ID_RAWVIDEO) continue;
    // Raw samples have no signature to recognise, so these formats are found by name or extension
    // only.
    EXPECT_EQ(d->op_probe, nullptr) << d->name;
    seen++;
  }
  EXPECT_EQ(seen, 21);
}

// sox reads and writes headerless PCM too: it must see our samples, and
// we must see its.
struct SoxCase {
  const char *ours;
  // Has to describe the same layout as the name beside it, because sox cannot detect a mismatch in
  // headerless data.
  const char *sox_args;  // encoding/bits/endianness for -t raw
  bool wav;              // WAVE can carry the layout
};

// WAVE stores samples little-endian, with 8-bit PCM unsigned and 16-bit PCM signed, which rules
// out the big-endian rows and u16le.
const SoxCase kSoxCases[] = {
    {"s16le", "-e signed -b 16 -L", true},  {"s16be", "-e signed -b 16 -B", false},
    {"s24le", "-e signed -b 24 -L", true},  {"s32be", "-e signed -b 32 -B", false},
    {"u8", "-e unsigned -b 8", true},       {"u16le", "-e unsigned -b 16 -L", false},
    {"f32le", "-e float -b 32 -L", true},   {"f64be", "-e float -b 64 -B", false},
    {"alaw", "-e a-law -b 8", true},        {"mulaw", "-e mu-law -b 8", true},
};

TEST(PcmRaw, AgreesWithSox) {
  if (!have_tool("sox")) GTEST_SKIP() << "sox not installed";
  iokit::TempDir tmp;
  for (const SoxCase &c : kSoxCases) {
    SCOPED_TRACE(c.ours);
    const std::string raw = tmp.path(std::string("sox.") + c.ours);
    // 0.3 s at 44100 Hz is 13230 frames, so s16le stereo gives 52920 bytes.
    ASSERT_EQ(run("sox -n -r 44100 -c 2 -t raw " + std::string(c.sox_args) + " " + raw +
                  " synth 0.3 sine 440 sine 660 gain -3"),
              0);
    const Bytes sox_bytes = iokit::TempDir::read_file(raw);
    // Without this, a sox run that wrote nothing would let the comparisons below match on empty
    // data.
    ASSERT_FALSE(sox_bytes.empty());
    // sox's raw file through our demuxer and our WAV muxer: sox reads the
    // WAV back to the very same samples.
    Demuxed d = demux_file(raw, c.ours, {{"sample_rate", "44100"}, {"ch_layout", "stereo"}});
    ASSERT_GE(d.ret, 0);
    ASSERT_EQ(d.all(), sox_bytes);
    // Also sets the packet size for the raw muxer below, the largest multiple of block up to 4096:
    // for s24le stereo, block is 6, 4096 % 6 is 4, and the packets are 4092 bytes.
    const int block = d.par.block_align;
    if (c.wav) {
    MuxResult w = mux_memory("wav", [&](AVFormatContext *s) { add_audio(s, d.par.codec_id, 44100, 2); },
                             d.packets);
    ASSERT_GE(w.ret, 0);
    const std::string wav = tmp.write_file(std::string("out_") + c.ours + ".wav", w.out);
    const std::string back = tmp.path(std::string("back.") + c.ours);
    // sox gets no rate or channels for the WAV file, so it has to take them from the header our
    // muxer wrote.
    ASSERT_EQ(run("sox " + wav + " -t raw " + c.sox_args + " " + back), 0);
    EXPECT_EQ(iokit::TempDir::read_file(back), sox_bytes);
    }
    // And our raw output read by sox as raw gives its samples again.
    MuxResult r = mux_memory(c.ours, [&](AVFormatContext *s) { add_audio(s, d.par.codec_id, 44100, 2); },
                             as_packets(d.all(), 4096u - 4096u % static_cast<size_t>(block), block));
    ASSERT_GE(r.ret, 0);
    const std::string ours = tmp.write_file(std::string("ours.") + c.ours, r.out);
    const std::string again = tmp.path(std::string("again.") + c.ours);
    ASSERT_EQ(run("sox -t raw -r 44100 -c 2 " + std::string(c.sox_args) + " " + ours + " -t raw " + c.sox_args +
                  " " + again),
              0);
    EXPECT_EQ(iokit::TempDir::read_file(again), sox_bytes);
  }
}

}  // namespace
