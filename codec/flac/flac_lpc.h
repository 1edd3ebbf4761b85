// LPC analysis for the FLAC encoder: a Tukey-windowed autocorrelation,
// the Levinson-Durbin recursion giving the predictor of every order up to
// the maximum with its error, and quantisation of a predictor to integer
// coefficients of a given precision and shift.
#pragma once

#include <cstdint>

#include "codec/flac/flac_syntax.h"

struct FlacLpcAnalysis {
  int32_t max_order;  // the orders found (may be below the one asked for)
  double coefs[FLAC_MAX_LPC_ORDER][FLAC_MAX_LPC_ORDER];  // [order - 1][j]
  double error[FLAC_MAX_LPC_ORDER + 1];                   // prediction error by order
};

// window: n weights to use (flac_lpc_tukey fills them); scratch: n doubles.
void flac_lpc_analyse(const int32_t *samples, int n, int max_order, const double *window, double *scratch,
                      FlacLpcAnalysis *out) noexcept;
// A Tukey window whose tapered part is p of the length.
void flac_lpc_tukey(double *window, int n, double p) noexcept;
// Integer coefficients of precision bits (sign included) and the shift;
// false when the predictor is useless (all zero).
[[nodiscard]] bool flac_lpc_quantise(const double *coefs, int order, int precision, int32_t *out, int *shift) noexcept;
// Bits per residual sample that an order's error suggests, for choosing
// an order without coding them all.
[[nodiscard]] double flac_lpc_bits_per_sample(double error, int n) noexcept;
