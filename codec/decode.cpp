// The decoding pipeline: pre-initialisation, the send/receive state
// machine, the simple decode loop with audio trimming, packet fetching with
// parameter changes, best-effort timestamps and flushing.
#include <cerrno>
#include <climits>
#include <cstring>

#include <iconv.h>

#include "codec/bsf/bsf.h"
#include "codec/codec_desc.h"
#include "codec/codec_internal.h"
#include "codec/decode.h"
#include "codec/decode_state.h"
#include "util/error.h"
#include "util/frame.h"
#include "util/imgutils.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"
#include "util/samplefmt.h"

namespace {

constexpr int MAX_CHANNELS = 512;

// Reads little-endian byte by byte, so p needs no alignment and the host's byte order does not
// matter. Widening to unsigned first keeps a high top byte from being shifted into a sign bit.
uint32_t rl32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The first buffer reference marks a frame as occupied. The loop in decode_simple and the
// one-frame store in buffer_frame both rely on this, so an unwanted frame has to be unreferenced,
// not just ignored.
bool has_frame(const AVFrame *frame) { return frame->buffers[0] != nullptr; }

// Divides by a power of two and rounds up, by shifting the negated value. For 1081 and shift 1,
// -1081 >> 1 is -541, which gives 541. The 64-bit step leaves room to negate any int.
int shift_round_up(int x, int shift) {
  if (shift > 31) shift = 31;
  if (shift <= 0) return x;
  return int(-((-int64_t(x)) >> shift));
}

int param_change_too_small(AVCodecContext *ctx) {
  log_message(ctx, LOG_ERROR, "PARAM_CHANGE side data too small.\n");
  return AVERR_INVALIDDATA;
}

// Applies the fields a "Param Change" item carries, in the order they appear.
int read_param_change(AVCodecContext *ctx, const uint8_t *data, const uint8_t *end) {
  if (!(ctx->codec->capabilities & CAP_PARAMCHANGE)) {
    log_message(ctx, LOG_ERROR,
                "This decoder does not support parameter changes, but PARAM_CHANGE side data was sent to it.\n");
    return AVERR_INVAL;
  }
  // A 32-bit flag word comes first; the fields for bits 1, 2, 4 and 8 follow in that order, with
  // no gap for absent ones. Flags of 5 therefore need 12 bytes: flags, channel count and sample
  // rate. Each field checks the remaining length before it is read.
  if (end - data < 4) return param_change_too_small(ctx);
  const uint32_t flags = rl32(data);
  data += 4;
  if (flags & 1) {
    if (end - data < 4) return param_change_too_small(ctx);
    uint32_t count = rl32(data);
    data += 4;
    // The same channel limit as opening a context.
    if (count == 0 || count > uint32_t(INT_MAX) || count > MAX_CHANNELS) {
      log_message(ctx, LOG_ERROR, "Invalid channel count");
      return AVERR_INVALIDDATA;
    }
    // A count alone does not tell the speaker order, and the old mask would contradict it, so the
    // layout becomes unspecified and the legacy mask 0. A mask sent under flag 2 can then refine
    // this.
    speaker_layout_release(&ctx->ch_layout);
    ctx->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
    ctx->ch_layout.count = int(count);
    ctx->channels = int(count);
    ctx->channel_layout = 0;
  }
  if (flags & 2) {
    if (end - data < 8) return param_change_too_small(ctx);
    uint64_t mask = uint64_t(rl32(data)) | uint64_t(rl32(data + 4)) << 32;
    data += 8;
    // A zero mask uses up its 8 bytes but leaves the layout as it is.
    if (mask) {
      // A mask that contradicts the count it came with describes nothing.
      int count = mask_channel_count(mask);
      if (((flags & 1) && count != ctx->ch_layout.count)) {
        log_message(ctx, LOG_ERROR, "Invalid channel layout\n");
        return AVERR_INVALIDDATA;
      }
      // Built in a local so that the context keeps its layout if the mask is refused. The
      // assignment below hands over what the local holds, so the local is not released.
      AVSpeakerLayout layout{};
      if (int ret = speaker_layout_from_mask(&layout, mask); ret < 0) return ret;
      speaker_layout_release(&ctx->ch_layout);
      ctx->ch_layout = layout;
      ctx->channels = layout.count;
      ctx->channel_layout = mask;
    }
  }
  if (flags & 4) {
    if (end - data < 4) return param_change_too_small(ctx);
    uint32_t rate = rl32(data);
    data += 4;
    if (rate == 0 || rate > uint32_t(INT_MAX)) {
      log_message(ctx, LOG_ERROR, "Invalid sample rate");
      return AVERR_INVALIDDATA;
    }
    ctx->sample_rate = int(rate);
  }
  if (flags & 8) {
    if (end - data < 8) return param_change_too_small(ctx);
    uint32_t w = rl32(data), h = rl32(data + 4);
    data += 8;
    // A refused size zeroes the dimensions, so the context does not go on with the old ones.
    if (int ret = image_check_size_limit(w, h, ctx->max_pixels, PIXFMT_NONE, 0, ctx); ret < 0) {
      ctx->coded_width = ctx->coded_height = ctx->width = ctx->height = 0;
      return ret;
    }
    ctx->coded_width = int(w);
    ctx->coded_height = int(h);
    // The item carries the coded size; the output size is reduced by lowres. A coded height of
    // 1080 with lowres 2 gives 270.
    ctx->width = shift_round_up(int(w), ctx->lowres);
    ctx->height = shift_round_up(int(h), ctx->lowres);
  }
  return 0;
}

// Reads a "Param Change" item and applies it to the context.
int apply_param_change(AVCodecContext *ctx, const AVPacket *pkt) {
  size_t size = 0;
  const uint8_t *data = packet_get_side_data(pkt, PACKET_DATA_PARAM_CHANGE, &size);
  if (!data) return 0;
  const int ret = read_param_change(ctx, data, data + size);
  if (ret >= 0) return 0;
  log_message(ctx, LOG_ERROR, "Error applying parameter changes.\n");
  // Without ERR_DETECT_EXPLODE a bad item is only logged and decoding goes on. Fields applied
  // before the error stay applied: a good channel count followed by a bad sample rate leaves the
  // new count in the context.
  return (ctx->err_recognition & ERR_DETECT_EXPLODE) ? ret : 0;
}

// Judges which of the two timestamps is more reliable by counting how often each fails to
// increase; a repeated value counts as a fault. When one is unset, the other serves as its last
// value for the next comparison.
int64_t best_effort_timestamp(AVCodecContext *ctx, int64_t pts, int64_t dts) {
  if (dts != AV_TS_UNSET) {
    ctx->pts_correction_num_faulty_dts += dts <= ctx->pts_correction_last_dts;
    ctx->pts_correction_last_dts = dts;
  } else if (pts != AV_TS_UNSET) {
    ctx->pts_correction_last_dts = pts;
  }
  if (pts != AV_TS_UNSET) {
    ctx->pts_correction_num_faulty_pts += pts <= ctx->pts_correction_last_pts;
    ctx->pts_correction_last_pts = pts;
  } else if (dts != AV_TS_UNSET) {
    ctx->pts_correction_last_pts = dts;
  }
  // pts is preferred until it has more faults than dts. If the last pts was 20 and 15 arrives
  // while dts has risen steadily, pts has 1 fault against 0 and dts is returned. With both unset
  // the result is unset.
  if (pts != AV_TS_UNSET &&
      (ctx->pts_correction_num_faulty_pts <= ctx->pts_correction_num_faulty_dts || dts == AV_TS_UNSET))
    return pts;
  return dts;
}

// Skip and discard side data of the current packet, applied to an audio
// frame. *got_frame may be cleared; *discarded counts dropped samples.
void trim_audio(AVCodecContext *ctx, AVFrame *frame, int *got_frame, int64_t *discarded) {
  CodecInternal *in = ctx->internal;
  uint32_t discard_padding = 0;
  uint8_t skip_reason = 0, discard_reason = 0;
  size_t side_size = 0;
  uint8_t *side = packet_get_side_data(in->last_pkt_props, PACKET_DATA_SKIP_SAMPLES, &side_size);
  // The item is two 32-bit little-endian counts, samples to skip at the start and to discard at
  // the end, followed by a reason byte for each.
  if (side && side_size >= 10) {
    int32_t skip = int32_t(rl32(side));
    in->skip_samples = skip > 0 ? skip : 0;
    discard_padding = rl32(side + 4);
    skip_reason = side[8];
    discard_reason = side[9];
    log_message(ctx, LOG_DEBUG, "skip %d / discard %d samples due to side data\n", int(in->skip_samples),
                int32_t(discard_padding));
    // Taken once: the later frames of the same packet must not skip again.
    memset(side, 0, 4);
  }
  // Counts of 2^31 and above turn negative here and fail the padding test below, so they trim
  // nothing.
  const int32_t padding = int32_t(discard_padding);

  // In manual mode no samples are removed; the counts travel with the frame in the same 10-byte
  // form. skip_samples is cleared only once the side data exists, so it survives a call without a
  // frame or a failed allocation.
  if (ctx->flags2 & CODEC_FLAG2_SKIP_MANUAL) {
    if (*got_frame) {
      AVFrameSideData *sd = frame_new_side_data(frame, FRAME_DATA_SKIP_SAMPLES, 10);
      if (sd) {
        uint32_t s = uint32_t(in->skip_samples);
        for (int i = 0; i < 4; i++) {
          sd->data[i] = uint8_t(s >> (8 * i));
          sd->data[4 + i] = uint8_t(discard_padding >> (8 * i));
        }
        sd->data[8] = skip_reason;
        sd->data[9] = discard_reason;
        in->skip_samples = 0;
      }
    }
    return;
  }
  // A frame the decoder marked for discard is dropped whole, but its samples still count towards
  // the skip; otherwise later frames would lose too many.
  if (*got_frame && (frame->flags & FRAME_FLAG_DISCARD)) {
    in->skip_samples -= frame->sample_count;
    if (in->skip_samples < 0) in->skip_samples = 0;
    *discarded += frame->sample_count;
    *got_frame = 0;
  }
  // The skip can outlast a packet. With 2112 to skip, 1024 samples per packet and no new skip
  // item, two frames vanish (2112, 1088, 64 left) and the third loses its first 64 samples.
  if (in->skip_samples > 0 && *got_frame) {
    if (frame->sample_count <= in->skip_samples) {
      *discarded += frame->sample_count;
      in->skip_samples -= frame->sample_count;
      *got_frame = 0;
      log_message(ctx, LOG_DEBUG, "skip whole frame, skip left: %d\n", int(in->skip_samples));
    } else {
      const int skip = int(in->skip_samples);
      const int channels = frame->layout.count;
      // Source and destination are the same planes: with 1024 samples and 64 to skip, samples 64
      // to 1023 move to 0 to 959. sample_count is lowered only afterwards, because this call needs
      // the old value.
      samples_copy(frame->plane_table, frame->plane_table, 0, skip, frame->sample_count - skip, channels,
                   static_cast<AVSampleFmt>(frame->format));
      const int rate = frame->sample_rate;
      // With a time base of 1/48000 at 48000 Hz, 64 skipped samples move pts and dts on by 64 and
      // shorten the duration by 64. A duration shorter than the shift is left alone, so it cannot
      // go negative.
      if (ctx->pkt_timebase.numerator && rate) {
        int64_t d = scale_to_base(skip, AVFraction{1, rate}, ctx->pkt_timebase);
        if (frame->pts != AV_TS_UNSET) frame->pts += d;
        if (frame->packet_dts != AV_TS_UNSET) frame->packet_dts += d;
        if (frame->duration >= d) frame->duration -= d;
      } else {
        log_message(ctx, LOG_WARNING, "Could not update timestamps for skipped samples.\n");
      }
      log_message(ctx, LOG_DEBUG, "skip %d/%d samples\n", skip, frame->sample_count);
      frame->sample_count -= skip;
      in->skip_samples = 0;
    }
  }
  // sample_count already lacks the samples skipped above, so the padding is compared with what
  // remains.
  if (padding > 0 && padding <= frame->sample_count && *got_frame) {
    if (padding == frame->sample_count) {
      *discarded += frame->sample_count;
      *got_frame = 0;
    } else {
      const int rate = frame->sample_rate;
      if (ctx->pkt_timebase.numerator && rate)
        frame->duration = scale_to_base(frame->sample_count - padding, AVFraction{1, rate}, ctx->pkt_timebase);
      else
        log_message(ctx, LOG_WARNING, "Could not update timestamps for discarded samples.\n");
      log_message(ctx, LOG_DEBUG, "discard %d/%d samples\n", padding, frame->sample_count);
      frame->sample_count -= padding;
    }
  }
}

// One iteration of the simple loop.
int decode_simple_step(AVCodecContext *ctx, AVFrame *frame, int64_t *discarded) {
  CodecInternal *in = ctx->internal;
  AVPacket *pkt = in->in_pkt;
  const AVCodec *codec = ctx->codec;
  int ret;

  // in_pkt keeps its unread bytes between calls, and a new packet is fetched only when none are
  // left. End of stream is let through, since a decoder with CAP_DELAY still has to be called with
  // an empty packet to give up its held frames.
  if (!pkt->data && !in->draining) {
    packet_unref(pkt);
    ret = decoder_get_packet(ctx, pkt);
    if (ret < 0 && ret != AVERR_EOF) return ret;
  }
  if (in->draining_done) return AVERR_EOF;
  // Without CAP_DELAY the decoder holds nothing back, so there is nothing to drain.
  if (!pkt->data && !(codec->capabilities & CAP_DELAY)) return AVERR_EOF;
  if (codec->cb_kind != CODEC_CB_DECODE) return AVERR_INVAL;  // subtitles use codec_decode_subtitle

  int got_frame = 0;
  ret = codec->cb.decode(ctx, frame, &got_frame, pkt);
  if (!(codec->caps_internal & CODEC_INTCAP_SETS_PKT_DTS)) frame->packet_dts = pkt->dts;
  if (ctx->kind == MEDIA_KIND_VIDEO) {
    // Without reordering, the packet just passed in is the one the frame came from; with B-frames
    // it may not be.
    if (!ctx->has_b_frames) frame->packet_pos = pkt->pos;
    if (!(codec->capabilities & CAP_DR1)) {
      if (!frame->sample_aspect.numerator) frame->sample_aspect = ctx->sample_aspect_ratio;
      if (!frame->width) frame->width = ctx->width;
      if (!frame->height) frame->height = ctx->height;
      if (frame->format < 0) frame->format = ctx->pix_fmt;
    }
  }
  // Kept apart from got_frame, which discarding and trimming may clear. The draining test below
  // must see what the decoder produced, or one trimmed frame would end the drain while others are
  // still held.
  const int decoder_got_frame = got_frame;

  if (ctx->kind == MEDIA_KIND_VIDEO) {
    if (frame->flags & FRAME_FLAG_DISCARD) got_frame = 0;
  } else if (ctx->kind == MEDIA_KIND_AUDIO) {
    if (got_frame) {
      if (frame->format < 0) frame->format = ctx->sample_fmt;
      if (!frame->layout.count) {
        int r = speaker_layout_copy(&frame->layout, &ctx->ch_layout);
        if (r < 0) ret = r;
      }
      if (!frame->sample_rate) frame->sample_rate = ctx->sample_rate;
      frame->channel_count = frame->layout.count;
      frame->channel_mask = frame->layout.order == AV_CHANNEL_ORDER_BITMASK ? frame->layout.u.mask : 0;
    }
    // Called without a frame too, so that a skip count in the packet's side data is still picked
    // up.
    if (ret >= 0) trim_audio(ctx, frame, &got_frame, discarded);
    if (!in->showed_multi_packet_warning && ret >= 0 && ret != pkt->size &&
        !(codec->capabilities & CAP_SUBFRAMES)) {
      log_message(ctx, LOG_WARNING, "Multiple frames in a packet.\n");
      in->showed_multi_packet_warning = 1;
    }
  }
  // Also empties a frame that was trimmed away or discarded, so that the loop in decode_simple
  // carries on.
  if (!got_frame) frame_unref(frame);
  // A video packet is used up in one call, whatever byte count the decoder returned.
  if (ctx->kind == MEDIA_KIND_VIDEO && ret >= 0) ret = pkt->size;
  // Neither bytes consumed nor a frame made: calling again with the same
  // bytes would never end.
  if (ret == 0 && !decoder_got_frame && pkt->size > 0) ret = pkt->size;

  // While draining, a call that gives neither frame nor error means that the decoder is empty.
  // Errors are tolerated 21 times; the 22nd ends the drain, as a decoder that fails on each call
  // would otherwise never finish.
  if (in->draining && !decoder_got_frame) {
    if (ret < 0) {
      const int max_errors = 21;  // frame threading would add its thread count
      if (in->nb_draining_errors++ >= max_errors) {
        log_message(ctx, LOG_ERROR, "Too many errors when draining, this is a bug. Stop draining and force EOF.\n");
        in->draining_done = 1;
        ret = AVERR_BUG;
      }
    } else {
      in->draining_done = 1;
    }
  }

  if (ret < 0 || ret >= pkt->size) {
    packet_unref(pkt);
  } else {
    // The rest of the packet waits for the next call: 400 bytes used of 1000 leave 600. The
    // timestamps belong to the first frame only, so they are unset for those that follow.
    const int consumed = ret;
    pkt->data += consumed;
    pkt->size -= consumed;
    pkt->pts = AV_TS_UNSET;
    pkt->dts = AV_TS_UNSET;
    if (!(codec->caps_internal & CODEC_INTCAP_SETS_FRAME_PROPS)) {
      // stream_index of last_pkt_props holds the bytes left in the packet, not a stream number;
      // decoder_get_packet sets it to the packet size.
      in->last_pkt_props->stream_index -= consumed;
      in->last_pkt_props->pts = AV_TS_UNSET;
      in->last_pkt_props->dts = AV_TS_UNSET;
    }
  }
  if (got_frame) FATAL_ASSERT(frame->buffers[0]);
  return ret < 0 ? ret : 0;
}

int decode_simple(AVCodecContext *ctx, AVFrame *frame) {
  int64_t discarded = 0;
  while (!has_frame(frame)) {
    // Bounds the time spent in one call when long runs of samples are thrown away; the caller gets
    // AVERR_AGAIN and may call again.
    if (discarded > ctx->max_samples) return AVERR_AGAIN;
    int ret = decode_simple_step(ctx, frame, &discarded);
    if (ret < 0) return ret;
  }
  return 0;
}

// The receive step shared by both calls.
int decode_receive(AVCodecContext *ctx, AVFrame *frame) {
  CodecInternal *in = ctx->internal;
  int ret;
  if (ctx->codec->cb_kind == CODEC_CB_RECEIVE_FRAME)
    ret = ctx->codec->cb.receive_frame(ctx, frame);
  else
    ret = decode_simple(ctx, frame);
  // Recorded here for both callback kinds, so a later decode_simple_step returns end of stream at
  // once instead of calling the decoder again.
  if (ret == AVERR_EOF) in->draining_done = 1;

  if (ret >= 0) {
    FrameDecodeData *fdd = frame_decode_data(frame);
    // A decoder with CAP_DR1 has to deliver frames that carry decode data; others may come
    // without.
    if (!fdd) FATAL_ASSERT(!(ctx->codec->capabilities & CAP_DR1));
    frame->best_effort_ts = best_effort_timestamp(ctx, frame->pts, frame->packet_dts);
    frame->packet_duration = frame->duration;
    if (fdd && fdd->post_process) {
      ret = fdd->post_process(ctx, frame);
      if (ret < 0) frame_unref(frame);
    }
  }
  // Reached on success and failure alike, and only after post_process has run, so the reference
  // does not leave with the frame.
  data_ref_release(&frame->private_ref);
  return ret;
}

// Clears the state despite its name; afterwards codec_send_packet accepts packets again.
void set_draining_state(CodecInternal *in) {
  in->draining = 0;
  in->draining_done = 0;
  in->nb_draining_errors = 0;
}

}  // namespace

// Needs ctx->internal and ctx->codec to be set. An error returns at once and leaves what was
// already created attached to the context.
int decode_preinit(AVCodecContext *ctx) noexcept {
  CodecInternal *in = ctx->internal;
  const AVCodec *codec = ctx->codec;
  int ret;

  mem_free_and_null(&ctx->subtitle_header);
  ctx->subtitle_header_size = 0;
  if (ctx->lowres > codec->max_lowres) {
    log_message(ctx, LOG_WARNING, "The maximum value for lowres supported by the decoder is %d\n",
                codec->max_lowres);
    ctx->lowres = codec->max_lowres;
  }
  if (ctx->sub_charenc) {
    if (ctx->kind != MEDIA_KIND_SUBTITLE) {
      log_message(ctx, LOG_ERROR, "Character encoding is only supported with subtitles codecs\n");
      return AVERR_INVAL;
    }
    const AVCodecDesc *desc = ctx->codec_descriptor;
    if (desc && (desc->props & CODEC_PROP_BITMAP_SUB)) {
      log_message(ctx, LOG_WARNING, "Codec '%s' is bitmap-based, subtitles character encoding will be ignored\n",
                  desc->name);
      ctx->sub_charenc_mode = SUB_CHARENC_MODE_DO_NOTHING;
    } else {
      if (ctx->sub_charenc_mode == SUB_CHARENC_MODE_AUTOMATIC) ctx->sub_charenc_mode = SUB_CHARENC_MODE_PRE_DECODER;
      if (ctx->sub_charenc_mode == SUB_CHARENC_MODE_PRE_DECODER) {
        // Only a probe: the converter is opened to find out whether the encoding name is known,
        // then closed, so a bad name fails here and not at the first subtitle.
        iconv_t cd = iconv_open("UTF-8", ctx->sub_charenc);
        if (cd == reinterpret_cast<iconv_t>(-1)) {
          // Saved at once, because logging may change errno.
          int err = errno;
          log_message(ctx, LOG_ERROR, "Unable to open iconv context with input character encoding \"%s\"\n",
                      ctx->sub_charenc);
          return -err;
        }
        iconv_close(cd);
      }
    }
  }
  ctx->pts_correction_num_faulty_pts = 0;
  ctx->pts_correction_num_faulty_dts = 0;
  ctx->pts_correction_last_pts = AV_TS_UNSET;
  ctx->pts_correction_last_dts = AV_TS_UNSET;
  if ((ctx->flags & CODEC_FLAG_GRAY) && ctx->kind == MEDIA_KIND_VIDEO)
    log_message(ctx, LOG_WARNING, "gray decoding requested but not enabled at configuration time\n");
  if (ctx->flags2 & CODEC_FLAG2_EXPORT_MVS) ctx->export_side_data |= CODEC_EXPORT_MVS;

  if ((ret = pipeline_state_create(ctx)) < 0) return ret;
  in->in_pkt = packet_alloc();
  in->last_pkt_props = packet_alloc();
  if (!in->in_pkt || !in->last_pkt_props) return AVERR_NOMEM;

  ret = bsf_list_parse(codec->bsfs, &in->bsf);
  if (ret < 0) {
    log_message(ctx, LOG_ERROR, "Error parsing decoder bitstream filters '%s': %s\n",
                codec->bsfs ? codec->bsfs : "null", error_text_64(ret).text);
    // The filter string comes from the codec's own definition, not from the caller, so a parse
    // failure other than lack of memory is reported as an internal error.
    return ret == AVERR_NOMEM ? AVERR_NOMEM : AVERR_BUG;
  }
  in->bsf->input_time_base = AVFraction{1, 90000};
  // The filter takes its input parameters from the context, so this has to come before bsf_init.
  if ((ret = codec_params_from_context(in->bsf->input_params, ctx)) < 0) return ret;
  return bsf_init(in->bsf);
}

void decode_release(AVCodecContext *ctx) noexcept { pipeline_state_free(ctx); }

int codec_send_packet(AVCodecContext *ctx, const AVPacket *pkt) noexcept {
  if (!codec_is_open(ctx) || !codec_is_decoder(ctx->codec)) return AVERR_INVAL;
  CodecInternal *in = ctx->internal;
  if (in->draining) return AVERR_EOF;
  // A data pointer with size 0 is refused. A null packet, or one with neither data nor side data,
  // leaves buffer_pkt empty, and the filter is sent that empty packet.
  if (pkt && !pkt->size && pkt->data) return AVERR_INVAL;

  packet_unref(in->buffer_pkt);
  if (pkt && (pkt->data || pkt->side_data_count)) {
    int ret = packet_ref(in->buffer_pkt, pkt);
    if (ret < 0) return ret;
  }
  int ret = bsf_send_packet(in->bsf, in->buffer_pkt);
  if (ret < 0) {
    packet_unref(in->buffer_pkt);
    return ret;
  }
  // Decodes one frame ahead if the store is free, so a decoding error can surface here already.
  // AVERR_AGAIN and AVERR_EOF only mean that no frame is ready, and the packet has still been
  // accepted.
  if (!has_frame(in->buffer_frame)) {
    ret = decode_receive(ctx, in->buffer_frame);
    if (ret < 0 && ret != AVERR_AGAIN && ret != AVERR_EOF) return ret;
  }
  return 0;
}

int codec_receive_frame(AVCodecContext *ctx, AVFrame *frame) noexcept {
  // Comes before the checks, so the caller's frame is empty on the early error returns too.
  frame_unref(frame);
  if (!codec_is_open(ctx)) return AVERR_INVAL;
  if (codec_is_encoder(ctx->codec)) return encoder_receive_recon_frame(ctx, frame);
  if (!codec_is_decoder(ctx->codec)) return AVERR_INVAL;
  CodecInternal *in = ctx->internal;

  int ret;
  // The frame decoded ahead by codec_send_packet is older than anything decoded now, so it goes
  // out first.
  if (has_frame(in->buffer_frame)) {
    frame_move_ref(frame, in->buffer_frame);
  } else {
    ret = decode_receive(ctx, frame);
    if (ret < 0) return ret;
  }

  bool valid;
  if (ctx->kind == MEDIA_KIND_VIDEO)
    valid = frame->format >= 0 && frame->width > 0 && frame->height > 0;
  else if (ctx->kind == MEDIA_KIND_AUDIO)
    valid = speaker_layout_is_valid(&frame->layout) && frame->sample_rate > 0;
  else
    valid = true;
  if (!valid) {
    log_message(ctx, LOG_ERROR, "An invalid frame was output by a decoder. This is a bug, please report it.\n");
    frame_unref(frame);
    return AVERR_BUG;
  }

  if (ctx->kind == MEDIA_KIND_VIDEO) {
    const size_t w = size_t(frame->width), h = size_t(frame->height);
    // Cropping has to leave at least one column and one row: 960 + 960 on a width of 1920 is
    // refused. Bad values are zeroed and the frame is still delivered.
    if (frame->crop_left >= size_t(INT_MAX) - frame->crop_right ||
        frame->crop_top >= size_t(INT_MAX) - frame->crop_bottom || frame->crop_left + frame->crop_right >= w ||
        frame->crop_top + frame->crop_bottom >= h) {
      log_message(ctx, LOG_WARNING,
                  "Invalid cropping information set by a decoder: %zu/%zu/%zu/%zu (frame size %dx%d). This is a "
                  "bug, please report it\n",
                  frame->crop_left, frame->crop_right, frame->crop_top, frame->crop_bottom, frame->width,
                  frame->height);
      frame->crop_left = frame->crop_right = frame->crop_top = frame->crop_bottom = 0;
    } else if (ctx->apply_cropping) {
      ret = frame_apply_cropping(frame, (ctx->flags & CODEC_FLAG_UNALIGNED) ? CROP_UNALIGNED : 0);
      if (ret < 0) {
        frame_unref(frame);
        return ret;
      }
    }
  }

  // Counted before the check for changed frames, so dropped frames are included in the numbering.
  ctx->frame_num++;
  ctx->frame_number_legacy++;

  if (ctx->flags & CODEC_FLAG_DROPCHANGED) {
    // The first frame sets the reference that later frames are compared with. codec_flush resets
    // neither frame_num nor these values, so the reference outlives a seek.
    if (ctx->frame_num == 1) {
      in->initial_format = frame->format;
      if (ctx->kind == MEDIA_KIND_VIDEO) {
        in->initial_width = frame->width;
        in->initial_height = frame->height;
      } else if (ctx->kind == MEDIA_KIND_AUDIO) {
        in->initial_sample_rate = frame->sample_rate ? frame->sample_rate : ctx->sample_rate;
        ret = speaker_layout_copy(&in->initial_ch_layout, &frame->layout);
        if (ret < 0) {
          frame_unref(frame);
          return ret;
        }
      }
    }
    bool changed = frame->format != in->initial_format;
    if (ctx->kind == MEDIA_KIND_VIDEO)
      changed = changed || frame->width != in->initial_width || frame->height != in->initial_height;
    else if (ctx->kind == MEDIA_KIND_AUDIO)
      changed = changed || frame->sample_rate != in->initial_sample_rate ||
                ctx->sample_rate != in->initial_sample_rate ||
                speaker_layout_differs(&frame->layout, &in->initial_ch_layout);
    if (changed) {
      in->changed_frames_dropped++;
      log_message(ctx, LOG_INFO, "dropped changed frame #%lld pts %lld drop count: %d \n",
                  static_cast<long long>(ctx->frame_num), static_cast<long long>(frame->pts),
                  in->changed_frames_dropped);
      frame_unref(frame);
      return AVERR_INPUT_CHANGED;
    }
  }
  return 0;
}

int decoder_get_packet(AVCodecContext *ctx, AVPacket *pkt) noexcept {
  CodecInternal *in = ctx->internal;
  if (in->draining) return AVERR_EOF;
  int ret = bsf_receive_packet(in->bsf, pkt);
  // The filter's end of stream, not the caller's empty packet, starts the drain; packets still
  // inside the filter come out first.
  if (ret == AVERR_EOF) in->draining = 1;
  if (ret < 0) return ret;

  if (!(ctx->codec->caps_internal & CODEC_INTCAP_SETS_FRAME_PROPS)) {
    // Keeps the packet's properties beyond its data, since trim_audio reads its side data from
    // this copy.
    packet_unref(in->last_pkt_props);
    ret = packet_copy_props(in->last_pkt_props, pkt);
    if (ret < 0) {
      packet_unref(pkt);
      return ret;
    }
    in->last_pkt_props->stream_index = pkt->size;
  }
  // Applied before the decoder sees the packet, whose data already follows the new parameters.
  ret = apply_param_change(ctx, pkt);
  if (ret < 0) {
    packet_unref(pkt);
    return ret;
  }
  return 0;
}

void codec_flush(AVCodecContext *ctx) noexcept {
  if (!codec_is_open(ctx)) return;
  CodecInternal *in = ctx->internal;
  if (codec_is_encoder(ctx->codec)) {
    if (!(ctx->codec->capabilities & CAP_ENCODER_FLUSH)) {
      log_message(ctx, LOG_WARNING, "Ignoring attempt to flush encoder that doesn't support it\n");
      return;
    }
    if (in->in_frame) frame_unref(in->in_frame);
    if (in->recon_frame) frame_unref(in->recon_frame);
    if (PipelineState *state = pipeline_state(ctx)) state->last_audio_frame = 0;
  } else {
    if (in->last_pkt_props) packet_unref(in->last_pkt_props);
    if (in->in_pkt) packet_unref(in->in_pkt);
    // Only the last timestamps are forgotten, since a seek may go backwards and would look like a
    // fault. The fault counts stay, and with them the choice between pts and dts.
    ctx->pts_correction_last_pts = AV_TS_UNSET;
    ctx->pts_correction_last_dts = AV_TS_UNSET;
    if (in->bsf) bsf_flush(in->bsf);
  }
  set_draining_state(in);
  // The stored frame and packet date from before the flush and must not come out after it.
  frame_unref(in->buffer_frame);
  packet_unref(in->buffer_pkt);
  if (ctx->codec->flush) ctx->codec->flush(ctx);
}
