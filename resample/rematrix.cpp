// The channel-matrix builder and the mixing kernels of each working format.
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "resample/internal.h"
#include "util/error.h"
#include "util/log.h"

namespace {

// Turns two channel layouts into a table of mixing gains and applies that table to planar audio.
// rematrix_setup calls resampler_build_matrix unless the context holds a custom matrix, then
// derives the float gains, the Q15 gains and the per-row lists of non-zero columns. rematrix_run
// later reads those tables for each output channel and picks silence, a plain pass-through or the
// mixing kernel of the working format. Setup therefore has to succeed before the first run, and
// again after a change to the matrix.
constexpr int NAMED = 18;  // FL .. TBR
constexpr double R2 = 0.7071067811865476;  // sqrt(1/2)
constexpr double R3 = 1.224744871391589;   // sqrt(3/2)

// Widening to 64 bits before the shift matters because speaker ids go up to 63.
constexpr uint64_t bit(AVSpeaker id) { return uint64_t{1} << id; }

// The mask of a layout whose channels all lie in the 64 mask positions, in
// mask order; false when it has none.
bool layout_mask(const AVSpeakerLayout &l, uint64_t *mask) {
  if (l.order == AV_CHANNEL_ORDER_BITMASK) {
    *mask = l.u.mask;
    return true;
  }
  if (l.order != AV_CHANNEL_ORDER_CUSTOM || !l.u.map) return false;
  // Ids must rise strictly, because a mask can't record any other order or a repeat: ids 0, 1, 3
  // give mask 11, while 1, 0 is refused. Starting last at -1 lets id 0 through and rejects
  // negative ids.
  uint64_t m = 0;
  int last = -1;
  for (int i = 0; i < l.count; i++) {
    const int id = l.u.map[i].id;
    if (id <= last || id > 63) return false;
    m |= uint64_t{1} << id;
    last = id;
  }
  *mask = m;
  return true;
}

void describe(const AVSpeakerLayout &l, char *buf, size_t size) {
  if (speaker_layout_describe(&l, buf, size) < 0) std::snprintf(buf, size, "?");
}

void describe_mask(uint64_t mask, char *buf, size_t size) {
  // Starts zeroed because the release below runs on the failure path too.
  AVSpeakerLayout l{};
  if (speaker_layout_from_mask(&l, mask) < 0 || speaker_layout_describe(&l, buf, size) < 0)
    std::snprintf(buf, size, "0x%llx", static_cast<unsigned long long>(mask));
  speaker_layout_release(&l);
}

// Cleans one side: mono without FC becomes FC; the result must be a mask.
int clean_side(const AVSpeakerLayout *layout, uint64_t *mask, bool input, void *log_ctx) {
  char buf[256];
  if (!layout || !speaker_layout_is_valid(layout)) {
    log_message(log_ctx, LOG_ERROR, input ? "Input channel layout is invalid\n" : "Output channel layout is invalid\n");
    return AVERR_INVAL;
  }
  // A lone channel of another kind, say FL, is mapped to FC so that the centre rules apply:
  // towards stereo it reaches both fronts at 0.7071 instead of one side only.
  if (layout->count == 1 && speaker_layout_index_of(layout, SPEAKER_FC) < 0) {
    describe(*layout, buf, sizeof buf);
    log_message(log_ctx, LOG_VERBOSE, "Treating %s as mono\n", buf);
    *mask = SPEAKER_MASK_FC;
    return 0;
  }
  // The count limit keeps the layout within the RESAMPLER_CH_MAX rows and columns of the context's
  // tables.
  if (!layout_mask(*layout, mask) || layout->count > RESAMPLER_CH_MAX) {
    describe(*layout, buf, sizeof buf);
    log_message(log_ctx, LOG_ERROR,
                input ? "Input channel layout '%s' is not supported\n" : "Output channel layout '%s' is not supported\n",
                buf);
    return AVERR_INVAL;
  }
  return 0;
}

// Row sums of Q15 coefficients below this cannot leave 16 bits.
constexpr int64_t Q15_ONE = 32768;

inline int16_t clip16(int64_t v) { return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }
inline int32_t clip32(int64_t v) {
  return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}

// Samples per pass through the stack accumulators, which keeps their size fixed whatever the
// length: 600 samples run as 256, 256 and 88.
constexpr int BLOCK = 256;

// Accumulates all inputs of one output channel at full precision and rounds once at the end, so
// rounding errors don't add up per input. wide comes from mix_clip in rematrix_setup and must be
// true when the row's absolute Q15 gains sum to more than 32768.
void mix_s16(int16_t *out, const int16_t *const *in, const int32_t *coef, int n, int len, bool wide) {
  for (int base = 0; base < len; base += BLOCK) {
    const int m = len - base < BLOCK ? len - base : BLOCK;
    if (!wide) {
      // Row sums of at most 1.0 keep the sum within 32 bits.
      int32_t acc[BLOCK];
      // 16384 is half a Q15 unit, so the shift rounds to nearest with halves going up: sample 3 at
      // gain 16384 gives 65536 >> 15 = 2, and sample -3 gives -1.
      for (int i = 0; i < m; i++) acc[i] = 16384;
      for (int k = 0; k < n; k++) {
        const int16_t *src = in[k] + base;
        const int32_t c = coef[k];
        for (int i = 0; i < m; i++) acc[i] += src[i] * c;
      }
      for (int i = 0; i < m; i++) out[base + i] = clip16(acc[i] >> 15);
    } else {
      // Three inputs at 32767 with gain 32768 already add up to 3221127168, beyond a signed 32-bit
      // sum; the result is then clamped to 32767.
      int64_t acc[BLOCK];
      for (int i = 0; i < m; i++) acc[i] = 16384;
      for (int k = 0; k < n; k++) {
        const int16_t *src = in[k] + base;
        const int64_t c = coef[k];
        for (int i = 0; i < m; i++) acc[i] += src[i] * c;
      }
      for (int i = 0; i < m; i++) out[base + i] = clip16(acc[i] >> 15);
    }
  }
}

// Has no narrow variant, since a single 32-bit sample times a Q15 gain already needs 64 bits.
// Clamping is unconditional for the same output range.
void mix_s32(int32_t *out, const int32_t *const *in, const int32_t *coef, int n, int len) {
  for (int base = 0; base < len; base += BLOCK) {
    const int m = len - base < BLOCK ? len - base : BLOCK;
    int64_t acc[BLOCK];
    for (int i = 0; i < m; i++) acc[i] = 16384;
    for (int k = 0; k < n; k++) {
      const int32_t *src = in[k] + base;
      const int64_t c = coef[k];
      for (int i = 0; i < m; i++) acc[i] += src[i] * c;
    }
    for (int i = 0; i < m; i++) out[base + i] = clip32(acc[i] >> 15);
  }
}

// Sums in input order, so one- and two-input rows give exactly c*x and
// c1*x1 + c2*x2.
template <typename T>
void mix_float(T *out, const T *const *in, const T *coef, int n, int len) {
  // The first input overwrites out and the rest add to it, so n must be at least 1 and out must
  // not be one of the later input planes. Nothing is clamped: sums beyond 1.0 are kept.
  const T *src0 = in[0];
  const T c0 = coef[0];
  for (int i = 0; i < len; i++) out[i] = src0[i] * c0;
  for (int k = 1; k < n; k++) {
    const T *src = in[k];
    const T c = coef[k];
    for (int i = 0; i < len; i++) out[i] += src[i] * c;
  }
}

}  // namespace

// Works on speaker ids in a fixed square table first, then packs the rows and columns that both
// masks contain into the caller's matrix and scales the result. Each rule handles an input group
// the output lacks and tries the nearest output speakers first. The caller's matrix isn't touched
// until every rule has found a destination, so an error leaves it as it was.
int resampler_build_matrix(const AVSpeakerLayout *in_layout, const AVSpeakerLayout *out_layout,
                           double center_mix_level, double surround_mix_level, double lfe_mix_level,
                           double maxval, double rematrix_volume, double *matrix_param, ptrdiff_t stride,
                           ResamplerMatrixEncoding matrix_encoding, void *log_ctx) noexcept {
  if (!matrix_param) return AVERR_INVAL;
  uint64_t in_mask = 0, out_mask = 0;
  int ret = clean_side(in_layout, &in_mask, true, log_ctx);
  if (ret < 0) return ret;
  if ((ret = clean_side(out_layout, &out_mask, false, log_ctx)) < 0) return ret;
  // Taken before the masks are adjusted, because the caller's column count must hold even when
  // fewer input channels take part in the mix.
  const int in_columns = in_layout->count;  // the caller's input channels

  // A DL+DR pair stands for plain stereo when the other side has neither channel. If both sides
  // have the pair it is kept and passes straight through.
  if (out_mask == LAYOUT_MASK_DOWNMIX && !(in_mask & LAYOUT_MASK_DOWNMIX)) out_mask = LAYOUT_MASK_STEREO;
  if (in_mask == LAYOUT_MASK_DOWNMIX && !(out_mask & LAYOUT_MASK_DOWNMIX)) in_mask = LAYOUT_MASK_STEREO;
  char buf[256], buf2[256];
  if (in_mask == LAYOUT_MASK_22POINT2 && out_mask != LAYOUT_MASK_22POINT2) {
    // The first nine channels of 22.2 are exactly this layout, in the same
    // positions; the other fifteen are left out of the mix.
    in_mask = LAYOUT_MASK_7POINT1_WIDE | SPEAKER_MASK_BC;
    describe_mask(in_mask, buf, sizeof buf);
    log_message(log_ctx, LOG_WARNING,
                "Full-on remixing from 22.2 has not yet been implemented! Processing the input as '%s'\n", buf);
  }

  // Indexed by speaker id as [output][input]. The rules may fill cells of speakers that a layout
  // lacks; the packing step below skips those. Speakers present on both sides start at 1.0.
  double m[NAMED][NAMED] = {};
  for (int i = 0; i < NAMED; i++)
    if ((in_mask & (uint64_t{1} << i)) && (out_mask & (uint64_t{1} << i))) m[i][i] = 1.0;

  // Input speakers with no output of their own. The rules below look only at these, so a channel
  // that already has its match isn't also spread elsewhere.
  const uint64_t unaccounted = in_mask & ~out_mask;
  const double c = center_mix_level, s = surround_mix_level;
  auto out_has = [&](AVSpeaker id) { return (out_mask & bit(id)) != 0; };
  auto in_has = [&](AVSpeaker id) { return (in_mask & bit(id)) != 0; };
  const bool dolby = matrix_encoding == RESAMPLER_MATRIX_ENCODING_DOLBY;
  const bool dplii = matrix_encoding == RESAMPLER_MATRIX_ENCODING_DPLII;
  const char *missing = nullptr;

  if (unaccounted & SPEAKER_MASK_FC) {
    if (out_has(SPEAKER_FL) && out_has(SPEAKER_FR)) {
      // The centre mix level balances FC against existing fronts. With no fronts in the input
      // there is nothing to balance, so FC is split at equal power.
      const double g = (in_mask & LAYOUT_MASK_STEREO) ? c : R2;
      m[SPEAKER_FL][SPEAKER_FC] += g;
      m[SPEAKER_FR][SPEAKER_FC] += g;
    } else {
      missing = "FC";
    }
  }
  if (!missing && (unaccounted & LAYOUT_MASK_STEREO)) {
    if (out_has(SPEAKER_FC)) {
      m[SPEAKER_FC][SPEAKER_FL] += R2;
      m[SPEAKER_FC][SPEAKER_FR] += R2;
      // Replaces the 1.0 from the diagonal, so the centre is weighted against the folded fronts:
      // at a level of 0.7071 it stays at 1.0.
      if (in_has(SPEAKER_FC)) m[SPEAKER_FC][SPEAKER_FC] = c * std::sqrt(2.0);
    } else {
      missing = "FL+FR";
    }
  }
  if (!missing && (unaccounted & SPEAKER_MASK_BC)) {
    if (out_has(SPEAKER_BL)) {
      m[SPEAKER_BL][SPEAKER_BC] += R2;
      m[SPEAKER_BR][SPEAKER_BC] += R2;
    } else if (out_has(SPEAKER_SL)) {
      m[SPEAKER_SL][SPEAKER_BC] += R2;
      m[SPEAKER_SR][SPEAKER_BC] += R2;
    } else if (out_has(SPEAKER_FL)) {
      if (dolby || dplii) {
        // In the matrixed encodings the surround goes to left and right with opposite signs, which
        // lets a decoder tell it from the in-phase centre. The gain drops by sqrt(1/2) when back
        // or side channels are being folded as well.
        const double g = (unaccounted & (SPEAKER_MASK_BL | SPEAKER_MASK_SL)) ? s * R2 : s;
        m[SPEAKER_FL][SPEAKER_BC] -= g;
        m[SPEAKER_FR][SPEAKER_BC] += g;
      } else {
        m[SPEAKER_FL][SPEAKER_BC] += s * R2;
        m[SPEAKER_FR][SPEAKER_BC] += s * R2;
      }
    } else if (out_has(SPEAKER_FC)) {
      m[SPEAKER_FC][SPEAKER_BC] += s * R2;
    } else {
      missing = "BC";
    }
  }
  // Back or side pair folded into the fronts, with the matrix encodings.
  auto pair_to_front = [&](AVSpeaker l, AVSpeaker r) {
    // Dolby sums both surrounds into one out-of-phase signal. DPLII weights each surround more on
    // its own side, 1.2247 against 0.7071, so left and right stay distinguishable. Other encodings
    // take the plain fold, which keeps each surround on its side.
    if (dolby) {
      m[SPEAKER_FL][l] -= s * R2;
      m[SPEAKER_FL][r] -= s * R2;
      m[SPEAKER_FR][l] += s * R2;
      m[SPEAKER_FR][r] += s * R2;
    } else if (dplii) {
      m[SPEAKER_FL][l] -= s * R3;
      m[SPEAKER_FL][r] -= s * R2;
      m[SPEAKER_FR][l] += s * R2;
      m[SPEAKER_FR][r] += s * R3;
    } else {
      m[SPEAKER_FL][l] += s;
      m[SPEAKER_FR][r] += s;
    }
  };
  if (!missing && (unaccounted & (SPEAKER_MASK_BL | SPEAKER_MASK_BR))) {
    if (out_has(SPEAKER_BC)) {
      m[SPEAKER_BC][SPEAKER_BL] += R2;
      m[SPEAKER_BC][SPEAKER_BR] += R2;
    } else if (out_has(SPEAKER_SL)) {
      // When the side pair is also in the input, the back pair joins it at 0.7071; otherwise it
      // takes over the empty side outputs at full gain.
      const double g = in_has(SPEAKER_SL) ? R2 : 1.0;
      m[SPEAKER_SL][SPEAKER_BL] += g;
      m[SPEAKER_SR][SPEAKER_BR] += g;
    } else if (out_has(SPEAKER_FL)) {
      pair_to_front(SPEAKER_BL, SPEAKER_BR);
    } else if (out_has(SPEAKER_FC)) {
      m[SPEAKER_FC][SPEAKER_BL] += s * R2;
      m[SPEAKER_FC][SPEAKER_BR] += s * R2;
    } else {
      missing = "BL+BR";
    }
  }
  if (!missing && (unaccounted & (SPEAKER_MASK_SL | SPEAKER_MASK_SR))) {
    if (out_has(SPEAKER_BL)) {
      const double g = in_has(SPEAKER_BL) ? R2 : 1.0;
      m[SPEAKER_BL][SPEAKER_SL] += g;
      m[SPEAKER_BR][SPEAKER_SR] += g;
    } else if (out_has(SPEAKER_BC)) {
      m[SPEAKER_BC][SPEAKER_SL] += R2;
      m[SPEAKER_BC][SPEAKER_SR] += R2;
    } else if (out_has(SPEAKER_FL)) {
      pair_to_front(SPEAKER_SL, SPEAKER_SR);
    } else if (out_has(SPEAKER_FC)) {
      m[SPEAKER_FC][SPEAKER_SL] += s * R2;
      m[SPEAKER_FC][SPEAKER_SR] += s * R2;
    } else {
      missing = "SL+SR";
    }
  }
  if (!missing && (unaccounted & (SPEAKER_MASK_FLC | SPEAKER_MASK_FRC))) {
    if (out_has(SPEAKER_FL)) {
      m[SPEAKER_FL][SPEAKER_FLC] += 1.0;
      m[SPEAKER_FR][SPEAKER_FRC] += 1.0;
    } else if (out_has(SPEAKER_FC)) {
      m[SPEAKER_FC][SPEAKER_FLC] += R2;
      m[SPEAKER_FC][SPEAKER_FRC] += R2;
    } else {
      missing = "FLC+FRC";
    }
  }
  if (!missing && (unaccounted & (SPEAKER_MASK_TFL | SPEAKER_MASK_TFR))) {
    if (out_has(SPEAKER_TFC)) {
      m[SPEAKER_TFC][SPEAKER_TFL] += R2;
      m[SPEAKER_TFC][SPEAKER_TFR] += R2;
      if (in_has(SPEAKER_TFC)) m[SPEAKER_TFC][SPEAKER_TFC] = c * std::sqrt(2.0);
    } else if (out_has(SPEAKER_FL)) {
      const double g = in_has(SPEAKER_FL) ? R2 : 1.0;
      m[SPEAKER_FL][SPEAKER_TFL] += g;
      m[SPEAKER_FR][SPEAKER_TFR] += g;
    } else if (out_has(SPEAKER_FC)) {
      m[SPEAKER_FC][SPEAKER_TFL] += R2;
      m[SPEAKER_FC][SPEAKER_TFR] += R2;
    } else {
      missing = "TFL+TFR";
    }
  }
  if (!missing && (unaccounted & SPEAKER_MASK_LFE)) {
    if (out_has(SPEAKER_FC)) {
      // FC is preferred over the fronts; going to both fronts instead, the level is split at equal
      // power. A mix level of 0 leaves the LFE out without an error.
      m[SPEAKER_FC][SPEAKER_LFE] += lfe_mix_level;
    } else if (out_has(SPEAKER_FL)) {
      m[SPEAKER_FL][SPEAKER_LFE] += lfe_mix_level * R2;
      m[SPEAKER_FR][SPEAKER_LFE] += lfe_mix_level * R2;
    } else {
      missing = "LFE";
    }
  }
  if (missing) {
    describe_mask(in_mask, buf, sizeof buf);
    describe_mask(out_mask, buf2, sizeof buf2);
    log_message(log_ctx, LOG_ERROR, "Cannot rematrix '%s' to '%s': no output channel can take %s\n", buf, buf2,
                missing);
    return AVERR_INVAL;
  }

  // Copy into the caller's matrix in channel order.
  const int nb_out = std::popcount(out_mask), nb_in = std::popcount(in_mask);
  double maxcoef = 0;
  int out_i = 0;
  // Walking the bits upwards yields packed row and column indices in mask order, the channel order
  // of both layouts.
  for (int i = 0; i < 64; i++) {
    if (!(out_mask & (uint64_t{1} << i))) continue;
    double *row = matrix_param + stride * out_i;
    double sum = 0;
    int in_i = 0;
    for (int j = 0; j < 64; j++) {
      if (!(in_mask & (uint64_t{1} << j))) continue;
      // Speakers beyond the table have no folding rules: they feed only the same speaker on the
      // output side.
      const double v = (i < NAMED && j < NAMED) ? m[i][j] : (i == j ? 1.0 : 0.0);
      row[in_i++] = v;
      sum += std::fabs(v);
    }
    // Clears the columns of input channels that were left out, such as the last fifteen of 22.2,
    // so the caller doesn't read stale gains.
    for (int j = nb_in; j < in_columns; j++) row[j] = 0;
    // The largest absolute row sum is the worst-case peak gain of the mix. For 5.1 to stereo with
    // centre and surround levels of 0.7071 and LFE at 0, it is 1 + 0.7071 + 0.7071 = 2.4142.
    if (sum > maxcoef) maxcoef = sum;
    out_i++;
  }
  const int columns = nb_in > in_columns ? nb_in : in_columns;
  auto scale_all = [&](double div, bool multiply) {
    for (int o = 0; o < nb_out; o++)
      for (int j = 0; j < columns; j++) {
        double &v = matrix_param[stride * o + j];
        v = multiply ? v * div : v / div;
      }
  };
  // A negative volume sets the largest row sum to its magnitude, raising quiet matrices as well as
  // lowering loud ones. Otherwise gains are only ever reduced: with maxval 1, a sum of 2.4142
  // turns 1.0 into 0.4142 and 0.7071 into 0.2929. One divisor for all rows preserves the balance
  // between outputs.
  if (rematrix_volume < 0) {
    if (maxcoef > 0) scale_all(maxcoef / -rematrix_volume, false);
  } else if (maxcoef > maxval && maxval > 0) {
    scale_all(maxcoef / maxval, false);
  }
  // Applied after the limit, so a volume above 1 can push row sums past maxval again.
  if (rematrix_volume > 0) scale_all(rematrix_volume, true);

  log_message(log_ctx, LOG_VERBOSE, "Matrix coefficients:\n");
  out_i = 0;
  for (int i = 0; i < 64; i++) {
    if (!(out_mask & (uint64_t{1} << i))) continue;
    if (speaker_name(buf, sizeof buf, static_cast<AVSpeaker>(i)) < 0) buf[0] = 0;
    log_message(log_ctx, LOG_VERBOSE, "%s: ", buf);
    int in_i = 0;
    for (int j = 0; j < 64; j++) {
      if (!(in_mask & (uint64_t{1} << j))) continue;
      if (speaker_name(buf2, sizeof buf2, static_cast<AVSpeaker>(j)) < 0) buf2[0] = 0;
      log_message(log_ctx, LOG_VERBOSE, "%s:%f ", buf2, matrix_param[stride * out_i + in_i]);
      in_i++;
    }
    log_message(log_ctx, LOG_VERBOSE, "\n");
    out_i++;
  }
  return 0;
}

// Leaves a custom matrix's values in use and derives the working tables from it just as for a
// built one. An error from the builder is returned before those tables are updated.
int rematrix_setup(ResamplerContext *s) noexcept {
  const int nb_in = s->used_ch_count;
  const int nb_out = s->out.ch_count;
  if (!s->matrix_is_custom) {
    double maxval;
    const AVSampleFmt out_packed = sample_fmt_packed(static_cast<AVSampleFmt>(s->out_sample_fmt));
    const AVSampleFmt int_packed = sample_fmt_packed(s->int_sample_fmt);
    // Row sums are held to 1.0 unless both the output and the working format are in this group;
    // then the limit is so large that it practically leaves the gains alone.
    auto floatish = [](AVSampleFmt f) { return f == SAMPLEFMT_FLT || f == SAMPLEFMT_DBL || f == SAMPLEFMT_S64; };
    if (s->rematrix_maxval > 0)
      maxval = s->rematrix_maxval;
    else if (floatish(out_packed) && floatish(int_packed))
      maxval = 2147483647;
    else
      maxval = 1.0;
    // The builder writes only the rows and columns of the current layouts, so leftovers of an
    // earlier setup are cleared here.
    std::memset(s->matrix, 0, sizeof s->matrix);
    const int ret = resampler_build_matrix(&s->used_ch_layout, &s->out_ch_layout, s->clev, s->slev,
                                           s->lfe_mix_level, maxval, s->rematrix_volume, &s->matrix[0][0],
                                           RESAMPLER_CH_MAX, static_cast<ResamplerMatrixEncoding>(s->matrix_encoding), s);
    if (ret < 0) return ret;
  }
  int64_t maxsum = 0;
  // Covers the whole table, not just the active part, so entries outside the current channel
  // counts become zero in every representation.
  for (int o = 0; o < RESAMPLER_CH_MAX; o++) {
    double rem = 0;
    int64_t sum = 0;
    int n = 0;
    for (int i = 0; i < RESAMPLER_CH_MAX; i++) {
      const bool inside = o < nb_out && i < nb_in;
      if (!inside) s->matrix[o][i] = 0;
      s->matrix_flt[o][i] = static_cast<float>(s->matrix[o][i]);
      // Q15 with the rounding error carried along the row.
      const double target = s->matrix[o][i] * 32768 + rem;
      // Clamped before rounding, since a gain of 65536 or more would not fit a 32-bit Q15 value.
      const double clipped = target > 2147483647.0 ? 2147483647.0 : target < -2147483648.0 ? -2147483648.0 : target;
      const int32_t q = inside ? static_cast<int32_t>(std::lrint(clipped)) : 0;
      s->matrix_q15[o][i] = q;
      if (inside) {
        rem += target - q;
        sum += q < 0 ? -static_cast<int64_t>(q) : q;
      }
      // Slot 0 holds the count and the columns follow from slot 1. Selection goes by the double
      // gain, so one too small for Q15 is still listed for the float kernels.
      if (inside && s->matrix[o][i] != 0) s->matrix_ch[o][++n] = i;
    }
    s->matrix_ch[o][0] = n;
    if (sum > maxsum) maxsum = sum;
  }
  // One flag serves all rows: a single row above unity sends every 16-bit mix through the 64-bit
  // path. A sum of exactly 32768 still fits the narrow one.
  s->mix_clip = maxsum > Q15_ONE;
  return 0;
}

// Output planes must be separate from the input planes, because each row reads the inputs again
// after earlier rows have been written. With must_copy false, a pass-through row may replace the
// plane pointer in out instead of writing samples.
void rematrix_run(const ResamplerContext *s, AudioPlanes *out, const AudioPlanes &in, int len,
                  bool must_copy) noexcept {
  FATAL_ASSERT(out->ch_count == s->out.ch_count);
  if (len <= 0) return;
  const AVSampleFmt fmt = s->int_sample_fmt;
  for (int o = 0; o < out->ch_count; o++) {
    const int n = s->matrix_ch[o][0];
    const int *cols = &s->matrix_ch[o][1];
    if (n == 0) {
      std::memset(out->ch[o], 0, static_cast<size_t>(len) * out->bps);
      continue;
    }
    // Tests the double gain for exactly 1.0, so these channels stay bit-exact and skip the
    // kernels.
    if (n == 1 && s->matrix[o][cols[0]] == 1.0) {
      if (must_copy)
        std::memcpy(out->ch[o], in.ch[cols[0]], static_cast<size_t>(len) * out->bps);
      else
        out->ch[o] = in.ch[cols[0]];
      continue;
    }
    // Packs the contributing planes next to each other; the coefficients below follow the same
    // order, so the kernels needn't know about column numbers.
    const void *srcs[RESAMPLER_CH_MAX] = {};
    for (int k = 0; k < n; k++) srcs[k] = in.ch[cols[k]];
    switch (fmt) {
      case SAMPLEFMT_S16P: {
        int32_t coef[RESAMPLER_CH_MAX] = {};
        for (int k = 0; k < n; k++) coef[k] = s->matrix_q15[o][cols[k]];
        mix_s16(reinterpret_cast<int16_t *>(out->ch[o]), reinterpret_cast<const int16_t *const *>(srcs), coef, n,
                len, s->mix_clip);
        break;
      }
      case SAMPLEFMT_S32P: {
        int32_t coef[RESAMPLER_CH_MAX] = {};
        for (int k = 0; k < n; k++) coef[k] = s->matrix_q15[o][cols[k]];
        mix_s32(reinterpret_cast<int32_t *>(out->ch[o]), reinterpret_cast<const int32_t *const *>(srcs), coef, n,
                len);
        break;
      }
      case SAMPLEFMT_FLTP: {
        float coef[RESAMPLER_CH_MAX] = {};
        for (int k = 0; k < n; k++) coef[k] = s->matrix_flt[o][cols[k]];
        mix_float(reinterpret_cast<float *>(out->ch[o]), reinterpret_cast<const float *const *>(srcs), coef, n, len);
        break;
      }
      case SAMPLEFMT_DBLP: {
        double coef[RESAMPLER_CH_MAX] = {};
        for (int k = 0; k < n; k++) coef[k] = s->matrix[o][cols[k]];
        mix_float(reinterpret_cast<double *>(out->ch[o]), reinterpret_cast<const double *const *>(srcs), coef, n,
                  len);
        break;
      }
      default:
        // Silent and pass-through rows have already been handled, so this is reached only when a
        // row really needs mixing.
        FATAL_ASSERT(!"no mixing kernel for this working format");
    }
  }
}
