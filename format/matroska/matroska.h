// Matroska and WebM: the demuxer descriptor.
#pragma once

#include "format/format.h"

extern const AVDemuxer matroska_demuxer;
