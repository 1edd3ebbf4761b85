// HEVC video, sequence and picture parameter sets (ITU-T H.265 7.3.2,
// Annex E), their store, the hvcC configuration record and picture order
// counts (8.3.1). Shared by the parser and the hardware decoder.
#pragma once

#include <cstdint>

#include "codec/bitreader.h"
#include "util/pixfmt.h"
#include "util/rational.h"

constexpr int HEVC_MAX_VPS_COUNT = 16;
constexpr int HEVC_MAX_SPS_COUNT = 16;
constexpr int HEVC_MAX_PPS_COUNT = 64;
constexpr int HEVC_MAX_SUB_LAYERS = 7;
constexpr int HEVC_MAX_SHORT_TERM_RPS_COUNT = 64;
constexpr int HEVC_MAX_LONG_TERM_REF_PICS = 32;

enum HEVCNalType : int {
  HEVC_NAL_TRAIL_N = 0,
  HEVC_NAL_RASL_R = 9,
  HEVC_NAL_BLA_W_LP = 16,
  HEVC_NAL_BLA_W_RADL = 17,
  HEVC_NAL_BLA_N_LP = 18,
  HEVC_NAL_IDR_W_RADL = 19,
  HEVC_NAL_IDR_N_LP = 20,
  HEVC_NAL_CRA_NUT = 21,
  HEVC_NAL_RSV_IRAP_VCL23 = 23,
  HEVC_NAL_VPS = 32,
  HEVC_NAL_SPS = 33,
  HEVC_NAL_PPS = 34,
  HEVC_NAL_AUD = 35,
  HEVC_NAL_SEI_PREFIX = 39,
  HEVC_NAL_SEI_SUFFIX = 40,
};

struct HEVCProfileTierLevel {
  int32_t profile_space;
  int32_t tier_flag;
  int32_t profile_idc;
  uint32_t profile_compatibility_flags;
  int32_t progressive_source_flag;
  int32_t interlaced_source_flag;
  int32_t level_idc;
};

struct HEVCVPS {
  int32_t vps_id;
  int32_t max_sub_layers;
  HEVCProfileTierLevel ptl;
  int32_t timing_info_present_flag;
  uint32_t num_units_in_tick;
  uint32_t time_scale;
};

struct HEVCVUI {
  AVFraction sar;
  int32_t video_full_range_flag;
  int32_t colour_description_present_flag;
  int32_t colour_primaries, transfer_characteristics, matrix_coefficients;
  int32_t chroma_loc_info_present_flag;
  int32_t chroma_sample_loc_type_top_field;
  int32_t field_seq_flag;
  int32_t frame_field_info_present_flag;
  int32_t timing_info_present_flag;
  uint32_t num_units_in_tick;
  uint32_t time_scale;
};

struct HEVCSPS {
  int32_t vps_id;
  int32_t sps_id;
  int32_t max_sub_layers;
  HEVCProfileTierLevel ptl;
  int32_t chroma_format_idc;
  int32_t separate_colour_plane_flag;
  int32_t width, height;  // coded, in luma samples
  // Conformance window in luma samples: what the output keeps.
  int32_t output_left, output_right, output_top, output_bottom;
  int32_t bit_depth, bit_depth_chroma;
  int32_t log2_max_poc_lsb;
  int32_t log2_min_cb_size;
  int32_t log2_ctb_size;
  int32_t ctb_width, ctb_height;
  int32_t num_short_term_ref_pic_sets;
  int32_t num_delta_pocs[HEVC_MAX_SHORT_TERM_RPS_COUNT];  // per short-term set
  int32_t long_term_ref_pics_present_flag;
  int32_t num_long_term_ref_pics_sps;
  int32_t sps_temporal_mvp_enabled_flag;
  int32_t vui_present;
  HEVCVUI vui;
  AVPixFmt pix_fmt;
};

struct HEVCPPS {
  int32_t pps_id;
  int32_t sps_id;
  int32_t dependent_slice_segments_enabled_flag;
  int32_t output_flag_present_flag;
  int32_t num_extra_slice_header_bits;
  int32_t sign_data_hiding_flag;
  int32_t cabac_init_present_flag;
  int32_t num_ref_idx_l0_default_active;
  int32_t num_ref_idx_l1_default_active;
  int32_t init_qp_minus26;
  int32_t constrained_intra_pred_flag;
  int32_t transform_skip_enabled_flag;
  int32_t cu_qp_delta_enabled_flag;
  int32_t diff_cu_qp_delta_depth;
  int32_t cb_qp_offset, cr_qp_offset;
  int32_t slice_chroma_qp_offsets_present_flag;
  int32_t weighted_pred_flag, weighted_bipred_flag;
  int32_t transquant_bypass_enabled_flag;
  int32_t tiles_enabled_flag;
  int32_t entropy_coding_sync_enabled_flag;
  int32_t num_tile_columns, num_tile_rows;
  int32_t loop_filter_across_slices_enabled_flag;
  int32_t deblocking_filter_control_present_flag;
  int32_t lists_modification_present_flag;
  int32_t log2_parallel_merge_level;
  int32_t slice_header_extension_present_flag;
};

struct HEVCParamSets {
  HEVCVPS *vps_list[HEVC_MAX_VPS_COUNT];
  HEVCSPS *sps_list[HEVC_MAX_SPS_COUNT];
  HEVCPPS *pps_list[HEVC_MAX_PPS_COUNT];
  int32_t last_sps_id;  // the SPS decoded last, which SEI messages refer to
};

// br starts after the 2-byte NAL header. A malformed set logs, returns
// AVERR_INVALIDDATA and leaves the store unchanged.
[[nodiscard]] int hevc_decode_vps(BitReader *br, void *log_ctx, HEVCParamSets *ps) noexcept;
[[nodiscard]] int hevc_decode_sps(BitReader *br, void *log_ctx, HEVCParamSets *ps) noexcept;
[[nodiscard]] int hevc_decode_pps(BitReader *br, void *log_ctx, HEVCParamSets *ps) noexcept;
void hevc_ps_uninit(HEVCParamSets *ps) noexcept;

// Decodes an hvcC record (ISO/IEC 14496-15 8.3.3.1): its VPS, SPS and PPS
// enter ps (SEI units are handed to sei when given), and
// *nal_length_size receives the unit length size.
using HEVCUnitCallback = void (*)(void *opaque, int type, BitReader *br);
[[nodiscard]] int hevc_decode_hvcc(const uint8_t *data, int size, void *log_ctx, HEVCParamSets *ps,
                                   int *nal_length_size, HEVCUnitCallback sei, void *opaque) noexcept;

// The order count of a picture from its slice's pic_order_cnt_lsb and the
// count of the previous temporal-layer-0 picture.
int32_t hevc_compute_poc(const HEVCSPS *sps, int32_t poc_tid0, int32_t poc_lsb, int nal_unit_type) noexcept;
