// "wrapped_avframe": the encoder puts a new reference to the whole frame
// record into the packet's buffer; the decoder takes it back out. Such
// packets carry the trusted flag and are refused without it, so bytes from a
// file can never be taken for a frame record.
#include <cstring>
#include <new>

#include "codec/decode.h"
#include "codec/decode_state.h"
#include "codec/encode.h"
#include "codec/wrapped_avframe.h"
#include "util/buffer.h"
#include "util/error.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"

namespace {

void release_wrapped(void *, uint8_t *data) {
  auto *held = reinterpret_cast<AVFrame *>(data);
  frame_unref(held);
  mem_free(data);
}

int wrap_encode(AVCodecContext *ctx, AVPacket *pkt, const AVFrame *frame, int *got_packet) {
  (void)ctx;
  AVFrame *clone = frame_clone(frame);
  if (!clone) return AVERR_NOMEM;
  const size_t size = sizeof(AVFrame) + PACKET_PADDING;
  auto *data = static_cast<uint8_t *>(mem_alloc_zeroed(size));
  if (!data) {
    frame_free(&clone);
    return AVERR_NOMEM;
  }
  auto *held = new (data) AVFrame{};
  frame_move_ref(held, clone);
  frame_free(&clone);
  AVDataRef *ref = data_buffer_wrap(data, size, release_wrapped, nullptr, BUFFER_READONLY);
  if (!ref) {
    release_wrapped(nullptr, data);
    return AVERR_NOMEM;
  }
  pkt->buffer = ref;
  pkt->data = ref->data;
  pkt->size = int(sizeof(AVFrame));
  pkt->flags |= PACKET_FLAG_KEY | PACKET_FLAG_TRUSTED;
  *got_packet = 1;
  return 0;
}

int wrap_decode(AVCodecContext *ctx, AVFrame *frame, int *got_frame, AVPacket *pkt) {
  if (!(pkt->flags & PACKET_FLAG_TRUSTED) || !pkt->buffer) {
    log_message(ctx, LOG_ERROR, "Refusing a wrapped frame that was not made inside this process\n");
    return -EPERM;
  }
  if (pkt->size < int(sizeof(AVFrame))) return AVERR_INVAL;
  const auto *held = reinterpret_cast<const AVFrame *>(pkt->data);
  // A new reference rather than a move: the packet may be shared and its
  // buffer is read-only.
  int ret = frame_ref(frame, held);
  if (ret < 0) return ret;
  ret = decoder_apply_frame_props(ctx, frame);
  if (ret < 0) {
    frame_unref(frame);
    return ret;
  }
  *got_frame = 1;
  return pkt->size;
}

}  // namespace

const AVCodec wrapped_avframe_encoder = {
    .name = "wrapped_avframe",
    .long_name = "AVFrame to AVPacket passthrough",
    .kind = MEDIA_KIND_VIDEO,
    .id = CODEC_ID_WRAPPED_AVFRAME,
    .capabilities = CAP_REORDERED_OPAQUE,
    .cb_kind = CODEC_CB_ENCODE,
    .cb = {.encode = wrap_encode},
};

const AVCodec wrapped_avframe_decoder = {
    .name = "wrapped_avframe",
    .long_name = "AVPacket to AVFrame passthrough",
    .kind = MEDIA_KIND_VIDEO,
    .id = CODEC_ID_WRAPPED_AVFRAME,
    .cb_kind = CODEC_CB_DECODE,
    .cb = {.decode = wrap_decode},
};
