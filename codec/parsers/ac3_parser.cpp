// "ac3": splits AC-3 and E-AC-3 streams at their sync frames (each
// header gives the frame's size) and reports rate, channels, bit rate and
// samples. An E-AC-3 dependent substream extends the independent frame
// before it, so it adds no duration of its own.
#include "codec/cfg/ac3_header.h"
#include "codec/codec.h"
#include "codec/parser_internal.h"
#include "util/channel_layout.h"

namespace {

struct Ac3Parser {
  ParseBuffer pb;
  int32_t remaining;  // bytes of the current frame still to come
};

// A header ending at the newest byte of state64: its frame size, or 0.
int header_in_state(uint64_t state64) noexcept {
  uint8_t hdr[AC3_HEADER_SIZE];
  for (int i = 0; i < AC3_HEADER_SIZE; i++) hdr[i] = static_cast<uint8_t>(state64 >> (8 * (AC3_HEADER_SIZE - 1 - i)));
  Ac3Header h;
  return ac3_parse_header(hdr, AC3_HEADER_SIZE, &h) == 0 ? h.frame_size : 0;
}

// Where the frame that the held bytes begin ends: an offset into buf,
// possibly negative (inside the held bytes), or FRAME_END_UNKNOWN.
int find_frame_end(Ac3Parser *p, const uint8_t *buf, int size) noexcept {
  ParseBuffer *pb = &p->pb;
  for (;;) {
    if (p->remaining) {
      if (p->remaining > size) {
        p->remaining -= size;
        return FRAME_END_UNKNOWN;
      }
      const int end = p->remaining;
      p->remaining = 0;
      // The scan for the next header starts afresh: bytes the framework
      // shifted in for an overread belong to the frame just counted.
      pb->state64 = 0;
      return end;
    }
    int i = 0;
    int length = 0;
    for (; i < size; i++) {
      pb->state64 = (pb->state64 << 8) | buf[i];
      if ((length = header_in_state(pb->state64)) > 0) break;
    }
    if (!length) return FRAME_END_UNKNOWN;
    pb->state64 = 0;
    const int start = i - (AC3_HEADER_SIZE - 1);  // may lie in the held bytes
    if (pb->index + start <= 0) {
      // The header starts the frame being collected: find its end.
      p->remaining = length + start;  // > 0: every frame holds its header
      continue;
    }
    // A new frame starts here; the held bytes before it are the previous one.
    p->remaining = start < 0 ? length + start : length;
    return start;
  }
}

void report(AVParserState *s, AVCodecContext *avctx, const uint8_t *frame, int size) noexcept {
  Ac3Header h;
  s->duration = 0;  // not a frame: garbage between frames
  if (ac3_parse_header(frame, size, &h) < 0) return;
  s->key_frame = 1;
  if (h.frame_type == AC3_FRAME_DEPENDENT) {
    s->duration = 0;
    return;
  }
  s->duration = h.samples;
  if (!avctx) return;
  avctx->sample_rate = h.sample_rate;
  avctx->bit_rate = h.bit_rate;
  avctx->frame_size = h.samples;
  if (avctx->ch_layout.count != h.channels) {
    speaker_layout_release(&avctx->ch_layout);
    speaker_layout_default(&avctx->ch_layout, h.channels);
    avctx->channels = h.channels;
  }
}

int ac3_parse(AVParserState *s, AVCodecContext *avctx, const uint8_t **out, int *out_size, const uint8_t *buf,
              int size) {
  auto *p = static_cast<Ac3Parser *>(s->priv_data);
  const int in_size = size;
  int next;
  if (s->flags & PARSER_COMPLETE_FRAMES) {
    next = size;
  } else {
    next = find_frame_end(p, buf, size);
    const int ret = parser_combine_frame(&p->pb, next, &buf, &size);
    if (ret < 0) {
      // Held bytes lost to an allocation failure take the frame in progress with them.
      if (ret != -1) p->remaining = 0;
      *out = nullptr;
      *out_size = 0;
      return in_size;
    }
  }
  report(s, avctx, buf, size);
  *out = buf;
  *out_size = size;
  return next;
}

}  // namespace

const AVParserDef parser_def_ac3 = {
    .codec_ids = {CODEC_ID_AC3, CODEC_ID_EAC3},
    .priv_data_size = sizeof(Ac3Parser),
    .parse = ac3_parse,
    .close = parser_default_close,
};
