// "rotate": turns pictures by an arbitrary angle (an expression in radians,
// clockwise) onto a picture of a chosen size, filling what the turned input
// does not cover. The front end inserts it for display matrices that are not
// quarter turns.
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "filter/convfilters.h"
#include "filter/graph/formats.h"
#include "filter/graph/internal.h"
#include "util/expr.h"
#include "util/frame.h"
#include "util/imgutils.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/parse.h"
#include "util/pixfmt.h"

namespace {

// Works backwards from the output: for every output pixel it computes the place in the input it
// came from, in fixed point, and copies the nearest pixel, blends four neighbours or writes the
// fill colour. The angle expression is compiled at init. Configuring the output settles the size,
// the fill bytes and the geometry of the planes, which has to happen before frames arrive. For a
// frame the angle is evaluated once, and jobs then share the context for reading while they write
// separate rows.
enum RotateVar : int { VAR_IN_W, VAR_IW, VAR_IN_H, VAR_IH, VAR_OUT_W, VAR_OW, VAR_OUT_H, VAR_OH, VAR_HSUB, VAR_VSUB,
                       VAR_N, VAR_T, VAR_COUNT };

// The order must match RotateVar, since a variable's value is found by the index of its name. The
// assertion below compares just the number of entries, so two swapped names would go unnoticed.
const char *const kVarNames[] = {"in_w", "iw", "in_h", "ih", "out_w", "ow", "out_h", "oh", "hsub", "vsub",
                                 "n",    "t",  nullptr};
static_assert(sizeof kVarNames / sizeof kVarNames[0] == VAR_COUNT + 1);

// 1.0 is stored as 65536. The blend in rotate_rows multiplies two such weights and shifts by 32,
// so its constants have to change along with this one.
constexpr int kFracBits = 16;
constexpr int64_t kOne = int64_t{1} << kFracBits;

// Sizes are in samples of the plane, not of the picture: a 4:2:0 chroma plane of a 640x480 picture
// has 320x240. fill holds one ready-made pixel, of which step bytes are used.
struct RotatePlane {
  int step;  // bytes per pixel
  int in_w, in_h, out_w, out_h;
  double x_ratio;  // horizontal / vertical subsampling of this plane
  uint8_t fill[8];
};

struct RotateContext {
  const AVClass *av_class;
  char *angle_text;
  char *outw_text;
  char *outh_text;
  char *fill_text;
  int bilinear;

  // Owned by the context and replaced as a whole by rotate_process_command.
  AVExpression *angle_expr;
  double var_values[VAR_COUNT];
  // The input the geometry was computed for; rotate_filter_frame compares frames against it.
  int in_w, in_h, format;
  int out_w, out_h;
  int plane_count;
  RotatePlane planes[4];
};
static_assert(offsetof(RotateContext, av_class) == 0);

#define OFF(f) static_cast<int32_t>(offsetof(RotateContext, f))
constexpr uint32_t kF = OPTF_VIDEO | OPTF_FILTERING;

// Long and short names share a field, so their defaults have to agree. The angle alone carries the
// runtime flag, matching the two commands that rotate_process_command accepts.
const AVOption kRotateOptions[] = {
    {"angle", "set angle (in radians)", OFF(angle_text), OPT_STRING, {.str = "0"}, 0, 0, kF | OPTF_RUNTIME, nullptr},
    {"a", "set angle (in radians)", OFF(angle_text), OPT_STRING, {.str = "0"}, 0, 0, kF | OPTF_RUNTIME, nullptr},
    {"out_w", "set output width expression", OFF(outw_text), OPT_STRING, {.str = "iw"}, 0, 0, kF, nullptr},
    {"ow", "set output width expression", OFF(outw_text), OPT_STRING, {.str = "iw"}, 0, 0, kF, nullptr},
    {"out_h", "set output height expression", OFF(outh_text), OPT_STRING, {.str = "ih"}, 0, 0, kF, nullptr},
    {"oh", "set output height expression", OFF(outh_text), OPT_STRING, {.str = "ih"}, 0, 0, kF, nullptr},
    {"fillcolor", "set background fill color", OFF(fill_text), OPT_STRING, {.str = "black"}, 0, 0, kF, nullptr},
    {"c", "set background fill color", OFF(fill_text), OPT_STRING, {.str = "black"}, 0, 0, kF, nullptr},
    {"bilinear", "use bilinear interpolation", OFF(bilinear), OPT_BOOLEAN, {.i64 = 1}, 0, 1, kF, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kRotateClass = {
    .name = "rotate",
    .item_name_fn = default_item_name,
    .options = kRotateOptions,
    .category = CAT_FILTER,
};

RotateContext *ctx_of(AVFilterInstance *instance) { return static_cast<RotateContext *>(instance->priv); }

// rotw(a), roth(a): the bounding box of the input turned by a.
double rotate_w(void *opaque, double a) {
  // Reads the input size from the context, so it has to be stored there before an expression is
  // evaluated. For 640x480 turned by a quarter, cos is about 0 and sin 1, which gives a width of
  // 480 and, in rotate_h, a height of 640.
  auto *r = static_cast<RotateContext *>(opaque);
  return std::fabs(r->in_w * std::cos(a)) + std::fabs(r->in_h * std::sin(a));
}
double rotate_h(void *opaque, double a) {
  auto *r = static_cast<RotateContext *>(opaque);
  return std::fabs(r->in_w * std::sin(a)) + std::fabs(r->in_h * std::cos(a));
}
const char *const kFuncNames[] = {"rotw", "roth", nullptr};
const ExprUnaryFunc kFuncs[] = {rotate_w, rotate_h, nullptr};

// Shared by init and the runtime command, so both accept the same variables and functions. The
// caller owns the compiled expression.
int compile_angle(AVFilterInstance *instance, const char *text, AVExpression **expr) {
  int ret = expression_compile(
      expr, text, {.const_names = kVarNames, .unary_names = kFuncNames, .unary_funcs = kFuncs, .log_ctx = instance});
  if (ret < 0) log_message(instance, LOG_ERROR, "Error occurred parsing angle expression '%s'\n", text);
  return ret;
}

int rotate_init(AVFilterInstance *instance) {
  RotateContext *r = ctx_of(instance);
  return compile_angle(instance, r->angle_text ? r->angle_text : "0", &r->angle_expr);
}

void rotate_uninit(AVFilterInstance *instance) { expression_release(&ctx_of(instance)->angle_expr); }

// 8-bit formats whose components are whole bytes.
const AVPixFmt kFormats[] = {
    PIXFMT_GBRP,    PIXFMT_GBRAP,   PIXFMT_ARGB,    PIXFMT_RGBA,    PIXFMT_ABGR,     PIXFMT_BGRA,
    PIXFMT_0RGB,    PIXFMT_RGB0,    PIXFMT_0BGR,    PIXFMT_BGR0,    PIXFMT_RGB24,    PIXFMT_BGR24,
    PIXFMT_GRAY,   PIXFMT_YUV410P, PIXFMT_YUV411P, PIXFMT_YUV420P, PIXFMT_YUVA420P, PIXFMT_YUV422P,
    PIXFMT_YUVA422P, PIXFMT_YUV440P, PIXFMT_YUV444P, PIXFMT_YUVA444P, PIXFMT_YUVJ411P, PIXFMT_YUVJ420P,
    PIXFMT_YUVJ422P, PIXFMT_YUVJ440P, PIXFMT_YUVJ444P, PIXFMT_NONE,
};

int rotate_query(AVFilterInstance *instance) {
  FormatList *list = list_make_formats(nullptr, 0);
  if (!list) return AVERR_NOMEM;
  for (const AVPixFmt *f = kFormats; *f != PIXFMT_NONE; f++) {
    if (list_add_format(&list, *f) < 0) {
      list_free_formats(&list);
      return AVERR_NOMEM;
    }
  }
  return set_common_formats(instance, list);
}

// Clamps before rounding, so the result fits a byte: 254.6 gives 255, 300 gives 255 and -3 gives
// 0.
uint8_t clip_u8(double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : std::lround(v)); }

// The fill colour as bytes of every plane's pixel.
void set_fill(RotateContext *r, const PixelFormatInfo *desc, const uint8_t rgba[4]) {
  uint8_t value[4];
  const double R = rgba[0], G = rgba[1], B = rgba[2];
  if (desc->flags & PF_RGB) {
    std::memcpy(value, rgba, 4);
  } else if (std::strncmp(desc->name, "yuvj", 4) == 0) {
    value[0] = clip_u8(0.299 * R + 0.587 * G + 0.114 * B);
    value[1] = clip_u8(128 - 0.168736 * R - 0.331264 * G + 0.5 * B);
    value[2] = clip_u8(128 + 0.5 * R - 0.418688 * G - 0.081312 * B);
    value[3] = rgba[3];
  } else {
    value[0] = clip_u8(16 + (65.738 * R + 129.057 * G + 25.064 * B) / 256);
    value[1] = clip_u8(128 + (-37.945 * R - 74.494 * G + 112.439 * B) / 256);
    value[2] = clip_u8(128 + (112.439 * R - 94.154 * G - 18.285 * B) / 256);
    value[3] = rgba[3];
  }
  // Bytes that belong to no component, such as the padding in 0RGB, keep this zero.
  for (RotatePlane &p : r->planes) std::memset(p.fill, 0, sizeof p.fill);
  for (int c = 0; c < desc->nb_components; c++) {
    const PixelComponent &comp = desc->comp[c];
    // Gray with alpha keeps alpha as its second component.
    const int v = (desc->nb_components == 2 && c == 1) ? 3 : c;
    // The plane and offset of a component say where its byte goes, so the same loop serves packed
    // and planar formats.
    if (comp.plane < 4 && comp.offset < 8) r->planes[comp.plane].fill[comp.offset] = value[v];
  }
}

int eval_size(AVFilterInstance *instance, const char *text, double *result) {
  RotateContext *r = ctx_of(instance);
  int ret = expression_compile_and_evaluate(
      result, text,
      {.compile = {.const_names = kVarNames, .unary_names = kFuncNames, .unary_funcs = kFuncs, .log_ctx = instance},
       .const_values = r->var_values,
       .opaque = r});
  if (ret < 0) log_message(instance, LOG_ERROR, "Error when evaluating the expression '%s'.\n", text);
  return ret;
}

int rotate_config_output(AVFilterEdge *outlink) {
  AVFilterInstance *instance = outlink->source;
  RotateContext *r = ctx_of(instance);
  AVFilterEdge *inlink = instance->input_edges[0];
  const auto fmt = static_cast<AVPixFmt>(inlink->format);
  const PixelFormatInfo *desc = pixfmt_info(fmt);
  if (!desc) return AVERR_BUG;
  // Stored before any size is evaluated, because rotw and roth read these fields.
  r->in_w = inlink->width;
  r->in_h = inlink->height;
  r->format = inlink->format;

  uint8_t rgba[4] = {0, 0, 0, 255};
  if (parse_color(rgba, r->fill_text ? r->fill_text : "black", -1, instance) < 0) return AVERR_INVAL;
  set_fill(r, desc, rgba);

  double *v = r->var_values;
  v[VAR_IN_W] = v[VAR_IW] = inlink->width;
  v[VAR_IN_H] = v[VAR_IH] = inlink->height;
  v[VAR_HSUB] = 1 << desc->log2_chroma_w;
  v[VAR_VSUB] = 1 << desc->log2_chroma_h;
  // Frame number and time have no meaning while the size is being chosen. The output size is reset
  // as well, so that values from an earlier configuration cannot slip into the expressions.
  v[VAR_N] = v[VAR_T] = NAN;
  v[VAR_OUT_W] = v[VAR_OW] = NAN;
  v[VAR_OUT_H] = v[VAR_OH] = NAN;
  double w = 0, h = 0;
  int ret = eval_size(instance, r->outw_text, &w);
  // The width may depend on the height: evaluate it again once that is known.
  if (ret >= 0) {
    v[VAR_OUT_W] = v[VAR_OW] = w;
    ret = eval_size(instance, r->outh_text, &h);
  }
  if (ret >= 0) {
    v[VAR_OUT_H] = v[VAR_OH] = h;
    ret = eval_size(instance, r->outw_text, &w);
  }
  if (ret < 0) return ret;
  // Adding a half makes the later cast round to nearest: 479.6 becomes 480, while 0.4 becomes 0.9
  // and is refused.
  w += 0.5;
  h += 0.5;
  // Comparisons with NaN are false, so the negated form refuses NaN too. The range is tested first
  // because casting a double that does not fit the integer type is undefined.
  if (!(w >= 1 && h >= 1 && w < INT_MAX && h < INT_MAX) ||
      image_check_size(static_cast<unsigned>(w), static_cast<unsigned>(h), 0, instance) < 0) {
    log_message(instance, LOG_ERROR, "Invalid output size %gx%g.\n", w, h);
    return AVERR_INVAL;
  }
  r->out_w = static_cast<int>(w);
  r->out_h = static_cast<int>(h);
  // The angle expression sees the rounded size that is really used.
  v[VAR_OUT_W] = v[VAR_OW] = r->out_w;
  v[VAR_OUT_H] = v[VAR_OH] = r->out_h;
  outlink->width = r->out_w;
  outlink->height = r->out_h;

  int steps[4];
  image_max_pixsteps(steps, nullptr, desc);
  r->plane_count = pixfmt_plane_count(fmt);
  if (r->plane_count < 1 || r->plane_count > 4) return AVERR_BUG;
  for (int i = 0; i < r->plane_count; i++) {
    RotatePlane &p = r->planes[i];
    // Planes 1 and 2 are the ones that may be subsampled; an alpha plane 3 keeps the full size.
    const int hsub = (i == 1 || i == 2) ? desc->log2_chroma_w : 0;
    const int vsub = (i == 1 || i == 2) ? desc->log2_chroma_h : 0;
    p.step = steps[i];
    // Shifting the negated value rounds up: a width of 5 with a shift of 1 gives 3, so the odd
    // last column keeps its chroma sample.
    p.in_w = -((-r->in_w) >> hsub);
    p.in_h = -((-r->in_h) >> vsub);
    p.out_w = -((-r->out_w) >> hsub);
    p.out_h = -((-r->out_h) >> vsub);
    // 4:2:0 gives 1, 4:2:2 gives 2 and 4:4:0 gives 0.5.
    p.x_ratio = static_cast<double>(1 << hsub) / (1 << vsub);
  }
  log_message(instance, LOG_VERBOSE, "w:%d h:%d -> w:%d h:%d bilinear:%d\n", r->in_w, r->in_h, r->out_w, r->out_h,
              r->bilinear);
  return 0;
}

// Lives on the stack of rotate_filter_frame and is shared by all jobs of a frame, so they must
// have finished before that function goes on to free the input.
struct RotateJob {
  const AVFrame *in;
  AVFrame *out;
  double c, s;
};

void rotate_rows(const RotateContext *r, const RotatePlane &p, const uint8_t *src, ptrdiff_t src_ls, uint8_t *dst,
                 ptrdiff_t dst_ls, double c, double s, int y0, int y1) {
  // Centres are taken between the outermost samples, 1.5 for a width of 4 and 2 for a width of 5,
  // and the output centre maps to the input centre.
  const double cx_in = (p.in_w - 1) / 2.0, cy_in = (p.in_h - 1) / 2.0;
  const double cx_out = (p.out_w - 1) / 2.0, cy_out = (p.out_h - 1) / 2.0;
  // Source position of output pixel x on a row: start + x * step.
  const int64_t step_x = std::llround(c * kOne);
  // A 4:2:2 chroma sample is twice as wide as it is high, so one step in x counts as two in y.
  // Without the ratio such planes would be skewed against the luma.
  const int64_t step_y = std::llround(-s * p.x_ratio * kOne);
  const int64_t max_x = int64_t{p.in_w - 1} << kFracBits, max_y = int64_t{p.in_h - 1} << kFracBits;
  const int step = p.step;
  for (int y = y0; y < y1; y++) {
    const double dy = y - cy_out;
    // Every row starts from the exact formula, so rounding errors do not add up from row to row
    // and a job can begin at any y0. With a quarter turn c is 0 and s is 1: a pixel right of the
    // centre reads from above it, which turns the picture clockwise.
    const int64_t start_x = std::llround((-c * cx_out + s * dy / p.x_ratio + cx_in) * kOne);
    const int64_t start_y = std::llround((s * cx_out * p.x_ratio + c * dy + cy_in) * kOne);
    uint8_t *out = dst + static_cast<ptrdiff_t>(y) * dst_ls;
    for (int x = 0; x < p.out_w; x++, out += step) {
      int64_t fx = start_x + x * step_x, fy = start_y + x * step_y;
      if (!r->bilinear) {
        // Half a pixel plus the later shift rounds to the nearest sample.
        fx += kOne / 2;
        fy += kOne / 2;
      }
      // Tested before the cast to int, while the values still have 64 bits. Bilinear stops exactly
      // at the last sample. Nearest may go almost one pixel further because of the added half:
      // with a width of 4, 3.9 still selects column 3.
      if (fx < 0 || fy < 0 || fx > max_x + (r->bilinear ? 0 : kOne - 1) ||
          fy > max_y + (r->bilinear ? 0 : kOne - 1)) {
        std::memcpy(out, p.fill, static_cast<size_t>(step));
        continue;
      }
      const int ix = static_cast<int>(fx >> kFracBits), iy = static_cast<int>(fy >> kFracBits);
      const uint8_t *s00 = src + static_cast<ptrdiff_t>(iy) * src_ls + static_cast<ptrdiff_t>(ix) * step;
      if (!r->bilinear) {
        std::memcpy(out, s00, static_cast<size_t>(step));
        continue;
      }
      const int64_t frx = fx & (kOne - 1), fry = fy & (kOne - 1);
      // On the last column or row the neighbour is the sample itself. Its weight is 0 there, but
      // the byte would still be read from outside the plane.
      const ptrdiff_t dx1 = ix + 1 < p.in_w ? step : 0;
      const ptrdiff_t dy1 = iy + 1 < p.in_h ? src_ls : 0;
      for (int k = 0; k < step; k++) {
        // Blends along x, then along y. Samples 10 and 20 with frx at 32768 give 15 * 65536; with
        // fry at 0 the total is 15 * 2^32, and after adding 2^31 for rounding the shift returns
        // 15.
        const int64_t top = s00[k] * (kOne - frx) + s00[k + dx1] * frx;
        const int64_t bottom = s00[k + dy1] * (kOne - frx) + s00[k + dy1 + dx1] * frx;
        out[k] = static_cast<uint8_t>((top * (kOne - fry) + bottom * fry + (int64_t{1} << 31)) >> 32);
      }
    }
  }
}

int rotate_slice(AVFilterInstance *instance, void *arg, int job, int job_count) {
  const RotateContext *r = ctx_of(instance);
  const auto *td = static_cast<RotateJob *>(arg);
  for (int i = 0; i < r->plane_count; i++) {
    const RotatePlane &p = r->planes[i];
    // One job ends where the next begins, so no row is missed or written twice: 5 rows in 2 jobs
    // give 0 to 2 and 2 to 5. A plane with fewer rows than jobs leaves some ranges empty. The
    // product is 64-bit to avoid overflow.
    const int y0 = static_cast<int>(int64_t{p.out_h} * job / job_count);
    const int y1 = static_cast<int>(int64_t{p.out_h} * (job + 1) / job_count);
    rotate_rows(r, p, td->in->planes[i], td->in->line_bytes[i], td->out->planes[i], td->out->line_bytes[i], td->c,
                td->s, y0, y1);
  }
  return 0;
}

int rotate_filter_frame(AVFilterEdge *inlink, AVFrame *in) {
  AVFilterInstance *instance = inlink->destination;
  RotateContext *r = ctx_of(instance);
  AVFilterEdge *outlink = instance->output_edges[0];
  // The row walk is sized from the configuration: refuse anything else.
  if (in->width != r->in_w || in->height != r->in_h || in->format != r->format) {
    log_message(instance, LOG_ERROR, "Frame of %dx%d %s does not match the configured %dx%d %s.\n", in->width,
                in->height, pixfmt_name(static_cast<AVPixFmt>(in->format)), r->in_w, r->in_h,
                pixfmt_name(static_cast<AVPixFmt>(r->format)));
    frame_free(&in);
    return AVERR_INVAL;
  }
  r->var_values[VAR_N] = static_cast<double>(inlink->frames_out);
  // A frame without a timestamp has t as NaN. If that makes the angle NaN, the check below refuses
  // the frame.
  r->var_values[VAR_T] = in->pts == AV_TS_UNSET ? NAN : in->pts * fraction_to_double(inlink->time_base);
  const double angle = expression_evaluate(r->angle_expr, r->var_values, r);
  if (!std::isfinite(angle)) {
    log_message(instance, LOG_ERROR, "Invalid angle %g from '%s'.\n", angle, r->angle_text);
    frame_free(&in);
    return AVERR_INVAL;
  }
  int ret = 0;
  AVFrame *out = edge_get_output_picture(outlink, in, outlink->width, outlink->height, &ret);
  if (!out) {
    frame_free(&in);
    return ret;
  }
  out->width = outlink->width;
  out->height = outlink->height;
  RotateJob td{in, out, std::cos(angle), std::sin(angle)};
  // No more jobs than output rows are started.
  const int threads = instance_thread_count(instance);
  (void)instance_execute(instance, rotate_slice, &td, nullptr, outlink->height < threads ? outlink->height : threads);
  frame_free(&in);
  return edge_filter_frame(outlink, out);
}

int rotate_process_command(AVFilterInstance *instance, const char *command, const char *argument, char *reply,
                           int reply_size, int flags) {
  (void)reply;
  (void)reply_size;
  (void)flags;
  if (std::strcmp(command, "angle") && std::strcmp(command, "a")) return AVERR_NOSYS;
  RotateContext *r = ctx_of(instance);
  AVExpression *expr = nullptr;
  // The new expression and the copy of its text are both made before the old ones are released, so
  // a bad argument or lack of memory leaves the current angle in force.
  int ret = compile_angle(instance, argument ? argument : "", &expr);
  if (ret < 0) return ret;
  char *text = mem_strdup(argument);
  if (!text) {
    expression_release(&expr);
    return AVERR_NOMEM;
  }
  expression_release(&r->angle_expr);
  r->angle_expr = expr;
  mem_free(r->angle_text);
  r->angle_text = text;
  return 0;
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, rotate_filter_frame, nullptr, nullptr},
};
// The configuration hangs on the output port because it is what decides the size of the output
// edge.
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, rotate_config_output},
};

}  // namespace

// Slice threading fits because rotate_slice just reads the context and the input, and its jobs
// write separate rows.
const AVFilter filter_def_rotate = {
    .name = "rotate",
    .description = "Rotate the input image.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kRotateClass,
    .flags = FILTER_SLICE_THREADS,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = rotate_init,
    .uninit = rotate_uninit,
    .formats = {.query = rotate_query},
    .private_size = sizeof(RotateContext),
    .process_command = rotate_process_command,
};
