// The filter-graph source device "zelfi".
#pragma once

#include "format/format.h"

extern const AVDemuxer zelfi_demuxer;
