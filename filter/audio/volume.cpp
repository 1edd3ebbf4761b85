// "volume": scales every sample by a factor given as an expression,
// evaluated once or for every frame, optionally taken from replay-gain side
// data; fixed-point, float or double arithmetic.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "filter/audio/audio_common.h"
#include "filter/audio/audio_filters.h"
#include "filter/audio/gain_kernels.h"
#include "filter/graph/formats.h"
#include "util/expr.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

// Selects both the sample formats that volume_query offers and the factor in use: volume_i for
// fixed, volume for the other two.
enum Precision : int { PRECISION_FIXED = 0, PRECISION_FLOAT = 1, PRECISION_DOUBLE = 2 };
enum EvalMode : int { EVAL_ONCE = 0, EVAL_FRAME = 1 };
// Drop removes the side data without using it, while ignore leaves it on the frame for later
// filters. Track and album apply a gain and then remove it.
enum ReplayGainMode : int { REPLAYGAIN_DROP = 0, REPLAYGAIN_IGNORE = 1, REPLAYGAIN_TRACK = 2, REPLAYGAIN_ALBUM = 3 };

enum VolumeVar : int {
  VAR_N,
  VAR_NB_CHANNELS,
  VAR_NB_CONSUMED_SAMPLES,
  VAR_NB_SAMPLES,
  VAR_POS,
  VAR_PTS,
  VAR_SAMPLE_RATE,
  VAR_STARTPTS,
  VAR_STARTT,
  VAR_T,
  VAR_TB,
  VAR_VOLUME,
  VAR_COUNT,
};
// Must match VolumeVar entry by entry, since the evaluator gets var_values by position; the null
// ends the list.
const char *const kVarNames[] = {"n",   "nb_channels", "nb_consumed_samples", "nb_samples", "pos",
                                 "pts", "sample_rate", "startpts",            "startt",     "t",
                                 "tb",  "volume",      nullptr};

struct VolumeContext {
  const AVClass *av_class;
  char *volume_text;
  int precision;
  int eval_mode;
  int replaygain;
  double replaygain_preamp;
  int replaygain_noclip;

  AVExpression *expr;
  // Kept between frames: the counters and start times build up here, and the last volume stays
  // readable to the next evaluation.
  double var_values[VAR_COUNT];
  double volume;
  int volume_i;  // volume * 256 for the fixed-point kernels
  // The scaling functions for each sample type, fetched once in init.
  const GainKernels *kernels;
};
static_assert(offsetof(VolumeContext, av_class) == 0);

#define OFF(field) static_cast<int32_t>(offsetof(VolumeContext, field))
constexpr uint32_t kFlags = OPTF_AUDIO | OPTF_FILTERING;
// Only the volume row carries this flag, matching volume_process_command, which accepts no other
// name.
constexpr uint32_t kRuntime = kFlags | OPTF_RUNTIME;

// Rows of type OPT_CONST name the values of the option that has the same last string; their offset
// of 0 is not a field. The limits of those options are the first and last enum values, so a new
// enum value needs a new limit and a new row.
const AVOption kVolumeOptions[] = {
    {"volume", "set volume adjustment expression", OFF(volume_text), OPT_STRING, {.str = "1.0"}, 0, 0, kRuntime,
     nullptr},
    {"precision", "select mathematical precision", OFF(precision), OPT_INT, {.i64 = PRECISION_FLOAT},
     PRECISION_FIXED, PRECISION_DOUBLE, kFlags, "precision"},
    {"fixed", "select 8-bit fixed-point", 0, OPT_CONST, {.i64 = PRECISION_FIXED}, 0, 0, kFlags, "precision"},
    {"float", "select 32-bit floating-point", 0, OPT_CONST, {.i64 = PRECISION_FLOAT}, 0, 0, kFlags, "precision"},
    {"double", "select 64-bit floating-point", 0, OPT_CONST, {.i64 = PRECISION_DOUBLE}, 0, 0, kFlags, "precision"},
    {"eval", "specify when to evaluate expressions", OFF(eval_mode), OPT_INT, {.i64 = EVAL_ONCE}, EVAL_ONCE,
     EVAL_FRAME, kFlags, "eval"},
    {"once", "eval volume expression once", 0, OPT_CONST, {.i64 = EVAL_ONCE}, 0, 0, kFlags, "eval"},
    {"frame", "eval volume expression per-frame", 0, OPT_CONST, {.i64 = EVAL_FRAME}, 0, 0, kFlags, "eval"},
    {"replaygain", "Apply replaygain side data when present", OFF(replaygain), OPT_INT, {.i64 = REPLAYGAIN_DROP},
     REPLAYGAIN_DROP, REPLAYGAIN_ALBUM, kFlags, "replaygain"},
    {"drop", "replaygain side data is dropped", 0, OPT_CONST, {.i64 = REPLAYGAIN_DROP}, 0, 0, kFlags, "replaygain"},
    {"ignore", "replaygain side data is ignored", 0, OPT_CONST, {.i64 = REPLAYGAIN_IGNORE}, 0, 0, kFlags,
     "replaygain"},
    {"track", "track gain is preferred", 0, OPT_CONST, {.i64 = REPLAYGAIN_TRACK}, 0, 0, kFlags, "replaygain"},
    {"album", "album gain is preferred", 0, OPT_CONST, {.i64 = REPLAYGAIN_ALBUM}, 0, 0, kFlags, "replaygain"},
    {"replaygain_preamp", "Apply replaygain pre-amplification", OFF(replaygain_preamp), OPT_DOUBLE, {.dbl = 0.0},
     -15.0, 15.0, kFlags, nullptr},
    {"replaygain_noclip", "Apply replaygain clipping prevention", OFF(replaygain_noclip), OPT_BOOLEAN, {.i64 = 1}, 0,
     1, kFlags, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kVolumeClass = {
    .name = "volume",
    .item_name_fn = default_item_name,
    .options = kVolumeOptions,
    .category = CAT_FILTER,
};

const char *precision_name(int p) {
  return p == PRECISION_FIXED ? "fixed" : p == PRECISION_FLOAT ? "float" : "double";
}

// Compiles into a local first and replaces the old expression only on success, so a faulty text
// sent while running leaves the current one in force.
int compile_volume(AVFilterInstance *instance, VolumeContext *s, const char *text) {
  AVExpression *expr = nullptr;
  const int ret = expression_compile(&expr, text, {.const_names = kVarNames, .log_ctx = s});
  if (ret < 0) {
    log_message(instance, LOG_ERROR, "Error when parsing the expression '%s' for volume\n", text);
    return ret;
  }
  expression_release(&s->expr);
  s->expr = expr;
  return 0;
}

void set_volume(AVFilterInstance *instance, VolumeContext *s, double volume) {
  // Has to come before the clamp, which lets NaN through, and lrint has no defined integer result
  // for it.
  if (std::isnan(volume)) {
    log_message(instance, LOG_WARNING, "Invalid value NaN for volume, setting to 0\n");
    volume = 0;
  }
  s->volume = volume;
  // Lets an expression refer to the previous volume by name; during the first evaluation it is
  // still NaN.
  s->var_values[VAR_VOLUME] = volume;
  // Saturate rather than overflow for absurd factors.
  const double fixed = std::clamp(volume * 256.0, static_cast<double>(INT_MIN + 1), static_cast<double>(INT_MAX));
  // Rounded to the nearest step of 1/256: a volume of 0.5 gives 128, and 0.3 gives 77 from 76.8.
  s->volume_i = static_cast<int>(std::lrint(fixed));
  log_message(instance, LOG_VERBOSE, "n:%f t:%f pts:%f precision:%s volume:%f volume_i:%d/%s\n",
              s->var_values[VAR_N], s->var_values[VAR_T], s->var_values[VAR_PTS], precision_name(s->precision),
              s->volume, s->volume_i, s->precision == PRECISION_FIXED ? "fixed" : "unused");
}

void evaluate_volume(AVFilterInstance *instance, VolumeContext *s) {
  set_volume(instance, s, expression_evaluate(s->expr, s->var_values, nullptr));
}

int volume_init(AVFilterInstance *instance) {
  auto *s = static_cast<VolumeContext *>(instance->priv);
  s->kernels = gain_kernels();
  // NaN stands for a value not known yet. The filter function relies on it to notice that the
  // start time has not been recorded.
  for (double &v : s->var_values) v = NAN;
  return compile_volume(instance, s, s->volume_text ? s->volume_text : "1.0");
}

void volume_uninit(AVFilterInstance *instance) {
  auto *s = static_cast<VolumeContext *>(instance->priv);
  expression_release(&s->expr);
}

int volume_query(AVFilterInstance *instance) {
  auto *s = static_cast<VolumeContext *>(instance->priv);
  static const int32_t kFixed[] = {SAMPLEFMT_U8, SAMPLEFMT_U8P, SAMPLEFMT_S16, SAMPLEFMT_S16P,
                                   SAMPLEFMT_S32, SAMPLEFMT_S32P, -1};
  static const int32_t kFloat[] = {SAMPLEFMT_FLT, SAMPLEFMT_FLTP, -1};
  static const int32_t kDouble[] = {SAMPLEFMT_DBL, SAMPLEFMT_DBLP, -1};
  // The precision decides the formats: fixed takes integer samples, the others only their own
  // floating type. Packed and planar forms are both offered because filtering handles either.
  const int32_t *list = s->precision == PRECISION_FIXED   ? kFixed
                        : s->precision == PRECISION_FLOAT ? kFloat
                                                          : kDouble;
  return set_common_formats_from_list(instance, list);
}

int volume_config_output(AVFilterEdge *outlink) {
  AVFilterInstance *instance = outlink->source;
  auto *s = static_cast<VolumeContext *>(instance->priv);
  // The counters start from 0, not NaN, because the filter function only adds to them.
  s->var_values[VAR_N] = 0;
  s->var_values[VAR_NB_CONSUMED_SAMPLES] = 0;
  s->var_values[VAR_SAMPLE_RATE] = outlink->sample_rate;
  // The link's rate, time base and layout are settled by now, so the expression can use them.
  // Timestamps are still NaN, so with eval=once an expression whose result depends on them can
  // come out NaN and is then set to 0.
  s->var_values[VAR_TB] = fraction_to_double(outlink->time_base);
  s->var_values[VAR_NB_CHANNELS] = outlink->layout.count;
  s->var_values[VAR_POS] = NAN;
  // With eval=frame the first frame evaluates it again with its own values.
  evaluate_volume(instance, s);
  return 0;
}

int volume_process_command(AVFilterInstance *instance, const char *command, const char *argument, char *, int,
                           int) {
  auto *s = static_cast<VolumeContext *>(instance->priv);
  if (std::strcmp(command, "volume") != 0) return AVERR_NOSYS;
  const char *text = argument ? argument : "";
  // Replaces the expression first; a text that does not compile returns here with the old
  // expression and the old text both kept.
  int ret = compile_volume(instance, s, text);
  if (ret < 0) return ret;
  // The argument belongs to the caller, so the record keeps its own copy, made before the old text
  // is freed.
  char *copy = mem_strdup(text);
  if (!copy) return AVERR_NOMEM;
  mem_free(s->volume_text);
  s->volume_text = copy;
  // With eval=frame the next frame evaluates the new expression anyway; with eval=once nothing
  // else would, so it is done here.
  if (s->eval_mode == EVAL_ONCE) evaluate_volume(instance, s);
  return 0;
}

// Side data of kind FRAME_DATA_REPLAYGAIN: gains in 1/100000 dB (INT32_MIN
// when unknown), peaks in 1/100000 of full scale (0 when unknown).
struct ReplayGain {
  int32_t track_gain;
  uint32_t track_peak;
  int32_t album_gain;
  uint32_t album_peak;
};

void apply_replaygain(AVFilterInstance *instance, VolumeContext *s, AVFrame *frame) {
  AVFrameSideData *sd = frame_get_side_data(frame, FRAME_DATA_REPLAYGAIN);
  // In ignore mode this returns before the removal at the end, so the data stays on the frame.
  if (!sd || s->replaygain == REPLAYGAIN_IGNORE) return;
  // Data shorter than the record is not read, but it is still removed below.
  if (s->replaygain != REPLAYGAIN_DROP && sd->size >= sizeof(ReplayGain)) {
    ReplayGain rg;
    // Copied instead of cast, since the byte buffer need not be aligned for the struct.
    std::memcpy(&rg, sd->data, sizeof rg);
    int32_t gain = INT32_MIN;
    uint32_t peak = 0;
    // Track mode prefers the track gain and falls back to the album gain. Album mode skips this
    // test, tries the album gain first and falls back to the track gain. The peak is taken from
    // the same pair as the gain.
    if (s->replaygain == REPLAYGAIN_TRACK && rg.track_gain != INT32_MIN) {
      gain = rg.track_gain;
      peak = rg.track_peak;
    } else if (rg.album_gain != INT32_MIN) {
      gain = rg.album_gain;
      peak = rg.album_peak;
    } else if (rg.track_gain != INT32_MIN) {
      gain = rg.track_gain;
      peak = rg.track_peak;
    }
    if (gain != INT32_MIN) {
      const double g = gain / 100000.0;
      // An unknown peak counts as full scale, so with clipping prevention on the volume cannot
      // then exceed 1.
      const double p = peak ? peak / 100000.0 : 1.0;
      // Converts decibels to an amplitude factor: a gain of -600000 is -6 dB and gives about 0.501
      // without pre-amplification.
      double volume = std::pow(10.0, (g + s->replaygain_preamp) / 20.0);
      // Limits the factor so that the peak lands at full scale at most: a peak of 125000 is 1.25
      // and caps the volume at 0.8.
      if (s->replaygain_noclip) volume = std::min(volume, 1.0 / p);
      log_message(instance, LOG_VERBOSE, "Using gain %f dB from replaygain side data.\n", g);
      // Goes through set_volume so that volume, volume_i and the expression variable stay in step.
      set_volume(instance, s, volume);
      // The side data's gain replaces the expression for good.
      s->eval_mode = EVAL_ONCE;
    } else {
      log_message(instance, LOG_WARNING, "Replaygain side data has no usable gain, ignoring it.\n");
    }
  }
  // Removed whether or not a gain was applied, so a later filter cannot apply it a second time.
  frame_remove_side_data(frame, FRAME_DATA_REPLAYGAIN);
}

void scale_plane(const VolumeContext *s, AVSampleFmt fmt, uint8_t *dst, const uint8_t *src, int n) {
  const GainKernels *k = s->kernels;
  // Mapping to the packed format lets one case serve both forms; the caller has already worked out
  // how many values a plane holds.
  switch (sample_fmt_packed(fmt)) {
    case SAMPLEFMT_U8:
      k->scale_u8(dst, src, s->volume_i, n);
      break;
    case SAMPLEFMT_S16:
      k->scale_s16(reinterpret_cast<int16_t *>(dst), reinterpret_cast<const int16_t *>(src), s->volume_i, n);
      break;
    case SAMPLEFMT_S32:
      k->scale_s32(reinterpret_cast<int32_t *>(dst), reinterpret_cast<const int32_t *>(src), s->volume_i, n);
      break;
    case SAMPLEFMT_FLT:
      k->scale_flt(reinterpret_cast<float *>(dst), reinterpret_cast<const float *>(src),
                   static_cast<float>(s->volume), n);
      break;
    case SAMPLEFMT_DBL:
      k->scale_dbl(reinterpret_cast<double *>(dst), reinterpret_cast<const double *>(src), s->volume, n);
      break;
    default:
      break;
  }
}

// In fixed precision the rounded factor decides: a volume of 1.001 becomes 256 and counts as
// unity, while the floating modes need exactly 1.0.
bool is_unity(const VolumeContext *s) {
  return s->precision == PRECISION_FIXED ? s->volume_i == 256 : s->volume == 1.0;
}

int volume_filter_frame(AVFilterEdge *inlink, AVFrame *in) {
  AVFilterInstance *instance = inlink->destination;
  auto *s = static_cast<VolumeContext *>(instance->priv);
  AVFilterEdge *outlink = instance->output_edges[0];
  const int n = in->sample_count;

  // Runs before the evaluation below because a gain found here switches eval_mode to once, which
  // keeps the expression from overwriting it on this same frame.
  apply_replaygain(instance, s, in);

  double *v = s->var_values;
  // Still NaN means no earlier frame had a timestamp, so the start is taken from the first frame
  // that has one.
  if (std::isnan(v[VAR_STARTPTS])) {
    v[VAR_STARTPTS] = in->pts == AV_TS_UNSET ? NAN : static_cast<double>(in->pts);
    v[VAR_STARTT] = audio_pts_seconds(in->pts, inlink->time_base);
  }
  v[VAR_PTS] = in->pts == AV_TS_UNSET ? NAN : static_cast<double>(in->pts);
  v[VAR_T] = audio_pts_seconds(in->pts, inlink->time_base);
  v[VAR_POS] = in->packet_pos == -1 ? NAN : static_cast<double>(in->packet_pos);
  v[VAR_NB_SAMPLES] = n;
  // Evaluated before the counters move, so they describe what came earlier: with frames of 1024
  // samples the third frame sees n = 2 and nb_consumed_samples = 2048.
  if (s->eval_mode == EVAL_FRAME) evaluate_volume(instance, s);
  v[VAR_N] += 1;
  v[VAR_NB_CONSUMED_SAMPLES] += n;

  // Tested only after the variables are updated, so the counters and the volume keep advancing
  // while the filter is disabled. The frame then passes on untouched.
  if (instance->is_disabled || is_unity(s)) return edge_filter_frame(outlink, in);

  int err = 0;
  AVFrame *out = in;
  // A writable frame is scaled in place, with source and destination the same. One that is shared
  // must not be changed, so the result goes to a new frame.
  if (!frame_is_writable(in)) {
    out = audio_output_frame(outlink, in, n, &err);
    if (!out) {
      frame_free(&in);
      return err;
    }
  }
  const auto fmt = static_cast<AVSampleFmt>(in->format);
  const int channels = in->layout.count;
  const bool planar = sample_fmt_is_planar(fmt);
  const int planes = planar ? channels : 1;
  // A packed format has one plane with the channels interleaved: 1024 samples in stereo are 2048
  // values there, against 1024 in each of two planes when planar.
  const int per_plane = planar ? n : n * channels;
  for (int p = 0; p < planes; p++) scale_plane(s, fmt, out->plane_table[p], in->plane_table[p], per_plane);
  // The input is released only if a separate output was made; otherwise both names mean the frame
  // passed on below.
  if (out != in) frame_free(&in);
  return edge_filter_frame(outlink, out);
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, volume_filter_frame, nullptr, nullptr},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, nullptr, volume_config_output},
};

}  // namespace

// With this timeline flag volume_filter_frame itself checks is_disabled, so it still gets frames
// while disabled and can keep its variables current.
const AVFilter filter_def_volume = {
    .name = "volume",
    .description = "Change input volume.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kVolumeClass,
    .flags = FILTER_TIMELINE_INTERNAL,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = volume_init,
    .uninit = volume_uninit,
    .formats = {.query = volume_query},
    .private_size = sizeof(VolumeContext),
    .process_command = volume_process_command,
};
