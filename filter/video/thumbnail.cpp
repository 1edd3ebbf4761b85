// "thumbnail": out of every n frames keeps the one whose histogram (256
// bins per component) is closest, by the sum of squared differences, to the
// batch's mean histogram: the most representative picture. A last short
// batch still gives one.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "filter/graph/internal.h"
#include "filter/video/draw.h"
#include "filter/video/video_filters.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

// Collects frames into a batch, each beside its histogram, then passes one on and frees the rest.
// thumbnail_filter_frame stores and measures each arriving frame and calls send_best when the
// batch is full; thumbnail_request_frame calls it when the input ends with frames still held. They
// share candidates and count: the slots below count hold frames this filter owns, and send_best
// sets count back to 0. The pixel layout in draw is set by thumbnail_config_input, which must run
// before the first frame.
constexpr int kBins = 4 * 256;

struct Candidate {
  AVFrame *frame;
  uint32_t histogram[kBins];
};

struct ThumbnailContext {
  const AVClass *av_class;
  int batch;  // "n"

  DrawFormat draw;
  Candidate *candidates;
  int count;
};
static_assert(offsetof(ThumbnailContext, av_class) == 0);

constexpr uint32_t kF = OPTF_VIDEO | OPTF_FILTERING;
const AVOption kThumbnailOptions[] = {
    {"n", "set the frames batch size", static_cast<int32_t>(offsetof(ThumbnailContext, batch)), OPT_INT, {.i64 = 100},
     2, INT_MAX / kBins, kF, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
const AVClass kThumbnailClass = {.name = "thumbnail", .item_name_fn = default_item_name,
                                 .options = kThumbnailOptions, .category = CAT_FILTER};

ThumbnailContext *ctx_of(AVFilterInstance *instance) { return static_cast<ThumbnailContext *>(instance->priv); }

int thumbnail_init(AVFilterInstance *instance) {
  ThumbnailContext *s = ctx_of(instance);
  // One slot takes 4104 bytes with 8-byte pointers (8 + 1024 * 4), so the default batch of 100
  // needs about 410 kB besides the pictures.
  s->candidates = static_cast<Candidate *>(mem_alloc_array_zeroed(static_cast<size_t>(s->batch), sizeof(Candidate)));
  return s->candidates ? 0 : AVERR_NOMEM;
}

void thumbnail_uninit(AVFilterInstance *instance) {
  ThumbnailContext *s = ctx_of(instance);
  // The frames go first, because the only pointers to them are in the array.
  for (int i = 0; i < s->count; i++) frame_free(&s->candidates[i].frame);
  mem_free_and_null(&s->candidates);
}

int thumbnail_config_input(AVFilterEdge *inlink) {
  return draw_init(&ctx_of(inlink->destination)->draw, static_cast<AVPixFmt>(inlink->format));
}

void histogram(const DrawFormat *d, const AVFrame *f, uint32_t *h) {
  std::memset(h, 0, kBins * sizeof *h);
  for (int c = 0; c < d->desc->nb_components; c++) {
    const PixelComponent &comp = d->desc->comp[c];
    const int p = comp.plane, w = draw_plane_w(d, p, f->width), rows = draw_plane_h(d, p, f->height);
    // Component c owns bins c * 256 to c * 256 + 255: the value 16 in component 1 counts in
    // h[272]. Components the format lacks stay 0 and add no error.
    uint32_t *bins = h + c * 256;
    for (int y = 0; y < rows; y++) {
      // Starting at the component's offset and moving by the plane's step skips other components
      // packed into the same plane.
      const uint8_t *px = f->planes[p] + y * static_cast<ptrdiff_t>(f->line_bytes[p]) + comp.offset;
      for (int x = 0; x < w; x++, px += d->steps[p]) bins[*px]++;
    }
  }
}

// Sends the batch's most representative frame and empties the batch.
int send_best(AVFilterInstance *instance) {
  ThumbnailContext *s = ctx_of(instance);
  if (!s->count) return 0;
  double mean[kBins];
  for (int b = 0; b < kBins; b++) {
    double sum = 0;
    for (int i = 0; i < s->count; i++) sum += s->candidates[i].histogram[b];
    // Dividing by count, not batch, keeps the mean right for a short batch. If three frames have
    // 0, 4 and 5 in a bin, the mean is 3 and the squared errors are 9, 1 and 4, which favours the
    // second.
    mean[b] = sum / s->count;
  }
  int best = 0;
  // A sum of squares cannot be negative, so -1 means no error yet. The strict comparison below
  // lets the earliest frame win a tie.
  double best_error = -1;
  for (int i = 0; i < s->count; i++) {
    double error = 0;
    for (int b = 0; b < kBins; b++) {
      const double e = s->candidates[i].histogram[b] - mean[b];
      error += e * e;
    }
    if (best_error < 0 || error < best_error) {
      best = i;
      best_error = error;
    }
  }
  log_message(instance, LOG_DEBUG, "frame id #%d (pts_time=%f) selected\n", best,
              s->candidates[best].frame->pts * fraction_to_double(instance->input_edges[0]->time_base));
  AVFrame *out = s->candidates[best].frame;
  // Clearing the slot keeps the loop below from freeing the frame about to be sent.
  s->candidates[best].frame = nullptr;
  for (int i = 0; i < s->count; i++) frame_free(&s->candidates[i].frame);
  s->count = 0;
  return edge_filter_frame(instance->output_edges[0], out);
}

int thumbnail_filter_frame(AVFilterEdge *inlink, AVFrame *frame) {
  AVFilterInstance *instance = inlink->destination;
  ThumbnailContext *s = ctx_of(instance);
  // count is below batch here, since the call that fills the last slot also empties the batch.
  Candidate &c = s->candidates[s->count++];
  c.frame = frame;
  histogram(&s->draw, frame, c.histogram);
  return s->count == s->batch ? send_best(instance) : 0;
}

int thumbnail_request_frame(AVFilterEdge *outlink) {
  AVFilterInstance *instance = outlink->source;
  int ret = edge_request_frame(instance->input_edges[0]);
  if (ret == AVERR_EOF && ctx_of(instance)->count) {
    int sent = send_best(instance);
    return sent < 0 ? sent : ret;
  }
  return ret;
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, thumbnail_filter_frame, nullptr, thumbnail_config_input},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, thumbnail_request_frame, nullptr},
};

}  // namespace

const AVFilter filter_def_thumbnail = {
    .name = "thumbnail",
    .description = "Select the most representative frame in a given sequence of consecutive frames.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kThumbnailClass,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = thumbnail_init,
    .uninit = thumbnail_uninit,
    .formats = {.query = draw_query_formats},
    .private_size = sizeof(ThumbnailContext),
};
