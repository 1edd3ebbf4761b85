// YUV4MPEG2 ("yuv4mpegpipe"): a text header line with size, frame rate,
// interlacing, aspect ratio and colour space, then each picture as planar
// samples behind a "FRAME" line.
#pragma once

#include <cstdint>
#include <type_traits>

#include "format/format.h"
#include "util/colorspace.h"
#include "util/pixfmt.h"

extern const AVDemuxer yuv4mpegpipe_demuxer;
extern const AVMuxer yuv4mpegpipe_muxer;

constexpr int Y4M_MAGIC_LEN = 9;        // "YUV4MPEG2"
constexpr int Y4M_MAX_HEADER = 1024;    // longest header line accepted

// One colour space tag ("C" parameter) and the formats it stands for.
struct Y4mColorspace {
  const char *tag;           // "420jpeg", "422p10", "mono", ...
  AVPixFmt limited;          // the format for limited (or unknown) range
  AVPixFmt full;             // the format for full range, PIXFMT_NONE: same
  AVChromaLocation chroma;   // CHROMA_LOC_UNSPECIFIED unless the tag implies one
};
// The table, ended by an entry with a null tag.
const Y4mColorspace *y4m_colorspaces() noexcept;

// The tag a pixel format is written with (chroma location picks among the
// 4:2:0 8-bit tags), null when YUV4MPEG2 cannot carry it; *full_range is
// set for the full-range (J) formats.
const char *y4m_tag_of_pixfmt(AVPixFmt fmt, AVChromaLocation chroma, int *full_range) noexcept;

struct Y4mDemuxState {
  int64_t data_offset;  // first "FRAME" header
  int32_t frame_size;   // picture bytes
  int32_t packet_size;  // frame header + picture, from the first frame
  int32_t header_size;  // length of the first frame's header line
  int64_t next_pts;     // index of the next picture
};
static_assert(std::is_standard_layout_v<Y4mDemuxState>);
