// Colour description values carried by frames, codec contexts and stream
// parameters, their names, and chroma sample positions.
#pragma once

#include <cstdint>

enum AVColorRange : int32_t {
  COLOR_RANGE_UNSPECIFIED = 0,
  COLOR_RANGE_LIMITED = 1,  // "tv"
  COLOR_RANGE_FULL = 2,     // "pc"
  COLOR_RANGE_COUNT = 3,
};

enum AVColorPrimaries : int32_t {
  COLOR_PRI_RESERVED0 = 0,
  COLOR_PRI_BT709 = 1,
  COLOR_PRI_UNSPECIFIED = 2,
  COLOR_PRI_RESERVED = 3,
  COLOR_PRI_BT470M = 4,
  COLOR_PRI_BT470BG = 5,
  COLOR_PRI_SMPTE170M = 6,
  COLOR_PRI_SMPTE240M = 7,
  COLOR_PRI_FILM = 8,
  COLOR_PRI_BT2020 = 9,
  COLOR_PRI_SMPTE428 = 10,
  COLOR_PRI_SMPTE431 = 11,
  COLOR_PRI_SMPTE432 = 12,
  COLOR_PRI_EBU3213 = 22,
  COLOR_PRI_COUNT = 23,
};

enum AVColorTransfer : int32_t {
  COLOR_TRC_RESERVED0 = 0,
  COLOR_TRC_BT709 = 1,
  COLOR_TRC_UNSPECIFIED = 2,
  COLOR_TRC_RESERVED = 3,
  COLOR_TRC_BT470M = 4,
  COLOR_TRC_BT470BG = 5,
  COLOR_TRC_SMPTE170M = 6,
  COLOR_TRC_SMPTE240M = 7,
  COLOR_TRC_LINEAR = 8,
  COLOR_TRC_LOG100 = 9,
  COLOR_TRC_LOG316 = 10,
  COLOR_TRC_IEC61966_2_4 = 11,
  COLOR_TRC_BT1361E = 12,
  COLOR_TRC_IEC61966_2_1 = 13,
  COLOR_TRC_BT2020_10 = 14,
  COLOR_TRC_BT2020_12 = 15,
  COLOR_TRC_SMPTE2084 = 16,
  COLOR_TRC_SMPTE428 = 17,
  COLOR_TRC_ARIB_STD_B67 = 18,
  COLOR_TRC_COUNT = 19,
};

enum AVColorSpace : int32_t {
  COLOR_SPC_RGB = 0,  // "gbr"
  COLOR_SPC_BT709 = 1,
  COLOR_SPC_UNSPECIFIED = 2,
  COLOR_SPC_RESERVED = 3,
  COLOR_SPC_FCC = 4,
  COLOR_SPC_BT470BG = 5,
  COLOR_SPC_SMPTE170M = 6,
  COLOR_SPC_SMPTE240M = 7,
  COLOR_SPC_YCGCO = 8,
  COLOR_SPC_BT2020_NCL = 9,
  COLOR_SPC_BT2020_CL = 10,
  COLOR_SPC_SMPTE2085 = 11,
  COLOR_SPC_CHROMA_DERIVED_NCL = 12,
  COLOR_SPC_CHROMA_DERIVED_CL = 13,
  COLOR_SPC_ICTCP = 14,
  COLOR_SPC_COUNT = 15,
};

enum AVChromaLocation : int32_t {
  CHROMA_LOC_UNSPECIFIED = 0,
  CHROMA_LOC_LEFT = 1,
  CHROMA_LOC_CENTER = 2,
  CHROMA_LOC_TOPLEFT = 3,
  CHROMA_LOC_TOP = 4,
  CHROMA_LOC_BOTTOMLEFT = 5,
  CHROMA_LOC_BOTTOM = 6,
  CHROMA_LOC_COUNT = 7,
};

// Value to name: null when out of range or unnamed.
const char *color_range_name(int range) noexcept;
const char *color_primaries_name(int primaries) noexcept;
const char *color_transfer_name(int transfer) noexcept;
const char *color_space_name(int space) noexcept;
const char *chroma_location_name(int location) noexcept;

// Text to value: the first entry whose name starts the text; AVERR_INVAL
// when none does.
[[nodiscard]] int color_range_from_name(const char *name) noexcept;
[[nodiscard]] int color_primaries_from_name(const char *name) noexcept;
[[nodiscard]] int color_transfer_from_name(const char *name) noexcept;
[[nodiscard]] int color_space_from_name(const char *name) noexcept;
[[nodiscard]] int chroma_location_from_name(const char *name) noexcept;

// Position of a chroma sample relative to the luma grid, in 1/256 pixel.
[[nodiscard]] int chroma_location_to_pos(int *x, int *y, int location) noexcept;
// The first location at (x, y), else CHROMA_LOC_UNSPECIFIED.
int chroma_location_from_pos(int x, int y) noexcept;
