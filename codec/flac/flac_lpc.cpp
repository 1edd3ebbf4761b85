/*
 * Derives linear predictors for the encoder. flac_lpc_tukey fills a window; flac_lpc_analyse
 * weights the samples with it, autocorrelates them and keeps the predictor and error of each order
 * it reaches. A caller can compare those errors through flac_lpc_bits_per_sample and pass the
 * chosen row to flac_lpc_quantise for integer coefficients and a shift.
 */
#include "codec/flac/flac_lpc.h"

#include <cmath>

void flac_lpc_tukey(double *w, int n, double p) noexcept {
  const int taper = static_cast<int>(p / 2 * n);
  for (int i = 0; i < n; i++) w[i] = 1.0;
  // A taper of one sample would divide by taper - 1 = 0, so the window then stays flat.
  for (int i = 0; i < taper && taper > 1; i++) {
    const double v = 0.5 - 0.5 * std::cos(M_PI * i / (taper - 1));
    w[i] = v;
    w[n - 1 - i] = v;
  }
}

void flac_lpc_analyse(const int32_t *samples, int n, int max_order, const double *window, double *x,
                      FlacLpcAnalysis *out) noexcept {
  if (max_order >= n) max_order = n - 1;
  for (int i = 0; i < n; i++) x[i] = samples[i] * window[i];
  double r[FLAC_MAX_LPC_ORDER + 1];
  for (int lag = 0; lag <= max_order; lag++) {
    double sum = 0;
    for (int i = lag; i < n; i++) sum += x[i] * x[i - lag];
    r[lag] = sum;
  }
  out->max_order = 0;
  out->error[0] = r[0];
  // Silence returns with max_order 0, before err could be a zero divisor.
  if (r[0] <= 0) return;
  // Levinson-Durbin: a[] holds the predictor of the current order.
  double a[FLAC_MAX_LPC_ORDER] = {};
  double err = r[0];
  for (int m = 0; m < max_order; m++) {
    double acc = r[m + 1];
    for (int j = 0; j < m; j++) acc -= a[j] * r[m - j];
    const double k = acc / err;
    // The update reads a[] from both ends, so the new values need their own array until the order
    // is complete.
    double next[FLAC_MAX_LPC_ORDER];
    for (int j = 0; j < m; j++) next[j] = a[j] - k * a[m - 1 - j];
    next[m] = k;
    for (int j = 0; j <= m; j++) a[j] = next[j];
    err *= 1.0 - k * k;
    for (int j = 0; j <= m; j++) out->coefs[m][j] = a[j];
    out->error[m + 1] = err;
    out->max_order = m + 1;
    if (err <= 0) break;
  }
}

bool flac_lpc_quantise(const double *coefs, int order, int precision, int32_t *out, int *shift) noexcept {
  double cmax = 0;
  for (int i = 0; i < order; i++) cmax = std::fmax(cmax, std::fabs(coefs[i]));
  if (cmax <= 0) return false;
  const int qmax = (1 << (precision - 1)) - 1;
  int log2cmax;
  (void)std::frexp(cmax, &log2cmax);
  // For cmax 1.9 frexp gives exponent 1, so precision 12 yields s = 10, and 1.9 * 1024 rounds to
  // 1946, within qmax 2047.
  int s = precision - 1 - log2cmax;  // the largest coefficient just fits
  if (s > 15) s = 15;
  if (s < 0) return false;  // would need a negative shift
  // Rounding with error feedback keeps the quantised filter close.
  double error = 0;
  for (int i = 0; i < order; i++) {
    error += coefs[i] * (1 << s);
    long q = std::lround(error);
    if (q > qmax) q = qmax;
    if (q < -qmax - 1) q = -qmax - 1;
    error -= static_cast<double>(q);
    out[i] = static_cast<int32_t>(q);
  }
  *shift = s;
  return true;
}

double flac_lpc_bits_per_sample(double error, int n) noexcept {
  if (error <= 0 || n <= 0) return 0;
  const double v = 0.5 * std::log2(error / n * 2 * M_LN2 * M_LN2);  // Laplacian residual of that variance
  return v > 0 ? v : 0;
}
