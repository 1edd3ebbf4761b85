// The "ogg" demuxer and muxer: Ogg pages carrying Opus, Vorbis, FLAC,
// Speex and Theora streams, multiplexed and chained.
#pragma once

#include "format/format.h"

extern const AVDemuxer ogg_demuxer;
extern const AVMuxer oga_muxer;
extern const AVMuxer ogg_muxer;
extern const AVMuxer ogv_muxer;
extern const AVMuxer opus_muxer;
extern const AVMuxer spx_muxer;
