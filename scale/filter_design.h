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

// Builds set for dst_w outputs from src_w inputs with step x_inc (16.16).
// one is the fixed-point unit each output's taps sum to; align rounds the
// size up; src_pos/dst_pos are sample positions in 1/256 (128 = centre).
// Returns 0, AVERR_NOMEM or SCALER_USE_CASCADE.
[[nodiscard]] int scaler_design_filter(ScalerFilterSet *set, int x_inc, int src_w, int dst_w, int align, int one,
                                       int flags, const ScalerVector *src_filter, const ScalerVector *dst_filter,
                                       const double param[2], int src_pos, int dst_pos, void *log_ctx) noexcept;

// The kernel's name as used in messages, or null when no algorithm bit is
// known.
const char *scaler_kernel_name(int flags) noexcept;
