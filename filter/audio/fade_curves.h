// The fade curves shared by "afade" and "acrossfade": the gain for a
// position x in [0, 1] of a fade in (a fade out reads it backwards), and the
// option rows naming them.
#pragma once

#include "util/class.h"

// Names the curve shapes and supplies the option rows through which a filter lets its user pick
// one. The selecting row stores the enum value as an int in the filter's context, and that value
// later selects the formula in fade_curve_gain. The enum, the constant rows and the switch in that
// function have to be extended together.
enum FadeCurve : int {
  // The default and the lower bound of the option's range, so it has to stay first.
  CURVE_TRI,
  // Crossed with its own reverse, the squares of the two gains sum to 1, which keeps the power of
  // unrelated signals constant.
  CURVE_QSIN,
  CURVE_ESIN,
  // Crossed with its own reverse, the two gains themselves sum to 1.
  CURVE_HSIN,
  // Loses 0.2 per decade of x: 0.1 gives 0.8.
  CURVE_LOG,
  CURVE_IPAR,
  CURVE_QUA,
  CURVE_CUB,
  CURVE_SQU,
  CURVE_CBR,
  CURVE_PAR,
  CURVE_EXP,
  CURVE_IQSIN,
  CURVE_IHSIN,
  // Steep at both ends and flat around the middle: 0.25 gives about 0.397.
  CURVE_DESE,
  // The opposite, flat at both ends: 0.25 gives 0.0625.
  CURVE_DESI,
  CURVE_LOSI,
  // Upper bound of the option's range; a curve added after it would be rejected.
  CURVE_NOFADE,
};

// Positions outside [0, 1] are clamped, so callers may overshoot the ends of a fade.
double fade_curve_gain(FadeCurve curve, double x) noexcept;

// The selecting row (unit "curve") for a context field at offset.
#define FADE_CURVE_OPTIONS(name, offset, flags)                                                                     \
  {name, "set fade curve type", offset, OPT_INT, {.i64 = CURVE_TRI}, CURVE_TRI, CURVE_NOFADE, flags, "curve"}

// The named curves.
#define FADE_CURVE_CONSTANTS(flags)                                                                                 \
  {"tri", "linear slope", 0, OPT_CONST, {.i64 = CURVE_TRI}, 0, 0, flags, "curve"},                                 \
      {"qsin", "quarter of sine wave", 0, OPT_CONST, {.i64 = CURVE_QSIN}, 0, 0, flags, "curve"},                   \
      {"esin", "exponential sine wave", 0, OPT_CONST, {.i64 = CURVE_ESIN}, 0, 0, flags, "curve"},                  \
      {"hsin", "half of sine wave", 0, OPT_CONST, {.i64 = CURVE_HSIN}, 0, 0, flags, "curve"},                      \
      {"log", "logarithmic", 0, OPT_CONST, {.i64 = CURVE_LOG}, 0, 0, flags, "curve"},                              \
      {"ipar", "inverted parabola", 0, OPT_CONST, {.i64 = CURVE_IPAR}, 0, 0, flags, "curve"},                      \
      {"qua", "quadratic", 0, OPT_CONST, {.i64 = CURVE_QUA}, 0, 0, flags, "curve"},                                \
      {"cub", "cubic", 0, OPT_CONST, {.i64 = CURVE_CUB}, 0, 0, flags, "curve"},                                    \
      {"squ", "square root", 0, OPT_CONST, {.i64 = CURVE_SQU}, 0, 0, flags, "curve"},                              \
      {"cbr", "cubic root", 0, OPT_CONST, {.i64 = CURVE_CBR}, 0, 0, flags, "curve"},                               \
      {"par", "parabola", 0, OPT_CONST, {.i64 = CURVE_PAR}, 0, 0, flags, "curve"},                                 \
      {"exp", "exponential", 0, OPT_CONST, {.i64 = CURVE_EXP}, 0, 0, flags, "curve"},                              \
      {"iqsin", "inverted quarter of sine wave", 0, OPT_CONST, {.i64 = CURVE_IQSIN}, 0, 0, flags, "curve"},        \
      {"ihsin", "inverted half of sine wave", 0, OPT_CONST, {.i64 = CURVE_IHSIN}, 0, 0, flags, "curve"},           \
      {"dese", "double-exponential seat", 0, OPT_CONST, {.i64 = CURVE_DESE}, 0, 0, flags, "curve"},                \
      {"desi", "double-exponential sigmoid", 0, OPT_CONST, {.i64 = CURVE_DESI}, 0, 0, flags, "curve"},             \
      {"losi", "logistic sigmoid", 0, OPT_CONST, {.i64 = CURVE_LOSI}, 0, 0, flags, "curve"},                       \
  {                                                                                                                 \
    "nofade", "no fade; keep audio as-is", 0, OPT_CONST, {.i64 = CURVE_NOFADE}, 0, 0, flags, "curve"                \
  }
