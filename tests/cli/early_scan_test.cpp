// The early scan (log level, banner flag) and the exit paths.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include "cli/cmdline.h"
#include "cli/exit.h"
#include "cli/option_table.h"
#include "cli/settings.h"
#include "cli/support/cli_test_support.h"
#include "util/error.h"
#include "util/log.h"

namespace {

// Every test starts and ends with a state reset, because the log level, log flags and banner flag
// that the scan sets are process-wide and would leak into the next test.
class EarlyScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps a value in the environment the tests are started from out of the scan.
    unsetenv("VXREPORT");
    reset_cli_state();
  }
  void TearDown() override { reset_cli_state(); }
  void scan(std::initializer_list<const char *> args) {
    Argv argv(args);
    cmd_early_scan(argv.argc(), argv.argv(), vidrax_options);
  }
};

TEST_F(EarlyScanTest, LogLevelAndBanner) {
  scan({"-i", "x", "-loglevel", "+level+debug", "-v", "error"});
  EXPECT_EQ(log_get_level(), LOG_DEBUG);  // -loglevel wins over -v
  // Masked, so only the level-printing flag is checked and other flags may have any value.
  EXPECT_EQ(log_get_flags() & LOG_FLAG_PRINT_LEVEL, LOG_FLAG_PRINT_LEVEL);
  EXPECT_FALSE(cmd_banner_hidden());

  reset_cli_state();
  scan({"-v", "verbose", "-hide_banner"});
  EXPECT_EQ(log_get_level(), LOG_VERBOSE);
  EXPECT_TRUE(cmd_banner_hidden());

  reset_cli_state();
  scan({"-nohide_banner", "-loglevel"});  // no argument: nothing to apply
  EXPECT_FALSE(cmd_banner_hidden());
  EXPECT_EQ(log_get_level(), LOG_INFO);

  reset_cli_state();
  // The scan has to know which options take an argument. Here -ss consumes the next word, so the
  // level stays at LOG_INFO.
  scan({"-ss", "-loglevel", "-y"});  // "-loglevel" is the argument of -ss
  EXPECT_EQ(log_get_level(), LOG_INFO);
}

TEST_F(EarlyScanTest, InvalidLevelExitsBeforeAnythingElse) {
  // The statement runs in a child process. The default sink is set there because the expected text
  // is matched against standard error.
  EXPECT_EXIT(
      {
        log_set_callback(log_default_sink);
        scan({"-v", "loud"});
      },
      ::testing::ExitedWithCode(1), "Invalid loglevel \"loud\"");
}

TEST(ExitTest, StatusesAndCleanup) {
  EXPECT_EXIT(exit_with_error(AVERR_NOMEM), ::testing::ExitedWithCode(12), "Cannot allocate memory");
  EXPECT_EXIT(
      {
        cmd_set_cleanup([](int status) { std::fprintf(stderr, "cleanup %d\n", status); });
        cmd_exit(3);
      },
      ::testing::ExitedWithCode(3), "cleanup 3");
  // 1073741823 * 2 is 2147483646, still one below INT_MAX, yet the call must already refuse it.
  EXPECT_EXIT(
      {
        int count = 0;
        (void)cmd_grow_array(nullptr, INT_MAX / 2, &count, 2);
      },
      ::testing::ExitedWithCode(1), "Array too big.");
}

}  // namespace
