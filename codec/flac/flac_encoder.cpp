// The "flac" encoder: each frame of samples becomes one FLAC frame. Every
// channel gets the cheapest of a constant, fixed predictors of order 0 to 4
// and LPC predictors chosen from a windowed analysis, its residual Rice
// coded in the best partitioning; stereo picks the cheapest of left/right,
// left/side, side/right and mid/side. Compression levels 0 to 8 set the
// block size, the LPC order and the partition search as users know them.
// The samples' MD5 goes into STREAMINFO, which the last (empty) packet
// carries as new extradata.
#include <algorithm>
#include <climits>
#include <cstring>

#include "codec/bitwriter.h"
#include "codec/codec.h"
#include "codec/encode.h"
#include "codec/flac/flac.h"
#include "codec/flac/flac_kernels.h"
#include "codec/flac/flac_lpc.h"
#include "codec/flac/flac_subframe.h"
#include "codec/flac/flac_syntax.h"
#include "util/error.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/md5.h"
#include "util/mem.h"
#include "util/packet.h"

namespace {

// What a compression level stands for. flac_encode_init() copies one row into the encoder state,
// where the block size may still be replaced by the caller's frame_size.
struct LevelSettings {
  int32_t blocksize;
  int32_t max_lpc_order;  // 0: fixed predictors only
  // An upper limit that choose_partitions() lowers to suit the block. It must not exceed 8,
  // because the parameter and sum arrays hold 1 << 8 entries.
  int32_t max_porder;
  int32_t stereo;  // 0: independent, 1: search the four modes
  // 1 tries just the estimated order, 2 also its direct neighbours; 32 reaches past both ends of
  // the 12 orders allowed at level 8, so all are tried.
  int32_t search_orders;  // LPC orders tried around the estimate (all when large)
};

// Indexed directly by compression level, so the order of the rows is the meaning of the levels.
constexpr LevelSettings kLevels[9] = {
    {1152, 0, 3, 0, 0}, {1152, 0, 3, 1, 0}, {1152, 0, 3, 1, 0}, {4096, 6, 4, 0, 1}, {4096, 8, 4, 1, 1},
    {4096, 8, 5, 1, 1}, {4096, 8, 6, 1, 2}, {4096, 12, 6, 1, 2}, {4096, 12, 6, 1, 32},
};

enum SubframeKind { SUB_CONSTANT, SUB_VERBATIM, SUB_FIXED, SUB_LPC };

// One coded choice for a channel: what the subframe holds and its size.
struct Subframe {
  SubframeKind kind;
  int32_t order;
  // Precision, shift and coefs are written to the stream for SUB_LPC only; fixed predictors are
  // fully described by their order.
  int32_t precision;
  int32_t shift;
  int32_t coefs[FLAC_MAX_LPC_ORDER];
  int32_t porder;
  int32_t method;  // 0: 4-bit Rice parameters, 1: 5-bit
  int32_t params[1 << 8];
  // Size used to compare choices. The Rice part is an upper estimate, so the written subframe is
  // never larger than this.
  int64_t bits;
  // Points at one of the channel's two residual buffers in FlacEncoderState, so it is not freed
  // through here. Null for constant and verbatim subframes, which have no residual.
  int32_t *residual;  // its own buffer
};

struct FlacEncoderState {
  LevelSettings level;
  int32_t bps;
  // For example 4 for 12-bit audio in 16-bit samples, or 8 for 24-bit audio in 32-bit samples.
  int32_t shift_in;  // input samples are left-justified by this many bits
  int64_t frame_number;
  int64_t total_samples;
  int32_t min_frame, max_frame;
  Md5State md5;
  int32_t flushed;
  FlacStreamInfo si;
  // Per candidate channel (L, R, M, S) the samples; per subframe choice a
  // residual; window and analysis scratch.
  int32_t *samples[FLAC_MAX_CHANNELS + 2];
  // Two per candidate: one holds the best residual so far while the other takes the next attempt.
  int32_t *residual[2][FLAC_MAX_CHANNELS + 2];
  double *window;
  // Differs from the current block mostly at a short last frame, which makes best_subframe() build
  // the window again.
  int32_t window_n;  // the block length the window was made for
  double *scratch;
  uint8_t *out;
  int32_t out_size;
};

// Coefficient precision by depth and block size: finer for longer blocks.
int coef_precision(int bps, int blocksize) {
  // 8-bit audio gets 6 bits and 12-bit audio 8; the floor of 5 covers very small depths.
  if (bps < 16) return std::max(5, 2 + bps / 2);
  if (bps == 16)
    return blocksize <= 192 ? 7 : blocksize <= 384 ? 8 : blocksize <= 576 ? 9 : blocksize <= 1152 ? 10
           : blocksize <= 2304 ? 11 : blocksize <= 4608 ? 12 : 13;
  return blocksize <= 384 ? 13 : blocksize <= 1152 ? 14 : 15;
}

// Best Rice parameters over the partitionings allowed: fills porder,
// method and params, returns the bits of the residual section.
int64_t choose_partitions(const int32_t *res, int n, int order, int max_porder, Subframe *sf) {
  while (max_porder > 0 && ((n >> max_porder) << max_porder != n || (n >> max_porder) <= order)) max_porder--;
  // Sums of zig-zag values per finest partition, merged upwards.
  uint64_t sums[1 << 8];
  // The limit has now been lowered until the block divides evenly and the first partition is
  // longer than the warm-up. A block of 1000 samples with a limit of 6 ends at 3, as 1000 = 8 *
  // 125.
  const int parts = 1 << max_porder;
  const int psize = n >> max_porder;
  for (int p = 0; p < parts; p++) {
    uint64_t sum = 0;
    // The first order samples are stored as they are, not as residuals, so partition 0 starts
    // after them.
    for (int i = std::max(p * psize, p == 0 ? order : 0); i < (p + 1) * psize; i++) {
      // Zig-zag mapping makes small magnitudes small unsigned numbers: 0, -1, 1, -2 become 0, 1,
      // 2, 3. put_rice() uses the same mapping, so the two must change together.
      const uint32_t u = (static_cast<uint32_t>(res[i]) << 1) ^ static_cast<uint32_t>(res[i] >> 31);
      sum += u;
    }
    sums[p] = sum;
  }
  int64_t best = INT64_MAX;
  // Runs from the finest partitioning to the coarsest, because sums can be merged but not split
  // again.
  for (int porder = max_porder; porder >= 0; porder--) {
    const int np = 1 << porder;
    int64_t bits = 0;
    int32_t params[1 << 8];
    int maxk = 0;
    for (int p = 0; p < np; p++) {
      const int count = (n >> porder) - (p == 0 ? order : 0);
      int bestk = 0;
      int64_t bestbits = INT64_MAX;
      for (int k = 0; k <= 30; k++) {
        // Each value costs k low bits, a stop bit and its quotient in zeros. Shifting the sum
        // instead of each value can only overestimate. With 4 values summing to 40, k = 2 gives 12
        // + 10 = 22, k = 3 gives 16 + 5 = 21 and k = 4 gives 20 + 2 = 22, so 3 wins.
        const int64_t b = static_cast<int64_t>(count) * (k + 1) + static_cast<int64_t>(sums[p] >> k);
        if (b < bestbits) {
          bestbits = b;
          bestk = k;
        }
        // With no quotient left, a larger k only adds bits.
        if ((sums[p] >> k) == 0) break;
      }
      params[p] = bestk;
      maxk = std::max(maxk, bestk);
      bits += bestbits;
    }
    // In the 4-bit form 15 is reserved as the escape code, so 14 is the largest usable parameter.
    // One partition above that moves the whole subframe to 5-bit parameters.
    const int method = maxk > 14 ? 1 : 0;
    // 2 bits for the method, 4 for the partition order, then one parameter per partition, just as
    // write_subframe() emits them.
    bits += 2 + 4 + static_cast<int64_t>(np) * (method ? 5 : 4);
    if (bits < best) {
      best = bits;
      sf->porder = porder;
      sf->method = method;
      std::memcpy(sf->params, params, sizeof(int32_t) * static_cast<size_t>(np));
    }
    // Merging in place works because entry p is written only after entries 2p and 2p+1 have been
    // read, and no later step needs the old value.
    if (porder > 0)
      for (int p = 0; p < np / 2; p++) sums[p] = sums[2 * p] + sums[2 * p + 1];
  }
  return best;
}

// Computes the residual with the faster 32-bit kernel only if these coefficients at this depth
// cannot overflow it; otherwise sums are kept in 64 bits.
void predict(const int32_t *x, int n, const int32_t *coefs, int order, int shift, int bps, int32_t *res) {
  const FlacKernels *k = flac_kernels();
  if (flac_lpc_fits_32(coefs, order, bps))
    k->lpc_residual32(res, x, n, coefs, order, shift);
  else
    k->lpc_residual64(res, x, n, coefs, order, shift);
}

// The fixed predictor whose residual has the smallest sum of magnitudes,
// from running differences, so only that one is coded.
int best_fixed_order(const int32_t *x, int n) {
  // The differences are seeded from samples 0 to 3 and the sums start at sample 4, so shorter
  // blocks have nothing to compare.
  if (n < 5) return 0;
  uint64_t sum[5] = {};
  // last0 to last3 are the differences of order 0 to 3 at sample 3. For 0, 1, 4, 9, 16 they are 9,
  // 5, 2, 0; sample 4 then gives 16, 7, 2, 0, 0, and order 3 is chosen as the first of the equal
  // smallest.
  int64_t last0 = x[3], last1 = int64_t{x[3]} - x[2], last2 = last1 - (int64_t{x[2]} - x[1]);
  int64_t last3 = last2 - ((int64_t{x[2]} - x[1]) - (int64_t{x[1]} - x[0]));
  for (int i = 4; i < n; i++) {
    const int64_t e0 = x[i], e1 = e0 - last0, e2 = e1 - last1, e3 = e2 - last2, e4 = e3 - last3;
    sum[0] += static_cast<uint64_t>(e0 < 0 ? -e0 : e0);
    sum[1] += static_cast<uint64_t>(e1 < 0 ? -e1 : e1);
    sum[2] += static_cast<uint64_t>(e2 < 0 ? -e2 : e2);
    sum[3] += static_cast<uint64_t>(e3 < 0 ? -e3 : e3);
    sum[4] += static_cast<uint64_t>(e4 < 0 ? -e4 : e4);
    last0 = e0;
    last1 = e1;
    last2 = e2;
    last3 = e3;
  }
  return static_cast<int>(std::min_element(sum, sum + 5) - sum);
}

// The cheapest subframe of one channel of bps bits; its residual in *res_a
// or *res_b (the buffers are swapped so the winner keeps its own).
void best_subframe(FlacEncoderState *s, const int32_t *x, int n, int bps, int32_t **res_a, int32_t **res_b,
                   Subframe *best) {
  // Verbatim is the starting bid that each predictor has to beat, which keeps any subframe from
  // growing past the raw samples plus its header byte.
  best->kind = SUB_VERBATIM;
  best->bits = 8 + static_cast<int64_t>(n) * bps;
  best->residual = nullptr;
  bool constant = true;
  for (int i = 1; i < n && constant; i++) constant = x[i] == x[0];
  if (constant) {
    best->kind = SUB_CONSTANT;
    best->bits = 8 + bps;
    return;
  }
  Subframe cand;
  // Codes one predictor on trial into *res_a and keeps it if it is strictly smaller than the best
  // so far. A losing attempt leaves its buffer to be overwritten by the next.
  auto consider = [&](SubframeKind kind, int order, const int32_t *coefs, int precision, int shift) {
    int32_t *res = *res_a;
    if (kind == SUB_FIXED) {
      if (order == 0)
        std::memcpy(res, x, sizeof(int32_t) * static_cast<size_t>(n));
      else
        predict(x, n, flac_fixed_coefs[order], order, 0, bps, res);
    } else {
      predict(x, n, coefs, order, shift, bps, res);
    }
    cand.kind = kind;
    cand.order = order;
    cand.precision = precision;
    cand.shift = shift;
    if (kind == SUB_LPC) std::memcpy(cand.coefs, coefs, sizeof(int32_t) * static_cast<size_t>(order));
    // The header byte plus the warm-up samples at full depth. LPC adds 4 bits of precision, 5 of
    // shift and the coefficients, matching write_subframe() field by field.
    int64_t bits = 8 + static_cast<int64_t>(order) * bps;
    if (kind == SUB_LPC) bits += 4 + 5 + static_cast<int64_t>(order) * precision;
    bits += choose_partitions(res, n, order, s->level.max_porder, &cand);
    if (bits < best->bits) {
      cand.bits = bits;
      cand.residual = res;
      *best = cand;
      // best->residual now points at the buffer just filled, so the next attempt must go to the
      // other one or it would destroy the winner.
      std::swap(*res_a, *res_b);
    }
  };
  consider(SUB_FIXED, best_fixed_order(x, n), nullptr, 0, 0);
  // Without LPC at this level, or with too few samples to leave a residual after the warm-up, the
  // choice so far stands.
  if (s->level.max_lpc_order <= 0 || n <= s->level.max_lpc_order) return;

  if (s->window_n != n) {
    flac_lpc_tukey(s->window, n, 0.5);
    s->window_n = n;
  }
  FlacLpcAnalysis lpc;
  flac_lpc_analyse(x, n, s->level.max_lpc_order, s->window, s->scratch, &lpc);
  if (lpc.max_order < 1) return;
  const int precision = coef_precision(bps, n);
  // The order the errors suggest, then its neighbours as the level allows.
  int guess = 1;
  double guess_bits = 1e300;
  for (int order = 1; order <= lpc.max_order; order++) {
    // Estimated total for this order: residual bits for the predicted samples, plus one
    // coefficient and one warm-up sample per order. This only steers the search; consider()
    // decides on counted sizes.
    const double b = flac_lpc_bits_per_sample(lpc.error[order], n) * (n - order) + double(order) * (precision + bps);
    if (b < guess_bits) {
      guess_bits = b;
      guess = order;
    }
  }
  // With a guess of 8 and search_orders 2, orders 7 to 9 are tried, cut to the range the analysis
  // supplied.
  const int lo = std::max(1, guess - s->level.search_orders + 1), hi = std::min(lpc.max_order, guess + s->level.search_orders - 1);
  for (int order = lo; order <= hi; order++) {
    int32_t q[FLAC_MAX_LPC_ORDER];
    int shift;
    // An order whose coefficients cannot be quantised is passed over; the fixed or verbatim choice
    // remains as a fallback.
    if (!flac_lpc_quantise(lpc.coefs[order - 1], order, precision, q, &shift)) continue;
    consider(SUB_LPC, order, q, precision, shift);
  }
}

// Writes the quotient as zeros ended by a one, then the k low bits. For v = -3 and k = 1, u is 5:
// quotient 2 gives 001, followed by the low bit 1.
void put_rice(BitWriter *bw, int32_t v, int k) {
  const uint32_t u = (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
  uint32_t q = u >> k;
  // Long runs of zeros go out in pieces, so that no single write exceeds 31 bits.
  while (q >= 31) {
    bitw_put(bw, 31, 0);
    q -= 31;
  }
  bitw_put(bw, static_cast<int>(q) + 1, 1);
  if (k) bitw_put(bw, k, u & ((1u << k) - 1));
}

void put_signed(BitWriter *bw, int bits, int32_t v) {
  if (bits > 31) {
    bitw_put(bw, 1, (static_cast<uint32_t>(v) >> 31) & 1);
    bits = 31;
  }
  bitw_put_signed(bw, bits, v);
}

// Emits the choice made by best_subframe(). It needs the same samples and depth that were used
// there, since the warm-up and the sizes depend on both.
void write_subframe(BitWriter *bw, const Subframe &sf, const int32_t *x, int n, int bps) {
  switch (sf.kind) {
    case SUB_CONSTANT:
      bitw_put(bw, 8, 0);
      put_signed(bw, bps, x[0]);
      return;
    case SUB_VERBATIM:
      bitw_put(bw, 8, 1 << 1);
      for (int i = 0; i < n; i++) put_signed(bw, bps, x[i]);
      return;
    case SUB_FIXED:
      // The type sits above the lowest bit, which stays 0 for "no wasted bits". Fixed order 2 is
      // written as 10 << 1; LPC order 8 below as 39 << 1.
      bitw_put(bw, 8, static_cast<uint32_t>(8 + sf.order) << 1);
      break;
    case SUB_LPC:
      bitw_put(bw, 8, static_cast<uint32_t>(31 + sf.order) << 1);
      break;
  }
  for (int i = 0; i < sf.order; i++) put_signed(bw, bps, x[i]);
  if (sf.kind == SUB_LPC) {
    bitw_put(bw, 4, static_cast<uint32_t>(sf.precision - 1));
    bitw_put_signed(bw, 5, sf.shift);
    for (int i = 0; i < sf.order; i++) bitw_put_signed(bw, sf.precision, sf.coefs[i]);
  }
  bitw_put(bw, 2, static_cast<uint32_t>(sf.method));
  bitw_put(bw, 4, static_cast<uint32_t>(sf.porder));
  const int psize = n >> sf.porder;
  // Not reset between partitions: it starts after the warm-up, so partition 0 is shorter by order
  // values, as choose_partitions() counted it.
  int i = sf.order;
  for (int p = 0; p < (1 << sf.porder); p++) {
    bitw_put(bw, sf.method ? 5 : 4, static_cast<uint32_t>(sf.params[p]));
    for (; i < (p + 1) * psize; i++) put_rice(bw, sf.residual[i], sf.params[p]);
  }
}

// STREAMINFO so far; before the end its signature is unset (zero), which
// readers take as "not known" rather than as wrong.
void update_streaminfo(FlacEncoderState *s, uint8_t *out, bool final) {
  FlacStreamInfo si = s->si;
  // INT32_MAX marks that no frame has been written yet; the format uses 0 for an unknown size.
  si.min_framesize = s->min_frame == INT32_MAX ? 0 : s->min_frame;
  si.max_framesize = s->max_frame;
  si.total_samples = s->total_samples;
  std::memset(si.md5, 0, sizeof(si.md5));
  if (final) {
    // Finishing works on a copy, so the running digest is left intact and both calls at the end of
    // the stream get the same signature.
    Md5State copy = s->md5;
    md5_final(&copy, si.md5);
  }
  flac_write_streaminfo(&si, out);
}

// Settles level, block size and depth first, because the buffers and STREAMINFO are derived from
// them. On failure, buffers already made stay in the state for flac_encode_close().
int flac_encode_init(AVCodecContext *ctx) {
  auto *s = static_cast<FlacEncoderState *>(ctx->priv_data);
  const int channels = ctx->ch_layout.count;
  if (channels < 1 || channels > FLAC_MAX_CHANNELS) {
    log_message(ctx, LOG_ERROR, "%d channels are not supported\n", channels);
    return AVERR_INVAL;
  }
  // The frame header can state a rate in units of 10 Hz in 16 bits, hence the limit of 65535 * 10.
  if (ctx->sample_rate < 1 || ctx->sample_rate > 655350) {
    log_message(ctx, LOG_ERROR, "invalid sample rate %d\n", ctx->sample_rate);
    return AVERR_INVAL;
  }
  const int level = ctx->compression_level < 0 ? 5 : ctx->compression_level;
  if (level > 8) {
    log_message(ctx, LOG_ERROR, "invalid compression level: %d\n", level);
    return AVERR_INVAL;
  }
  s->level = kLevels[level];
  // A caller's frame_size inside the FLAC limits overrides the level's block size; any other value
  // is silently replaced by the level's.
  if (ctx->frame_size > 0 && ctx->frame_size >= FLAC_MIN_BLOCKSIZE && ctx->frame_size <= FLAC_MAX_BLOCKSIZE)
    s->level.blocksize = ctx->frame_size;
  ctx->frame_size = s->level.blocksize;
  if (ctx->sample_fmt == SAMPLEFMT_S16 || ctx->sample_fmt == SAMPLEFMT_S16P) {
    s->bps = ctx->bits_per_raw_sample >= 4 && ctx->bits_per_raw_sample < 16 ? ctx->bits_per_raw_sample : 16;
  } else {
    // 32-bit input is coded at 17 to 24 bits. Anything else, such as 16 or 32, becomes 24, and the
    // depth actually used is reported back through bits_per_raw_sample.
    s->bps = ctx->bits_per_raw_sample > 0 && ctx->bits_per_raw_sample <= 24 ? ctx->bits_per_raw_sample : 24;
    if (s->bps <= 16) s->bps = 24;
  }
  s->shift_in = (s->bps > 16 ? 32 : 16) - s->bps;
  ctx->bits_per_raw_sample = s->bps;
  s->min_frame = INT32_MAX;
  md5_init(&s->md5);

  const size_t n = static_cast<size_t>(s->level.blocksize);
  // The two extra sets hold mid and side, which for stereo land at indices 2 and 3.
  for (int c = 0; c < channels + 2; c++) {
    s->samples[c] = static_cast<int32_t *>(mem_alloc_array(n, sizeof(int32_t)));
    s->residual[0][c] = static_cast<int32_t *>(mem_alloc_array(n, sizeof(int32_t)));
    s->residual[1][c] = static_cast<int32_t *>(mem_alloc_array(n, sizeof(int32_t)));
    if (!s->samples[c] || !s->residual[0][c] || !s->residual[1][c]) return AVERR_NOMEM;
  }
  s->window = static_cast<double *>(mem_alloc_array(n, sizeof(double)));
  s->scratch = static_cast<double *>(mem_alloc_array(n, sizeof(double)));
  // Verbatim at one more bit per sample bounds every frame.
  s->out_size = static_cast<int32_t>(n * static_cast<size_t>(channels) * 33 / 8 + 64 + FLAC_MAX_FRAME_HEADER);
  s->out = static_cast<uint8_t *>(mem_alloc(static_cast<size_t>(s->out_size)));
  if (!s->window || !s->scratch || !s->out) return AVERR_NOMEM;

  s->si.min_blocksize = s->si.max_blocksize = s->level.blocksize;
  s->si.sample_rate = ctx->sample_rate;
  s->si.channels = channels;
  s->si.bps = s->bps;
  mem_free(ctx->extradata);
  ctx->extradata = static_cast<uint8_t *>(mem_alloc_zeroed(FLAC_STREAMINFO_SIZE + PACKET_PADDING));
  if (!ctx->extradata) return AVERR_NOMEM;
  ctx->extradata_size = FLAC_STREAMINFO_SIZE;
  // Gives callers a usable STREAMINFO from the start, with sizes, total and signature still zero.
  update_streaminfo(s, ctx->extradata, false);
  return 0;
}

int flac_encode_close(AVCodecContext *ctx) {
  auto *s = static_cast<FlacEncoderState *>(ctx->priv_data);
  for (int c = 0; c < FLAC_MAX_CHANNELS + 2; c++) {
    mem_free(s->samples[c]);
    mem_free(s->residual[0][c]);
    mem_free(s->residual[1][c]);
    s->samples[c] = s->residual[0][c] = s->residual[1][c] = nullptr;
  }
  mem_free(s->window);
  mem_free(s->scratch);
  mem_free(s->out);
  s->window = s->scratch = nullptr;
  s->out = nullptr;
  return 0;
}

// The frame's samples, right-justified, one array per channel; the MD5
// takes them as little-endian bytes of the stream's depth, interleaved.
void load_samples(FlacEncoderState *s, const AVFrame *f, int channels, int n) {
  const bool planar = sample_fmt_is_planar(static_cast<AVSampleFmt>(f->format)) != 0;
  const bool wide = f->format == SAMPLEFMT_S32 || f->format == SAMPLEFMT_S32P;
  for (int c = 0; c < channels; c++) {
    int32_t *dst = s->samples[c];
    for (int i = 0; i < n; i++) {
      const int idx = planar ? i : i * channels + c;
      const uint8_t *plane = f->plane_table[planar ? c : 0];
      dst[i] = wide ? reinterpret_cast<const int32_t *>(plane)[idx] >> s->shift_in
                    : reinterpret_cast<const int16_t *>(plane)[idx] >> s->shift_in;
    }
  }
  // Depths are rounded up to whole bytes, with the sign filling the spare bits: 20-bit audio uses
  // 3 bytes, and -2 is hashed as fe ff ff.
  const int bytes = (s->bps + 7) / 8;
  uint8_t buf[4096];
  int used = 0;
  for (int i = 0; i < n; i++) {
    for (int c = 0; c < channels; c++) {
      const uint32_t v = static_cast<uint32_t>(s->samples[c][i]);
      for (int b = 0; b < bytes; b++) buf[used++] = static_cast<uint8_t>(v >> (8 * b));
      // Hands the buffer over while at least 4 bytes are free, so the next sample always fits.
      if (used > static_cast<int>(sizeof(buf)) - 4) {
        md5_update(&s->md5, buf, static_cast<size_t>(used));
        used = 0;
      }
    }
  }
  md5_update(&s->md5, buf, static_cast<size_t>(used));
}

// Loads the samples, finds the best subframe for each candidate channel, picks the stereo pairing,
// then writes the frame to the scratch buffer before copying it into a packet. A null frame ends
// the stream and yields one packet without payload.
int flac_encode_frame(AVCodecContext *ctx, AVPacket *pkt, const AVFrame *frame, int *got_packet) {
  auto *s = static_cast<FlacEncoderState *>(ctx->priv_data);
  const int channels = ctx->ch_layout.count;
  *got_packet = 0;
  if (!frame) {
    // The end: STREAMINFO with the totals and the signature.
    if (s->flushed) return 0;
    s->flushed = 1;
    uint8_t *sd = packet_new_side_data(pkt, PACKET_DATA_NEW_EXTRADATA, FLAC_STREAMINFO_SIZE);
    if (!sd) return AVERR_NOMEM;
    update_streaminfo(s, sd, true);
    // The context's own copy is brought up to date too, for callers that read it after the end
    // instead of the side data.
    update_streaminfo(s, ctx->extradata, true);
    pkt->pts = pkt->dts = s->total_samples;
    *got_packet = 1;
    return 0;
  }
  const int n = frame->sample_count;
  if (n <= 0 || n > s->level.blocksize) return AVERR_INVAL;
  load_samples(s, frame, channels, n);

  // Stereo: the four decorrelations from left and right.
  int mode = FLAC_CHMODE_INDEPENDENT;
  Subframe sub[FLAC_MAX_CHANNELS + 2];
  int32_t *ra[FLAC_MAX_CHANNELS + 2], *rb[FLAC_MAX_CHANNELS + 2];
  for (int c = 0; c < channels + 2; c++) {
    ra[c] = s->residual[0][c];
    rb[c] = s->residual[1][c];
  }
  // The search applies to exactly two channels. Any other count codes its channels as they are.
  const bool stereo = channels == 2 && s->level.stereo && s->bps < 32;
  const int coded = stereo ? 4 : channels;
  if (stereo) {
    int32_t *l = s->samples[0], *r = s->samples[1], *m = s->samples[2], *sd = s->samples[3];
    for (int i = 0; i < n; i++) {
      // Rounds down and drops the lowest bit of the sum; the decoder restores it from the parity
      // of side.
      m[i] = static_cast<int32_t>((int64_t{l[i]} + r[i]) >> 1);
      sd[i] = l[i] - r[i];
    }
  }
  for (int c = 0; c < coded; c++) {
    const int bps = stereo && c == 3 ? s->bps + 1 : s->bps;  // the side channel has a bit more
    best_subframe(s, s->samples[c], n, bps, &ra[c], &rb[c], &sub[c]);
  }
  int pick[2] = {0, 1};
  if (stereo) {
    // Sums of the sizes already found, so comparing four modes takes four subframe searches rather
    // than eight.
    const int64_t cost[4] = {sub[0].bits + sub[1].bits, sub[0].bits + sub[3].bits, sub[3].bits + sub[1].bits,
                             sub[2].bits + sub[3].bits};
    // Rows follow cost, and the winning index is used directly as the channel mode. Both must stay
    // in the order of the FLAC_CHMODE values. On equal cost the earlier mode wins, so plain
    // left/right is preferred.
    static constexpr int kPairs[4][2] = {{0, 1}, {0, 3}, {3, 1}, {2, 3}};
    mode = static_cast<int>(std::min_element(cost, cost + 4) - cost);
    pick[0] = kPairs[mode][0];
    pick[1] = kPairs[mode][1];
  }

  FlacFrameHeader h{};
  h.blocksize = n;
  h.sample_rate = ctx->sample_rate;
  h.channels = channels;
  h.ch_mode = mode;
  h.bps = s->bps;
  // Counts frames, not samples, and therefore advances by one whatever the block length.
  h.number = s->frame_number++;
  BitWriter bw;
  bitw_init(&bw, s->out, s->out_size);
  uint8_t hdr[FLAC_MAX_FRAME_HEADER];
  const int hs = flac_write_frame_header(hdr, &h, &s->si);
  if (!hs) return AVERR_BUG;  // the rate was checked at init
  for (int i = 0; i < hs; i++) bitw_put(&bw, 8, hdr[i]);
  for (int c = 0; c < channels; c++) {
    const int src = stereo ? pick[c] : c;
    // Must repeat the depth used in the search: side needs the extra bit because, at 16 bits,
    // 32767 - (-32768) = 65535 does not fit in 16.
    const int bps = stereo && src == 3 ? s->bps + 1 : s->bps;
    write_subframe(&bw, sub[src], s->samples[src], n, bps);
  }
  bitw_align(&bw);
  bitw_flush(&bw);
  if (bitw_overflowed(&bw)) return AVERR_BUG;
  int size = bitw_count(&bw) / 8;
  // Covers everything from the first header byte to the alignment bits. It is stored high byte
  // first, so that the decoder's run over frame and checksum together gives 0.
  const uint16_t crc = flac_crc16(0, s->out, size);
  s->out[size++] = static_cast<uint8_t>(crc >> 8);
  s->out[size++] = static_cast<uint8_t>(crc);

  if (int ret = get_packet_buffer(ctx, pkt, size, 0); ret < 0) return ret;
  std::memcpy(pkt->data, s->out, static_cast<size_t>(size));
  pkt->pts = frame->pts;
  pkt->duration = n;
  s->total_samples += n;
  // These extremes include header and checksum and reach STREAMINFO with the final update.
  s->min_frame = std::min(s->min_frame, size);
  s->max_frame = std::max(s->max_frame, size);
  *got_packet = 1;
  return 0;
}

constexpr AVSampleFmt kSampleFmts[] = {SAMPLEFMT_S16, SAMPLEFMT_S32, SAMPLEFMT_NONE};

}  // namespace

// CAP_DELAY goes with the null frame that flac_encode_frame() expects at the end;
// CAP_SMALL_LAST_FRAME with its acceptance of blocks shorter than frame_size.
const AVCodec flac_encoder = {
    .name = "flac",
    .long_name = "FLAC (Free Lossless Audio Codec)",
    .kind = MEDIA_KIND_AUDIO,
    .id = CODEC_ID_FLAC,
    .capabilities = CAP_DR1 | CAP_DELAY | CAP_SMALL_LAST_FRAME | CAP_ENCODER_FLUSH,
    .sample_fmts = kSampleFmts,
    .caps_internal = CODEC_INTCAP_INIT_CLEANUP | CODEC_INTCAP_EOF_FLUSH,
    .cb_kind = CODEC_CB_ENCODE,
    .priv_data_size = sizeof(FlacEncoderState),
    .init = flac_encode_init,
    .cb = {.encode = flac_encode_frame},
    .close = flac_encode_close,
};
