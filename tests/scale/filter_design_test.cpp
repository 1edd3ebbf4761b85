// Filter design invariants for every kernel over awkward sizes and ratios.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "scale/filter_design.h"
#include "scale/scaler.h"
#include "support/scale_test_support.h"

namespace {

// Designs filters over many kernels, sizes and ratios and checks that the taps can be applied
// without reading outside the picture. step turns two sizes into the increment a design needs,
// check_set inspects a finished set, and untrimmed_size tells whether a request for a cascade was
// justified. A successful design fills a ScalerFilterSet, which the tests free before designing
// into it again. The two sweeps test general rules, while the later tests pin exact positions,
// coefficients, a log message and kernel names.
constexpr int kKernels[] = {SCALER_FAST_BILINEAR, SCALER_BILINEAR, SCALER_BICUBIC, SCALER_EXPERIMENTAL,
                            SCALER_NEIGHBOR,      SCALER_AREA,     SCALER_GAUSS,   SCALER_SINC,
                            SCALER_LANCZOS,       SCALER_SPLINE};

// The result is source samples per output sample in 16.16 fixed point, rounded to nearest by
// adding dst / 2. For 10 to 4 it is 163840, which is 2.5. The widening to 64 bits keeps the shift
// from overflowing for sources of 32768 or more.
int step(int src, int dst) { return static_cast<int>(((static_cast<int64_t>(src) << 16) + dst / 2) / dst); }

// The untrimmed tap count of the windowed kernels (the size rule).
int untrimmed_size(int kernel, int src, int dst) {
  int factor = 0;
  switch (kernel) {
    case SCALER_AREA: factor = 1; break;
    case SCALER_BICUBIC: factor = 4; break;
    case SCALER_BILINEAR: factor = 2; break;
    case SCALER_GAUSS: case SCALER_EXPERIMENTAL: factor = 8; break;
    case SCALER_LANCZOS: factor = 6; break;
    case SCALER_SINC: case SCALER_SPLINE: factor = 20; break;
    default: return 2;
  }
  // Enlarging keeps the kernel at its base width, whatever the ratio.
  if (src <= dst) return 1 + factor;
  // Shrinking stretches the kernel by src / dst, rounded up. A factor of 6 going from 1920 to 64
  // gives 1 + 180 = 181 taps.
  return 1 + static_cast<int>((static_cast<int64_t>(factor) * src + dst - 1) / dst);
}

::testing::AssertionResult check_set(const ScalerFilterSet &f, int src, int dst, int one) {
  // This comes first because the loops below index with f.size and assume dst outputs.
  if (f.size < 1 || f.count != dst) return ::testing::AssertionFailure() << "size " << f.size << " count " << f.count;
  // Three entries beyond the last output are read too, so a set must have storage for dst + 3
  // positions and tap rows.
  for (int i = 0; i < dst + 3; i++) {
    const int pos = f.pos[i];
    if (pos < 0 || pos >= src) return ::testing::AssertionFailure() << "output " << i << " starts at " << pos;
    if (i > 0 && i < dst && pos < f.pos[i - 1])
      return ::testing::AssertionFailure() << "output " << i << " starts before output " << i - 1;
    int sum = 0;
    for (int j = 0; j < f.size; j++) {
      const int tap = f.coeff[i * f.size + j];
      sum += tap;
      // A row may extend past the right edge as long as the taps there are zero. With src 4, pos 3
      // and size 2, the second tap must be 0.
      if (tap && pos + j >= src)
        return ::testing::AssertionFailure() << "output " << i << " tap " << j << " lies outside the picture";
    }
    // The sum must be exact, since a rounding error of even one unit would shift the level of a
    // flat picture.
    if (sum != one) return ::testing::AssertionFailure() << "output " << i << " sums to " << sum;
    // The extra entries must repeat the last real output in both position and taps.
    if (i >= dst) {
      if (pos != f.pos[dst - 1]) return ::testing::AssertionFailure() << "extra position " << i << " differs";
      for (int j = 0; j < f.size; j++)
        if (f.coeff[i * f.size + j] != f.coeff[(dst - 1) * f.size + j])
          return ::testing::AssertionFailure() << "extra position " << i << " has other taps";
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(ScalerFilterDesign, EveryKernelGivesNormalisedInPictureTaps) {
  const int sizes[] = {1, 2, 3, 5, 7, 8, 13, 31, 97, 240, 1009};
  int designs = 0, cascades = 0;
  for (int kernel : kKernels) {
    for (int src : sizes) {
      for (int dst : sizes) {
        for (int one : {1 << 14, 1 << 12}) {
          for (int align : {1, 4}) {
            ScalerFilterSet f{};
            const int ret = scaler_design_filter(
                &f, {.x_inc = step(src, dst), .src_w = src, .dst_w = dst, .align = align, .one = one, .flags = kernel});
            const std::string what = std::to_string(src) + "->" + std::to_string(dst) + " kernel " +
                                     std::to_string(kernel) + " one " + std::to_string(one);
            if (ret == SCALER_USE_CASCADE) {
              // A cascade is accepted only when the untrimmed size reaches 256. A 20-factor kernel
              // gets there once the ratio exceeds 12.7, whereas the kernels with a fixed size of 2
              // never do.
              EXPECT_GE(untrimmed_size(kernel, src, dst), 256) << what;
              cascades++;
              continue;
            }
            ASSERT_EQ(ret, 0) << what;
            EXPECT_TRUE(check_set(f, src, dst, one)) << what;
            EXPECT_EQ(f.size % align, 0) << what;
            scaler_filter_set_free(&f);
            designs++;
          }
        }
      }
    }
  }
  // Of the 4840 combinations, more than 2000 must yield real filters, so the sweep cannot pass by
  // answering nearly everything with a cascade.
  EXPECT_GT(designs, 2000);
  EXPECT_GT(cascades, 0);
}

TEST(ScalerFilterDesign, RatiosUpToSixtyAndShiftedChromaPositions) {
  for (int kernel : kKernels) {
    for (int ratio = 1; ratio <= 60; ratio++) {
      for (int dst : {1, 3, 17}) {
        // The remainder makes many ratios fractional: dst 3 with ratio 5 gives src 17, not 15.
        const int src = dst * ratio + (ratio % 3);
        for (int pos : {0, 128, 192}) {
          ScalerFilterSet f{};
          const int ret = scaler_design_filter(
              &f,
              {.x_inc = step(src, dst), .src_w = src, .dst_w = dst, .one = 1 << 12, .flags = kernel, .src_pos = pos});
          if (ret == SCALER_USE_CASCADE) {
            EXPECT_GE(untrimmed_size(kernel, src, dst), 256) << src << "->" << dst << " kernel " << kernel;
            continue;
          }
          ASSERT_EQ(ret, 0);
          EXPECT_TRUE(check_set(f, src, dst, 1 << 12)) << src << "->" << dst << " kernel " << kernel << " pos " << pos;
          // The same set is filled again by the upward design, so its buffers are released first.
          scaler_filter_set_free(&f);
          // And the same ratio upwards.
          ASSERT_EQ(scaler_design_filter(
                        &f, {.x_inc = step(dst, src), .src_w = dst, .dst_w = src, .flags = kernel, .src_pos = pos}),
                    0);
          // Here .one was left out of the request, so this also pins its default at 1 << 14. No
          // cascade is tolerated in this direction because src is never smaller than dst.
          EXPECT_TRUE(check_set(f, dst, src, 1 << 14)) << dst << "->" << src << " kernel " << kernel;
          scaler_filter_set_free(&f);
        }
      }
    }
  }
}

TEST(ScalerFilterDesign, SpecialShapes) {
  // Same size: one tap of the full unit on its own sample.
  ScalerFilterSet f{};
  ASSERT_EQ(scaler_design_filter(&f, {.x_inc = 1 << 16, .src_w = 9, .dst_w = 9, .flags = SCALER_LANCZOS}), 0);
  ASSERT_EQ(f.size, 1);
  for (int i = 0; i < 9; i++) {
    EXPECT_EQ(f.pos[i], i);
    EXPECT_EQ(f.coeff[i], 1 << 14);
  }
  scaler_filter_set_free(&f);

  // Point sampling picks the nearest source sample of each centre.
  ASSERT_EQ(scaler_design_filter(&f, {.x_inc = step(10, 4), .src_w = 10, .dst_w = 4, .flags = SCALER_NEIGHBOR}), 0);
  ASSERT_EQ(f.size, 1);
  const int expect_pos[] = {1, 3, 6, 8};  // centres at 0.75, 3.25, 5.75, 8.25
  for (int i = 0; i < 4; i++) EXPECT_EQ(f.pos[i], expect_pos[i]) << i;
  scaler_filter_set_free(&f);

  // Bilinear 2x upscale: weights 3/4 and 1/4 around each centre.
  ASSERT_EQ(scaler_design_filter(&f, {.x_inc = step(4, 8), .src_w = 4, .dst_w = 8, .flags = SCALER_BILINEAR}), 0);
  ASSERT_EQ(f.size, 2);
  EXPECT_EQ(f.pos[3], 1);  // centre 1.25
  // Sample 1 is 0.25 away from the centre and gets 0.75 * 16384 = 12288; sample 2 gets the
  // remaining 4096.
  EXPECT_EQ(f.coeff[3 * 2], 12288);
  EXPECT_EQ(f.coeff[3 * 2 + 1], 4096);
  scaler_filter_set_free(&f);

  // A user vector widens the filter and moves its start.
  ScalerVector *blur = scaler_vector_alloc(3);
  blur->coeff[0] = 0.25;
  blur->coeff[1] = 0.5;
  blur->coeff[2] = 0.25;
  ASSERT_EQ(scaler_design_filter(
                &f, {.x_inc = 1 << 16, .src_w = 16, .dst_w = 16, .flags = SCALER_BICUBIC, .src_filter = blur}),
            0);
  // Equal sizes alone would give one tap, so all three come from the vector. Output 5 therefore
  // starts one sample early, at 4, with 0.25 * 16384 = 4096 as its first tap.
  EXPECT_EQ(f.size, 3);
  EXPECT_EQ(f.pos[5], 4);
  EXPECT_EQ(f.coeff[5 * 3], 4096);
  EXPECT_EQ(f.coeff[5 * 3 + 1], 8192);
  EXPECT_TRUE(check_set(f, 16, 16, 1 << 14));
  scaler_filter_set_free(&f);
  scaler_vector_free(&blur);
}

TEST(ScalerFilterDesign, ZeroVectorIsReportedAndKept) {
  LogCapture log(24);
  // The coefficient is not written here, so the test depends on the allocator returning it as
  // zero. Such a vector has no sum to normalise by, yet the design must still succeed.
  ScalerVector *zero = scaler_vector_alloc(1);
  ScalerFilterSet f{};
  ASSERT_EQ(
      scaler_design_filter(&f, {.x_inc = 1 << 16, .src_w = 4, .dst_w = 4, .flags = SCALER_BICUBIC, .src_filter = zero}),
      0);
  EXPECT_TRUE(log.contains("DaZavuru: zero vector in scaling\n"));
  scaler_filter_set_free(&f);
  scaler_vector_free(&zero);
}

TEST(ScalerFilterDesign, KernelNames) {
  EXPECT_STREQ(scaler_kernel_name(SCALER_BICUBIC), "bicubic");
  EXPECT_STREQ(scaler_kernel_name(SCALER_BICUBLIN), "luma bicubic / chroma bilinear");
  // With two algorithm bits set, a single name is still returned.
  EXPECT_STREQ(scaler_kernel_name(SCALER_NEIGHBOR | SCALER_AREA), "area averaging");
  EXPECT_STREQ(scaler_kernel_name(SCALER_SPLINE), "bicubic spline");
  // A flag that is not an algorithm has no name, so callers must handle a null result.
  EXPECT_EQ(scaler_kernel_name(SCALER_PRINT_INFO), nullptr);
}

}  // namespace
