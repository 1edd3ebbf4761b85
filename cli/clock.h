// The front end's one time source: progress timing, key polling and real-
// time reading all ask it, so that tests can drive time by hand.
#pragma once

#include <cstdint>

// Microseconds of the monotonic clock.
using ClockSourceFn = int64_t (*)() noexcept;

// The current time in microseconds from the installed source (the system's
// monotonic clock unless a test replaced it).
[[nodiscard]] int64_t clock_now_us() noexcept;
// Installs a source; null restores the monotonic clock.
void clock_set_source(ClockSourceFn source) noexcept;
