// "wrapped_avframe": a frame goes through a packet and comes out as the same
// picture; packets that were not made by the encoder in this process are
// refused, so file bytes are never taken for a frame record.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "codec/decode_helpers.h"
#include "codec/wrapped_avframe.h"
#include "support/log_capture.h"
#include "util/pixfmt.h"

namespace {

CtxPtr open_wrapped(const AVCodec *codec) {
  CtxPtr ctx(codec_context_alloc(codec));
  ctx->pix_fmt = PIXFMT_GRAY;
  ctx->width = 8;
  ctx->height = 4;
  ctx->time_base = AVFraction{1, 25};
  EXPECT_EQ(codec_open(ctx.get(), nullptr, nullptr), 0);
  return ctx;
}

FramePtr gray_frame() {
  FramePtr f = make_frame();
  f->format = PIXFMT_GRAY;
  f->width = 8;
  f->height = 4;
  EXPECT_EQ(frame_get_buffer(f.get(), 0), 0);
  for (int y = 0; y < 4; y++) memset(f->planes[0] + y * f->line_bytes[0], 10 + y, 8);
  return f;
}

TEST(WrappedAvframe, FrameSurvivesThePacket) {
  CtxPtr enc = open_wrapped(&wrapped_avframe_encoder);
  CtxPtr dec = open_wrapped(&wrapped_avframe_decoder);
  FramePtr in = gray_frame();
  in->pts = 7;
  PacketPtr pkt = make_packet();
  ASSERT_EQ(encode_one(enc.get(), in.get(), pkt.get()), 0);
  EXPECT_EQ(pkt->size, int(sizeof(AVFrame)));
  EXPECT_TRUE(pkt->flags & PACKET_FLAG_TRUSTED);
  EXPECT_TRUE(pkt->flags & PACKET_FLAG_KEY);
  EXPECT_EQ(pkt->pts, 7);

  FramePtr out = make_frame();
  ASSERT_EQ(decode_one(dec.get(), pkt.get(), out.get()), 0);
  EXPECT_EQ(out->planes[0], in->planes[0]);  // the same buffers, no copy
  EXPECT_EQ(out->pts, 7);
  EXPECT_EQ(out->planes[0][3 * out->line_bytes[0]], 13);
  // The packet still holds its frame: it can be decoded again.
  FramePtr again = make_frame();
  ASSERT_EQ(decode_one(dec.get(), pkt.get(), again.get()), 0);
  EXPECT_EQ(again->planes[0], in->planes[0]);
}

TEST(WrappedAvframe, PacketsFromOutsideAreRefused) {
  LogCapture log;
  CtxPtr enc = open_wrapped(&wrapped_avframe_encoder);
  FramePtr in = gray_frame();
  PacketPtr made = make_packet();
  ASSERT_EQ(encode_one(enc.get(), in.get(), made.get()), 0);

  // The same bytes as a demuxer would deliver them: no trusted flag.
  std::vector<uint8_t> bytes(made->data, made->data + made->size);
  PacketPtr copy = packet_of(bytes);
  CtxPtr dec = open_wrapped(&wrapped_avframe_decoder);
  EXPECT_EQ(codec_send_packet(dec.get(), copy.get()), -EPERM);
  EXPECT_TRUE(log.has("Refusing a wrapped frame that was not made inside this process\n", LOG_ERROR));

  PacketPtr short_trusted = packet_of({1, 2, 3});
  short_trusted->flags |= PACKET_FLAG_TRUSTED;
  EXPECT_EQ(codec_send_packet(dec.get(), short_trusted.get()), AVERR_INVAL);
}

}  // namespace
