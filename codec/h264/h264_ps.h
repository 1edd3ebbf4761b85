// H.264 sequence and picture parameter sets (ITU-T H.264 7.3.2.1, 7.3.2.2,
// Annex E) and the store that keeps them by id. Shared by the parser and
// decoders.
#pragma once

#include <cstdint>

#include "codec/bitreader.h"
#include "util/pixfmt.h"
#include "util/rational.h"

constexpr int H264_MAX_SPS_COUNT = 32;
constexpr int H264_MAX_PPS_COUNT = 256;

enum H264NalType : int {
  H264_NAL_SLICE = 1,
  H264_NAL_DPA = 2,
  H264_NAL_IDR_SLICE = 5,
  H264_NAL_SEI = 6,
  H264_NAL_SPS = 7,
  H264_NAL_PPS = 8,
  H264_NAL_AUD = 9,
  H264_NAL_SUBSET_SPS = 15,
  H264_NAL_SLICE_EXT = 20,
};

struct H264HRD {
  int32_t cpb_cnt;
  int32_t initial_cpb_removal_delay_length;
  int32_t cpb_removal_delay_length;
  int32_t dpb_output_delay_length;
  int32_t time_offset_length;
};

struct H264SPS {
  int32_t sps_id;
  int32_t profile_idc;
  int32_t level_idc;
  int32_t constraint_set_flags;  // bit n: constraint_set<n>_flag
  int32_t chroma_format_idc;
  int32_t bit_depth_luma;
  int32_t bit_depth_chroma;
  int32_t log2_max_frame_num;
  int32_t poc_type;
  int32_t log2_max_poc_lsb;
  int32_t delta_pic_order_always_zero_flag;
  int32_t offset_for_non_ref_pic;
  int32_t offset_for_top_to_bottom_field;
  int32_t poc_cycle_length;
  int32_t offset_for_ref_frame[256];
  int32_t ref_frame_count;
  int32_t gaps_in_frame_num_allowed_flag;
  int32_t mb_width;
  int32_t mb_height;  // in frame macroblocks (doubled for field coding)
  int32_t frame_mbs_only_flag;
  int32_t mb_aff;
  int32_t crop_left, crop_right, crop_top, crop_bottom;  // in luma samples
  // VUI
  AVFraction sar;
  int32_t video_full_range_flag;
  int32_t colour_primaries, transfer_characteristics, matrix_coefficients;
  int32_t chroma_location;  // chroma_sample_loc_type_top_field + 1, 0 absent
  int32_t timing_info_present_flag;
  uint32_t num_units_in_tick;
  uint32_t time_scale;
  int32_t fixed_frame_rate_flag;
  int32_t nal_hrd_parameters_present_flag;
  int32_t vcl_hrd_parameters_present_flag;
  H264HRD hrd;  // the lengths of whichever of NAL and VCL HRD came last
  int32_t pic_struct_present_flag;
  int32_t bitstream_restriction_flag;
  int32_t num_reorder_frames;
};

struct H264PPS {
  int32_t pps_id;
  int32_t sps_id;
  int32_t cabac;
  int32_t pic_order_present;  // bottom_field_pic_order_in_frame_present_flag
  int32_t slice_group_count;
  int32_t ref_count[2];  // num_ref_idx_l{0,1}_default_active
  int32_t weighted_pred;
  int32_t weighted_bipred_idc;
  int32_t redundant_pic_cnt_present;
  int32_t deblocking_filter_parameters_present;
  int32_t transform_8x8_mode;
};

// Sets by id; entries are owned and replaced whole when a set with the same
// id arrives.
struct H264ParamSets {
  H264SPS *sps_list[H264_MAX_SPS_COUNT];
  H264PPS *pps_list[H264_MAX_PPS_COUNT];
};

// br starts after the NAL header. A malformed set logs through log_ctx,
// returns AVERR_INVALIDDATA and leaves the store unchanged.
[[nodiscard]] int h264_decode_sps(BitReader *br, void *log_ctx, H264ParamSets *ps) noexcept;
[[nodiscard]] int h264_decode_pps(BitReader *br, void *log_ctx, H264ParamSets *ps) noexcept;
void h264_ps_uninit(H264ParamSets *ps) noexcept;

// The profile value of the codec descriptor (profile_idc with the
// constrained and intra flags).
int h264_sps_profile(const H264SPS *sps) noexcept;
// yuv420p ... yuv444p10le by depth and chroma format; PIXFMT_NONE otherwise.
AVPixFmt h264_sps_pix_fmt(const H264SPS *sps) noexcept;
