// The parser definitions of the registry, for the registry table. Not for
// use outside the codec layer.
#pragma once

#include "codec/parser.h"

extern const AVParserDef parser_def_aac;  // AAC in ADTS framing
extern const AVParserDef parser_def_ac3;  // AC-3 and E-AC-3 sync frames
extern const AVParserDef parser_def_av1;  // AV1 temporal units
extern const AVParserDef parser_def_flac;  // FLAC frames, found by header and CRC
extern const AVParserDef parser_def_h264;
extern const AVParserDef parser_def_h264_mvc;
extern const AVParserDef parser_def_hevc;
extern const AVParserDef parser_def_mpegaudio;  // MPEG-1/2/2.5 layers I-III
extern const AVParserDef parser_def_vp8;
extern const AVParserDef parser_def_vp9;
