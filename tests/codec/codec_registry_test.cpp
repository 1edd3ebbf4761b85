// Registry look-ups: order, direction, the experimental rule, names,
// static initialisation and hardware configurations.
#include <gtest/gtest.h>

#include <cstring>

#include "codec/codec.h"
#include "support/log_capture.h"
#include "codec/support/test_codecs.h"

namespace {

TEST(CodecRegistry, IdLookupPrefersEarliestNonExperimental) {
  struct Case {
    AVCodecID id;
    bool encoder;
    const AVCodec *expected;
  };
  const Case cases[] = {
      {CODEC_ID_AVS3, false, &test_codecs::avs3_dec_a},       // earliest of three
      {CODEC_ID_VVC, false, &test_codecs::vvc_dec},           // experimental one stands first
      {CODEC_ID_DAALA, true, &test_codecs::daala_enc_exp},    // only an experimental one exists
      {CODEC_ID_DAALA, false, &test_codecs::daala_dec},       // direction is respected
      {CODEC_ID_CODEC2, true, &test_codecs::codec2_enc},
      {CODEC_ID_CODEC2, false, &test_codecs::codec2_dec},
      {CODEC_ID_AVS3, true, nullptr},
      {CODEC_ID_NONE, false, nullptr},
  };
  for (const Case &c : cases) {
    const AVCodec *got = c.encoder ? find_encoder(c.id) : find_decoder(c.id);
    EXPECT_EQ(got, c.expected) << "id " << c.id << (c.encoder ? " encoder" : " decoder");
  }
}

TEST(CodecRegistry, NameLookupIsExactAndPerDirection) {
  EXPECT_EQ(find_decoder_by_name("vxtest_codec2"), &test_codecs::codec2_dec);
  EXPECT_EQ(find_encoder_by_name("vxtest_codec2"), &test_codecs::codec2_enc);
  EXPECT_EQ(find_decoder_by_name("vxtest_avs3_b"), &test_codecs::avs3_dec_b);
  // An experimental codec is still found by its name.
  EXPECT_EQ(find_decoder_by_name("vxtest_vvc_exp"), &test_codecs::vvc_dec_exp);
  EXPECT_EQ(find_encoder_by_name("vxtest_daala"), nullptr);
  EXPECT_EQ(find_decoder_by_name("VXTEST_DAALA"), nullptr);
  EXPECT_EQ(find_decoder_by_name("vxtest_daal"), nullptr);
  EXPECT_EQ(find_decoder_by_name(nullptr), nullptr);
  EXPECT_EQ(find_encoder_by_name(nullptr), nullptr);
}

// A user's codec name: an implementation's name first, else the default
// implementation of the descriptor of that name; look-ups never log.
TEST(CodecRegistry, UserNameLookupFallsBackToTheDescriptorSilently) {
  struct Case {
    const char *name;
    bool encoder;
    const AVCodec *expected;
    bool via_desc;
  };
  const Case cases[] = {
      {"vxtest_avs3_b", false, &test_codecs::avs3_dec_b, false},
      {"avs3", false, &test_codecs::avs3_dec_a, true},         // the default, not the named one
      {"daala", true, &test_codecs::daala_enc_exp, true},      // experimental is still found
      {"vvc", false, &test_codecs::vvc_dec, false},             // a codec's own name wins
      {"avs3", true, nullptr, false},                          // descriptor without an encoder
      {"alac", false, nullptr, false},                         // descriptor, no implementation
      {"nosuchcodec", true, nullptr, false},
      {"none", false, nullptr, false},
  };
  LogCapture log;
  for (const Case &c : cases) {
    const AVCodecDesc *desc = codec_desc_by_name("h264");  // must be reset
    EXPECT_EQ(find_codec_for_name(c.name, c.encoder, &desc), c.expected) << c.name;
    if (c.via_desc) {
      ASSERT_NE(desc, nullptr) << c.name;
      EXPECT_STREQ(desc->name, c.name);
    } else {
      EXPECT_EQ(desc, nullptr) << c.name;
    }
  }
  EXPECT_EQ(log.all(), "");
}

TEST(CodecRegistry, IterationVisitsEveryRecordOnceAndRanStaticInitOnce) {
  uintptr_t cursor = 0;
  int seen = 0, test_seen = 0;
  while (const AVCodec *c = codec_iterate(&cursor)) {
    seen++;
    if (!strncmp(c->name, "vxtest_", 7) || !strcmp(c->name, "vvc")) test_seen++;
    EXPECT_NE(codec_is_decoder(c), codec_is_encoder(c)) << c->name;
  }
  EXPECT_EQ(test_seen, 11);
  EXPECT_EQ(static_cast<uintptr_t>(seen), cursor);
  // The end stays the end.
  EXPECT_EQ(codec_iterate(&cursor), nullptr);
  EXPECT_EQ(static_cast<uintptr_t>(seen), cursor);
  // Every test codec counted its static initialisation exactly once, however
  // often the registry was walked.
  (void)find_decoder(CODEC_ID_AVS3);
  EXPECT_EQ(test_codec_static_inits.load(), 11);
}

TEST(CodecRegistry, DirectionOfNullIsNeither) {
  EXPECT_FALSE(codec_is_decoder(nullptr));
  EXPECT_FALSE(codec_is_encoder(nullptr));
}

TEST(CodecRegistry, HardwareConfigurations) {
  const AVHWConfig *config = codec_hw_config(&test_codecs::avs3_dec_hw, 0);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->pix_fmt, PIXFMT_DRM_PRIME);
  EXPECT_EQ(config->methods, HW_CONFIG_METHOD_INTERNAL);
  EXPECT_STREQ(hw_device_type_name(config->device_type), "drm");
  EXPECT_EQ(codec_hw_config(&test_codecs::avs3_dec_hw, 1), nullptr);
  EXPECT_EQ(codec_hw_config(&test_codecs::avs3_dec_hw, -1), nullptr);
  EXPECT_EQ(codec_hw_config(&test_codecs::avs3_dec_a, 0), nullptr);
  EXPECT_EQ(codec_hw_config(nullptr, 0), nullptr);
}

TEST(CodecRegistry, ProfileNamesFromTheCodecList) {
  static const AVProfile profiles[] = {{0, "Zero"}, {7, "Seven"}, {PROFILE_UNKNOWN, nullptr}};
  AVCodec codec = test_codecs::avs3_dec_a;
  codec.profiles = profiles;
  EXPECT_STREQ(codec_profile_name(&codec, 7), "Seven");
  EXPECT_STREQ(codec_profile_name(&codec, 0), "Zero");
  EXPECT_EQ(codec_profile_name(&codec, 3), nullptr);
  EXPECT_EQ(codec_profile_name(&codec, PROFILE_UNKNOWN), nullptr);
  EXPECT_EQ(codec_profile_name(&test_codecs::avs3_dec_a, 0), nullptr);
  EXPECT_EQ(codec_profile_name(nullptr, 0), nullptr);
}

}  // namespace
