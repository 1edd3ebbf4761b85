// The descriptor table itself, for the look-ups in codec_desc.cpp.
#pragma once

#include "codec/codec_desc.h"

extern const AVCodecDesc codec_desc_table[];
extern const int codec_desc_table_count;
