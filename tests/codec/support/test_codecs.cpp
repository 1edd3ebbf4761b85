// Test codecs for the codec registry's extension point. Linked into the
// codec tests only; the shipped program has no definition of the hook.
#include "codec/support/test_codecs.h"

#include <cstddef>

#include "codec/codec.h"
#include "codec/codec_seam.h"
#include "util/error.h"
#include "util/option.h"

// Builds a set of fake codecs whose callbacks do no coding and only count how often they run, then
// hands them to the registry as a null-terminated list. Constexpr helpers start from a basic
// decoder or encoder and layer formats, private options, hardware data or a failing init on top.
// All codecs share these three counters, and nothing here resets them, so a test that wants the
// calls of one step must compare values before and after it.
std::atomic<int> test_codec_static_inits{0};
std::atomic<int> test_codec_inits{0};
std::atomic<int> test_codec_closes{0};

namespace {

void count_static_init(const AVCodec *) { test_codec_static_inits++; }
int counting_init(AVCodecContext *) {
  test_codec_inits++;
  return 0;
}
// Counts before it fails, so test_codec_inits is the number of attempts and not of successful
// opens.
int failing_init(AVCodecContext *) {
  test_codec_inits++;
  return AVERR_INVALIDDATA;
}
int counting_close(AVCodecContext *) {
  test_codec_closes++;
  return 0;
}
// Succeeds without ever delivering a frame, so callers must cope with a zero got flag.
int decode_nothing(AVCodecContext *, AVFrame *, int *got, AVPacket *) {
  *got = 0;
  return 0;
}
int encode_nothing(AVCodecContext *, AVPacket *, const AVFrame *, int *got) {
  *got = 0;
  return 0;
}

// Each offset points into TestPrivate, so the table must change together with that struct. The
// entry with a null name ends the list.
const AVOption private_options[] = {
    {"mode", "operating mode", static_cast<int32_t>(offsetof(TestPrivate, mode)), OPT_INT, {.i64 = 3}, 0, 9,
     OPTF_DECODING | OPTF_AUDIO, nullptr},
    {"label", "free text", static_cast<int32_t>(offsetof(TestPrivate, label)), OPT_STRING, {.str = nullptr}, 0, 0,
     OPTF_DECODING | OPTF_AUDIO, nullptr},
    {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};

const AVClass private_class = {
    .name = "vxtest_codec2 decoder",
    .item_name_fn = default_item_name,
    .options = private_options,
    .version = 1,
    .category = CAT_DECODER,
};

// Defaults are given as text under option names; the null pair ends the list.
const CodecDefault codec2_defaults[] = {{"b", "2400"}, {"ar", "8000"}, {nullptr, nullptr}};

// These capability lists carry no length. Each ends with its own marker: the NONE value, a 0/0
// rate, a zero sample rate or an empty layout.
const AVPixFmt daala_formats[] = {PIXFMT_YUV420P, PIXFMT_GRAY, PIXFMT_NONE};
const AVFraction daala_rates[] = {{25, 1}, {30000, 1001}, {0, 0}};
const int codec2_rates[] = {8000, 16000, 0};
const AVSampleFmt codec2_formats[] = {SAMPLEFMT_S16, SAMPLEFMT_NONE};
const AVSpeakerLayout codec2_layouts[] = {LAYOUT_MONO, LAYOUT_STEREO, {}};

const AVHWConfig drm_config = {PIXFMT_DRM_PRIME, HW_CONFIG_METHOD_INTERNAL, HWDEVICE_TYPE_DRM, nullptr};
const AVHWConfig *const hw_configs[] = {&drm_config, nullptr};

constexpr AVCodec make_decoder(const char *name, const char *long_name, AVMediaKind kind, AVCodecID id,
                               uint32_t caps) {
  // Value initialisation leaves every field that is not set below at zero or null.
  AVCodec c{};
  c.name = name;
  c.long_name = long_name;
  c.kind = kind;
  c.id = id;
  c.capabilities = caps;
  c.cb_kind = CODEC_CB_DECODE;
  c.init_static_data = count_static_init;
  c.init = counting_init;
  c.cb.decode = decode_nothing;
  c.close = counting_close;
  return c;
}

constexpr AVCodec make_encoder(const char *name, const char *long_name, AVMediaKind kind, AVCodecID id,
                               uint32_t caps) {
  // Starting from a decoder keeps the counting init, static init and close. cb_kind and the
  // callback have to change together, since the kind says which callback is present.
  AVCodec c = make_decoder(name, long_name, kind, id, caps);
  c.cb_kind = CODEC_CB_ENCODE;
  c.cb.encode = encode_nothing;
  return c;
}

// Like the other with_ helpers, takes the codec by value and returns the altered copy, so calls
// can be nested around a make_ call.
constexpr AVCodec with_formats(AVCodec c) {
  c.pix_fmts = daala_formats;
  c.supported_framerates = daala_rates;
  return c;
}

constexpr AVCodec with_private(AVCodec c) {
  c.priv_class = &private_class;
  // The size must cover the struct that the option offsets refer to.
  c.priv_data_size = sizeof(TestPrivate);
  c.defaults = codec2_defaults;
  c.supported_samplerates = codec2_rates;
  c.sample_fmts = codec2_formats;
  c.ch_layouts = codec2_layouts;
  return c;
}

constexpr AVCodec with_hw(AVCodec c) {
  c.hw_configs = hw_configs;
  c.wrapper_name = "v4l2m2m";
  return c;
}

constexpr AVCodec with_init(AVCodec c, int (*init)(AVCodecContext *), uint32_t caps_internal) {
  // Replaces the counting init set by make_decoder; the counting close stays, so tests can see
  // whether it ran.
  c.init = init;
  c.caps_internal = caps_internal;
  return c;
}

}  // namespace

namespace test_codecs {
// Const objects at namespace scope are local to their source file by default. The extern
// declarations in the included header are what make these visible to the tests.
const AVCodec daala_dec = with_formats(make_decoder("vxtest_daala", "Test Daala decoder", MEDIA_KIND_VIDEO,
                                                    CODEC_ID_DAALA, CAP_DR1 | CAP_SLICE_THREADS));
const AVCodec daala_enc_exp =
    make_encoder("vxtest_daala_enc", "Test Daala encoder", MEDIA_KIND_VIDEO, CODEC_ID_DAALA, CAP_EXP);
const AVCodec avs3_dec_a = make_decoder("vxtest_avs3_a", nullptr, MEDIA_KIND_VIDEO, CODEC_ID_AVS3, 0);
const AVCodec avs3_dec_b = make_decoder("vxtest_avs3_b", "second", MEDIA_KIND_VIDEO, CODEC_ID_AVS3, CAP_DELAY);
const AVCodec avs3_dec_hw = with_hw(make_decoder("vxtest_avs3_hw", "Test AVS3 hardware decoder", MEDIA_KIND_VIDEO,
                                                 CODEC_ID_AVS3, CAP_HARDWARE | CAP_DELAY | CAP_AVOIDPROBE));
const AVCodec vvc_dec_exp = make_decoder("vxtest_vvc_exp", "experimental", MEDIA_KIND_VIDEO, CODEC_ID_VVC, CAP_EXP);
const AVCodec vvc_dec = make_decoder("vvc", "Test VVC decoder", MEDIA_KIND_VIDEO, CODEC_ID_VVC, CAP_FRAME_THREADS);
const AVCodec codec2_dec = with_private(
    make_decoder("vxtest_codec2", "Test codec2 decoder", MEDIA_KIND_AUDIO, CODEC_ID_CODEC2, CAP_CHCONF | CAP_DR1));
const AVCodec codec2_enc =
    make_encoder("vxtest_codec2", "Test codec2 encoder", MEDIA_KIND_AUDIO, CODEC_ID_CODEC2, CAP_VARIABLE);
// Differs from fourgv_fail in its internal flags: the cleanup flag asks for close to run even
// though init failed.
const AVCodec smv_fail_cleanup =
    with_init(make_decoder("vxtest_smv", nullptr, MEDIA_KIND_AUDIO, CODEC_ID_SMV, CAP_CHCONF), failing_init,
              CODEC_INTCAP_INIT_CLEANUP | CODEC_INTCAP_INIT_NOT_THREADSAFE);
const AVCodec fourgv_fail =
    with_init(make_decoder("vxtest_4gv", nullptr, MEDIA_KIND_AUDIO, CODEC_ID_4GV, CAP_CHCONF), failing_init, 0);
}  // namespace test_codecs

const AVCodec *const *codec_registry_test_codecs() noexcept {
  using namespace test_codecs;
  // Order matters where codecs share an ID: vvc_dec_exp stands before vvc_dec, so a lookup meets
  // the experimental decoder first. A new codec must go before the closing null.
  static const AVCodec *const list[] = {
      &daala_enc_exp, &codec2_enc, &daala_dec,  &avs3_dec_a,       &avs3_dec_b,  &avs3_dec_hw,
      &vvc_dec_exp,   &vvc_dec,    &codec2_dec, &smv_fail_cleanup, &fourgv_fail, nullptr,
  };
  return list;
}
