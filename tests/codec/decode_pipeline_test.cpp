// The decoding pipeline: its send/receive state machine, draining and
// flushing, audio skip and discard side data, parameter changes, frame
// validation and cropping, drop_changed, best-effort timestamps, frame
// buffers, format negotiation, palettes and subtitles.
#include <gtest/gtest.h>

#include <iconv.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/codec_internal.h"
#include "codec/decode_helpers.h"
#include "support/log_capture.h"
#include "util/buffer.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/pixfmt.h"
#include "util/samplefmt.h"

namespace {

// ---- Test decoders ----------------------------------------------------------

// Audio, no delay: each packet becomes one u8 frame of its bytes.
int echo_decode(AVCodecContext *ctx, AVFrame *frame, int *got, AVPacket *pkt) {
  // The sample count and format are set before the buffer request because the buffer is sized from
  // them. A 3-byte packet asks for 3 samples of one byte per channel.
  frame->sample_count = pkt->size;
  frame->format = SAMPLEFMT_U8;
  int ret = get_frame_buffer(ctx, frame, 0);
  if (ret < 0) return ret;
  // Interleaved u8 lives in plane 0 alone, so the loop body runs once at most, and not at all for
  // a layout without channels. In stereo, a 6-byte packet gets a 12-byte plane of which the first
  // 6 bytes are written.
  for (int c = 0; c < ctx->ch_layout.count && c < 1; c++) memcpy(frame->plane_table[0], pkt->data, size_t(pkt->size));
  *got = 1;
  // Returning the full size reports the whole packet as consumed, so no remainder is left to
  // decode.
  return pkt->size;
}

// Video with one frame of delay: a packet's frame comes out with the next
// packet or when draining. Packet bytes: width, height, crop left, crop right.
struct DelayState {
  // Owned by the codec's private data: allocated on the first decode call, freed in delay_close.
  // An allocated frame without buffers means that nothing is held.
  AVFrame *held;
};

// Shared by video_decode and delay_decode. The packet must hold at least four bytes, since they
// are read without a size check; video_packet builds such packets.
int make_video_frame(AVCodecContext *ctx, AVFrame *frame, const AVPacket *pkt) {
  frame->width = pkt->data[0];
  frame->height = pkt->data[1];
  frame->format = PIXFMT_GRAY;
  // The context takes over each packet's size before the buffer is requested, so one stream can
  // change size from packet to packet, as DropChangedFrames does.
  ctx->width = frame->width;
  ctx->height = frame->height;
  int ret = get_frame_buffer(ctx, frame, 0);
  if (ret < 0) return ret;
  for (int y = 0; y < frame->height; y++) memset(frame->planes[0] + y * frame->line_bytes[0], y, size_t(frame->width));
  // Cropping is only declared here. The pipeline checks and applies it later, so the buffer still
  // has the full width.
  frame->crop_left = pkt->data[2];
  frame->crop_right = pkt->data[3];
  return 0;
}

// Works as a one-frame queue. The first packet fills held and yields nothing, the second yields
// the first frame and takes its place, and an empty packet while draining yields the last one. The
// next drain call finds held empty and leaves got alone, which ends the stream.
int delay_decode(AVCodecContext *ctx, AVFrame *frame, int *got, AVPacket *pkt) {
  auto *s = static_cast<DelayState *>(ctx->priv_data);
  if (!s->held) s->held = frame_alloc();
  AVFrame *next = nullptr;
  // An empty packet is the drain call and has no size or crop bytes to read.
  if (pkt->size) {
    next = frame_alloc();
    int ret = make_video_frame(ctx, next, pkt);
    // The new frame is built before held is touched, so a failure here frees only the new frame
    // and the held one can still come out.
    if (ret < 0) {
      frame_free(&next);
      return ret;
    }
  }
  // The old frame has to move out before the new one moves in, or it would be lost. The move
  // leaves held blank but allocated, which is why buffers[0] and not the pointer tells whether
  // there is output.
  if (s->held->buffers[0]) {
    frame_move_ref(frame, s->held);
    *got = 1;
  }
  if (next) frame_move_ref(s->held, next);
  // After the move just the empty frame structure is left to free; while draining, next is still
  // null.
  frame_free(&next);
  return pkt->size;
}

// held is null if the context was opened but never decoded anything. This, like the check in
// delay_decode, relies on the private data starting out zeroed.
int delay_close(AVCodecContext *ctx) {
  auto *s = static_cast<DelayState *>(ctx->priv_data);
  frame_free(&s->held);
  return 0;
}

// Drops the picture but keeps the frame structure, so the next packet after a flush is treated
// like the first one.
void delay_flush(AVCodecContext *ctx) {
  auto *s = static_cast<DelayState *>(ctx->priv_data);
  if (s->held) frame_unref(s->held);
}

// Video without delay.
int video_decode(AVCodecContext *ctx, AVFrame *frame, int *got, AVPacket *pkt) {
  int ret = make_video_frame(ctx, frame, pkt);
  if (ret < 0) return ret;
  *got = 1;
  return pkt->size;
}

// Fails on every call while draining.
int failing_drain_decode(AVCodecContext *, AVFrame *, int *got, AVPacket *pkt) {
  *got = 0;
  // A packet with data is consumed without output; an empty one, which arrives only while
  // draining, gives the error.
  return pkt->size ? pkt->size : AVERR_INVALIDDATA;
}

// Zero-initialises the codec, so a decoder needing private state, close or flush adds them
// afterwards, as delay_dec does. The id follows from the media kind.
AVCodec decoder(const char *name, AVMediaKind kind, uint32_t caps, int (*fn)(AVCodecContext *, AVFrame *, int *, AVPacket *)) {
  AVCodec c{};
  c.name = name;
  c.long_name = name;
  c.kind = kind;
  c.id = kind == MEDIA_KIND_AUDIO ? CODEC_ID_PCM_U8 : CODEC_ID_RAWVIDEO;
  c.capabilities = caps;
  c.cb_kind = CODEC_CB_DECODE;
  c.cb.decode = fn;
  return c;
}

const AVCodec echo_dec = decoder("vxtest_echo", MEDIA_KIND_AUDIO, CAP_DR1 | CAP_PARAMCHANGE, echo_decode);
// Shares its callback with echo_dec and lacks only CAP_PARAMCHANGE, so a different result for the
// same side data comes from that capability.
const AVCodec echo_no_paramchange = decoder("vxtest_echo_fixed", MEDIA_KIND_AUDIO, CAP_DR1, echo_decode);
const AVCodec video_dec = decoder("vxtest_video", MEDIA_KIND_VIDEO, CAP_DR1, video_decode);
// CAP_DELAY makes the pipeline keep calling the decoder with empty packets at the end of the
// stream; without it the held frame would never come out.
const AVCodec delay_dec = [] {
  AVCodec c = decoder("vxtest_delay", MEDIA_KIND_VIDEO, CAP_DR1 | CAP_DELAY, delay_decode);
  c.priv_data_size = sizeof(DelayState);
  c.close = delay_close;
  c.flush = delay_flush;
  return c;
}();
const AVCodec failing_drain_dec = decoder("vxtest_fail_drain", MEDIA_KIND_AUDIO, CAP_DR1 | CAP_DELAY, failing_drain_decode);

// setup runs after the defaults and before codec_open, so a test can override any default, such as
// a sample rate of 0 or a pixel format of none. It is a plain function pointer, so the lambdas
// passed in cannot capture.
CtxPtr open_decoder(const AVCodec *codec, void (*setup)(AVCodecContext *) = nullptr) {
  CtxPtr ctx(codec_context_alloc(codec));
  if (codec->kind == MEDIA_KIND_AUDIO) {
    speaker_layout_default(&ctx->ch_layout, 1);
    ctx->sample_rate = 48000;
    // One timestamp tick equals one sample, so trimming 1024 samples moves a timestamp by exactly
    // 1024.
    ctx->pkt_timebase = AVFraction{1, 48000};
  } else {
    ctx->pix_fmt = PIXFMT_GRAY;
  }
  if (setup) setup(ctx.get());
  EXPECT_EQ(codec_open(ctx.get(), nullptr, nullptr), 0);
  return ctx;
}

// Each value is stored in one byte, so sizes and crops must stay within 0 to 255.
PacketPtr video_packet(int w, int h, int crop_left = 0, int crop_right = 0) {
  return packet_of({uint8_t(w), uint8_t(h), uint8_t(crop_left), uint8_t(crop_right)});
}

// ---- State machine ------------------------------------------------------------

// 'S' sends a packet, 'E' the end of the stream, 'R' receives, 'F' flushes.
struct Step {
  char op;
  // Expected return value of the call; ignored for 'F', which has no result to compare.
  int code;
};

// Every sequence gets a freshly opened context, so no state carries over from one to the next. A
// mismatch is recorded with its step number and the remaining steps still run.
void run_sequence(const AVCodec *codec, const std::vector<Step> &steps, const char *what) {
  SCOPED_TRACE(what);
  CtxPtr ctx = open_decoder(codec);
  FramePtr frame = make_frame();
  int n = 0;
  for (const Step &s : steps) {
    SCOPED_TRACE("step " + std::to_string(n++) + " " + s.op);
    PacketPtr pkt = codec->kind == MEDIA_KIND_AUDIO ? packet_of({1, 2, 3}) : video_packet(16, 8);
    switch (s.op) {
      case 'S': EXPECT_EQ(codec_send_packet(ctx.get(), pkt.get()), s.code); break;
      case 'E': EXPECT_EQ(codec_send_packet(ctx.get(), nullptr), s.code); break;
      case 'R': EXPECT_EQ(codec_receive_frame(ctx.get(), frame.get()), s.code); break;
      case 'F': codec_flush(ctx.get()); break;
      default: FAIL();
    }
  }
}

TEST(DecodePipeline, SendReceiveSequences) {
  // The trailing underscore keeps the name apart from the EOF macro of the C library.
  constexpr int A = AVERR_AGAIN, EOF_ = AVERR_EOF;
  // Without delay.
  run_sequence(&echo_dec, {{'R', A}}, "receive before send");
  run_sequence(&echo_dec, {{'S', 0}, {'R', 0}, {'R', A}}, "one packet");
  // The refused third packet is not kept: two receives return the two accepted packets, the third
  // finds nothing, and only then is there room to send again.
  run_sequence(&echo_dec, {{'S', 0}, {'S', 0}, {'S', A}, {'R', 0}, {'R', 0}, {'R', A}, {'S', 0}},
               "three sends: buffered frame, filter chain, refused");
  run_sequence(&echo_dec, {{'S', 0}, {'E', 0}, {'R', 0}, {'R', EOF_}, {'R', EOF_}}, "drain");
  run_sequence(&echo_dec, {{'E', 0}, {'E', EOF_}, {'S', EOF_}, {'R', EOF_}}, "drain twice, send after EOF");
  // End of stream is sticky, as the sequence above shows; only the flush makes the context accept
  // packets again.
  run_sequence(&echo_dec, {{'E', 0}, {'R', EOF_}, {'F', 0}, {'S', 0}, {'R', 0}}, "flush after EOF runs again");
  run_sequence(&echo_dec, {{'S', 0}, {'F', 0}, {'R', A}}, "flush drops the buffered frame");
  // With delay: frames come one packet late and the last one when draining.
  run_sequence(&delay_dec, {{'S', 0}, {'R', A}, {'S', 0}, {'R', 0}, {'R', A}}, "delayed output");
  run_sequence(&delay_dec, {{'S', 0}, {'E', 0}, {'R', 0}, {'R', EOF_}, {'S', EOF_}}, "delayed frame at drain");
  // Without delay_flush the drain would still return the frame from before the flush, and 'R'
  // would give 0 instead of end of stream.
  run_sequence(&delay_dec, {{'S', 0}, {'F', 0}, {'E', 0}, {'R', EOF_}}, "flush forgets the held frame");
}

TEST(DecodePipeline, InvalidUse) {
  // Allocated but never opened, so both calls must be refused before they reach the decoder.
  CtxPtr closed(codec_context_alloc(&echo_dec));
  PacketPtr pkt = packet_of({1});
  FramePtr frame = make_frame();
  EXPECT_EQ(codec_send_packet(closed.get(), pkt.get()), AVERR_INVAL);
  EXPECT_EQ(codec_receive_frame(closed.get(), frame.get()), AVERR_INVAL);

  CtxPtr ctx = open_decoder(&echo_dec);
  // A plain struct copy that borrows pkt's data without taking a reference, so pkt must outlive it
  // and it must not be unreferenced. Unlike a null packet, it is refused and does not count as the
  // end of the stream.
  AVPacket zero_size = *pkt;  // data but size 0
  zero_size.size = 0;
  EXPECT_EQ(codec_send_packet(ctx.get(), &zero_size), AVERR_INVAL);
}

TEST(DecodePipeline, TooManyDrainingErrorsEndInBug) {
  LogCapture log;
  CtxPtr ctx = open_decoder(&failing_drain_dec);
  // The send already runs the first failing attempt and reports it.
  ASSERT_EQ(codec_send_packet(ctx.get(), nullptr), AVERR_INVALIDDATA);
  FramePtr frame = make_frame();
  int errors = 0, ret;
  while ((ret = codec_receive_frame(ctx.get(), frame.get())) == AVERR_INVALIDDATA) errors++;
  // The send reported one error and the loop counts 20 more, which makes 21. The call after that
  // returns AVERR_BUG, and from then on the stream is at its end.
  EXPECT_EQ(errors + 1, 21);
  EXPECT_EQ(ret, AVERR_BUG);
  EXPECT_TRUE(log.has("Too many errors when draining, this is a bug. Stop draining and force EOF.\n", LOG_ERROR));
  EXPECT_EQ(codec_receive_frame(ctx.get(), frame.get()), AVERR_EOF);
}

// ---- Audio trimming ---------------------------------------------------------------

PacketPtr skip_packet(int size, int32_t skip, int32_t discard, int64_t pts) {
  // Byte i holds i modulo 256, so the first sample left after trimming shows where the cut was
  // made.
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  for (int i = 0; i < size; i++) bytes[size_t(i)] = uint8_t(i);
  PacketPtr pkt = packet_of(bytes);
  pkt->pts = pts;
  // With a 1/48000 time base and one byte per sample, the duration in ticks equals the size.
  pkt->duration = size;
  uint8_t *sd = packet_new_side_data(pkt.get(), PACKET_DATA_SKIP_SAMPLES, 10);
  EXPECT_NE(sd, nullptr);
  memcpy(sd, &skip, 4);
  memcpy(sd + 4, &discard, 4);
  // Two different markers in the last bytes let SkipManualExportsTheSideData check that the
  // payload arrives unchanged and in order.
  sd[8] = 1;
  sd[9] = 2;
  return pkt;
}

TEST(DecodePipeline, SkipSamplesTrimTheStart) {
  CtxPtr ctx = open_decoder(&echo_dec);
  PacketPtr pkt = skip_packet(1152, 1024, 0, 1000);
  FramePtr frame = make_frame();
  ASSERT_EQ(decode_one(ctx.get(), pkt.get(), frame.get()), 0);
  // 1152 samples minus 1024 skipped leaves 128. The timestamp moves forward by the skipped part to
  // 2024 and the duration shrinks to match.
  EXPECT_EQ(frame->sample_count, 128);
  EXPECT_EQ(frame->pts, 1000 + 1024);
  EXPECT_EQ(frame->duration, 128);
  EXPECT_EQ(frame->plane_table[0][0], uint8_t(1024 & 0xFF));

  // The next frame of the same stream is not trimmed again.
  PacketPtr plain = packet_of(std::vector<uint8_t>(64, 7));
  ASSERT_EQ(decode_one(ctx.get(), plain.get(), frame.get()), 0);
  EXPECT_EQ(frame->sample_count, 64);
}

TEST(DecodePipeline, SkipManualExportsTheSideData) {
  // With this flag the pipeline leaves all 1152 samples in place and hands the skip request to the
  // caller as frame side data.
  CtxPtr ctx = open_decoder(&echo_dec, [](AVCodecContext *c) { c->flags2 |= CODEC_FLAG2_SKIP_MANUAL; });
  PacketPtr pkt = skip_packet(1152, 1024, 0, 0);
  FramePtr frame = make_frame();
  ASSERT_EQ(decode_one(ctx.get(), pkt.get(), frame.get()), 0);
  EXPECT_EQ(frame->sample_count, 1152);
  AVFrameSideData *sd = frame_get_side_data(frame.get(), FRAME_DATA_SKIP_SAMPLES);
  ASSERT_NE(sd, nullptr);
  ASSERT_EQ(sd->size, 10u);
  int32_t skip;
  memcpy(&skip, sd->data, 4);
  EXPECT_EQ(skip, 1024);
  EXPECT_EQ(sd->data[8], 1);
  EXPECT_EQ(sd->data[9], 2);
}

TEST(DecodePipeline, DiscardPaddingAndWholeFrames) {
  CtxPtr ctx = open_decoder(&echo_dec);
  FramePtr frame = make_frame();
  // Discard cuts from the end: 100 minus 30 leaves 70 samples.
  PacketPtr tail = skip_packet(100, 0, 30, 0);
  ASSERT_EQ(decode_one(ctx.get(), tail.get(), frame.get()), 0);
  EXPECT_EQ(frame->sample_count, 70);
  EXPECT_EQ(frame->duration, 70);

  // A frame no longer than the skip is dropped whole; the rest of the skip
  // applies to the next frame.
  PacketPtr first = skip_packet(100, 150, 0, 0);
  // The send succeeds, but dropping the whole frame leaves nothing to receive. Of the 150 samples
  // to skip 50 remain, so the next 100-sample frame keeps 50.
  EXPECT_EQ(decode_one(ctx.get(), first.get(), frame.get()), AVERR_AGAIN);
  PacketPtr second = packet_of(std::vector<uint8_t>(100, 9));
  ASSERT_EQ(decode_one(ctx.get(), second.get(), frame.get()), 0);
  EXPECT_EQ(frame->sample_count, 50);
}

// ---- Parameter changes ----------------------------------------------------------------

PacketPtr param_packet(std::vector<uint32_t> words) {
  PacketPtr pkt = packet_of({1, 2, 3, 4, 5, 6});
  uint8_t *sd = packet_new_side_data(pkt.get(), PACKET_DATA_PARAM_CHANGE, words.size() * 4);
  EXPECT_NE(sd, nullptr);
  // Writes each word in little-endian order whatever the host's byte order: 44100 is 0xAC44 and
  // becomes 44 AC 00 00.
  for (size_t i = 0; i < words.size(); i++)
    for (int b = 0; b < 4; b++) sd[4 * i + b] = uint8_t(words[i] >> (8 * b));
  return pkt;
}

TEST(DecodePipeline, ParameterChanges) {
  LogCapture log;
  CtxPtr ctx = open_decoder(&echo_dec);
  FramePtr frame = make_frame();
  // The first word is a bit mask of what follows: 1 announces a channel count, 4 a sample rate,
  // with the values in that order. The change applies before decoding, so this packet's own frame
  // already has the new values.
  PacketPtr change = param_packet({1 | 4, 2, 44100});  // channels 2, rate 44100
  ASSERT_EQ(decode_one(ctx.get(), change.get(), frame.get()), 0);
  EXPECT_EQ(ctx->ch_layout.count, 2);
  EXPECT_EQ(ctx->sample_rate, 44100);
  EXPECT_EQ(frame->sample_rate, 44100);
  EXPECT_EQ(frame->layout.count, 2);

  // Beyond the channel limit: refused, and only fatal with "explode".
  PacketPtr too_many = param_packet({1, 513});
  // The error is logged and the packet is still decoded, with the two channels set by the previous
  // change.
  EXPECT_EQ(decode_one(ctx.get(), too_many.get(), frame.get()), 0);
  EXPECT_EQ(ctx->ch_layout.count, 2);
  EXPECT_TRUE(log.has("Invalid channel count", LOG_ERROR));
  EXPECT_TRUE(log.has("Error applying parameter changes.\n", LOG_ERROR));

  CtxPtr strict = open_decoder(&echo_dec, [](AVCodecContext *c) { c->err_recognition |= ERR_DETECT_EXPLODE; });
  // The mask promises a sample rate but no second word follows. With explode set, the send itself
  // returns the error.
  PacketPtr truncated = param_packet({4});
  EXPECT_EQ(codec_send_packet(strict.get(), truncated.get()), AVERR_INVALIDDATA);
  EXPECT_TRUE(log.has("PARAM_CHANGE side data too small.\n", LOG_ERROR));

  CtxPtr fixed = open_decoder(&echo_no_paramchange, [](AVCodecContext *c) { c->err_recognition |= ERR_DETECT_EXPLODE; });
  PacketPtr any = param_packet({4, 8000});
  EXPECT_EQ(codec_send_packet(fixed.get(), any.get()), AVERR_INVAL);
  EXPECT_TRUE(
      log.has("This decoder does not support parameter changes, but PARAM_CHANGE side data was sent to it.\n", LOG_ERROR));
}

// ---- Frame checks ------------------------------------------------------------------

TEST(DecodePipeline, InvalidFrameIsABug) {
  LogCapture log;
  // The decoder never sets a rate of its own, so the frame ends up with rate 0 and fails
  // validation although its buffer and samples are fine.
  CtxPtr ctx = open_decoder(&echo_dec, [](AVCodecContext *c) { c->sample_rate = 0; });
  PacketPtr pkt = packet_of({1, 2});
  FramePtr frame = make_frame();
  EXPECT_EQ(decode_one(ctx.get(), pkt.get(), frame.get()), AVERR_BUG);
  EXPECT_TRUE(log.has("An invalid frame was output by a decoder. This is a bug, please report it.\n", LOG_ERROR));
  // A rejected frame is released before the call returns, so the caller gets no buffers along with
  // the error.
  EXPECT_EQ(frame->buffers[0], nullptr);
}

TEST(DecodePipeline, Cropping) {
  LogCapture log;
  CtxPtr ctx = open_decoder(&video_dec);
  FramePtr frame = make_frame();
  // Cropping 10 and 20 from a width of 30 leaves no pixels. The pipeline clears the crop, warns
  // and still delivers the frame at full width.
  PacketPtr bad = video_packet(30, 8, 10, 20);
  ASSERT_EQ(decode_one(ctx.get(), bad.get(), frame.get()), 0);
  EXPECT_TRUE(log.has("Invalid cropping information set by a decoder: 10/20/0/0 (frame size 30x8). This is a bug, "
                           "please report it\n", LOG_WARNING));
  EXPECT_EQ(frame->width, 30);
  EXPECT_EQ(frame->crop_left, 0u);

  PacketPtr good = video_packet(30, 8, 0, 10);
  ASSERT_EQ(decode_one(ctx.get(), good.get(), frame.get()), 0);
  EXPECT_EQ(frame->width, 20);
}

TEST(DecodePipeline, DropChangedFrames) {
  LogCapture log;
  CtxPtr ctx = open_decoder(&video_dec, [](AVCodecContext *c) { c->flags |= CODEC_FLAG_DROPCHANGED; });
  FramePtr frame = make_frame();
  const int sizes[][2] = {{16, 8}, {16, 8}, {32, 8}, {32, 8}, {16, 8}};
  // The first frame sets the reference size, and a dropped frame does not replace it. The second
  // 32x8 frame is therefore dropped too, and the return to 16x8 passes again.
  const int want[] = {0, 0, AVERR_INPUT_CHANGED, AVERR_INPUT_CHANGED, 0};
  for (int i = 0; i < 5; i++) {
    PacketPtr pkt = video_packet(sizes[i][0], sizes[i][1]);
    pkt->pts = 40 * i;
    EXPECT_EQ(decode_one(ctx.get(), pkt.get(), frame.get()), want[i]) << i;
  }
  // Frames are numbered from 1 in the message, so index 2 with timestamp 80 is #3.
  EXPECT_TRUE(log.has("dropped changed frame #3 pts 80 drop count: 1 \n", LOG_INFO));
  EXPECT_TRUE(log.has("dropped changed frame #4 pts 120 drop count: 2 \n", LOG_INFO));
}

TEST(DecodePipeline, BestEffortTimestamps) {
  struct Case {
    const char *what;
    std::vector<int64_t> pts, dts, want;
  };
  const int64_t U = AV_TS_UNSET;
  // In the last case pts falls from 100 to 50, so the result switches to dts 40. It stays with dts
  // even when pts rises again from 0 to 10, because earlier faults still count.
  const Case cases[] = {
      {"pts only", {0, 40, 80}, {U, U, U}, {0, 40, 80}},
      {"repeating dts", {0, 40, 80}, {0, 0, 0}, {0, 40, 80}},
      {"dts only", {U, U, U}, {0, 40, 80}, {0, 40, 80}},
      {"decreasing pts", {100, 50, 0, 10}, {0, 40, 80, 120}, {100, 40, 80, 120}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The choice depends on the timestamps seen so far, so each case needs a new context.
    CtxPtr ctx = open_decoder(&echo_dec);
    FramePtr frame = make_frame();
    for (size_t i = 0; i < c.pts.size(); i++) {
      PacketPtr pkt = packet_of({1, 2});
      pkt->pts = c.pts[i];
      pkt->dts = c.dts[i];
      ASSERT_EQ(decode_one(ctx.get(), pkt.get(), frame.get()), 0);
      EXPECT_EQ(frame->best_effort_ts, c.want[i]) << i;
    }
  }
}

TEST(DecodePipeline, FramePropertiesFromThePacket) {
  // Without this flag the packet's opaque pointer would not be carried over to the frame.
  CtxPtr ctx = open_decoder(&echo_dec, [](AVCodecContext *c) { c->flags |= CODEC_FLAG_COPY_OPAQUE; });
  PacketPtr pkt = packet_of({1, 2, 3});
  pkt->pts = 77;
  pkt->pos = 1234;
  pkt->duration = 3;
  int marker = 0;
  pkt->opaque = &marker;
  uint8_t *gain = packet_new_side_data(pkt.get(), PACKET_DATA_REPLAYGAIN, 16);
  ASSERT_NE(gain, nullptr);
  memset(gain, 0xAB, 16);
  FramePtr frame = make_frame();
  ASSERT_EQ(decode_one(ctx.get(), pkt.get(), frame.get()), 0);
  EXPECT_EQ(frame->pts, 77);
  EXPECT_EQ(frame->packet_pos, 1234);
  EXPECT_EQ(frame->packet_size, 3);
  EXPECT_EQ(frame->user_opaque, &marker);
  AVFrameSideData *sd = frame_get_side_data(frame.get(), FRAME_DATA_REPLAYGAIN);
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(sd->size, 16u);
  EXPECT_EQ(sd->data[15], 0xAB);
  EXPECT_EQ(frame->private_ref, nullptr);  // the decode data is gone before the caller sees the frame
}

// ---- Buffers ------------------------------------------------------------------------

TEST(DecodeBuffers, DefaultPoolsAlignAndReuse) {
  // The odd size exercises rounding: the chroma planes of a 33x17 picture are 17x9.
  CtxPtr ctx = open_decoder(&video_dec, [](AVCodecContext *c) {
    c->pix_fmt = PIXFMT_YUV420P;
    c->width = 33;
    c->height = 17;
  });
  FramePtr a = make_frame();
  a->width = 33;
  a->height = 17;
  a->format = PIXFMT_YUV420P;
  ASSERT_EQ(get_frame_buffer(ctx.get(), a.get(), 0), 0);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(a->line_bytes[i] % 16, 0) << i;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a->planes[i]) % 16, 0u) << i;
  }
  EXPECT_GE(a->line_bytes[0], 48);  // 33 rounded up to the 16-pixel alignment
  // The frame came straight from get_frame_buffer and not through a receive call, so its decode
  // data is still attached.
  EXPECT_NE(frame_decode_data(a.get()), nullptr);
  // Kept only to compare addresses; the memory goes back to the pool with the unref below.
  uint8_t *first = a->planes[0];
  frame_unref(a.get());
  // The unref resets the frame's fields, so size and format must be set again before the next
  // request.
  a->width = 33;
  a->height = 17;
  a->format = PIXFMT_YUV420P;
  ASSERT_EQ(get_frame_buffer(ctx.get(), a.get(), 0), 0);
  EXPECT_EQ(a->planes[0], first);  // the pool gave the same buffer back

  // Audio with more planes than the frame's fixed table.
  CtxPtr audio = open_decoder(&echo_dec, [](AVCodecContext *c) { speaker_layout_default(&c->ch_layout, 10); });
  FramePtr f = make_frame();
  f->format = SAMPLEFMT_FLTP;
  f->sample_count = 100;
  ASSERT_EQ(get_frame_buffer(audio.get(), f.get(), 0), 0);
  EXPECT_EQ(f->layout.count, 10);
  // Eight of the ten planar channels fit the fixed table, which leaves two extra buffers.
  EXPECT_EQ(f->extra_buffer_count, 2);
  for (int c = 0; c < 10; c++) {
    ASSERT_NE(f->plane_table[c], nullptr);
    // 100 float samples take 400 bytes. Filling each plane with its own number shows that the last
    // one is writable to its end and not overlapped by the others.
    memset(f->plane_table[c], c, 400);
  }
  EXPECT_EQ(f->plane_table[9][399], 9);
}

TEST(DecodeBuffers, RefusedRequests) {
  LogCapture log;
  CtxPtr ctx = open_decoder(&echo_dec, [](AVCodecContext *c) { c->max_samples = 10; });
  FramePtr f = make_frame();
  f->sample_count = 11;
  f->format = SAMPLEFMT_U8;
  EXPECT_EQ(get_frame_buffer(ctx.get(), f.get(), 0), AVERR_INVAL);
  EXPECT_TRUE(log.has("samples per frame 11, exceeds max_samples 10\n", LOG_ERROR));
  EXPECT_TRUE(log.has("get_buffer() failed\n", LOG_ERROR));

  // Width and height are valid and no format is set on the frame or the context, so the missing
  // format alone causes the refusal.
  CtxPtr video = open_decoder(&video_dec, [](AVCodecContext *c) { c->pix_fmt = PIXFMT_NONE; });
  FramePtr v = make_frame();
  v->width = v->height = 8;
  EXPECT_EQ(get_frame_buffer(video.get(), v.get(), 0), AVERR_INVAL);
  EXPECT_TRUE(log.has("video_get_buffer: image parameters invalid\n", LOG_ERROR));
}

// ---- Formats and palettes ------------------------------------------------------------

TEST(DecodeFormats, DefaultAndNegotiatedChoices) {
  LogCapture log;
  CtxPtr ctx = open_decoder(&video_dec);
  // Candidates are listed in order of preference and end with PIXFMT_NONE. video_dec has no
  // hardware configuration, so the hardware format is passed over although it comes first.
  const AVPixFmt hw_then_sw[] = {PIXFMT_DRM_PRIME, PIXFMT_YUV420P, PIXFMT_NONE};
  EXPECT_EQ(default_get_format(ctx.get(), hw_then_sw), PIXFMT_YUV420P);
  EXPECT_EQ(negotiate_format(ctx.get(), hw_then_sw), PIXFMT_YUV420P);
  EXPECT_EQ(ctx->sw_pix_fmt, PIXFMT_YUV420P);

  // nv12 is a real format that was not offered, while 9999 below is no format at all. Both end in
  // PIXFMT_NONE but log different messages.
  ctx->get_format = [](AVCodecContext *, const AVPixFmt *) { return PIXFMT_NV12; };
  EXPECT_EQ(negotiate_format(ctx.get(), hw_then_sw), PIXFMT_NONE);
  EXPECT_TRUE(log.has("Invalid return from get_format(): nv12 not in possible list.\n", LOG_ERROR));
  ctx->get_format = [](AVCodecContext *, const AVPixFmt *) { return AVPixFmt(9999); };
  EXPECT_EQ(negotiate_format(ctx.get(), hw_then_sw), PIXFMT_NONE);
  EXPECT_TRUE(log.has("Invalid format returned by get_format() callback.\n", LOG_ERROR));
}

TEST(DecodeFormats, PaletteSideData) {
  LogCapture log;
  uint8_t palette[1024] = {};
  PacketPtr pkt = packet_of({0});
  // Four bytes short of the 1024 a palette needs. The 0x11 fill would show up in palette[0] if any
  // of it were copied.
  uint8_t *wrong = packet_new_side_data(pkt.get(), PACKET_DATA_PALETTE, 1020);
  ASSERT_NE(wrong, nullptr);
  memset(wrong, 0x11, 1020);
  EXPECT_EQ(copy_palette(palette, pkt.get(), nullptr), 0);
  EXPECT_TRUE(log.has("Palette size 1020 is wrong\n", LOG_ERROR));
  EXPECT_EQ(palette[0], 0);

  PacketPtr right = packet_of({0});
  uint8_t *pal = packet_new_side_data(right.get(), PACKET_DATA_PALETTE, 1024);
  ASSERT_NE(pal, nullptr);
  memset(pal, 0x22, 1024);
  EXPECT_EQ(copy_palette(palette, right.get(), nullptr), 1);
  EXPECT_EQ(palette[1023], 0x22);
}

// ---- Hardware configurations ------------------------------------------------------

int failing_hwaccel_init(AVCodecContext *) { return AVERR_EXTERNAL; }

const AVHWAccelDef failing_hwaccel = [] {
  AVHWAccelDef a{};
  a.name = "vxtest_accel";
  a.kind = MEDIA_KIND_VIDEO;
  a.pix_fmt = PIXFMT_DRM_PRIME;
  a.init = failing_hwaccel_init;
  return a;
}();
// The internal method means the decoder handles the format itself, so there is neither a device
// type nor an accelerator.
const AVHWConfig internal_config = {PIXFMT_DRM_PRIME, HW_CONFIG_METHOD_INTERNAL, HWDEVICE_TYPE_NONE, nullptr};
const AVHWConfig accel_config = {PIXFMT_DRM_PRIME, HW_CONFIG_METHOD_AD_HOC, HWDEVICE_TYPE_DRM, &failing_hwaccel};
// Configuration lists end with a null pointer.
const AVHWConfig *const internal_configs[] = {&internal_config, nullptr};
const AVHWConfig *const accel_configs[] = {&accel_config, nullptr};

TEST(DecodeFormats, HardwareConfigurations) {
  LogCapture log;
  // The context keeps using this local copy, so it is declared first and thus destroyed after the
  // context.
  AVCodec internal = video_dec;
  internal.hw_configs = internal_configs;
  CtxPtr ctx = open_decoder(&internal);
  const AVPixFmt hw_only[] = {PIXFMT_DRM_PRIME, PIXFMT_NONE};
  EXPECT_EQ(default_get_format(ctx.get(), hw_only), PIXFMT_DRM_PRIME);
  EXPECT_EQ(negotiate_format(ctx.get(), hw_only), PIXFMT_DRM_PRIME);

  // An accelerator that fails to start is dropped and the callback asked
  // again without its format.
  AVCodec accel = video_dec;
  accel.hw_configs = accel_configs;
  CtxPtr actx = open_decoder(&accel);
  // Takes whatever comes first: drm_prime in the first round, then yuv420p once the failed format
  // has been removed. If the list were not shortened, it would pick the failing format again.
  actx->get_format = [](AVCodecContext *, const AVPixFmt *fmts) { return fmts[0]; };
  const AVPixFmt both[] = {PIXFMT_DRM_PRIME, PIXFMT_YUV420P, PIXFMT_NONE};
  EXPECT_EQ(negotiate_format(actx.get(), both), PIXFMT_YUV420P);
  EXPECT_EQ(actx->hwaccel, nullptr);
  EXPECT_TRUE(log.has("Failed setup for format drm_prime: hwaccel initialisation returned error.\n", LOG_ERROR));
  EXPECT_TRUE(log.has("Format drm_prime not usable, retrying get_format() without it.\n", LOG_DEBUG));
}

// ---- Subtitles ------------------------------------------------------------------------

int text_decode(AVCodecContext *, AVSubtitle *sub, int *got, const AVPacket *pkt) {
  // Allocated with the library's own allocator because subtitle_free releases the array, the
  // rectangle and the text.
  sub->rects = static_cast<AVSubtitleRect **>(mem_alloc_zeroed(sizeof(AVSubtitleRect *)));
  sub->rects[0] = static_cast<AVSubtitleRect *>(mem_alloc_zeroed(sizeof(AVSubtitleRect)));
  sub->num_rects = 1;
  sub->rects[0]->kind = SUBTITLE_TEXT;
  // Packet data need not end in a zero byte, so the copy is limited to the packet size and
  // terminated.
  sub->rects[0]->text = mem_strndup(reinterpret_cast<const char *>(pkt->data), size_t(pkt->size));
  *got = 1;
  return pkt->size;
}

// Built by hand because decoder() sets the audio/video callback, while subtitles use a callback
// with another signature and kind.
const AVCodec text_dec = [] {
  AVCodec c{};
  c.name = "vxtest_text";
  c.long_name = "vxtest_text";
  c.kind = MEDIA_KIND_SUBTITLE;
  c.id = CODEC_ID_SUBRIP;
  c.cb_kind = CODEC_CB_DECODE_SUB;
  c.cb.decode_sub = text_decode;
  return c;
}();

CtxPtr open_text(const char *charenc, int *ret_out = nullptr) {
  CtxPtr ctx(codec_context_alloc(&text_dec));
  ctx->pkt_timebase = AVFraction{1, 1000};
  // Set before codec_open, which checks the encoding and opens the converter. A null charenc
  // leaves the option at its default.
  if (charenc) {
    EXPECT_EQ(option_set(ctx.get(), "sub_charenc", charenc, 0), 0);
  }
  int ret = codec_open(ctx.get(), nullptr, nullptr);
  if (ret_out)
    *ret_out = ret;
  else
    EXPECT_EQ(ret, 0);
  return ctx;
}

TEST(DecodeSubtitles, RecodingTimesAndValidation) {
  // Converters depend on the C library, so the test is skipped where this one is missing.
  // iconv_open reports failure as -1 cast to iconv_t, not as null.
  iconv_t probe = iconv_open("UTF-8", "ISO-8859-1");
  if (probe == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "this C library has no ISO-8859-1 converter";
  iconv_close(probe);
  LogCapture log;
  // 0xE9 is é in ISO-8859-1 but not valid UTF-8 on its own. The same packet thus serves both the
  // recoding check, where it becomes C3 A9, and the validation failure.
  PacketPtr pkt = packet_of({'c', 'a', 'f', 0xE9});
  pkt->pts = 1500;
  pkt->duration = 2000;
  AVSubtitle sub{};
  int got = 0;

  CtxPtr latin = open_text("ISO-8859-1");
  EXPECT_EQ(latin->sub_charenc_mode, SUB_CHARENC_MODE_PRE_DECODER);
  ASSERT_GE(codec_decode_subtitle(latin.get(), &sub, &got, pkt.get()), 0);
  ASSERT_EQ(got, 1);
  EXPECT_STREQ(sub.rects[0]->text, "caf\xC3\xA9");
  // 1500 ticks of 1/1000 second become 1500000 microseconds, while the display time stays in
  // milliseconds.
  EXPECT_EQ(sub.pts, 1500000);
  EXPECT_EQ(sub.end_display_time, 2000u);
  EXPECT_EQ(sub.format, 1);
  EXPECT_EQ(latin->frame_num, 1);
  // sub is used again below, so its rectangles must be released first.
  subtitle_free(&sub);

  CtxPtr plain = open_text(nullptr);
  EXPECT_EQ(codec_decode_subtitle(plain.get(), &sub, &got, pkt.get()), AVERR_INVALIDDATA);
  // got was still 1 from the first decode, so this shows that a failed call resets it. The
  // rectangle made by text_decode is released as well.
  EXPECT_EQ(got, 0);
  EXPECT_EQ(sub.rects, nullptr);
  EXPECT_TRUE(log.has("Invalid UTF-8 in decoded subtitles text; maybe missing -sub_charenc option\n", LOG_ERROR));

  int ret = 0;
  // Passing ret keeps open_text from treating the expected failure as a test failure.
  CtxPtr unknown = open_text("NO-SUCH-CHARSET-VX", &ret);
  EXPECT_LT(ret, 0);
  EXPECT_TRUE(log.has("Unable to open iconv context with input character encoding \"NO-SUCH-CHARSET-VX\"\n", LOG_ERROR));

  // Opened by hand because open_decoder expects success. The option can be set on any codec
  // context; it is codec_open that refuses it for audio.
  CtxPtr audio(codec_context_alloc(&echo_dec));
  speaker_layout_default(&audio->ch_layout, 1);
  ASSERT_EQ(option_set(audio.get(), "sub_charenc", "ISO-8859-1", 0), 0);
  EXPECT_EQ(codec_open(audio.get(), nullptr, nullptr), AVERR_INVAL);
  EXPECT_TRUE(log.has("Character encoding is only supported with subtitles codecs\n", LOG_ERROR));

  CtxPtr not_sub = open_decoder(&echo_dec);
  EXPECT_EQ(codec_decode_subtitle(not_sub.get(), &sub, &got, pkt.get()), AVERR_INVAL);
  EXPECT_TRUE(log.has("Invalid media type for subtitles\n", LOG_ERROR));
}

}  // namespace
