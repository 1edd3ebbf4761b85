// MPEG-2 transport stream input: "mpegts" follows the tables and
// reassembles PES packets, "mpegtsraw" hands out the transport packets.
#pragma once

#include "format/format.h"

extern const AVDemuxer mpegts_demuxer;
extern const AVDemuxer mpegtsraw_demuxer;
