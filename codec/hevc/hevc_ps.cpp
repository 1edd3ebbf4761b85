// HEVC parameter-set decoding, the hvcC record and picture order counts.
#include "codec/hevc/hevc_ps.h"

#include <cstring>

#include "codec/golomb.h"
#include "codec/h2645_syntax.h"
#include "codec/nal.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {


// Parses HEVC video, sequence and picture parameter sets from a bit reader into plain structs and
// keeps heap copies, by id, in an HEVCParamSets that owns them. The decoders read fields in
// bitstream order, step over those that are not kept, and store a set only once its range checks
// and a final overread check have passed. Order matters: a PPS is accepted only when the SPS it
// names is already stored. hevc_decode_hvcc feeds the three decoders from a configuration record,
// and hevc_compute_poc uses a stored SPS to extend a slice's short order count to a full one.
constexpr int MAX_PICTURE_SIZE = 16888;  // the largest level's picture width

int fail(void *log_ctx, const char *what) noexcept {
  log_message(log_ctx, LOG_ERROR, "%s\n", what);
  return AVERR_INVALIDDATA;
}

// Reads the general profile (88 bits) and level (8 bits), then steps over the same data for the
// lower sub-layers. The caller must have limited max_sub_layers_minus1 to 6, or the two flag
// arrays overflow.
void decode_profile_tier_level(BitReader *br, HEVCProfileTierLevel *ptl, int max_sub_layers_minus1) noexcept {
  ptl->profile_space = static_cast<int32_t>(bits_read(br, 2));
  ptl->tier_flag = static_cast<int32_t>(bits_read1(br));
  ptl->profile_idc = static_cast<int32_t>(bits_read(br, 5));
  ptl->profile_compatibility_flags = bits_read_long(br, 32);
  ptl->progressive_source_flag = static_cast<int32_t>(bits_read1(br));
  ptl->interlaced_source_flag = static_cast<int32_t>(bits_read1(br));
  bits_skip(br, 2);   // non_packed_constraint_flag, frame_only_constraint_flag
  bits_skip(br, 44);  // the constraint flags that follow
  ptl->level_idc = static_cast<int32_t>(bits_read(br, 8));
  int profile_present[HEVC_MAX_SUB_LAYERS] = {};
  int level_present[HEVC_MAX_SUB_LAYERS] = {};
  // The flags of all sub-layers come before any sub-layer data, so they are collected first and
  // acted on in a second loop.
  for (int i = 0; i < max_sub_layers_minus1; i++) {
    profile_present[i] = static_cast<int>(bits_read1(br));
    level_present[i] = static_cast<int>(bits_read1(br));
  }
  // The flag pairs are padded to eight pairs whenever there are any: with 2 lower sub-layers, 4
  // bits were read and 12 are skipped, 16 in total.
  if (max_sub_layers_minus1 > 0) bits_skip(br, 2 * (8 - max_sub_layers_minus1));
  for (int i = 0; i < max_sub_layers_minus1; i++) {
    if (profile_present[i]) bits_skip(br, 88);
    if (level_present[i]) bits_skip(br, 8);
  }
}

// When the flag is 0, only the highest sub-layer is coded. With 3 sub-layers that means 3 codes
// instead of 9.
void skip_sub_layer_ordering_info(BitReader *br, int max_sub_layers) noexcept {
  int present = static_cast<int>(bits_read1(br));
  for (int i = present ? 0 : max_sub_layers - 1; i < max_sub_layers; i++)
    for (int k = 0; k < 3; k++) (void)golomb_read_ue(br);
}

void skip_scaling_list_data(BitReader *br) noexcept {
  for (int size_id = 0; size_id < 4; size_id++)
    for (int matrix_id = 0; matrix_id < 6; matrix_id += size_id == 3 ? 3 : 1) {
      // A list that is not coded explicitly is copied from another one and carries only a single
      // code naming it.
      if (!bits_read1(br)) {  // scaling_list_pred_mode_flag
        (void)golomb_read_ue(br);
        continue;
      }
      // Gives 16 coefficients for size 0 and 64 for size 1; the larger sizes would give 256 and
      // 1024 but code only 64, preceded by a separate DC value.
      int coefs = 1 << (4 + (size_id << 1));
      if (coefs > 64) coefs = 64;
      if (size_id > 1) (void)golomb_read_se(br);
      // The bits_left test ends the loop early on truncated data; the caller's own overread check
      // then rejects the set.
      for (int i = 0; i < coefs && bits_left(br) >= 0; i++) (void)golomb_read_se(br);
    }
}

// st_ref_pic_set() of the SPS; keeps only each set's picture count, which
// predicted sets after it need.
bool decode_short_term_rps(BitReader *br, HEVCSPS *sps, int idx, void *log_ctx) noexcept {
  // Set 0 has no earlier set to predict from, so its flag is not in the bitstream and the short
  // circuit must not read one.
  bool predicted = idx && bits_read1(br);
  if (predicted) {
    bits_skip(br, 1);  // delta_rps_sign
    int32_t abs_delta = golomb_read_ue(br);
    if (abs_delta < 0 || abs_delta >= 1 << 15) return false;
    int ref_count = sps->num_delta_pocs[idx - 1];
    int count = 0;
    // Runs one step past ref_count because the reference set itself is a candidate besides its
    // pictures.
    for (int j = 0; j <= ref_count; j++) {
      bool used = bits_read1(br);
      // The second flag is coded only when the first is 0, and counts as 1 otherwise. With
      // ref_count 2, the bits 1, 01, 00 describe three candidates and give a count of 2.
      bool use_delta = used || bits_read1(br);
      count += use_delta;
    }
    // A predicted set can hold one picture more than the set before it, so a chain of them could
    // keep growing without this cap.
    if (count > 32) return false;
    sps->num_delta_pocs[idx] = count;
  } else {
    int32_t negative = golomb_read_ue(br);
    int32_t positive = golomb_read_ue(br);
    // Both counts are bounded one by one before they are added, so the sum cannot overflow.
    if (negative < 0 || positive < 0 || negative > 16 || positive > 16 || negative + positive > 16) {
      log_message(log_ctx, LOG_ERROR, "Too many refs in a short-term RPS.\n");
      return false;
    }
    for (int i = 0; i < negative + positive; i++) {
      if (golomb_read_ue(br) < 0) return false;  // delta_poc_minus1
      bits_skip(br, 1);                         // used_by_curr_pic_flag
    }
    sps->num_delta_pocs[idx] = negative + positive;
  }
  return bits_left(br) >= 0;
}

// Up to and including the timing information; the HRD after it is not
// needed here.
void decode_vui(BitReader *br, HEVCVUI *vui) noexcept {
  if (bits_read1(br)) {
    int idc = static_cast<int>(bits_read(br, 8));
    if (idc == H2645_EXTENDED_SAR) {
      vui->sar.numerator = static_cast<int32_t>(bits_read(br, 16));
      vui->sar.denominator = static_cast<int32_t>(bits_read(br, 16));
    } else if (idc < 17) {
      vui->sar = h2645_sample_aspect_ratio(idc);
    }
  }
  if (bits_read1(br)) bits_skip(br, 1);  // overscan
  if (bits_read1(br)) {                  // video_signal_type_present_flag
    bits_skip(br, 3);
    vui->video_full_range_flag = static_cast<int32_t>(bits_read1(br));
    vui->colour_description_present_flag = static_cast<int32_t>(bits_read1(br));
    if (vui->colour_description_present_flag) {
      vui->colour_primaries = static_cast<int32_t>(bits_read(br, 8));
      vui->transfer_characteristics = static_cast<int32_t>(bits_read(br, 8));
      vui->matrix_coefficients = static_cast<int32_t>(bits_read(br, 8));
    }
  }
  vui->chroma_loc_info_present_flag = static_cast<int32_t>(bits_read1(br));
  if (vui->chroma_loc_info_present_flag) {
    vui->chroma_sample_loc_type_top_field = golomb_read_ue(br);
    (void)golomb_read_ue(br);
    // A bad location type does not fail the SPS; it clears the flag, so the type is meaningful
    // only while the flag is set.
    if (vui->chroma_sample_loc_type_top_field < 0 || vui->chroma_sample_loc_type_top_field > 5)
      vui->chroma_loc_info_present_flag = 0;
  }
  bits_skip(br, 1);  // neutral_chroma_indication_flag
  vui->field_seq_flag = static_cast<int32_t>(bits_read1(br));
  vui->frame_field_info_present_flag = static_cast<int32_t>(bits_read1(br));
  if (bits_read1(br))  // default_display_window_flag
    for (int i = 0; i < 4; i++) (void)golomb_read_ue(br);
  vui->timing_info_present_flag = static_cast<int32_t>(bits_read1(br));
  if (vui->timing_info_present_flag) {
    vui->num_units_in_tick = bits_read_long(br, 32);
    vui->time_scale = bits_read_long(br, 32);
  }
}

// Picks the row by bit depth and the column by chroma format: depth 10 with chroma_format_idc 1
// gives formats[1][1], PIXFMT_YUV420P10LE. Depths other than 8, 10 and 12 give PIXFMT_NONE.
AVPixFmt sps_pix_fmt(int chroma_format_idc, int bit_depth) noexcept {
  static const AVPixFmt formats[3][4] = {
      {PIXFMT_GRAY, PIXFMT_YUV420P, PIXFMT_YUV422P, PIXFMT_YUV444P},
      {PIXFMT_GRAY10LE, PIXFMT_YUV420P10LE, PIXFMT_YUV422P10LE, PIXFMT_YUV444P10LE},
      {PIXFMT_GRAY12LE, PIXFMT_YUV420P12LE, PIXFMT_YUV422P12LE, PIXFMT_YUV444P12LE},
  };
  int row = bit_depth == 8 ? 0 : bit_depth == 10 ? 1 : bit_depth == 12 ? 2 : -1;
  if (row < 0 || chroma_format_idc < 0 || chroma_format_idc > 3) return PIXFMT_NONE;
  return formats[row][chroma_format_idc];
}

// Puts a heap copy of value in the slot and frees the set it replaces, so pointers taken from that
// slot earlier become invalid. T must be plain data, since no constructor or destructor runs.
template <typename T>
int store(T **slot, const T &value) noexcept {
  auto *stored = static_cast<T *>(mem_alloc(sizeof(T)));
  // Returning before the slot is touched keeps the old set in place when memory runs out.
  if (!stored) return AVERR_NOMEM;
  *stored = value;
  mem_free(*slot);
  *slot = stored;
  return 0;
}

}  // namespace

int hevc_decode_vps(BitReader *br, void *log_ctx, HEVCParamSets *ps) noexcept {
  HEVCVPS vps{};
  // Four bits give 0 to 15, which matches the 16 slots of vps_list, so the id needs no range
  // check.
  vps.vps_id = static_cast<int32_t>(bits_read(br, 4));
  bits_skip(br, 2);  // base layer internal / available
  bits_skip(br, 6);  // vps_max_layers_minus1
  vps.max_sub_layers = static_cast<int32_t>(bits_read(br, 3)) + 1;
  bits_skip(br, 1);  // temporal id nesting
  if (bits_read(br, 16) != 0xFFFF) return fail(log_ctx, "vps_reserved_0xffff_16bits is not 0xffff");
  // Three bits plus one can give 8, one more than decode_profile_tier_level has room for, so this
  // must come before that call.
  if (vps.max_sub_layers > HEVC_MAX_SUB_LAYERS) return fail(log_ctx, "vps_max_sub_layers out of range");
  decode_profile_tier_level(br, &vps.ptl, vps.max_sub_layers - 1);
  skip_sub_layer_ordering_info(br, vps.max_sub_layers);
  int max_layer_id = static_cast<int>(bits_read(br, 6));
  int32_t layer_sets = golomb_read_ue_plus(br, 1);
  // Each layer set after the first has one flag per layer id. The product is taken in 64 bits and
  // compared with what is left, so the skip below cannot run past the data: 3 sets and
  // max_layer_id 1 need 4 bits.
  if (layer_sets <= 0 || layer_sets > 1024 ||
      int64_t{layer_sets - 1} * (max_layer_id + 1) > bits_left(br))
    return fail(log_ctx, "too many layer_id_included_flags");
  bits_skip(br, (layer_sets - 1) * (max_layer_id + 1));
  vps.timing_info_present_flag = static_cast<int32_t>(bits_read1(br));
  if (vps.timing_info_present_flag) {
    vps.num_units_in_tick = bits_read_long(br, 32);
    vps.time_scale = bits_read_long(br, 32);
  }
  // Reads past the end are not caught one by one; they leave bits_left negative, and this single
  // test rejects the set before it is stored.
  if (bits_left(br) < 0) return fail(log_ctx, "Overread VPS");
  return store(&ps->vps_list[vps.vps_id], vps);
}

// Builds the set in a zeroed heap block and stores a copy of it, so a failure at any point leaves
// the slot as it was.
int hevc_decode_sps(BitReader *br, void *log_ctx, HEVCParamSets *ps) noexcept {
  auto *sps = static_cast<HEVCSPS *>(mem_alloc_zeroed(sizeof(HEVCSPS)));
  if (!sps) return AVERR_NOMEM;
  // Frees the working block on every return path; the store holds its own copy and is not
  // affected.
  struct Guard {
    HEVCSPS *p;
    ~Guard() { mem_free(p); }
  } guard{sps};

  sps->vps_id = static_cast<int32_t>(bits_read(br, 4));
  sps->max_sub_layers = static_cast<int32_t>(bits_read(br, 3)) + 1;
  if (sps->max_sub_layers > HEVC_MAX_SUB_LAYERS) return fail(log_ctx, "sps_max_sub_layers out of range");
  bits_skip(br, 1);  // temporal id nesting
  decode_profile_tier_level(br, &sps->ptl, sps->max_sub_layers - 1);
  int32_t sps_id = golomb_read_ue(br);
  if (sps_id < 0 || sps_id >= HEVC_MAX_SPS_COUNT) {
    log_message(log_ctx, LOG_ERROR, "SPS id out of range: %d\n", sps_id);
    return AVERR_INVALIDDATA;
  }
  sps->sps_id = sps_id;
  sps->chroma_format_idc = golomb_read_ue(br);
  if (sps->chroma_format_idc < 0 || sps->chroma_format_idc > 3) return fail(log_ctx, "chroma_format_idc out of range");
  if (sps->chroma_format_idc == 3) sps->separate_colour_plane_flag = static_cast<int32_t>(bits_read1(br));
  sps->width = golomb_read_ue(br);
  sps->height = golomb_read_ue(br);
  if (sps->width <= 0 || sps->height <= 0 || sps->width > MAX_PICTURE_SIZE || sps->height > MAX_PICTURE_SIZE)
    return fail(log_ctx, "Invalid picture size");
  if (bits_read1(br)) {  // conformance_window_flag
    // Window offsets are coded in chroma sample units, so they are scaled to luma: both ways for
    // 4:2:0, only horizontally for 4:2:2. A 4:2:0 picture of 1088 rows with a bottom offset of 4
    // loses 8 rows and shows 1080.
    int sub_width = sps->chroma_format_idc == 1 || sps->chroma_format_idc == 2 ? 2 : 1;
    int sub_height = sps->chroma_format_idc == 1 ? 2 : 1;
    int64_t window[4];
    for (int64_t &w : window) w = golomb_read_ue_long(br);
    int64_t limit = MAX_PICTURE_SIZE;
    // The offsets are scaled as 64-bit values and capped at MAX_PICTURE_SIZE so that they fit the
    // int32_t fields.
    auto clip = [limit](int64_t v) { return static_cast<int32_t>(v < limit ? v : limit); };
    sps->output_left = clip(window[0] * sub_width);
    sps->output_right = clip(window[1] * sub_width);
    sps->output_top = clip(window[2] * sub_height);
    sps->output_bottom = clip(window[3] * sub_height);
  }
  sps->bit_depth = golomb_read_ue_plus(br, 8);
  sps->bit_depth_chroma = golomb_read_ue_plus(br, 8);
  if (sps->bit_depth < 8 || sps->bit_depth > 16 || sps->bit_depth_chroma < 8 || sps->bit_depth_chroma > 16)
    return fail(log_ctx, "Invalid bit depth");
  sps->log2_max_poc_lsb = golomb_read_ue_plus(br, 4);
  // Keeps the shift in hevc_compute_poc, and the width of the long-term entries skipped below,
  // within 4 to 16 bits.
  if (sps->log2_max_poc_lsb < 4 || sps->log2_max_poc_lsb > 16)
    return fail(log_ctx, "log2_max_pic_order_cnt_lsb_minus4 out of range");
  skip_sub_layer_ordering_info(br, sps->max_sub_layers);
  sps->log2_min_cb_size = golomb_read_ue_plus(br, 3);
  int32_t log2_diff_cb = golomb_read_ue(br);
  int32_t log2_min_tb = golomb_read_ue_plus(br, 2);
  int32_t log2_diff_tb = golomb_read_ue(br);
  (void)golomb_read_ue(br);  // max_transform_hierarchy_depth_inter
  (void)golomb_read_ue(br);  // max_transform_hierarchy_depth_intra
  // These values become shift counts below, so they must be checked before the CTB size is derived
  // from them.
  if (sps->log2_min_cb_size < 3 || sps->log2_min_cb_size > 6 || log2_diff_cb < 0 || log2_diff_cb > 3 ||
      log2_min_tb < 2 || log2_min_tb > 5 || log2_diff_tb < 0 || log2_diff_tb > 3)
    return fail(log_ctx, "Invalid coding or transform block size");
  sps->log2_ctb_size = sps->log2_min_cb_size + log2_diff_cb;
  if (sps->log2_ctb_size > 6) return fail(log_ctx, "CTB size out of range");
  // Rounds up so that a partly covered block at the edge counts: with 64-sample blocks, 1920x1080
  // gives (1920 + 63) >> 6 = 30 columns and (1080 + 63) >> 6 = 17 rows.
  sps->ctb_width = (sps->width + (1 << sps->log2_ctb_size) - 1) >> sps->log2_ctb_size;
  sps->ctb_height = (sps->height + (1 << sps->log2_ctb_size) - 1) >> sps->log2_ctb_size;

  // The second bit exists only when the first is 1, which the short circuit respects.
  if (bits_read1(br) && bits_read1(br)) skip_scaling_list_data(br);  // enabled, data present
  bits_skip(br, 2);  // amp, sample_adaptive_offset
  if (bits_read1(br)) {  // pcm_enabled_flag
    bits_skip(br, 8);
    (void)golomb_read_ue(br);
    (void)golomb_read_ue(br);
    bits_skip(br, 1);
  }
  sps->num_short_term_ref_pic_sets = golomb_read_ue(br);
  // The count indexes num_delta_pocs, so it may not exceed that array's size.
  if (sps->num_short_term_ref_pic_sets < 0 || sps->num_short_term_ref_pic_sets > HEVC_MAX_SHORT_TERM_RPS_COUNT)
    return fail(log_ctx, "Too many short term RPS");
  // Sets must be decoded in ascending order, because a predicted set reads the picture count of
  // the one before it.
  for (int i = 0; i < sps->num_short_term_ref_pic_sets; i++)
    if (!decode_short_term_rps(br, sps, i, log_ctx)) return fail(log_ctx, "Invalid short term RPS");
  sps->long_term_ref_pics_present_flag = static_cast<int32_t>(bits_read1(br));
  if (sps->long_term_ref_pics_present_flag) {
    sps->num_long_term_ref_pics_sps = golomb_read_ue(br);
    if (sps->num_long_term_ref_pics_sps < 0 || sps->num_long_term_ref_pics_sps > HEVC_MAX_LONG_TERM_REF_PICS)
      return fail(log_ctx, "Too many long term ref pics");
    // Each entry is an order count of log2_max_poc_lsb bits and a one-bit flag, for example 9 bits
    // when the former is 8.
    for (int i = 0; i < sps->num_long_term_ref_pics_sps; i++) bits_skip(br, sps->log2_max_poc_lsb + 1);
  }
  sps->sps_temporal_mvp_enabled_flag = static_cast<int32_t>(bits_read1(br));
  bits_skip(br, 1);  // strong_intra_smoothing_enabled_flag
  // Up to here an overread rejects the SPS; after this point it costs only the VUI.
  if (bits_left(br) < 0) return fail(log_ctx, "Overread SPS");
  sps->vui.sar = {0, 1};
  sps->vui_present = static_cast<int32_t>(bits_read1(br));
  if (sps->vui_present) {
    // Decoded into a temporary so that a truncated VUI leaves no half-read fields behind.
    // vui_present stays 1 in that case, while sps->vui keeps its zeros and the 0/1 aspect ratio.
    HEVCVUI vui{};
    vui.sar = {0, 1};
    decode_vui(br, &vui);
    if (bits_left(br) >= 0)
      sps->vui = vui;
    else
      log_message(log_ctx, LOG_WARNING, "Overread VUI, ignoring it\n");
  }
  // A depth without a matching format yields PIXFMT_NONE, and the SPS is still stored, so users of
  // pix_fmt must handle that value.
  sps->pix_fmt = sps_pix_fmt(sps->chroma_format_idc, sps->bit_depth);

  int ret = store(&ps->sps_list[sps_id], *sps);
  // Updated only after a successful store, so that SEI decoding is not pointed at a set that was
  // rejected.
  if (ret >= 0) ps->last_sps_id = sps_id;
  return ret;
}

int hevc_decode_pps(BitReader *br, void *log_ctx, HEVCParamSets *ps) noexcept {
  HEVCPPS pps{};
  int32_t pps_id = golomb_read_ue(br);
  if (pps_id < 0 || pps_id >= HEVC_MAX_PPS_COUNT) {
    log_message(log_ctx, LOG_ERROR, "PPS id out of range: %d\n", pps_id);
    return AVERR_INVALIDDATA;
  }
  pps.pps_id = pps_id;
  int32_t sps_id = golomb_read_ue(br);
  // The SPS must already be in the store, because its CTB counts limit the tile layout below.
  if (sps_id < 0 || sps_id >= HEVC_MAX_SPS_COUNT || !ps->sps_list[sps_id]) {
    log_message(log_ctx, LOG_ERROR, "SPS id out of range: %d\n", sps_id);
    return AVERR_INVALIDDATA;
  }
  const HEVCSPS *sps = ps->sps_list[sps_id];
  pps.sps_id = sps_id;
  pps.dependent_slice_segments_enabled_flag = static_cast<int32_t>(bits_read1(br));
  pps.output_flag_present_flag = static_cast<int32_t>(bits_read1(br));
  pps.num_extra_slice_header_bits = static_cast<int32_t>(bits_read(br, 3));
  pps.sign_data_hiding_flag = static_cast<int32_t>(bits_read1(br));
  pps.cabac_init_present_flag = static_cast<int32_t>(bits_read1(br));
  pps.num_ref_idx_l0_default_active = golomb_read_ue_plus(br, 1);
  pps.num_ref_idx_l1_default_active = golomb_read_ue_plus(br, 1);
  if (pps.num_ref_idx_l0_default_active <= 0 || pps.num_ref_idx_l0_default_active > 15 ||
      pps.num_ref_idx_l1_default_active <= 0 || pps.num_ref_idx_l1_default_active > 15)
    return fail(log_ctx, "num_ref_idx_default_active out of range");
  pps.init_qp_minus26 = golomb_read_se(br);
  pps.constrained_intra_pred_flag = static_cast<int32_t>(bits_read1(br));
  pps.transform_skip_enabled_flag = static_cast<int32_t>(bits_read1(br));
  pps.cu_qp_delta_enabled_flag = static_cast<int32_t>(bits_read1(br));
  if (pps.cu_qp_delta_enabled_flag) pps.diff_cu_qp_delta_depth = golomb_read_ue(br);
  pps.cb_qp_offset = golomb_read_se(br);
  pps.cr_qp_offset = golomb_read_se(br);
  pps.slice_chroma_qp_offsets_present_flag = static_cast<int32_t>(bits_read1(br));
  pps.weighted_pred_flag = static_cast<int32_t>(bits_read1(br));
  pps.weighted_bipred_flag = static_cast<int32_t>(bits_read1(br));
  pps.transquant_bypass_enabled_flag = static_cast<int32_t>(bits_read1(br));
  pps.tiles_enabled_flag = static_cast<int32_t>(bits_read1(br));
  pps.entropy_coding_sync_enabled_flag = static_cast<int32_t>(bits_read1(br));
  // Without tiles the picture counts as one tile, so both numbers are at least 1 in a stored PPS.
  pps.num_tile_columns = pps.num_tile_rows = 1;
  if (pps.tiles_enabled_flag) {
    pps.num_tile_columns = golomb_read_ue_plus(br, 1);
    pps.num_tile_rows = golomb_read_ue_plus(br, 1);
    // A tile is at least one CTB wide and high. The limit also bounds the two loops that follow.
    if (pps.num_tile_columns <= 0 || pps.num_tile_columns > sps->ctb_width || pps.num_tile_rows <= 0 ||
        pps.num_tile_rows > sps->ctb_height)
      return fail(log_ctx, "Invalid tile layout");
    if (!bits_read1(br)) {  // uniform_spacing_flag
      // The last column and the last row are not coded, as they take what remains; 3 columns have
      // 2 coded widths.
      for (int i = 0; i < pps.num_tile_columns - 1; i++) (void)golomb_read_ue(br);
      for (int i = 0; i < pps.num_tile_rows - 1; i++) (void)golomb_read_ue(br);
    }
    bits_skip(br, 1);  // loop_filter_across_tiles_enabled_flag
  }
  pps.loop_filter_across_slices_enabled_flag = static_cast<int32_t>(bits_read1(br));
  pps.deblocking_filter_control_present_flag = static_cast<int32_t>(bits_read1(br));
  if (pps.deblocking_filter_control_present_flag) {
    bits_skip(br, 1);  // override enabled
    // The two deblocking offsets are present only when the filter is not disabled.
    if (!bits_read1(br)) {  // pps_deblocking_filter_disabled_flag
      (void)golomb_read_se(br);
      (void)golomb_read_se(br);
    }
  }
  if (bits_read1(br)) skip_scaling_list_data(br);
  pps.lists_modification_present_flag = static_cast<int32_t>(bits_read1(br));
  pps.log2_parallel_merge_level = golomb_read_ue_plus(br, 2);
  pps.slice_header_extension_present_flag = static_cast<int32_t>(bits_read1(br));
  if (bits_left(br) < 0) return fail(log_ctx, "Overread PPS");
  return store(&ps->pps_list[pps_id], pps);
}

// The loops bind references so that mem_free_and_null gets the address of the store's own pointer,
// not of a loop copy. last_sps_id keeps its value.
void hevc_ps_uninit(HEVCParamSets *ps) noexcept {
  for (HEVCVPS *&vps : ps->vps_list) mem_free_and_null(&vps);
  for (HEVCSPS *&sps : ps->sps_list) mem_free_and_null(&sps);
  for (HEVCPPS *&pps : ps->pps_list) mem_free_and_null(&pps);
}

// Walks a 23-byte header followed by arrays of length-prefixed units. Sets decoded before an error
// stay in ps, while *nal_length_size is written only on success.
int hevc_decode_hvcc(const uint8_t *data, int size, void *log_ctx, HEVCParamSets *ps, int *nal_length_size,
                     HEVCUnitCallback sei, void *opaque) noexcept {
  if (size < 23) return AVERR_INVALIDDATA;
  // The low two bits hold the length size minus one, so 3 means 4-byte lengths.
  int length_size = (data[21] & 3) + 1;
  int arrays = data[22];
  int pos = 23;
  NalPacket units{};
  int ret = 0;
  for (int i = 0; i < arrays && ret >= 0; i++) {
    // Each array starts with a type byte and a 16-bit big-endian unit count.
    if (size - pos < 3) {
      ret = AVERR_INVALIDDATA;
      break;
    }
    int type = data[pos] & 0x3F;
    int count = (data[pos + 1] << 8) | data[pos + 2];
    pos += 3;
    for (int j = 0; j < count; j++) {
      // -1 marks a record with no room left for the length field, so that one test below covers
      // both kinds of truncation.
      int unit_size = size - pos >= 2 ? (data[pos] << 8) | data[pos + 1] : -1;
      if (unit_size < 0 || unit_size > size - pos - 2) {
        log_message(log_ctx, LOG_ERROR, "Invalid NAL unit size in extradata.\n");
        ret = AVERR_INVALIDDATA;
        break;
      }
      if (type == HEVC_NAL_VPS || type == HEVC_NAL_SPS || type == HEVC_NAL_PPS || type == HEVC_NAL_SEI_PREFIX ||
          type == HEVC_NAL_SEI_SUFFIX) {
        // A 2-byte length and its unit are one length-prefixed packet; the
        // record is padded like all extradata.
        int split = nal_split_packet(&units, data + pos, 2 + unit_size, log_ctx, 1, 2, CODEC_ID_HEVC, 1, 0);
        // Starting from the split result sends a failed split down the same error path as a failed
        // decode.
        int decoded = split;
        for (int k = 0; split >= 0 && k < units.nb_nals; k++) {
          NalUnit *nal = &units.nals[k];
          // The type in the unit's own header picks the decoder, not the type of the array that
          // holds it. The SEI callback returns nothing and so cannot fail the record.
          if (nal->type == HEVC_NAL_VPS) decoded = hevc_decode_vps(&nal->bits, log_ctx, ps);
          else if (nal->type == HEVC_NAL_SPS) decoded = hevc_decode_sps(&nal->bits, log_ctx, ps);
          else if (nal->type == HEVC_NAL_PPS) decoded = hevc_decode_pps(&nal->bits, log_ctx, ps);
          else if (sei) sei(opaque, nal->type, &nal->bits);
        }
        if (decoded < 0) {
          log_message(log_ctx, LOG_ERROR, "Decoding nal unit %d %d from hvcC failed\n", type, i);
          ret = decoded;
          // Leaves only the unit loop; the negative ret then stops the array loop.
          break;
        }
      } else {
        log_message(log_ctx, LOG_VERBOSE, "Ignoring NAL type %d in extradata\n", type);
      }
      // Ignored units are stepped over as well, which keeps pos on the next length field.
      pos += 2 + unit_size;
    }
  }
  // units is reused for all splits and released once here, which the error paths reach too because
  // they break instead of returning.
  nal_packet_free(&units);
  if (ret < 0) return ret;
  *nal_length_size = length_size;
  return 0;
}

// Chooses the high part that puts the new count nearest the previous one. With 8-bit lsbs, a
// previous count of 250 and a new lsb of 2 differ by 248, at least 128, so the high part rises by
// 256 and the result is 258. From 258 and lsb 250 it falls back to 250.
int32_t hevc_compute_poc(const HEVCSPS *sps, int32_t poc_tid0, int32_t poc_lsb, int nal_unit_type) noexcept {
  const int32_t max_lsb = 1 << sps->log2_max_poc_lsb;
  // The mask also suits negative counts: -6 & 255 is 250, which leaves a high part of -256.
  int32_t prev_lsb = poc_tid0 & (max_lsb - 1);
  int64_t prev_msb = int64_t{poc_tid0} - prev_lsb;
  int64_t msb;
  // A distance of exactly half the range counts as a wrap only when the lsb drops, so the two
  // tests differ in >= and >.
  if (poc_lsb < prev_lsb && prev_lsb - poc_lsb >= max_lsb / 2)
    msb = prev_msb + max_lsb;
  else if (poc_lsb > prev_lsb && poc_lsb - prev_lsb > max_lsb / 2)
    msb = prev_msb - max_lsb;
  else
    msb = prev_msb;
  // A broken link starts counting again.
  if (nal_unit_type == HEVC_NAL_BLA_W_LP || nal_unit_type == HEVC_NAL_BLA_W_RADL || nal_unit_type == HEVC_NAL_BLA_N_LP)
    msb = 0;
  int64_t poc = msb + poc_lsb;
  // The sum is formed in 64 bits and clamped, so extreme previous counts saturate instead of
  // overflowing.
  if (poc > INT32_MAX) poc = INT32_MAX;
  if (poc < INT32_MIN) poc = INT32_MIN;
  return static_cast<int32_t>(poc);
}
