// The "null" muxer: accepts every stream and discards every packet, so
// that a transcode can run without writing anything.
#pragma once

#include "format/format.h"

extern const AVMuxer null_muxer;
