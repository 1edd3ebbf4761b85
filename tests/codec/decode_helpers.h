// Owning handles and small drivers for the pipeline and codec tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "codec/codec.h"
#include "codec/decode.h"
#include "codec/encode.h"
#include "util/channel_layout.h"
#include "util/error.h"
#include "util/frame.h"
#include "util/packet.h"

struct CtxDeleter {
  void operator()(AVCodecContext *c) const { codec_context_free(&c); }
};
using CtxPtr = std::unique_ptr<AVCodecContext, CtxDeleter>;

inline FramePtr make_frame() { return FramePtr(frame_alloc()); }
inline PacketPtr make_packet() { return PacketPtr(packet_alloc()); }

// A reference-counted packet holding bytes.
inline PacketPtr packet_of(const std::vector<uint8_t> &bytes) {
  PacketPtr pkt = make_packet();
  EXPECT_EQ(packet_new(pkt.get(), int(bytes.size())), 0);
  if (!bytes.empty()) memcpy(pkt->data, bytes.data(), bytes.size());
  return pkt;
}

// An audio context of the codec after codec_open; without open_ret a
// failed open is a test failure. setup runs just before opening.
inline CtxPtr open_audio(const AVCodec *codec, int channels, int rate, int *open_ret = nullptr,
                         void (*setup)(AVCodecContext *) = nullptr) {
  CtxPtr ctx(codec_context_alloc(codec));
  if (channels > 0) speaker_layout_default(&ctx->ch_layout, channels);
  ctx->sample_rate = rate;
  if (codec_is_encoder(codec) && codec->sample_fmts) ctx->sample_fmt = codec->sample_fmts[0];
  if (setup) setup(ctx.get());
  int ret = codec_open(ctx.get(), nullptr, nullptr);
  if (open_ret) *open_ret = ret;
  else
    EXPECT_EQ(ret, 0) << codec->name;
  return ctx;
}

// An audio frame of the context's format and layout with count samples.
inline FramePtr audio_frame(const AVCodecContext *ctx, int count) {
  FramePtr f = make_frame();
  f->format = ctx->sample_fmt;
  f->sample_count = count;
  f->sample_rate = ctx->sample_rate;
  EXPECT_EQ(speaker_layout_copy(&f->layout, &ctx->ch_layout), 0);
  EXPECT_EQ(frame_get_buffer(f.get(), 0), 0);
  return f;
}

// Sends one packet and receives one frame; returns the receive result.
inline int decode_one(AVCodecContext *ctx, const AVPacket *pkt, AVFrame *out) {
  int ret = codec_send_packet(ctx, pkt);
  if (ret < 0) return ret;
  return codec_receive_frame(ctx, out);
}

// Sends one frame and receives one packet; returns the receive result.
inline int encode_one(AVCodecContext *ctx, const AVFrame *frame, AVPacket *out) {
  int ret = codec_send_frame(ctx, frame);
  if (ret < 0) return ret;
  return codec_receive_packet(ctx, out);
}
