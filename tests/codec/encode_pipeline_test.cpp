// The encoding pipeline: its send/receive state machine, the audio frame-size
// rules with last-frame padding, durations and timestamps, the opening
// checks, packet buffers and the pulling encoder kind.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec_internal.h"
#include "codec/decode_helpers.h"
#include "codec/pcm.h"
#include "support/log_capture.h"
#include "util/pixfmt.h"
#include "util/samplefmt.h"

namespace {

// Audio: one packet per frame holding the frame's u8 samples.
int copy_encode(AVCodecContext *ctx, AVPacket *pkt, const AVFrame *frame, int *got) {
  // One mono u8 sample is one byte, so the sample count serves as the byte count. A second channel
  // or a wider sample format would make both this size and the copy below too small.
  int ret = get_packet_buffer(ctx, pkt, frame->sample_count, 0);
  if (ret < 0) return ret;
  memcpy(pkt->data, frame->plane_table[0], size_t(frame->sample_count));
  *got = 1;
  return 0;
}

// The same through the context's scratch bytes.
int scratch_encode(AVCodecContext *ctx, AVPacket *pkt, const AVFrame *frame, int *got) {
  // Same size rule as in copy_encode, but the bytes come from the context and not from a buffer
  // owned by the packet. The pipeline has to move them before the caller gets the packet, which
  // ScratchPacketsBecomeReferenceCounted checks.
  int ret = alloc_packet_scratch(ctx, pkt, frame->sample_count);
  if (ret < 0) return ret;
  memcpy(pkt->data, frame->plane_table[0], size_t(frame->sample_count));
  *got = 1;
  return 0;
}

// Setting frame_size during init is what turns on the length rules:
// FixedFrameSizeAndTheShortLastFrame expects longer frames to be refused against it and a short
// one to be padded up to it.
int fixed_size_init(AVCodecContext *ctx) {
  ctx->frame_size = 1024;
  return 0;
}

// Pulls its frames itself; a packet of one byte per frame.
int pulling_receive(AVCodecContext *ctx, AVPacket *pkt) {
  FramePtr frame = make_frame();
  // The result is passed on unchanged, because the caller of codec_receive_packet must see
  // AVERR_AGAIN while no frame is buffered and AVERR_EOF after draining.
  int ret = encoder_get_frame(ctx, frame.get());
  if (ret < 0) return ret;
  ret = get_packet_buffer(ctx, pkt, 1, 0);
  if (ret < 0) return ret;
  // The count is cut to eight bits, so a test frame must stay below 256 samples for this byte to
  // be its length.
  pkt->data[0] = uint8_t(frame->sample_count);
  // This callback sets the timestamp itself. copy_encode sets none, and its packets still come out
  // with the frame's pts.
  pkt->pts = frame->pts;
  return 0;
}

// Builds the common part of every test encoder. Callers get a copy and then add their format list,
// and the pulling kind passes a null fn and replaces both the callback and its kind.
AVCodec encoder(const char *name, uint32_t caps, int (*fn)(AVCodecContext *, AVPacket *, const AVFrame *, int *)) {
  AVCodec c{};
  c.name = name;
  c.long_name = name;
  c.kind = MEDIA_KIND_AUDIO;
  c.id = CODEC_ID_PCM_U8;  // intra-only descriptor
  c.capabilities = caps;
  c.cb_kind = CODEC_CB_ENCODE;
  c.cb.encode = fn;
  return c;
}

// Format lists have no length field; the NONE entry marks their end and must stay last.
const AVSampleFmt u8_only[] = {SAMPLEFMT_U8, SAMPLEFMT_NONE};
const AVSampleFmt s16p_only[] = {SAMPLEFMT_S16P, SAMPLEFMT_NONE};

const AVCodec variable_enc = [] {
  AVCodec c = encoder("vxtest_variable", CAP_VARIABLE, copy_encode);
  c.sample_fmts = u8_only;
  return c;
}();
const AVCodec fixed_enc = [] {
  AVCodec c = encoder("vxtest_fixed", 0, copy_encode);
  c.sample_fmts = u8_only;
  c.init = fixed_size_init;
  return c;
}();
// Copies fixed_enc while globals are being initialised, so it must stay below fixed_enc in this
// file. Moved above it, the copy would be taken from a codec that is still zeroed.
const AVCodec small_last_enc = [] {
  AVCodec c = fixed_enc;
  c.name = "vxtest_small_last";
  c.capabilities = CAP_SMALL_LAST_FRAME;
  return c;
}();
const AVCodec scratch_enc = [] {
  AVCodec c = encoder("vxtest_scratch", CAP_VARIABLE, scratch_encode);
  c.sample_fmts = u8_only;
  return c;
}();
const AVCodec planar_enc = [] {
  AVCodec c = encoder("vxtest_planar", CAP_VARIABLE, copy_encode);
  c.sample_fmts = s16p_only;
  return c;
}();
const AVCodec pulling_enc = [] {
  AVCodec c = encoder("vxtest_pulling", CAP_VARIABLE, nullptr);
  // The kind and the callback member have to change together, since the builder has already marked
  // the codec as CODEC_CB_ENCODE.
  c.cb_kind = CODEC_CB_RECEIVE_PACKET;
  c.cb.receive_packet = pulling_receive;
  c.sample_fmts = u8_only;
  return c;
}();
// Both formats are listed so that the full-range one opens in OpeningAdjustments while rgb24 stays
// outside the list for OpeningChecks.
const AVPixFmt video_fmts[] = {PIXFMT_YUVJ420P, PIXFMT_YUV420P, PIXFMT_NONE};
const AVCodec video_enc = [] {
  // The tests only open this codec and never send it a frame, so the audio copy callback is just a
  // placeholder here.
  AVCodec c = encoder("vxtest_video_enc", 0, copy_encode);
  c.kind = MEDIA_KIND_VIDEO;
  c.id = CODEC_ID_RAWVIDEO;
  c.pix_fmts = video_fmts;
  return c;
}();

// Opens every audio test codec as mono at 48000 Hz, which the one-byte-per-sample callbacks depend
// on. Note that setup and ret_out are in the opposite order in open_audio.
CtxPtr open_enc(const AVCodec *codec, void (*setup)(AVCodecContext *) = nullptr, int *ret_out = nullptr) {
  return open_audio(codec, 1, 48000, ret_out, setup);
}

// Fills count bytes of the first plane, which is the whole frame only for mono u8. Tests pass
// their own value when they need to recognise the samples in the packet.
FramePtr u8_frame(const AVCodecContext *ctx, int count, uint8_t value = 1) {
  FramePtr f = audio_frame(ctx, count);
  memset(f->plane_table[0], value, size_t(count));
  return f;
}

// ---- State machine ------------------------------------------------------------

struct Step {
  char op;  // 'S' send a frame, 'E' end of stream, 'R' receive a packet
  int code;
};

// Runs one script on a fresh context, so no sequence inherits state from another. The traces name
// the script and the step, since the expectations themselves are shared by all of them.
void run_sequence(const std::vector<Step> &steps, const char *what) {
  SCOPED_TRACE(what);
  CtxPtr ctx = open_enc(&variable_enc);
  PacketPtr pkt = make_packet();
  int n = 0;
  for (const Step &s : steps) {
    SCOPED_TRACE("step " + std::to_string(n++) + " " + s.op);
    // A frame is built for every step, though only 'S' uses it.
    FramePtr frame = u8_frame(ctx.get(), 10);
    switch (s.op) {
      case 'S': EXPECT_EQ(codec_send_frame(ctx.get(), frame.get()), s.code); break;
      case 'E': EXPECT_EQ(codec_send_frame(ctx.get(), nullptr), s.code); break;
      case 'R': EXPECT_EQ(codec_receive_packet(ctx.get(), pkt.get()), s.code); break;
      // FAIL returns from the function, which is why run_sequence has to return void.
      default: FAIL();
    }
  }
}

TEST(EncodePipeline, SendReceiveSequences) {
  // The trailing underscore avoids the EOF macro of the C library.
  constexpr int A = AVERR_AGAIN, EOF_ = AVERR_EOF;
  run_sequence({{'R', A}}, "receive before send");
  // Two frames are accepted with no receive between them: the first is encoded ahead and the
  // second waits. The third gets AVERR_AGAIN, and exactly two packets then come out before receive
  // asks for more input.
  run_sequence({{'S', 0}, {'S', 0}, {'S', A}, {'R', 0}, {'R', 0}, {'R', A}}, "encoded ahead, waiting, refused");
  // The packet still held when the end of stream is sent must come out first. After that AVERR_EOF
  // repeats on every further receive.
  run_sequence({{'S', 0}, {'E', 0}, {'R', 0}, {'R', EOF_}, {'R', EOF_}}, "drain");
  run_sequence({{'E', 0}, {'E', EOF_}, {'S', EOF_}, {'R', EOF_}}, "drain twice, send after EOF");
}

TEST(EncodePipeline, InvalidUse) {
  // Allocated but not opened, so both directions must refuse it, even for the null frame that
  // would otherwise mean end of stream.
  CtxPtr closed(codec_context_alloc(&variable_enc));
  PacketPtr pkt = make_packet();
  EXPECT_EQ(codec_send_frame(closed.get(), nullptr), AVERR_INVAL);
  EXPECT_EQ(codec_receive_packet(closed.get(), pkt.get()), AVERR_INVAL);

  LogCapture log;
  CtxPtr ctx = open_enc(&variable_enc);
  FramePtr recon = make_frame();
  EXPECT_EQ(codec_receive_frame(ctx.get(), recon.get()), AVERR_INVAL);  // not requested at open
  codec_flush(ctx.get());
  EXPECT_TRUE(log.has("Ignoring attempt to flush encoder that doesn't support it\n", LOG_WARNING));

  // A frame that does not match the opened format is refused.
  FramePtr s16 = make_frame();
  s16->format = SAMPLEFMT_S16;
  s16->sample_count = 4;
  // The layout is copied from the context so that the channel layout is not what makes this frame
  // differ.
  ASSERT_EQ(speaker_layout_copy(&s16->layout, &ctx->ch_layout), 0);
  ASSERT_EQ(frame_get_buffer(s16.get(), 0), 0);
  EXPECT_EQ(codec_send_frame(ctx.get(), s16.get()), AVERR_INVAL);
}

// ---- Audio frame sizes -----------------------------------------------------------------

TEST(EncodePipeline, FixedFrameSizeAndTheShortLastFrame) {
  LogCapture log;
  CtxPtr ctx = open_enc(&fixed_enc);
  ASSERT_EQ(ctx->frame_size, 1024);
  PacketPtr pkt = make_packet();
  FramePtr full = u8_frame(ctx.get(), 1024);
  ASSERT_EQ(encode_one(ctx.get(), full.get(), pkt.get()), 0);
  EXPECT_EQ(pkt->size, 1024);

  FramePtr too_long = u8_frame(ctx.get(), 1025);
  // A refused frame must leave the stream usable: the 1000-sample frame sent next is still
  // encoded.
  EXPECT_EQ(codec_send_frame(ctx.get(), too_long.get()), AVERR_INVAL);
  EXPECT_TRUE(log.has("nb_samples (1025) > frame_size (1024)\n", LOG_ERROR));

  // The value 7 makes the real samples distinguishable from the padding: index 999 is the last
  // real one, and 1000 to 1023 must hold 0x80, the midpoint of unsigned 8-bit audio.
  FramePtr last = u8_frame(ctx.get(), 1000, 7);
  last->pts = 5000;
  ASSERT_EQ(encode_one(ctx.get(), last.get(), pkt.get()), 0);
  ASSERT_EQ(pkt->size, 1024);  // padded with 24 samples of silence
  EXPECT_EQ(pkt->data[999], 7);
  for (int i = 1000; i < 1024; i++) EXPECT_EQ(pkt->data[i], 0x80) << i;
  EXPECT_EQ(pkt->pts, 5000);

  // A short frame counts as the last one, so even a frame of the right length is refused after it.
  // The logged message is about the earlier short frame, not this one.
  FramePtr after = u8_frame(ctx.get(), 1024);
  EXPECT_EQ(codec_send_frame(ctx.get(), after.get()), AVERR_INVAL);
  EXPECT_TRUE(log.has("frame_size (1024) was not respected for a non-last frame\n", LOG_ERROR));
}

TEST(EncodePipeline, SmallLastFrameAndPadMultiple) {
  CtxPtr small = open_enc(&small_last_enc);
  PacketPtr pkt = make_packet();
  FramePtr last = u8_frame(small.get(), 1000);
  ASSERT_EQ(encode_one(small.get(), last.get(), pkt.get()), 0);
  // With CAP_SMALL_LAST_FRAME the short frame reaches the encoder as it is, so the packet has 1000
  // bytes and not 1024.
  EXPECT_EQ(pkt->size, 1000);

  CtxPtr padded = open_enc(&fixed_enc);
  // The short frame is now padded to a multiple of 256 instead of the full frame size: 300 samples
  // round up to 2 * 256 = 512.
  encoder_set_pad_samples(padded.get(), 256);
  FramePtr short_frame = u8_frame(padded.get(), 300);
  ASSERT_EQ(encode_one(padded.get(), short_frame.get(), pkt.get()), 0);
  EXPECT_EQ(pkt->size, 512);
}

TEST(EncodePipeline, DurationsAndTimestamps) {
  struct Case {
    bool frame_duration_flag;
    int64_t want;
  };
  // Without the flag the packet's duration follows the sample count, 1024, and the frame's own 40
  // is ignored. With CODEC_FLAG_FRAME_DURATION the 40 is carried over.
  for (const Case &c : {Case{false, 1024}, Case{true, 40}}) {
    CtxPtr ctx = open_enc(&variable_enc, c.frame_duration_flag ? [](AVCodecContext *x) {
      x->flags |= CODEC_FLAG_FRAME_DURATION;
    } : static_cast<void (*)(AVCodecContext *)>(nullptr));
    FramePtr frame = u8_frame(ctx.get(), 1024);
    frame->duration = 40;
    frame->pts = 96000;
    PacketPtr pkt = make_packet();
    ASSERT_EQ(encode_one(ctx.get(), frame.get(), pkt.get()), 0);
    EXPECT_EQ(pkt->duration, c.want);
    EXPECT_EQ(pkt->pts, 96000);
    // copy_encode sets neither a dts nor the key flag, so these values come from the pipeline. The
    // codec id with its intra-only descriptor matters here.
    EXPECT_EQ(pkt->dts, 96000);
    EXPECT_TRUE(pkt->flags & PACKET_FLAG_KEY);
    EXPECT_EQ(ctx->frame_num, 1);
  }
}

TEST(EncodePipeline, ScratchPacketsBecomeReferenceCounted) {
  CtxPtr ctx = open_enc(&scratch_enc);
  FramePtr frame = u8_frame(ctx.get(), 50, 0x33);
  PacketPtr pkt = make_packet();
  ASSERT_EQ(encode_one(ctx.get(), frame.get(), pkt.get()), 0);
  ASSERT_NE(pkt->buffer, nullptr);
  // The scratch bytes belong to the context and may be reused, so the packet must point to a
  // buffer of its own.
  EXPECT_NE(pkt->data, ctx->internal->byte_buffer);
  EXPECT_EQ(pkt->size, 50);
  EXPECT_EQ(pkt->data[49], 0x33);
  for (int i = 0; i < PACKET_PADDING; i++) ASSERT_EQ(pkt->data[50 + i], 0) << i;
}

TEST(EncodePipeline, PullingEncoderTakesTheBufferedFrame) {
  CtxPtr ctx = open_enc(&pulling_enc);
  PacketPtr pkt = make_packet();
  // Nothing has been sent yet, so encoder_get_frame has no frame to give and its AVERR_AGAIN
  // passes through pulling_receive.
  EXPECT_EQ(codec_receive_packet(ctx.get(), pkt.get()), AVERR_AGAIN);
  FramePtr frame = u8_frame(ctx.get(), 33);
  frame->pts = 12;
  ASSERT_EQ(encode_one(ctx.get(), frame.get(), pkt.get()), 0);
  EXPECT_EQ(pkt->data[0], 33);
  EXPECT_EQ(pkt->pts, 12);
  EXPECT_TRUE(pkt->flags & PACKET_FLAG_KEY);
  ASSERT_EQ(codec_send_frame(ctx.get(), nullptr), 0);
  EXPECT_EQ(codec_receive_packet(ctx.get(), pkt.get()), AVERR_EOF);
}

// ---- Opening checks ------------------------------------------------------------------

TEST(EncodePipeline, OpeningChecks) {
  // Each row changes the settings before opening so that one check fails, and names both the
  // return code and the exact error line.
  struct Case {
    const char *what;
    const AVCodec *codec;
    void (*setup)(AVCodecContext *);
    int code;
    const char *message;
  };
  const Case cases[] = {
      {"copy_opaque unsupported", &variable_enc, [](AVCodecContext *c) { c->flags |= CODEC_FLAG_COPY_OPAQUE; },
       AVERR_INVAL, "The copy_opaque flag is set, but the encoder does not support it.\n"},
      {"sample format", &variable_enc, [](AVCodecContext *c) { c->sample_fmt = SAMPLEFMT_DBL; }, AVERR_INVAL,
       "Specified sample format dbl is invalid or not supported\n"},
      {"sample format number", &variable_enc, [](AVCodecContext *c) { c->sample_fmt = AVSampleFmt(40); },
       AVERR_INVAL, "Specified sample format 40 is invalid or not supported\n"},
      {"sample rate", &pcm_dvd_encoder,
       [](AVCodecContext *c) {
         c->sample_rate = 44100;
         // A format is set as well, so that the sample rate is the setting reported.
         c->sample_fmt = SAMPLEFMT_S16;
       },
       AVERR_INVAL, "Specified sample rate 44100 is not supported\n"},
      {"channel layout", &pcm_bluray_encoder,
       [](AVCodecContext *c) {
         speaker_layout_default(&c->ch_layout, 6);  // 5.1, not the disc's 5.1(side)
         c->sample_fmt = SAMPLEFMT_S16;
       },
       AVERR_INVAL, "Specified channel layout '5.1' is not supported\n"},
      {"recon frames", &variable_enc, [](AVCodecContext *c) { c->flags |= CODEC_FLAG_RECON_FRAME; }, AVERR_NOSYS,
       "Reconstructed frame output requested from an encoder not supporting it\n"},
      {"video time base", &video_enc,
       [](AVCodecContext *c) {
         // Format and size are filled in, leaving the time base as the missing setting. The next
         // two rows set it to get past this check.
         c->pix_fmt = PIXFMT_YUV420P;
         c->width = c->height = 16;
       },
       AVERR_INVAL, "The encoder timebase is not set.\n"},
      {"pixel format", &video_enc,
       [](AVCodecContext *c) {
         c->time_base = AVFraction{1, 25};
         c->pix_fmt = PIXFMT_RGB24;
         c->width = c->height = 16;
       },
       AVERR_INVAL, "Specified pixel format rgb24 is invalid or not supported\n"},
      {"dimensions", &video_enc,
       [](AVCodecContext *c) {
         c->time_base = AVFraction{1, 25};
         c->pix_fmt = PIXFMT_YUV420P;
       },
       AVERR_INVAL, "dimensions not set\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each row keeps a message logged by an earlier row from satisfying this
    // one.
    LogCapture log;
    int ret = 0;
    CtxPtr ctx = open_audio(c.codec, 1, 48000, &ret, c.setup);
    EXPECT_EQ(ret, c.code);
    EXPECT_TRUE(log.has(c.message, LOG_ERROR)) << log.all();
  }
}

TEST(EncodePipeline, OpeningAdjustments) {
  LogCapture log;
  CtxPtr low = open_enc(&variable_enc, [](AVCodecContext *c) { c->bit_rate = 128; });
  EXPECT_TRUE(log.has("Bitrate 128 is extremely low, maybe you mean 128k\n", LOG_WARNING));
  EXPECT_EQ(low->bits_per_raw_sample, 8);

  // With a single channel, interleaved and planar samples have the same memory layout, so S16 can
  // be switched to the listed S16P instead of being refused.
  CtxPtr mono = open_enc(&planar_enc, [](AVCodecContext *c) { c->sample_fmt = SAMPLEFMT_S16; });
  EXPECT_EQ(mono->sample_fmt, SAMPLEFMT_S16P);

  int ret = 0;
  CtxPtr jpeg = open_audio(&video_enc, 0, 0, &ret, [](AVCodecContext *c) {
    c->time_base = AVFraction{1, 25};
    c->pix_fmt = PIXFMT_YUVJ420P;
    c->width = c->height = 16;
    // Ten bits cannot fit an 8-bit pixel format. Opening still succeeds, with a warning and the
    // value lowered to 8.
    c->bits_per_raw_sample = 10;
  });
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(jpeg->color_range, COLOR_RANGE_FULL);
  EXPECT_EQ(jpeg->bits_per_raw_sample, 8);
  EXPECT_TRUE(log.has("Specified bit depth 10 not possible with the specified pixel formats depth 8\n", LOG_WARNING));
}

// ---- Packet buffers ----------------------------------------------------------------

int no_buffer(AVCodecContext *, AVPacket *, int) { return 0; }

TEST(EncodePackets, BufferHelpers) {
  LogCapture log;
  CtxPtr ctx = open_enc(&variable_enc);
  PacketPtr pkt = make_packet();
  ASSERT_EQ(get_packet_buffer(ctx.get(), pkt.get(), 100, 0), 0);
  EXPECT_EQ(pkt->size, 100);
  for (int i = 0; i < PACKET_PADDING; i++) ASSERT_EQ(pkt->data[100 + i], 0);
  // The packet still holds the 100-byte buffer, and the default allocator refuses to replace it.
  // The unref below is needed before the packet can be used again.
  EXPECT_EQ(default_packet_buffer(ctx.get(), pkt.get(), 0), AVERR_INVAL);
  EXPECT_TRUE(log.has("avpkt->{data,buf} != NULL in default_packet_buffer()\n", LOG_ERROR));
  packet_unref(pkt.get());

  // INT_MAX - 63 is 2147483584, one more than the largest size allowed, as the message for the
  // scratch variant spells out.
  EXPECT_EQ(get_packet_buffer(ctx.get(), pkt.get(), int64_t(INT_MAX) - 63, 0), AVERR_INVAL);
  EXPECT_TRUE(log.has("get_encode_buffer() failed\n", LOG_ERROR));

  EXPECT_EQ(alloc_packet_scratch(ctx.get(), pkt.get(), int64_t(INT_MAX) - 63), AVERR_INVAL);
  EXPECT_TRUE(log.has("Invalid minimum required packet size 2147483584 (max allowed is 2147483583)\n", LOG_ERROR));

  // This callback reports success but supplies no buffer, which must become an error and not a
  // packet with null data.
  ctx->get_encode_buffer = no_buffer;
  EXPECT_EQ(get_packet_buffer(ctx.get(), pkt.get(), 10, 0), AVERR_INVAL);
  EXPECT_TRUE(log.has("No buffer returned by get_encode_buffer()\n", LOG_ERROR));
  EXPECT_EQ(pkt->data, nullptr);
}

TEST(EncodePackets, EncoderFrames) {
  CtxPtr ctx = open_enc(&variable_enc);
  FramePtr frame = make_frame();
  // Only the sample count is given; format, layout and sample rate must be filled in from the
  // opened context.
  frame->sample_count = 64;
  ASSERT_EQ(alloc_encoder_frame(ctx.get(), frame.get()), 0);
  EXPECT_EQ(frame->format, SAMPLEFMT_U8);
  EXPECT_EQ(frame->layout.count, 1);
  EXPECT_EQ(frame->sample_rate, 48000);
  ASSERT_NE(frame->buffers[0], nullptr);
}

}  // namespace
