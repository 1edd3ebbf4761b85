// Pictures, patterns and log capture shared by the scaler tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scale/scaler.h"
#include "support/log_capture.h"
#include "util/pixfmt.h"

// A picture in one heap block with 32-byte aligned lines.
struct TestPicture {
  uint8_t *data[4] = {};
  int linesize[4] = {};
  AVPixFmt fmt = PIXFMT_NONE;
  int w = 0, h = 0;
  TestPicture() = default;
  TestPicture(int w, int h, AVPixFmt fmt);
  TestPicture(const TestPicture &) = delete;
  TestPicture &operator=(const TestPicture &) = delete;
  ~TestPicture();
  // Bytes of the visible part of every plane, in order.
  std::vector<uint8_t> bytes() const;
  // Sets every component of every pixel (value at the component's depth;
  // float formats take value / (2^16 - 1)).
  void fill(const int value[4]);
  // Component c of pixel (x, y) at its depth (float: * 65535).
  int get(int c, int x, int y) const;
  void set(int c, int x, int y, int v);
};

// Converts a whole picture in one call; returns the scaler's result.
int scale_picture(ScalerContext *ctx, const TestPicture &src, TestPicture &dst);
// Converts in slices of slice_h rows (top to bottom).
int scale_in_slices(ScalerContext *ctx, const TestPicture &src, TestPicture &dst, int slice_h);

ScalerContext *make_scaler(int sw, int sh, AVPixFmt sf, int dw, int dh, AVPixFmt df, int flags,
                           int threads = 1, int src_range = 0, int dst_range = 0, int dither = -1);

// Pseudo-random fill of every component.
void fill_noise(TestPicture &p, uint32_t seed);
