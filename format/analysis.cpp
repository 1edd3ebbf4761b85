// Stream analysis: reads (and keeps) packets until every stream has its
// parameters, decoding a few where needed, measures frame timing, and
// estimates start times and durations from timestamps, streams or the
// bit rate.
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "codec/bsf/bsf.h"
#include "codec/codec.h"
#include "codec/codec_desc.h"
#include "codec/decode.h"
#include "codec/parser.h"
#include "codec/rawvideo.h"
#include "format/demux.h"
#include "format/io/ioctx.h"
#include "format/io/ioctx_internal.h"
#include "util/dict.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

// The four terms match the four ranges of std_frame_rate and add up to 399 candidates; changing
// one side without the other misaligns the table.
constexpr int MAX_STD_TIMEBASES = 30 * 12 + 30 + 3 + 6;
// Bytes read from the end of the file on the first pass of estimate_timings_from_pts; each retry
// doubles the distance from the end.
constexpr int64_t DURATION_MAX_READ_SIZE = 250000;
// The last retry starts 250000 << 6, that is 16000000, bytes before the end.
constexpr int DURATION_MAX_RETRY = 6;

}  // namespace

// Measurements of one stream during a run of fmt_find_stream_info. It hangs on the stream's info
// pointer, is made by fmt_alloc_analysis_state and must be released with fmt_free_analysis_state,
// which also frees the error table.
struct StreamAnalysisState {
  // The dts rfps_add_frame saw last, in stream ticks; AV_TS_UNSET until there is one.
  int64_t last_dts;
  // Greatest common divisor of the dts steps after the first few; if all steps are multiples of
  // one frame duration, this is that duration.
  int64_t duration_gcd;
  int duration_count;
  // Grows together with duration_count, so the quotient of the two is the mean dts step.
  int64_t rfps_duration_sum;
  // Allocated at the first usable step. A sum of squares above 1e10 marks a rate that has been
  // ruled out.
  double (*duration_error)[2][MAX_STD_TIMEBASES];  // [phase][sum, sum of squares][rate]
  // Sum of packet durations in stream ticks, used both for the analysis limit and for the average
  // rate.
  int64_t codec_info_duration;
  // The same packets counted in fields, two for an ordinary frame, so that single coded fields
  // count as half a frame.
  int64_t codec_info_duration_fields;
  // Set once a video packet has a pts different from its dts, which hints at reordered frames.
  int frame_delay_evidence;
  // The duration computed from the previous packet in estimate_timings_from_pts, kept to recognize
  // timestamp jumps.
  int64_t last_duration;
  // This and the next three fields hold the ends of the current unbroken dts run, each with its
  // packet index, so that an average step can be formed.
  int64_t fps_first_dts;
  int fps_first_dts_idx;
  int64_t fps_last_dts;
  int fps_last_dts_idx;
};

namespace {

// Standard rates in units of 1/12012 frame per second.
int std_frame_rate(int i) {
  // Steps of 1/12 frame per second up to 30: index 299 gives 300 * 1001 = 300300, and 300300 /
  // 12012 is 25.
  if (i < 30 * 12) return (i + 1) * 1001;
  i -= 30 * 12;
  // Whole rates from 31 to 60.
  if (i < 30) return (i + 31) * 1001 * 12;
  i -= 30;
  static const int kHigh[] = {80, 120, 240};
  if (i < 3) return kHigh[i] * 1001 * 12;
  i -= 3;
  // Rates slowed by 1000/1001: 30 * 12000 / 12012 is about 29.97, which is why the unit is
  // 1/12012.
  static const int kNtsc[] = {24, 30, 60, 12, 15, 48};
  return kNtsc[i] * 1000 * 12;
}

// A zero denominator gives 0 instead of a division by zero, so callers can pass rates that are not
// set.
double q2d(AVFraction q) { return q.denominator ? static_cast<double>(q.numerator) / q.denominator : 0.0; }

constexpr uint32_t kTagMp4v = 'm' | ('p' << 8) | ('4' << 16) | (static_cast<uint32_t>('v') << 24);

// Tells whether the nominal tick is a poor guide to the frame rate, so that the rate must be
// measured from timestamps. The tick comes from the codec's rate or else the stream's time base;
// it passes only if it means at least 5 and fewer than 101 frames per second. A tick of 1/25
// passes, 1/90000 does not, and the listed codecs are measured regardless.
bool tb_unreliable(AVFormatContext *s, AVStream *st) {
  const AVCodecContext *c = fmt_stream_state(st)->analysis_ctx;
  AVFraction tb;
  if (c->framerate.numerator > 0 && c->framerate.denominator > 0) {
    const int ticks = c->ticks_per_frame > 0 ? c->ticks_per_frame : 1;
    tb = fraction_invert(fraction_multiply(c->framerate, AVFraction{ticks, 1}));
  } else if ((s->ctx_flags & FMTCTX_NO_HEADER) || st->params->kind == MEDIA_KIND_AUDIO) {
    // A zero numerator makes the first comparison below true, so this case counts as unreliable.
    tb = AVFraction{0, 1};
  } else {
    tb = st->time_base;
  }
  if (static_cast<int64_t>(tb.denominator) >= 101LL * tb.numerator ||
      static_cast<int64_t>(tb.denominator) < 5LL * tb.numerator || c->codec_tag == kTagMp4v ||
      c->codec_id == CODEC_ID_MPEG2VIDEO || c->codec_id == CODEC_ID_GIF || c->codec_id == CODEC_ID_HEVC ||
      c->codec_id == CODEC_ID_H264)
    return true;
  return false;
}

// For these codecs a missing frame_size means the analysis is not finished; for others a zero is
// no reason to read on.
bool determinable_frame_size(const AVCodecContext *ac) {
  switch (ac->codec_id) {
    case CODEC_ID_MP1:
    case CODEC_ID_MP2:
    case CODEC_ID_MP3:
    case CODEC_ID_CODEC2: return true;
    default: return false;
  }
}

// Codecs whose pictures may be coded as separate fields.
bool field_coded(AVCodecID id) {
  return id == CODEC_ID_MPEG2VIDEO || id == CODEC_ID_H264 || id == CODEC_ID_HEVC || id == CODEC_ID_VC1;
}

// Tells whether enough is known about the stream to stop analysing it. Values that need a decoder
// are demanded only while found_decoder is not negative; without that, a stream with no usable
// decoder would hold up the reading until a limit. The reason goes to errmsg, which may be null,
// and is written only on failure.
bool has_codec_parameters(const AVStream *st, const char **errmsg) {
  const DemuxStreamState *ds = fmt_stream_state(st);
  const AVCodecContext *ac = ds->analysis_ctx;
#define FAIL(text)               \
  do {                           \
    if (errmsg) *errmsg = text;  \
    return false;                \
  } while (0)
  // Data streams may go without a codec id, as nothing has to decode them.
  if (ac->codec_id == CODEC_ID_NONE && ac->kind != MEDIA_KIND_DATA) FAIL("unknown codec");
  switch (ac->kind) {
    case MEDIA_KIND_AUDIO:
      if (!ac->frame_size && determinable_frame_size(ac)) FAIL("unspecified frame size");
      if (ds->found_decoder >= 0 && ac->sample_fmt == SAMPLEFMT_NONE) FAIL("unspecified sample format");
      if (!ac->sample_rate) FAIL("unspecified sample rate");
      if (!ac->ch_layout.count) FAIL("unspecified number of channels");
      if (ds->found_decoder >= 0 && !ds->decoded_frames && ac->codec_id == CODEC_ID_DTS) FAIL("no decodable DTS frames");
      break;
    case MEDIA_KIND_VIDEO:
      if (!ac->width) FAIL("unspecified size");
      if (ds->found_decoder >= 0 && ac->pix_fmt == PIXFMT_NONE) FAIL("unspecified pixel format");
      // For these two codecs a missing aspect ratio is accepted once one packet has been analysed,
      // since it might have come with that packet.
      if ((ac->codec_id == CODEC_ID_RV30 || ac->codec_id == CODEC_ID_RV40) && !st->sample_aspect_ratio.numerator &&
          !st->params->sample_aspect_ratio.numerator && !ds->analysis_frame_count)
        FAIL("no frame in rv30/40 and no sar");
      break;
    case MEDIA_KIND_SUBTITLE:
      if (ac->codec_id == CODEC_ID_HDMV_PGS_SUBTITLE && !ac->width) FAIL("unspecified size");
      break;
    default: break;
  }
#undef FAIL
  return true;
}

// Null means either that no decoder is forced or that the kind has no slot; find_probe_decoder
// then searches by codec id.
const AVCodec *forced_decoder(AVFormatContext *s, AVMediaKind kind) {
  switch (kind) {
    case MEDIA_KIND_VIDEO: return s->forced_decoders[FORCED_VIDEO];
    case MEDIA_KIND_AUDIO: return s->forced_decoders[FORCED_AUDIO];
    case MEDIA_KIND_SUBTITLE: return s->forced_decoders[FORCED_SUBTITLE];
    case MEDIA_KIND_DATA: return s->forced_decoders[FORCED_DATA];
    default: return nullptr;
  }
}

// Picks the decoder for the analysis only. A forced decoder wins over the default one, except for
// H.264, and null means that nothing can decode this id.
const AVCodec *find_probe_decoder(AVFormatContext *s, const AVStream *st, AVCodecID id) {
  // Other parts rely on this decoder for H.264.
  if (id == CODEC_ID_H264) return find_decoder_by_name("h264");
  const AVCodec *codec = forced_decoder(s, st->params->kind);
  if (!codec) codec = find_decoder(id);
  if (!codec) return nullptr;
  // A decoder unsuited to probing, even a forced one, is swapped for the first decoder of the same
  // id that is neither marked so nor experimental. If there is none, the original choice stays.
  if (codec->capabilities & CAP_AVOIDPROBE) {
    uintptr_t it = 0;
    while (const AVCodec *c = codec_iterate(&it)) {
      if (c->id == codec->id && codec_is_decoder(c) && !(c->capabilities & (CAP_AVOIDPROBE | CAP_EXP))) return c;
    }
  }
  return codec;
}

void set_probe_options(AVFormatContext *s, AVStrDict **opts) {
  // One thread, so that parameter sets end up in extradata; no lowres, so
  // that sizes are not reduced.
  (void)strdict_set(opts, "threads", "1", 0);
  (void)strdict_set(opts, "lowres", "0", 0);
  // The analysis decoders have to respect the same restriction as the rest of the format context.
  if (s->codec_whitelist) (void)strdict_set(opts, "codec_whitelist", s->codec_whitelist, 0);
}

// Feeds one packet to the analysis decoder, not for its output but for the parameters that
// decoding fills into the context. A packet with neither data nor size drains the decoder. It
// returns 1 if the last round gave a frame, 0 if not, and a negative value on failure.
// found_decoder remembers the outcome between calls: 0 is untried, 1 is usable, and a negative
// value is the id that failed.
int try_decode_frame(AVFormatContext *s, AVStream *st, const AVPacket *pkt, AVStrDict **options) {
  DemuxStreamState *ds = fmt_stream_state(st);
  AVCodecContext *ac = ds->analysis_ctx;
  int ret = 0;
  bool got_picture = true;

  // A failed id is stored negated so that it is not tried again with every packet. If id 5 failed,
  // -5 is stored and 5 is skipped, but a stream whose id has since changed to 6 gets a new
  // attempt.
  if (!codec_is_open(ac) && ds->found_decoder <= 0 &&
      (st->params->codec_id != -ds->found_decoder || !st->params->codec_id)) {
    const AVCodec *codec = find_probe_decoder(s, st, st->params->codec_id);
    if (!codec) {
      ds->found_decoder = -st->params->codec_id;
      return -1;
    }
    // Stands in when the caller gave no dictionary. Only this one is freed here; the caller's
    // stays with the caller.
    AVStrDict *own = nullptr;
    AVStrDict **opts = options ? options : &own;
    set_probe_options(s, opts);
    ret = codec_open(ac, codec, opts);
    strdict_free(&own);
    if (ret < 0) {
      ds->found_decoder = -ac->codec_id;
      return ret;
    }
    ds->found_decoder = 1;
  } else if (!ds->found_decoder) {
    // The context was opened earlier, for example by prepare_streams, so it only has to be marked
    // usable.
    ds->found_decoder = 1;
  }
  if (ds->found_decoder < 0) return -1;

  AVFrame *frame = frame_alloc();
  if (!frame) return AVERR_NOMEM;
  bool do_skip_frame = false;
  AVDiscard skip_frame = ac->skip_frame;
  // Such decoders fill in the parameters even for frames they skip, so the costly decoding can be
  // turned off. The caller's setting is put back after the loop.
  if (ac->codec && (ac->codec->caps_internal & CODEC_INTCAP_SKIP_FRAME_FILL_PARAM)) {
    do_skip_frame = true;
    ac->skip_frame = DISCARD_ALL;
  }

  const bool empty = !pkt->data && !pkt->size;
  bool to_send = pkt->size > 0;
  // Runs while there is data to send, or while draining still yields frames, and only as long as
  // something is missing: parameters, the decode delay, or a first frame for decoders that may
  // change the channel setup. A stream that is fully known therefore costs no decoding.
  while ((to_send || (empty && got_picture)) && ret >= 0 &&
         (!has_codec_parameters(st, nullptr) || !fmt_has_decode_delay_been_guessed(st) ||
          (!ds->analysis_frame_count && ac->codec && (ac->codec->capabilities & CAP_CHCONF)))) {
    got_picture = false;
    if (ac->kind == MEDIA_KIND_VIDEO || ac->kind == MEDIA_KIND_AUDIO) {
      if (to_send || empty) {
        ret = codec_send_packet(ac, empty ? nullptr : pkt);
        // AVERR_AGAIN means that the decoder wants its output fetched first. The packet then stays
        // pending, and the next round sends it again after a frame has been received.
        if (ret < 0 && ret != AVERR_AGAIN && ret != AVERR_EOF) break;
        if (ret >= 0) to_send = false;
      }
      ret = codec_receive_frame(ac, frame);
      if (ret >= 0) got_picture = true;
      // Needing more input and being drained are normal outcomes, so they must not end the loop as
      // errors.
      if (ret == AVERR_AGAIN || ret == AVERR_EOF) ret = 0;
      // The picture or sound itself is not needed; the context has already taken up the
      // parameters.
      frame_unref(frame);
    } else if (ac->kind == MEDIA_KIND_SUBTITLE) {
      AVSubtitle sub{};
      int got = 0;
      AVPacket *flush_pkt = nullptr;
      // The subtitle call needs a packet object even for draining, so an empty one is allocated
      // for it.
      if (empty && !(flush_pkt = packet_alloc())) {
        ret = AVERR_NOMEM;
        break;
      }
      ret = codec_decode_subtitle(ac, &sub, &got, empty ? flush_pkt : pkt);
      packet_free(&flush_pkt);
      if (got) subtitle_free(&sub);
      got_picture = got != 0;
      if (ret >= 0) to_send = false;
    } else {
      break;
    }
    if (ret >= 0) {
      if (got_picture) ds->decoded_frames++;
      ret = got_picture ? 1 : 0;
    }
    // Once the packet is consumed, one attempt to receive is enough; only draining goes on until
    // no frame comes out.
    if (!to_send && !empty) break;
  }

  if (do_skip_frame) ac->skip_frame = skip_frame;
  frame_free(&frame);
  return ret;
}

// Whether the "extract_extradata" filter supports the stream's codec.
bool extract_extradata_check(const AVStream *st) {
  const AVBSFDef *f = bsf_get_by_name("extract_extradata");
  // A filter that lists no codecs is treated as supporting none, and the list itself ends at
  // CODEC_ID_NONE.
  if (!f || !f->codec_ids) return false;
  for (const AVCodecID *id = f->codec_ids; *id != CODEC_ID_NONE; id++)
    if (*id == st->params->codec_id) return true;
  return false;
}

// Sets up the filter that pulls parameter sets out of packets. Afterwards extract_extradata_inited
// with a null filter means that the codec does not need it, which lets first_unfinished_stream
// stop waiting. On an error the flag stays clear and the half-built filter is freed.
int extract_extradata_init(AVStream *st) {
  DemuxStreamState *ds = fmt_stream_state(st);
  const AVBSFDef *f = bsf_get_by_name("extract_extradata");
  if (f && extract_extradata_check(st)) {
    int ret = bsf_alloc(f, &ds->extract_extradata);
    if (ret < 0) return ret;
    AVBSFContext *b = ds->extract_extradata;
    // The input parameters are allocated only if the filter came without them.
    if (!b->input_params && !(b->input_params = codec_params_alloc())) ret = AVERR_NOMEM;
    if (ret >= 0) ret = codec_params_copy(b->input_params, st->params);
    if (ret >= 0) {
      b->input_time_base = st->time_base;
      ret = bsf_init(b);
    }
    if (ret < 0) {
      bsf_free(&ds->extract_extradata);
      return ret;
    }
  }
  ds->extract_extradata_inited = 1;
  return 0;
}

// Runs one packet through the filter and keeps the first extradata it yields. It works on a
// reference in the shared parse_pkt, since the original packet is still needed for decoding and
// may sit in the packet queue.
int extract_extradata(FormatContextState *si, AVStream *st, const AVPacket *pkt) {
  DemuxStreamState *ds = fmt_stream_state(st);
  AVPacket *ref = si->parse_pkt;
  int ret;
  if (!ds->extract_extradata_inited && (ret = extract_extradata_init(st)) < 0) return ret;
  if (!ds->extract_extradata) return 0;
  packet_unref(ref);
  if ((ret = packet_ref(ref, pkt)) < 0) return ret;
  ret = bsf_send_packet(ds->extract_extradata, ref);
  if (ret < 0) {
    packet_unref(ref);
    return ret;
  }
  while (ret >= 0 && !ds->analysis_ctx->extradata) {
    ret = bsf_receive_packet(ds->extract_extradata, ref);
    if (ret < 0) {
      if (ret != AVERR_AGAIN && ret != AVERR_EOF) return ret;
      // With ret negative the loop condition ends the loop, and the function returns 0: a packet
      // without parameter sets is no error.
      continue;
    }
    for (int32_t i = 0; i < ref->side_data_count; i++) {
      AVPacketSideData *sd = &ref->side_data[i];
      if (sd->kind == PACKET_DATA_NEW_EXTRADATA) {
        // The buffer changes owner here. Clearing the side data entry keeps the unref below from
        // freeing memory that the codec context now holds.
        ds->analysis_ctx->extradata = sd->data;
        ds->analysis_ctx->extradata_size = sd->size;
        sd->data = nullptr;
        sd->size = 0;
        break;
      }
    }
    packet_unref(ref);
  }
  return 0;
}

// Measures how well the dts values fit each standard rate. For every rate it converts dts to a
// frame number, takes the distance to the nearest whole number, and sums that error and its
// square, from which rfps_calculate gets the variance. It also maintains the sum and the common
// divisor of the steps. It returns an error only when the table cannot be allocated.
int rfps_add_frame(AVStream *st, int64_t ts) {
  StreamAnalysisState *info = fmt_stream_state(st)->info;
  const int64_t last = info->last_dts;
  // Only a forward step counts. The subtraction is unsigned so that timestamps far apart cannot
  // overflow it.
  if (ts != AV_TS_UNSET && last != AV_TS_UNSET && ts > last &&
      static_cast<uint64_t>(ts) - static_cast<uint64_t>(last) < static_cast<uint64_t>(INT64_MAX)) {
    // Relative timestamps carry an artificial base, which has to come off before the value can be
    // read as seconds.
    const double dts = static_cast<double>(is_relative_ts(ts) ? ts - RELATIVE_TS_BASE : ts) * q2d(st->time_base);
    const int64_t duration = ts - last;
    if (!info->duration_error) {
      // Both phases share one zeroed block, so every sum starts at 0.
      info->duration_error = static_cast<double(*)[2][MAX_STD_TIMEBASES]>(
          mem_alloc_zeroed(sizeof(info->duration_error[0]) * 2));
      if (!info->duration_error) return AVERR_NOMEM;
    }
    for (int i = 0; i < MAX_STD_TIMEBASES; i++) {
      if (info->duration_error[0][1][i] < 1e10) {
        // At 0.04 s, 25 frames per second gives 1.0 and no error, while 30 gives 1.2 and an error
        // of 0.2.
        const double sdts = dts * std_frame_rate(i) / (1001 * 12);
        // The second pass measures against a grid shifted by half a frame. Values jittering around
        // 1.5, say 1.49 and 1.51, give 0.49 and -0.49 on the first grid, which looks like noise,
        // but -0.01 and 0.01 on the second.
        for (int j = 0; j < 2; j++) {
          const double ticks = std::llrint(sdts + j * 0.5);
          const double error = sdts - ticks + j * 0.5;
          info->duration_error[j][0][i] += error;
          info->duration_error[j][1][i] += error * error;
        }
      }
    }
    // When the sum would overflow, the step is left out of both sum and count, so the mean stays
    // right.
    if (info->rfps_duration_sum <= INT64_MAX - duration) {
      info->duration_count++;
      info->rfps_duration_sum += duration;
    }
    // Every tenth step, rates that clearly do not fit are dropped to spare later work.
    if (info->duration_count % 10 == 0) {
      const int n = info->duration_count;
      for (int i = 0; i < MAX_STD_TIMEBASES; i++) {
        if (info->duration_error[0][1][i] < 1e10) {
          // Variance is the mean square less the squared mean, so a constant offset from the grid
          // does no harm. Errors spread evenly over a whole frame would give 1/12, about 0.083; a
          // rate is dropped only when both phases exceed 0.04.
          const double a0 = info->duration_error[0][0][i] / n;
          const double error0 = info->duration_error[0][1][i] / n - a0 * a0;
          const double a1 = info->duration_error[1][0][i] / n;
          const double error1 = info->duration_error[1][1][i] / n - a1 * a1;
          if (error0 > 0.04 && error1 > 0.04) {
            info->duration_error[0][1][i] = 2e10;
            info->duration_error[1][1][i] = 2e10;
          }
        }
      }
    }
    // The first values may carry random jitter.
    if (info->duration_count > 3 && is_relative_ts(ts) == is_relative_ts(last))
      info->duration_gcd = gcd64(info->duration_gcd, duration);
  }
  // A step back also becomes the new reference, while a packet without dts leaves the old one, so
  // the next step spans the gap.
  if (ts != AV_TS_UNSET) info->last_dts = ts;
  return 0;
}

// Turns the dts measurements into real_frame_rate for video streams, first from the common divisor
// and, if that gives nothing, from the standard rate with the least variance. A rate that is
// already set is kept. At the end the measurements are cleared, so this must run after the last
// rfps_add_frame.
void rfps_calculate(AVFormatContext *s) {
  for (uint32_t i = 0; i < s->stream_count; i++) {
    AVStream *st = s->streams[i];
    StreamAnalysisState *info = fmt_stream_state(st)->info;
    if (st->params->kind != MEDIA_KIND_VIDEO || !info) continue;
    const AVFraction tb = st->time_base;
    // The divisor counts only after more than 15 steps and when it is longer than 1/500 s, since
    // jitter shrinks it to almost nothing. With a time base of 1/90000 it must exceed 180 ticks;
    // 3600 ticks then give 25 frames per second.
    if (tb_unreliable(s, st) && info->duration_count > 15 &&
        info->duration_gcd > std::max<int64_t>(1, tb.denominator / (500LL * tb.numerator)) &&
        !st->real_frame_rate.numerator && info->duration_gcd < INT64_MAX / tb.numerator)
      fraction_reduce(&st->real_frame_rate.numerator, &st->real_frame_rate.denominator, tb.denominator,
                      tb.numerator * info->duration_gcd, INT32_MAX);
    if (info->duration_count > 1 && !st->real_frame_rate.numerator && tb_unreliable(s, st) && info->duration_error) {
      int num = 0;
      // A candidate needs a variance below 0.01 on at least one phase to be taken at all.
      double best_error = 0.01;
      const AVFraction ref_rate = st->real_frame_rate.numerator ? st->real_frame_rate : fraction_invert(tb);
      for (int j = 0; j < MAX_STD_TIMEBASES; j++) {
        // Skips rates so slow that hardly one frame fits in the analysed time: 1 frame per second
        // needs about 0.96 s.
        if (info->codec_info_duration && info->codec_info_duration * q2d(tb) < (1001 * 11.5) / std_frame_rate(j))
          continue;
        // Without any analysed duration, rates below 1 frame per second are not considered.
        if (!info->codec_info_duration && std_frame_rate(j) < 1001 * 12) continue;
        // Skips rates whose frame lasts much longer than the mean step. With steps of 40 ms, 15
        // frames per second is out because 0.8 of its frame is about 53 ms, while 25 and 50 stay
        // in.
        if (q2d(tb) * static_cast<double>(info->rfps_duration_sum) / info->duration_count <
            (1001 * 12.0 * 0.8) / std_frame_rate(j))
          continue;
        for (int k = 0; k < 2; k++) {
          const int n = info->duration_count;
          const double a = info->duration_error[k][0][j] / n;
          const double error = info->duration_error[k][1][j] / n - a * a;
          // Once the best error is practically zero, no later rate replaces it. Multiples of the
          // true rate fit just as well, and because 25 stands before 50 in the table, the lower
          // rate wins.
          if (error < best_error && best_error > 0.000000001) {
            best_error = error;
            num = std_frame_rate(j);
          }
          if (error < 0.02) log_message(s, LOG_DEBUG, "rfps: %f %f\n", std_frame_rate(j) / 12.0 / 1001, error);
        }
      }
      // A standard rate may not raise the rate by 1 % or more.
      if (num && (!ref_rate.numerator || static_cast<double>(num) / (12 * 1001) < 1.01 * q2d(ref_rate)))
        fraction_reduce(&st->real_frame_rate.numerator, &st->real_frame_rate.denominator, num, 12 * 1001,
                        INT32_MAX);
    }
    // Without packet durations, the average rate is taken from the real one if its frame duration
    // is within one tick of the mean step. At 30 frames per second and 1/90000 that is 3000 ticks,
    // so a mean of 3000.4 is accepted.
    if (!st->avg_frame_rate.numerator && st->real_frame_rate.numerator && info->rfps_duration_sum &&
        info->codec_info_duration <= 0 && info->duration_count > 2 &&
        std::fabs(1.0 / (q2d(st->real_frame_rate) * q2d(tb)) -
                  static_cast<double>(info->rfps_duration_sum) / info->duration_count) <= 1.0) {
      log_message(s, LOG_DEBUG, "Setting avg frame rate based on r frame rate\n");
      st->avg_frame_rate = st->real_frame_rate;
    }
    // The table and the step counts go, so that further measuring starts anew; duration_gcd is
    // left as it is.
    mem_free(info->duration_error);
    info->duration_error = nullptr;
    info->last_dts = AV_TS_UNSET;
    info->duration_count = 0;
    info->rfps_duration_sum = 0;
  }
}

// Gives each open chapter an end: the next later start or the end of the file, whichever is
// earlier. With starts at 0, 10 and 25 s and a file of 40 s, the ends become 10, 25 and 40 s. It
// needs the file's duration, so it runs after estimate_timings.
int compute_chapters_end(AVFormatContext *s) {
  if (!s->chapter_count) return 0;
  // Zero stands for an unknown end of file; an unset start time counts as 0.
  int64_t max_time = 0;
  if (s->duration > 0 && s->start_time < INT64_MAX - s->duration)
    max_time = s->duration + (s->start_time == AV_TS_UNSET ? 0 : s->start_time);
  // Sorting a copy of the pointer table leaves the chapters in their listed order, while the ends
  // are still written into the real chapters.
  auto **table = static_cast<AVChapter **>(mem_dup(s->chapters, s->chapter_count * sizeof(AVChapter *)));
  if (!table) return AVERR_NOMEM;
  std::qsort(table, s->chapter_count, sizeof(AVChapter *), [](const void *a, const void *b) -> int {
    const AVChapter *c1 = *static_cast<AVChapter *const *>(a);
    const AVChapter *c2 = *static_cast<AVChapter *const *>(b);
    const int delta = order_timestamps(c1->start, c1->time_base, c2->start, c2->time_base);
    // qsort keeps no order among equals, so chapters with the same start are ordered by id.
    return delta ? delta : (c1->id > c2->id) - (c1->id < c2->id);
  });
  for (uint32_t i = 0; i < s->chapter_count; i++) {
    AVChapter *ch = table[i];
    if (ch->end != AV_TS_UNSET) continue;
    int64_t end = max_time ? scale_to_base(max_time, TIME_BASE_US, ch->time_base) : INT64_MAX;
    if (i + 1 < s->chapter_count) {
      const AVChapter *next = table[i + 1];
      const int64_t next_start = scale_to_base(next->start, next->time_base, ch->time_base);
      // A neighbour with the same start is ignored, since it would leave this chapter with no
      // length.
      if (next_start > ch->start && next_start < end) end = next_start;
    }
    // With no usable end, or one before the start, the chapter gets zero length rather than a
    // negative one.
    ch->end = (end == INT64_MAX || end < ch->start) ? ch->start : end;
  }
  mem_free(table);
  return 0;
}

bool has_duration(AVFormatContext *s) {
  if (s->duration != AV_TS_UNSET) return true;
  for (uint32_t i = 0; i < s->stream_count; i++)
    if (s->streams[i]->duration != AV_TS_UNSET) return true;
  return false;
}

// Sums the streams up into file values and hands these back to the streams without a start time.
// Such a stream also takes the file's duration, even over one of its own; a stream with a start
// time is left untouched.
void fill_all_stream_timings(AVFormatContext *s) {
  update_stream_timings(s);
  for (uint32_t i = 0; i < s->stream_count; i++) {
    AVStream *st = s->streams[i];
    if (st->start_time != AV_TS_UNSET) continue;
    if (s->start_time != AV_TS_UNSET) st->start_time = scale_to_base(s->start_time, TIME_BASE_US, st->time_base);
    if (s->duration != AV_TS_UNSET) st->duration = scale_to_base(s->duration, TIME_BASE_US, st->time_base);
  }
}

// The last resort: duration is file size divided by bit rate. If the file has no bit rate, it is
// summed over the streams, and zero means unknown, in which case no duration is set.
void estimate_timings_from_bit_rate(AVFormatContext *s) {
  FormatContextState *si = fmt_state(s);
  if (s->bit_rate <= 0) {
    int64_t bit_rate = 0;
    for (uint32_t i = 0; i < s->stream_count; i++) {
      AVStream *st = s->streams[i];
      DemuxStreamState *ds = fmt_stream_state(st);
      if (st->params->bit_rate <= 0 && ds->analysis_ctx->bit_rate > 0) st->params->bit_rate = ds->analysis_ctx->bit_rate;
      if (st->params->bit_rate > 0) {
        // A sum that would overflow is useless, so the total is declared unknown.
        if (INT64_MAX - st->params->bit_rate < bit_rate) {
          bit_rate = 0;
          break;
        }
        bit_rate += st->params->bit_rate;
      } else if (st->params->kind == MEDIA_KIND_VIDEO && ds->analysis_frame_count > 1) {
        // Video packets without a bit rate: the sum is unknown.
        bit_rate = 0;
        break;
      }
    }
    s->bit_rate = bit_rate;
  }
  bool show_warning = false;
  if (s->duration == AV_TS_UNSET && s->bit_rate > 0) {
    int64_t filesize = s->io ? ioctx_size(s->io) : 0;
    if (filesize > si->data_offset) {
      // Only the bytes after the header carry media.
      filesize -= si->data_offset;
      for (uint32_t i = 0; i < s->stream_count; i++) {
        AVStream *st = s->streams[i];
        // The first test keeps bit rate times numerator within 64 bits.
        if (st->time_base.numerator <= INT64_MAX / s->bit_rate && st->duration == AV_TS_UNSET) {
          // For 1000000 bytes at 128000 bit/s and a time base of 1/1000 this gives 62500 ticks, or
          // 62.5 s.
          st->duration = scale_value(filesize, 8LL * st->time_base.denominator, s->bit_rate * st->time_base.numerator);
          show_warning = true;
        }
      }
    }
  }
  if (show_warning) log_message(s, LOG_WARNING, "Estimating duration from bitrate, this may be inaccurate\n");
}

// Finds durations by reading the tail of the file and taking the distance from the stream's start
// to the end of its late packets. If an audio or video stream stays without a result, it starts
// further back and tries again. The read position, queues and parsers are all disturbed, so the
// end of the function returns to old_offset and resets the timestamp state for normal reading.
void estimate_timings_from_pts(AVFormatContext *s, int64_t old_offset) {
  FormatContextState *si = fmt_state(s);
  AVPacket *pkt = si->scratch_pkt;
  // The queued packets belong to the old position and would mix with those from the tail; they are
  // read again after the seek back.
  packet_list_free(&si->packet_buffer);
  packet_list_free(&si->parse_queue);
  packet_list_free(&si->raw_packet_buffer);
  si->raw_packet_buffer_size = 0;

  for (uint32_t i = 0; i < s->stream_count; i++) {
    AVStream *st = s->streams[i];
    DemuxStreamState *ds = fmt_stream_state(st);
    if (st->start_time == AV_TS_UNSET && ds->first_dts == AV_TS_UNSET && st->params->kind != MEDIA_KIND_UNKNOWN)
      log_message(s, LOG_WARNING, "start time for stream %d is not set in estimate_timings_from_pts\n",
                  static_cast<int>(i));
    // A parser may hold part of a frame, which must not be joined to data from the tail.
    fmt_close_parser(st);
  }

  if (s->skip_estimate_duration_from_pts) {
    log_message(s, LOG_INFO, "Skipping duration calculation in estimate_timings_from_pts\n");
  } else {
    (void)option_set_int(s, "skip_changes", 1, SEARCH_CHILDREN);
    const int64_t filesize = s->io ? ioctx_size(s->io) : 0;
    bool found_duration = false;
    bool is_end;
    int64_t offset;
    int retry = 0;
    do {
      // Once some pass has found a duration, the pass now starting is the last one, so a stream
      // without late packets causes at most one more pass.
      is_end = found_duration;
      offset = filesize - (DURATION_MAX_READ_SIZE << retry);
      // At offset 0 the whole file is covered, and the loop condition then ends the retries.
      if (offset < 0) offset = 0;
      (void)ioctx_seek(s->io, offset, SEEK_SET);
      int64_t read_size = 0;
      for (;;) {
        // From the second retry on, only half of the window is read, since the later half was
        // covered by the pass before: retry 2 starts 1000000 bytes before the end and reads
        // 500000.
        if (read_size >= DURATION_MAX_READ_SIZE << (retry > 1 ? retry - 1 : 0)) break;
        int ret;
        do {
          ret = vx_read_packet(s, pkt);
        } while (ret == AVERR_AGAIN);
        if (ret != 0) break;
        read_size += pkt->size;
        AVStream *st = s->streams[pkt->stream_index];
        DemuxStreamState *ds = fmt_stream_state(st);
        if (pkt->pts != AV_TS_UNSET && (st->start_time != AV_TS_UNSET || ds->first_dts != AV_TS_UNSET)) {
          // Without a duration the last frame would be missing from the total, so one is derived
          // from the frame rate.
          if (pkt->duration == 0) {
            int32_t num = 0, den = 0;
            compute_frame_duration(s, &num, &den, st, ds->parser, pkt);
            if (den && num)
              pkt->duration = scale_value_rnd(1, static_cast<int64_t>(num) * st->time_base.denominator,
                                              static_cast<int64_t>(den) * st->time_base.numerator, ROUND_FLOOR);
          }
          int64_t duration = pkt->pts + pkt->duration;
          found_duration = true;
          duration -= st->start_time != AV_TS_UNSET ? st->start_time : ds->first_dts;
          if (duration > 0 && ds->info) {
            // A longer value replaces the current one only if it lies within 60 s of the value
            // from the packet before, so a single stray timestamp cannot inflate the duration.
            const int64_t window = 60LL * st->time_base.denominator / st->time_base.numerator;
            if (st->duration == AV_TS_UNSET || ds->info->last_duration <= 0 ||
                (st->duration < duration && std::llabs(duration - ds->info->last_duration) < window))
              st->duration = duration;
            // Updated even when the value was refused, so a jump confirmed by the next packet is
            // accepted then.
            ds->info->last_duration = duration;
          }
        }
        packet_unref(pkt);
      }
      // Reading may stop early only if every audio and video stream has a duration.
      if (!is_end) {
        is_end = true;
        for (uint32_t i = 0; i < s->stream_count; i++) {
          const AVStream *st = s->streams[i];
          if ((st->params->kind == MEDIA_KIND_VIDEO || st->params->kind == MEDIA_KIND_AUDIO) &&
              st->duration == AV_TS_UNSET)
            is_end = false;
        }
      }
    } while (!is_end && offset && ++retry <= DURATION_MAX_RETRY);
    (void)option_set_int(s, "skip_changes", 0, SEARCH_CHILDREN);

    for (uint32_t i = 0; i < s->stream_count; i++) {
      const AVStream *st = s->streams[i];
      if (st->duration != AV_TS_UNSET) continue;
      if (st->params->kind != MEDIA_KIND_VIDEO && st->params->kind != MEDIA_KIND_AUDIO) continue;
      if (st->start_time != AV_TS_UNSET || fmt_stream_state(st)->first_dts != AV_TS_UNSET)
        log_message(s, LOG_WARNING, "stream %d : no PTS found at end of file, duration not set\n", static_cast<int>(i));
      else
        log_message(s, LOG_WARNING, "stream %d : no TS found at start of file, duration not set\n", static_cast<int>(i));
    }
  }

  fill_all_stream_timings(s);
  (void)ioctx_seek(s->io, old_offset, SEEK_SET);
  for (uint32_t i = 0; i < s->stream_count; i++) {
    DemuxStreamState *ds = fmt_stream_state(s->streams[i]);
    // The timestamp state goes back to where it stood before the first packet, or the packets
    // delivered again would look out of order.
    ds->cur_dts = ds->first_dts;
    ds->last_anchor_pts = AV_TS_UNSET;
    ds->order_check_dts = AV_TS_UNSET;
    for (auto &p : ds->pts_reorder_buf) p = AV_TS_UNSET;
  }
  // Reading restarts at the old offset and delivers the dropped packets
  // again; the attached pictures were only queued, so queue them again.
  (void)fmt_queue_attached_pictures(s);
}

const char *duration_method_name(DurationMethod m) {
  switch (m) {
    case DURATION_FROM_PTS: return "pts";
    case DURATION_FROM_STREAM: return "stream";
    default: return "bit rate";
  }
}

// Steps through the programs that contain a stream: pass null to begin, then the previous result,
// until null comes back.
AVProgram *next_program_of(AVFormatContext *s, AVProgram *last, uint32_t stream_index) {
  uint32_t i = 0;
  if (last) {
    while (i < s->program_count && s->programs[i] != last) i++;
    i++;
  }
  for (; i < s->program_count; i++) {
    AVProgram *p = s->programs[i];
    for (uint32_t j = 0; j < p->stream_index_count; j++)
      if (p->stream_indexes[j] == stream_index) return p;
  }
  return nullptr;
}

}  // namespace

// Zeroed memory suits the counters, but 0 is a valid dts, so the three dts fields need the
// explicit unset value. Null means that memory ran out.
StreamAnalysisState *fmt_alloc_analysis_state() noexcept {
  auto *info = static_cast<StreamAnalysisState *>(mem_alloc_zeroed(sizeof(StreamAnalysisState)));
  if (!info) return nullptr;
  info->last_dts = AV_TS_UNSET;
  info->fps_first_dts = AV_TS_UNSET;
  info->fps_last_dts = AV_TS_UNSET;
  return info;
}

// The error table is owned by the state and goes first. Clearing the pointer makes a second call
// do nothing.
void fmt_free_analysis_state(AVStream *st) noexcept {
  DemuxStreamState *ds = fmt_stream_state(st);
  if (!ds->info) return;
  mem_free(ds->info->duration_error);
  mem_free(ds->info);
  ds->info = nullptr;
}

// Derives the file's start time, duration and bit rate from its streams, and widens the time range
// of each program. Subtitle and data streams are tallied separately, because a sparse stream may
// lie far from the audio and video; it has a say only if it deviates by less than a second or if
// nothing else is known.
void update_stream_timings(AVFormatContext *s) noexcept {
  // The extreme values mean that nothing has been seen, and any real time replaces them.
  int64_t start_time = INT64_MAX, start_time_text = INT64_MAX;
  int64_t end_time = INT64_MIN, end_time_text = INT64_MIN;
  int64_t duration = INT64_MIN, duration_text = INT64_MIN;

  for (uint32_t i = 0; i < s->stream_count; i++) {
    AVStream *st = s->streams[i];
    const bool is_text = st->params->kind == MEDIA_KIND_SUBTITLE || st->params->kind == MEDIA_KIND_DATA;
    if (st->start_time != AV_TS_UNSET && st->time_base.denominator) {
      const int64_t start1 = scale_to_base(st->start_time, st->time_base, TIME_BASE_US);
      if (is_text)
        start_time_text = std::min(start_time_text, start1);
      else
        start_time = std::min(start_time, start1);
      // The duration may be unset; the rounding flag lets that value pass through the scaling, so
      // the next line can recognize it.
      int64_t end1 = scale_to_base_rnd(st->duration, st->time_base, TIME_BASE_US, ROUND_NEAREST | ROUND_KEEP_LIMITS);
      if (end1 != AV_TS_UNSET && (end1 > 0 ? start1 <= INT64_MAX - end1 : start1 >= INT64_MIN - end1)) {
        // Until here end1 held a duration; with the start added it is an end time.
        end1 += start1;
        if (is_text)
          end_time_text = std::max(end_time_text, end1);
        else
          end_time = std::max(end_time, end1);
      }
      for (AVProgram *p = nullptr; (p = next_program_of(s, p, i));) {
        if (p->start_time == AV_TS_UNSET || p->start_time > start1) p->start_time = start1;
        if (p->end_time < end1) p->end_time = end1;
      }
    }
    if (st->duration != AV_TS_UNSET && st->time_base.denominator) {
      const int64_t d1 = scale_to_base(st->duration, st->time_base, TIME_BASE_US);
      if (is_text)
        duration_text = std::max(duration_text, d1);
      else
        duration = std::max(duration, d1);
    }
  }
  // With video starting at 5.0 s, a subtitle at 4.5 s moves the start to 4.5 s, but one at 1.0 s
  // is logged as an outlier and ignored. The unsigned difference cannot overflow.
  if (start_time == INT64_MAX ||
      (start_time > start_time_text && static_cast<uint64_t>(start_time) - static_cast<uint64_t>(start_time_text) <
                                           static_cast<uint64_t>(TIME_BASE_US_INT)))
    start_time = start_time_text;
  else if (start_time > start_time_text)
    log_message(s, LOG_VERBOSE, "Ignoring outlier non primary stream starttime %f\n",
                start_time_text / static_cast<double>(TIME_BASE_US_INT));

  // The mirror image for the end: a text stream may extend it by less than one second.
  if (end_time == INT64_MIN ||
      (end_time < end_time_text &&
       static_cast<uint64_t>(end_time_text) - static_cast<uint64_t>(end_time) < static_cast<uint64_t>(TIME_BASE_US_INT)))
    end_time = end_time_text;
  else if (end_time < end_time_text)
    log_message(s, LOG_VERBOSE, "Ignoring outlier non primary stream endtime %f\n",
                end_time_text / static_cast<double>(TIME_BASE_US_INT));

  if (duration == INT64_MIN ||
      (duration < duration_text &&
       static_cast<uint64_t>(duration_text) - static_cast<uint64_t>(duration) < static_cast<uint64_t>(TIME_BASE_US_INT)))
    duration = duration_text;
  else if (duration < duration_text)
    log_message(s, LOG_VERBOSE, "Ignoring outlier non primary stream duration %f\n",
                duration_text / static_cast<double>(TIME_BASE_US_INT));

  if (start_time != INT64_MAX) {
    s->start_time = start_time;
    if (end_time != INT64_MIN) {
      // Programs may run on unrelated clocks, so with several of them each span is measured on its
      // own and the longest counts.
      if (s->program_count > 1) {
        for (uint32_t i = 0; i < s->program_count; i++) {
          const AVProgram *p = s->programs[i];
          if (p->start_time != AV_TS_UNSET && p->end_time > p->start_time &&
              static_cast<uint64_t>(p->end_time) - static_cast<uint64_t>(p->start_time) <= INT64_MAX)
            duration = std::max(duration, p->end_time - p->start_time);
        }
      } else if (end_time >= start_time &&
                 static_cast<uint64_t>(end_time) - static_cast<uint64_t>(start_time) <= INT64_MAX) {
        duration = std::max(duration, end_time - start_time);
      }
    }
  }
  // A duration that is already set is kept.
  if (duration != INT64_MIN && duration > 0 && s->duration == AV_TS_UNSET) s->duration = duration;
  int64_t filesize;
  if (s->io && (filesize = ioctx_size(s->io)) > 0 && s->duration > 0) {
    // Calculated in floating point because size times 8 times the time base could exceed 64 bits.
    // A file of 1000000 bytes lasting 8 s gives 1000000 bit/s, which replaces any earlier value.
    const double bitrate = static_cast<double>(filesize) * 8.0 * TIME_BASE_US_INT / static_cast<double>(s->duration);
    if (bitrate >= 0 && bitrate <= static_cast<double>(INT64_MAX)) s->bit_rate = static_cast<int64_t>(bitrate);
  }
}

// Chooses the best available source: timestamps at the end of the file, then durations given by
// the container or its streams, then the bit rate. duration_method records the choice. old_offset
// is where reading has to resume, since the first method moves the position.
void estimate_timings(AVFormatContext *s, int64_t old_offset) noexcept {
  int64_t file_size = 0;
  if (!(s->demuxer->flags & FMT_NO_FILE) && s->io) {
    file_size = ioctx_size(s->io);
    if (file_size < 0) file_size = 0;
  }
  const bool is_ps = !std::strcmp(s->demuxer->name, "mpeg") || !std::strcmp(s->demuxer->name, "mpegts");
  // Reading the tail needs a known size and byte seeking; otherwise even these formats use the
  // other methods.
  if (is_ps && file_size && s->io && (s->io->seekable_bits & SEEKABLE_BYTES)) {
    estimate_timings_from_pts(s, old_offset);
    s->duration_method = DURATION_FROM_PTS;
  } else if (has_duration(s)) {
    fill_all_stream_timings(s);
    s->duration_method = !std::strcmp(s->demuxer->name, "nut") ? DURATION_FROM_PTS : DURATION_FROM_STREAM;
  } else {
    estimate_timings_from_bit_rate(s);
    s->duration_method = DURATION_FROM_BITRATE;
  }
  // Run again because the bit rate method sets only stream durations, from which the file's own is
  // formed here.
  update_stream_timings(s);
  for (uint32_t i = 0; i < s->stream_count; i++) {
    const AVStream *st = s->streams[i];
    if (st->time_base.denominator)
      log_message(s, LOG_TRACE, "stream %u: start_time: %s duration: %s\n", i,
                  timestamp_seconds_text_32(st->start_time, st->time_base).text,
                  timestamp_seconds_text_32(st->duration, st->time_base).text);
  }
  log_message(s, LOG_TRACE, "format: start_time: %s duration: %s (estimate from %s) bitrate=%" PRId64 " kb/s\n",
              timestamp_seconds_text_32(s->start_time, TIME_BASE_US).text,
              timestamp_seconds_text_32(s->duration, TIME_BASE_US).text, duration_method_name(s->duration_method),
              s->bit_rate / 1000);
}

namespace {

// One run of fmt_find_stream_info: its limits and what it has read so far.
struct StreamInfoRun {
  AVFormatContext *s;
  AVStrDict **options;  // per stream of the original count, or null
  FormatContextState *si;
  int64_t old_offset;
  // The caller's options array covers only the streams present at the start; streams may be added
  // while reading.
  uint32_t orig_nb_streams;
  int64_t probesize;
  int64_t max_analyze_duration;
  int64_t max_stream_analyze_duration;
  int64_t max_subtitle_analyze_duration;
  // Cleared when every stream is known, as draining the decoders could then add nothing.
  bool flush_codecs;
  bool eof_reached = false;
  int64_t read_size = 0;
  int count = 0;  // packets analysed

  // A stream that appeared later gets null, which makes try_decode_frame use a dictionary of its
  // own.
  AVStrDict **options_of(uint32_t index) const {
    return options && index < orig_nb_streams ? &options[index] : nullptr;
  }
};

StreamInfoRun start_stream_info(AVFormatContext *s, AVStrDict **options) {
  StreamInfoRun run{.s = s,
                    .options = options,
                    .si = fmt_state(s),
                    .old_offset = s->io ? ioctx_tell(s->io) : 0,
                    .orig_nb_streams = s->stream_count,
                    .probesize = s->probesize,
                    .max_analyze_duration = s->max_analyze_duration,
                    .max_stream_analyze_duration = s->max_analyze_duration,
                    .max_subtitle_analyze_duration = s->max_analyze_duration,
                    .flush_codecs = s->probesize > 0};
  // Zero selects the defaults: 5 s in general, 30 s for subtitles, which are sparse, and longer
  // limits per stream for the formats named here. A limit set by the user applies to all kinds
  // alike.
  if (!run.max_analyze_duration) {
    run.max_stream_analyze_duration = run.max_analyze_duration = 5 * TIME_BASE_US_INT;
    run.max_subtitle_analyze_duration = 30 * TIME_BASE_US_INT;
    if (!std::strcmp(s->demuxer->name, "flv")) run.max_stream_analyze_duration = 90 * TIME_BASE_US_INT;
    if (!std::strcmp(s->demuxer->name, "mpeg") || !std::strcmp(s->demuxer->name, "mpegts"))
      run.max_stream_analyze_duration = 7 * TIME_BASE_US_INT;
  }
  return run;
}

// Gives every stream its analysis state, parser and analysis codec context,
// and opens a decoder where that alone may give the parameters.
int prepare_streams(StreamInfoRun *run) {
  AVFormatContext *s = run->s;
  for (uint32_t i = 0; i < s->stream_count; i++) {
    AVStream *st = s->streams[i];
    DemuxStreamState *ds = fmt_stream_state(st);
    AVCodecContext *ac = ds->analysis_ctx;
    if (!ds->info && !(ds->info = fmt_alloc_analysis_state())) return AVERR_NOMEM;
    // While the codec is still being probed its id may change, so no parser is made yet.
    if (!ds->parser && !(s->flags & FMT_FLAG_NOPARSE) && ds->request_probe <= 0) {
      ds->parser = parser_create(st->params->codec_id);
      if (ds->parser) {
        if (ds->parse_mode == PARSE_HEADERS)
          ds->parser->flags |= PARSER_COMPLETE_FRAMES;
        else if (ds->parse_mode == PARSE_FULL_RAW)
          ds->parser->flags |= PARSER_USE_CODEC_TS;
      } else if (ds->parse_mode) {
        log_message(s, LOG_VERBOSE, "parser not found for codec %s, packets or times may be invalid.\n",
                    codec_name_of(st->params->codec_id));
      }
    }
    int ret = codec_params_to_context(ac, st->params);
    if (ret < 0) return ret;
    // With a probe pending the context stays marked as not set up, and analyse_packet fills it
    // from the final parameters.
    if (ds->request_probe <= 0) ds->analysis_ctx_inited = 1;
    const AVCodec *codec = find_probe_decoder(s, st, st->params->codec_id);
    AVStrDict *own = nullptr;
    // Direct indexing is in range here because no packet has been read yet, so the stream count is
    // still the original one.
    AVStrDict **opts = run->options ? &run->options[i] : &own;
    set_probe_options(s, opts);
    // Opening may be enough to get the parameters, and it sets the
    // subtitle header.
    if ((!has_codec_parameters(st, nullptr) && ds->request_probe <= 0) || st->params->kind == MEDIA_KIND_SUBTITLE) {
      // A failure to open is only a warning, since the container or the packets may still supply
      // what is missing.
      if (codec && !ac->codec && codec_open(ac, codec, opts) < 0)
        log_message(s, LOG_WARNING, "Failed to open codec in %s\n", "fmt_find_stream_info");
    }
    strdict_free(&own);
  }
  return 0;
}

// The index of the first stream that still needs packets, or stream_count.
uint32_t first_unfinished_stream(AVFormatContext *s) {
  uint32_t i;
  for (i = 0; i < s->stream_count; i++) {
    AVStream *st = s->streams[i];
    DemuxStreamState *ds = fmt_stream_state(st);
    if (!has_codec_parameters(st, nullptr)) break;
    // A coarse time base (such as milliseconds) needs more frames for a
    // reliable rate.
    int fps_analyze_framecount = 20;
    // A time base of 1/1000 raises the count from 20 to 40 frames. The order of these lines
    // matters, as later ones override earlier ones: a reliable time base needs none, the user's
    // setting beats both, and an attached picture never waits for a rate.
    if (q2d(st->time_base) > 0.0005) fps_analyze_framecount *= 2;
    if (!tb_unreliable(s, st)) fps_analyze_framecount = 0;
    if (s->fps_probe_size >= 0) fps_analyze_framecount = s->fps_probe_size;
    if (st->disposition & DISPOSITION_ATTACHED_PIC) fps_analyze_framecount = 0;
    // Without timestamps no dts steps are counted, so frames are counted as pairs of fields
    // instead.
    const int64_t n = (s->demuxer->flags & FMT_NO_TIMESTAMPS) ? ds->info->codec_info_duration_fields / 2
                                                                 : ds->info->duration_count;
    if (!(st->real_frame_rate.numerator && st->avg_frame_rate.numerator) && st->params->kind == MEDIA_KIND_VIDEO &&
        n < fps_analyze_framecount)
      break;
    // Evidence of frame delay without a decoder delay: look at a few frames.
    if (ds->info->frame_delay_evidence && n < 2 && ds->analysis_ctx->has_b_frames == 0) break;
    // Waits for extradata only while the filter exists or has not been tried yet.
    if (!ds->analysis_ctx->extradata && (!ds->extract_extradata_inited || ds->extract_extradata) &&
        extract_extradata_check(st))
      break;
    // A first dts is worth waiting for, but only for a limited number of packets, and for a single
    // one with an attached picture.
    if (ds->first_dts == AV_TS_UNSET && !(s->demuxer->flags & FMT_NO_TIMESTAMPS) &&
        ds->analysis_frame_count < ((st->disposition & DISPOSITION_ATTACHED_PIC) ? 1 : s->max_ts_probe) &&
        (st->params->kind == MEDIA_KIND_VIDEO || st->params->kind == MEDIA_KIND_AUDIO))
      break;
  }
  return i;
}

// The first and last dts of the rate estimate, restarted on a step back or
// a discontinuity.
void track_rate_dts(AVFormatContext *s, AVStream *st, const AVPacket *pkt) {
  DemuxStreamState *ds = fmt_stream_state(st);
  StreamAnalysisState *info = ds->info;
  // The first two packets are left out, as the counter is raised only after a packet has been
  // analysed.
  if (pkt->dts == AV_TS_UNSET || ds->analysis_frame_count <= 1) return;
  if (info->fps_last_dts != AV_TS_UNSET && info->fps_last_dts >= pkt->dts) {
    log_message(s, LOG_DEBUG,
                "Non-increasing DTS in stream %d: packet %d with DTS %" PRId64 ", packet %d with DTS %" PRId64 "\n",
                st->stream_index, info->fps_last_dts_idx, info->fps_last_dts, ds->analysis_frame_count, pkt->dts);
    // Both ends are dropped, so the code below begins a new run with this packet.
    info->fps_first_dts = info->fps_last_dts = AV_TS_UNSET;
  }
  // A step of more than 1000 average steps is a discontinuity.
  if (info->fps_last_dts != AV_TS_UNSET && info->fps_last_dts_idx > info->fps_first_dts_idx &&
      (static_cast<uint64_t>(pkt->dts) - static_cast<uint64_t>(info->fps_last_dts)) / 1000 >
          (static_cast<uint64_t>(info->fps_last_dts) - static_cast<uint64_t>(info->fps_first_dts)) /
              static_cast<uint64_t>(info->fps_last_dts_idx - info->fps_first_dts_idx)) {
    // With an average step of 3600 ticks, a jump of 3601000 ticks gets here. The new step is
    // divided by 1000 rather than the average multiplied, which avoids overflow.
    log_message(s, LOG_WARNING,
                "DTS discontinuity in stream %d: packet %d with DTS %" PRId64 ", packet %d with DTS %" PRId64 "\n",
                st->stream_index, info->fps_last_dts_idx, info->fps_last_dts, ds->analysis_frame_count, pkt->dts);
    info->fps_first_dts = info->fps_last_dts = AV_TS_UNSET;
  }
  if (info->fps_first_dts == AV_TS_UNSET) {
    info->fps_first_dts = pkt->dts;
    info->fps_first_dts_idx = ds->analysis_frame_count;
  }
  info->fps_last_dts = pkt->dts;
  info->fps_last_dts_idx = ds->analysis_frame_count;
}

// Adds the packet to the analysed duration; true when the stream's
// analysis limit is reached, which ends the reading.
bool analysed_duration_reached(const StreamInfoRun &run, AVStream *st, const AVPacket *pkt,
                               bool analyzed_all_streams) {
  AVFormatContext *s = run.s;
  DemuxStreamState *ds = fmt_stream_state(st);
  StreamAnalysisState *info = ds->info;
  const AVCodecContext *ac = ds->analysis_ctx;
  if (ds->analysis_frame_count <= 1) return false;
  // The analysed time in microseconds is the larger of two estimates: the summed packet durations
  // and the packet count at the average rate.
  int64_t t = 0;
  if (st->time_base.denominator > 0) t = scale_to_base(info->codec_info_duration, st->time_base, TIME_BASE_US);
  if (st->avg_frame_rate.numerator > 0)
    t = std::max(t, scale_to_base(ds->analysis_frame_count, fraction_invert(st->avg_frame_rate), TIME_BASE_US));
  // If neither gives anything after 30 packets, the dts span is used, or a stream without
  // durations would never reach its limit.
  if (t == 0 && ds->analysis_frame_count > 30 && info->fps_first_dts != AV_TS_UNSET &&
      info->fps_last_dts != AV_TS_UNSET) {
    int64_t dur;
    // A span that does not fit counts as the maximum and so ends the reading.
    if (__builtin_sub_overflow(info->fps_last_dts, info->fps_first_dts, &dur)) dur = INT64_MAX;
    t = std::max(t, scale_to_base(dur, st->time_base, TIME_BASE_US));
  }
  int64_t limit;
  // Once all streams are known the general limit applies; before that, each kind of stream has its
  // own.
  if (analyzed_all_streams)
    limit = run.max_analyze_duration;
  else if (ac->kind == MEDIA_KIND_SUBTITLE)
    limit = run.max_subtitle_analyze_duration;
  else
    limit = run.max_stream_analyze_duration;
  if (t >= limit) {
    log_message(s, LOG_VERBOSE, "max_analyze_duration %" PRId64 " reached at %" PRId64 " microseconds st:%d\n",
                limit, t, pkt->stream_index);
    return true;
  }
  // Counted only after the check, so the packet that finds the limit reached is not added.
  if (pkt->duration > 0) {
    if (ac->kind == MEDIA_KIND_SUBTITLE && pkt->pts != AV_TS_UNSET && st->start_time != AV_TS_UNSET &&
        pkt->pts >= st->start_time &&
        static_cast<uint64_t>(pkt->pts) - static_cast<uint64_t>(st->start_time) < static_cast<uint64_t>(INT64_MAX)) {
      // Subtitle durations can overlap, so their sum is capped by the time since the stream's
      // start: with 8000 ticks summed, a duration of 5000 and a pts 10000 after the start, the
      // result is 10000, not 13000.
      info->codec_info_duration = std::min(pkt->pts - st->start_time, info->codec_info_duration + pkt->duration);
    } else {
      info->codec_info_duration += pkt->duration;
    }
    const bool fields = field_coded(st->params->codec_id);
    // With a parser at work on a field codec, repeat_pict 0 counts one field and 1 counts two;
    // other packets count as a full frame.
    info->codec_info_duration_fields += ds->parser && ds->parse_mode && fields ? ds->parser->repeat_pict + 1 : 2;
  }
  return false;
}

// What one read packet tells: timing, the frame rate, extradata and, last,
// a decoded frame. 1 when the analysis limit ends the reading.
int analyse_packet(StreamInfoRun *run, AVPacket *pkt1, const AVPacket *pkt, bool analyzed_all_streams) {
  AVFormatContext *s = run->s;
  AVStream *st = s->streams[pkt->stream_index];
  DemuxStreamState *ds = fmt_stream_state(st);
  AVCodecContext *ac = ds->analysis_ctx;
  // Without buffering the packet has no other owner, so every exit from here on must release it;
  // otherwise it belongs to the queue.
  const bool own_packet = s->flags & FMT_FLAG_NOBUFFER;
  if (!ds->info && !(ds->info = fmt_alloc_analysis_state())) return AVERR_NOMEM;
  // Attached pictures do not use up the probe size, so large cover art cannot end the reading
  // early.
  if (!(st->disposition & DISPOSITION_ATTACHED_PIC)) run->read_size += pkt->size;

  // Reached for streams that appeared while reading or whose codec was still being probed at the
  // start.
  if (!ds->analysis_ctx_inited) {
    const int ret = codec_params_to_context(ac, st->params);
    if (ret < 0) {
      packet_unref(pkt1);
      return ret;
    }
    ds->analysis_ctx_inited = 1;
  }

  track_rate_dts(s, st, pkt);
  if (analysed_duration_reached(*run, st, pkt, analyzed_all_streams)) {
    if (own_packet) packet_unref(pkt1);
    return 1;
  }
  if (st->params->kind == MEDIA_KIND_VIDEO) {
    const int ret = rfps_add_frame(st, pkt->dts);
    if (ret < 0) {
      if (own_packet) packet_unref(pkt1);
      return ret;
    }
    if (pkt->dts != pkt->pts && pkt->dts != AV_TS_UNSET && pkt->pts != AV_TS_UNSET)
      ds->info->frame_delay_evidence = 1;
  }
  if (!ac->extradata) {
    const int ret = extract_extradata(run->si, st, pkt);
    if (ret < 0) {
      if (own_packet) packet_unref(pkt1);
      return ret;
    }
  }
  // Decoding is the last resort: slower, and more memory.
  (void)try_decode_frame(s, st, pkt, run->options_of(static_cast<uint32_t>(st->stream_index)));
  if (own_packet) packet_unref(pkt1);
  // Raised last, so during its own analysis the first packet sees a count of 0.
  ds->analysis_frame_count++;
  run->count++;
  return 0;
}

// Reads (and keeps, unless told not to) packets until every stream is
// known, a limit is reached or the input ends. 0, or a negative error.
int read_until_known(StreamInfoRun *run) {
  AVFormatContext *s = run->s;
  AVPacket *pkt1 = run->si->scratch_pkt;
  for (;;) {
    if (urlctx_check_interrupt(&s->interrupt)) {
      log_message(s, LOG_DEBUG, "interrupted\n");
      // An interrupt is no error here: what has been learnt so far is still evaluated.
      return 0;
    }
    const uint32_t unfinished = first_unfinished_stream(s);
    bool analyzed_all_streams = false;
    int64_t missing = 0;
    // Only a demuxer with a private class keeps options in its private data.
    if (!s->priv || !s->demuxer || !s->demuxer->priv_class ||
        option_get_int(s->priv, "missing_streams", 0, &missing) < 0)
      missing = 0;
    // A demuxer that reports missing streams keeps the reading going, even if all present ones are
    // known.
    if (!missing && unfinished == s->stream_count) {
      analyzed_all_streams = true;
      // Without a header, streams appear while reading: keep reading.
      if (!(s->ctx_flags & FMTCTX_NO_HEADER)) {
        log_message(s, LOG_DEBUG, "All info found\n");
        run->flush_codecs = false;
        return 0;
      }
    }
    if (run->read_size >= run->probesize) {
      log_message(s, LOG_DEBUG, "Probe buffer size limit of %" PRId64 " bytes reached\n", run->probesize);
      for (uint32_t k = 0; k < s->stream_count; k++) {
        const AVStream *st = s->streams[k];
        if (!st->real_frame_rate.numerator && fmt_stream_state(st)->info->duration_count <= 1 &&
            st->params->kind == MEDIA_KIND_VIDEO && std::strcmp(s->demuxer->name, "image2") != 0)
          log_message(s, LOG_WARNING, "Stream #%d: not enough frames to estimate rate; consider increasing probesize\n",
                      static_cast<int>(k));
      }
      return 0;
    }

    int ret = read_frame_internal(s, pkt1);
    // The demuxer has nothing ready yet, so the limits are checked again and the read is repeated.
    if (ret == AVERR_AGAIN) continue;
    if (ret < 0) {
      // Any read error is treated as the end of the input, so a damaged tail does not spoil the
      // results gained before it.
      run->eof_reached = true;
      return 0;
    }

    const AVPacket *pkt;
    if (!(s->flags & FMT_FLAG_NOBUFFER)) {
      // The queue keeps the packet so that the caller of the analysis can read it later; after a
      // failed insert it is still ours to release.
      if ((ret = packet_list_put(&run->si->packet_buffer, pkt1, 0)) < 0) {
        packet_unref(pkt1);
        return ret;
      }
      // pkt1 is reused in the next round, so the analysis works on the queue's own entry.
      pkt = &run->si->packet_buffer.tail->pkt;
    } else {
      pkt = pkt1;
    }
    ret = analyse_packet(run, pkt1, pkt, analyzed_all_streams);
    if (ret < 0) return ret;
    if (ret > 0) return 0;
  }
}

// The input ended first: open the decoders still missing and reorder the
// kept dts with whatever delay is known.
void finish_at_end_of_input(StreamInfoRun *run) {
  AVFormatContext *s = run->s;
  for (uint32_t i = 0; i < s->stream_count; i++) {
    AVStream *st = s->streams[i];
    DemuxStreamState *ds = fmt_stream_state(st);
    AVCodecContext *ac = ds->analysis_ctx;
    if (!has_codec_parameters(st, nullptr)) {
      const AVCodec *codec = find_probe_decoder(s, st, st->params->codec_id);
      if (codec && !ac->codec) {
        AVStrDict *own = nullptr;
        // A caller's dictionary already got its settings in prepare_streams; only the substitute
        // needs the whitelist.
        if (s->codec_whitelist) (void)strdict_set(&own, "codec_whitelist", s->codec_whitelist, 0);
        AVStrDict **opts = run->options_of(i);
        if (codec_open(ac, codec, opts ? opts : &own) < 0)
          log_message(s, LOG_WARNING, "Failed to open codec in %s\n", "fmt_find_stream_info");
        strdict_free(&own);
      }
    }
    if (run->si->packet_buffer.head && !fmt_has_decode_delay_been_guessed(st))
      fmt_update_dts_from_pts(s, static_cast<int>(i), run->si->packet_buffer.head);
  }
}

// Drains the decoders that were used, for the frames they still hold.
void flush_decoders(StreamInfoRun *run) {
  AVFormatContext *s = run->s;
  AVPacket *empty = run->si->parse_pkt;
  // An unreferenced packet has no data and no size, which try_decode_frame takes as the request to
  // drain.
  packet_unref(empty);
  for (uint32_t i = 0; i < s->stream_count; i++) {
    AVStream *st = s->streams[i];
    if (fmt_stream_state(st)->found_decoder != 1) continue;
    if (try_decode_frame(s, st, empty, run->options_of(i)) < 0)
      log_message(s, LOG_INFO, "decoding for stream %d failed\n", st->stream_index);
  }
}

// The average rate from the analysed duration, snapped to a standard rate
// within 1 %.
void derive_average_rate(const FormatContextState *si, AVStream *st, const AVCodecContext *ac,
                         const StreamAnalysisState *info) {
  // Leaves a known rate alone, and does nothing if a duration is missing or the products below
  // could overflow.
  if (!info || !info->codec_info_duration_fields || st->avg_frame_rate.numerator || !info->codec_info_duration ||
      st->time_base.numerator <= 0 || st->time_base.denominator <= 0 ||
      info->codec_info_duration >= INT64_MAX / st->time_base.numerator / 2 ||
      info->codec_info_duration_fields >= INT64_MAX / st->time_base.denominator || info->codec_info_duration < 0)
    return;
  // The 2 turns fields into frames: 100 fields over 180000 ticks of 1/90000 give 100 * 90000 /
  // (180000 * 2), which is 25.
  fraction_reduce(&st->avg_frame_rate.numerator, &st->avg_frame_rate.denominator,
                  info->codec_info_duration_fields * st->time_base.denominator,
                  info->codec_info_duration * 2 * st->time_base.numerator, 60000);
  int best_fps = 0;
  double best_error = 0.01;
  const AVFraction codec_rate = ac->framerate;
  for (int j = 0; j < MAX_STD_TIMEBASES; j++) {
    const AVFraction std_fps = {std_frame_rate(j), 12 * 1001};
    // The error is relative, so the 1 % tolerance is the same for slow and fast rates; a measured
    // 24.98 becomes 25.
    double error = std::fabs(q2d(st->avg_frame_rate) / q2d(std_fps) - 1);
    if (error < best_error) {
      best_error = error;
      best_fps = std_fps.numerator;
    }
    // The codec's own rate competes under the same best error, so whichever of the two lies nearer
    // to a standard rate decides.
    if (si->prefer_codec_framerate && codec_rate.numerator > 0 && codec_rate.denominator > 0) {
      error = std::fabs(q2d(codec_rate) / q2d(std_fps) - 1);
      if (error < best_error) {
        best_error = error;
        best_fps = std_fps.numerator;
      }
    }
  }
  if (best_fps)
    fraction_reduce(&st->avg_frame_rate.numerator, &st->avg_frame_rate.denominator, best_fps, 12 * 1001, INT32_MAX);
}

// The real base rate from the codec's rate, or else the time base.
void derive_real_rate(const AVFormatContext *s, AVStream *st, const AVCodecContext *ac) {
  // A rate found by rfps_calculate or given by the demuxer takes precedence.
  if (st->real_frame_rate.numerator) return;
  const int ticks = ac->ticks_per_frame > 0 ? ac->ticks_per_frame : 1;
  AVFraction tb;
  if (ac->framerate.numerator > 0 && ac->framerate.denominator > 0)
    tb = AVFraction{ac->framerate.denominator, static_cast<int32_t>(std::min<int64_t>(
                                                   INT32_MAX, static_cast<int64_t>(ac->framerate.numerator) * ticks))};
  else if (s->ctx_flags & FMTCTX_NO_HEADER)
    tb = AVFraction{0, 1};
  else
    tb = st->time_base;
  // The codec's frame must last at least one stream tick, or its timestamps could not express the
  // rate. A codec tick of 1/25 on a time base of 1/1000 passes and gives 25; in the other case the
  // inverse time base is used.
  if (static_cast<int64_t>(tb.denominator) * st->time_base.numerator <=
          static_cast<int64_t>(tb.numerator) * ticks * st->time_base.denominator &&
      tb.numerator > 0) {
    fraction_reduce(&st->real_frame_rate.numerator, &st->real_frame_rate.denominator, tb.denominator,
                    static_cast<int64_t>(tb.numerator) * ticks, INT32_MAX);
  } else {
    st->real_frame_rate = AVFraction{st->time_base.denominator, st->time_base.numerator};
  }
}

// Rates, tags, aspect ratio and dispositions from what the analysis found.
void derive_stream_parameters(StreamInfoRun *run) {
  AVFormatContext *s = run->s;
  for (uint32_t i = 0; i < s->stream_count; i++) {
    AVStream *st = s->streams[i];
    DemuxStreamState *ds = fmt_stream_state(st);
    AVCodecContext *ac = ds->analysis_ctx;
    if (ac->kind == MEDIA_KIND_VIDEO) {
      if (ac->codec_id == CODEC_ID_RAWVIDEO && !ac->codec_tag && !ac->bits_per_coded_sample) {
        const uint32_t tag = raw_tag_of_pixfmt(ac->pix_fmt);
        // Set only if the tag leads back to the same pixel format, so a reader of the tag cannot
        // pick another one.
        if (tag && raw_pixfmt_of_tag(RAW_TAGS_FOURCC, tag) == ac->pix_fmt) ac->codec_tag = tag;
      }
      derive_average_rate(run->si, st, ac, ds->info);
      derive_real_rate(s, st, ac);
      // Pixel shape is display shape times height over width: 16:9 at 720x576 gives 64:45.
      if (ds->display_aspect_ratio.numerator && ds->display_aspect_ratio.denominator && ac->width && ac->height)
        st->sample_aspect_ratio = fraction_multiply(ds->display_aspect_ratio, AVFraction{ac->height, ac->width});
    } else if (ac->kind == MEDIA_KIND_AUDIO) {
      if (!ac->bits_per_coded_sample) ac->bits_per_coded_sample = codec_bits_per_sample(ac->codec_id);
      // A service type from this list replaces the whole disposition, including flags the demuxer
      // had set; the others leave it unchanged.
      switch (ac->audio_service_type) {
        case 1: st->disposition = DISPOSITION_CLEAN_EFFECTS; break;
        case 2: st->disposition = DISPOSITION_VISUAL_IMPAIRED; break;
        case 3: st->disposition = DISPOSITION_HEARING_IMPAIRED; break;
        case 5: st->disposition = DISPOSITION_COMMENT; break;
        case 8: st->disposition = DISPOSITION_KARAOKE; break;
        default: break;
      }
    }
  }
}

// Warns about every stream whose parameters are still unknown.
int report_unknown_parameters(AVFormatContext *s) {
  for (uint32_t i = 0; i < s->stream_count; i++) {
    AVStream *st = s->streams[i];
    DemuxStreamState *ds = fmt_stream_state(st);
    // Such a stream has had no packet to analyse, so its context must be filled now, or the check
    // below would look at empty values.
    if (!ds->analysis_ctx_inited) {
      if (st->params->kind == MEDIA_KIND_AUDIO && st->params->format == SAMPLEFMT_NONE)
        st->params->format = ds->analysis_ctx->sample_fmt;
      const int ret = codec_params_to_context(ds->analysis_ctx, st->params);
      if (ret < 0) return ret;
    }
    const char *errmsg = nullptr;
    // Unknown parameters only cause a warning; the function fails only if copying the parameters
    // does.
    if (!has_codec_parameters(st, &errmsg)) {
      char buf[256];
      codec_context_describe(buf, sizeof(buf), ds->analysis_ctx, 0);
      log_message(s, LOG_WARNING,
                  "Could not find codec parameters for stream %d (%s): %s\n"
                  "Consider increasing the value for the 'analyzeduration' (%" PRId64 ") and 'probesize' (%" PRId64
                  ") options\n",
                  static_cast<int>(i), buf, errmsg, s->max_analyze_duration, s->probesize);
    }
  }
  return 0;
}

// Copies what the analysis contexts learnt, coded side data included, back
// into the streams' parameters.
int export_analysis(AVFormatContext *s) {
  for (uint32_t i = 0; i < s->stream_count; i++) {
    AVStream *st = s->streams[i];
    DemuxStreamState *ds = fmt_stream_state(st);
    if (ds->analysis_ctx_inited) {
      const int ret = codec_params_from_context(st->params, ds->analysis_ctx);
      if (ret < 0) return ret;
      const AVCodecContext *ac = ds->analysis_ctx;
      for (int k = 0; k < ac->nb_coded_side_data; k++) {
        const AVPacketSideData *sd = &ac->coded_side_data[k];
        // Side data supplied by the container takes precedence over what the decoder found.
        if (fmt_stream_get_side_data(st, sd->kind, nullptr)) continue;
        // The stream needs its own copy, because the context that holds the original is closed in
        // end_stream_info.
        uint8_t *dst = fmt_stream_new_side_data(st, sd->kind, static_cast<size_t>(sd->size));
        if (!dst) return AVERR_NOMEM;
        if (sd->size) std::memcpy(dst, sd->data, static_cast<size_t>(sd->size));
      }
    }
    // The context no longer counts as set up, so a later run fills it from the stream's parameters
    // again.
    ds->analysis_ctx_inited = 0;
  }
  return 0;
}

// Everything after the reading; the first error stops it.
int conclude_stream_info(StreamInfoRun *run) {
  AVFormatContext *s = run->s;
  // The order matters: decoders opened here can only be marked and drained afterwards, measured
  // rates must exist before derive_real_rate looks for a replacement, and the export comes last to
  // include everything.
  if (run->eof_reached) finish_at_end_of_input(run);
  if (run->flush_codecs) flush_decoders(run);
  rfps_calculate(s);
  derive_stream_parameters(run);
  // A probe size of zero skips the timing estimate and with it any seeking.
  if (run->probesize) estimate_timings(s, run->old_offset);
  (void)option_set_int(s, "skip_clear", 0, SEARCH_CHILDREN);
  int ret = report_unknown_parameters(s);
  if (ret >= 0) ret = compute_chapters_end(s);
  if (ret >= 0) ret = export_analysis(s);
  return ret;
}

// Frees the analysis state and closes the analysis decoders, whatever
// happened; a close error replaces a success.
int end_stream_info(StreamInfoRun *run, int ret) {
  AVFormatContext *s = run->s;
  for (uint32_t i = 0; i < s->stream_count; i++) {
    AVStream *st = s->streams[i];
    DemuxStreamState *ds = fmt_stream_state(st);
    fmt_free_analysis_state(st);
    if (codec_is_open(ds->analysis_ctx)) {
      // Closing frees the context's options; the layout stays.
      AVSpeakerLayout keep{};
      // A copy is taken before closing, since that may release the layout. It is put back only if
      // the copying succeeded.
      const bool kept = speaker_layout_copy(&keep, &ds->analysis_ctx->ch_layout) >= 0;
      const int err = codec_close(ds->analysis_ctx);
      if (kept) {
        speaker_layout_release(&ds->analysis_ctx->ch_layout);
        ds->analysis_ctx->ch_layout = keep;
      }
      if (ret >= 0 && err < 0) ret = err;
    }
    // The filter is only for the analysis; clearing the flag as well lets another run set it up
    // again.
    bsf_free(&ds->extract_extradata);
    ds->extract_extradata_inited = 0;
  }
  if (s->io) {
    const IOContextState *io = ioctx_state(s->io);
    log_message(s, LOG_DEBUG, "After fmt_find_stream_info() pos: %" PRId64 " bytes read:%" PRId64 " seeks:%d frames:%d\n",
                ioctx_tell(s->io), io->bytes_read, io->seek_count, run->count);
  }
  return ret;
}

}  // namespace

// Finds out codec parameters, rates, start times and durations by reading ahead; packets kept on
// the way are delivered later by normal reading. options is null or has one dictionary per stream
// present at the call, and these stay with the caller. The result is 0 or more on success, even if
// some parameters remain unknown.
int fmt_find_stream_info(AVFormatContext *s, AVStrDict **options) noexcept {
  StreamInfoRun run = start_stream_info(s, options);
  (void)option_set_int(s, "skip_clear", 1, SEARCH_CHILDREN);
  if (s->io) {
    const IOContextState *io = ioctx_state(s->io);
    log_message(s, LOG_DEBUG,
                "Before fmt_find_stream_info() pos: %" PRId64 " bytes read:%" PRId64 " seeks:%d nb_streams:%d\n",
                ioctx_tell(s->io), io->bytes_read, io->seek_count, static_cast<int>(s->stream_count));
  }
  // An error skips the remaining stages, but end_stream_info runs in any case, so no analysis
  // state or open decoder is left behind.
  int ret = prepare_streams(&run);
  if (ret >= 0) ret = read_until_known(&run);
  if (ret >= 0) ret = conclude_stream_info(&run);
  return end_stream_info(&run, ret);
}
