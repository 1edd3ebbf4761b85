// "fade": fades the picture in from, or out to, a colour (or its alpha to
// transparent), over a number of frames or a span of time. Each frame's
// mix is one table per component: v' = (v L + c (65536 - L) + 32768) >> 16.
#include <climits>
#include <cstddef>
#include <cstdint>

#include "filter/graph/internal.h"
#include "filter/video/draw.h"
#include "filter/video/video_filters.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/option.h"
#include "util/rational.h"

namespace {

enum FadeType : int { FADE_IN = 0, FADE_OUT = 1 };

// The options come first, then what is derived from them. luts is rebuilt for each frame that
// needs mixing, and frame_index counts the frames received so far.
struct FadeContext {
  const AVClass *av_class;
  int type;
  int start_frame;
  int nb_frames;
  int alpha;
  int64_t start_time;  // microseconds
  int64_t duration;    // microseconds
  uint8_t rgba[4];

  DrawFormat draw;
  DrawColor color;
  uint8_t luts[4][256];
  int64_t frame_index;
};
// The class pointer must lead the struct, because option code reaches it through the plain context
// pointer.
static_assert(offsetof(FadeContext, av_class) == 0);

#define OFF(f) static_cast<int32_t>(offsetof(FadeContext, f))
constexpr uint32_t kF = OPTF_VIDEO | OPTF_FILTERING;
// None of these carries a run-time flag, so the colour can be converted once in fade_config_input.
// "in" and "out" are constants tied to the type options by the shared unit name.
const AVOption kFadeOptions[] = {
    {"type", "set the fade direction", OFF(type), OPT_INT, {.i64 = FADE_IN}, FADE_IN, FADE_OUT, kF, "type"},
    {"t", "set the fade direction", OFF(type), OPT_INT, {.i64 = FADE_IN}, FADE_IN, FADE_OUT, kF, "type"},
    {"in", "fade-in", 0, OPT_CONST, {.i64 = FADE_IN}, 0, 0, kF, "type"},
    {"out", "fade-out", 0, OPT_CONST, {.i64 = FADE_OUT}, 0, 0, kF, "type"},
    {"start_frame", "Number of the first frame to which to apply the effect.", OFF(start_frame), OPT_INT, {.i64 = 0},
     0, INT_MAX, kF, nullptr},
    {"s", "Number of the first frame to which to apply the effect.", OFF(start_frame), OPT_INT, {.i64 = 0}, 0,
     INT_MAX, kF, nullptr},
    {"nb_frames", "Number of frames to which the effect should be applied.", OFF(nb_frames), OPT_INT, {.i64 = 25}, 1,
     INT_MAX, kF, nullptr},
    {"n", "Number of frames to which the effect should be applied.", OFF(nb_frames), OPT_INT, {.i64 = 25}, 1,
     INT_MAX, kF, nullptr},
    {"alpha", "fade alpha if it is available on the input", OFF(alpha), OPT_BOOLEAN, {.i64 = 0}, 0, 1, kF, nullptr},
    {"start_time", "Number of seconds of the beginning of the effect.", OFF(start_time), OPT_DURATION, {.i64 = 0}, 0,
     static_cast<double>(INT64_MAX), kF, nullptr},
    {"st", "Number of seconds of the beginning of the effect.", OFF(start_time), OPT_DURATION, {.i64 = 0}, 0,
     static_cast<double>(INT64_MAX), kF, nullptr},
    {"duration", "Duration of the effect in seconds.", OFF(duration), OPT_DURATION, {.i64 = 0}, 0,
     static_cast<double>(INT64_MAX), kF, nullptr},
    {"d", "Duration of the effect in seconds.", OFF(duration), OPT_DURATION, {.i64 = 0}, 0,
     static_cast<double>(INT64_MAX), kF, nullptr},
    {"color", "set color", OFF(rgba), OPT_COLOR, {.str = "black"}, 0, 0, kF, nullptr},
    {"c", "set color", OFF(rgba), OPT_COLOR, {.str = "black"}, 0, 0, kF, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kFadeClass = {.name = "fade", .item_name_fn = default_item_name, .options = kFadeOptions,
                            .category = CAT_FILTER};

FadeContext *ctx_of(AVFilterInstance *instance) { return static_cast<FadeContext *>(instance->priv); }

int fade_config_input(AVFilterEdge *inlink) {
  FadeContext *s = ctx_of(inlink->destination);
  int ret = draw_init(&s->draw, static_cast<AVPixFmt>(inlink->format));
  if (ret < 0) return ret;
  // Without an alpha component, mask bit 3 would match nothing in draw_apply_luts and the fade
  // would silently do nothing.
  if (s->alpha && !(s->draw.desc->flags & PF_ALPHA)) {
    log_message(inlink->destination, LOG_ERROR, "Alpha fading needs an input with alpha, %s has none.\n",
                pixfmt_name(s->draw.format));
    return AVERR_INVAL;
  }
  draw_color_rgba(&s->draw, &s->color, s->rgba);
  return 0;
}

// How much of the picture shows, 0..65536.
int64_t level(const FadeContext *s, const AVFilterEdge *inlink, const AVFrame *frame) {
  int64_t l;
  // Any nonzero time option selects timing by timestamp, and start_frame and nb_frames are then
  // ignored.
  if (s->start_time || s->duration) {
    // A frame without a timestamp can't be placed, so it is shown in full; returning here skips
    // the inversion for fade-out.
    if (frame->pts == AV_TS_UNSET) return 65536;
    const int64_t t = scale_to_base(frame->pts, inlink->time_base, AVFraction{1, 1000000});
    // In microseconds: start 2 s, duration 1 s and t = 2.25 s give 250000 * 65536 / 1000000 =
    // 16384, a quarter. With no duration the level jumps from 0 to 65536 at the start time, which
    // also avoids dividing by zero.
    if (t < s->start_time) l = 0;
    else if (!s->duration || t >= s->start_time + s->duration) l = 65536;
    else l = (t - s->start_time) * 65536 / s->duration;
  } else {
    const int64_t n = s->frame_index - s->start_frame;
    // With 25 frames from frame 0, the levels are 0 at frame 0, 13107 at frame 5 and 65536 from
    // frame 25 on.
    l = n <= 0 ? 0 : n >= s->nb_frames ? 65536 : n * 65536 / s->nb_frames;
  }
  // Fade-out mirrors the curve: full picture up to the start, only the target from the end on.
  return s->type == FADE_IN ? l : 65536 - l;
}

int fade_filter_frame(AVFilterEdge *inlink, AVFrame *frame) {
  AVFilterInstance *instance = inlink->destination;
  FadeContext *s = ctx_of(instance);
  const int64_t l = level(s, inlink, frame);
  // Counts after level() has used the index, so the first frame is 0, and before the early return,
  // so frames passed through unchanged count too.
  s->frame_index++;
  // At full level the tables would map every value to itself, so the frame goes on untouched.
  if (l >= 65536) return edge_filter_frame(instance->output_edges[0], frame);
  // Bit 3 is alpha and bits 0 to 2 are the colour components; the two are never faded together.
  const unsigned mask = s->alpha ? 0x8 : 0x7;
  for (int c = 0; c < 4; c++) {
    if (!(mask & (1u << c))) continue;
    // Fading alpha aims at 0, fully transparent, and ignores the chosen colour.
    const int64_t target = s->alpha ? 0 : s->color.comp[c];
    // The weights add up to 65536, so the result stays between v and the target. For v = 200,
    // target 16 and l = 16384: (3276800 + 786432 + 32768) >> 16 = 62.
    for (int v = 0; v < 256; v++)
      s->luts[c][v] = static_cast<uint8_t>((v * l + target * (65536 - l) + 32768) >> 16);
  }
  // The slices read luts from the context while they run, so the tables must stay unchanged until
  // this returns. It also sends the frame on.
  return draw_lut_frame(instance, &s->draw, frame, s->luts, mask);
}

// The tables are applied in place, so the frame has to be writable.
const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_VIDEO, PORT_NEEDS_WRITABLE, {nullptr}, fade_filter_frame, nullptr, fade_config_input},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

}  // namespace

const AVFilter filter_def_fade = {
    .name = "fade",
    .description = "Fade in/out input video.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kFadeClass,
    .flags = FILTER_SLICE_THREADS | FILTER_TIMELINE_GENERIC,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .formats = {.query = draw_query_formats},
    .private_size = sizeof(FadeContext),
};
