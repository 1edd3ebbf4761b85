// "alimiter": a look-ahead peak limiter. The gain each sample needs to stay
// under the limit is turned into a smooth envelope that never exceeds it at
// a peak: a forward minimum over the look-ahead window, a release that
// recovers slowly, then an average over the window (the attack). The
// output is aligned with the input (the look-ahead is compensated).
#include <algorithm>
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

constexpr int kTailChunk = 1024;

struct LimiterState {
  int lookahead = 1;                       // L, samples
  double release_coeff = 0;
  int channels = 0;
  std::deque<double> delayed;              // interleaved input of the last L samples
  std::deque<std::pair<int64_t, double>> minima;  // (index, needed gain), increasing gains
  std::vector<double> needed;              // needed gain of the last L + 1 samples, ring
  std::vector<double> smoothed;            // released envelope of the last L samples, ring
  double released = 1;                     // envelope after the release
  double box_sum = 0;                      // sum of smoothed over the window
  int64_t in_count = 0;                    // samples received
  int64_t out_count = 0;                   // samples sent
  std::vector<double> pending;             // interleaved output waiting for a frame
  int64_t origin_pts = AV_TS_UNSET;
};

struct AlimiterContext {
  const AVClass *av_class;
  double level_in;
  double level_out;
  double limit;
  double attack;   // ms
  double release;  // ms
  int auto_level;

  LimiterState *state;
};
static_assert(offsetof(AlimiterContext, av_class) == 0);

#define OFF(field) static_cast<int32_t>(offsetof(AlimiterContext, field))
constexpr uint32_t kFlags = OPTF_AUDIO | OPTF_FILTERING;
constexpr uint32_t kRuntime = kFlags | OPTF_RUNTIME;
const AVOption kAlimiterOptions[] = {
    {"level_in", "set input level", OFF(level_in), OPT_DOUBLE, {.dbl = 1}, 0.015625, 64, kRuntime, nullptr},
    {"level_out", "set output level", OFF(level_out), OPT_DOUBLE, {.dbl = 1}, 0.015625, 64, kRuntime, nullptr},
    {"limit", "set limit", OFF(limit), OPT_DOUBLE, {.dbl = 1}, 0.0625, 1, kRuntime, nullptr},
    {"attack", "set attack", OFF(attack), OPT_DOUBLE, {.dbl = 5}, 0.1, 80, kFlags, nullptr},
    {"release", "set release", OFF(release), OPT_DOUBLE, {.dbl = 50}, 1, 8000, kFlags, nullptr},
    {"level", "auto level", OFF(auto_level), OPT_BOOLEAN, {.i64 = 1}, 0, 1, kRuntime, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kAlimiterClass = {
    .name = "alimiter",
    .item_name_fn = default_item_name,
    .options = kAlimiterOptions,
    .category = CAT_FILTER,
};

int alimiter_init(AVFilterInstance *instance) {
  auto *s = static_cast<AlimiterContext *>(instance->priv);
  s->state = new (std::nothrow) LimiterState;
  return s->state ? 0 : AVERR_NOMEM;
}

void alimiter_uninit(AVFilterInstance *instance) {
  auto *s = static_cast<AlimiterContext *>(instance->priv);
  std::unique_ptr<LimiterState>(std::exchange(s->state, nullptr)).reset();
}

int alimiter_query(AVFilterInstance *instance) {
  static const int32_t kDbl[] = {SAMPLEFMT_DBL, -1};
  int ret = set_common_formats_from_list(instance, kDbl);
  if (ret >= 0) ret = set_common_sample_rates(instance, all_sample_rates());
  if (ret >= 0) ret = set_common_layouts(instance, all_layouts());
  return ret;
}

int alimiter_config_input(AVFilterEdge *inlink) {
  auto *s = static_cast<AlimiterContext *>(inlink->destination->priv);
  LimiterState &st = *s->state;
  st.lookahead = std::max(1, static_cast<int>(std::lround(s->attack * inlink->sample_rate / 1000.0)));
  st.release_coeff = 1.0 - std::exp(-1.0 / (s->release * inlink->sample_rate / 1000.0));
  st.channels = inlink->layout.count;
  try {
    st.needed.assign(static_cast<size_t>(st.lookahead) + 1, 1.0);
    st.smoothed.assign(static_cast<size_t>(st.lookahead), 1.0);
  } catch (...) {
    return AVERR_NOMEM;
  }
  st.box_sum = st.lookahead;
  return 0;
}

int alimiter_config_output(AVFilterEdge *outlink) {
  outlink->time_base = AVFraction{1, outlink->sample_rate};
  return 0;
}

// Takes one sample frame (null: silence after the end) and, once the
// look-ahead is full, yields the limited frame L samples older.
void step(const AlimiterContext *s, LimiterState &st, const double *x) {
  const int ch = st.channels;
  const int L = st.lookahead;
  double peak = 0;
  for (int c = 0; c < ch; c++) {
    const double v = x ? x[c] * s->level_in : 0.0;
    st.delayed.push_back(v);
    peak = std::max(peak, std::fabs(v));
  }
  const int64_t k = st.in_count++;
  const double need = peak > s->limit ? s->limit / peak : 1.0;
  // Sliding minimum of the needed gain over [k - L, k].
  while (!st.minima.empty() && st.minima.back().second >= need) st.minima.pop_back();
  st.minima.emplace_back(k, need);
  while (st.minima.front().first < k - L) st.minima.pop_front();
  const double ahead = st.minima.front().second;  // for the sample at k - L and the L after it
  // Release: falls at once, recovers with the release time.
  st.released = ahead < st.released ? ahead : st.released + (ahead - st.released) * st.release_coeff;
  // Attack: the average over the window stays below every peak's need.
  double &slot = st.smoothed[static_cast<size_t>(k % L)];
  st.box_sum += st.released - slot;
  slot = st.released;
  if (k < L) return;
  const double gain = std::min(1.0, st.box_sum / L);
  const double out_scale = s->level_out * (s->auto_level ? 1.0 / s->limit : 1.0);
  for (int c = 0; c < ch; c++) {
    st.pending.push_back(st.delayed.front() * gain * out_scale);
    st.delayed.pop_front();
  }
}

int send_pending(AVFilterInstance *instance, LimiterState &st, bool all) {
  AVFilterEdge *outlink = instance->output_edges[0];
  const size_t ch = static_cast<size_t>(st.channels);
  size_t done = 0;
  while (st.pending.size() - done >= (all ? ch : kTailChunk * ch)) {
    const int n = static_cast<int>(std::min<size_t>(kTailChunk, (st.pending.size() - done) / ch));
    FramePtr f(edge_get_audio_buffer(outlink, n));
    if (!f) return AVERR_NOMEM;
    std::memcpy(f->plane_table[0], st.pending.data() + done, static_cast<size_t>(n) * ch * sizeof(double));
    f->pts = st.origin_pts == AV_TS_UNSET ? AV_TS_UNSET : st.origin_pts + st.out_count;
    st.out_count += n;
    done += static_cast<size_t>(n) * ch;
    const int ret = edge_filter_frame(outlink, f.release());
    if (ret < 0) return ret;
  }
  st.pending.erase(st.pending.begin(), st.pending.begin() + static_cast<ptrdiff_t>(done));
  return 0;
}

int alimiter_filter_frame(AVFilterEdge *inlink, AVFrame *in) {
  AVFilterInstance *instance = inlink->destination;
  auto *s = static_cast<AlimiterContext *>(instance->priv);
  LimiterState &st = *s->state;
  FramePtr owned(in);
  if (st.origin_pts == AV_TS_UNSET && in->pts != AV_TS_UNSET)
    st.origin_pts = scale_to_base(in->pts, inlink->time_base, AVFraction{1, inlink->sample_rate});
  const auto *x = reinterpret_cast<const double *>(in->plane_table[0]);
  try {
    for (int i = 0; i < in->sample_count; i++) step(s, st, x + static_cast<ptrdiff_t>(i) * st.channels);
  } catch (...) {
    return AVERR_NOMEM;
  }
  return send_pending(instance, st, false);
}

// At the end the look-ahead still holds L samples: push silence through.
int alimiter_request_frame(AVFilterEdge *outlink) {
  AVFilterInstance *instance = outlink->source;
  auto *s = static_cast<AlimiterContext *>(instance->priv);
  LimiterState &st = *s->state;
  const int ret = edge_request_frame(instance->input_edges[0]);
  if (ret != AVERR_EOF) return ret;
  if (!st.delayed.empty()) {
    // L silent samples push the last L real ones out; the silence stays behind.
    try {
      for (int i = 0; i < st.lookahead; i++) step(s, st, nullptr);
    } catch (...) {
      return AVERR_NOMEM;
    }
    st.delayed.clear();
  }
  if (st.pending.empty()) return AVERR_EOF;
  const int err = send_pending(instance, st, true);
  return err < 0 ? err : 0;
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, alimiter_filter_frame, nullptr, alimiter_config_input},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, alimiter_request_frame, alimiter_config_output},
};

}  // namespace

const AVFilter filter_def_alimiter = {
    .name = "alimiter",
    .description = "Audio lookahead limiter.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kAlimiterClass,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = alimiter_init,
    .uninit = alimiter_uninit,
    .formats = {.query = alimiter_query},
    .private_size = sizeof(AlimiterContext),
    .process_command = instance_process_option_command,
};
