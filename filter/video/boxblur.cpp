// "boxblur": a box filter of a given radius run "power" times along rows and
// then along columns of each plane; edges repeat their last sample and each
// pass rounds to nearest: (sum + r) / (2r + 1).
#include <algorithm>
#include <climits>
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

// The order has to match kVarNames, since values are looked up by position.
enum BlurVar : int { VAR_W, VAR_H, VAR_CW, VAR_CH, VAR_HSUB, VAR_VSUB, VAR_COUNT };
const char *const kVarNames[] = {"w", "h", "cw", "ch", "hsub", "vsub", nullptr};
static_assert(sizeof kVarNames / sizeof kVarNames[0] == VAR_COUNT + 1);

// Options are held per kind of plane; boxblur_config_input resolves them into radius and passes
// per plane, which is what the frame path reads.
struct BoxblurContext {
  const AVClass *av_class;
  char *radius_text[3];  // luma, chroma, alpha
  int power[3];

  int radius[4];  // per plane
  int passes[4];
  DrawFormat draw;
  uint8_t *scratch;  // one plane's worth of the largest plane
};
static_assert(offsetof(BoxblurContext, av_class) == 0);

#define OFF(f) static_cast<int32_t>(offsetof(BoxblurContext, f))
constexpr uint32_t kF = OPTF_VIDEO | OPTF_FILTERING;
// Option offsets step through radius_text and power by these sizes: luma is element 0, chroma
// element 1, alpha element 2.
constexpr int32_t kPtr = static_cast<int32_t>(sizeof(char *));
constexpr int32_t kInt = static_cast<int32_t>(sizeof(int));
const AVOption kBoxblurOptions[] = {
    {"luma_radius", "Radius of the luma blurring box", OFF(radius_text), OPT_STRING, {.str = "2"}, 0, 0, kF, nullptr},
    {"lr", "Radius of the luma blurring box", OFF(radius_text), OPT_STRING, {.str = "2"}, 0, 0, kF, nullptr},
    {"luma_power", "How many times should the boxblur be applied to luma", OFF(power), OPT_INT, {.i64 = 2}, 0,
     INT_MAX, kF, nullptr},
    {"lp", "How many times should the boxblur be applied to luma", OFF(power), OPT_INT, {.i64 = 2}, 0, INT_MAX, kF,
     nullptr},
    {"chroma_radius", "Radius of the chroma blurring box", OFF(radius_text) + kPtr, OPT_STRING, {.str = nullptr}, 0,
     0, kF, nullptr},
    {"cr", "Radius of the chroma blurring box", OFF(radius_text) + kPtr, OPT_STRING, {.str = nullptr}, 0, 0, kF,
     nullptr},
    {"chroma_power", "How many times should the boxblur be applied to chroma", OFF(power) + kInt, OPT_INT,
     {.i64 = -1}, -1, INT_MAX, kF, nullptr},
    {"cp", "How many times should the boxblur be applied to chroma", OFF(power) + kInt, OPT_INT, {.i64 = -1}, -1,
     INT_MAX, kF, nullptr},
    {"alpha_radius", "Radius of the alpha blurring box", OFF(radius_text) + 2 * kPtr, OPT_STRING, {.str = nullptr}, 0,
     0, kF, nullptr},
    {"ar", "Radius of the alpha blurring box", OFF(radius_text) + 2 * kPtr, OPT_STRING, {.str = nullptr}, 0, 0, kF,
     nullptr},
    {"alpha_power", "How many times should the boxblur be applied to alpha", OFF(power) + 2 * kInt, OPT_INT,
     {.i64 = -1}, -1, INT_MAX, kF, nullptr},
    {"ap", "How many times should the boxblur be applied to alpha", OFF(power) + 2 * kInt, OPT_INT, {.i64 = -1}, -1,
     INT_MAX, kF, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kBoxblurClass = {.name = "boxblur", .item_name_fn = default_item_name, .options = kBoxblurOptions,
                               .category = CAT_FILTER};

BoxblurContext *ctx_of(AVFilterInstance *instance) { return static_cast<BoxblurContext *>(instance->priv); }

int boxblur_query(AVFilterInstance *instance) {
  // The blur reads one byte per sample with row neighbours one byte apart, so the list is limited
  // to planar 8-bit formats. The -1 ends it.
  static const int32_t kPlanar[] = {PIXFMT_YUV420P,  PIXFMT_YUV422P,  PIXFMT_YUV444P,  PIXFMT_YUV410P,
                                    PIXFMT_YUV411P,  PIXFMT_YUV440P,  PIXFMT_YUVJ420P, PIXFMT_YUVJ422P,
                                    PIXFMT_YUVJ444P, PIXFMT_YUVJ440P, PIXFMT_YUVA420P, PIXFMT_YUVA422P,
                                    PIXFMT_YUVA444P, PIXFMT_GRAY,     PIXFMT_GBRP,     PIXFMT_GBRAP,    -1};
  return set_common_formats_from_list(instance, kPlanar);
}

void boxblur_uninit(AVFilterInstance *instance) { mem_free_and_null(&ctx_of(instance)->scratch); }

int boxblur_config_input(AVFilterEdge *inlink) {
  AVFilterInstance *instance = inlink->destination;
  BoxblurContext *s = ctx_of(instance);
  int ret = draw_init(&s->draw, static_cast<AVPixFmt>(inlink->format));
  if (ret < 0) return ret;
  const PixelFormatInfo *desc = s->draw.desc;
  double v[VAR_COUNT];
  v[VAR_W] = inlink->width;
  v[VAR_H] = inlink->height;
  v[VAR_HSUB] = 1 << desc->log2_chroma_w;
  v[VAR_VSUB] = 1 << desc->log2_chroma_h;
  // RGB has no chroma planes, so cw and ch are the full picture size there.
  v[VAR_CW] = draw_plane_w(&s->draw, s->draw.rgb ? 0 : 1, inlink->width);
  v[VAR_CH] = draw_plane_h(&s->draw, s->draw.rgb ? 0 : 1, inlink->height);
  static const char *const kNames[] = {"luma", "chroma", "alpha"};
  int radius[3], power[3];
  for (int k = 0; k < 3; k++) {
    // Chroma and alpha follow luma unless given.
    const char *text = s->radius_text[k] ? s->radius_text[k] : s->radius_text[0] ? s->radius_text[0] : "2";
    // A negative power means not given: with luma_power=3 and the others left at -1, all three
    // become 3.
    power[k] = s->power[k] >= 0 ? s->power[k] : s->power[0];
    double r = 0;
    ret = expression_compile_and_evaluate(
        &r, text, {.compile = {.const_names = kVarNames, .log_ctx = instance}, .const_values = v});
    // All three expressions are evaluated whatever planes the format has, so a broken alpha radius
    // is an error on YUV420P too.
    if (ret < 0) {
      log_message(instance, LOG_ERROR, "Error when evaluating %s radius expression '%s'\n", kNames[k], text);
      return ret;
    }
    // Huge results are pinned to values an int can hold before the cast, and the limit check below
    // then judges them. The cast drops the fraction, so 2.9 becomes 2.
    radius[k] = r > INT_MAX / 4 ? INT_MAX / 4 : r < INT_MIN / 4 ? INT_MIN / 4 : static_cast<int>(r);
  }
  int largest = 0;
  for (int p = 0; p < s->draw.planes; p++) {
    const bool alpha = (desc->flags & PF_ALPHA) && p == desc->comp[3].plane;
    // Picks the option set for the plane: in YUVA420P planes 0 to 3 use luma, chroma, chroma and
    // alpha, while the colour planes of GBRAP all use luma.
    const int k = alpha ? 2 : (!s->draw.rgb && (p == 1 || p == 2)) ? 1 : 0;
    const int w = draw_plane_w(&s->draw, p, inlink->width), h = draw_plane_h(&s->draw, p, inlink->height);
    // The limit is per plane: 1920x1080 in 4:2:0 allows 540 for luma but 270 for the 960x540
    // chroma planes, so a radius inherited from luma can fail there.
    const int limit = std::min(w, h) / 2;
    if (radius[k] < 0 || radius[k] > limit) {
      log_message(instance, LOG_ERROR, "Invalid %s_radius radius value %d, must be >= 0 and <= %d\n", kNames[k],
                  radius[k], limit);
      return AVERR_INVAL;
    }
    s->radius[p] = radius[k];
    // A box of radius 0 is a single sample and would leave the plane unchanged, so its passes are
    // dropped.
    s->passes[p] = radius[k] ? power[k] : 0;
    largest = std::max(largest, w * h);
  }
  // Released first so that configuring the input again does not leak the old buffer. The extra
  // byte keeps the requested size above zero.
  mem_free_and_null(&s->scratch);
  s->scratch = static_cast<uint8_t *>(mem_alloc(static_cast<size_t>(largest) + 1));
  return s->scratch ? 0 : AVERR_NOMEM;
}

// One box pass over n samples spaced step apart, src to dst.
void box_line(uint8_t *dst, ptrdiff_t dst_step, const uint8_t *src, ptrdiff_t src_step, int n, int r) {
  const int len = 2 * r + 1;
  // The window around sample 0 has r positions left of the edge, which count as src[0]. For 10 20
  // 30 40 and r = 1 the sum starts at 10 + 10 + 20 = 40 and the outputs are 13 20 30 37.
  int sum = src[0] * r;
  for (int i = 0; i <= r; i++) sum += src[std::min(i, n - 1) * src_step];
  for (int x = 0; x < n; x++) {
    dst[x * dst_step] = static_cast<uint8_t>((sum + r) / len);
    // One sample enters and one leaves, both with clamped indices, so the sum keeps 2r + 1 terms
    // and the cost per sample does not grow with r.
    sum += src[std::min(x + r + 1, n - 1) * src_step] - src[std::max(x - r, 0) * src_step];
  }
}

// One sweep over one plane, shared by its slices. They only read this struct and write separate
// rows or columns, so they need no locking.
struct BlurJob {
  uint8_t *data;  // the plane, blurred in place
  ptrdiff_t line;
  uint8_t *scratch;  // w x h, packed
  int w, h, r;
  bool rows;  // rows: data -> scratch; columns: scratch -> data
};

int blur_slice(AVFilterInstance *, void *arg, int job, int job_count) {
  auto *td = static_cast<BlurJob *>(arg);
  if (td->rows) {
    // Each slice ends where the next begins: 10 rows in 4 jobs split at 0, 2, 5, 7 and 10.
    const int y0 = td->h * job / job_count, y1 = td->h * (job + 1) / job_count;
    for (int y = y0; y < y1; y++) box_line(td->scratch + y * td->w, 1, td->data + y * td->line, 1, td->w, td->r);
  } else {
    // The scratch buffer has no row padding, so a step down a column is w there but line in the
    // frame.
    const int x0 = td->w * job / job_count, x1 = td->w * (job + 1) / job_count;
    for (int x = x0; x < x1; x++) box_line(td->data + x, td->line, td->scratch + x, td->w, td->h, td->r);
  }
  return 0;
}

int boxblur_filter_frame(AVFilterEdge *inlink, AVFrame *frame) {
  AVFilterInstance *instance = inlink->destination;
  BoxblurContext *s = ctx_of(instance);
  const int threads = instance_thread_count(instance);
  for (int p = 0; p < s->draw.planes; p++) {
    BlurJob td{frame->planes[p], frame->line_bytes[p], s->scratch, draw_plane_w(&s->draw, p, frame->width),
               draw_plane_h(&s->draw, p, frame->height), s->radius[p], true};
    // Each pass sweeps rows into scratch and columns back, so the result ends up in the frame
    // again. A column crosses every row slice, and td is reused, so the code relies on
    // instance_execute returning only when its jobs are done.
    for (int pass = 0; pass < s->passes[p]; pass++) {
      td.rows = true;
      (void)instance_execute(instance, blur_slice, &td, nullptr, std::min(td.h, threads));
      td.rows = false;
      (void)instance_execute(instance, blur_slice, &td, nullptr, std::min(td.w, threads));
    }
  }
  return edge_filter_frame(instance->output_edges[0], frame);
}

// The column sweep writes into the frame it was given, hence the request for a writable one.
const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_VIDEO, PORT_NEEDS_WRITABLE, {nullptr}, boxblur_filter_frame, nullptr, boxblur_config_input},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

}  // namespace

const AVFilter filter_def_boxblur = {
    .name = "boxblur",
    .description = "Blur the input.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kBoxblurClass,
    .flags = FILTER_SLICE_THREADS | FILTER_TIMELINE_GENERIC,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .uninit = boxblur_uninit,
    .formats = {.query = boxblur_query},
    .private_size = sizeof(BoxblurContext),
};
