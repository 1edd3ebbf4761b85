// The generic path: each needed source row is read, filtered horizontally
// into a ring of lines, and every destination row whose vertical window is
// complete is filtered vertically and written. Rows are taken strictly in
// order, so the work done does not depend on how the picture is sliced.
#include <algorithm>
#include <cstring>

#include "scale/scaler_internal.h"
#include "util/cpu.h"
#include "util/error.h"
#include "util/log.h"

namespace {

// Last source row needed for output row d, with the window cut at the picture's bottom: pos 98,
// size 4 and 100 rows give 99.
int window_last(const ScalerFilterSet *vf, int src_h, int d) {
  const int pos = vf->pos[d];
  return pos + std::min(vf->size, src_h - pos) - 1;
}

// True when chroma has a row schedule of its own. In the RGB model planes 1 and 2 follow the luma
// rows, so this is false.
bool chroma_group_active(const ScalerState *st) {
  for (int p = 1; p < 3; p++)
    if (st->plane[p].active && !st->plane[p].luma_rows) return true;
  return false;
}

bool dst_has_chroma_rows(const ScalerState *st) { return st->dst.kind == FmtKind::YUV && !st->rgb_model; }

int chroma_out_end(const ScalerState *st) {
  // Rounds up, so an odd end still gets its last chroma row: out_y1 = 5 with shift 1 gives 3.
  return (st->out_y1 + (1 << st->chr_dst_v_shift) - 1) >> st->chr_dst_v_shift;
}

// One step of the row machinery; with dry set only the bookkeeping runs
// (used to size the rings).
struct Runner {
  ScalerState *st;
  bool dry;
  const uint8_t *const *src;
  const int *src_stride;
  uint8_t *const *dst;
  const int *dst_stride;
  // Peak number of rows held at once in a dry run; pipeline_setup turns these into the ring
  // capacities.
  int max_lum = 0, max_chr = 0;

  // Once next_out reaches out_y1 this reads the entry after the last written row, so pos must have
  // one there.
  int lum_needed_lo() const { return st->vlum.pos[std::min(st->next_out, st->out_y1)]; }
  // First chroma row not yet written: with shift 1, next_out = 3 gives 2, as chroma row 1 went out
  // with row 2.
  int chr_next() const { return (st->next_out + (1 << st->chr_dst_v_shift) - 1) >> st->chr_dst_v_shift; }
  int chr_needed_lo() const { return st->vchr.pos[std::min(chr_next(), chroma_out_end(st))]; }

  // Expects in_line to hold this plane's samples for the row. Source row r lives in slot r % cap,
  // the mapping vfilter uses to find it again.
  void filter_row(int p, int row, RowRing &ring) {
    PlanePipe &pp = st->plane[p];
    int32_t *line = pp.ring.get() + static_cast<ptrdiff_t>(row % ring.cap) * pp.dst_w;
    if (st->h32)
      st->kernels->hscale32(line, pp.dst_w, pp.in_line.get(), pp.h_coeff, pp.hf->pos, pp.h_size, st->hshift);
    else
      st->kernels->hscale64(line, pp.dst_w, pp.in_line.get(), pp.h_coeff, pp.hf->pos, pp.h_size, st->hshift);
  }

  void add_row(bool luma, int row) {
    RowRing &ring = luma ? st->lum_rows : st->chr_rows;
    // Counted before the early return below, because emit waits on received even when the row
    // itself is not needed.
    ring.received = row + 1;
    const int lo = luma ? lum_needed_lo() : chr_needed_lo();
    const ScalerFilterSet *vf = luma ? &st->vlum : &st->vchr;
    const int last_needed = luma ? window_last(vf, ring.src_h, st->out_y1 - 1)
                                 : window_last(vf, ring.src_h, chroma_out_end(st) - 1);
    // Releases rows that no later window reads; the min keeps lo from passing hi.
    if (ring.lo < lo) ring.lo = std::min(lo, ring.hi);
    // Rows outside the remaining windows are neither read nor filtered, which saves work when
    // downscaling or writing part of the picture.
    if (row < lo || row > last_needed) return;
    // After skipped rows the ring restarts at this row, so lo..hi stays one unbroken range.
    if (ring.hi != row) ring.lo = ring.hi = row;
    const int used = ring.hi - ring.lo + 1;
    if (dry) {
      int &m = luma ? max_lum : max_chr;
      m = std::max(m, used);
      ring.hi = row + 1;
      return;
    }
    // More live rows than slots would overwrite a line that a window still needs.
    FATAL_ASSERT(used <= ring.cap);
    if (luma) {
      input_read_luma(st, src, src_stride, row);
      // In the RGB model all colour planes share the luma rows, so the other two are read along
      // with the first.
      if (st->rgb_model) input_read_chroma(st, src, src_stride, row);
    } else {
      input_read_chroma(st, src, src_stride, row);
    }
    for (int p = 0; p < 4; p++)
      if (st->plane[p].active && st->plane[p].luma_rows == luma) filter_row(p, row, ring);
    ring.hi = row + 1;
  }

  // Gathers the window's lines by row number, so wrapping costs nothing: pos 6 with cap 4 and four
  // taps reads slots 2, 3, 0, 1. Taps below the last source row are left out, and n must not
  // exceed the 256 pointers.
  void vfilter(int p, const ScalerFilterSet *vf, const RowRing &ring, int d) {
    PlanePipe &pp = st->plane[p];
    const int pos = vf->pos[d];
    const int n = std::min(vf->size, ring.src_h - pos);
    const int32_t *lines[256];
    for (int k = 0; k < n; k++) lines[k] = pp.ring.get() + static_cast<ptrdiff_t>((pos + k) % ring.cap) * pp.dst_w;
    // Rows of taps are vf->size apart even when fewer than that are used.
    const int16_t *coeff = vf->coeff + static_cast<ptrdiff_t>(d) * vf->size;
    if (st->v32)
      st->kernels->vscale32(pp.out_line.get(), pp.dst_w, lines, coeff, n);
    else
      st->kernels->vscale64(pp.out_line.get(), pp.dst_w, lines, coeff, n);
  }

  void emit() {
    const bool chroma = chroma_group_active(st);
    const int vmask = (1 << st->chr_dst_v_shift) - 1;
    // One source row may complete several output rows when upscaling, or none when downscaling.
    while (st->next_out < st->out_y1) {
      const int d = st->next_out;
      if (window_last(&st->vlum, st->lum_rows.src_h, d) >= st->lum_rows.received) break;
      const bool chroma_row = (d & vmask) == 0;
      const int cd = d >> st->chr_dst_v_shift;
      // Checked before anything is filtered, so a row is written with both luma and chroma or left
      // for a later call.
      if (chroma && chroma_row && window_last(&st->vchr, st->chr_rows.src_h, cd) >= st->chr_rows.received) break;
      if (!dry) {
        for (int p = 0; p < 4; p++) {
          const PlanePipe &pp = st->plane[p];
          if (!pp.active) continue;
          if (pp.luma_rows)
            vfilter(p, &st->vlum, st->lum_rows, d);
          else if (chroma_row)
            vfilter(p, &st->vchr, st->chr_rows, cd);
        }
        // Destinations without separate chroma rows get true each time; the others get it on the
        // first row of each chroma group.
        output_write_row(st, d, !dst_has_chroma_rows(st) || chroma_row, dst, dst_stride);
        st->written++;
      }
      st->next_out++;
      // next_out has moved on, so the rows just above the next window can be let go.
      const int llo = lum_needed_lo();
      if (st->lum_rows.lo < llo) st->lum_rows.lo = std::min(llo, st->lum_rows.hi);
      if (chroma) {
        const int clo = chr_needed_lo();
        if (st->chr_rows.lo < clo) st->chr_rows.lo = std::min(clo, st->chr_rows.hi);
      }
    }
  }

  void run(int y, int h) {
    const bool chroma = chroma_group_active(st);
    const int g = st->chr_src_v_shift;
    for (int r = y; r < y + h; r++) {
      add_row(true, r);
      // A chroma row is taken with the first luma row of its group, ahead of emit: with g = 1, row
      // 4 brings chroma row 2 and row 5 brings none.
      if (chroma && (r & ((1 << g) - 1)) == 0 && (r >> g) < st->chr_rows.src_h) add_row(false, r >> g);
      emit();
    }
  }
};

// Largest sum of tap magnitudes over the outputs of a set.
int64_t max_abs_sum(const ScalerFilterSet &f) {
  int64_t best = 0;
  for (int i = 0; i < f.count; i++) {
    int64_t sum = 0;
    // Magnitudes matter because negative taps can meet dark samples while positive ones meet
    // bright samples: taps -1000, 18384, -1000 add up to 16384 but can reach 18384 in one
    // direction, and 20384 bounds both.
    for (int j = 0; j < f.size; j++) sum += std::abs(f.coeff[i * f.size + j]);
    best = std::max(best, sum);
  }
  return best;
}

// A copy of f's taps with zero taps appended up to a multiple of align
// (which changes no sum); null when f already is a multiple, or when out
// of memory (the unpadded taps give the same result).
MemArray<int16_t> pad_taps(const ScalerFilterSet &f, int align, int *size) {
  *size = f.size;
  // Rounds up to the alignment: 6 taps with align 4 become 8.
  const int padded = (f.size + align - 1) / align * align;
  if (padded == f.size) return nullptr;
  // Three rows past count are copied too, so f.coeff must hold them.
  const int rows = f.count + 3;
  MemArray<int16_t> out = mem_array<int16_t>(static_cast<size_t>(rows) * padded);
  if (!out) return nullptr;
  for (int i = 0; i < rows; i++)
    memcpy(out.get() + static_cast<ptrdiff_t>(i) * padded, f.coeff + static_cast<ptrdiff_t>(i) * f.size,
           sizeof(int16_t) * static_cast<size_t>(f.size));
  *size = padded;
  return out;
}

// Leaves the capacities alone. Output starts at out_y0, which need not be row 0.
void reset_rings(ScalerState *st) {
  st->lum_rows.lo = st->lum_rows.hi = st->lum_rows.received = 0;
  st->chr_rows.lo = st->chr_rows.hi = st->chr_rows.received = 0;
  st->next_out = st->out_y0;
}

}  // namespace

void pipeline_begin_picture(ScalerState *st) noexcept {
  reset_rings(st);
  // With SCALER_BITEXACT each picture starts without leftover error, so it does not depend on the
  // one before. Otherwise the last errors carry over.
  if (st->dither_rows && (st->flags & SCALER_BITEXACT)) {
    for (int c = 0; c < 4; c++)
      if (st->dither_error[c])
        memset(st->dither_error[c].get(), 0, sizeof(int32_t) * 2 * static_cast<size_t>(st->plane[0].dst_w + 2));
  }
}

int pipeline_setup(ScalerContext *ctx) noexcept {
  ScalerState *st = ctx->state;
  st->kernels = scaler_kernels_select(cpu_flags());
  // For taps that sum to 1 << 14, this shift leaves samples scaled to prec: in_depth 8 and prec 15
  // shift by 7, turning 255 into 32640.
  st->hshift = st->in_depth + 14 - st->prec;
  // 32-bit accumulators whenever the worst case of these filters fits.
  const int64_t hsum = std::max(max_abs_sum(st->hlum), max_abs_sum(st->hchr));
  const int64_t vsum = std::max(max_abs_sum(st->vlum), max_abs_sum(st->vchr));
  // Worst horizontal sum: the brightest sample times the largest tap magnitude sum. The vertical
  // bound below starts from this value after its shift.
  const int64_t hmax = ((INT64_C(1) << st->in_depth) - 1) * hsum;
  st->h32 = st->in_depth <= 15 && hmax <= INT32_MAX;
  st->v32 = ((hmax >> st->hshift) + 1) * vsum + (1 << 11) <= INT32_MAX;
  const bool src_chroma = st->rgb_model || st->src.kind == FmtKind::YUV || st->src_rgb_to_yuv;
  const bool dst_chroma = st->rgb_model || st->dst.kind == FmtKind::YUV || st->dst_yuv_to_rgb;
  PlanePipe *pl = st->plane;
  pl[0].active = true;
  pl[0].luma_rows = true;
  pl[0].hf = &st->hlum;
  pl[0].vf = &st->vlum;
  pl[0].src_w = ctx->src_w;
  pl[0].dst_w = ctx->dst_w;
  for (int p = 1; p < 3; p++) {
    // Chroma is filtered when the source can supply it and the destination uses it. A grey source
    // going to YUV leaves these planes inactive and takes neutral constant lines.
    pl[p].active = src_chroma && dst_chroma;
    pl[p].luma_rows = st->rgb_model;
    pl[p].hf = st->rgb_model ? &st->hlum : &st->hchr;
    pl[p].vf = st->rgb_model ? &st->vlum : &st->vchr;
    pl[p].src_w = st->rgb_model ? ctx->src_w : st->chr_src_w;
    pl[p].dst_w = st->rgb_model ? ctx->dst_w : st->chr_dst_w;
  }
  const bool dst_alpha = st->dst.alpha;
  pl[3].active = st->src.alpha && (dst_alpha || st->blend_alpha);
  pl[3].luma_rows = true;
  pl[3].hf = &st->hlum;
  pl[3].vf = &st->vlum;
  pl[3].src_w = ctx->src_w;
  pl[3].dst_w = ctx->dst_w;
  // Without source alpha there is nothing to weight by, and output_write_row would read an alpha
  // line that was not allocated.
  if (!pl[3].active) st->blend_alpha = false;

  st->lum_rows.src_h = ctx->src_h;
  st->chr_rows.src_h = st->rgb_model ? ctx->src_h : st->chr_src_h;
  // An empty output range stands for the whole picture.
  if (st->out_y1 <= st->out_y0) {
    st->out_y0 = 0;
    st->out_y1 = ctx->dst_h;
  }

  // Size the rings by running the row machinery once without data.
  st->lum_rows.cap = st->chr_rows.cap = 1 << 30;
  reset_rings(st);
  Runner dry{st, true, nullptr, nullptr, nullptr, nullptr};
  dry.run(0, ctx->src_h);
  // Feeding all source rows must complete each output row; if not, real runs would stall as well.
  FATAL_ASSERT(st->next_out == st->out_y1);
  // A plane group that held no rows still gets one slot, since the capacity is used as a divisor.
  st->lum_rows.cap = std::max(dry.max_lum, 1);
  st->chr_rows.cap = std::max(dry.max_chr, 1);
  // The dry run moved the rings and next_out, so they go back to the start.
  reset_rings(st);

  int lum_size = st->hlum.size, chr_size = st->hchr.size;
  if (st->h32 && st->kernels->h_align > 1) {
    st->hlum_padded = pad_taps(st->hlum, st->kernels->h_align, &lum_size);
    st->hchr_padded = pad_taps(st->hchr, st->kernels->h_align, &chr_size);
  }
  const int w = ctx->dst_w;
  for (int p = 0; p < 4; p++) {
    PlanePipe &pp = pl[p];
    if (!pp.active) continue;
    const bool lum = pp.hf == &st->hlum;
    const MemArray<int16_t> &padded = lum ? st->hlum_padded : st->hchr_padded;
    pp.h_coeff = padded ? padded.get() : pp.hf->coeff;
    // h_size is also the distance between tap rows, so it must change together with h_coeff. If
    // padding failed, both keep the original values.
    pp.h_size = padded ? (lum ? lum_size : chr_size) : pp.hf->size;
    const RowRing &ring = pp.luma_rows ? st->lum_rows : st->chr_rows;
    // Padded taps read past the last source sample; the zeroed tail covers
    // them.
    pp.in_line = mem_array<uint16_t>(static_cast<size_t>(pp.src_w) + pp.h_size + 16);
    pp.ring = mem_array<int32_t>(static_cast<size_t>(ring.cap) * pp.dst_w);
    pp.out_line = mem_array<int32_t>(static_cast<size_t>(pp.dst_w) + 16);
    if (!pp.in_line || !pp.ring || !pp.out_line) return AVERR_NOMEM;
  }
  for (int c = 0; c < 4; c++) {
    st->conv_line[c] = mem_array<int32_t>(static_cast<size_t>(w) + 16);
    st->const_line[c] = mem_array<int32_t>(static_cast<size_t>(w) + 16);
    st->comp_line[c] = mem_array<uint16_t>(static_cast<size_t>(w) + 16);
    if (!st->conv_line[c] || !st->const_line[c] || !st->comp_line[c]) return AVERR_NOMEM;
  }
  const int P = st->prec, D = st->in_depth;
  const int32_t full = static_cast<int32_t>(((INT64_C(1) << D) - 1) << (P - D));
  // The spare entries past w are filled too, so reading beyond the visible width finds the same
  // constants.
  for (int x = 0; x < w + 16; x++) {
    st->const_line[0][x] = 0;
    st->const_line[1][x] = st->const_line[2][x] = 1 << (P - 1);
    st->const_line[3][x] = full;
  }
  if (st->src_rgb_to_yuv) {
    for (int c = 0; c < 4; c++) {
      st->rgb_tmp[c] = mem_array<uint16_t>(static_cast<size_t>(ctx->src_w) + 16);
      if (!st->rgb_tmp[c]) return AVERR_NOMEM;
    }
  }
  if (st->dither == SCALER_DITHER_ED) {
    for (int c = 0; c < 4; c++) {
      // Two rows of w + 2 errors, the layout output_write_row splits by parity.
      st->dither_error[c] = mem_array<int32_t>(2 * (static_cast<size_t>(w) + 2));
      if (!st->dither_error[c]) return AVERR_NOMEM;
    }
    // Set after all allocations have succeeded; elsewhere it is tested for being nonzero.
    st->dither_rows = 4;
  }
  colorspace_derive(st);
  output_setup_maps(st);
  return 0;
}

int pipeline_run(ScalerContext *ctx, const uint8_t *const src[4], const int src_stride[4], int y, int h,
                 uint8_t *const dst[4], const int dst_stride[4]) noexcept {
  ScalerState *st = ctx->state;
  // A slice starting at row 0 begins a new picture. Later slices must follow in order, because the
  // rings and next_out carry over between calls.
  if (y == 0) pipeline_begin_picture(st);
  // Counts the rows finished by this call alone, which can be 0 while windows still wait for later
  // source rows.
  st->written = 0;
  Runner r{st, false, src, src_stride, dst, dst_stride};
  r.run(y, h);
  return st->written;
}
