// Splitting argument vectors into groups, and the option-row look-ups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cmdline.h"
#include "cli/layer_classes.h"
#include "cli/option_table.h"
#include "cli/support/cli_test_support.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/log.h"

namespace {

// A group as text: "name URL: key=value key=value | codec{k=v} format{k=v}".
std::string dict_text(const AVStrDict *d) {
  std::string s;
  for (const AVStrDictEntry *e = strdict_next(d, nullptr); e; e = strdict_next(d, e))
    s += std::string(s.empty() ? "" : " ") + e->key + "=" + e->value;
  return s;
}

std::string group_text(const CmdGroup &g) {
  std::string s = std::string(g.def->name) + " " + g.arg + ":";
  for (int i = 0; i < g.nb_opts; i++)
    s += std::string(" ") + g.opts[i].key + "=" + (g.opts[i].value ? g.opts[i].value : "(null)");
  if (g.sets.codec_opts) s += " codec{" + dict_text(g.sets.codec_opts) + "}";
  if (g.sets.format_opts) s += " format{" + dict_text(g.sets.format_opts) + "}";
  if (g.sets.scaler_opts) s += " scaler{" + dict_text(g.sets.scaler_opts) + "}";
  if (g.sets.resampler_opts) s += " resampler{" + dict_text(g.sets.resampler_opts) + "}";
  return s;
}

// Global group first, then inputs, then outputs, each in command-line order.
std::vector<std::string> split_to_text(std::initializer_list<const char *> args, int *result) {
  Argv argv(args);
  CmdParseContext ctx;
  *result = cmd_split(&ctx, argv.argc(), argv.argv(), vidrax_options, vidrax_groups, VIDRAX_GROUP_COUNT);
  std::vector<std::string> out;
  if (*result >= 0) {
    out.push_back(group_text(ctx.global_group));
    for (int i = 0; i < ctx.lists[GROUP_INFILE].nb_groups; i++) out.push_back(group_text(ctx.lists[GROUP_INFILE].groups[i]));
    for (int i = 0; i < ctx.lists[GROUP_OUTFILE].nb_groups; i++)
      out.push_back(group_text(ctx.lists[GROUP_OUTFILE].groups[i]));
  }
  cmd_parse_context_free(&ctx);
  return out;
}

class SplitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_cli_state();
    install_fake_layer_classes();
  }
  void TearDown() override { reset_cli_state(); }
  LogCapture log_;
};

struct SplitCase {
  std::initializer_list<const char *> args;
  std::vector<std::string> groups;
};

TEST_F(SplitTest, GroupsOptionsAndPendingSets) {
  const SplitCase cases[] = {
      // Per-file options go to the file that follows them; global ones stay global.
      {{"-y", "-ss", "5", "-i", "in.wav", "-c:a", "pcm", "out.wav"},
       {"global : y=1", "input url in.wav: ss=5", "output url out.wav: c:a=pcm"}},
      // Each output keeps only the options given before its own URL.
      {{"-i", "in", "-c:v", "a", "o1", "-c:v", "b", "o2"},
       {"global :", "input url in:", "output url o1: c:v=a", "output url o2: c:v=b"}},
      // Layer options travel with their group, specifier included.
      {{"-g:v", "12", "-packetsize", "188", "-sws_flags", "+bicubic", "-dither_method", "1", "out"},
       {"global :",
        "output url out: codec{g:v=12} format{packetsize=188} scaler{sws_flags=+bicubic} resampler{dither_method=1}"}},
      // A type letter in front of a codec option still finds it.
      {{"-vprofile", "2", "out"}, {"global :", "output url out: codec{vprofile=2}"}},
      // An option both layers know goes to both.
      {{"-strict", "1", "out"}, {"global :", "output url out: codec{strict=1} format{strict=1}"}},
      // "no" in front of a boolean sets it to 0; "-" and anything after "--" are URLs.
      {{"-nostdin", "-", "--", "-weird"}, {"global : nostdin=0", "output url -:", "output url -weird:"}},
      // Prefix rule: "-c:v" is "c", "-codec:a" is "codec".
      {{"-codec:a", "x", "-c:v:0", "y", "o"}, {"global :", "output url o: codec:a=x c:v:0=y"}},
      // An information option takes the next argument, whatever it is.
      {{"-h", "-v"}, {"global : h=-v"}},
      {{"-h"}, {"global : h=(null)"}},
      // Options that need no argument get "1".
      {{"-re", "-i", "x", "-shortest", "o"}, {"global :", "input url x: re=1", "output url o: shortest=1"}},
  };
  for (const SplitCase &c : cases) {
    int result;
    std::vector<std::string> groups = split_to_text(c.args, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(groups, c.groups) << "first argument: " << *c.args.begin();
  }
}

TEST_F(SplitTest, FlagsOptionsAppend) {
  int result;
  auto groups = split_to_text({"-flags", "+a", "-flags", "-b", "-g", "1", "-g", "2", "out"}, &result);
  ASSERT_EQ(result, 0);
  EXPECT_EQ(groups[1], "output url out: codec{flags=+a-b g=2}");
}

TEST_F(SplitTest, Failures) {
  struct Failure {
    std::initializer_list<const char *> args;
    int error;
    const char *message;
  };
  const Failure cases[] = {
      {{"-bogus", "x"}, AVERR_OPTION_NOT_FOUND, "Unrecognized option 'bogus'.\n"},
      {{"-i"}, AVERR_INVAL, "Missing argument for option 'i'.\n"},
      {{"-ss"}, AVERR_INVAL, "Missing argument for option 'ss'.\n"},
      // The "no" form of a row that is not boolean is unknown.
      {{"-noss", "1"}, AVERR_OPTION_NOT_FOUND, "Unrecognized option 'noss'.\n"},
      // Flag-less layer options do not count.
      {{"-hidden", "1"}, AVERR_OPTION_NOT_FOUND, "Unrecognized option 'hidden'.\n"},
      {{"-srcw", "640", "out"}, AVERR_INVAL,
       "Directly using dozirad dimensions/format options is not supported, please use the -s or -pix_fmt options\n"},
  };
  for (const Failure &c : cases) {
    log_.clear();
    int result;
    split_to_text(c.args, &result);
    EXPECT_EQ(result, c.error) << *c.args.begin();
    EXPECT_TRUE(log_.contains(c.message, LOG_ERROR)) << log_.text();
  }
  EXPECT_TRUE(log_.contains("Error parsing option 'srcw' with argument '640'.\n", LOG_ERROR));
}

TEST_F(SplitTest, TrailingOptionsWarnAndAreDropped) {
  struct Case {
    std::initializer_list<const char *> args;
    bool warns;
  };
  const Case cases[] = {
      {{"-i", "in", "out", "-c:v", "x"}, true},
      {{"-i", "in", "out", "-g", "5"}, true},
      {{"-i", "in", "out", "-sws_flags", "1"}, false},  // only codec and format sets count
      {{"-i", "in", "-y", "out"}, false},
  };
  for (const Case &c : cases) {
    log_.clear();
    int result;
    split_to_text(c.args, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(log_.contains("Trailing option(s) found in the command: may be ignored.\n", LOG_WARNING), c.warns)
        << *(c.args.begin() + 3);
    EXPECT_EQ(strdict_count(cmd_pending_sets()->codec_opts), 0);
  }
}

TEST_F(SplitTest, DebugRoutingMessages) {
  log_set_level(LOG_DEBUG);
  int result;
  split_to_text({"-strict", "1", "out"}, &result);
  EXPECT_TRUE(log_.contains("Routing option strict to both codec and muxer layer\n", LOG_VERBOSE));
  // "-debug" raises the log level at once.
  log_set_level(LOG_INFO);
  cmd_set_layer_class(CMD_CLASS_CODEC, nullptr);
  split_to_text({"-debug", "1", "out"}, &result);
  EXPECT_EQ(log_get_level(), LOG_DEBUG);
}

TEST_F(SplitTest, SecretsAreMaskedInMessages) {
  log_set_level(LOG_DEBUG);
  int result;
  split_to_text({"-i", "http://user:hunter2@host/a", "out"}, &result);
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(log_.contains("hunter2"));
  EXPECT_TRUE(log_.contains("http://user:***@host/a"));
}

TEST(FindOption, PrefixRuleAndLocate) {
  EXPECT_STREQ(cmd_find_option(vidrax_options, "c:v")->name, "c");
  EXPECT_STREQ(cmd_find_option(vidrax_options, "codec:a:0")->name, "codec");
  EXPECT_STREQ(cmd_find_option(vidrax_options, "-help")->name, "-help");
  EXPECT_EQ(cmd_find_option(vidrax_options, "cx"), nullptr);
  EXPECT_STREQ(cmd_find_option(vidrax_options, "s")->name, "s");

  Argv argv({"-ss", "hide_banner", "-y", "-nohide_banner", "-loglevel", "debug", "-x", "version"});
  // The argument of -ss is skipped; the "no" form is found; an unknown
  // option skips one argument.
  EXPECT_EQ(cmd_locate(argv.argc(), argv.argv(), vidrax_options, "hide_banner"), 4);
  EXPECT_EQ(cmd_locate(argv.argc(), argv.argv(), vidrax_options, "loglevel"), 5);
  EXPECT_EQ(cmd_locate(argv.argc(), argv.argv(), vidrax_options, "x"), 7);
  EXPECT_EQ(cmd_locate(argv.argc(), argv.argv(), vidrax_options, "version"), 0);
}

TEST(OptionTable, RowsAndFamilies) {
  int rows = 0;
  for (const CmdOption *r = vidrax_options; r->name; r++) {
    rows++;
    // Per-file rows are input or output rows; no row has two value kinds.
    if (r->flags & CMDF_PERFILE) {
      EXPECT_TRUE(r->flags & (CMDF_INPUT | CMDF_OUTPUT)) << r->name;
    }
    const uint32_t kinds = r->flags & CMDF_VALUE_KINDS;
    EXPECT_EQ(kinds & (kinds - 1), 0u) << r->name;
  }
  EXPECT_EQ(rows, 190);
  const char *const *codec = option_family_names("vcodec");
  ASSERT_NE(codec, nullptr);
  EXPECT_STREQ(codec[0], "c");
  EXPECT_STREQ(codec[5], "dcodec");
  EXPECT_EQ(codec[6], nullptr);
  EXPECT_EQ(option_family_names("metadata"), nullptr);
}

TEST(OptionTableDeath, PerFileRowWithoutDirectionAborts) {
  const CmdOption broken[] = {cmd_handler("x", CMDF_PERFILE, nullptr, "broken"), cmd_table_end()};
  Argv argv({});
  EXPECT_DEATH(cmd_early_scan(argv.argc(), argv.argv(), broken), "");
}

}  // namespace
