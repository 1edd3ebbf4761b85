// Opening and running the decoders of input streams.
#include "cli/decoder.h"

#include <cinttypes>
#include <cstdio>
#include <deque>
#include <new>

#include "cli/encoder.h"
#include "cli/encoder_stats.h"
#include "cli/exit.h"
#include "cli/filter_binding.h"
#include "cli/input_records.h"
#include "cli/run_context.h"
#include "cli/settings.h"
#include "codec/codec_par.h"
#include "codec/decode.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/packet.h"

// What the decoding path keeps per stream beyond SourceStream.
struct DecodeState {
  // One frame is reused for the stream's whole life: dec_open allocates it, each receive fills it,
  // and dec_packet unreferences it after the filters have had it.
  AVFrame *frame = nullptr;
  // Rounding state that scale_delta_smooth carries from one audio frame to the next; unset means
  // the next frame starts afresh.
  int64_t audio_rescale_state = AV_TS_UNSET;
  int64_t previous_packet_pts = AV_TS_UNSET;
  // Counts output frames when a frame rate is forced, so its unit is one frame period, not the
  // stream time base.
  int64_t forced_rate_pts = 0;
  int last_nb_samples = 0;
  bool has_output = false;
  std::deque<int64_t> drain_dts;  // stream time base, queued while draining
};

namespace {

// Counts one decode call's outcome; a failure under -xerror ends the run.
void account(SourceStream *ist, int ret, const AVFrame *frame, bool got) {
  // End of stream is neither an error nor a frame. AVERR_AGAIN would count as an error here, so
  // decode_once returns before calling this when the decoder merely wants more input.
  if (got || (ret < 0 && ret != AVERR_EOF)) {
    if (ret < 0 && ret != AVERR_EOF)
      run_context().decode_errors++;
    else
      run_context().decoded_frames++;
  }
  if (ret < 0 && ret != AVERR_EOF && ret != AVERR_AGAIN && global_settings.exit_on_error) cmd_exit(1);
  // frame is read only when got is true, which lets decode_once pass null after a failed send.
  if (got && (frame->decode_error_flags || (frame->flags & FRAME_FLAG_CORRUPT))) {
    const SourceFile *f = run_input(ist->file_index);
    log_message(nullptr, global_settings.exit_on_error ? LOG_FATAL : LOG_WARNING,
                "%s: corrupt decoded frame in stream %d\n", f->container->url, ist->index);
    if (global_settings.exit_on_error) cmd_exit(1);
  }
}

// One send (unless repeat) and one receive. 1 with a frame, 0 without,
// AVERR_EOF at the end, another error from the decoder.
int decode_once(SourceStream *ist, DecodeState *ds, const AVPacket *pkt, bool repeat) {
  AVCodecContext *ctx = ist->decoder_context;
  int ret = 0;
  // On a repeat the decoder already has the packet, so only the receive runs; sending it again
  // would decode it twice. A null packet asks the decoder to drain and is sent on every call,
  // which is why the end-of-stream reply to a second one is turned into success.
  if (!repeat || !pkt) {
    ret = codec_send_packet(ctx, pkt);
    if (ret == AVERR_EOF) ret = 0;  // draining already
    if (ret < 0 && ret != AVERR_AGAIN) {
      account(ist, ret, nullptr, false);
      return ret;
    }
  }
  ret = codec_receive_frame(ctx, ds->frame);
  // Needing more input is the normal outcome for decoders that delay frames, so it is reported as
  // "no frame" and is not counted.
  if (ret == AVERR_AGAIN) return 0;
  if (ret == AVERR_EOF) return AVERR_EOF;
  account(ist, ret, ds->frame, ret >= 0);
  return ret < 0 ? ret : 1;
}

int decode_audio(SourceStream *ist, DecodeState *ds, const AVPacket *pkt, bool repeat, bool *got) {
  *got = false;
  int ret = decode_once(ist, ds, pkt, repeat);
  if (ret <= 0) return ret;
  AVFrame *frame = ds->frame;
  const AVStream *st = ist->stream;
  const int sr = frame->sample_rate > 0 ? frame->sample_rate : ist->decoder_context->sample_rate;
  ist->progress->frames_decoded++;
  ist->progress->samples_decoded += static_cast<uint64_t>(frame->sample_count);
  // Moves the prediction on by the length of this frame: 1024 samples at 48000 Hz add 21333
  // microseconds. The test also keeps an unknown sample rate from dividing by zero.
  if (sr > 0) {
    ist->expect_pts += TIME_BASE_US_INT * frame->sample_count / sr;
    ist->expect_dts += TIME_BASE_US_INT * frame->sample_count / sr;
  }
  // The timestamp comes from the frame, else from the packet, else from the predicted DTS. The
  // last one is in microseconds, so the time base has to change with it.
  int64_t ts = AV_TS_UNSET;
  AVFraction tb = st->time_base;
  if (frame->pts != AV_TS_UNSET) {
    ts = frame->pts;
  } else if (pkt && pkt->pts != AV_TS_UNSET) {
    ts = pkt->pts;
  } else if (ist->dts != AV_TS_UNSET) {
    ts = ist->dts;
    tb = TIME_BASE_US;
  }
  // A jump larger than the packet's own duration is a real gap, so the smoothing state is dropped
  // rather than carried across it. With a previous PTS of 1000, a new one of 5000 and a duration
  // of 1024, the step of 4000 causes a reset. A repeat with the same packet gives a step of 0 and
  // does not.
  if (pkt && pkt->duration > 0 && pkt->pts != AV_TS_UNSET && ds->previous_packet_pts != AV_TS_UNSET &&
      pkt->pts - ds->previous_packet_pts > pkt->duration)
    ds->audio_rescale_state = AV_TS_UNSET;
  if (pkt) ds->previous_packet_pts = pkt->pts;
  // From here the frame counts in samples, one tick each. Without a timestamp or a sample rate it
  // keeps the values the decoder gave it.
  if (ts != AV_TS_UNSET && sr > 0) {
    const AVFraction out_tb{1, sr};
    frame->pts = scale_delta_smooth(tb, ts, out_tb, frame->sample_count, &ds->audio_rescale_state, out_tb);
    frame->time_base = out_tb;
  }
  ds->last_nb_samples = frame->sample_count;
  *got = true;
  return 1;
}

int decode_video(SourceStream *ist, DecodeState *ds, const AVPacket *in, bool repeat, bool *got) {
  *got = false;
  // An empty packet never reaches the decoder; draining is requested with a null packet, and an
  // empty one must not be taken for that.
  if (in && in->size == 0) return 0;
  AVPacket *pkt = nullptr;
  // The caller's packet is const, so its DTS is replaced in a new reference. A repeat sends
  // nothing and needs no copy.
  if (in && !repeat) {
    pkt = packet_alloc();
    if (!pkt || packet_ref(pkt, in) < 0) {
      packet_free(&pkt);
      return AVERR_NOMEM;
    }
    pkt->dts = scale_to_base(ist->dts, TIME_BASE_US, ist->stream->time_base);
  }
  const AVFraction tb = ist->stream->time_base;
  // Frames that come out while draining get the DTS values of the end of
  // input when they have no timestamp of their own.
  if (!in && ist->dts != AV_TS_UNSET) {
    // push_back may throw, and dec_packet further up is noexcept, so an escaping exception would
    // end the program instead of returning an error.
    try {
      ds->drain_dts.push_back(scale_to_base(ist->dts, TIME_BASE_US, tb));
    } catch (...) {
      return AVERR_NOMEM;
    }
  }
  // On a repeat pkt is null but in is not; passing in keeps decode_once from mistaking the repeat
  // for a drain.
  int ret = decode_once(ist, ds, pkt ? pkt : in, repeat);
  packet_free(&pkt);
  AVCodecContext *ctx = ist->decoder_context;
  AVCodecParams *par = ist->stream->params;
  // Checked before the result is looked at, because the decoder can learn its reorder depth from a
  // packet that yields no frame yet.
  if (par->video_delay < ctx->has_b_frames) {
    if (ctx->codec_id == CODEC_ID_H264) {
      par->video_delay = ctx->has_b_frames;
    } else {
      log_message(ctx, LOG_WARNING, "video_delay is larger in decoder than demuxer %d > %d.\n", ctx->has_b_frames,
                  par->video_delay);
      request_sample_upload(ctx);
    }
  }
  if (ret <= 0) return ret;
  AVFrame *frame = ds->frame;
  if (frame->width != ctx->width || frame->height != ctx->height || frame->format != ctx->pix_fmt)
    log_message(nullptr, LOG_DEBUG, "Frame parameters mismatch context %d,%d,%d != %d,%d,%d\n", frame->width,
                frame->height, frame->format, ctx->width, ctx->height, ctx->pix_fmt);
  // A negative setting leaves the decoder's field order alone; 0 or 1 overrides it.
  if (ist->top_field_first >= 0) frame->top_field_first = ist->top_field_first;
  ist->progress->frames_decoded++;
  int64_t ts = frame->best_effort_ts;
  // A forced rate ignores the timestamps of the file and spaces frames evenly. At 25 fps and a
  // time base of 1/1000, the frame counted as 3 gets 3 * 40 = 120.
  if (ist->forced_rate.numerator > 0) {
    ts = scale_to_base(ds->forced_rate_pts++, fraction_invert(ist->forced_rate), tb);
  } else if (!in && ts == AV_TS_UNSET && !ds->drain_dts.empty()) {
    ts = ds->drain_dts.front();
    ds->drain_dts.pop_front();
  }
  // Sets both the current and the expected PTS to this frame; dec_packet then adds the frame's
  // duration to the expected one. Without a timestamp the earlier prediction stays.
  if (ts != AV_TS_UNSET) {
    frame->pts = ts;
    ist->pts = ist->expect_pts = scale_to_base(ts, tb, TIME_BASE_US);
  }
  if (global_settings.debug_ts)
    log_message(nullptr, LOG_INFO,
                "decoder -> ist_index:%d type:video frame_pts:%s frame_pts_time:%s best_effort_ts:%" PRId64
                " best_effort_ts_time:%s keyframe:%d frame_type:%d time_base:%d/%d\n",
                ist->index, timestamp_text_32(frame->pts).text, timestamp_seconds_text_32(frame->pts, tb).text,
                ts, timestamp_seconds_text_32(ts, tb).text, frame->is_keyframe, static_cast<int>(frame->picture_type),
                tb.numerator, tb.denominator);
  if (ist->stream->sample_aspect_ratio.numerator) frame->sample_aspect = ist->stream->sample_aspect_ratio;
  frame->time_base = tb;
  *got = true;
  return 1;
}

// Microseconds by which one packet advances the DTS, or 0 when unknown. The packet's duration
// wins; otherwise it is worked out from the frame rate and repeat count. At 25/1 with 2 ticks per
// frame, repeat_pict 1 gives 2 ticks and 40000, repeat_pict 2 gives 3 ticks and 60000. A negative
// repeat_pict counts as one whole frame.
int64_t video_duration_dts(const SourceStream *ist, const AVPacket *pkt) {
  if (pkt && pkt->duration > 0) return scale_to_base(pkt->duration, ist->stream->time_base, TIME_BASE_US);
  const AVCodecContext *ctx = ist->decoder_context;
  if (ctx->framerate.numerator > 0 && ctx->framerate.denominator > 0) {
    const int tpf = ctx->ticks_per_frame > 0 ? ctx->ticks_per_frame : 1;
    const int ticks = ist->repeat_pict >= 0 ? ist->repeat_pict + 1 : tpf;
    return TIME_BASE_US_INT * ctx->framerate.denominator * ticks / ctx->framerate.numerator / tpf;
  }
  return 0;
}

}  // namespace

int dec_open(SourceStream *ist, char *text, int text_size) noexcept {
  SourceFile *f = run_input(ist->file_index);
  if (!ist->decoder) {
    const char *cname = codec_name_of(ist->stream->params->codec_id);
    std::snprintf(text, static_cast<size_t>(text_size), "Decoder (codec %s) not found for input stream #%d:%d",
                  cname ? cname : "none", f->index, ist->index);
    return AVERR_INVAL;
  }
  if (!ist->decode && !(ist->decode = new (std::nothrow) DecodeState())) return AVERR_NOMEM;
  DecodeState *ds = ist->decode;
  if (!ds->frame && !(ds->frame = frame_alloc())) return AVERR_NOMEM;
  // A context that already exists is used as it is, and the parameters are not copied into it
  // again.
  if (!ist->decoder_context) {
    ist->decoder_context = codec_context_alloc(ist->decoder);
    if (!ist->decoder_context) return AVERR_NOMEM;
    const int r = codec_params_to_context(ist->decoder_context, ist->params ? ist->params : ist->stream->params);
    if (r < 0) return r;
  }
  AVCodecContext *ctx = ist->decoder_context;
  // The input layer leaves an unspecified order as it found it; downstream
  // filters need named channels.
  if (ctx->kind == MEDIA_KIND_AUDIO && ctx->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC && ctx->ch_layout.count > 0 &&
      ctx->ch_layout.count <= ist->guess_layout_max) {
    AVSpeakerLayout guessed{};
    speaker_layout_default(&guessed, ctx->ch_layout.count);
    if (guessed.order != AV_CHANNEL_ORDER_UNSPEC) {
      char desc[128] = "";
      (void)speaker_layout_describe(&guessed, desc, sizeof desc);
      log_message(nullptr, LOG_WARNING, "Guessed Channel Layout for Input Stream #%d.%d : %s\n", f->index,
                  ist->index, desc);
      // The plain assignment hands the guessed layout's storage to the context, so guessed is not
      // released here. The stream parameters get a copy of their own.
      speaker_layout_release(&ctx->ch_layout);
      ctx->ch_layout = guessed;
      AVCodecParams *par = ist->stream->params;
      if (par->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        speaker_layout_release(&par->ch_layout);
        if (speaker_layout_copy(&par->ch_layout, &guessed) < 0) return AVERR_NOMEM;
      }
    }
  }
  ctx->opaque = ist;
  ctx->pkt_timebase = ist->stream->time_base;
  const bool attached = (ist->stream->disposition & DISPOSITION_ATTACHED_PIC) != 0;
  // An attached picture is forced to one thread, because frame threading would only delay its
  // single image. Other streams get "auto" unless the user has chosen a value.
  if (strdict_set(&ist->decoder_options, "threads", attached ? "1" : "auto", attached ? 0 : DICT_KEEP_EXISTING) < 0)
    return AVERR_NOMEM;
  const int ret = codec_open(ctx, ist->decoder, &ist->decoder_options);
  if (ret < 0) {
    if (ret == AVERR_EXPERIMENTAL) cmd_exit(1);
    std::snprintf(text, static_cast<size_t>(text_size), "Error while opening decoder for input stream #%d:%d : %s",
                  f->index, ist->index, error_text_64(ret).text);
    return ret;
  }
  // codec_open takes the options it recognises out of the dictionary, so anything left over is
  // unknown to the decoder and ends the run.
  if (const AVStrDictEntry *e = strdict_next(ist->decoder_options, nullptr)) {
    log_message(nullptr, LOG_FATAL, "Option %s not found.\n", e->key);
    cmd_exit(1);
  }
  ist->expect_pts = ist->expect_dts = AV_TS_UNSET;
  return 0;
}

// Sends the packet on the first turn, then keeps receiving until it gives no more frames, passing
// each one to the filters. A drain handles at most one frame per call, so the caller repeats it
// until *eof_reached. Decoding errors are logged and still return 0; negative results come from
// the filter side, a missing decoding state or an unsupported media kind.
int dec_packet(SourceStream *ist, const AVPacket *pkt, bool no_eof, bool *eof_reached) noexcept {
  DecodeState *ds = ist->decode;
  if (!ds || !ds->frame) return AVERR_NOMEM;
  const AVMediaKind kind = ist->stream->params->kind;
  bool repeat = false;
  *eof_reached = false;
  for (;;) {
    ist->pts = ist->expect_pts;
    ist->dts = ist->expect_dts;
    bool got = false;
    int ret;
    if (kind == MEDIA_KIND_AUDIO) {
      ret = decode_audio(ist, ds, pkt, repeat, &got);
    } else if (kind == MEDIA_KIND_VIDEO) {
      ret = decode_video(ist, ds, pkt, repeat, &got);
      // A failed packet still took its time: the prediction moves on.
      if (!repeat || !pkt || got) {
        // This runs once for a packet without output and once for each frame, but not for the
        // last, empty repeat. If the DTS or the duration is unknown, the prediction is cleared
        // rather than left standing still.
        const int64_t duration_dts = video_duration_dts(ist, pkt);
        if (ist->dts != AV_TS_UNSET && duration_dts != 0)
          ist->expect_dts += duration_dts;
        else
          ist->expect_dts = AV_TS_UNSET;
        if (got) {
          const int64_t fd = ds->frame->duration > 0
                                 ? scale_to_base(ds->frame->duration, ist->stream->time_base, TIME_BASE_US)
                                 : duration_dts;
          if (ist->expect_pts != AV_TS_UNSET) ist->expect_pts += fd;
        }
      }
    } else {
      return -1;
    }
    if (ret == AVERR_EOF) {
      *eof_reached = true;
      break;
    }
    if (ret < 0) {
      log_message(nullptr, LOG_ERROR, "Error while decoding stream #%d:%d: %s\n", ist->file_index, ist->index,
                  error_text_64(ret).text);
      if (global_settings.exit_on_error) cmd_exit(1);
      break;
    }
    if (got) {
      ds->has_output = true;
      if (stats_frame_data_attach(ist, ds->frame) < 0) exit_with_error(AVERR_NOMEM);
      const int r = fg_send_frame(ist, ds->frame);
      // Released before the result is checked, so the shared frame is empty again for the next
      // receive.
      frame_unref(ds->frame);
      if (r < 0) {
        log_message(nullptr, LOG_FATAL, "Error while processing the decoded data for stream #%d:%d\n",
                    ist->file_index, ist->index);
        cmd_exit(1);
      }
      const int d = fg_drain_outputs(false);
      if (d < 0 && d != AVERR_EOF) return d;
    }
    if (!got || !pkt) break;
    repeat = true;
  }
  // With no_eof the filters are not told about the end. The decoder is flushed instead, so that it
  // leaves the drained state and can take packets again.
  if (!pkt && *eof_reached && !no_eof) {
    if (fg_send_eof(ist) < 0) {
      log_message(nullptr, LOG_FATAL, "Error marking filters as finished\n");
      cmd_exit(1);
    }
    const int d = fg_drain_outputs(true);
    if (d < 0 && d != AVERR_EOF) return d;
  }
  if (!pkt && *eof_reached && no_eof) codec_flush(ist->decoder_context);
  return 0;
}

void dec_free_all() noexcept {
  for (const SourceFile *f : run_inputs())
    for (SourceStream &ist : ifile_streams(f)) {
      // Frees only what dec_open put in DecodeState; the decoder context is left alone. Clearing
      // the pointer makes a second call harmless.
      if (!ist.decode) continue;
      frame_free(&ist.decode->frame);
      delete ist.decode;
      ist.decode = nullptr;
    }
}
