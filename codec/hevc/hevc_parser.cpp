// The "hevc" parser: cuts HEVC byte streams (Annex B or length-prefixed)
// into access units and reads each picture's type, key status, size,
// format, order count and frame rate.
#include <climits>
#include <cstring>

#include "codec/cfg/hvcc.h"
#include "codec/codec.h"
#include "codec/golomb.h"
#include "codec/hevc/hevc_ps.h"
#include "codec/hevc/hevc_sei.h"
#include "codec/nal.h"
#include "codec/parser_internal.h"
#include "util/colorspace.h"
#include "util/error.h"
#include "util/frame.h"
#include "util/log.h"

namespace {

// Splits an HEVC byte stream into access units and fills the parser state from the first usable
// slice of each. hevc_parse reads the extradata on its first call, finds the unit's end with
// find_frame_end, lets parser_combine_frame join pieces held from earlier calls, and passes the
// result to parse_nal_units. That function stores parameter sets and SEI as they come, and
// parse_slice then looks them up by id. Parameter sets and the order count anchor last across
// calls, while SEI state is reset for each unit.
struct HEVCParseContext {
  ParseBuffer pc;  // first, as the framework expects
  NalPacket pkt;
  HEVCParamSets ps;
  HEVCSEIContext sei;
  int32_t is_avc;
  int32_t nal_length_size;
  int32_t parsed_extradata;
  int32_t poc;
  int32_t poc_tid0;
};

HEVCParseContext *context_of(AVParserState *s) { return static_cast<HEVCParseContext *>(s->priv_data); }

bool is_slice(int type) { return type <= HEVC_NAL_RASL_R || (type >= HEVC_NAL_BLA_W_LP && type <= HEVC_NAL_CRA_NUT); }
// Includes the reserved types 22 and 23, which is_slice leaves out, so these never reach
// parse_slice.
bool is_irap(int type) { return type >= HEVC_NAL_BLA_W_LP && type <= HEVC_NAL_RSV_IRAP_VCL23; }
bool is_idr(int type) { return type == HEVC_NAL_IDR_W_RADL || type == HEVC_NAL_IDR_N_LP; }

// Units that may only come before the first slice of an access unit.
bool begins_access_unit(int type) {
  return (type >= HEVC_NAL_VPS && type <= 37) || type == HEVC_NAL_SEI_PREFIX || (type >= 41 && type <= 44) ||
         (type >= 48 && type <= 55);
}

// The scanner: state64 holds the last eight bytes; a start code three
// bytes before the newest byte puts a NAL header in the two bytes after it
// and the slice's first flag in the newest.
int find_frame_end(ParseBuffer *pc, const uint8_t *buf, int buf_size) noexcept {
  for (int i = 0; i < buf_size; i++) {
    // The state outlives the call, so a start code split between two buffers is still found.
    pc->state64 = (pc->state64 << 8) | buf[i];
    if (((pc->state64 >> 24) & 0xFFFFFF) != 0x000001) continue;
    // The first header byte sits in bits 16 to 23, with the type above its lowest bit. After 00 00
    // 01, a byte of 40 gives type 32, a VPS.
    int type = static_cast<int>((pc->state64 >> 17) & 0x3F);
    if (begins_access_unit(type)) {
      // Before any slice has been seen these units belong to the access unit being gathered, so
      // they end nothing.
      if (pc->frame_start_found) {
        pc->frame_start_found = 0;
        // The start code begins five bytes before the newest byte. The result is negative if it
        // began in the previous buffer: with i at 2 it is -3.
        return i - 5;
      }
    } else if (is_slice(type)) {
      if (buf[i] >> 7) {  // first_slice_segment_in_pic_flag
        // The first such slice opens the picture and the second one belongs to the next picture.
        // Further slices of the same picture have the flag clear and are passed over.
        if (!pc->frame_start_found) {
          pc->frame_start_found = 1;
        } else {
          pc->frame_start_found = 0;
          return i - 5;
        }
      }
    }
  }
  return FRAME_END_UNKNOWN;
}

// Field order from the picture timing message (Table D.2): a pairing with
// the other field tells which came first.
AVFieldOrder field_order_of(int pic_struct) noexcept {
  switch (pic_struct) {
    // Values 3 and 5 show the top field first; 10 is a bottom field paired with the previous top,
    // and 11 a top field paired with the next bottom. The line below mirrors this.
    case 3: case 5: case 10: case 11: return FIELD_ORDER_TT;
    case 4: case 6: case 9: case 12: return FIELD_ORDER_BB;
    default: return FIELD_ORDER_UNKNOWN;
  }
}

AVPictureStructure structure_of(int pic_struct) noexcept {
  switch (pic_struct) {
    // Values 9 to 12 are single fields too, with a note on their partner, so they map to a
    // structure as well as to an order.
    case 1: case 9: case 11: return PICTURE_STRUCTURE_TOP_FIELD;
    case 2: case 10: case 12: return PICTURE_STRUCTURE_BOTTOM_FIELD;
    default: return PICTURE_STRUCTURE_UNKNOWN;
  }
}

void set_stream_properties(AVParserState *s, AVCodecContext *avctx, HEVCParseContext *p, const HEVCSPS *sps) noexcept {
  s->coded_width = sps->width;
  s->coded_height = sps->height;
  s->width = sps->width - sps->output_left - sps->output_right;
  s->height = sps->height - sps->output_top - sps->output_bottom;
  // A cropping window that leaves nothing is ignored and the coded size is shown instead.
  if (s->width <= 0 || s->height <= 0) {
    s->width = sps->width;
    s->height = sps->height;
  }
  s->format = sps->pix_fmt;
  avctx->profile = sps->ptl.profile_idc;
  avctx->level = sps->ptl.level_idc;
  // The stream can choose the chroma position only for 4:2:0, where left is the default; the other
  // formats have a fixed answer.
  if (sps->chroma_format_idc == 1)
    avctx->chroma_sample_location = sps->vui.chroma_loc_info_present_flag
                                        ? static_cast<AVChromaLocation>(sps->vui.chroma_sample_loc_type_top_field + 1)
                                        : CHROMA_LOC_LEFT;
  else if (sps->chroma_format_idc == 2 || sps->chroma_format_idc == 3)
    avctx->chroma_sample_location = CHROMA_LOC_TOPLEFT;
  else
    avctx->chroma_sample_location = CHROMA_LOC_UNSPECIFIED;

  uint32_t num = 0, den = 0;
  const HEVCVPS *vps = p->ps.vps_list[sps->vps_id];
  // Timing in the VPS wins over the VUI. The VPS may be missing, and then the VUI is the only
  // source.
  if (vps && vps->timing_info_present_flag) {
    num = vps->num_units_in_tick;
    den = vps->time_scale;
  } else if (sps->vui.timing_info_present_flag) {
    num = sps->vui.num_units_in_tick;
    den = sps->vui.time_scale;
  }
  // The rate is the time scale over the tick, hence the swapped arguments: 1001 units at a scale
  // of 30000 give 30000/1001. If either is 0 the earlier frame rate stays.
  if (num && den)
    (void)fraction_reduce(&avctx->framerate.numerator, &avctx->framerate.denominator, den, num, 1 << 30);
}

// Reads a slice header as far as the order count. 1 when the picture's
// properties are known, 0 for a slice to pass over, or an error.
int parse_slice(AVParserState *s, AVCodecContext *avctx, HEVCParseContext *p, NalUnit *nal) noexcept {
  BitReader *gb = &nal->bits;
  // Frame doubling shows the picture one extra time and tripling two. This relies on the SEI
  // coming before the slice in the unit.
  if (p->sei.pic_struct == 7) s->repeat_pict = 1;
  else if (p->sei.pic_struct == 8) s->repeat_pict = 2;
  s->picture_structure = structure_of(p->sei.pic_struct);
  s->field_order = field_order_of(p->sei.pic_struct);

  bool first_slice = bits_read1(gb);
  if (is_irap(nal->type)) {
    s->key_frame = 1;
    // This bit is present for types 16 to 23 only; without the skip the PPS id would be read from
    // the wrong position.
    bits_skip(gb, 1);  // no_output_of_prior_pics_flag
  }
  uint32_t pps_id = golomb_read_ue_long(gb);
  // The id is unsigned, so one comparison covers the whole range before it is used as an index.
  if (pps_id >= HEVC_MAX_PPS_COUNT || !p->ps.pps_list[pps_id]) {
    log_message(avctx, LOG_ERROR, "PPS id out of range: %d\n", static_cast<int>(pps_id));
    return AVERR_INVALIDDATA;
  }
  const HEVCPPS *pps = p->ps.pps_list[pps_id];
  // The SPS is looked up at each slice and not when the PPS arrives, so a set replaced in between
  // is picked up.
  const HEVCSPS *sps = p->ps.sps_list[pps->sps_id];
  if (!sps) {
    log_message(avctx, LOG_ERROR, "SPS id out of range: %d\n", pps->sps_id);
    return AVERR_INVALIDDATA;
  }
  // Done before the rest of the header is read, so size and format are set even if the slice is
  // then passed over or rejected.
  set_stream_properties(s, avctx, p, sps);

  if (!first_slice) {
    // The dependent flag is in the stream only if the PPS enables it, and the short circuit keeps
    // it from being read otherwise.
    bool dependent = pps->dependent_slice_segments_enabled_flag && bits_read1(gb);
    uint32_t ctbs = static_cast<uint32_t>(sps->ctb_width) * static_cast<uint32_t>(sps->ctb_height);
    // Enough bits to number every block: 1920x1080 with 64x64 blocks has 30 * 17 = 510, which
    // needs 9 bits. A single block needs none, and the test also keeps 0 away from clz.
    int address_bits = ctbs > 1 ? 32 - __builtin_clz(ctbs - 1) : 0;
    uint32_t address = bits_read_long(gb, address_bits);
    if (address >= ctbs) {
      log_message(avctx, LOG_ERROR, "Invalid slice segment address: %u.\n", address);
      return AVERR_INVALIDDATA;
    }
    // A dependent segment has no slice type or order count of its own, so the caller moves on to
    // the next unit.
    if (dependent) return 0;
  }
  bits_skip(gb, pps->num_extra_slice_header_bits);
  uint32_t slice_type = golomb_read_ue_long(gb);
  if (slice_type > 2) {
    log_message(avctx, LOG_ERROR, "Unknown slice type: %d.\n", static_cast<int>(slice_type));
    return AVERR_INVALIDDATA;
  }
  static const int picture_types[3] = {PICTURE_TYPE_B, PICTURE_TYPE_P, PICTURE_TYPE_I};
  s->pict_type = picture_types[slice_type];
  // These two fields are not used, but they stand between the slice type and the order count.
  if (pps->output_flag_present_flag) bits_skip(gb, 1);
  if (sps->separate_colour_plane_flag) bits_skip(gb, 2);
  if (bits_left(gb) < 0) return AVERR_INVALIDDATA;

  if (!is_idr(nal->type)) {
    // Only the low bits of the count are coded; hevc_compute_poc derives the full value with the
    // help of the last anchor. An IDR picture codes none and restarts at 0.
    int32_t lsb = static_cast<int32_t>(bits_read(gb, sps->log2_max_poc_lsb));
    s->output_picture_number = p->poc = hevc_compute_poc(sps, p->poc_tid0, lsb, nal->type);
  } else {
    s->output_picture_number = p->poc = 0;
  }
  // Sub-layer non-reference and leading pictures do not anchor the count.
  bool anchors = nal->temporal_id == 0 && nal->type != 0 && nal->type != 2 && nal->type != 4 &&
                 (nal->type < 6 || nal->type > 9);
  // Updated only after the count above has been computed from the previous anchor.
  if (anchors) p->poc_tid0 = p->poc;
  return 1;
}

// Stops at the first slice that yields the picture's properties, so units behind it are not read.
// The fields set first are defaults that parse_slice overrides.
int parse_nal_units(AVParserState *s, AVCodecContext *avctx, const uint8_t *buf, int buf_size) noexcept {
  HEVCParseContext *p = context_of(s);
  s->pict_type = PICTURE_TYPE_I;
  s->key_frame = 0;
  s->picture_structure = PICTURE_STRUCTURE_UNKNOWN;
  s->repeat_pict = 0;
  hevc_sei_reset(&p->sei);

  int ret = nal_split_packet(&p->pkt, buf, buf_size, avctx, p->is_avc, p->nal_length_size, CODEC_ID_HEVC, 1, 0);
  if (ret < 0) return ret;
  for (int i = 0; i < p->pkt.nb_nals; i++) {
    NalUnit *nal = &p->pkt.nals[i];
    // Units of higher layers are left out, so only the base layer sets the stream's properties.
    if (nal->nuh_layer_id > 0) continue;
    switch (nal->type) {
      // A broken set does not stop the unit. If a slice needs it and no earlier set has that id,
      // parse_slice reports the error.
      case HEVC_NAL_VPS: (void)hevc_decode_vps(&nal->bits, avctx, &p->ps); break;
      case HEVC_NAL_SPS: (void)hevc_decode_sps(&nal->bits, avctx, &p->ps); break;
      case HEVC_NAL_PPS: (void)hevc_decode_pps(&nal->bits, avctx, &p->ps); break;
      case HEVC_NAL_SEI_PREFIX:
      case HEVC_NAL_SEI_SUFFIX: (void)hevc_sei_decode(&p->sei, &nal->bits, &p->ps, nal->type, avctx); break;
      default:
        if (is_slice(nal->type)) {
          ret = parse_slice(s, avctx, p, nal);
          // 0 means the slice was passed over, so the search goes on; a positive result ends it
          // with success.
          if (ret != 0) return ret < 0 ? ret : 0;
        }
        break;
    }
  }
  log_message(avctx, LOG_ERROR, "missing picture in access unit with size %d\n", buf_size);
  return AVERR_INVALIDDATA;
}

void extradata_sei(void *opaque, int type, BitReader *br) {
  // Gives SEI units found inside an hvcC record the same handling as those in the stream, but
  // without a log context.
  auto *p = static_cast<HEVCParseContext *>(opaque);
  (void)hevc_sei_decode(&p->sei, br, &p->ps, type, nullptr);
}

// Extradata: an hvcC record, or parameter sets with start codes.
void decode_extradata(HEVCParseContext *p, AVCodecContext *avctx) noexcept {
  const uint8_t *data = avctx->extradata;
  int size = avctx->extradata_size;
  if (!data || size <= 3) return;
  if (hvcc_is_record(data, size)) {
    int length_size = 0;
    if (hevc_decode_hvcc(data, size, avctx, &p->ps, &length_size, extradata_sei, p) >= 0) {
      // Switches to length-prefixed units only if the whole record was decoded; otherwise is_avc
      // stays 0 and packets are split at start codes.
      p->is_avc = 1;
      p->nal_length_size = length_size;
    }
    return;
  }
  // A local packet keeps these units apart from p->pkt. It is freed below whether or not the split
  // worked.
  NalPacket units{};
  if (nal_split_packet(&units, data, size, avctx, 0, 0, CODEC_ID_HEVC, 1, 0) >= 0) {
    for (int i = 0; i < units.nb_nals; i++) {
      NalUnit *nal = &units.nals[i];
      if (nal->type == HEVC_NAL_VPS) (void)hevc_decode_vps(&nal->bits, avctx, &p->ps);
      else if (nal->type == HEVC_NAL_SPS) (void)hevc_decode_sps(&nal->bits, avctx, &p->ps);
      else if (nal->type == HEVC_NAL_PPS) (void)hevc_decode_pps(&nal->bits, avctx, &p->ps);
    }
  }
  nal_packet_free(&units);
}

int hevc_parse(AVParserState *s, AVCodecContext *avctx, const uint8_t **out, int *out_size, const uint8_t *buf,
               int buf_size) {
  HEVCParseContext *p = context_of(s);
  if (!p->parsed_extradata) {
    // Set before the attempt, so extradata is read at most once even if it is faulty.
    p->parsed_extradata = 1;
    if (avctx) decode_extradata(p, avctx);
  }

  // The end-of-stream call with nothing held has only padding to show.
  const uint8_t *const input = buf;
  bool padding_only = !buf_size;
  int next;
  if (s->flags & PARSER_COMPLETE_FRAMES) {
    // The caller vouches that each buffer is one whole access unit, so no scan or joining is
    // needed.
    next = buf_size;
  } else {
    next = find_frame_end(&p->pc, buf, buf_size);
    // Saved because parser_combine_frame may change buf_size. When no complete unit is ready the
    // whole input counts as consumed.
    const int input_size = buf_size;
    if (parser_combine_frame(&p->pc, next, &buf, &buf_size) < 0) {
      *out = nullptr;
      *out_size = 0;
      return input_size;
    }
  }
  // If buf now points elsewhere, held data was returned and has to be parsed even though this call
  // brought no input.
  padding_only &= buf == input;
  // A parse error is dropped on purpose here: the unit is still handed out, just with less known
  // about it.
  if (avctx && !padding_only) (void)parse_nal_units(s, avctx, buf, buf_size);
  *out = buf;
  *out_size = buf_size;
  return next;
}

void hevc_close(AVParserState *s) {
  HEVCParseContext *p = context_of(s);
  // The members live inside s->priv_data, so what they own is released before the default close.
  hevc_ps_uninit(&p->ps);
  nal_packet_free(&p->pkt);
  parser_default_close(s);
}

}  // namespace

// There is no open step in this table, and hevc_parse tests parsed_extradata without setting it
// first, so the private data has to start out zeroed.
const AVParserDef parser_def_hevc = {
    .codec_ids = {CODEC_ID_HEVC},
    .priv_data_size = sizeof(HEVCParseContext),
    .parse = hevc_parse,
    .close = hevc_close,
};
