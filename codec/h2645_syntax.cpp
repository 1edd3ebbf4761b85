// Syntax shared by H.264 and HEVC headers.
#include "codec/h2645_syntax.h"

// Looks up sample aspect ratios by index and reads the variable-length numbers that head SEI
// messages.
AVFraction h2645_sample_aspect_ratio(int idc) noexcept {
  static const AVFraction ratios[17] = {
      {0, 1},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11}, {20, 11}, {32, 11},
      {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1},
  };
  return idc >= 0 && idc < 17 ? ratios[idc] : AVFraction{0, 1};
}

bool h2645_read_sei_number(BitReader *br, int *value) noexcept {
  int v = 0;
  for (;;) {
    if (bits_left(br) < 8) return false;
    uint32_t byte = bits_read(br, 8);
    v += static_cast<int>(byte);
    if (byte != 0xFF) break;
    // Bounds the sum inside the loop, so a long run of ff bytes cannot overflow it. Bytes ff 05
    // give 255 + 5 = 260.
    if (v > (1 << 24)) return false;  // far beyond any real message
  }
  *value = v;
  return true;
}
