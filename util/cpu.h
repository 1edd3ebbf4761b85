// Processor facts: the logical processor count and the feature flags that
// choose optimised routines.
#pragma once

#include <cstddef>

struct AVClass;

constexpr int CPU_FLAG_ARMV5TE = 1;
constexpr int CPU_FLAG_ARMV6 = 2;
constexpr int CPU_FLAG_ARMV6T2 = 4;
constexpr int CPU_FLAG_VFP = 8;
constexpr int CPU_FLAG_VFPV3 = 16;
constexpr int CPU_FLAG_NEON = 32;
constexpr int CPU_FLAG_VFP_VM = 128;
constexpr int CPU_FLAG_SETEND = 65536;

// Detected once and remembered; cpu_flags_force(-1) makes the next call
// detect again.
int cpu_flags() noexcept;
void cpu_flags_force(int mask) noexcept;
// "+neon-vfp" style text applied to *mask, as the "cpuflags" class's
// "flags" option would take it.
[[nodiscard]] int cpu_flags_parse(int *mask, const char *text) noexcept;
// The class whose "flags" option names the bits.
const AVClass *cpu_flags_class() noexcept;

int cpu_count() noexcept;
// n > 0 overrides the detected count; 0 clears the override.
void cpu_count_force(int n) noexcept;
// The strictest alignment any optimised routine needs.
size_t cpu_max_align() noexcept;
