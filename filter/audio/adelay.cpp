// "adelay": each channel delayed by its own amount, the stream lengthened by
// the largest delay so that no delayed sample is lost.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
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

// Tail frames hold at most this many samples.
constexpr int kTailChunk = 1024;

// A channel's delay line: the last delay samples of its input.
struct DelayLine {
  // Zero means the channel is passed straight through; its ring then stays empty and pos is not
  // used.
  int64_t delay = 0;
  std::vector<uint8_t> ring;  // delay samples
  size_t pos = 0;             // in samples

  // out gets the samples delay samples older than in; both hold n samples.
  void process(uint8_t *out, const uint8_t *in, int n, int bps) {
    // This branch must come first: with no delay the ring has no length, and the modulo below
    // would divide by zero.
    if (!delay) {
      std::memcpy(out, in, static_cast<size_t>(n) * bps);
      return;
    }
    const size_t len = static_cast<size_t>(delay);
    // Each pass handles the stretch up to the end of the ring or the end of the input, whichever
    // comes first. With a delay of 5, pos at 3 and n of 4, the first run is 2 samples and wraps
    // pos to 0, and the second run is 2 more and leaves pos at 2. A block longer than the delay
    // simply goes round several times.
    for (size_t i = 0; i < static_cast<size_t>(n);) {
      const size_t run = std::min(static_cast<size_t>(n) - i, len - pos);
      // The old samples must leave the ring before the new ones take their slots. As out is
      // written before in is read, the two buffers must not overlap.
      std::memcpy(out + i * bps, ring.data() + pos * bps, run * bps);
      std::memcpy(ring.data() + pos * bps, in + i * bps, run * bps);
      pos = (pos + run) % len;
      i += run;
    }
  }
};

struct AdelayState {
  std::vector<std::string> entries;  // one per channel given
  std::vector<DelayLine> lines;
  std::vector<uint8_t> silence;    // one tail chunk of silent input
  // Samples still owed once the input has ended; set to the longest delay at configuration and
  // counted down by adelay_request_frame.
  int64_t tail_left = 0;
  // Where the next tail frame starts: the end of the latest input frame, then the end of each tail
  // frame sent.
  int64_t next_pts = AV_TS_UNSET;
};

struct AdelayContext {
  const AVClass *av_class;
  char *delays;
  int all;

  // Owned through a raw pointer: adelay_init hands it over and adelay_uninit deletes it.
  AdelayState *state;
};
static_assert(offsetof(AdelayContext, av_class) == 0);

#define OFF(field) static_cast<int32_t>(offsetof(AdelayContext, field))
constexpr uint32_t kFlags = OPTF_AUDIO | OPTF_FILTERING;
const AVOption kAdelayOptions[] = {
    {"delays", "set list of delays for each channel", OFF(delays), OPT_STRING, {.str = nullptr}, 0, 0, kFlags,
     nullptr},
    {"all", "use last available delay for remained channels", OFF(all), OPT_BOOLEAN, {.i64 = 0}, 0, 1, kFlags,
     nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kAdelayClass = {
    .name = "adelay",
    .item_name_fn = default_item_name,
    .options = kAdelayOptions,
    .category = CAT_FILTER,
};

// "N" milliseconds, "Ns" seconds or "NS" samples.
int parse_delay(AVFilterInstance *instance, const std::string &text, int rate, int64_t *samples) {
  // At 48000 Hz "500" gives 24000 samples, "1.5s" gives 72000 and "500S" gives 500. On failure
  // *samples is left untouched.
  const char *p = text.c_str();
  char *end = nullptr;
  const double v = std::strtod(p, &end);
  // Starting from NAN lets one test below catch every bad form: empty text, a negative number or
  // an unknown suffix leaves count as NAN, and NAN fails count >= 0.
  double count = NAN;
  if (end != p && v >= 0) {
    if (!*end)
      count = v * rate / 1000.0;
    else if (end[0] == 's' && !end[1])
      count = v * rate;
    else if (end[0] == 'S' && !end[1])
      count = v;
  }
  // Bounded so that a delay line of 8-byte samples stays addressable.
  if (!(count >= 0) || count > static_cast<double>(INT32_MAX / 8)) {
    log_message(instance, LOG_ERROR, "Invalid delay '%s'\n", text.c_str());
    return AVERR_INVAL;
  }
  *samples = std::llround(count);
  return 0;
}

void adelay_uninit(AVFilterInstance *instance) {
  auto *s = static_cast<AdelayContext *>(instance->priv);
  // The pointer is cleared as it is taken, so a second call, or one after an init that stored no
  // state, deletes nothing.
  std::unique_ptr<AdelayState>(std::exchange(s->state, nullptr)).reset();
}

int adelay_init(AVFilterInstance *instance) {
  auto *s = static_cast<AdelayContext *>(instance->priv);
  if (!s->delays || !*s->delays) {
    log_message(instance, LOG_ERROR, "Missing delays\n");
    return AVERR_INVAL;
  }
  try {
    auto state = std::make_unique<AdelayState>();
    state->entries = audio_split_list(s->delays);
    // Ownership moves to the context only after the list has been split; if that throws, the
    // unique_ptr still frees the state.
    s->state = state.release();
  } catch (...) {
    return AVERR_NOMEM;
  }
  // Units need the rate, so values are read at configuration; check them now.
  for (const std::string &entry : s->state->entries) {
    int64_t ignored = 0;
    // The rate of 1000 only serves to test the syntax. The upper bound depends on the real rate,
    // so "10000s" passes here as 10 million samples but is refused at configuration for 48000 Hz,
    // where it would be 480 million.
    const int ret = parse_delay(instance, entry, 1000, &ignored);
    if (ret < 0) return ret;
  }
  return 0;
}

int adelay_query(AVFilterInstance *instance) {
  // Planar formats give each channel a plane of its own, which is what DelayLine::process works
  // on. Samples are only copied, so their size matters but not their type.
  static const int32_t kPlanar[] = {SAMPLEFMT_U8P, SAMPLEFMT_S16P, SAMPLEFMT_S32P, SAMPLEFMT_S64P,
                                    SAMPLEFMT_FLTP, SAMPLEFMT_DBLP, -1};
  return set_common_formats_from_list(instance, kPlanar);
}

int adelay_config_input(AVFilterEdge *inlink) {
  AVFilterInstance *instance = inlink->destination;
  auto *s = static_cast<AdelayContext *>(instance->priv);
  AdelayState &st = *s->state;
  const int channels = inlink->layout.count;
  const auto fmt = static_cast<AVSampleFmt>(inlink->format);
  const int bps = sample_fmt_bytes(fmt);
  try {
    // Fresh lines drop old delays and contents if the link is configured again.
    st.lines.assign(static_cast<size_t>(channels), DelayLine{});
    int64_t longest = 0;
    for (int c = 0; c < channels; c++) {
      DelayLine &line = st.lines[static_cast<size_t>(c)];
      const size_t given = st.entries.size();
      // Channels beyond the list keep the default delay of 0 unless "all" is set. Entries beyond
      // the channel count are not used.
      if (static_cast<size_t>(c) >= given && !s->all) break;
      // With two entries and "all" set, channels 1, 2 and later take entry 1, the last one given.
      const std::string &entry = st.entries[std::min(static_cast<size_t>(c), given - 1)];
      const int ret = parse_delay(instance, entry, inlink->sample_rate, &line.delay);
      if (ret < 0) return ret;
      line.ring.resize(static_cast<size_t>(line.delay) * bps);
      // The line starts out silent.
      uint8_t *plane = line.ring.data();
      // The zero bytes left by resize are not silence in unsigned 8-bit audio, so the fill goes by
      // format.
      if (line.delay) (void)samples_fill_silence(&plane, 0, static_cast<int>(line.delay), 1, fmt);
      longest = std::max(longest, line.delay);
    }
    st.tail_left = longest;
    st.silence.resize(static_cast<size_t>(kTailChunk) * bps);
    // One silent plane serves all channels, since process only reads its input.
    uint8_t *plane = st.silence.data();
    (void)samples_fill_silence(&plane, 0, kTailChunk, 1, fmt);
  } catch (...) {
    return AVERR_NOMEM;
  }
  return 0;
}

int adelay_filter_frame(AVFilterEdge *inlink, AVFrame *in) {
  AVFilterInstance *instance = inlink->destination;
  AdelayState &st = *static_cast<AdelayContext *>(instance->priv)->state;
  AVFilterEdge *outlink = instance->output_edges[0];
  int err = 0;
  FramePtr owned(in);
  AVFrame *out = audio_output_frame(outlink, in, in->sample_count, &err);
  if (!out) return err;
  const int bps = sample_fmt_bytes(static_cast<AVSampleFmt>(in->format));
  for (int c = 0; c < in->layout.count; c++)
    st.lines[static_cast<size_t>(c)].process(out->plane_table[c], in->plane_table[c], in->sample_count, bps);
  // Overwritten with every frame, so that the tail continues from the end of the last one.
  st.next_pts = in->pts == AV_TS_UNSET ? AV_TS_UNSET
                                       : in->pts + audio_samples_to_pts(in->sample_count, inlink->sample_rate,
                                                                        inlink->time_base);
  return edge_filter_frame(outlink, out);
}

// After the input ends, the lines give out what they still hold.
int adelay_request_frame(AVFilterEdge *outlink) {
  AVFilterInstance *instance = outlink->source;
  AdelayState &st = *static_cast<AdelayContext *>(instance->priv)->state;
  const int ret = edge_request_frame(instance->input_edges[0]);
  // The tail starts only when the input reports its end. With a longest delay of 2500 samples,
  // successive calls send 1024, 1024 and 452, after which the end of stream is passed on.
  if (ret != AVERR_EOF || !st.tail_left) return ret;
  const int n = static_cast<int>(std::min<int64_t>(kTailChunk, st.tail_left));
  AVFrame *out = edge_get_audio_buffer(outlink, n);
  if (!out) return AVERR_NOMEM;
  const int bps = sample_fmt_bytes(static_cast<AVSampleFmt>(outlink->format));
  // Channels with a shorter delay run dry earlier and then give out the silence fed in here, which
  // keeps all planes the same length.
  for (int c = 0; c < out->layout.count; c++)
    st.lines[static_cast<size_t>(c)].process(out->plane_table[c], st.silence.data(), n, bps);
  st.tail_left -= n;
  out->pts = st.next_pts;
  if (st.next_pts != AV_TS_UNSET) st.next_pts += audio_samples_to_pts(n, outlink->sample_rate, outlink->time_base);
  return edge_filter_frame(outlink, out);
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, adelay_filter_frame, nullptr, adelay_config_input},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, adelay_request_frame, nullptr},
};

}  // namespace

const AVFilter filter_def_adelay = {
    .name = "adelay",
    .description = "Delay one or more audio channels.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kAdelayClass,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = adelay_init,
    .uninit = adelay_uninit,
    .formats = {.query = adelay_query},
    .private_size = sizeof(AdelayContext),
};
