// Hot loops of alpha blending (overlay): a portable reference always
// present, a NEON set where the build targets it, identical bit for bit.
#pragma once

#include <cstdint>

// Rounded division by 255, exact for x up to 255 * 255.
constexpr unsigned blend_div255(unsigned x) { return (x + 128 + ((x + 128) >> 8)) >> 8; }

struct BlendKernels {
  const char *name;
  // dst[i] = div255(src[i] * a[i] + dst[i] * (255 - a[i])).
  void (*blend_row)(uint8_t *dst, const uint8_t *src, const uint8_t *alpha, int n);
  // The alpha of the result: dst[i] = a[i] + div255(dst[i] * (255 - a[i])).
  void (*alpha_row)(uint8_t *dst, const uint8_t *alpha, int n);
};

const BlendKernels *blend_kernels_reference() noexcept;
// Null where the build does not target NEON.
const BlendKernels *blend_kernels_neon() noexcept;
// The best set for the processor flags (cpu_flags()).
const BlendKernels *blend_kernels_select(int cpu_flags) noexcept;
