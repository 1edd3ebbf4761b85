// "ebur128": measures loudness after EBU R128 while the audio passes
// through: a line every 100 ms with the momentary, short-term and integrated
// loudness and the loudness range, and a summary at the end.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "filter/audio/audio_common.h"
#include "filter/audio/audio_filters.h"
#include "filter/audio/loudness_meter.h"
#include "filter/graph/formats.h"
#include "util/log.h"
#include "util/option.h"

namespace {

// Passes audio frames through unread by anything but a LoudnessMeter, which the context owns from
// init to uninit. The input port's configuration gives the meter its rate and layout before
// samples arrive, then each frame is fed to it piecewise. The meter's running sample count is the
// only clock: it decides where a piece ends, when a line is logged and what time that line shows.
// Uninit takes the final figures from the same meter before freeing it.
constexpr int kPeakSample = 2;

struct Ebur128Context {
  const AVClass *av_class;
  int framelog;
  int peak_mode;
  int dual_mono;
  double pan_law;
  // Only printed in the log line; the loudness figures are not shifted by it.
  int target;

  LoudnessMeter *meter;
  // Kept in units of 1/sample_rate so that the meter's sample count can be added to it directly.
  int64_t origin;  // first sample's time, in samples
  // Set at the first frame, so origin is taken once; later timestamps are not read, and a gap in
  // them does not move the logged time.
  int started;
};
static_assert(offsetof(Ebur128Context, av_class) == 0);

#define OFF(field) static_cast<int32_t>(offsetof(Ebur128Context, field))
constexpr uint32_t kFlags = OPTF_AUDIO | OPTF_FILTERING;
// The last column ties named constants to the option they can be given for: "level" for framelog,
// "mode" for peak. The peak modes are bits of a flags value, so they are tested with a mask.
const AVOption kEbur128Options[] = {
    {"framelog", "force frame logging level", OFF(framelog), OPT_INT, {.i64 = LOG_INFO}, LOG_QUIET, INT_MAX, kFlags,
     "level"},
    {"quiet", "logging disabled", 0, OPT_CONST, {.i64 = LOG_QUIET}, 0, 0, kFlags, "level"},
    {"info", "information logging level", 0, OPT_CONST, {.i64 = LOG_INFO}, 0, 0, kFlags, "level"},
    {"verbose", "verbose logging level", 0, OPT_CONST, {.i64 = LOG_VERBOSE}, 0, 0, kFlags, "level"},
    {"peak", "set peak mode", OFF(peak_mode), OPT_FLAGS, {.i64 = 0}, 0, INT_MAX, kFlags, "mode"},
    {"none", "disable any peak mode", 0, OPT_CONST, {.i64 = 0}, 0, 0, kFlags, "mode"},
    {"sample", "enable peak-sample mode", 0, OPT_CONST, {.i64 = kPeakSample}, 0, 0, kFlags, "mode"},
    {"dualmono", "treat mono input files as dual-mono", OFF(dual_mono), OPT_BOOLEAN, {.i64 = 0}, 0, 1, kFlags,
     nullptr},
    {"panlaw", "set a specific pan law for dual-mono files", OFF(pan_law), OPT_DOUBLE, {.dbl = -3.01029995663978},
     -10.0, 0.0, kFlags, nullptr},
    {"target", "set a specific target level in LUFS (-23 to 0)", OFF(target), OPT_INT, {.i64 = -23}, -23, 0, kFlags,
     nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kEbur128Class = {
    .name = "ebur128",
    .item_name_fn = default_item_name,
    .options = kEbur128Options,
    .category = CAT_FILTER,
};

int ebur128_init(AVFilterInstance *instance) {
  auto *s = static_cast<Ebur128Context *>(instance->priv);
  s->meter = new (std::nothrow) LoudnessMeter;
  return s->meter ? 0 : AVERR_NOMEM;
}

int ebur128_query(AVFilterInstance *instance) {
  // One plane of doubles per channel, which is what the casts in ebur128_filter_frame rely on; -1
  // ends the list.
  static const int32_t kDblp[] = {SAMPLEFMT_DBLP, -1};
  return set_common_formats_from_list(instance, kDblp);
}

int ebur128_config_input(AVFilterEdge *inlink) {
  AVFilterInstance *instance = inlink->destination;
  auto *s = static_cast<Ebur128Context *>(instance->priv);
  if (!s->meter->configure(inlink->sample_rate, inlink->layout, s->dual_mono)) {
    log_message(instance, LOG_ERROR, "Cannot measure loudness at %d Hz\n", inlink->sample_rate);
    return AVERR_INVAL;
  }
  return 0;
}

std::string peak_text(const LoudnessMeter &m) {
  std::string text;
  for (double p : m.sample_peaks()) {
    char buf[32];
    // Full scale is 0 dB: a peak of 1.0 prints 0.0, 0.5 prints -6.0, and a silent channel's 0
    // prints -inf.
    std::snprintf(buf, sizeof buf, " %5.1f", 20 * std::log10(p));
    text += buf;
  }
  return text;
}

void log_step(AVFilterInstance *instance, Ebur128Context *s, int rate) {
  const LoudnessMeter &m = *s->meter;
  // At 48000 Hz, an origin of 96000 and 4800 measured samples give 2.1 s, the end of the step just
  // measured.
  const double t = static_cast<double>(s->origin + m.samples()) / rate;
  const std::string peaks = (s->peak_mode & kPeakSample) ? "  SPK:" + peak_text(m) + " dBFS" : "";
  log_message(instance, s->framelog,
              "t: %-10g TARGET:%d LUFS    M:%6.1f S:%6.1f     I:%6.1f LUFS     LRA:%6.1f LU%s\n", t, s->target,
              m.momentary(), m.short_term(), m.integrated(), m.range(), peaks.c_str());
}

int ebur128_filter_frame(AVFilterEdge *inlink, AVFrame *in) {
  AVFilterInstance *instance = inlink->destination;
  auto *s = static_cast<Ebur128Context *>(instance->priv);
  LoudnessMeter &m = *s->meter;
  if (!s->started) {
    s->started = 1;
    if (in->pts != AV_TS_UNSET) s->origin = scale_to_base(in->pts, inlink->time_base, AVFraction{1, inlink->sample_rate});
  }
  // 4800 samples at 48000 Hz. The lower bound of 1 keeps the remainders below from dividing by
  // zero.
  const int step = std::max(1, inlink->sample_rate / 10);
  const double *planes[64];
  const int channels = std::min(in->layout.count, 64);
  // Fed in pieces that end on 100 ms steps, each step logged.
  for (int done = 0; done < in->sample_count;) {
    // Takes what is left of the frame or of the step, whichever is shorter. At 48000 Hz with
    // 1024-sample frames, the fifth frame starts at 4096, so it is split into 704 samples, a
    // logged line, and 320 more. The remainder is below step, so n is at least 1 and the loop
    // advances.
    const int n = std::min(in->sample_count - done, step - static_cast<int>(m.samples() % step));
    // The offset is added after the cast, so it counts samples, not bytes.
    for (int c = 0; c < channels; c++) planes[c] = reinterpret_cast<const double *>(in->plane_table[c]) + done;
    m.add(planes, n);
    done += n;
    // A last piece that stops short of a step gets no line; it still counts in the summary.
    if (m.samples() % step == 0 && s->framelog != LOG_QUIET) log_step(instance, s, inlink->sample_rate);
  }
  return edge_filter_frame(instance->output_edges[0], in);
}

void ebur128_uninit(AVFilterInstance *instance) {
  auto *s = static_cast<Ebur128Context *>(instance->priv);
  // Clearing the context's pointer makes a repeated call harmless, and the local owner frees the
  // meter on the early return too.
  std::unique_ptr<LoudnessMeter> meter(std::exchange(s->meter, nullptr));
  if (!meter || !meter->samples()) return;
  char text[512];
  std::snprintf(text, sizeof text,
                "Summary:\n\n"
                "  Integrated loudness:\n"
                "    I:         %5.1f LUFS\n"
                "    Threshold: %5.1f LUFS\n\n"
                "  Loudness range:\n"
                "    LRA:       %5.1f LU\n"
                "    Threshold: %5.1f LUFS\n"
                "    LRA low:   %5.1f LUFS\n"
                "    LRA high:  %5.1f LUFS\n",
                meter->integrated(), meter->integrated_threshold(), meter->range(), meter->range_threshold(),
                meter->range_low(), meter->range_high());
  // Copied out here because the peak section below reuses the buffer.
  std::string summary = text;
  if (s->peak_mode & kPeakSample) {
    double peak = 0;
    for (double p : meter->sample_peaks()) peak = std::max(peak, p);
    std::snprintf(text, sizeof text, "\n  Sample peak:\n    Peak:      %5.1f dBFS\n", 20 * std::log10(peak));
    summary += text;
  }
  // Logged at the info level whatever framelog says, so "quiet" silences only the periodic lines.
  log_message(instance, LOG_INFO, "%s", summary.c_str());
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, ebur128_filter_frame, nullptr, ebur128_config_input},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

}  // namespace

const AVFilter filter_def_ebur128 = {
    .name = "ebur128",
    .description = "EBU R128 scanner.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kEbur128Class,
    .flags = FILTER_METADATA_ONLY,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = ebur128_init,
    .uninit = ebur128_uninit,
    .formats = {.query = ebur128_query},
    .private_size = sizeof(Ebur128Context),
};
