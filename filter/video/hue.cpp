// "hue": turns the chroma of Y'CbCr pictures by an angle (degrees "h" or
// radians "H"), scales it by "s", and shifts luma by "b" (-10..10, a tenth
// of full scale per unit). Each is an expression that may follow the frame.
//   u' = 128 + ((u-128) C - (v-128) S + 2^15) >> 16
//   v' = 128 + ((u-128) S + (v-128) C + 2^15) >> 16
// with C = round(65536 s cos a), S = round(65536 s sin a); y' = y + round(25.5 b).
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "filter/graph/formats.h"
#include "filter/graph/internal.h"
#include "filter/video/draw.h"
#include "filter/video/video_filters.h"
#include "util/expr.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

// Indexes var_values and has to follow the order of kVarNames, as expressions refer to variables
// by position; the assertion below checks only the count.
enum HueVar : int { VAR_N, VAR_PTS, VAR_R, VAR_T, VAR_TB, VAR_COUNT };
const char *const kVarNames[] = {"n", "pts", "r", "t", "tb", nullptr};
static_assert(sizeof kVarNames / sizeof kVarNames[0] == VAR_COUNT + 1);

// Indexes both text and expr, and the option table computes its offsets from it.
enum HueParam : int { P_DEGREES, P_SATURATION, P_RADIANS, P_BRIGHTNESS, P_COUNT };

struct HueContext {
  const AVClass *av_class;
  char *text[P_COUNT];

  AVExpression *expr[P_COUNT];
  double var_values[VAR_COUNT];
  DrawFormat draw;
  int64_t frames;
};
static_assert(offsetof(HueContext, av_class) == 0);

#define OFF(f) static_cast<int32_t>(offsetof(HueContext, f))
constexpr uint32_t kF = OPTF_VIDEO | OPTF_FILTERING | OPTF_RUNTIME;
constexpr int32_t kPtr = static_cast<int32_t>(sizeof(char *));
const AVOption kHueOptions[] = {
    {"h", "set the hue angle degrees expression", OFF(text) + P_DEGREES * kPtr, OPT_STRING, {.str = nullptr}, 0, 0,
     kF, nullptr},
    {"s", "set the saturation expression", OFF(text) + P_SATURATION * kPtr, OPT_STRING, {.str = "1"}, 0, 0, kF,
     nullptr},
    {"H", "set the hue angle radians expression", OFF(text) + P_RADIANS * kPtr, OPT_STRING, {.str = nullptr}, 0, 0,
     kF, nullptr},
    {"b", "set the brightness expression", OFF(text) + P_BRIGHTNESS * kPtr, OPT_STRING, {.str = "0"}, 0, 0, kF,
     nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kHueClass = {.name = "hue", .item_name_fn = default_item_name, .options = kHueOptions,
                           .category = CAT_FILTER};

HueContext *ctx_of(AVFilterInstance *instance) { return static_cast<HueContext *>(instance->priv); }

int compile(AVFilterInstance *instance, int p) {
  HueContext *s = ctx_of(instance);
  if (!s->text[p]) {
    expression_release(&s->expr[p]);
    return 0;
  }
  // The new expression is compiled aside and swapped in only on success, so a text that does not
  // compile leaves the former expression in use.
  AVExpression *e = nullptr;
  int ret = expression_compile(&e, s->text[p], {.const_names = kVarNames, .log_ctx = instance});
  if (ret < 0) {
    log_message(instance, LOG_ERROR, "Error when evaluating the expression '%s'\n", s->text[p]);
    return ret;
  }
  expression_release(&s->expr[p]);
  s->expr[p] = e;
  return 0;
}

int hue_init(AVFilterInstance *instance) {
  HueContext *s = ctx_of(instance);
  // Refused here since hue_filter_frame uses just one angle and would silently prefer degrees.
  if (s->text[P_DEGREES] && s->text[P_RADIANS]) {
    log_message(instance, LOG_ERROR, "H and h options are incompatible and cannot be specified at the same time\n");
    return AVERR_INVAL;
  }
  for (int p = 0; p < P_COUNT; p++) {
    int ret = compile(instance, p);
    if (ret < 0) return ret;
  }
  return 0;
}

void hue_uninit(AVFilterInstance *instance) {
  for (AVExpression *&e : ctx_of(instance)->expr) expression_release(&e);
}

int hue_query(AVFilterInstance *instance) {
  // Every entry has chroma planes, since hue_slice uses planes 1 and 2 without a test; gray is
  // therefore absent. An alpha plane is left as it is.
  static const int32_t kYuv[] = {PIXFMT_YUV420P,  PIXFMT_YUV422P,  PIXFMT_YUV444P,  PIXFMT_YUV410P,
                                 PIXFMT_YUV411P,  PIXFMT_YUV440P,  PIXFMT_YUVJ420P, PIXFMT_YUVJ422P,
                                 PIXFMT_YUVJ444P, PIXFMT_YUVJ440P, PIXFMT_YUVA420P, PIXFMT_YUVA422P,
                                 PIXFMT_YUVA444P, -1};
  return set_common_formats_from_list(instance, kYuv);
}

int hue_config_input(AVFilterEdge *inlink) {
  HueContext *s = ctx_of(inlink->destination);
  // r and tb are set once per configuration, while n, pts and t change with each frame. NAN stands
  // for an unknown rate; a parameter that becomes NaN through it falls back to a neutral value in
  // hue_filter_frame.
  s->var_values[VAR_R] = inlink->frame_rate.denominator ? fraction_to_double(inlink->frame_rate) : NAN;
  s->var_values[VAR_TB] = fraction_to_double(inlink->time_base);
  return draw_init(&s->draw, static_cast<AVPixFmt>(inlink->format));
}

struct HueJob {
  AVFrame *frame;
  // Cosine and sine factors with the saturation folded in, at 16 fractional bits: 1.0 is 65536.
  int64_t c, sn;
  int shift;  // luma offset
};

int hue_slice(AVFilterInstance *instance, void *arg, int job, int job_count) {
  const HueContext *s = ctx_of(instance);
  auto *td = static_cast<HueJob *>(arg);
  AVFrame *f = td->frame;
  if (td->shift) {
    const int h = f->height, y0 = h * job / job_count, y1 = h * (job + 1) / job_count;
    for (int y = y0; y < y1; y++) {
      uint8_t *row = f->planes[0] + y * static_cast<ptrdiff_t>(f->line_bytes[0]);
      for (int x = 0; x < f->width; x++) row[x] = static_cast<uint8_t>(std::clamp(row[x] + td->shift, 0, 255));
    }
  }
  const int ch = draw_plane_h(&s->draw, 1, f->height), cw = draw_plane_w(&s->draw, 1, f->width);
  const int y0 = ch * job / job_count, y1 = ch * (job + 1) / job_count;
  for (int y = y0; y < y1; y++) {
    uint8_t *u = f->planes[1] + y * static_cast<ptrdiff_t>(f->line_bytes[1]);
    uint8_t *v = f->planes[2] + y * static_cast<ptrdiff_t>(f->line_bytes[2]);
    for (int x = 0; x < cw; x++) {
      // Both differences are taken before u and v are written, since each result needs both. At 90
      // degrees and saturation 1, c is 0 and sn is 65536, so u 148, v 128 become u 128, v 148.
      const int64_t du = u[x] - 128, dv = v[x] - 128;
      const int64_t nu = 128 + ((du * td->c - dv * td->sn + 32768) >> 16);
      const int64_t nv = 128 + ((du * td->sn + dv * td->c + 32768) >> 16);
      // Strong saturation can leave the byte range: a difference of 100 at factor 2 gives 328,
      // stored as 255.
      u[x] = static_cast<uint8_t>(std::clamp<int64_t>(nu, 0, 255));
      v[x] = static_cast<uint8_t>(std::clamp<int64_t>(nv, 0, 255));
    }
  }
  return 0;
}

int hue_filter_frame(AVFilterEdge *inlink, AVFrame *frame) {
  AVFilterInstance *instance = inlink->destination;
  HueContext *s = ctx_of(instance);
  double *v = s->var_values;
  v[VAR_N] = static_cast<double>(s->frames++);
  v[VAR_PTS] = frame->pts == AV_TS_UNSET ? NAN : static_cast<double>(frame->pts);
  // NAN times the base stays NAN, so t is unknown whenever pts is.
  v[VAR_T] = v[VAR_PTS] * v[VAR_TB];
  double angle = 0;
  if (s->expr[P_DEGREES]) angle = expression_evaluate(s->expr[P_DEGREES], v, nullptr) * M_PI / 180;
  else if (s->expr[P_RADIANS]) angle = expression_evaluate(s->expr[P_RADIANS], v, nullptr);
  double sat = s->expr[P_SATURATION] ? expression_evaluate(s->expr[P_SATURATION], v, nullptr) : 1;
  double bright = s->expr[P_BRIGHTNESS] ? expression_evaluate(s->expr[P_BRIGHTNESS], v, nullptr) : 0;
  // Out-of-range values are clipped, as in the option ranges users know.
  sat = std::isnan(sat) ? 1 : std::clamp(sat, -10.0, 10.0);
  // NaN has to be tested on its own, as clamp lets it through and lround has no usable result for
  // it.
  bright = std::isnan(bright) ? 0 : std::clamp(bright, -10.0, 10.0);
  // An infinite angle has no cosine, so it counts as no rotation, like NaN.
  if (!std::isfinite(angle)) angle = 0;
  // Brightness 1 gives lround(25.5) = 26 and -10 gives -255. An angle of 180 degrees at saturation
  // 1 gives c = -65536, which mirrors both chroma values around 128.
  HueJob td{frame, std::llround(65536 * sat * std::cos(angle)), std::llround(65536 * sat * std::sin(angle)),
            static_cast<int>(std::lround(25.5 * bright))};
  // The chroma height caps the job count, so that each job gets at least one chroma row.
  const int threads = instance_thread_count(instance);
  (void)instance_execute(instance, hue_slice, &td, nullptr, std::min(draw_plane_h(&s->draw, 1, frame->height), threads));
  return edge_filter_frame(instance->output_edges[0], frame);
}

// Handed to draw_option_command as a callback. It stops at the first failure, with the earlier
// parameters already replaced.
int compile_all(AVFilterInstance *instance) {
  for (int p = 0; p < P_COUNT; p++)
    if (int ret = compile(instance, p); ret < 0) return ret;
  return 0;
}

int hue_process_command(AVFilterInstance *instance, const char *command, const char *argument, char *, int, int) {
  HueContext *s = ctx_of(instance);
  int ret = draw_option_command(instance, command, argument, compile_all);
  if (ret < 0) return ret;
  // Setting one angle form drops the other.
  const int other = !std::strcmp(command, "h") ? P_RADIANS : !std::strcmp(command, "H") ? P_DEGREES : -1;
  // Text and expression both have to go: hue_filter_frame prefers degrees, so a left-over h would
  // hide a new H, and a left-over text would be compiled again by the next compile_all.
  if (other >= 0) {
    mem_free_and_null(&s->text[other]);
    expression_release(&s->expr[other]);
  }
  return 0;
}

// hue_slice changes the planes in place, so the frame must not be shared.
const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_VIDEO, PORT_NEEDS_WRITABLE, {nullptr}, hue_filter_frame, nullptr, hue_config_input},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

}  // namespace

const AVFilter filter_def_hue = {
    .name = "hue",
    .description = "Adjust the hue and saturation of the input video.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kHueClass,
    .flags = FILTER_SLICE_THREADS | FILTER_TIMELINE_GENERIC,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = hue_init,
    .uninit = hue_uninit,
    .formats = {.query = hue_query},
    .private_size = sizeof(HueContext),
    .process_command = hue_process_command,
};
