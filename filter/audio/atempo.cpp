// "atempo": plays faster or slower without changing the pitch. Windowed
// segments of the input are overlap-added at a fixed output hop while the
// read position advances by the hop times the tempo; each segment's start is
// moved, within a search range, to where it best continues the previous one
// (waveform-similarity overlap-add).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "filter/audio/audio_common.h"
#include "filter/audio/audio_filters.h"
#include "filter/graph/formats.h"
#include "util/log.h"
#include "util/option.h"

namespace {

struct TempoState {
  int window = 0;  // N, even
  int hop = 0;     // output hop, N / 2
  int search = 0;  // largest shift of a segment either way
  std::vector<float> weights;
  std::vector<std::vector<float>> input;   // per channel, from input_start
  std::vector<std::vector<float>> output;  // per channel, window samples from the current segment's start
  std::vector<float> probe;                // channel sum used for the similarity search
  std::vector<std::vector<float>> ready;   // per channel, finished output not yet sent
  int64_t input_start = 0;  // absolute index of input[c][0]
  int64_t input_end = 0;    // samples received
  int64_t segment = 0;      // next segment number
  double read_pos = 0;      // ideal start of the next segment in the input
  int64_t prev_start = -1;  // where the previous segment was read
  int64_t emitted = 0;
  double expected = 0;  // output length the input so far calls for
  bool ended = false;
  int64_t origin_pts = AV_TS_UNSET;
};

struct AtempoContext {
  const AVClass *av_class;
  double tempo;

  TempoState *state;
};
static_assert(offsetof(AtempoContext, av_class) == 0);

#define OFF(field) static_cast<int32_t>(offsetof(AtempoContext, field))
constexpr uint32_t kFlags = OPTF_AUDIO | OPTF_FILTERING;
const AVOption kAtempoOptions[] = {
    {"tempo", "set tempo scale factor", OFF(tempo), OPT_DOUBLE, {.dbl = 1.0}, 0.5, 100.0, kFlags | OPTF_RUNTIME,
     nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kAtempoClass = {
    .name = "atempo",
    .item_name_fn = default_item_name,
    .options = kAtempoOptions,
    .category = CAT_FILTER,
};

int atempo_init(AVFilterInstance *instance) {
  auto *s = static_cast<AtempoContext *>(instance->priv);
  s->state = new (std::nothrow) TempoState;
  return s->state ? 0 : AVERR_NOMEM;
}

void atempo_uninit(AVFilterInstance *instance) {
  auto *s = static_cast<AtempoContext *>(instance->priv);
  std::unique_ptr<TempoState>(std::exchange(s->state, nullptr)).reset();
}

int atempo_query(AVFilterInstance *instance) {
  static const int32_t kFltp[] = {SAMPLEFMT_FLTP, -1};
  int ret = set_common_formats_from_list(instance, kFltp);
  if (ret >= 0) ret = set_common_sample_rates(instance, all_sample_rates());
  if (ret >= 0) ret = set_common_layouts(instance, all_layouts());
  return ret;
}

int atempo_config_input(AVFilterEdge *inlink) {
  TempoState &st = *static_cast<AtempoContext *>(inlink->destination->priv)->state;
  // About 40 ms windows: long enough for low voices, short enough not to smear.
  st.window = std::max(64, static_cast<int>(inlink->sample_rate * 0.04) & ~1);
  st.hop = st.window / 2;
  st.search = st.window / 8;
  const size_t channels = static_cast<size_t>(inlink->layout.count);
  try {
    st.weights.resize(static_cast<size_t>(st.window));
    // A periodic Hann window: copies a hop apart sum to exactly one.
    for (int i = 0; i < st.window; i++) st.weights[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / st.window));
    st.input.assign(channels, {});
    st.output.assign(channels, std::vector<float>(static_cast<size_t>(st.window), 0.0f));
  } catch (...) {
    return AVERR_NOMEM;
  }
  return 0;
}

int atempo_config_output(AVFilterEdge *outlink) {
  outlink->time_base = AVFraction{1, outlink->sample_rate};
  return 0;
}

float sample_at(const TempoState &st, size_t c, int64_t k) {
  const int64_t i = k - st.input_start;
  if (i < 0 || i >= static_cast<int64_t>(st.input[c].size())) return 0.0f;
  return st.input[c][static_cast<size_t>(i)];
}

// The start near ideal whose first half-window best matches the natural
// continuation of the previous segment (normalised cross-correlation over the
// channel sum, every other sample).
int64_t best_start(TempoState &st, int64_t ideal) {
  if (st.prev_start < 0) return ideal;
  const int64_t natural = st.prev_start + st.hop;
  const int len = st.hop;
  const int64_t from = std::max<int64_t>(st.input_start, ideal - st.search);
  const int64_t to = ideal + st.search;
  const size_t span = static_cast<size_t>(to - from + len);
  st.probe.assign(span, 0.0f);
  for (size_t c = 0; c < st.input.size(); c++)
    for (size_t i = 0; i < span; i++) st.probe[i] += sample_at(st, c, from + static_cast<int64_t>(i));
  std::vector<float> target(static_cast<size_t>(len), 0.0f);
  for (size_t c = 0; c < st.input.size(); c++)
    for (int i = 0; i < len; i++) target[static_cast<size_t>(i)] += sample_at(st, c, natural + i);
  double best = -2;
  int64_t best_at = ideal;
  for (int64_t at = from; at <= to; at++) {
    double dot = 0, energy = 1e-9;
    const float *x = st.probe.data() + (at - from);
    for (int i = 0; i < len; i += 2) {
      dot += static_cast<double>(target[static_cast<size_t>(i)]) * x[i];
      energy += static_cast<double>(x[i]) * x[i];
    }
    const double score = dot / std::sqrt(energy);
    if (score > best) {
      best = score;
      best_at = at;
    }
  }
  return best_at;
}

// Adds one segment and returns the hop of output samples it completes in out
// (channel-major, hop samples per channel).
void run_segment(AtempoContext *s, std::vector<float> &done) {
  TempoState &st = *s->state;
  const int64_t ideal = std::llround(st.read_pos);
  const int64_t start = best_start(st, ideal);
  const bool first = st.segment == 0;
  for (size_t c = 0; c < st.input.size(); c++) {
    std::vector<float> &acc = st.output[c];
    for (int i = 0; i < st.window; i++) {
      // The first segment has nothing before it to overlap: no fade-in.
      const float w = first && i < st.hop ? 1.0f : st.weights[static_cast<size_t>(i)];
      acc[static_cast<size_t>(i)] += w * sample_at(st, c, start + i);
    }
    std::copy(acc.begin(), acc.begin() + st.hop, done.begin() + static_cast<ptrdiff_t>(c * st.hop));
    std::copy(acc.begin() + st.hop, acc.end(), acc.begin());
    std::fill(acc.begin() + st.hop, acc.end(), 0.0f);
  }
  st.prev_start = start;
  st.segment++;
  st.read_pos += st.hop * s->tempo;
}

// Input before this index is no longer needed.
void drop_old_input(TempoState &st) {
  const int64_t keep_from = std::min<int64_t>(std::llround(st.read_pos) - st.search, st.prev_start + st.hop);
  const int64_t drop = keep_from - st.input_start;
  if (drop < 4 * st.window) return;
  for (std::vector<float> &in : st.input) in.erase(in.begin(), in.begin() + drop);
  st.input_start += drop;
}

// Sends finished output, never more than the input so far calls for: a hop
// may finish early, its rest waits in ready.
int send_ready(AVFilterInstance *instance, TempoState &st, int64_t allowed) {
  AVFilterEdge *outlink = instance->output_edges[0];
  while (!st.ready.empty() && !st.ready[0].empty() && st.emitted < allowed) {
    const int n = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(st.ready[0].size()), allowed - st.emitted));
    FramePtr out(edge_get_audio_buffer(outlink, n));
    if (!out) return AVERR_NOMEM;
    for (size_t c = 0; c < st.ready.size(); c++) {
      std::memcpy(out->plane_table[c], st.ready[c].data(), static_cast<size_t>(n) * sizeof(float));
      st.ready[c].erase(st.ready[c].begin(), st.ready[c].begin() + n);
    }
    out->pts = st.origin_pts == AV_TS_UNSET ? AV_TS_UNSET : st.origin_pts + st.emitted;
    st.emitted += n;
    const int ret = edge_filter_frame(outlink, out.release());
    if (ret < 0) return ret;
  }
  return 0;
}

// Runs every segment the received input allows (all of them at the end).
int produce(AVFilterInstance *instance, AtempoContext *s) {
  TempoState &st = *s->state;
  const int64_t allowed = std::llround(st.expected);
  std::vector<float> done;
  try {
    done.resize(st.input.size() * static_cast<size_t>(st.hop));
    st.ready.resize(st.input.size());
    for (;;) {
      const int64_t need = std::llround(st.read_pos) + st.search + st.window;
      if (!st.ended && need > st.input_end) break;
      if (st.ended && st.emitted + static_cast<int64_t>(st.ready[0].size()) >= allowed) break;
      run_segment(s, done);
      drop_old_input(st);
      for (size_t c = 0; c < st.ready.size(); c++) {
        const float *p = done.data() + c * static_cast<size_t>(st.hop);
        st.ready[c].insert(st.ready[c].end(), p, p + st.hop);
      }
      const int ret = send_ready(instance, st, allowed);
      if (ret < 0) return ret;
    }
  } catch (...) {
    return AVERR_NOMEM;
  }
  return send_ready(instance, st, allowed);
}

int atempo_filter_frame(AVFilterEdge *inlink, AVFrame *in) {
  AVFilterInstance *instance = inlink->destination;
  auto *s = static_cast<AtempoContext *>(instance->priv);
  TempoState &st = *s->state;
  FramePtr owned(in);
  if (st.origin_pts == AV_TS_UNSET && in->pts != AV_TS_UNSET)
    st.origin_pts = scale_to_base(in->pts, inlink->time_base, instance->output_edges[0]->time_base);
  try {
    for (size_t c = 0; c < st.input.size(); c++) {
      const auto *p = reinterpret_cast<const float *>(in->plane_table[c]);
      st.input[c].insert(st.input[c].end(), p, p + in->sample_count);
    }
  } catch (...) {
    return AVERR_NOMEM;
  }
  st.input_end += in->sample_count;
  st.expected += in->sample_count / s->tempo;
  return produce(instance, s);
}

int atempo_request_frame(AVFilterEdge *outlink) {
  AVFilterInstance *instance = outlink->source;
  auto *s = static_cast<AtempoContext *>(instance->priv);
  TempoState &st = *s->state;
  const int ret = edge_request_frame(instance->input_edges[0]);
  if (ret != AVERR_EOF || st.ended) return ret;
  st.ended = true;
  const int64_t before = st.emitted;
  const int err = produce(instance, s);
  if (err < 0) return err;
  return st.emitted > before ? 0 : AVERR_EOF;
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, atempo_filter_frame, nullptr, atempo_config_input},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, atempo_request_frame, atempo_config_output},
};

}  // namespace

const AVFilter filter_def_atempo = {
    .name = "atempo",
    .description = "Adjust audio tempo.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kAtempoClass,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = atempo_init,
    .uninit = atempo_uninit,
    .formats = {.query = atempo_query},
    .private_size = sizeof(AtempoContext),
    .process_command = instance_process_option_command,
};
