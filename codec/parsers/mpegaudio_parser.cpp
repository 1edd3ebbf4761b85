// "mpegaudio": splits MPEG-1/2/2.5 layer I, II and III streams at their
// frame headers (ISO/IEC 11172-3 2.4.2.3, 13818-3 2.4.2.3) and reports
// rate, channels, bit rate and samples per frame. Free-format frames
// (bit rate index 0) carry no length, so they are not taken as headers;
// MP3 ADU packets are not sized by their header and pass as they come.
#include "codec/codec.h"
#include "codec/parser_internal.h"
#include "codec/parsers/sized_frames.h"
#include "util/channel_layout.h"

namespace {

constexpr int MPA_HEADER_SIZE = 4;

struct MpaHeader {
  int32_t sample_rate;
  int32_t channels;
  int32_t bit_rate;
  int32_t frame_size;  // bytes
  int32_t samples;
};

// kbit/s by [MPEG-1 ? 0 : 1][layer - 1][index]; index 0 (free format) and
// 15 (forbidden) are not listed.
constexpr uint16_t kBitRates[2][3][15] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
};
constexpr int32_t kSampleRates[3] = {44100, 48000, 32000};

// 0 and the fields of the header in the 32 bits h, or -1 for anything
// that is not a sized frame header.
int parse_header(uint32_t h, MpaHeader *out) noexcept {
  if ((h & 0xFFE00000u) != 0xFFE00000u) return -1;
  const uint32_t version = (h >> 19) & 3;  // 0: 2.5, 1: reserved, 2: MPEG-2, 3: MPEG-1
  const uint32_t layer = 4 - ((h >> 17) & 3);
  const uint32_t rate_index = (h >> 12) & 15;
  const uint32_t sr_index = (h >> 10) & 3;
  if (version == 1 || layer == 4 || rate_index == 0 || rate_index == 15 || sr_index == 3) return -1;
  const bool mpeg1 = version == 3;
  const int32_t sample_rate = kSampleRates[sr_index] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
  const int32_t kbps = kBitRates[mpeg1 ? 0 : 1][layer - 1][rate_index];
  const int32_t padding = static_cast<int32_t>((h >> 9) & 1);
  out->sample_rate = sample_rate;
  out->channels = ((h >> 6) & 3) == 3 ? 1 : 2;
  out->bit_rate = kbps * 1000;
  if (layer == 1) {
    out->frame_size = (12000 * kbps / sample_rate + padding) * 4;
    out->samples = 384;
  } else if (layer == 2 || mpeg1) {
    out->frame_size = 144000 * kbps / sample_rate + padding;
    out->samples = 1152;
  } else {
    out->frame_size = 72000 * kbps / sample_rate + padding;
    out->samples = 576;
  }
  return 0;
}

uint32_t be32(const uint8_t *p) noexcept {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The size of the frame that hdr heads, or 0.
int header_frame_size(const uint8_t *hdr) noexcept {
  MpaHeader h;
  return parse_header(be32(hdr), &h) == 0 ? h.frame_size : 0;
}

void report(AVParserState *s, AVCodecContext *avctx, const uint8_t *frame, int size) noexcept {
  MpaHeader h;
  s->duration = 0;  // not a frame: garbage between frames
  if (size < MPA_HEADER_SIZE || parse_header(be32(frame), &h) < 0) return;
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
