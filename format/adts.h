// Raw AAC in ADTS framing: the "aac" demuxer and the "adts" muxer.
#pragma once

#include "format/format.h"

extern const AVDemuxer aac_demuxer;
extern const AVMuxer adts_muxer;
