// Seeds for pseudo-random generators.
#pragma once

#include <cstdint>

// 32 bits from /dev/urandom, else /dev/random, else condensed from the
// jitter of the processor clock.
[[nodiscard]] uint32_t random_seed32() noexcept;

// The clock-jitter fallback alone (takes at least 1/32 s of processor time).
[[nodiscard]] uint32_t random_seed_from_clock_jitter() noexcept;
