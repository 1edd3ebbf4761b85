// Solid colours in the byte layout of 8-bit pixel formats, and rectangles
// filled or blended with them: what sources, padding and boxes paint with.
#pragma once

#include <cstdint>

#include "filter/filter.h"
#include "util/pixfmt.h"

struct AVFrame;

struct DrawFormat {
  AVPixFmt format = PIXFMT_NONE;
  const PixelFormatInfo *desc = nullptr;
  int planes = 0;
  int steps[4] = {};  // bytes per pixel of each plane
  int hsub[4] = {};   // log2 subsampling of each plane
  int vsub[4] = {};
  bool rgb = false;
  bool full_range = false;  // "yuvj" and gray formats
};

struct DrawColor {
  uint8_t comp[4] = {};      // Y U V A, or R G B A
  uint8_t pixel[4][8] = {};  // one pixel's bytes in each plane
};

// AVERR_INVAL for formats whose components are not whole bytes of 8 bits.
[[nodiscard]] int draw_init(DrawFormat *draw, AVPixFmt format) noexcept;
// The 8-bit formats draw_init takes, ended by PIXFMT_NONE.
const AVPixFmt *draw_formats() noexcept;
// Declares draw_formats() on every edge of the instance.
[[nodiscard]] int draw_query_formats(AVFilterInstance *instance) noexcept;

// An RGBA colour, converted to Y'CbCr (BT.601; limited range except for
// full-range formats) when the format is not RGB.
void draw_color_rgba(const DrawFormat *draw, DrawColor *color, const uint8_t rgba[4]) noexcept;
// Component values as stored: Y U V A or R G B A.
void draw_color_native(const DrawFormat *draw, DrawColor *color, const uint8_t comp[4]) noexcept;

// The plane's size for a picture of w x h (subsampled sizes round up).
int draw_plane_w(const DrawFormat *draw, int plane, int w) noexcept;
int draw_plane_h(const DrawFormat *draw, int plane, int h) noexcept;

// Fills the rectangle (luma coordinates, clipped to frame) with the colour;
// chroma samples touched by the rectangle are filled whole.
void draw_fill_rect(const DrawFormat *draw, const DrawColor *color, AVFrame *frame, int x, int y, int w,
                    int h) noexcept;
// Mixes the colour into the rectangle with weight alpha/255 on every
// component except alpha: v = (c*alpha + v*(255-alpha) + 127) / 255.
void draw_blend_rect(const DrawFormat *draw, const DrawColor *color, AVFrame *frame, int x, int y, int w, int h,
                     int alpha) noexcept;
// Copies a w x h block from src at (sx, sy) to dst at (dx, dy); both frames
// have the draw format. Coordinates must be multiples of the subsampling.
void draw_copy_rect(const DrawFormat *draw, AVFrame *dst, int dx, int dy, const AVFrame *src, int sx, int sy, int w,
                    int h) noexcept;

// Maps component c of every pixel through luts[c] when bit c of mask is
// set, on the rows of slice job of job_count (rows of the tallest plane;
// subsampled planes take their share).
void draw_apply_luts(const DrawFormat *draw, AVFrame *frame, const uint8_t luts[4][256], unsigned mask, int job,
                     int job_count) noexcept;
// Applies the tables to the writable frame in the instance's slices and
// sends it to its first output.
[[nodiscard]] int draw_lut_frame(AVFilterInstance *instance, const DrawFormat *draw, AVFrame *frame,
                                 const uint8_t luts[4][256], unsigned mask) noexcept;

// The usual option command, then apply(instance); when apply fails the
// option gets its old value back (and apply runs again) before the error
// is returned, so a bad value leaves the filter as it was.
[[nodiscard]] int draw_option_command(AVFilterInstance *instance, const char *command, const char *argument,
                                      int (*apply)(AVFilterInstance *instance)) noexcept;
