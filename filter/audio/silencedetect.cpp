// "silencedetect": logs where the audio stays below a noise level for at
// least a minimum duration, across all channels together or, with mono,
// for each channel on its own.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "filter/audio/audio_common.h"
#include "filter/audio/audio_filters.h"
#include "filter/graph/formats.h"
#include "util/log.h"
#include "util/option.h"

namespace {

// Counts consecutive quiet samples and logs one line when a run reaches the minimum length and
// another when it ends. The input configuration turns the duration into samples and sizes the run
// list; the frame callback compares samples with the noise level and passes the verdict to step,
// which opens a run, logs its start or hands it to report_end. Runs outlive frames, so a silence
// may span many of them, and uninit closes what is still running. Frames are passed on after being
// read.
struct SilenceRun {
  int64_t quiet = 0;       // samples below the level so far
  int64_t start = 0;       // sample index of the run's first quiet sample
  bool reported = false;   // silence_start was logged
};

// Nothing here gives position, origin or started a first value, so the code relies on the context
// starting out zeroed. The vector sits behind a pointer because init has to create it.
struct SilencedetectContext {
  const AVClass *av_class;
  double noise;
  int64_t duration;
  int mono;

  std::vector<SilenceRun> *runs;  // one, or one per channel with mono
  int64_t min_samples;
  int64_t position;      // samples seen, from the first frame's time
  int64_t origin;        // the first frame's time, in samples
  bool started;
  int rate;
};
// Moving another field above av_class breaks the build here.
static_assert(offsetof(SilencedetectContext, av_class) == 0);

#define OFF(field) static_cast<int32_t>(offsetof(SilencedetectContext, field))
constexpr uint32_t kFlags = OPTF_AUDIO | OPTF_FILTERING;
// The long and short names write to the same field, so their defaults and limits have to stay
// equal.
const AVOption kSilencedetectOptions[] = {
    {"noise", "set noise tolerance", OFF(noise), OPT_DOUBLE, {.dbl = 0.001}, 0, 1e300, kFlags, nullptr},
    {"n", "set noise tolerance", OFF(noise), OPT_DOUBLE, {.dbl = 0.001}, 0, 1e300, kFlags, nullptr},
    {"duration", "set minimum duration in seconds", OFF(duration), OPT_DURATION, {.i64 = 2000000}, 0,
     static_cast<double>(INT32_MAX) * 1000000, kFlags, nullptr},
    {"d", "set minimum duration in seconds", OFF(duration), OPT_DURATION, {.i64 = 2000000}, 0,
     static_cast<double>(INT32_MAX) * 1000000, kFlags, nullptr},
    {"mono", "check each channel separately", OFF(mono), OPT_BOOLEAN, {.i64 = 0}, 0, 1, kFlags, nullptr},
    {"m", "check each channel separately", OFF(mono), OPT_BOOLEAN, {.i64 = 0}, 0, 1, kFlags, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kSilencedetectClass = {
    .name = "silencedetect",
    .item_name_fn = default_item_name,
    .options = kSilencedetectOptions,
    .category = CAT_FILTER,
};

int silencedetect_init(AVFilterInstance *instance) {
  auto *s = static_cast<SilencedetectContext *>(instance->priv);
  s->runs = new (std::nothrow) std::vector<SilenceRun>;
  return s->runs ? 0 : AVERR_NOMEM;
}

int silencedetect_query(AVFilterInstance *instance) {
  // Planar doubles are required because the frame callback reads one double array per channel from
  // plane_table.
  static const int32_t kDblp[] = {SAMPLEFMT_DBLP, -1};
  return set_common_formats_from_list(instance, kDblp);
}

int silencedetect_config_input(AVFilterEdge *inlink) {
  auto *s = static_cast<SilencedetectContext *>(inlink->destination->priv);
  s->rate = inlink->sample_rate;
  // The default of 2000000 us is 96000 samples at 48000 Hz. The floor of 1 matters because step
  // tests a count that is already at least 1 for equality, and 0 would never match.
  s->min_samples = std::max<int64_t>(1, scale_value(s->duration, inlink->sample_rate, TIME_BASE_US_INT));
  try {
    s->runs->assign(s->mono ? static_cast<size_t>(inlink->layout.count) : 1, SilenceRun{});
  } catch (...) {
    return AVERR_NOMEM;
  }
  return 0;
}

double seconds(const SilencedetectContext *s, int64_t samples) {
  // Adding the origin puts logged times on the stream's own clock instead of counting from the
  // first sample.
  return static_cast<double>(s->origin + samples) / s->rate;
}

void report_end(AVFilterInstance *instance, SilencedetectContext *s, SilenceRun &run, int channel, int64_t end) {
  // A run that never reached min_samples had no start line, so it is dropped without an end line.
  if (run.reported) {
    // end is exclusive: a run from sample 48000 to 144000 at 48000 Hz lasts 2 s.
    const double t_end = seconds(s, end), t_len = static_cast<double>(end - run.start) / s->rate;
    if (s->mono)
      log_message(instance, LOG_INFO, "channel: %d | silence_end: %.6g | silence_duration: %.6g\n", channel, t_end,
                  t_len);
    else
      log_message(instance, LOG_INFO, "silence_end: %.6g | silence_duration: %.6g\n", t_end, t_len);
  }
  run = SilenceRun{};
}

void step(AVFilterInstance *instance, SilencedetectContext *s, SilenceRun &run, int channel, bool quiet,
          int64_t k) {
  if (!quiet) {
    // Short runs go through report_end too, since that is where the run is reset.
    if (run.quiet) report_end(instance, s, run, channel, k);
    return;
  }
  // The post-increment is zero only for the first quiet sample, which fixes the start.
  if (!run.quiet++) run.start = k;
  // Equality instead of >= logs the start once, however long the run goes on.
  if (run.quiet == s->min_samples) {
    run.reported = true;
    if (s->mono)
      log_message(instance, LOG_INFO, "channel: %d | silence_start: %.6g\n", channel, seconds(s, run.start));
    else
      log_message(instance, LOG_INFO, "silence_start: %.6g\n", seconds(s, run.start));
  }
}

int silencedetect_filter_frame(AVFilterEdge *inlink, AVFrame *in) {
  AVFilterInstance *instance = inlink->destination;
  auto *s = static_cast<SilencedetectContext *>(instance->priv);
  if (!s->started) {
    s->started = true;
    // Only the first frame's timestamp is used; later times follow from counting samples. Without
    // a timestamp the origin is left alone.
    if (in->pts != AV_TS_UNSET) s->origin = scale_to_base(in->pts, inlink->time_base, AVFraction{1, s->rate});
  }
  const int channels = in->layout.count;
  for (int i = 0; i < in->sample_count; i++) {
    const int64_t k = s->position + i;
    bool all_quiet = true;
    for (int c = 0; c < channels; c++) {
      // The comparison is strict, so a sample exactly at the level is sound, and with noise 0
      // nothing is quiet.
      const bool quiet = std::fabs(reinterpret_cast<const double *>(in->plane_table[c])[i]) < s->noise;
      if (s->mono)
        step(instance, s, (*s->runs)[static_cast<size_t>(c)], c, quiet, k);
      else
        all_quiet = all_quiet && quiet;
    }
    if (!s->mono) step(instance, s, (*s->runs)[0], 0, all_quiet, k);
  }
  // Advanced after the loop because k is built from the position at the frame's start.
  s->position += in->sample_count;
  return edge_filter_frame(instance->output_edges[0], in);
}

void silencedetect_uninit(AVFilterInstance *instance) {
  auto *s = static_cast<SilencedetectContext *>(instance->priv);
  // runs is null when the allocation in init failed.
  if (!s->runs) return;
  // Silence running at the end ends with the stream.
  for (size_t c = 0; c < s->runs->size(); c++) report_end(instance, s, (*s->runs)[c], static_cast<int>(c), s->position);
  // The exchange leaves a null pointer behind, so a repeated call returns at the check above.
  std::unique_ptr<std::vector<SilenceRun>>(std::exchange(s->runs, nullptr)).reset();
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, silencedetect_filter_frame, nullptr, silencedetect_config_input},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

}  // namespace

const AVFilter filter_def_silencedetect = {
    .name = "silencedetect",
    .description = "Detect silence.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kSilencedetectClass,
    .flags = FILTER_METADATA_ONLY,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = silencedetect_init,
    .uninit = silencedetect_uninit,
    .formats = {.query = silencedetect_query},
    .private_size = sizeof(SilencedetectContext),
};
