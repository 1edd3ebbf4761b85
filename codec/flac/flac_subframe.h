// Reading one FLAC subframe: constant, verbatim, fixed and LPC prediction
// with Rice-coded residual partitions.
#pragma once

#include <cstdint>

#include "codec/bitreader.h"

// Decodes the subframe at the reader's position into out[0..blocksize) for
// samples of bps bits (1..33, a side channel having one more). 0, or
// AVERR_INVALIDDATA / AVERR_PATCHWELCOME with the reason logged on log_ctx.
[[nodiscard]] int flac_read_subframe(BitReader *br, int32_t *out, int blocksize, int bps, void *log_ctx) noexcept;

// The fixed predictors of order 0..4 as LPC coefficients (shift 0).
extern const int32_t flac_fixed_coefs[5][4];
