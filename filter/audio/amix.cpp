// "amix": the weighted sum of N inputs of one format, rate and layout.
// Normalised weights share out full scale among the inputs still running;
// when one ends the others' gains move to their new share over the dropout
// transition. The output lasts as long as the longest, the shortest or the
// first input.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "filter/audio/audio_common.h"
#include "filter/audio/audio_filters.h"
#include "filter/audio/gain_kernels.h"
#include "filter/graph/formats.h"
#include "util/log.h"
#include "util/option.h"

namespace {

// Adds up several audio inputs sample by sample, each scaled by its own gain. amix_activate notes
// which inputs have ended, decides whether the output is over, and otherwise mixes as many samples
// as every running input has queued. parse_weights fills in the weights, retarget turns them into
// target gains, and step_gains moves the applied gains towards those targets once per chunk, just
// before mix_chunk uses them. All of this works on the MixInput list in AmixState, indexed like
// the filter's input edges. Whenever a weight, the normalisation or an input's ended flag changes,
// retarget has to run for the gains to follow.
enum MixDuration : int { DURATION_LONGEST = 0, DURATION_SHORTEST = 1, DURATION_FIRST = 2 };

// Output frames hold at most this many samples, which also sets how finely a
// dropout transition steps.
constexpr int kMaxChunk = 1024;

struct MixInput {
  double weight = 1;
  // Set once and never cleared; an ended input is no longer read, mixed or counted in the sum of
  // weights.
  bool ended = false;
  double gain = 0;        // applied now
  double ramp_from = 0;   // gain when the current transition began
  double target = 0;      // gain at its end
};

struct AmixState {
  std::vector<MixInput> inputs;
  int64_t ramp_done = 0;  // samples into the current transition
  // Back to 0 when the transition completes, which turns step_gains into a no-op.
  int64_t ramp_len = 0;   // its length in samples (0: none running)
  // In output ticks of one sample. Taken from the first timestamp met while mixing, then advanced
  // by the samples produced.
  int64_t next_pts = AV_TS_UNSET;
};

struct AmixContext {
  const AVClass *av_class;
  int nb_inputs;
  int duration_mode;
  float dropout_transition;
  char *weights_text;
  int normalize;

  AmixState *state;
  const GainKernels *kernels;
};
// av_class has to stay the first field; placing another before it stops the build.
static_assert(offsetof(AmixContext, av_class) == 0);

#define OFF(field) static_cast<int32_t>(offsetof(AmixContext, field))
constexpr uint32_t kFlags = OPTF_AUDIO | OPTF_FILTERING;
constexpr uint32_t kRuntime = kFlags | OPTF_RUNTIME;
const AVOption kAmixOptions[] = {
    {"inputs", "Number of inputs.", OFF(nb_inputs), OPT_INT, {.i64 = 2}, 1, INT16_MAX, kFlags, nullptr},
    {"duration", "How to determine the end-of-stream.", OFF(duration_mode), OPT_INT, {.i64 = DURATION_LONGEST},
     DURATION_LONGEST, DURATION_FIRST, kFlags, "duration"},
    {"longest", "Duration of longest input.", 0, OPT_CONST, {.i64 = DURATION_LONGEST}, 0, 0, kFlags, "duration"},
    {"shortest", "Duration of shortest input.", 0, OPT_CONST, {.i64 = DURATION_SHORTEST}, 0, 0, kFlags, "duration"},
    {"first", "Duration of first input.", 0, OPT_CONST, {.i64 = DURATION_FIRST}, 0, 0, kFlags, "duration"},
    {"dropout_transition", "Transition time, in seconds, for volume renormalization when an input stream ends.",
     OFF(dropout_transition), OPT_FLOAT, {.dbl = 2.0}, 0, INT_MAX, kFlags, nullptr},
    {"weights", "Set weight for each input.", OFF(weights_text), OPT_STRING, {.str = "1 1"}, 0, 0, kRuntime,
     nullptr},
    {"normalize", "Scale inputs", OFF(normalize), OPT_BOOLEAN, {.i64 = 1}, 0, 1, kRuntime, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kAmixClass = {
    .name = "amix",
    .item_name_fn = default_item_name,
    .options = kAmixOptions,
    .category = CAT_FILTER,
};

// Space-separated numbers; inputs past the last given weight repeat it.
int parse_weights(AVFilterInstance *instance, const char *text, std::vector<MixInput> *inputs) {
  const char *p = text ? text : "";
  double last = 1;
  for (size_t i = 0; i < inputs->size(); i++) {
    while (*p == ' ') p++;
    if (*p) {
      char *end = nullptr;
      const double w = std::strtod(p, &end);
      // Rejects text that is no number, infinities and NaN, and a number followed by anything but
      // a space or the end: "1,2" fails at the comma.
      if (end == p || !std::isfinite(w) || (*end && *end != ' ')) {
        log_message(instance, LOG_ERROR, "Invalid syntax for weights: '%s'\n", text);
        return AVERR_INVAL;
      }
      last = w;
      p = end;
    }
    (*inputs)[i].weight = last;
  }
  return 0;
}

// The gains the inputs should have now; a change of any starts a transition
// of transition_samples (0: immediate).
void retarget(AmixContext *s, int64_t transition_samples) {
  AmixState &st = *s->state;
  double sum = 0;
  // Absolute values, so that a negative weight, which inverts the signal, still uses up its share:
  // weights 1 and -1 give gains 0.5 and -0.5 rather than a division by zero.
  for (const MixInput &in : st.inputs)
    if (!in.ended) sum += std::fabs(in.weight);
  bool changed = false;
  for (MixInput &in : st.inputs) {
    // Weights 3 and 1 give 0.75 and 0.25; when the second input ends, the first heads for 1. If
    // all running weights are 0, every gain is 0. Without normalisation the weight itself is the
    // gain, so an ending input leaves the others as they are.
    const double target = in.ended ? 0 : s->normalize ? (sum > 0 ? in.weight / sum : 0) : in.weight;
    if (target != in.target) changed = true;
    in.ramp_from = in.gain;
    in.target = target;
  }
  if (!changed) return;
  st.ramp_done = 0;
  st.ramp_len = transition_samples;
  // step_gains does nothing while ramp_len is 0, so an immediate change has to be written to the
  // gains here.
  if (!transition_samples)
    for (MixInput &in : st.inputs) in.gain = in.target;
}

// Gains for the next chunk of n samples: inputs that end drop out at once,
// the others follow the transition.
void step_gains(AmixState &st, int n) {
  if (!st.ramp_len) return;
  // Capped at the length, so a last chunk reaching past the end of the transition lands exactly on
  // the target.
  st.ramp_done = std::min(st.ramp_len, st.ramp_done + n);
  // The fraction at the end of the chunk serves for the whole chunk. Going from 0.5 to 1 over
  // 96000 samples, the first 1024 give 1024/96000, about 0.0107, and a gain of about 0.505.
  const double f = static_cast<double>(st.ramp_done) / static_cast<double>(st.ramp_len);
  for (MixInput &in : st.inputs) in.gain = in.ended ? 0 : in.ramp_from + (in.target - in.ramp_from) * f;
  if (st.ramp_done == st.ramp_len) st.ramp_len = 0;
}

int amix_init(AVFilterInstance *instance) {
  auto *s = static_cast<AmixContext *>(instance->priv);
  s->kernels = gain_kernels();
  // The ports are created from nb_inputs, the same number that sizes the state's list, so one
  // index serves both.
  const int ret = audio_add_ports(instance, s->nb_inputs, "input", false);
  if (ret < 0) return ret;
  try {
    // Owned locally until the weights have parsed; an early return then frees it and s->state
    // never points to a half-built object.
    auto state = std::make_unique<AmixState>();
    state->inputs.resize(static_cast<size_t>(s->nb_inputs));
    const int err = parse_weights(instance, s->weights_text, &state->inputs);
    if (err < 0) return err;
    s->state = state.release();
  } catch (...) {
    return AVERR_NOMEM;
  }
  // Gains start at 0, so without this first call everything would be mixed as silence. It reads
  // s->state and so comes after the release above.
  retarget(s, 0);
  return 0;
}

void amix_uninit(AVFilterInstance *instance) {
  auto *s = static_cast<AmixContext *>(instance->priv);
  // The exchange leaves a null pointer behind, so a repeated call, or one where no state was set,
  // frees nothing.
  std::unique_ptr<AmixState>(std::exchange(s->state, nullptr)).reset();
}

int amix_query(AVFilterInstance *instance) {
  // mix_into handles just these two sample types and treats whatever is not SAMPLEFMT_FLTP as
  // double, so a format added here needs a branch there. The -1 ends the list.
  static const int32_t kPlanarFloat[] = {SAMPLEFMT_FLTP, SAMPLEFMT_DBLP, -1};
  int ret = set_common_formats_from_list(instance, kPlanarFloat);
  if (ret < 0) return ret;
  if ((ret = set_common_sample_rates(instance, all_sample_rates())) < 0) return ret;
  return set_common_layouts(instance, all_layouts());
}

int amix_config_output(AVFilterEdge *outlink) {
  AVFilterInstance *instance = outlink->source;
  // One tick per sample, which is why mix_chunk can add n to next_pts.
  outlink->time_base = AVFraction{1, outlink->sample_rate};
  char text[256];
  if (speaker_layout_describe(&outlink->layout, text, sizeof text) < 0) text[0] = '\0';
  log_message(instance, LOG_VERBOSE, "inputs:%u fmt:%s srate:%d cl:%s\n", instance->input_count,
              sample_fmt_name(static_cast<AVSampleFmt>(outlink->format)), outlink->sample_rate, text);
  return 0;
}

int amix_process_command(AVFilterInstance *instance, const char *command, const char *argument, char *reply,
                         int reply_size, int flags) {
  auto *s = static_cast<AmixContext *>(instance->priv);
  int ret = instance_process_option_command(instance, command, argument, reply, reply_size, flags);
  if (ret < 0) return ret;
  // Parsing into a copy keeps the weights in use unchanged when the new text is rejected.
  std::vector<MixInput> inputs = s->state->inputs;
  if ((ret = parse_weights(instance, s->weights_text, &inputs)) < 0) return ret;
  // Copies the weights alone, leaving the gains and ended flags to retarget.
  for (size_t i = 0; i < inputs.size(); i++) s->state->inputs[i].weight = inputs[i].weight;
  retarget(s, 0);
  return 0;
}

// Adds to what out already holds, so calling it once per input builds up the sum. Both frames need
// at least out's sample count and channels.
void mix_into(const AmixContext *s, AVFrame *out, const AVFrame *in, double gain) {
  const int channels = out->layout.count;
  const int n = out->sample_count;
  if (out->format == SAMPLEFMT_FLTP) {
    for (int c = 0; c < channels; c++)
      s->kernels->mix_flt(reinterpret_cast<float *>(out->plane_table[c]),
                          reinterpret_cast<const float *>(in->plane_table[c]), static_cast<float>(gain), n);
  } else {
    for (int c = 0; c < channels; c++)
      s->kernels->mix_dbl(reinterpret_cast<double *>(out->plane_table[c]),
                          reinterpret_cast<const double *>(in->plane_table[c]), gain, n);
  }
}

// Mixes n samples of every running input into one output frame.
int mix_chunk(AVFilterInstance *instance, AmixContext *s, int n) {
  AmixState &st = *s->state;
  AVFilterEdge *outlink = instance->output_edges[0];
  // Runs before mixing, so the chunk already uses the gains reached at its end.
  step_gains(st, n);
  FramePtr out(edge_get_audio_buffer(outlink, n));  // starts silent
  if (!out) return AVERR_NOMEM;
  for (unsigned i = 0; i < instance->input_count; i++) {
    if (st.inputs[i].ended) continue;
    AVFilterEdge *inlink = instance->input_edges[i];
    AVFrame *raw = nullptr;
    // Equal minimum and maximum ask for exactly n samples from each input, which keeps the inputs
    // aligned. amix_activate has checked that each running input has that many queued, so a
    // missing frame counts as an internal error.
    const int ret = inlink_consume_samples(inlink, static_cast<unsigned>(n), static_cast<unsigned>(n), &raw);
    if (ret < 0) return ret;
    FramePtr in(raw);
    if (!in) return AVERR_BUG;
    // The first running input with a timestamp sets the clock; afterwards the inputs' timestamps
    // are not consulted, and gaps between them do not appear in the output.
    if (st.next_pts == AV_TS_UNSET && in->pts != AV_TS_UNSET)
      st.next_pts = scale_to_base(in->pts, inlink->time_base, outlink->time_base);
    mix_into(s, out.get(), in.get(), st.inputs[i].gain);
  }
  out->pts = st.next_pts;
  if (st.next_pts != AV_TS_UNSET) st.next_pts += n;
  return edge_filter_frame(outlink, out.release());
}

// Index 0 is valid because the inputs option has a minimum of 1. An unlisted duration mode behaves
// like the longest.
bool finished(const AmixContext *s) {
  const std::vector<MixInput> &in = s->state->inputs;
  switch (s->duration_mode) {
    case DURATION_FIRST:
      return in[0].ended;
    case DURATION_SHORTEST:
      return std::any_of(in.begin(), in.end(), [](const MixInput &m) { return m.ended; });
    default:
      return std::all_of(in.begin(), in.end(), [](const MixInput &m) { return m.ended; });
  }
}

int amix_activate(AVFilterInstance *instance) {
  auto *s = static_cast<AmixContext *>(instance->priv);
  AmixState &st = *s->state;
  AVFilterEdge *outlink = instance->output_edges[0];
  if (const int status = outlink_get_status(outlink)) {
    // Once the output is closed no input is needed, so its status is handed back to all of them.
    for (unsigned i = 0; i < instance->input_count; i++) inlink_set_status(instance->input_edges[i], status);
    return 0;
  }
  bool dropped = false;
  for (unsigned i = 0; i < instance->input_count; i++) {
    int status = 0;
    int64_t pts = 0;
    if (!st.inputs[i].ended && inlink_acknowledge_status(instance->input_edges[i], &status, &pts)) {
      st.inputs[i].ended = true;
      dropped = true;
    }
  }
  if (finished(s)) {
    // With the first or shortest duration some inputs may still be running, so they are told to
    // stop as well.
    for (unsigned i = 0; i < instance->input_count; i++) inlink_set_status(instance->input_edges[i], AVERR_EOF);
    outlink_set_status(outlink, AVERR_EOF, st.next_pts);
    return 0;
  }
  if (dropped) {
    const double rate = outlink->sample_rate;
    // Seconds to samples: 2.0 at 48000 Hz is 96000. A transition of 0 makes the new gains
    // immediate.
    retarget(s, static_cast<int64_t>(std::llround(s->dropout_transition * rate)));
  }

  // At least one input is still running past the finished check, whatever the duration mode, so n
  // never stays at kMaxChunk for lack of inputs. A single running input with an empty queue brings
  // it to 0 and holds up the mix.
  uint64_t n = kMaxChunk;
  for (unsigned i = 0; i < instance->input_count; i++)
    if (!st.inputs[i].ended) n = std::min(n, inlink_queued_samples(instance->input_edges[i]));
  if (n > 0) {
    const int ret = mix_chunk(instance, s, static_cast<int>(n));
    // More may be ready without any new event.
    instance_set_ready(instance, 100);
    return ret;
  }
  // An end was noted but nothing could be mixed; another activation is scheduled to carry on with
  // the remaining inputs.
  if (dropped) {
    instance_set_ready(instance, 100);
    return 0;
  }
  if (!outlink_frame_wanted(outlink)) return FILTER_NOT_READY;
  for (unsigned i = 0; i < instance->input_count; i++) {
    AVFilterEdge *inlink = instance->input_edges[i];
    // Inputs with samples waiting are left alone, so data is pulled just where the mix is short.
    if (!st.inputs[i].ended && !inlink_queued_samples(inlink)) inlink_request_frame(inlink);
  }
  return 0;
}

const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, nullptr, amix_config_output},
};

}  // namespace

const AVFilter filter_def_amix = {
    .name = "amix",
    .description = "Audio mixing.",
    .outputs = kOutput,
    .private_class = &kAmixClass,
    .flags = FILTER_DYNAMIC_INPUTS,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = amix_init,
    .uninit = amix_uninit,
    .formats = {.query = amix_query},
    .private_size = sizeof(AmixContext),
    .process_command = amix_process_command,
    .activate = amix_activate,
};
