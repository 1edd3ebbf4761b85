// Filter kernels: the portable reference, a portable version unrolled for
// the common tap counts, and NEON versions where the compiler targets it.
#include "scale/kernels.h"

#include <cstring>

#include "util/cpu.h"

#if defined(__ARM_NEON) || defined(__ARM_NEON__)
#include <arm_neon.h>
#define SCALER_HAVE_NEON 1
#endif

namespace {

// ------------------------------------------------------------ reference

void hscale32_ref(int32_t *dst, int dst_w, const uint16_t *src, const int16_t *coeff, const int32_t *pos, int size,
                  int shift) {
  for (int i = 0; i < dst_w; i++) {
    const uint16_t *s = src + pos[i];
    const int16_t *c = coeff + static_cast<ptrdiff_t>(i) * size;
    int32_t acc = 0;
    for (int j = 0; j < size; j++) acc += static_cast<int32_t>(s[j]) * c[j];
    dst[i] = acc >> shift;
  }
}

void hscale64_ref(int32_t *dst, int dst_w, const uint16_t *src, const int16_t *coeff, const int32_t *pos, int size,
                  int shift) {
  for (int i = 0; i < dst_w; i++) {
    const uint16_t *s = src + pos[i];
    const int16_t *c = coeff + static_cast<ptrdiff_t>(i) * size;
    int64_t acc = 0;
    for (int j = 0; j < size; j++) acc += static_cast<int64_t>(s[j]) * c[j];
    dst[i] = static_cast<int32_t>(acc >> shift);
  }
}

void vscale32_ref(int32_t *dst, int w, const int32_t *const *lines, const int16_t *coeff, int n) {
  for (int x = 0; x < w; x++) {
    int32_t acc = 1 << 11;
    for (int k = 0; k < n; k++) acc += lines[k][x] * coeff[k];
    dst[x] = acc >> 12;
  }
}

void vscale64_ref(int32_t *dst, int w, const int32_t *const *lines, const int16_t *coeff, int n) {
  for (int x = 0; x < w; x++) {
    int64_t acc = 1 << 11;
    for (int k = 0; k < n; k++) acc += static_cast<int64_t>(lines[k][x]) * coeff[k];
    dst[x] = static_cast<int32_t>(acc >> 12);
  }
}

// ------------------------------------------------------------ unrolled

template <int N>
void hscale32_fixed(int32_t *dst, int dst_w, const uint16_t *src, const int16_t *coeff, const int32_t *pos,
                    int shift) {
  for (int i = 0; i < dst_w; i++) {
    const uint16_t *s = src + pos[i];
    const int16_t *c = coeff + static_cast<ptrdiff_t>(i) * N;
    int32_t acc = 0;
    for (int j = 0; j < N; j++) acc += static_cast<int32_t>(s[j]) * c[j];
    dst[i] = acc >> shift;
  }
}

void hscale32_unrolled(int32_t *dst, int dst_w, const uint16_t *src, const int16_t *coeff, const int32_t *pos,
                       int size, int shift) {
  switch (size) {
    case 1:
      for (int i = 0; i < dst_w; i++) dst[i] = (static_cast<int32_t>(src[pos[i]]) * coeff[i]) >> shift;
      return;
    case 2: hscale32_fixed<2>(dst, dst_w, src, coeff, pos, shift); return;
    case 4: hscale32_fixed<4>(dst, dst_w, src, coeff, pos, shift); return;
    case 6: hscale32_fixed<6>(dst, dst_w, src, coeff, pos, shift); return;
    case 8: hscale32_fixed<8>(dst, dst_w, src, coeff, pos, shift); return;
    default: hscale32_ref(dst, dst_w, src, coeff, pos, size, shift); return;
  }
}

// Four taps per pass over the destination line keeps the line in cache
// and the loop free of inner branches.
void vscale32_unrolled(int32_t *dst, int w, const int32_t *const *lines, const int16_t *coeff, int n) {
  int k = 0;
  if (n >= 4) {
    const int32_t *l0 = lines[0], *l1 = lines[1], *l2 = lines[2], *l3 = lines[3];
    const int32_t c0 = coeff[0], c1 = coeff[1], c2 = coeff[2], c3 = coeff[3];
    for (int x = 0; x < w; x++) dst[x] = (1 << 11) + l0[x] * c0 + l1[x] * c1 + l2[x] * c2 + l3[x] * c3;
    k = 4;
  } else {
    for (int x = 0; x < w; x++) dst[x] = 1 << 11;
  }
  for (; k + 1 < n; k += 2) {
    const int32_t *l0 = lines[k], *l1 = lines[k + 1];
    const int32_t c0 = coeff[k], c1 = coeff[k + 1];
    for (int x = 0; x < w; x++) dst[x] += l0[x] * c0 + l1[x] * c1;
  }
  for (; k < n; k++) {
    const int32_t *l0 = lines[k];
    const int32_t c0 = coeff[k];
    for (int x = 0; x < w; x++) dst[x] += l0[x] * c0;
  }
  for (int x = 0; x < w; x++) dst[x] >>= 12;
}

#ifdef SCALER_HAVE_NEON
void hscale32_neon(int32_t *dst, int dst_w, const uint16_t *src, const int16_t *coeff, const int32_t *pos, int size,
                   int shift) {
  // Sources of up to 14 bits are positive as signed 16-bit values.
  for (int i = 0; i < dst_w; i++) {
    const int16_t *s = reinterpret_cast<const int16_t *>(src + pos[i]);
    const int16_t *c = coeff + static_cast<ptrdiff_t>(i) * size;
    int32x4_t acc = vdupq_n_s32(0);
    int j = 0;
    for (; j + 4 <= size; j += 4) acc = vmlal_s16(acc, vld1_s16(s + j), vld1_s16(c + j));
    int32x2_t sum2 = vadd_s32(vget_low_s32(acc), vget_high_s32(acc));
    int32_t sum = vget_lane_s32(vpadd_s32(sum2, sum2), 0);
    for (; j < size; j++) sum += static_cast<int32_t>(src[pos[i] + j]) * c[j];
    dst[i] = sum >> shift;
  }
}

void vscale32_neon(int32_t *dst, int w, const int32_t *const *lines, const int16_t *coeff, int n) {
  int x = 0;
  for (; x + 4 <= w; x += 4) {
    int32x4_t acc = vdupq_n_s32(1 << 11);
    for (int k = 0; k < n; k++) acc = vmlaq_n_s32(acc, vld1q_s32(lines[k] + x), coeff[k]);
    vst1q_s32(dst + x, vshrq_n_s32(acc, 12));
  }
  for (; x < w; x++) {
    int32_t acc = 1 << 11;
    for (int k = 0; k < n; k++) acc += lines[k][x] * coeff[k];
    dst[x] = acc >> 12;
  }
}
#endif

const ScalerKernels kReference = {"c", hscale32_ref, hscale64_ref, vscale32_ref, vscale64_ref};
const ScalerKernels kUnrolled = {"c-unrolled", hscale32_unrolled, hscale64_ref, vscale32_unrolled, vscale64_ref};
#ifdef SCALER_HAVE_NEON
const ScalerKernels kNeon = {"neon", hscale32_neon, hscale64_ref, vscale32_neon, vscale64_ref};
#endif

}  // namespace

const ScalerKernels *scaler_kernels_reference() noexcept { return &kReference; }

const ScalerKernels *scaler_kernels_select(int flags) noexcept {
#ifdef SCALER_HAVE_NEON
  if (flags & CPU_FLAG_NEON) return &kNeon;
#else
  (void)flags;
#endif
  return &kUnrolled;
}

int scaler_kernels_all(const ScalerKernels **list, int max) noexcept {
  const ScalerKernels *all[] = {
      &kReference, &kUnrolled,
#ifdef SCALER_HAVE_NEON
      &kNeon,
#endif
  };
  int n = 0;
  for (const ScalerKernels *k : all)
    if (n < max) list[n++] = k;
  return n;
}
