// "gblur": Gaussian blur as two passes of a sampled kernel, rows then
// columns, edges repeated. The kernel reaches ceil(3 sigma) samples each
// side; its weights exp(-k^2 / (2 sigma^2)) are scaled to integers summing to
// 65536 (the centre takes the rounding remainder), and the two passes round
// once: v' = (sum_j c_j sum_k c_k v + 2^31) >> 32.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "filter/graph/formats.h"
#include "filter/graph/internal.h"
#include "filter/video/draw.h"
#include "filter/video/video_filters.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

// Limits the kernel size and the time per sample: a sigma of 342 would ask for 1026 samples each
// side and gets 1024.
constexpr int kMaxRadius = 1024;

struct GblurContext {
  const AVClass *av_class;
  float sigma;
  float sigma_v;
  int planes;

  DrawFormat draw;
  // Index k + radius_h holds the weight of offset k, for k from -radius_h to radius_h.
  int32_t *kernel_h;  // 2 r + 1 weights
  int32_t *kernel_v;
  int radius_h, radius_v;
  // Result of the rows pass for one plane, as sums with 16 fractional bits; the planes use it in
  // turn.
  int64_t *scratch;
};
static_assert(offsetof(GblurContext, av_class) == 0);

#define OFF(f) static_cast<int32_t>(offsetof(GblurContext, f))
constexpr uint32_t kF = OPTF_VIDEO | OPTF_FILTERING;
// A negative sigmaV means that sigma is used for the columns too. Bit p of planes selects plane p,
// so the default 0xF filters up to four.
const AVOption kGblurOptions[] = {
    {"sigma", "set sigma", OFF(sigma), OPT_FLOAT, {.dbl = 0.5}, 0.0, 1024, kF, nullptr},
    {"planes", "set planes to filter", OFF(planes), OPT_INT, {.i64 = 0xF}, 0, 0xF, kF, nullptr},
    {"sigmaV", "set vertical sigma", OFF(sigma_v), OPT_FLOAT, {.dbl = -1}, -1, 1024, kF, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kGblurClass = {.name = "gblur", .item_name_fn = default_item_name, .options = kGblurOptions,
                             .category = CAT_FILTER};

GblurContext *ctx_of(AVFilterInstance *instance) { return static_cast<GblurContext *>(instance->priv); }

void gblur_uninit(AVFilterInstance *instance) {
  GblurContext *s = ctx_of(instance);
  mem_free_and_null(&s->kernel_h);
  mem_free_and_null(&s->kernel_v);
  mem_free_and_null(&s->scratch);
}

int gblur_query(AVFilterInstance *instance) {
  // These formats have one byte per sample and one component per plane. gblur_slice steps through
  // a row by single bytes, so packed RGB would blend different colours.
  static const int32_t kPlanar[] = {PIXFMT_YUV420P,  PIXFMT_YUV422P,  PIXFMT_YUV444P,  PIXFMT_YUV410P,
                                    PIXFMT_YUV411P,  PIXFMT_YUV440P,  PIXFMT_YUVJ420P, PIXFMT_YUVJ422P,
                                    PIXFMT_YUVJ444P, PIXFMT_YUVJ440P, PIXFMT_YUVA420P, PIXFMT_YUVA422P,
                                    PIXFMT_YUVA444P, PIXFMT_GRAY,     PIXFMT_GBRP,     PIXFMT_GBRAP,    -1};
  return set_common_formats_from_list(instance, kPlanar);
}

// Integer weights summing to 65536; radius 0 (the identity) for sigma 0.
int make_kernel(double sigma, int32_t **kernel, int *radius) {
  // Sigma 0.5 gives r = ceil(1.5) = 2 and the weights 17, 6976, 51550, 6976, 17.
  const int r = sigma > 0 ? std::min(kMaxRadius, static_cast<int>(std::ceil(3 * sigma))) : 0;
  mem_free_and_null(kernel);
  *kernel = static_cast<int32_t *>(mem_alloc_array(static_cast<size_t>(2 * r + 1), sizeof(int32_t)));
  if (!*kernel) return AVERR_NOMEM;
  std::vector<double> w(static_cast<size_t>(2 * r + 1));
  double total = 0;
  for (int k = -r; k <= r; k++) total += w[static_cast<size_t>(k + r)] = r ? std::exp(-k * k / (2 * sigma * sigma)) : 1;
  int64_t sum = 0;
  for (int k = -r; k <= r; k++) {
    // The centre is skipped and set last to 65536 minus the others. Rounding every weight on its
    // own could miss the total, and flat areas would then change brightness.
    if (!k) continue;
    (*kernel)[k + r] = static_cast<int32_t>(std::lround(65536 * w[static_cast<size_t>(k + r)] / total));
    sum += (*kernel)[k + r];
  }
  (*kernel)[r] = static_cast<int32_t>(65536 - sum);
  *radius = r;
  return 0;
}

int gblur_config_input(AVFilterEdge *inlink) {
  AVFilterInstance *instance = inlink->destination;
  GblurContext *s = ctx_of(instance);
  int ret = draw_init(&s->draw, static_cast<AVPixFmt>(inlink->format));
  if (ret < 0) return ret;
  if ((ret = make_kernel(s->sigma, &s->kernel_h, &s->radius_h)) < 0) return ret;
  if ((ret = make_kernel(s->sigma_v < 0 ? s->sigma : s->sigma_v, &s->kernel_v, &s->radius_v)) < 0) return ret;
  // Sized for the whole frame, which covers every plane: subsampled ones just use the front part,
  // with their own width as row stride.
  mem_free_and_null(&s->scratch);
  s->scratch = static_cast<int64_t *>(
      mem_alloc_array(static_cast<size_t>(inlink->width) * static_cast<size_t>(inlink->height), sizeof(int64_t)));
  return s->scratch ? 0 : AVERR_NOMEM;
}

struct GblurJob {
  GblurContext *s;
  uint8_t *data;
  ptrdiff_t line;
  int w, h;
  bool rows;
};

int gblur_slice(AVFilterInstance *, void *arg, int job, int job_count) {
  auto *td = static_cast<GblurJob *>(arg);
  const GblurContext *s = td->s;
  // Neighbouring jobs share the same bound, so the rows are covered without gap or overlap: 10
  // rows in 3 jobs split into 0-3, 3-6 and 6-10, ends excluded. The 64-bit product avoids
  // overflow.
  const int y0 = static_cast<int>(int64_t{td->h} * job / job_count);
  const int y1 = static_cast<int>(int64_t{td->h} * (job + 1) / job_count);
  if (td->rows) {
    const int r = s->radius_h;
    for (int y = y0; y < y1; y++) {
      const uint8_t *row = td->data + y * td->line;
      int64_t *out = s->scratch + static_cast<ptrdiff_t>(y) * td->w;
      for (int x = 0; x < td->w; x++) {
        int64_t sum = 0;
        // Clamping the column repeats the edge sample: at x = 0 the offsets -2, -1 and 0 all read
        // sample 0. The sum is kept unrounded for the second pass.
        for (int k = -r; k <= r; k++) sum += int64_t{s->kernel_h[k + r]} * row[std::clamp(x + k, 0, td->w - 1)];
        out[x] = sum;
      }
    }
    return 0;
  }
  const int r = s->radius_v;
  for (int y = y0; y < y1; y++) {
    uint8_t *row = td->data + y * td->line;
    for (int x = 0; x < td->w; x++) {
      int64_t sum = 0;
      for (int k = -r; k <= r; k++)
        sum += s->kernel_v[k + r] * s->scratch[static_cast<ptrdiff_t>(std::clamp(y + k, 0, td->h - 1)) * td->w + x];
      // Two passes of 16 bits each leave 32 fractional bits, hence the half 2^31. A flat area of
      // 100 sums to 100 * 2^32 and comes out as exactly 100.
      row[x] = static_cast<uint8_t>(std::clamp<int64_t>((sum + (int64_t{1} << 31)) >> 32, 0, 255));
    }
  }
  return 0;
}

int gblur_filter_frame(AVFilterEdge *inlink, AVFrame *frame) {
  AVFilterInstance *instance = inlink->destination;
  GblurContext *s = ctx_of(instance);
  const int threads = instance_thread_count(instance);
  for (int p = 0; p < s->draw.planes; p++) {
    // With just one radius 0 both passes still run: the single weight 65536 then only carries the
    // samples through scratch.
    if (!(s->planes & (1 << p)) || (!s->radius_h && !s->radius_v)) continue;
    GblurJob td{s, frame->planes[p], frame->line_bytes[p], draw_plane_w(&s->draw, p, frame->width),
                draw_plane_h(&s->draw, p, frame->height), true};
    // No more jobs than rows, so each job has at least one.
    const int jobs = std::min(td.h, threads);
    // The rows pass reads the plane and the columns pass overwrites it: the
    // scratch between them holds every row, so slices never race.
    (void)instance_execute(instance, gblur_slice, &td, nullptr, jobs);
    // The same td is changed for the second pass, so this relies on the first instance_execute
    // returning only after its slices are done.
    td.rows = false;
    (void)instance_execute(instance, gblur_slice, &td, nullptr, jobs);
  }
  return edge_filter_frame(instance->output_edges[0], frame);
}

// The columns pass writes back into the frame's own planes, hence the writable request.
const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_VIDEO, PORT_NEEDS_WRITABLE, {nullptr}, gblur_filter_frame, nullptr, gblur_config_input},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

}  // namespace

const AVFilter filter_def_gblur = {
    .name = "gblur",
    .description = "Apply Gaussian Blur filter.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kGblurClass,
    .flags = FILTER_SLICE_THREADS | FILTER_TIMELINE_GENERIC,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .uninit = gblur_uninit,
    .formats = {.query = gblur_query},
    .private_size = sizeof(GblurContext),
};
