// Design of one set of resampling filters (one per output position) for a
// kernel, with trimming, border folding and fixed-point normalisation.
#pragma once

#include <cstdint>

#include "scale/scaler.h"

// Taps of output i are coeff[i * size .. i * size + size - 1], applied to
// source samples pos[i] .. pos[i] + size - 1; three extra positions repeat
// the last one so that vector code may read past the end.
struct ScalerFilterSet {
  int16_t *coeff;
  int32_t *pos;
  int size;
  int count;  // output positions, not counting the three extra ones
};

void scaler_filter_set_free(ScalerFilterSet *set) noexcept;

// What one filter set is designed for: dst_w outputs from src_w inputs.
// Members left alone mean no extra filtering, the kernel's default
// parameters and centred sample positions.
struct ScalerFilterRequest {
  int x_inc = 0;  // input step per output, 16.16
  int src_w = 0;
  int dst_w = 0;
  int align = 1;                             // the size is rounded up to a multiple of it
  int one = 1 << 14;                         // the fixed-point unit each output's taps sum to
  int flags = 0;                             // SCALER_* kernel and accuracy bits
  const ScalerVector *src_filter = nullptr;  // applied before the kernel
  const ScalerVector *dst_filter = nullptr;  // applied after it
  const double *param = nullptr;             // the kernel's two parameters, or null
  int src_pos = 128;                         // sample positions in 1/256 (128 = centre)
  int dst_pos = 128;
  void *log_ctx = nullptr;
};

// Builds set for the request. Returns 0, AVERR_NOMEM or SCALER_USE_CASCADE.
[[nodiscard]] int scaler_design_filter(ScalerFilterSet *set, const ScalerFilterRequest &request) noexcept;

// The kernel's name as used in messages, or null when no algorithm bit is
// known.
const char *scaler_kernel_name(int flags) noexcept;
