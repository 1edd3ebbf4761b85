// "dynaudnorm": frame by frame, the largest gain that keeps the frame's peak
// under the target peak (and, with targetrms, its RMS under that target),
// at most maxgain; the gains are smoothed over gausssize frames, first by a
// minimum filter (so that no frame gets more than it allows) and then by a
// Gaussian, and applied with a linear ramp from one frame's gain to the
// next. Before the first frame the gain is the smaller of 1 and the first
// frame's; after the last frame it is the last frame's. Output lags by the
// smoothing window.
#include <algorithm>
#include <cmath>
#include <cstddef>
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

struct NormState {
  int frame_len = 0;
  int radius = 0;                             // h: gausssize / 2
  std::vector<double> weights;                // 2h + 1 Gaussian weights, summing to 1
  std::vector<std::vector<double>> gains;     // per gain channel (1 when coupled), per frame
  std::deque<FramePtr> waiting;               // frames not yet sent, the first is frame `sent`
  int64_t sent = 0;
  std::vector<double> previous;               // applied gain at the end of the last frame sent
  bool ended = false;
};

struct DynaudnormContext {
  const AVClass *av_class;
  int frame_len_ms;
  int filter_size;
  double peak;
  double max_gain;
  double target_rms;
  int coupling;

  NormState *state;
};
static_assert(offsetof(DynaudnormContext, av_class) == 0);

#define OFF(field) static_cast<int32_t>(offsetof(DynaudnormContext, field))
constexpr uint32_t kFlags = OPTF_AUDIO | OPTF_FILTERING;
const AVOption kDynaudnormOptions[] = {
    {"framelen", "set the frame length in msec", OFF(frame_len_ms), OPT_INT, {.i64 = 500}, 10, 8000, kFlags, nullptr},
    {"f", "set the frame length in msec", OFF(frame_len_ms), OPT_INT, {.i64 = 500}, 10, 8000, kFlags, nullptr},
    {"gausssize", "set the filter size", OFF(filter_size), OPT_INT, {.i64 = 31}, 3, 301, kFlags, nullptr},
    {"g", "set the filter size", OFF(filter_size), OPT_INT, {.i64 = 31}, 3, 301, kFlags, nullptr},
    {"peak", "set the peak value", OFF(peak), OPT_DOUBLE, {.dbl = 0.95}, 0, 1, kFlags, nullptr},
    {"p", "set the peak value", OFF(peak), OPT_DOUBLE, {.dbl = 0.95}, 0, 1, kFlags, nullptr},
    {"maxgain", "set the max amplification", OFF(max_gain), OPT_DOUBLE, {.dbl = 10}, 1, 100, kFlags, nullptr},
    {"m", "set the max amplification", OFF(max_gain), OPT_DOUBLE, {.dbl = 10}, 1, 100, kFlags, nullptr},
    {"targetrms", "set the target RMS", OFF(target_rms), OPT_DOUBLE, {.dbl = 0}, 0, 1, kFlags, nullptr},
    {"r", "set the target RMS", OFF(target_rms), OPT_DOUBLE, {.dbl = 0}, 0, 1, kFlags, nullptr},
    {"coupling", "set channel coupling", OFF(coupling), OPT_BOOLEAN, {.i64 = 1}, 0, 1, kFlags, nullptr},
    {"n", "set channel coupling", OFF(coupling), OPT_BOOLEAN, {.i64 = 1}, 0, 1, kFlags, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kDynaudnormClass = {
    .name = "dynaudnorm",
    .item_name_fn = default_item_name,
    .options = kDynaudnormOptions,
    .category = CAT_FILTER,
};

int dynaudnorm_init(AVFilterInstance *instance) {
  auto *s = static_cast<DynaudnormContext *>(instance->priv);
  if (!(s->filter_size & 1)) {
    log_message(instance, LOG_ERROR, "The filter size must be odd, %d is not.\n", s->filter_size);
    return AVERR_INVAL;
  }
  s->state = new (std::nothrow) NormState;
  return s->state ? 0 : AVERR_NOMEM;
}

void dynaudnorm_uninit(AVFilterInstance *instance) {
  auto *s = static_cast<DynaudnormContext *>(instance->priv);
  std::unique_ptr<NormState>(std::exchange(s->state, nullptr)).reset();
}

int dynaudnorm_query(AVFilterInstance *instance) {
  static const int32_t kDblp[] = {SAMPLEFMT_DBLP, -1};
  return set_common_formats_from_list(instance, kDblp);
}

int dynaudnorm_config_input(AVFilterEdge *inlink) {
  auto *s = static_cast<DynaudnormContext *>(inlink->destination->priv);
  NormState &st = *s->state;
  st.frame_len = std::max(2, static_cast<int>(static_cast<int64_t>(s->frame_len_ms) * inlink->sample_rate / 1000));
  st.radius = s->filter_size / 2;
  const double sigma = (st.radius - 1.0) / 3.0 + 1.0 / 3.0;
  try {
    st.weights.resize(static_cast<size_t>(2 * st.radius + 1));
    double sum = 0;
    for (int d = -st.radius; d <= st.radius; d++)
      sum += st.weights[static_cast<size_t>(d + st.radius)] = std::exp(-d * d / (2 * sigma * sigma));
    for (double &w : st.weights) w /= sum;
    const size_t gain_channels = s->coupling ? 1 : static_cast<size_t>(inlink->layout.count);
    st.gains.assign(gain_channels, {});
    st.previous.assign(gain_channels, 1.0);
  } catch (...) {
    return AVERR_NOMEM;
  }
  return 0;
}

// The largest gain frame f allows on gain channel g.
double frame_gain(const DynaudnormContext *s, const AVFrame *f, size_t g) {
  const int first = s->coupling ? 0 : static_cast<int>(g);
  const int last = s->coupling ? f->layout.count : first + 1;
  double peak = 0, sq = 0;
  for (int c = first; c < last; c++) {
    const auto *x = reinterpret_cast<const double *>(f->plane_table[c]);
    for (int i = 0; i < f->sample_count; i++) {
      peak = std::max(peak, std::fabs(x[i]));
      sq += x[i] * x[i];
    }
  }
  double gain = peak > 0 ? std::min(s->peak / peak, s->max_gain) : s->max_gain;
  if (s->target_rms > 0 && sq > 0)
    gain = std::min(gain, s->target_rms / std::sqrt(sq / (static_cast<double>(last - first) * f->sample_count)));
  return gain;
}

// The frame gain sequence extended past both ends.
double extended(const std::vector<double> &g, int64_t i) {
  if (i < 0) return std::min(1.0, g.front());
  if (i >= static_cast<int64_t>(g.size())) return g.back();
  return g[static_cast<size_t>(i)];
}

double smoothed(const NormState &st, const std::vector<double> &g, int64_t k) {
  const int h = st.radius;
  double out = 0;
  for (int d = -h; d <= h; d++) {
    double m = HUGE_VAL;
    for (int e = -h; e <= h; e++) m = std::min(m, extended(g, k + d + e));
    out += st.weights[static_cast<size_t>(d + h)] * m;
  }
  return out;
}

// Sends the oldest waiting frame with its gains applied.
int send_oldest(AVFilterInstance *instance, DynaudnormContext *s) {
  NormState &st = *s->state;
  FramePtr f = std::move(st.waiting.front());
  st.waiting.pop_front();
  int ret = frame_make_writable(f.get());
  if (ret < 0) return ret;
  const int n = f->sample_count;
  for (size_t g = 0; g < st.gains.size(); g++) {
    const double target = smoothed(st, st.gains[g], st.sent), start = st.previous[g];
    const int first = s->coupling ? 0 : static_cast<int>(g);
    const int last = s->coupling ? f->layout.count : first + 1;
    for (int c = first; c < last; c++) {
      auto *x = reinterpret_cast<double *>(f->plane_table[c]);
      for (int i = 0; i < n; i++) {
        const double pos = static_cast<double>(i + 1) / st.frame_len;
        x[i] *= start + (target - start) * std::min(1.0, pos);
      }
    }
    st.previous[g] = target;
  }
  st.sent++;
  return edge_filter_frame(instance->output_edges[0], f.release());
}

int dynaudnorm_activate(AVFilterInstance *instance) {
  auto *s = static_cast<DynaudnormContext *>(instance->priv);
  NormState &st = *s->state;
  AVFilterEdge *inlink = instance->input_edges[0], *outlink = instance->output_edges[0];
  if (const int status = outlink_get_status(outlink)) {
    inlink_set_status(inlink, status);
    return 0;
  }
  AVFrame *raw = nullptr;
  int ret = inlink_consume_samples(inlink, static_cast<unsigned>(st.frame_len), static_cast<unsigned>(st.frame_len), &raw);
  if (ret < 0) return ret;
  if (raw) {
    FramePtr f(raw);
    try {
      for (size_t g = 0; g < st.gains.size(); g++) st.gains[g].push_back(frame_gain(s, f.get(), g));
      st.waiting.push_back(std::move(f));
    } catch (...) {
      return AVERR_NOMEM;
    }
    instance_set_ready(instance, 100);
    // A frame's gain is known once the frames 2h after it are in.
    if (static_cast<int64_t>(st.gains[0].size()) > st.sent + 2 * st.radius) return send_oldest(instance, s);
    return 0;
  }
  int status = 0;
  int64_t pts = 0;
  if (!st.ended && inlink_acknowledge_status(inlink, &status, &pts)) st.ended = true;
  if (st.ended) {
    if (!st.waiting.empty()) {
      instance_set_ready(instance, 100);
      return send_oldest(instance, s);
    }
    outlink_set_status(outlink, AVERR_EOF, pts);
    return 0;
  }
  if (!outlink_frame_wanted(outlink)) return FILTER_NOT_READY;
  inlink_request_frame(inlink);
  return 0;
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, nullptr, dynaudnorm_config_input},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

}  // namespace

const AVFilter filter_def_dynaudnorm = {
    .name = "dynaudnorm",
    .description = "Dynamic Audio Normalizer.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kDynaudnormClass,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = dynaudnorm_init,
    .uninit = dynaudnorm_uninit,
    .formats = {.query = dynaudnorm_query},
    .private_size = sizeof(DynaudnormContext),
    .activate = dynaudnorm_activate,
};
