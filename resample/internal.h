// Internal records of the resampler: the context, the stage descriptors, the
// converters, the engine and the dither state. Shared by the files of this
// folder and by their tests.
#pragma once

#include <cstdint>

#include "resample/resampler.h"
#include "util/channel_layout.h"
#include "util/samplefmt.h"

struct AVClass;

// One stage of audio: channel pointers into an owned block (or into the
// caller's memory for the in/out descriptors).
struct AudioPlanes {
  uint8_t *ch[RESAMPLER_CH_MAX];
  uint8_t *data;  // owned block (mem_alloc), null when the pointers are borrowed
  int ch_count;
  int bps;    // bytes per sample
  int count;  // samples allocated per channel
  int planar;
  AVSampleFmt fmt;
};

// Sets format, bps and planar; keeps channels, pointers and storage.
void planes_set_format(AudioPlanes *a, AVSampleFmt fmt) noexcept;
// Copies the shape (format and channel count) of src, owning nothing.
void planes_set_shape(AudioPlanes *a, const AudioPlanes &src) noexcept;
// Grows the storage to hold count samples per channel (allocating twice
// that, each plane rounded up to 32 bytes), keeping what it held. 0 when it
// already fits, 1 after growing, AVERR_INVAL beyond the per-channel limit,
// AVERR_NOMEM.
[[nodiscard]] int planes_realloc(AudioPlanes *a, int count) noexcept;
void planes_free(AudioPlanes *a) noexcept;
// Channel pointers from the caller's planes (null clears them).
void planes_fill(AudioPlanes *a, const uint8_t *const *planes) noexcept;
// out's pointers = in's advanced by offset samples (offset may be negative).
void planes_offset(AudioPlanes *out, const AudioPlanes &in, int offset) noexcept;
// Copies count samples; same format and channel count on both sides.
void planes_copy(const AudioPlanes &out, const AudioPlanes &in, int count) noexcept;
void planes_copy_at(const AudioPlanes &out, int out_offset, const AudioPlanes &in, int in_offset,
                    int count) noexcept;

// ---- Sample-format conversion ----------------------------------------

// Converts the samples between po and end (output stride os) from pi (input
// stride is). Strides are in bytes; is may be 0 (a repeated sample).
using ConvertFn = void (*)(uint8_t *po, const uint8_t *pi, int is, int os, uint8_t *end);
// A whole contiguous run: count samples, packed tightly on both sides.
using ConvertRunFn = void (*)(uint8_t *po, const uint8_t *pi, int count);

struct SampleConverter {
  ConvertFn conv;      // per-channel strided kernel of the packed pair
  ConvertRunFn run;    // optional contiguous kernel, null when none applies
  int channels;
  int has_map;
  int ch_map[RESAMPLER_CH_MAX];
  uint8_t silence[8];  // one silent input sample, for negative map entries
  int in_planar;       // shape the contiguous kernel was chosen for
  int out_planar;
};

// Builds the converter between two formats for channels output channels;
// map (may be null) selects the input channel of each output channel.
// AVERR_INVAL when either format is invalid.
[[nodiscard]] int converter_setup(SampleConverter *c, AVSampleFmt out_fmt, AVSampleFmt in_fmt, int channels,
                                  const int *map) noexcept;
void converter_run(const SampleConverter &c, AudioPlanes *out, const AudioPlanes &in, int len) noexcept;

// ---- Resampling engine ------------------------------------------------

struct ResampleEngine;
using ResampleCommonFn = int (*)(const ResampleEngine &e, void *dst, const void *src, int n, int *index,
                                 int *frac);
using ResampleOneFn = void (*)(void *dst, const void *src, int n, int64_t index2, int64_t incr);

struct ResampleEngine {
  uint8_t *filter_bank;  // (phases + 1) rows of taps_stride coefficients
  int taps;
  int taps_stride;
  int nominal_out_step;
  int out_step;
  int out_step_whole;
  int dst_incr_mod;
  int index;
  int frac;
  int in_step;
  int comp_remaining;
  int phases;
  int phases_for_compensation;
  int linear;
  int filter_type;
  double kaiser_beta;
  double factor;
  AVSampleFmt format;
  int coef_bytes;
  int coef_shift;
  ResampleCommonFn common;
  ResampleCommonFn interp;
  ResampleOneFn one;
};

// Creates or reuses *engine for the parameters; a reused engine keeps its
// filter bank and restarts its stepping. *engine is null after a failure.
[[nodiscard]] int engine_init(ResampleEngine **engine, int out_rate, int in_rate, int filter_size,
                              int phase_shift, int linear, double cutoff, AVSampleFmt format, int filter_type,
                              double kaiser_beta, int exact_rational, void *log_ctx) noexcept;
void engine_free(ResampleEngine **engine) noexcept;
// Builds a bank of phases rows (plus the shifted extra row) into bank.
[[nodiscard]] int engine_build_bank(const ResampleEngine &e, uint8_t *bank, int phases) noexcept;
[[nodiscard]] int engine_set_compensation(ResampleEngine *e, int sample_delta, int distance) noexcept;
// Resamples every channel of src (src_size samples available) into dst (at
// most dst_size samples); *consumed gets the input samples used up.
int engine_run(ResampleEngine *e, AudioPlanes *dst, int dst_size, const AudioPlanes &src, int src_size,
               int *consumed) noexcept;
// Picks the kernels of e->format (portable ones when portable is set).
void engine_select_kernels(ResampleEngine *e, bool portable) noexcept;

// ---- Dither -------------------------------------------------------------

constexpr int NS_TAPS_MAX = 20;

struct DitherState {
  int method;  // effective method (the option may be replaced at init)
  float scale;
  int output_sample_bits;
  double noise_scale;
  double ns_scale;
  double ns_scale_1;
  int ns_taps;
  int ns_pos;
  float ns_coeffs[NS_TAPS_MAX];
  float ns_errors[RESAMPLER_CH_MAX][2 * NS_TAPS_MAX];
  AudioPlanes noise;  // pre-generated noise, working format (float for noise shaping)
  AudioPlanes temp;   // output of dither when the stage before it is the caller's input
  int noise_pos;      // running read position into noise
};

// ---- Context ------------------------------------------------------------

struct ResamplerContext {
  const AVClass *av_class;
  int log_level_offset;
  void *log_parent;

  // Options (reached by offset through the class).
  int user_in_ch_count;
  int user_out_ch_count;
  int user_used_ch_count;
  int64_t user_in_ch_mask;
  int64_t user_out_ch_mask;
  AVSpeakerLayout user_in_layout;
  AVSpeakerLayout user_out_layout;
  AVSpeakerLayout user_used_layout;
  int in_sample_rate;
  int out_sample_rate;
  int in_sample_fmt;
  int out_sample_fmt;
  int user_int_sample_fmt;
  float clev;
  float slev;
  float lfe_mix_level;
  float rematrix_volume;
  float rematrix_maxval;
  int flags;
  float dither_scale;
  int user_dither_method;
  int filter_size;
  int phase_shift;
  int linear_interp;
  int exact_rational;
  double cutoff;
  int engine_choice;
  double precision;
  int cheby;
  float min_compensation;
  float min_hard_compensation;
  float soft_compensation_duration;
  float max_soft_compensation;
  float async;
  int64_t first_pts_in_samples;
  int matrix_encoding;
  int filter_type;
  double kaiser_beta;
  int output_sample_bits;

  // Set by the caller outside the option table.
  const int *user_channel_map;
  int matrix_is_custom;

  // Derived at initialisation.
  int initialized;
  AVSpeakerLayout in_ch_layout;
  AVSpeakerLayout out_ch_layout;
  AVSpeakerLayout used_ch_layout;
  int used_ch_count;
  AVSampleFmt int_sample_fmt;  // the working format
  int rematrix;
  int resample_first;
  int has_channel_map;
  int channel_map[RESAMPLER_CH_MAX];
  int use_direct;
  float max_soft_comp;  // max_soft_compensation after "async"
  float min_comp;       // min_compensation after "async"
  int async_mode;

  AudioPlanes in;         // the caller's input (pointers per call)
  AudioPlanes postin;     // input in the working format
  AudioPlanes midbuf;     // between rematrix and resampling
  AudioPlanes preout;     // before dither and output conversion
  AudioPlanes out;        // the caller's output (pointers per call)
  AudioPlanes in_buffer;  // input not consumed yet
  AudioPlanes silence;
  AudioPlanes drop_temp;
  int in_buffer_index;
  int in_buffer_count;
  int in_buffer_started;  // the engine's start-of-stream mirror is in place
  int flushed;

  SampleConverter in_convert;
  SampleConverter out_convert;
  SampleConverter direct_convert;

  // Rematrix state.
  double matrix[RESAMPLER_CH_MAX][RESAMPLER_CH_MAX];
  float matrix_flt[RESAMPLER_CH_MAX][RESAMPLER_CH_MAX];
  int32_t matrix_q15[RESAMPLER_CH_MAX][RESAMPLER_CH_MAX];
  int matrix_ch[RESAMPLER_CH_MAX][RESAMPLER_CH_MAX + 1];  // [0] = count, then input channels
  int mix_clip;

  DitherState dither;
  ResampleEngine *engine;
  int drop_output;
  int64_t first_out_pts;
  int64_t next_out_pts;
};

// Internal steps shared between the files of this folder.
[[nodiscard]] int rematrix_setup(ResamplerContext *s) noexcept;
void rematrix_run(const ResamplerContext *s, AudioPlanes *out, const AudioPlanes &in, int len,
                  bool must_copy) noexcept;
[[nodiscard]] int dither_setup(ResamplerContext *s) noexcept;
[[nodiscard]] int dither_generate(const ResamplerContext *s, uint8_t *dst, int len, uint32_t seed,
                                  AVSampleFmt noise_fmt) noexcept;
// Adds the noise (or shaped noise) at the running position to src, into dst
// (which may be src). The noise is one fixed period read cyclically.
[[nodiscard]] int dither_apply(ResamplerContext *s, AudioPlanes *dst, const AudioPlanes &src, int count) noexcept;
