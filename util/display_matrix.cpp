/*
 * Converts display matrices between side-data bytes, rotation angles and mirrored forms, working
 * directly on the nine integers of the caller's array.
 */
#include "util/display_matrix.h"

#include <cmath>
#include <cstring>

namespace {
constexpr double kFixed16 = 65536.0;
constexpr double kPi = 3.14159265358979323846;

int32_t to_fixed16(double v) { return static_cast<int32_t>(std::lrint(v * kFixed16)); }
}  // namespace

bool display_matrix_read(const uint8_t *data, size_t size, int32_t out[9]) noexcept {
  if (!data || size != DISPLAY_MATRIX_SIZE) return false;
  std::memcpy(out, data, DISPLAY_MATRIX_SIZE);
  return true;
}

void display_matrix_write(const int32_t m[9], uint8_t *out) noexcept { std::memcpy(out, m, DISPLAY_MATRIX_SIZE); }

void display_matrix_set_rotation(int32_t m[9], double angle) noexcept {
  const double r = -angle * kPi / 180.0;
  const double c = std::cos(r), s = std::sin(r);
  std::memset(m, 0, DISPLAY_MATRIX_SIZE);
  // For angle 90, c is 0 and s is -1, so m[1] becomes 65536 and m[3] -65536.
  m[0] = to_fixed16(c);
  m[1] = to_fixed16(-s);
  m[3] = to_fixed16(s);
  m[4] = to_fixed16(c);
  m[8] = 1 << 30;
}

void display_matrix_flip(int32_t m[9], bool hflip, bool vflip) noexcept {
  const int32_t f[3] = {hflip ? -1 : 1, vflip ? -1 : 1, 1};
  if (!hflip && !vflip) return;
  // i % 3 is the column, so hflip negates m[0], m[3], m[6] and vflip m[1], m[4], m[7].
  for (int i = 0; i < 9; i++) m[i] *= f[i % 3];
}

double display_matrix_rotation(const int32_t m[9]) noexcept {
  const double s0 = std::hypot(m[0] / kFixed16, m[3] / kFixed16);
  const double s1 = std::hypot(m[1] / kFixed16, m[4] / kFixed16);
  // A zero-length column has no direction, and the division below needs both lengths nonzero.
  if (s0 == 0.0 || s1 == 0.0) return NAN;
  return -std::atan2((m[1] / kFixed16) / s1, (m[0] / kFixed16) / s0) * 180.0 / kPi;
}
