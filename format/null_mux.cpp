// The "null" muxer.
#include "format/null_mux.h"

#include "codec/codec_id.h"

namespace {

int null_write_packet(AVFormatContext *, AVPacket *) { return 0; }

// Whatever the streams carry is discarded, so every codec is fine.
int null_query_codec(AVCodecID, int) { return 1; }

}  // namespace

const AVMuxer null_muxer = {
    .name = "null",
    .long_name = "raw null video",
    .audio_codec = CODEC_ID_PCM_S16LE,
    .video_codec = CODEC_ID_WRAPPED_AVFRAME,
    .flags = FMT_NO_FILE | FMT_NO_TIMESTAMPS | FMT_VARIABLE_FPS,
    .op_write_packet = null_write_packet,
    .op_query_codec = null_query_codec,
};
