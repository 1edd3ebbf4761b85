/*
 * Reports processor feature flags, the usable processor count and an alignment derived from the
 * flags. Flags are detected on first use and then served from an atomic, while the count is asked
 * of the scheduler on each call. Both can be overridden at run time, and later calls see the
 * override. Flag text is turned into a mask by the option code, working on a small context that
 * carries a class; parsing alone leaves the cached flags as they are.
 */
#include "util/cpu.h"

#include <sched.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>

#if defined(__arm__)
#include <sys/auxv.h>
#endif

#include "util/class.h"
#include "util/error.h"
#include "util/log.h"
#include "util/option.h"
#include "util/version.h"

namespace {

// The build targets processors that have all of these.
constexpr int CPU_FLAGS_BASELINE =
    CPU_FLAG_ARMV5TE | CPU_FLAG_ARMV6 | CPU_FLAG_ARMV6T2 | CPU_FLAG_VFP | CPU_FLAG_VFPV3 | CPU_FLAG_NEON;

// -1 means not yet detected, so it cannot serve as a forced mask.
std::atomic<int> g_flags{-1};
std::atomic<int> g_forced_count{0};
std::atomic<bool> g_count_logged{false};

#if defined(__arm__)
// Kernel hardware-capability bits.
constexpr unsigned long HWCAP_BIT_EDSP = 1 << 7;
constexpr unsigned long HWCAP_BIT_VFP = 1 << 6;
constexpr unsigned long HWCAP_BIT_NEON = 1 << 12;
constexpr unsigned long HWCAP_BIT_VFPV3 = 1 << 13;
constexpr unsigned long HWCAP_BIT_TLS = 1 << 15;
constexpr unsigned long AUX_TYPE_HWCAP = 16;

// The file is a run of type and value pairs, each a 32-bit word on this platform. A result of 0,
// for an unreadable file or no matching record, sends detect_flags on to /proc/cpuinfo.
unsigned long hwcap_from_auxv_file() {
  FILE *f = std::fopen("/proc/self/auxv", "r");
  if (!f) return 0;
  unsigned long hwcap = 0;
  uint32_t record[2];
  while (std::fread(record, sizeof record, 1, f) == 1) {
    if (record[0] == AUX_TYPE_HWCAP) {
      hwcap = record[1];
      break;
    }
  }
  std::fclose(f);
  return hwcap;
}

// No capability bit maps to CPU_FLAG_ARMV6T2; that flag comes from the baseline in detect_flags.
int flags_from_hwcap(unsigned long hwcap) {
  int flags = 0;
  if (hwcap & HWCAP_BIT_EDSP) flags |= CPU_FLAG_ARMV5TE;
  if (hwcap & HWCAP_BIT_TLS) flags |= CPU_FLAG_ARMV6;
  if (hwcap & HWCAP_BIT_VFP) flags |= CPU_FLAG_VFP;
  if (hwcap & HWCAP_BIT_VFPV3) flags |= CPU_FLAG_VFPV3;
  if (hwcap & HWCAP_BIT_NEON) flags |= CPU_FLAG_NEON;
  return flags;
}

int flags_from_cpuinfo() {
  FILE *f = std::fopen("/proc/cpuinfo", "r");
  if (!f) return 0;
  int flags = 0;
  char line[200];
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "Features", 8) != 0) continue;
    // The leading space ties each search to the start of a word but not to its end, so " vfpv3"
    // also satisfies the " vfp" test.
    if (std::strstr(line, " edsp")) flags |= CPU_FLAG_ARMV5TE;
    if (std::strstr(line, " tls")) flags |= CPU_FLAG_ARMV6;
    if (std::strstr(line, " vfp")) flags |= CPU_FLAG_VFP;
    if (std::strstr(line, " vfpv3")) flags |= CPU_FLAG_VFPV3;
    if (std::strstr(line, " neon")) flags |= CPU_FLAG_NEON;
    break;
  }
  std::fclose(f);
  return flags;
}
#endif

int detect_flags() {
  int found = 0;
#if defined(__arm__)
  unsigned long hwcap = getauxval(AUX_TYPE_HWCAP);
  // getauxval returns 0 when the entry is absent, so 0 is read as "unknown" and the next source is
  // tried.
  if (!hwcap) hwcap = hwcap_from_auxv_file();
  found = hwcap ? flags_from_hwcap(hwcap) : flags_from_cpuinfo();
#endif
  // What the kernel reports can only confirm the baseline; "vfp_vm" and
  // "setend" are never detected, only forced.
  return CPU_FLAGS_BASELINE | (found & CPU_FLAGS_BASELINE);
}

struct CpuFlagsContext {
  const AVClass *cls;
  int flags;
};
// offsetof is only guaranteed for standard-layout types, and the class pointer must come first
// because class code reads it from the start of the context.
static_assert(std::is_standard_layout_v<CpuFlagsContext>);
static_assert(offsetof(CpuFlagsContext, cls) == 0);

constexpr AVOption flag_const(const char *name, int value) {
  return AVOption{name, nullptr, 0, OPT_CONST, {.i64 = value}, INT_MIN, INT_MAX, 0, "flags"};
}

// The constants share the unit "flags" with the option, which ties their names to it. The empty
// last row closes the table.
constexpr AVOption CPU_FLAGS_OPTIONS[] = {
    {"flags", nullptr, offsetof(CpuFlagsContext, flags), OPT_FLAGS, {.i64 = 0}, INT_MIN, INT_MAX, 0, "flags"},
    flag_const("armv5te", CPU_FLAG_ARMV5TE),
    flag_const("armv6", CPU_FLAG_ARMV6),
    flag_const("armv6t2", CPU_FLAG_ARMV6T2),
    flag_const("vfp", CPU_FLAG_VFP),
    flag_const("vfpv3", CPU_FLAG_VFPV3),
    flag_const("neon", CPU_FLAG_NEON),
    flag_const("vfp_vm", CPU_FLAG_VFP_VM),
    flag_const("setend", CPU_FLAG_SETEND),
    {},
};

constexpr AVClass CPU_FLAGS_CLASS = {
    .name = "cpuflags",
    .item_name_fn = default_item_name,
    .options = CPU_FLAGS_OPTIONS,
    .version = UTIL_VERSION_INT,
};

}  // namespace

int cpu_flags() noexcept {
  int flags = g_flags.load(std::memory_order_relaxed);
  // Threads that arrive here together may each run the detection, but they compute the same value,
  // so relaxed ordering is enough.
  if (flags == -1) {
    flags = detect_flags();
    g_flags.store(flags, std::memory_order_relaxed);
  }
  return flags;
}

void cpu_flags_force(int mask) noexcept { g_flags.store(mask, std::memory_order_relaxed); }

const AVClass *cpu_flags_class() noexcept { return &CPU_FLAGS_CLASS; }

int cpu_flags_parse(int *mask, const char *text) noexcept {
  CpuFlagsContext ctx{&CPU_FLAGS_CLASS, 0};
  const AVOption *row = option_find(&ctx, "flags", nullptr, 0, 0);
  // The row is in the static table above, so failing to find it is an internal error and not bad
  // input.
  if (!row) return AVERR_BUG;
  return option_eval_flags(&ctx, row, text, mask);
}

int cpu_count() noexcept {
  int count = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the processors the calling thread may run on, not those installed; if the call fails,
  // the count stays 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) count = CPU_COUNT(&set);
  if (count < 1) count = 1;
  // exchange lets exactly one caller log the detected count, even when several threads get here at
  // once.
  if (!g_count_logged.exchange(true)) log_message(nullptr, LOG_DEBUG, "detected %d logical cores\n", count);
  const int forced = g_forced_count.load(std::memory_order_relaxed);
  if (forced > 0) {
    log_message(nullptr, LOG_DEBUG, "overriding to %d logical cores\n", forced);
    return forced;
  }
  return count;
}

void cpu_count_force(int n) noexcept { g_forced_count.store(n, std::memory_order_relaxed); }

// Follows forced flags too: after cpu_flags_force(0) the answer is 8.
size_t cpu_max_align() noexcept { return (cpu_flags() & CPU_FLAG_NEON) ? 16 : 8; }
