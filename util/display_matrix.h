// The 3x3 display matrix carried as side data: nine signed 32-bit values,
// row-major; the first two columns are 16.16 fixed point, the last 2.30.
// It maps decoded picture coordinates to display coordinates.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int DISPLAY_MATRIX_SIZE = 9 * 4;  // bytes of the side data

// Reads the nine values from side-data bytes (native order); false when
// the size is not exactly that of a matrix.
bool display_matrix_read(const uint8_t *data, size_t size, int32_t out[9]) noexcept;
// The bytes of a matrix, for side data.
void display_matrix_write(const int32_t m[9], uint8_t *out) noexcept;

// A pure rotation by angle degrees counter-clockwise.
void display_matrix_set_rotation(int32_t m[9], double angle) noexcept;
// Mirrors the matrix horizontally and/or vertically.
void display_matrix_flip(int32_t m[9], bool hflip, bool vflip) noexcept;
// The rotation of the matrix in degrees (counter-clockwise of the
// transform, so a matrix set with angle a gives -a); NaN when degenerate.
double display_matrix_rotation(const int32_t m[9]) noexcept;
