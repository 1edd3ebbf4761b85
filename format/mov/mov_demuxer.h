// The MP4 and QuickTime demuxer "mov,mp4,m4a,3gp,3g2,mj2" and the sample
// entry codes it maps to codecs (little-endian four-character codes).
#pragma once

#include "format/format.h"

extern const AVDemuxer mov_demuxer;

extern const AVCodecTag mov_video_tags[];
extern const AVCodecTag mov_audio_tags[];
extern const AVCodecTag mov_subtitle_tags[];
