// "av1": reads each temporal unit's OBUs (its input is one temporal unit,
// as IVF, OBU, Matroska and MP4 carry AV1) for the sequence header's
// picture size and format and the first frame header's frame type.
#include "codec/av1/obu.h"
#include "codec/codec.h"
#include "codec/parser_internal.h"
#include "util/frame.h"

namespace {

enum Av1FrameType { KEY_FRAME = 0, INTER_FRAME = 1, INTRA_ONLY_FRAME = 2, SWITCH_FRAME = 3 };

struct Av1Parser {
  Av1SequenceHeader seq;
  int32_t have_seq;
};

// Frame type and visibility from the start of an uncompressed header;
// false for a frame that only shows an earlier one.
bool read_frame_type(const Av1Parser *p, const uint8_t *payload, int size, int *type, int *shown) noexcept {
  if (p->seq.reduced_still_picture_header) {
    *type = KEY_FRAME;
    *shown = 1;
    return true;
  }
  if (size < 1 || (payload[0] & 0x80)) return false;  // show_existing_frame
  *type = (payload[0] >> 5) & 3;
  *shown = (payload[0] >> 4) & 1;
  return true;
}

int av1_parse(AVParserState *s, AVCodecContext *avctx, const uint8_t **out, int *out_size, const uint8_t *buf,
              int size) {
  auto *p = static_cast<Av1Parser *>(s->priv_data);
  *out = buf;
  *out_size = size;
  s->key_frame = 0;
  s->pict_type = PICTURE_TYPE_NONE;
  s->picture_structure = PICTURE_STRUCTURE_FRAME;
  bool frame_seen = false;
  for (int pos = 0; pos < size;) {
    Av1ObuHeader h;
    if (av1_read_obu_header(buf + pos, size - pos, &h) < 0) break;
    const uint8_t *payload = buf + pos + h.header_size;
    if (h.type == AV1_OBU_SEQUENCE_HEADER) {
      Av1SequenceHeader seq;
      if (av1_parse_sequence_header(payload, h.payload_size, &seq) == 0) {
        p->seq = seq;
        p->have_seq = 1;
      }
    } else if ((h.type == AV1_OBU_FRAME || h.type == AV1_OBU_FRAME_HEADER) && !frame_seen && p->have_seq) {
      int type, shown;
      if (read_frame_type(p, payload, h.payload_size, &type, &shown)) {
        frame_seen = true;
        s->key_frame = type == KEY_FRAME && shown;
        s->pict_type = type == KEY_FRAME || type == INTRA_ONLY_FRAME ? PICTURE_TYPE_I : PICTURE_TYPE_P;
      }
    }
    pos += h.total_size;
  }
  if (p->have_seq) {
    s->width = s->coded_width = p->seq.max_width;
    s->height = s->coded_height = p->seq.max_height;
    s->format = av1_sequence_pix_fmt(&p->seq);
    if (avctx) {
      avctx->profile = p->seq.profile;
      avctx->level = p->seq.level_idx0;
    }
  }
  return size;
}

}  // namespace

const AVParserDef parser_def_av1 = {
    .codec_ids = {CODEC_ID_AV1},
    .priv_data_size = sizeof(Av1Parser),
    .parse = av1_parse,
};
