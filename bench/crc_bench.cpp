// CRC throughput of crc_update and of each kernel behind it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "util/crc.h"

namespace {

// Fills n bytes from a linear congruential generator with a fixed seed, so each run checks the
// same data. The byte comes from bits 16 to 23 because the low bits of such a generator repeat
// after very short periods.
std::vector<uint8_t> bench_data(size_t n) {
  std::vector<uint8_t> data(n);
  uint32_t x = 12345;
  for (auto &b : data) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  return data;
}

void BM_CrcUpdate(benchmark::State &state) {
  const auto data = bench_data(static_cast<size_t>(state.range(0)));
  const uint32_t *table = crc_table(CRC_32_IEEE_LE);
  // The CRC is carried from one call into the next, so each call depends on the previous result
  // and cannot be folded away.
  uint32_t crc = 0xFFFFFFFF;
  for (auto _ : state) benchmark::DoNotOptimize(crc = crc_update(table, crc, data.data(), data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CrcUpdate)->Arg(64)->Arg(4096)->Arg(1 << 20);

// A caller-built 1024-entry table takes the four-bytes-per-step path.
void BM_CrcUpdateCallerTable(benchmark::State &state) {
  const auto data = bench_data(static_cast<size_t>(state.range(0)));
  static uint32_t table[1024];
  // 0xEDB88320 is the bit-reversed form of the IEEE polynomial 0x04C11DB7. The last argument is
  // the table size in bytes, 1024 * 4 = 4096, not the entry count.
  if (crc_init(table, 1, 32, 0xEDB88320, sizeof table) < 0) state.SkipWithError("crc_init failed");
  uint32_t crc = 0xFFFFFFFF;
  for (auto _ : state) benchmark::DoNotOptimize(crc = crc_update(table, crc, data.data(), data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CrcUpdateCallerTable)->Arg(4096)->Arg(1 << 20);

void BM_CrcKernel(benchmark::State &state) {
  // The argument is an index into crc_kernels(). The registration below runs it from 0 to size -
  // 1, so a new kernel is picked up without an edit here.
  const CrcKernel &kernel = crc_kernels()[static_cast<size_t>(state.range(0))];
  state.SetLabel(kernel.name);
  const auto data = bench_data(1 << 16);
  const uint32_t *table = crc_table(CRC_32_IEEE);
  uint32_t crc = 0xFFFFFFFF;
  for (auto _ : state) benchmark::DoNotOptimize(crc = kernel.fn(table, crc, data.data(), data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_CrcKernel)->DenseRange(0, static_cast<int>(crc_kernels().size()) - 1);

}  // namespace
