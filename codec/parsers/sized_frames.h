// The loop of the audio parsers whose frame headers give each frame's size
// (ADTS, AC-3, MPEG audio): scan the newest bytes for a header, then count
// the frame's bytes instead of scanning them. A parser supplies only its
// header syntax and what it reports of a cut frame.
#pragma once

#include <cstdint>

#include "codec/parser.h"

struct AVCodecContext;

struct SizedFrameParser {
  ParseBuffer pb;
  int32_t remaining;  // bytes of the current frame still to come
};

struct SizedFrameSyntax {
  int32_t header_size;  // 1 to 8 bytes
  // The size in bytes of the frame whose header is hdr (header_size
  // bytes), or 0 when hdr is no header.
  int (*frame_size)(const uint8_t *hdr) noexcept;
  // Fields of the parser and the context from a cut frame; the frame may
  // be garbage found between frames.
  void (*report)(AVParserState *s, AVCodecContext *avctx, const uint8_t *frame, int size) noexcept;
};

// The parse call of such a parser (its private data is a SizedFrameParser).
// With pass_whole, or complete frames, each input is one frame as it comes.
int sized_frames_parse(const SizedFrameSyntax &syntax, bool pass_whole, AVParserState *s, AVCodecContext *avctx,
                       const uint8_t **out, int *out_size, const uint8_t *buf, int size) noexcept;
