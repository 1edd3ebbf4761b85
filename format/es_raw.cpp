#include "format/es_raw.h"

#include "format/io/ioctx.h"
#include "util/error.h"
#include "util/packet.h"

int es_append_from_io(AVIOContext *io, AVPacket *pkt, int64_t size) noexcept {
  constexpr int64_t kStep = 1 << 20;
  if (size < 0 || size > INT32_MAX - PACKET_PADDING - int64_t{pkt->size}) {
    packet_unref(pkt);
    return AVERR_INVALIDDATA;
  }
  const bool fresh = !pkt->data;
  if (fresh && size == 0) return packet_new(pkt, 0);
  for (int64_t left = size; left > 0;) {
    const int32_t step = static_cast<int32_t>(left < kStep ? left : kStep);
    const int32_t old = pkt->size;
    int ret = pkt->data ? packet_grow(pkt, step) : packet_new(pkt, step);
    if (ret < 0) {
      packet_unref(pkt);
      return ret;
    }
    const int32_t n = ioctx_read(io, pkt->data + old, step);
    if (n < step) {
      const bool nothing = fresh && left == size && n <= 0;
      packet_unref(pkt);
      if (n < 0 && n != AVERR_EOF) return n;
      return nothing ? AVERR_EOF : AVERR_INVALIDDATA;
    }
    left -= step;
  }
  return 0;
}
