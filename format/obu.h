// "obu": AV1 in the low-overhead bitstream format (AV1 bitstream,
// section 5.2), a plain sequence of OBUs with size fields; each temporal
// unit starts with a temporal delimiter.
#pragma once

#include <type_traits>

#include "format/format.h"
#include "util/rational.h"

extern const AVDemuxer obu_demuxer;
extern const AVMuxer obu_muxer;

struct ObuDemuxState {
  const AVClass *obu_class;
  AVFraction framerate;  // "framerate": the stream stores no timing
  int64_t next_pts;      // temporal units read so far
  uint8_t pending[2];    // the next unit's temporal delimiter header, once read
  int32_t pending_size;
};
static_assert(std::is_standard_layout_v<ObuDemuxState>);
