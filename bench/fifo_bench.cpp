// Element FIFO throughput: blocks of elements written and read in turn.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "util/fifo.h"

namespace {

void BM_FifoWriteRead(benchmark::State &state) {
  const size_t element_size = static_cast<size_t>(state.range(0));
  const size_t block = static_cast<size_t>(state.range(1));
  ElementFifo *f = fifo_alloc(3 * block, element_size, 0);
  std::vector<uint8_t> in(block * element_size, 7), out(block * element_size);
  // An odd start keeps the transfers wrapping around the ring.
  (void)fifo_write(f, in.data(), block / 2 + 1);
  for (auto _ : state) {
    if (fifo_write(f, in.data(), block) < 0 || fifo_read(f, out.data(), block) < 0)
      state.SkipWithError("fifo transfer failed");
    benchmark::DoNotOptimize(out.data());
  }
  fifo_free(&f);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block * element_size));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * block));
}
BENCHMARK(BM_FifoWriteRead)->Args({1, 4096})->Args({8, 1})->Args({8, 64})->Args({64, 16})->Args({4, 1024});

// Growth from empty to a large size with automatic growth, then draining.
void BM_FifoAutoGrow(benchmark::State &state) {
  const size_t count = static_cast<size_t>(state.range(0));
  const uint32_t element = 1;
  for (auto _ : state) {
    ElementFifo *f = fifo_alloc(0, sizeof element, FIFO_AUTO_GROW);
    for (size_t i = 0; i < count; i++) (void)fifo_write(f, &element, 1);
    fifo_drain(f, fifo_can_read(f));
    fifo_free(&f);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_FifoAutoGrow)->Arg(1 << 16);

}  // namespace
