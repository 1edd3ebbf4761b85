// H.264 and HEVC elementary streams in Annex B byte-stream form: the "h264"
// and "hevc" demuxers and muxers.
#pragma once

#include "format/format.h"

extern const AVDemuxer h264_demuxer;
extern const AVMuxer h264_muxer;
extern const AVDemuxer hevc_demuxer;
extern const AVMuxer hevc_muxer;
