// Hot loops of the generic scaling path: horizontal and vertical filters.
// A portable reference is always present; optimised versions are chosen
// at initialisation and must match it bit for bit.
#pragma once

#include <cstdint>

struct ScalerKernels {
  const char *name;
  // hscale32 runs fastest with filter sizes that are a multiple of this;
  // callers may pad their filters with zero taps to reach it (reading up
  // to that many samples past the last tap).
  int h_align;
  // dst[i] = (sum_j src[pos[i] + j] * coeff[i * size + j]) >> shift, with a
  // 32-bit accumulator (hscale32: sources of at most 15 bits, and only when
  // the worst case of the filter fits) or a 64-bit one.
  void (*hscale32)(int32_t *dst, int dst_w, const uint16_t *src, const int16_t *coeff, const int32_t *pos,
                   int size, int shift);
  void (*hscale64)(int32_t *dst, int dst_w, const uint16_t *src, const int16_t *coeff, const int32_t *pos,
                   int size, int shift);
  // dst[x] = (sum_k lines[k][x] * coeff[k] + 2^11) >> 12, with a 32-bit
  // accumulator (when the worst case fits) or a 64-bit one.
  void (*vscale32)(int32_t *dst, int w, const int32_t *const *lines, const int16_t *coeff, int n);
  void (*vscale64)(int32_t *dst, int w, const int32_t *const *lines, const int16_t *coeff, int n);
};

const ScalerKernels *scaler_kernels_reference() noexcept;
// The NEON set; null where the build does not target NEON.
const ScalerKernels *scaler_kernels_neon() noexcept;
// The best set for the processor flags (cpu_flags()).
const ScalerKernels *scaler_kernels_select(int cpu_flags) noexcept;
// Every set built into this binary, reference first; returns the count.
int scaler_kernels_all(const ScalerKernels **list, int max) noexcept;
