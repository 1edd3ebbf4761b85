/*
 * Builds the process-wide table of FLAC prediction loops once, portable entries first and NEON
 * ones written over them, and supplies the bound test by which a caller picks the 32-bit or the
 * 64-bit loop.
 */
#include <cstdlib>
#include <mutex>

#include "codec/flac/flac_kernels_internal.h"

namespace {

FlacKernels kernels_table;
std::once_flag kernels_once;

}  // namespace

bool flac_lpc_fits_32(const int32_t *coefs, int order, int bps) noexcept {
  // With coefficients 2 and -1 the sum is 3: a depth of 30 passes (3 < 4), a depth of 31 does not
  // (the limit is 2).
  int64_t abs_sum = 0;
  for (int j = 0; j < order; j++) abs_sum += std::llabs(coefs[j]);
  // Every partial sum is bounded by the sum of |coef| * 2^(bps - 1).
  return bps <= 32 && abs_sum < (int64_t{1} << (32 - bps));
}

void flac_kernels_init_reference(FlacKernels *k) noexcept {
  k->lpc_restore32 = flac_reference::lpc_restore32;
  k->lpc_restore64 = flac_reference::lpc_restore64;
  k->lpc_residual32 = flac_reference::lpc_residual32;
  k->lpc_residual64 = flac_reference::lpc_residual64;
}

const FlacKernels *flac_kernels() noexcept {
  std::call_once(kernels_once, [] {
    flac_kernels_init_reference(&kernels_table);
    (void)flac_kernels_fill_neon(&kernels_table);
  });
  return &kernels_table;
}

int flac_kernels_variants(FlacKernels *out, const char **names, int max) noexcept {
  if (max < 1) return 0;
  FlacKernels neon;
  flac_kernels_init_reference(&neon);
  if (!flac_kernels_fill_neon(&neon)) return 0;
  out[0] = neon;
  names[0] = "neon";
  return 1;
}
