// A frame-splitting test parser for CODEC_ID_DAALA, registered through the
// parser registry's seam: a frame starts with the byte 0xF0 followed by its
// picture type ('I', 'P' or 'B'); 'I' frames are key frames.
#include <cstring>

#include "codec/parser.h"
#include "codec/parser_seam.h"
#include "format/support/scripted_demuxer.h"
#include "util/frame.h"

namespace {

struct FramesParser {
  ParseBuffer pb;
};

// Returns the index of the next frame's start byte, or FRAME_END_UNKNOWN. For F0 49 11 F0 50 that
// is 3. The found flag lives in pb, so a frame may span several calls.
int find_frame_end(ParseBuffer *pb, const uint8_t *buf, int size) {
  int i = 0;
  if (!pb->frame_start_found) {
    for (; i < size; i++) {
      if (buf[i] == 0xF0) {
        pb->frame_start_found = 1;
        i++;
        break;
      }
    }
  }
  if (pb->frame_start_found) {
    for (; i < size; i++) {
      if (buf[i] == 0xF0) {
        // Cleared because the next call begins at this same byte and must take it as a start.
        pb->frame_start_found = 0;
        return i;
      }
    }
  }
  return FRAME_END_UNKNOWN;
}

int frames_parse(AVParserState *s, AVCodecContext *, const uint8_t **out, int *out_size, const uint8_t *buf,
                 int buf_size) {
  auto *p = static_cast<FramesParser *>(s->priv_data);
  int next;
  // Complete frames skip both splitting and buffering.
  if (s->flags & PARSER_COMPLETE_FRAMES) {
    next = buf_size;
  } else {
    next = find_frame_end(&p->pb, buf, buf_size);
    if (parser_combine_frame(&p->pb, next, &buf, &buf_size) < 0) {
      *out = nullptr;
      *out_size = 0;
      return buf_size;
    }
  }
  scripted::parser_frames_seen++;
  // Shorter or unmarked data leaves the picture type and key flag as they were.
  if (buf_size >= 2 && buf[0] == 0xF0) {
    const uint8_t t = buf[1];
    s->pict_type = t == 'I' ? PICTURE_TYPE_I : t == 'P' ? PICTURE_TYPE_P : t == 'B' ? PICTURE_TYPE_B : PICTURE_TYPE_NONE;
    s->key_frame = t == 'I' ? 1 : 0;
  }
  *out = buf;
  *out_size = buf_size;
  // A frame can come out while no end was found; next is then negative, and no input is reported
  // as consumed.
  return next < 0 ? 0 : next;
}

const AVParserDef kFramesParser = {
    .codec_ids = {CODEC_ID_DAALA},
    .priv_data_size = static_cast<int32_t>(sizeof(FramesParser)),
    .parse = frames_parse,
    .close = parser_default_close,
};

}  // namespace

namespace scripted {
int parser_frames_seen = 0;

std::vector<uint8_t> frame_bytes(char type, int size) {
  // The filler is never 0xF0, so the parser sees no false frame start. The size must be at least
  // 1, since the start byte is written unconditionally.
  std::vector<uint8_t> v(static_cast<size_t>(size), 0x11);
  v[0] = 0xF0;
  if (size > 1) v[1] = static_cast<uint8_t>(type);
  return v;
}
}  // namespace scripted

const AVParserDef *const *parser_registry_test_parsers() noexcept {
  static const AVParserDef *const kParsers[] = {&kFramesParser, nullptr};
  return kParsers;
}
