// The image scaler: converts pictures between pixel formats and sizes in one
// context (class "DAZavuru"), slice by slice.
#pragma once

#include <cstdint>
#include <type_traits>

#include "util/class.h"
#include "util/pixfmt.h"

// sws_flags: one algorithm (the low 11 bits) plus behaviour bits.
constexpr int SCALER_FAST_BILINEAR = 1;
constexpr int SCALER_BILINEAR = 2;
constexpr int SCALER_BICUBIC = 4;
constexpr int SCALER_EXPERIMENTAL = 8;
constexpr int SCALER_NEIGHBOR = 16;
constexpr int SCALER_AREA = 32;
constexpr int SCALER_BICUBLIN = 64;
constexpr int SCALER_GAUSS = 128;
constexpr int SCALER_SINC = 256;
constexpr int SCALER_LANCZOS = 512;
constexpr int SCALER_SPLINE = 1024;
constexpr int SCALER_ALGORITHM_MASK = 0x7FF;
constexpr int SCALER_PRINT_INFO = 4096;
constexpr int SCALER_FULL_CHR_H_INT = 8192;
constexpr int SCALER_FULL_CHR_H_INP = 16384;
// Two bits: drop 2^n source chroma lines vertically.
constexpr int SCALER_SRC_V_CHR_DROP_MASK = 0x30000;
constexpr int SCALER_SRC_V_CHR_DROP_SHIFT = 16;
constexpr int SCALER_ACCURATE_RND = 262144;
constexpr int SCALER_BITEXACT = 524288;
constexpr int SCALER_ERROR_DIFFUSION = 8388608;

// param0 / param1 value meaning "use the kernel's default".
constexpr double SCALER_PARAM_DEFAULT = 123456;

// sws_dither.
constexpr int SCALER_DITHER_NONE = 0;
constexpr int SCALER_DITHER_AUTO = 1;
constexpr int SCALER_DITHER_BAYER = 2;
constexpr int SCALER_DITHER_ED = 3;
constexpr int SCALER_DITHER_A_DITHER = 4;
constexpr int SCALER_DITHER_X_DITHER = 5;

// alphablend.
constexpr int SCALER_ALPHA_BLEND_NONE = 0;
constexpr int SCALER_ALPHA_BLEND_UNIFORM = 1;
constexpr int SCALER_ALPHA_BLEND_CHECKERBOARD = 2;

// Colour-space codes of scaler_coefficients.
constexpr int SCALER_CS_ITU709 = 1;
constexpr int SCALER_CS_FCC = 4;
constexpr int SCALER_CS_ITU601 = 5;
constexpr int SCALER_CS_ITU624 = 5;
constexpr int SCALER_CS_SMPTE170M = 5;
constexpr int SCALER_CS_SMPTE240M = 7;
constexpr int SCALER_CS_DEFAULT = 5;
constexpr int SCALER_CS_BT2020 = 9;

// Returned by the filter design when a filter would need 256 taps or more.
constexpr int SCALER_USE_CASCADE = -12345;

// A coefficient vector of a user filter set.
struct ScalerVector {
  double *coeff;
  int length;
};

// Optional source or destination filter set.
struct ScalerFilter {
  ScalerVector *lum_h;
  ScalerVector *lum_v;
  ScalerVector *chr_h;
  ScalerVector *chr_v;
};

struct ScalerState;

// Option fields first (reached by offset through the class); the derived
// state lives behind `state`.
struct ScalerContext {
  const AVClass *av_class;
  int32_t flags;
  int32_t src_w, src_h;
  int32_t dst_w, dst_h;
  int32_t src_format, dst_format;  // AVPixFmt
  int32_t src_range, dst_range;    // 1 = full range
  double param[2];
  int32_t src_v_chr_pos, src_h_chr_pos;
  int32_t dst_v_chr_pos, dst_h_chr_pos;
  int32_t dither;
  int32_t gamma_flag;
  int32_t alpha_blend;
  int32_t threads;
  ScalerState *state;
};
static_assert(std::is_standard_layout_v<ScalerContext>);

// The class of ScalerContext (for option look-ups through child classes).
const AVClass *scaler_get_class() noexcept;

// A context with the option defaults, not yet initialised.
[[nodiscard]] ScalerContext *scaler_alloc() noexcept;
void scaler_free(ScalerContext **ctx) noexcept;

// Allocates, sets the options and initialises; null on any failure. params
// may be null (kernel defaults).
[[nodiscard]] ScalerContext *scaler_create(int src_w, int src_h, AVPixFmt src_fmt, int dst_w, int dst_h,
                                           AVPixFmt dst_fmt, int flags, const ScalerFilter *src_filter,
                                           const ScalerFilter *dst_filter, const double *params) noexcept;

// Initialises from the options; the filter sets may be null.
[[nodiscard]] int scaler_init(ScalerContext *ctx, const ScalerFilter *src_filter,
                              const ScalerFilter *dst_filter) noexcept;

// Converts the source rows slice_y .. slice_y + slice_h - 1; returns the
// number of destination lines written by this call, or a negative error.
[[nodiscard]] int scaler_scale(ScalerContext *ctx, const uint8_t *const src_planes[], const int src_strides[],
                               int slice_y, int slice_h, uint8_t *const dst_planes[],
                               const int dst_strides[]) noexcept;

// inv_table: YUV->RGB coefficients of the source side, table: of the
// destination side (four 16.16 values each: Cr->R, Cb->B, Cb->G, Cr->G).
// brightness, contrast and saturation are 16.16 (0, 1.0, 1.0 neutral).
[[nodiscard]] int scaler_set_colorspace(ScalerContext *ctx, const int inv_table[4], int src_range,
                                        const int table[4], int dst_range, int brightness, int contrast,
                                        int saturation) noexcept;
// The tables point into the context and stay valid until the next change.
[[nodiscard]] int scaler_get_colorspace(ScalerContext *ctx, const int **inv_table, int *src_range,
                                        const int **table, int *dst_range, int *brightness, int *contrast,
                                        int *saturation) noexcept;

// The four-coefficient row of a colour-space code.
const int *scaler_coefficients(int colorspace) noexcept;

// 1 when the format can be read / written / byte-swapped, else 0.
int scaler_supported_input(AVPixFmt fmt) noexcept;
int scaler_supported_output(AVPixFmt fmt) noexcept;
int scaler_supported_endianness_conversion(AVPixFmt fmt) noexcept;
inline int scaler_is_supported_input(AVPixFmt fmt) noexcept { return scaler_supported_input(fmt); }
inline int scaler_is_supported_output(AVPixFmt fmt) noexcept { return scaler_supported_output(fmt); }

// User filter vectors (coefficients zeroed); free takes the owner's address.
[[nodiscard]] ScalerVector *scaler_vector_alloc(int length) noexcept;
void scaler_vector_free(ScalerVector **vec) noexcept;
