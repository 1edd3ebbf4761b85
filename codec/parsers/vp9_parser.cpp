// "vp9": each input is a frame or a superframe (VP9 bitstream and decoding process,
// Annex B); the first frame's uncompressed header gives the frame type,
// and a key frame's the picture size and format.
#include <cstring>

#include "codec/bitreader.h"
#include "codec/codec.h"
#include "codec/parser_internal.h"
#include "util/frame.h"
#include "util/packet.h"
#include "util/pixfmt.h"

namespace {

constexpr int kSrgb = 7;

int32_t pix_fmt_of(int bit_depth, int ss_x, int ss_y, bool rgb) noexcept {
  const int d = bit_depth == 8 ? 0 : bit_depth == 10 ? 1 : 2;
  if (rgb) {
    static constexpr AVPixFmt kRgb[] = {PIXFMT_GBRP, PIXFMT_GBRP10LE, PIXFMT_GBRP12LE};
    return kRgb[d];
  }
  static constexpr AVPixFmt k420[] = {PIXFMT_YUV420P, PIXFMT_YUV420P10LE, PIXFMT_YUV420P12LE};
  static constexpr AVPixFmt k422[] = {PIXFMT_YUV422P, PIXFMT_YUV422P10LE, PIXFMT_YUV422P12LE};
  static constexpr AVPixFmt k440[] = {PIXFMT_YUV440P, PIXFMT_YUV440P10LE, PIXFMT_YUV440P12LE};
  static constexpr AVPixFmt k444[] = {PIXFMT_YUV444P, PIXFMT_YUV444P10LE, PIXFMT_YUV444P12LE};
  if (ss_x && ss_y) return k420[d];
  if (ss_x) return k422[d];
  if (ss_y) return k440[d];
  return k444[d];
}

// The uncompressed header (6.2) up to the frame size of a key frame.
void read_header(AVParserState *s, const uint8_t *frame, int size) noexcept {
  uint8_t copy[32 + PACKET_PADDING] = {};
  const int n = size < 32 ? size : 32;
  std::memcpy(copy, frame, static_cast<size_t>(n));
  BitReader br;
  if (bits_init_bytes(&br, copy, n) < 0) return;
  if (bits_read(&br, 2) != 2) return;  // frame_marker
  int profile = static_cast<int>(bits_read1(&br));
  profile |= static_cast<int>(bits_read1(&br)) << 1;
  if (profile == 3) bits_skip(&br, 1);
  if (bits_read1(&br)) {  // show_existing_frame
    s->key_frame = 0;
    s->pict_type = PICTURE_TYPE_P;
    return;
  }
  const bool key = bits_read1(&br) == 0;
  s->key_frame = key;
  s->pict_type = key ? PICTURE_TYPE_I : PICTURE_TYPE_P;
  if (!key) return;
  bits_skip(&br, 2);  // show_frame, error_resilient_mode
  if (bits_read(&br, 24) != 0x498342) return;  // frame_sync_code
  int bit_depth = 8;
  if (profile >= 2) bit_depth = bits_read1(&br) ? 12 : 10;
  const int color_space = static_cast<int>(bits_read(&br, 3));
  int ss_x = 1, ss_y = 1;
  if (color_space != kSrgb) {
    bits_skip(&br, 1);  // color_range
    if (profile == 1 || profile == 3) {
      ss_x = static_cast<int>(bits_read1(&br));
      ss_y = static_cast<int>(bits_read1(&br));
      bits_skip(&br, 1);
    }
  } else {
    ss_x = ss_y = 0;
    if (profile == 1 || profile == 3) bits_skip(&br, 1);
  }
  const int width = static_cast<int>(bits_read(&br, 16)) + 1;
  const int height = static_cast<int>(bits_read(&br, 16)) + 1;
  if (bits_left(&br) < 0) return;
  s->width = s->coded_width = width;
  s->height = s->coded_height = height;
  s->format = pix_fmt_of(bit_depth, ss_x, ss_y, color_space == kSrgb);
}

// Size of the first frame of a superframe (its index is at the end), or
// the whole input.
int first_frame_size(const uint8_t *buf, int size) noexcept {
  const uint8_t marker = buf[size - 1];
  if ((marker & 0xE0) != 0xC0) return size;
  const int frames = (marker & 7) + 1;
  const int bytes = ((marker >> 3) & 3) + 1;
  const int index = 2 + bytes * frames;
  if (size < index || buf[size - index] != marker) return size;
  uint32_t first = 0;
  for (int i = bytes - 1; i >= 0; i--) first = (first << 8) | buf[size - index + 1 + i];
  return first > 0 && first <= static_cast<uint32_t>(size - index) ? static_cast<int>(first) : size;
}

int vp9_parse(AVParserState *s, AVCodecContext *, const uint8_t **out, int *out_size, const uint8_t *buf, int size) {
  *out = buf;
  *out_size = size;
  s->picture_structure = PICTURE_STRUCTURE_FRAME;
  if (size > 0) read_header(s, buf, first_frame_size(buf, size));
  return size;
}

}  // namespace

const AVParserDef parser_def_vp9 = {
    .codec_ids = {CODEC_ID_VP9},
    .parse = vp9_parse,
};
