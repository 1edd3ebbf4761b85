// Cost of log calls that the threshold drops, and of formatting a line.
#include <benchmark/benchmark.h>

#include <cstdarg>

#include "util/class.h"
#include "util/log.h"

namespace {

// The class pointer is the first member, so the address of the context is also the address of that
// pointer.
struct BenchCtx {
  const AVClass *cls;
};

const AVClass BENCH_CLASS = {.name = "bench", .item_name_fn = default_item_name};

void BM_LogBelowThreshold(benchmark::State &state) {
  log_set_level(LOG_INFO);
  log_set_callback(log_default_sink);
  BenchCtx ctx{&BENCH_CLASS};
  int i = 0;
  for (auto _ : state) {
    // The arguments, i++ included, are evaluated even though the message is below the threshold,
    // so their cost is part of the figure.
    log_message(&ctx, LOG_DEBUG, "frame %d pts %s\n", i++, "none");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LogBelowThreshold);

// Turns a variable argument list into the va_list that log_format_line() takes.
int format_one(char *line, int size, int *start, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  BenchCtx ctx{&BENCH_CLASS};
  const int n = log_format_line(&ctx, LOG_INFO, fmt, args, line, size, start);
  va_end(args);
  return n;
}

void BM_LogFormatLine(benchmark::State &state) {
  char line[1024];
  // Passed by address and kept across calls, so each line starts from the state the previous one
  // left.
  int start = 1;
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(format_one(line, sizeof line, &start, "frame %d of %s\n", i++, "x"));
}
BENCHMARK(BM_LogFormatLine);

}  // namespace
