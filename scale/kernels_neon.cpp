// NEON filter kernels, bit-identical to the portable reference; the set
// exists only where the compiler targets NEON.
#include "scale/kernels.h"

#if defined(__ARM_NEON) || defined(__ARM_NEON__)
#include <arm_neon.h>

#include <cstddef>

namespace {

// Computes the 32-bit horizontal and vertical filters with NEON, and gathers them into a kernel
// set with the reference's 64-bit ones. Each of the two entry points switches on the tap count,
// going to a template for common sizes and to an "any" version for the rest. Vector loops handle
// groups of outputs or taps and plain C loops finish what is left, with the same rounding and
// shifts, so results do not depend on where a line is split. Accumulators are 32 bits wide, so the
// caller must use these only when the filter's worst case fits.
void hscale32_neon_any(int32_t *dst, int dst_w, const uint16_t *src, const int16_t *coeff, const int32_t *pos,
                       int size, int shift) {
  // Sources of up to 15 bits are positive as signed 16-bit values.
  for (int i = 0; i < dst_w; i++) {
    const int16_t *s = reinterpret_cast<const int16_t *>(src + pos[i]);
    const int16_t *c = coeff + static_cast<ptrdiff_t>(i) * size;
    int32x4_t acc = vdupq_n_s32(0);
    int j = 0;
    // Only whole groups of four taps are loaded here, so nothing past the filter's last tap is
    // read; sizes below 4 fall entirely to the scalar loop.
    for (; j + 4 <= size; j += 4) acc = vmlal_s16(acc, vld1_s16(s + j), vld1_s16(c + j));
    // The four lanes are folded to two and then to one to give the horizontal sum.
    int32x2_t sum2 = vadd_s32(vget_low_s32(acc), vget_high_s32(acc));
    int32_t sum = vget_lane_s32(vpadd_s32(sum2, sum2), 0);
    for (; j < size; j++) sum += static_cast<int32_t>(src[pos[i] + j]) * c[j];
    dst[i] = sum >> shift;
  }
}

// Four outputs per pass, so that the four horizontal sums share two
// pairwise adds and one store.
template <int N>
void hscale32_neon_fixed(int32_t *dst, int dst_w, const uint16_t *src, const int16_t *coeff, const int32_t *pos,
                         int shift) {
  const int16_t *s16 = reinterpret_cast<const int16_t *>(src);
  const int32x4_t sh = vdupq_n_s32(-shift);
  int i = 0;
  for (; i + 4 <= dst_w; i += 4) {
    const int16_t *c = coeff + static_cast<ptrdiff_t>(i) * N;
    const int16_t *s0 = s16 + pos[i], *s1 = s16 + pos[i + 1], *s2 = s16 + pos[i + 2], *s3 = s16 + pos[i + 3];
    // The first four taps start the sums with a plain multiply, so N must be a multiple of 4 and
    // at least 4.
    int32x4_t a0 = vmull_s16(vld1_s16(s0), vld1_s16(c));
    int32x4_t a1 = vmull_s16(vld1_s16(s1), vld1_s16(c + N));
    int32x4_t a2 = vmull_s16(vld1_s16(s2), vld1_s16(c + 2 * N));
    int32x4_t a3 = vmull_s16(vld1_s16(s3), vld1_s16(c + 3 * N));
    for (int j = 4; j < N; j += 4) {
      a0 = vmlal_s16(a0, vld1_s16(s0 + j), vld1_s16(c + j));
      a1 = vmlal_s16(a1, vld1_s16(s1 + j), vld1_s16(c + N + j));
      a2 = vmlal_s16(a2, vld1_s16(s2 + j), vld1_s16(c + 2 * N + j));
      a3 = vmlal_s16(a3, vld1_s16(s3 + j), vld1_s16(c + 3 * N + j));
    }
    // Pairwise adds keep the order of their operands, so r01 holds the sums of outputs i and i +
    // 1, and r23 the next two.
    const int32x2_t r01 = vpadd_s32(vpadd_s32(vget_low_s32(a0), vget_high_s32(a0)),
                                    vpadd_s32(vget_low_s32(a1), vget_high_s32(a1)));
    const int32x2_t r23 = vpadd_s32(vpadd_s32(vget_low_s32(a2), vget_high_s32(a2)),
                                    vpadd_s32(vget_low_s32(a3), vget_high_s32(a3)));
    // A negative left shift is the arithmetic right shift of >>.
    vst1q_s32(dst + i, vshlq_s32(vcombine_s32(r01, r23), sh));
  }
  // Up to three outputs remain. Coefficients and positions advance by i, but src does not, because
  // positions count from the start of the line.
  if (i < dst_w)
    hscale32_neon_any(dst + i, dst_w - i, src, coeff + static_cast<ptrdiff_t>(i) * N, pos + i, N, shift);
}

void hscale32_neon(int32_t *dst, int dst_w, const uint16_t *src, const int16_t *coeff, const int32_t *pos, int size,
                   int shift) {
  switch (size) {
    case 4: hscale32_neon_fixed<4>(dst, dst_w, src, coeff, pos, shift); return;
    case 8: hscale32_neon_fixed<8>(dst, dst_w, src, coeff, pos, shift); return;
    case 12: hscale32_neon_fixed<12>(dst, dst_w, src, coeff, pos, shift); return;
    case 16: hscale32_neon_fixed<16>(dst, dst_w, src, coeff, pos, shift); return;
    // Sizes that are not a multiple of 4, and those above 16, end up here.
    default: hscale32_neon_any(dst, dst_w, src, coeff, pos, size, shift); return;
  }
}

void vscale32_neon_any(int32_t *dst, int w, const int32_t *const *lines, const int16_t *coeff, int n) {
  int x = 0;
  for (; x + 4 <= w; x += 4) {
    // Starting at 2^11, half of the 2^12 divisor, makes the shift round to nearest: a sample of 3
    // with coefficient 2048 gives (6144 + 2048) >> 12 = 2.
    int32x4_t acc = vdupq_n_s32(1 << 11);
    for (int k = 0; k < n; k++) acc = vmlaq_n_s32(acc, vld1q_s32(lines[k] + x), coeff[k]);
    vst1q_s32(dst + x, vshrq_n_s32(acc, 12));
  }
  // The last one to three columns repeat the same arithmetic one at a time, so no load or store
  // passes column w.
  for (; x < w; x++) {
    int32_t acc = 1 << 11;
    for (int k = 0; k < n; k++) acc += lines[k][x] * coeff[k];
    dst[x] = acc >> 12;
  }
}

// Lines and coefficients held in registers; eight outputs per pass.
template <int N>
void vscale32_neon_fixed(int32_t *dst, int w, const int32_t *const *lines, const int16_t *coeff) {
  const int32_t *l[N];
  int32_t c[N];
  for (int k = 0; k < N; k++) {
    l[k] = lines[k];
    c[k] = coeff[k];
  }
  int x = 0;
  for (; x + 8 <= w; x += 8) {
    // Two independent accumulators cover columns x to x + 3 and x + 4 to x + 7.
    int32x4_t lo = vdupq_n_s32(1 << 11), hi = lo;
    for (int k = 0; k < N; k++) {
      lo = vmlaq_n_s32(lo, vld1q_s32(l[k] + x), c[k]);
      hi = vmlaq_n_s32(hi, vld1q_s32(l[k] + x + 4), c[k]);
    }
    vst1q_s32(dst + x, vshrq_n_s32(lo, 12));
    vst1q_s32(dst + x + 4, vshrq_n_s32(hi, 12));
  }
  // Up to seven columns can be left over.
  for (; x < w; x++) {
    int32_t acc = 1 << 11;
    for (int k = 0; k < N; k++) acc += l[k][x] * c[k];
    dst[x] = acc >> 12;
  }
}

void vscale32_neon(int32_t *dst, int w, const int32_t *const *lines, const int16_t *coeff, int n) {
  switch (n) {
    case 1: vscale32_neon_fixed<1>(dst, w, lines, coeff); return;
    case 2: vscale32_neon_fixed<2>(dst, w, lines, coeff); return;
    case 3: vscale32_neon_fixed<3>(dst, w, lines, coeff); return;
    case 4: vscale32_neon_fixed<4>(dst, w, lines, coeff); return;
    case 5: vscale32_neon_fixed<5>(dst, w, lines, coeff); return;
    case 6: vscale32_neon_fixed<6>(dst, w, lines, coeff); return;
    case 7: vscale32_neon_fixed<7>(dst, w, lines, coeff); return;
    case 8: vscale32_neon_fixed<8>(dst, w, lines, coeff); return;
    // Filters with more than eight taps take the version that walks the line table for each group
    // of four columns.
    default: vscale32_neon_any(dst, w, lines, coeff, n); return;
  }
}

}  // namespace

// The set is built on the first call, borrowing its 64-bit functions from the reference set. An
// alignment of 4 matches the tap groups, so filters padded to it avoid the scalar tail.
const ScalerKernels *scaler_kernels_neon() noexcept {
  // The 64-bit accumulating paths have no NEON version.
  static const ScalerKernels neon = {"neon", 4, hscale32_neon, scaler_kernels_reference()->hscale64, vscale32_neon,
                                     scaler_kernels_reference()->vscale64};
  return &neon;
}

#else

// Both scaler_kernels_select and scaler_kernels_all check for this null and leave the set out.
const ScalerKernels *scaler_kernels_neon() noexcept { return nullptr; }

#endif
