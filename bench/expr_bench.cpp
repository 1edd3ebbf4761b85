// Evaluation of a compiled filter-style formula, and compile plus evaluate.
#include <benchmark/benchmark.h>

#include "util/expr.h"

namespace {

// The order sets the slot of each constant: values[0] is n, values[1] t, values[2] w and values[3]
// h. The null entry ends the list.
const char *const NAMES[] = {"n", "t", "w", "h", nullptr};
constexpr const char *FORMULA = "if(gt(n,10),(w-320)/2+sin(t*2*PI)*h/8,clip(n*4,0,w))+mod(n,25)";

void BM_ExprEvaluate(benchmark::State &state) {
  AVExpression *e = nullptr;
  if (expression_compile(&e, FORMULA, {.const_names = NAMES}) < 0) {
    state.SkipWithError("compile failed");
    return;
  }
  double values[] = {0, 0, 1920, 1080};
  for (auto _ : state) {
    // The counter is raised before the evaluation, so the first frame has n = 1. Up to n = 10 the
    // clip() arm is chosen, after that the costlier sin() arm, which therefore dominates a long
    // run.
    values[0] += 1;
    values[1] += 0.04;
    benchmark::DoNotOptimize(expression_evaluate(e, values, nullptr));
  }
  expression_release(&e);
}
BENCHMARK(BM_ExprEvaluate);

void BM_ExprCompileAndEvaluate(benchmark::State &state) {
  const double values[] = {42, 1.5, 1920, 1080};
  for (auto _ : state) {
    double d;
    benchmark::DoNotOptimize(expression_compile_and_evaluate(
        &d, FORMULA, {.compile = {.const_names = NAMES}, .const_values = values}));
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_ExprCompileAndEvaluate);

}  // namespace
