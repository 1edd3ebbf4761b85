// The "loas" demuxer: AAC in LATM, in the LOAS sync layer.
#pragma once

#include "format/format.h"

extern const AVDemuxer loas_demuxer;
