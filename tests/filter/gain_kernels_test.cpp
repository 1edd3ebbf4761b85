// The gain kernels: the reference against hand-computed values (rounding,
// saturation, the u8 offset), and every optimised version bit for bit
// against the reference at lengths that exercise the vector bodies and their
// tails, with a guard area past the count that must stay untouched.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "filter/audio/gain_kernels.h"

namespace {

const GainKernels &reference() { return gain_kernel_variants()[0].kernels; }

TEST(GainKernels, ReferenceValues) {
  const GainKernels &k = reference();
  const int16_t s16[] = {0, 1, -1, 100, -100, 32767, -32768, 3};
  int16_t o16[8];
  k.scale_s16(o16, s16, 128, 8);  // x 0.5, rounding half up
  EXPECT_EQ(std::vector<int16_t>(o16, o16 + 8), (std::vector<int16_t>{0, 1, 0, 50, -50, 16384, -16384, 2}));
  k.scale_s16(o16, s16, 512, 8);  // x 2, saturating
  EXPECT_EQ(std::vector<int16_t>(o16, o16 + 8), (std::vector<int16_t>{0, 2, -2, 200, -200, 32767, -32768, 6}));
  k.scale_s16(o16, s16, -256, 8);  // phase inversion saturates -32768 to 32767
  EXPECT_EQ(o16[6], 32767);
  EXPECT_EQ(o16[5], -32767);

  const uint8_t u8[] = {128, 0, 255, 192};
  uint8_t o8[4];
  k.scale_u8(o8, u8, 128, 4);
  EXPECT_EQ(std::vector<uint8_t>(o8, o8 + 4), (std::vector<uint8_t>{128, 64, 192, 160}));
  k.scale_u8(o8, u8, 1024, 4);
  EXPECT_EQ(std::vector<uint8_t>(o8, o8 + 4), (std::vector<uint8_t>{128, 0, 255, 255}));

  const int32_t s32[] = {INT32_MAX, INT32_MIN, 1000};
  int32_t o32[3];
  k.scale_s32(o32, s32, 384, 3);
  EXPECT_EQ(o32[0], INT32_MAX);
  EXPECT_EQ(o32[1], INT32_MIN);
  EXPECT_EQ(o32[2], 1500);

  float acc[2] = {1.0f, -1.0f};
  const float add[2] = {0.5f, 0.25f};
  k.mix_flt(acc, add, 2.0f, 2);
  EXPECT_EQ(acc[0], 2.0f);
  EXPECT_EQ(acc[1], -0.5f);
}

constexpr int kGuard = 16;
constexpr int kLengths[] = {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 63, 1024, 1031};

// Outputs start filled past n (the guard); the reference never writes there,
// so a variant equal to it over the whole buffer did not either.
// A NEON build on a NEON processor (the board, or qemu-arm) has a NEON
// table; were it missing, the comparison below would check nothing.
TEST(GainKernels, NeonBuildsOfferTheNeonTable) {
#if defined(__ARM_NEON)
  ASSERT_EQ(gain_kernel_variants().size(), 2u);
  EXPECT_STREQ(gain_kernel_variants()[1].name, "neon");
  EXPECT_EQ(gain_kernels(), &gain_kernel_variants()[1].kernels);
#else
  EXPECT_EQ(gain_kernel_variants().size(), 1u);
#endif
}

TEST(GainKernels, VariantsMatchTheReferenceBitForBit) {
  const GainKernels &r = reference();
  auto s16 = [](std::mt19937 &g) { return static_cast<int16_t>(g()); };
  auto s32 = [](std::mt19937 &g) { return static_cast<int32_t>(g()); };
  auto u8 = [](std::mt19937 &g) { return static_cast<uint8_t>(g()); };
  // Audio-range floats: the NEON unit flushes subnormals, which audio never
  // needs.
  auto flt = [](std::mt19937 &g) { return std::uniform_real_distribution<float>(-2.0f, 2.0f)(g); };
  auto dbl = [](std::mt19937 &g) { return std::uniform_real_distribution<double>(-2.0, 2.0)(g); };
  for (const GainKernelVariant &v : gain_kernel_variants()) {
    const GainKernels &k = v.kernels;
    for (int vol : {0, 1, 128, 179, 256, 300, 4096, 65535, 65536, -200, -65536, 1 << 20, INT32_MAX}) {
      std::mt19937 rng(99);
      for (int n : kLengths) {
        std::vector<int16_t> src16(static_cast<size_t>(n) + kGuard);
        for (auto &x : src16) x = s16(rng);
        std::vector<int16_t> a(src16.size(), 7), b(src16.size(), 7);
        r.scale_s16(a.data(), src16.data(), vol, n);
        k.scale_s16(b.data(), src16.data(), vol, n);
        ASSERT_EQ(a, b) << v.name << " scale_s16 vol=" << vol << " n=" << n;
        std::vector<int32_t> src32(static_cast<size_t>(n) + kGuard);
        for (auto &x : src32) x = s32(rng);
        std::vector<int32_t> c(src32.size(), 7), d(src32.size(), 7);
        r.scale_s32(c.data(), src32.data(), vol, n);
        k.scale_s32(d.data(), src32.data(), vol, n);
        ASSERT_EQ(c, d) << v.name << " scale_s32 vol=" << vol << " n=" << n;
        std::vector<uint8_t> src8(static_cast<size_t>(n) + kGuard);
        for (auto &x : src8) x = u8(rng);
        std::vector<uint8_t> e(src8.size(), 7), f(src8.size(), 7);
        r.scale_u8(e.data(), src8.data(), vol, n);
        k.scale_u8(f.data(), src8.data(), vol, n);
        ASSERT_EQ(e, f) << v.name << " scale_u8 vol=" << vol << " n=" << n;
      }
    }
    for (float g : {0.0f, 0.5f, 1.0f, 1.7f, -3.25f}) {
      std::mt19937 rng(7);
      for (int n : kLengths) {
        std::vector<float> src(static_cast<size_t>(n) + kGuard), start(src.size());
        for (auto &x : src) x = flt(rng);
        for (auto &x : start) x = flt(rng);
        std::vector<float> a = start, b = start;
        r.mix_flt(a.data(), src.data(), g, n);
        k.mix_flt(b.data(), src.data(), g, n);
        ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << v.name << " mix_flt n=" << n;
        a = start, b = start;
        r.scale_flt(a.data(), src.data(), g, n);
        k.scale_flt(b.data(), src.data(), g, n);
        ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << v.name << " scale_flt n=" << n;
        std::vector<double> dsrc(src.size()), dstart(src.size());
        for (auto &x : dsrc) x = dbl(rng);
        for (auto &x : dstart) x = dbl(rng);
        std::vector<double> c = dstart, d = dstart;
        r.mix_dbl(c.data(), dsrc.data(), g, n);
        k.mix_dbl(d.data(), dsrc.data(), g, n);
        ASSERT_EQ(std::memcmp(c.data(), d.data(), c.size() * sizeof(double)), 0) << v.name << " mix_dbl n=" << n;
        c = dstart, d = dstart;
        r.scale_dbl(c.data(), dsrc.data(), g, n);
        k.scale_dbl(d.data(), dsrc.data(), g, n);
        ASSERT_EQ(std::memcmp(c.data(), d.data(), c.size() * sizeof(double)), 0) << v.name << " scale_dbl n=" << n;
      }
    }
  }
}

}  // namespace
