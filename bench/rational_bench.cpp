// Timestamp conversion between time bases: the common narrow case, the
// split path for large timestamps and the wide path for large time bases.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "util/rational.h"

namespace {

void BM_ScaleToBaseNarrow(benchmark::State &state) {
  int64_t ts = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(scale_to_base(ts, {1, 90000}, {1, 1000}));
    ts = (ts + 3003) & 0x3FFFFFFF;
  }
}
BENCHMARK(BM_ScaleToBaseNarrow);

void BM_ScaleToBaseLargeTimestamp(benchmark::State &state) {
  int64_t ts = INT64_C(1) << 45;
  for (auto _ : state) {
    benchmark::DoNotOptimize(scale_to_base(ts, {1, 90000}, TIME_BASE_US));
    ts += 3003;
  }
}
BENCHMARK(BM_ScaleToBaseLargeTimestamp);

void BM_ScaleToBaseWide(benchmark::State &state) {
  int64_t ts = INT64_C(1) << 40;
  for (auto _ : state) {
    benchmark::DoNotOptimize(scale_to_base(ts, {1001, 2000000000}, {7, 1999999999}));
    ts += 1001;
  }
}
BENCHMARK(BM_ScaleToBaseWide);

void BM_AdvanceTimestamp(benchmark::State &state) {
  int64_t ts = 0;
  for (auto _ : state) {
    ts = advance_timestamp({1, 1000}, ts, {1, 44100}, 1024);
    benchmark::DoNotOptimize(ts);
  }
}
BENCHMARK(BM_AdvanceTimestamp);

}  // namespace
