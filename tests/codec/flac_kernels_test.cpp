// The FLAC prediction kernels: the reference against hand-computed values
// (including the fixed predictors and a 64-bit sum), restore as the inverse
// of residual, and every optimised version bit for bit against the
// reference, without writing past the block.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/flac/flac_kernels.h"
#include "codec/flac/flac_subframe.h"

namespace {

TEST(FlacKernels, ReferenceValuesAndRoundTrip) {
  FlacKernels k;
  flac_kernels_init_reference(&k);
  // Second-order fixed predictor: 2 s[i-1] - s[i-2].
  std::vector<int32_t> s = {10, 20, 31, 39, 52};
  std::vector<int32_t> r(s.size(), 0);
  k.lpc_residual32(r.data(), s.data(), 5, flac_fixed_coefs[2], 2, 0);
  EXPECT_EQ(r, (std::vector<int32_t>{0, 0, 1, -3, 5}));
  std::vector<int32_t> back = {10, 20, 1, -3, 5};
  k.lpc_restore32(back.data(), 5, flac_fixed_coefs[2], 2, 0);
  EXPECT_EQ(back, s);
  // A 24-bit signal with 15-bit coefficients needs the 64-bit sum.
  const int32_t coefs[2] = {32000, -16000};
  EXPECT_FALSE(flac_lpc_fits_32(coefs, 2, 24));
  EXPECT_TRUE(flac_lpc_fits_32(flac_fixed_coefs[4], 4, 24));
  std::vector<int32_t> big = {8000000, 8388607, 0};
  std::vector<int32_t> res(3, 0);
  k.lpc_residual64(res.data(), big.data(), 3, coefs, 2, 14);
  const int64_t pred = (int64_t{32000} * 8388607 - int64_t{16000} * 8000000) >> 14;
  EXPECT_EQ(res[2], static_cast<int32_t>(-pred));
  res[0] = big[0];
  res[1] = big[1];
  k.lpc_restore64(res.data(), 3, coefs, 2, 14);
  EXPECT_EQ(res, big);
}

// Random 16-bit-range signals with random coefficients, orders 1..32 and
// lengths that exercise vector bodies and tails.
TEST(FlacKernels, EveryVariantMatchesTheReference) {
  FlacKernels ref;
  flac_kernels_init_reference(&ref);
  FlacKernels variants[4];
  const char *names[4];
  const int count = flac_kernels_variants(variants, names, 4);
  std::mt19937 rng(1234);
  constexpr int kGuard = 8;
  constexpr int32_t kCanary = 0x5A5A5A5A;
  for (int v = 0; v < count; v++) {
    SCOPED_TRACE(names[v]);
    for (int order = 1; order <= 32; order++) {
      for (int n : {order, order + 1, order + 3, order + 4, order + 7, 4096 + order}) {
        std::vector<int32_t> s(static_cast<size_t>(n));
        for (int32_t &x : s) x = static_cast<int32_t>(rng() % 65536) - 32768;
        std::vector<int32_t> coefs(static_cast<size_t>(order));
        for (int32_t &c : coefs) c = static_cast<int32_t>(rng() % 4096) - 2048;
        const int shift = static_cast<int>(rng() % 16);
        std::vector<int32_t> a(static_cast<size_t>(n + kGuard), kCanary), b = a;
        ref.lpc_residual32(a.data(), s.data(), n, coefs.data(), order, shift);
        variants[v].lpc_residual32(b.data(), s.data(), n, coefs.data(), order, shift);
        ASSERT_EQ(a, b) << "residual32 order " << order << " n " << n;
        ref.lpc_residual64(a.data(), s.data(), n, coefs.data(), order, shift);
        variants[v].lpc_residual64(b.data(), s.data(), n, coefs.data(), order, shift);
        ASSERT_EQ(a, b) << "residual64 order " << order << " n " << n;
        std::vector<int32_t> ra(a.begin(), a.begin() + n);
        ra.resize(static_cast<size_t>(n + kGuard), kCanary);
        for (int i = 0; i < order; i++) ra[static_cast<size_t>(i)] = s[static_cast<size_t>(i)];
        std::vector<int32_t> rb = ra;
        ref.lpc_restore32(ra.data(), n, coefs.data(), order, shift);
        variants[v].lpc_restore32(rb.data(), n, coefs.data(), order, shift);
        ASSERT_EQ(ra, rb) << "restore32 order " << order << " n " << n;
      }
    }
  }
}

}  // namespace
