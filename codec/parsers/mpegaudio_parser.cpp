// "mpegaudio": splits MPEG-1/2/2.5 layer I, II and III streams at their
// frame headers (ISO/IEC 11172-3 2.4.2.3, 13818-3 2.4.2.3) and reports
// rate, channels, bit rate and samples per frame. Free-format frames
// (bit rate index 0) carry no length, so they are not taken as headers;
// MP3 ADU packets are not sized by their header and pass as they come.
#include "codec/cfg/mpegaudio_header.h"
#include "codec/codec.h"
#include "codec/parser_internal.h"
#include "codec/parsers/sized_frames.h"
#include "util/channel_layout.h"

namespace {

uint32_t be32(const uint8_t *p) noexcept {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The size of the frame that hdr heads, or 0.
int header_frame_size(const uint8_t *hdr) noexcept {
  MpaHeader h;
  return mpa_parse_header(be32(hdr), &h) == 0 ? h.frame_size : 0;
}

void report(AVParserState *s, AVCodecContext *avctx, const uint8_t *frame, int size) noexcept {
  MpaHeader h;
  s->duration = 0;  // not a frame: garbage between frames
  if (size < MPA_HEADER_SIZE || mpa_parse_header(be32(frame), &h) < 0) return;
  s->duration = h.samples;
  s->key_frame = 1;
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
    .header_size = MPA_HEADER_SIZE,
    .frame_size = header_frame_size,
    .report = report,
};

int mpegaudio_parse(AVParserState *s, AVCodecContext *avctx, const uint8_t **out, int *out_size, const uint8_t *buf,
              int size) {
  return sized_frames_parse(kSyntax, avctx && avctx->codec_id == CODEC_ID_MP3ADU, s, avctx, out, out_size, buf, size);
}

}  // namespace

const AVParserDef parser_def_mpegaudio = {
    .codec_ids = {CODEC_ID_MP1, CODEC_ID_MP2, CODEC_ID_MP3, CODEC_ID_MP3ADU},
    .priv_data_size = sizeof(SizedFrameParser),
    .parse = mpegaudio_parse,
    .close = parser_default_close,
};
