// "telecine": turns progressive frames into fields by a pull-down pattern
// (each digit: how many fields the next frame gives; "23" makes 24 fps into
// 30), fields alternating in parity from first_field on, and weaves each
// two consecutive fields into one output frame.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "filter/graph/formats.h"
#include "filter/graph/internal.h"
#include "filter/video/draw.h"
#include "filter/video/video_filters.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/option.h"
#include "util/rational.h"

namespace {

// Changes the frame rate by spreading input frames over a varying number of fields. telecine_init
// checks the pattern and adds up its digits, telecine_config_output turns the sum into the output
// rate, and telecine_filter_frame spends one digit on each input frame, copying rows of
// alternating parity with copy_field. A half-filled picture waits in pending between calls, so
// pattern position, parity and pending together carry the cadence from frame to frame and must
// change in step. Output timestamps come from a counter; the input supplies only the start.
struct TelecineContext {
  const AVClass *av_class;
  int first_field;  // 0 top, 1 bottom
  char *pattern;

  int pattern_sum;
  int pattern_len;
  int pattern_pos;
  int parity;       // of the next field
  AVFrame *pending; // an output frame with one field so far
  int64_t out_count;
  int64_t start_pts;
  DrawFormat draw;
};
static_assert(offsetof(TelecineContext, av_class) == 0);

#define OFF(f) static_cast<int32_t>(offsetof(TelecineContext, f))
constexpr uint32_t kF = OPTF_VIDEO | OPTF_FILTERING;
const AVOption kTelecineOptions[] = {
    {"first_field", "select first field", OFF(first_field), OPT_INT, {.i64 = 0}, 0, 1, kF, "field"},
    {"top", "select top field first", 0, OPT_CONST, {.i64 = 0}, 0, 0, kF, "field"},
    {"t", "select top field first", 0, OPT_CONST, {.i64 = 0}, 0, 0, kF, "field"},
    {"bottom", "select bottom field first", 0, OPT_CONST, {.i64 = 1}, 0, 0, kF, "field"},
    {"b", "select bottom field first", 0, OPT_CONST, {.i64 = 1}, 0, 0, kF, "field"},
    {"pattern", "pattern that describe for how many fields a frame is to be displayed", OFF(pattern), OPT_STRING,
     {.str = "23"}, 0, 0, kF, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kTelecineClass = {.name = "telecine", .item_name_fn = default_item_name,
                                .options = kTelecineOptions, .category = CAT_FILTER};

TelecineContext *ctx_of(AVFilterInstance *instance) { return static_cast<TelecineContext *>(instance->priv); }

int telecine_init(AVFilterInstance *instance) {
  TelecineContext *s = ctx_of(instance);
  const char *p = s->pattern ? s->pattern : "";
  if (!*p) {
    log_message(instance, LOG_ERROR, "No pattern provided.\n");
    return AVERR_INVAL;
  }
  for (; *p; p++) {
    // With at most 1000 digits the sum cannot exceed 9000, so it and 2 * pattern_len fit easily
    // into the rate fraction.
    if (*p < '0' || *p > '9' || s->pattern_len >= 1000) {
      log_message(instance, LOG_ERROR, "Provided pattern includes non-numeric characters.\n");
      return AVERR_INVAL;
    }
    s->pattern_sum += *p - '0';
    s->pattern_len++;
  }
  // A single 0 digit is fine and drops a frame, but zeros alone would give an output rate of 0,
  // which cannot be inverted into a time base.
  if (!s->pattern_sum) {
    log_message(instance, LOG_ERROR, "The pattern gives no fields.\n");
    return AVERR_INVAL;
  }
  s->parity = s->first_field;
  s->start_pts = AV_TS_UNSET;
  return 0;
}

// A picture still waiting for its second field at this point is freed, not sent.
void telecine_uninit(AVFilterInstance *instance) { frame_free(&ctx_of(instance)->pending); }

int telecine_query(AVFilterInstance *instance) {
  // These formats keep 8-bit samples in separate planes, which copy_field counts on when it uses a
  // plane's width as a byte count.
  static const int32_t kPlanar[] = {PIXFMT_YUV420P,  PIXFMT_YUV422P,  PIXFMT_YUV444P,  PIXFMT_YUV410P,
                                    PIXFMT_YUV411P,  PIXFMT_YUV440P,  PIXFMT_YUVJ420P, PIXFMT_YUVJ422P,
                                    PIXFMT_YUVJ444P, PIXFMT_YUVJ440P, PIXFMT_YUVA420P, PIXFMT_YUVA422P,
                                    PIXFMT_YUVA444P, PIXFMT_GRAY,     PIXFMT_GBRP,     PIXFMT_GBRAP,    -1};
  return set_common_formats_from_list(instance, kPlanar);
}

int telecine_config_output(AVFilterEdge *outlink) {
  AVFilterInstance *instance = outlink->source;
  TelecineContext *s = ctx_of(instance);
  const AVFilterEdge *inlink = instance->input_edges[0];
  if (inlink->frame_rate.numerator <= 0 || inlink->frame_rate.denominator <= 0) {
    log_message(instance, LOG_ERROR, "The input frame rate is unknown.\n");
    return AVERR_INVAL;
  }
  // Frames out per frame in: pattern_sum / (2 * pattern_len).
  outlink->frame_rate = fraction_multiply(inlink->frame_rate, AVFraction{s->pattern_sum, 2 * s->pattern_len});
  // For "23" at 24 fps the sum is 5 and the length 2, so the rate is 24 * 5 / 4 = 30 and one tick
  // of 1/30 s is one output frame.
  outlink->time_base = fraction_invert(outlink->frame_rate);
  return draw_init(&s->draw, static_cast<AVPixFmt>(inlink->format));
}

void copy_field(const TelecineContext *s, AVFrame *dst, const AVFrame *src, int parity) {
  for (int p = 0; p < s->draw.planes; p++) {
    const auto bytes = static_cast<size_t>(draw_plane_w(&s->draw, p, src->width));
    const int h = draw_plane_h(&s->draw, p, src->height);
    // Parity 0 takes rows 0, 2, 4 and so on, parity 1 rows 1, 3, 5. The other rows of dst stay
    // untouched, so two calls with opposite parity weave one full picture.
    for (int y = parity; y < h; y += 2)
      std::memcpy(dst->planes[p] + y * static_cast<ptrdiff_t>(dst->line_bytes[p]),
                  src->planes[p] + y * static_cast<ptrdiff_t>(src->line_bytes[p]), bytes);
  }
}

int telecine_filter_frame(AVFilterEdge *inlink, AVFrame *frame) {
  AVFilterInstance *instance = inlink->destination;
  TelecineContext *s = ctx_of(instance);
  AVFilterEdge *outlink = instance->output_edges[0];
  // Only the first known timestamp is taken, converted to output ticks; later input timestamps
  // have no effect.
  if (s->start_pts == AV_TS_UNSET && frame->pts != AV_TS_UNSET)
    s->start_pts = scale_to_base(frame->pts, inlink->time_base, outlink->time_base);
  // With "23" and top field first, frames A, B, C, D give the field pairs AA, BB, BC, CD, DD: four
  // frames in, five out.
  const int fields = s->pattern[s->pattern_pos] - '0';
  // Moves on even for a digit of 0, whose frame is then freed without giving a field.
  s->pattern_pos = (s->pattern_pos + 1) % s->pattern_len;
  int ret = 0;
  for (int i = 0; i < fields && ret >= 0; i++) {
    if (!s->pending) {
      s->pending = edge_get_output_picture(outlink, frame, frame->width, frame->height, &ret);
      if (!s->pending) break;
      s->pending->interlaced = 1;
      // Each picture takes two fields, so parity is back at first_field whenever a new one starts,
      // and the flag is the same for all pictures.
      s->pending->top_field_first = s->parity == 0;
      copy_field(s, s->pending, frame, s->parity);
    } else {
      copy_field(s, s->pending, frame, s->parity);
      AVFrame *out = s->pending;
      // Cleared before the send, which takes the picture over; otherwise the next field would be
      // written into it and telecine_uninit would free it again.
      s->pending = nullptr;
      // Counts up by one per picture, starting from 0 if no input frame has had a timestamp yet.
      out->pts = (s->start_pts == AV_TS_UNSET ? 0 : s->start_pts) + s->out_count++;
      out->duration = 1;
      ret = edge_filter_frame(outlink, out);
    }
    s->parity ^= 1;
  }
  // The rows needed have been copied, so the input is released even while pending waits for a
  // field from the next frame.
  frame_free(&frame);
  return ret;
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, telecine_filter_frame, nullptr, nullptr},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, telecine_config_output},
};

}  // namespace

// uninit is there for the pending picture, the one frame held between calls.
const AVFilter filter_def_telecine = {
    .name = "telecine",
    .description = "Apply a telecine pattern.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kTelecineClass,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = telecine_init,
    .uninit = telecine_uninit,
    .formats = {.query = telecine_query},
    .private_size = sizeof(TelecineContext),
};
