// "acrossfade": the first input, then the second, with the end of the first
// faded out and the start of the second faded in over nb_samples: mixed
// together when they overlap, one after the other when not.
#include <algorithm>
#include <climits>
#include <cstddef>

#include "filter/audio/audio_common.h"
#include "filter/audio/audio_filters.h"
#include "filter/audio/fade_curves.h"
#include "filter/graph/formats.h"
#include "util/log.h"
#include "util/option.h"

namespace {

// Joins two inputs into one stream, driven by the activate callback and the phase field. In the
// first phase acrossfade_activate passes samples on but keeps the last fade_length of them queued
// until the first input ends. crossfade() then takes those, sends the faded part and switches the
// phase, after which pass_second forwards the second input and closes the output. Frames leave
// through send(), which counts out the timestamps, so the second input's own timing has no effect
// on the result.
enum Phase : int { PHASE_FIRST = 0, PHASE_SECOND = 1 };

struct AcrossfadeContext {
  const AVClass *av_class;
  int64_t nb_samples;
  int64_t duration;
  int overlap;
  int curve1;
  int curve2;

  int phase;
  int64_t fade_length;  // samples of the fade, once known
  int64_t fade_in_left;  // without overlap: samples of the second input still to fade in
  int64_t next_pts;
  int started;
};
static_assert(offsetof(AcrossfadeContext, av_class) == 0);

#define OFF(field) static_cast<int32_t>(offsetof(AcrossfadeContext, field))
constexpr uint32_t kFlags = OPTF_AUDIO | OPTF_FILTERING;
// An integer division, giving 214748364, stored as double to fit the option table's range fields.
// It keeps a sample count well inside the unsigned argument used in take().
constexpr double kMaxSamples = INT32_MAX / 10;
// Long and short names write to the same field, so whichever is set last counts.
const AVOption kAcrossfadeOptions[] = {
    {"nb_samples", "set number of samples for cross fade duration", OFF(nb_samples), OPT_INT64, {.i64 = 44100}, 1,
     kMaxSamples, kFlags, nullptr},
    {"ns", "set number of samples for cross fade duration", OFF(nb_samples), OPT_INT64, {.i64 = 44100}, 1,
     kMaxSamples, kFlags, nullptr},
    {"duration", "set cross fade duration", OFF(duration), OPT_DURATION, {.i64 = 0}, 0, 60000000, kFlags, nullptr},
    {"d", "set cross fade duration", OFF(duration), OPT_DURATION, {.i64 = 0}, 0, 60000000, kFlags, nullptr},
    {"overlap", "overlap 1st stream end with 2nd stream start", OFF(overlap), OPT_BOOLEAN, {.i64 = 1}, 0, 1, kFlags,
     nullptr},
    {"o", "overlap 1st stream end with 2nd stream start", OFF(overlap), OPT_BOOLEAN, {.i64 = 1}, 0, 1, kFlags,
     nullptr},
    FADE_CURVE_OPTIONS("curve1", OFF(curve1), kFlags),
    FADE_CURVE_OPTIONS("c1", OFF(curve1), kFlags),
    FADE_CURVE_OPTIONS("curve2", OFF(curve2), kFlags),
    FADE_CURVE_OPTIONS("c2", OFF(curve2), kFlags),
    FADE_CURVE_CONSTANTS(kFlags),
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kAcrossfadeClass = {
    .name = "acrossfade",
    .item_name_fn = default_item_name,
    .options = kAcrossfadeOptions,
    .category = CAT_FILTER,
};

int acrossfade_query(AVFilterInstance *instance) {
  // Planar formats give each channel its own plane, which apply_gain and mix rely on. One common
  // list serves both inputs and the output, since samples are passed on without conversion.
  static const int32_t kPlanarFloat[] = {SAMPLEFMT_FLTP, SAMPLEFMT_DBLP, -1};
  int ret = set_common_formats_from_list(instance, kPlanarFloat);
  if (ret >= 0) ret = set_common_sample_rates(instance, all_sample_rates());
  if (ret >= 0) ret = set_common_layouts(instance, all_layouts());
  return ret;
}

int acrossfade_config_output(AVFilterEdge *outlink) {
  auto *s = static_cast<AcrossfadeContext *>(outlink->source->priv);
  outlink->time_base = AVFraction{1, outlink->sample_rate};
  // A nonzero duration takes precedence over nb_samples: half a second at 48000 Hz gives 24000
  // samples. The lower limit of 1 on the next line matters for durations shorter than a sample, as
  // the fade gains divide by this length.
  s->fade_length = s->duration ? scale_value(s->duration, outlink->sample_rate, TIME_BASE_US_INT) : s->nb_samples;
  s->fade_length = std::max<int64_t>(s->fade_length, 1);
  return 0;
}

// Gain at position i of a fade of n samples: in runs 0 -> 1, out 1 -> 0.
double fade_in_gain(int curve, int64_t i, int64_t n) {
  // The position starts at 0 and stops one step short of 1: for n = 4 the curve is asked for 0,
  // 0.25, 0.5 and 0.75.
  return fade_curve_gain(static_cast<FadeCurve>(curve), static_cast<double>(i) / static_cast<double>(n));
}
// The same positions in reverse, 0.75 down to 0 for n = 4, so the last sample faded out sits at
// the very start of the curve.
double fade_out_gain(int curve, int64_t i, int64_t n) { return fade_in_gain(curve, n - 1 - i, n); }

// Multiplies sample i of every channel by gain(i).
template <typename T, typename Gain>
void apply_gain(AVFrame *f, Gain gain) {
  // The gain is evaluated anew for each channel with the same index, so it must depend on i alone.
  for (int c = 0; c < f->layout.count; c++) {
    T *p = reinterpret_cast<T *>(f->plane_table[c]);
    for (int i = 0; i < f->sample_count; i++) p[i] = static_cast<T>(p[i] * gain(i));
  }
}

// The query admits two formats, so anything other than planar float is planar double here.
template <typename Gain>
void scale(AVFrame *f, Gain gain) {
  if (f->format == SAMPLEFMT_FLTP)
    apply_gain<float>(f, gain);
  else
    apply_gain<double>(f, gain);
}

// out = a faded out + b faded in; b may be shorter (it ended).
template <typename T>
void mix(const AcrossfadeContext *s, AVFrame *out, const AVFrame *a, const AVFrame *b) {
  // a must hold at least as many samples as out. Where b is absent or has run out, silence is
  // mixed in and a simply fades away.
  const int64_t n = out->sample_count;
  const int nb = b ? b->sample_count : 0;
  for (int c = 0; c < out->layout.count; c++) {
    const T *pa = reinterpret_cast<const T *>(a->plane_table[c]);
    const T *pb = b ? reinterpret_cast<const T *>(b->plane_table[c]) : nullptr;
    T *po = reinterpret_cast<T *>(out->plane_table[c]);
    for (int64_t i = 0; i < n; i++) {
      const double vb = i < nb ? static_cast<double>(pb[i]) : 0.0;
      po[i] = static_cast<T>(pa[i] * fade_out_gain(s->curve1, i, n) + vb * fade_in_gain(s->curve2, i, n));
    }
  }
}

// Takes over the frame. The first one sets the clock from its pts, or from 0 if that is unset;
// later ones are placed by counting samples, whatever pts they carry.
int send(AcrossfadeContext *s, AVFilterEdge *outlink, AVFrame *f) {
  if (!s->started) {
    s->started = 1;
    s->next_pts = f->pts == AV_TS_UNSET ? 0 : f->pts;
  }
  f->pts = s->next_pts;
  s->next_pts += f->sample_count;
  return edge_filter_frame(outlink, f);
}

// The same number serves as minimum and maximum. A return of 0 or more does not promise a frame,
// so callers look at out itself.
int take(AVFilterEdge *inlink, int64_t n, FramePtr *out) {
  AVFrame *raw = nullptr;
  const int ret = inlink_consume_samples(inlink, static_cast<unsigned>(n), static_cast<unsigned>(n), &raw);
  out->reset(raw);
  return ret;
}

// The end of the first input is queued; fade it with the start of the second.
int crossfade(AVFilterInstance *instance, AcrossfadeContext *s, int64_t length) {
  AVFilterEdge *first = instance->input_edges[0], *second = instance->input_edges[1];
  AVFilterEdge *outlink = instance->output_edges[0];
  FramePtr a, b;
  int ret = 0;
  // Nothing is queued if the first input was empty; a then stays null and its part is skipped
  // below.
  if (length > 0 && (ret = take(first, length, &a)) < 0) return ret;
  if (s->overlap) {
    // The second input may have ended early. With length 44100 and 30000 samples available, the
    // output is still 44100 long and its last 14100 samples contain only the first input.
    const int64_t avail = std::min<int64_t>(length, static_cast<int64_t>(inlink_queued_samples(second)));
    if (avail > 0 && (ret = take(second, avail, &b)) < 0) return ret;
    if (a) {
      FramePtr out(audio_output_frame(outlink, a.get(), static_cast<int>(length), &ret));
      if (!out) return ret;
      if (out->format == SAMPLEFMT_FLTP)
        mix<float>(s, out.get(), a.get(), b.get());
      else
        mix<double>(s, out.get(), a.get(), b.get());
      if ((ret = send(s, outlink, out.release())) < 0) return ret;
    }
  } else {
    if (a) {
      // The fade spans what is really there, not fade_length, so a first input shorter than the
      // fade still gets a whole one.
      const int64_t n = a->sample_count;
      // The buffer may be shared with other references, and the gain is applied in place.
      if ((ret = frame_make_writable(a.get())) < 0) return ret;
      scale(a.get(), [&](int i) { return fade_out_gain(s->curve1, i, n); });
      if ((ret = send(s, outlink, a.release())) < 0) return ret;
    }
    // Frames of the second input arrive one by one later, so pass_second spreads the fade-in over
    // them.
    s->fade_in_left = s->fade_length;
  }
  int status = 0;
  int64_t pts = 0;
  (void)inlink_acknowledge_status(first, &status, &pts);
  s->phase = PHASE_SECOND;
  // Asks for another activation, because the second input may already have frames queued that no
  // new event would announce.
  instance_set_ready(instance, 100);
  return 0;
}

int pass_second(AVFilterInstance *instance, AcrossfadeContext *s) {
  AVFilterEdge *second = instance->input_edges[1], *outlink = instance->output_edges[0];
  AVFrame *raw = nullptr;
  int ret = inlink_consume_frame(second, &raw);
  if (ret < 0) return ret;
  if (ret > 0) {
    FramePtr f(raw);
    if (s->fade_in_left > 0) {
      if ((ret = frame_make_writable(f.get())) < 0) return ret;
      // Position in the fade at which this frame starts. With fade_length 1000 and 400 left, a
      // frame of 512 starts at 600: its first 400 samples are faded, the other 112 keep gain 1,
      // and the count drops to 0.
      const int64_t done = s->fade_length - s->fade_in_left;
      scale(f.get(), [&](int i) {
        return done + i < s->fade_length ? fade_in_gain(s->curve2, done + i, s->fade_length) : 1.0;
      });
      s->fade_in_left = std::max<int64_t>(0, s->fade_in_left - f->sample_count);
    }
    return send(s, outlink, f.release());
  }
  int status = 0;
  int64_t pts = 0;
  // Looked at only when no frame could be taken, so queued samples go out before the end is passed
  // on, timed just after the last sample sent.
  if (inlink_acknowledge_status(second, &status, &pts)) {
    outlink_set_status(outlink, status, s->next_pts);
    return 0;
  }
  if (outlink_frame_wanted(outlink)) inlink_request_frame(second);
  return 0;
}

int acrossfade_activate(AVFilterInstance *instance) {
  auto *s = static_cast<AcrossfadeContext *>(instance->priv);
  AVFilterEdge *first = instance->input_edges[0], *second = instance->input_edges[1];
  AVFilterEdge *outlink = instance->output_edges[0];
  // Once the output is closed, both inputs are told to stop, whichever phase is running.
  if (const int status = outlink_get_status(outlink)) {
    inlink_set_status(first, status);
    inlink_set_status(second, status);
    return 0;
  }
  if (s->phase == PHASE_SECOND) return pass_second(instance, s);

  // The last fade_length samples of the first input stay queued until it ends.
  const auto queued = static_cast<int64_t>(inlink_queued_samples(first));
  // With 50000 samples queued and a fade of 44100, 5900 go out now. Another activation is
  // requested because the input may already have ended.
  if (queued > s->fade_length) {
    FramePtr f;
    const int ret = take(first, std::min<int64_t>(queued - s->fade_length, INT_MAX), &f);
    if (ret < 0) return ret;
    instance_set_ready(instance, 100);
    return f ? send(s, outlink, f.release()) : 0;
  }
  // The first input has ended and at most fade_length samples of it remain. A second input that
  // has ended too is not waited for, or a short one would stall the filter.
  if (first->status_in) {
    // With overlap, wait for enough of the second input (or its end).
    if (s->overlap && static_cast<int64_t>(inlink_queued_samples(second)) < queued && !second->status_in) {
      inlink_request_frame(second);
      return 0;
    }
    return crossfade(instance, s, queued);
  }
  // Input is requested only on demand from the output, which keeps the queue from growing by
  // itself.
  if (!outlink_frame_wanted(outlink)) return FILTER_NOT_READY;
  inlink_request_frame(first);
  return 0;
}

// The order matters: edge 0 is faded out and edge 1 faded in. Neither port has a frame callback,
// as the activate function pulls from the queues.
const AVFilterPort kInputs[] = {
    {"crossfade0", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, nullptr, nullptr},
    {"crossfade1", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, nullptr, nullptr},
};
// The fade length is worked out when the output is configured, as a duration needs the negotiated
// sample rate.
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, nullptr, acrossfade_config_output},
};

}  // namespace

const AVFilter filter_def_acrossfade = {
    .name = "acrossfade",
    .description = "Cross fade two input audio streams.",
    .inputs = kInputs,
    .outputs = kOutput,
    .private_class = &kAcrossfadeClass,
    .input_count = 2,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .formats = {.query = acrossfade_query},
    .private_size = sizeof(AcrossfadeContext),
    .activate = acrossfade_activate,
};
