// The polyphase resampling engine: windowed-sinc filter bank, exact-rational
// phase counts, stepping, compensation.
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <type_traits>

#include "resample/dsp.h"
#include "resample/internal.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/rational.h"

namespace {

// Zeroth-order modified Bessel function of the first kind (power series;
// beta <= 16 keeps it well within double range).
double bessel_i0(double x) {
  // Each term is q^k / (k!)^2, got from the one before by multiplying by q / k^2. For x = 2, q is
  // 1 and the terms 1, 1, 1/4, 1/36, ... add up to about 2.28.
  const double q = x * x / 4;
  double term = 1, sum = 1;
  for (int k = 1; k < 500; k++) {
    term *= q / (static_cast<double>(k) * k);
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

// Scales one phase by norm, the coefficient sum of phase 0, so that phase 0 adds up to about 1 <<
// coef_shift. For an even phase count it also fills the mirrored row, which is why
// engine_build_bank computes only about half of the phases.
template <typename T>
void store_row(uint8_t *bank, const ResampleEngine &e, int phases, int ph, const double *tab, double norm) {
  T *f = reinterpret_cast<T *>(bank);
  const double scale = std::ldexp(1.0, e.coef_shift);
  T *row = f + static_cast<ptrdiff_t>(ph) * e.taps_stride;
  for (int i = 0; i < e.taps; i++) {
    const double v = tab[i] * scale / norm;
    // At shift 15 a coefficient of 1.0 becomes 32768, one above the int16_t range, so it is
    // clamped to 32767.
    if constexpr (std::is_same_v<T, int16_t>) {
      const long r = std::lrint(v);
      row[i] = static_cast<int16_t>(r < -32768 ? -32768 : r > 32767 ? 32767 : r);
    } else if constexpr (std::is_same_v<T, int32_t>) {
      const double c = v < -2147483648.0 ? -2147483648.0 : v > 2147483647.0 ? 2147483647.0 : v;
      row[i] = static_cast<int32_t>(std::llrint(c));
    } else {
      row[i] = static_cast<T>(v);
    }
  }
  if (phases % 2 || 2 * ph == phases) return;
  // Phase phases - ph is the mirror image of phase ph.
  T *mirror = f + static_cast<ptrdiff_t>(phases - ph) * e.taps_stride;
  // With 4 phases, row 1 reversed becomes row 3. Row 0 reversed lands in row 4, which
  // make_extra_row overwrites afterwards.
  for (int i = 0; i < e.taps; i++) mirror[e.taps - 1 - i] = row[i];
}

template <typename T>
void make_extra_row(uint8_t *bank, const ResampleEngine &e, int phases) {
  // Row phases = row 0 shifted by one tap, read by the interpolation.
  T *f = reinterpret_cast<T *>(bank);
  T *extra = f + static_cast<ptrdiff_t>(phases) * e.taps_stride;
  std::memmove(extra + 1, f, sizeof(T) * static_cast<size_t>(e.taps_stride - 1));
  // Zero padding when taps is below the stride; when they are equal it is the last tap, which
  // wraps to the front.
  extra[0] = f[e.taps_stride - 1];
}

// (phases + 1) rows; the row count times the stride can exceed a 32-bit
// size_t, so it is checked before multiplying.
uint8_t *alloc_bank(const ResampleEngine &e, int phases) {
  const uint64_t count = static_cast<uint64_t>(e.taps_stride) * (static_cast<uint64_t>(phases) + 1);
  if (count > SIZE_MAX / static_cast<uint64_t>(e.coef_bytes)) return nullptr;
  // Zeroing matters: store_row leaves the padding between taps and taps_stride unwritten, and
  // make_extra_row copies from it.
  return static_cast<uint8_t *>(mem_alloc_array_zeroed(static_cast<size_t>(count), static_cast<size_t>(e.coef_bytes)));
}

// Stores num / den as in_step / out_step, so one output sample advances out_step / in_step phases.
// For 44100 to 48000 Hz with 1024 phases that is 4704 / 5 = 940.8; out_step_whole holds the 940
// and dst_incr_mod the rest, so the kernels step without dividing.
void reduce_steps(ResampleEngine *e, int64_t num, int64_t den) {
  int32_t n = 0, d = 0;
  (void)fraction_reduce(&n, &d, num, den, (1 << 30) - 1);
  if (n <= 0) n = 1;
  if (d <= 0) d = 1;
  e->in_step = n;
  e->out_step = d;
  // Larger steps give compensation finer grain. With out_step 147, a change of 1 in 1000 would
  // truncate to 0; doubled up to 1204224 it becomes 1204.
  while (e->out_step < (1 << 20) && e->in_step < (1 << 20)) {
    e->out_step *= 2;
    e->in_step *= 2;
  }
  e->nominal_out_step = e->out_step;
  e->out_step_whole = e->out_step / e->in_step;
  e->dst_incr_mod = e->out_step % e->in_step;
}

}  // namespace

int engine_build_bank(const ResampleEngine &e, uint8_t *bank, int phases) noexcept {
  FATAL_ASSERT(e.taps == 1 || e.taps % 2 == 0);
  const int ph_nb = phases % 2 ? phases : phases / 2 + 1;
  const int center = (e.taps - 1) / 2;
  const double factor = e.factor > 1.0 ? 1.0 : e.factor;
  std::unique_ptr<double[], MemDeleter> tab(
      static_cast<double *>(mem_alloc_array(static_cast<size_t>(e.taps) + 1, sizeof(double))));
  std::unique_ptr<double[], MemDeleter> sin_lut(
      static_cast<double *>(mem_alloc_array(static_cast<size_t>(ph_nb), sizeof(double))));
  if (!tab || !sin_lut) return AVERR_NOMEM;
  // At factor 1 neighbouring taps lie exactly pi apart, so the sine of a phase differs between
  // taps only in sign. One sine per phase is enough, and s flips at each tap.
  if (factor == 1.0) {
    for (int ph = 0; ph < ph_nb; ph++)
      sin_lut[ph] = std::sin(std::numbers::pi * ph / phases) * (center & 1 ? 1 : -1);
  }
  double norm = 0;
  for (int ph = 0; ph < ph_nb; ph++) {
    double s = factor == 1.0 ? sin_lut[ph] : 0;
    for (int i = 0; i < e.taps; i++) {
      const double pos = static_cast<double>(i - center) - static_cast<double>(ph) / phases;
      double x = std::numbers::pi * pos * factor;
      double y;
      if (x == 0)
        y = 1.0;
      else if (factor == 1.0)
        y = s / x;
      else
        y = std::sin(x) / x;
      s = -s;
      switch (e.filter_type) {
        case RESAMPLER_FILTER_CUBIC: {
          const double d = -0.5;
          // Replaces the sinc value with a piecewise cubic. Both pieces are 0 at z = 1, so they
          // join, and the outer one returns to 0 at z = 2.
          const double z = std::fabs(pos * factor);
          if (z < 1.0)
            y = 1 - 3 * z * z + 2 * z * z * z + d * (-z * z + z * z * z);
          else
            y = d * (-4 + 8 * z - 5 * z * z + z * z * z);
          break;
        }
        case RESAMPLER_FILTER_BLACKMAN_NUTTALL: {
          const double w = 2.0 * x / (factor * e.taps);
          // The polynomials in t give the cosines of the double and triple angle, so one cos call
          // serves the whole window. At pos = 0, t is -1 and the window is 1.
          const double t = -std::cos(w);
          y *= 0.3635819 - 0.4891775 * t + 0.1365995 * (2 * t * t - 1) - 0.0106411 * (4 * t * t * t - 3 * t);
          break;
        }
        default: {
          const double w = 2.0 * x / (factor * e.taps * std::numbers::pi);
          // Clamped at 0 below, since rounding at the window's edge or a one-tap filter can make
          // it negative and sqrt would give NaN. The window is not divided by its peak, because
          // norm cancels any constant factor.
          const double r = 1 - w * w;
          y *= bessel_i0(e.kaiser_beta * std::sqrt(r > 0 ? r : 0));
          break;
        }
      }
      tab[i] = y;
      // Phase 0 is complete before the first store_row call, and its sum then scales all the other
      // phases too.
      if (!ph) norm += y;
    }
    switch (e.format) {
      case SAMPLEFMT_S16P: store_row<int16_t>(bank, e, phases, ph, tab.get(), norm); break;
      case SAMPLEFMT_S32P: store_row<int32_t>(bank, e, phases, ph, tab.get(), norm); break;
      case SAMPLEFMT_FLTP: store_row<float>(bank, e, phases, ph, tab.get(), norm); break;
      default: store_row<double>(bank, e, phases, ph, tab.get(), norm); break;
    }
  }
  switch (e.format) {
    case SAMPLEFMT_S16P: make_extra_row<int16_t>(bank, e, phases); break;
    case SAMPLEFMT_S32P: make_extra_row<int32_t>(bank, e, phases); break;
    case SAMPLEFMT_FLTP: make_extra_row<float>(bank, e, phases); break;
    default: make_extra_row<double>(bank, e, phases); break;
  }
  return 0;
}

// Accepts a null or already cleared pointer, so the failure paths can call it without checking.
void engine_free(ResampleEngine **engine) noexcept {
  if (!engine || !*engine) return;
  mem_free((*engine)->filter_bank);
  mem_free(*engine);
  *engine = nullptr;
}

// Keeps the engine in *pe when its filter parameters are unchanged and otherwise builds a new one;
// either way the steps and the position start afresh. On failure *pe is null.
int engine_init(ResampleEngine **pe, int out_rate, int in_rate, int filter_size, int phase_shift, int linear,
                double cutoff0, AVSampleFmt format, int filter_type, double kaiser_beta, int exact_rational,
                void *log_ctx) noexcept {
  const double cutoff = cutoff0 ? cutoff0 : 0.97;
  // The cutoff is relative to the lower rate. From 48000 to 44100 Hz at 0.97 the factor is about
  // 0.891, so a filter_size of 32 stretches to 36 taps.
  const double raw_factor = out_rate * cutoff / in_rate;
  const double factor = raw_factor < 1.0 ? raw_factor : 1.0;
  int phases = 1 << phase_shift;
  int phases_comp = phases;
  const double length = std::ceil(filter_size / factor);
  int coef_shift;
  switch (format) {
    case SAMPLEFMT_S16P: coef_shift = 15; break;
    case SAMPLEFMT_S32P: coef_shift = 30; break;
    case SAMPLEFMT_FLTP:
    case SAMPLEFMT_DBLP: coef_shift = 0; break;
    default:
      log_message(log_ctx, LOG_ERROR, "Unsupported sample format\n");
      engine_free(pe);
      return AVERR_INVAL;
  }
  // Tested on the double before the cast below, which is undefined for values beyond int.
  if (filter_size / factor > INT32_MAX / 256) {
    log_message(log_ctx, LOG_ERROR, "Filter length too large\n");
    engine_free(pe);
    return AVERR_INVAL;
  }
  int taps = length < 1 ? 1 : static_cast<int>(length);
  if (taps > 1) taps = (taps + 1) & ~1;

  if (exact_rational) {
    int32_t num = 0, den = 0;
    (void)fraction_reduce(&num, &den, out_rate, in_rate, INT_MAX);
    // From 44100 to 48000 Hz the ratio is 160 / 147. With a phase_shift of 10, phases drops from
    // 1024 to 160 and each output falls exactly on a phase; phases_comp becomes 160 * 6 = 960, a
    // multiple, so that the index can be rescaled exactly.
    if (num > 0 && num <= phases) {
      phases_comp = num * (phases / num);
      phases = num;
    }
  }

  ResampleEngine *e = *pe;
  if (!e || e->phases != phases || e->linear != linear || e->factor != factor || e->taps != taps ||
      e->format != format || e->filter_type != filter_type || e->kaiser_beta != kaiser_beta) {
    engine_free(pe);
    e = static_cast<ResampleEngine *>(mem_alloc_zeroed(sizeof(ResampleEngine)));
    if (!e) return AVERR_NOMEM;
    e->format = format;
    e->coef_bytes = sample_fmt_bytes(format);
    e->coef_shift = coef_shift;
    e->phases = phases;
    e->linear = linear;
    e->factor = factor;
    e->taps = taps;
    e->taps_stride = (taps + 7) & ~7;
    e->filter_type = filter_type;
    e->kaiser_beta = kaiser_beta;
    e->phases_for_compensation = phases_comp;
    e->filter_bank = alloc_bank(*e, phases);
    if (!e->filter_bank || engine_build_bank(*e, e->filter_bank, phases) < 0) {
      engine_free(&e);
      return AVERR_NOMEM;
    }
    engine_select_kernels(e, false);
    *pe = e;
  }
  e->comp_remaining = 0;
  reduce_steps(e, out_rate, static_cast<int64_t>(in_rate) * e->phases);
  // Centres the first output on input sample 0. With 36 taps the kernels then start reading 17
  // samples before src, so those samples must exist.
  e->index = -e->phases * ((e->taps - 1) / 2);
  e->frac = 0;
  return 0;
}

namespace {

// Moves to the finer phase count kept for compensation, so small rate
// changes stay representable.
int rebuild_for_compensation(ResampleEngine *e) {
  const int phases = e->phases_for_compensation;
  if (phases == e->phases) return 0;
  // The index is scaled by a whole number below, which is exact only while no fraction is pending.
  FATAL_ASSERT(!e->frac && !e->dst_incr_mod);
  // The new bank is finished before the engine changes, so a failed allocation leaves the engine
  // as it was.
  uint8_t *bank = alloc_bank(*e, phases);
  if (!bank) return AVERR_NOMEM;
  if (engine_build_bank(*e, bank, phases) < 0) {
    mem_free(bank);
    return AVERR_NOMEM;
  }
  const int mult = phases / e->phases;
  reduce_steps(e, e->in_step, static_cast<int64_t>(e->out_step) * mult);
  e->index *= mult;
  e->phases = phases;
  mem_free(e->filter_bank);
  e->filter_bank = bank;
  return 0;
}

}  // namespace

// Spreads sample_delta extra outputs over the next distance outputs by shortening the step; a
// negative delta lengthens it, and distance 0 cancels. With a nominal step of 1204224, 10 in 1000
// gives 1192182.
int engine_set_compensation(ResampleEngine *e, int sample_delta, int distance) noexcept {
  if (distance && sample_delta) {
    const int ret = rebuild_for_compensation(e);
    if (ret < 0) return ret;
  }
  e->comp_remaining = distance;
  if (distance)
    e->out_step = static_cast<int>(e->nominal_out_step -
                                   static_cast<int64_t>(e->nominal_out_step) * sample_delta / distance);
  else
    e->out_step = e->nominal_out_step;
  e->out_step_whole = e->out_step / e->in_step;
  e->dst_incr_mod = e->out_step % e->in_step;
  return 0;
}

// Writes at most dst_size samples per channel and returns the number written. *consumed is the
// count of whole input samples passed, and the rest of the position stays in index and frac for
// the next call.
int engine_run(ResampleEngine *e, AudioPlanes *dst, int dst_size, const AudioPlanes &src, int src_size,
               int *consumed) noexcept {
  const int64_t max_src = (INT64_MAX / 2 / e->phases) / e->in_step;
  // Ends the run where the compensation ends, so that the nominal step applies from the very next
  // sample.
  if (e->comp_remaining && dst_size > e->comp_remaining) dst_size = e->comp_remaining;
  if (src_size > max_src) src_size = static_cast<int>(max_src);
  *consumed = 0;
  if (e->taps == 1 && e->phases == 1) {
    // Positions are 32.32 fixed point. At twice the input rate incr is 2^31, so each input sample
    // is output twice.
    const int64_t index2 = (int64_t{1} << 32) * e->frac / e->in_step + (int64_t{1} << 32) * e->index;
    const int64_t incr = (int64_t{1} << 32) * e->out_step / e->in_step;
    const int64_t new_size =
        (static_cast<int64_t>(src_size) * e->in_step - e->frac + e->out_step - 1) / e->out_step;
    int64_t n = dst_size < new_size ? dst_size : new_size;
    if (n < 0) n = 0;
    dst_size = static_cast<int>(n);
    if (dst_size > 0) {
      for (int ch = 0; ch < dst->ch_count; ch++) e->one(dst->ch[ch], src.ch[ch], dst_size, index2, incr);
      // Advanced with the exact integer steps rather than the truncated incr, so no error builds
      // up from run to run.
      int64_t index = e->index + static_cast<int64_t>(dst_size) * e->out_step_whole;
      const int64_t fr = e->frac + static_cast<int64_t>(dst_size) * e->dst_incr_mod;
      index += fr / e->in_step;
      *consumed = static_cast<int>(index);
      e->frac = static_cast<int>(fr % e->in_step);
      e->index = 0;
    }
  } else {
    // The first index whose filter would reach past the input: 100 samples and 36 taps leave 65
    // start positions. delta_n is the number of steps before it, rounded up, and too little input
    // ends as 0.
    const int64_t end_index = (1 + static_cast<int64_t>(src_size) - e->taps) * e->phases;
    const int64_t delta_frac = (end_index - e->index) * e->in_step - e->frac;
    const int64_t delta_n = (delta_frac + e->out_step - 1) / e->out_step;
    int64_t n = dst_size < delta_n ? dst_size : delta_n;
    if (n < 0) n = 0;
    dst_size = static_cast<int>(n);
    if (dst_size > 0) {
      // Without a fraction now or later the blend weight would stay 0, so the cheaper single-row
      // kernel does.
      const ResampleCommonFn fn = (e->linear && (e->frac || e->dst_incr_mod)) ? e->interp : e->common;
      int index = e->index, frac = e->frac;
      for (int ch = 0; ch < dst->ch_count; ch++) {
        // Every channel starts from the same position; the advanced one is stored only after the
        // last channel.
        index = e->index;
        frac = e->frac;
        *consumed = fn(*e, dst->ch[ch], src.ch[ch], dst_size, &index, &frac);
      }
      e->index = index;
      e->frac = frac;
    }
  }
  if (e->comp_remaining) {
    e->comp_remaining -= dst_size;
    if (!e->comp_remaining) {
      e->out_step = e->nominal_out_step;
      e->out_step_whole = e->out_step / e->in_step;
      e->dst_incr_mod = e->out_step % e->in_step;
    }
  }
  return dst_size;
}
