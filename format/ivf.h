// IVF: a 32-byte file header ("DKIF", codec fourcc, size, time base, frame
// count) and frames behind 12-byte headers (size, 64-bit pts), carrying
// AV1, VP8 or VP9.
#pragma once

#include "format/format.h"

extern const AVDemuxer ivf_demuxer;
extern const AVMuxer ivf_muxer;

constexpr int IVF_HEADER_SIZE = 32;
constexpr int IVF_FRAME_HEADER_SIZE = 12;
