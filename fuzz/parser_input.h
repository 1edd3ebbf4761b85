// Runs a stream parser over fuzz input. Layout: one flag byte (bit 0: every
// input is a whole frame, bit 1: the next 16-bit big-endian length and
// that many bytes are the codec context's extradata), one byte giving the
// chunk size - 1, then the stream, fed in chunks and drained at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/codec.h"
#include "codec/parser.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"

inline int fuzz_parser(AVCodecID id, const uint8_t *data, size_t size) {
  static bool quiet = (log_set_level(LOG_QUIET), true);
  (void)quiet;
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const size_t chunk = static_cast<size_t>(data[1]) + 1;
  data += 2;
  size -= 2;

  AVCodecContext *avctx = codec_context_alloc(nullptr);
  AVParserState *s = parser_create(id);
  if (!avctx || !s) {
    codec_context_free(&avctx);
    parser_close(s);
    return 0;
  }
  avctx->kind = MEDIA_KIND_VIDEO;
  avctx->codec_id = id;
  avctx->ticks_per_frame = 2;
  avctx->pkt_timebase = {1, 90000};
  if ((flags & 2) && size >= 2) {
    size_t n = (static_cast<size_t>(data[0]) << 8) | data[1];
    data += 2;
    size -= 2;
    if (n > size) n = size;
    // Extradata as the container layer hands it over: exact size, padded.
    avctx->extradata = static_cast<uint8_t *>(mem_alloc_zeroed(n + PACKET_PADDING));
    if (avctx->extradata) {
      if (n) std::memcpy(avctx->extradata, data, n);
      avctx->extradata_size = static_cast<int>(n);
    }
    data += n;
    size -= n;
  }
  if (flags & 1) s->flags |= PARSER_COMPLETE_FRAMES;

  std::vector<uint8_t> piece;
  int64_t ts = 0;
  for (size_t at = 0; at < size; at += chunk) {
    size_t n = size - at < chunk ? size - at : chunk;
    piece.assign(data + at, data + at + n);
    piece.resize(n + PACKET_PADDING, 0);
    const uint8_t *p = piece.data();
    int left = static_cast<int>(n);
    while (left > 0) {
      const uint8_t *out = nullptr;
      int out_size = 0;
      int used = parser_parse(s, avctx, &out, &out_size, p, left, ts, ts, static_cast<int64_t>(at));
      if (out_size) {
        volatile uint8_t sink = out[out_size - 1];
        (void)sink;
      }
      if (used <= 0 && !out_size) __builtin_trap();  // no progress
      p += used;
      left -= used;
    }
    ts += 3600;
  }
  for (int i = 0; i < 4; i++) {
    const uint8_t *out = nullptr;
    int out_size = 0;
    (void)parser_parse(s, avctx, &out, &out_size, nullptr, 0, AV_TS_UNSET, AV_TS_UNSET, -1);
    if (!out_size) break;
  }
  parser_close(s);
  codec_context_free(&avctx);
  return 0;
}
