// Context initialisation: option checks, chroma and dither decisions,
// the choice between special converters, cascades and the generic path,
// slice-thread workers, and the colour-detail entry point.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "scale/scaler_internal.h"
#include "util/cpu.h"
#include "util/error.h"
#include "util/imgutils.h"
#include "util/log.h"
#include "util/slice_pool.h"

namespace {

// Falls back to "none" when the format has no name, so the result can go straight to a %s in the
// log calls.
const char *fmt_name(int fmt) {
  const char *n = pixfmt_name(static_cast<AVPixFmt>(fmt));
  return n ? n : "none";
}

// Gray formats of 8 to 16 bits, with or without alpha. Float gray is not in the list, so callers
// that need it test the format's kind as well. The list serves to force the full-range flag on
// either side.
bool is_gray_format(AVPixFmt f) {
  switch (f) {
    case PIXFMT_GRAY:
    case PIXFMT_GRAY9BE: case PIXFMT_GRAY9LE:
    case PIXFMT_GRAY10BE: case PIXFMT_GRAY10LE:
    case PIXFMT_GRAY12BE: case PIXFMT_GRAY12LE:
    case PIXFMT_GRAY14BE: case PIXFMT_GRAY14LE:
    case PIXFMT_GRAY16BE: case PIXFMT_GRAY16LE:
    case PIXFMT_YA8: case PIXFMT_YA16BE: case PIXFMT_YA16LE:
      return true;
    default:
      return false;
  }
}

bool is_byte_rgb(AVPixFmt f) {
  return f == PIXFMT_BGR8 || f == PIXFMT_BGR4_BYTE || f == PIXFMT_RGB8 || f == PIXFMT_RGB4_BYTE;
}

bool is_wide_packed_rgb(AVPixFmt f) {
  switch (f) {
    case PIXFMT_RGB48BE: case PIXFMT_RGB48LE: case PIXFMT_BGR48BE: case PIXFMT_BGR48LE:
    case PIXFMT_RGBA64BE: case PIXFMT_RGBA64LE: case PIXFMT_BGRA64BE: case PIXFMT_BGRA64LE:
      return true;
    default:
      return false;
  }
}

// Outputs whose chroma cannot meaningfully be half resolution.
bool needs_full_chroma(const FormatInfo &d) {
  if (d.planar_rgb || is_wide_packed_rgb(d.fmt)) return true;
  switch (d.fmt) {
    case PIXFMT_X2RGB10LE: case PIXFMT_X2RGB10BE: case PIXFMT_X2BGR10LE: case PIXFMT_X2BGR10BE:
    case PIXFMT_RGBF32LE: case PIXFMT_RGBF32BE: case PIXFMT_RGBAF32LE: case PIXFMT_RGBAF32BE:
      return true;
    default:
      return false;
  }
}

// Outputs that may run with full horizontal chroma. It includes all that needs_full_chroma
// accepts, so when choose_chroma_and_dither switches such an output to full, its later clearing
// step cannot undo that.
bool keeps_full_chroma(const FormatInfo &d) {
  switch (d.fmt) {
    case PIXFMT_RGB24: case PIXFMT_BGR24: case PIXFMT_ARGB: case PIXFMT_RGBA: case PIXFMT_ABGR: case PIXFMT_BGRA:
      return true;
    default:
      return needs_full_chroma(d) || is_byte_rgb(d.fmt);
  }
}

// Source formats never treated as having half-width chroma.
bool exempt_from_chroma_halving(const FormatInfo &s) {
  switch (s.fmt) {
    case PIXFMT_BGR8: case PIXFMT_BGR4: case PIXFMT_BGR4_BYTE: case PIXFMT_RGB8: case PIXFMT_RGB4:
    case PIXFMT_RGB4_BYTE:
      return true;
    default:
      // Planar RGB is exempt above 8 bits; 8-bit planar RGB can still have its chroma halved in
      // settle_chroma_geometry.
      return s.planar_rgb && (s.depth > 8);
  }
}

// Source step per destination sample in 16.16 fixed point, rounded to nearest. 1920 to 1280 gives
// (125829120 + 640) / 1280 = 98304, which is 1.5. The 64-bit arithmetic keeps the shift from
// overflowing, and dst must not be zero.
int64_t step_of(int src, int dst) { return ((static_cast<int64_t>(src) << 16) + dst / 2) / dst; }

int chroma_position(int pos, int shift) {
  // The two marker values mean that no position was given. The replacement makes the result 128
  // for any shift: with shift 1, pos becomes 128 and (128 + 128) >> 1 = 128. An explicit 0 with
  // shift 1 gives 64 instead.
  if (pos == -513 || pos == -1) pos = (128 << shift) - 128;
  return (pos + 128) >> shift;
}

// Colour description of one end of a conversion: the matrix coefficients and the range flag. It
// holds a copy of the table, so it stays valid when the state it was taken from changes.
struct Side {
  int table[4];
  int range;
};

// Declared early because add_stage fills the tables of a gamma stage before the definition
// appears.
int build_gamma_tables(ScalerState *st);

// One cascade stage: a conversion from the source size and format to the
// destination's. Every stage but the last writes into its own picture.
struct StageRequest {
  int src_w = 0, src_h = 0;
  AVPixFmt src_fmt = PIXFMT_NONE;
  int dst_w = 0, dst_h = 0;
  AVPixFmt dst_fmt = PIXFMT_NONE;
  Side src_side{}, dst_side{};
  // Borrowed for the duration of add_stage; null means the stage applies no user vectors on that
  // end.
  const ScalerFilter *src_filter = nullptr, *dst_filter = nullptr;
  bool last = false;
  bool gamma = false;  // scales in linear light through the gamma tables
};

// Appends a child context to the cascade. The child is cloned from the parent's options, given its
// own sizes, formats and colours, and then initialised through the public scaler_init, so it may
// itself pick a special converter, the generic path or another cascade.
int add_stage(ScalerContext *ctx, const StageRequest &r) {
  ScalerState *st = ctx->state;
  CascadeStage &s = st->stages[st->stage_count];
  // The stage inherits the thread count, because the parent of a cascade starts no workers of its
  // own.
  s.ctx = scaler_clone_options(ctx, ctx->threads);
  if (!s.ctx) return AVERR_NOMEM;
  // Counted before the steps that can fail, so that after an error return the child context is
  // still recorded in the state.
  st->stage_count++;
  ScalerContext *c = s.ctx;
  c->src_w = r.src_w;
  c->src_h = r.src_h;
  c->src_format = r.src_fmt;
  c->dst_w = r.dst_w;
  c->dst_h = r.dst_h;
  c->dst_format = r.dst_fmt;
  // With the flag still set, the stage's own cascade_for_format could start another linear-light
  // cascade, and so on without end.
  c->gamma_flag = 0;
  if (r.gamma) {
    // Reads and writes through the tables, so never a plain copy.
    if (build_gamma_tables(c->state) < 0) return AVERR_NOMEM;
    // find_special_converter returns null when this is set, which sends even a same-size stage
    // through design_filters and the generic pipeline.
    c->state->force_generic = true;
  }
  c->src_range = r.src_side.range;
  c->dst_range = r.dst_side.range;
  // Has to come before scaler_init. The child is not initialised yet, so this call just stores the
  // values and marks them as set; afterwards it would trigger a rebuild.
  int ret = scaler_set_colorspace(c, r.src_side.table, r.src_side.range, r.dst_side.table, r.dst_side.range,
                                  st->brightness, st->contrast, st->saturation);
  if (ret < 0) return ret;
  ret = scaler_init(c, r.src_filter, r.dst_filter);
  if (ret < 0) return ret;
  if (!r.last) {
    // The picture has the stage's output size and format. It is allocated after initialisation has
    // accepted both.
    ret = image_buffer_alloc(&s.out, r.dst_w, r.dst_h, r.dst_fmt);
    if (ret < 0) return AVERR_NOMEM;
  }
  return 0;
}

Side side_of(const int table[4], int range) {
  Side s;
  memcpy(s.table, table, sizeof s.table);
  s.range = range;
  return s;
}

// The YUV side an intermediate YUV picture should carry.
Side intermediate_yuv_side(const ScalerState *st) {
  // The intermediate takes the colours of whichever end is YUV, so the stage on that side needs no
  // matrix change and does not trigger the detour through RGB. With RGB on both ends neither table
  // applies, and the default matrix at full range is used.
  if (!format_is_rgb_family(st->src)) return side_of(st->src_table, st->src_range);
  if (st->dst.kind == FmtKind::YUV || st->dst.kind == FmtKind::GRAY) return side_of(st->dst_table, st->dst_range);
  return side_of(scaler_coefficients(SCALER_CS_DEFAULT), 1);
}

void print_info(ScalerContext *ctx, const char *kernel) {
  ScalerState *st = ctx->state;
  const AVPixFmt d = static_cast<AVPixFmt>(ctx->dst_format);
  // The word "dithered" in the message depends on the output format alone, not on the dither mode
  // stored in the state.
  const bool dithered = d == PIXFMT_BGR555BE || d == PIXFMT_BGR555LE || d == PIXFMT_BGR565BE ||
                        d == PIXFMT_BGR565LE || d == PIXFMT_RGB555BE || d == PIXFMT_RGB555LE ||
                        d == PIXFMT_RGB565BE || d == PIXFMT_RGB565LE || d == PIXFMT_RGB444BE ||
                        d == PIXFMT_RGB444LE || d == PIXFMT_BGR444BE || d == PIXFMT_BGR444LE ||
                        d == PIXFMT_BGR4 || d == PIXFMT_RGB4 || is_byte_rgb(d) || d == PIXFMT_MONOW ||
                        d == PIXFMT_MONOB;
  log_message(ctx, LOG_INFO, "%s scaler, from %s to %s%s ", kernel ? kernel : "ehh flags invalid?!",
              fmt_name(ctx->src_format), dithered ? "dithered " : "", fmt_name(ctx->dst_format));
  log_message(ctx, LOG_INFO, "using %s\n", "C");
  log_message(ctx, LOG_VERBOSE, "%dx%d -> %dx%d\n", ctx->src_w, ctx->src_h, ctx->dst_w, ctx->dst_h);
  log_message(ctx, LOG_DEBUG, "lum srcW=%d srcH=%d dstW=%d dstH=%d xInc=%d yInc=%d\n", ctx->src_w, ctx->src_h,
              ctx->dst_w, ctx->dst_h, st->lum_x_inc, st->lum_y_inc);
  log_message(ctx, LOG_DEBUG, "chr srcW=%d srcH=%d dstW=%d dstH=%d xInc=%d yInc=%d\n", st->chr_src_w,
              st->chr_src_h, st->chr_dst_w, st->chr_dst_h, st->chr_x_inc, st->chr_y_inc);
}

// SCALER_PARAM_DEFAULT marks a parameter the user left unset.
double param_or(double value, double fallback) { return value == SCALER_PARAM_DEFAULT ? fallback : value; }

// Whether the filter design can evaluate the kernel with these parameters:
// the bicubic fixed-point polynomial must stay within 64 bits (its terms
// add up to at most 64|B| + 288|C| times 2^54), the Lanczos size 2p must be
// a positive int, and the powers of the experimental and Gaussian kernels
// must stay finite.
bool kernel_params_usable(int flags, const double param[2]) {
  // 512 times 2^54 is 2^63, so a sum below 511 keeps the terms inside a signed 64-bit value. The
  // defaults B = 0 and C = 0.6 give 172.8 and pass; B = 0 with C = 2 gives 576 and is refused. A
  // NaN fails the comparison and is refused too.
  if (flags & (SCALER_BICUBIC | SCALER_BICUBLIN)) {
    const double b = std::fabs(param_or(param[0], 0)), c = std::fabs(param_or(param[1], 0.6));
    return 64 * b + 288 * c < 511;
  }
  // From here on the first parameter alone is examined; the second matters just for the bicubic
  // kernels above.
  if (param[0] == SCALER_PARAM_DEFAULT) return true;
  // The bound is 1073741823, so twice the parameter is at most 2147483646 and still fits an int.
  if (flags & SCALER_LANCZOS) return param[0] > 0 && param[0] <= INT32_MAX / 2;
  if (flags & (SCALER_EXPERIMENTAL | SCALER_GAUSS)) return param[0] >= 0;
  return true;
}

// A filter structure whose vectors are all null counts as unused, so passing an empty one does not
// rule out a special converter.
bool vector_used(const ScalerFilter *f) { return f && (f->lum_h || f->lum_v || f->chr_h || f->chr_v); }

bool tables_differ(const ScalerState *st) { return memcmp(st->src_table, st->dst_table, sizeof st->src_table) != 0; }

// Decisions of the generic path that depend only on the two formats.
void choose_model(ScalerState *st) {
  const FormatInfo &s = st->src, &d = st->dst;
  // A palette source counts as RGB here, since its entries are colours rather than luma and
  // chroma.
  const bool s_rgb = s.kind == FmtKind::RGB || s.kind == FmtKind::PAL;
  st->rgb_model = s_rgb && d.kind == FmtKind::RGB;
  // At most one of the three model flags ends up true. RGB on both ends skips the matrix
  // altogether, RGB on one end needs one conversion, and YUV to YUV sets none of them.
  st->src_rgb_to_yuv = s_rgb && !st->rgb_model;
  st->dst_yuv_to_rgb = !st->rgb_model && d.kind == FmtKind::RGB;
  if (st->rgb_model) {
    // Depth of the samples entering the horizontal scaler. An 8-bit RGB source stays at 8, so prec
    // below becomes 15, while float input is handled as 16 bits.
    st->in_depth = s.kind == FmtKind::PAL ? 8 : s.is_float ? 16 : std::max(8, s.depth);
  } else if (st->src_rgb_to_yuv) {
    // The matrix step yields more bits than an 8-bit source has, so 14 are kept for it. Here the
    // cap applies: 14 + 7 = 21 is cut to 19.
    st->in_depth = (s.kind == FmtKind::PAL || s.depth <= 8) ? 14 : 16;
  } else if (s.kind == FmtKind::MONO) {
    st->in_depth = 8;
  } else {
    st->in_depth = s.is_float ? 16 : std::max(8, s.depth);
  }
  // Seven bits below the source's last one, at most 19.
  st->prec = std::min(st->in_depth + 7, 19);
}

// Builds both power curves in one allocation: the first half raises to 2.2, the second half
// applies the inverse. An input of 32768 maps to about 14263 in the first table, and 65535 maps to
// itself in both, so the results always fit 16 bits.
int build_gamma_tables(ScalerState *st) {
  st->gamma_tables = mem_array<uint16_t>(2 * 65536);
  if (!st->gamma_tables) return AVERR_NOMEM;
  uint16_t *in = st->gamma_tables.get(), *out = in + 65536;
  for (int i = 0; i < 65536; i++) {
    const double v = i / 65535.0;
    in[i] = static_cast<uint16_t>(std::lround(std::pow(v, 2.2) * 65535.0));
    out[i] = static_cast<uint16_t>(std::lround(std::pow(v, 1.0 / 2.2) * 65535.0));
  }
  // These are plain pointers into the array that gamma_tables owns. Workers share them, so the
  // owning context must outlive its workers' use of them.
  st->gamma_in = in;
  st->gamma_out = out;
  return 0;
}

// Prepares a context whose work is done by a special converter. No filters are designed and
// pipeline_setup is not run, so the few sizes and the line buffer set here stand in for what the
// generic path would prepare.
int init_unscaled(ScalerContext *ctx, UnscaledFn fn) {
  ScalerState *st = ctx->state;
  st->unscaled = fn;
  st->plane[0].src_w = ctx->src_w;
  st->lum_rows.src_h = ctx->src_h;
  st->comp_line[0] = mem_array<uint16_t>(static_cast<size_t>(ctx->src_w) + 16);
  if (!st->comp_line[0]) return AVERR_NOMEM;
  if (unscaled_needs_rgb8_tables(fn)) {
    // Replaces what choose_model picked. It has to happen before colorspace_derive, which works
    // from the state, and the 8-bit tables are built after that.
    st->prec = 8;
    st->in_depth = 8;
    colorspace_derive(st);
    if (unscaled_build_rgb8_tables(st) < 0) return AVERR_NOMEM;
  }
  // An empty band means nobody assigned one, so the whole picture is covered. A worker arrives
  // with its band already set by init_threads and keeps it.
  if (st->out_y1 <= st->out_y0) {
    st->out_y0 = 0;
    st->out_y1 = ctx->dst_h;
  }
  // Set last, so an allocation failure above leaves the context marked as not initialised.
  st->mode = ScalerMode::UNSCALED;
  return 0;
}

// Drops everything derived at initialisation; the colour details, the
// user's filter vectors and what a parent gave this context stay.
void state_reset(ScalerContext *ctx) {
  ScalerState *st = ctx->state;
  UserFilters *uf = st->user_filters;
  // Detached first so that the destructor call below cannot release the vectors; the gamma array
  // is moved out for the same reason.
  st->user_filters = nullptr;
  MemArray<uint16_t> gamma = std::move(st->gamma_tables);
  const bool set = st->colorspace_set, worker = st->is_worker, force = st->force_generic;
  int src_table[4], dst_table[4];
  memcpy(src_table, st->src_table, sizeof src_table);
  memcpy(dst_table, st->dst_table, sizeof dst_table);
  const int sr = st->src_range, dr = st->dst_range, b = st->brightness, c = st->contrast, sat = st->saturation;
  const int y0 = st->out_y0, y1 = st->out_y1;
  uint16_t *gin = st->gamma_in, *gout = st->gamma_out;
  // The state is destroyed and constructed again at the same address, so ctx->state and other
  // pointers to it stay good. Whatever is not restored below returns to its initial value,
  // including the mode that scaler_init checks.
  st->~ScalerState();
  st = new (st) ScalerState();
  st->user_filters = uf;
  st->gamma_tables = std::move(gamma);
  // Still valid after the reset: in an owning context they point into the array just moved back,
  // and in a worker into the parent's array.
  st->gamma_in = gin;
  st->gamma_out = gout;
  st->colorspace_set = set;
  st->is_worker = worker;
  st->force_generic = force;
  memcpy(st->src_table, src_table, sizeof src_table);
  memcpy(st->dst_table, dst_table, sizeof dst_table);
  st->src_range = sr;
  st->dst_range = dr;
  st->brightness = b;
  st->contrast = c;
  st->saturation = sat;
  // A worker's band was assigned by its parent and cannot be worked out again here. For other
  // contexts it was filled in during initialisation, so it goes back to empty and is derived anew
  // from the output height.
  if (worker) {
    st->out_y0 = y0;
    st->out_y1 = y1;
  }
}

// Deep copy of one vector. A null source is a valid "no vector" and succeeds with a null result; a
// vector without length or coefficients is refused. On any failure the target is left null.
int copy_vector(ScalerVector **dst, const ScalerVector *src) {
  *dst = nullptr;
  if (!src) return 0;
  if (src->length <= 0 || !src->coeff) return AVERR_INVAL;
  *dst = scaler_vector_alloc(src->length);
  if (!*dst) return AVERR_NOMEM;
  memcpy((*dst)->coeff, src->coeff, sizeof(double) * static_cast<size_t>(src->length));
  return 0;
}

// Keeps copies of the user's filter vectors so that a later change of the
// colour details can rebuild the context.
int user_filters_keep(ScalerState *st, const ScalerFilter *src_filter, const ScalerFilter *dst_filter) {
  // With no filters at all, user_filters stays null, which scaler_set_colorspace reads as "none
  // given".
  if (!src_filter && !dst_filter) return 0;
  void *mem = mem_alloc_zeroed(sizeof(UserFilters));
  if (!mem) return AVERR_NOMEM;
  // Constructed in raw memory, so releasing it takes an explicit destructor call followed by
  // mem_free, as scaler_init does.
  st->user_filters = new (mem) UserFilters();
  const ScalerFilter *in[2] = {src_filter, dst_filter};
  for (int k = 0; k < 2; k++) {
    if (!in[k]) continue;
    // Records that the caller passed a filter at all, even one with four null vectors. Index 0 is
    // the source filter and 1 the destination filter.
    st->user_filters->used[k] = true;
    ScalerFilter &f = st->user_filters->f[k];
    int ret = copy_vector(&f.lum_h, in[k]->lum_h);
    if (ret >= 0) ret = copy_vector(&f.lum_v, in[k]->lum_v);
    if (ret >= 0) ret = copy_vector(&f.chr_h, in[k]->chr_h);
    if (ret >= 0) ret = copy_vector(&f.chr_v, in[k]->chr_v);
    // The partly filled copy stays attached to the state. state_reset keeps it, and the next
    // scaler_init releases it before storing new ones.
    if (ret < 0) return ret;
  }
  return 0;
}

// Runs on a pool thread. Job number and worker number are the same, and each job writes only its
// own result slot, so the jobs need no lock between them. The shared job description is read and
// not changed here.
void job_fn(void *opaque, int job, int, int, int) {
  ScalerState *st = static_cast<ScalerState *>(opaque);
  ScalerState::ThreadJob &j = st->job;
  j.result[job] = scaler_run(st->workers[job], j.src, j.src_stride, j.y, j.h, j.dst, j.dst_stride);
}

// Splits the destination rows over single-threaded workers; the context
// stays single-threaded when that is not worth it or not possible.
int init_threads(ScalerContext *ctx, const ScalerFilter *src_filter, const ScalerFilter *dst_filter) {
  ScalerState *st = ctx->state;
  SlicePool *pool = nullptr;
  // On success the return value is the number of threads obtained, which may differ from the
  // number requested. It is capped at 64 next, and a pool with one thread is given up again
  // because the context can do the work itself.
  int n = slice_pool_create(&pool, st, job_fn, nullptr, ctx->threads);
  if (n < 0) return n;
  n = std::min(n, 64);
  if (n <= 1) {
    slice_pool_free(&pool);
    return 0;
  }
  // Bands must start on a whole chroma row of the output, or two workers would write the same one.
  // For 4:2:0 output the shift is 1 and the bands start on even rows.
  int align_shift = std::max(st->dst.kind == FmtKind::YUV ? st->dst.v_shift : 0, st->chr_dst_v_shift);
  // Special converters run at equal sizes, so an output band is also a source band and must
  // respect the source's chroma rows as well.
  if (st->mode == ScalerMode::UNSCALED) align_shift = std::max(align_shift, st->chr_src_v_shift);
  // The Bayer pattern repeats every two rows, so a band must not start in the middle of a pair.
  if (st->src.kind == FmtKind::BAYER) align_shift = std::max(align_shift, 1);
  const int align = 1 << align_shift;
  int count = 0;
  for (int i = 0; i < n; i++) {
    // The end of one band and the start of the next come from the same formula, so they meet
    // without gap or overlap. With 1080 rows, 16 threads and alignment 2, the first border is 67
    // rounded down to 66. The last band runs to the output height whatever the alignment.
    const int y0 = static_cast<int>(static_cast<int64_t>(ctx->dst_h) * i / n) & ~(align - 1);
    const int y1 = i == n - 1 ? ctx->dst_h : static_cast<int>(static_cast<int64_t>(ctx->dst_h) * (i + 1) / n) &
                                                 ~(align - 1);
    // Rounding can empty a band. Four rows over four threads with alignment 2 give 0-0, 0-2, 2-2
    // and 2-4, so two workers remain.
    if (y1 <= y0) continue;
    ScalerContext *w = scaler_clone_options(ctx, 1);
    if (!w) {
      slice_pool_free(&pool);
      return AVERR_NOMEM;
    }
    // Stored and counted before it is initialised, so the error returns below leave it reachable
    // through the state.
    st->workers[count++] = w;
    st->worker_count = count;
    ScalerState *ws = w->state;
    // Colours, band and flags are written straight into the worker's state, and this has to happen
    // before scaler_init_single, which reads them all while it decides on its path.
    ws->colorspace_set = st->colorspace_set;
    memcpy(ws->src_table, st->src_table, sizeof ws->src_table);
    memcpy(ws->dst_table, st->dst_table, sizeof ws->dst_table);
    ws->src_range = st->src_range;
    ws->dst_range = st->dst_range;
    ws->brightness = st->brightness;
    ws->contrast = st->contrast;
    ws->saturation = st->saturation;
    ws->out_y0 = y0;
    ws->out_y1 = y1;
    ws->is_worker = true;
    ws->force_generic = st->force_generic;
    ws->gamma_in = st->gamma_in;  // the tables stay with this context
    ws->gamma_out = st->gamma_out;
    // scaler_init_single does not store the vectors itself, so the worker gets its own copies here
    // for a later rebuild.
    if (int kr = user_filters_keep(ws, src_filter, dst_filter); kr < 0) {
      slice_pool_free(&pool);
      return kr;
    }
    int ret = scaler_init_single(w, src_filter, dst_filter);
    if (ret < 0) {
      slice_pool_free(&pool);
      return ret;
    }
    // Error diffusion carries the error of one row into the next, so bands cannot be computed
    // independently. The workers are dropped and the context goes on alone in the mode it already
    // has.
    if (ws->dither == SCALER_DITHER_ED && ws->mode == ScalerMode::GENERIC) {
      log_message(ctx, LOG_VERBOSE, "Error-diffusion dither is in use, scaling will be single-threaded.\n");
      for (int k = 0; k < st->worker_count; k++) scaler_free(&st->workers[k]);
      st->worker_count = 0;
      slice_pool_free(&pool);
      return 0;
    }
  }
  // A single non-empty band would cover the whole output, so a worker would gain nothing over the
  // context itself.
  if (count <= 1) {
    for (int k = 0; k < st->worker_count; k++) scaler_free(&st->workers[k]);
    st->worker_count = 0;
    slice_pool_free(&pool);
    return 0;
  }
  // The state takes over the pool here; every earlier return had to free it. Changing the mode
  // last means the context counts as threaded only once all workers are ready.
  st->pool = pool;
  st->mode = ScalerMode::THREADED;
  return 0;
}

}  // namespace

namespace {

// What every step of one context's initialisation reads.
struct SingleInit {
  ScalerContext *ctx;
  ScalerState *st;
  AVPixFmt src_fmt, dst_fmt;
  int src_w, src_h, dst_w, dst_h;
  bool same_size;
  const ScalerFilter *src_filter, *dst_filter;
  // Empty until scaler_init_single fills them from the settled colour details. The cascade helpers
  // pass them on to their stages, so they must not run before that.
  Side src_side{}, dst_side{};
};

void settle_colour_details(const SingleInit &in) {
  const FormatInfo &sf = in.st->src, &df = in.st->dst;
  // Must run before the two lines below, which override whatever range the defaults or the user
  // chose for gray.
  colorspace_install_defaults(in.ctx);
  // Float gray has no limited range either.
  if (is_gray_format(in.src_fmt) || (sf.kind == FmtKind::GRAY && sf.is_float)) in.st->src_range = 1;
  if (is_gray_format(in.dst_fmt) || (df.kind == FmtKind::GRAY && df.is_float)) in.st->dst_range = 1;
}

int check_formats(const SingleInit &in) {
  const FormatInfo &sf = in.st->src, &df = in.st->dst;
  // An identical copyable pair at equal size needs no conversion, so it is accepted even if the
  // format is not supported as a scaler input or output.
  if (in.same_size && in.src_fmt == in.dst_fmt && format_copyable(sf)) return 0;
  if (!sf.input_ok) {
    log_message(in.ctx, LOG_ERROR, "%s is not supported as input pixel format\n", fmt_name(in.src_fmt));
    return AVERR_INVAL;
  }
  if (!df.output_ok) {
    log_message(in.ctx, LOG_ERROR, "%s is not supported as output pixel format\n", fmt_name(in.dst_fmt));
    return AVERR_INVAL;
  }
  return 0;
}

// Exactly one kernel, bicubic when none is named, with usable parameters.
int check_algorithm(const SingleInit &in, int *flags) {
  *flags = in.ctx->flags;
  // Subtracting one and masking clears the lowest set bit, so anything left over means several
  // kernels were named: 6 & 5 = 4 is refused, 4 & 3 = 0 is a single one.
  const int alg = *flags & SCALER_ALGORITHM_MASK;
  if (!alg) {
    *flags |= SCALER_BICUBIC;
  } else if (alg & (alg - 1)) {
    log_message(in.ctx, LOG_ERROR, "Exactly one scaler algorithm must be chosen, got %X\n",
                static_cast<unsigned>(alg));
    return AVERR_INVAL;
  }
  // Checked after the default kernel has been filled in, so parameters are also tested when the
  // caller named no algorithm.
  if (!kernel_params_usable(*flags, in.ctx->param)) {
    log_message(in.ctx, LOG_ERROR, "Scaler parameters %g and %g are out of range for this algorithm\n",
                in.ctx->param[0], in.ctx->param[1]);
    return AVERR_INVAL;
  }
  return 0;
}

// Sizes whose steps or line buffers would overflow are refused too.
int check_sizes(const SingleInit &in) {
  const int src_w = in.src_w, src_h = in.src_h, dst_w = in.dst_w, dst_h = in.dst_h;
  // The tests for sizes below one come first because step_of divides by the destination size. The
  // steps are stored as int: 32768 to 1 gives 2147483648, one more than fits, while 32767 to 1
  // passes.
  if (src_w < 1 || src_h < 1 || dst_w < 1 || dst_h < 1 || image_check_size(src_w, src_h, 0, nullptr) < 0 ||
      image_check_size(dst_w, dst_h, 0, nullptr) < 0 || step_of(src_w, dst_w) > INT32_MAX ||
      step_of(src_h, dst_h) > INT32_MAX) {
    log_message(in.ctx, LOG_ERROR, "%dx%d -> %dx%d is invalid scaling dimension\n", src_w, src_h, dst_w, dst_h);
    return AVERR_INVAL;
  }
  return 0;
}

// Settles full or half horizontal chroma and the output's dither, then
// stores both with the final flags.
void choose_chroma_and_dither(const SingleInit &in, int flags) {
  ScalerContext *ctx = in.ctx;
  ScalerState *st = in.st;
  const FormatInfo &sf = st->src, &df = st->dst;
  const AVPixFmt dst_fmt = in.dst_fmt;
  int dither = ctx->dither;
  const bool dst_rgb = format_is_rgb_family(df) || df.kind == FmtKind::MONO;
  // Full horizontal chroma is forced for two reasons. An odd width leaves the last pixel without a
  // partner to share chroma with, and a source without subsampling would lose detail. Bayer dither
  // and fast bilinear opt out of the second case but not the first.
  if (dst_rgb && !(flags & SCALER_FULL_CHR_H_INT)) {
    if (in.dst_w & 1) {
      log_message(ctx, LOG_DEBUG, "Forcing full internal H chroma due to odd output size\n");
      flags |= SCALER_FULL_CHR_H_INT;
    } else if (sf.h_shift == 0 && sf.v_shift == 0 && dither != SCALER_DITHER_BAYER &&
               !(flags & SCALER_FAST_BILINEAR)) {
      log_message(ctx, LOG_DEBUG, "Forcing full internal H chroma due to input having non subsampled chroma\n");
      flags |= SCALER_FULL_CHR_H_INT;
    }
  }
  // The flag decides just when the dither was left automatic; an explicit choice wins.
  if (dither == SCALER_DITHER_AUTO && (flags & SCALER_ERROR_DIFFUSION)) dither = SCALER_DITHER_ED;
  // For these outputs dither and chroma width depend on each other: Bayer goes with half chroma,
  // the other three modes with full. An automatic dither follows the chroma width, an explicit
  // error-diffusion, A or X dither forces full chroma, and an explicit Bayer yields to error
  // diffusion if chroma is already full.
  if (is_byte_rgb(dst_fmt)) {
    if (dither == SCALER_DITHER_AUTO)
      dither = (flags & SCALER_FULL_CHR_H_INT) ? SCALER_DITHER_ED : SCALER_DITHER_BAYER;
    if (!(flags & SCALER_FULL_CHR_H_INT) &&
        (dither == SCALER_DITHER_ED || dither == SCALER_DITHER_A_DITHER || dither == SCALER_DITHER_X_DITHER)) {
      log_message(ctx, LOG_DEBUG, "Desired dithering only supported in full chroma interpolation for destination format '%s'\n",
                  fmt_name(dst_fmt));
      flags |= SCALER_FULL_CHR_H_INT;
    }
    if ((flags & SCALER_FULL_CHR_H_INT) && dither == SCALER_DITHER_BAYER) {
      log_message(ctx, LOG_DEBUG, "Ordered dither is not supported in full chroma interpolation for destination format '%s'\n",
                  fmt_name(dst_fmt));
      dither = SCALER_DITHER_ED;
    }
  }
  if (dst_rgb && needs_full_chroma(df) && !(flags & SCALER_FULL_CHR_H_INT)) {
    log_message(ctx, LOG_DEBUG, "%s output is not supported with half chroma resolution, switching to full\n",
                fmt_name(dst_fmt));
    flags |= SCALER_FULL_CHR_H_INT;
  }
  // Runs last so that it overrides the earlier steps. An RGB565 output of odd width, for example,
  // gains the flag above and loses it again here.
  if ((flags & SCALER_FULL_CHR_H_INT) && format_is_rgb_family(df) && !keeps_full_chroma(df)) {
    log_message(ctx, LOG_WARNING, "full chroma interpolation for destination format '%s' not yet implemented\n",
                fmt_name(dst_fmt));
    flags &= ~SCALER_FULL_CHR_H_INT;
  }
  st->dither = dither;
  // The result goes into the state, and the context's own flags and dither are left alone. A later
  // rebuild therefore decides again from what the user asked for.
  st->flags = flags;
  st->full_chr_h_int = flags & SCALER_FULL_CHR_H_INT;
  st->full_chr_h_inp = flags & SCALER_FULL_CHR_H_INP;
}

// Chroma subsampling as the filters see it, the chroma planes' sizes and
// steps, and the input conversion buffer.
int settle_chroma_geometry(const SingleInit &in) {
  ScalerState *st = in.st;
  const FormatInfo &sf = st->src, &df = st->dst;
  const int flags = st->flags;
  // RGB and mono outputs store no chroma planes, so these shifts describe the internal chroma:
  // full height, and half or full width as settled before.
  if (format_is_rgb_family(df) || df.kind == FmtKind::MONO) {
    st->chr_dst_h_shift = st->full_chr_h_int ? 0 : 1;
    st->chr_dst_v_shift = 0;
  } else {
    st->chr_dst_h_shift = df.h_shift;
    st->chr_dst_v_shift = df.v_shift;
  }
  // The user may drop source chroma rows. Each step adds one to the vertical shift, halving the
  // rows that the filters see.
  st->src_v_chr_drop = (flags & SCALER_SRC_V_CHR_DROP_MASK) >> SCALER_SRC_V_CHR_DROP_SHIFT;
  st->chr_src_h_shift = sf.h_shift;
  st->chr_src_v_shift = sf.v_shift + st->src_v_chr_drop;
  // Negating before and after the shift rounds up: for width 5 and shift 1, -5 >> 1 is -3, which
  // gives 3 samples, so an odd last pixel keeps its chroma.
  st->chr_dst_w = -((-in.dst_w) >> st->chr_dst_h_shift);
  // Chroma from an RGB source is halved when half the source width still covers the output's
  // chroma. 1920 RGB to 1920 wide 4:4:4 compares 960 with 1920 and stays full; to 4:2:0 it
  // compares 960 with 960 and is halved. This needs chr_dst_w from above and must precede
  // chr_src_w below.
  if ((format_is_rgb_family(sf) || sf.kind == FmtKind::MONO) && !st->full_chr_h_inp && !exempt_from_chroma_halving(sf)) {
    if (in.src_w / 2 >= st->chr_dst_w || (flags & SCALER_FAST_BILINEAR)) st->chr_src_h_shift = 1;
  }

  st->chr_src_w = -((-in.src_w) >> st->chr_src_h_shift);
  st->chr_src_h = -((-in.src_h) >> st->chr_src_v_shift);
  st->chr_dst_h = -((-in.dst_h) >> st->chr_dst_v_shift);
  FATAL_ASSERT(st->chr_dst_h <= in.dst_h);
  st->chr_x_inc = static_cast<int>(step_of(st->chr_src_w, st->chr_dst_w));
  st->chr_y_inc = static_cast<int>(step_of(st->chr_src_h, st->chr_dst_h));
  // Rounding down to a multiple of 16 takes off at most 15 of the 93 added, so the buffer always
  // holds more than four bytes per source pixel.
  st->format_conv_buf = mem_array<uint8_t>(static_cast<size_t>(((2 * in.src_w + 93) & ~15) * 2));
  return st->format_conv_buf ? 0 : AVERR_NOMEM;
}

// The first stage of a format cascade: the conversion to mid, no scaling.
StageRequest convert_at_source_size(const SingleInit &in, AVPixFmt mid) {
  // Both ends carry the source's colours, so this stage changes the format and leaves any change
  // of matrix or range to a later one.
  return {.src_w = in.src_w,
          .src_h = in.src_h,
          .src_fmt = in.src_fmt,
          .dst_w = in.src_w,
          .dst_h = in.src_h,
          .dst_fmt = mid,
          .src_side = in.src_side,
          .dst_side = in.src_side};
}

// A two-stage cascade: the format conversion to mid at the source size,
// then the scaling with the caller's filters.
int convert_then_scale(const SingleInit &in, AVPixFmt mid) {
  // The user's filters are kept out of this stage and go to the scaling stage, so they are applied
  // once.
  int ret = add_stage(in.ctx, convert_at_source_size(in, mid));
  if (ret >= 0)
    ret = add_stage(in.ctx, {.src_w = in.src_w,
                             .src_h = in.src_h,
                             .src_fmt = mid,
                             .dst_w = in.dst_w,
                             .dst_h = in.dst_h,
                             .dst_fmt = in.dst_fmt,
                             .src_side = in.src_side,
                             .dst_side = in.dst_side,
                             .src_filter = in.src_filter,
                             .dst_filter = in.dst_filter,
                             .last = true});
  if (ret < 0) return ret;
  in.st->mode = ScalerMode::CASCADE;
  return 1;
}

// Linear-light scaling: to 16-bit RGBA, scaled through the gamma tables,
// then to the output format.
int linear_light_cascade(const SingleInit &in) {
  // 16 bits per component match the 65536 entries of the gamma tables. The first two stages keep
  // the source's colours, the filters act in the middle one, and the change to the output's
  // colours is left to the third.
  const AVPixFmt mid = PIXFMT_RGBA64LE;
  int ret = add_stage(in.ctx, convert_at_source_size(in, mid));
  if (ret >= 0)
    ret = add_stage(in.ctx, {.src_w = in.src_w,
                             .src_h = in.src_h,
                             .src_fmt = mid,
                             .dst_w = in.dst_w,
                             .dst_h = in.dst_h,
                             .dst_fmt = mid,
                             .src_side = in.src_side,
                             .dst_side = in.src_side,
                             .src_filter = in.src_filter,
                             .dst_filter = in.dst_filter,
                             .gamma = true});
  if (ret >= 0)
    ret = add_stage(in.ctx, {.src_w = in.dst_w,
                             .src_h = in.dst_h,
                             .src_fmt = mid,
                             .dst_w = in.dst_w,
                             .dst_h = in.dst_h,
                             .dst_fmt = in.dst_fmt,
                             .src_side = in.src_side,
                             .dst_side = in.dst_side,
                             .last = true});
  if (ret < 0) return AVERR_NOMEM;
  in.st->mode = ScalerMode::CASCADE;
  return 1;
}

// Conversions this context cannot do in one pass: 1 when a cascade now does
// the work, 0 when this context does, or an error. Alpha removal is settled
// here too.
int cascade_for_format(const SingleInit &in) {
  ScalerContext *ctx = in.ctx;
  ScalerState *st = in.st;
  const FormatInfo &sf = st->src, &df = st->dst;
  // Comes first because the linear-light stages take care of Bayer input, alpha and matrices
  // themselves when they are initialised. An unchanged format and size has nothing to scale.
  if (ctx->gamma_flag && !(in.same_size && in.src_fmt == in.dst_fmt)) return linear_light_cascade(in);

  // Bayer input: demosaic first.
  if (sf.kind == FmtKind::BAYER) {
    const AVPixFmt rgb = sf.depth > 8 ? PIXFMT_RGB48LE : PIXFMT_RGB24;
    // The excluded pair is exactly what the first stage of this cascade asks for. Without the
    // exception that stage would start the same cascade again; with it, it goes on to the special
    // converters.
    if (!(in.same_size && in.dst_fmt == rgb)) return convert_then_scale(in, rgb);
  }

  st->alpha_blend_mode = ctx->alpha_blend;
  if (sf.alpha && !df.alpha && ctx->alpha_blend != SCALER_ALPHA_BLEND_NONE && sf.kind != FmtKind::PAL) {
    // The twin is the same layout without alpha. When it is already the output, this context
    // blends by itself; otherwise a first stage blends into the twin and a second does the rest.
    // That first stage has equal size and range, so it lands in the direct case and does not split
    // again.
    const AVPixFmt twin = format_alpha_less_twin(in.src_fmt);
    if (twin == in.dst_fmt && in.same_size && st->src_range == st->dst_range) {
      if (st->flags & SCALER_PRINT_INFO)
        log_message(ctx, LOG_INFO, "using alpha blendaway %s -> %s special converter\n", fmt_name(in.src_fmt),
                    fmt_name(in.dst_fmt));
      st->blend_alpha = true;
    } else if (twin != PIXFMT_NONE) {
      return convert_then_scale(in, twin);
    } else {
      // Without a twin the blending is left to this context. The flag also stops
      // find_special_converter from choosing a converter that would skip it.
      st->blend_alpha = true;
    }
  }

  // Different YUV matrices on the two sides go through RGB.
  if (sf.kind == FmtKind::YUV && df.kind == FmtKind::YUV && tables_differ(st)) {
    log_message(ctx, LOG_VERBOSE, "YUV color matrix differs for YUV->YUV, using intermediate RGB to convert\n");
    // Each stage then has YUV on one end at most, so neither meets this condition again. The
    // intermediate has 16 bits per component, and its alpha plane is there only when the source
    // has one.
    return convert_then_scale(in, sf.alpha ? PIXFMT_GBRAP16LE : PIXFMT_GBRP16LE);
  }
  return 0;
}

// A special converter for a same-size pair, or null.
UnscaledFn find_special_converter(const SingleInit &in) {
  ScalerState *st = in.st;
  // When one side is RGB, differing range flags do not exclude a converter. Between two non-RGB
  // formats they do, because the samples would need rescaling.
  const bool range_irrelevant = format_is_rgb_family(st->src) || format_is_rgb_family(st->dst);
  if (!in.same_size || vector_used(in.src_filter) || vector_used(in.dst_filter) || st->blend_alpha ||
      st->force_generic || !(st->src_range == st->dst_range || range_irrelevant))
    return nullptr;
  // Finding none is normal and not an error; the caller then goes on to design filters for the
  // same-size conversion.
  UnscaledFn fn = unscaled_find(in.ctx);
  if (fn) {
    if (st->flags & SCALER_PRINT_INFO)
      log_message(in.ctx, LOG_INFO, "using unscaled %s -> %s special converter\n", fmt_name(in.src_fmt),
                  fmt_name(in.dst_fmt));
  } else {
    log_message(in.ctx, LOG_VERBOSE, "No accelerated colorspace conversion found from %s to %s.\n",
                fmt_name(in.src_fmt), fmt_name(in.dst_fmt));
  }
  return fn;
}

// The four filter sets of the generic path; SCALER_USE_CASCADE when one
// would need too many taps.
int design_filters(const SingleInit &in) {
  ScalerContext *ctx = in.ctx;
  ScalerState *st = in.st;
  const int flags = st->flags;
  const bool neon = cpu_flags() & CPU_FLAG_NEON;
  const int align_h = neon ? 4 : 1, align_v = neon ? 2 : 1;
  // The combined mode is split here into bicubic for luma and bilinear for chroma, so the filter
  // design is always handed a single kernel.
  const int lum_flags = (flags & SCALER_BICUBLIN) ? (flags & ~SCALER_BICUBLIN) | SCALER_BICUBIC : flags;
  const int chr_flags = (flags & SCALER_BICUBLIN) ? (flags & ~SCALER_BICUBLIN) | SCALER_BILINEAR : flags;
  // Uses the effective shifts from settle_chroma_geometry, which for RGB differ from those of the
  // pixel format itself.
  const int src_h_pos = chroma_position(ctx->src_h_chr_pos, st->chr_src_h_shift);
  const int dst_h_pos = chroma_position(ctx->dst_h_chr_pos, st->chr_dst_h_shift);
  const int src_v_pos = chroma_position(ctx->src_v_chr_pos, st->chr_src_v_shift);
  const int dst_v_pos = chroma_position(ctx->dst_v_chr_pos, st->chr_dst_v_shift);
  // Picks one vector by number, in the order luma horizontal, luma vertical, chroma horizontal,
  // chroma vertical. A missing filter gives null for each of them.
  auto vec = [](const ScalerFilter *f, int which) -> const ScalerVector * {
    if (!f) return nullptr;
    switch (which) {
      case 0: return f->lum_h;
      case 1: return f->lum_v;
      case 2: return f->chr_h;
      default: return f->chr_v;
    }
  };
  const ScalerFilter *src_filter = in.src_filter, *dst_filter = in.dst_filter;
  int ret = scaler_design_filter(&st->hlum, {.x_inc = st->lum_x_inc,
                                             .src_w = in.src_w,
                                             .dst_w = in.dst_w,
                                             .align = align_h,
                                             .one = 1 << 14,
                                             .flags = lum_flags,
                                             .src_filter = vec(src_filter, 0),
                                             .dst_filter = vec(dst_filter, 0),
                                             .param = ctx->param,
                                             .log_ctx = ctx});
  // A negative result skips the remaining sets and is returned unchanged, so the caller can tell a
  // request for a cascade from a real error.
  if (ret >= 0)
    ret = scaler_design_filter(&st->hchr, {.x_inc = st->chr_x_inc,
                                           .src_w = st->chr_src_w,
                                           .dst_w = st->chr_dst_w,
                                           .align = align_h,
                                           .one = 1 << 14,
                                           .flags = chr_flags,
                                           .src_filter = vec(src_filter, 2),
                                           .dst_filter = vec(dst_filter, 2),
                                           .param = ctx->param,
                                           .src_pos = src_h_pos,
                                           .dst_pos = dst_h_pos,
                                           .log_ctx = ctx});
  // For the two vertical sets the width fields carry heights, and the steps are the vertical ones.
  if (ret >= 0)
    ret = scaler_design_filter(&st->vlum, {.x_inc = st->lum_y_inc,
                                           .src_w = in.src_h,
                                           .dst_w = in.dst_h,
                                           .align = align_v,
                                           .one = 1 << 12,
                                           .flags = lum_flags,
                                           .src_filter = vec(src_filter, 1),
                                           .dst_filter = vec(dst_filter, 1),
                                           .param = ctx->param,
                                           .log_ctx = ctx});
  if (ret >= 0)
    ret = scaler_design_filter(&st->vchr, {.x_inc = st->chr_y_inc,
                                           .src_w = st->chr_src_h,
                                           .dst_w = st->chr_dst_h,
                                           .align = align_v,
                                           .one = 1 << 12,
                                           .flags = chr_flags,
                                           .src_filter = vec(src_filter, 3),
                                           .dst_filter = vec(dst_filter, 3),
                                           .param = ctx->param,
                                           .src_pos = src_v_pos,
                                           .dst_pos = dst_v_pos,
                                           .log_ctx = ctx});
  return ret;
}

// Too many taps: two stages through an intermediate size, YUV 4:2:0 at the
// source's depth.
int cascade_through_intermediate_size(const SingleInit &in) {
  ScalerState *st = in.st;
  const FormatInfo &sf = st->src;
  const int src_w = in.src_w, src_h = in.src_h, dst_w = in.dst_w, dst_h = in.dst_h;
  // Splitting is accepted only when the output has less than a quarter of the source's pixels.
  // Otherwise an intermediate picture would not shrink the filters enough, and the conversion is
  // refused.
  if (static_cast<int64_t>(dst_w) * dst_h * 4 >= static_cast<int64_t>(src_w) * src_h) return AVERR_INVAL;
  // The geometric mean divides the reduction evenly. 4000 to 100 goes through 632, so each stage
  // shrinks by about 6.3 instead of 40 at once. A stage that still needs too many taps can split
  // again.
  const int mid_w = static_cast<int>(std::sqrt(static_cast<double>(src_w) * dst_w));
  const int mid_h = static_cast<int>(std::sqrt(static_cast<double>(src_h) * dst_h));
  // A palette source can carry alpha in its entries, so it gets an intermediate with an alpha
  // plane.
  const bool alpha = sf.alpha || sf.kind == FmtKind::PAL;
  const bool deep = sf.depth > 8;
  const AVPixFmt mid = alpha ? (deep ? PIXFMT_YUVA420P16LE : PIXFMT_YUVA420P)
                             : (deep ? PIXFMT_YUV420P16LE : PIXFMT_YUV420P);
  const Side mid_side = intermediate_yuv_side(st);
  // The stages design their own filters, so whatever this context had finished before the failure
  // is dropped.
  scaler_filter_set_free(&st->hlum);
  scaler_filter_set_free(&st->hchr);
  scaler_filter_set_free(&st->vlum);
  scaler_filter_set_free(&st->vchr);
  int ret = add_stage(in.ctx, {.src_w = src_w,
                               .src_h = src_h,
                               .src_fmt = in.src_fmt,
                               .dst_w = mid_w,
                               .dst_h = mid_h,
                               .dst_fmt = mid,
                               .src_side = in.src_side,
                               .dst_side = mid_side,
                               .src_filter = in.src_filter});
  if (ret >= 0)
    ret = add_stage(in.ctx, {.src_w = mid_w,
                             .src_h = mid_h,
                             .src_fmt = mid,
                             .dst_w = dst_w,
                             .dst_h = dst_h,
                             .dst_fmt = in.dst_fmt,
                             .src_side = mid_side,
                             .dst_side = in.dst_side,
                             .dst_filter = in.dst_filter,
                             .last = true});
  if (ret < 0) return ret;
  st->mode = ScalerMode::CASCADE;
  // Zero rather than the 1 of the other cascades, because scaler_init_single returns this value as
  // its own result.
  return 0;
}

}  // namespace

// Sets up one context without threads and without storing the user's filters; callers do both. The
// steps build on each other: formats, colours, checks, chroma geometry, then the first path that
// fits out of cascade, special converter and generic pipeline.
int scaler_init_single(ScalerContext *ctx, const ScalerFilter *src_filter, const ScalerFilter *dst_filter) noexcept {
  ScalerState *st = ctx->state;
  const AVPixFmt src_fmt = static_cast<AVPixFmt>(ctx->src_format);
  const AVPixFmt dst_fmt = static_cast<AVPixFmt>(ctx->dst_format);
  // Fills the descriptions that all later steps read, so it has to come first.
  format_describe(&st->src, src_fmt);
  format_describe(&st->dst, dst_fmt);
  SingleInit in{.ctx = ctx,
                .st = st,
                .src_fmt = src_fmt,
                .dst_fmt = dst_fmt,
                .src_w = ctx->src_w,
                .src_h = ctx->src_h,
                .dst_w = ctx->dst_w,
                .dst_h = ctx->dst_h,
                .same_size = ctx->src_w == ctx->dst_w && ctx->src_h == ctx->dst_h,
                .src_filter = src_filter,
                .dst_filter = dst_filter};

  settle_colour_details(in);
  if (int ret = check_formats(in); ret < 0) return ret;
  int flags = 0;
  if (int ret = check_algorithm(in, &flags); ret < 0) return ret;
  if (int ret = check_sizes(in); ret < 0) return ret;

  // Fast bilinear needs some width to work with.
  if ((flags & SCALER_FAST_BILINEAR) && (in.src_w < 8 || in.dst_w < 8)) flags ^= SCALER_FAST_BILINEAR | SCALER_BILINEAR;
  // The kernel choice is stored, but the chroma decisions that follow go to the state alone.
  // Exactly one algorithm bit is set at this point, so the xor above swaps fast bilinear for
  // bilinear.
  ctx->flags = flags;
  // The casts cannot lose bits because check_sizes refused larger steps.
  st->lum_x_inc = static_cast<int>(step_of(in.src_w, in.dst_w));
  st->lum_y_inc = static_cast<int>(step_of(in.src_h, in.dst_h));
  choose_chroma_and_dither(in, flags);
  if (int ret = settle_chroma_geometry(in); ret < 0) return ret;

  // Taken after settle_colour_details, so that stages receive the forced gray range and the
  // installed defaults.
  in.src_side = side_of(st->src_table, st->src_range);
  in.dst_side = side_of(st->dst_table, st->dst_range);
  // A return of 1 means the stages do the work, which is success for the caller; nothing below is
  // needed then.
  if (int ret = cascade_for_format(in); ret != 0) return ret < 0 ? ret : 0;

  choose_model(st);
  if (UnscaledFn fn = find_special_converter(in)) return init_unscaled(ctx, fn);
  // Bayer input is served by special converters alone. It gets here when none was chosen, and the
  // generic pipeline is not used for it.
  if (st->src.kind == FmtKind::BAYER) {
    log_message(ctx, LOG_ERROR, "unsupported bayer conversion\n");
    return AVERR_BUG;
  }

  int ret = design_filters(in);
  // Tested before the general error check, since this result asks for another path and does not
  // report a failure.
  if (ret == SCALER_USE_CASCADE) return cascade_through_intermediate_size(in);
  if (ret < 0) return ret;

  // Pipeline buffers, dither error rows included.
  ret = pipeline_setup(ctx);
  if (ret < 0) return ret;
  // Set once everything is in place. Callers look at the mode to decide on threads, and
  // scaler_init refuses a context that already has one.
  st->mode = ScalerMode::GENERIC;
  if (st->flags & SCALER_PRINT_INFO) print_info(ctx, scaler_kernel_name(st->flags));
  return 0;
}

int scaler_init(ScalerContext *ctx, const ScalerFilter *src_filter, const ScalerFilter *dst_filter) noexcept {
  if (!ctx || !ctx->state) return AVERR_INVAL;
  ScalerState *st = ctx->state;
  // An initialised context is refused instead of being rebuilt; changing its colours goes through
  // scaler_set_colorspace.
  if (st->mode != ScalerMode::NONE) return AVERR_INVAL;

  // Deprecated full-range formats become their limited twins with the
  // range flag set; gray is always full range.
  bool replaced = false;
  const AVPixFmt s = static_cast<AVPixFmt>(ctx->src_format), d = static_cast<AVPixFmt>(ctx->dst_format);
  if (format_unjpeg(s) != s) {
    ctx->src_format = format_unjpeg(s);
    ctx->src_range = 1;
    // When the colours were set explicitly, the range in the state is the one that counts, so it
    // must follow the format change as well as the option above.
    if (st->colorspace_set) st->src_range = 1;
    replaced = true;
  }
  if (format_unjpeg(d) != d) {
    ctx->dst_format = format_unjpeg(d);
    ctx->dst_range = 1;
    if (st->colorspace_set) st->dst_range = 1;
    replaced = true;
  }
  if (is_gray_format(s)) ctx->src_range = 1;
  if (is_gray_format(d)) ctx->dst_range = 1;
  if (replaced)
    log_message(ctx, LOG_WARNING, "deprecated pixel format used, make sure you did set range correctly\n");

  // Vectors can be left from an earlier failed attempt, since state_reset keeps them. They are
  // released before the new ones are stored.
  if (st->user_filters) {
    st->user_filters->~UserFilters();
    mem_free(st->user_filters);
    st->user_filters = nullptr;
  }
  int ret = user_filters_keep(st, src_filter, dst_filter);
  if (ret >= 0) ret = scaler_init_single(ctx, src_filter, dst_filter);
  // Cascades are left out because their stages received the thread count and start their own
  // workers.
  if (ret >= 0 && ctx->threads != 1 && (st->mode == ScalerMode::GENERIC || st->mode == ScalerMode::UNSCALED))
    ret = init_threads(ctx, src_filter, dst_filter);
  // A failed context can be set up again.
  if (ret < 0) state_reset(ctx);
  return ret < 0 ? ret : 0;
}

ScalerContext *scaler_create(int src_w, int src_h, AVPixFmt src_fmt, int dst_w, int dst_h, AVPixFmt dst_fmt,
                             int flags, const ScalerFilter *src_filter, const ScalerFilter *dst_filter,
                             const double *params) noexcept {
  ScalerContext *ctx = scaler_alloc();
  if (!ctx) return nullptr;
  ctx->src_w = src_w;
  ctx->src_h = src_h;
  ctx->src_format = src_fmt;
  ctx->dst_w = dst_w;
  ctx->dst_h = dst_h;
  ctx->dst_format = dst_fmt;
  ctx->flags = flags;
  // Without params the values set by scaler_alloc stay in place.
  if (params) {
    ctx->param[0] = params[0];
    ctx->param[1] = params[1];
  }
  if (scaler_init(ctx, src_filter, dst_filter) < 0) scaler_free(&ctx);
  return ctx;
}

// Before initialisation this just records the colours. Afterwards the derived tables and the
// chosen path may no longer fit, so the context is torn down and built again with the stored
// filters, and its workers are recreated.
int scaler_set_colorspace(ScalerContext *ctx, const int inv_table[4], int src_range, const int table[4],
                          int dst_range, int brightness, int contrast, int saturation) noexcept {
  if (!ctx || !ctx->state || !inv_table || !table) return AVERR_INVAL;
  ScalerState *st = ctx->state;
  // Both tables are copied before anything is written, since the caller may pass the state's own
  // arrays. With the two swapped, storing the first directly would overwrite the second.
  int details[8];
  memcpy(details, inv_table, 4 * sizeof(int));
  memcpy(details + 4, table, 4 * sizeof(int));
  // Read now because state_reset puts the mode back to its initial value.
  const bool initialised = st->mode != ScalerMode::NONE;
  if (initialised) {
    state_reset(ctx);
    st = ctx->state;
  }
  memcpy(st->src_table, details, sizeof st->src_table);
  memcpy(st->dst_table, details + 4, sizeof st->dst_table);
  // Reduced to 0 or 1 because the ranges are compared for equality elsewhere; 2 and 1 would
  // otherwise look like different ranges.
  st->src_range = src_range ? 1 : 0;
  st->dst_range = dst_range ? 1 : 0;
  st->brightness = brightness;
  st->contrast = contrast;
  st->saturation = saturation;
  st->colorspace_set = true;
  if (!initialised) return 0;
  // state_reset kept these copies. The used flag is consulted so that a filter the caller never
  // gave is passed as null again.
  const ScalerFilter *sfil = st->user_filters && st->user_filters->used[0] ? &st->user_filters->f[0] : nullptr;
  const ScalerFilter *dfil = st->user_filters && st->user_filters->used[1] ? &st->user_filters->f[1] : nullptr;
  // Calls the inner function and not scaler_init, which would release the very vectors being
  // passed in.
  int ret = scaler_init_single(ctx, sfil, dfil);
  // A worker must stay single-threaded, since its band is already one part of the parent's output.
  if (ret >= 0 && ctx->threads != 1 && !st->is_worker &&
      (st->mode == ScalerMode::GENERIC || st->mode == ScalerMode::UNSCALED))
    ret = init_threads(ctx, sfil, dfil);
  // A failed rebuild leaves the context to be initialised again.
  if (ret < 0) state_reset(ctx);
  return ret < 0 ? ret : 0;
}
