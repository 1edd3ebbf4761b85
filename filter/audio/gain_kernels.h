// Gain kernels of the audio filters: scaling one run of samples by a volume
// (fixed point for integer formats, a float or double factor otherwise) and
// mixing a run into an accumulator with a weight. A portable reference is
// always present; NEON versions replace entries where the CPU has it.
#pragma once

#include <cstdint>
#include <span>

struct GainKernels {
  // Fixed point: volume is the factor times 256, rounded; results saturate.
  void (*scale_u8)(uint8_t *dst, const uint8_t *src, int volume, int n);
  void (*scale_s16)(int16_t *dst, const int16_t *src, int volume, int n);
  void (*scale_s32)(int32_t *dst, const int32_t *src, int volume, int n);
  void (*scale_flt)(float *dst, const float *src, float volume, int n);
  void (*scale_dbl)(double *dst, const double *src, double volume, int n);
  // dst[i] += src[i] * gain.
  void (*mix_flt)(float *dst, const float *src, float gain, int n);
  void (*mix_dbl)(double *dst, const double *src, double gain, int n);
};

// The best kernels for this CPU, chosen once.
const GainKernels *gain_kernels() noexcept;

// Every table the build offers, reference first, for the checker.
struct GainKernelVariant {
  const char *name;
  GainKernels kernels;
};
std::span<const GainKernelVariant> gain_kernel_variants() noexcept;
