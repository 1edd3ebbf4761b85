// Internal state of the image scaler, shared by its source files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "scale/filter_design.h"
#include "scale/kernels.h"
#include "scale/scaler.h"
#include "util/mem.h"
#include "util/pixfmt.h"

struct SlicePool;

// ---------------------------------------------------------------- formats

enum class FmtKind : uint8_t { NONE, YUV, GRAY, RGB, PAL, MONO, BAYER };

struct FormatInfo {
  AVPixFmt fmt;
  const PixelFormatInfo *desc;
  FmtKind kind;
  bool input_ok;
  bool output_ok;
  bool alpha;
  bool is_float;
  bool be;
  bool planar_rgb;
  bool bitstream;
  int depth;  // largest component depth (32 for float)
  int h_shift;
  int v_shift;
  int nb_components;
};

// Describes fmt (kind NONE and nothing supported for unknown formats).
void format_describe(FormatInfo *info, AVPixFmt fmt) noexcept;
bool format_is_rgb_family(const FormatInfo &f) noexcept;  // RGB, PAL, BAYER
// Whether a same-format, same-size conversion may copy rows.
bool format_copyable(const FormatInfo &f) noexcept;
// The deprecated full-range twin mapping; returns fmt when not one of them.
AVPixFmt format_unjpeg(AVPixFmt fmt) noexcept;
// The format without alpha that keeps the rest, or PIXFMT_NONE.
AVPixFmt format_alpha_less_twin(AVPixFmt fmt) noexcept;

// ---------------------------------------------------------------- memory

// Owned block from the core allocator.
template <typename T>
using MemArray = std::unique_ptr<T[], MemDeleter>;

template <typename T>
MemArray<T> mem_array(size_t count) noexcept {
  return MemArray<T>(static_cast<T *>(mem_alloc_array_zeroed(count ? count : 1, sizeof(T))));
}

// A picture buffer owned by a cascade stage or a bottom-up slice buffer.
struct ImageBuffer {
  uint8_t *data[4] = {};
  int linesize[4] = {};
  AVPixFmt fmt = PIXFMT_NONE;
  int w = 0, h = 0;
};
[[nodiscard]] int image_buffer_alloc(ImageBuffer *img, int w, int h, AVPixFmt fmt) noexcept;
void image_buffer_free(ImageBuffer *img) noexcept;

// ---------------------------------------------------------------- colour

// Fixed-point fraction bits of the output reduction multipliers.
constexpr int REDUCE_SHIFT = 30;
// Fraction bits of the colour conversion coefficients.
constexpr int CSC_SHIFT = 24;

// out = clip(((v - off_in) * mul + off_out * 2^REDUCE_SHIFT + frac) >> REDUCE_SHIFT)
struct ComponentMap {
  int64_t mul;
  int32_t off_in;
  int32_t off_out;
  int32_t max;
  bool centred;  // chroma: round symmetrically about off when not dithered
  int shift;     // >= 1 when the map is a plain right shift by this much
};

struct YuvToRgb {
  int64_t y_mul, y_off, v_r, u_g, v_g, u_b, bright;
  int32_t c_off;
};

struct RgbToYuv {
  // Y = (ry*R + gy*G + by*B) >> CSC_SHIFT + y_off, likewise U and V.
  int64_t ry, gy, by, ru, gu, bu, rv, gv, bv;
  int64_t y_off, c_off;
};

// ---------------------------------------------------------------- state

enum class ScalerMode : uint8_t { NONE, GENERIC, UNSCALED, CASCADE, THREADED };

struct ScalerState;
using UnscaledFn = int (*)(ScalerState *st, const uint8_t *const src[4], const int src_stride[4], int y, int h,
                           uint8_t *const dst[4], const int dst_stride[4]);

// One plane of the generic pipeline.
struct PlanePipe {
  bool active = false;
  bool luma_rows = true;  // advances with luma rows (else chroma rows)
  const ScalerFilterSet *hf = nullptr;
  const ScalerFilterSet *vf = nullptr;
  // Horizontal taps as the kernels take them: hf's, or a copy padded with
  // zero taps to the kernels' preferred size.
  const int16_t *h_coeff = nullptr;
  int h_size = 0;
  int src_w = 0, dst_w = 0;
  MemArray<uint16_t> in_line;  // reader output, padded with zeros
  MemArray<int32_t> ring;      // ring_cap lines of dst_w
  MemArray<int32_t> out_line;  // vertical filter result
};

struct RowRing {
  int cap = 0;
  int lo = 0, hi = 0;  // rows lo .. hi - 1 are buffered
  int received = 0;    // rows 0 .. received - 1 have arrived
  int src_h = 0;
};

struct CascadeStage {
  ScalerContext *ctx = nullptr;
  ImageBuffer out;  // unused for the last stage
  int ready = 0;    // rows of out written
  int fed = 0;      // rows of out passed to the next stage
};

// Copies of the user's filter vectors.
struct UserFilters {
  ScalerFilter f[2] = {};
  bool used[2] = {};
  ~UserFilters();
};

struct ScalerState {
  ScalerMode mode = ScalerMode::NONE;
  FormatInfo src{}, dst{};
  int flags = 0;
  int dither = 0;
  int chr_src_w = 0, chr_src_h = 0, chr_dst_w = 0, chr_dst_h = 0;
  int chr_src_h_shift = 0, chr_src_v_shift = 0, chr_dst_h_shift = 0, chr_dst_v_shift = 0;
  int src_v_chr_drop = 0;
  int lum_x_inc = 0, lum_y_inc = 0, chr_x_inc = 0, chr_y_inc = 0;
  bool full_chr_h_int = false;
  bool full_chr_h_inp = false;

  // Colour details.
  bool colorspace_set = false;
  int src_table[4] = {}, dst_table[4] = {};
  int src_range = 0, dst_range = 0;
  int brightness = 0, contrast = 1 << 16, saturation = 1 << 16;

  // Generic pipeline.
  bool rgb_model = false;  // planes hold R, G, B (else Y, U, V)
  bool src_rgb_to_yuv = false;
  bool dst_yuv_to_rgb = false;
  bool blend_alpha = false;
  int alpha_blend_mode = 0;
  int64_t blend_y_off = 0, blend_y_scale = 0;
  int in_depth = 8;  // depth of the reader output
  int prec = 15;     // precision of filtered values
  int hshift = 7;
  bool h32 = true, v32 = true;  // 32-bit accumulators suffice
  ScalerFilterSet hlum{}, hchr{}, vlum{}, vchr{};
  MemArray<int16_t> hlum_padded, hchr_padded;
  PlanePipe plane[4];
  RowRing lum_rows, chr_rows;
  int out_y0 = 0, out_y1 = 0;  // destination rows this context writes
  int next_out = 0;
  int written = 0;  // lines written during the current call
  const ScalerKernels *kernels = nullptr;
  ComponentMap map[4]{};  // per destination component
  YuvToRgb y2r{};
  RgbToYuv r2y{};
  MemArray<int32_t> conv_line[4];  // colour-converted lines (dst_w)
  MemArray<int32_t> const_line[4];  // constant lines for absent planes
  MemArray<uint16_t> comp_line[4];  // reduced destination components
  MemArray<uint16_t> rgb_tmp[4];    // source components before conversion
  MemArray<int32_t> dither_error[4];
  int dither_rows = 0;
  MemArray<uint8_t> format_conv_buf;
  uint16_t *gamma_in = nullptr;  // 65536-entry tables of the gamma stage
  uint16_t *gamma_out = nullptr;
  MemArray<uint16_t> gamma_tables;

  // Unscaled special converter.
  UnscaledFn unscaled = nullptr;
  MemArray<int32_t> rgb8_tables;

  // Cascade.
  CascadeStage stages[3];
  int stage_count = 0;

  // Slice threads.
  SlicePool *pool = nullptr;
  ScalerContext *workers[64] = {};
  int worker_count = 0;
  struct ThreadJob {
    const uint8_t *const *src;
    const int *src_stride;
    int y, h;
    uint8_t *const *dst;
    const int *dst_stride;
    int result[64];
  } job{};

  UserFilters *user_filters = nullptr;
  bool is_worker = false;
  bool force_generic = false;  // no special converter (gamma stage)
  int rows_done = 0;  // contiguous destination rows finished this picture

  // Progress through the current picture (top-level checks).
  int slice_dir = 0;  // 0 none yet, 1 top-down, -1 bottom-up
  int last_slice_end = 0;
  int bottom_up_next = 0;
  ImageBuffer bottom_up;
  bool warned_stride = false;

  ~ScalerState();
};

// ---------------------------------------------------------------- internals

// Colour details: default tables, derived conversion coefficients.
void colorspace_install_defaults(ScalerContext *ctx) noexcept;
void colorspace_derive(ScalerState *st) noexcept;

// Generic pipeline set-up (after filter design) and one slice through it.
[[nodiscard]] int pipeline_setup(ScalerContext *ctx) noexcept;
[[nodiscard]] int pipeline_run(ScalerContext *ctx, const uint8_t *const src[4], const int src_stride[4], int y, int h,
                               uint8_t *const dst[4], const int dst_stride[4]) noexcept;
void pipeline_begin_picture(ScalerState *st) noexcept;

// Readers: source row into the pipeline's in_line buffers.
void input_read_luma(ScalerState *st, const uint8_t *const src[4], const int stride[4], int row) noexcept;
void input_read_chroma(ScalerState *st, const uint8_t *const src[4], const int stride[4], int row) noexcept;
// Reads component c of a row as values of out_depth bits (float -> 16).
void input_read_component(const FormatInfo &f, const uint8_t *const src[4], const int stride[4], int c, int row,
                          int w, uint16_t *out, int out_depth) noexcept;

// Writer: the filtered lines of destination row y into the picture.
void output_write_row(ScalerState *st, int y, bool with_chroma, uint8_t *const dst[4], const int stride[4]) noexcept;
void output_setup_maps(ScalerState *st) noexcept;
// Stores w values of component c (already at the component's depth).
void output_store_component(const FormatInfo &f, uint8_t *const dst[4], const int stride[4], int c, int row, int w,
                            const uint16_t *in) noexcept;
void output_clear_row(const FormatInfo &f, uint8_t *const dst[4], const int stride[4], int row, int w,
                      bool with_chroma) noexcept;

// Special converters for same-size pairs; null when there is none.
UnscaledFn unscaled_find(ScalerContext *ctx) noexcept;
bool unscaled_needs_rgb8_tables(UnscaledFn fn) noexcept;
[[nodiscard]] int unscaled_build_rgb8_tables(ScalerState *st) noexcept;
// Bayer demosaicing into packed RGB of the same size.
[[nodiscard]] int bayer_to_rgb(const FormatInfo &src, AVPixFmt dst_fmt, const uint8_t *const src_planes[4],
                               const int src_stride[4], int y, int h, int w, int src_h, uint8_t *const dst[4],
                               const int dst_stride[4]) noexcept;

// Initialises ctx as a plain single-threaded context (used for workers
// and cascade stages too).
[[nodiscard]] int scaler_init_single(ScalerContext *ctx, const ScalerFilter *src_filter,
                                     const ScalerFilter *dst_filter) noexcept;
// A new context with ctx's options (threads as given), not initialised.
[[nodiscard]] ScalerContext *scaler_clone_options(const ScalerContext *ctx, int threads) noexcept;
// Runs one slice through an initialised context, without the top-level
// argument checks.
[[nodiscard]] int scaler_run(ScalerContext *ctx, const uint8_t *const src[4], const int src_stride[4], int y, int h,
                             uint8_t *const dst[4], const int dst_stride[4]) noexcept;
