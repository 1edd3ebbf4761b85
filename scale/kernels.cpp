// Filter kernels: the portable reference and a portable version unrolled
// for the common tap counts (the NEON set is in kernels_neon.cpp).
#include "scale/kernels.h"

#include <cstring>

#include "util/cpu.h"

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

// Sources of up to 15 bits are exact as signed 16-bit values, which lets
// the compiler use 16x16->32 multiply-add instructions. The tap loop is
// kept rolled so that it is vectorised as a dot product instead of being
// unrolled into scalar code first. The 32-bit sums cannot overflow (the
// caller checks the worst case), so their order does not matter.
template <int N>
void hscale32_fixed(int32_t *__restrict dst, int dst_w, const uint16_t *__restrict src,
                    const int16_t *__restrict coeff, const int32_t *__restrict pos, int shift) {
  const int16_t *s16 = reinterpret_cast<const int16_t *>(src);
  for (int i = 0; i < dst_w; i++) {
    const int16_t *s = s16 + pos[i];
    const int16_t *c = coeff + static_cast<ptrdiff_t>(i) * N;
    int32_t acc = 0;
#pragma GCC unroll 1
    for (int j = 0; j < N; j++) acc += static_cast<int32_t>(s[j]) * c[j];
    dst[i] = acc >> shift;
  }
}

// Any other size, with the same signed view of the source.
void hscale32_rolled(int32_t *__restrict dst, int dst_w, const uint16_t *__restrict src,
                     const int16_t *__restrict coeff, const int32_t *__restrict pos, int size, int shift) {
  const int16_t *s16 = reinterpret_cast<const int16_t *>(src);
  for (int i = 0; i < dst_w; i++) {
    const int16_t *s = s16 + pos[i];
    const int16_t *c = coeff + static_cast<ptrdiff_t>(i) * size;
    int32_t acc = 0;
    for (int j = 0; j < size; j++) acc += static_cast<int32_t>(s[j]) * c[j];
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
    case 8: hscale32_fixed<8>(dst, dst_w, src, coeff, pos, shift); return;
    case 12: hscale32_fixed<12>(dst, dst_w, src, coeff, pos, shift); return;
    case 16: hscale32_fixed<16>(dst, dst_w, src, coeff, pos, shift); return;
    default: hscale32_rolled(dst, dst_w, src, coeff, pos, size, shift); return;
  }
}

// All taps in one pass over the line: each output is loaded and stored
// once, and the tap count is a constant so every line stays in a register.
template <int N>
void vscale32_fixed(int32_t *__restrict dst, int w, const int32_t *const *lines, const int16_t *coeff) {
  const int32_t *__restrict l[N];
  int32_t c[N];
  for (int k = 0; k < N; k++) {
    l[k] = lines[k];
    c[k] = coeff[k];
  }
  for (int x = 0; x < w; x++) {
    int32_t acc = 1 << 11;
    for (int k = 0; k < N; k++) acc += l[k][x] * c[k];
    dst[x] = acc >> 12;
  }
}

// Other tap counts: eight taps per pass, accumulating in dst.
void vscale32_blocks(int32_t *__restrict dst, int w, const int32_t *const *lines, const int16_t *coeff, int n) {
  for (int x = 0; x < w; x++) dst[x] = 1 << 11;
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    const int32_t *__restrict l0 = lines[k], *__restrict l1 = lines[k + 1], *__restrict l2 = lines[k + 2],
                              *__restrict l3 = lines[k + 3], *__restrict l4 = lines[k + 4],
                              *__restrict l5 = lines[k + 5], *__restrict l6 = lines[k + 6],
                              *__restrict l7 = lines[k + 7];
    const int32_t c0 = coeff[k], c1 = coeff[k + 1], c2 = coeff[k + 2], c3 = coeff[k + 3], c4 = coeff[k + 4],
                  c5 = coeff[k + 5], c6 = coeff[k + 6], c7 = coeff[k + 7];
    for (int x = 0; x < w; x++)
      dst[x] += l0[x] * c0 + l1[x] * c1 + l2[x] * c2 + l3[x] * c3 + l4[x] * c4 + l5[x] * c5 + l6[x] * c6 +
                l7[x] * c7;
  }
  for (; k + 2 <= n; k += 2) {
    const int32_t *__restrict l0 = lines[k], *__restrict l1 = lines[k + 1];
    const int32_t c0 = coeff[k], c1 = coeff[k + 1];
    for (int x = 0; x < w; x++) dst[x] += l0[x] * c0 + l1[x] * c1;
  }
  for (; k < n; k++) {
    const int32_t *__restrict l0 = lines[k];
    const int32_t c0 = coeff[k];
    for (int x = 0; x < w; x++) dst[x] += l0[x] * c0;
  }
  for (int x = 0; x < w; x++) dst[x] >>= 12;
}

void vscale32_unrolled(int32_t *dst, int w, const int32_t *const *lines, const int16_t *coeff, int n) {
  switch (n) {
    case 1: vscale32_fixed<1>(dst, w, lines, coeff); return;
    case 2: vscale32_fixed<2>(dst, w, lines, coeff); return;
    case 3: vscale32_fixed<3>(dst, w, lines, coeff); return;
    case 4: vscale32_fixed<4>(dst, w, lines, coeff); return;
    case 5: vscale32_fixed<5>(dst, w, lines, coeff); return;
    case 6: vscale32_fixed<6>(dst, w, lines, coeff); return;
    case 7: vscale32_fixed<7>(dst, w, lines, coeff); return;
    case 8: vscale32_fixed<8>(dst, w, lines, coeff); return;
    default: vscale32_blocks(dst, w, lines, coeff, n); return;
  }
}

const ScalerKernels kReference = {"c", 1, hscale32_ref, hscale64_ref, vscale32_ref, vscale64_ref};
const ScalerKernels kUnrolled = {"c-unrolled", 8, hscale32_unrolled, hscale64_ref, vscale32_unrolled, vscale64_ref};

}  // namespace

const ScalerKernels *scaler_kernels_reference() noexcept { return &kReference; }

const ScalerKernels *scaler_kernels_select(int flags) noexcept {
  const ScalerKernels *neon = scaler_kernels_neon();
  if (neon && (flags & CPU_FLAG_NEON)) return neon;
  return &kUnrolled;
}

int scaler_kernels_all(const ScalerKernels **list, int max) noexcept {
  const ScalerKernels *all[] = {&kReference, &kUnrolled, scaler_kernels_neon()};
  int n = 0;
  for (const ScalerKernels *k : all)
    if (k && n < max) list[n++] = k;
  return n;
}
