// H.264 parameter-set decoding and the avcC record.
#include "codec/h264/h264_ps.h"

#include <cstring>

#include "codec/golomb.h"
#include "codec/h2645_syntax.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// Turns the payload of sequence and picture parameter set units into H264SPS and H264PPS structs
// and keeps them by id in H264ParamSets. Each decode function fills a zeroed local struct field by
// field, in bitstream order, and allocates and swaps in a stored copy only after the last check. A
// PPS needs its SPS to be in the store already, both to be accepted and to know how many scaling
// lists to skip. The reader may run past the end, so overreads are found afterwards by testing
// bits_left for a negative value. Two small functions map a stored SPS to a profile and a pixel
// format.
constexpr int MAX_MB_DIMENSION = 4096;  // 65536 luma samples

// Profiles whose SPS carries chroma format, bit depths and scaling matrices.
bool is_high_profile(int profile_idc) noexcept {
  switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
      return true;
    default:
      return false;
  }
}

// Only the bits matter to the parser; the values are not kept.
void skip_scaling_list(BitReader *br, int size) noexcept {
  // Both values start at 8, the predictor the syntax defines for the first coefficient.
  int last = 8;
  int next = 8;
  for (int j = 0; j < size && bits_left(br) >= 0; j++) {
    // Once next becomes 0 the rest of the list repeats the last value and has no more codes, so
    // nothing further may be read. With a first delta of -8, (8 - 8 + 256) & 0xFF is 0 and the
    // list ends after one code.
    if (next) {
      int32_t delta = golomb_read_se(br);
      next = (last + delta + 256) & 0xFF;
    }
    if (next) last = next;
  }
}

// Each list has its own presence flag, and an absent list takes up no further bits. The first six
// lists are 4x4 with 16 coefficients, the later ones 8x8 with 64.
void skip_scaling_matrices(BitReader *br, int count) noexcept {
  for (int i = 0; i < count; i++)
    if (bits_read1(br)) skip_scaling_list(br, i < 6 ? 16 : 64);
}

// Keeps just the field lengths, which h264_sei_process_pic_timing needs to split the picture
// timing message. The bit rates and buffer sizes are read only to move past them.
bool decode_hrd(BitReader *br, H264HRD *hrd) noexcept {
  int32_t cpb_count = golomb_read_ue_plus(br, 1);
  // The count drives the loop below, so it is bounded before use; 32 is the largest count the
  // syntax allows.
  if (cpb_count <= 0 || cpb_count > 32) return false;
  bits_skip(br, 8);  // bit_rate_scale, cpb_size_scale
  for (int i = 0; i < cpb_count; i++) {
    (void)golomb_read_ue_long(br);  // bit_rate_value_minus1
    (void)golomb_read_ue_long(br);  // cpb_size_value_minus1
    bits_skip(br, 1);               // cbr_flag
  }
  hrd->cpb_cnt = cpb_count;
  // Coded as length minus one in five bits, so the result is 1 to 32. time_offset_length below is
  // coded directly and may be 0.
  hrd->initial_cpb_removal_delay_length = static_cast<int32_t>(bits_read(br, 5)) + 1;
  hrd->cpb_removal_delay_length = static_cast<int32_t>(bits_read(br, 5)) + 1;
  hrd->dpb_output_delay_length = static_cast<int32_t>(bits_read(br, 5)) + 1;
  hrd->time_offset_length = static_cast<int32_t>(bits_read(br, 5));
  return bits_left(br) >= 0;
}

// Writes straight into sps while reading, so a false return can leave it half filled;
// h264_decode_sps keeps a copy to put back.
bool decode_vui(BitReader *br, void *log_ctx, H264SPS *sps) noexcept {
  if (bits_read1(br)) {
    int idc = static_cast<int>(bits_read(br, 8));
    // Only this value is followed by an explicit width and height of 16 bits each; 0 to 16 index
    // the fixed table, and the values in between are rejected.
    if (idc == H2645_EXTENDED_SAR) {
      sps->sar.numerator = static_cast<int32_t>(bits_read(br, 16));
      sps->sar.denominator = static_cast<int32_t>(bits_read(br, 16));
    } else if (idc < 17) {
      sps->sar = h2645_sample_aspect_ratio(idc);
    } else {
      log_message(log_ctx, LOG_ERROR, "illegal aspect ratio\n");
      return false;
    }
  }
  if (bits_read1(br)) bits_skip(br, 1);  // overscan_appropriate_flag
  if (bits_read1(br)) {                  // video_signal_type_present_flag
    bits_skip(br, 3);                    // video_format
    sps->video_full_range_flag = static_cast<int32_t>(bits_read1(br));
    if (bits_read1(br)) {
      sps->colour_primaries = static_cast<int32_t>(bits_read(br, 8));
      sps->transfer_characteristics = static_cast<int32_t>(bits_read(br, 8));
      sps->matrix_coefficients = static_cast<int32_t>(bits_read(br, 8));
    }
  }
  if (bits_read1(br)) {  // chroma_loc_info_present_flag
    int32_t top = golomb_read_ue(br);
    (void)golomb_read_ue(br);
    // Stored plus one so that 0 can mean absent. An out-of-range type leaves the field at 0
    // instead of failing the VUI.
    if (top >= 0 && top < 6) sps->chroma_location = top + 1;
  }
  sps->timing_info_present_flag = static_cast<int32_t>(bits_read1(br));
  if (sps->timing_info_present_flag) {
    sps->num_units_in_tick = bits_read_long(br, 32);
    sps->time_scale = bits_read_long(br, 32);
    // A zero tick or scale gives no usable rate, so the timing is marked absent. The fixed rate
    // flag is still read below because its bit is in the stream either way.
    if (!sps->num_units_in_tick || !sps->time_scale) sps->timing_info_present_flag = 0;
    sps->fixed_frame_rate_flag = static_cast<int32_t>(bits_read1(br));
  }
  sps->nal_hrd_parameters_present_flag = static_cast<int32_t>(bits_read1(br));
  if (sps->nal_hrd_parameters_present_flag && !decode_hrd(br, &sps->hrd)) return false;
  sps->vcl_hrd_parameters_present_flag = static_cast<int32_t>(bits_read1(br));
  // Uses the same hrd struct as the NAL parameters, so when both are present the VCL lengths
  // overwrite the NAL ones.
  if (sps->vcl_hrd_parameters_present_flag && !decode_hrd(br, &sps->hrd)) return false;
  // This flag is coded once, after both HRD blocks, if at least one of them is present.
  if (sps->nal_hrd_parameters_present_flag || sps->vcl_hrd_parameters_present_flag)
    bits_skip(br, 1);  // low_delay_hrd_flag
  sps->pic_struct_present_flag = static_cast<int32_t>(bits_read1(br));
  if (bits_left(br) < 0) return false;
  sps->bitstream_restriction_flag = static_cast<int32_t>(bits_read1(br));
  if (sps->bitstream_restriction_flag) {
    bits_skip(br, 1);  // motion_vectors_over_pic_boundaries_flag
    // Skips the four size and vector length limits that come before the reorder count.
    for (int i = 0; i < 4; i++) (void)golomb_read_ue(br);
    int32_t reorder = golomb_read_ue(br);
    (void)golomb_read_ue(br);  // max_dec_frame_buffering
    if (bits_left(br) < 0) {
      // Some encoders cut the restriction fields short; they are optional.
      sps->bitstream_restriction_flag = 0;
      return true;
    }
    // An illegal count does not reject the VUI. A negative value also becomes 16, the largest
    // count accepted.
    if (reorder < 0 || reorder > 16) {
      log_message(log_ctx, LOG_ERROR, "Clipping illegal num_reorder_frames %d\n", reorder);
      reorder = 16;
    }
    // Without the restriction block this field stays 0, so bitstream_restriction_flag must be
    // checked to tell a coded 0 from an absent value.
    sps->num_reorder_frames = reorder;
  }
  return true;
}

// Logs and hands back the error code, so a failed check can end the decoder in one return
// statement.
int fail(void *log_ctx, const char *what) noexcept {
  log_message(log_ctx, LOG_ERROR, "%s\n", what);
  return AVERR_INVALIDDATA;
}

}  // namespace

// Reads the fields strictly in stream order, since the presence and length of later ones depend on
// earlier ones. The reader must be at profile_idc.
int h264_decode_sps(BitReader *br, void *log_ctx, H264ParamSets *ps) noexcept {
  H264SPS tmp{};
  H264SPS *sps = &tmp;
  sps->profile_idc = static_cast<int32_t>(bits_read(br, 8));
  sps->constraint_set_flags = static_cast<int32_t>(bits_read(br, 8));
  sps->level_idc = static_cast<int32_t>(bits_read(br, 8));
  int32_t sps_id = golomb_read_ue(br);
  // The id indexes sps_list when the set is stored, so it has to be checked before anything else
  // relies on it.
  if (sps_id < 0 || sps_id >= H264_MAX_SPS_COUNT) {
    log_message(log_ctx, LOG_ERROR, "sps_id %d out of range\n", sps_id);
    return AVERR_INVALIDDATA;
  }
  sps->sps_id = sps_id;
  // Other profiles do not code these fields and imply 4:2:0 with 8 bits, so the defaults are set
  // before the profile test.
  sps->chroma_format_idc = 1;
  sps->bit_depth_luma = sps->bit_depth_chroma = 8;
  if (is_high_profile(sps->profile_idc)) {
    sps->chroma_format_idc = golomb_read_ue(br);
    if (sps->chroma_format_idc < 0 || sps->chroma_format_idc > 3)
      return fail(log_ctx, "chroma_format_idc out of range");
    if (sps->chroma_format_idc == 3) bits_skip(br, 1);  // separate_colour_plane_flag
    sps->bit_depth_luma = golomb_read_ue_plus(br, 8);
    sps->bit_depth_chroma = golomb_read_ue_plus(br, 8);
    if (sps->bit_depth_luma < 8 || sps->bit_depth_luma > 14 || sps->bit_depth_chroma < 8 ||
        sps->bit_depth_chroma > 14)
      return fail(log_ctx, "illegal bit depth value");
    bits_skip(br, 1);  // qpprime_y_zero_transform_bypass_flag
    // Six 4x4 lists are followed by two 8x8 lists, or by six when 4:4:4 codes each chroma plane
    // like luma.
    if (bits_read1(br)) skip_scaling_matrices(br, sps->chroma_format_idc != 3 ? 8 : 12);
  }
  sps->log2_max_frame_num = golomb_read_ue_plus(br, 4);
  if (sps->log2_max_frame_num < 4 || sps->log2_max_frame_num > 16)
    return fail(log_ctx, "log2_max_frame_num out of range");
  sps->poc_type = golomb_read_ue(br);
  if (sps->poc_type == 0) {
    sps->log2_max_poc_lsb = golomb_read_ue_plus(br, 4);
    if (sps->log2_max_poc_lsb < 4 || sps->log2_max_poc_lsb > 16)
      return fail(log_ctx, "log2_max_poc_lsb out of range");
  } else if (sps->poc_type == 1) {
    sps->delta_pic_order_always_zero_flag = static_cast<int32_t>(bits_read1(br));
    sps->offset_for_non_ref_pic = golomb_read_se_long(br);
    sps->offset_for_top_to_bottom_field = golomb_read_se_long(br);
    sps->poc_cycle_length = golomb_read_ue(br);
    // The limit of 255 keeps the loop below inside the 256 entries of offset_for_ref_frame.
    if (sps->poc_cycle_length < 0 || sps->poc_cycle_length > 255)
      return fail(log_ctx, "poc_cycle_length overflow");
    for (int i = 0; i < sps->poc_cycle_length; i++) sps->offset_for_ref_frame[i] = golomb_read_se_long(br);
  } else if (sps->poc_type != 2) {
    return fail(log_ctx, "illegal POC type");
  }
  sps->ref_frame_count = golomb_read_ue(br);
  if (sps->ref_frame_count < 0 || sps->ref_frame_count > 16) return fail(log_ctx, "too many reference frames");
  sps->gaps_in_frame_num_allowed_flag = static_cast<int32_t>(bits_read1(br));
  sps->mb_width = golomb_read_ue_plus(br, 1);
  int32_t map_units = golomb_read_ue_plus(br, 1);
  sps->frame_mbs_only_flag = static_cast<int32_t>(bits_read1(br));
  // Both sizes are bounded before they are multiplied, which keeps mb_height and the crop
  // arithmetic well within range.
  if (sps->mb_width <= 0 || sps->mb_width > MAX_MB_DIMENSION || map_units <= 0 || map_units > MAX_MB_DIMENSION)
    return fail(log_ctx, "mb_width/height overflow");
  // When field coding is allowed a map unit covers two macroblock rows of the frame: 34 units give
  // 34 * 2 = 68 rows, or 1088 luma lines.
  sps->mb_height = map_units * (2 - sps->frame_mbs_only_flag);
  // The flag is coded only if field coding is allowed; otherwise mb_aff keeps its initial 0.
  if (!sps->frame_mbs_only_flag) sps->mb_aff = static_cast<int32_t>(bits_read1(br));
  bits_skip(br, 1);  // direct_8x8_inference_flag
  if (bits_read1(br)) {  // frame_cropping_flag
    // Crop offsets are coded in chroma sample steps, and vertically in steps twice as large when
    // fields are allowed. For 4:2:0 frame-only video, a coded bottom offset of 4 gives 4 * 2 = 8
    // luma lines, which cuts 1088 to 1080.
    int unit_x = sps->chroma_format_idc == 1 || sps->chroma_format_idc == 2 ? 2 : 1;
    int unit_y = (sps->chroma_format_idc == 1 ? 2 : 1) * (2 - sps->frame_mbs_only_flag);
    int64_t crop[4];
    // The offsets are held in 64 bits because a coded value times a unit of up to 4 need not fit
    // in 32.
    for (int64_t &c : crop) c = golomb_read_ue_long(br);
    // Anything beyond the picture is caught by the size check of the users.
    const int64_t limit = int64_t{16} * MAX_MB_DIMENSION;
    // Clamping to 65536 makes the narrowing cast keep the value.
    sps->crop_left = static_cast<int32_t>(crop[0] * unit_x < limit ? crop[0] * unit_x : limit);
    sps->crop_right = static_cast<int32_t>(crop[1] * unit_x < limit ? crop[1] * unit_x : limit);
    sps->crop_top = static_cast<int32_t>(crop[2] * unit_y < limit ? crop[2] * unit_y : limit);
    sps->crop_bottom = static_cast<int32_t>(crop[3] * unit_y < limit ? crop[3] * unit_y : limit);
  }
  // Everything up to here is mandatory, so an overread rejects the set, while trouble in the VUI
  // below only drops the VUI.
  if (bits_left(br) < 0) return fail(log_ctx, "Overread SPS");
  // Set before the copy is taken, so an ignored VUI also leaves the ratio at 0/1, meaning
  // unspecified.
  sps->sar = {0, 1};
  if (bits_read1(br)) {  // vui_parameters_present_flag
    H264SPS without_vui = *sps;
    if (!decode_vui(br, log_ctx, sps) || bits_left(br) < 0) {
      log_message(log_ctx, LOG_WARNING, "Overread VUI, ignoring it\n");
      *sps = without_vui;
    }
  }

  auto *stored = static_cast<H264SPS *>(mem_alloc(sizeof(H264SPS)));
  // The store has not been touched yet, so the previous set with this id survives a failed
  // allocation.
  if (!stored) return AVERR_NOMEM;
  *stored = tmp;
  // The old set is freed here, so a pointer taken from sps_list earlier must not be used after a
  // set with the same id has been decoded.
  mem_free(ps->sps_list[sps_id]);
  ps->sps_list[sps_id] = stored;
  return 0;
}

int h264_decode_pps(BitReader *br, void *log_ctx, H264ParamSets *ps) noexcept {
  H264PPS pps{};
  int32_t pps_id = golomb_read_ue(br);
  if (pps_id < 0 || pps_id >= H264_MAX_PPS_COUNT) {
    log_message(log_ctx, LOG_ERROR, "pps_id %d out of range\n", pps_id);
    return AVERR_INVALIDDATA;
  }
  pps.pps_id = pps_id;
  int32_t sps_id = golomb_read_ue(br);
  // An SPS that has not arrived yet is treated like a bad id, so the order of the units matters.
  if (sps_id < 0 || sps_id >= H264_MAX_SPS_COUNT || !ps->sps_list[sps_id]) {
    log_message(log_ctx, LOG_ERROR, "sps_id %d out of range\n", sps_id);
    return AVERR_INVALIDDATA;
  }
  const H264SPS *sps = ps->sps_list[sps_id];
  pps.sps_id = sps_id;
  pps.cabac = static_cast<int32_t>(bits_read1(br));
  pps.pic_order_present = static_cast<int32_t>(bits_read1(br));
  // Coded minus one, so 1 means no slice groups and no map data follows.
  pps.slice_group_count = golomb_read_ue_plus(br, 1);
  if (pps.slice_group_count <= 0 || pps.slice_group_count > 8) return fail(log_ctx, "slice group count out of range");
  if (pps.slice_group_count > 1) {
    int32_t map_type = golomb_read_ue(br);
    if (map_type == 0) {
      for (int i = 0; i < pps.slice_group_count; i++) (void)golomb_read_ue(br);
    } else if (map_type == 2) {
      // Type 2 codes a top left and bottom right corner for each group but the last, which takes
      // whatever remains.
      for (int i = 0; i < pps.slice_group_count - 1; i++) {
        (void)golomb_read_ue(br);
        (void)golomb_read_ue(br);
      }
    } else if (map_type >= 3 && map_type <= 5) {
      // Types 3 to 5 code a direction flag and a change rate.
      bits_skip(br, 1);
      (void)golomb_read_ue(br);
    } else if (map_type == 6) {
      int32_t units = golomb_read_ue_plus(br, 1);
      // Width of one group id, rounded up: 3 groups give 32 - clz(2) = 2 bits and 8 groups give 3.
      // The count is above 1 here, so clz never sees 0, for which it is undefined.
      int bits = 32 - __builtin_clz(static_cast<unsigned>(pps.slice_group_count - 1));
      // The product is formed in 64 bits and compared with what is left, which also proves that
      // the int product in the skip below cannot overflow.
      if (units <= 0 || int64_t{units} * bits > bits_left(br)) return fail(log_ctx, "slice group map overread");
      bits_skip(br, units * bits);
    } else if (map_type != 1) {
      return fail(log_ctx, "illegal slice group map type");
    }
  }
  pps.ref_count[0] = golomb_read_ue_plus(br, 1);
  pps.ref_count[1] = golomb_read_ue_plus(br, 1);
  if (pps.ref_count[0] <= 0 || pps.ref_count[0] > 32 || pps.ref_count[1] <= 0 || pps.ref_count[1] > 32)
    return fail(log_ctx, "reference overflow (pps)");
  pps.weighted_pred = static_cast<int32_t>(bits_read1(br));
  pps.weighted_bipred_idc = static_cast<int32_t>(bits_read(br, 2));
  (void)golomb_read_se(br);  // pic_init_qp_minus26
  (void)golomb_read_se(br);  // pic_init_qs_minus26
  (void)golomb_read_se(br);  // chroma_qp_index_offset
  pps.deblocking_filter_parameters_present = static_cast<int32_t>(bits_read1(br));
  bits_skip(br, 1);  // constrained_intra_pred_flag
  pps.redundant_pic_cnt_present = static_cast<int32_t>(bits_read1(br));
  // This tail is optional. If the data ends before it, transform_8x8_mode stays 0.
  if (bits_left(br) > 0) {
    pps.transform_8x8_mode = static_cast<int32_t>(bits_read1(br));
    // The 8x8 lists are present only with the 8x8 transform: 6 lists without it, 8 with it, or 12
    // with it in 4:4:4.
    if (bits_read1(br))
      skip_scaling_matrices(br, 6 + (sps->chroma_format_idc == 3 ? 6 : 2) * pps.transform_8x8_mode);
    (void)golomb_read_se(br);  // second_chroma_qp_index_offset
  }
  if (bits_left(br) < 0) return fail(log_ctx, "Overread PPS");

  auto *stored = static_cast<H264PPS *>(mem_alloc(sizeof(H264PPS)));
  if (!stored) return AVERR_NOMEM;
  *stored = pps;
  // As with the SPS, the old entry is released only once its replacement exists.
  mem_free(ps->pps_list[pps_id]);
  ps->pps_list[pps_id] = stored;
  return 0;
}

void h264_ps_uninit(H264ParamSets *ps) noexcept {
  // The loop variable is a reference to the slot, so the stored pointer itself is cleared and not
  // a copy of it.
  for (H264SPS *&sps : ps->sps_list) mem_free_and_null(&sps);
  for (H264PPS *&pps : ps->pps_list) mem_free_and_null(&pps);
}

int h264_sps_profile(const H264SPS *sps) noexcept {
  int profile = sps->profile_idc;
  // The constraint byte is kept as read, with set 0 in the top bit, so 0x40 is
  // constraint_set1_flag and 0x10 is constraint_set3_flag. Profile 66 with 0x40 becomes 66 + 512 =
  // 578.
  if (profile == 66 && (sps->constraint_set_flags & 0x40)) profile |= 1 << 9;  // constrained baseline
  if ((profile == 110 || profile == 122 || profile == 244) && (sps->constraint_set_flags & 0x10))
    profile |= 1 << 11;  // intra
  return profile;
}

AVPixFmt h264_sps_pix_fmt(const H264SPS *sps) noexcept {
  static const AVPixFmt formats[3][3] = {
      {PIXFMT_YUV420P, PIXFMT_YUV422P, PIXFMT_YUV444P},
      {PIXFMT_YUV420P9LE, PIXFMT_YUV422P9LE, PIXFMT_YUV444P9LE},
      {PIXFMT_YUV420P10LE, PIXFMT_YUV422P10LE, PIXFMT_YUV444P10LE},
  };
  int depth = sps->bit_depth_luma - 8;
  int chroma = sps->chroma_format_idc - 1;
  // Monochrome gives chroma -1 and depths above 10 bits fall outside the table, so both return
  // PIXFMT_NONE.
  if (depth < 0 || depth > 2 || chroma < 0 || chroma > 2) return PIXFMT_NONE;
  return formats[depth][chroma];
}
