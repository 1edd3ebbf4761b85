// H.264 picture order counts (ITU-T H.264 8.2.1) and the state carried from
// one picture to the next.
#pragma once

#include <cstdint>

#include "codec/h264/h264_ps.h"

struct H264POCContext {
  int32_t poc_lsb;
  int32_t poc_msb;
  int32_t delta_poc_bottom;
  int32_t delta_poc[2];
  int32_t frame_num;
  int32_t prev_poc_msb;
  int32_t prev_poc_lsb;
  int32_t frame_num_offset;
  int32_t prev_frame_num_offset;
  int32_t prev_frame_num;
};

// picture_structure: PICTURE_STRUCTURE_TOP_FIELD, _BOTTOM_FIELD or _FRAME.
// Fills the top and bottom field order counts and the picture's own
// (the smaller of the two for a frame). AVERR_INVALIDDATA on overflow.
[[nodiscard]] int h264_init_poc(int32_t field_poc[2], int32_t *pic_poc, const H264SPS *sps, H264POCContext *pc,
                                int picture_structure, int nal_ref_idc, bool idr) noexcept;
