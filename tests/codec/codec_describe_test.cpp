// The one-line description of a codec context.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "codec/codec.h"
#include "codec/support/test_codecs.h"
#include "util/log.h"
#include "util/option.h"

namespace {

// Builds contexts by hand and compares the text that codec_context_describe writes for them. The
// helpers video and audio fill in a basic context, each test changes fields on it, and describe
// turns it into a string. The output also depends on the encoding argument, the context's
// separator option and the global log level.
struct CtxDeleter {
  void operator()(AVCodecContext *c) const { codec_context_free(&c); }
};
using CtxPtr = std::unique_ptr<AVCodecContext, CtxDeleter>;

std::string describe(const AVCodecContext *ctx, int encoding = 0) {
  char buf[512];
  codec_context_describe(buf, sizeof buf, ctx, encoding);
  return buf;
}

// Clears bit_rate because a context allocated without a codec starts at 128000, which would
// otherwise add a rate to each expected text.
CtxPtr video(AVCodecID id) {
  CtxPtr ctx(codec_context_alloc(nullptr));
  ctx->kind = MEDIA_KIND_VIDEO;
  ctx->codec_id = id;
  ctx->pix_fmt = PIXFMT_YUV420P;
  ctx->width = 1920;
  ctx->height = 1080;
  ctx->bit_rate = 0;
  return ctx;
}

// Leaves the default bit_rate in place, so callers set the rate they want to see.
CtxPtr audio(AVCodecID id, int rate, AVSampleFmt fmt) {
  CtxPtr ctx(codec_context_alloc(nullptr));
  ctx->kind = MEDIA_KIND_AUDIO;
  ctx->codec_id = id;
  ctx->sample_rate = rate;
  ctx->sample_fmt = fmt;
  (void)speaker_layout_from_mask(&ctx->ch_layout, LAYOUT_MASK_STEREO);
  return ctx;
}

TEST(CodecDescribe, Video) {
  CtxPtr ctx = video(CODEC_ID_H264);
  EXPECT_EQ(describe(ctx.get()), "Video: h264, yuv420p, 1920x1080");

  ctx->profile = 100;
  // The tag is read from its lowest byte up: 0x61, 0x76, 0x63, 0x31 spell "avc1".
  ctx->codec_tag = 0x31637661;  // "avc1"
  ctx->color_range = COLOR_RANGE_LIMITED;
  ctx->color_primaries = COLOR_PRI_BT709;
  ctx->color_trc = COLOR_TRC_BT709;
  // With matrix, primaries and transfer all the same, the name is printed once instead of three
  // times.
  ctx->colorspace = COLOR_SPC_BT709;
  ctx->field_order = FIELD_ORDER_PROGRESSIVE;
  // Square pixels make the display ratio 1920:1080, which reduces to 16:9.
  ctx->sample_aspect_ratio = AVFraction{1, 1};
  ctx->bit_rate = 4500000;
  ctx->properties = CODEC_CTX_PROP_CLOSED_CAPTIONS;
  EXPECT_EQ(describe(ctx.get()),
            "Video: h264 (High) (avc1 / 0x31637661), yuv420p(tv, bt709, progressive), 1920x1080 "
            "[SAR 1:1 DAR 16:9], Closed Captions, 4500 kb/s");
  // For encoding, the quantizer range from the default qmin and qmax appears and the closed
  // captions note does not.
  EXPECT_EQ(describe(ctx.get(), 1),
            "Video: h264 (High) (avc1 / 0x31637661), yuv420p(tv, bt709, progressive), 1920x1080 "
            "[SAR 1:1 DAR 16:9], q=2-31, 4500 kb/s");
}

TEST(CodecDescribe, SeparatorAndMixedColourDescription) {
  CtxPtr ctx = video(CODEC_ID_HEVC);
  ctx->pix_fmt = PIXFMT_YUV420P10LE;
  ctx->bits_per_raw_sample = 8;  // fewer than the format's 10
  ctx->colorspace = COLOR_SPC_BT2020_NCL;
  ctx->color_primaries = COLOR_PRI_BT2020;
  ctx->color_trc = COLOR_TRC_SMPTE2084;
  // With bit_rate at 0, the maximum rate is printed instead, marked "max.".
  ctx->rc_max_rate = 8000000;
  ASSERT_EQ(option_set(ctx.get(), "dump_separator", "|", 0), 0);
  // The mixed colour form puts the size behind the separator too.
  EXPECT_EQ(describe(ctx.get()), "Video: hevc|yuv420p10le(8 bpc, bt2020nc/bt2020/smpte2084)|1920x1080, max. 8000 kb/s");
  // The primaries stay set, so the three-part colour form remains and the unset parts read
  // "unknown". Clearing bits_per_raw_sample removes the "bpc" note.
  ctx->color_trc = COLOR_TRC_UNSPECIFIED;
  ctx->colorspace = COLOR_SPC_UNSPECIFIED;
  ctx->bits_per_raw_sample = 0;
  ctx->pix_fmt = PIXFMT_NONE;
  EXPECT_EQ(describe(ctx.get()), "Video: hevc|none(unknown/bt2020/unknown)|1920x1080, max. 8000 kb/s");
}

TEST(CodecDescribe, VerboseAddsDetail) {
  CtxPtr ctx = video(CODEC_ID_DAALA);
  ctx->codec = &test_codecs::daala_dec;
  ctx->coded_width = 1920;
  ctx->coded_height = 1088;
  ctx->refs = 4;
  ctx->chroma_sample_location = CHROMA_LOC_LEFT;
  // The log level is global, so it is saved and put back before any check runs.
  int level = log_get_level();
  log_set_level(LOG_VERBOSE);
  std::string verbose = describe(ctx.get());
  log_set_level(level);
  EXPECT_EQ(verbose, "Video: daala (vxtest_daala), 4 reference frames, yuv420p(left), 1920x1080 (1920x1088)");
  // The same context at the restored level loses the reference count, chroma location and coded
  // size.
  EXPECT_EQ(describe(ctx.get()), "Video: daala (vxtest_daala), yuv420p, 1920x1080");
}

TEST(CodecDescribe, Audio) {
  CtxPtr aac = audio(CODEC_ID_AAC, 48000, SAMPLEFMT_FLTP);
  aac->profile = 1;
  aac->bit_rate = 128000;
  EXPECT_EQ(describe(aac.get()), "Audio: aac (LC), 48000 Hz, stereo, fltp, 128 kb/s");

  // Fixed-width audio reports the rate its samples take.
  CtxPtr pcm = audio(CODEC_ID_PCM_S24LE, 44100, SAMPLEFMT_S32);
  pcm->bits_per_raw_sample = 24;
  // This value must be ignored: 44100 Hz * 2 channels * 24 bits is 2116800 bits per second,
  // printed as 2116 kb/s.
  pcm->bit_rate = 1;
  EXPECT_EQ(describe(pcm.get()), "Audio: pcm_s24le, 44100 Hz, stereo, s32 (24 bit), 2116 kb/s");

  // A zero rate and an unset sample format are left out, not printed as empty fields.
  CtxPtr pass = audio(CODEC_ID_AAC, 0, SAMPLEFMT_NONE);
  pass->bit_rate = 0;
  // The pass notes appear only when describing an encoder.
  pass->flags = CODEC_FLAG_PASS1 | CODEC_FLAG_PASS2;
  EXPECT_EQ(describe(pass.get(), 1), "Audio: aac, stereo, pass 1, pass 2");
  EXPECT_EQ(describe(pass.get(), 0), "Audio: aac, stereo");
}

TEST(CodecDescribe, OtherKindsAndTags) {
  CtxPtr sub(codec_context_alloc(nullptr));
  sub->kind = MEDIA_KIND_SUBTITLE;
  sub->codec_id = CODEC_ID_DVD_SUBTITLE;
  sub->bit_rate = 0;
  EXPECT_EQ(describe(sub.get()), "Subtitle: dvd_subtitle");
  sub->width = 720;
  sub->height = 576;
  // Bytes that are not printable appear as bracketed decimals, lowest byte first, and the hex form
  // drops the leading zero.
  sub->codec_tag = 0x01020304;
  EXPECT_EQ(describe(sub.get()), "Subtitle: dvd_subtitle ([4][3][2][1] / 0x1020304), 720x576");

  CtxPtr none(codec_context_alloc(nullptr));
  none->bit_rate = 5000;
  EXPECT_EQ(describe(none.get()), "Unknown: none");  // other kinds stop after the name
}

TEST(CodecDescribe, BufferLimits) {
  CtxPtr ctx = video(CODEC_ID_H264);
  // A null buffer is tolerated even with a nonzero size.
  codec_context_describe(nullptr, 10, ctx.get(), 0);
  char one = 'x';
  // Size 0 writes nothing at all, while size 1 leaves room only for the terminator.
  codec_context_describe(&one, 0, ctx.get(), 0);
  EXPECT_EQ(one, 'x');
  codec_context_describe(&one, 1, ctx.get(), 0);
  EXPECT_EQ(one, '\0');
  char small[8];
  // Filling with 'x' proves the call writes the terminator itself: seven characters and the null
  // exactly fill the eight bytes.
  memset(small, 'x', sizeof small);
  codec_context_describe(small, sizeof small, ctx.get(), 0);
  EXPECT_STREQ(small, "Video: ");
}

}  // namespace
