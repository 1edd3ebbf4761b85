// YUV <-> RGB coefficients: the table per colour-space code, the colour
// details of a context and the fixed-point conversions derived from them.
#include <cmath>
#include <cstring>

#include "scale/scaler_internal.h"
#include "util/error.h"
#include "util/log.h"

namespace {

// Cr->R, Cb->B, Cb->G, Cr->G in 16.16, for limited-range chroma.
constexpr int kCoefficients[11][4] = {
    {117489, 138438, 13975, 34925},  // none given: BT.709
    {117489, 138438, 13975, 34925},  // BT.709
    {104597, 132201, 25675, 53279},  // unspecified
    {104597, 132201, 25675, 53279},  // reserved
    {104448, 132798, 24759, 53109},  // FCC
    {104597, 132201, 25675, 53279},  // BT.470 B/G
    {104597, 132201, 25675, 53279},  // SMPTE 170M
    {117579, 136230, 16907, 35559},  // SMPTE 240M
    {0, 0, 0, 0},                    // YCgCo: no row
    {110013, 140363, 12277, 42626},  // BT.2020 non-constant luminance
    {110013, 140363, 12277, 42626},  // BT.2020 constant luminance
};

// Rounds to the nearest step, halves away from zero: fixed(1.5, 4) is 24.
int64_t fixed(double v, int shift) { return static_cast<int64_t>(std::llround(v * static_cast<double>(INT64_C(1) << shift))); }

// Luma weights from a table row.
void weights(const int t[4], double *kr, double *kb) {
  *kr = 1.0 - t[0] * 224.0 / (2.0 * 255.0 * 65536.0);
  *kb = 1.0 - t[1] * 224.0 / (2.0 * 255.0 * 65536.0);
}

}  // namespace

// Code 8 has an all-zero row, so it takes the default just as out-of-range codes do. The result is
// never null and points to static storage, so it must not be freed.
const int *scaler_coefficients(int colorspace) noexcept {
  if (colorspace > 10 || colorspace < 0 || colorspace == 8) colorspace = SCALER_CS_DEFAULT;
  return kCoefficients[colorspace];
}

// Does nothing once colorspace_set is true, and does not set that flag itself, so until then each
// call picks up the context's current ranges again. Contrast and saturation are 16.16, hence 1 <<
// 16 for no change.
void colorspace_install_defaults(ScalerContext *ctx) noexcept {
  ScalerState *st = ctx->state;
  if (st->colorspace_set) return;
  memcpy(st->src_table, scaler_coefficients(SCALER_CS_DEFAULT), sizeof st->src_table);
  memcpy(st->dst_table, scaler_coefficients(SCALER_CS_DEFAULT), sizeof st->dst_table);
  st->src_range = ctx->src_range;
  st->dst_range = ctx->dst_range;
  st->brightness = 0;
  st->contrast = 1 << 16;
  st->saturation = 1 << 16;
}

// Reads prec, in_depth, the tables, the ranges and the picture controls, so it must run again
// after any of them changes. The shifts by P - 8 and D - 8 need both depths to be at least 8.
void colorspace_derive(ScalerState *st) noexcept {
  const int P = st->prec;
  const int D = st->in_depth;
  // The largest D-bit value, moved up to P bits: D = 8 and P = 15 give 255 << 7 = 32640.
  const double full = static_cast<double>(((INT64_C(1) << D) - 1) << (P - D));

  // Source YUV side, in the pipeline's precision.
  const bool src_full = st->src_range != 0;
  // With the same depths, limited luma spans 219 * 128 = 28032, so y_mul stands for 32640 / 28032,
  // about 1.164.
  const double y_scale = src_full ? full : 219.0 * (1 << (P - 8));
  const double y_off = src_full ? 0 : 16.0 * (1 << (P - 8));
  const double c_scale = src_full ? full : 224.0 * (1 << (P - 8));
  const double contrast = st->contrast / 65536.0;
  const double sat = st->saturation / 65536.0;
  // The table rows already contain the 255/224 stretch of limited-range chroma. It is taken out
  // here because full / c_scale puts it back for limited sources only; otherwise full-range chroma
  // would be stretched too.
  const double vr = st->src_table[0] * 224.0 / (255.0 * 65536.0);
  const double ub = st->src_table[1] * 224.0 / (255.0 * 65536.0);
  const double ug = st->src_table[2] * 224.0 / (255.0 * 65536.0);
  const double vg = st->src_table[3] * 224.0 / (255.0 * 65536.0);
  YuvToRgb &y2r = st->y2r;
  y2r.y_mul = fixed(full / y_scale * contrast, CSC_SHIFT);
  y2r.y_off = static_cast<int64_t>(y_off);
  y2r.c_off = 1 << (P - 1);
  // Contrast scales luma and chroma alike, while saturation touches chroma alone.
  const double cm = full / c_scale * contrast * sat;
  y2r.v_r = fixed(cm * vr, CSC_SHIFT);
  y2r.u_g = fixed(cm * ug, CSC_SHIFT);
  y2r.v_g = fixed(cm * vg, CSC_SHIFT);
  y2r.u_b = fixed(cm * ub, CSC_SHIFT);
  // Brightness is a 16.16 share of full scale, so 65536 would add the whole range.
  y2r.bright = fixed(st->brightness / 65536.0 * full, CSC_SHIFT);

  // Destination YUV side for RGB sources: reader values of D bits from
  // components of the source depth.
  int src_depth = st->src.is_float ? 16 : (st->src.depth <= 8 ? 8 : st->src.depth);
  // Palette sources are scaled as 8-bit components whatever depth the format reports.
  if (st->src.kind == FmtKind::PAL) src_depth = 8;
  const double in_max = static_cast<double>((1 << src_depth) - 1);
  const bool dst_full = st->dst_range != 0;
  const double oy_scale = dst_full ? static_cast<double>((1 << D) - 1) : 219.0 * (1 << (D - 8));
  const double oc_scale = dst_full ? static_cast<double>((1 << D) - 1) : 224.0 * (1 << (D - 8));
  double kr, kb;
  // Recovers the luma weights from the destination row: 104597 gives kr of about 0.299 and 132201
  // gives kb of about 0.114. Green takes the rest, so the three sum to 1.
  weights(st->dst_table, &kr, &kb);
  const double kg = 1.0 - kr - kb;
  RgbToYuv &r2y = st->r2y;
  const double ys = oy_scale / in_max;
  r2y.ry = fixed(kr * ys, CSC_SHIFT);
  r2y.gy = fixed(kg * ys, CSC_SHIFT);
  r2y.by = fixed(kb * ys, CSC_SHIFT);
  // Dividing by 2 * (1 - kb) fits the blue difference into half the chroma range on either side of
  // zero. The three factors cancel before rounding, so greys land on c_off.
  const double us = oc_scale / in_max / (2.0 * (1.0 - kb));
  r2y.ru = fixed(-kr * us, CSC_SHIFT);
  r2y.gu = fixed(-kg * us, CSC_SHIFT);
  r2y.bu = fixed((1.0 - kb) * us, CSC_SHIFT);
  const double vs = oc_scale / in_max / (2.0 * (1.0 - kr));
  r2y.rv = fixed((1.0 - kr) * vs, CSC_SHIFT);
  r2y.gv = fixed(-kg * vs, CSC_SHIFT);
  r2y.bv = fixed(-kb * vs, CSC_SHIFT);
  r2y.y_off = dst_full ? 0 : 16 << (D - 8);
  r2y.c_off = 1 << (D - 1);
}

// Each output pointer may be null and is then skipped. The two tables returned point into the
// context's state, not to copies, so later changes to the state show through them.
int scaler_get_colorspace(ScalerContext *ctx, const int **inv_table, int *src_range, const int **table,
                          int *dst_range, int *brightness, int *contrast, int *saturation) noexcept {
  if (!ctx || !ctx->state) return AVERR_INVAL;
  ScalerState *st = ctx->state;
  // Fills in the defaults first, so a query made before any colour settings still reads meaningful
  // values.
  if (!st->colorspace_set) colorspace_install_defaults(ctx);
  if (inv_table) *inv_table = st->src_table;
  if (table) *table = st->dst_table;
  if (src_range) *src_range = st->src_range;
  if (dst_range) *dst_range = st->dst_range;
  if (brightness) *brightness = st->brightness;
  if (contrast) *contrast = st->contrast;
  if (saturation) *saturation = st->saturation;
  return 0;
}
