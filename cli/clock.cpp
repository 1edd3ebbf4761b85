/*
 * Keeps the current time source in an atomic function pointer, so that it can be swapped while
 * other threads read the time.
 */
#include "cli/clock.h"

#include <atomic>

#include "util/rational.h"

namespace {
int64_t system_monotonic() noexcept { return monotonic_us(); }
std::atomic<ClockSourceFn> g_source{system_monotonic};
}  // namespace

int64_t clock_now_us() noexcept { return g_source.load(std::memory_order_relaxed)(); }

void clock_set_source(ClockSourceFn source) noexcept {
  g_source.store(source ? source : system_monotonic, std::memory_order_relaxed);
}
