// "vp8": each input is one frame (RFC 6386 9.1): the frame tag gives the
// frame type and visibility, a key frame's start code the picture size.
#include "codec/codec.h"
#include "codec/parser_internal.h"
#include "util/frame.h"
#include "util/pixfmt.h"

namespace {

int vp8_parse(AVParserState *s, AVCodecContext *, const uint8_t **out, int *out_size, const uint8_t *buf, int size) {
  *out = buf;
  *out_size = size;
  s->picture_structure = PICTURE_STRUCTURE_FRAME;
  if (size < 3) return size;
  const bool key = !(buf[0] & 1);
  s->key_frame = key;
  s->pict_type = key ? PICTURE_TYPE_I : PICTURE_TYPE_P;
  s->format = PIXFMT_YUV420P;
  if (key && size >= 10 && buf[3] == 0x9D && buf[4] == 0x01 && buf[5] == 0x2A) {
    s->width = s->coded_width = (buf[6] | buf[7] << 8) & 0x3FFF;
    s->height = s->coded_height = (buf[8] | buf[9] << 8) & 0x3FFF;
  }
  return size;
}

}  // namespace

const AVParserDef parser_def_vp8 = {
    .codec_ids = {CODEC_ID_VP8},
    .parse = vp8_parse,
};
