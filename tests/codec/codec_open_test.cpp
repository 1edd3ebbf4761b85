// codec_open: every check and message before the codec's init, the
// experimental refusal, option consumption, init failures and closing.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>

#include "codec/codec.h"
#include "support/log_capture.h"
#include "codec/support/test_codecs.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

// Opens contexts bound to test codecs and checks the return code, the log, the fields left in the
// context and two shared counters, test_codec_inits and test_codec_closes. The counters show
// whether a codec's own callbacks ran; they keep counting across tests, so each use compares with
// a value read beforehand. A typical test allocates through alloc, sets fields, calls codec_open
// and lets CtxPtr free the context. The context keeps a pointer to its codec record, so records
// built here must outlive the contexts that use them.
struct CtxDeleter {
  void operator()(AVCodecContext *c) const { codec_context_free(&c); }
};
using CtxPtr = std::unique_ptr<AVCodecContext, CtxDeleter>;

// A null codec is allowed and gives a context that is not yet bound to any codec.
CtxPtr alloc(const AVCodec *codec) { return CtxPtr(codec_context_alloc(codec)); }

// A video decoder that nothing registers, for the size checks.
AVCodec video_codec(AVCodecID id) {
  // Copying the record keeps the callbacks and capabilities of daala_dec, so only the id, the name
  // and the lowres limit differ from a codec that is known to open.
  AVCodec c = test_codecs::daala_dec;
  c.id = id;
  c.name = "vxtest_sizes";
  // Leaves room for the lowres of 40 used in DimensionsAndLowres, so that case reaches the shift
  // cap and not this limit.
  c.max_lowres = 64;
  return c;
}

TEST(CodecOpen, RefusalsBeforeTheCodecRuns) {
  // One refused open. A null alloc_with normally leaves the context unbound, but the loop binds
  // the sizes record when there is a setup and no open_with.
  struct Case {
    const char *what;
    const AVCodec *alloc_with;
    const AVCodec *open_with;
    // A plain function pointer, so the lambdas in the table cannot capture anything. Null means
    // the context is opened as allocated.
    void (*setup)(AVCodecContext *);
    int code;
    const char *message;  // error-level line, or null for none
  };
  static const AVCodec *dec = &test_codecs::codec2_dec;
  // Rows with a null message check the code and the untouched state but not the wording. The huge
  // extradata row uses (1 << 28) - 64 = 268435392 bytes, a size that must already be refused. The
  // 513 channels row is the partner of the 512 that ChannelLayouts accepts.
  const Case cases[] = {
      {"no codec", nullptr, nullptr, nullptr, AVERR_INVAL, "No codec provided to codec_open()\n"},
      {"other codec", &test_codecs::codec2_dec, &test_codecs::daala_dec, nullptr, AVERR_INVAL,
       "This AVCodecContext was allocated for vxtest_codec2, but vxtest_daala passed to codec_open()\n"},
      {"kind mismatch", nullptr, &test_codecs::daala_dec,
       [](AVCodecContext *c) { c->kind = MEDIA_KIND_AUDIO; }, AVERR_INVAL, "Codec type or id mismatches\n"},
      {"id mismatch", nullptr, &test_codecs::daala_dec, [](AVCodecContext *c) { c->codec_id = CODEC_ID_H264; },
       AVERR_INVAL, "Codec type or id mismatches\n"},
      {"negative extradata", dec, nullptr, [](AVCodecContext *c) { c->extradata_size = -1; }, AVERR_INVAL,
       nullptr},
      {"huge extradata", dec, nullptr, [](AVCodecContext *c) { c->extradata_size = (1 << 28) - 64; },
       AVERR_INVAL, nullptr},
      {"whitelist", dec, nullptr, [](AVCodecContext *c) { (void)option_set(c, "codec_whitelist", "a,b", 0); },
       AVERR_INVAL, "Codec (vxtest_codec2) not on whitelist 'a,b'\n"},
      {"sample rate", dec, nullptr, [](AVCodecContext *c) { c->sample_rate = -1; }, AVERR_INVAL,
       "Invalid sample rate: -1\n"},
      {"block align", dec, nullptr, [](AVCodecContext *c) { c->block_align = -5; }, AVERR_INVAL,
       "Invalid block align: -5\n"},
      {"encoder without layout", &test_codecs::codec2_enc, nullptr, nullptr, AVERR_INVAL,
       "Encoder requires channel layout to be set\n"},
      {"513 channels", dec, nullptr, [](AVCodecContext *c) { speaker_layout_default(&c->ch_layout, 513); },
       AVERR_INVAL, "Too many channels: 513\n"},
      {"legacy count contradicts mask", dec, nullptr,
       [](AVCodecContext *c) {
         // A stereo mask has two channels, so it cannot agree with a count of three, and the open
         // must refuse instead of picking one of them.
         c->channels = 3;
         c->channel_layout = LAYOUT_MASK_STEREO;
       },
       AVERR_INVAL, "Invalid channel layout\n"},
      {"experimental", &test_codecs::daala_enc_exp, nullptr, nullptr, AVERR_EXPERIMENTAL,
       "The encoder 'vxtest_daala_enc' is experimental but experimental codecs are not enabled, add '-strict -2' "
       "if you want to use it.\n"},
      {"display size too large", nullptr, nullptr,
       [](AVCodecContext *c) {
         // Each side fits an int, but the product is 10,000,000,000 pixels, which does not fit in
         // 32 bits.
         c->width = 100000;
         c->height = 100000;
       },
       AVERR_INVAL, nullptr},
  };
  // Static, so the record outlives each context that points at it.
  static const AVCodec sizes = video_codec(CODEC_ID_DAALA);
  for (const Case &c : cases) {
    const AVCodec *bound = c.alloc_with;
    // Only the display size row meets this condition. The "no codec" row has no setup and stays
    // unbound, and the mismatch rows name a codec to open with.
    if (!bound && !c.open_with && c.setup) bound = &sizes;
    CtxPtr ctx = alloc(bound);
    ASSERT_TRUE(ctx) << c.what;
    if (c.setup) c.setup(ctx.get());
    int inits = test_codec_inits.load();
    // Created after the setup, so messages from setting options are not mistaken for messages from
    // codec_open.
    LogCapture log;
    EXPECT_EQ(codec_open(ctx.get(), c.open_with, nullptr), c.code) << c.what;
    if (c.message) {
      EXPECT_TRUE(log.has(c.message, LOG_ERROR)) << c.what << "\n" << log.all();
    }
    EXPECT_FALSE(codec_is_open(ctx.get())) << c.what;
    // An unchanged counter proves that the refusal came before the codec's init and not out of it.
    EXPECT_EQ(test_codec_inits.load(), inits) << c.what << ": init must not run";
  }
}

TEST(CodecOpen, FailedSizeCheckZeroesAllFourDimensions) {
  static const AVCodec sizes = video_codec(CODEC_ID_DAALA);
  CtxPtr ctx = alloc(&sizes);
  ctx->width = ctx->height = 100000;
  {
    LogCapture log;
    EXPECT_EQ(codec_open(ctx.get(), nullptr, nullptr), AVERR_INVAL);
  }
  // The OR is zero only if all four fields are zero, so one check covers them all.
  EXPECT_EQ(ctx->width | ctx->height | ctx->coded_width | ctx->coded_height, 0);

  // H.264 keeps both sizes when all four are given; the later check then
  // drops them with a warning and the open goes on.
  static const AVCodec h264 = video_codec(CODEC_ID_H264);
  CtxPtr both = alloc(&h264);
  both->width = both->height = both->coded_width = both->coded_height = 100000;
  LogCapture log;
  // The same oversized numbers that failed above must not fail here. The id is the only difference
  // between the two records.
  EXPECT_EQ(codec_open(both.get(), nullptr, nullptr), 0);
  EXPECT_TRUE(log.has("Ignoring invalid width/height values\n", LOG_WARNING)) << log.all();
  EXPECT_EQ(both->width | both->height | both->coded_width | both->coded_height, 0);
}

TEST(CodecOpen, DimensionsAndLowres) {
  // Sizes before and after an open: w and h are the display size, cw and ch the coded size, and
  // the want_ fields hold the same four afterwards.
  struct Case {
    AVCodecID id;
    int w, h, cw, ch, lowres;
    int want_w, want_h, want_cw, want_ch;
  };
  // The display size is the coded size divided by 2 to the power of lowres, rounded up: 101x51 at
  // lowres 1 gives 51x26, while the coded size stays 101x51. The last row repeats the sizes of the
  // H.264 row with another id, and there the display height of 1080 is replaced by the coded 1088.
  const Case cases[] = {
      {CODEC_ID_DAALA, 101, 51, 0, 0, 1, 51, 26, 101, 51},      // display size drives both, rounded up
      {CODEC_ID_DAALA, 64, 48, 100, 50, 0, 100, 50, 100, 50},   // coded size wins
      {CODEC_ID_DAALA, 1920, 1080, 0, 0, 40, 1, 1, 1920, 1080}, // shift capped at 31
      {CODEC_ID_H264, 1920, 1080, 1920, 1088, 0, 1920, 1080, 1920, 1088},  // cropping codec keeps both
      {CODEC_ID_VP6F, 300, 200, 304, 208, 0, 300, 200, 304, 208},
      {CODEC_ID_DAALA, 1920, 1080, 1920, 1088, 0, 1920, 1088, 1920, 1088},
  };
  for (const Case &c : cases) {
    // The one static record is overwritten on each pass. That works because the context of the
    // previous pass is freed at the end of the loop body, before the record changes.
    static AVCodec codec;
    codec = video_codec(c.id);
    CtxPtr ctx = alloc(&codec);
    ctx->width = c.w;
    ctx->height = c.h;
    ctx->coded_width = c.cw;
    ctx->coded_height = c.ch;
    ctx->lowres = c.lowres;
    ASSERT_EQ(codec_open(ctx.get(), nullptr, nullptr), 0);
    EXPECT_EQ(ctx->width, c.want_w);
    EXPECT_EQ(ctx->height, c.want_h);
    EXPECT_EQ(ctx->coded_width, c.want_cw);
    EXPECT_EQ(ctx->coded_height, c.want_ch);
  }
}

TEST(CodecOpen, InvalidSampleAspectRatioIsDropped) {
  CtxPtr ctx = alloc(&test_codecs::daala_dec);
  ctx->width = 320;
  ctx->height = 240;
  ctx->sample_aspect_ratio = AVFraction{-4, 3};
  LogCapture log;
  ASSERT_EQ(codec_open(ctx.get(), nullptr, nullptr), 0);
  // The warning prints the numerator as an unsigned 32-bit number: -4 becomes 4294967296 - 4 =
  // 4294967292.
  EXPECT_TRUE(log.has("ignoring invalid SAR: 4294967292/3\n", LOG_WARNING)) << log.all();
  EXPECT_EQ(ctx->sample_aspect_ratio.numerator, 0);
  EXPECT_EQ(ctx->sample_aspect_ratio.denominator, 1);
}

TEST(CodecOpen, ChannelLayouts) {
  // A decoder that sets the layout itself opens without one.
  CtxPtr none = alloc(&test_codecs::codec2_dec);
  EXPECT_EQ(codec_open(none.get(), nullptr, nullptr), 0);

  CtxPtr max = alloc(&test_codecs::codec2_enc);
  max->sample_rate = 8000;
  max->sample_fmt = SAMPLEFMT_S16;
  // 512 is the largest count that opens; the refusal table tries 513.
  speaker_layout_default(&max->ch_layout, 512);
  EXPECT_EQ(codec_open(max.get(), nullptr, nullptr), 0);

  // The legacy mask alone builds the layout; a decoder leaves the legacy
  // fields in step with it.
  CtxPtr legacy = alloc(&test_codecs::codec2_dec);
  // The 5.1 mask names six speakers, which is where the count of 6 below comes from. ch_layout is
  // left unset, so the mask is the sole source.
  legacy->channel_layout = LAYOUT_MASK_5POINT1;
  ASSERT_EQ(codec_open(legacy.get(), nullptr, nullptr), 0);
  EXPECT_EQ(legacy->ch_layout.order, AV_CHANNEL_ORDER_BITMASK);
  EXPECT_EQ(legacy->ch_layout.u.mask, LAYOUT_MASK_5POINT1);
  EXPECT_EQ(legacy->ch_layout.count, 6);
  EXPECT_EQ(legacy->channels, 6);

  // A legacy count alone gives an unspecified layout of that count.
  CtxPtr count = alloc(&test_codecs::codec2_enc);
  count->sample_rate = 8000;
  count->sample_fmt = SAMPLEFMT_S16;
  // The legacy count is enough to meet the encoder's demand for a channel layout, though it says
  // nothing about which speakers are meant.
  count->channels = 3;
  ASSERT_EQ(codec_open(count.get(), nullptr, nullptr), 0);
  EXPECT_EQ(count->ch_layout.order, AV_CHANNEL_ORDER_UNSPEC);
  EXPECT_EQ(count->ch_layout.count, 3);
}

TEST(CodecOpen, AudioTimeBaseFollowsTheSampleRate) {
  CtxPtr ctx = alloc(&test_codecs::codec2_enc);
  ctx->sample_rate = 48000;
  ASSERT_EQ(speaker_layout_from_mask(&ctx->ch_layout, LAYOUT_MASK_STEREO), 0);
  ASSERT_EQ(codec_open(ctx.get(), nullptr, nullptr), 0);
  // One tick per sample: a rate of 48000 gives a time base of 1/48000.
  EXPECT_EQ(ctx->time_base.numerator, 1);
  EXPECT_EQ(ctx->time_base.denominator, 48000);

  CtxPtr kept = alloc(&test_codecs::codec2_enc);
  kept->sample_rate = 48000;
  // A time base set by the caller must survive; the sample rate only fills in one that was left
  // unset.
  kept->time_base = AVFraction{1, 1000};
  speaker_layout_default(&kept->ch_layout, 1);
  ASSERT_EQ(codec_open(kept.get(), nullptr, nullptr), 0);
  EXPECT_EQ(kept->time_base.denominator, 1000);
}

TEST(CodecOpen, ExperimentalCodecs) {
  // The registry has a non-experimental vvc decoder too: the refusal names it.
  CtxPtr ctx = alloc(&test_codecs::vvc_dec_exp);
  {
    LogCapture log;
    EXPECT_EQ(codec_open(ctx.get(), nullptr, nullptr), AVERR_EXPERIMENTAL);
    EXPECT_TRUE(log.has("The decoder 'vxtest_vvc_exp' is experimental but experimental codecs are not "
                             "enabled, add '-strict -2' if you want to use it.\n", LOG_ERROR));
    EXPECT_TRUE(log.has("Alternatively use the non experimental decoder 'vvc'.\n", LOG_ERROR)) << log.all();
  }
  EXPECT_EQ(ctx->codec, &test_codecs::vvc_dec_exp);  // still bound after the failure
  // The refused open left the context bound and closed, so the same context can be opened once the
  // compliance level is lowered to allow experimental codecs.
  ctx->strict_std_compliance = STRICT_EXPERIMENTAL;
  EXPECT_EQ(codec_open(ctx.get(), nullptr, nullptr), 0);
  EXPECT_TRUE(codec_is_open(ctx.get()));
}

TEST(CodecOpen, OptionsAreConsumedAndTheRestReturned) {
  CtxPtr ctx = alloc(&test_codecs::codec2_dec);
  AVStrDict *opts = nullptr;
  // Three kinds of key: "mode" belongs to the codec's private data, "b" is a general option that
  // lands in bit_rate, and the third is known to neither.
  ASSERT_EQ(strdict_set(&opts, "mode", "7", 0), 0);
  ASSERT_EQ(strdict_set(&opts, "b", "1000", 0), 0);
  ASSERT_EQ(strdict_set(&opts, "no_such_option", "1", 0), 0);
  // On success the dictionary behind the pointer is replaced by the entries that nobody used, so
  // the caller can report them. Here that leaves one of three.
  ASSERT_EQ(codec_open(ctx.get(), nullptr, &opts), 0);
  EXPECT_EQ(static_cast<TestPrivate *>(ctx->priv_data)->mode, 7);
  EXPECT_EQ(ctx->bit_rate, 1000);
  EXPECT_EQ(strdict_count(opts), 1);
  EXPECT_NE(strdict_get(opts, "no_such_option", nullptr, 0), nullptr);
  // The pointer is used again below as an empty dictionary, so the leftovers have to be released
  // first.
  strdict_free(&opts);

  // A bad value fails the open and leaves the caller's dictionary whole.
  CtxPtr bad = alloc(&test_codecs::codec2_dec);
  ASSERT_EQ(strdict_set(&opts, "mode", "12", 0), 0);
  ASSERT_EQ(strdict_set(&opts, "b", "1000", 0), 0);
  {
    LogCapture log;
    EXPECT_LT(codec_open(bad.get(), nullptr, &opts), 0);
  }
  // Both entries must still be there, including the valid "b", so a failed open does not hand back
  // a half-used dictionary.
  EXPECT_EQ(strdict_count(opts), 2);
  strdict_free(&opts);
}

TEST(CodecOpen, OpeningTwiceChangesNothing) {
  CtxPtr ctx = alloc(&test_codecs::codec2_enc);
  ctx->sample_rate = 8000;
  speaker_layout_default(&ctx->ch_layout, 1);
  int inits = test_codec_inits.load();
  ASSERT_EQ(codec_open(ctx.get(), nullptr, nullptr), 0);
  EXPECT_EQ(test_codec_inits.load(), inits + 1);
  ctx->sample_rate = -1;  // would fail a real open
  // An open context returns success before any argument is checked. Passing a different codec to a
  // closed context is refused, as the "other codec" row shows.
  EXPECT_EQ(codec_open(ctx.get(), &test_codecs::daala_dec, nullptr), 0);
  EXPECT_EQ(test_codec_inits.load(), inits + 1);
  // Still the value derived from the first open's rate of 8000, not from the -1 set since.
  EXPECT_EQ(ctx->time_base.denominator, 8000);
  EXPECT_EQ(ctx->codec, &test_codecs::codec2_enc);
}

TEST(CodecOpen, InitFailureRunsCloseOnlyWhenTheCodecAsksForIt) {
  struct Case {
    const AVCodec *codec;
    // Number of close calls expected for each failed open, not for the whole test.
    int closes;
  };
  const Case cases[] = {{&test_codecs::smv_fail_cleanup, 1}, {&test_codecs::fourgv_fail, 0}};
  for (const Case &c : cases) {
    CtxPtr ctx = alloc(c.codec);
    int closes = test_codec_closes.load();
    EXPECT_EQ(codec_open(ctx.get(), nullptr, nullptr), AVERR_INVALIDDATA) << c.codec->name;
    EXPECT_EQ(test_codec_closes.load() - closes, c.closes) << c.codec->name;
    EXPECT_FALSE(codec_is_open(ctx.get()));
    EXPECT_EQ(ctx->codec, c.codec);
    // The context can be tried again, and freeing it does not close twice.
    EXPECT_EQ(codec_open(ctx.get(), nullptr, nullptr), AVERR_INVALIDDATA);
    ctx.reset();
    // Two failed opens give 2 * 1 = 2 closes for the codec that asks for cleanup and 2 * 0 = 0 for
    // the other. The reset just before must add none.
    EXPECT_EQ(test_codec_closes.load() - closes, 2 * c.closes) << c.codec->name;
  }
}

TEST(CodecOpen, CloseReleasesAndUnbinds) {
  CtxPtr ctx = alloc(&test_codecs::codec2_enc);
  ctx->sample_rate = 8000;
  ctx->sample_fmt = SAMPLEFMT_S16;
  speaker_layout_default(&ctx->ch_layout, 2);
  // Eight bytes of data plus 64 zeroed bytes of padding. The context takes over the buffer, and
  // closing an encoder releases it, so the test must not free it.
  ctx->extradata = static_cast<uint8_t *>(mem_alloc_zeroed(8 + 64));
  ctx->extradata_size = 8;
  ASSERT_EQ(codec_open(ctx.get(), nullptr, nullptr), 0);
  ASSERT_TRUE(codec_is_open(ctx.get()));
  EXPECT_EQ(ctx->codec_descriptor, codec_desc_get(CODEC_ID_CODEC2));
  int closes = test_codec_closes.load();
  EXPECT_EQ(codec_close(ctx.get()), 0);
  EXPECT_EQ(test_codec_closes.load(), closes + 1);
  EXPECT_FALSE(codec_is_open(ctx.get()));
  EXPECT_EQ(ctx->codec, nullptr);
  EXPECT_EQ(ctx->extradata, nullptr);  // an encoder's extradata is its own
  EXPECT_EQ(ctx->extradata_size, 0);
  // Closing a closed context succeeds without running the codec's close again, which the unchanged
  // counter confirms.
  EXPECT_EQ(codec_close(ctx.get()), 0);
  EXPECT_EQ(test_codec_closes.load(), closes + 1);
  EXPECT_EQ(codec_close(nullptr), 0);
}

TEST(CodecOpen, DecoderDerivesTheBitRateOfFixedWidthAudio) {
  // Declared before the context, so it is destroyed after it and the context's codec pointer stays
  // valid throughout.
  AVCodec pcm = test_codecs::codec2_dec;
  pcm.id = CODEC_ID_PCM_S24LE;
  pcm.name = "vxtest_pcm";
  // Dropping the private class, its size and its defaults together keeps the copied record
  // consistent: it then has no private options at all.
  pcm.priv_class = nullptr;
  pcm.priv_data_size = 0;
  pcm.defaults = nullptr;
  CtxPtr ctx = alloc(&pcm);
  ctx->bit_rate = 0;
  ctx->sample_rate = 48000;
  speaker_layout_default(&ctx->ch_layout, 2);
  ASSERT_EQ(codec_open(ctx.get(), nullptr, nullptr), 0);
  // Rate times channels times bits per sample: 48000 * 2 * 24 = 2304000 bits per second.
  EXPECT_EQ(ctx->bit_rate, 48000 * 2 * 24);
  EXPECT_EQ(ctx->channels, 2);
  EXPECT_EQ(ctx->channel_layout, LAYOUT_MASK_STEREO);
}

}  // namespace
