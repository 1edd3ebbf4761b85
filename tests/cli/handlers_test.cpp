// Handlers of global and per-file rows that act at once: log level, sync
// method, periods, limits, complex graphs, presets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "cli/cmdline.h"
#include "cli/file_options.h"
#include "cli/help.h"
#include "cli/opt_handlers.h"
#include "cli/option_table.h"
#include "cli/settings.h"
#include "cli/support/cli_test_support.h"
#include "util/cpu.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/log.h"

namespace {

// Base for the handler tests. The per-file options are initialised with the address of the group,
// so options applied through opt() can be read back from the group's sets. Messages go to the log
// capture, which is why the exit tests first switch the child back to the default sink before
// matching standard error.
class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_cli_state();
    file_options_init(&fo_, &group_);
  }
  void TearDown() override {
    // The per-file options were set up on top of the group, so they are released before the
    // group's sets are freed.
    file_options_release(&fo_);
    cmd_option_sets_free(&group_.sets);
    reset_cli_state();
  }
  // Applies one option as if typed.
  int opt(const char *key, const char *value) { return cmd_parse_one(&fo_, key, value, vidrax_options); }

  CmdGroup group_{};
  FileOptions fo_;
  LogCapture log_;
};

// Runs the handler over a table of arguments, each from a known level and known flags, then checks
// that malformed arguments end the program.
TEST_F(HandlersTest, LogLevelGrammar) {
  struct Case {
    int flags_before;
    const char *arg;
    int level;
    int flags;
  };
  constexpr int SKIP = LOG_FLAG_SKIP_REPEATED, LEVEL = LOG_FLAG_PRINT_LEVEL;
  // The "repeat" word works inversely on the skip flag: "+repeat" clears it and "-repeat" sets it.
  // So "+repeat-level+error", starting from both flags, clears both and ends with 0. Numbers below
  // the quiet level, or words without a level, follow the rows shown.
  const Case cases[] = {
      {SKIP, "debug", LOG_DEBUG, SKIP},            // a bare level keeps the flags
      {SKIP, "40", LOG_VERBOSE, SKIP},
      {SKIP, "repeat+debug", LOG_DEBUG, 0},        // no prefix: flags rebuilt
      {SKIP, "level+info", LOG_INFO, LEVEL},
      {SKIP, "+level", LOG_INFO, SKIP | LEVEL},    // relative, level unchanged
      {0, "-repeat", LOG_INFO, SKIP},
      {SKIP | LEVEL, "+repeat-level+error", LOG_ERROR, 0},
      {SKIP, "repeat", LOG_INFO, 0},
      {0, "quiet", LOG_QUIET, 0},
      {0, "-8", LOG_QUIET, 0},
  };
  for (const Case &c : cases) {
    // Both values are set again for each row. Rows that name no level, such as "+level", expect
    // LOG_INFO because of this line.
    log_set_level(LOG_INFO);
    log_set_flags(c.flags_before);
    ASSERT_EQ(handle_loglevel(nullptr, "loglevel", c.arg), 0);
    EXPECT_EQ(log_get_level(), c.level) << c.arg;
    EXPECT_EQ(log_get_flags(), c.flags) << c.arg;
  }
  // An unknown word, a trailing plus with nothing after it, a number followed by text, and a
  // number too large for an int.
  for (const char *bad : {"bogus", "repeat+", "12x", "99999999999"})
    EXPECT_EXIT(
        {
          log_set_callback(log_default_sink);
          log_set_level(LOG_INFO);
          (void)handle_loglevel(nullptr, "loglevel", bad);
        },
        ::testing::ExitedWithCode(1), "Invalid loglevel .*Possible levels are numbers or:\n\"quiet\"\n\"panic\"")
        << bad;
}

TEST_F(HandlersTest, VsyncMethods) {
  // The result 1 means that the option used its argument. A number is accepted but brings two
  // warnings, one for the option and one for the numeric form.
  EXPECT_EQ(opt("vsync", "1"), 1);
  EXPECT_EQ(global_settings.vsync_method, VSYNC_CFR);
  EXPECT_TRUE(log_.contains("-vsync is deprecated. Use -fps_mode\n", LOG_WARNING));
  EXPECT_TRUE(log_.contains(
      "Passing a number to -vsync is deprecated, use a string argument as described in the manual.\n", LOG_WARNING));
  // Method words are matched without regard to case.
  EXPECT_EQ(opt("vsync", "PassThrough"), 1);
  EXPECT_EQ(global_settings.vsync_method, VSYNC_PASSTHROUGH);
  EXPECT_EQ(opt("vsync", "drop"), 1);
  EXPECT_EQ(global_settings.vsync_method, VSYNC_DROP);
  // Once a method is set, an unknown word is ignored.
  EXPECT_EQ(opt("vsync", "2"), 1);
  // "2" would be within the numeric range, but numbers are not applied while a method other than
  // auto is set.
  EXPECT_EQ(global_settings.vsync_method, VSYNC_DROP);
  // The second argument decides whether "auto" counts as a method; without it the word gives -2,
  // the result for no match.
  EXPECT_EQ(vsync_method_from_word("auto", true), VSYNC_AUTO);
  EXPECT_EQ(vsync_method_from_word("auto", false), -2);
  EXPECT_EQ(fps_mode_parse("Auto", 0, 1), VSYNC_AUTO);
  EXPECT_EQ(fps_mode_parse("vfr", 0, 1), VSYNC_VFR);
  // Unlike -vsync, the per-stream mode takes no numbers. The last two arguments only identify the
  // stream in the message, as #2:3.
  EXPECT_EXIT(
      {
        log_set_callback(log_default_sink);
        (void)fps_mode_parse("1", 2, 3);
      },
      ::testing::ExitedWithCode(1), "Invalid value 1 specified for fps_mode of #2:3.");
  // The method is put back to auto in the child, since the VSYNC_DROP left by the lines above
  // would keep the number from being range-checked.
  EXPECT_EXIT(
      {
        log_set_callback(log_default_sink);
        global_settings.vsync_method = VSYNC_AUTO;
        (void)opt("vsync", "3");
      },
      ::testing::ExitedWithCode(1), "The value for vsync was 3 which is not within -1.000000 - 2.000000");
}

TEST_F(HandlersTest, PeriodsLimitsAndTexts) {
  EXPECT_EQ(opt("stats_period", "0"), AVERR_INVAL);
  EXPECT_TRUE(log_.contains("stats_period 0 must be positive.\n", LOG_ERROR));
  EXPECT_EQ(opt("stats_period", "1.5"), 1);
  // The period is typed in seconds and stored in microseconds, so 1.5 becomes 1500000.
  EXPECT_EQ(global_settings.stats_period, 1500000);
  EXPECT_TRUE(log_.contains("vidrax stats and -progress period set to 1.5.\n", LOG_INFO));

  EXPECT_EQ(opt("progress", "-"), 1);
  // A lone dash is stored as the pipe URL rather than as a file name.
  EXPECT_STREQ(global_settings.progress_url, "pipe:");
  EXPECT_EQ(opt("filter_threads", "3"), 1);
  EXPECT_EQ(opt("filter_threads", "4"), 1);
  // A repeated option replaces the earlier text.
  EXPECT_STREQ(global_settings.filter_threads, "4");
  // Returns 0 rather than 1 because this option takes no argument.
  EXPECT_EQ(opt("vstats", nullptr), 0);
  ASSERT_NE(global_settings.vstats_filename, nullptr);
  // The name is built from the current time, so only its length can be compared.
  EXPECT_EQ(std::strlen(global_settings.vstats_filename), std::strlen("vstats_HHMMSS.log"));

  EXPECT_EQ(opt("filter_hw_device", "dev0"), 1);
  // A second device is refused rather than replacing the first, in contrast to filter_threads
  // above.
  EXPECT_EQ(opt("filter_hw_device", "dev1"), AVERR_INVAL);
  EXPECT_TRUE(log_.contains("Only one filter device can be used.\n", LOG_ERROR));

  EXPECT_EQ(opt("abort_on", "empty_output+empty_output_stream"), 1);
  EXPECT_EQ(global_settings.abort_on_flags, ABORT_ON_EMPTY_OUTPUT | ABORT_ON_EMPTY_OUTPUT_STREAM);
  // A leading minus takes one flag away from the current set and leaves the others, so only the
  // stream flag remains.
  EXPECT_EQ(opt("abort_on", "-empty_output"), 1);
  EXPECT_EQ(global_settings.abort_on_flags, ABORT_ON_EMPTY_OUTPUT_STREAM);
  EXPECT_LT(opt("abort_on", "never"), 0);

  EXPECT_EQ(opt("cpucount", "3"), 1);
  EXPECT_EQ(cpu_count(), 3);
  // -1 is the lowest value accepted; -2 is already out of range.
  EXPECT_EQ(opt("cpucount", "-1"), 1);
  EXPECT_LT(opt("cpucount", "-2"), 0);

  // A negative number, a number with trailing text, and an empty argument are each fatal.
  for (const char *bad : {"-1", "12k", ""})
    EXPECT_EXIT(
        {
          log_set_callback(log_default_sink);
          (void)opt("max_alloc", bad);
        },
        ::testing::ExitedWithCode(1), std::string("Invalid max_alloc \"") + bad + "\".")
        << bad;
}

TEST_F(HandlersTest, ComplexGraphs) {
  const std::string script = ::testing::TempDir() + "/graph.txt";
  {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the handler reads it.
    std::ofstream(script) << "[0:v]null[out]\n";
  }
  EXPECT_EQ(opt("filter_complex", "anullsrc"), 1);
  EXPECT_EQ(opt("zelfi", "nullsrc"), 1);
  EXPECT_EQ(opt("filter_complex_script", script.c_str()), 1);
  // The three options append to one list in the order given, whether the graph is typed or read
  // from a file.
  ASSERT_EQ(global_settings.nb_complex_graphs, 3);
  EXPECT_STREQ(global_settings.complex_graphs[1], "nullsrc");
  // The script is kept whole, including its final line feed.
  EXPECT_STREQ(global_settings.complex_graphs[2], "[0:v]null[out]\n");
  // An unreadable script is reported through the return value, not by ending the program.
  EXPECT_EQ(opt("filter_complex_script", "/nonexistent/graph"), AVERR_INVAL);
  EXPECT_TRUE(log_.contains("Error opening file /nonexistent/graph.\n", LOG_ERROR));
  std::remove(script.c_str());
}

// Preset files under a scratch data directory and a scratch home.
class PresetTest : public HandlersTest {
 protected:
  void SetUp() override {
    HandlersTest::SetUp();
    root_ = std::filesystem::path(::testing::TempDir()) / "vidrax_presets";
    // Leftovers of an interrupted run could otherwise be found by the preset search.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "data");
    std::filesystem::create_directories(root_ / "home" / ".vidrax");
    // Points both places the search looks in at the scratch tree, so presets installed on the
    // machine are not picked up.
    setenv("VIDRAX_DATADIR", (root_ / "data").c_str(), 1);
    setenv("HOME", (root_ / "home").c_str(), 1);
    install_fake_layer_classes();
  }
  void TearDown() override {
    unsetenv("VIDRAX_DATADIR");
    std::filesystem::remove_all(root_);
    HandlersTest::TearDown();
  }
  void write(const std::filesystem::path &p, const std::string &text) { std::ofstream(p) << text; }
  std::string codec_opt(const char *key) {
    const AVStrDictEntry *e = strdict_get(group_.sets.codec_opts, key, nullptr, 0);
    return e ? e->value : "<none>";
  }
  std::filesystem::path root_;
};

// Each candidate file gives g a different value, so g alone shows which file was read.
TEST_F(PresetTest, SearchOrderAndContents) {
  write(root_ / "home" / ".vidrax" / "fast.vxpreset", "g=1\n");
  write(root_ / "home" / ".vidrax" / "x264-fast.vxpreset", "g=2\n");
  // With the codec known from -c:v, "<codec>-<name>" in the data dir is
  // tried before the home directory.
  write(root_ / "data" / "x264-fast.vxpreset", "# comment\n\n\r\nvcodec=libfoo\ng=3\nflags=+psnr\nmuxrate=5\n");
  ASSERT_EQ(opt("c:v", "x264"), 1);
  ASSERT_EQ(opt("vpre", "fast"), 1);
  // Reaching this value also shows that the comment line and the empty lines, with either line
  // ending, were skipped.
  EXPECT_EQ(codec_opt("g"), "3");
  EXPECT_EQ(codec_opt("flags"), "+psnr");
  // Lines of one preset are sorted by the kind of option: g and flags went to the codec options,
  // muxrate goes to the format options.
  const AVStrDictEntry *mux = strdict_get(group_.sets.format_opts, "muxrate", nullptr, 0);
  ASSERT_NE(mux, nullptr);
  EXPECT_STREQ(mux->value, "5");
  // One entry comes from -c:v and the second from the preset's own vcodec line, which acts like a
  // codec option for video.
  ASSERT_EQ(fo_.codec_names.count, 2);
  EXPECT_STREQ(fo_.codec_names.values[1].u.str, "libfoo");
  EXPECT_STREQ(fo_.codec_names.values[1].specifier, "v");
  // The preset's options must end up in the group's sets, with nothing left behind in the pending
  // ones.
  EXPECT_EQ(strdict_count(cmd_pending_sets()->codec_opts), 0);

  // Without a matching codec the plain name is used; the home directory
  // comes before the build's data directory.
  ASSERT_EQ(opt("apre", "fast"), 1);
  // The value 3 from the video preset is overwritten, since both presets write to the same group.
  EXPECT_EQ(codec_opt("g"), "1");

  write(root_ / "by_path.txt", "g=7\n");
  // With -fpre the argument is a path to the file itself, with no search and no added extension.
  ASSERT_EQ(opt("fpre", (root_ / "by_path.txt").c_str()), 1);
  EXPECT_EQ(codec_opt("g"), "7");
}

TEST_F(PresetTest, Failures) {
  // The first line is valid, so the error has to come from the second one, which has no equals
  // sign.
  write(root_ / "data" / "broken.vxpreset", "g=1\njust words\n");
  write(root_ / "data" / "unknown.vxpreset", "nosuchoption=1\n");
  // An overlong line is reported as a syntax error even though it has the form of a valid
  // assignment.
  write(root_ / "data" / "long.vxpreset", "g=" + std::string(1200, '1') + "\n");
  const std::string data = (root_ / "data").string();
  struct Case {
    const char *name;
    std::string message;
  };
  // The expected texts are regular expressions searched for in standard error, so a leading part
  // of the message is enough. The unknown option's row contains a line feed because the message
  // quotes the line as read.
  const Case cases[] = {
      {"missing", "File for preset 'missing' not found"},
      {"libx264-lossless_fast", "Please use -preset <speed> -qp 0"},
      {"broken", data + "/broken.vxpreset: Invalid syntax: 'just words"},
      {"unknown", data + "/unknown.vxpreset: Invalid option or argument: 'nosuchoption=1\n', parsed as 'nosuchoption' = '1'"},
      {"long", data + "/long.vxpreset: Invalid syntax: 'g=111"},
  };
  // Each failing preset ends the process, so each row needs its own child.
  for (const Case &c : cases)
    EXPECT_EXIT(
        {
          log_set_callback(log_default_sink);
          (void)opt("spre", c.name);
        },
        ::testing::ExitedWithCode(1), c.message)
        << c.name;
}

TEST_F(HandlersTest, FullHelpListsLayerClasses) {
  install_fake_layer_classes();
  ::testing::internal::CaptureStdout();
  (void)help_show(nullptr, "h", "full");
  // Pushes out what stdio still buffers, so the whole help text is part of the capture.
  std::fflush(stdout);
  const std::string full = ::testing::internal::GetCapturedStdout();
  log_set_callback(log_default_sink);
  EXPECT_NE(full.find("Advanced Audio options:"), std::string::npos);
  EXPECT_NE(full.find("TestCodecContext"), std::string::npos);
  EXPECT_NE(full.find("TestResampler"), std::string::npos);
}

}  // namespace
