// The audio sources: "anullsrc" (silence), "sine" (a sine tone with an
// optional beep every second) and "aevalsrc" (one expression per channel).
// Each makes frames of a fixed size at its own rate and ends after its
// duration, the last frame cut to what remains.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "filter/audio/audio_common.h"
#include "filter/audio/audio_filters.h"
#include "filter/graph/formats.h"
#include "util/channel_layout.h"
#include "util/expr.h"
#include "util/log.h"
#include "util/option.h"

namespace {

constexpr uint32_t kFlags = OPTF_AUDIO | OPTF_FILTERING;
// The table's upper limits are floating-point, so INT64_MAX is converted here; it has no exact
// double and becomes 2^63.
constexpr double kMaxDuration = static_cast<double>(INT64_MAX);

// Frame sizes and the end of a source: samples made so far and, when the
// duration is limited, the total.
struct SourceClock {
  // At least 1 by the option ranges, so it can serve as a divisor and as the denominator of the
  // time base.
  int sample_rate;
  // Doubles as the timestamp of the next frame, because the output time base is one sample. It
  // moves only after a frame has been filled.
  int64_t produced;
  int64_t total;  // -1 without limit
};

// Samples of the next frame (0 at the end).
int next_frame_size(const SourceClock &c, int wanted) {
  // Without a limit the remaining count has no meaning, so the wanted size is passed through.
  if (c.total < 0) return wanted;
  // The comparison is made in 64 bits because the remainder may not fit an int; the result is at
  // most wanted, so the cast back is exact. With total 2500 and wanted 1024 the calls give 1024,
  // 1024, 452 and then 0.
  return static_cast<int>(std::min<int64_t>(wanted, c.total - c.produced));
}

// Any negative duration becomes -1, the mark for no limit in SourceClock. A duration of 500000
// microseconds at rate 44100 gives 22050 samples, and a duration of 0 gives a total of 0, which
// ends the stream on the first request.
int64_t duration_to_samples(int64_t duration_us, int rate) {
  return duration_us < 0 ? -1 : scale_value(duration_us, rate, TIME_BASE_US_INT);
}

// A new frame of n samples from outlink at the clock's position, or the end
// of the stream when n is 0. Returns null with *err = 0 at the end.
AVFrame *start_frame(AVFilterEdge *outlink, SourceClock *c, int n, int *err) {
  *err = 0;
  // The end is not an error: *err stays 0, so a caller that returns err on a null frame reports
  // success, and the end itself travels through the link's status.
  if (n <= 0) {
    outlink_set_status(outlink, AVERR_EOF, c->produced);
    return nullptr;
  }
  // The clock is left alone here. Each caller adds the frame's sample count after filling it,
  // since sine and aevalsrc still need the old position to number their samples.
  AVFrame *out = edge_get_audio_buffer(outlink, n);
  if (!out) {
    *err = AVERR_NOMEM;
    return nullptr;
  }
  // The sample position can be used unscaled because config_clock_output sets a time base of
  // 1/sample_rate.
  out->pts = c->produced;
  out->sample_rate = c->sample_rate;
  return out;
}

// The time base of one sample ties the link to start_frame's timestamps: at rate 44100 a pts of
// 22050 means 0.5 seconds. Changing it here would require rescaling the pts there.
int config_clock_output(AVFilterEdge *outlink, SourceClock *c) {
  outlink->sample_rate = c->sample_rate;
  outlink->time_base = AVFraction{1, c->sample_rate};
  return 0;
}

// ---- anullsrc ----

struct AnullsrcContext {
  // Must stay the first member, as the assertion below checks: code that gets only a pointer to
  // the record, such as a logger, finds the class at its start.
  const AVClass *av_class;
  char *layout_text;
  int sample_rate;
  int nb_samples;
  int64_t duration;

  // Filled by init from layout_text and released by uninit; the format query offers it as the only
  // layout.
  AVSpeakerLayout layout;
  SourceClock clock;
};
static_assert(offsetof(AnullsrcContext, av_class) == 0);

// Each source defines OFF anew for its own context and undefines it after its table, so an entry
// cannot take an offset from another source's record by mistake.
#define OFF(field) static_cast<int32_t>(offsetof(AnullsrcContext, field))
// A long and a short name write the same field, so both rows of a pair must keep the same default
// and range. The minimum of 1 for rate and frame size keeps divisors nonzero and stops a frame
// size of 0 from being taken for the end. The row with a null name ends the table.
const AVOption kAnullsrcOptions[] = {
    {"channel_layout", "set channel_layout", OFF(layout_text), OPT_STRING, {.str = "stereo"}, 0, 0, kFlags, nullptr},
    {"cl", "set channel_layout", OFF(layout_text), OPT_STRING, {.str = "stereo"}, 0, 0, kFlags, nullptr},
    {"sample_rate", "set sample rate", OFF(sample_rate), OPT_INT, {.i64 = 44100}, 1, INT_MAX, kFlags, nullptr},
    {"r", "set sample rate", OFF(sample_rate), OPT_INT, {.i64 = 44100}, 1, INT_MAX, kFlags, nullptr},
    {"nb_samples", "set the number of samples per requested frame", OFF(nb_samples), OPT_INT, {.i64 = 1024}, 1,
     UINT16_MAX, kFlags, nullptr},
    {"n", "set the number of samples per requested frame", OFF(nb_samples), OPT_INT, {.i64 = 1024}, 1, UINT16_MAX,
     kFlags, nullptr},
    {"duration", "set the audio duration", OFF(duration), OPT_DURATION, {.i64 = -1}, -1, kMaxDuration, kFlags,
     nullptr},
    {"d", "set the audio duration", OFF(duration), OPT_DURATION, {.i64 = -1}, -1, kMaxDuration, kFlags, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kAnullsrcClass = {
    .name = "anullsrc",
    .item_name_fn = default_item_name,
    .options = kAnullsrcOptions,
    .category = CAT_FILTER,
};

// Options are already in the record at this point. The layout is parsed first, so a bad layout
// text fails before the clock is set.
int anullsrc_init(AVFilterInstance *instance) {
  auto *s = static_cast<AnullsrcContext *>(instance->priv);
  int ret = parse_channel_layout(s->layout_text, &s->layout, nullptr, instance);
  if (ret < 0) return ret;
  // Order is rate, samples made, total. The default duration of -1 gives a total of -1 and the
  // source runs without end.
  s->clock = {s->sample_rate, 0, duration_to_samples(s->duration, s->sample_rate)};
  return 0;
}

void anullsrc_uninit(AVFilterInstance *instance) {
  speaker_layout_release(&static_cast<AnullsrcContext *>(instance->priv)->layout);
}

// Shared by the three sources. Each generates for one rate and one layout fixed by its options, so
// negotiation gets a single choice for both; any conversion has to happen outside the source.
int single_rate_and_layout(AVFilterInstance *instance, int rate, const AVSpeakerLayout *layout) {
  // The list ends at -1, so the one real entry is the configured rate.
  const int32_t rates[] = {rate, -1};
  int ret = set_common_sample_rates_from_list(instance, rates);
  if (ret < 0) return ret;
  return set_common_layouts(instance, list_make_layouts(layout, 1));
}

// Unlike the other two queries this one sets no sample format: the source never writes a sample
// value itself, so it has no format to insist on.
int anullsrc_query(AVFilterInstance *instance) {
  auto *s = static_cast<AnullsrcContext *>(instance->priv);
  return single_rate_and_layout(instance, s->sample_rate, &s->layout);
}

int anullsrc_config_output(AVFilterEdge *outlink) {
  return config_clock_output(outlink, &static_cast<AnullsrcContext *>(outlink->source->priv)->clock);
}

// One request makes at most one frame. A null frame means either the end, with err 0, or a failed
// allocation, with err negative; returning err covers both.
int anullsrc_request_frame(AVFilterEdge *outlink) {
  auto *s = static_cast<AnullsrcContext *>(outlink->source->priv);
  int err = 0;
  AVFrame *out = start_frame(outlink, &s->clock, next_frame_size(s->clock, s->nb_samples), &err);
  if (!out) return err;
  // Edge buffers start silent.
  s->clock.produced += out->sample_count;
  // The sample count was added to the clock before this call because the frame is handed over here
  // and must not be read afterwards.
  return edge_filter_frame(outlink, out);
}

const AVFilterPort kAnullsrcOutput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, anullsrc_request_frame, anullsrc_config_output},
};

// ---- sine ----

// Peak of the tone: an eighth of full scale, well clear of clipping.
constexpr double kSineAmplitude = 4096.0;
// A beep lasts this fraction of every second.
constexpr int kBeepsPerSecondDivisor = 25;

struct SineContext {
  const AVClass *av_class;
  double frequency;
  // Multiplies the tone's frequency during a beep; 0, the default, turns beeps off.
  double beep_factor;
  // An expression, not a plain number: init compiles it and every request evaluates it again, so
  // the frame size may vary over time.
  char *samples_per_frame;
  int sample_rate;
  // Here 0 is the mark for no limit, while anullsrc and aevalsrc use -1; sine_init translates it
  // for the clock.
  int64_t duration;

  AVExpression *frame_size_expr;
  SourceClock clock;
};
static_assert(offsetof(SineContext, av_class) == 0);

enum SineVar : int { SINE_VAR_N, SINE_VAR_PTS, SINE_VAR_T, SINE_VAR_TB, SINE_VAR_COUNT };
// Must keep the order of SineVar, since the evaluator gets the values by position; the null ends
// the list.
const char *const kSineVarNames[] = {"n", "pts", "t", "TB", nullptr};

#define OFF(field) static_cast<int32_t>(offsetof(SineContext, field))
const AVOption kSineOptions[] = {
    {"frequency", "set the sine frequency", OFF(frequency), OPT_DOUBLE, {.dbl = 440}, 0, 1e300, kFlags, nullptr},
    {"f", "set the sine frequency", OFF(frequency), OPT_DOUBLE, {.dbl = 440}, 0, 1e300, kFlags, nullptr},
    {"beep_factor", "set the beep frequency factor", OFF(beep_factor), OPT_DOUBLE, {.dbl = 0}, 0, 1e300, kFlags,
     nullptr},
    {"b", "set the beep frequency factor", OFF(beep_factor), OPT_DOUBLE, {.dbl = 0}, 0, 1e300, kFlags, nullptr},
    {"sample_rate", "set the sample rate", OFF(sample_rate), OPT_INT, {.i64 = 44100}, 1, INT_MAX, kFlags, nullptr},
    {"r", "set the sample rate", OFF(sample_rate), OPT_INT, {.i64 = 44100}, 1, INT_MAX, kFlags, nullptr},
    {"duration", "set the audio duration", OFF(duration), OPT_DURATION, {.i64 = 0}, 0, kMaxDuration, kFlags,
     nullptr},
    {"d", "set the audio duration", OFF(duration), OPT_DURATION, {.i64 = 0}, 0, kMaxDuration, kFlags, nullptr},
    {"samples_per_frame", "set the number of samples per frame", OFF(samples_per_frame), OPT_STRING,
     {.str = "1024"}, 0, 0, kFlags, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kSineClass = {
    .name = "sine",
    .item_name_fn = default_item_name,
    .options = kSineOptions,
    .category = CAT_FILTER,
};

int sine_init(AVFilterInstance *instance) {
  auto *s = static_cast<SineContext *>(instance->priv);
  // The option has a default, but its text may still be null, so the same size is used as a
  // fallback.
  const char *text = s->samples_per_frame ? s->samples_per_frame : "1024";
  // Passing the context itself as the log target relies on av_class being its first member.
  int ret = expression_compile(&s->frame_size_expr, text, {.const_names = kSineVarNames, .log_ctx = s});
  if (ret < 0) {
    log_message(instance, LOG_ERROR, "Error when parsing the expression '%s' for samples_per_frame\n", text);
    return ret;
  }
  // A duration of 0 means no limit.
  s->clock = {s->sample_rate, 0, s->duration ? duration_to_samples(s->duration, s->sample_rate) : -1};
  return 0;
}

void sine_uninit(AVFilterInstance *instance) {
  expression_release(&static_cast<SineContext *>(instance->priv)->frame_size_expr);
}

int sine_query(AVFilterInstance *instance) {
  auto *s = static_cast<SineContext *>(instance->priv);
  // The request function writes int16_t values directly, so no other format may be negotiated.
  static const int32_t kS16[] = {SAMPLEFMT_S16, -1};
  int ret = set_common_formats_from_list(instance, kS16);
  if (ret < 0) return ret;
  AVSpeakerLayout mono{};
  if ((ret = speaker_layout_from_mask(&mono, LAYOUT_MASK_MONO)) < 0) return ret;
  // The tone is computed once per sample, for a single channel, and the request function fills
  // only the first plane.
  return single_rate_and_layout(instance, s->sample_rate, &mono);
}

int sine_config_output(AVFilterEdge *outlink) {
  return config_clock_output(outlink, &static_cast<SineContext *>(outlink->source->priv)->clock);
}

// The phase as a fraction of a turn, from the sample index so that long runs
// do not accumulate rounding.
double turns(double frequency, int64_t k, int rate) {
  // Splits k into whole seconds and a rest, so the product with the rest stays small and fmod
  // drops the full turns of the whole seconds. For 440.5 Hz at rate 44100 and k = 66150, the rest
  // of 22050 gives 220.25 and the one whole second gives 0.5, together 220.75.
  const double cycles = frequency * static_cast<double>(k % rate) / rate +
                        std::fmod(frequency * static_cast<double>(k / rate), 1.0);
  // Keeps only the fraction, 0.75 for a sum of 220.75, so the sine gets a small argument however
  // long the source has run.
  return cycles - std::floor(cycles);
}

int sine_request_frame(AVFilterEdge *outlink) {
  AVFilterInstance *instance = outlink->source;
  auto *s = static_cast<SineContext *>(instance->priv);
  SourceClock &c = s->clock;
  // In the order of SineVar. Here n counts the frames the link has seen, while pts counts samples.
  const double values[SINE_VAR_COUNT] = {static_cast<double>(outlink->frames_in), static_cast<double>(c.produced),
                                         static_cast<double>(c.produced) / c.sample_rate, 1.0 / c.sample_rate};
  const double wanted = expression_evaluate(s->frame_size_expr, values, nullptr);
  // Written as a negated comparison so that NaN is rejected too. The upper bound has to be tested
  // before the cast, because converting a double outside the range of int is undefined.
  if (!(wanted > 0) || wanted > INT_MAX) {
    log_message(instance, LOG_ERROR, "Invalid number of samples %f per frame\n", wanted);
    return AVERR_INVAL;
  }
  int err = 0;
  // The expression gives only the wanted size; the last frame is still cut to what the duration
  // leaves.
  AVFrame *out = start_frame(outlink, &c, next_frame_size(c, static_cast<int>(wanted)), &err);
  if (!out) return err;
  auto *dst = reinterpret_cast<int16_t *>(out->plane_table[0]);
  // At rate 44100 this is 1764 samples, or 40 ms. Below a rate of 25 the division gives 0 and no
  // sample counts as part of a beep.
  const int beep_len = c.sample_rate / kBeepsPerSecondDivisor;
  for (int i = 0; i < out->sample_count; i++) {
    const int64_t k = c.produced + i;
    // The position inside the current second, from 0 to rate - 1; a beep covers the first beep_len
    // of these.
    const int64_t in_second = k % c.sample_rate;
    // The beep takes its phase from the position in the second, so each one starts at phase 0 and
    // sounds the same. The plain tone takes its phase from the overall index and so resumes where
    // it would have been without the beep. With frequency 440 and factor 4 the beep is at 1760 Hz.
    const double phase = s->beep_factor > 0 && in_second < beep_len
                             ? turns(s->frequency * s->beep_factor, in_second, c.sample_rate)
                             : turns(s->frequency, k, c.sample_rate);
    // Rounds to the nearest integer instead of cutting toward zero; the result lies within -4096
    // to 4096 and fits 16 bits.
    dst[i] = static_cast<int16_t>(std::lrint(kSineAmplitude * std::sin(2 * M_PI * phase)));
  }
  // Must follow the loop, which numbers its samples from the old position.
  c.produced += out->sample_count;
  return edge_filter_frame(outlink, out);
}

const AVFilterPort kSineOutput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, sine_request_frame, sine_config_output},
};

// ---- aevalsrc ----

enum EvalVar : int { EVAL_VAR_N, EVAL_VAR_T, EVAL_VAR_S, EVAL_VAR_COUNT };
// In the order of EvalVar. Here n is the index of the sample, not of the frame as in sine, and s
// is the sample rate.
const char *const kEvalVarNames[] = {"n", "t", "s", nullptr};

// The compiled expressions, one per channel (C++ state that init creates and
// uninit destroys, apart from the zero-filled option record).
struct AevalsrcState {
  // Indexed by channel, in the order in which compile_channels adds them.
  std::vector<AVExpression *> exprs;
  AevalsrcState() = default;
  // The vector holds raw pointers that the destructor releases, so a copy would release each
  // expression twice.
  AevalsrcState(const AevalsrcState &) = delete;
  AevalsrcState &operator=(const AevalsrcState &) = delete;
  // Also runs when init gives up halfway, releasing the expressions compiled up to then. The loop
  // variable is a reference because the release call takes the pointer's address.
  ~AevalsrcState() {
    for (AVExpression *&e : exprs) expression_release(&e);
  }
};

struct AevalsrcContext {
  const AVClass *av_class;
  char *exprs;
  // Null unless set; the layout then follows from the number of expressions.
  char *layout_text;
  int64_t duration;
  int nb_samples;
  int sample_rate;

  // Owned by the record but held as a raw pointer, and null until init has succeeded in full.
  AevalsrcState *state;
  AVSpeakerLayout layout;
  SourceClock clock;
};
static_assert(offsetof(AevalsrcContext, av_class) == 0);

#define OFF(field) static_cast<int32_t>(offsetof(AevalsrcContext, field))
// The expression list has no default, so a source made without one is refused by aevalsrc_init.
const AVOption kAevalsrcOptions[] = {
    {"exprs", "set the '|'-separated list of channels expressions", OFF(exprs), OPT_STRING, {.str = nullptr}, 0, 0,
     kFlags, nullptr},
    {"channel_layout", "set channel layout", OFF(layout_text), OPT_STRING, {.str = nullptr}, 0, 0, kFlags, nullptr},
    {"c", "set channel layout", OFF(layout_text), OPT_STRING, {.str = nullptr}, 0, 0, kFlags, nullptr},
    {"duration", "set audio duration", OFF(duration), OPT_DURATION, {.i64 = -1}, -1, kMaxDuration, kFlags, nullptr},
    {"d", "set audio duration", OFF(duration), OPT_DURATION, {.i64 = -1}, -1, kMaxDuration, kFlags, nullptr},
    {"nb_samples", "set the number of samples per requested frame", OFF(nb_samples), OPT_INT, {.i64 = 1024}, 1,
     INT_MAX, kFlags, nullptr},
    {"n", "set the number of samples per requested frame", OFF(nb_samples), OPT_INT, {.i64 = 1024}, 1, INT_MAX,
     kFlags, nullptr},
    {"sample_rate", "set the sample rate", OFF(sample_rate), OPT_INT, {.i64 = 44100}, 1, INT_MAX, kFlags, nullptr},
    {"s", "set the sample rate", OFF(sample_rate), OPT_INT, {.i64 = 44100}, 1, INT_MAX, kFlags, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kAevalsrcClass = {
    .name = "aevalsrc",
    .item_name_fn = default_item_name,
    .options = kAevalsrcOptions,
    .category = CAT_FILTER,
};

void aevalsrc_uninit(AVFilterInstance *instance) {
  auto *s = static_cast<AevalsrcContext *>(instance->priv);
  // Takes the pointer out of the record before destroying the state, so no dangling pointer stays
  // behind. If init failed the pointer is null and nothing is destroyed.
  std::unique_ptr<AevalsrcState>(std::exchange(s->state, nullptr)).reset();
  speaker_layout_release(&s->layout);
}

// Fills the layout and compiles one expression per channel into state. On failure it leaves what
// it has built in place: the caller's unique_ptr frees the state, and uninit releases the layout.
int compile_channels(AVFilterInstance *instance, AevalsrcContext *s, AevalsrcState *state) {
  std::vector<std::string> pieces = audio_split_list(s->exprs);
  const int count = static_cast<int>(pieces.size());
  if (s->layout_text) {
    const int ret = parse_channel_layout(s->layout_text, &s->layout, nullptr, instance);
    if (ret < 0) return ret;
    // Too many expressions are an error, too few are not: two expressions for a layout of four
    // channels leave channels 2 and 3 with the second one.
    if (count > s->layout.count) {
      log_message(instance, LOG_ERROR,
                  "Mismatch between the specified number of channel expressions '%d' and the number of channels "
                  "'%d' in the specified channel layout '%s'\n",
                  count, s->layout.count, s->layout_text);
      return AVERR_INVAL;
    }
    // Channels without their own expression repeat the last one.
    pieces.resize(static_cast<size_t>(s->layout.count), pieces.back());
  } else {
    // Without a layout text the number of expressions sets the number of channels, so two
    // expressions give the default two-channel layout.
    speaker_layout_default(&s->layout, count);
  }
  for (size_t ch = 0; ch < pieces.size(); ch++) {
    AVExpression *e = nullptr;
    const int ret = expression_compile(&e, pieces[ch].c_str(), {.const_names = kEvalVarNames, .log_ctx = instance});
    if (ret < 0) {
      log_message(instance, LOG_ERROR, "Error when parsing the expression '%s' for channel %d\n", pieces[ch].c_str(),
                  static_cast<int>(ch));
      return ret;
    }
    // Hands the expression to the state at once, so that an error in a later channel releases this
    // one as well.
    state->exprs.push_back(e);
  }
  return 0;
}

int aevalsrc_init(AVFilterInstance *instance) {
  auto *s = static_cast<AevalsrcContext *>(instance->priv);
  if (!s->exprs || !*s->exprs) {
    log_message(instance, LOG_ERROR, "Channels expressions list is empty\n");
    return AVERR_INVAL;
  }
  // Strings, the vector and make_unique report failed allocation by throwing, while the filter's
  // init reports by return code, so exceptions are turned into one here.
  try {
    // Held by a unique_ptr until everything has compiled, so the early return below frees it.
    auto state = std::make_unique<AevalsrcState>();
    const int ret = compile_channels(instance, s, state.get());
    if (ret < 0) return ret;
    // Ownership passes to the record only now; from here aevalsrc_uninit destroys it.
    s->state = state.release();
  } catch (...) {
    return AVERR_NOMEM;
  }
  s->clock = {s->sample_rate, 0, duration_to_samples(s->duration, s->sample_rate)};
  return 0;
}

int aevalsrc_query(AVFilterInstance *instance) {
  auto *s = static_cast<AevalsrcContext *>(instance->priv);
  // Doubles because that is what the evaluator returns, and planar because the request function
  // writes each channel to its own plane.
  static const int32_t kDblp[] = {SAMPLEFMT_DBLP, -1};
  int ret = set_common_formats_from_list(instance, kDblp);
  if (ret < 0) return ret;
  return single_rate_and_layout(instance, s->sample_rate, &s->layout);
}

int aevalsrc_config_output(AVFilterEdge *outlink) {
  return config_clock_output(outlink, &static_cast<AevalsrcContext *>(outlink->source->priv)->clock);
}

int aevalsrc_request_frame(AVFilterEdge *outlink) {
  auto *s = static_cast<AevalsrcContext *>(outlink->source->priv);
  SourceClock &c = s->clock;
  int err = 0;
  AVFrame *out = start_frame(outlink, &c, next_frame_size(c, s->nb_samples), &err);
  if (!out) return err;
  // Equals the number of compiled expressions, because the query offered only the layout they were
  // compiled for; the loop below indexes both by channel.
  const int channels = out->layout.count;
  for (int i = 0; i < out->sample_count; i++) {
    const int64_t k = c.produced + i;
    // Built once per sample and shared by all channels. Sample 22050 at rate 44100 gives n =
    // 22050, t = 0.5 and s = 44100.
    const double values[EVAL_VAR_COUNT] = {static_cast<double>(k), static_cast<double>(k) / c.sample_rate,
                                           static_cast<double>(c.sample_rate)};
    for (int ch = 0; ch < channels; ch++)
      reinterpret_cast<double *>(out->plane_table[ch])[i] = expression_evaluate(s->state->exprs[static_cast<size_t>(ch)], values, nullptr);
  }
  c.produced += out->sample_count;
  return edge_filter_frame(outlink, out);
}

const AVFilterPort kAevalsrcOutput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, aevalsrc_request_frame, aevalsrc_config_output},
};

}  // namespace

// A source has no inputs, so its work starts from the request callback in its output port. The
// size given here is that of the plain record; the expressions live in separately allocated state.
const AVFilter filter_def_aevalsrc = {
    .name = "aevalsrc",
    .description = "Generate an audio signal generated by an expression.",
    .outputs = kAevalsrcOutput,
    .private_class = &kAevalsrcClass,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = aevalsrc_init,
    .uninit = aevalsrc_uninit,
    .formats = {.query = aevalsrc_query},
    .private_size = sizeof(AevalsrcContext),
};

const AVFilter filter_def_anullsrc = {
    .name = "anullsrc",
    .description = "Null audio source, return empty audio frames.",
    .outputs = kAnullsrcOutput,
    .private_class = &kAnullsrcClass,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = anullsrc_init,
    .uninit = anullsrc_uninit,
    .formats = {.query = anullsrc_query},
    .private_size = sizeof(AnullsrcContext),
};

// The frame-size expression made by init is released by uninit, so the two callbacks have to stay
// paired.
const AVFilter filter_def_sine = {
    .name = "sine",
    .description = "Generate sine wave audio signal.",
    .outputs = kSineOutput,
    .private_class = &kSineClass,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = sine_init,
    .uninit = sine_uninit,
    .formats = {.query = sine_query},
    .private_size = sizeof(SineContext),
};
