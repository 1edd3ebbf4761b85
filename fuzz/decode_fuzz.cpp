// Opens a PCM or raw-video decoder with arbitrary parameters and decodes
// arbitrary packets. Input layout: decoder choice, channel count, sample
// rate (32-bit), bits per coded sample, block align (16-bit), width and
// height (16-bit each), pixel format (16-bit), codec tag (32-bit), a flags
// byte (1: "BottomUp" extradata, 2: a palette on the first packet), then
// packets as 16-bit length + payload until the input ends.
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/codec.h"
#include "codec/decode.h"
#include "fuzz/memory_input.h"
#include "util/channel_layout.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"

namespace {

// Pictures past this only cost time.
constexpr int64_t kMaxPixels = 1 << 20;

const std::vector<const AVCodec *> &decoders() {
  static const std::vector<const AVCodec *> list = [] {
    std::vector<const AVCodec *> v;
    uintptr_t it = 0;
    while (const AVCodec *c = codec_iterate(&it)) {
      if (!codec_is_decoder(c)) continue;
      if (std::strncmp(c->name, "pcm_", 4) == 0 || std::strcmp(c->name, "rawvideo") == 0) v.push_back(c);
    }
    return v;
  }();
  return list;
}

bool set_extradata(AVCodecContext *ctx, const char *text) {
  const size_t n = std::strlen(text) + 1;
  ctx->extradata = static_cast<uint8_t *>(mem_alloc_zeroed(n + PACKET_PADDING));
  if (!ctx->extradata) return false;
  std::memcpy(ctx->extradata, text, n);
  ctx->extradata_size = static_cast<int>(n);
  return true;
}

void drain(AVCodecContext *ctx, AVFrame *frame) {
  while (codec_receive_frame(ctx, frame) == 0) frame_unref(frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = (log_set_level(LOG_QUIET), true);
  (void)quiet;
  const std::vector<const AVCodec *> &list = decoders();
  if (list.empty()) return 0;
  FuzzReader in{data, size};
  const AVCodec *codec = list[in.pick(static_cast<uint32_t>(list.size()))];
  const int channels = in.u8();
  const auto sample_rate = static_cast<int>(in.u32());
  const int bits = in.u8();
  const int block_align = in.u16();
  const int width = in.u16();
  const int height = in.u16();
  const int pix_fmt = static_cast<int16_t>(in.u16());
  const uint32_t tag = in.u32();
  const uint8_t flags = in.u8();
  if (static_cast<int64_t>(width) * height > kMaxPixels) return 0;

  AVCodecContext *ctx = codec_context_alloc(codec);
  if (!ctx) return 0;
  ctx->thread_count = 1;
  if (channels) speaker_layout_default(&ctx->ch_layout, channels);
  ctx->sample_rate = sample_rate;
  ctx->bits_per_coded_sample = bits;
  ctx->block_align = block_align;
  ctx->width = width;
  ctx->height = height;
  ctx->pix_fmt = static_cast<AVPixFmt>(pix_fmt);
  ctx->codec_tag = tag;
  if ((flags & 1) && !set_extradata(ctx, "BottomUp")) {
    codec_context_free(&ctx);
    return 0;
  }
  if (codec_open(ctx, codec, nullptr) == 0) {
    AVPacket *pkt = packet_alloc();
    AVFrame *frame = frame_alloc();
    for (int64_t pts = 0; pkt && frame && in.size >= 2; pts++) {
      const uint8_t *payload;
      const size_t n = in.take(in.u16(), &payload);
      if (packet_new(pkt, static_cast<int>(n)) < 0) break;
      if (n) std::memcpy(pkt->data, payload, n);
      pkt->pts = pkt->dts = pts;
      if (pts == 0 && (flags & 2)) {
        if (uint8_t *pal = packet_new_side_data(pkt, PACKET_DATA_PALETTE, 1024)) std::memset(pal, 0x5A, 1024);
      }
      // A refused packet is dropped, as the front end does after an error.
      (void)codec_send_packet(ctx, pkt);
      packet_unref(pkt);
      drain(ctx, frame);
    }
    if (codec_send_packet(ctx, nullptr) == 0 && frame) drain(ctx, frame);
    frame_free(&frame);
    packet_free(&pkt);
  }
  codec_context_free(&ctx);
  return 0;
}
