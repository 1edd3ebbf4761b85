/*
 * Checks CPU flag detection, parsing and forcing, then the logical core count and its debug
 * messages. Both forced settings persist between calls, so each test puts detection back once it
 * has used an override.
 */
#include "util/cpu.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "util/class.h"
#include "util/log.h"
#include "support/log_capture.h"

namespace {

TEST(CpuFlags, DetectionForceAndParse) {
  cpu_flags_force(-1);
  EXPECT_EQ(cpu_flags(), 63);  // armv5te..neon: the build requires them
  EXPECT_EQ(cpu_max_align(), 16u);

  struct Case {
    int start;
    const char *text;
    int result;
  };
  // Signed names edit the starting mask: in the third row 63 loses 8 and 16 and gains 128, giving
  // 167.
  const Case cases[] = {
      {63, "-neon", 31},
      {0, "vfp_vm+setend", 128 | 65536},
      {63, "-vfp-vfpv3+vfp_vm", 63 - 8 - 16 + 128},
      {0, "armv6t2", 4},
  };
  for (const Case &c : cases) {
    int mask = c.start;
    ASSERT_EQ(cpu_flags_parse(&mask, c.text), 0) << c.text;
    EXPECT_EQ(mask, c.result) << c.text;
  }
  int mask = 63;
  EXPECT_LT(cpu_flags_parse(&mask, "+sse2"), 0);

  // 31 is 63 without the neon bit, 32, and the maximum alignment drops from 16 to 8 with it.
  cpu_flags_force(31);
  EXPECT_EQ(cpu_flags(), 31);
  EXPECT_EQ(cpu_max_align(), 8u);
  cpu_flags_force(-1);
  EXPECT_EQ(cpu_flags(), 63);

  const AVClass *cls = cpu_flags_class();
  EXPECT_STREQ(cls->name, "cpuflags");
  EXPECT_EQ(cls->category, CAT_NONE);
}

TEST(CpuCount, DetectedOnceLoggedAndForced) {
  LogCapture log;
  const int detected = cpu_count();
  EXPECT_GE(detected, 1);
  EXPECT_EQ(cpu_count(), detected);
  cpu_count_force(2);
  EXPECT_EQ(cpu_count(), 2);
  EXPECT_EQ(cpu_count(), 2);
  cpu_count_force(0);
  EXPECT_EQ(cpu_count(), detected);
  std::vector<std::string> debug_lines;
  for (const LogCapture::Line &l : log.lines())
    if (l.level == LOG_DEBUG) debug_lines.push_back(l.text);
  // Five calls leave three lines: detection is logged once, the override on both forced calls, and
  // returning to the detected count adds nothing.
  const std::vector<std::string> expected = {
      "detected " + std::to_string(detected) + " logical cores\n",
      "overriding to 2 logical cores\n",
      "overriding to 2 logical cores\n",
  };
  EXPECT_EQ(debug_lines, expected);
}

}  // namespace
