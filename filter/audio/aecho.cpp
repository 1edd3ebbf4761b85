// "aecho": the input plus delayed, decayed copies of it (echoes of the
// input, not of the output), scaled by an input and an output gain; the
// stream is lengthened until the last echo has sounded.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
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

constexpr int kTailChunk = 1024;
// Keeps the history bounded: at 48000 Hz the longest delay is 4320000 doubles per channel.
constexpr double kMaxDelayMs = 90000.0;

struct AechoState {
  // delays_ms, decays and delay_samples are parallel: index j in each describes the same echo.
  std::vector<double> delays_ms;
  std::vector<double> decays;
  std::vector<int> delay_samples;
  int max_delay = 0;
  // Per channel, the last max_delay input samples.
  std::vector<std::vector<double>> history;
  // Next slot to write in the history, shared by all channels and kept below max_delay. Until it
  // is overwritten, that slot holds the oldest sample.
  int pos = 0;
  int64_t tail_left = 0;
  int64_t next_pts = AV_TS_UNSET;
};

struct AechoContext {
  const AVClass *av_class;
  float in_gain;
  float out_gain;
  char *delays;
  char *decays;

  // Set by aecho_init once both lists have been accepted, and deleted by aecho_uninit.
  AechoState *state;
};
static_assert(offsetof(AechoContext, av_class) == 0);

#define OFF(field) static_cast<int32_t>(offsetof(AechoContext, field))
constexpr uint32_t kFlags = OPTF_AUDIO | OPTF_FILTERING;
const AVOption kAechoOptions[] = {
    {"in_gain", "set signal input gain", OFF(in_gain), OPT_FLOAT, {.dbl = 0.6}, 0, 1, kFlags, nullptr},
    {"out_gain", "set signal output gain", OFF(out_gain), OPT_FLOAT, {.dbl = 0.3}, 0, 1, kFlags, nullptr},
    {"delays", "set list of signal delays", OFF(delays), OPT_STRING, {.str = "1000"}, 0, 0, kFlags, nullptr},
    {"decays", "set list of signal decays", OFF(decays), OPT_STRING, {.str = "0.5"}, 0, 0, kFlags, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kAechoClass = {
    .name = "aecho",
    .item_name_fn = default_item_name,
    .options = kAechoOptions,
    .category = CAT_FILTER,
};

int parse_list(AVFilterInstance *instance, const char *name, const char *text, std::vector<double> *out) {
  for (const std::string &piece : audio_split_list(text)) {
    char *end = nullptr;
    const double v = std::strtod(piece.c_str(), &end);
    // The whole piece must be a number: "500x" stops at the x. An empty piece needs its own test
    // because strtod would read it as 0 with nothing left over, and isfinite refuses "inf" and
    // "nan", which strtod accepts.
    if (piece.empty() || *end || !std::isfinite(v)) {
      log_message(instance, LOG_ERROR, "Invalid %s entry '%s'\n", name, piece.c_str());
      return AVERR_INVAL;
    }
    out->push_back(v);
  }
  return 0;
}

void aecho_uninit(AVFilterInstance *instance) {
  auto *s = static_cast<AechoContext *>(instance->priv);
  std::unique_ptr<AechoState>(std::exchange(s->state, nullptr)).reset();
}

int check_lists(AVFilterInstance *instance, const AechoState &st) {
  // echo walks the decays and uses the same index for delay_samples, so a missing delay would be
  // read past the end.
  if (st.delays_ms.size() != st.decays.size()) {
    log_message(instance, LOG_ERROR, "Number of delays %d differs from number of decays %d.\n",
                static_cast<int>(st.delays_ms.size()), static_cast<int>(st.decays.size()));
    return AVERR_INVAL;
  }
  for (size_t i = 0; i < st.delays_ms.size(); i++) {
    // Written as a negated range so that a value that compares false with everything is refused
    // too.
    if (!(st.delays_ms[i] > 0 && st.delays_ms[i] <= kMaxDelayMs)) {
      log_message(instance, LOG_ERROR, "delays[%d]: %f is out of allowed range: (0, 90000.0]\n",
                  static_cast<int>(i), st.delays_ms[i]);
      return AVERR_INVAL;
    }
    if (!(st.decays[i] > 0 && st.decays[i] <= 1)) {
      log_message(instance, LOG_ERROR, "decays[%d]: %f is out of allowed range: (0, 1]\n", static_cast<int>(i),
                  st.decays[i]);
      return AVERR_INVAL;
    }
  }
  return 0;
}

int aecho_init(AVFilterInstance *instance) {
  auto *s = static_cast<AechoContext *>(instance->priv);
  try {
    auto state = std::make_unique<AechoState>();
    int ret = parse_list(instance, "delays", s->delays, &state->delays_ms);
    if (ret >= 0) ret = parse_list(instance, "decays", s->decays, &state->decays);
    if (ret >= 0) ret = check_lists(instance, *state);
    // The state is still held by the unique_ptr here, so a refused list frees it and the context
    // never points to it.
    if (ret < 0) return ret;
    s->state = state.release();
  } catch (...) {
    return AVERR_NOMEM;
  }
  return 0;
}

int aecho_query(AVFilterInstance *instance) {
  // Only floating-point planes are taken, as echo writes its sums back without clipping; a sum may
  // exceed 1.0.
  static const int32_t kPlanarFloat[] = {SAMPLEFMT_FLTP, SAMPLEFMT_DBLP, -1};
  return set_common_formats_from_list(instance, kPlanarFloat);
}

int aecho_config_output(AVFilterEdge *outlink) {
  AechoState &st = *static_cast<AechoContext *>(outlink->source->priv)->state;
  try {
    // Emptied first, or a second configuration would append to the old delays and break the match
    // with decays.
    st.delay_samples.clear();
    for (double ms : st.delays_ms)
      st.delay_samples.push_back(static_cast<int>(std::lrint(ms * outlink->sample_rate / 1000.0)));
    // A delay under half a sample rounds to 0, for example 0.01 ms at 44100 Hz. The floor of 1
    // keeps the history non-empty and the modulo in echo valid.
    st.max_delay = std::max(1, *std::max_element(st.delay_samples.begin(), st.delay_samples.end()));
    // Zeros stand for the time before the stream, so no echo is heard until real input is old
    // enough.
    st.history.assign(static_cast<size_t>(outlink->layout.count),
                      std::vector<double>(static_cast<size_t>(st.max_delay), 0.0));
  } catch (...) {
    return AVERR_NOMEM;
  }
  st.pos = 0;
  // The longest echo of the last input sample sounds max_delay samples after it, so that is how
  // far the stream must run on.
  st.tail_left = st.max_delay;
  return 0;
}

// Echoes n samples of in (null: silence) into out.
template <typename T>
void echo(const AechoContext *s, AechoState &st, AVFrame *out, const AVFrame *in, int n) {
  const double in_gain = s->in_gain, out_gain = s->out_gain;
  // Each channel starts from the same slot; st.pos moves once, after the channel loop, or the
  // second channel would be out of step.
  const int start = st.pos;
  for (int c = 0; c < out->layout.count; c++) {
    std::vector<double> &h = st.history[static_cast<size_t>(c)];
    const T *src = in ? reinterpret_cast<const T *>(in->plane_table[c]) : nullptr;
    T *dst = reinterpret_cast<T *>(out->plane_table[c]);
    int pos = start;
    for (int i = 0; i < n; i++) {
      const double x = src ? static_cast<double>(src[i]) : 0.0;
      // in_gain scales only the direct sound. The history keeps x without it, so an echo's level
      // is its decay times out_gain. With the default gains and decay, an input of 1.0 comes out
      // as 0.18 directly and as 0.15 in the echo.
      double v = x * in_gain;
      for (size_t j = 0; j < st.decays.size(); j++) {
        // With max_delay 100, pos 10 and a delay of 30, at becomes -20 and wraps to 80, the slot
        // written 30 samples ago. A delay equal to max_delay wraps back to pos itself.
        int at = pos - st.delay_samples[j];
        if (at < 0) at += st.max_delay;
        v += h[static_cast<size_t>(at)] * st.decays[j];
      }
      // Stored after the echoes are read, because the longest delay reads this very slot. Storing
      // x rather than v keeps echoes from feeding further echoes.
      h[static_cast<size_t>(pos)] = x;
      if (++pos == st.max_delay) pos = 0;
      dst[i] = static_cast<T>(v * out_gain);
    }
  }
  // n may be larger than the ring: from slot 90 of 100, 250 samples end at slot 40.
  st.pos = (start + n) % st.max_delay;
}

void run_echo(const AechoContext *s, AVFrame *out, const AVFrame *in, int n) {
  // aecho_query admits just two formats, so anything that is not FLTP is DBLP.
  if (out->format == SAMPLEFMT_FLTP)
    echo<float>(s, *s->state, out, in, n);
  else
    echo<double>(s, *s->state, out, in, n);
}

int aecho_filter_frame(AVFilterEdge *inlink, AVFrame *in) {
  AVFilterInstance *instance = inlink->destination;
  auto *s = static_cast<AechoContext *>(instance->priv);
  // Holds the input so that it is released on the error return as well.
  FramePtr owned(in);
  int err = 0;
  AVFrame *out = audio_output_frame(instance->output_edges[0], in, in->sample_count, &err);
  if (!out) return err;
  run_echo(s, out, in, in->sample_count);
  s->state->next_pts = in->pts == AV_TS_UNSET ? AV_TS_UNSET
                                              : in->pts + audio_samples_to_pts(in->sample_count, inlink->sample_rate,
                                                                               inlink->time_base);
  return edge_filter_frame(instance->output_edges[0], out);
}

int aecho_request_frame(AVFilterEdge *outlink) {
  AVFilterInstance *instance = outlink->source;
  auto *s = static_cast<AechoContext *>(instance->priv);
  AechoState &st = *s->state;
  const int ret = edge_request_frame(instance->input_edges[0]);
  // Errors and ordinary results from upstream go straight back. For a max_delay of 44100, the tail
  // is 43 frames of 1024 samples and one of 68, and then the end of stream is passed on.
  if (ret != AVERR_EOF || !st.tail_left) return ret;
  const int n = static_cast<int>(std::min<int64_t>(kTailChunk, st.tail_left));
  AVFrame *out = edge_get_audio_buffer(outlink, n);
  if (!out) return AVERR_NOMEM;
  // The null input keeps the ring turning on silence, so the remaining echoes come out with no
  // direct sound.
  run_echo(s, out, nullptr, n);
  st.tail_left -= n;
  out->pts = st.next_pts;
  // An unset timestamp must stay unset rather than have a duration added to it.
  if (st.next_pts != AV_TS_UNSET) st.next_pts += audio_samples_to_pts(n, outlink->sample_rate, outlink->time_base);
  return edge_filter_frame(outlink, out);
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, aecho_filter_frame, nullptr, nullptr},
};
// Configuration hangs on the output port, where the delays can be turned into samples at the
// output rate.
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, aecho_request_frame, aecho_config_output},
};

}  // namespace

const AVFilter filter_def_aecho = {
    .name = "aecho",
    .description = "Add echoing to the audio.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kAechoClass,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = aecho_init,
    .uninit = aecho_uninit,
    .formats = {.query = aecho_query},
    .private_size = sizeof(AechoContext),
};
