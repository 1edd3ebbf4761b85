// The option class and initialisation: aliases, defaults, validation
// messages, the working-format choice and engine reuse.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "resample/internal.h"
#include "resample/resampler.h"
#include "support/resample_test_util.h"
#include "util/class.h"
#include "util/error.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/rational.h"

namespace {

using Ctx = std::unique_ptr<ResamplerContext, CtxDeleter>;

TEST(Options, ClassAndAliases) {
  Ctx ctx(resampler_alloc());
  ASSERT_TRUE(ctx);
  EXPECT_STREQ(resampler_get_class()->name, "RUVerirodaz");
  // The class pointer has to be the first member of the context: the cast reads it straight from
  // the start of the object.
  EXPECT_EQ(*reinterpret_cast<const AVClass *const *>(ctx.get()), resampler_get_class());
  const struct {
    const char *alias, *name, *value;
  } pairs[] = {
      {"in_sample_rate", "isr", "44100"},       {"out_sample_rate", "osr", "48000"},
      {"in_sample_fmt", "isf", "s16"},          {"out_sample_fmt", "osf", "fltp"},
      {"internal_sample_fmt", "tsf", "s32p"},   {"in_chlayout", "ichl", "5.1"},
      {"out_chlayout", "ochl", "stereo"},       {"used_chlayout", "uchl", "quad"},
      {"in_channel_count", "ich", "6"},         {"out_channel_count", "och", "2"},
      {"used_channel_count", "uch", "4"},       {"in_channel_layout", "icl", "5.1"},
      {"out_channel_layout", "ocl", "stereo"},  {"center_mix_level", "clev", "0.5"},
      {"surround_mix_level", "slev", "0.25"},   {"rematrix_volume", "rmvol", "-1"},
      {"swr_flags", "flags", "res"},            {"resample_cutoff", "cutoff", "0.9"},
  };
  // Each value is set through the alias, then read back through both the alias and the short name.
  // The two readings are compared with each other and not with the text that was set, so the
  // getter may format a value in its own way. The returned strings belong to the caller and are
  // released here.
  for (const auto &p : pairs) {
    ASSERT_GE(option_set(ctx.get(), p.alias, p.value, 0), 0) << p.alias;
    char *a = nullptr, *b = nullptr;
    ASSERT_GE(option_get(ctx.get(), p.alias, 0, &a), 0) << p.alias;
    ASSERT_GE(option_get(ctx.get(), p.name, 0, &b), 0) << p.name;
    EXPECT_STREQ(a, b) << p.alias;
    mem_free(a);
    mem_free(b);
  }
  // The flag was last set by the "swr_flags" row above as the text "res". Reading it as an integer
  // shows that the named constant resolved to the flag's value.
  int64_t v = 0;
  ASSERT_GE(option_get_int(ctx.get(), "flags", 0, &v), 0);
  EXPECT_EQ(v, RESAMPLER_FLAG_RESAMPLE);
  ASSERT_GE(option_set(ctx.get(), "dither_method", "improved_e_weighted", 0), 0);
  ASSERT_GE(option_get_int(ctx.get(), "dither_method", 0, &v), 0);
  EXPECT_EQ(v, 68);
  ASSERT_GE(option_set(ctx.get(), "matrix_encoding", "dplii", 0), 0);
  ASSERT_GE(option_set(ctx.get(), "filter_type", "blackman_nuttall", 0), 0);
  ASSERT_GE(option_get_int(ctx.get(), "filter_type", 0, &v), 0);
  EXPECT_EQ(v, 1);
  // These values must be refused by the setter itself, so they never reach initialisation.
  EXPECT_LT(option_set(ctx.get(), "phase_shift", "25", 0), 0);
  EXPECT_LT(option_set(ctx.get(), "kaiser_beta", "1", 0), 0);
  EXPECT_LT(option_set(ctx.get(), "och", "65", 0), 0);
}

TEST(Options, Defaults) {
  Ctx ctx(resampler_alloc());
  const auto *s = reinterpret_cast<const ResamplerContext *>(ctx.get());
  // The mix levels are 1/sqrt(2) and 0.1 has no exact float form either, so these use the tolerant
  // comparison. The other defaults are compared exactly.
  EXPECT_FLOAT_EQ(s->clev, 0.70710678f);
  EXPECT_FLOAT_EQ(s->slev, 0.70710678f);
  EXPECT_EQ(s->lfe_mix_level, 0.0f);
  EXPECT_EQ(s->rematrix_volume, 1.0f);
  EXPECT_EQ(s->filter_size, 32);
  EXPECT_EQ(s->phase_shift, 10);
  EXPECT_EQ(s->linear_interp, 1);
  EXPECT_EQ(s->exact_rational, 1);
  EXPECT_EQ(s->filter_type, RESAMPLER_FILTER_KAISER);
  EXPECT_EQ(s->kaiser_beta, 9.0);
  EXPECT_EQ(s->min_compensation, FLT_MAX);
  EXPECT_FLOAT_EQ(s->min_hard_compensation, 0.1f);
  EXPECT_EQ(s->soft_compensation_duration, 1.0f);
  EXPECT_EQ(s->first_pts_in_samples, AV_TS_UNSET);
  // Formats start as "none", not as some usable format. That is why initialising without one is
  // reported as format -1 in the validation test below.
  EXPECT_EQ(s->in_sample_fmt, SAMPLEFMT_NONE);
  EXPECT_EQ(s->user_int_sample_fmt, SAMPLEFMT_NONE);
  EXPECT_EQ(s->precision, 20.0);
  // Allocation only fills in defaults; the context counts as initialised after a successful
  // resampler_init.
  EXPECT_FALSE(resampler_is_initialized(ctx.get()));
}

// One failing configuration. The options are key=value pairs joined by colons, and the message may
// be just a fragment of the logged text, as in the row that expects only "dither".
struct InitCase {
  const char *name;
  const char *options;  // applied to a fresh context
  const char *message;  // expected log text
};

// Each row leaves out or spoils one aspect of a configuration. Most rows keep both rates at 8000
// so that no resampling is involved; rows aimed at the engine or its filter use different rates.
TEST(Init, ValidationMessages) {
  const InitCase cases[] = {
      {"no input format", "osf=s16:isr=8000:osr=8000:ichl=mono:ochl=mono", "Requested input sample format -1 is invalid\n"},
      {"no output format", "isf=s16:isr=8000:osr=8000:ichl=mono:ochl=mono", "Requested output sample format -1 is invalid\n"},
      {"no input rate", "isf=s16:osf=s16:osr=8000:ichl=mono:ochl=mono", "Requested input sample rate 0 is invalid\n"},
      {"no output rate", "isf=s16:osf=s16:isr=8000:ichl=mono:ochl=mono", "Requested output sample rate 0 is invalid\n"},
      {"no input layout", "isf=s16:osf=s16:isr=8000:osr=8000:ochl=mono",
       "Input channel layout \"\" is invalid or unsupported.\n"},
      {"no output layout", "isf=s16:osf=s16:isr=8000:osr=8000:ichl=mono",
       "Output channel layout \"\" is invalid or unsupported.\n"},
      {"soxr", "isf=s16:osf=s16:isr=8000:osr=16000:ichl=mono:ochl=mono:resampler=soxr",
       "Requested resampling engine is unavailable\n"},
      {"packed working format", "isf=s16:osf=s16:isr=8000:osr=8000:ichl=mono:ochl=mono:tsf=s16",
       "Requested sample format s16 is not supported internally, s16p/s32p/s64p/fltp/dblp are supported\n"},
      {"s64p cannot resample", "isf=s16:osf=s16:isr=8000:osr=16000:ichl=mono:ochl=mono:tsf=s64p",
       "Resampling only supported with internal s16p/s32p/fltp/dblp\n"},
      {"s64p cannot mix", "isf=s64:osf=s64:isr=8000:osr=8000:ichl=stereo:ochl=mono:tsf=s64p",
       "Rematrixing is not supported with internal s64p"},
      {"mask against count", "isf=s16:osf=s16:isr=8000:osr=8000:ichl=stereo:ocl=5.1:och=2",
       "Output channel layout 5.1 mismatches specified channel count 2\n"},
      {"input mask against count", "isf=s16:osf=s16:isr=8000:osr=8000:icl=5.1:ich=2:ochl=stereo",
       "Input channel layout 5.1 mismatches specified channel count 2\n"},
      {"unknown order", "isf=s16:osf=s16:isr=8000:osr=8000:ichl=9C:ochl=stereo",
       "Rematrix is needed between 9 channels and stereo but there is not enough information to do it\n"},
      {"impossible matrix", "isf=s16:osf=s16:isr=8000:osr=8000:ichl=stereo:ochl=BL+BR",
       "no output channel can take FL+FR"},
      {"reserved dither method", "isf=flt:osf=s16:isr=8000:osr=8000:ichl=mono:ochl=mono:dither_method=10", "dither"},
      {"more used than input channels", "isf=s64:osf=u8p:isr=65280:osr=32000:ichl=3.0:ochl=stereo:uch=5",
       "Used channel count 5 is above the input channel count 3\n"},
      {"filter too long", "isf=flt:osf=flt:isr=48000:osr=8000:ichl=mono:ochl=mono:filter_size=2000000",
       "Filter length too large\n"},
  };
  for (const InitCase &c : cases) {
    // A new capture for each case keeps a message logged by an earlier row from satisfying a later
    // one.
    LogCapture log;
    Ctx ctx(resampler_alloc());
    // Applying the options must succeed even for a bad combination, because the conflict is meant
    // to be found by resampler_init, where all settings are known together.
    ASSERT_GE(option_apply_pairs(ctx.get(), c.options, "=", ":"), 0) << c.name;
    EXPECT_EQ(resampler_init(ctx.get()), AVERR_INVAL) << c.name;
    EXPECT_FALSE(resampler_is_initialized(ctx.get())) << c.name;
    EXPECT_TRUE(log.contains(c.message)) << c.name << ": " << log.all();
  }
}

// The working format depends on the work to be done as well as on the two sample formats. s16 to
// flt stays in s16p when nothing is mixed or resampled, but moves to fltp for a 5.1 to stereo mix
// or when "flags=res" forces resampling. s32 keeps s32p at equal rates and moves to fltp when the
// rate changes. The last row shows an explicit tsf overriding the choice, since flt to flt runs in
// s32p.
TEST(Init, WorkingFormatChoice) {
  const struct {
    AVSampleFmt in, out;
    int in_rate, out_rate;
    const char *in_layout, *out_layout, *extra;
    const char *expect;
  } cases[] = {
      {SAMPLEFMT_S16, SAMPLEFMT_S16, 48000, 44100, "stereo", "stereo", nullptr, "s16p"},
      {SAMPLEFMT_U8, SAMPLEFMT_S16P, 8000, 16000, "mono", "stereo", nullptr, "s16p"},
      {SAMPLEFMT_S16, SAMPLEFMT_FLT, 48000, 48000, "stereo", "stereo", nullptr, "s16p"},
      {SAMPLEFMT_S16, SAMPLEFMT_FLT, 48000, 48000, "5.1", "stereo", nullptr, "fltp"},
      {SAMPLEFMT_S16, SAMPLEFMT_FLT, 48000, 48000, "stereo", "stereo", "flags=res", "fltp"},
      {SAMPLEFMT_S32, SAMPLEFMT_S32P, 48000, 48000, "stereo", "stereo", nullptr, "s32p"},
      {SAMPLEFMT_S32, SAMPLEFMT_S32, 48000, 44100, "stereo", "stereo", nullptr, "fltp"},
      {SAMPLEFMT_FLT, SAMPLEFMT_S16, 48000, 48000, "stereo", "stereo", nullptr, "fltp"},
      {SAMPLEFMT_DBL, SAMPLEFMT_S16, 48000, 44100, "stereo", "stereo", nullptr, "dblp"},
      {SAMPLEFMT_S64, SAMPLEFMT_S16, 48000, 48000, "stereo", "stereo", nullptr, "dblp"},
      {SAMPLEFMT_FLT, SAMPLEFMT_FLT, 48000, 44100, "stereo", "stereo", "tsf=s32p", "s32p"},
  };
  for (const auto &c : cases) {
    // The choice is read from the log line written during initialisation, so the capture has to
    // exist before make_resampler runs.
    LogCapture log;
    Ctx ctx(make_resampler(c.in_layout, c.in, c.in_rate, c.out_layout, c.out, c.out_rate, c.extra));
    ASSERT_TRUE(ctx) << c.expect;
    EXPECT_TRUE(log.contains(std::string("Using ") + c.expect + " internally between filters\n"))
        << sample_fmt_name(c.in) << "->" << sample_fmt_name(c.out) << ": " << log.all();
  }
}

// With no used layout given, the input layout is the one in use: equal
// input and output layouts need no matrix, whatever their count or mask
// (a default layout for the count would differ from 6.0 and has no mask
// at all for 32 channels).
TEST(Init, UsedLayoutDefaultsToTheInputLayout) {
  const struct {
    const char *layout;
    int channels;
  } cases[] = {{"6.0", 6}, {"5.1", 6}, {"0xFFFFFFFF", 32}, {"stereo", 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.layout);
    int ret = 0;
    Ctx ctx(make_resampler(c.layout, SAMPLEFMT_S16, 8000, c.layout, SAMPLEFMT_S32, 8000, nullptr, &ret));
    ASSERT_TRUE(ctx) << ret;
    // Zero means that no mixing matrix is in use. The sample comparison below then confirms that
    // every channel passes through unmixed and in its own place.
    EXPECT_EQ(reinterpret_cast<ResamplerContext *>(ctx.get())->rematrix, 0);
    constexpr int kSamples = 64;
    std::vector<uint8_t> in(static_cast<size_t>(kSamples * c.channels * 2));
    for (size_t i = 0; i < in.size(); i += 2) {
      // Successive samples step by 1954 and wrap into the 16-bit range: i = 0 gives -30000 and i =
      // 2 gives -28046. Neighbouring channels therefore differ, and a swapped or mixed channel
      // would show up. The largest product, 4094 * 977, still fits in an int.
      const auto v = static_cast<int16_t>(static_cast<int>(i * 977) - 30000);
      std::memcpy(in.data() + i, &v, 2);
    }
    int got = 0;
    // The chunk size 17 does not divide 64, so the stream cannot be consumed in equal full chunks.
    const std::vector<uint8_t> out =
        run_chunked(ctx.get(), in, kSamples, SAMPLEFMT_S16, c.channels, SAMPLEFMT_S32, c.channels, {17}, &got);
    ASSERT_EQ(got, kSamples);
    for (int i = 0; i < kSamples * c.channels; i++) {
      int16_t a;
      int32_t b;
      std::memcpy(&a, in.data() + 2 * i, 2);
      std::memcpy(&b, out.data() + 4 * i, 4);
      // Widening s16 to s32 is an exact multiplication by 65536, so -30000 becomes -1966080000.
      // Even -32768 * 65536 fits in 32 bits, which keeps the expected value from overflowing.
      ASSERT_EQ(b, int32_t{a} * 65536) << "sample " << i;
    }
  }
}

TEST(Init, ChannelMapIsChecked) {
  LogCapture log;
  Ctx ctx(resampler_alloc());
  ASSERT_GE(option_apply_pairs(ctx.get(), "isf=s16:osf=s16:isr=8000:osr=8000:ichl=stereo:ochl=stereo", "=", ":"), 0);
  // With two input channels the valid indices are 0 and 1, so the entry 2 is one too high. Setting
  // the map still returns 0, because the range is checked at initialisation, when the input layout
  // is known.
  const int bad[2] = {0, 2};
  ASSERT_EQ(resampler_set_channel_map(ctx.get(), bad), 0);
  EXPECT_EQ(resampler_init(ctx.get()), AVERR_INVAL);
  EXPECT_TRUE(log.contains("beyond the 2 input channels")) << log.all();
  const int good[2] = {1, 0};
  // The failed initialisation leaves the context open to changes: the same object accepts a
  // corrected map and then initialises.
  ASSERT_EQ(resampler_set_channel_map(ctx.get(), good), 0);
  EXPECT_EQ(resampler_init(ctx.get()), 0);
  EXPECT_EQ(resampler_set_channel_map(ctx.get(), good), AVERR_INVAL);  // only before initialisation
}

TEST(Init, NotInitialisedConvertFails) {
  LogCapture log;
  Ctx ctx(resampler_alloc());
  uint8_t buf[16];
  uint8_t *op[1] = {buf};
  // Nothing has been configured, so the call must stop with an error and a log message instead of
  // converting.
  EXPECT_EQ(resampler_convert(ctx.get(), op, 4, nullptr, 0), AVERR_INVAL);
  EXPECT_TRUE(log.contains("Context has not been initialized\n"));
}

TEST(Init, SetLayoutsAndMasks) {
  // A raw pointer is used because these functions take its address and may replace it. Starting
  // from null makes the first call allocate the context; it only sets options, so resampler_init
  // is still needed afterwards.
  ResamplerContext *ctx = nullptr;
  ASSERT_EQ(resampler_set_layouts(&ctx, &LAYOUT_STEREO, SAMPLEFMT_S16, 44100, &LAYOUT_MONO, SAMPLEFMT_FLTP, 48000, 0,
                                  nullptr),
            0);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(resampler_init(ctx), 0);
  EXPECT_TRUE(resampler_is_initialized(ctx));
  {
    LogCapture log;
    // The negative rate fails on a context that was already initialised. The call must set the
    // caller's pointer to null, so the old context can no longer be used or freed through it.
    EXPECT_LT(resampler_set_layouts(&ctx, &LAYOUT_STEREO, SAMPLEFMT_S16, -5, &LAYOUT_MONO, SAMPLEFMT_FLTP, 48000, 0,
                                    nullptr),
              0);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_TRUE(log.contains("Failed to set option\n"));
  }
  // The pointer is null after the failure above, so this call allocates a new context, this time
  // from channel masks.
  ASSERT_EQ(resampler_set_masks(&ctx, LAYOUT_MASK_STEREO, SAMPLEFMT_S16, 44100, LAYOUT_MASK_5POINT1, SAMPLEFMT_S16,
                                48000, 0, nullptr),
            0);
  EXPECT_EQ(resampler_init(ctx), 0);
  // Freeing takes the address of the pointer so that it can be cleared, which makes the second
  // call below harmless.
  resampler_free(&ctx);
  EXPECT_EQ(ctx, nullptr);
  resampler_free(&ctx);  // null is accepted
}

TEST(Init, EngineIsReusedWhenUnchanged) {
  Ctx ctx(make_resampler("stereo", SAMPLEFMT_FLT, 48000, "stereo", SAMPLEFMT_FLT, 44100));
  ASSERT_TRUE(ctx);
  auto *s = reinterpret_cast<ResamplerContext *>(ctx.get());
  // The address of the filter bank serves as the engine's identity: if initialising again with the
  // same settings keeps the engine, the bank stays where it was.
  const uint8_t *bank = s->engine->filter_bank;
  ASSERT_EQ(resampler_init(ctx.get()), 0);
  EXPECT_EQ(s->engine->filter_bank, bank);
  ASSERT_GE(option_set(ctx.get(), "filter_size", "16", 0), 0);
  ASSERT_EQ(resampler_init(ctx.get()), 0);
  // When the rate goes down, the filter is stretched by the rate ratio: 16 * 48000 / 44100 is
  // about 17.4, and 18 is the next whole number of taps. This shows that the changed option led to
  // a new filter instead of the old one being reused.
  EXPECT_EQ(s->engine->taps, 18);
  // Both rates are now 48000, so no resampling is needed and initialisation must drop the engine.
  // Code that reads s->engine has to allow for null in this state.
  ASSERT_GE(option_set_int(ctx.get(), "osr", 48000, 0), 0);
  ASSERT_EQ(resampler_init(ctx.get()), 0);
  EXPECT_EQ(s->engine, nullptr);
}

TEST(Init, DitherFallbacks) {
  // The fallback is logged while make_resampler initialises the context, so the capture must come
  // first.
  LogCapture log;
  Ctx ctx(make_resampler("mono", SAMPLEFMT_FLT, 96000, "mono", SAMPLEFMT_S16, 96000, "dither_method=shibata"));
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(log.contains(
      "Requested noise shaping dither not available at this sampling rate, using triangular hp dither\n"));
  // The method in effect is stored apart from the option, so falling back to triangular high-pass
  // does not overwrite what the user asked for.
  EXPECT_EQ(reinterpret_cast<const ResamplerContext *>(ctx.get())->dither.method, RESAMPLER_DITHER_TRIANGULAR_HIGHPASS);
  // The option itself keeps the user's choice for the next initialisation.
  int64_t v = 0;
  ASSERT_GE(option_get_int(ctx.get(), "dither_method", 0, &v), 0);
  EXPECT_EQ(v, RESAMPLER_DITHER_NS_SHIBATA);
  // Nothing to dither between float formats.
  Ctx f(make_resampler("mono", SAMPLEFMT_S16, 48000, "mono", SAMPLEFMT_FLT, 48000, "dither_method=triangular"));
  // Going from s16 to flt loses no precision, so the requested triangular dither is switched off
  // and the method in effect is 0.
  EXPECT_EQ(reinterpret_cast<const ResamplerContext *>(f.get())->dither.method, 0);
}

}  // namespace
