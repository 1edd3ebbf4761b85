// Every optimised kernel set built into this binary matches the portable
// reference bit for bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "scale/filter_design.h"
#include "scale/kernels.h"

namespace {

// One generator runs through the whole test, so its state carries over from one kernel set and
// size to the next. That is fine because the reference and the set under test are given the same
// buffers. Xorshift needs a non-zero seed: from zero it would return zero for ever.
uint32_t g_seed = 12345;
uint32_t rnd() {
  g_seed ^= g_seed << 13;
  g_seed ^= g_seed >> 17;
  g_seed ^= g_seed << 5;
  return g_seed;
}

// Source pixels per output pixel in 16.16 fixed point, rounded to nearest by adding dst / 2 first.
// For 5 -> 3 this is (327680 + 1) / 3 = 109227, about 1.667.
int step(int src, int dst) { return static_cast<int>(((static_cast<int64_t>(src) << 16) + dst / 2) / dst); }

TEST(ScalerKernels, OptimisedSetsMatchTheReference) {
  const ScalerKernels *sets[8];
  // The reference must come first and at least one more set must follow, since the loop below
  // starts at index 1.
  const int n = scaler_kernels_all(sets, 8);
  ASSERT_GE(n, 2);
  const ScalerKernels *ref = scaler_kernels_reference();
  ASSERT_EQ(sets[0], ref);
  const int kernels[] = {SCALER_BILINEAR, SCALER_BICUBIC, SCALER_LANCZOS, SCALER_SINC, SCALER_AREA};
  for (int k = 1; k < n; k++) {
    SCOPED_TRACE(sets[k]->name);
    for (int kernel : kernels) {
      for (int src_w : {5, 64, 333}) {
        for (int dst_w : {3, 17, 64, 100, 701}) {
          for (int align : {1, 4}) {
            ScalerFilterSet f{};
            // Combinations the filter designer refuses are skipped, so the kernels run just on
            // filters that were really built.
            if (scaler_design_filter(
                    &f,
                    {.x_inc = step(src_w, dst_w), .src_w = src_w, .dst_w = dst_w, .align = align, .flags = kernel}) !=
                0)
              continue;
            for (int depth : {8, 12, 14, 15, 16}) {
              // The zeroed tail of f.size + 16 samples gives the kernels memory to read beyond the
              // last source pixel.
              std::vector<uint16_t> src(src_w + f.size + 16, 0);
              for (int i = 0; i < src_w; i++) src[i] = static_cast<uint16_t>(rnd() & ((1u << depth) - 1));
              std::vector<int32_t> a(dst_w), b(dst_w);
              // Brings samples of `depth` bits, scaled by 14-bit coefficients, to 15 bits for
              // 8-bit input and to 19 bits for deeper input. Depth 8 gives 22 - 15 = 7, depth 12
              // gives 26 - 19 = 7 and depth 16 gives 11.
              const int shift = depth + 14 - (depth <= 8 ? 15 : 19);
              // 16-bit samples go to hscale64 alone; the shallower depths go through both
              // variants.
              if (depth <= 15) {
                ref->hscale32(a.data(), dst_w, src.data(), f.coeff, f.pos, f.size, shift);
                sets[k]->hscale32(b.data(), dst_w, src.data(), f.coeff, f.pos, f.size, shift);
                ASSERT_EQ(a, b) << "hscale32 " << src_w << "->" << dst_w << " depth " << depth;
              }
              ref->hscale64(a.data(), dst_w, src.data(), f.coeff, f.pos, f.size, shift);
              sets[k]->hscale64(b.data(), dst_w, src.data(), f.coeff, f.pos, f.size, shift);
              ASSERT_EQ(a, b) << "hscale64 " << src_w << "->" << dst_w << " depth " << depth;
            }
            scaler_filter_set_free(&f);
          }
        }
      }
    }
    // Vertical: tap counts 1..12 and widths that are not a multiple of 4.
    for (int taps = 1; taps <= 12; taps++) {
      for (int w : {1, 3, 8, 61, 256}) {
        for (int prec : {15, 19}) {
          std::vector<std::vector<int32_t>> lines(taps, std::vector<int32_t>(w));
          std::vector<const int32_t *> ptrs;
          for (auto &l : lines) {
            // Lines hold some negative values, as an overshooting filter produces: -2048 to 30719
            // for 15 bits, -32768 to 491519 for 19 bits.
            for (int32_t &v : l) v = static_cast<int32_t>(rnd() % (1u << prec)) - (1 << (prec - 4));
            ptrs.push_back(l.data());
          }
          std::vector<int16_t> coeff(taps);
          int sum = 0;
          for (int t = 0; t < taps - 1; t++) {
            coeff[t] = static_cast<int16_t>(static_cast<int>(rnd() % 2048) - 512);
            sum += coeff[t];
          }
          // The last tap takes what is left, so the coefficients add up to 4096. Even with 12 taps
          // it stays between -12789 and 9728, which fits int16_t.
          coeff[taps - 1] = static_cast<int16_t>(4096 - sum);
          std::vector<int32_t> a(w), b(w);
          if (prec == 15) {
            ref->vscale32(a.data(), w, ptrs.data(), coeff.data(), taps);
            sets[k]->vscale32(b.data(), w, ptrs.data(), coeff.data(), taps);
            ASSERT_EQ(a, b) << "vscale32 taps " << taps << " w " << w;
          }
          ref->vscale64(a.data(), w, ptrs.data(), coeff.data(), taps);
          sets[k]->vscale64(b.data(), w, ptrs.data(), coeff.data(), taps);
          ASSERT_EQ(a, b) << "vscale64 taps " << taps << " w " << w;
        }
      }
    }
  }
}

TEST(ScalerKernels, SelectionPrefersAnOptimisedSet) {
  EXPECT_NE(scaler_kernels_select(0), nullptr);
  EXPECT_NE(scaler_kernels_select(0), scaler_kernels_reference());
}

}  // namespace
