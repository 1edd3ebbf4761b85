// The PCM codec family: uncompressed audio in its many widths, byte orders,
// planar layouts and companding laws, plus the DVD and Blu-ray framings.
// Also the conversion kernels that the family and its benchmarks share.
#pragma once

#include <cstdint>

#include "codec/codec.h"

// ---- Registry records -------------------------------------------------------
// Shared implementation (dispatch on the codec id).
#define VIDRAX_PCM_SHARED_CODECS(X)                                                       \
  X(s16le) X(s16be) X(u16le) X(u16be) X(s8) X(u8) X(mulaw) X(alaw) X(s32le) X(s32be)      \
  X(u32le) X(u32be) X(s24le) X(s24be) X(u24le) X(u24be) X(s24daud) X(s16le_planar)        \
  X(f32be) X(f32le) X(f64be) X(f64le) X(s8_planar) X(s24le_planar) X(s32le_planar)        \
  X(s16be_planar) X(s64le) X(s64be) X(vidc)
// Decoder only.
#define VIDRAX_PCM_DECODE_ONLY_CODECS(X) X(lxf) X(f16le) X(f24le) X(sga)

#define VIDRAX_PCM_DECLARE_PAIR(n) \
  extern const AVCodec pcm_##n##_decoder; \
  extern const AVCodec pcm_##n##_encoder;
#define VIDRAX_PCM_DECLARE_DECODER(n) extern const AVCodec pcm_##n##_decoder;
VIDRAX_PCM_SHARED_CODECS(VIDRAX_PCM_DECLARE_PAIR)
VIDRAX_PCM_DECODE_ONLY_CODECS(VIDRAX_PCM_DECLARE_DECODER)
#undef VIDRAX_PCM_DECLARE_PAIR
#undef VIDRAX_PCM_DECLARE_DECODER

extern const AVCodec pcm_dvd_decoder;
extern const AVCodec pcm_dvd_encoder;
extern const AVCodec pcm_bluray_decoder;
extern const AVCodec pcm_bluray_encoder;

// ---- Companding laws ------------------------------------------------------------
// One coded byte to a signed 16-bit sample.
int pcm_alaw_expand(uint8_t code) noexcept;
int pcm_ulaw_expand(uint8_t code) noexcept;
int pcm_vidc_expand(uint8_t code) noexcept;

// Process-wide 16384-entry compression tables, indexed by
// (sample + 32768) >> 2; built once on first use.
constexpr int PCM_COMPRESS_TABLE_SIZE = 16384;
const uint8_t *pcm_alaw_compress_table() noexcept;
const uint8_t *pcm_ulaw_compress_table() noexcept;
const uint8_t *pcm_vidc_compress_table() noexcept;
inline uint8_t pcm_compress(const uint8_t *table, int16_t sample) noexcept {
  return table[(sample + 32768) >> 2];
}

// ---- Conversion kernels ---------------------------------------------------------
// Counts are values (samples x channels); sources and destinations do not
// overlap and need no alignment. Every version writes exactly n values.
struct PcmKernels {
  // s16 <-> 32-bit float in [-1, 1): scale 1/32768; back with rounding to
  // nearest and saturation.
  void (*s16_to_f32)(float *dst, const int16_t *src, int n);
  void (*f32_to_s16)(int16_t *dst, const float *src, int n);
  // 3-byte samples <-> the top 24 bits of 32-bit samples.
  void (*s24le_to_s32)(int32_t *dst, const uint8_t *src, int n);
  void (*s24be_to_s32)(int32_t *dst, const uint8_t *src, int n);
  void (*s32_to_s24le)(uint8_t *dst, const int32_t *src, int n);
  void (*s32_to_s24be)(uint8_t *dst, const int32_t *src, int n);
  // Byte-order swaps of 16-, 32- and 64-bit values (src bytes to dst values).
  void (*bswap16)(uint8_t *dst, const uint8_t *src, int n);
  void (*bswap32)(uint8_t *dst, const uint8_t *src, int n);
  void (*bswap64)(uint8_t *dst, const uint8_t *src, int n);
  // Table expansion of companded bytes and compression through a
  // PCM_COMPRESS_TABLE_SIZE table.
  void (*expand8)(int16_t *dst, const uint8_t *src, int n, const int16_t *table);
  void (*compress8)(uint8_t *dst, const int16_t *src, int n, const uint8_t *table);
  // dst[i] = src[i] * scale as 32-bit floats.
  void (*scale_f32)(float *dst, const float *src, float scale, int n);
};

// The portable versions, always present.
void pcm_kernels_init_reference(PcmKernels *k) noexcept;
// The best versions for this build and processor.
void pcm_kernels_init(PcmKernels *k) noexcept;
// The process-wide table filled by pcm_kernels_init.
const PcmKernels *pcm_kernels() noexcept;
// Every optimised variant available here, for the bit-exactness checker:
// *names receives a label per entry. Returns the count (0 when only the
// reference exists).
int pcm_kernels_variants(PcmKernels *out, const char **names, int max) noexcept;
