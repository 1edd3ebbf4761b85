// The PCM conversion kernels: the reference versions against hand-computed
// values, and every optimised version bit for bit against the reference,
// at lengths that exercise the vector bodies and their tails, without
// writing one value past the count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "codec/pcm.h"

namespace {

TEST(PcmKernels, ReferenceValues) {
  PcmKernels k;
  pcm_kernels_init_reference(&k);

  // The divisor is 32768 for both signs, so -32768 reaches -1.0 exactly while 32767 stays just
  // below 1.0.
  const int16_t s16[] = {0, 1, -1, 32767, -32768, 16384};
  float f[6];
  k.s16_to_f32(f, s16, 6);
  EXPECT_EQ(f[0], 0.0f);
  EXPECT_EQ(f[1], 1.0f / 32768);
  EXPECT_EQ(f[3], 32767.0f / 32768);
  EXPECT_EQ(f[4], -1.0f);
  EXPECT_EQ(f[5], 0.5f);

  // Values beyond full scale clip instead of wrapping, 1.0 included, since it scales to 32768. The
  // two halves show rounding to even: 0.5 gives 0 and 1.5 gives 2. NaN has to become 0.
  const float in[] = {0.0f, 1.0f, -1.0f, 2.0f, -3.0f, 0.5f / 32768, 1.5f / 32768, std::nanf("")};
  int16_t out[8];
  k.f32_to_s16(out, in, 8);
  EXPECT_EQ(std::vector<int16_t>(out, out + 8), (std::vector<int16_t>{0, 32767, -32768, 32767, -32768, 0, 2, 0}));

  // The three bytes land in the upper part of the 32-bit word and the low byte is zero, so
  // 0xFFFFFF, which is -1 in 24 bits, becomes -256.
  const uint8_t le24[] = {0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF};
  int32_t s32[2];
  k.s24le_to_s32(s32, le24, 2);
  EXPECT_EQ(s32[0], 0x12345600);
  EXPECT_EQ(s32[1], -256);
  uint8_t packed[6];
  // Feeds the words just unpacked back in, so the same two samples reappear with their bytes in
  // big-endian order.
  k.s32_to_s24be(packed, s32, 2);
  EXPECT_EQ(std::vector<uint8_t>(packed, packed + 6), (std::vector<uint8_t>{0x12, 0x34, 0x56, 0xFF, 0xFF, 0xFF}));

  const uint8_t codes[] = {0xFF, 0x00};
  int16_t table[256] = {};
  // One entry differs from zero, so the result shows that the code itself is the index into the
  // table.
  table[0x00] = -32124;
  int16_t expanded[2];
  k.expand8(expanded, codes, 2, table);
  EXPECT_EQ(expanded[0], 0);
  EXPECT_EQ(expanded[1], -32124);
  uint8_t compressed[2];
  const int16_t samples[] = {0, -32124};
  // Zero must compress to 0xFF, although 0x7F also decodes to zero in mu-law.
  k.compress8(compressed, samples, 2, pcm_ulaw_compress_table());
  EXPECT_EQ(compressed[0], 0xFF);
  EXPECT_EQ(compressed[1], 0x00);
}

// Runs one kernel of the reference and of a variant on the same input and
// compares the outputs, including a guard area that must stay untouched.
template <typename Dst, typename RefFn, typename OptFn>
void compare(const char *name, RefFn &&run_ref, OptFn &&run_opt, int n, int dst_per_value) {
  // dst_per_value counts output elements per input value, for example 3 bytes for packed 24-bit
  // samples. The 16 extra elements form the guard area; with n = 0 the whole buffer is guard.
  const size_t count = size_t(n) * size_t(dst_per_value) + 16;
  std::vector<Dst> a(count, Dst(0x5A)), b(count, Dst(0x5A));
  run_ref(a.data(), n);
  run_opt(b.data(), n);
  // Comparing memory demands identical bits, so floats that are merely equal, such as 0.0 and
  // -0.0, do not pass.
  EXPECT_EQ(memcmp(a.data(), b.data(), count * sizeof(Dst)), 0) << name << " n=" << n;
  // The memory comparison alone would miss an overrun that both versions make in the same way, so
  // the variant's guard is also checked against the fill value.
  for (size_t i = size_t(n) * size_t(dst_per_value); i < count; i++)
    ASSERT_EQ(b[i], Dst(0x5A)) << name << " wrote past " << n << " values";
}

TEST(PcmKernels, OptimisedVersionsMatchTheReference) {
  PcmKernels ref;
  pcm_kernels_init_reference(&ref);
  PcmKernels variants[4];
  const char *names[4];
  const int count = pcm_kernels_variants(variants, names, 4);
  // The table in use is either the reference or one of the variants.
  const PcmKernels *active = pcm_kernels();
  // One function pointer stands for the whole table here. The check comes before the skip so that
  // it also runs where no variants exist.
  bool known = active->s16_to_f32 == ref.s16_to_f32;
  for (int v = 0; v < count; v++) known = known || active->s16_to_f32 == variants[v].s16_to_f32;
  EXPECT_TRUE(known);
  if (count == 0) GTEST_SKIP() << "only the reference kernels exist for this processor";

  std::mt19937 rng(99);
  // Sized for the widest reader: bswap64 at the longest length takes 1025 * 8 = 8200 of these 8800
  // bytes. A longer length in the list below needs larger buffers.
  std::vector<uint8_t> bytes(8 * 1100);
  for (uint8_t &b : bytes) b = uint8_t(rng());
  std::vector<int16_t> s16(1100);
  std::vector<int32_t> s32(1100);
  std::vector<float> flt(1100);
  memcpy(s16.data(), bytes.data(), s16.size() * 2);
  memcpy(s32.data(), bytes.data(), s32.size() * 4);
  // The range passes full scale on both sides so that clipping is compared too.
  std::uniform_real_distribution<float> dist(-1.5f, 1.5f);
  for (float &x : flt) x = dist(rng);
  // The entries run from -12000 to 12735 without repeating, so a lookup at a wrong index changes
  // the output.
  int16_t table[256];
  for (int i = 0; i < 256; i++) table[i] = int16_t(i * 97 - 12000);

  for (int v = 0; v < count; v++) {
    const PcmKernels &o = variants[v];
    SCOPED_TRACE(names[v]);
    // The lengths lie on and around multiples of 4, 8 and 16, so vector loops run with and without
    // a remainder; 1025 leaves one value after a long run, and 0 must write nothing.
    for (int n : {0, 1, 3, 4, 7, 8, 15, 16, 17, 31, 64, 1025}) {
      compare<float>("s16_to_f32", [&](float *d, int m) { ref.s16_to_f32(d, s16.data(), m); },
                     [&](float *d, int m) { o.s16_to_f32(d, s16.data(), m); }, n, 1);
      compare<int16_t>("f32_to_s16", [&](int16_t *d, int m) { ref.f32_to_s16(d, flt.data(), m); },
                       [&](int16_t *d, int m) { o.f32_to_s16(d, flt.data(), m); }, n, 1);
      compare<int32_t>("s24le_to_s32", [&](int32_t *d, int m) { ref.s24le_to_s32(d, bytes.data(), m); },
                       [&](int32_t *d, int m) { o.s24le_to_s32(d, bytes.data(), m); }, n, 1);
      compare<int32_t>("s24be_to_s32", [&](int32_t *d, int m) { ref.s24be_to_s32(d, bytes.data(), m); },
                       [&](int32_t *d, int m) { o.s24be_to_s32(d, bytes.data(), m); }, n, 1);
      compare<uint8_t>("s32_to_s24le", [&](uint8_t *d, int m) { ref.s32_to_s24le(d, s32.data(), m); },
                       [&](uint8_t *d, int m) { o.s32_to_s24le(d, s32.data(), m); }, n, 3);
      compare<uint8_t>("s32_to_s24be", [&](uint8_t *d, int m) { ref.s32_to_s24be(d, s32.data(), m); },
                       [&](uint8_t *d, int m) { o.s32_to_s24be(d, s32.data(), m); }, n, 3);
      compare<uint8_t>("bswap16", [&](uint8_t *d, int m) { ref.bswap16(d, bytes.data(), m); },
                       [&](uint8_t *d, int m) { o.bswap16(d, bytes.data(), m); }, n, 2);
      compare<uint8_t>("bswap32", [&](uint8_t *d, int m) { ref.bswap32(d, bytes.data(), m); },
                       [&](uint8_t *d, int m) { o.bswap32(d, bytes.data(), m); }, n, 4);
      compare<uint8_t>("bswap64", [&](uint8_t *d, int m) { ref.bswap64(d, bytes.data(), m); },
                       [&](uint8_t *d, int m) { o.bswap64(d, bytes.data(), m); }, n, 8);
      compare<int16_t>("expand8", [&](int16_t *d, int m) { ref.expand8(d, bytes.data(), m, table); },
                       [&](int16_t *d, int m) { o.expand8(d, bytes.data(), m, table); }, n, 1);
      compare<uint8_t>("compress8",
                       [&](uint8_t *d, int m) { ref.compress8(d, s16.data(), m, pcm_alaw_compress_table()); },
                       [&](uint8_t *d, int m) { o.compress8(d, s16.data(), m, pcm_alaw_compress_table()); }, n, 1);
      compare<float>("scale_f32", [&](float *d, int m) { ref.scale_f32(d, flt.data(), 0.375f, m); },
                     [&](float *d, int m) { o.scale_f32(d, flt.data(), 0.375f, m); }, n, 1);
    }
  }
}

}  // namespace
