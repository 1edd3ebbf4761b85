// "acompressor": a feed-forward compressor. A one-pole detector follows the
// level (peak or mean square) with separate attack and release; above the
// threshold (below it, upward) the gain follows the ratio, blended across a
// soft knee with a cubic Hermite curve.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "filter/audio/audio_common.h"
#include "filter/audio/audio_filters.h"
#include "filter/graph/formats.h"
#include "util/log.h"
#include "util/option.h"

namespace {

// Compresses packed double samples in place, with one gain shared by the channels. Configuring the
// input stores the sample rate and calls derive(), which turns the options into smoothing
// coefficients and knee points; a successful command calls it again. For each sample position
// acompressor_filter_frame folds the channels into one level, smooths it into the detector field,
// and asks gain_for for a gain once the knee is reached. The detector value lives in the context,
// so the envelope carries on from one frame to the next.
enum CompressMode : int { MODE_DOWNWARD = 0, MODE_UPWARD = 1 };
enum LinkMode : int { LINK_AVERAGE = 0, LINK_MAXIMUM = 1 };
enum DetectMode : int { DETECT_PEAK = 0, DETECT_RMS = 1 };

struct AcompressorContext {
  const AVClass *av_class;
  double level_in;
  int mode;
  double threshold;
  double ratio;
  double attack;   // ms
  double release;  // ms
  double makeup;
  double knee;
  int link;
  int detection;
  double level_sc;
  double mix;

  // Derived at configuration and after commands.
  double attack_coeff, release_coeff;
  // Natural logarithms of levels. The compressed pair holds the output levels that the ratio gives
  // at the two ends of the knee.
  double thres, knee_start, knee_stop, compressed_knee_start, compressed_knee_stop;
  double detector_knee_start, detector_knee_stop;  // in the detector's units
  double detector;                                 // its state
  int rate;
};
// Generic option code finds the option table through the first pointer of the context.
static_assert(offsetof(AcompressorContext, av_class) == 0);

#define OFF(field) static_cast<int32_t>(offsetof(AcompressorContext, field))
constexpr uint32_t kFlags = OPTF_AUDIO | OPTF_FILTERING;
// Each named option carries this flag, so any input of derive() may change between two frames.
constexpr uint32_t kRuntime = kFlags | OPTF_RUNTIME;
const AVOption kAcompressorOptions[] = {
    {"level_in", "set input gain", OFF(level_in), OPT_DOUBLE, {.dbl = 1}, 0.015625, 64, kRuntime, nullptr},
    {"mode", "set mode", OFF(mode), OPT_INT, {.i64 = MODE_DOWNWARD}, MODE_DOWNWARD, MODE_UPWARD, kRuntime, "mode"},
    {"downward", nullptr, 0, OPT_CONST, {.i64 = MODE_DOWNWARD}, 0, 0, kRuntime, "mode"},
    {"upward", nullptr, 0, OPT_CONST, {.i64 = MODE_UPWARD}, 0, 0, kRuntime, "mode"},
    {"threshold", "set threshold", OFF(threshold), OPT_DOUBLE, {.dbl = 0.125}, 0.000976563, 1, kRuntime, nullptr},
    {"ratio", "set ratio", OFF(ratio), OPT_DOUBLE, {.dbl = 2}, 1, 20, kRuntime, nullptr},
    {"attack", "set attack", OFF(attack), OPT_DOUBLE, {.dbl = 20}, 0.01, 2000, kRuntime, nullptr},
    {"release", "set release", OFF(release), OPT_DOUBLE, {.dbl = 250}, 0.01, 9000, kRuntime, nullptr},
    {"makeup", "set make up gain", OFF(makeup), OPT_DOUBLE, {.dbl = 1}, 1, 64, kRuntime, nullptr},
    {"knee", "set knee", OFF(knee), OPT_DOUBLE, {.dbl = 2.82843}, 1, 8, kRuntime, nullptr},
    {"link", "set link type", OFF(link), OPT_INT, {.i64 = LINK_AVERAGE}, LINK_AVERAGE, LINK_MAXIMUM, kRuntime, "link"},
    {"average", nullptr, 0, OPT_CONST, {.i64 = LINK_AVERAGE}, 0, 0, kRuntime, "link"},
    {"maximum", nullptr, 0, OPT_CONST, {.i64 = LINK_MAXIMUM}, 0, 0, kRuntime, "link"},
    {"detection", "set detection", OFF(detection), OPT_INT, {.i64 = DETECT_RMS}, DETECT_PEAK, DETECT_RMS, kRuntime,
     "detection"},
    {"peak", nullptr, 0, OPT_CONST, {.i64 = DETECT_PEAK}, 0, 0, kRuntime, "detection"},
    {"rms", nullptr, 0, OPT_CONST, {.i64 = DETECT_RMS}, 0, 0, kRuntime, "detection"},
    {"level_sc", "set sidechain gain", OFF(level_sc), OPT_DOUBLE, {.dbl = 1}, 0.015625, 64, kRuntime, nullptr},
    {"mix", "set mix", OFF(mix), OPT_DOUBLE, {.dbl = 1}, 0, 1, kRuntime, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kAcompressorClass = {
    .name = "acompressor",
    .item_name_fn = default_item_name,
    .options = kAcompressorOptions,
    .category = CAT_FILTER,
};

void derive(AcompressorContext *s) {
  // Share of the remaining distance the detector covers per sample. An attack of 20 ms at 48000 Hz
  // gives 1 / (20 * 48000 / 4000) = 1/240. Very short times are held at 1, where the detector
  // follows the level directly: 0.01 ms would give 8.33 and overshoot.
  s->attack_coeff = std::min(1.0, 1.0 / (s->attack * s->rate / 4000.0));
  s->release_coeff = std::min(1.0, 1.0 / (s->release * s->rate / 4000.0));
  // Centres the knee on the threshold in the log domain. A threshold of 0.125 with a knee of 4
  // runs from 0.0625 to 0.25; a knee of 1 puts both ends on the threshold.
  const double lin_start = s->threshold / std::sqrt(s->knee), lin_stop = s->threshold * std::sqrt(s->knee);
  s->thres = std::log(s->threshold);
  s->knee_start = std::log(lin_start);
  s->knee_stop = std::log(lin_stop);
  // Points on the line of slope 1/ratio through the threshold, so the knee curve can meet that
  // line without a step. With ratio 2 and the numbers above, 0.25 maps to about 0.177.
  s->compressed_knee_start = (s->knee_start - s->thres) / s->ratio + s->thres;
  s->compressed_knee_stop = (s->knee_stop - s->thres) / s->ratio + s->thres;
  const bool squared = s->detection == DETECT_RMS;
  // In RMS mode the detector holds squared levels, so its limits are squared too: 0.25 becomes
  // 0.0625.
  s->detector_knee_start = squared ? lin_start * lin_start : lin_start;
  s->detector_knee_stop = squared ? lin_stop * lin_stop : lin_stop;
}

int acompressor_query(AVFilterInstance *instance) {
  // The frame loop steps through plane 0 by the channel count, which needs interleaved doubles.
  // The -1 ends the list.
  static const int32_t kDbl[] = {SAMPLEFMT_DBL, -1};
  return set_common_formats_from_list(instance, kDbl);
}

int acompressor_config_input(AVFilterEdge *inlink) {
  auto *s = static_cast<AcompressorContext *>(inlink->destination->priv);
  // derive() uses the rate, so it must be stored first.
  s->rate = inlink->sample_rate;
  derive(s);
  return 0;
}

int acompressor_process_command(AVFilterInstance *instance, const char *command, const char *argument, char *reply,
                                int reply_size, int flags) {
  const int ret = instance_process_option_command(instance, command, argument, reply, reply_size, flags);
  // The command may have touched any option, so the whole set of derived values is computed again.
  if (ret >= 0) derive(static_cast<AcompressorContext *>(instance->priv));
  return ret;
}

// Cubic Hermite curve through (x0, p0) and (x1, p1) with slopes m0 and m1.
double hermite(double x, double x0, double x1, double p0, double p1, double m0, double m1) {
  // Slopes come per unit of x but the polynomial runs over t from 0 to 1, hence the scaling by
  // width. An x0 above x1 works as well, since width then turns negative throughout. Equal ends
  // would divide by zero; gain_for avoids that by testing for a knee above 1.
  const double width = x1 - x0, t = (x - x0) / width;
  m0 *= width;
  m1 *= width;
  const double c2 = -3 * p0 - 2 * m0 + 3 * p1 - m1, c3 = 2 * p0 + m0 - 2 * p1 + m1;
  return ((c3 * t + c2) * t + m0) * t + p0;
}

// The gain for a detector value, from the curve in the log domain.
double gain_for(const AcompressorContext *s, double level) {
  // Holds the logarithm of the level, so the level must be above 0, which the frame loop checks.
  // Halving undoes the square in RMS mode.
  double slope = std::log(level);
  if (s->detection == DETECT_RMS) slope *= 0.5;
  // Beyond the knee the line alone decides. With threshold 0.125 and ratio 2, a level of 0.5 comes
  // out as 0.125 * sqrt(4) = 0.25, a gain of 0.5.
  double out = (slope - s->thres) / s->ratio + s->thres;
  const double delta = 1.0 / s->ratio;
  if (s->mode == MODE_UPWARD) {
    if (s->knee > 1.0 && slope > s->knee_start)
      out = hermite(slope, s->knee_stop, s->knee_start, s->compressed_knee_stop, s->knee_start, delta, 1.0);
  } else if (s->knee > 1.0 && slope < s->knee_stop) {
    // Leaves the unchanged line with slope 1 and joins the compressed one with slope 1/ratio, so
    // the curve has no corner at either end.
    out = hermite(slope, s->knee_start, s->knee_stop, s->knee_start, s->compressed_knee_stop, 1.0, delta);
  }
  return std::exp(out - slope);
}

int acompressor_filter_frame(AVFilterEdge *inlink, AVFrame *in) {
  AVFilterInstance *instance = inlink->destination;
  auto *s = static_cast<AcompressorContext *>(instance->priv);
  int err = 0;
  AVFrame *out = audio_writable_frame(inlink, in, &err);
  if (!out) return err;
  const int channels = out->layout.count;
  auto *x = reinterpret_cast<double *>(out->plane_table[0]);
  for (int i = 0; i < out->sample_count; i++, x += channels) {
    double level = 0;
    for (int c = 0; c < channels; c++) {
      // level_sc affects only what the detector sees, not the samples themselves.
      const double v = std::fabs(x[c] * s->level_sc);
      level = s->link == LINK_MAXIMUM ? std::max(level, v) : level + v;
    }
    // Channels at 0.2 and 0.6 give 0.4 as average and 0.6 as maximum. Squaring comes after this,
    // on the combined level.
    if (s->link == LINK_AVERAGE) level /= channels;
    if (s->detection == DETECT_RMS) level *= level;
    // Rising levels use the attack coefficient, others the release. From 0 towards 0.24 with
    // 1/240, the first step reaches 0.001.
    s->detector += (level - s->detector) * (level > s->detector ? s->attack_coeff : s->release_coeff);
    double gain = 1.0;
    // Comparing in the detector's own units spares the logarithm where the gain stays 1, and the
    // test against 0 keeps silence away from it.
    if (s->detector > 0 && (s->mode == MODE_UPWARD ? s->detector < s->detector_knee_stop
                                                    : s->detector > s->detector_knee_start))
      gain = gain_for(s, s->detector);
    // The dry share is blended into the gain instead of mixing two signals. Gain 0.5, makeup 1 and
    // mix 0.5 give 0.25 + 0.5 = 0.75.
    const double g = gain * s->makeup * s->mix + (1.0 - s->mix);
    for (int c = 0; c < channels; c++) x[c] *= s->level_in * g;
  }
  return edge_filter_frame(instance->output_edges[0], out);
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, acompressor_filter_frame, nullptr, acompressor_config_input},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

}  // namespace

const AVFilter filter_def_acompressor = {
    .name = "acompressor",
    .description = "Audio compressor.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kAcompressorClass,
    .flags = FILTER_TIMELINE_GENERIC,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .formats = {.query = acompressor_query},
    .private_size = sizeof(AcompressorContext),
    .process_command = acompressor_process_command,
};
