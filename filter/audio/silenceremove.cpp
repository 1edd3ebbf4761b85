// "silenceremove": trims silence at the start (until start_periods stretches
// of sound have begun), and, with stop_periods, either stops at the
// stop_periods-th stretch of silence or (negative) cuts every silence of at
// least stop_duration out of the middle and the end. The level is the RMS
// over a sliding window or the sample peak, compared per channel and combined
// by the start and stop modes; start_silence and stop_silence keep that much
// of a removed silence.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "filter/audio/audio_common.h"
#include "filter/audio/audio_filters.h"
#include "filter/graph/formats.h"
#include "util/log.h"
#include "util/option.h"

namespace {

// Runs interleaved audio through a three-phase state machine that decides which sample frames
// survive. The frame callback feeds step one sample frame at a time; step asks is_silent for a
// verdict, parks undecided audio in held and kept_silence, and appends what stays to out.
// flush_out then cuts out into output frames with continuous timestamps. At the end of input the
// request callback releases a pending short silence and sends the remainder. Phase, level windows
// and queues live in SilenceState and carry over between frames.
enum Mode : int { MODE_ANY = 0, MODE_ALL = 1 };
enum Detection : int { DETECT_PEAK = 0, DETECT_RMS = 1 };
enum Phase : int { PHASE_START, PHASE_COPY, PHASE_STOPPED };

constexpr int kChunk = 1024;

// Within step, held and run describe the same stretch: held contains run * channels values, and
// the two are reset together. The queues hold whole sample frames, so their sizes are multiples of
// channels.
struct SilenceState {
  int channels = 0;
  int window = 1;
  std::vector<std::vector<double>> squares;  // per channel, the last window squares
  std::vector<double> sums;
  size_t window_pos = 0;

  Phase phase = PHASE_START;
  int start_seen = 0;  // stretches of sound begun
  int stop_seen = 0;   // stretches of silence found
  int64_t run = 0;                  // samples of the current sound (start) or silence (copy) stretch
  std::deque<double> held;          // interleaved samples of that stretch, not yet output
  std::deque<double> kept_silence;  // start: the silence just before it (start_silence)
  std::vector<double> out;          // interleaved samples ready to leave
  int64_t min_start_run = 1, min_stop_run = 1, keep_start = 0, keep_stop = 0;
  bool removing = false;            // inside a silence being cut (negative stop_periods)
  int64_t next_pts = AV_TS_UNSET;
};

// Durations are in microseconds here; the input configuration converts them to sample counts in
// SilenceState.
struct SilenceremoveContext {
  const AVClass *av_class;
  int start_periods;
  int64_t start_duration;
  double start_threshold;
  int64_t start_silence;
  int start_mode;
  int stop_periods;
  int64_t stop_duration;
  double stop_threshold;
  int64_t stop_silence;
  int stop_mode;
  int detection;
  int64_t window;

  SilenceState *state;
};
static_assert(offsetof(SilenceremoveContext, av_class) == 0);

#define OFF(field) static_cast<int32_t>(offsetof(SilenceremoveContext, field))
constexpr uint32_t kFlags = OPTF_AUDIO | OPTF_FILTERING;
// As a limit in microseconds this is about 2147 s.
constexpr double kMaxDur = static_cast<double>(INT32_MAX);
const AVOption kSilenceremoveOptions[] = {
    {"start_periods", "set periods of silence parts to skip from start", OFF(start_periods), OPT_INT, {.i64 = 0}, 0,
     9000, kFlags, nullptr},
    {"start_duration", "set start duration of non-silence part", OFF(start_duration), OPT_DURATION, {.i64 = 0}, 0,
     kMaxDur, kFlags, nullptr},
    {"start_threshold", "set threshold for start silence detection", OFF(start_threshold), OPT_DOUBLE, {.dbl = 0}, 0,
     1e300, kFlags, nullptr},
    {"start_silence", "set start duration of silence part to keep", OFF(start_silence), OPT_DURATION, {.i64 = 0}, 0,
     kMaxDur, kFlags, nullptr},
    {"start_mode", "set which channel will trigger trimming from start", OFF(start_mode), OPT_INT, {.i64 = MODE_ANY},
     MODE_ANY, MODE_ALL, kFlags, "mode"},
    {"any", nullptr, 0, OPT_CONST, {.i64 = MODE_ANY}, 0, 0, kFlags, "mode"},
    {"all", nullptr, 0, OPT_CONST, {.i64 = MODE_ALL}, 0, 0, kFlags, "mode"},
    {"stop_periods", "set periods of silence parts to skip from end", OFF(stop_periods), OPT_INT, {.i64 = 0}, -9000,
     9000, kFlags, nullptr},
    {"stop_duration", "set stop duration of silence part", OFF(stop_duration), OPT_DURATION, {.i64 = 0}, 0, kMaxDur,
     kFlags, nullptr},
    {"stop_threshold", "set threshold for stop silence detection", OFF(stop_threshold), OPT_DOUBLE, {.dbl = 0}, 0,
     1e300, kFlags, nullptr},
    {"stop_silence", "set stop duration of silence part to keep", OFF(stop_silence), OPT_DURATION, {.i64 = 0}, 0,
     kMaxDur, kFlags, nullptr},
    {"stop_mode", "set which channel will trigger trimming from end", OFF(stop_mode), OPT_INT, {.i64 = MODE_ALL},
     MODE_ANY, MODE_ALL, kFlags, "mode"},
    {"detection", "set how silence is detected", OFF(detection), OPT_INT, {.i64 = DETECT_RMS}, DETECT_PEAK, DETECT_RMS,
     kFlags, "detection"},
    {"peak", "use absolute values of samples", 0, OPT_CONST, {.i64 = DETECT_PEAK}, 0, 0, kFlags, "detection"},
    {"rms", "use root mean squared values of samples", 0, OPT_CONST, {.i64 = DETECT_RMS}, 0, 0, kFlags, "detection"},
    {"window", "set duration of window for silence detection", OFF(window), OPT_DURATION, {.i64 = 20000}, 0, 100000000,
     kFlags, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kSilenceremoveClass = {
    .name = "silenceremove",
    .item_name_fn = default_item_name,
    .options = kSilenceremoveOptions,
    .category = CAT_FILTER,
};

int silenceremove_init(AVFilterInstance *instance) {
  auto *s = static_cast<SilenceremoveContext *>(instance->priv);
  // The state holds containers, so it is built with new and has to be deleted in uninit.
  s->state = new (std::nothrow) SilenceState;
  return s->state ? 0 : AVERR_NOMEM;
}

void silenceremove_uninit(AVFilterInstance *instance) {
  auto *s = static_cast<SilenceremoveContext *>(instance->priv);
  // Works after a failed init as well, since deleting a null pointer does nothing.
  std::unique_ptr<SilenceState>(std::exchange(s->state, nullptr)).reset();
}

int silenceremove_query(AVFilterInstance *instance) {
  // Interleaved doubles are required: the callbacks treat plane 0 as consecutive sample frames
  // with one value per channel.
  static const int32_t kDbl[] = {SAMPLEFMT_DBL, -1};
  int ret = set_common_formats_from_list(instance, kDbl);
  if (ret >= 0) ret = set_common_sample_rates(instance, all_sample_rates());
  if (ret >= 0) ret = set_common_layouts(instance, all_layouts());
  return ret;
}

int64_t to_samples(int64_t us, int rate) { return scale_value(us, rate, TIME_BASE_US_INT); }

int silenceremove_config_input(AVFilterEdge *inlink) {
  auto *s = static_cast<SilenceremoveContext *>(inlink->destination->priv);
  SilenceState &st = *s->state;
  const int rate = inlink->sample_rate;
  st.channels = inlink->layout.count;
  // The default 20000 us is 960 samples at 48000 Hz. A window of 0 becomes 1, because the level
  // divides by it and the ring needs a slot.
  st.window = std::max<int>(1, static_cast<int>(std::min<int64_t>(to_samples(s->window, rate), INT_MAX / 8)));
  try {
    // The rings start as zeros to match sums of 0; is_silent depends on each sum equalling the
    // total of its ring.
    st.squares.assign(static_cast<size_t>(st.channels), std::vector<double>(static_cast<size_t>(st.window), 0.0));
    st.sums.assign(static_cast<size_t>(st.channels), 0.0);
  } catch (...) {
    return AVERR_NOMEM;
  }
  // The floor of 1 makes a zero duration mean that a single sample frame decides.
  st.min_start_run = std::max<int64_t>(1, to_samples(s->start_duration, rate));
  st.min_stop_run = std::max<int64_t>(1, to_samples(s->stop_duration, rate));
  st.keep_start = to_samples(s->start_silence, rate);
  st.keep_stop = to_samples(s->stop_silence, rate);
  // Without start_periods nothing is trimmed at the start and copying begins at once.
  st.phase = s->start_periods ? PHASE_START : PHASE_COPY;
  return 0;
}

// Whether the sample frame x (one value per channel) counts as silence for
// threshold and mode, after updating the level windows.
bool is_silent(const SilenceremoveContext *s, SilenceState &st, const double *x, double threshold, int mode) {
  // With no channel examined yet, "any" starts false and "all" starts true.
  bool any_loud = false, all_loud = true;
  for (int c = 0; c < st.channels; c++) {
    double level;
    if (s->detection == DETECT_RMS) {
      // The slot still holds the square from window samples ago, so adding the new square and
      // subtracting the old one updates the sum without a pass over the window. The slot must be
      // overwritten only after that subtraction.
      double &slot = st.squares[static_cast<size_t>(c)][st.window_pos];
      st.sums[static_cast<size_t>(c)] += x[c] * x[c] - slot;
      slot = x[c] * x[c];
      // The divisor is the full window even while it fills: with a window of 4, a first sample of
      // 0.2 gives sqrt(0.04 / 4) = 0.1. Clamping at 0 keeps a slightly negative rounding residue
      // out of sqrt.
      level = std::sqrt(std::max(0.0, st.sums[static_cast<size_t>(c)]) / st.window);
    } else {
      level = std::fabs(x[c]);
    }
    // The comparison is strict, so a level equal to the threshold counts as quiet.
    const bool loud = level > threshold;
    any_loud = any_loud || loud;
    all_loud = all_loud && loud;
  }
  // "any": one loud channel is sound; "all": every channel must be.
  return mode == MODE_ANY ? !any_loud : !all_loud;
}

void advance_window(SilenceState &st) {
  // All channels share one position, so this has to run once per sample frame, after is_silent has
  // visited every channel.
  if (++st.window_pos == static_cast<size_t>(st.window)) st.window_pos = 0;
}

void push_frame(std::deque<double> &d, const double *x, int channels) { d.insert(d.end(), x, x + channels); }

void move_all(std::deque<double> &from, std::vector<double> &to) {
  // Appending keeps time order, so callers must move the older queue first.
  to.insert(to.end(), from.begin(), from.end());
  from.clear();
}

// One sample frame through the state machine.
void step(const SilenceremoveContext *s, SilenceState &st, const double *x) {
  const int ch = st.channels;
  if (st.phase == PHASE_START) {
    const bool silent = is_silent(s, st, x, s->start_threshold, s->start_mode);
    // Advancing before the branch keeps the window in step on every path that measured a level.
    advance_window(st);
    if (silent) {
      // The sound stretch was too short: it counts as silence.
      for (size_t i = 0; i < st.held.size(); i += static_cast<size_t>(ch)) {
        // The rejected sound goes behind the silence before it and ahead of x, which keeps
        // kept_silence in time order.
        push_frame(st.kept_silence, &st.held[i], ch);
      }
      st.held.clear();
      st.run = 0;
      push_frame(st.kept_silence, x, ch);
      // Drops the oldest sample frames until only start_silence is left; with 0 the queue empties
      // completely.
      while (static_cast<int64_t>(st.kept_silence.size()) > st.keep_start * ch)
        st.kept_silence.erase(st.kept_silence.begin(), st.kept_silence.begin() + ch);
      return;
    }
    push_frame(st.held, x, ch);
    // The sound stays in held until it has lasted start_duration, since a silent sample frame
    // before then still turns it into silence.
    if (++st.run < st.min_start_run) return;
    if (++st.start_seen < s->start_periods) {
      // An earlier stretch of sound: skipped with the silence around it.
      st.held.clear();
      st.kept_silence.clear();
      st.run = 0;
      return;
    }
    // The kept silence comes before the sound in time, so it has to go out first.
    move_all(st.kept_silence, st.out);
    move_all(st.held, st.out);
    st.run = 0;
    st.phase = PHASE_COPY;
    return;
  }
  // Once stopped, input is still consumed but adds nothing to out.
  if (st.phase == PHASE_STOPPED) return;
  // Without stop_periods the audio is copied with no level measurement.
  if (!s->stop_periods) {
    st.out.insert(st.out.end(), x, x + ch);
    return;
  }
  const bool silent = is_silent(s, st, x, s->stop_threshold, s->stop_mode);
  advance_window(st);
  if (!silent) {
    // Sound again: a short silence stays, a cut one is over.
    move_all(st.held, st.out);
    // Resetting run makes the next silence count its duration from zero.
    st.run = 0;
    st.removing = false;
    st.out.insert(st.out.end(), x, x + ch);
    return;
  }
  // The stop_silence part has already gone out, so the rest of this silence is dropped until sound
  // returns.
  if (st.removing) return;
  push_frame(st.held, x, ch);
  // A silence is withheld from out until it is long enough to cut; until then returning sound
  // would release it whole.
  if (++st.run < st.min_stop_run) return;
  // A silence long enough: keep stop_silence of it and cut or stop.
  const size_t keep = static_cast<size_t>(std::min<int64_t>(st.keep_stop, st.run)) * static_cast<size_t>(ch);
  // With stop_duration 24000 and stop_silence 4800 in samples, the 24000th silent sample frame
  // sends the first 4800 out and discards 19200. run equals min_stop_run here, so no more than
  // that can be kept.
  st.out.insert(st.out.end(), st.held.begin(), st.held.begin() + static_cast<ptrdiff_t>(keep));
  st.held.clear();
  st.run = 0;
  // A negative stop_periods fails the first test, so it leaves the counter alone and goes on
  // cutting.
  if (s->stop_periods > 0 && ++st.stop_seen >= s->stop_periods)
    st.phase = PHASE_STOPPED;
  else
    st.removing = true;
}

int flush_out(AVFilterInstance *instance, SilenceState &st, bool all) {
  AVFilterEdge *outlink = instance->output_edges[0];
  const size_t ch = static_cast<size_t>(st.channels);
  size_t done = 0;
  // Without all, less than a full chunk waits for the next call: 2500 sample frames leave as two
  // blocks of 1024 with 452 kept back, which all would send as a third.
  while (st.out.size() - done >= (all ? 1 : kChunk * ch)) {
    const int n = static_cast<int>(std::min<size_t>(kChunk, (st.out.size() - done) / ch));
    // Ends the loop if less than one whole sample frame is left.
    if (!n) break;
    FramePtr f(edge_get_audio_buffer(outlink, n));
    if (!f) return AVERR_NOMEM;
    std::memcpy(f->plane_table[0], st.out.data() + done, static_cast<size_t>(n) * ch * sizeof(double));
    done += static_cast<size_t>(n) * ch;
    f->pts = st.next_pts;
    // The timestamp advances only by samples sent, in units of 1 / sample_rate, so removed audio
    // leaves no gap in the output.
    if (st.next_pts != AV_TS_UNSET) st.next_pts += n;
    const int ret = edge_filter_frame(outlink, f.release());
    if (ret < 0) return ret;
  }
  // Erasing once after the loop avoids shifting the remaining samples for each chunk.
  st.out.erase(st.out.begin(), st.out.begin() + static_cast<ptrdiff_t>(done));
  return 0;
}

int silenceremove_filter_frame(AVFilterEdge *inlink, AVFrame *in) {
  AVFilterInstance *instance = inlink->destination;
  auto *s = static_cast<SilenceremoveContext *>(instance->priv);
  SilenceState &st = *s->state;
  // Takes ownership so that the input frame is freed on every return; its samples are copied into
  // the queues.
  FramePtr owned(in);
  // Taken from the first input frame with a timestamp; from then on flush_out does the counting.
  if (st.next_pts == AV_TS_UNSET && in->pts != AV_TS_UNSET)
    st.next_pts = scale_to_base(in->pts, inlink->time_base, AVFraction{1, inlink->sample_rate});
  const auto *x = reinterpret_cast<const double *>(in->plane_table[0]);
  try {
    // The queues may throw when they grow, and the handler turns that into an error code.
    for (int i = 0; i < in->sample_count; i++) step(s, st, x + static_cast<ptrdiff_t>(i) * st.channels);
  } catch (...) {
    return AVERR_NOMEM;
  }
  return flush_out(instance, st, false);
}

int silenceremove_request_frame(AVFilterEdge *outlink) {
  AVFilterInstance *instance = outlink->source;
  SilenceState &st = *static_cast<SilenceremoveContext *>(instance->priv)->state;
  const int ret = edge_request_frame(instance->input_edges[0]);
  // Success and errors other than end of file pass straight through; only the end of input starts
  // the final flush.
  if (ret != AVERR_EOF) return ret;
  // A silence shorter than stop_duration at the very end stays.
  if (st.phase == PHASE_COPY && !st.removing) {
    try {
      move_all(st.held, st.out);
    } catch (...) {
      return AVERR_NOMEM;
    }
  }
  // After the final flush out is empty, so the next request ends here and reports the end of the
  // stream.
  if (st.out.empty()) return AVERR_EOF;
  const int err = flush_out(instance, st, true);
  // Returns 0 after sending the tail, so the caller sees data now and the end of file on a later
  // request.
  return err < 0 ? err : 0;
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, silenceremove_filter_frame, nullptr, silenceremove_config_input},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, silenceremove_request_frame, nullptr},
};

}  // namespace

const AVFilter filter_def_silenceremove = {
    .name = "silenceremove",
    .description = "Remove silence.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kSilenceremoveClass,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = silenceremove_init,
    .uninit = silenceremove_uninit,
    .formats = {.query = silenceremove_query},
    .private_size = sizeof(SilenceremoveContext),
};
