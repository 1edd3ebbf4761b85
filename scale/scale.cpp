// scaler_scale: argument and slice checks, slice order (top-down, or
// bottom-up through a picture buffer), and dispatch to the special
// converter, the generic path, the cascade stages or the slice threads.
#include <algorithm>
#include <cstring>

#include "scale/scaler_internal.h"
#include "util/error.h"
#include "util/imgutils.h"
#include "util/log.h"
#include "util/slice_pool.h"

namespace {

// Converts picture row y to a row of plane p, rounding down. Only planes 1 and 2 of a YUV format
// that hold neither luma nor alpha are shifted.
int plane_rows_begin(const FormatInfo &f, int p, int y) {
  const bool chroma = f.kind == FmtKind::YUV && p > 0 && p < 3 && f.desc->comp[0].plane != p &&
                      !(f.alpha && f.desc->comp[3].plane == p);
  return chroma ? y >> f.v_shift : y;
}

// Exclusive end, rounded up by negating around the shift so an odd last row keeps its chroma: y =
// 5 with v_shift 1 gives -((-5) >> 1) = 3.
int plane_rows_end(const FormatInfo &f, int p, int y) {
  const bool chroma = f.kind == FmtKind::YUV && p > 0 && p < 3 && f.desc->comp[0].plane != p &&
                      !(f.alpha && f.desc->comp[3].plane == p);
  return chroma ? -((-y) >> f.v_shift) : y;
}

// Rows are counted from the top of the picture on both sides, so src and dst must point at picture
// row 0 even when only a slice is passed.
void copy_rows(const FormatInfo &f, int w, const uint8_t *const src[4], const int ss[4], int y, int h,
               uint8_t *const dst[4], const int ds[4]) {
  int planes = 0;
  for (int c = 0; c < f.desc->nb_components; c++) planes = std::max(planes, f.desc->comp[c].plane + 1);
  for (int p = 0; p < planes; p++) {
    const int bytes = image_linesize(f.fmt, w, p);
    if (bytes <= 0) continue;
    for (int r = plane_rows_begin(f, p, y); r < plane_rows_end(f, p, y + h); r++)
      memcpy(dst[p] + static_cast<ptrdiff_t>(r) * ds[p], src[p] + static_cast<ptrdiff_t>(r) * ss[p],
             static_cast<size_t>(bytes));
  }
  if (f.kind == FmtKind::PAL) memcpy(dst[1], src[1], 256 * 4);
}

// Slice boundaries must be multiples of this power of two: v_shift 1 plus a chroma drop of 1 gives
// 4 rows. Bayer needs at least 2 because its pattern repeats every two rows.
int slice_macro(const ScalerState *st) {
  int shift = st->src.v_shift + st->src_v_chr_drop;
  if (st->src.kind == FmtKind::BAYER) shift = std::max(shift, 1);
  return 1 << shift;
}

// Planes that no component uses may be null; palette formats also need the table in plane 1.
bool pointers_ok(const FormatInfo &f, const uint8_t *const planes[4]) {
  if (!f.desc) return false;
  for (int c = 0; c < f.desc->nb_components; c++)
    if (!planes[f.desc->comp[c].plane]) return false;
  if (f.kind == FmtKind::PAL && !planes[1]) return false;
  return true;
}

// Feeds the slice to the first stage, then hands each later stage the rows its predecessor has
// newly finished. Row counts persist in the stages between slices and restart at y == 0. Only
// lines written by the last stage reach the caller's picture, so only they are counted.
int run_cascade(ScalerContext *ctx, const uint8_t *const src[4], const int ss[4], int y, int h, uint8_t *const dst[4],
                const int ds[4]) {
  ScalerState *st = ctx->state;
  const int n = st->stage_count;
  if (y == 0)
    for (int k = 0; k < n; k++) st->stages[k].ready = st->stages[k].fed = 0;
  CascadeStage &first = st->stages[0];
  int ret = scaler_run(first.ctx, src, ss, y, h, first.out.data, first.out.linesize);
  if (ret < 0) return ret;
  first.ready = first.ctx->state->rows_done;
  int written = 0;
  for (int k = 1; k < n; k++) {
    CascadeStage &prev = st->stages[k - 1];
    CascadeStage &cur = st->stages[k];
    const int total = prev.ctx->dst_h;
    int avail = prev.ready;
    // Until the previous stage is complete, offer only whole row groups: 7 ready rows with a group
    // of 2 become 6, and the seventh waits for a later slice.
    if (avail < total) avail &= ~(slice_macro(cur.ctx->state) - 1);
    if (avail <= prev.fed) break;
    const bool last = k == n - 1;
    ret = scaler_run(cur.ctx, prev.out.data, prev.out.linesize, prev.fed, avail - prev.fed,
                     last ? dst : cur.out.data, last ? ds : cur.out.linesize);
    if (ret < 0) return ret;
    prev.fed = avail;
    if (last)
      written += ret;
    else
      cur.ready = cur.ctx->state->rows_done;
  }
  st->rows_done = st->stages[n - 1].ctx->state->rows_done;
  return written;
}

int run_threads(ScalerContext *ctx, const uint8_t *const src[4], const int ss[4], int y, int h, uint8_t *const dst[4],
                const int ds[4]) {
  ScalerState *st = ctx->state;
  ScalerState::ThreadJob &j = st->job;
  // The job only borrows these pointers, which refer to the caller's arrays, so it is meaningful
  // only during this call.
  j.src = src;
  j.src_stride = ss;
  j.y = y;
  j.h = h;
  j.dst = dst;
  j.dst_stride = ds;
  slice_pool_execute(st->pool, st->worker_count, 0);
  int total = 0;
  for (int i = 0; i < st->worker_count; i++) {
    if (j.result[i] < 0) return j.result[i];
    total += j.result[i];
  }
  // rows_done must be contiguous from the top, so the first worker short of its out_y1 sets it. If
  // workers cover 0-50 and 50-100 and the first stops at 40, the result is 40 even when the second
  // has finished.
  st->rows_done = ctx->dst_h;
  for (int i = 0; i < st->worker_count; i++) {
    const ScalerState *ws = st->workers[i]->state;
    if (ws->rows_done < ws->out_y1) {
      st->rows_done = ws->rows_done;
      break;
    }
  }
  return total;
}

}  // namespace

int scaler_run(ScalerContext *ctx, const uint8_t *const src[4], const int src_stride[4], int y, int h,
               uint8_t *const dst[4], const int dst_stride[4]) noexcept {
  ScalerState *st = ctx->state;
  switch (st->mode) {
    case ScalerMode::GENERIC: {
      const int ret = pipeline_run(ctx, src, src_stride, y, h, dst, dst_stride);
      st->rows_done = st->next_out;
      return ret;
    }
    case ScalerMode::UNSCALED: {
      if (y == 0) st->rows_done = st->out_y0;
      // Source and destination rows coincide here, so the slice can be clipped to this context's
      // output range: slice 40-70 with range 50-100 converts rows 50-69.
      const int a = std::max(y, st->out_y0), b = std::min(y + h, st->out_y1);
      if (a >= b) return 0;
      const int ret = st->unscaled(st, src, src_stride, a, b - a, dst, dst_stride);
      if (ret >= 0) st->rows_done = b;
      return ret;
    }
    case ScalerMode::CASCADE:
      return run_cascade(ctx, src, src_stride, y, h, dst, dst_stride);
    case ScalerMode::THREADED:
      return run_threads(ctx, src, src_stride, y, h, dst, dst_stride);
    default:
      return AVERR_INVAL;
  }
}

int scaler_scale(ScalerContext *ctx, const uint8_t *const src_planes[], const int src_strides[], int slice_y,
                 int slice_h, uint8_t *const dst_planes[], const int dst_strides[]) noexcept {
  if (!ctx || !src_planes || !src_strides || !dst_planes || !dst_strides) {
    log_message(ctx, LOG_ERROR,
                "One of the input parameters to sws_scale() is NULL, please check the calling code\n");
    return AVERR_INVAL;
  }
  ScalerState *st = ctx->state;
  if (!st || st->mode == ScalerMode::NONE) return AVERR_INVAL;
  const int macro = slice_macro(st);
  // The height may break the row grouping only in the slice that reaches the bottom: with groups
  // of 2 and src_h 5, slices 0-4 and 4-5 pass, but 0-3 fails.
  if (slice_y < 0 || slice_h <= 0 || slice_y + slice_h > ctx->src_h || (slice_y & (macro - 1)) ||
      ((slice_h & (macro - 1)) && slice_y + slice_h != ctx->src_h)) {
    log_message(ctx, LOG_ERROR, "Slice parameters %d, %d are invalid\n", slice_y, slice_h);
    return AVERR_INVAL;
  }
  // Four entries are read whatever the format, so the caller's arrays must have at least four
  // elements.
  const uint8_t *src[4] = {src_planes[0], src_planes[1], src_planes[2], src_planes[3]};
  uint8_t *dst[4] = {dst_planes[0], dst_planes[1], dst_planes[2], dst_planes[3]};
  const int ss[4] = {src_strides[0], src_strides[1], src_strides[2], src_strides[3]};
  const int ds[4] = {dst_strides[0], dst_strides[1], dst_strides[2], dst_strides[3]};
  if (!pointers_ok(st->src, src)) {
    log_message(ctx, LOG_ERROR, "bad src image pointers\n");
    return AVERR_INVAL;
  }
  if (!pointers_ok(st->dst, dst)) {
    log_message(ctx, LOG_ERROR, "bad dst image pointers\n");
    return AVERR_INVAL;
  }
  if (!st->warned_stride) {
    for (int c = 0; c < st->dst.desc->nb_components; c++) {
      if (ds[st->dst.desc->comp[c].plane] % 16) {
        log_message(ctx, LOG_WARNING,
                    "Warning: dstStride is not aligned!\n         ->cannot do aligned memory accesses anymore\n");
        st->warned_stride = true;
        break;
      }
    }
  }

  const int end = slice_y + slice_h;
  // Tested before slice_y == 0, because the last slice of a bottom-up picture also starts at row 0
  // and would otherwise be taken for a new top-down picture.
  const bool continues_bottom_up = st->slice_dir == -1 && end == st->bottom_up_next;
  if (!continues_bottom_up) {
    if (slice_y == 0) {
      st->slice_dir = end == ctx->src_h ? 0 : 1;
      st->last_slice_end = end;
      return scaler_run(ctx, src, ss, slice_y, slice_h, dst, ds);
    }
    if (st->slice_dir == 1 && slice_y == st->last_slice_end) {
      st->last_slice_end = end;
      if (end == ctx->src_h) st->slice_dir = 0;
      return scaler_run(ctx, src, ss, slice_y, slice_h, dst, ds);
    }
  }
  // With src_h 100, slices 60-100, 20-60 and 0-20 move bottom_up_next to 60, 20 and 0. The first
  // two calls return 0; the third converts all 100 rows from the buffer, which is kept for later
  // pictures.
  if (continues_bottom_up || end == ctx->src_h) {
    // Bottom-up slices are gathered and converted once the top arrives.
    if (!continues_bottom_up) {
      if (!st->bottom_up.data[0]) {
        int ret = image_buffer_alloc(&st->bottom_up, ctx->src_w, ctx->src_h, st->src.fmt);
        if (ret < 0) return ret;
      }
      st->slice_dir = -1;
    }
    copy_rows(st->src, ctx->src_w, src, ss, slice_y, slice_h, st->bottom_up.data, st->bottom_up.linesize);
    st->bottom_up_next = slice_y;
    if (slice_y > 0) return 0;
    st->slice_dir = 0;
    return scaler_run(ctx, st->bottom_up.data, st->bottom_up.linesize, 0, ctx->src_h, dst, ds);
  }
  // The slice neither starts a picture nor continues one. The progress fields stay as they were,
  // and the caller sees zero lines rather than an error code.
  log_message(ctx, LOG_ERROR, "Slices start in the middle!\n");
  return 0;
}
