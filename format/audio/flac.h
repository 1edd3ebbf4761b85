// The "flac" demuxer and muxer: native FLAC files.
#pragma once

#include "format/format.h"

extern const AVDemuxer flac_demuxer;
extern const AVMuxer flac_muxer;
