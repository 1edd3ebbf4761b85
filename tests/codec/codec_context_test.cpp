// Codec context defaults, its option table and private data.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "codec/codec.h"
#include "support/log_capture.h"
#include "codec/support/test_codecs.h"
#include "util/error.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

// Checks the state that codec_context_alloc gives a fresh context, and the option table that
// describes its fields. The table is read directly through codec_context_class, and its effect is
// seen in contexts by comparing fields, setting options by text and reading them back. Each test
// allocates its own contexts, mostly held in CtxPtr, so a changed option cannot leak into another
// test. The deleter passes the address of its own copy of the pointer, since codec_context_free
// takes a pointer to a pointer.
struct CtxDeleter {
  void operator()(AVCodecContext *c) const { codec_context_free(&c); }
};
using CtxPtr = std::unique_ptr<AVCodecContext, CtxDeleter>;

// Allocates for a video codec, an audio codec and no codec at all, because the media kind decides
// which default rows are applied. Comparing the three shows both the rows that are shared and the
// rows that are skipped.
TEST(CodecContext, DefaultsDependOnTheMediaKind) {
  CtxPtr video(codec_context_alloc(&test_codecs::daala_dec));
  CtxPtr audio(codec_context_alloc(&test_codecs::codec2_enc));
  CtxPtr none(codec_context_alloc(nullptr));
  ASSERT_TRUE(video && audio && none);

  EXPECT_EQ(video->kind, MEDIA_KIND_VIDEO);
  EXPECT_EQ(video->codec, &test_codecs::daala_dec);
  EXPECT_EQ(video->codec_id, CODEC_ID_DAALA);
  EXPECT_EQ(none->kind, MEDIA_KIND_UNKNOWN);
  EXPECT_EQ(none->codec, nullptr);
  EXPECT_EQ(none->codec_id, CODEC_ID_NONE);

  // Two rows feed this field: "b" with 200000 for video and audio, then "ab" with 128000 for audio
  // only. Video takes only the first and keeps 200000, while audio takes both, so the later 128000
  // wins. Swapping the rows would change the audio result.
  EXPECT_EQ(video->bit_rate, 200000);
  EXPECT_EQ(audio->bit_rate, 128000);
  EXPECT_EQ(none->bit_rate, 128000);  // every row applies, "ab" after "b"
  // Video-only rows stay zero in an audio context.
  EXPECT_EQ(video->color_primaries, COLOR_PRI_UNSPECIFIED);
  EXPECT_EQ(video->colorspace, COLOR_SPC_UNSPECIFIED);
  // Zero here shows that the row was not applied; a video context holds the unspecified constant
  // instead.
  EXPECT_EQ(audio->color_primaries, 0);
  EXPECT_EQ(video->gop_size, 12);
  EXPECT_EQ(audio->gop_size, 0);
  EXPECT_EQ(audio->max_samples, INT_MAX);

  // These defaults must hold whatever the kind, including the context that has no codec.
  for (AVCodecContext *c : {video.get(), audio.get(), none.get()}) {
    EXPECT_EQ(c->thread_count, 1);
    EXPECT_EQ(c->thread_type, CODEC_THREAD_FRAME | CODEC_THREAD_SLICE);
    EXPECT_EQ(c->profile, PROFILE_UNKNOWN);
    EXPECT_EQ(c->level, LEVEL_UNKNOWN);
    EXPECT_EQ(c->max_pixels, INT_MAX);
    EXPECT_EQ(c->ticks_per_frame, 1);
    // Rationals start as 0/1 rather than 0/0, so a fresh context holds a valid fraction before
    // anyone sets it.
    EXPECT_EQ(c->time_base.numerator, 0);
    EXPECT_EQ(c->time_base.denominator, 1);
    EXPECT_EQ(c->framerate.denominator, 1);
    EXPECT_EQ(c->pkt_timebase.denominator, 1);
    EXPECT_EQ(c->sample_aspect_ratio.numerator, 0);
    EXPECT_EQ(c->sample_aspect_ratio.denominator, 1);
    EXPECT_EQ(c->pix_fmt, PIXFMT_NONE);
    EXPECT_EQ(c->sw_pix_fmt, PIXFMT_NONE);
    EXPECT_EQ(c->sample_fmt, SAMPLEFMT_NONE);
    EXPECT_EQ(c->reordered_opaque, AV_TS_UNSET);
    EXPECT_EQ(c->ch_layout.count, 0);
    EXPECT_EQ(c->ch_layout.order, AV_CHANNEL_ORDER_UNSPEC);
    EXPECT_EQ(c->strict_std_compliance, 0);
    EXPECT_EQ(c->compression_level, -1);
    // Allocation alone does not open the codec: internal stays null and codec_is_open reports
    // false.
    EXPECT_EQ(c->internal, nullptr);
    EXPECT_FALSE(codec_is_open(c));
    // Both callbacks are set by allocation, so code may run jobs through them without opening a
    // codec first. SerialExecuteDefaults relies on this.
    EXPECT_NE(c->execute, nullptr);
    EXPECT_NE(c->execute2, nullptr);
  }
  // The "qmin" row is flagged for encoding and video, yet this context, made for daala_dec, still
  // gets its 2. Defaults are therefore chosen by media kind and not by coding direction.
  EXPECT_EQ(video->qmin, 2);
  EXPECT_EQ(video->qmax, 31);
  EXPECT_EQ(video->keyint_min, 25);
  EXPECT_EQ(video->error_concealment, EC_GUESS_MVS | EC_DEBLOCK);
  EXPECT_EQ(video->hwaccel_flags, HWACCEL_FLAG_IGNORE_LEVEL);
  EXPECT_EQ(video->extra_hw_frames, -1);
  EXPECT_EQ(video->discard_damaged_percentage, 95);
  EXPECT_EQ(video->apply_cropping, 1);
  EXPECT_FLOAT_EQ(video->qcompress, 0.5f);
  EXPECT_FLOAT_EQ(video->i_quant_factor, -0.8f);
}

// Pins the names and also their order, which matters where two rows write the same field, as "b"
// and "ab" do.
TEST(CodecContext, OptionTableHasEveryOptionOnce) {
  const AVClass *cls = codec_context_class();
  ASSERT_NE(cls, nullptr);
  EXPECT_STREQ(cls->name, "AVCodecContext");
  const char *expected[] = {
      "b", "ab", "bt", "flags", "flags2", "export_side_data", "time_base", "g", "ar", "ac", "cutoff",
      "frame_size", "frame_number", "delay", "qcomp", "qblur", "qmin", "qmax", "qdiff", "bf", "b_qfactor",
      "codec_tag", "bug", "strict", "b_qoffset", "err_detect", "has_b_frames", "block_align",
      "rc_override_count", "maxrate", "minrate", "bufsize", "i_qfactor", "i_qoffset", "dct", "lumi_mask",
      "tcplx_mask", "scplx_mask", "p_mask", "dark_mask", "idct", "slice_count", "ec", "bits_per_coded_sample",
      "aspect", "sar", "debug", "dia_size", "last_pred", "pre_dia_size", "subq", "me_range", "global_quality",
      "slice_flags", "mbd", "rc_init_occupancy", "threads", "dc", "nssew", "skip_top", "skip_bottom", "profile",
      "level", "lowres", "cmp", "subcmp", "mbcmp", "ildctcmp", "precmp", "mblmin", "mblmax", "skip_loop_filter",
      "skip_idct", "skip_frame", "bidir_refine", "keyint_min", "refs", "trellis", "mv0_threshold",
      "compression_level", "bits_per_raw_sample", "ch_layout", "channel_layout", "request_channel_layout",
      "rc_max_vbv_use", "rc_min_vbv_use", "ticks_per_frame", "color_primaries", "color_trc", "colorspace",
      "color_range", "chroma_sample_location", "log_level_offset", "slices", "thread_type",
      "audio_service_type", "request_sample_fmt", "pkt_timebase", "sub_charenc", "sub_charenc_mode",
      "apply_cropping", "skip_alpha", "field_order", "dump_separator", "codec_whitelist", "pixel_format",
      "video_size", "max_pixels", "max_samples", "hwaccel_flags", "extra_hw_frames",
      "discard_damaged_percentage"};
  size_t i = 0;
  // The table ends at a row whose name is null, not at a stored count.
  for (const AVOption *o = cls->options; o->name; o++) {
    // Named constants sit in the same array as the options, so they are stepped over without
    // advancing i.
    if (o->type == OPT_CONST) continue;
    // Stops the test before expected[i] is read past its end when the table has more options than
    // the list.
    ASSERT_LT(i, std::size(expected));
    EXPECT_STREQ(o->name, expected[i]) << "row " << i;
    i++;
  }
  // Catches a table that is too short, which the loop alone would accept.
  EXPECT_EQ(i, std::size(expected));
}

// Sets options from text and reads them back as text, which exercises parsing, named constants and
// formatting together. The typed fields are then compared directly.
TEST(CodecContext, NamedConstantsAndTypedOptions) {
  CtxPtr ctx(codec_context_alloc(&test_codecs::daala_dec));
  ASSERT_TRUE(ctx);
  // A null expect means the value is only set in the loop and is not read back as text.
  struct Case {
    const char *name;
    const char *text;
    const char *expect;
  };
  // For "flags", cgop is 0x80000000 and bitexact is 0x00800000, so the two joined with plus signs
  // read back as 0x80800000. The expected texts also show that a value need not come back as
  // written: "16:9" returns as "16/9" and "hd720" as "1280x720".
  const Case cases[] = {
      {"flags", "+cgop+bitexact", "0x80800000"},
      {"strict", "experimental", "-2"},
      {"err_detect", "aggressive", nullptr},
      {"skip_frame", "nokey", "32"},
      {"threads", "auto", "0"},
      {"field_order", "bt", "5"},
      {"thread_type", "slice", "0x00000002"},
      {"video_size", "hd720", "1280x720"},
      {"pixel_format", "yuv420p", "yuv420p"},
      {"sar", "16:9", "16/9"},
      {"color_range", "pc", "2"},
      {"max_pixels", "2147483647", "2147483647"},
  };
  // All rows go into the same context, so the field checks after the loop see the combined result.
  for (const Case &c : cases) {
    ASSERT_EQ(option_set(ctx.get(), c.name, c.text, 0), 0) << c.name;
    if (!c.expect) continue;
    // option_get hands back an allocated string that the caller owns, hence the mem_free after the
    // comparison.
    char *text = nullptr;
    ASSERT_EQ(option_get(ctx.get(), c.name, 0, &text), 0) << c.name;
    EXPECT_STREQ(text, c.expect) << c.name;
    mem_free(text);
  }
  EXPECT_EQ(ctx->flags, CODEC_FLAG_CLOSED_GOP | CODEC_FLAG_BITEXACT);
  // The value is 0x70000. It contains careful (0x10000) and compliant (0x30000) and adds 0x40000,
  // so the stricter level includes the milder ones.
  EXPECT_EQ(ctx->err_recognition, 458752);
  // The single option "video_size" writes both width and height.
  EXPECT_EQ(ctx->width, 1280);
  EXPECT_EQ(ctx->height, 720);
  EXPECT_EQ(ctx->skip_frame, DISCARD_NONKEY);
  // Out-of-range values are refused and leave the field alone.
  LogCapture log;
  // The maximum is 69, so 70 must fail and qmin must still hold its default of 2. The two calls
  // further down also go just one past their limits of 100 and 5.
  EXPECT_LT(option_set(ctx.get(), "qmin", "70", 0), 0);
  EXPECT_EQ(ctx->qmin, 2);
  EXPECT_LT(option_set(ctx.get(), "discard_damaged_percentage", "101", 0), 0);
  EXPECT_LT(option_set(ctx.get(), "field_order", "6", 0), 0);
  // The number is printed as a floating-point value although the option is an integer, so the
  // expected text has six decimals.
  EXPECT_TRUE(log.has("Value 70.000000 for parameter 'qmin' out of range [-1 - 69]\n", LOG_ERROR)) << log.all();
}

// Private data exists and carries its defaults straight after allocation, without opening the
// codec.
TEST(CodecContext, PrivateDataAndCodecDefaults) {
  CtxPtr ctx(codec_context_alloc(&test_codecs::codec2_dec));
  ASSERT_TRUE(ctx);
  ASSERT_NE(ctx->priv_data, nullptr);
  auto *priv = static_cast<TestPrivate *>(ctx->priv_data);
  EXPECT_EQ(priv->cls, test_codecs::codec2_dec.priv_class);
  EXPECT_EQ(priv->mode, 3);
  // The codec's defaults list runs after the class defaults.
  EXPECT_EQ(ctx->bit_rate, 2400);
  // The "ar" row defaults to 0, so 8000 can only come from the codec's own list. In the same way
  // 2400 replaces the audio default of 128000.
  EXPECT_EQ(ctx->sample_rate, 8000);
  // Private options are reachable through the context as a child.
  ASSERT_EQ(option_set(ctx.get(), "mode", "6", SEARCH_CHILDREN), 0);
  EXPECT_EQ(priv->mode, 6);
  // Without SEARCH_CHILDREN only the context's own options are searched, so the same name that
  // just worked is not found.
  EXPECT_EQ(option_set(ctx.get(), "mode", "6", 0), AVERR_OPTION_NOT_FOUND);
}

// Calls the callbacks that allocation installs, on a context with no codec.
TEST(CodecContext, SerialExecuteDefaults) {
  CtxPtr ctx(codec_context_alloc(nullptr));
  ASSERT_TRUE(ctx);
  int args[4] = {1, 2, 3, 4};
  int results[4] = {};
  auto job = [](AVCodecContext *, void *arg) -> int { return *static_cast<int *>(arg) * 10; };
  // The last argument is the step between entries of args, so job 3 receives the address of the
  // value 4 and stores 40. The callback itself returns 0, not a job's result.
  EXPECT_EQ(ctx->execute(ctx.get(), job, args, results, 4, sizeof(int)), 0);
  EXPECT_EQ(results[3], 40);
  EXPECT_EQ(results[0], 10);
  // Filled with -1 so that a thread number of 0 can be told from an entry no job wrote.
  int seen[3] = {-1, -1, -1};
  // Unlike execute, execute2 hands each job the whole argument pointer along with its index, and
  // the job picks its own slot.
  auto job2 = [](AVCodecContext *, void *arg, int index, int thread) -> int {
    static_cast<int *>(arg)[index] = thread;
    return index;
  };
  int r2[3] = {};
  EXPECT_EQ(ctx->execute2(ctx.get(), job2, seen, r2, 3), 0);
  EXPECT_EQ(seen[2], 0);
  EXPECT_EQ(r2[2], 2);
  // A null result array is accepted when the caller does not need the return values.
  EXPECT_EQ(ctx->execute2(ctx.get(), job2, seen, nullptr, 3), 0);
}

// Uses a bare pointer rather than CtxPtr, because the point is to see the caller's variable become
// null.
TEST(CodecContext, FreeAcceptsNullAndNullsThePointer) {
  codec_context_free(nullptr);
  AVCodecContext *none = nullptr;
  codec_context_free(&none);
  AVCodecContext *ctx = codec_context_alloc(&test_codecs::codec2_dec);
  ASSERT_NE(ctx, nullptr);
  // The allocation has 64 zeroed bytes beyond the 16 that extradata_size counts. It comes from the
  // library's allocator and is left with the context; the test does not free it.
  ctx->extradata = static_cast<uint8_t *>(mem_alloc_zeroed(16 + 64));
  ctx->extradata_size = 16;
  // Gives the context and its private data a text value each, so the free below runs with both
  // set.
  ASSERT_EQ(option_set(ctx, "dump_separator", "|", 0), 0);
  ASSERT_EQ(option_set(ctx, "label", "x", SEARCH_CHILDREN), 0);
  codec_context_free(&ctx);
  EXPECT_EQ(ctx, nullptr);
}

}  // namespace

namespace {

// Returns the first option with this name, or null. Constants must be skipped because names
// overlap: "strict" is an option and also a constant in the unit of that name.
const AVOption *find_row(const char *name) {
  for (const AVOption *o = codec_context_class()->options; o->name; o++)
    if (o->type != OPT_CONST && !strcmp(o->name, name)) return o;
  return nullptr;
}

// The option rows whose type, default, range and flags are stated exactly.
TEST(CodecContext, TellingOptionRows) {
  // Flags are compared as whole masks, so a row with one bit too many fails just like one with a
  // bit missing.
  constexpr uint32_t E = OPTF_ENCODING, D = OPTF_DECODING, V = OPTF_VIDEO, A = OPTF_AUDIO, S = OPTF_SUBTITLE,
                     C = OPTF_CHILD_CONSTS;
  // INT64_MAX has no exact double and rounds up to 2^63. The table's limit compares equal only
  // because it goes through the same rounding.
  constexpr double IMAX = INT_MAX, IMIN = INT_MIN, UMAX = UINT_MAX, I64MAX = static_cast<double>(INT64_MAX);
  struct Row {
    const char *name;
    AVOptionType type;
    double def;  // numeric default (strings, sizes and layouts: unused)
    double min, max;
    uint32_t flags;
  };
  // Default masks can be checked against NamedConstantValues: "ec" 3 is guess_mvs 1 plus deblock
  // 2, and "thread_type" 3 is frame 1 plus slice 2.
  const Row rows[] = {
      {"b", OPT_INT64, 200000, 0, I64MAX, E | V | A},
      {"ab", OPT_INT64, 128000, 0, IMAX, E | A},
      {"bt", OPT_INT, 4000000, 1, IMAX, E | V},
      {"flags", OPT_FLAGS, 0, 0, UMAX, E | D | V | A | S},
      {"flags2", OPT_FLAGS, 0, 0, UMAX, E | D | V | A | S},
      {"export_side_data", OPT_FLAGS, 0, 0, UMAX, E | D | V | A | S},
      {"time_base", OPT_RATIONAL, 0, 0, IMAX, 0},
      {"g", OPT_INT, 12, IMIN, IMAX, E | V},
      {"ar", OPT_INT, 0, 0, IMAX, E | D | A},
      {"ac", OPT_INT, 0, 0, IMAX, E | D | A},
      {"frame_size", OPT_INT, 0, 0, IMAX, E | A},
      {"frame_number", OPT_INT64, 0, IMIN, IMAX, 0},
      {"delay", OPT_INT, 0, IMIN, IMAX, 0},
      {"qmin", OPT_INT, 2, -1, 69, E | V},
      {"qmax", OPT_INT, 31, -1, 1024, E | V},
      {"bf", OPT_INT, 0, -1, IMAX, E | V},
      {"strict", OPT_INT, 0, IMIN, IMAX, E | D | V | A},
      {"err_detect", OPT_FLAGS, 0, IMIN, IMAX, E | D | V | A | S},
      {"has_b_frames", OPT_INT, 0, 0, IMAX, 0},
      {"block_align", OPT_INT, 0, 0, IMAX, 0},
      {"maxrate", OPT_INT64, 0, 0, IMAX, E | V | A},
      {"minrate", OPT_INT64, 0, IMIN, IMAX, E | V | A},
      {"bufsize", OPT_INT, 0, IMIN, IMAX, E | V | A},
      {"ec", OPT_FLAGS, 3, IMIN, IMAX, D | V},
      {"bits_per_coded_sample", OPT_INT, 0, 0, IMAX, 0},
      {"global_quality", OPT_INT, 0, IMIN, IMAX, E | V | A},
      {"threads", OPT_INT, 1, 0, IMAX, E | D | V | A},
      {"profile", OPT_INT, -99, IMIN, IMAX, E | V | A | C},
      {"level", OPT_INT, -99, IMIN, IMAX, E | V | A | C},
      {"lowres", OPT_INT, 0, 0, IMAX, D | V | A},
      {"skip_loop_filter", OPT_INT, 0, IMIN, IMAX, D | V},
      {"skip_idct", OPT_INT, 0, IMIN, IMAX, D | V},
      {"skip_frame", OPT_INT, 0, IMIN, IMAX, D | V},
      {"keyint_min", OPT_INT, 25, IMIN, IMAX, E | V},
      {"refs", OPT_INT, 1, IMIN, IMAX, E | V},
      {"compression_level", OPT_INT, -1, IMIN, IMAX, E | V | A},
      {"bits_per_raw_sample", OPT_INT, 0, 0, IMAX, 0},
      {"ch_layout", OPT_CHANNEL_LAYOUT, 0, 0, 0, E | D | A},
      {"channel_layout", OPT_CHANNEL_MASK, 0, 0, I64MAX, E | D | A},
      {"ticks_per_frame", OPT_INT, 1, 1, IMAX, E | D | V | A},
      {"color_range", OPT_INT, 0, 0, IMAX, E | D | V},
      {"log_level_offset", OPT_INT, 0, IMIN, IMAX, 0},
      {"thread_type", OPT_FLAGS, 3, 0, IMAX, E | D | V | A},
      {"request_sample_fmt", OPT_SAMPLE_FMT, -1, -1, IMAX, D | A},
      {"pkt_timebase", OPT_RATIONAL, 0, 0, IMAX, 0},
      {"sub_charenc_mode", OPT_FLAGS, 0, -1, IMAX, D | S},
      {"apply_cropping", OPT_BOOLEAN, 1, 0, 1, D | V},
      {"skip_alpha", OPT_BOOLEAN, 0, 0, 1, D | V},
      {"field_order", OPT_INT, 0, 0, 5, E | D | V},
      {"dump_separator", OPT_STRING, 0, 0, 0, E | D | V | A | S},
      {"codec_whitelist", OPT_STRING, 0, 0, 0, D | V | A | S},
      {"pixel_format", OPT_PIX_FMT, -1, -1, IMAX, 0},
      {"video_size", OPT_IMAGE_SIZE, 0, 0, IMAX, 0},
      {"max_pixels", OPT_INT64, IMAX, 0, IMAX, E | D | V | A | S},
      {"max_samples", OPT_INT64, IMAX, 0, IMAX, E | D | A},
      {"hwaccel_flags", OPT_FLAGS, 1, 0, UMAX, D | V},
      {"extra_hw_frames", OPT_INT, -1, -1, IMAX, D | V},
      {"discard_damaged_percentage", OPT_INT, 95, 0, 100, D | V},
  };
  for (const Row &r : rows) {
    const AVOption *o = find_row(r.name);
    ASSERT_NE(o, nullptr) << r.name;
    EXPECT_EQ(o->type, r.type) << r.name;
    EXPECT_EQ(o->min, r.min) << r.name;
    EXPECT_EQ(o->max, r.max) << r.name;
    EXPECT_EQ(o->flags, r.flags) << r.name;
    // The type decides which member of default_value carries the default, so reading another one
    // would compare the wrong data.
    switch (o->type) {
      case OPT_STRING:
      case OPT_IMAGE_SIZE:
      // These defaults must be null, and the row's def is not looked at.
      case OPT_CHANNEL_LAYOUT: EXPECT_EQ(o->default_value.str, nullptr) << r.name; break;
      case OPT_RATIONAL: EXPECT_EQ(o->default_value.dbl, r.def) << r.name; break;
      // Integer defaults are converted to double to match def. The largest listed is INT_MAX,
      // which a double holds exactly.
      default: EXPECT_EQ(static_cast<double>(o->default_value.i64), r.def) << r.name; break;
    }
  }
}

// The named constants of the units whose values are stated.
TEST(CodecContext, NamedConstantValues) {
  // The unit string ties constants to options, and it can differ from the option's name: the
  // skip_frame values live in the unit "avdiscard".
  struct Unit {
    const char *unit;
    std::vector<std::pair<const char *, int64_t>> constants;
  };
  // Values need 64 bits, since cgop and icc_profiles are 2147483648, one more than a 32-bit int
  // can hold.
  const Unit units[] = {
      {"flags",
       {{"unaligned", 1}, {"mv4", 4}, {"qpel", 16}, {"loop", 2048}, {"qscale", 2}, {"recon_frame", 64},
        {"copy_opaque", 128}, {"frame_duration", 256}, {"pass1", 512}, {"pass2", 1024}, {"gray", 8192},
        {"psnr", 32768}, {"ildct", 262144}, {"low_delay", 524288}, {"global_header", 4194304},
        {"bitexact", 8388608}, {"aic", 16777216}, {"ilme", 536870912}, {"cgop", 2147483648},
        {"output_corrupt", 8}, {"drop_changed", 32}}},
      {"flags2",
       {{"fast", 1}, {"noout", 4}, {"ignorecrop", 65536}, {"local_header", 8}, {"chunks", 32768},
        {"showall", 4194304}, {"export_mvs", 268435456}, {"skip_manual", 536870912},
        {"ass_ro_flush_noop", 1073741824}, {"icc_profiles", 2147483648}}},
      {"export_side_data", {{"mvs", 1}, {"prft", 2}, {"venc_params", 4}, {"film_grain", 8}}},
      {"strict", {{"very", 2}, {"strict", 1}, {"normal", 0}, {"unofficial", -1}, {"experimental", -2}}},
      {"err_detect",
       {{"crccheck", 1}, {"bitstream", 2}, {"buffer", 4}, {"explode", 8}, {"ignore_err", 32768},
        {"careful", 65536}, {"compliant", 196608}, {"aggressive", 458752}}},
      {"ec", {{"guess_mvs", 1}, {"deblock", 2}, {"favor_inter", 256}}},
      {"avdiscard",
       {{"none", -16}, {"default", 0}, {"noref", 8}, {"bidir", 16}, {"nokey", 32}, {"nointra", 24}, {"all", 48}}},
      {"thread_type", {{"slice", 2}, {"frame", 1}}},
      {"hwaccel_flags",
       {{"ignore_level", 1}, {"allow_high_depth", 2}, {"allow_profile_mismatch", 4}, {"unsafe_output", 8}}},
      {"field_order", {{"progressive", 1}, {"tt", 2}, {"bb", 3}, {"tb", 4}, {"bt", 5}}},
      {"threads", {{"auto", 0}}},
      {"sub_charenc_mode", {{"do_nothing", -1}, {"auto", 0}, {"pre_decoder", 1}, {"ignore", 2}}},
  };
  for (const Unit &u : units) {
    for (const auto &[name, value] : u.constants) {
      const AVOption *found = nullptr;
      // Unit and name must both match, because a name can recur: "auto" belongs to "threads" and
      // to "sub_charenc_mode".
      for (const AVOption *o = codec_context_class()->options; o->name; o++)
        if (o->type == OPT_CONST && o->unit && !strcmp(o->unit, u.unit) && !strcmp(o->name, name)) found = o;
      ASSERT_NE(found, nullptr) << u.unit << "." << name;
      EXPECT_EQ(found->default_value.i64, value) << u.unit << "." << name;
    }
  }
}

}  // namespace
