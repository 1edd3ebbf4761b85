// "astats": time-domain statistics of each channel and of all channels
// together, logged at the end: DC offset, levels and differences, peak and
// RMS levels (overall and the extremes of a sliding window), crest factor,
// how often the peak was reached, and zero crossings.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "filter/audio/audio_common.h"
#include "filter/audio/audio_filters.h"
#include "filter/graph/formats.h"
#include "util/log.h"
#include "util/option.h"

namespace {

// Samples are folded one at a time into a record per channel, while the frames pass through
// unchanged. Init creates the state, and configuring the input sizes the records and their windows
// from the negotiated layout and rate, which must happen before the first frame. Uninit takes the
// state back, turns each record into printable figures, merges them all into an overall set and
// logs both.
struct ChannelStats {
  double min = HUGE_VAL, max = -HUGE_VAL;
  double min_diff = HUGE_VAL, max_diff = 0, diff_sum = 0, diff_sq_sum = 0;
  double sum = 0, sq_sum = 0;
  double last = 0;
  int64_t count = 0, zero_crossings = 0;
  // Sliding window of squares.
  std::vector<double> window;
  // The oldest square in the ring, which is the next to be replaced.
  size_t window_pos = 0;
  double window_sum = 0;
  // A mean square cannot be negative, so -1 marks that no full window has been seen yet.
  double window_max = -1, window_min = HUGE_VAL;
  // Runs of samples at the minimum and at the maximum so far; a new
  // extreme starts its count again.
  int64_t min_runs = 0, max_runs = 0;
  bool at_min = false, at_max = false;
};

struct AstatsState {
  // Held behind a pointer in the context, so that new in init and the delete in uninit run the
  // vectors' constructors and destructors.
  std::vector<ChannelStats> channels;
};

struct AstatsContext {
  const AVClass *av_class;
  // In seconds; it is multiplied by the sample rate to size the window.
  double length;

  AstatsState *state;
};
static_assert(offsetof(AstatsContext, av_class) == 0);

#define OFF(field) static_cast<int32_t>(offsetof(AstatsContext, field))
constexpr uint32_t kFlags = OPTF_AUDIO | OPTF_FILTERING;
const AVOption kAstatsOptions[] = {
    {"length", "set the window length", OFF(length), OPT_DOUBLE, {.dbl = 0.05}, 0.01, 10, kFlags, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kAstatsClass = {
    .name = "astats",
    .item_name_fn = default_item_name,
    .options = kAstatsOptions,
    .category = CAT_FILTER,
};

int astats_init(AVFilterInstance *instance) {
  auto *s = static_cast<AstatsContext *>(instance->priv);
  s->state = new (std::nothrow) AstatsState;
  return s->state ? 0 : AVERR_NOMEM;
}

int astats_query(AVFilterInstance *instance) {
  // The frame callback casts every plane to double, so planar doubles are the only format it can
  // accept.
  static const int32_t kDblp[] = {SAMPLEFMT_DBLP, -1};
  return set_common_formats_from_list(instance, kDblp);
}

int astats_config_input(AVFilterEdge *inlink) {
  auto *s = static_cast<AstatsContext *>(inlink->destination->priv);
  // 0.05 s at 48000 Hz gives 2400 squares. At least one is kept, because the window is indexed and
  // its size is a divisor.
  const size_t win = static_cast<size_t>(std::max(1L, std::lround(s->length * inlink->sample_rate)));
  try {
    // Replacing the records also drops any figures gathered under an earlier configuration.
    s->state->channels.assign(static_cast<size_t>(inlink->layout.count), ChannelStats{});
    for (ChannelStats &c : s->state->channels) c.window.assign(win, 0.0);
  } catch (...) {
    return AVERR_NOMEM;
  }
  return 0;
}

void update(ChannelStats &c, double x) {
  // The first sample has no neighbour, so n samples give n - 1 differences. This block must run
  // before last is overwritten.
  if (c.count) {
    const double d = std::fabs(x - c.last);
    c.min_diff = std::min(c.min_diff, d);
    c.max_diff = std::max(c.max_diff, d);
    c.diff_sum += d;
    c.diff_sq_sum += d * d;
    // Zero counts as positive: going from -0.1 to 0 is a crossing, going on from 0 to 0.1 is not.
    if ((c.last < 0) != (x < 0)) c.zero_crossings++;
  }
  c.last = x;
  if (x < c.min) {
    c.min = x;
    c.min_runs = 0;
    // Clearing the flag lets the test below count this very sample as the first run at the new
    // minimum.
    c.at_min = false;
  }
  if (x > c.max) {
    c.max = x;
    c.max_runs = 0;
    c.at_max = false;
  }
  // Only entering an extreme counts, not staying there: the samples 1, 1, 0, 1 give two runs at
  // the maximum and one at the minimum.
  if (x == c.min && !c.at_min) c.min_runs++;
  if (x == c.max && !c.at_max) c.max_runs++;
  c.at_min = x == c.min;
  c.at_max = x == c.max;
  c.sum += x;
  c.sq_sum += x * x;
  c.count++;
  double &slot = c.window[c.window_pos];
  // Adding the new square and removing the one it replaces avoids summing the whole window for
  // each sample. Slots start at zero, so nothing is removed while the window first fills.
  c.window_sum += x * x - slot;
  slot = x * x;
  if (++c.window_pos == c.window.size()) c.window_pos = 0;
  // Before this the window still holds its initial zeros, which would pull the minimum down as if
  // they were silence.
  if (c.count >= static_cast<int64_t>(c.window.size())) {
    // Rounding in the running sum can leave it slightly below zero, and the square root taken
    // later would then be NaN.
    const double ms = std::max(0.0, c.window_sum) / static_cast<double>(c.window.size());
    c.window_max = std::max(c.window_max, ms);
    c.window_min = std::min(c.window_min, ms);
  }
}

int astats_filter_frame(AVFilterEdge *inlink, AVFrame *in) {
  AVFilterInstance *instance = inlink->destination;
  AstatsState &st = *static_cast<AstatsContext *>(instance->priv)->state;
  for (size_t ch = 0; ch < st.channels.size(); ch++) {
    const auto *x = reinterpret_cast<const double *>(in->plane_table[ch]);
    for (int i = 0; i < in->sample_count; i++) update(st.channels[ch], x[i]);
  }
  return edge_filter_frame(instance->output_edges[0], in);
}

// An amplitude of 0.5 gives about -6.02 dB, and 0 gives minus infinity.
double db(double amplitude) { return 20 * std::log10(amplitude); }

// Figures of one channel, or of all together: samples counts every sample,
// diffs the differences between neighbours.
struct Figures {
  double min = HUGE_VAL, max = -HUGE_VAL, min_diff = HUGE_VAL, max_diff = 0, diff_sum = 0, diff_sq_sum = 0;
  double sum = 0, sq_sum = 0, window_max = -1, window_min = HUGE_VAL;
  int64_t samples = 0, diffs = 0, peaks = 0, zero_crossings = 0;

  // Totals add up and extremes combine, so one call yields a channel's figures and repeated calls
  // the overall ones. Peaks are left to the caller, because which runs count depends on the final
  // extremes.
  void add(const ChannelStats &c) {
    min = std::min(min, c.min);
    max = std::max(max, c.max);
    min_diff = std::min(min_diff, c.min_diff);
    max_diff = std::max(max_diff, c.max_diff);
    diff_sum += c.diff_sum;
    diff_sq_sum += c.diff_sq_sum;
    sum += c.sum;
    sq_sum += c.sq_sum;
    window_max = std::max(window_max, c.window_max);
    window_min = std::min(window_min, c.window_min);
    samples += c.count;
    // Differences are never taken across channels: two channels of 100 samples have 198, not 199.
    // The lower bound keeps an empty channel from subtracting one.
    diffs += std::max<int64_t>(0, c.count - 1);
    zero_crossings += c.zero_crossings;
  }
};

void print_figures(AVFilterInstance *instance, const Figures &f) {
  const double n = static_cast<double>(f.samples), d = static_cast<double>(f.diffs);
  // The larger magnitude of either sign: levels from -0.8 to 0.5 have a peak of 0.8.
  const double peak = std::max(std::fabs(f.min), std::fabs(f.max));
  const double rms = std::sqrt(f.sq_sum / n);
  // A stream shorter than one window has no window extremes, so the RMS of the whole stream stands
  // in for both.
  const double rms_peak = f.window_max >= 0 ? std::sqrt(f.window_max) : rms;
  const double rms_trough = f.window_max >= 0 ? std::sqrt(f.window_min) : rms;
  log_message(instance, LOG_INFO, "DC offset: %f\n", f.sum / n);
  log_message(instance, LOG_INFO, "Min level: %f\n", f.min);
  log_message(instance, LOG_INFO, "Max level: %f\n", f.max);
  // Without differences the minimum is still infinite, so 0 is printed; the maximum starts at 0
  // and needs no such test.
  log_message(instance, LOG_INFO, "Min difference: %f\n", f.diffs ? f.min_diff : 0.0);
  log_message(instance, LOG_INFO, "Max difference: %f\n", f.max_diff);
  log_message(instance, LOG_INFO, "Mean difference: %f\n", f.diffs ? f.diff_sum / d : 0.0);
  log_message(instance, LOG_INFO, "RMS difference: %f\n", f.diffs ? std::sqrt(f.diff_sq_sum / d) : 0.0);
  log_message(instance, LOG_INFO, "Peak level dB: %f\n", db(peak));
  log_message(instance, LOG_INFO, "RMS level dB: %f\n", db(rms));
  log_message(instance, LOG_INFO, "RMS peak dB: %f\n", db(rms_peak));
  log_message(instance, LOG_INFO, "RMS trough dB: %f\n", db(rms_trough));
  // Pure silence would divide 0 by 0, so it reports 1.
  log_message(instance, LOG_INFO, "Crest factor: %f\n", rms > 0 ? peak / rms : 1.0);
  log_message(instance, LOG_INFO, "Peak count: %" PRId64 "\n", f.peaks);
  log_message(instance, LOG_INFO, "Zero crossings: %" PRId64 "\n", f.zero_crossings);
  log_message(instance, LOG_INFO, "Zero crossings rate: %f\n", n > 0 ? static_cast<double>(f.zero_crossings) / n : 0.0);
}

void astats_uninit(AVFilterInstance *instance) {
  auto *s = static_cast<AstatsContext *>(instance->priv);
  // The context's pointer is cleared and the state is freed on every return path. Nothing is
  // logged if init failed, the input was never configured or no sample arrived; the first channel
  // can answer for the rest because each frame advances them all equally.
  std::unique_ptr<AstatsState> st(std::exchange(s->state, nullptr));
  if (!st || st->channels.empty() || !st->channels[0].count) return;
  Figures overall;
  for (size_t ch = 0; ch < st->channels.size(); ch++) {
    const ChannelStats &c = st->channels[ch];
    Figures one;
    one.add(c);
    // A constant channel is at both extremes at once, so its single run counts twice.
    one.peaks = c.min_runs + c.max_runs;
    log_message(instance, LOG_INFO, "Channel: %d\n", static_cast<int>(ch + 1));
    print_figures(instance, one);
    overall.add(c);
  }
  // Occasions at the overall extremes, from the channels that reach them.
  for (const ChannelStats &c : st->channels)
    overall.peaks += (c.min == overall.min ? c.min_runs : 0) + (c.max == overall.max ? c.max_runs : 0);
  log_message(instance, LOG_INFO, "Overall\n");
  print_figures(instance, overall);
  // The total covers all channels, so two channels of 48000 samples report 48000.
  log_message(instance, LOG_INFO, "Number of samples: %" PRId64 "\n",
              overall.samples / static_cast<int64_t>(st->channels.size()));
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, astats_filter_frame, nullptr, astats_config_input},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

}  // namespace

const AVFilter filter_def_astats = {
    .name = "astats",
    .description = "Show time domain statistics about audio frames.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kAstatsClass,
    .flags = FILTER_METADATA_ONLY,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = astats_init,
    .uninit = astats_uninit,
    .formats = {.query = astats_query},
    .private_size = sizeof(AstatsContext),
};
