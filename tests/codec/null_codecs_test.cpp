// "vnull" and "anull": encoders return no packet, decoders consume every
// packet and produce no frame.
#include <gtest/gtest.h>

#include "codec/decode_helpers.h"
#include "codec/null_codecs.h"
#include "util/pixfmt.h"
#include "util/samplefmt.h"

namespace {

TEST(NullCodecs, EncodersProduceNothing) {
  CtxPtr anull = open_audio(&anull_encoder, 2, 48000, nullptr, [](AVCodecContext *c) { c->sample_fmt = SAMPLEFMT_FLT; });
  PacketPtr pkt = make_packet();
  // The same context takes both sizes in turn, so the encoder must not insist on a fixed frame
  // length.
  for (int count : {1024, 17}) {  // any frame size
    FramePtr frame = audio_frame(anull.get(), count);
    EXPECT_EQ(codec_send_frame(anull.get(), frame.get()), 0);
    // Asking for more input after each frame shows that the frame was accepted and nothing came of
    // it.
    EXPECT_EQ(codec_receive_packet(anull.get(), pkt.get()), AVERR_AGAIN);
  }
  // A null frame starts the drain; from then on the answer is end of stream instead of a request
  // for more input.
  EXPECT_EQ(codec_send_frame(anull.get(), nullptr), 0);
  EXPECT_EQ(codec_receive_packet(anull.get(), pkt.get()), AVERR_EOF);

  CtxPtr vnull(codec_context_alloc(&vnull_encoder));
  // Format, size and time base have to be in place before codec_open.
  vnull->pix_fmt = PIXFMT_YUV420P;
  vnull->width = vnull->height = 16;
  vnull->time_base = AVFraction{1, 25};
  ASSERT_EQ(codec_open(vnull.get(), nullptr, nullptr), 0);
  FramePtr picture = make_frame();
  picture->format = PIXFMT_YUV420P;
  picture->width = picture->height = 16;
  // The buffer is sized from the format and dimensions, so those are set first.
  ASSERT_EQ(frame_get_buffer(picture.get(), 0), 0);
  EXPECT_EQ(codec_send_frame(vnull.get(), picture.get()), 0);
  EXPECT_EQ(codec_receive_packet(vnull.get(), pkt.get()), AVERR_AGAIN);
}

TEST(NullCodecs, DecodersConsumeEverything) {
  for (const AVCodec *codec : {&anull_decoder, &vnull_decoder}) {
    SCOPED_TRACE(codec->name);
    CtxPtr ctx(codec_context_alloc(codec));
    // A channel layout applies to the audio decoder alone; the video decoder is opened as
    // allocated.
    if (codec->kind == MEDIA_KIND_AUDIO) speaker_layout_default(&ctx->ch_layout, 1);
    ASSERT_EQ(codec_open(ctx.get(), nullptr, nullptr), 0);
    FramePtr frame = make_frame();
    for (int i = 0; i < 3; i++) {
      PacketPtr pkt = packet_of({1, 2, 3, 4, 5});
      EXPECT_EQ(codec_send_packet(ctx.get(), pkt.get()), 0);
      // The packet must be gone after each round, or the next send could be refused.
      EXPECT_EQ(codec_receive_frame(ctx.get(), frame.get()), AVERR_AGAIN);
    }
    // A null packet starts the drain, which ends at once because no frame was ever held back.
    EXPECT_EQ(codec_send_packet(ctx.get(), nullptr), 0);
    EXPECT_EQ(codec_receive_frame(ctx.get(), frame.get()), AVERR_EOF);
  }
}

}  // namespace
