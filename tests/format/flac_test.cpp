// FLAC files made by the flac tool: our demuxer, parser and decoder give
// exactly the samples `flac -d` gives, at every compression level, depth,
// channel count and odd rate; the frames agree with GStreamer's flacparse;
// tags and pictures with what metaflac wrote; seeking lands on the right
// sample; damage costs only the damaged frame. And the files our encoder
// and muxer make: the flac tool accepts them, their MD5 and samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "audio_tools.h"
#include "codec/codec.h"
#include "codec/decode.h"
#include "codec/encode.h"
#include "format/io/ioctx.h"
#include "format/mux.h"
#include "format/demux.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/frame.h"
#include "util/packet.h"

namespace {

using audio_tools::Bytes;
using audio_tools::out;
using audio_tools::path;
using audio_tools::sh;

// Registered during static initialisation, so before the tests run. GoogleTest takes ownership of
// the environment, so it is not deleted here.
testing::Environment *const cleanup = testing::AddGlobalTestEnvironment(new audio_tools::ScratchCleanup);

struct Source {
  int rate, channels, bps;
};

// A half-second raw source of distinct signals per channel, and the file
// the flac tool makes of it with the given options.
std::string make_flac(const std::string &name, const Source &src, const std::string &options) {
  // The raw file stays in the scratch directory as name.raw, and the encoder tests read it again
  // as their input. Shell commands use such bare names, while library calls get path(name).
  const std::string raw = name + ".raw";
  const std::string fmt = " --force-raw-format --endian=little --sign=signed";
  // The effect lists eight signals, enough for the eight-channel cases, so that swapped channels
  // would show up in the comparison.
  EXPECT_EQ(sh("sox -n -r " + std::to_string(src.rate) + " -c " + std::to_string(src.channels) + " -b " +
               std::to_string(src.bps) + " -e signed -t raw " + raw +
               " synth 0.5 sine 440 pinknoise sine 1000 brownnoise sine 3000 whitenoise sine 200 sine 50 gain -3"),
            0);
  // Raw input has no header, so layout, depth and rate are all given on the command line. The -f
  // lets a second call with the same name overwrite the first file, as the seek test does.
  EXPECT_EQ(sh("flac -f -s " + options + fmt + " --channels=" + std::to_string(src.channels) + " --bps=" +
               std::to_string(src.bps) + " --sample-rate=" + std::to_string(src.rate) + " " + raw + " -o " + name +
               ".flac"),
            0);
  return name + ".flac";
}

// The interleaved samples `flac -d` writes, right-justified.
std::vector<int32_t> tool_samples(const std::string &file, int bps) {
  EXPECT_EQ(sh("flac -d -f -s --force-raw-format --endian=little --sign=signed " + file + " -o " + file + ".ref"), 0);
  const Bytes b = audio_tools::read(file + ".ref");
  std::vector<int32_t> v;
  // Whole bytes per sample: 8 bits take 1 and 24 bits take 3.
  const int width = (bps + 7) / 8;
  for (size_t i = 0; i + width <= b.size(); i += width) {
    uint32_t u = 0;
    for (int k = 0; k < width; k++) u |= uint32_t(b[i + k]) << (8 * k);
    // Moves the sign bit to the top and back down to extend it. For 24 bits the shift is 8: FF FF
    // FF is read as 0x00FFFFFF, becomes 0xFFFFFF00 and ends as -1.
    const int shift = 32 - 8 * width;
    v.push_back(static_cast<int32_t>(u << shift) >> shift);
  }
  return v;
}

// ret covers only the opening of the file. Packets the decoder refuses are counted in errors, so a
// damaged file can have ret 0 and errors 1. The packet lists hold stream 0 only, in reading order.
struct Decoded {
  int ret = 0;
  int sample_rate = 0, channels = 0, bits = 0;
  int64_t duration = 0;
  std::vector<int32_t> samples;  // interleaved, right-justified
  std::vector<int> packet_sizes;
  std::vector<int64_t> packet_pts;
  int errors = 0;
};

// The decoder's samples sit at the top of their 16- or 32-bit word, so they are shifted down by
// the unused bits: 8-bit audio in S16 by 8, 24-bit audio in S32 by 8, and 16-bit audio in S16 by
// 0. Only plane 0 is read, which holds the channels interleaved.
void append_frame(const AVFrame *f, int bits, std::vector<int32_t> *out) {
  const int ch = f->layout.count;
  for (int i = 0; i < f->sample_count * ch; i++) {
    if (f->format == SAMPLEFMT_S16) {
      out->push_back(reinterpret_cast<const int16_t *>(f->plane_table[0])[i] >> (16 - bits));
    } else {
      out->push_back(reinterpret_cast<const int32_t *>(f->plane_table[0])[i] >> (32 - bits));
    }
  }
}

// Demuxes and decodes every packet; seek_to (in samples, when >= 0) seeks
// first.
Decoded decode(const std::string &file, int64_t seek_to = -1) {
  Decoded d;
  AVFormatContext *s = nullptr;
  if ((d.ret = fmt_open_input(&s, path(file).c_str(), nullptr, nullptr)) < 0) return d;
  EXPECT_STREQ(s->demuxer->name, "flac");
  const AVStream *st = s->streams[0];
  d.duration = st->duration;
  AVCodecContext *ctx = codec_context_alloc(find_decoder(CODEC_ID_FLAC));
  // The stream parameters have to be in the context before it is opened. Rate, layout and depth
  // are then read back from the context, so the tests check what the decoder reports.
  EXPECT_EQ(codec_params_to_context(ctx, st->params), 0);
  EXPECT_EQ(codec_open(ctx, nullptr, nullptr), 0);
  d.sample_rate = ctx->sample_rate;
  d.channels = ctx->ch_layout.count;
  d.bits = ctx->bits_per_raw_sample;
  if (seek_to >= 0) {
    // SEEK_BACKWARD asks for a position at or before the target, so the first packet may start
    // earlier than seek_to.
    EXPECT_GE(fmt_seek_frame(s, 0, seek_to, SEEK_BACKWARD), 0);
  }
  AVPacket *pkt = packet_alloc();
  AVFrame *frame = frame_alloc();
  // Takes the frames that are ready and stops at the first non-zero code, whether that means more
  // input is wanted or the stream has ended.
  auto drain = [&] {
    while (codec_receive_frame(ctx, frame) == 0) {
      append_frame(frame, d.bits, &d.samples);
      frame_unref(frame);
    }
  };
  while (fmt_read_frame(s, pkt) >= 0) {
    // A file with a cover picture has a second stream whose packets must not reach the audio
    // decoder.
    if (pkt->stream_index == 0) {
      d.packet_sizes.push_back(pkt->size);
      d.packet_pts.push_back(pkt->pts);
      // A refused packet is counted and reading goes on, which lets the damage test see that later
      // frames still decode.
      if (codec_send_packet(ctx, pkt) < 0) d.errors++;
      drain();
    }
    packet_unref(pkt);
  }
  // The null packet tells the decoder that no more input follows, so the drain after it gets
  // whatever was held back.
  EXPECT_EQ(codec_send_packet(ctx, nullptr), 0);
  drain();
  frame_free(&frame);
  packet_free(&pkt);
  codec_context_free(&ctx);
  fmt_close_input(&s);
  return d;
}

struct LevelCase {
  const char *name;
  Source src;
  const char *options;
};

class FlacToolFiles : public testing::TestWithParam<LevelCase> {};

TEST_P(FlacToolFiles, DecodeBitExactlyLikeTheFlacTool) {
  audio_tools::require_tools({"sox", "flac"});
  const LevelCase &c = GetParam();
  const std::string file = make_flac(c.name, c.src, c.options);
  const std::vector<int32_t> ref = tool_samples(file, c.src.bps);
  const Decoded d = decode(file);
  ASSERT_EQ(d.ret, 0);
  EXPECT_EQ(d.sample_rate, c.src.rate);
  EXPECT_EQ(d.channels, c.src.channels);
  EXPECT_EQ(d.bits, c.src.bps);
  EXPECT_EQ(d.errors, 0);
  // The duration counts samples per channel and ref holds interleaved values: 22050 stereo samples
  // make 44100 entries.
  EXPECT_EQ(d.duration * c.src.channels, static_cast<int64_t>(ref.size()));
  ASSERT_EQ(d.samples.size(), ref.size());
  EXPECT_TRUE(d.samples == ref);
}

// The --lax option lets the tool leave the streamable subset, which caps the LPC order at 12 for
// rates up to 48 kHz, so "-l 32" at 44100 Hz needs it.
INSTANTIATE_TEST_SUITE_P(
    LevelsDepthsLayouts, FlacToolFiles,
    testing::Values(LevelCase{"level0", {44100, 2, 16}, "-0"}, LevelCase{"level5", {44100, 2, 16}, "-5"},
                    LevelCase{"level8", {44100, 2, 16}, "-8"}, LevelCase{"u8_mono", {48000, 1, 8}, "-5"},
                    LevelCase{"s24_96k", {96000, 2, 24}, "-8"}, LevelCase{"six_channels", {48000, 6, 16}, "-5"},
                    LevelCase{"eight_channels", {11025, 8, 16}, "-8"},
                    // Rates without a code of their own: kHz, Hz and tens of Hz.
                    LevelCase{"rate_37800", {37800, 2, 24}, "-0"}, LevelCase{"rate_44101", {44101, 1, 16}, "-5"},
                    LevelCase{"rate_100010", {100010, 1, 16}, "-5"},
                    // Block sizes coded in 8 and 16 bits, LPC order 32, escaped partitions.
                    LevelCase{"block_192", {8000, 2, 16}, "-5 --lax --blocksize=192"},
                    LevelCase{"block_1000", {8000, 1, 16}, "-5 --lax --blocksize=1000"},
                    LevelCase{"lpc32", {44100, 2, 16}, "-8 --lax -l 32 -e -r 0,15"}),
    [](const auto &info) { return std::string(info.param.name); });

// flacparse's frames: "size end_sample" per frame.
std::vector<std::pair<int, int64_t>> gst_frames(const std::string &file) {
  // With silent=false and -v, fakesink prints a line for each buffer. The grep drops the buffers
  // marked as headers, and sed keeps only the byte count and the end offset.
  std::istringstream lines(out("gst-launch-1.0 -v filesrc location=" + file +
                               " ! flacparse ! fakesink silent=false 2>&1 | grep -o 'chain.*' | grep -v header | sed -E "
                               "'s/.*\\(([0-9]+) bytes.*offset_end: ([0-9]+).*/\\1 \\2/'"));
  std::vector<std::pair<int, int64_t>> frames;
  int size;
  int64_t end;
  while (lines >> size >> end) frames.emplace_back(size, end);
  return frames;
}

TEST(FlacParser, FramesAndTimesAgreeWithGstreamer) {
  audio_tools::require_tools({"sox", "flac", "gst-launch-1.0"});
  for (const char *level : {"-0", "-8"}) {
    // The level is part of the name, so the two rounds use separate files, "gst-0" and "gst-8".
    const std::string file = make_flac(std::string("gst") + level, {44100, 2, 16}, level);
    const auto gst = gst_frames(file);
    const Decoded d = decode(file);
    ASSERT_EQ(d.ret, 0);
    // Asserted before the loop, because the loop indexes both lists by the same i.
    ASSERT_EQ(d.packet_sizes.size(), gst.size()) << level;
    ASSERT_FALSE(gst.empty());
    for (size_t i = 0; i < gst.size(); i++) {
      EXPECT_EQ(d.packet_sizes[i], gst[i].first) << i;
      // Each frame starts where the one before ended.
      EXPECT_EQ(d.packet_pts[i], i ? gst[i - 1].second : 0) << i;
    }
  }
}

TEST(FlacDemuxer, TagsAndPicturesAsMetaflacWroteThem) {
  audio_tools::require_tools({"sox", "flac", "metaflac"});
  const std::string file = make_flac("tagged", {44100, 2, 16}, "-5");
  // Makes a small PNG without needing an image tool: a spectrogram of a short tone, with -r
  // leaving out axes and legend.
  ASSERT_EQ(sh("sox -n -r 8000 pic.wav synth 0.2 sine 500 && sox pic.wav -n spectrogram -r -x 100 -y 65 -o cover.png"), 0);
  // The leading 3 is the picture type for a front cover, which is expected back as the "comment"
  // tag, and the third field becomes the "title".
  ASSERT_EQ(sh("metaflac --set-tag=TITLE=Ünïcode --set-tag=ARTIST=one --set-tag=ARTIST=two "
               "--set-tag=WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x3 '--import-picture-from=3|image/png|the cover||cover.png' " +
               file),
            0);
  const Bytes png = audio_tools::read("cover.png");
  ASSERT_FALSE(png.empty());
  AVFormatContext *s = nullptr;
  ASSERT_EQ(fmt_open_input(&s, path(file).c_str(), nullptr, nullptr), 0);
  // The tag was written as TITLE, so finding it as "title" shows that the look-up ignores case.
  const AVStrDictEntry *e = strdict_get(s->metadata, "title", nullptr, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->value, "Ünïcode");
  e = strdict_get(s->metadata, "ARTIST", nullptr, 0);
  ASSERT_NE(e, nullptr);
  // Two tags of the same name end up in one entry, joined by a semicolon in the order they were
  // written.
  EXPECT_STREQ(e->value, "one;two");
  // The channel mask describes the layout and must not show up among the user's tags.
  EXPECT_EQ(strdict_get(s->metadata, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK", nullptr, 0), nullptr);
  ASSERT_EQ(s->stream_count, 2u);
  const AVStream *pic = s->streams[1];
  EXPECT_TRUE(pic->disposition & DISPOSITION_ATTACHED_PIC);
  EXPECT_EQ(pic->params->codec_id, CODEC_ID_PNG);
  EXPECT_STREQ(strdict_get(pic->metadata, "title", nullptr, 0)->value, "the cover");
  EXPECT_STREQ(strdict_get(pic->metadata, "comment", nullptr, 0)->value, "Cover (front)");
  // The picture is the first packet of its stream, byte for byte.
  AVPacket *pkt = packet_alloc();
  bool seen = false;
  // Stops at the first packet of the picture stream, or at the end of the file if there is none,
  // in which case seen stays false and fails the test below.
  while (!seen && fmt_read_frame(s, pkt) >= 0) {
    if (pkt->stream_index == 1) {
      seen = true;
      EXPECT_TRUE(Bytes(pkt->data, pkt->data + pkt->size) == png);
    }
    packet_unref(pkt);
  }
  EXPECT_TRUE(seen);
  packet_free(&pkt);
  fmt_close_input(&s);
}

TEST(FlacDemuxer, SeeksToTheFrameHoldingTheTarget) {
  audio_tools::require_tools({"sox", "flac"});
  // Seek points every 0.1 s, and none at all.
  for (const char *options : {"-5 -S 0.1s", "-5 --no-seektable"}) {
    const std::string file = make_flac("seek", {44100, 2, 16}, options);
    const std::vector<int32_t> ref = tool_samples(file, 16);
    // With blocks of 4096 samples, 13000 lies in the frame that starts at 12288 and 20000 in the
    // one at 16384. The target 4096 is itself a frame start and must give 4096, not the frame
    // before.
    for (int64_t target : {int64_t{13000}, int64_t{4096}, int64_t{20000}}) {
      const Decoded d = decode(file, target);
      ASSERT_EQ(d.ret, 0);
      ASSERT_FALSE(d.packet_pts.empty());
      const int64_t first = d.packet_pts[0];
      EXPECT_LE(first, target) << options;
      // Together with the check above this pins one frame: it starts no later than the target and
      // ends after it.
      EXPECT_GT(first + 4096, target) << options;
      // What follows is the tool's output from that sample on.
      ASSERT_EQ(d.samples.size(), ref.size() - static_cast<size_t>(first) * 2) << options;
      EXPECT_TRUE(std::equal(d.samples.begin(), d.samples.end(), ref.begin() + first * 2)) << options;
    }
  }
}

// A damaged byte costs its frame only; a cut file ends cleanly.
TEST(FlacDemuxer, DamageCostsOnlyTheDamagedFrame) {
  audio_tools::require_tools({"sox", "flac"});
  const std::string file = make_flac("damage", {44100, 2, 16}, "-5");
  const Decoded clean = decode(file);
  ASSERT_EQ(clean.ret, 0);
  Bytes b = audio_tools::read(file);
  const size_t mid = b.size() / 2;
  // 0x55 has four bits set, so the byte changes whatever its value was.
  b[mid] ^= 0x55;
  {
    std::ofstream f(path("damaged.flac"), std::ios::binary);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
    std::ofstream g(path("cut.flac"), std::ios::binary);
    // The cut file takes bytes 0 to mid - 1, so it ends just before the damaged byte and tests
    // truncation alone. The block around the streams closes both files before they are decoded.
    g.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(mid));
  }
  const Decoded damaged = decode("damaged.flac");
  ASSERT_EQ(damaged.ret, 0);
  // The packet sizes must match those of the undamaged file, so the damage may not shift any frame
  // boundary.
  EXPECT_EQ(damaged.packet_sizes, clean.packet_sizes);
  EXPECT_LE(damaged.errors, 1);
  // At most one block may be lost: 4096 samples in two channels, or 8192 values.
  EXPECT_GE(damaged.samples.size() + 4096 * 2, clean.samples.size());
  const Decoded cut = decode("cut.flac");
  ASSERT_EQ(cut.ret, 0);
  EXPECT_LE(cut.errors, 1);
  // The cut file must yield a prefix of the clean samples, with nothing altered before the break.
  EXPECT_TRUE(std::equal(cut.samples.begin(), cut.samples.end(), clean.samples.begin()));
}

}  // namespace

namespace {

// Encodes a raw source (interleaved little-endian, bps bits) with our
// encoder at a level and writes it with our muxer.
int encode_with_us(const std::string &raw, const Source &src, int level, const std::string &out_name,
                   const char *muxer = "flac") {
  const Bytes b = audio_tools::read(raw);
  const AVCodec *codec = find_encoder(CODEC_ID_FLAC);
  if (!codec) return AVERR_ENCODER_NOT_FOUND;
  AVCodecContext *ctx = codec_context_alloc(codec);
  speaker_layout_default(&ctx->ch_layout, src.channels);
  ctx->sample_rate = src.rate;
  // Depths above 16 bits go into S32 and the rest into S16. bits_per_raw_sample tells the encoder
  // how many of the top bits count.
  ctx->sample_fmt = src.bps > 16 ? SAMPLEFMT_S32 : SAMPLEFMT_S16;
  ctx->bits_per_raw_sample = src.bps;
  ctx->compression_level = level;
  // One tick is one sample, so the position at can serve directly as the pts below.
  ctx->time_base = {1, src.rate};
  // From here on each step runs only while ret is not negative, so the first error is the one
  // returned and the clean-up at the end is reached in every case.
  int ret = codec_open(ctx, nullptr, nullptr);
  AVFormatContext *oc = nullptr;
  if (ret >= 0) ret = fmt_alloc_output_context(&oc, nullptr, muxer, path(out_name).c_str());
  AVStream *st = ret >= 0 ? fmt_new_stream(oc) : nullptr;
  if (ret >= 0 && !st) ret = AVERR_NOMEM;
  // Copied after codec_open, so the stream also gets what the encoder filled in while opening. The
  // header is written later still, since it is made from these parameters.
  if (ret >= 0) ret = codec_params_from_context(st->params, ctx);
  if (ret >= 0) {
    st->time_base = ctx->time_base;
    ret = ioctx_open(&oc->io, path(out_name).c_str(), IO_WRITE);
  }
  if (ret >= 0) ret = fmt_write_header(oc, nullptr);
  AVPacket *pkt = packet_alloc();
  auto drain = [&] {
    int r;
    while ((r = codec_receive_packet(ctx, pkt)) == 0) {
      pkt->stream_index = 0;
      if ((r = fmt_interleaved_write_frame(oc, pkt)) < 0) return r;
    }
    // AGAIN only means the encoder wants more input, and EOF that it has been flushed. Both count
    // as success, while write errors and other codes are passed on.
    return r == AVERR_AGAIN || r == AVERR_EOF ? 0 : r;
  };
  const int width = (src.bps + 7) / 8;
  const int64_t total = static_cast<int64_t>(b.size()) / width / src.channels;
  // frame_size is set once the encoder is open. The last frame may be shorter: at 4096 per frame,
  // 22050 samples give five full frames and one of 1570.
  for (int64_t at = 0; ret >= 0 && at < total; at += ctx->frame_size) {
    AVFrame *f = frame_alloc();
    f->format = ctx->sample_fmt;
    f->sample_rate = src.rate;
    f->sample_count = static_cast<int>(std::min<int64_t>(ctx->frame_size, total - at));
    f->pts = at;
    (void)speaker_layout_copy(&f->layout, &ctx->ch_layout);
    // Format, sample count and layout must be set first, as the size of the buffer follows from
    // them.
    ret = frame_get_buffer(f, 0);
    for (int i = 0; ret >= 0 && i < f->sample_count * src.channels; i++) {
      uint32_t u = 0;
      const size_t off = static_cast<size_t>((at * src.channels + i) * width);
      for (int k = 0; k < width; k++) u |= uint32_t(b[off + static_cast<size_t>(k)]) << (8 * k);
      // Same sign extension as in tool_samples, leaving v right-justified.
      const int32_t v = static_cast<int32_t>(u << (32 - 8 * width)) >> (32 - 8 * width);
      // The encoder takes samples at the top of the word, the reverse of append_frame: a 24-bit
      // value of 1 is stored as 256.
      if (src.bps > 16)
        reinterpret_cast<int32_t *>(f->plane_table[0])[i] = static_cast<int32_t>(static_cast<uint32_t>(v) << (32 - src.bps));
      else
        reinterpret_cast<int16_t *>(f->plane_table[0])[i] = static_cast<int16_t>(v << (16 - src.bps));
    }
    if (ret >= 0) ret = codec_send_frame(ctx, f);
    frame_free(&f);
    if (ret >= 0) ret = drain();
  }
  // The null frame flushes the encoder. The packets it still holds have to be written before the
  // trailer.
  if (ret >= 0) ret = codec_send_frame(ctx, nullptr);
  if (ret >= 0) ret = drain();
  if (ret >= 0) ret = fmt_write_trailer(oc);
  packet_free(&pkt);
  if (oc) {
    // The muxer state goes first, then the output is closed and its pointer cleared, so that the
    // context is not freed with a closed handle still in it.
    mux_release_state(oc);
    if (oc->io) (void)ioctx_close(oc->io);
    oc->io = nullptr;
    fmt_free_context(&oc);
  }
  codec_context_free(&ctx);
  return ret;
}

// level goes both to the flac tool, as "-5" for instance, and to our encoder, so the sizes are
// compared at the same setting.
struct EncodeCase {
  const char *name;
  Source src;
  int level;
};

class FlacEncoder : public testing::TestWithParam<EncodeCase> {};

// Our files pass flac -t (which checks the MD5 signature), decode to the
// very samples we were given, and are within a few percent of the flac
// tool's size at the same level.
TEST_P(FlacEncoder, FilesPassTheFlacToolAndMatchItsSize) {
  audio_tools::require_tools({"sox", "flac"});
  const EncodeCase &c = GetParam();
  // Must come before our own encoding, because make_flac also writes the raw file that
  // encode_with_us reads.
  const std::string ref = make_flac(std::string("enc_") + c.name, c.src, "-" + std::to_string(c.level));
  const std::string raw = std::string("enc_") + c.name + ".raw";
  const std::string ours = std::string("ours_") + c.name + ".flac";
  ASSERT_EQ(encode_with_us(raw, c.src, c.level, ours), 0);
  EXPECT_EQ(sh("flac -t -s " + ours), 0);
  // Both files are decoded by the flac tool here, which judges our encoder without our decoder.
  // The next check then runs our decoder on our file.
  EXPECT_TRUE(tool_samples(ours, c.src.bps) == tool_samples(ref, c.src.bps));
  const Decoded d = decode(ours);
  EXPECT_TRUE(d.samples == tool_samples(ref, c.src.bps));
  const double ratio = static_cast<double>(audio_tools::read(ours).size()) / static_cast<double>(audio_tools::read(ref).size());
  // Only an upper bound: a file smaller than the tool's passes, and one 5 percent larger fails.
  EXPECT_LT(ratio, 1.05) << "ours " << audio_tools::read(ours).size() << " flac " << audio_tools::read(ref).size();
  // The signature is taken over the unencoded samples, so two encoders given the same input must
  // store the same one even though their frames differ.
  EXPECT_EQ(out("metaflac --show-md5sum " + ours), out("metaflac --show-md5sum " + ref));
  EXPECT_EQ(out("metaflac --show-total-samples " + ours), out("metaflac --show-total-samples " + ref));
}

INSTANTIATE_TEST_SUITE_P(
    Levels, FlacEncoder,
    testing::Values(EncodeCase{"l0", {44100, 2, 16}, 0}, EncodeCase{"l1", {44100, 2, 16}, 1},
                    EncodeCase{"l2", {44100, 2, 16}, 2}, EncodeCase{"l3", {44100, 2, 16}, 3},
                    EncodeCase{"l4", {44100, 2, 16}, 4}, EncodeCase{"l5", {44100, 2, 16}, 5},
                    EncodeCase{"l6", {44100, 2, 16}, 6}, EncodeCase{"l7", {44100, 2, 16}, 7},
                    EncodeCase{"l8", {44100, 2, 16}, 8}, EncodeCase{"s24", {96000, 2, 24}, 5},
                    EncodeCase{"u8_mono", {22050, 1, 8}, 8}, EncodeCase{"six", {48000, 6, 16}, 5},
                    EncodeCase{"eight", {44100, 8, 24}, 8},
                    EncodeCase{"rate_37800", {37800, 2, 16}, 5}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// In Ogg the first STREAMINFO is final: its signature stays unset rather
// than wrong, and the tool decodes the stream to our input.
TEST(FlacEncoder, OggFlacPassesTheFlacTool) {
  audio_tools::require_tools({"sox", "flac"});
  const Source src{44100, 2, 16};
  const std::string ref = make_flac("ogg_src", src, "-5");
  // Reads ogg_src.raw, which make_flac left behind above.
  ASSERT_EQ(encode_with_us("ogg_src.raw", src, 5, "ours.oga", "ogg"), 0);
  EXPECT_EQ(sh("flac -t -s --ogg ours.oga"), 0);
  EXPECT_EQ(sh("flac -d -f -s --ogg --force-raw-format --endian=little --sign=signed ours.oga -o ours.raw"), 0);
  // Both files are raw little-endian samples of the same depth, so they can be compared byte for
  // byte.
  EXPECT_TRUE(audio_tools::read("ours.raw") == audio_tools::read("ogg_src.raw"));
}

}  // namespace
