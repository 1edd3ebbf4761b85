// "ac3": splits AC-3 and E-AC-3 streams at their sync frames (each
// header gives the frame's size) and reports rate, channels, bit rate and
// samples. An E-AC-3 dependent substream extends the independent frame
// before it, so it adds no duration of its own.
#include "codec/cfg/ac3_header.h"
#include "codec/codec.h"
#include "codec/parser_internal.h"
#include "codec/parsers/sized_frames.h"
#include "util/channel_layout.h"

namespace {

// The size of the frame that hdr heads, or 0.
int header_frame_size(const uint8_t *hdr) noexcept {
  Ac3Header h;
  return ac3_parse_header(hdr, AC3_HEADER_SIZE, &h) == 0 ? h.frame_size : 0;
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

constexpr SizedFrameSyntax kSyntax = {
    .header_size = AC3_HEADER_SIZE,
    .frame_size = header_frame_size,
    .report = report,
};

int ac3_parse(AVParserState *s, AVCodecContext *avctx, const uint8_t **out, int *out_size, const uint8_t *buf,
              int size) {
  return sized_frames_parse(kSyntax, false, s, avctx, out, out_size, buf, size);
}

}  // namespace

const AVParserDef parser_def_ac3 = {
    .codec_ids = {CODEC_ID_AC3, CODEC_ID_EAC3},
    .priv_data_size = sizeof(SizedFrameParser),
    .parse = ac3_parse,
    .close = parser_default_close,
};
