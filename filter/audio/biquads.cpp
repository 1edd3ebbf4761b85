// "highpass" and "lowpass": one- or two-pole filters; the two-pole ones are
// the usual biquad designs, with the bandwidth given as a Q factor, in Hz,
// kHz, octaves or as a shelf slope. Direct form I in double precision.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "filter/audio/audio_common.h"
#include "filter/audio/audio_filters.h"
#include "filter/graph/formats.h"
#include "util/log.h"
#include "util/option.h"

namespace {

// Filters audio one channel plane at a time with a recursive filter whose coefficients are shared
// by the channels and whose history is kept per channel. An init function fixes the kind,
// biquad_config_input sizes and clears the history and has design turn the options into
// coefficients, and biquad_filter_frame then passes each plane through run. A runtime command
// changes an option and calls design again but leaves the history alone, so filtering goes on from
// where it was. Frames may arrive only after configuration has succeeded.
enum BiquadKind : int { KIND_HIGHPASS, KIND_LOWPASS };
// These values are what the width_type option stores. Its range runs from WIDTH_HZ to WIDTH_KHZ,
// so a new unit beyond them needs a wider range as well.
enum WidthType : int { WIDTH_HZ = 1, WIDTH_Q = 2, WIDTH_OCTAVE = 3, WIDTH_SLOPE = 4, WIDTH_KHZ = 5 };

// The last two inputs and outputs of one channel, x1 and y1 being the newer ones. All zeros means
// silence before the first sample.
struct ChannelState {
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
};

// The option table writes the fields up to mix through their offsets; the fields below them are
// set by init, design and configuration.
struct BiquadContext {
  const AVClass *av_class;
  double frequency;
  int width_type;
  double width;
  int poles;
  double mix;

  BiquadKind kind;
  double b0, b1, b2, a1, a2;  // normalised by a0
  // Owned by the context, with one entry per channel of the input link.
  std::vector<ChannelState> *channels;
};
static_assert(offsetof(BiquadContext, av_class) == 0);

#define OFF(field) static_cast<int32_t>(offsetof(BiquadContext, field))
constexpr uint32_t kFlags = OPTF_AUDIO | OPTF_FILTERING;
constexpr uint32_t kRuntime = kFlags | OPTF_RUNTIME;
// Both filters share this table and differ in the default frequency alone. Long and short names
// point at the same field. poles lacks the runtime flag that the other settings carry, and
// biquad_process_command does not restore it.
#define BIQUAD_OPTIONS(default_frequency)                                                                           \
  {"frequency", "set frequency", OFF(frequency), OPT_DOUBLE, {.dbl = default_frequency}, 0, 999999, kRuntime,      \
   nullptr},                                                                                                        \
      {"f", "set frequency", OFF(frequency), OPT_DOUBLE, {.dbl = default_frequency}, 0, 999999, kRuntime, nullptr}, \
      {"width_type", "set filter-width type", OFF(width_type), OPT_INT, {.i64 = WIDTH_Q}, WIDTH_HZ, WIDTH_KHZ,      \
       kRuntime, "width_type"},                                                                                     \
      {"t", "set filter-width type", OFF(width_type), OPT_INT, {.i64 = WIDTH_Q}, WIDTH_HZ, WIDTH_KHZ, kRuntime,     \
       "width_type"},                                                                                               \
      {"h", "Hz", 0, OPT_CONST, {.i64 = WIDTH_HZ}, 0, 0, kRuntime, "width_type"},                                   \
      {"q", "Q-Factor", 0, OPT_CONST, {.i64 = WIDTH_Q}, 0, 0, kRuntime, "width_type"},                              \
      {"o", "octave", 0, OPT_CONST, {.i64 = WIDTH_OCTAVE}, 0, 0, kRuntime, "width_type"},                           \
      {"s", "slope", 0, OPT_CONST, {.i64 = WIDTH_SLOPE}, 0, 0, kRuntime, "width_type"},                             \
      {"k", "kHz", 0, OPT_CONST, {.i64 = WIDTH_KHZ}, 0, 0, kRuntime, "width_type"},                                 \
      {"width", "set width", OFF(width), OPT_DOUBLE, {.dbl = 0.707}, 0, 99999, kRuntime, nullptr},                  \
      {"w", "set width", OFF(width), OPT_DOUBLE, {.dbl = 0.707}, 0, 99999, kRuntime, nullptr},                      \
      {"poles", "set number of poles", OFF(poles), OPT_INT, {.i64 = 2}, 1, 2, kFlags, nullptr},                     \
      {"p", "set number of poles", OFF(poles), OPT_INT, {.i64 = 2}, 1, 2, kFlags, nullptr},                         \
      {"mix", "set mix", OFF(mix), OPT_DOUBLE, {.dbl = 1}, 0, 1, kRuntime, nullptr},                                \
      {"m", "set mix", OFF(mix), OPT_DOUBLE, {.dbl = 1}, 0, 1, kRuntime, nullptr},                                  \
  {                                                                                                                 \
    nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr                                                      \
  }

const AVOption kHighpassOptions[] = {BIQUAD_OPTIONS(3000)};
const AVOption kLowpassOptions[] = {BIQUAD_OPTIONS(500)};
#undef BIQUAD_OPTIONS
#undef OFF

const AVClass kHighpassClass = {
    .name = "highpass",
    .item_name_fn = default_item_name,
    .options = kHighpassOptions,
    .category = CAT_FILTER,
};
const AVClass kLowpassClass = {
    .name = "lowpass",
    .item_name_fn = default_item_name,
    .options = kLowpassOptions,
    .category = CAT_FILTER,
};

// The bandwidth parameter alpha of the two-pole designs.
double alpha_of(const BiquadContext *s, double w0) {
  // Never zero here: design lets through only frequencies above 0 and below half the rate, so w0
  // lies strictly between 0 and pi. The octave case divides by it.
  const double sw = std::sin(w0);
  switch (s->width_type) {
    case WIDTH_HZ:
      // Frequency over bandwidth is the Q factor: 1000 Hz with a width of 500 Hz gives 2, so alpha
      // is sw / 4, the same as the default case with a width of 2.
      return sw / (2 * s->frequency / s->width);
    case WIDTH_KHZ:
      return sw / (2 * s->frequency / (s->width * 1000));
    case WIDTH_OCTAVE:
      return sw * std::sinh(std::log(2.0) / 2 * s->width * w0 / sw);
    case WIDTH_SLOPE:
      // The shelf formula at unity gain. A slope of 1 leaves the square root of 2, which equals a
      // Q of about 0.707.
      return sw / 2 * std::sqrt(2 * (1 / s->width - 1) + 2);
    default:
      return sw / (2 * s->width);
  }
}

// Turns the options into coefficients for the given sample rate. The context is written only after
// both checks have passed, so a failed call leaves the previous coefficients in place.
int design(AVFilterInstance *instance, BiquadContext *s, int rate) {
  // Written as a negated comparison so that NaN is refused too. The upper limit depends on the
  // rate and so cannot stand in the option table: at 48000 Hz, 24000 is already too high.
  if (!(s->frequency > 0) || s->frequency >= rate / 2.0) {
    log_message(instance, LOG_ERROR, "Invalid frequency %f. Frequency must be less than half the sample-rate %d.\n",
                s->frequency, rate);
    return AVERR_INVAL;
  }
  // The option range admits 0, which alpha_of would divide by. The check also applies to one-pole
  // filters, although they do not use the width.
  if (!(s->width > 0)) {
    log_message(instance, LOG_ERROR, "Invalid width %f. Width must be greater than 0.\n", s->width);
    return AVERR_INVAL;
  }
  const double w0 = 2 * M_PI * s->frequency / rate;
  double b0, b1, b2, a0 = 1, a1, a2 = 0;
  if (s->poles == 1) {
    // The output decays by exp(-w0) per sample. The lowpass b0 gives a gain of 1 at 0 Hz; the
    // highpass pair cancels at 0 Hz and gives a gain of 1 at half the rate.
    a1 = -std::exp(-w0);
    b2 = 0;
    if (s->kind == KIND_LOWPASS) {
      b0 = 1 + a1;
      b1 = 0;
    } else {
      b0 = (1 - a1) / 2;
      b1 = -b0;
    }
  } else {
    // Example: 12000 Hz at a rate of 48000 with a Q of 0.5 has w0 = pi / 2, so cw = 0, alpha = 1
    // and a0 = 2. The lowpass then ends up with b0 = 0.25, b1 = 0.5, b2 = 0.25 and both a1 and a2
    // zero.
    const double alpha = alpha_of(s, w0), cw = std::cos(w0);
    a0 = 1 + alpha;
    a1 = -2 * cw;
    a2 = 1 - alpha;
    if (s->kind == KIND_LOWPASS) {
      b0 = (1 - cw) / 2;
      b1 = 1 - cw;
    } else {
      b0 = (1 + cw) / 2;
      b1 = -(1 + cw);
    }
    b2 = b0;
  }
  s->b0 = b0 / a0;
  s->b1 = b1 / a0;
  s->b2 = b2 / a0;
  s->a1 = a1 / a0;
  s->a2 = a2 / a0;
  return 0;
}

int biquad_init(AVFilterInstance *instance, BiquadKind kind) {
  auto *s = static_cast<BiquadContext *>(instance->priv);
  s->kind = kind;
  s->channels = new (std::nothrow) std::vector<ChannelState>;
  return s->channels ? 0 : AVERR_NOMEM;
}
int highpass_init(AVFilterInstance *instance) { return biquad_init(instance, KIND_HIGHPASS); }
int lowpass_init(AVFilterInstance *instance) { return biquad_init(instance, KIND_LOWPASS); }

// Taking the pointer out leaves null behind, so a repeated call, or one after a failed allocation,
// has nothing to delete.
void biquad_uninit(AVFilterInstance *instance) {
  auto *s = static_cast<BiquadContext *>(instance->priv);
  std::unique_ptr<std::vector<ChannelState>>(std::exchange(s->channels, nullptr)).reset();
}

// Only planar floating-point formats are offered; biquad_filter_frame relies on this when it
// treats whatever is not float as double.
int biquad_query(AVFilterInstance *instance) {
  static const int32_t kPlanarFloat[] = {SAMPLEFMT_FLTP, SAMPLEFMT_DBLP, -1};
  return set_common_formats_from_list(instance, kPlanarFloat);
}

int biquad_config_input(AVFilterEdge *inlink) {
  AVFilterInstance *instance = inlink->destination;
  auto *s = static_cast<BiquadContext *>(instance->priv);
  try {
    // Reconfiguring drops the old history, which belonged to another stream format. The exception
    // is caught here and becomes an error code.
    s->channels->assign(static_cast<size_t>(inlink->layout.count), ChannelState{});
  } catch (...) {
    return AVERR_NOMEM;
  }
  return design(instance, s, inlink->sample_rate);
}

int biquad_process_command(AVFilterInstance *instance, const char *command, const char *argument, char *reply,
                           int reply_size, int flags) {
  auto *s = static_cast<BiquadContext *>(instance->priv);
  // A plain copy that shares the channels pointer, so it must not be assigned back as a whole or
  // freed; it serves to recover option values.
  const BiquadContext saved = *s;
  int ret = instance_process_option_command(instance, command, argument, reply, reply_size, flags);
  if (ret < 0) return ret;
  // Coefficients depend on frequency and width together, so any accepted command recomputes all of
  // them. The caller still gets the error when the old options are put back.
  if ((ret = design(instance, s, instance->input_edges[0]->sample_rate)) < 0) {
    // Keep the filter that worked.
    s->frequency = saved.frequency;
    s->width = saved.width;
    s->width_type = saved.width_type;
    (void)design(instance, s, instance->input_edges[0]->sample_rate);
  }
  return ret;
}

// Filters n samples in place, working on local copies of the history and storing them back at the
// end, so consecutive frames join without a break.
template <typename T>
void run(const BiquadContext *s, ChannelState &st, T *p, int n) {
  const double b0 = s->b0, b1 = s->b1, b2 = s->b2, a1 = s->a1, a2 = s->a2, wet = s->mix, dry = 1 - s->mix;
  double x1 = st.x1, x2 = st.x2, y1 = st.y1, y2 = st.y2;
  for (int i = 0; i < n; i++) {
    const double x = p[i];
    const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    // The history keeps the unmixed output in double precision. Neither mix nor the rounding to T
    // feeds back into the recursion.
    y1 = y;
    p[i] = static_cast<T>(y * wet + x * dry);
  }
  st = {x1, x2, y1, y2};
}

int biquad_filter_frame(AVFilterEdge *inlink, AVFrame *in) {
  AVFilterInstance *instance = inlink->destination;
  auto *s = static_cast<BiquadContext *>(instance->priv);
  int err = 0;
  AVFrame *out = audio_writable_frame(inlink, in, &err);
  if (!out) return err;
  for (int c = 0; c < out->layout.count; c++) {
    // Indexed by the frame's channels but sized by the link's, so a frame must not have more
    // channels than the link had at configuration.
    ChannelState &st = (*s->channels)[static_cast<size_t>(c)];
    if (out->format == SAMPLEFMT_FLTP)
      run(s, st, reinterpret_cast<float *>(out->plane_table[c]), out->sample_count);
    else
      run(s, st, reinterpret_cast<double *>(out->plane_table[c]), out->sample_count);
  }
  return edge_filter_frame(instance->output_edges[0], out);
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, biquad_filter_frame, nullptr, biquad_config_input},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

}  // namespace

// Differs from the lowpass definition in name, texts, option class and init function; the other
// callbacks are common and go by the kind that init stored.
const AVFilter filter_def_highpass = {
    .name = "highpass",
    .description = "Apply a high-pass filter with 3dB point frequency.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kHighpassClass,
    .flags = FILTER_TIMELINE_GENERIC,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = highpass_init,
    .uninit = biquad_uninit,
    .formats = {.query = biquad_query},
    .private_size = sizeof(BiquadContext),
    .process_command = biquad_process_command,
};

const AVFilter filter_def_lowpass = {
    .name = "lowpass",
    .description = "Apply a low-pass filter with 3dB point frequency.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kLowpassClass,
    .flags = FILTER_TIMELINE_GENERIC,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = lowpass_init,
    .uninit = biquad_uninit,
    .formats = {.query = biquad_query},
    .private_size = sizeof(BiquadContext),
    .process_command = biquad_process_command,
};
