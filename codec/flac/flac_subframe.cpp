/*
 * Decodes one subframe, whose type code selects a constant, verbatim samples, a fixed predictor or
 * an LPC predictor. For the two predictive kinds the warm-up samples go to the front of the
 * output, read_residual fills the rest with residuals, and restore turns those into samples in
 * place. Fields must be read in bitstream order, since each read advances the shared reader.
 * Wasted low bits come off the depth first and are shifted back in at the end.
 */
#include "codec/flac/flac_subframe.h"

#include "codec/flac/flac_kernels.h"
#include "codec/flac/flac_syntax.h"
#include "util/error.h"
#include "util/log.h"

const int32_t flac_fixed_coefs[5][4] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {2, -1, 0, 0}, {3, -3, 1, 0}, {4, -6, 4, -1}};

namespace {

// The zeros before the next one bit, which is consumed; -1 past the end.
int64_t read_unary(BitReader *br) noexcept {
  int64_t q = 0;
  for (;;) {
    if (bits_left(br) <= 0) return -1;
    const uint32_t w = bits_peek_long(br, 32);
    if (w) {
      // w is not zero here, so the count is defined; the extra bit skipped is the terminating one.
      const int z = __builtin_clz(w);
      bits_skip(br, z + 1);
      return q + z;
    }
    q += 32;
    bits_skip(br, 32);
  }
}

int read_residual(BitReader *br, int32_t *out, int blocksize, int order, void *log_ctx) noexcept {
  const uint32_t method = bits_read(br, 2);
  if (method > 1) {
    log_message(log_ctx, LOG_ERROR, "illegal residual coding method %u\n", method);
    return AVERR_INVALIDDATA;
  }
  const int porder = static_cast<int>(bits_read(br, 4));
  const int psize = blocksize >> porder;
  // The first partition also covers the warm-up samples, so it must be at least order long. Block
  // size 4096 with porder 3 gives partitions of 512, the first holding only 504 residuals at order
  // 8.
  if ((psize << porder) != blocksize || psize < order) {
    log_message(log_ctx, LOG_ERROR, "invalid partition order %d for block size %d and order %d\n", porder,
                blocksize, order);
    return AVERR_INVALIDDATA;
  }
  const int param_bits = method ? 5 : 4;
  const uint32_t escape = method ? 31 : 15;
  int i = order;
  for (int p = 0; p < (1 << porder); p++) {
    const uint32_t k = bits_read(br, param_bits);
    const int end = (p + 1) * psize;
    if (k == escape) {
      const int nbits = static_cast<int>(bits_read(br, 5));
      for (; i < end; i++) out[i] = bits_read_signed(br, nbits);
    } else {
      for (; i < end; i++) {
        const int64_t q = read_unary(br);
        // Bounding q keeps the shift below within 64 bits. A q equal to the bound passes here and
        // is caught by the UINT32_MAX test.
        if (q < 0 || q > (int64_t{1} << 32) >> k) {
          log_message(log_ctx, LOG_ERROR, "invalid residual\n");
          return AVERR_INVALIDDATA;
        }
        const uint64_t v = static_cast<uint64_t>(q) << k | bits_read_long(br, static_cast<int>(k));
        if (v > UINT32_MAX) {
          log_message(log_ctx, LOG_ERROR, "invalid residual\n");
          return AVERR_INVALIDDATA;
        }
        const uint32_t u = static_cast<uint32_t>(v);
        // Undoes the zigzag mapping: u = 0, 1, 2, 3, 4 becomes 0, -1, 1, -2, 2.
        out[i] = static_cast<int32_t>((u >> 1) ^ (0u - (u & 1)));
      }
    }
    if (bits_left(br) < 0) {
      log_message(log_ctx, LOG_ERROR, "residual runs past the frame\n");
      return AVERR_INVALIDDATA;
    }
  }
  return 0;
}

void restore(int32_t *out, int blocksize, const int32_t *coefs, int order, int shift, int bps) noexcept {
  const FlacKernels *k = flac_kernels();
  // bps is the depth without the wasted bits, which is the range the samples have until the final
  // shift.
  if (flac_lpc_fits_32(coefs, order, bps))
    k->lpc_restore32(out, blocksize, coefs, order, shift);
  else
    k->lpc_restore64(out, blocksize, coefs, order, shift);
}

}  // namespace

int flac_read_subframe(BitReader *br, int32_t *out, int blocksize, int bps, void *log_ctx) noexcept {
  if (bits_read1(br)) {
    log_message(log_ctx, LOG_ERROR, "invalid subframe padding\n");
    return AVERR_INVALIDDATA;
  }
  const int type = static_cast<int>(bits_read(br, 6));
  int wasted = 0;
  if (bits_read1(br)) {
    wasted = 1;
    // Counts the zeros up to the next one bit: 0, 0, 1 after the flag gives wasted = 3.
    while (!bits_read1(br)) {
      if (++wasted >= bps || bits_left(br) < 0) {
        log_message(log_ctx, LOG_ERROR, "invalid number of wasted bits\n");
        return AVERR_INVALIDDATA;
      }
    }
    bps -= wasted;
  }
  // Samples are stored in 32 bits, so a 33-bit side channel gets through only if wasted bits bring
  // it down to 32.
  if (bps > 32) {
    log_message(log_ctx, LOG_ERROR, "decorrelated bit depth > 32 (%d)\n", bps);
    return AVERR_PATCHWELCOME;
  }

  if (type == 0) {
    const int32_t v = bits_read_signed(br, bps);
    for (int i = 0; i < blocksize; i++) out[i] = v;
  } else if (type == 1) {
    for (int i = 0; i < blocksize; i++) out[i] = bits_read_signed(br, bps);
  } else if (type >= 8 && type <= 12) {
    const int order = type - 8;
    if (order > blocksize) return AVERR_INVALIDDATA;
    for (int i = 0; i < order; i++) out[i] = bits_read_signed(br, bps);
    if (int ret = read_residual(br, out, blocksize, order, log_ctx); ret < 0) return ret;
    // Order 0 predicts nothing, so its residuals already are the samples.
    if (order) restore(out, blocksize, flac_fixed_coefs[order], order, 0, bps);
  } else if (type >= 32) {
    // Types 32 to 63 give orders 1 to 32, so coefs[] has room for the largest.
    const int order = type - 31;
    // Must come before the warm-up loop, which would otherwise write beyond blocksize samples.
    if (order > blocksize) return AVERR_INVALIDDATA;
    for (int i = 0; i < order; i++) out[i] = bits_read_signed(br, bps);
    const int precision = static_cast<int>(bits_read(br, 4)) + 1;
    if (precision == 16) {
      log_message(log_ctx, LOG_ERROR, "invalid coeff precision\n");
      return AVERR_INVALIDDATA;
    }
    const int shift = bits_read_signed(br, 5);
    if (shift < 0) {
      log_message(log_ctx, LOG_ERROR, "negative qlevel %d is invalid\n", shift);
      return AVERR_INVALIDDATA;
    }
    int32_t coefs[FLAC_MAX_LPC_ORDER];
    for (int i = 0; i < order; i++) coefs[i] = bits_read_signed(br, precision);
    if (int ret = read_residual(br, out, blocksize, order, log_ctx); ret < 0) return ret;
    restore(out, blocksize, coefs, order, shift, bps);
  } else {
    log_message(log_ctx, LOG_ERROR, "invalid coding type\n");
    return AVERR_INVALIDDATA;
  }
  // Constant and verbatim subframes make no check of their own, so an overrun in them is noticed
  // here.
  if (bits_left(br) < 0) {
    log_message(log_ctx, LOG_ERROR, "subframe runs past the frame\n");
    return AVERR_INVALIDDATA;
  }
  if (wasted)
    for (int i = 0; i < blocksize; i++) out[i] = static_cast<int32_t>(static_cast<uint32_t>(out[i]) << wasted);
  return 0;
}
