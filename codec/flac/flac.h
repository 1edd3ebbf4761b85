// The FLAC codec records of the registry.
#pragma once

#include "codec/codec.h"

extern const AVCodec flac_decoder;
extern const AVCodec flac_encoder;
