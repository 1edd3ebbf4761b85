// The "rawvideo" demuxer and muxer: pictures of one fixed size and pixel
// format back to back, nothing else in the file.
#pragma once

#include <cstdint>
#include <type_traits>

#include "format/format.h"

extern const AVDemuxer rawvideo_demuxer;
extern const AVMuxer rawvideo_muxer;

struct RawVideoDemuxState {
  const AVClass *raw_class;
  int32_t width, height;   // "video_size"
  int32_t pixel_format;    // "pixel_format" (AVPixFmt)
  AVFraction framerate;    // "framerate"
  int32_t frame_size;      // bytes of one picture
};
static_assert(std::is_standard_layout_v<RawVideoDemuxState>);
