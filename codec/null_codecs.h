// "vnull" and "anull": codecs that accept data and produce nothing.
#pragma once

#include "codec/codec.h"

extern const AVCodec vnull_decoder;
extern const AVCodec vnull_encoder;
extern const AVCodec anull_decoder;
extern const AVCodec anull_encoder;
