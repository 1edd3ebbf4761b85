// Resampling filter design: kernel evaluation in wide fixed point, optional
// convolution with a user vector, trimming of negligible taps, folding of
// taps that fall outside the picture, and normalisation to 16-bit taps that
// sum exactly to the requested unit.
#include "scale/filter_design.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// One row per algorithm bit. When several bits are set, the first matching row decides the name.
struct KernelInfo {
  int flag;
  const char *name;
  int size_factor;  // 0: none (derived elsewhere or not a windowed kernel)
};

// Searched in this order.
constexpr KernelInfo kKernels[] = {
    {SCALER_AREA, "area averaging", 1},
    {SCALER_BICUBIC, "bicubic", 4},
    {SCALER_BICUBLIN, "luma bicubic / chroma bilinear", 0},
    {SCALER_BILINEAR, "bilinear", 2},
    {SCALER_FAST_BILINEAR, "fast bilinear", 0},
    {SCALER_GAUSS, "Gaussian", 8},
    {SCALER_LANCZOS, "Lanczos", 0},
    {SCALER_NEIGHBOR, "nearest neighbor / point", 0},
    {SCALER_SINC, "sinc", 20},
    {SCALER_SPLINE, "bicubic spline", 20},
    {SCALER_EXPERIMENTAL, "experimental", 8},
};

// Taps whose accumulated magnitude stays below this share of the unit are
// dropped from either end.
constexpr double kMaxReduceCutoff = 0.002;
// A design whose aligned size reaches this is given up with SCALER_USE_CASCADE.
constexpr int kMaxFilterSize = 256;

// Gives 2 for 5, and 0 for anything below 2, including zero.
int floor_log2(int64_t v) {
  int n = 0;
  while (v > 1) {
    v >>= 1;
    n++;
  }
  return n;
}

// Plain division truncates towards zero, which would misplace starts left of the picture: -3 / 2
// is -1, but the floor is -2.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

// Halves go away from zero, so -5 over 2 gives -3. b must be positive.
int64_t rounded_div(int64_t a, int64_t b) { return (a >= 0 ? a + b / 2 : a - b / 2) / b; }

double spline_coeff(double a, double b, double c, double d, double dist) {
  while (dist > 1.0) {
    const double nb = b + 2.0 * c + 3.0 * d;
    const double nc = c + 3.0 * d;
    const double nd = -b - 3.0 * c - 6.0 * d;
    a = 0.0;
    b = nb;
    c = nc;
    d = nd;
    dist -= 1.0;
  }
  return ((d * dist + c) * dist + b) * dist + a;
}

using I64Buf = std::unique_ptr<int64_t[], MemDeleter>;

// Asks for at least one element, so a null result means failure and not an empty request. The
// convolution relies on the zero fill because it adds into the buffer.
I64Buf alloc_i64(size_t count) {
  return I64Buf(static_cast<int64_t *>(mem_alloc_array_zeroed(count ? count : 1, sizeof(int64_t))));
}

// The request with its defaults resolved, as every design step reads it.
struct Design {
  // Held by reference, so the request must outlive the Design.
  const ScalerFilterRequest &r;
  int align;
  double p0, p1;
  int64_t fone;  // the wide fixed-point unit of the unnormalised taps
};

// Logs and returns the code in one step, so every allocation failure in the design ends the same
// way.
int design_nomem(void *log_ctx) {
  log_message(log_ctx, LOG_ERROR, "sws: initFilter failed\n");
  return AVERR_NOMEM;
}

// The kernel's weight at distance dist, in 1/2^30 source samples.
int64_t kernel_tap(const Design &dg, int64_t dist) {
  // The first matching branch decides when several algorithm bits are set. Results need only be
  // right relative to each other, since normalise_taps divides by their sum.
  const int flags = dg.r.flags, x_inc = dg.r.x_inc;
  const double p0 = dg.p0, p1 = dg.p1;
  const int64_t fone = dg.fone, d = dist;
  const double fd = static_cast<double>(d) * (1.0 / (1 << 30));
  int64_t coeff;
  if (flags & SCALER_BICUBIC) {
    // B and C are fixed point with 24 fraction bits, defaulting to 0 and 0.6.
    const int64_t B = static_cast<int64_t>((p0 != SCALER_PARAM_DEFAULT ? p0 : 0) * (1 << 24));
    const int64_t C = static_cast<int64_t>((p1 != SCALER_PARAM_DEFAULT ? p1 : 0.6) * (1 << 24));
    // The cubic has no support from two samples on. Leaving early also keeps d * d below 2^62,
    // within 64 bits.
    if (d >= INT64_C(1) << 31) {
      coeff = 0;
    } else {
      const int64_t dd = (d * d) >> 30;
      const int64_t ddd = (dd * d) >> 30;
      if (d < INT64_C(1) << 30)
        coeff = (12 * (INT64_C(1) << 24) - 9 * B - 6 * C) * ddd +
                (-18 * (INT64_C(1) << 24) + 12 * B + 6 * C) * dd + (6 * (INT64_C(1) << 24) - 2 * B) * (1 << 30);
      else
        coeff = (-B - 6 * C) * ddd + (6 * B + 30 * C) * dd + (-12 * B - 48 * C) * d +
                (8 * B + 24 * C) * (1 << 30);
    }
    // The polynomials carry 24 + 30 = 54 fraction bits and are brought to fone here. They are also
    // six times the usual cubic: with B = 0 the centre tap is 6 * fone, which normalisation
    // cancels.
    coeff /= (INT64_C(1) << 54) / fone;
  } else if (flags & SCALER_EXPERIMENTAL) {
    const double A = p0 != SCALER_PARAM_DEFAULT ? p0 : 1.0;
    // Beyond distance 1 the cosine is held at -1, which makes the weight 0. The sign is taken out
    // before pow because a negative base with a fractional exponent gives NaN.
    double c = fd < 1.0 ? std::cos(fd * M_PI) : -1.0;
    c = c < 0.0 ? -std::pow(-c, A) : std::pow(c, A);
    coeff = static_cast<int64_t>((c * 0.5 + 0.5) * static_cast<double>(fone));
  } else if (flags & SCALER_AREA) {
    // Reached only when shrinking, where the distance is in output samples; multiplying by x_inc
    // turns it back into source samples with 46 fraction bits. The weight is flat, then falls to
    // zero over one source sample centred on the edge of the output's footprint. At exactly half
    // an output sample d2 is 0 and the weight is one half.
    const int64_t d2 = d - (1 << 29);
    if (d2 * x_inc < -(INT64_C(1) << 45))
      coeff = INT64_C(1) << 46;
    else if (d2 * x_inc < (INT64_C(1) << 45))
      coeff = -d2 * x_inc + (INT64_C(1) << 45);
    else
      coeff = 0;
    // fone is at least 2^46, because its exponent drops by at most 8 from 54, so this factor is
    // never zero.
    coeff *= fone >> 46;
  } else if (flags & SCALER_GAUSS) {
    // The default of 3 gives a weight of 2^-3, one eighth, at distance 1.
    const double p = p0 != SCALER_PARAM_DEFAULT ? p0 : 3.0;
    coeff = static_cast<int64_t>(std::exp2(-p * fd * fd) * static_cast<double>(fone));
  } else if (flags & SCALER_SINC) {
    // The centre is handled apart because the formula would divide zero by zero there.
    coeff = static_cast<int64_t>((d ? std::sin(fd * M_PI) / (fd * M_PI) : 1.0) * static_cast<double>(fone));
  } else if (flags & SCALER_LANCZOS) {
    // p is the window's half-width in samples; without the cut below, the product would go on
    // rippling past it.
    const double p = p0 != SCALER_PARAM_DEFAULT ? p0 : 3.0;
    coeff = static_cast<int64_t>(
        (d ? std::sin(fd * M_PI) * std::sin(fd * M_PI / p) / (fd * fd * M_PI * M_PI / p) : 1.0) *
        static_cast<double>(fone));
    if (fd > p) coeff = 0;
  } else if (flags & SCALER_BILINEAR) {
    // A triangle falling from 1 at the centre to 0 at distance 1.
    coeff = (1 << 30) - d;
    if (coeff < 0) coeff = 0;
    coeff *= fone >> 30;
  } else if (flags & SCALER_SPLINE) {
    // The first piece starts at 1 with zero slope, and its last coefficient, -p - 1, makes it
    // reach 0 at distance 1.
    const double p = -2.196152422706632;
    coeff = static_cast<int64_t>(spline_coeff(1.0, 0.0, p, -p - 1.0, fd) * static_cast<double>(fone));
  } else {
    FATAL_ASSERT(!"unknown scaling kernel");
    coeff = 0;
  }
  return coeff;
}

// A windowed kernel's taps: as many as its support covers at this ratio.
int windowed_kernel_taps(const Design &dg, int32_t *pos, I64Buf *filter, int *size) {
  const int x_inc = dg.r.x_inc, src_w = dg.r.src_w, dst_w = dg.r.dst_w, flags = dg.r.flags;
  int size_factor = 0;
  for (const KernelInfo &k : kKernels) {
    if ((flags & k.flag) && k.size_factor > 0) {
      size_factor = k.size_factor;
      break;
    }
  }
  // Lanczos has no factor in the table because its support depends on the parameter: twice the
  // half-width, so 6 for the default of 3.
  if (flags & SCALER_LANCZOS)
    size_factor = dg.p0 != SCALER_PARAM_DEFAULT ? static_cast<int>(std::ceil(2 * dg.p0)) : 6;
  FATAL_ASSERT(size_factor > 0);

  int filter_size;
  // Enlarging uses the kernel's own support. Shrinking widens it by the ratio: bicubic from 1920
  // to 640 gives 1 + (4 * 1920 + 639) / 640 = 13 taps.
  if (x_inc <= 1 << 16)
    filter_size = 1 + size_factor;
  else
    filter_size = 1 + static_cast<int>((static_cast<int64_t>(size_factor) * src_w + dst_w - 1) / dst_w);
  // The order of the two limits matters: a source of one or two samples makes the first zero or
  // negative, and the second restores one tap.
  filter_size = std::min(filter_size, src_w - 2);
  filter_size = std::max(filter_size, 1);

  *filter = alloc_i64(static_cast<size_t>(dst_w) * filter_size);
  if (!*filter) return design_nomem(dg.r.log_ctx);
  *size = filter_size;

  // Distances in 1/2^17 source samples.
  int64_t xd = ((static_cast<int64_t>(dg.r.dst_pos) * x_inc) >> 7) - static_cast<int64_t>(dg.r.src_pos) * 512;
  // xd is the output's centre on the source grid. At 2:1 with centred positions it starts at
  // 131072 - 65536 = 65536, halfway between samples 0 and 1.
  for (int i = 0; i < dst_w; i++) {
    // Places the taps evenly around the centre: xd = 65536 with four taps gives a start of -1,
    // covering samples -1 to 2. Starts may lie outside the picture until fold_outside_taps runs.
    int64_t xx = floor_div(xd - static_cast<int64_t>(filter_size - 2) * 65536, 1 << 17);
    pos[i] = static_cast<int32_t>(xx);
    for (int j = 0; j < filter_size; j++) {
      // The shift by 13 turns 17 fraction bits into the 30 that kernel_tap expects.
      int64_t d = std::llabs(xx * (1 << 17) - xd) << 13;
      // When shrinking, distances are measured in output samples, which stretches the kernel over
      // more source samples and so filters out detail the output cannot hold.
      if (x_inc > 1 << 16) d = d * dst_w / src_w;
      (*filter)[i * filter_size + j] = kernel_tap(dg, d);
      xx++;
    }
    // Doubled because x_inc has 16 fraction bits and xd has 17.
    xd += 2 * static_cast<int64_t>(x_inc);
  }
  return 0;
}

// The kernel's taps and start positions for every output, before any
// user vector, trimming or folding.
int initial_taps(const Design &dg, int32_t *pos, I64Buf *filter, int *size) {
  const int x_inc = dg.r.x_inc, dst_w = dg.r.dst_w, flags = dg.r.flags;
  const int src_pos = dg.r.src_pos, dst_pos = dg.r.dst_pos;
  const int64_t fone = dg.fone;
  // A step within 9/65536 of 1:1 with equal positions becomes a plain copy. This test comes first,
  // so it applies whichever kernel was asked for.
  if (std::abs(x_inc - 0x10000) < 10 && src_pos == dst_pos) {
    *size = 1;
    *filter = alloc_i64(static_cast<size_t>(dst_w));
    if (!*filter) return design_nomem(dg.r.log_ctx);
    for (int i = 0; i < dst_w; i++) {
      (*filter)[i] = fone;
      pos[i] = i;
    }
  } else if (flags & SCALER_NEIGHBOR) {
    *size = 1;
    *filter = alloc_i64(static_cast<size_t>(dst_w));
    if (!*filter) return design_nomem(dg.r.log_ctx);
    // Centre of output 0 in 16.16 source samples: at 2:1 with centred positions, 65536 - 32768 =
    // 32768, or 0.5.
    int64_t x = ((static_cast<int64_t>(dst_pos) * x_inc) >> 8) - static_cast<int64_t>(src_pos) * 256;
    for (int i = 0; i < dst_w; i++) {
      // Adding half before the shift picks the nearest sample, and a tie such as 0.5 goes to the
      // right, to sample 1.
      pos[i] = static_cast<int32_t>((x + (1 << 15)) >> 16);
      (*filter)[i] = fone;
      x += x_inc;
    }
  } else if ((x_inc <= (1 << 16) && (flags & SCALER_AREA)) || (flags & SCALER_FAST_BILINEAR)) {
    *size = 2;
    *filter = alloc_i64(static_cast<size_t>(dst_w) * 2);
    if (!*filter) return design_nomem(dg.r.log_ctx);
    int64_t x = ((static_cast<int64_t>(dst_pos) * x_inc) >> 8) - static_cast<int64_t>(src_pos) * 256;
    for (int i = 0; i < dst_w; i++) {
      // The shift rounds down for negative positions too, so -0.25 starts at sample -1.
      int64_t xx = x >> 16;
      pos[i] = static_cast<int32_t>(xx);
      for (int j = 0; j < 2; j++) {
        // The weight falls linearly with distance: a position of 1.25 gives samples 1 and 2
        // weights of 0.75 and 0.25.
        int64_t coeff = fone - std::llabs(xx * 65536 - x) * (fone >> 16);
        if (coeff < 0) coeff = 0;
        (*filter)[i * 2 + j] = coeff;
        xx++;
      }
      x += x_inc;
    }
  } else {
    return windowed_kernel_taps(dg, pos, filter, size);
  }
  return 0;
}

// Convolution with the user's source vector; the result has room for the
// destination vector's length too.
int convolve_user_vector(const Design &dg, int32_t *pos, const I64Buf &filter, int filter_size, I64Buf *filter2,
                         int *size2) {
  const ScalerVector *src_filter = dg.r.src_filter, *dst_filter = dg.r.dst_filter;
  const int dst_w = dg.r.dst_w;
  // A full convolution of n and m taps has n + m - 1, so four taps with a vector of three need
  // six. Without any vector this step only copies.
  int filter2_size = filter_size;
  if (src_filter) filter2_size += src_filter->length - 1;
  if (dst_filter) filter2_size += dst_filter->length - 1;
  FATAL_ASSERT(filter2_size > 0);
  *filter2 = alloc_i64(static_cast<size_t>(dst_w) * filter2_size);
  if (!*filter2) return design_nomem(dg.r.log_ctx);
  *size2 = filter2_size;
  for (int i = 0; i < dst_w; i++) {
    int64_t *out = &(*filter2)[static_cast<size_t>(i) * filter2_size];
    const int64_t *in = &filter[static_cast<size_t>(i) * filter_size];
    if (src_filter) {
      for (int k = 0; k < src_filter->length; k++)
        for (int j = 0; j < filter_size; j++)
          out[k + j] += static_cast<int64_t>(src_filter->coeff[k] * static_cast<double>(in[j]));
    } else {
      for (int j = 0; j < filter_size; j++) out[j] = in[j];
    }
    // Moves the start left so that the widened filter keeps its centre: going from four taps to
    // six gives 1 - 2 = -1.
    pos[i] += (filter_size - 1) / 2 - (filter2_size - 1) / 2;
  }
  return 0;
}

// Drops negligible leading taps (moving the start right) while the starts
// stay in order; returns the size the largest count of taps kept needs.
int trim_negligible_taps(const Design &dg, int32_t *pos, int64_t *filter, int size) {
  const int dst_w = dg.r.dst_w;
  const double cutoff_limit = kMaxReduceCutoff * static_cast<double>(dg.fone);
  int min_filter_size = 0;
  // Runs from the last output to the first so that pos[i + 1] is already final when pos[i] is
  // checked against it.
  for (int i = dst_w - 1; i >= 0; i--) {
    int64_t *row = &filter[static_cast<size_t>(i) * size];
    int min = size;
    double cutoff = 0;
    for (int j = 0; j < size; j++) {
      // Looks at row[0] each time because the row moves left after every dropped tap. The
      // magnitudes add up, so many small taps cannot all vanish unnoticed.
      cutoff += static_cast<double>(std::llabs(row[0]));
      if (cutoff > cutoff_limit) break;
      // Stops before this start would pass the next one, keeping the starts in non-decreasing
      // order.
      if (i < dst_w - 1 && pos[i] >= pos[i + 1]) break;
      for (int k = 1; k < size; k++) row[k - 1] = row[k];
      row[size - 1] = 0;
      pos[i]++;
    }
    cutoff = 0;
    // Counts removable taps at the tail, including the zeros shifted in above. Tap 0 is not
    // examined, so the count never falls below one.
    for (int j = size - 1; j > 0; j--) {
      cutoff += static_cast<double>(std::llabs(row[j]));
      if (cutoff > cutoff_limit) break;
      min--;
    }
    // All outputs share one size, so the row needing the most taps sets it.
    if (min > min_filter_size) min_filter_size = min;
  }
  FATAL_ASSERT(min_filter_size > 0);
  return min_filter_size;
}

// The taps copied into rows of the aligned size; bit-exact output zeroes
// what alignment added past the trimmed size.
int resize_rows(const Design &dg, const I64Buf &from, int from_size, int min_size, int size, I64Buf *to) {
  const int dst_w = dg.r.dst_w;
  *to = alloc_i64(static_cast<size_t>(dst_w) * size);
  if (!*to) return design_nomem(dg.r.log_ctx);
  for (int i = 0; i < dst_w; i++) {
    for (int j = 0; j < size; j++) {
      // The new row may be longer or shorter than the old one; positions past the old end are
      // filled with zero.
      int64_t v = j < from_size ? from[static_cast<size_t>(i) * from_size + j] : 0;
      if ((dg.r.flags & SCALER_BITEXACT) && j >= min_size) v = 0;
      (*to)[static_cast<size_t>(i) * size + j] = v;
    }
  }
  return 0;
}

// Folds the taps that fall outside the picture onto the edge samples.
void fold_outside_taps(int src_w, int dst_w, int32_t *pos, int64_t *filter, int filter_size) {
  for (int i = 0; i < dst_w; i++) {
    int64_t *row = &filter[static_cast<size_t>(i) * filter_size];
    // With a start of -2, taps a, b, c, d become a + b + c, d, 0, 0 from sample 0. Going upwards
    // in j means each tap is read before anything is added to its slot.
    if (pos[i] < 0) {
      for (int j = 1; j < filter_size; j++) {
        const int left = std::max(j + pos[i], 0);
        if (left == j) continue;
        row[left] += row[j];
        row[j] = 0;
      }
      pos[i] = 0;
    }
    if (pos[i] + filter_size > src_w) {
      // Moves the start back so that the row ends at the last sample, or to 0 if the filter is
      // wider than the picture. With src_w = 10, four taps and a start of 8, shift is 2 and the
      // new start is 6.
      const int shift = pos[i] + std::min(filter_size - src_w, 0);
      int64_t acc = 0;
      for (int j = filter_size - 1; j >= 0; j--) {
        if (pos[i] + j >= src_w) {
          acc += row[j];
          row[j] = 0;
        }
      }
      // Runs downwards so that row[j - shift] is read before it is overwritten.
      for (int j = filter_size - 1; j >= 0; j--) row[j] = j < shift ? 0 : row[j - shift];
      pos[i] -= shift;
      // The weight collected beyond the right edge goes to the last sample, so the row's sum is
      // unchanged.
      row[src_w - 1 - pos[i]] += acc;
    }
    FATAL_ASSERT(pos[i] >= 0);
    FATAL_ASSERT(pos[i] < src_w);
    // Only a filter wider than the picture still reaches past the end here, and its taps there
    // must be zero.
    if (pos[i] + filter_size > src_w)
      for (int j = 0; j < filter_size; j++) FATAL_ASSERT(pos[i] + j < src_w || !row[j]);
  }
}

// Normalises to 16-bit taps summing to the unit, carrying each rounding
// error to the next tap; the three extra rows repeat the last.
void normalise_taps(const Design &dg, int32_t *pos, const int64_t *filter, int filter_size, int16_t *out) {
  const int dst_w = dg.r.dst_w, one = dg.r.one;
  for (int i = 0; i < dst_w; i++) {
    const int64_t *row = &filter[static_cast<size_t>(i) * filter_size];
    int64_t sum = 0;
    for (int j = 0; j < filter_size; j++) sum += row[j];
    // From here sum is the divisor that maps the row's total to one, rounded to nearest.
    sum = (sum + one / 2) / one;
    // Avoids dividing by zero for a row whose taps cancel out or are all zero.
    if (!sum) {
      log_message(dg.r.log_ctx, LOG_WARNING, "DaZavuru: zero vector in scaling\n");
      sum = 1;
    }
    int64_t error = 0;
    for (int j = 0; j < filter_size; j++) {
      // With a unit of 16384 and three equal taps, each is ideally 5461.33; carrying the error
      // gives 5461, 5462, 5461, which sum to 16384. Rounding each alone would lose one.
      const int64_t v = row[j] + error;
      const int64_t iv = rounded_div(v, sum);
      out[static_cast<size_t>(i) * filter_size + j] = static_cast<int16_t>(iv);
      error = v - iv * sum;
    }
  }
  // Both buffers are allocated for dst_w + 3 rows to make room for these. Copying the last row
  // needs dst_w to be at least 1.
  for (int k = 0; k < 3; k++) {
    pos[dst_w + k] = pos[dst_w - 1];
    memcpy(&out[static_cast<size_t>(dst_w + k) * filter_size], &out[static_cast<size_t>(dst_w - 1) * filter_size],
           sizeof(int16_t) * static_cast<size_t>(filter_size));
  }
}

}  // namespace

const char *scaler_kernel_name(int flags) noexcept {
  for (const KernelInfo &k : kKernels)
    if (flags & k.flag) return k.name;
  return nullptr;
}

// Clearing the fields after freeing lets the set be freed again or reused. The pointers must be
// null or owned by the set on entry.
void scaler_filter_set_free(ScalerFilterSet *set) noexcept {
  if (!set) return;
  mem_free(set->coeff);
  mem_free(set->pos);
  set->coeff = nullptr;
  set->pos = nullptr;
  set->size = 0;
  set->count = 0;
}

// Taps are made, convolved, trimmed, aligned, folded at the borders and normalised, in that order.
// The old contents of set are freed first, so set must be initialised beforehand, and it stays
// empty on any failure. Both widths must be positive, since src_w is divided by dst_w.
int scaler_design_filter(ScalerFilterSet *set, const ScalerFilterRequest &request) noexcept {
  scaler_filter_set_free(set);
  const int src_w = request.src_w, dst_w = request.dst_w;
  void *log_ctx = request.log_ctx;
  // fone gives up one bit for each doubling of the shrink ratio, up to eight, leaving headroom for
  // sums over more taps: 1920 to 240 gives 2^51.
  const Design dg{.r = request,
                  .align = request.align < 1 ? 1 : request.align,
                  .p0 = request.param ? request.param[0] : SCALER_PARAM_DEFAULT,
                  .p1 = request.param ? request.param[1] : SCALER_PARAM_DEFAULT,
                  .fone = INT64_C(1) << (54 - std::min(floor_log2(src_w / dst_w), 8))};

  std::unique_ptr<int32_t[], MemDeleter> pos(
      static_cast<int32_t *>(mem_alloc_array_zeroed(static_cast<size_t>(dst_w) + 3, sizeof(int32_t))));
  if (!pos) return design_nomem(log_ctx);

  int filter_size = 0;
  I64Buf filter;
  if (int ret = initial_taps(dg, pos.get(), &filter, &filter_size); ret < 0) return ret;

  int filter2_size = 0;
  I64Buf filter2;
  if (int ret = convolve_user_vector(dg, pos.get(), filter, filter_size, &filter2, &filter2_size); ret < 0)
    return ret;
  filter.reset();

  const int min_filter_size = trim_negligible_taps(dg, pos.get(), filter2.get(), filter2_size);
  // Rounds up to a multiple of align: 13 taps with an alignment of 8 become 16.
  filter_size = (min_filter_size + (dg.align - 1)) / dg.align * dg.align;
  FATAL_ASSERT(filter_size > 0);
  if (filter_size >= kMaxFilterSize) {
    log_message(log_ctx, LOG_DEBUG, "sws: initFilter failed\n");
    return SCALER_USE_CASCADE;
  }
  if (request.flags & SCALER_PRINT_INFO)
    log_message(log_ctx, LOG_VERBOSE, "DaZavuru: reducing / aligning filtersize %d -> %d\n", filter2_size,
                filter_size);
  if (int ret = resize_rows(dg, filter2, filter2_size, min_filter_size, filter_size, &filter); ret < 0) return ret;
  filter2.reset();

  // Folding must follow the resize because it depends on the final tap count, and must precede
  // normalisation so that the merged taps are the ones rounded.
  fold_outside_taps(src_w, dst_w, pos.get(), filter.get(), filter_size);

  std::unique_ptr<int16_t[], MemDeleter> out(static_cast<int16_t *>(
      mem_alloc_array_zeroed((static_cast<size_t>(dst_w) + 3) * filter_size, sizeof(int16_t))));
  if (!out) return design_nomem(log_ctx);
  normalise_taps(dg, pos.get(), filter.get(), filter_size, out.get());

  // Ownership passes to the set only now that nothing can fail; scaler_filter_set_free releases
  // it.
  set->coeff = out.release();
  set->pos = pos.release();
  set->size = filter_size;
  set->count = dst_w;
  return 0;
}
