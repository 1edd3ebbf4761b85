// Encoding of filtered frames: encoder opening, audio timing, video
// frame-rate conversion, the encoder sync queue and flushing.
#include "cli/encoder.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "cli/encoder_stats.h"
#include "cli/exit.h"
#include "cli/file_options.h"
#include "cli/graph_records.h"
#include "cli/forced_keyframes.h"
#include "cli/input_records.h"
#include "cli/mux_thread.h"
#include "cli/output_records.h"
#include "cli/progress.h"
#include "cli/run_context.h"
#include "cli/settings.h"
#include "cli/stream_spec.h"
#include "cli/sync_queue.h"
#include "codec/codec_par.h"
#include "codec/encode.h"
#include "filter/graph/buffer_endpoints.h"
#include "util/dict.h"
#include "util/display_matrix.h"
#include "util/error.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"
#include "util/parse.h"
#include "util/pixfmt.h"
#include "util/samplefmt.h"

// What the encoding path keeps per stream beyond OutputStream.
struct EncodeState {
  // Set to a concrete mode for video by enc_stream_setup; video_out relies on AUTO having been
  // resolved by then.
  int fps_mode = VSYNC_AUTO;
  bool aspect_given = false;
  // Timestamp the next frame should get, in encoder time base ticks. Audio advances it by samples,
  // video by one for each picture sent.
  int64_t expect_pts = 0;
  int64_t sync_frame_count = 0;
  // Reference to the last picture video_out received, whether or not it was sent; duplicates are
  // made from it.
  AVFrame *previous_frame = nullptr;
  AVFrame *sync_frame = nullptr;
  // True when the picture held in previous_frame has not been sent itself. Whether it is really
  // lost is known only when the next one arrives.
  bool previous_dropped = false;
  // How often the previous picture was repeated in the latest three calls, newest first; the flush
  // takes the median as its guess.
  int64_t repeat_history[3] = {0, 0, 0};
  // Index in the file's encode_sync queue, or -1 when frames go straight to the encoder.
  int sync_index = -1;
  bool initialised = false;
  uint64_t encoded_frames = 0, encoded_samples = 0, encoded_packets = 0, encoded_bytes = 0;
  // From the last video packet's quality side data.
  int quality = -1;
  int pict_type = PICTURE_TYPE_NONE;
  int64_t error[4] = {-1, -1, -1, -1};

  // Per-stream encoder options.
  AVFraction max_frame_rate{0, 0};  // -fpsmax
  bool force_fps = false;
  int top_field_first = -1;
  int bits_per_raw_sample = 0;
  AVFraction enc_time_base{0, 0};  // -enc_time_base (or -time_base); 0/0 none
  // Becomes null once enc_forced_keyframes_setup has parsed it into kf.
  char *force_key_frames = nullptr;  // the text until the output file is open
  bool kf_active = false;
  KeyframeForce kf;
};

namespace {

EncodeState *state_of(OutputStream *ost) {
  // Creates the state on first use and exits when memory runs out, so callers never have to test
  // for null.
  if (!ost->encode && !(ost->encode = new (std::nothrow) EncodeState())) exit_with_error(AVERR_NOMEM);
  return ost->encode;
}

bool is_av(const OutputStream *ost) {
  const AVMediaKind k = ost->stream->params->kind;
  // A stream without an encoder is excluded even when it carries audio or video.
  return ost->encoder && (k == MEDIA_KIND_AUDIO || k == MEDIA_KIND_VIDEO);
}

void debug_packet(AVMediaKind kind, const AVPacket *pkt) {
  log_message(nullptr, LOG_INFO,
              "encoder -> type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s duration:%s "
              "duration_time:%s\n",
              media_kind_name(kind), timestamp_text_32(pkt->pts).text,
              timestamp_seconds_text_32(pkt->pts, pkt->time_base).text, timestamp_text_32(pkt->dts).text,
              timestamp_seconds_text_32(pkt->dts, pkt->time_base).text, timestamp_text_32(pkt->duration).text,
              timestamp_seconds_text_32(pkt->duration, pkt->time_base).text);
}

// Quality, picture type and error sums of a video packet; the progress
// report reads them too.
void update_video_quality(EncodeState *es, OutputStream *ost, const AVPacket *pkt) {
  size_t size = 0;
  const uint8_t *sd = packet_get_side_data(pkt, PACKET_DATA_QUALITY_STATS, &size);
  // Reset first, so a packet without quality data reports "unknown" instead of the values of the
  // packet before it.
  es->quality = -1;
  es->pict_type = PICTURE_TYPE_NONE;
  for (int64_t &e : es->error) e = -1;
  if (sd && size >= 8) {
    int32_t q;
    std::memcpy(&q, sd, sizeof q);
    es->quality = q;
    es->pict_type = sd[4];
    // The number of error sums is limited by the count byte, by the array of 4 and by the bytes
    // really present: 32 bytes leave room for (32 - 8) / 8 = 3. memcpy is used because the data
    // need not be aligned.
    const size_t n = std::min<size_t>({sd[5], 4, (size - 8) / 8});
    for (size_t i = 0; i < n; i++) std::memcpy(&es->error[i], sd + 8 + 8 * i, sizeof(int64_t));
  }
  const AVCodecContext *enc = ost->encoder_context;
  ProgressOutputStream *ps = ost->progress;
  ps->quality = es->quality;
  ps->picture_type_known = es->pict_type != PICTURE_TYPE_NONE;
  ps->psnr = (enc->flags & CODEC_FLAG_PSNR) != 0;
  ps->width = enc->width;
  ps->height = enc->height;
  for (int i = 0; i < 3; i++) {
    // The progress fields are unsigned, so an unknown error of -1 has to become 0 rather than a
    // huge number.
    ps->last_error[i] = es->error[i] >= 0 ? static_cast<uint64_t>(es->error[i]) : 0;
    ps->total_error[i] = enc->error[i];
  }
}

// Sends one frame, or null to drain, and passes on every packet the encoder has ready. Returns 0
// when the encoder wants more input, AVERR_EOF when it is fully drained, and another negative code
// on failure.
int encode_frame(OutputFile *of, OutputStream *ost, AVFrame *frame) {
  EncodeState *es = state_of(ost);
  AVCodecContext *enc = ost->encoder_context;
  const AVMediaKind kind = enc->kind;
  if (frame) {
    // Written before the counters move, so the first frame is recorded as number 0.
    if (ost->stats)
      stats_write(&ost->stats->pre, frame, nullptr, StatsCounters{es->encoded_frames, es->encoded_samples, 0});
    es->encoded_frames++;
    es->encoded_samples += static_cast<uint64_t>(frame->sample_count);
    ost->progress->frames_encoded = es->encoded_frames;
    ost->progress->samples_encoded = es->encoded_samples;
    if (global_settings.debug_ts)
      log_message(nullptr, LOG_INFO, "encoder <- type:%s frame_pts:%s frame_pts_time:%s time_base:%d/%d\n",
                  media_kind_name(kind), timestamp_text_32(frame->pts).text,
                  timestamp_seconds_text_32(frame->pts, enc->time_base).text, enc->time_base.numerator,
                  enc->time_base.denominator);
  }
  int ret = codec_send_frame(enc, frame);
  // A null frame sent to an encoder that is already draining gives end of stream. That is accepted
  // so that repeated flush calls can go on collecting packets.
  if (ret < 0 && !(ret == AVERR_EOF && !frame)) {
    log_message(ost, LOG_ERROR, "Error submitting %s frame to the encoder\n", media_kind_name(kind));
    return ret;
  }
  for (;;) {
    // Each turn needs a new packet, because mux_submit is handed the filled one and nothing here
    // frees it afterwards.
    AVPacket *pkt = packet_alloc();
    if (!pkt) return AVERR_NOMEM;
    ret = codec_receive_packet(enc, pkt);
    if (ret == AVERR_AGAIN) {
      packet_free(&pkt);
      return 0;
    }
    if (ret == AVERR_EOF) {
      packet_free(&pkt);
      (void)mux_submit(of, nullptr, ost, true);
      return AVERR_EOF;
    }
    if (ret < 0) {
      packet_free(&pkt);
      log_message(ost, LOG_ERROR, "%s encoding failed\n", media_kind_name(kind));
      return ret;
    }
    // Must come before the statistics, the debug output and the rescaling below, which read the
    // time base from the packet.
    pkt->time_base = enc->time_base;
    if (kind == MEDIA_KIND_VIDEO) {
      update_video_quality(es, ost, pkt);
      if (global_settings.vstats_filename)
        vstats_write(ost, pkt, VstatsLine{es->quality, es->pict_type, es->error[0], es->encoded_packets,
                                          es->encoded_bytes});
    }
    if (ost->stats)
      stats_write(&ost->stats->post, nullptr, pkt, StatsCounters{es->encoded_packets, 0, es->encoded_bytes});
    if (global_settings.debug_ts) debug_packet(kind, pkt);
    // The packet's time base is updated together with its timestamps, so the two always agree when
    // it reaches the muxer.
    if (ost->mux_timebase.numerator > 0 && fraction_compare(ost->mux_timebase, pkt->time_base) != 0) {
      packet_rescale_ts(pkt, pkt->time_base, ost->mux_timebase);
      pkt->time_base = ost->mux_timebase;
    }
    if (global_settings.debug_ts) debug_packet(kind, pkt);
    // The size is read before mux_submit, since the packet may no longer be used after that call.
    es->encoded_bytes += static_cast<uint64_t>(pkt->size);
    if (ost->stats) ost->stats->encoded_bytes.store(es->encoded_bytes);
    es->encoded_packets++;
    (void)mux_submit(of, pkt, ost, false);
  }
}

// Appends a -map_channel source channel to the stream (-1 = muted).
void add_mapped_channel(OutputStream *ost, int channel) {
  auto *list = static_cast<int *>(
      mem_realloc_or_free(ost->mapped_channels, static_cast<size_t>(ost->nb_mapped_channels) + 1, sizeof(int)));
  if (!list) exit_with_error(AVERR_NOMEM);
  ost->mapped_channels = list;
  ost->mapped_channels[ost->nb_mapped_channels++] = channel;
}

void mark_finished(OutputStream *ost) {
  enc_finish_stream(ost);
  if (!ost->ready) ost->graph_inputs_exhausted = true;
}

// Gives an audio frame its encoder timestamp and submits it. Unlike video_out this does not open
// the encoder, and enc_open is what sets the time base used here, so the encoder must be open
// already.
int audio_out(OutputFile *of, OutputStream *ost, AVFrame *frame) {
  EncodeState *es = state_of(ost);
  const AVCodecContext *enc = ost->encoder_context;
  // An unset start time counts as 0; otherwise it is subtracted, so output timestamps begin at the
  // requested start.
  const int64_t start = of->start_time == AV_TS_UNSET ? 0 : scale_to_base(of->start_time, TIME_BASE_US, enc->time_base);
  if (frame->pts != AV_TS_UNSET)
    frame->pts = scale_to_base(frame->pts, frame->time_base, enc->time_base) - start;
  else
    frame->pts = es->expect_pts;
  frame->time_base = enc->time_base;
  // INT64_MAX means no limit. A frame that starts exactly at the limit is already too late, while
  // one that starts before it is sent whole.
  if (of->duration_limit != INT64_MAX &&
      order_timestamps(frame->pts, enc->time_base, of->duration_limit, TIME_BASE_US) >= 0) {
    mark_finished(ost);
    return 0;
  }
  // Adds a sample count to a timestamp, which fits the default time base of 1/sample_rate: a frame
  // at 2048 with 1024 samples predicts 3072.
  es->expect_pts = frame->pts + frame->sample_count;
  const int ret = enc_submit_frame(of, ost, frame);
  // End of stream only says that the stream has finished, for instance through the sync queue; any
  // other failure ends the run.
  if (ret < 0 && ret != AVERR_EOF) cmd_exit(1);
  return 0;
}

// Middle of three values without sorting. For 0, 2, 1 it is max(min(0, 2), min(2, 1)) = max(0, 1)
// = 1.
int64_t median3(const int64_t *v) {
  int64_t a = v[0], b = v[1], c = v[2];
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Decides how many times the previous and the new picture are sent so that output follows the
// frame-rate mode. A null frame marks the end of input. The encoder is opened here on the first
// call, because the first frame supplies its colour and field settings.
void video_out(OutputFile *of, OutputStream *ost, AVFrame *frame) {
  EncodeState *es = state_of(ost);
  if (enc_open(ost, frame) < 0) cmd_exit(1);
  AVCodecContext *enc = ost->encoder_context;
  const AVFraction etb = enc->time_base;
  const GraphOutput *go = ost->graph_output;
  double duration = 0;
  // Expected length of the frame in encoder ticks. A filter rate of 25 fps with a time base of
  // 1/50 gives 1 / (25 * 0.02) = 2.
  const AVFraction fr = go && go->buffer_sink ? sink_get_frame_rate(go->buffer_sink) : AVFraction{0, 0};
  if (fr.numerator > 0 && fr.denominator > 0)
    duration = 1.0 / (fraction_to_double(fr) * fraction_to_double(etb));
  if (ost->frame_rate.numerator > 0 && ost->source && ost->source->saw_packet &&
      run_input(ost->source->file_index)->container->start_time != AV_TS_UNSET) {
    const double d = 1.0 / (fraction_to_double(ost->frame_rate) * fraction_to_double(etb));
    if (duration <= 0 || d < duration) duration = d;
  }
  // Without a user filter the frame's own duration replaces the estimate, unless it rounds to 0
  // ticks.
  if (!ost->filter_given && frame && ost->source && frame->duration > 0) {
    const long d = std::lrint(static_cast<double>(frame->duration) * fraction_to_double(frame->time_base) /
                              fraction_to_double(etb));
    if (d > 0) duration = static_cast<double>(d);
  }
  int64_t copy_count, prev_copy_count;
  if (!frame) {
    // At the end only the previous picture can be repeated, so both counts are equal. The median
    // ignores a single outlier: a history of 0, 0, 3 repeats nothing.
    copy_count = prev_copy_count = median3(es->repeat_history);
  } else {
    double sync_pts;
    const int64_t start = of->start_time == AV_TS_UNSET ? 0 : of->start_time;
    if (frame->pts != AV_TS_UNSET) {
      // Adds up to 16 fractional bits to the time base so that sync_pts keeps its sub-tick part.
      // For 1/25 the log is 4 and extra is 16; for 1/90000 it is 16 and extra is 13. The shifted
      // denominator stays below 2^30 in such cases and so fits in an int.
      const int den_log = etb.denominator > 0 ? static_cast<int>(std::floor(std::log2(etb.denominator))) : 0;
      const int extra = std::clamp(29 - den_log, 0, 16);
      const AVFraction fine{etb.numerator, etb.denominator << extra};
      const int64_t p = scale_to_base(frame->pts, frame->time_base, fine) -
                        scale_to_base(start, TIME_BASE_US, fine);
      sync_pts = static_cast<double>(p) / static_cast<double>(int64_t{1} << extra);
      // A nudge of 2^-17 away from zero keeps values off exact halves, where tiny differences
      // would change the rounding.
      sync_pts += sync_pts > 0 ? 1.0 / 131072 : -1.0 / 131072;
      // Done after sync_pts is computed, because this overwrites the PTS and time base that the
      // finer calculation needs.
      frame->pts = scale_to_base(frame->pts, frame->time_base, etb) - scale_to_base(start, TIME_BASE_US, etb);
      frame->time_base = etb;
    } else {
      // A frame without a timestamp looks infinitely late, so the constant and variable rate modes
      // send no copy of it.
      sync_pts = static_cast<double>(INT64_MIN);
    }
    if (global_settings.debug_ts)
      log_message(nullptr, LOG_INFO, "filter -> pts:%s pts_time:%s exact:%f time_base:%d/%d\n",
                  timestamp_text_32(frame->pts).text, timestamp_seconds_text_32(frame->pts, etb).text, sync_pts,
                  etb.numerator, etb.denominator);
    // delta0 is the distance from the next output slot to the frame's start, and delta the
    // distance to its end. With slot 10, a start of 12 and a duration of 1 they are 2 and 3.
    double delta0 = sync_pts - static_cast<double>(es->expect_pts);
    double delta = delta0 + duration;
    copy_count = 1;
    prev_copy_count = 0;
    const int mode = es->fps_mode;
    // The frame starts before the slot but ends after it, so its past part is cut off. With slot
    // 10, a start of 9.7 and a duration of 1, the start becomes 10, the duration 0.7 and delta0 0,
    // while delta stays 0.7.
    if (delta0 < 0 && delta > 0 && mode != VSYNC_PASSTHROUGH && mode != VSYNC_DROP) {
      if (delta0 < -0.6)
        log_message(nullptr, LOG_VERBOSE, "Past duration %f too large\n", -delta0);
      else
        log_message(nullptr, LOG_DEBUG, "Clipping frame in rate conversion by %f\n", -delta0);
      sync_pts = static_cast<double>(es->expect_pts);
      duration += delta0;
      delta0 = 0;
    }
    switch (mode) {
      case VSYNC_VSCFR:
        // A late first frame sets the starting timestamp instead of being padded with copies. One
        // starting at 50 moves expect_pts to 50 and is sent once if its duration is 1.
        if (es->sync_frame_count == 0 && delta0 >= 0.5) {
          log_message(nullptr, LOG_DEBUG, "Not duplicating %d initial frames\n", static_cast<int>(std::lrint(delta0)));
          delta = duration;
          delta0 = 0;
          es->expect_pts = std::llrint(sync_pts);
        }
        [[fallthrough]];
      case VSYNC_CFR:
        // The 1.1 margin tolerates jitter of about one frame before anything is dropped or
        // repeated. With delta0 2 and delta 3, copy_count is 3 and prev_copy_count is round(1.4) =
        // 1, so the old picture fills one slot and the new one fills two.
        if ((global_settings.frame_drop_threshold != 0 && delta < global_settings.frame_drop_threshold &&
             es->sync_frame_count) ||
            delta < -1.1) {
          copy_count = 0;
        } else if (delta > 1.1) {
          copy_count = std::llrint(delta);
          if (delta0 > 1.1) prev_copy_count = std::llrint(delta0 - 0.6);
        }
        frame->duration = 1;
        break;
      case VSYNC_VFR:
        // Variable rate never repeats: a frame too far in the past is dropped, and one that is
        // ahead moves the counter to its own time, which keeps the gap. In between, the expected
        // timestamp is used.
        if (delta <= -0.6)
          copy_count = 0;
        else if (delta > 0.6)
          es->expect_pts = std::llrint(sync_pts);
        frame->duration = static_cast<int64_t>(duration);
        break;
      default:
        // The remaining modes send each frame once at its own rounded timestamp.
        frame->duration = static_cast<int64_t>(duration);
        es->expect_pts = std::llrint(sync_pts);
        break;
    }
  }
  es->repeat_history[2] = es->repeat_history[1];
  es->repeat_history[1] = es->repeat_history[0];
  es->repeat_history[0] = prev_copy_count;
  RunContext &run = run_context();
  // The held picture was not sent last time and is not needed now either, so this is the point
  // where it counts as dropped.
  if (prev_copy_count == 0 && es->previous_dropped) {
    run.frames_dropped++;
    log_message(nullptr, LOG_VERBOSE, "*** dropping frame %" PRId64 " at ts %" PRId64 "\n", es->sync_frame_count,
                es->previous_frame->pts);
  }
  // first and second are the initial showings of the held and the new picture, which are not
  // duplicates. With 3 copies, 1 of them the previous picture that had already been sent, the
  // duplicates are 3 - 0 - 1 = 2.
  const int64_t first = prev_copy_count > 0 && es->previous_dropped ? 1 : 0;
  const int64_t second = copy_count > prev_copy_count ? 1 : 0;
  bool skip = false;
  if (copy_count > first + second) {
    // A jump this large is more likely a broken timestamp than a real pause, so nothing is sent
    // for it. With a threshold of 10 the limit is 300 copies.
    if (static_cast<double>(copy_count) > global_settings.dts_error_threshold * 30) {
      log_message(nullptr, LOG_ERROR, "%" PRId64 " frame duplication too large, skipping\n", copy_count - 1);
      run.frames_dropped++;
      skip = true;
    } else {
      run.frames_duplicated += copy_count - first - second;
      log_message(nullptr, LOG_VERBOSE, "*** %" PRId64 " dup!\n", copy_count - 1);
      if (static_cast<uint64_t>(run.frames_duplicated) > run.dup_warn_level) {
        log_message(nullptr, LOG_WARNING, "More than %" PRIu64 " frames duplicated\n", run.dup_warn_level);
        // Raising the level tenfold keeps the warning rare: after 1000 the next one comes above
        // 10000.
        run.dup_warn_level *= 10;
      }
    }
  }
  // Equal counts mean that every copy came from the previous picture, so the new one is held
  // unsent for the next call.
  es->previous_dropped = copy_count == prev_copy_count && frame;
  // Remembers that an unsent picture was a keyframe, for forced_keyframes_apply to use on a later
  // picture.
  es->kf.keyframe_dropped = es->previous_dropped && frame->is_keyframe;
  ost->progress->previous_dropped = es->previous_dropped;
  if (!skip) {
    for (int64_t i = 0; i < copy_count; i++) {
      // The first copies come from the previous picture. Before there is one, its planes are empty
      // and the current frame stands in; at the end of input that is null and the loop stops.
      AVFrame *pic = i < prev_copy_count && es->previous_frame->planes[0] ? es->previous_frame : frame;
      if (!pic) break;
      // Each copy is a separate reference, since it gets its own timestamp and picture type while
      // the image data is shared.
      AVFrame *out = frame_alloc();
      if (!out || frame_ref(out, pic) < 0) exit_with_error(AVERR_NOMEM);
      out->pts = es->expect_pts;
      out->time_base = etb;
      if (of->duration_limit != INT64_MAX && order_timestamps(out->pts, etb, of->duration_limit, TIME_BASE_US) >= 0) {
        frame_free(&out);
        mark_finished(ost);
        break;
      }
      out->quality = enc->global_quality;
      out->picture_type = es->kf_active ? forced_keyframes_apply(&es->kf, ost, etb, out, i) : PICTURE_TYPE_NONE;
      if (es->top_field_first >= 0) out->top_field_first = es->top_field_first;
      const int ret = enc_submit_frame(of, ost, out);
      frame_free(&out);
      if (ret == AVERR_EOF) break;
      if (ret < 0) cmd_exit(1);
      // Advances only after a successful submit, so a refused picture uses up no timestamp.
      es->expect_pts++;
      es->sync_frame_count++;
    }
  }
  // The new picture is kept even when it was not sent, because the next call may repeat it. After
  // a null frame the slot stays empty.
  frame_unref(es->previous_frame);
  if (frame && frame_ref(es->previous_frame, frame) < 0) exit_with_error(AVERR_NOMEM);
}

// The encoder's coded side data and the source stream's (but its buffer
// model) go to the container stream; a display matrix that the graph has
// already applied becomes the identity.
int copy_stream_side_data(OutputStream *ost) {
  const AVCodecContext *enc = ost->encoder_context;
  auto add = [&](const AVPacketSideData &sd) {
    uint8_t *dst = fmt_stream_new_side_data(ost->stream, sd.kind, static_cast<size_t>(sd.size));
    if (dst) std::memcpy(dst, sd.data, static_cast<size_t>(sd.size));
    return dst;
  };
  for (int i = 0; i < enc->nb_coded_side_data; i++)
    if (!add(enc->coded_side_data[i])) return AVERR_NOMEM;
  if (!ost->source) return 0;
  const AVStream *ist = ost->source->stream;
  for (int i = 0; i < ist->side_data_count; i++) {
    const AVPacketSideData &sd = ist->side_data[i];
    // The source's buffer model describes the old bitstream and would be wrong for the newly
    // encoded one.
    if (sd.kind == PACKET_DATA_CPB_PROPERTIES) continue;
    uint8_t *dst = add(sd);
    if (!dst) return AVERR_NOMEM;
    // If the matrix stayed, players would rotate the already upright picture a second time. The
    // size is checked because a full matrix is written over the copied data.
    if (sd.kind == PACKET_DATA_DISPLAYMATRIX && ost->source->autorotate && sd.size == DISPLAY_MATRIX_SIZE) {
      int32_t identity[9];
      display_matrix_set_rotation(identity, 0);
      display_matrix_write(identity, dst);
    }
  }
  return 0;
}

}  // namespace

// Reads the per-stream options into the encoder context and EncodeState before the encoder is
// opened. Format, size, sample rate and layout are only requests at this point: enc_open replaces
// them with what the filter graph delivers. Call it once per stream, since previous_frame is
// allocated each time.
void enc_stream_setup(OutputFile *of, FileOptions *fo, OutputStream *ost, const ContainerFacts *view,
                          const StreamFacts *sf) noexcept {
  EncodeState *es = state_of(ost);
  if (!(es->previous_frame = frame_alloc())) exit_with_error(AVERR_NOMEM);
  if (!ost->encoder_context) {
    ost->encoder_context = codec_context_alloc(ost->encoder);
    if (!ost->encoder_context) exit_with_error(AVERR_NOMEM);
  }
  AVCodecContext *enc = ost->encoder_context;
  const AVMediaKind kind = ost->stream->params->kind;
  if (kind == MEDIA_KIND_AUDIO) {
    if (const StreamOptValue *v = per_stream_lookup(&fo->audio_sample_rate, "ar", view, sf)) enc->sample_rate = v->u.i;
    if (const StreamOptValue *v = per_stream_lookup(&fo->audio_channels, "ac", view, sf)) {
      // Only the number of channels is known here, so the order stays unspecified. A
      // channel_layout option is handled later and therefore wins over this one.
      speaker_layout_release(&enc->ch_layout);
      enc->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
      enc->ch_layout.count = v->u.i;
    }
    if (const StreamOptValue *v = per_stream_lookup(&fo->sample_fmts, "sample_fmt", view, sf)) {
      enc->sample_fmt = sample_fmt_from_name(v->u.str);
      if (enc->sample_fmt == SAMPLEFMT_NONE) {
        log_message(nullptr, LOG_FATAL, "Invalid sample format '%s'\n", v->u.str);
        cmd_exit(1);
      }
    }
    if (const StreamOptValue *v = per_stream_lookup(&fo->channel_layouts, "channel_layout", view, sf)) {
      AVSpeakerLayout l{};
      if (speaker_layout_parse(&l, v->u.str) < 0) {
        log_message(nullptr, LOG_FATAL, "Unknown channel layout: %s\n", v->u.str);
        cmd_exit(1);
      }
      speaker_layout_release(&enc->ch_layout);
      // The assignment moves the parsed layout's storage into the encoder context, so l must not
      // be released.
      enc->ch_layout = l;
    }
    for (int i = 0; i < fo->nb_channel_maps; i++) {
      const ChannelMapEntry &m = fo->channel_maps[i];
      // A negative output file or stream index in a mapping matches every file or stream.
      if ((m.out_file_index >= 0 && m.out_file_index != of->index) ||
          (m.out_stream_index >= 0 && m.out_stream_index != ost->index))
        continue;
      if (m.channel_index < 0) {
        add_mapped_channel(ost, -1);
      } else if (!ost->source) {
        log_message(nullptr, LOG_FATAL, "Cannot determine input stream for channel mapping %d.%d\n",
                    m.file_index, m.stream_index);
      } else if (ost->source->file_index == m.file_index && ost->source->index == m.stream_index) {
        add_mapped_channel(ost, m.channel_index);
      }
    }
  } else {
    if (const StreamOptValue *v = per_stream_lookup(&fo->frame_sizes, "s", view, sf))
      if (parse_image_size(v->u.str, &enc->width, &enc->height) < 0) {
        log_message(nullptr, LOG_FATAL, "Invalid frame size: %s.\n", v->u.str);
        cmd_exit(1);
      }
    if (const StreamOptValue *v = per_stream_lookup(&fo->frame_pix_fmts, "pix_fmt", view, sf)) {
      // A leading '+' sets keep_pix_fmt and is not part of the name. "+yuv420p" sets both the flag
      // and the format, while "+" alone sets only the flag.
      const char *name = v->u.str[0] == '+' ? v->u.str + 1 : v->u.str;
      ost->keep_pix_fmt = v->u.str[0] == '+';
      if (*name) {
        enc->pix_fmt = pixfmt_from_name(name);
        if (enc->pix_fmt == PIXFMT_NONE) {
          log_message(nullptr, LOG_FATAL, "Unknown pixel format requested: %s.\n", name);
          cmd_exit(1);
        }
      }
    }
    es->aspect_given = ost->frame_aspect_ratio.numerator > 0;
    if (const StreamOptValue *v = per_stream_lookup(&fo->max_frame_rates, "fpsmax", view, sf)) {
      if (parse_frame_rate(v->u.str, &es->max_frame_rate) < 0) {
        log_message(nullptr, LOG_FATAL, "Invalid maximum framerate value: %s\n", v->u.str);
        cmd_exit(1);
      }
      // A fixed rate and a maximum rate cannot be honoured together, so giving both is fatal.
      if (ost->frame_rate.numerator > 0) {
        log_message(nullptr, LOG_ERROR, "Only one of -fpsmax and -r can be set for a stream.\n");
        cmd_exit(1);
      }
    }
    if (const StreamOptValue *v = per_stream_lookup(&fo->force_fps, "force_fps", view, sf)) es->force_fps = v->u.i != 0;
    if (const StreamOptValue *v = per_stream_lookup(&fo->top_field_first, "top", view, sf))
      es->top_field_first = v->u.i;
    if (const StreamOptValue *v = per_stream_lookup(&fo->forced_key_frames, "force_key_frames", view, sf)) {
      if (!(es->force_key_frames = mem_strdup(v->u.str))) exit_with_error(AVERR_NOMEM);
    }
    // The global method is the default, and a per-stream fps_mode overrides it.
    es->fps_mode = global_settings.vsync_method;
    if (const StreamOptValue *v = per_stream_lookup(&fo->fps_mode, "fps_mode", view, sf)) {
      static const struct {
        const char *name;
        int mode;
      } modes[] = {{"passthrough", VSYNC_PASSTHROUGH}, {"cfr", VSYNC_CFR}, {"vfr", VSYNC_VFR},
                   {"drop", VSYNC_DROP},               {"auto", VSYNC_AUTO}};
      bool found = false;
      for (const auto &m : modes)
        if (!strcasecmp(v->u.str, m.name)) {
          es->fps_mode = m.mode;
          found = true;
        }
      if (!found) {
        // Text that matches no name may still be a number from -1 to 2; testing *end rejects
        // trailing characters such as "1x".
        char *end = nullptr;
        const long n = std::strtol(v->u.str, &end, 10);
        if (*end || n < -1 || n > 2) {
          log_message(nullptr, LOG_FATAL, "Invalid argument %s.\n", v->u.str);
          cmd_exit(1);
        }
        es->fps_mode = static_cast<int>(n);
      }
    }
    const bool rate_given = ost->frame_rate.numerator > 0 || es->max_frame_rate.numerator > 0;
    // A requested rate needs constant-rate output, so only the automatic and constant modes may
    // accompany it. This has to run before AUTO is resolved below.
    if (rate_given && es->fps_mode != VSYNC_AUTO && es->fps_mode != VSYNC_CFR && es->fps_mode != VSYNC_VSCFR) {
      log_message(nullptr, LOG_FATAL,
                  "One of -r/-fpsmax was specified together a non-CFR -vsync/-fps_mode. This is contradictory.\n");
      cmd_exit(1);
    }
    if (es->fps_mode == VSYNC_AUTO) {
      const int32_t flags = of->format->flags;
      // A requested rate comes first, then the avi exception, then the container's flags. A format
      // with variable rate but no timestamps gets every frame unchanged, as retiming would be lost
      // there.
      if (rate_given)
        es->fps_mode = VSYNC_CFR;
      else if (!std::strcmp(of->format->name, "avi"))
        es->fps_mode = VSYNC_VFR;
      else if (flags & FMT_VARIABLE_FPS)
        es->fps_mode = (flags & FMT_NO_TIMESTAMPS) ? VSYNC_PASSTHROUGH : VSYNC_VFR;
      else
        es->fps_mode = VSYNC_CFR;
    }
    // For a lone stream without an offset, or with copied timestamps, a late start is kept instead
    // of being filled with copies. This also applies when constant rate was asked for by name.
    if (es->fps_mode == VSYNC_CFR && ost->source) {
      const SourceFile *f = run_input(ost->source->file_index);
      if ((f->nb_streams == 1 && f->input_offset == 0) || global_settings.copy_ts) es->fps_mode = VSYNC_VSCFR;
    }
    ost->fps_mode = es->fps_mode;
  }
  if (const StreamOptValue *v = per_stream_lookup(&fo->bits_per_raw_sample, "bits_per_raw_sample", view, sf))
    es->bits_per_raw_sample = v->u.i;
  // enc_time_base wins over time_base. A negative numerator is let through on purpose, because
  // encoder_time_base reads it as a request for the source's time base.
  const StreamOptValue *etb = per_stream_lookup(&fo->enc_time_bases, "enc_time_base", view, sf);
  if (!etb) etb = per_stream_lookup(&fo->time_bases, "time_base", view, sf);
  if (etb) {
    AVFraction q{0, 0};
    if (parse_ratio(etb->u.str, &q, INT32_MAX, 0, nullptr) < 0 || q.denominator <= 0) {
      log_message(nullptr, LOG_FATAL, "Invalid time base: %s\n", etb->u.str);
      cmd_exit(1);
    }
    es->enc_time_base = q;
  }
  (void)stream_stats_setup(ost, fo, view, sf);
}

void enc_forced_keyframes_setup(OutputFile *of) noexcept {
  for (const OutputStream *ost : ofile_streams(of)) {
    EncodeState *es = ost->encode;
    // Streams without the option are passed over, as are those already parsed, because their text
    // is freed below.
    if (!es || !es->force_key_frames) continue;
    if (forced_keyframes_parse(&es->kf, es->force_key_frames, of->container) < 0) {
      if (!std::strncmp(es->force_key_frames, "expr:", 5))
        log_message(nullptr, LOG_FATAL, "Error processing forced keyframes\n");
      cmd_exit(1);
    }
    es->kf_active = true;
    mem_free_and_null(&es->force_key_frames);
  }
}

// Creates one queue per output file that needs its encoded streams kept in step. It must run
// before frames are submitted, since enc_submit_frame picks its path by sync_index.
int enc_sync_setup() noexcept {
  for (OutputFile *of : run_outputs()) {
    int nb_av_enc = 0;
    bool frames_av_enc = false;
    for (const OutputStream *ost : ofile_streams(of)) {
      if (!is_av(ost)) continue;
      nb_av_enc++;
      frames_av_enc |= ost->frame_limit < INT64_MAX;
    }
    // Shortest mode matters only with at least two encoded audio or video streams, but a frame
    // limit needs the queue even for one.
    if (!((of->shortest && nb_av_enc > 1) || frames_av_enc)) continue;
    // Seconds to microseconds: 10 becomes 10000000.
    const int64_t window = static_cast<int64_t>(static_cast<double>(of->shortest_buf_duration) * 1000000.0);
    LockstepQueue *q = lockstep_new(LOCKSTEP_FRAMES, window);
    if (!q) return AVERR_NOMEM;
    // Stored before the streams are added, so enc_free_all also frees the queue after a failure
    // further down.
    of->encode_sync = q;
    for (OutputStream *ost : ofile_streams(of)) {
      if (!is_av(ost)) continue;
      EncodeState *es = state_of(ost);
      const int idx = lockstep_add_stream(q, of->shortest || ost->frame_limit < INT64_MAX);
      if (idx < 0) return idx;
      es->sync_index = idx;
      if (ost->frame_limit < INT64_MAX) lockstep_limit(q, idx, static_cast<uint64_t>(ost->frame_limit));
      if (!(es->sync_frame = frame_alloc())) return AVERR_NOMEM;
    }
  }
  return 0;
}

namespace {

// -enc_time_base: positive as given, negative the source's, else dflt.
AVFraction encoder_time_base(const EncodeState *es, const OutputStream *ost, AVFraction dflt) {
  const AVFraction q = es->enc_time_base;
  // A numerator of 0, which is also the value when no option was given, falls through to the
  // default.
  if (q.numerator > 0) return q;
  if (q.numerator < 0) {
    if (ost->source) return ost->source->stream->time_base;
    log_message(const_cast<OutputStream *>(ost), LOG_WARNING,
                "Input stream data not available, using default time base\n");
  }
  return dflt;
}

}  // namespace

// Configures the encoder from the filter graph's output, opens it, fills the container stream and
// reports it to the muxer. Further calls return 0 at once, so video_out and enc_flush can call it
// freely. frame may be null, in which case colour and field details are not taken from a picture.
int enc_open(OutputStream *ost, const AVFrame *frame) noexcept {
  EncodeState *es = state_of(ost);
  if (es->initialised) return 0;
  OutputFile *of = run_output(ost->file_index);
  AVCodecContext *enc = ost->encoder_context;
  const GraphOutput *go = ost->graph_output;
  AVFilterInstance *sink = go ? go->buffer_sink : nullptr;
  if (!sink) return AVERR_INVAL;
  // An encoder tag that is already present is kept. In bitexact mode the version is left out, so
  // the output does not change with it.
  if (!strdict_get(ost->stream->metadata, "encoder", nullptr, 0)) {
    char text[128];
    std::snprintf(text, sizeof text, "%s%s", of->bitexact ? "Dade " : "Dade60.3.100 ", ost->encoder->name);
    (void)strdict_set(&ost->stream->metadata, "encoder", text, 0);
  }
  const AVMediaKind kind = enc->kind;
  if (kind == MEDIA_KIND_AUDIO) {
    enc->sample_fmt = static_cast<AVSampleFmt>(sink_get_format(sink));
    enc->sample_rate = sink_get_sample_rate(sink);
    speaker_layout_release(&enc->ch_layout);
    if (sink_get_layout(sink, &enc->ch_layout) < 0) return AVERR_NOMEM;
    enc->channels = enc->ch_layout.count;
    // The user's value wins. Otherwise the source's depth is passed on if the graph changed only
    // metadata, limited to what the sample format can hold: a 24-bit source in a 16-bit format
    // gives 16.
    if (es->bits_per_raw_sample)
      enc->bits_per_raw_sample = es->bits_per_raw_sample;
    else if (ost->source && ost->source->decoder_context && go->graph->metadata_only)
      enc->bits_per_raw_sample =
          std::min(ost->source->decoder_context->bits_per_raw_sample, 8 * sample_fmt_bytes(enc->sample_fmt));
    enc->time_base = encoder_time_base(es, ost, AVFraction{1, enc->sample_rate});
  } else {
    // The rate comes from the stream's setting, else from the graph, else 25 fps. With a maximum
    // rate set there is no 25 fps fallback, because the maximum fills in when the denominator is
    // 0.
    AVFraction rate = ost->frame_rate;
    if (rate.numerator <= 0) rate = sink_get_frame_rate(sink);
    if ((rate.numerator <= 0 || rate.denominator <= 0) && es->max_frame_rate.numerator <= 0) {
      rate = AVFraction{25, 1};
      log_message(nullptr, LOG_WARNING,
                  "No information about the input framerate is available. Falling back to a default value of 25fps. "
                  "Use the -r option if you want a different framerate.\n");
    }
    if (es->max_frame_rate.numerator > 0 &&
        (rate.denominator == 0 || fraction_to_double(rate) > fraction_to_double(es->max_frame_rate)))
      rate = es->max_frame_rate;
    // Snaps to the nearest rate in the encoder's list, unless force_fps keeps the requested one.
    if (ost->encoder->supported_framerates && !es->force_fps)
      rate = ost->encoder->supported_framerates[fraction_closest_in_list(rate, ost->encoder->supported_framerates)];
    // MPEG-4 stores its clock resolution in 16 bits, so the fraction is reduced to parts of at
    // most 65535; 30000/1001 already fits.
    if (ost->encoder->id == CODEC_ID_MPEG4 && rate.numerator > 0 && rate.denominator > 0)
      (void)fraction_reduce(&rate.numerator, &rate.denominator, rate.numerator, rate.denominator, 65535);
    // One tick per frame by default: 30000/1001 fps gives 1001/30000. video_out relies on this
    // when it adds 1 for each picture.
    enc->time_base = encoder_time_base(es, ost, fraction_invert(rate));
    if (enc->time_base.numerator <= 0 || enc->time_base.denominator <= 0) enc->time_base = sink_get_time_base(sink);
    if (fraction_to_double(enc->time_base) < 0.001 &&
        (es->fps_mode == VSYNC_CFR || es->fps_mode == VSYNC_VSCFR))
      log_message(ost, LOG_WARNING,
                  "Frame rate very high for a muxer not efficiently supporting it.\nPlease consider specifying a lower "
                  "framerate, a different muxer or setting vsync/fps_mode to vfr\n");
    enc->width = sink_get_width(sink);
    enc->height = sink_get_height(sink);
    enc->pix_fmt = static_cast<AVPixFmt>(sink_get_format(sink));
    // The user gives the shape of the whole picture, and multiplying by height/width turns it into
    // the shape of a pixel. 16:9 at 720x576 gives 9216/6480 = 64/45.
    enc->sample_aspect_ratio = es->aspect_given
                                   ? fraction_multiply(ost->frame_aspect_ratio, AVFraction{enc->height, enc->width})
                                   : sink_get_sample_aspect(sink);
    ost->stream->sample_aspect_ratio = enc->sample_aspect_ratio;
    if (es->bits_per_raw_sample) {
      enc->bits_per_raw_sample = es->bits_per_raw_sample;
    } else if (ost->source && ost->source->decoder_context && go->graph->metadata_only) {
      const PixelFormatInfo *desc = pixfmt_info(enc->pix_fmt);
      if (desc && desc->nb_components)
        enc->bits_per_raw_sample =
            std::min<int>(ost->source->decoder_context->bits_per_raw_sample, desc->comp[0].depth);
    }
    if (frame) {
      enc->color_range = frame->color_range;
      enc->color_primaries = frame->color_primaries;
      enc->color_trc = frame->color_transfer;
      enc->colorspace = frame->color_space;
      enc->chroma_sample_location = frame->chroma_location;
      int tff = frame->top_field_first;
      if ((enc->flags & (CODEC_FLAG_INTERLACED_DCT | CODEC_FLAG_INTERLACED_ME)) && es->top_field_first >= 0)
        tff = es->top_field_first;
      // MJPEG gets the values with the same field first in coding and display; other encoders get
      // the ones where the two orders differ.
      if (frame->interlaced) {
        if (ost->encoder->id == CODEC_ID_MJPEG)
          enc->field_order = tff ? FIELD_ORDER_TT : FIELD_ORDER_BB;
        else
          enc->field_order = tff ? FIELD_ORDER_TB : FIELD_ORDER_BT;
      } else {
        enc->field_order = FIELD_ORDER_PROGRESSIVE;
      }
    }
    // An explicit field order is applied last, so it overrides what the frame said, even for a
    // progressive frame.
    if (es->top_field_first == 0)
      enc->field_order = FIELD_ORDER_BB;
    else if (es->top_field_first == 1)
      enc->field_order = FIELD_ORDER_TT;
    enc->framerate = rate;
    ost->stream->avg_frame_rate = rate;
  }
  if (of->bitexact) enc->flags |= CODEC_FLAG_BITEXACT;
  if (strdict_set(&ost->encoder_options, "threads", "auto", DICT_KEEP_EXISTING) < 0) return AVERR_NOMEM;
  // Frames carry their source data through reordering encoders to the
  // packets (statistics).
  if ((ost->encoder->capabilities & CAP_REORDERED_OPAQUE) &&
      strdict_set(&ost->encoder_options, "flags", "+copy_opaque", DICT_APPEND_VALUE) < 0)
    return AVERR_NOMEM;
  int ret = codec_open(enc, ost->encoder, &ost->encoder_options);
  if (ret < 0) {
    if (ret == AVERR_EXPERIMENTAL) cmd_exit(1);
    log_message(nullptr, LOG_ERROR,
                "Error while opening encoder for output stream #%d:%d - maybe incorrect parameters such as bit_rate, "
                "rate, width or height\n",
                ost->file_index, ost->index);
    return ret;
  }
  es->initialised = true;
  // A fixed-size audio encoder needs exact chunks, so the sink is told to deliver them. The size
  // is known only after codec_open.
  if (kind == MEDIA_KIND_AUDIO && !(ost->encoder->capabilities & CAP_VARIABLE) && enc->frame_size > 0)
    sink_set_frame_size(sink, static_cast<unsigned>(enc->frame_size));
  if (const AVStrDictEntry *e = strdict_next(ost->encoder_options, nullptr)) {
    log_message(nullptr, LOG_FATAL, "Option %s not found.\n", e->key);
    cmd_exit(1);
  }
  // A value this low usually means a missing "k", as in 128 instead of 128k. Codec 2 is exempt
  // because it really works at such rates.
  if (enc->bit_rate && enc->bit_rate < 1000 && ost->encoder->id != CODEC_ID_CODEC2)
    log_message(ost, LOG_WARNING, "The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s\n");
  if ((ret = codec_params_from_context(ost->stream->params, enc)) < 0) {
    log_message(ost, LOG_FATAL, "Error initializing the output stream codec context.\n");
    cmd_exit(1);
  }
  if ((ret = copy_stream_side_data(ost)) < 0) return ret;
  // A time base already chosen for the stream is respected; the encoder's is only the fallback.
  if (ost->stream->time_base.numerator <= 0 || ost->stream->time_base.denominator <= 0)
    ost->stream->time_base = enc->time_base;
  if (ost->source && ost->stream->duration <= 0 && ost->source->stream->duration > 0)
    ost->stream->duration =
        scale_to_base(ost->source->stream->duration, ost->source->stream->time_base, ost->stream->time_base);
  ost->mux_timebase = enc->time_base;
  // The queue compares streams by time, so it needs this stream's tick length before frames are
  // sent through it.
  if (of->encode_sync && es->sync_index >= 0) lockstep_set_time_base(of->encode_sync, es->sync_index, enc->time_base);
  // Comes last because the muxer must see complete parameters, side data and time base once the
  // stream is reported ready.
  ret = mux_stream_ready(of, ost);
  if (ret < 0) {
    log_message(nullptr, LOG_ERROR, "Error initializing output stream: %s\n", error_text_64(ret).text);
    return ret;
  }
  return 0;
}

// Passes a frame, or null for the end, to the encoder, through the sync queue if the stream has
// one. The queue may hold it back or release several frames at once. Returns 0 when more can
// follow and AVERR_EOF when the stream is finished.
int enc_submit_frame(OutputFile *of, OutputStream *ost, AVFrame *frame) noexcept {
  EncodeState *es = state_of(ost);
  LockstepQueue *q = of->encode_sync;
  if (es->sync_index < 0 || !q) return encode_frame(of, ost, frame);
  int ret;
  if (frame) {
    // The queue gets a reference of our own, so the caller's frame stays untouched and still
    // belongs to the caller.
    frame_unref(es->sync_frame);
    if ((ret = frame_ref(es->sync_frame, frame)) < 0) return ret;
    ret = lockstep_send(q, es->sync_index, es->sync_frame);
  } else {
    ret = lockstep_send(q, es->sync_index, nullptr);
  }
  // End of stream here means that the queue takes no more from this stream. What it still holds
  // must be encoded, so the receive loop runs anyway.
  if (ret < 0) {
    frame_unref(es->sync_frame);
    if (ret != AVERR_EOF) return ret;
  }
  for (;;) {
    ret = lockstep_receive(q, es->sync_index, es->sync_frame);
    if (ret == AVERR_AGAIN) return 0;
    if (ret == AVERR_EOF) {
      // The queue has ended this stream, so the encoder is drained; its own end of stream then
      // leads to the finish below.
      ret = encode_frame(of, ost, nullptr);
    } else if (ret >= 0) {
      ret = encode_frame(of, ost, es->sync_frame);
      frame_unref(es->sync_frame);
    }
    if (ret == AVERR_EOF) {
      enc_finish_stream(ost);
      return AVERR_EOF;
    }
    if (ret < 0) return ret;
  }
}

void enc_sync_finish(OutputStream *ost) noexcept {
  if (!ost->encode || ost->encode->sync_index < 0) return;
  // Tells the queue that no more frames will come, so the other streams need not wait for this
  // one.
  if (LockstepQueue *q = run_output(ost->file_index)->encode_sync)
    (void)lockstep_send(q, ost->encode->sync_index, nullptr);
}

void enc_filtered_frame(OutputFile *of, OutputStream *ost, AVFrame *frame) noexcept {
  if (ost->encoder->kind != MEDIA_KIND_AUDIO) {
    // Unless the user fixed the aspect ratio, the context follows that of each frame.
    if (!state_of(ost)->aspect_given) ost->encoder_context->sample_aspect_ratio = frame->sample_aspect;
    video_out(of, ost, frame);
  } else if (!(ost->encoder->capabilities & CAP_PARAMCHANGE) &&
             frame->layout.count != ost->encoder_context->ch_layout.count) {
    log_message(nullptr, LOG_ERROR,
                "Audio filter graph output is not normalized and encoder does not support parameter changes\n");
  } else {
    (void)audio_out(of, ost, frame);
  }
}

void enc_filtered_end(OutputFile *of, OutputStream *ost) noexcept {
  // The null call sends any last repeats of the previous picture. It is skipped once the stream is
  // finished, for instance after the duration limit was reached.
  if (ost->encoder->kind != MEDIA_KIND_AUDIO && !(ost->done_flags & OST_ENCODER_FINISHED)) video_out(of, ost, nullptr);
  mark_finished(ost);
}

void enc_finish_stream(OutputStream *ost) noexcept {
  ost->done_flags |= OST_ENCODER_FINISHED;
  enc_sync_finish(ost);
}

bool enc_is_av(const OutputStream *ost) noexcept { return is_av(ost); }

void enc_flush(OutputFile *of, OutputStream *ost) noexcept {
  // A stream that never received a frame is opened here, so the muxer still gets its parameters;
  // failure to open ends the run.
  if (enc_open(ost, nullptr) < 0) cmd_exit(1);
  EncodeState *es = state_of(ost);
  if (!(ost->done_flags & OST_ENCODER_FINISHED) || es->sync_index >= 0 || codec_is_open(ost->encoder_context)) {
    int ret;
    do {
      // Without a queue the loop drains the encoder until it reports its end. With one, a single
      // call hands over the end and encodes what the queue releases.
      ret = enc_submit_frame(of, ost, nullptr);
    } while (ret == 0 && es->sync_index < 0);
    if (ret < 0 && ret != AVERR_EOF) cmd_exit(1);
    if (es->sync_index >= 0 && ret == 0) {
      // The queue holds this stream's end until the others catch up;
      // nothing else will come, so the encoder is drained directly.
      while (encode_frame(of, ost, nullptr) == 0) {
      }
    }
  }
  enc_finish_stream(ost);
}

void enc_free_all() noexcept {
  for (OutputFile *of : run_outputs()) {
    for (OutputStream *ost : ofile_streams(of)) {
      EncodeState *es = ost->encode;
      if (!es) continue;
      // Streams outside a sync queue have no sync_frame, so null is passed for them. The encoder
      // context is not freed here.
      frame_free(&es->previous_frame);
      frame_free(&es->sync_frame);
      forced_keyframes_release(&es->kf);
      mem_free_and_null(&es->force_key_frames);
      delete es;
      ost->encode = nullptr;
    }
    // Freed after the loop over the streams, because the queue belongs to the file and is shared
    // by them.
    lockstep_free(&of->encode_sync);
  }
}
