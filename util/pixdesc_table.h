// The descriptor table behind pixfmt_info, for the pixel format code.
#pragma once

#include "util/pixfmt.h"

extern const PixelFormatInfo pixdesc_table[PIXFMT_COUNT];
