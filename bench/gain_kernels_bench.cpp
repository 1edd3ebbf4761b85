// The gain kernels behind "volume" and "amix" in samples per second: the
// portable reference and every optimised variant of this build.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "filter/audio/gain_kernels.h"

namespace {

constexpr int N = 4096;

// One pseudo-random sequence (xorshift) supplies the three formats. Its state must start non-zero,
// since zero would map to zero forever. The floats lie within -32768 / 40000 = -0.8192 and 32767 /
// 40000, about 0.8192.
struct Inputs {
  std::vector<int16_t> s16 = std::vector<int16_t>(N);
  std::vector<int32_t> s32 = std::vector<int32_t>(N);
  std::vector<float> f32 = std::vector<float>(N);
  Inputs() {
    uint32_t x = 2463534242u;
    for (int i = 0; i < N; i++) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      s16[size_t(i)] = int16_t(x);
      s32[size_t(i)] = int32_t(x);
      f32[size_t(i)] = float(int16_t(x)) / 40000.0f;
    }
  }
};

// Built on the first call and then shared, so the variants are compared on identical samples.
const Inputs &inputs() {
  static const Inputs in;
  return in;
}

template <typename Fn>
void run(benchmark::State &state, Fn fn) {
  for (auto _ : state) fn();
  state.SetItemsProcessed(int64_t(state.iterations()) * N);
}

void register_all() {
  // Registers four benchmarks per variant, named kernel/variant. The lambdas keep the pointer k
  // and run long after this loop has ended, so the variant list must outlive the benchmark run.
  for (const GainKernelVariant &v : gain_kernel_variants()) {
    const GainKernels *k = &v.kernels;
    const std::string name = v.name;
    benchmark::RegisterBenchmark(("scale_s16/" + name).c_str(), [k](benchmark::State &st) {
      std::vector<int16_t> out(N);
      run(st, [&] {
        k->scale_s16(out.data(), inputs().s16.data(), 179, N);
        benchmark::DoNotOptimize(out.data());
      });
    });
    benchmark::RegisterBenchmark(("scale_s32/" + name).c_str(), [k](benchmark::State &st) {
      std::vector<int32_t> out(N);
      run(st, [&] {
        k->scale_s32(out.data(), inputs().s32.data(), 179, N);
        benchmark::DoNotOptimize(out.data());
      });
    });
    benchmark::RegisterBenchmark(("scale_flt/" + name).c_str(), [k](benchmark::State &st) {
      std::vector<float> out(N);
      run(st, [&] {
        k->scale_flt(out.data(), inputs().f32.data(), 0.7f, N);
        benchmark::DoNotOptimize(out.data());
      });
    });
    benchmark::RegisterBenchmark(("mix_flt/" + name).c_str(), [k](benchmark::State &st) {
      // acc is not cleared between calls, so each call works on what the previous one left there.
      std::vector<float> acc(N);
      run(st, [&] {
        k->mix_flt(acc.data(), inputs().f32.data(), 0.5f, N);
        benchmark::DoNotOptimize(acc.data());
      });
    });
  }
}

// The initialiser exists for its side effect: it registers the benchmarks during static
// initialisation, before main() runs them. The comma expression gives the constant its value of 0.
const int kRegistered = (register_all(), 0);

}  // namespace
