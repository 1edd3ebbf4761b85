// "aac": splits an ADTS byte stream into frames (each header gives the
// frame's length) and reports rate, channels, bit rate and the 1024
// samples of each raw data block.
#include <cstring>

#include "codec/cfg/adts.h"
#include "codec/codec.h"
#include "codec/parser_internal.h"
#include "util/channel_layout.h"

namespace {

struct AacParser {
  ParseBuffer pb;
  int32_t remaining;  // bytes of the current frame still to come
};

// A header ending at the newest byte of state64: its frame length, or 0.
int header_in_state(uint64_t state64) noexcept {
  uint8_t hdr[ADTS_HEADER_SIZE];
  for (int i = 0; i < ADTS_HEADER_SIZE; i++) hdr[i] = static_cast<uint8_t>(state64 >> (8 * (ADTS_HEADER_SIZE - 1 - i)));
  AdtsHeader h;
  return adts_parse_header(hdr, ADTS_HEADER_SIZE, &h) == 0 ? h.frame_length : 0;
}

// Where the frame that the held bytes begin ends: an offset into buf,
// possibly negative (inside the held bytes), or FRAME_END_UNKNOWN.
int find_frame_end(AacParser *p, const uint8_t *buf, int size) noexcept {
  ParseBuffer *pb = &p->pb;
  for (;;) {
    if (p->remaining) {
      if (p->remaining > size) {
        p->remaining -= size;
        return FRAME_END_UNKNOWN;
      }
      const int end = p->remaining;
      p->remaining = 0;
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
    const int start = i - (ADTS_HEADER_SIZE - 1);  // may lie in the held bytes
    if (pb->index + start <= 0) {
      // The header starts the frame being collected: find its end.
      p->remaining = length + start;  // > 0: a header lies within its own frame
      continue;
    }
    // A new frame starts here; the held bytes before it are the previous one.
    p->remaining = start < 0 ? length + start : length;
    return start;
  }
}

void report(AVParserState *s, AVCodecContext *avctx, const uint8_t *frame, int size) noexcept {
  AdtsHeader h;
  if (adts_parse_header(frame, size, &h) < 0) return;
  s->duration = h.samples;
  s->key_frame = 1;
  if (!avctx) return;
  avctx->sample_rate = h.sample_rate;
  avctx->bit_rate = h.bit_rate;
  avctx->profile = h.object_type - 1;
  if (h.chan_config && avctx->ch_layout.count != h.chan_config) {
    const int channels = h.chan_config == 7 ? 8 : h.chan_config;
    speaker_layout_release(&avctx->ch_layout);
    speaker_layout_default(&avctx->ch_layout, channels);
    avctx->channels = channels;
  }
}

int aac_parse(AVParserState *s, AVCodecContext *avctx, const uint8_t **out, int *out_size, const uint8_t *buf,
              int size) {
  auto *p = static_cast<AacParser *>(s->priv_data);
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

const AVParserDef parser_def_aac = {
    .codec_ids = {CODEC_ID_AAC},
    .priv_data_size = sizeof(AacParser),
    .parse = aac_parse,
    .close = parser_default_close,
};
