// The CodecID strings of Matroska and the codecs they name, shared by the
// reader (first row whose string is a prefix of the track's CodecID) and
// the writer (first row of a codec).
#pragma once

#include "codec/codec_id.h"

struct MkvCodecId {
  const char *str;
  AVCodecID id;
};

// Ends with a row of CODEC_ID_NONE.
extern const MkvCodecId mkv_codec_ids[];

// The codec of a track's CodecID, CODEC_ID_NONE when no row matches.
[[nodiscard]] AVCodecID mkv_codec_from_string(const char *codec_id) noexcept;
