// The audio resampler: sample-format conversion, channel rematrixing,
// dithering and sample-rate conversion in one streaming context, configured
// through its option table (class "RUVerirodaz").
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/channel_layout.h"
#include "util/samplefmt.h"

struct AVClass;
// Opaque; its first member is the class pointer, so it can be logged to and
// configured with the option functions of util/option.h.
struct ResamplerContext;

// Most channels on either side.
constexpr int RESAMPLER_CH_MAX = 64;

// "flags" bits.
constexpr int RESAMPLER_FLAG_RESAMPLE = 1;  // "res": keep the resampling stage at equal rates

// "dither_method" values. 4..64 are not methods.
enum ResamplerDither : int {
  RESAMPLER_DITHER_NONE = 0,
  RESAMPLER_DITHER_RECTANGULAR = 1,
  RESAMPLER_DITHER_TRIANGULAR = 2,
  RESAMPLER_DITHER_TRIANGULAR_HIGHPASS = 3,
  RESAMPLER_DITHER_NS = 64,  // noise-shaping methods lie above this
  RESAMPLER_DITHER_NS_LIPSHITZ = 65,
  RESAMPLER_DITHER_NS_F_WEIGHTED = 66,
  RESAMPLER_DITHER_NS_MODIFIED_E_WEIGHTED = 67,
  RESAMPLER_DITHER_NS_IMPROVED_E_WEIGHTED = 68,
  RESAMPLER_DITHER_NS_SHIBATA = 69,
  RESAMPLER_DITHER_NS_LOW_SHIBATA = 70,
  RESAMPLER_DITHER_NS_HIGH_SHIBATA = 71,
  RESAMPLER_DITHER_COUNT = 72,  // not a method
};

// "resampler" values; only the built-in engine exists.
enum ResamplerEngine : int {
  RESAMPLER_ENGINE_BUILTIN = 0,  // "swr"
  RESAMPLER_ENGINE_SOXR = 1,     // "soxr": refused at initialisation
};

// "filter_type" values.
enum ResamplerFilterType : int {
  RESAMPLER_FILTER_CUBIC = 0,
  RESAMPLER_FILTER_BLACKMAN_NUTTALL = 1,
  RESAMPLER_FILTER_KAISER = 2,
};

// "matrix_encoding" values (matrixed-stereo downmix styles).
enum ResamplerMatrixEncoding : int {
  RESAMPLER_MATRIX_ENCODING_NONE = 0,
  RESAMPLER_MATRIX_ENCODING_DOLBY = 1,
  RESAMPLER_MATRIX_ENCODING_DPLII = 2,
  RESAMPLER_MATRIX_ENCODING_DPLIIX = 3,
  RESAMPLER_MATRIX_ENCODING_DPLIIZ = 4,
  RESAMPLER_MATRIX_ENCODING_DOLBYEX = 5,
  RESAMPLER_MATRIX_ENCODING_DOLBYHEADPHONE = 6,
};

// The class of every resampler context (for option listings and routing).
const AVClass *resampler_get_class() noexcept;

// A context with every option at its default; null when out of memory.
[[nodiscard]] ResamplerContext *resampler_alloc() noexcept;
// Releases everything, engine included; *ctx becomes null (null accepted).
void resampler_free(ResamplerContext **ctx) noexcept;
// Drops the stage buffers: the context becomes uninitialised but keeps its
// options (and its engine, for a later resampler_init).
void resampler_close(ResamplerContext *ctx) noexcept;

// Allocates *ctx when it is null, then sets "ochl", "osf", "osr", "ichl",
// "isf", "isr", zeroes "uch" and clears the deprecated counts and masks.
// log_offset is added to the level of every message; log_parent (may be null)
// prefixes the context's log lines. On failure logs "Failed to set option",
// frees the context and nulls *ctx.
[[nodiscard]] int resampler_set_layouts(ResamplerContext **ctx, const AVSpeakerLayout *out_layout,
                                        AVSampleFmt out_fmt, int out_rate, const AVSpeakerLayout *in_layout,
                                        AVSampleFmt in_fmt, int in_rate, int log_offset,
                                        void *log_parent) noexcept;
// The same with legacy 64-bit masks: sets "ocl", "icl" and the channel counts.
[[nodiscard]] int resampler_set_masks(ResamplerContext **ctx, uint64_t out_mask, AVSampleFmt out_fmt,
                                      int out_rate, uint64_t in_mask, AVSampleFmt in_fmt, int in_rate,
                                      int log_offset, void *log_parent) noexcept;

// Validates the options and builds the stages; may be called again to start
// over with new options (the engine's filter bank is kept when its
// parameters did not change). 0, AVERR_INVAL or AVERR_NOMEM.
[[nodiscard]] int resampler_init(ResamplerContext *ctx) noexcept;
// True once a successful resampler_init built the stages.
[[nodiscard]] bool resampler_is_initialized(const ResamplerContext *ctx) noexcept;

// Converts in_count samples per channel from in (null: flush what is
// buffered) and writes at most out_count samples per channel to out. Planes
// follow the sample formats: one pointer per channel for planar formats, one
// pointer for packed ones. out may be null with out_count 0 (input is then
// only buffered). Returns the samples per channel written, or an error.
[[nodiscard]] int resampler_convert(ResamplerContext *ctx, uint8_t *const *out, int out_count,
                                    const uint8_t *const *in, int in_count) noexcept;

// Delay of the next output sample behind the next input sample, in units of
// 1/base seconds (base = the input rate gives input samples).
[[nodiscard]] int64_t resampler_get_delay(const ResamplerContext *ctx, int64_t base) noexcept;
// Upper bound on the samples per channel that the next resampler_convert
// with in_samples input samples (0 for a flush) can write; AVERR_INVAL when
// in_samples is negative or the bound overflows.
[[nodiscard]] int resampler_get_out_samples(const ResamplerContext *ctx, int in_samples) noexcept;

// Output timestamp for the input timestamp pts (both in units of
// 1/(in_rate * out_rate)), applying timestamp-driven compensation: dropping
// output, injecting silence or stretching (see "async", "min_comp"...).
// AV_TS_UNSET returns the next output timestamp unchanged.
[[nodiscard]] int64_t resampler_next_pts(ResamplerContext *ctx, int64_t pts) noexcept;
// Over the next distance output samples produce sample_delta samples more
// (fewer when negative). distance >= 0, 0 only with sample_delta 0, and
// |sample_delta| < distance. A context at equal rates gets the "res" flag
// and is re-initialised first.
[[nodiscard]] int resampler_set_compensation(ResamplerContext *ctx, int sample_delta, int distance) noexcept;
// Discards the next n output samples.
[[nodiscard]] int resampler_drop_output(ResamplerContext *ctx, int n) noexcept;
// Feeds n samples of silence as input.
[[nodiscard]] int resampler_inject_silence(ResamplerContext *ctx, int n) noexcept;

// A caller-made mixing matrix (row = output channel, column = input channel,
// stride doubles between rows), used instead of the built one. Only before
// initialisation: AVERR_INVAL afterwards, or when the options give no
// channel counts.
[[nodiscard]] int resampler_set_matrix(ResamplerContext *ctx, const double *matrix, int stride) noexcept;
// Builds the mixing matrix between two layouts into matrix (out count rows
// of stride doubles; in count columns are written). maxval bounds the
// largest row sum; a negative rematrix_volume normalises the largest row sum
// to its magnitude. 0 or AVERR_INVAL (logged through log_ctx).
[[nodiscard]] int resampler_build_matrix(const AVSpeakerLayout *in_layout, const AVSpeakerLayout *out_layout,
                                         double center_mix_level, double surround_mix_level,
                                         double lfe_mix_level, double maxval, double rematrix_volume,
                                         double *matrix, ptrdiff_t stride, ResamplerMatrixEncoding matrix_encoding,
                                         void *log_ctx) noexcept;
// Which input channel feeds each used channel (negative: silence); null
// clears it. The map must hold an entry per used channel and stay valid
// until resampler_init, which copies it and checks every entry against the
// input channel count.
[[nodiscard]] int resampler_set_channel_map(ResamplerContext *ctx, const int *map) noexcept;
