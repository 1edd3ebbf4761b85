// "afade": a fade in or out over a range of samples, with the gain shaped by
// one of a family of curves between a silence and a unity level.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstddef>

#include "filter/audio/audio_common.h"
#include "filter/audio/audio_filters.h"
#include "filter/audio/fade_curves.h"
#include "filter/graph/formats.h"
#include "util/log.h"
#include "util/option.h"

namespace {

enum FadeType : int { FADE_IN = 0, FADE_OUT = 1 };

struct AfadeContext {
  const AVClass *av_class;
  int type;
  int curve;
  int64_t start_sample;
  int64_t nb_samples;
  // start_time and duration count in units of 1 / TIME_BASE_US_INT second. Zero means not given,
  // which leaves start_sample and nb_samples in force.
  int64_t start_time;
  int64_t duration;
  double silence;
  double unity;

  // Both range fields are derived by set_range and are not options. gain_at and afade_filter_frame
  // read these, so a change to the options has no effect until set_range has run again.
  int64_t range_start;  // in samples, after start_time/duration are applied
  int64_t range_length;
};
static_assert(offsetof(AfadeContext, av_class) == 0);

#define OFF(field) static_cast<int32_t>(offsetof(AfadeContext, field))
constexpr uint32_t kFlags = OPTF_AUDIO | OPTF_FILTERING;
constexpr uint32_t kRuntime = kFlags | OPTF_RUNTIME;
constexpr double kMax64 = static_cast<double>(INT64_MAX);
// Each long name and its short form point at the same field, so either spelling sets the same
// value.
const AVOption kAfadeOptions[] = {
    {"type", "set the fade direction", OFF(type), OPT_INT, {.i64 = FADE_IN}, FADE_IN, FADE_OUT, kRuntime, "type"},
    {"t", "set the fade direction", OFF(type), OPT_INT, {.i64 = FADE_IN}, FADE_IN, FADE_OUT, kRuntime, "type"},
    {"in", "fade-in", 0, OPT_CONST, {.i64 = FADE_IN}, 0, 0, kRuntime, "type"},
    {"out", "fade-out", 0, OPT_CONST, {.i64 = FADE_OUT}, 0, 0, kRuntime, "type"},
    {"start_sample", "set number of first sample to start fading", OFF(start_sample), OPT_INT64, {.i64 = 0}, 0,
     kMax64, kRuntime, nullptr},
    {"ss", "set number of first sample to start fading", OFF(start_sample), OPT_INT64, {.i64 = 0}, 0, kMax64,
     kRuntime, nullptr},
    {"nb_samples", "set number of samples for fade duration", OFF(nb_samples), OPT_INT64, {.i64 = 44100}, 1, kMax64,
     kRuntime, nullptr},
    {"ns", "set number of samples for fade duration", OFF(nb_samples), OPT_INT64, {.i64 = 44100}, 1, kMax64,
     kRuntime, nullptr},
    {"start_time", "set time to start fading", OFF(start_time), OPT_DURATION, {.i64 = 0}, 0, kMax64, kRuntime,
     nullptr},
    {"st", "set time to start fading", OFF(start_time), OPT_DURATION, {.i64 = 0}, 0, kMax64, kRuntime, nullptr},
    {"duration", "set fade duration", OFF(duration), OPT_DURATION, {.i64 = 0}, 0, kMax64, kRuntime, nullptr},
    {"d", "set fade duration", OFF(duration), OPT_DURATION, {.i64 = 0}, 0, kMax64, kRuntime, nullptr},
    FADE_CURVE_OPTIONS("curve", OFF(curve), kRuntime),
    FADE_CURVE_OPTIONS("c", OFF(curve), kRuntime),
    FADE_CURVE_CONSTANTS(kRuntime),
    {"silence", "set the silence gain", OFF(silence), OPT_DOUBLE, {.dbl = 0}, 0, 1, kRuntime, nullptr},
    {"unity", "set the unity gain", OFF(unity), OPT_DOUBLE, {.dbl = 1}, 0, 1, kRuntime, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kAfadeClass = {
    .name = "afade",
    .item_name_fn = default_item_name,
    .options = kAfadeOptions,
    .category = CAT_FILTER,
};

void set_range(AfadeContext *s, int rate) {
  // A time wins over a sample count when both are set. A start_time of 3 seconds at 44100 Hz puts
  // the start at sample 132300, whatever start_sample says.
  s->range_start = s->start_time ? scale_value(s->start_time, rate, TIME_BASE_US_INT) : s->start_sample;
  s->range_length = s->duration ? scale_value(s->duration, rate, TIME_BASE_US_INT) : s->nb_samples;
  // A very short duration can scale to 0 samples, and gain_at divides by this length.
  s->range_length = std::max<int64_t>(s->range_length, 1);
}

int afade_query(AVFilterInstance *instance) {
  static const int32_t kPlanarFloat[] = {SAMPLEFMT_FLTP, SAMPLEFMT_DBLP, -1};
  return set_common_formats_from_list(instance, kPlanarFloat);
}

int afade_config_input(AVFilterEdge *inlink) {
  // Times can be turned into samples only here, once the link's rate is known.
  set_range(static_cast<AfadeContext *>(inlink->destination->priv), inlink->sample_rate);
  return 0;
}

int afade_process_command(AVFilterInstance *instance, const char *command, const char *argument, char *reply,
                          int reply_size, int flags) {
  const int ret = instance_process_option_command(instance, command, argument, reply, reply_size, flags);
  // A successful command may have changed any of the four range options, so the range is worked
  // out again; after a failure the old one stays.
  if (ret >= 0) set_range(static_cast<AfadeContext *>(instance->priv), instance->input_edges[0]->sample_rate);
  return ret;
}

// The gain of sample k (counted from the start of the stream).
double gain_at(const AfadeContext *s, int64_t k) {
  // For a range starting at 1000 with length 400, sample 1100 gives 0.25: a fade-in then uses x =
  // 0.25 and a fade-out x = 0.75.
  const double pos = static_cast<double>(k - s->range_start) / static_cast<double>(s->range_length);
  // The clamp makes the gain hold its end level outside the range. Sample 500 in that example
  // gives -1.25, which becomes 0 for a fade-in and 1 for a fade-out.
  const double x = std::clamp(s->type == FADE_IN ? pos : 1.0 - pos, 0.0, 1.0);
  // The curve value is mapped onto the span from silence to unity: with silence 0.2, unity 1 and a
  // curve value of 0.5, the gain is 0.6.
  return s->silence + (s->unity - s->silence) * fade_curve_gain(static_cast<FadeCurve>(s->curve), x);
}

template <typename T>
void fade_planes(const AfadeContext *s, AVFrame *frame, int64_t first) {
  const int n = frame->sample_count;
  for (int c = 0; c < frame->layout.count; c++) {
    T *p = reinterpret_cast<T *>(frame->plane_table[c]);
    // The gain depends on the position in the stream and not on the frame, so a fade runs on
    // smoothly across frame borders and is equal in all channels.
    for (int i = 0; i < n; i++) p[i] = static_cast<T>(p[i] * gain_at(s, first + i));
  }
}

int afade_filter_frame(AVFilterEdge *inlink, AVFrame *in) {
  AVFilterInstance *instance = inlink->destination;
  auto *s = static_cast<AfadeContext *>(instance->priv);
  // The position comes from the timestamp, converted to samples. Without one it comes from the
  // link's count, where the subtraction relies on samples_out already including this frame.
  const int64_t first = in->pts == AV_TS_UNSET
                            ? inlink->samples_out - in->sample_count
                            : scale_to_base(in->pts, inlink->time_base, AVFraction{1, inlink->sample_rate});
  const int64_t end = s->range_start + s->range_length;
  // The whole frame must lie ahead of the range. With a start of 1000, a frame covering 0 to 1023
  // does not count as before and is processed sample by sample.
  const bool before = first + in->sample_count <= s->range_start;
  const bool after = first >= end;
  // Outside the range the gain is flat: unity or silence as a whole.
  const bool unity_here = (s->type == FADE_IN && after) || (s->type == FADE_OUT && before);
  // A gain of exactly 1 changes nothing, so the frame is forwarded without asking for a writable
  // one. With another unity value even the flat part must be multiplied. The disabled case is
  // handled here too, as the filter is flagged FILTER_TIMELINE_INTERNAL.
  if (instance->is_disabled || (unity_here && s->unity == 1.0)) return edge_filter_frame(instance->output_edges[0], in);
  int err = 0;
  // The samples are changed in place, so the frame has to be writable before fade_planes touches
  // it.
  AVFrame *out = audio_writable_frame(inlink, in, &err);
  if (!out) return err;
  if (out->format == SAMPLEFMT_FLTP)
    fade_planes<float>(s, out, first);
  else
    fade_planes<double>(s, out, first);
  return edge_filter_frame(instance->output_edges[0], out);
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, afade_filter_frame, nullptr, afade_config_input},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

}  // namespace

// There is no init or uninit, as AfadeContext owns nothing beyond its option values and the two
// range numbers.
const AVFilter filter_def_afade = {
    .name = "afade",
    .description = "Fade in/out input audio.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kAfadeClass,
    .flags = FILTER_TIMELINE_INTERNAL,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .formats = {.query = afade_query},
    .private_size = sizeof(AfadeContext),
    .process_command = afade_process_command,
};
