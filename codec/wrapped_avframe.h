// "wrapped_avframe": whole frame records carried through packets inside one
// process, so that an output that needs no real encoding costs no copy.
#pragma once

#include "codec/codec.h"

extern const AVCodec wrapped_avframe_decoder;
extern const AVCodec wrapped_avframe_encoder;
