// "yadif": software deinterlacing. The lines of the field being made are
// predicted from the lines above and below (along the best of five edge
// directions), clamped to what the neighbouring frames' same lines allow,
// so that still areas keep their full resolution and moving ones are
// interpolated. One frame (or one per field) out per frame in, one frame late.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "filter/graph/formats.h"
#include "filter/graph/internal.h"
#include "filter/video/draw.h"
#include "filter/video/video_filters.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/option.h"
#include "util/rational.h"

namespace {

// Keeps the newest frame back until its successor arrives, so that missing lines can be rebuilt
// with a neighbour on either side. yadif_activate moves frames through cur and prev and calls
// output_frames, which makes one or two pictures and runs field_slice on them in parallel.
// field_slice copies the lines of the kept field and leaves the others to make_line. In the field
// modes timestamps are doubled, which is only right together with the halved time base from
// yadif_config_output.
enum YadifMode : int { MODE_SEND_FRAME, MODE_SEND_FIELD, MODE_SEND_FRAME_NOSPATIAL, MODE_SEND_FIELD_NOSPATIAL };
enum YadifParity : int { PARITY_AUTO = -1, PARITY_TFF = 0, PARITY_BFF = 1 };
enum YadifDeint : int { DEINT_ALL = 0, DEINT_INTERLACED = 1 };

struct YadifContext {
  const AVClass *av_class;
  // Used as two bits: bit 0 (modes 1 and 3) asks for one picture per field, bit 1 (modes 2 and 3)
  // turns the spatial check off. The enum values cannot be renumbered without changing those
  // tests.
  int mode;
  int parity;
  int deint;

  DrawFormat draw;
  // The frame before cur, owned here; null until a second frame has arrived.
  AVFrame *prev;
  // The newest frame received, owned here and not yet output.
  AVFrame *cur;
};
static_assert(offsetof(YadifContext, av_class) == 0);

#define OFF(f) static_cast<int32_t>(offsetof(YadifContext, f))
constexpr uint32_t kF = OPTF_VIDEO | OPTF_FILTERING;
const AVOption kYadifOptions[] = {
    {"mode", "specify the interlacing mode", OFF(mode), OPT_INT, {.i64 = MODE_SEND_FRAME}, 0, 3, kF, "mode"},
    {"send_frame", "send one frame for each frame", 0, OPT_CONST, {.i64 = MODE_SEND_FRAME}, 0, 0, kF, "mode"},
    {"send_field", "send one frame for each field", 0, OPT_CONST, {.i64 = MODE_SEND_FIELD}, 0, 0, kF, "mode"},
    {"send_frame_nospatial", "send one frame for each frame, but skip spatial interlacing check", 0, OPT_CONST,
     {.i64 = MODE_SEND_FRAME_NOSPATIAL}, 0, 0, kF, "mode"},
    {"send_field_nospatial", "send one frame for each field, but skip spatial interlacing check", 0, OPT_CONST,
     {.i64 = MODE_SEND_FIELD_NOSPATIAL}, 0, 0, kF, "mode"},
    {"parity", "specify the assumed picture field parity", OFF(parity), OPT_INT, {.i64 = PARITY_AUTO}, -1, 1, kF,
     "parity"},
    {"tff", "assume top field first", 0, OPT_CONST, {.i64 = PARITY_TFF}, 0, 0, kF, "parity"},
    {"bff", "assume bottom field first", 0, OPT_CONST, {.i64 = PARITY_BFF}, 0, 0, kF, "parity"},
    {"auto", "auto detect parity", 0, OPT_CONST, {.i64 = PARITY_AUTO}, 0, 0, kF, "parity"},
    {"deint", "specify which frames to deinterlace", OFF(deint), OPT_INT, {.i64 = DEINT_ALL}, 0, 1, kF, "deint"},
    {"all", "deinterlace all frames", 0, OPT_CONST, {.i64 = DEINT_ALL}, 0, 0, kF, "deint"},
    {"interlaced", "only deinterlace frames marked as interlaced", 0, OPT_CONST, {.i64 = DEINT_INTERLACED}, 0, 0, kF,
     "deint"},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kYadifClass = {.name = "yadif", .item_name_fn = default_item_name, .options = kYadifOptions,
                             .category = CAT_FILTER};

YadifContext *ctx_of(AVFilterInstance *instance) { return static_cast<YadifContext *>(instance->priv); }

int yadif_query(AVFilterInstance *instance) {
  // make_line and the line copy work on one byte per sample, so a format added here must be 8-bit
  // planar. All planes are treated alike, which is why the GBR formats fit too. The list ends with
  // -1.
  static const int32_t kPlanar[] = {PIXFMT_YUV420P,  PIXFMT_YUV422P,  PIXFMT_YUV444P,  PIXFMT_YUV410P,
                                    PIXFMT_YUV411P,  PIXFMT_YUV440P,  PIXFMT_YUVJ420P, PIXFMT_YUVJ422P,
                                    PIXFMT_YUVJ444P, PIXFMT_YUVJ440P, PIXFMT_YUVA420P, PIXFMT_YUVA422P,
                                    PIXFMT_YUVA444P, PIXFMT_GRAY,     PIXFMT_GBRP,     PIXFMT_GBRAP,    -1};
  return set_common_formats_from_list(instance, kPlanar);
}

void yadif_uninit(AVFilterInstance *instance) {
  YadifContext *s = ctx_of(instance);
  frame_free(&s->prev);
  frame_free(&s->cur);
}

int yadif_config_input(AVFilterEdge *inlink) {
  YadifContext *s = ctx_of(inlink->destination);
  if (inlink->height < 3) {
    log_message(inlink->destination, LOG_ERROR, "Video of less than 3 lines is not supported\n");
    return AVERR_INVAL;
  }
  return draw_init(&s->draw, static_cast<AVPixFmt>(inlink->format));
}

int yadif_config_output(AVFilterEdge *outlink) {
  YadifContext *s = ctx_of(outlink->source);
  const AVFilterEdge *inlink = outlink->source->input_edges[0];
  const bool fields = s->mode & 1;
  // Two pictures per input frame need timestamps halfway between the old ones: a time base of 1/25
  // becomes 1/50 and a rate of 25 becomes 50.
  outlink->time_base = fields ? fraction_multiply(inlink->time_base, AVFraction{1, 2}) : inlink->time_base;
  outlink->frame_rate = fields ? fraction_multiply(inlink->frame_rate, AVFraction{2, 1}) : inlink->frame_rate;
  return 0;
}

// One plane of a job: the three source pictures, the output, and the plane's own width and height
// after chroma subsampling.
struct Field {
  const uint8_t *prev, *cur, *next;
  uint8_t *dst;
  ptrdiff_t prev_ls, cur_ls, next_ls, dst_ls;
  int w, h;
  int parity;  // lines y with (y ^ parity) & 1 are made, the others copied
  bool spatial;
};

// The median of three. With b <= c it clamps a to b..c: mid3(120, 90, 110) = max(90, min(120,
// 110)) = 110.
inline int mid3(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

void make_line(const Field &f, int y) {
  // Present lines around y, and lines y +- 2 of the missing field.
  const int up = y > 0 ? y - 1 : y + 1, dn = y + 1 < f.h ? y + 1 : y - 1;
  // Where the line two away would fall outside the plane, y itself stands in.
  const int up2 = y >= 2 ? y - 2 : y, dn2 = y + 2 < f.h ? y + 2 : y;
  const uint8_t *prev = f.prev, *cur = f.cur, *next = f.next;
  // The frames whose line y belongs to this field's time: the field comes
  // first in cur (parity 0) or second.
  const uint8_t *p2 = f.parity ? prev : cur, *n2 = f.parity ? cur : next;
  const ptrdiff_t p2_ls = f.parity ? f.prev_ls : f.cur_ls, n2_ls = f.parity ? f.cur_ls : f.next_ls;
  const uint8_t *cu = cur + up * f.cur_ls, *cd = cur + dn * f.cur_ls;
  uint8_t *dst = f.dst + y * f.dst_ls;
  for (int x = 0; x < f.w; x++) {
    const int c = cu[x], e = cd[x];
    const int p2y = p2[y * p2_ls + x], n2y = n2[y * n2_ls + x];
    // d, the mean of line y in p2 and n2, is the centre of the range the result may take. diff,
    // built up below, is how far the result may move from it.
    const int d = (p2y + n2y) >> 1;
    const int td0 = std::abs(p2y - n2y);
    // Besides line y, the present lines above and below are compared with the same lines in the
    // previous and next frames, so motion around the sample widens the range too.
    const int td1 = (std::abs(prev[up * f.prev_ls + x] - c) + std::abs(prev[dn * f.prev_ls + x] - e)) >> 1;
    const int td2 = (std::abs(next[up * f.next_ls + x] - c) + std::abs(next[dn * f.next_ls + x] - e)) >> 1;
    // Half of td0 is enough to reach both values: 100 and 120 give d = 110 and diff = 10, so the
    // range is 100 to 120. If nothing changed, diff is 0 and the result is d, unless the spatial
    // check widens it.
    int diff = std::max({td0 >> 1, td1, td2});
    // The starting guess is the plain vertical average, which is also what columns near the left
    // and right edges keep.
    int pred = (c + e) >> 1;
    // Two steps sideways plus one sample for the comparison window reach x - 3 and x + 3, so both
    // must lie within the line.
    if (x >= 3 && x + 3 < f.w) {
      // The - 1 favours the vertical direction: a diagonal must match better by at least 2 to
      // replace it.
      int score = std::abs(cu[x - 1] - cd[x - 1]) + std::abs(c - e) + std::abs(cu[x + 1] - cd[x + 1]) - 1;
      // Along a diagonal edge: try one step, and a second only if it helped.
      auto check = [&](int j) {
        // j shifts the upper line one way and the lower line the other: j = -1 pairs cu[x - 1]
        // with cd[x + 1], each compared over three samples.
        const int sc = std::abs(cu[x + j - 1] - cd[x - j - 1]) + std::abs(cu[x + j] - cd[x - j]) +
                       std::abs(cu[x + j + 1] - cd[x - j + 1]);
        if (sc >= score) return false;
        score = sc;
        pred = (cu[x + j] + cd[x - j]) >> 1;
        return true;
      };
      if (check(-1)) check(-2);
      // The score is shared, so this side must also beat the best found on the other.
      if (check(1)) check(2);
    }
    if (f.spatial) {
      // b and fl are the same mean as d, taken two lines up and two lines down.
      const int b = (p2[up2 * p2_ls + x] + n2[up2 * n2_ls + x]) >> 1;
      const int fl = (p2[dn2 * p2_ls + x] + n2[dn2 * n2_ls + x]) >> 1;
      const int hi = std::max({d - e, d - c, std::min(b - c, fl - e)});
      const int lo = std::min({d - e, d - c, std::max(b - c, fl - e)});
      // This can only widen the range. Take c = e = 100 and d = 130: if b and fl are also 130, the
      // lines alternate like a comb, lo is 30 and diff rises to 30, which admits 100. If b and fl
      // are 100, lo is 0, diff is unchanged and a thin still line survives.
      diff = std::max({diff, lo, -hi});
    }
    // diff is never negative, so d lies within the range and the result lies between pred and d.
    // Both fit a byte, so no further clipping is needed.
    dst[x] = static_cast<uint8_t>(mid3(pred, d - diff, d + diff));
  }
}

// Read by all jobs of one picture at once; it lives on the stack of output_frames, so the jobs
// must end before that call goes on.
struct FieldJob {
  YadifContext *s;
  const AVFrame *prev, *cur, *next;
  AVFrame *out;
  int parity;
};

int field_slice(AVFilterInstance *instance, void *arg, int job, int job_count) {
  auto *td = static_cast<FieldJob *>(arg);
  YadifContext *s = ctx_of(instance);
  for (int p = 0; p < s->draw.planes; p++) {
    Field f{td->prev->planes[p], td->cur->planes[p], td->next->planes[p], td->out->planes[p],
            td->prev->line_bytes[p], td->cur->line_bytes[p], td->next->line_bytes[p], td->out->line_bytes[p],
            draw_plane_w(&s->draw, p, td->cur->width), draw_plane_h(&s->draw, p, td->cur->height), td->parity,
            !(s->mode & 2)};
    // Rows are split for each plane separately. A subsampled plane can have fewer rows than there
    // are jobs, which leaves some jobs an empty range: 2 rows in 4 jobs split at 0, 0, 1, 1 and 2.
    // Jobs write only their own rows of the output and just read the sources.
    const int y0 = static_cast<int>(int64_t{f.h} * job / job_count);
    const int y1 = static_cast<int>(int64_t{f.h} * (job + 1) / job_count);
    for (int y = y0; y < y1; y++) {
      if ((y ^ f.parity) & 1)
        make_line(f, y);
      else
        std::copy_n(f.cur + y * f.cur_ls, f.w, f.dst + y * f.dst_ls);
    }
  }
  return 0;
}

// Frames for cur with its neighbours (prev and next may be cur itself).
int output_frames(AVFilterInstance *instance, const AVFrame *prev, const AVFrame *cur, const AVFrame *next,
                  int64_t next_pts) {
  YadifContext *s = ctx_of(instance);
  AVFilterEdge *outlink = instance->output_edges[0];
  const bool fields = s->mode & 1;
  if (s->deint == DEINT_INTERLACED && !cur->interlaced) {
    // A progressive frame goes through as a new reference, once even in the field modes. Its
    // timestamp is doubled there to suit the halved time base.
    AVFrame *copy = frame_clone(cur);
    if (!copy) return AVERR_NOMEM;
    if (fields && copy->pts != AV_TS_UNSET) copy->pts *= 2;
    return edge_filter_frame(outlink, copy);
  }
  // 1 when the top field comes first. In automatic mode the frame's own flag decides if it is
  // marked interlaced; otherwise top first is assumed.
  const int tff = s->parity == PARITY_AUTO ? (cur->interlaced ? (cur->top_field_first ? 1 : 0) : 1)
                                           : s->parity == PARITY_TFF;
  for (int second = 0; second < (fields ? 2 : 1); second++) {
    int ret = 0;
    AVFrame *out = edge_get_output_picture(outlink, cur, cur->width, cur->height, &ret);
    if (!out) return ret;
    out->interlaced = 0;
    out->top_field_first = 0;
    // In half units the midpoint of two timestamps is their plain sum: frames at 10 and 12 give 20
    // for the first field and 22 for the second. Without a next timestamp the second field comes
    // one unit after the first.
    if (fields && cur->pts != AV_TS_UNSET)
      out->pts = second ? (next_pts != AV_TS_UNSET ? cur->pts + next_pts : cur->pts * 2 + 1) : cur->pts * 2;
    // The first picture keeps the field that comes first. With tff = 1 its parity is 0, so even
    // lines are copied and odd ones made; the second picture has parity 1 and does the reverse.
    FieldJob td{s, prev, cur, next, out, tff ^ (second ? 0 : 1)};
    const int threads = instance_thread_count(instance);
    (void)instance_execute(instance, field_slice, &td, nullptr, std::min(cur->height, threads));
    if ((ret = edge_filter_frame(outlink, out)) < 0) return ret;
  }
  return 0;
}

int yadif_activate(AVFilterInstance *instance) {
  YadifContext *s = ctx_of(instance);
  AVFilterEdge *inlink = instance->input_edges[0];
  AVFilterEdge *outlink = instance->output_edges[0];
  // Once the output is closed, the status goes back to the input and no more frames are processed.
  if (int status = outlink_get_status(outlink)) {
    inlink_set_status(inlink, status);
    return 0;
  }
  AVFrame *frame = nullptr;
  int ret = inlink_consume_frame(inlink, &frame);
  if (ret < 0) return ret;
  if (ret > 0) {
    // output_frames uses the size of cur for all three pictures, so they must agree in size and
    // format.
    if (s->cur && (frame->width != s->cur->width || frame->height != s->cur->height ||
                   frame->format != s->cur->format)) {
      log_message(instance, LOG_ERROR, "Frame size or format changes are not supported.\n");
      frame_free(&frame);
      return AVERR_INVAL;
    }
    // The first frame is only stored. When the second arrives, the first is output with itself as
    // its previous frame, as prev is still null.
    if (s->cur) ret = output_frames(instance, s->prev ? s->prev : s->cur, s->cur, frame, frame->pts);
    frame_free(&s->prev);
    // The shift happens even if output failed, so that the new frame always has an owner.
    s->prev = s->cur;
    s->cur = frame;
    instance_set_ready(instance, 300);
    return ret;
  }
  int status = 0;
  int64_t pts = AV_TS_UNSET;
  if (inlink_acknowledge_status(inlink, &status, &pts)) {
    if (s->cur) {
      // The last frame is its own next one.
      ret = output_frames(instance, s->prev ? s->prev : s->cur, s->cur, s->cur, AV_TS_UNSET);
      // Releasing both after the flush leaves nothing held once the end has been passed on.
      frame_free(&s->prev);
      frame_free(&s->cur);
    }
    // The end timestamp is in input units and needs the same doubling as the frames.
    outlink_set_status(outlink, status, pts == AV_TS_UNSET ? pts : (s->mode & 1) ? pts * 2 : pts);
    return ret;
  }
  if (outlink_frame_wanted(outlink)) {
    // Input is requested only when the output wants a frame and nothing was waiting, so frames do
    // not pile up here.
    inlink_request_frame(inlink);
    return 0;
  }
  return FILTER_NOT_READY;
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, yadif_config_input},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, yadif_config_output},
};

}  // namespace

const AVFilter filter_def_yadif = {
    .name = "yadif",
    .description = "Deinterlace the input image.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kYadifClass,
    .flags = FILTER_SLICE_THREADS,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .uninit = yadif_uninit,
    .formats = {.query = yadif_query},
    .private_size = sizeof(YadifContext),
    .activate = yadif_activate,
};
