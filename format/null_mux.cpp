// The "null" muxer.
#include "format/null_mux.h"

#include "codec/codec_id.h"

namespace {

int null_write_packet(AVFormatContext *, AVPacket *) { return 0; }

// Whatever the streams carry is discarded, so every codec is fine.
int null_query_codec(AVCodecID, int) { return 1; }

}  // namespace

const AVMuxer null_muxer = {
    "null",
    "raw null video",
    nullptr,
    nullptr,
    CODEC_ID_PCM_S16LE,
    CODEC_ID_WRAPPED_AVFRAME,
    CODEC_ID_NONE,
    FMT_NO_FILE | FMT_NO_TIMESTAMPS | FMT_VARIABLE_FPS,
    nullptr,
    nullptr,
    0,
    0,
    nullptr,
    null_write_packet,
    nullptr,
    nullptr,
    null_query_codec,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    CODEC_ID_NONE,
};
