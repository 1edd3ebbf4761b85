// "flac": FLAC frames carry no length, so a frame ends where the next
// valid header starts (sync code and CRC-8) whose position also closes
// the frame's CRC-16, or whose number is the one that must follow. Bytes
// before the first header come out on their own, with no duration.
#include <algorithm>
#include <cstring>

#include "codec/codec.h"
#include "codec/flac/flac_syntax.h"
#include "codec/parser_internal.h"
#include "util/channel_layout.h"

namespace {

// A frame that long without an end is cut, which bounds the buffer on
// damaged input (the largest legal frame is far smaller).
constexpr int kMaxFrameBytes = 1 << 23;

struct FlacParser {
  ParseBuffer pb;
  int32_t scan;          // offset in the current frame of the next byte to examine
  uint16_t crc;          // CRC-16 of the current frame's bytes before scan
  int32_t have_header;   // the current frame starts with a valid header (scan > 0)
  FlacFrameHeader head;  // that header
  int32_t fixed_blocksize;
};

// The bytes held and the new input, seen as one run.
struct View {
  const uint8_t *held;
  int held_size;
  const uint8_t *buf;
  int total;
  uint8_t at(int i) const { return i < held_size ? held[i] : buf[i - held_size]; }
  // Up to FLAC_MAX_FRAME_HEADER bytes from i into out; their count.
  int copy(int i, uint8_t *out) const {
    const int n = std::min(FLAC_MAX_FRAME_HEADER, total - i);
    for (int k = 0; k < n; k++) out[k] = at(i + k);
    return n;
  }
};

bool follows(const FlacFrameHeader &cur, const FlacFrameHeader &next) {
  if (cur.variable_blocksize != next.variable_blocksize || cur.channels != next.channels) return false;
  return next.number == cur.number + (cur.variable_blocksize ? cur.blocksize : 1);
}

// Where the frame that the held bytes begin ends: an offset into buf
// (negative inside the held bytes) or FRAME_END_UNKNOWN.
int find_frame_end(FlacParser *p, const uint8_t *buf, int size) {
  const View v{p->pb.buffer, p->pb.index, buf, p->pb.index + size};
  const bool eof = size == 0;
  uint8_t hdr[FLAC_MAX_FRAME_HEADER];
  if (p->scan == 0) {
    if (v.total < FLAC_MAX_FRAME_HEADER && !eof) return FRAME_END_UNKNOWN;
    p->have_header = flac_parse_frame_header(hdr, v.copy(0, hdr), &p->head) == 0;
    p->crc = 0;
  }
  while (p->scan < v.total) {
    const int i = p->scan;
    if (i > 0 && v.at(i) == 0xFF) {
      if (v.total - i < FLAC_MAX_FRAME_HEADER && !eof) return FRAME_END_UNKNOWN;
      FlacFrameHeader next;
      if (flac_parse_frame_header(hdr, v.copy(i, hdr), &next) == 0 &&
          (!p->have_header || p->crc == 0 || follows(p->head, next))) {
        p->scan = 0;
        return i - v.held_size;
      }
    }
    if (i >= kMaxFrameBytes) {
      p->scan = 0;
      return i - v.held_size;
    }
    // Up to the next byte that may start a header, in one CRC update.
    int end = i + 1;
    while (end < v.total && v.at(end) != 0xFF) end++;
    for (int k = i; k < end;) {
      const uint8_t *src = k < v.held_size ? v.held + k : v.buf + (k - v.held_size);
      const int run = k < v.held_size ? std::min(end, v.held_size) - k : end - k;
      p->crc = flac_crc16(p->crc, src, run);
      k += run;
    }
    p->scan = end;
  }
  if (eof) p->scan = 0;  // everything held is the last frame
  return FRAME_END_UNKNOWN;
}

void report(FlacParser *p, AVParserState *s, AVCodecContext *avctx, const uint8_t *frame, int size) {
  FlacFrameHeader h;
  s->duration = 0;
  s->key_frame = 0;
  if (flac_parse_frame_header(frame, size, &h) < 0) return;  // garbage between frames
  s->duration = h.blocksize;
  s->key_frame = 1;
  FlacStreamInfo si{};
  const uint8_t *info = avctx ? flac_streaminfo_of_extradata(avctx->extradata, avctx->extradata_size) : nullptr;
  const bool have_si = info && flac_parse_streaminfo(info, FLAC_STREAMINFO_SIZE, &si) == 0;
  if (!h.variable_blocksize) {
    if (have_si && si.min_blocksize == si.max_blocksize)
      p->fixed_blocksize = si.max_blocksize;
    else
      p->fixed_blocksize = std::max(p->fixed_blocksize, h.blocksize);
  }
  if (s->flags & PARSER_USE_CODEC_TS) s->pts = s->dts = flac_frame_first_sample(&h, p->fixed_blocksize);
  if (!avctx) return;
  if (h.sample_rate)
    avctx->sample_rate = h.sample_rate;
  else if (have_si)
    avctx->sample_rate = si.sample_rate;
  avctx->frame_size = h.blocksize;
  if (avctx->ch_layout.count != h.channels) {
    speaker_layout_release(&avctx->ch_layout);
    if (speaker_layout_from_mask(&avctx->ch_layout, flac_channel_mask(h.channels)) == 0)
      avctx->channels = h.channels;
  }
}

int flac_parse(AVParserState *s, AVCodecContext *avctx, const uint8_t **out, int *out_size, const uint8_t *buf,
               int size) {
  auto *p = static_cast<FlacParser *>(s->priv_data);
  const int in_size = size;
  int next = size;
  if (!(s->flags & PARSER_COMPLETE_FRAMES)) {
    next = find_frame_end(p, buf, size);
    if (const int ret = parser_combine_frame(&p->pb, next, &buf, &size); ret < 0) {
      if (ret != -1) p->scan = 0;  // the held bytes are lost
      *out = nullptr;
      *out_size = 0;
      return in_size;
    }
  }
  if (size > 0) report(p, s, avctx, buf, size);
  *out = buf;
  *out_size = size;
  return next;
}

}  // namespace

const AVParserDef parser_def_flac = {
    .codec_ids = {CODEC_ID_FLAC},
    .priv_data_size = sizeof(FlacParser),
    .parse = flac_parse,
    .close = parser_default_close,
};
