// The encoding pipeline: pre-initialisation checks, the send/receive state
// machine, last-frame padding, the simple encode loop with timestamp
// completion, packet buffers and reconstructed frames.
#include <climits>
#include <cstdio>
#include <cstring>

#include "codec/codec_desc.h"
#include "codec/codec_internal.h"
#include "codec/decode_state.h"
#include "codec/encode.h"
#include "util/buffer.h"
#include "util/error.h"
#include "util/frame.h"
#include "util/imgutils.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"
#include "util/pixfmt.h"
#include "util/samplefmt.h"

// The hardware frames layer sits above the codec layer.
[[gnu::weak]] AVPixFmt hwframes_format(const AVDataRef *frames) noexcept;
// Null when the layer that defines it is not linked, so it is tested before use.
[[gnu::weak]] AVPixFmt hwframes_sw_format(const AVDataRef *frames) noexcept;

namespace {

// A packet holding only side data counts as output too, or the loop in encode_receive would go on
// and encode into it.
bool has_packet(const AVPacket *pkt) { return pkt->data || pkt->side_data_count; }

// Falls back to the number when a value has no name. The result may point into buf, which has to
// outlive its use.
const char *fmt_text(char *buf, size_t size, const char *name, int value) {
  if (name) return name;
  snprintf(buf, size, "%d", value);
  return buf;
}

// Checks the video settings before the encoder opens and adjusts some of them in ctx: the colour
// range, the raw bit depth and the software format.
int preinit_video(AVCodecContext *ctx) {
  const AVCodec *codec = ctx->codec;
  const PixelFormatInfo *desc = pixfmt_info(ctx->pix_fmt);
  char num[16];
  if (codec->pix_fmts) {
    const AVPixFmt *p = codec->pix_fmts;
    while (*p != PIXFMT_NONE && *p != ctx->pix_fmt) p++;
    // Clearing desc sends a format that is not in the codec's list down the same error path as an
    // unknown one. The YUVJ formats carry full range in their name, so color_range is made to
    // agree.
    if (*p == PIXFMT_NONE) desc = nullptr;
    else if (*p == PIXFMT_YUVJ420P || *p == PIXFMT_YUVJ422P || *p == PIXFMT_YUVJ444P || *p == PIXFMT_YUVJ411P ||
             *p == PIXFMT_YUVJ440P)
      ctx->color_range = COLOR_RANGE_FULL;
  }
  // Also without a list: nothing can be encoded from an unknown format.
  if (!desc) {
    log_message(ctx, LOG_ERROR, "Specified pixel format %s is invalid or not supported\n",
                fmt_text(num, sizeof num, pixfmt_name(ctx->pix_fmt), ctx->pix_fmt));
    return AVERR_INVAL;
  }
  // More than 8 raw bits cannot come from a format of 8 bits or fewer: 10 with an 8-bit format is
  // lowered to 8 with a warning. Zero, meaning not set, is left alone.
  if (ctx->bits_per_raw_sample < 0 || (ctx->bits_per_raw_sample > 8 && desc->comp[0].depth <= 8)) {
    log_message(ctx, LOG_WARNING, "Specified bit depth %d not possible with the specified pixel formats depth %d\n",
                ctx->bits_per_raw_sample, desc->comp[0].depth);
    ctx->bits_per_raw_sample = desc->comp[0].depth;
  }
  if (ctx->width <= 0 || ctx->height <= 0) {
    log_message(ctx, LOG_ERROR, "dimensions not set\n");
    return AVERR_INVAL;
  }
  // Makes sure that ticks_per_frame times the numerator fits in an int. The division avoids
  // overflowing in the test itself.
  if (ctx->ticks_per_frame && ctx->time_base.numerator &&
      ctx->ticks_per_frame > INT_MAX / ctx->time_base.numerator) {
    log_message(ctx, LOG_ERROR, "ticks_per_frame %d too large for the timebase %d/%d.", ctx->ticks_per_frame,
                ctx->time_base.numerator, ctx->time_base.denominator);
    return AVERR_INVAL;
  }
  if (ctx->hw_frames_ctx) {
    if (hwframes_format && hwframes_format(ctx->hw_frames_ctx) != ctx->pix_fmt) {
      log_message(ctx, LOG_ERROR, "Mismatching AVCodecContext.pix_fmt and AVHWFramesContext.format\n");
      return AVERR_INVAL;
    }
    if (hwframes_sw_format) {
      AVPixFmt sw = hwframes_sw_format(ctx->hw_frames_ctx);
      // An unset software format is taken from the frames context; one that is set must agree with
      // it.
      if (ctx->sw_pix_fmt != PIXFMT_NONE && ctx->sw_pix_fmt != sw) {
        log_message(ctx, LOG_ERROR, "Mismatching AVCodecContext.sw_pix_fmt (%s) and AVHWFramesContext.sw_format (%s)\n",
                    pixfmt_name(ctx->sw_pix_fmt), pixfmt_name(sw));
        return AVERR_INVAL;
      }
      ctx->sw_pix_fmt = sw;
    }
  }
  return 0;
}

// Checks the audio settings against the codec's lists, where a missing list means no restriction.
// It may change sample_fmt and fills in bits_per_raw_sample.
int preinit_audio(AVCodecContext *ctx) {
  const AVCodec *codec = ctx->codec;
  char num[16];
  if (codec->sample_fmts) {
    const AVSampleFmt *p = codec->sample_fmts;
    for (; *p != SAMPLEFMT_NONE; p++) {
      if (*p == ctx->sample_fmt) break;
      // With a single channel, a listed format for which sample_fmt_planar gives the same result
      // replaces the requested one. The first entry that passes either test wins, so
      // ctx->sample_fmt can differ afterwards.
      if (ctx->ch_layout.count == 1 && sample_fmt_planar(*p) == sample_fmt_planar(ctx->sample_fmt)) {
        ctx->sample_fmt = *p;
        break;
      }
    }
    if (*p == SAMPLEFMT_NONE) {
      log_message(ctx, LOG_ERROR, "Specified sample format %s is invalid or not supported\n",
                  fmt_text(num, sizeof num, sample_fmt_name(ctx->sample_fmt), ctx->sample_fmt));
      return AVERR_INVAL;
    }
  }
  if (codec->supported_samplerates) {
    // The list ends with 0, so a sample rate of 0 runs to the terminator and is refused. Without a
    // list, only negative rates are refused below.
    const int *r = codec->supported_samplerates;
    while (*r && *r != ctx->sample_rate) r++;
    if (!*r) {
      log_message(ctx, LOG_ERROR, "Specified sample rate %d is not supported\n", ctx->sample_rate);
      return AVERR_INVAL;
    }
  }
  if (ctx->sample_rate < 0) {
    log_message(ctx, LOG_ERROR, "Specified sample rate %d is not supported\n", ctx->sample_rate);
    return AVERR_INVAL;
  }
  if (codec->ch_layouts) {
    // A layout with a channel count of 0 ends the list.
    const AVSpeakerLayout *l = codec->ch_layouts;
    while (l->count && speaker_layout_differs(l, &ctx->ch_layout)) l++;
    if (!l->count) {
      char text[512];
      if (speaker_layout_describe(&ctx->ch_layout, text, sizeof text) < 0) snprintf(text, sizeof text, "?");
      log_message(ctx, LOG_ERROR, "Specified channel layout '%s' is not supported\n", text);
      return AVERR_INVAL;
    }
  }
  // A format of 2 bytes per sample gives 16 bits, unless the caller already set a value.
  if (!ctx->bits_per_raw_sample) ctx->bits_per_raw_sample = 8 * sample_fmt_bytes(ctx->sample_fmt);
  return 0;
}

// Audio frames must match what the encoder was opened with: the encoders
// size their work from the context.
int check_frame(AVCodecContext *ctx, const AVFrame *frame) {
  // Only the channel count is compared, not the layout itself. A negative sample count is refused
  // here, so the size arithmetic in accept_frame starts from zero or more.
  if (ctx->kind == MEDIA_KIND_AUDIO) {
    if (frame->format != ctx->sample_fmt || frame->layout.count != ctx->ch_layout.count || frame->sample_count < 0) {
      log_message(ctx, LOG_ERROR, "Frame parameters (%s, %d channels) differ from the encoder's (%s, %d channels)\n",
                  sample_fmt_name(static_cast<AVSampleFmt>(frame->format)), frame->layout.count,
                  sample_fmt_name(ctx->sample_fmt), ctx->ch_layout.count);
      return AVERR_INVAL;
    }
  } else if (ctx->kind == MEDIA_KIND_VIDEO) {
    if (frame->format != ctx->pix_fmt) {
      log_message(ctx, LOG_ERROR, "Frame pixel format %s differs from the encoder's %s\n",
                  pixfmt_name(static_cast<AVPixFmt>(frame->format)), pixfmt_name(ctx->pix_fmt));
      return AVERR_INVAL;
    }
  }
  return 0;
}

// A short last frame padded with silence up to target samples.
int pad_last_frame(AVCodecContext *ctx, AVFrame *dst, const AVFrame *src, int target) {
  const auto fmt = static_cast<AVSampleFmt>(src->format);
  const int channels = ctx->ch_layout.count;
  dst->format = src->format;
  dst->sample_count = target;
  int ret = speaker_layout_copy(&dst->layout, &ctx->ch_layout);
  // Format, sample count and layout must be set first, since they determine how large the buffers
  // have to be.
  if (ret >= 0) ret = frame_get_buffer(dst, 0);
  if (ret >= 0) ret = frame_copy_props(dst, src);
  if (ret >= 0) {
    samples_copy(dst->plane_table, src->plane_table, 0, 0, src->sample_count, channels, fmt);
    // Silence starts where the copied samples end: 1000 samples with a target of 1024 get 24
    // silent ones at offset 1000.
    samples_fill_silence(dst->plane_table, src->sample_count, target - src->sample_count, channels, fmt);
  }
  if (ret < 0) frame_unref(dst);
  return ret;
}

// Checks the caller's frame and places it in buffer_frame, as a reference or as a padded copy.
// codec_send_frame calls it only while buffer_frame is empty.
int accept_frame(AVCodecContext *ctx, const AVFrame *src) {
  CodecInternal *in = ctx->internal;
  PipelineState *state = pipeline_state(ctx);
  AVFrame *dst = in->buffer_frame;
  int ret = check_frame(ctx, src);
  if (ret < 0) return ret;
  bool padded = false;
  bool last = false;
  if (ctx->kind == MEDIA_KIND_AUDIO) {
    // The service type can change with any frame. memcpy is used because the side data is plain
    // bytes without a promised alignment for int32_t.
    if (AVFrameSideData *sd = frame_get_side_data(src, FRAME_DATA_AUDIO_SERVICE_TYPE); sd && sd->size >= 4) {
      int32_t v;
      memcpy(&v, sd->data, 4);
      ctx->audio_service_type = v;
    }
    if (!(ctx->codec->capabilities & CAP_VARIABLE)) {
      // With a fixed frame size only the final frame may be short, so any frame after a short one
      // is an error.
      if (state->last_audio_frame) {
        log_message(ctx, LOG_ERROR, "frame_size (%d) was not respected for a non-last frame\n", ctx->frame_size);
        return AVERR_INVAL;
      }
      if (src->sample_count > ctx->frame_size) {
        log_message(ctx, LOG_ERROR, "nb_samples (%d) > frame_size (%d)\n", src->sample_count, ctx->frame_size);
        return AVERR_INVAL;
      }
      if (src->sample_count < ctx->frame_size) {
        last = true;
        // An encoder that takes a small last frame gets it unpadded, but the frame still counts as
        // the last.
        if (!(ctx->codec->capabilities & CAP_SMALL_LAST_FRAME)) {
          const int64_t multiple = state->pad_samples ? state->pad_samples : ctx->frame_size;
          // Rounds up to a whole multiple: 300 samples with pad_samples 128 give (300 + 127) / 128
          // * 128 = 384. The 64-bit multiple keeps the sum from overflowing. An empty frame gives
          // 0 and is not padded.
          const int64_t target = (src->sample_count + multiple - 1) / multiple * multiple;
          if (target != src->sample_count) {
            if (target > INT_MAX) return AVERR_INVAL;
            if ((ret = pad_last_frame(ctx, dst, src, int(target))) < 0) return ret;
            padded = true;
          }
        }
      }
    }
  }
  if (!padded && (ret = frame_ref(dst, src)) < 0) return ret;
  // Set only once the frame is stored, so a failed call does not block a retry with the same
  // frame.
  if (last) state->last_audio_frame = 1;
  // A nonzero packet_duration overrides duration. Without CODEC_FLAG_FRAME_DURATION the duration
  // is then cleared, and call_encoder works out audio durations from the sample count.
  if (dst->packet_duration && dst->packet_duration != dst->duration) dst->duration = dst->packet_duration;
  if (!(ctx->flags & CODEC_FLAG_FRAME_DURATION)) dst->duration = 0;
  return 0;
}

// Runs the encoder of callback kind CODEC_CB_ENCODE once.
int call_encoder(AVCodecContext *ctx, AVPacket *pkt, AVFrame *frame, int *got_packet) {
  const AVCodec *codec = ctx->codec;
  int ret = codec->cb.encode(ctx, pkt, frame, got_packet);
  FATAL_ASSERT(ret <= 0);
  // Anything the encoder left in pkt is dropped, so has_packet cannot mistake it for output.
  if (ret < 0 || !*got_packet) {
    packet_unref(pkt);
    *got_packet = 0;
    return ret;
  }
  // Data without a buffer lies in memory the packet does not own, such as the scratch area of
  // alloc_packet_scratch, which the next call may overwrite.
  if (pkt->data && !pkt->buffer) {
    // Scratch bytes: move them into a buffer of the packet's own.
    uint8_t *data = pkt->data;
    const int size = pkt->size;
    // get_packet_buffer requires a packet without data, so the pointer is kept aside and cleared
    // first.
    pkt->data = nullptr;
    ret = get_packet_buffer(ctx, pkt, size, 0);
    if (ret < 0) {
      if (frame) frame_unref(frame);
      return ret;
    }
    memcpy(pkt->data, data, size_t(size));
  }
  // Encoders with delay that still take the timestamps of the frame they are
  // given: they flush at end of stream.
  const bool eof_flush = codec->caps_internal & CODEC_INTCAP_EOF_FLUSH;
  // Without delay the packet belongs to the frame just given, so its times can be copied. A
  // delayed encoder may be returning an earlier frame and has to set them itself, unless it has
  // the end-of-stream flush capability.
  if (!(codec->capabilities & CAP_DELAY) || (frame && eof_flush)) {
    if (frame) {
      if (pkt->pts == AV_TS_UNSET) pkt->pts = frame->pts;
      // For 1024 samples at 48000 Hz and a timebase of 1/1000, the sample count gives about 21.
      // Values set by the encoder are kept.
      if (!pkt->duration) {
        if (frame->duration)
          pkt->duration = frame->duration;
        else if (ctx->kind == MEDIA_KIND_AUDIO && ctx->sample_rate > 0)
          pkt->duration = scale_to_base(frame->sample_count, AVFraction{1, ctx->sample_rate}, ctx->time_base);
      }
      ctx->reordered_opaque = frame->reordered_opaque;
      if (ctx->flags & CODEC_FLAG_COPY_OPAQUE) {
        pkt->opaque = frame->user_opaque;
        if ((ret = data_ref_replace(&pkt->opaque_ref, frame->opaque_ref)) < 0) {
          packet_unref(pkt);
          return ret;
        }
      }
    }
  }
  const AVCodecDesc *desc = ctx->codec_descriptor;
  // Only a delayed encoder for a codec with reordering supplies its own dts. For the others
  // packets leave in display order, so dts equals pts.
  const bool sets_dts = desc && (desc->props & CODEC_PROP_REORDER) && (codec->capabilities & CAP_DELAY) && !eof_flush;
  if (!sets_dts) pkt->dts = pkt->pts;
  return 0;
}

// Feeds the encoder one frame, or null while draining. It may return 0 without a packet, so
// encode_receive calls it until has_packet is true or an error such as AVERR_AGAIN ends the loop.
int encode_simple_once(AVCodecContext *ctx, AVPacket *pkt) {
  CodecInternal *in = ctx->internal;
  if (in->draining_done) return AVERR_EOF;
  AVFrame *frame = in->in_frame;
  int ret;
  if (!frame->buffers[0] && !in->draining) {
    frame_unref(frame);
    ret = encoder_get_frame(ctx, frame);
    if (ret < 0 && ret != AVERR_EOF) return ret;
  }
  AVFrame *given = frame;
  if (!frame->buffers[0]) {
    // An encoder without delay holds nothing back, so draining ends here without calling it.
    if (!(ctx->codec->capabilities & CAP_DELAY)) return AVERR_EOF;
    given = nullptr;
  }
  int got_packet = 0;
  ret = call_encoder(ctx, pkt, given, &got_packet);
  // A drain call that yields no packet means the encoder has nothing more to give, and later calls
  // return AVERR_EOF at once.
  if (in->draining && !got_packet) in->draining_done = 1;
  frame_unref(in->in_frame);
  return ret;
}

// The encode step shared by both calls.
int encode_receive(AVCodecContext *ctx, AVPacket *pkt) {
  CodecInternal *in = ctx->internal;
  if (in->draining_done) return AVERR_EOF;
  // A filled packet would be taken for new output by the loop below.
  FATAL_ASSERT(!pkt->data && !pkt->side_data_count);
  if (ctx->kind == MEDIA_KIND_VIDEO) {
    // First-pass statistics from the previous call are emptied, so old text is not read again if
    // this call writes none.
    if ((ctx->flags & CODEC_FLAG_PASS1) && ctx->stats_out) ctx->stats_out[0] = '\0';
    if (image_check_size_limit(unsigned(ctx->width), unsigned(ctx->height), ctx->max_pixels, PIXFMT_NONE, 0, ctx) <
        0)
      return AVERR_INVAL;
  }
  int ret;
  if (ctx->codec->cb_kind == CODEC_CB_RECEIVE_PACKET) {
    // An encoder of this kind delivers the packet directly, without the scratch copy of
    // call_encoder, so its data must already have a buffer.
    ret = ctx->codec->cb.receive_packet(ctx, pkt);
    if (ret < 0)
      packet_unref(pkt);
    else
      FATAL_ASSERT(!pkt->data || pkt->buffer);
  } else {
    ret = 0;
    while (!has_packet(pkt)) {
      ret = encode_simple_once(ctx, pkt);
      if (ret < 0) break;
    }
  }
  if (ret >= 0) {
    PipelineState *state = pipeline_state(ctx);
    // For intra-only codecs this marks each packet as a key packet; otherwise the flag is 0 and
    // changes nothing.
    if (state) pkt->flags |= state->intra_only_flag;
  }
  // An encoder with the receive_packet callback reports its end only through this code, so it is
  // recorded here for both kinds.
  if (ret == AVERR_EOF) in->draining_done = 1;
  return ret;
}

}  // namespace

// Validates the context and creates what the send and receive calls rely on. The settings are
// checked first, so a refused one allocates nothing here. Later failures leave what was already
// created attached to ctx->internal.
int encode_preinit(AVCodecContext *ctx) noexcept {
  CodecInternal *in = ctx->internal;
  const AVCodec *codec = ctx->codec;
  int ret;
  if (ctx->time_base.numerator <= 0 || ctx->time_base.denominator <= 0) {
    log_message(ctx, LOG_ERROR, "The encoder timebase is not set.\n");
    return AVERR_INVAL;
  }
  if ((ctx->flags & CODEC_FLAG_COPY_OPAQUE) && !(codec->capabilities & CAP_REORDERED_OPAQUE)) {
    log_message(ctx, LOG_ERROR, "The copy_opaque flag is set, but the encoder does not support it.\n");
    return AVERR_INVAL;
  }
  if (ctx->kind == MEDIA_KIND_VIDEO)
    ret = preinit_video(ctx);
  else if (ctx->kind == MEDIA_KIND_AUDIO)
    ret = preinit_audio(ctx);
  else
    ret = 0;
  if (ret < 0) return ret;
  if ((ctx->kind == MEDIA_KIND_VIDEO || ctx->kind == MEDIA_KIND_AUDIO) && ctx->bit_rate > 0 && ctx->bit_rate < 1000)
    log_message(ctx, LOG_WARNING, "Bitrate %lld is extremely low, maybe you mean %lldk\n",
                static_cast<long long>(ctx->bit_rate), static_cast<long long>(ctx->bit_rate));
  // An unset initial occupancy becomes three quarters of the buffer: 1000000 gives 750000. The
  // 64-bit product avoids overflow for large buffers.
  if (!ctx->rc_initial_buffer_occupancy)
    ctx->rc_initial_buffer_occupancy = int(int64_t(ctx->rc_buffer_size) * 3 / 4);

  if ((ret = pipeline_state_create(ctx)) < 0) return ret;
  PipelineState *state = pipeline_state(ctx);
  const AVCodecDesc *desc = ctx->codec_descriptor;
  if (desc && (desc->props & CODEC_PROP_INTRA_ONLY)) state->intra_only_flag = PACKET_FLAG_KEY;

  // Only encode_simple_once uses in_frame, so encoders with other callbacks do without it.
  if (codec->cb_kind == CODEC_CB_ENCODE) {
    in->in_frame = frame_alloc();
    if (!in->in_frame) return AVERR_NOMEM;
  }
  if (ctx->flags & CODEC_FLAG_RECON_FRAME) {
    if (!(codec->capabilities & CAP_RECON_FRAME)) {
      log_message(ctx, LOG_ERROR, "Reconstructed frame output requested from an encoder not supporting it\n");
      return AVERR_NOSYS;
    }
    in->recon_frame = frame_alloc();
    if (!in->recon_frame) return AVERR_NOMEM;
  }
  return 0;
}

void encode_release(AVCodecContext *ctx) noexcept { pipeline_state_free(ctx); }

// Has no effect before encode_preinit has created the state. Zero or a negative value makes
// accept_frame pad to frame_size again.
void encoder_set_pad_samples(AVCodecContext *ctx, int pad_samples) noexcept {
  if (PipelineState *state = pipeline_state(ctx)) state->pad_samples = pad_samples > 0 ? pad_samples : 0;
}

// Stores one frame and, if no packet is waiting, encodes at once. This usually empties
// buffer_frame, so the next send can succeed before the caller has fetched a packet. A null frame
// starts draining, after which further sends return AVERR_EOF.
int codec_send_frame(AVCodecContext *ctx, const AVFrame *frame) noexcept {
  if (!codec_is_open(ctx) || !codec_is_encoder(ctx->codec)) return AVERR_INVAL;
  CodecInternal *in = ctx->internal;
  if (in->draining) return AVERR_EOF;
  // Tested before the null frame is handled, so draining cannot begin while an accepted frame
  // still waits. encoder_get_frame relies on this, as it reports the end without looking at
  // buffer_frame.
  if (in->buffer_frame->buffers[0]) return AVERR_AGAIN;
  int ret;
  if (!frame) {
    in->draining = 1;
  } else if ((ret = accept_frame(ctx, frame)) < 0) {
    return ret;
  }
  if (!has_packet(in->buffer_pkt)) {
    ret = encode_receive(ctx, in->buffer_pkt);
    // AVERR_AGAIN and AVERR_EOF only mean that no packet is ready. The frame itself was accepted,
    // so the call succeeds.
    if (ret < 0 && ret != AVERR_AGAIN && ret != AVERR_EOF) return ret;
  }
  ctx->frame_num++;
  ctx->frame_number_legacy++;
  return 0;
}

int codec_receive_packet(AVCodecContext *ctx, AVPacket *pkt) noexcept {
  // Emptying the packet first satisfies the assertion in encode_receive and releases what the
  // caller left from the previous call.
  packet_unref(pkt);
  if (!codec_is_open(ctx) || !codec_is_encoder(ctx->codec)) return AVERR_INVAL;
  CodecInternal *in = ctx->internal;
  // The packet made during codec_send_frame is older than anything encoded now, so it goes out
  // first to keep the order.
  if (has_packet(in->buffer_pkt)) {
    packet_move_ref(pkt, in->buffer_pkt);
    return 0;
  }
  return encode_receive(ctx, pkt);
}

int encoder_receive_recon_frame(AVCodecContext *ctx, AVFrame *frame) noexcept {
  CodecInternal *in = ctx->internal;
  if (!(ctx->flags & CODEC_FLAG_RECON_FRAME) || !in->recon_frame) return AVERR_INVAL;
  // An empty recon_frame is the end only once the encoder is fully drained; before that, more
  // input or packet calls may still fill it.
  if (!in->recon_frame->buffers[0]) return in->draining_done ? AVERR_EOF : AVERR_AGAIN;
  frame_move_ref(frame, in->recon_frame);
  return 0;
}

// Hands the waiting frame over to the encoder side. Moving it leaves buffer_frame empty, which
// lets codec_send_frame accept the next one.
int encoder_get_frame(AVCodecContext *ctx, AVFrame *frame) noexcept {
  CodecInternal *in = ctx->internal;
  if (in->draining) return AVERR_EOF;
  if (!in->buffer_frame->buffers[0]) return AVERR_AGAIN;
  frame_move_ref(frame, in->buffer_frame);
  return 0;
}

namespace {

// Asks the callback for size bytes and checks what it returned.
int request_packet_buffer(AVCodecContext *ctx, AVPacket *pkt, int64_t size, int flags) {
  if (size < 0 || size > INT_MAX - PACKET_PADDING) return AVERR_INVAL;
  FATAL_ASSERT(!pkt->data && !pkt->buffer);
  // Set before the callback, which learns the wanted size from the packet, as
  // default_packet_buffer does.
  pkt->size = int(size);
  if (int ret = ctx->get_encode_buffer(ctx, pkt, flags); ret < 0) return ret;
  if (!pkt->data || !pkt->buffer) {
    log_message(ctx, LOG_ERROR, "No buffer returned by get_encode_buffer()\n");
    return AVERR_INVAL;
  }
  // The callback promises at least size bytes; padding is zeroed only as
  // far as its buffer reaches.
  const uint8_t *begin = pkt->buffer->data;
  const size_t offset = size_t(pkt->data - begin);
  // Bytes from data to the end of its buffer, or 0 if data lies outside it. A buffer of 1100 bytes
  // with data at offset 20 leaves 1080; for a size of 1000 that is enough, with 80 to spare for
  // padding.
  const size_t room = pkt->data >= begin && offset <= pkt->buffer->size ? pkt->buffer->size - offset : 0;
  if (room < size_t(size)) {
    log_message(ctx, LOG_ERROR, "No buffer returned by get_encode_buffer()\n");
    return AVERR_INVAL;
  }
  size_t pad = room - size_t(size);
  memset(pkt->data + size, 0, pad < PACKET_PADDING ? pad : PACKET_PADDING);
  return 0;
}

}  // namespace

// Gives the packet a buffer of its own through the get_encode_buffer callback. On failure the
// packet is emptied, so the caller has nothing to release.
int get_packet_buffer(AVCodecContext *ctx, AVPacket *pkt, int64_t size, int flags) noexcept {
  const int ret = request_packet_buffer(ctx, pkt, size, flags);
  if (ret >= 0) return 0;
  log_message(ctx, LOG_ERROR, "get_encode_buffer() failed\n");
  packet_unref(pkt);
  return ret;
}

int default_packet_buffer(AVCodecContext *ctx, AVPacket *pkt, int flags) noexcept {
  (void)flags;
  // Leaves room for adding the padding without passing INT_MAX.
  if (pkt->size < 0 || pkt->size > INT_MAX - PACKET_PADDING) return AVERR_INVAL;
  if (pkt->data || pkt->buffer) {
    log_message(ctx, LOG_ERROR, "avpkt->{data,buf} != NULL in default_packet_buffer()\n");
    return AVERR_INVAL;
  }
  AVDataRef *ref = data_buffer_alloc(size_t(pkt->size) + PACKET_PADDING);
  if (!ref) {
    log_message(ctx, LOG_ERROR, "Failed to allocate packet of size %d\n", pkt->size);
    return AVERR_NOMEM;
  }
  // The packet takes over the reference, so unreferencing the packet gives the buffer back.
  pkt->buffer = ref;
  pkt->data = ref->data;
  return 0;
}

// Points the packet at the context's scratch memory, for encoders that know only an upper bound of
// the output size. They lower pkt->size afterwards, and call_encoder copies just that many bytes.
// The memory is shared by all calls on this context, so it holds one packet at a time.
int alloc_packet_scratch(AVCodecContext *ctx, AVPacket *pkt, int64_t size) noexcept {
  if (size < 0 || size > INT_MAX - PACKET_PADDING) {
    log_message(ctx, LOG_ERROR, "Invalid minimum required packet size %lld (max allowed is %d)\n",
                static_cast<long long>(size), INT_MAX - PACKET_PADDING);
    return AVERR_INVAL;
  }
  FATAL_ASSERT(!pkt->data);
  CodecInternal *in = ctx->internal;
  mem_fast_alloc(&in->byte_buffer, &in->byte_buffer_size, size_t(size) + PACKET_PADDING);
  if (!in->byte_buffer) {
    log_message(ctx, LOG_ERROR, "Failed to allocate packet of size %lld\n", static_cast<long long>(size));
    return AVERR_NOMEM;
  }
  memset(in->byte_buffer + size, 0, PACKET_PADDING);
  pkt->data = in->byte_buffer;
  pkt->size = int(size);
  return 0;
}

// Prepares a frame from the encoder's settings and gives it buffers. For audio the sample count is
// not set here, so the caller must do that first.
int alloc_encoder_frame(AVCodecContext *ctx, AVFrame *frame) noexcept {
  int ret;
  if (ctx->kind == MEDIA_KIND_VIDEO) {
    frame->format = ctx->pix_fmt;
    if (frame->width <= 0 || frame->height <= 0) {
      // Takes the larger of the display and coded size, since the encoder may write whole blocks:
      // a height of 1080 with a coded height of 1088 gives 1088.
      frame->width = ctx->width > ctx->coded_width ? ctx->width : ctx->coded_width;
      frame->height = ctx->height > ctx->coded_height ? ctx->height : ctx->coded_height;
    }
  } else if (ctx->kind == MEDIA_KIND_AUDIO) {
    frame->sample_rate = ctx->sample_rate;
    frame->format = ctx->sample_fmt;
    if ((ret = speaker_layout_copy(&frame->layout, &ctx->ch_layout)) < 0) {
      log_message(ctx, LOG_ERROR, "get_buffer() failed\n");
      return ret;
    }
  }
  ret = default_frame_buffer(ctx, frame, 0);
  if (ret < 0) {
    log_message(ctx, LOG_ERROR, "get_buffer() failed\n");
    frame_unref(frame);
  }
  return ret;
}

// Writes one subtitle straight into the caller's buffer, outside the send and receive calls, and
// returns the encoder's own result.
int codec_encode_subtitle(AVCodecContext *ctx, uint8_t *buf, int buf_size, const AVSubtitle *sub) noexcept {
  if (!codec_is_open(ctx) || ctx->codec->cb_kind != CODEC_CB_ENCODE_SUB) return AVERR_INVAL;
  // Display must start at the subtitle's pts, so a delayed start has to be moved into pts by the
  // caller.
  if (sub->start_display_time) {
    log_message(ctx, LOG_ERROR, "start_display_time must be 0.\n");
    return -1;
  }
  int ret = ctx->codec->cb.encode_sub(ctx, buf, buf_size, sub);
  ctx->frame_num++;
  ctx->frame_number_legacy++;
  return ret;
}
