// The FLAC prediction loops: restoring samples from an LPC residual
// (decoder) and computing the residual of a prediction (encoder). A
// table of function pointers: the portable reference always, NEON
// versions where the build and the processor have them.
#pragma once

#include <cstdint>

struct FlacKernels {
  // samples[0..order) are the warm-up samples; samples[order..n) hold the
  // residual on entry and the restored samples on return:
  // s[i] += (sum_j coefs[j] * s[i - 1 - j]) >> shift. The 32-bit version
  // needs every partial sum to fit in 32 bits (see flac_lpc_fits_32).
  void (*lpc_restore32)(int32_t *samples, int n, const int32_t *coefs, int order, int shift);
  void (*lpc_restore64)(int32_t *samples, int n, const int32_t *coefs, int order, int shift);
  // residual[i] = s[i] - ((sum_j coefs[j] * s[i - 1 - j]) >> shift) for
  // order <= i < n; residual[0..order) is left alone.
  void (*lpc_residual32)(int32_t *residual, const int32_t *samples, int n, const int32_t *coefs, int order,
                         int shift);
  void (*lpc_residual64)(int32_t *residual, const int32_t *samples, int n, const int32_t *coefs, int order,
                         int shift);
};

// Whether predictions from samples of bps bits with these coefficients
// stay within 32 bits at every step.
[[nodiscard]] bool flac_lpc_fits_32(const int32_t *coefs, int order, int bps) noexcept;

void flac_kernels_init_reference(FlacKernels *k) noexcept;
// The process-wide table of the best versions.
const FlacKernels *flac_kernels() noexcept;
// Every optimised variant here, for the bit-exactness test; the count.
int flac_kernels_variants(FlacKernels *out, const char **names, int max) noexcept;
