// The fade curves.
#include "filter/audio/fade_curves.h"

#include <algorithm>
#include <cmath>

// Maps a fade position to a gain with one closed formula per curve and no stored state. Apart from
// the constant curve, the gain rises with the position and reaches 1 at its end.
double fade_curve_gain(FadeCurve curve, double x) noexcept {
  // Keeps the roots and inverse sines below within their domains.
  x = std::clamp(x, 0.0, 1.0);
  switch (curve) {
    case CURVE_TRI:
      return x;
    case CURVE_QSIN:
      return std::sin(x * M_PI / 2);
    case CURVE_ESIN:
      // The cube flattens the middle: x = 0.5 gives 1 - cos(pi/4), about 0.293.
      return 1.0 - std::cos(M_PI / 4 * (std::pow(2 * x - 1, 3) + 1));
    case CURVE_HSIN:
      return (1.0 - std::cos(x * M_PI)) / 2;
    case CURVE_LOG:
      // -100 dB at the start.
      return x > 0 ? std::clamp(1 + 0.2 * std::log10(x), 0.0, 1.0) : 0.0;
    case CURVE_IPAR:
      return 1 - (1 - x) * (1 - x);
    case CURVE_QUA:
      return x * x;
    case CURVE_CUB:
      return x * x * x;
    case CURVE_SQU:
      return std::sqrt(x);
    case CURVE_CBR:
      return std::cbrt(x);
    case CURVE_PAR:
      return 1 - std::sqrt(1 - x);
    case CURVE_EXP:
      // -100 dB at the start: exp(-ln(10^5) (1 - x)).
      return std::exp(-11.512925464970227 * (1 - x));
    case CURVE_IQSIN:
      return 2 / M_PI * std::asin(x);
    case CURVE_IHSIN:
      return std::acos(1 - 2 * x) / M_PI;
    case CURVE_DESE:
      return x <= 0.5 ? std::cbrt(2 * x) / 2 : 1 - std::cbrt(2 * (1 - x)) / 2;
    case CURVE_DESI:
      return x <= 0.5 ? std::pow(2 * x, 3) / 2 : 1 - std::pow(2 * (1 - x), 3) / 2;
    case CURVE_LOSI: {
      const double a = 1.0 / (1.0 - 0.787) - 1;
      // The raw logistic runs from about 0.024 to 0.976, so it is rescaled to meet 0 and 1
      // exactly.
      const double v = 1.0 / (1.0 + std::exp(-(x - 0.5) * a * 2));
      const double lo = 1.0 / (1.0 + std::exp(a)), hi = 1.0 / (1.0 + std::exp(-a));
      return (v - lo) / (hi - lo);
    }
    case CURVE_NOFADE:
      return 1.0;
  }
  // Values outside the enum fall back to linear.
  return x;
}
