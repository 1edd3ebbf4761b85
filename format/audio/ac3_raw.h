// The "ac3" and "eac3" demuxers and muxers: raw Dolby Digital (Plus)
// sync frames.
#pragma once

#include "format/format.h"

extern const AVDemuxer ac3_demuxer;
extern const AVDemuxer eac3_demuxer;
extern const AVMuxer ac3_muxer;
extern const AVMuxer eac3_muxer;
