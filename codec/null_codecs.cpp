// "vnull" and "anull": encoders that return no packet and decoders that
// consume every packet without producing a frame.
#include "codec/null_codecs.h"

#include "util/packet.h"

namespace {

// Both callbacks report success without output, and the codec definitions built by null_codec
// expose them to callers.
int null_encode(AVCodecContext *, AVPacket *, const AVFrame *, int *got_packet) {
  *got_packet = 0;
  return 0;
}

int null_decode(AVCodecContext *, AVFrame *, int *got_frame, AVPacket *pkt) {
  *got_frame = 0;
  // The whole packet counts as consumed, so a caller looping over leftover bytes finds none.
  return pkt->size;
}

constexpr AVCodec null_codec(const char *name, const char *long_name, AVMediaKind kind, AVCodecID id,
                             uint32_t caps, bool encoder) {
  // cb_kind and cb follow the same flag, so the tag matches the callback member that is set.
  return AVCodec{
      .name = name,
      .long_name = long_name,
      .kind = kind,
      .id = id,
      .capabilities = caps,
      .cb_kind = encoder ? CODEC_CB_ENCODE : CODEC_CB_DECODE,
      .cb = encoder ? CodecCallback{.encode = null_encode} : CodecCallback{.decode = null_decode},
  };
}

}  // namespace

// Encoder and decoder share name and id; cb_kind tells them apart.
const AVCodec vnull_encoder = null_codec("vnull", "null video", MEDIA_KIND_VIDEO, CODEC_ID_VNULL, 0, true);
const AVCodec anull_encoder = null_codec("anull", "null audio", MEDIA_KIND_AUDIO, CODEC_ID_ANULL, CAP_VARIABLE, true);
const AVCodec vnull_decoder = null_codec("vnull", "null video", MEDIA_KIND_VIDEO, CODEC_ID_VNULL, CAP_DR1, false);
const AVCodec anull_decoder = null_codec("anull", "null audio", MEDIA_KIND_AUDIO, CODEC_ID_ANULL, CAP_DR1, false);
