// The "mp3" demuxer (MPEG audio layers I to III with their tags and info
// frames) and muxer.
#pragma once

#include "format/format.h"

extern const AVDemuxer mp3_demuxer;
extern const AVMuxer mp3_muxer;

