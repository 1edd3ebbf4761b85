// H.264 picture order counts.
#include "codec/h264/h264_poc.h"

#include <climits>

#include "codec/parser.h"
#include "util/error.h"

// Computes the order counts by the SPS's poc_type, writing only the field_poc entries the picture
// has, and pic_poc as the lower of a frame's two. It updates frame_num_offset and poc_msb in pc;
// moving the prev_ values on is left to the caller.
int h264_init_poc(int32_t field_poc[2], int32_t *pic_poc, const H264SPS *sps, H264POCContext *pc,
                  int picture_structure, int nal_ref_idc, bool idr) noexcept {
  const int64_t max_frame_num = int64_t{1} << sps->log2_max_frame_num;
  int64_t top = 0;
  int64_t bottom = 0;

  pc->frame_num_offset = pc->prev_frame_num_offset;
  if (idr) {
    // A falling frame_num means it wrapped: with a maximum of 16, going from 15 to 0 adds 16 to
    // the offset.
    pc->frame_num_offset = 0;
  } else if (pc->frame_num < pc->prev_frame_num) {
    int64_t offset = pc->prev_frame_num_offset + max_frame_num;
    if (offset > INT32_MAX) return AVERR_INVALIDDATA;
    pc->frame_num_offset = static_cast<int32_t>(offset);
  }

  if (sps->poc_type == 0) {
    const int32_t max_lsb = 1 << sps->log2_max_poc_lsb;
    if (idr) pc->prev_poc_msb = pc->prev_poc_lsb = 0;
    int64_t msb = pc->prev_poc_msb;
    // A jump of half the range or more is a wrap. With max_lsb 16, going from 14 to 2 adds 16, and
    // from 2 to 14 takes 16 off.
    if (pc->poc_lsb < pc->prev_poc_lsb && pc->prev_poc_lsb - pc->poc_lsb >= max_lsb / 2)
      msb += max_lsb;
    else if (pc->poc_lsb > pc->prev_poc_lsb && pc->poc_lsb - pc->prev_poc_lsb > max_lsb / 2)
      msb -= max_lsb;
    if (msb > INT32_MAX / 2 || msb < INT32_MIN / 2) return AVERR_INVALIDDATA;
    pc->poc_msb = static_cast<int32_t>(msb);
    top = bottom = msb + pc->poc_lsb;
    if (picture_structure == PICTURE_STRUCTURE_FRAME) bottom += pc->delta_poc_bottom;
  } else if (sps->poc_type == 1) {
    int64_t abs_frame_num = sps->poc_cycle_length ? int64_t{pc->frame_num_offset} + pc->frame_num : 0;
    // A non-reference picture takes the place of the reference before it, then gets its own offset
    // below.
    if (!nal_ref_idc && abs_frame_num > 0) abs_frame_num--;
    int64_t expected_delta_per_cycle = 0;
    for (int i = 0; i < sps->poc_cycle_length; i++) expected_delta_per_cycle += sps->offset_for_ref_frame[i];
    int64_t expected = 0;
    if (abs_frame_num > 0) {
      // With offsets 2 and 4 and abs_frame_num 5, two full cycles give 12 and the first offset
      // makes it 14.
      int64_t cycle = (abs_frame_num - 1) / sps->poc_cycle_length;
      int64_t in_cycle = (abs_frame_num - 1) % sps->poc_cycle_length;
      if (__builtin_mul_overflow(cycle, expected_delta_per_cycle, &expected)) return AVERR_INVALIDDATA;
      for (int i = 0; i <= in_cycle; i++) expected += sps->offset_for_ref_frame[i];
    }
    if (!nal_ref_idc) expected += sps->offset_for_non_ref_pic;
    top = expected + pc->delta_poc[0];
    bottom = top + sps->offset_for_top_to_bottom_field;
    if (picture_structure == PICTURE_STRUCTURE_FRAME) bottom += pc->delta_poc[1];
  } else {
    // Output follows decoding order here; non-reference pictures take the odd number just below.
    int64_t poc = idr ? 0 : 2 * (int64_t{pc->frame_num_offset} + pc->frame_num) - (nal_ref_idc ? 0 : 1);
    top = bottom = poc;
  }

  // The sums are 64-bit, so the range is checked before narrowing.
  if (top > INT32_MAX || top < INT32_MIN || bottom > INT32_MAX || bottom < INT32_MIN) return AVERR_INVALIDDATA;
  if (picture_structure != PICTURE_STRUCTURE_BOTTOM_FIELD) field_poc[0] = static_cast<int32_t>(top);
  if (picture_structure != PICTURE_STRUCTURE_TOP_FIELD) field_poc[1] = static_cast<int32_t>(bottom);
  if (picture_structure == PICTURE_STRUCTURE_FRAME)
    *pic_poc = field_poc[0] < field_poc[1] ? field_poc[0] : field_poc[1];
  else
    *pic_poc = static_cast<int32_t>(picture_structure == PICTURE_STRUCTURE_TOP_FIELD ? top : bottom);
  return 0;
}
