// "aac": splits an ADTS byte stream into frames (each header gives the
// frame's length) and reports rate, channels, bit rate and the 1024
// samples of each raw data block.
#include "codec/cfg/adts.h"
#include "codec/codec.h"
#include "codec/parser_internal.h"
#include "codec/parsers/sized_frames.h"
#include "util/channel_layout.h"

namespace {

// The length of the frame that hdr heads, or 0.
int header_frame_size(const uint8_t *hdr) noexcept {
  AdtsHeader h;
  return adts_parse_header(hdr, ADTS_HEADER_SIZE, &h) == 0 ? h.frame_length : 0;
}

void report(AVParserState *s, AVCodecContext *avctx, const uint8_t *frame, int size) noexcept {
  AdtsHeader h;
  s->duration = 0;  // not a frame: garbage between frames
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

constexpr SizedFrameSyntax kSyntax = {
    .header_size = ADTS_HEADER_SIZE,
    .frame_size = header_frame_size,
    .report = report,
};

int aac_parse(AVParserState *s, AVCodecContext *avctx, const uint8_t **out, int *out_size, const uint8_t *buf,
              int size) {
  return sized_frames_parse(kSyntax, false, s, avctx, out, out_size, buf, size);
}

}  // namespace

const AVParserDef parser_def_aac = {
    .codec_ids = {CODEC_ID_AAC},
    .priv_data_size = sizeof(SizedFrameParser),
    .parse = aac_parse,
    .close = parser_default_close,
};
