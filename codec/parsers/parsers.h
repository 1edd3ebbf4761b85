// The registered per-codec parser definitions of this folder.
#pragma once

#include "codec/parser.h"

extern const AVParserDef aac_parser;  // AAC in ADTS framing
extern const AVParserDef av1_parser;  // AV1 temporal units
extern const AVParserDef vp8_parser;
extern const AVParserDef vp9_parser;

// Copies the picture size and format a video parser found into the codec
// context, where stream analysis takes them from.
void parser_export_picture(const AVParserState *s, AVCodecContext *avctx) noexcept;
