// "interlace": weaves each pair of progressive frames into one interlaced
// frame at half the rate: the first frame gives the first field's lines
// (even lines for top field first), the second frame the others. The
// linear low-pass takes each line as (above + 2 line + below + 2) >> 2 of
// its frame, which keeps fine vertical detail from twittering.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "filter/graph/formats.h"
#include "filter/graph/internal.h"
#include "filter/video/draw.h"
#include "filter/video/video_filters.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/option.h"

namespace {

// Holds back one frame and, when the next arrives, builds a picture from the two by copying
// alternate lines of each. Configuration halves the output rate and prepares the plane layout that
// the copying reads, so it has to run before the first frame. The held frame lives in the context
// between calls, and its presence decides whether an incoming frame is stored or completes a pair.
// A frame still waiting for its partner at teardown is released without being output.
enum Scan : int { SCAN_TFF = 0, SCAN_BFF = 1 };
enum Lowpass : int { LOWPASS_OFF = 0, LOWPASS_LINEAR = 1 };

struct InterlaceContext {
  const AVClass *av_class;
  int scan;
  int lowpass;

  DrawFormat draw;
  // Owned by the context from the call that stores it until its partner has been handled; null
  // means that the next frame opens a new pair.
  AVFrame *first;
};
static_assert(offsetof(InterlaceContext, av_class) == 0);

#define OFF(f) static_cast<int32_t>(offsetof(InterlaceContext, f))
constexpr uint32_t kF = OPTF_VIDEO | OPTF_FILTERING;
const AVOption kInterlaceOptions[] = {
    {"scan", "scanning mode", OFF(scan), OPT_INT, {.i64 = SCAN_TFF}, 0, 1, kF, "scan"},
    {"tff", "top field first", 0, OPT_CONST, {.i64 = SCAN_TFF}, 0, 0, kF, "scan"},
    {"bff", "bottom field first", 0, OPT_CONST, {.i64 = SCAN_BFF}, 0, 0, kF, "scan"},
    {"lowpass", "set vertical low-pass filter", OFF(lowpass), OPT_INT, {.i64 = LOWPASS_LINEAR}, 0, 1, kF, "lowpass"},
    {"off", "disable vertical low-pass filter", 0, OPT_CONST, {.i64 = LOWPASS_OFF}, 0, 0, kF, "lowpass"},
    {"linear", "linear vertical low-pass filter", 0, OPT_CONST, {.i64 = LOWPASS_LINEAR}, 0, 0, kF, "lowpass"},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kInterlaceClass = {.name = "interlace", .item_name_fn = default_item_name,
                                 .options = kInterlaceOptions, .category = CAT_FILTER};

InterlaceContext *ctx_of(AVFilterInstance *instance) { return static_cast<InterlaceContext *>(instance->priv); }

// copy_field steps one byte per sample and filters between lines of a plane, so the list offers
// planar layouts.
int interlace_query(AVFilterInstance *instance) {
  static const int32_t kPlanar[] = {PIXFMT_YUV420P,  PIXFMT_YUV422P,  PIXFMT_YUV444P,  PIXFMT_YUV410P,
                                    PIXFMT_YUV411P,  PIXFMT_YUV440P,  PIXFMT_YUVJ420P, PIXFMT_YUVJ422P,
                                    PIXFMT_YUVJ444P, PIXFMT_YUVJ440P, PIXFMT_YUVA420P, PIXFMT_YUVA422P,
                                    PIXFMT_YUVA444P, PIXFMT_GRAY,     PIXFMT_GBRP,     PIXFMT_GBRAP,    -1};
  return set_common_formats_from_list(instance, kPlanar);
}

void interlace_uninit(AVFilterInstance *instance) { frame_free(&ctx_of(instance)->first); }

int interlace_config_output(AVFilterEdge *outlink) {
  AVFilterInstance *instance = outlink->source;
  InterlaceContext *s = ctx_of(instance);
  const AVFilterEdge *inlink = instance->input_edges[0];
  if (inlink->height < 2) {
    log_message(instance, LOG_ERROR, "input video height is too small\n");
    return AVERR_INVAL;
  }
  // 50/1 becomes 25/1. With a numerator of zero there is nothing to halve, and the output edge
  // keeps the rate it had.
  if (inlink->frame_rate.numerator > 0) outlink->frame_rate = fraction_multiply(inlink->frame_rate, AVFraction{1, 2});
  return draw_init(&s->draw, static_cast<AVPixFmt>(inlink->format));
}

// Writes the lines of dst with the given parity and leaves the others alone, so calls with 0 and 1
// together fill the picture. Each plane is split by its own line numbers: a chroma plane of 5
// lines takes 0, 2 and 4 for parity 0, then 1 and 3 for parity 1.
void copy_field(const InterlaceContext *s, AVFrame *dst, const AVFrame *src, int parity) {
  for (int p = 0; p < s->draw.planes; p++) {
    const int w = draw_plane_w(&s->draw, p, src->width), h = draw_plane_h(&s->draw, p, src->height);
    const ptrdiff_t sl = src->line_bytes[p], dl = dst->line_bytes[p];
    for (int y = parity; y < h; y += 2) {
      const uint8_t *line = src->planes[p] + y * sl;
      uint8_t *out = dst->planes[p] + y * dl;
      if (s->lowpass == LOWPASS_OFF) {
        std::copy_n(line, w, out);
        continue;
      }
      const uint8_t *above = src->planes[p] + std::max(y - 1, 0) * sl;
      const uint8_t *below = src->planes[p] + std::min(y + 1, h - 1) * sl;
      // The weights add up to 4 and the 2 rounds: 0, 255, 0 gives (510 + 2) >> 2 = 128. The
      // largest sum, 1022, gives 255, so the cast loses nothing.
      for (int x = 0; x < w; x++) out[x] = static_cast<uint8_t>((above[x] + 2 * line[x] + below[x] + 2) >> 2);
    }
  }
}

int interlace_filter_frame(AVFilterEdge *inlink, AVFrame *frame) {
  AVFilterInstance *instance = inlink->destination;
  InterlaceContext *s = ctx_of(instance);
  AVFilterEdge *outlink = instance->output_edges[0];
  if (!s->first) {
    s->first = frame;
    return 0;
  }
  int ret = 0;
  AVFrame *out = edge_get_output_picture(outlink, s->first, s->first->width, s->first->height, &ret);
  if (out) {
    out->interlaced = 1;
    out->top_field_first = s->scan == SCAN_TFF;
    // The picture spans two input intervals, so a duration of 1 becomes 2.
    if (out->duration > 0) out->duration *= 2;
    copy_field(s, out, s->first, s->scan == SCAN_TFF ? 0 : 1);
    copy_field(s, out, frame, s->scan == SCAN_TFF ? 1 : 0);
  }
  // Both inputs are released even when no picture could be had, so a failed pair is dropped whole
  // and the next frame starts a new one.
  frame_free(&s->first);
  frame_free(&frame);
  return out ? edge_filter_frame(outlink, out) : ret;
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, interlace_filter_frame, nullptr, nullptr},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, interlace_config_output},
};

}  // namespace

const AVFilter filter_def_interlace = {
    .name = "interlace",
    .description = "Convert progressive video into interlaced.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kInterlaceClass,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .uninit = interlace_uninit,
    .formats = {.query = interlace_query},
    .private_size = sizeof(InterlaceContext),
};
