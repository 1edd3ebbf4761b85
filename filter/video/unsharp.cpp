// "unsharp": sharpens (positive amount) or blurs (negative) each plane by
// its difference from a box average of msize_x by msize_y samples, edges
// repeated. With N samples in the box, their sum S and A = round(65536 *
// amount): v' = v + floor((A (N v - S) + N 2^15) / (N 2^16)), clipped.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "filter/graph/formats.h"
#include "filter/graph/internal.h"
#include "filter/video/draw.h"
#include "filter/video/video_filters.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

// Filters each plane in place in two passes over a shared buffer: the first stores horizontal box
// sums, the second adds them vertically and corrects every sample. unsharp_config_input ties each
// plane to its luma, chroma or alpha settings and allocates the buffer; unsharp_filter_frame then
// takes the planes one after another and runs unsharp_slice twice on each, split into jobs by
// rows. The second pass reads sums made by other jobs, so the whole first pass must be finished
// before it starts.
struct UnsharpParams {
  int msize_x, msize_y;
  double amount;
};

struct UnsharpContext {
  const AVClass *av_class;
  UnsharpParams luma, chroma, alpha;

  DrawFormat draw;
  // These point into this same context, at luma, chroma or alpha, and own nothing.
  const UnsharpParams *plane_params[4];
  int32_t *sums;  // horizontal sums of the largest plane
};
static_assert(offsetof(UnsharpContext, av_class) == 0);

#define OFF(f) static_cast<int32_t>(offsetof(UnsharpContext, f))
constexpr uint32_t kF = OPTF_VIDEO | OPTF_FILTERING;
// Makes six options for one parameter group: a long and a short name for each of the three values,
// with both names writing the same field. The defaults further down sharpen luma only, as 0 leaves
// a plane alone.
#define PARAMS(long_prefix, short_prefix, field, default_amount)                                                     \
  {long_prefix "_msize_x", "set " long_prefix " matrix horizontal size", OFF(field.msize_x), OPT_INT, {.i64 = 5}, 3, \
   23, kF, nullptr},                                                                                                 \
      {short_prefix "x", "set " long_prefix " matrix horizontal size", OFF(field.msize_x), OPT_INT, {.i64 = 5}, 3,  \
       23, kF, nullptr},                                                                                             \
      {long_prefix "_msize_y", "set " long_prefix " matrix vertical size", OFF(field.msize_y), OPT_INT, {.i64 = 5}, \
       3, 23, kF, nullptr},                                                                                          \
      {short_prefix "y", "set " long_prefix " matrix vertical size", OFF(field.msize_y), OPT_INT, {.i64 = 5}, 3, 23, \
       kF, nullptr},                                                                                                 \
      {long_prefix "_amount", "set " long_prefix " effect strength", OFF(field.amount), OPT_DOUBLE,                 \
       {.dbl = default_amount}, -2, 5, kF, nullptr},                                                                 \
      {short_prefix "a", "set " long_prefix " effect strength", OFF(field.amount), OPT_DOUBLE,                      \
       {.dbl = default_amount}, -2, 5, kF, nullptr}
const AVOption kUnsharpOptions[] = {
    PARAMS("luma", "l", luma, 1.0),
    PARAMS("chroma", "c", chroma, 0.0),
    PARAMS("alpha", "a", alpha, 0.0),
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef PARAMS
#undef OFF

const AVClass kUnsharpClass = {.name = "unsharp", .item_name_fn = default_item_name, .options = kUnsharpOptions,
                               .category = CAT_FILTER};

UnsharpContext *ctx_of(AVFilterInstance *instance) { return static_cast<UnsharpContext *>(instance->priv); }

int unsharp_init(AVFilterInstance *instance) {
  UnsharpContext *s = ctx_of(instance);
  // The order must match kNames, which supplies the name for the error message.
  const UnsharpParams *all[] = {&s->luma, &s->chroma, &s->alpha};
  static const char *const kNames[] = {"luma", "chroma", "alpha"};
  for (int k = 0; k < 3; k++) {
    // The box reaches size / 2 samples to each side of the centre, so only an odd size matches the
    // count used as divisor: 5 gives radius 2 and 5 samples, but 4 would also sum 5 while counting
    // 4.
    if (!(all[k]->msize_x & 1) || !(all[k]->msize_y & 1)) {
      log_message(instance, LOG_ERROR, "Invalid even size for %s matrix size %dx%d\n", kNames[k], all[k]->msize_x,
                  all[k]->msize_y);
      return AVERR_INVAL;
    }
  }
  return 0;
}

void unsharp_uninit(AVFilterInstance *instance) { mem_free_and_null(&ctx_of(instance)->sums); }

int unsharp_query(AVFilterInstance *instance) {
  // unsharp_slice steps one byte per sample and knows no component offset, so a format added here
  // must be 8-bit with one component per plane. The list ends with -1.
  static const int32_t kPlanar[] = {PIXFMT_YUV420P,  PIXFMT_YUV422P,  PIXFMT_YUV444P,  PIXFMT_YUV410P,
                                    PIXFMT_YUV411P,  PIXFMT_YUV440P,  PIXFMT_YUVJ420P, PIXFMT_YUVJ422P,
                                    PIXFMT_YUVJ444P, PIXFMT_YUVJ440P, PIXFMT_YUVA420P, PIXFMT_YUVA422P,
                                    PIXFMT_YUVA444P, PIXFMT_GRAY,     -1};
  return set_common_formats_from_list(instance, kPlanar);
}

int unsharp_config_input(AVFilterEdge *inlink) {
  AVFilterInstance *instance = inlink->destination;
  UnsharpContext *s = ctx_of(instance);
  int ret = draw_init(&s->draw, static_cast<AVPixFmt>(inlink->format));
  if (ret < 0) return ret;
  const PixelFormatInfo *desc = s->draw.desc;
  for (int p = 0; p < s->draw.planes; p++) {
    // The flag is tested first because comp[3] describes alpha only in formats that have it.
    const bool alpha = (desc->flags & PF_ALPHA) && p == desc->comp[3].plane;
    s->plane_params[p] = alpha ? &s->alpha : (p == 1 || p == 2) ? &s->chroma : &s->luma;
  }
  // Freed first so that configuring the link again does not leak the earlier buffer.
  mem_free_and_null(&s->sums);
  // A full-resolution plane has the most samples, so one buffer serves all planes in turn; smaller
  // ones use just its front.
  s->sums = static_cast<int32_t *>(
      mem_alloc_array(static_cast<size_t>(inlink->width) * static_cast<size_t>(inlink->height), sizeof(int32_t)));
  return s->sums ? 0 : AVERR_NOMEM;
}

struct PlaneJob {
  uint8_t *data;
  ptrdiff_t line;
  int32_t *sums;
  int w, h;
  const UnsharpParams *params;
  bool horizontal;
};

// Division in C++ rounds towards zero, which would round negative corrections differently from
// positive ones. For b > 0 this rounds down: floor_div(-7, 4) is -((7 + 3) / 4) = -2, where -7 / 4
// gives -1.
int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

int unsharp_slice(AVFilterInstance *, void *arg, int job, int job_count) {
  auto *td = static_cast<PlaneJob *>(arg);
  const int rx = td->params->msize_x / 2, ry = td->params->msize_y / 2;
  // Neighbouring jobs compute the same boundary, so no row is missed or done twice: 10 rows in 4
  // jobs split at 0, 2, 5, 7 and 10.
  const int y0 = static_cast<int>(int64_t{td->h} * job / job_count);
  const int y1 = static_cast<int>(int64_t{td->h} * (job + 1) / job_count);
  if (td->horizontal) {
    for (int y = y0; y < y1; y++) {
      const uint8_t *row = td->data + y * td->line;
      // Rows of sums are packed at the plane's width, without the padding that line may include;
      // the second pass indexes them the same way.
      int32_t *out = td->sums + static_cast<ptrdiff_t>(y) * td->w;
      for (int x = 0; x < td->w; x++) {
        int32_t sum = 0;
        // Clamping the index repeats the edge sample: at x = 0 with radius 2, sample 0 counts
        // three times.
        for (int k = -rx; k <= rx; k++) sum += row[std::clamp(x + k, 0, td->w - 1)];
        out[x] = sum;
      }
    }
    return 0;
  }
  const int64_t n = int64_t{td->params->msize_x} * td->params->msize_y;
  const int64_t a = std::llround(td->params->amount * 65536);
  for (int y = y0; y < y1; y++) {
    uint8_t *row = td->data + y * td->line;
    for (int x = 0; x < td->w; x++) {
      int64_t sum = 0;
      for (int k = -ry; k <= ry; k++) sum += td->sums[static_cast<ptrdiff_t>(std::clamp(y + k, 0, td->h - 1)) * td->w + x];
      const int64_t v = row[x];
      // For a 5x5 box, amount 1, v = 100 and sum = 2375 (mean 95), this is (65536 * 125 + 819200)
      // / 1638400 = 5.5, rounded down to 5, so the sample becomes 105. With amount -1 it is -4.5,
      // rounded down to -5, which gives the mean itself.
      const int64_t delta = floor_div(a * (n * v - sum) + n * 32768, n * 65536);
      // Overwriting the plane here is possible because neighbours are read from sums, never from
      // row.
      row[x] = static_cast<uint8_t>(std::clamp<int64_t>(v + delta, 0, 255));
    }
  }
  return 0;
}

int unsharp_filter_frame(AVFilterEdge *inlink, AVFrame *frame) {
  AVFilterInstance *instance = inlink->destination;
  UnsharpContext *s = ctx_of(instance);
  const int threads = instance_thread_count(instance);
  for (int p = 0; p < s->draw.planes; p++) {
    // With amount 0 the correction would be 0 for every sample, so skipping the plane gives the
    // same picture.
    if (s->plane_params[p]->amount == 0) continue;
    PlaneJob td{frame->planes[p], frame->line_bytes[p], s->sums, draw_plane_w(&s->draw, p, frame->width),
                draw_plane_h(&s->draw, p, frame->height), s->plane_params[p], true};
    // No more jobs than rows, so that each job has at least one.
    const int jobs = std::min(td.h, threads);
    (void)instance_execute(instance, unsharp_slice, &td, nullptr, jobs);
    // The same job description is reused for the second pass, so it may change only once the first
    // call has finished with it.
    td.horizontal = false;
    (void)instance_execute(instance, unsharp_slice, &td, nullptr, jobs);
  }
  return edge_filter_frame(instance->output_edges[0], frame);
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_VIDEO, PORT_NEEDS_WRITABLE, {nullptr}, unsharp_filter_frame, nullptr, unsharp_config_input},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

}  // namespace

const AVFilter filter_def_unsharp = {
    .name = "unsharp",
    .description = "Sharpen or blur the input video.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kUnsharpClass,
    .flags = FILTER_SLICE_THREADS | FILTER_TIMELINE_GENERIC,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = unsharp_init,
    .uninit = unsharp_uninit,
    .formats = {.query = unsharp_query},
    .private_size = sizeof(UnsharpContext),
};
