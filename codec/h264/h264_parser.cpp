// The "h264" and "h264_mvc" parsers: cut H.264 byte streams (Annex B or
// length-prefixed) into access units and read each picture's type, key
// status, size, format, field structure, order count and timing hints.
#include <climits>
#include <cstring>

#include "codec/cfg/avcc.h"
#include "codec/codec.h"
#include "codec/golomb.h"
#include "codec/h264/h264_poc.h"
#include "codec/h264/h264_ps.h"
#include "codec/h264/h264_sei.h"
#include "codec/nal.h"
#include "codec/parser_internal.h"
#include "util/error.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"

namespace {

// Adds with clamping. A sum can overflow only when both operands have the same sign, so the sign
// of b alone tells which limit was passed.
int64_t sat_add64(int64_t a, int64_t b) noexcept {
  int64_t r;
  return __builtin_add_overflow(a, b, &r) ? (b > 0 ? INT64_MAX : INT64_MIN) : r;
}

// Subtracts with clamping. Here a negative b pushes the result up, so the limits are chosen the
// other way round from sat_add64.
int64_t sat_sub64(int64_t a, int64_t b) noexcept {
  int64_t r;
  return __builtin_sub_overflow(a, b, &r) ? (b < 0 ? INT64_MAX : INT64_MIN) : r;
}

// Bounds the marking loop on damaged data; a list with no terminator after this many operations
// counts as holding no reset.
constexpr int MAX_MMCO_COUNT = 66;
// The scanner decides at the sixth byte at the latest, so parse_history_count never indexes past
// this part of the array.
constexpr int HISTORY_BYTES = 6;

// State that lives across calls: the scanner's position inside a start code or slice header, the
// parameter sets later pictures refer to, and the values of the previous picture that order
// counts, field pairing and timestamps build on.
struct H264ParseContext {
  ParseBuffer pc;  // first, as the framework expects
  H264ParamSets ps;
  H264SEIContext sei;
  H264POCContext poc;
  NalPacket units;  // its RBSP buffer serves the access unit's units
  NalUnit nal;
  // Nonzero for length-prefixed units. Set only from an avcC record in the extradata, together
  // with nal_length_size.
  int32_t is_avc;
  int32_t nal_length_size;
  int32_t got_first;  // extradata parsed
  // This and last_frame_num describe the previous picture, so that set_field_structure can
  // recognise the second field of a frame.
  int32_t last_picture_structure;
  int32_t last_frame_num;
  // Bytes after a slice's NAL header, until first_mb_in_slice is complete;
  // zeros after them keep the bit reader inside.
  uint8_t parse_history[HISTORY_BYTES + PACKET_PADDING];
  int32_t parse_history_count;
  // first_mb_in_slice of the latest slice scanned; a following slice that does not start beyond it
  // opens a new picture.
  uint32_t parse_last_mb;
  int32_t pending_skip;  // extension bytes of an MVC slice still to pass
  // Decode time that the removal delays are counted from, or AV_TS_UNSET until one is known.
  int64_t reference_dts;
  int32_t multiview;
};

H264ParseContext *context_of(AVParserState *s) { return static_cast<H264ParseContext *>(s->priv_data); }

// Unit types that end the current access unit when they follow one of its slices. Before the first
// slice they belong to the unit being collected.
bool begins_access_unit(int type) {
  return type == H264_NAL_SEI || type == H264_NAL_SPS || type == H264_NAL_PPS || type == H264_NAL_AUD ||
         type == H264_NAL_SUBSET_SPS;
}

// The scanner. Returns the frame end relative to buf, FRAME_END_UNKNOWN, or
// (length-prefixed input) the end of the last unit started. The state of
// the start-code search: 7 outside, 2/1/0 after one/two/three zeros, 4 or
// 5 at the header byte after a 3- or 4-byte start code, 8 and above inside
// a slice's first bytes.
int find_frame_end(H264ParseContext *p, const uint8_t *buf, int buf_size, void *log_ctx) noexcept {
  ParseBuffer *pc = &p->pc;
  uint32_t state = pc->state;
  // The highest state in use is 5 + 8 = 13; anything above it restarts the search.
  if (state > 13) state = 7;
  if (p->is_avc && !p->nal_length_size) log_message(log_ctx, LOG_ERROR, "AVC-parser: nal length size invalid\n");

  // For start-code input the limit is the buffer end, so the length branch in the loop is never
  // entered. For length-prefixed input 0 makes the first pass read a length.
  int next_avc = p->is_avc ? 0 : buf_size;
  int i = 0;
  // A frame ends at i less the start code already read into state.
  auto frame_end_found = [&] {
    // Both callers leave i one byte past the NAL header. state & 5 is 4 for states 4 and 12 and 5
    // for 5 and 13, the start code plus header. With a 3-byte start code at 100 the header is at
    // 103, i is 104, and 104 - 4 gives 100. The result is negative when the start code began in an
    // earlier buffer.
    pc->state = 7;
    pc->frame_start_found = 0;
    return p->is_avc ? next_avc : i - static_cast<int>(state & 5);
  };
  // The previous buffer ended within the extension bytes, so the rest of them are passed before
  // scanning goes on.
  if (p->pending_skip) {
    int n = p->pending_skip < buf_size ? p->pending_skip : buf_size;
    p->pending_skip -= n;
    i = n;
  }
  for (; i < buf_size; i++) {
    if (i >= next_avc) {
      int64_t nal_size = 0;
      i = next_avc;
      for (int j = 0; j < p->nal_length_size && i < buf_size; j++) nal_size = (nal_size << 8) | buf[i++];
      // An empty unit or one longer than the data makes the later boundaries unknowable, so the
      // whole buffer is given as the frame.
      if (!nal_size || nal_size > buf_size - i) {
        log_message(log_ctx, LOG_ERROR, "AVC-parser: nal size %lld remaining %d\n", static_cast<long long>(nal_size),
                    buf_size - i);
        return buf_size;
      }
      next_avc = i + static_cast<int>(nal_size);
      // A length field plays the part of a 4-byte start code: the next byte is taken as the NAL
      // header.
      state = 5;
    }

    if (state == 7) {
      auto *z = static_cast<const uint8_t *>(std::memchr(buf + i, 0, static_cast<size_t>(next_avc - i)));
      if (!z) {
        // The loop's own increment then lands on next_avc, where the next length is read or the
        // buffer ends.
        i = next_avc - 1;
        continue;
      }
      i = static_cast<int>(z - buf);
      state = 2;
    } else if (state <= 2) {
      // 00 00 01 goes 7, 2, 1, 4 and 00 00 00 01 goes 7, 2, 1, 0, 5. Further zeros keep the state
      // at 0, so a longer run of them still leads to a start code.
      if (buf[i] == 1)
        state ^= 5;  // 2 -> 7 (a lone zero), 1 -> 4, 0 -> 5
      else if (buf[i])
        state = 7;
      else
        state >>= 1;
    } else if (state <= 5) {
      int type = buf[i] & 0x1F;
      if (begins_access_unit(type)) {
        // Without a slice so far, this unit is a leading part of the current access unit and the
        // scan goes on.
        if (pc->frame_start_found) {
          i++;
          return frame_end_found();
        }
      } else if (type == H264_NAL_SLICE || type == H264_NAL_DPA || type == H264_NAL_IDR_SLICE ||
                 (type == H264_NAL_SLICE_EXT && p->multiview)) {
        if (type == H264_NAL_SLICE_EXT) {
          // Three bytes of NAL header extension come before the slice.
          int skip = buf_size - 1 - i < 3 ? buf_size - 1 - i : 3;
          p->pending_skip = 3 - skip;
          i += skip;
        }
        p->parse_history_count = 0;
        std::memset(p->parse_history, 0, sizeof p->parse_history);
        // Adding 8 marks the slice's first bytes while the low bits still hold the start code
        // length for frame_end_found.
        state += 8;
        continue;
      }
      state = 7;
    } else {
      // The code is decoded afresh after each byte until it fits. A first byte of 0x80 gives 0 at
      // once with 7 bits left; 0x01 has 7 zeros and needs 15 bits, so a second byte is awaited.
      p->parse_history[p->parse_history_count++] = buf[i];
      BitReader gb;
      (void)bits_init(&gb, p->parse_history, 8 * p->parse_history_count);
      uint32_t mb = golomb_read_ue_long(&gb);
      if (bits_left(&gb) > 0 || p->parse_history_count > HISTORY_BYTES - 1) {
        uint32_t last_mb = p->parse_last_mb;
        p->parse_last_mb = mb;
        if (pc->frame_start_found) {
          // Within a picture the first macroblock numbers rise. With slices at 0, 40, 80 and 0,
          // the frame ends before the last one.
          if (mb <= last_mb) {
            // Goes back to the first collected byte, just after the header, as frame_end_found
            // expects.
            i -= p->parse_history_count - 1;
            p->parse_history_count = 0;
            return frame_end_found();
          }
        } else {
          pc->frame_start_found = 1;
        }
        p->parse_history_count = 0;
        state = 7;
      }
    }
  }
  // Saving the state lets a start code or a slice's first bytes be split between two calls.
  pc->state = state;
  return p->is_avc ? next_avc : FRAME_END_UNKNOWN;
}

// Walks the reference-marking syntax of a reference non-IDR slice: 1 when
// it holds a memory-management reset, 0 when not.
int scan_mmco_reset(BitReader *gb, const H264SPS *sps, const H264PPS *pps, int pict_type, int picture_structure,
                    void *log_ctx) noexcept {
  bool is_b = pict_type == PICTURE_TYPE_B;
  bool is_p = pict_type == PICTURE_TYPE_P || pict_type == PICTURE_TYPE_SP;
  if (pps->redundant_pic_cnt_present) (void)golomb_read_ue(gb);
  if (is_b) bits_skip(gb, 1);  // direct_spatial_mv_pred_flag

  // The PPS counts hold unless the slice overrides them. A malformed override comes back as -1 and
  // fails the range check below.
  int ref_count[2] = {pps->ref_count[0], pps->ref_count[1]};
  if (is_b || is_p) {
    if (bits_read1(gb)) {  // num_ref_idx_active_override_flag
      ref_count[0] = golomb_read_ue_plus(gb, 1);
      if (is_b) ref_count[1] = golomb_read_ue_plus(gb, 1);
    }
    // A field picture refers to single fields, two for each frame, hence the doubled limit.
    int max = picture_structure == PICTURE_STRUCTURE_FRAME ? 16 : 32;
    if (ref_count[0] <= 0 || ref_count[0] > max || ref_count[1] <= 0 || ref_count[1] > max) {
      log_message(log_ctx, LOG_ERROR, "reference overflow\n");
      return AVERR_INVALIDDATA;
    }
  }
  int list_count = is_b ? 2 : is_p ? 1 : 0;

  for (int list = 0; list < list_count; list++) {
    if (!bits_read1(gb)) continue;  // ref_pic_list_modification_flag
    for (int i = 0;; i++) {
      int32_t op = golomb_read_ue(gb);
      if (op == 3) break;
      // Operation 3 ends the list and is tested first, so ref_count[list] operations followed by
      // the 3 are accepted. A malformed code reads as -1 and is refused here.
      if (i >= ref_count[list] || op < 0 || op > 5) {
        log_message(log_ctx, LOG_ERROR, "illegal modification_of_pic_nums_idc %d\n", op);
        return AVERR_INVALIDDATA;
      }
      (void)golomb_read_ue_long(gb);
      // A negative count means the reader has run past the data; this also stops the open-ended
      // loop on truncated input.
      if (bits_left(gb) < 0) return AVERR_INVALIDDATA;
    }
  }

  // Only explicit weighting puts a table in the slice; a weighted_bipred_idc of 2 derives the
  // weights and has nothing to read.
  if ((pps->weighted_pred && is_p) || (pps->weighted_bipred_idc == 1 && is_b)) {
    int32_t luma_log2 = golomb_read_ue(gb);
    if (luma_log2 < 0 || luma_log2 > 7) return AVERR_INVALIDDATA;
    bool chroma = sps->chroma_format_idc != 0;
    if (chroma) {
      int32_t chroma_log2 = golomb_read_ue(gb);
      if (chroma_log2 < 0 || chroma_log2 > 7) return AVERR_INVALIDDATA;
    }
    for (int list = 0; list < list_count; list++)
      for (int i = 0; i < ref_count[list]; i++) {
        // A set luma flag brings a weight and an offset; a set chroma flag brings that pair for
        // each of the two chroma planes, four values in all.
        if (bits_read1(gb)) {
          (void)golomb_read_se(gb);
          (void)golomb_read_se(gb);
        }
        if (chroma && bits_read1(gb))
          for (int k = 0; k < 4; k++) (void)golomb_read_se(gb);
        if (bits_left(gb) < 0) return AVERR_INVALIDDATA;
      }
  }

  if (bits_read1(gb)) {  // adaptive_ref_pic_marking_mode_flag
    for (int i = 0; i < MAX_MMCO_COUNT; i++) {
      int32_t op = golomb_read_ue(gb);
      // The list can be left at its terminator or at the first reset, since nothing after it is
      // read by the caller.
      if (op == 0) return 0;
      if (op == 5) return 1;
      if (op < 0 || op > 6 || bits_left(gb) < 0) {
        log_message(log_ctx, LOG_ERROR, "illegal memory management control operation %d\n", op);
        return AVERR_INVALIDDATA;
      }
      // Operations 1, 2, 4 and 6 have one argument. Operation 3 has two, read by this line and by
      // the one that tests for 3 or 6.
      if (op == 1 || op == 3) (void)golomb_read_ue_long(gb);
      if (op == 2) (void)golomb_read_ue_long(gb);
      if (op == 3 || op == 6) (void)golomb_read_ue_long(gb);
      if (op == 4) (void)golomb_read_ue_long(gb);
    }
  }
  return 0;
}

// Gives the display time in field periods less one: a single field 0, a frame 1, three fields 2, a
// doubled frame 3, a tripled one 5. With no pic_struct (-1) the coded structure decides.
int repeat_count(int pic_struct, int picture_structure) noexcept {
  switch (pic_struct) {
    case H264_SEI_PIC_STRUCT_TOP_FIELD:
    case H264_SEI_PIC_STRUCT_BOTTOM_FIELD: return 0;
    case H264_SEI_PIC_STRUCT_FRAME:
    case H264_SEI_PIC_STRUCT_TOP_BOTTOM:
    case H264_SEI_PIC_STRUCT_BOTTOM_TOP: return 1;
    case H264_SEI_PIC_STRUCT_TOP_BOTTOM_TOP:
    case H264_SEI_PIC_STRUCT_BOTTOM_TOP_BOTTOM: return 2;
    case H264_SEI_PIC_STRUCT_FRAME_DOUBLING: return 3;
    case H264_SEI_PIC_STRUCT_FRAME_TRIPLING: return 5;
    default: return picture_structure == PICTURE_STRUCTURE_FRAME ? 1 : 0;
  }
}

void set_field_structure(AVParserState *s, H264ParseContext *p, int picture_structure, int pic_struct,
                         const int32_t field_poc[2], int frame_num) noexcept {
  if (picture_structure == PICTURE_STRUCTURE_FRAME) {
    s->picture_structure = PICTURE_STRUCTURE_FRAME;
    // The SEI's display structure outranks the order counts, which are compared only when it is
    // absent.
    if (pic_struct >= 0) {
      if (pic_struct == H264_SEI_PIC_STRUCT_TOP_BOTTOM || pic_struct == H264_SEI_PIC_STRUCT_TOP_BOTTOM_TOP)
        s->field_order = FIELD_ORDER_TT;
      else if (pic_struct == H264_SEI_PIC_STRUCT_BOTTOM_TOP || pic_struct == H264_SEI_PIC_STRUCT_BOTTOM_TOP_BOTTOM)
        s->field_order = FIELD_ORDER_BB;
      else
        s->field_order = FIELD_ORDER_PROGRESSIVE;
    } else {
      // The field with the lower order count is shown first: counts of 8 and 9 mean top field
      // first.
      s->field_order = field_poc[0] < field_poc[1]   ? FIELD_ORDER_TT
                       : field_poc[0] > field_poc[1] ? FIELD_ORDER_BB
                                                     : FIELD_ORDER_PROGRESSIVE;
    }
  } else {
    s->picture_structure = static_cast<AVPictureStructure>(picture_structure);
    // A second field has the frame_num of the picture before it and the opposite parity. Only then
    // is the order known; a first field on its own stays unknown.
    bool pairs = frame_num == p->last_frame_num && p->last_picture_structure != PICTURE_STRUCTURE_UNKNOWN &&
                 p->last_picture_structure != PICTURE_STRUCTURE_FRAME &&
                 p->last_picture_structure != picture_structure;
    if (pairs)
      s->field_order = picture_structure == PICTURE_STRUCTURE_BOTTOM_FIELD ? FIELD_ORDER_TT : FIELD_ORDER_BB;
    else
      s->field_order = FIELD_ORDER_UNKNOWN;
  }
  // Stored after the comparison above, which needs the previous picture's values.
  p->last_picture_structure = picture_structure;
  p->last_frame_num = frame_num;
}

void set_frame_rate(AVCodecContext *avctx, const H264SPS *sps, const H264SEIContext *sei) noexcept {
  if (!sps->timing_info_present_flag) return;
  int64_t time_scale = sps->time_scale;
  if (sei->x264_build >= 0 && sei->x264_build < 44) time_scale *= 2;  // those builds halved it
  // The SPS clock may tick more than once a frame: a time_scale of 50 with 1 unit in a tick and 2
  // ticks a frame gives 25/1.
  int64_t ticks = avctx->ticks_per_frame > 0 ? avctx->ticks_per_frame : 1;
  (void)fraction_reduce(&avctx->framerate.numerator, &avctx->framerate.denominator, time_scale,
                        int64_t{sps->num_units_in_tick} * ticks, 1 << 30);
}

// Reads one slice header far enough for the picture's properties; 0 when
// done, an error otherwise.
int parse_slice(AVParserState *s, AVCodecContext *avctx, H264ParseContext *p, NalUnit *nal) noexcept {
  static const int slice_types[5] = {PICTURE_TYPE_P, PICTURE_TYPE_B, PICTURE_TYPE_I, PICTURE_TYPE_SP,
                                     PICTURE_TYPE_SI};
  BitReader *gb = &nal->bits;
  bool idr = nal->type == H264_NAL_IDR_SLICE;
  (void)golomb_read_ue_long(gb);  // first_mb_in_slice
  uint32_t slice_type = golomb_read_ue_long(gb);
  // Also catches a malformed code, which reads as UINT32_MAX; the pps_id check below relies on the
  // same.
  if (slice_type > 9) {
    log_message(avctx, LOG_ERROR, "slice type %u too large at %d\n", slice_type, bits_position(gb));
    return AVERR_INVALIDDATA;
  }
  s->pict_type = slice_types[slice_type % 5];
  if (p->sei.recovery_frame_cnt >= 0) s->key_frame = 1;  // a recovery point starts a decodable sequence

  uint32_t pps_id = golomb_read_ue_long(gb);
  if (pps_id >= H264_MAX_PPS_COUNT) {
    log_message(avctx, LOG_ERROR, "pps_id %u out of range\n", pps_id);
    return AVERR_INVALIDDATA;
  }
  const H264PPS *pps = p->ps.pps_list[pps_id];
  if (!pps) {
    log_message(avctx, LOG_ERROR, "non-existing PPS %u referenced\n", pps_id);
    return AVERR_INVALIDDATA;
  }
  const H264SPS *sps = p->ps.sps_list[pps->sps_id];
  if (!sps) {
    log_message(avctx, LOG_ERROR, "non-existing SPS %d referenced\n", pps->sps_id);
    return AVERR_INVALIDDATA;
  }
  // Intra pictures of streams with a single reference are random access
  // points whether or not they are IDR.
  if (sps->ref_frame_count <= 1 && pps->ref_count[0] <= 1 && s->pict_type == PICTURE_TYPE_I) s->key_frame = 1;

  // The width of this field comes from the SPS, so both parameter sets have to be found before
  // reading on.
  int frame_num = static_cast<int>(bits_read(gb, sps->log2_max_frame_num));
  p->poc.frame_num = frame_num;
  s->coded_width = 16 * sps->mb_width;
  s->coded_height = 16 * sps->mb_height;
  // For example 68 macroblock rows give 1088 lines, and a crop_bottom of 8 leaves 1080. Cropping
  // that leaves nothing is ignored in favour of the coded size.
  s->width = s->coded_width - (sps->crop_left + sps->crop_right);
  s->height = s->coded_height - (sps->crop_top + sps->crop_bottom);
  if (s->width <= 0 || s->height <= 0) {
    s->width = s->coded_width;
    s->height = s->coded_height;
  }
  s->format = h264_sps_pix_fmt(sps);
  avctx->profile = h264_sps_profile(sps);
  avctx->level = sps->level_idc;

  int picture_structure = PICTURE_STRUCTURE_FRAME;
  // field_pic_flag is present only if the SPS allows fields. The bit after it picks the parity,
  // added to the top field's constant to reach the bottom field's.
  if (!sps->frame_mbs_only_flag && bits_read1(gb))  // field_pic_flag
    picture_structure = PICTURE_STRUCTURE_TOP_FIELD + static_cast<int>(bits_read1(gb));
  if (idr) (void)golomb_read_ue_long(gb);  // idr_pic_id

  // The context outlives the slice and these are read only under some conditions, so old values
  // must be cleared first.
  p->poc.delta_poc_bottom = 0;
  p->poc.delta_poc[0] = p->poc.delta_poc[1] = 0;
  if (sps->poc_type == 0) {
    p->poc.poc_lsb = static_cast<int32_t>(bits_read(gb, sps->log2_max_poc_lsb));
    if (pps->pic_order_present && picture_structure == PICTURE_STRUCTURE_FRAME)
      p->poc.delta_poc_bottom = golomb_read_se(gb);
  }
  if (sps->poc_type == 1 && !sps->delta_pic_order_always_zero_flag) {
    p->poc.delta_poc[0] = golomb_read_se(gb);
    if (pps->pic_order_present && picture_structure == PICTURE_STRUCTURE_FRAME)
      p->poc.delta_poc[1] = golomb_read_se(gb);
  }
  if (bits_left(gb) < 0) return AVERR_INVALIDDATA;

  // h264_init_poc fills only the fields the picture has; the other keeps INT32_MAX.
  int32_t field_poc[2] = {INT32_MAX, INT32_MAX};
  // Uses the prev_ values of the picture before, so it must run ahead of their update below.
  int ret = h264_init_poc(field_poc, &s->output_picture_number, sps, &p->poc, picture_structure, nal->ref_idc, idr);
  if (ret < 0) return ret;

  int got_reset = 0;
  if (nal->ref_idc && !idr) {
    // The reader now stands just after the order count syntax, where this walk begins. On an error
    // the prev_ values stay as they were.
    got_reset = scan_mmco_reset(gb, sps, pps, s->pict_type, picture_structure, avctx);
    if (got_reset < 0) return got_reset;
  }
  // What the next picture's order count builds on.
  p->poc.prev_frame_num_offset = got_reset ? 0 : p->poc.frame_num_offset;
  // After a reset the next picture is counted as if this one had frame_num 0.
  p->poc.prev_frame_num = got_reset ? 0 : frame_num;
  // Only reference pictures become the base for the next order count's high and low parts.
  if (nal->ref_idc) {
    if (got_reset) {
      p->poc.prev_poc_msb = 0;
      // A reset makes the order counts relative to the picture's lower one: top 8 and bottom 9
      // leave 0, top 9 and bottom 8 leave 1.
      p->poc.prev_poc_lsb = picture_structure == PICTURE_STRUCTURE_FRAME ? field_poc[0] - s->output_picture_number : 0;
    } else {
      p->poc.prev_poc_msb = p->poc.poc_msb;
      p->poc.prev_poc_lsb = p->poc.poc_lsb;
    }
  }

  // Stays -1 unless the SPS announces pic_struct and the SEI message decodes, which sends
  // repeat_count and set_field_structure to their fallbacks.
  int pic_struct = -1;
  if (sps->pic_struct_present_flag && p->sei.pic_timing_present) {
    if (h264_sei_process_pic_timing(&p->sei, sps, avctx) < 0) {
      log_message(avctx, LOG_ERROR, "Error processing the picture timing SEI\n");
      p->sei.pic_timing_present = 0;
    } else {
      pic_struct = p->sei.pic_struct;
    }
  } else if (p->sei.pic_timing_present) {
    // Only the HRD delays; a failure leaves them unknown.
    if (h264_sei_process_pic_timing(&p->sei, sps, avctx) < 0) p->sei.cpb_removal_delay = -1;
  }
  s->repeat_pict = repeat_count(pic_struct, picture_structure);
  set_field_structure(s, p, picture_structure, pic_struct, field_poc, frame_num);
  set_frame_rate(avctx, sps, &p->sei);
  return 0;
}

// Stores what later slices need. Results are dropped so that a broken unit does not stop the
// search for the picture's slice.
void parse_unit(H264ParseContext *p, AVCodecContext *avctx, NalUnit *nal) noexcept {
  switch (nal->type) {
    case H264_NAL_SPS: (void)h264_decode_sps(&nal->bits, avctx, &p->ps); break;
    case H264_NAL_PPS: (void)h264_decode_pps(&nal->bits, avctx, &p->ps); break;
    case H264_NAL_SEI: (void)h264_sei_decode(&p->sei, &nal->bits, avctx); break;
    default: break;
  }
}

// Reads the units of one access unit up to its first slice.
int parse_nal_units(AVParserState *s, AVCodecContext *avctx, const uint8_t *buf, int buf_size) noexcept {
  H264ParseContext *p = context_of(s);
  // Defaults for an access unit in which no slice header can be read.
  s->pict_type = PICTURE_TYPE_I;
  s->key_frame = 0;
  s->picture_structure = PICTURE_STRUCTURE_UNKNOWN;
  // SEI messages describe one access unit, so those of the previous one are dropped; the parameter
  // sets are kept.
  h264_sei_reset(&p->sei);
  if (!buf_size) return 0;
  if (nal_rbsp_prepare(&p->units.rbsp, buf_size, 0) < 0) return AVERR_NOMEM;

  // Data starting with these four bytes may hold no picture without that being reported as an
  // error.
  bool q264 = buf_size >= 4 && !std::memcmp("Q264", buf, 4);
  int pos = 0;
  int next_avc = p->is_avc ? 0 : buf_size;
  for (;;) {
    if (p->is_avc && pos >= next_avc) {
      int left = buf_size - pos;
      // What remains could hold a length field at most, with no payload behind it.
      if (left <= p->nal_length_size) break;
      int64_t nal_size = 0;
      for (int k = 0; k < p->nal_length_size; k++) nal_size = (nal_size << 8) | buf[pos++];
      if (nal_size <= 0 || nal_size > buf_size - pos) {
        log_message(avctx, LOG_ERROR, "Invalid NAL unit size (%d > %d).\n", static_cast<int>(nal_size), buf_size - pos);
        break;
      }
      next_avc = pos + static_cast<int>(nal_size);
    } else {
      // Length-prefixed input gets here too when part of a unit is left over. With no start code
      // in that part, pos moves to next_avc and the next pass reads a length.
      int found = nal_find_start_code(buf, pos, next_avc);
      pos = found < 0 ? next_avc : found + 3;
      if (pos >= buf_size) break;
      if (pos >= next_avc) continue;
    }

    int src_length = next_avc - pos;
    int type = buf[pos] & 0x1F;
    if (type == H264_NAL_SLICE || type == H264_NAL_IDR_SLICE) {
      // Reference-marking commands can only be in reference non-IDR slices;
      // the others need their first bytes only.
      int limit = (type == H264_NAL_IDR_SLICE || !((buf[pos] >> 5) & 3)) ? 60 : 1000;
      if (src_length > limit) src_length = limit;
    }
    NalUnit *nal = &p->nal;
    int consumed = nal_extract_rbsp(buf + pos, src_length, &p->units.rbsp, nal, 1);
    if (consumed < 0) return consumed;
    pos += consumed;
    if (consumed == 0) continue;  // an empty unit before the next start code

    int bits = nal_payload_bits(nal, 1, CODEC_ID_H264);
    if (bits <= 0 || bits_init(&nal->bits, nal->data, bits) < 0) continue;
    // Reading the header here leaves the reader at the first payload bit, where parse_slice and
    // parse_unit begin.
    bits_skip(&nal->bits, 1);  // forbidden_zero_bit
    nal->ref_idc = static_cast<int32_t>(bits_read(&nal->bits, 2));
    nal->type = static_cast<int32_t>(bits_read(&nal->bits, 5));

    // An IDR picture starts counting afresh, so the history is cleared before parse_slice computes
    // the order count.
    if (nal->type == H264_NAL_IDR_SLICE) {
      s->key_frame = 1;
      p->poc.prev_frame_num = 0;
      p->poc.prev_frame_num_offset = 0;
      p->poc.prev_poc_msb = 0;
      p->poc.prev_poc_lsb = 0;
    }
    // The first slice settles the result; the picture's other slices are not read.
    if (nal->type == H264_NAL_SLICE || nal->type == H264_NAL_IDR_SLICE) return parse_slice(s, avctx, p, nal);
    parse_unit(p, avctx, nal);
  }
  if (q264) return 0;
  log_message(avctx, LOG_ERROR, "missing picture in access unit with size %d\n", buf_size);
  return AVERR_INVALIDDATA;
}

// Extradata: an avcC record, or parameter sets with start codes.
void decode_extradata(H264ParseContext *p, AVCodecContext *avctx) noexcept {
  const uint8_t *data = avctx->extradata;
  int size = avctx->extradata_size;
  if (!data || size <= 0) return;
  uint8_t *converted = nullptr;
  // An avcC record is turned into start-code form so that one splitter serves both kinds of
  // extradata.
  if (avcc_is_record(data, size)) {
    int length_size = 0;
    if (avcc_to_annexb(data, size, &converted, &size, &length_size) < 0) return;
    // Set only once the conversion has succeeded. From here on the scanner and parse_nal_units
    // expect length fields in the packets too.
    p->is_avc = 1;
    p->nal_length_size = length_size;
    data = converted;
  }
  NalPacket units{};
  if (nal_split_packet(&units, data, size, avctx, 0, 0, CODEC_ID_H264, 0, 0) >= 0)
    for (int i = 0; i < units.nb_nals; i++) parse_unit(p, avctx, &units.nals[i]);
  nal_packet_free(&units);
  mem_free(converted);
}

// Rebuilds decode timestamps from the HRD delays of the picture timing SEI.
void apply_timing(AVParserState *s, AVCodecContext *avctx, H264ParseContext *p) noexcept {
  // Becomes the length of one clock tick, the inverse of frame rate times ticks: 25 frames a
  // second with 2 ticks gives 1/50.
  AVFraction time_base = {0, 1};
  if (avctx->framerate.numerator > 0 && avctx->framerate.denominator > 0) {
    int64_t ticks = avctx->ticks_per_frame > 0 ? avctx->ticks_per_frame : 1;
    (void)fraction_reduce(&time_base.numerator, &time_base.denominator, avctx->framerate.denominator,
                          int64_t{avctx->framerate.numerator} * ticks, INT32_MAX);
  }
  if (p->sei.cpb_removal_delay >= 0) {
    s->dts_sync_point = p->sei.buffering_period_present;
    s->dts_ref_dts_delta = p->sei.cpb_removal_delay;
    s->pts_dts_delta = p->sei.dpb_output_delay;
  } else {
    // INT32_MIN marks the hints as unknown, and the negative sync point ends the function below.
    s->dts_sync_point = INT32_MIN;
    s->dts_ref_dts_delta = INT32_MIN;
    s->pts_dts_delta = INT32_MIN;
  }
  if (s->flags & PARSER_ONCE) s->flags &= PARSER_COMPLETE_FRAMES;

  if (s->dts_sync_point < 0) return;
  // num / den turns ticks into packet time units. With ticks of 1/50 and a 1/90000 timebase it is
  // 90000 / 50, so a delay of 2 becomes 3600.
  int64_t den = int64_t{time_base.denominator} * avctx->pkt_timebase.numerator;
  int64_t num = int64_t{time_base.numerator} * avctx->pkt_timebase.denominator;
  if (den <= 0) return;
  // A known dts gives the reference by taking off the delay; otherwise the reference plus the
  // delay gives the dts.
  if (s->dts != AV_TS_UNSET) {
    p->reference_dts = sat_sub64(s->dts, scale_value(s->dts_ref_dts_delta, num, den));
  } else if (p->reference_dts != AV_TS_UNSET) {
    s->dts = sat_add64(p->reference_dts, scale_value(s->dts_ref_dts_delta, num, den));
  }
  if (p->reference_dts != AV_TS_UNSET && s->pts == AV_TS_UNSET)
    s->pts = sat_add64(s->dts, scale_value(s->pts_dts_delta, num, den));
  // A buffering period starts a new count for the pictures after it. This comes last because its
  // own delay is still measured from the old reference.
  if (s->dts_sync_point > 0) p->reference_dts = s->dts;
}

// Takes one piece of input: find the frame end, gather bytes until the frame is complete, then
// read its headers and derive its timing. Returns the frame end relative to buf, or the full input
// size with no output while more is needed.
int h264_parse(AVParserState *s, AVCodecContext *avctx, const uint8_t **out, int *out_size, const uint8_t *buf,
               int buf_size) {
  H264ParseContext *p = context_of(s);
  ParseBuffer *pc = &p->pc;
  // Extradata comes first because it decides whether the scanner looks for lengths or start codes.
  if (!p->got_first) {
    p->got_first = 1;
    if (avctx) decode_extradata(p, avctx);
  }

  int next;
  if (s->flags & PARSER_COMPLETE_FRAMES) {
    next = buf_size;
  } else {
    next = find_frame_end(p, buf, buf_size, avctx);
    if (next == FRAME_END_UNKNOWN && !pc->frame_start_found) s->fetch_pending = 1;
    // parser_combine_frame is given the address of buf_size, so the count to report is kept
    // beforehand.
    const int input_size = buf_size;
    if (parser_combine_frame(pc, next, &buf, &buf_size) < 0) {
      *out = nullptr;
      *out_size = 0;
      return input_size;
    }
    // The frame ended inside held bytes: bring the scanner up to date on them.
    if (next < 0 && next != FRAME_END_UNKNOWN) find_frame_end(p, pc->buffer + pc->last_index + next, -next, avctx);
  }

  if (avctx) {
    if (p->multiview) {
      // Views are not told apart here: no picture headers are read.
      s->pict_type = PICTURE_TYPE_I;
      s->key_frame = 0;
    } else {
      (void)parse_nal_units(s, avctx, buf, buf_size);
    }
    // Runs after the headers, which supply the SEI delays and the frame rate it uses.
    apply_timing(s, avctx, p);
  }
  *out = buf;
  *out_size = buf_size;
  return next;
}

int h264_init(AVParserState *s) {
  H264ParseContext *p = context_of(s);
  p->reference_dts = AV_TS_UNSET;
  // No frame_num reaches this value, so the first field seen cannot pair with anything.
  p->last_frame_num = INT32_MAX;
  p->pc.state = 7;
  h264_sei_init(&p->sei);
  return 0;
}

// h264_init does not touch multiview, so setting it first is enough.
int h264_mvc_init(AVParserState *s) {
  context_of(s)->multiview = 1;
  return h264_init(s);
}

// Releases what the context owns before the common close is called. nal stands apart from units,
// so its position array needs its own release.
void h264_close(AVParserState *s) {
  H264ParseContext *p = context_of(s);
  h264_ps_uninit(&p->ps);
  nal_packet_free(&p->units);
  mem_free_and_null(&p->nal.skipped_bytes_pos);
  parser_default_close(s);
}

}  // namespace

const AVParserDef parser_def_h264 = {
    .codec_ids = {CODEC_ID_H264},
    .priv_data_size = sizeof(H264ParseContext),
    .init = h264_init,
    .parse = h264_parse,
    .close = h264_close,
};

// Differs from the plain parser in codec id and init only; the multiview flag steers the shared
// functions.
const AVParserDef parser_def_h264_mvc = {
    .codec_ids = {CODEC_ID_H264_MVC},
    .priv_data_size = sizeof(H264ParseContext),
    .init = h264_mvc_init,
    .parse = h264_parse,
    .close = h264_close,
};
