// Buffer pools under contention and the cost of referencing packets.
#include <benchmark/benchmark.h>

#include <cstring>

#include "util/buffer.h"
#include "util/packet.h"

namespace {

AVDataPool *g_pool = nullptr;

// Every thread takes and returns buffers of one shared pool, as decoder
// threads and filters do.
void BM_PoolGetRelease(benchmark::State &state) {
  if (state.thread_index() == 0) g_pool = data_pool_create(static_cast<size_t>(state.range(0)), nullptr);
  for (auto _ : state) {
    AVDataRef *ref = data_pool_get(g_pool);
    benchmark::DoNotOptimize(ref->data);
    data_ref_release(&ref);
  }
  if (state.thread_index() == 0) data_pool_release(&g_pool);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolGetRelease)->Arg(4096)->Arg(1 << 20)->ThreadRange(1, 8)->UseRealTime();

// The same without a pool, for comparison.
void BM_AllocRelease(benchmark::State &state) {
  for (auto _ : state) {
    AVDataRef *ref = data_buffer_alloc(static_cast<size_t>(state.range(0)));
    benchmark::DoNotOptimize(ref->data);
    data_ref_release(&ref);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AllocRelease)->Arg(4096)->Arg(1 << 20)->ThreadRange(1, 8)->UseRealTime();

// A queue hand-over: reference a packet, then drop the reference.
void BM_PacketRefUnref(benchmark::State &state) {
  AVPacket src;
  packet_init(&src);
  if (packet_new(&src, static_cast<int>(state.range(0))) < 0) {
    state.SkipWithError("packet_new failed");
    return;
  }
  std::memset(src.data, 1, src.size);
  if (state.range(1)) (void)packet_new_side_data(&src, PACKET_DATA_SKIP_SAMPLES, 10);
  AVPacket dst;
  packet_init(&dst);
  for (auto _ : state) {
    if (packet_ref(&dst, &src) < 0) state.SkipWithError("packet_ref failed");
    benchmark::DoNotOptimize(dst.data);
    packet_unref(&dst);
  }
  packet_unref(&src);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketRefUnref)->Args({1500, 0})->Args({1500, 1})->Args({1 << 20, 0});

}  // namespace
