// Alpha blending kernels: the reference is the rounded blend for every
// (source, destination, alpha) triple, and the NEON set (where built)
// matches it bit for bit, writing nothing past the row.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "filter/video/blend_kernels.h"

namespace {

// Feeds whole rows through the blend and alpha functions of a kernel table and compares the
// resulting bytes. The first test checks the reference against floating-point arithmetic, and the
// second then uses it as the yardstick for the NEON table on pseudo-random rows. Both functions
// work in place, with the destination row as input and output.
TEST(BlendKernels, ReferenceRoundsEveryTriple) {
  const BlendKernels *ref = blend_kernels_reference();
  std::vector<uint8_t> src(256), dst(256), alpha(256);
  for (int a = 0; a < 256; a++) {
    for (int d = 0; d < 256; d++) {
      for (int s = 0; s < 256; s++) {
        src[s] = static_cast<uint8_t>(s);
        dst[s] = static_cast<uint8_t>(d);
        alpha[s] = static_cast<uint8_t>(a);
      }
      ref->blend_row(dst.data(), src.data(), alpha.data(), 256);
      for (int s = 0; s < 256; s++) {
        // The kernel overwrites dst, so the old value comes from d. For s=10, d=3, a=128 the sum
        // is 1280 + 381 = 1661, and 1661 / 255 = 6.51 rounds to 7.
        const double exact = (s * a + d * (255.0 - a)) / 255.0;
        ASSERT_EQ(dst[s], static_cast<int>(std::floor(exact + 0.5))) << s << " " << d << " " << a;
      }
      // The alpha of the result: a + d * (255 - a) / 255.
      for (int s = 0; s < 256; s++) dst[s] = static_cast<uint8_t>(s);
      ref->alpha_row(dst.data(), alpha.data(), 256);
      for (int s = 0; s < 256; s++)
        ASSERT_EQ(dst[s], a + static_cast<int>(std::floor(s * (255.0 - a) / 255.0 + 0.5))) << s << " " << a;
    }
  }
}

TEST(BlendKernels, NeonMatchesTheReference) {
  const BlendKernels *neon = blend_kernels_neon();
  if (!neon) GTEST_SKIP() << "this build does not target NEON";
  const BlendKernels *ref = blend_kernels_reference();
  uint32_t seed = 99;
  auto rnd = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return static_cast<uint8_t>(seed);
  };
  constexpr int kGuard = 32;
  for (int n : {0, 1, 7, 8, 9, 15, 16, 17, 63, 640, 1921}) {
    std::vector<uint8_t> src(n + kGuard), alpha(n + kGuard), a(n + kGuard), b;
    for (int i = 0; i < n + kGuard; i++) {
      src[i] = rnd();
      // Forces the two extreme alphas in among random ones; index 35 meets both conditions and
      // gets 0.
      alpha[i] = (i % 5 == 0) ? 0 : (i % 7 == 0) ? 255 : rnd();
      a[i] = rnd();
    }
    b = a;
    const std::vector<uint8_t> before = a;
    ref->blend_row(a.data(), src.data(), alpha.data(), n);
    neon->blend_row(b.data(), src.data(), alpha.data(), n);
    ASSERT_EQ(a, b) << "blend_row " << n;
    ref->alpha_row(a.data(), alpha.data(), n);
    neon->alpha_row(b.data(), alpha.data(), n);
    ASSERT_EQ(a, b) << "alpha_row " << n;
    // a and b already agree over the guard too, so this shows that neither kernel set left a
    // change there.
    for (int i = n; i < n + kGuard; i++) ASSERT_EQ(b[i], before[i]) << "written past the row of " << n;
  }
}

}  // namespace
