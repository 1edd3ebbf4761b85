// Muxers that write checksums of the packets instead of the media: whole
// output ("crc", "md5", "hash"), per stream ("streamhash") and per packet
// ("framecrc", "framemd5", "framehash").
#pragma once

#include <cstdint>
#include <type_traits>

#include "format/format.h"
#include "format/hash_algo.h"

extern const AVMuxer crc_muxer;
extern const AVMuxer framecrc_muxer;
extern const AVMuxer framehash_muxer;
extern const AVMuxer framemd5_muxer;
extern const AVMuxer hash_muxer;
extern const AVMuxer md5_muxer;
extern const AVMuxer streamhash_muxer;

struct HashMuxState {
  const AVClass *hash_class;
  char *hash_name;         // "hash"
  int32_t format_version;  // "format_version" (per-packet muxers)
  int32_t per_stream;
  int32_t stream_count;
  HashCtx *ctx;            // one per stream with per_stream, else one
};
static_assert(std::is_standard_layout_v<HashMuxState>);
