// Codecs that the codec tests add to the registry through its test
// extension point, and the counters their callbacks keep.
#pragma once

#include <atomic>

struct AVCodec;

extern std::atomic<int> test_codec_static_inits;  // init_static_data calls, all codecs
extern std::atomic<int> test_codec_inits;
extern std::atomic<int> test_codec_closes;

// Private options of "vxtest_codec2": "mode" (int, default 3) and "label"
// (string).
struct TestPrivate {
  const void *cls;
  int mode;
  char *label;
};

namespace test_codecs {
extern const AVCodec daala_dec;       // "vxtest_daala": video decoder, DR1 and slice threads
extern const AVCodec daala_enc_exp;   // "vxtest_daala_enc": the only daala encoder, experimental
extern const AVCodec avs3_dec_a;      // first of two avs3 decoders
extern const AVCodec avs3_dec_b;
extern const AVCodec avs3_dec_hw;     // hardware decoder with a DRM configuration
extern const AVCodec vvc_dec_exp;     // experimental, registered before...
extern const AVCodec vvc_dec;         // ...the non-experimental vvc decoder
extern const AVCodec codec2_dec;      // audio decoder with CAP_CHCONF and private options
extern const AVCodec codec2_enc;      // audio encoder without CAP_CHCONF
extern const AVCodec smv_fail_cleanup;    // init fails; close must still run
extern const AVCodec fourgv_fail;         // init fails; close must not run
}  // namespace test_codecs
