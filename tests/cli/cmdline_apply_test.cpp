// Applying groups: values by kind, per-stream lists, aliases, handlers that
// write the group's option sets, and the number parsers' messages.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>

#include "cli/cmdline.h"
#include "cli/file_options.h"
#include "cli/option_table.h"
#include "cli/pipeline.h"
#include "cli/settings.h"
#include "cli/support/cli_test_support.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/log.h"
#include "util/rational.h"

namespace {

std::string list_text(const StreamOptList &l, bool strings = true) {
  std::string s;
  for (int i = 0; i < l.count; i++) {
    s += std::string(s.empty() ? "" : " ") + "[" + l.values[i].specifier + "]";
    s += strings ? std::string(l.values[i].u.str) : std::to_string(l.values[i].u.i);
  }
  return s;
}

std::string get(const AVStrDict *d, const char *key) {
  const AVStrDictEntry *e = strdict_get(d, key, nullptr, DICT_CASE_SENSITIVE);
  return e ? e->value : "<none>";
}

// Splits args (one output file "out" at the end unless given) and applies
// its last output group to fo.
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_cli_state();
    file_options_init(&fo_, nullptr);
  }
  void TearDown() override {
    file_options_release(&fo_);
    cmd_parse_context_free(&ctx_);
    reset_cli_state();
  }

  int apply_output(std::initializer_list<const char *> args) {
    argv_ = std::make_unique<Argv>(args);
    int ret = cmd_split(&ctx_, argv_->argc(), argv_->argv(), vidrax_options, vidrax_groups, VIDRAX_GROUP_COUNT);
    if (ret < 0) return ret;
    ret = cmd_apply_group(nullptr, &ctx_.global_group);
    if (ret < 0) return ret;
    CmdGroupList &outs = ctx_.lists[GROUP_OUTFILE];
    if (!outs.nb_groups) return -1000;
    fo_.group = &outs.groups[outs.nb_groups - 1];
    return cmd_apply_group(&fo_, fo_.group);
  }

  FileOptions fo_;
  CmdParseContext ctx_{};
  std::unique_ptr<Argv> argv_;
  LogCapture log_;
};

TEST_F(ApplyTest, FreshRecordDefaults) {
  EXPECT_EQ(fo_.start_time, AV_TS_UNSET);
  EXPECT_EQ(fo_.start_time_eof, AV_TS_UNSET);
  EXPECT_EQ(fo_.recording_time, INT64_MAX);
  EXPECT_EQ(fo_.stop_time, INT64_MAX);
  EXPECT_EQ(fo_.limit_filesize, INT64_MAX);
  EXPECT_EQ(fo_.chapters_input_file, INT_MAX);
  EXPECT_EQ(fo_.accurate_seek, 1);
  EXPECT_EQ(fo_.thread_queue_size, -1);
  EXPECT_EQ(fo_.input_sync_ref, -1);
  EXPECT_EQ(fo_.find_stream_info, 1);
  EXPECT_FLOAT_EQ(fo_.mux_max_delay, 0.7f);
  EXPECT_FLOAT_EQ(fo_.shortest_buf_duration, 10.0f);
  EXPECT_EQ(global_settings.stdin_interaction, 1);
  EXPECT_EQ(global_settings.print_stats, -1);
  EXPECT_EQ(global_settings.stats_period, 500000);
  EXPECT_FLOAT_EQ(global_settings.max_error_rate, 2.0f / 3.0f);
}

TEST_F(ApplyTest, ValuesByKind) {
  ASSERT_EQ(apply_output({"-t", "1:02.5", "-fs", "9007199254740993", "-muxdelay", "0.25", "-map_chapters", "0x10",
                          "-f", "wav", "-f", "matroska", "-shortest", "-nobitexact", "-y", "-nostdin",
                          "-max_error_rate", "0.5", "out"}),
            0);
  EXPECT_EQ(fo_.recording_time, 62500000);
  EXPECT_EQ(fo_.limit_filesize, 9007199254740993LL);  // exact, beyond a double's integers
  EXPECT_FLOAT_EQ(fo_.mux_max_delay, 0.25f);
  EXPECT_EQ(fo_.chapters_input_file, 16);
  EXPECT_STREQ(fo_.format, "matroska");
  EXPECT_EQ(fo_.shortest, 1);
  EXPECT_EQ(fo_.bitexact, 0);
  EXPECT_EQ(global_settings.overwrite_yes, 1);
  EXPECT_EQ(global_settings.stdin_interaction, 0);
  EXPECT_FLOAT_EQ(global_settings.max_error_rate, 0.5f);
}

TEST_F(ApplyTest, PerStreamListsKeepSpecifiersInOrder) {
  ASSERT_EQ(apply_output({"-c", "copy", "-codec:a", "pcm_s16le", "-vcodec", "v1", "-acodec", "a1", "-scodec", "s1",
                          "-ch_layout", "stereo", "-channel_layout:a:1", "mono", "-vtag", "avc1", "-atag:0", "x",
                          "-ar", "48000", "-vframes", "10", "-vf", "null", "-af", "anull", "-aq", "3", "-qscale",
                          "2", "-qscale:a", "4", "-absf", "aac_adtstoasc", "out"}),
            0);
  EXPECT_EQ(list_text(fo_.codec_names), "[]copy [a]pcm_s16le [v]v1 [a]a1 [s]s1");
  EXPECT_EQ(list_text(fo_.channel_layouts), "[]stereo [a:1]mono");
  EXPECT_EQ(list_text(fo_.codec_tags), "[v]avc1 [0:a]x");
  EXPECT_EQ(list_text(fo_.audio_sample_rate, false), "[]48000");
  ASSERT_EQ(fo_.max_frames.count, 1);
  EXPECT_STREQ(fo_.max_frames.values[0].specifier, "v");
  EXPECT_EQ(fo_.max_frames.values[0].u.i64, 10);
  EXPECT_EQ(list_text(fo_.filters), "[v]null [a]anull");
  ASSERT_EQ(fo_.qscale.count, 3);
  EXPECT_STREQ(fo_.qscale.values[0].specifier, "a");
  EXPECT_DOUBLE_EQ(fo_.qscale.values[0].u.dbl, 3.0);
  EXPECT_STREQ(fo_.qscale.values[1].specifier, "v");
  EXPECT_STREQ(fo_.qscale.values[2].specifier, "a");
  EXPECT_TRUE(log_.contains("Please use -q:a or -q:v, -qscale is ambiguous\n", LOG_WARNING));
  EXPECT_EQ(list_text(fo_.bitstream_filters), "[a]aac_adtstoasc");
}

TEST_F(ApplyTest, HandlersWriteTheGroupsCodecOptions) {
  ASSERT_EQ(apply_output({"-b", "1M", "-ab", "128k", "-b:v:1", "2M", "-profile", "high", "-profile:a", "lc",
                          "-timecode", "01:00:00:00", "out"}),
            0);
  const AVStrDict *codec = fo_.group->sets.codec_opts;
  EXPECT_EQ(get(codec, "b:v"), "1M");
  EXPECT_EQ(get(codec, "b:a"), "128k");
  EXPECT_EQ(get(codec, "b:v:1"), "2M");
  EXPECT_EQ(get(codec, "profile:v"), "high");
  EXPECT_EQ(get(codec, "profile:a"), "lc");
  EXPECT_EQ(get(codec, "gop_timecode"), "01:00:00:00");
  EXPECT_EQ(list_text(fo_.metadata), "[g]timecode=01:00:00:00");
  EXPECT_TRUE(log_.contains("Please use -b:a or -b:v, -b is ambiguous\n", LOG_WARNING));
  EXPECT_TRUE(log_.contains("Please use -profile:a or -profile:v, -profile is ambiguous\n", LOG_WARNING));
}

TEST_F(ApplyTest, HandlerLists) {
  ASSERT_EQ(apply_output({"-map", "0:v", "-map", "-0:a?", "-attach", "font.ttf", "-streamid", "2:0x101",
                          "-map_channel", "-1", "-map_channel", "-1:1.2", "-timestamp", "2001-02-03 04:05:06Z",
                          "out"}),
            0);
  ASSERT_EQ(fo_.nb_stream_maps, 2);
  EXPECT_STREQ(fo_.stream_maps[1], "-0:a?");
  ASSERT_EQ(fo_.nb_attachments, 1);
  EXPECT_STREQ(fo_.attachments[0], "font.ttf");
  ASSERT_EQ(fo_.nb_streamid_map, 3);
  EXPECT_EQ(fo_.streamid_map[0], 0);
  EXPECT_EQ(fo_.streamid_map[2], 257);
  ASSERT_EQ(fo_.nb_channel_maps, 2);
  const ChannelMapEntry muted = fo_.channel_maps[0];
  EXPECT_EQ(muted.file_index, -1);
  EXPECT_EQ(muted.channel_index, -1);
  EXPECT_EQ(muted.out_file_index, -1);
  EXPECT_EQ(fo_.channel_maps[1].out_file_index, 1);
  EXPECT_EQ(fo_.channel_maps[1].out_stream_index, 2);
  EXPECT_EQ(list_text(fo_.metadata), "[]creation_time=2001-02-03T04:05:06+0000");
  EXPECT_TRUE(log_.contains("timestamp is deprecated, set the 'creation_time' metadata tag instead.\n"));
}

TEST_F(ApplyTest, InputOptionOnAnOutputIsRefused) {
  EXPECT_EQ(apply_output({"-i", "in", "-re", "out"}), AVERR_INVAL);
  EXPECT_TRUE(log_.contains("Option re (read input at native frame rate; equivalent to -readrate 1) cannot be "
                            "applied to output url out -- you are trying to apply an input option to an output "
                            "file or vice versa. Move this option before the file it belongs to.\n",
                            LOG_ERROR));
}

TEST_F(ApplyTest, HandlerFailureIsReported) {
  EXPECT_EQ(apply_output({"-target", "pal-laserdisc", "out"}), AVERR_INVAL);
  EXPECT_TRUE(log_.contains("Unknown target: laserdisc\n", LOG_ERROR));
  EXPECT_TRUE(log_.contains("Failed to set value 'pal-laserdisc' for option 'target': Invalid argument\n", LOG_ERROR));
}

TEST_F(ApplyTest, TargetSettingsStayInTheirFile) {
  install_fake_layer_classes();
  // The user's own -g before -target wins; nothing reaches the second file.
  ASSERT_EQ(apply_output({"-g", "99", "-target", "pal-vcd", "o1", "-c:v", "x", "o2"}), 0);
  EXPECT_EQ(list_text(fo_.codec_names), "[v]x");
  EXPECT_EQ(fo_.group->sets.codec_opts, nullptr);
  EXPECT_EQ(fo_.group->sets.format_opts, nullptr);

  file_options_release(&fo_);
  file_options_init(&fo_, &ctx_.lists[GROUP_OUTFILE].groups[0]);
  ASSERT_EQ(cmd_apply_group(&fo_, fo_.group), 0);
  const CmdOptionSets &sets = fo_.group->sets;
  EXPECT_EQ(get(sets.codec_opts, "g"), "99");
  EXPECT_EQ(get(sets.codec_opts, "b:v"), "1150000");
  EXPECT_EQ(get(sets.codec_opts, "b:a"), "224000");
  EXPECT_EQ(get(sets.format_opts, "packetsize"), "2324");
  EXPECT_EQ(get(sets.format_opts, "muxrate"), "1411200");
  EXPECT_EQ(list_text(fo_.codec_names), "[v]mpeg1video [a]mp2");
  EXPECT_EQ(list_text(fo_.frame_sizes), "[]352x288");
  EXPECT_EQ(list_text(fo_.frame_rates), "[]25");
  EXPECT_STREQ(fo_.format, "vcd");
  EXPECT_FLOAT_EQ(fo_.mux_preload, 0.44f);
  EXPECT_EQ(strdict_count(cmd_pending_sets()->codec_opts), 0);
}

TEST_F(ApplyTest, TargetGuessesTheNormFromTheInputs) {
  StreamFacts streams[2]{};
  streams[0].media_type = STREAM_MEDIA_AUDIO;
  streams[0].time_base = {1, 48000};
  streams[1].index = 1;
  streams[1].media_type = STREAM_MEDIA_VIDEO;
  streams[1].time_base = {1, 25};
  ContainerFacts input{};
  input.streams = streams;
  input.nb_streams = 2;
  opened_input_register(&input);
  ASSERT_EQ(apply_output({"-target", "vcd", "out"}), 0);
  EXPECT_TRUE(log_.contains("Assuming PAL for target.\n", LOG_INFO));
  EXPECT_EQ(list_text(fo_.frame_sizes), "[]352x288");

  file_options_release(&fo_);
  file_options_init(&fo_, nullptr);
  cmd_parse_context_free(&ctx_);
  streams[1].time_base = {1001, 30000};
  ASSERT_EQ(apply_output({"-target", "dv", "out"}), 0);
  EXPECT_TRUE(log_.contains("Assuming NTSC for target.\n", LOG_INFO));
  EXPECT_EQ(list_text(fo_.frame_pix_fmts), "[]yuv411p");
  EXPECT_EQ(list_text(fo_.frame_rates), "[]30000/1001");
}

TEST_F(ApplyTest, ParseOneAndLayerFallback) {
  install_fake_layer_classes();
  CmdGroup group{};
  fo_.group = &group;
  EXPECT_EQ(cmd_parse_one(&fo_, "frames:a", "7", vidrax_options), 1);
  EXPECT_EQ(cmd_parse_one(&fo_, "noshortest", nullptr, vidrax_options), 0);
  EXPECT_EQ(cmd_parse_one(&fo_, "shortest", "0", vidrax_options), 0);
  EXPECT_EQ(fo_.shortest, 1);  // a boolean named directly is set
  EXPECT_EQ(cmd_parse_one(&fo_, "g", "30", vidrax_options), 1);
  EXPECT_EQ(get(group.sets.codec_opts, "g"), "30");
  EXPECT_EQ(strdict_count(cmd_pending_sets()->codec_opts), 0);
  EXPECT_EQ(cmd_parse_one(&fo_, "t", nullptr, vidrax_options), AVERR_INVAL);
  EXPECT_TRUE(log_.contains("Missing argument for option 't'\n", LOG_ERROR));
  EXPECT_EQ(cmd_parse_one(&fo_, "nonsense", "1", vidrax_options), AVERR_OPTION_NOT_FOUND);
  cmd_option_sets_free(&group.sets);
  fo_.group = nullptr;
}

TEST_F(ApplyTest, OpenFilesGivesEachFileItsOwnRecord) {
  Argv argv({"-i", "in", "-c:v", "a", "o1", "-c:v", "b", "o2"});
  ASSERT_EQ(cmd_split(&ctx_, argv.argc(), argv.argv(), vidrax_options, vidrax_groups, VIDRAX_GROUP_COUNT), 0);
  static std::vector<std::string> seen;
  seen.clear();
  auto opener = [](FileOptions *fo, const char *url) noexcept -> int {
    seen.push_back(std::string(url) + "=" + list_text(fo->codec_names));
    return std::string(url) == "o2" ? AVERR_IO : 0;
  };
  EXPECT_EQ(cmd_open_files(&ctx_.lists[GROUP_OUTFILE], "output", opener), AVERR_IO);
  EXPECT_EQ(seen, (std::vector<std::string>{"o1=[v]a", "o2=[v]b"}));
  EXPECT_TRUE(log_.contains("Error opening output file o2.\n", LOG_ERROR));
}

using ApplyDeathTest = ApplyTest;

TEST_F(ApplyDeathTest, NumberAndTimeErrorsAreFatal) {
  struct Case {
    std::initializer_list<const char *> args;
    const char *message;
  };
  const Case cases[] = {
      {{"-ar", "44k1", "out"}, "Expected number for ar but found: 44k1"},
      {{"-ar", "", "out"}, "Expected number for ar but found: "},
      {{"-ac", "3000000000", "out"}, "The value for ac was 3000000000 which is not within -2147483648.000000 - 2147483647.000000"},
      {{"-ac", "1.5", "out"}, "Expected int64 for ac but found 1.5"},
      {{"-fs", "9223372036854775808", "out"}, "The value for fs was 9223372036854775808 which is not within"},
      {{"-fs", "1e19", "out"}, "The value for fs was 1e19 which is not within"},
      {{"-t", "soon", "out"}, "Invalid duration value for t: soon"},
      {{"-timestamp", "yesterday", "out"}, "Invalid date value for timestamp: yesterday"},
      {{"-streamid", "1024:1", "out"}, "The value for streamid was 1024 which is not within 0.000000 - 1023.000000"},
      {{"-streamid", "2.5:1", "out"}, "Expected int for streamid but found 2.5"},
      {{"-streamid", "7", "out"}, "Invalid value '7' for option 'streamid', required syntax is 'index:value'"},
      {{"-map_channel", "0.1", "out"}, "Syntax error, mapchan usage: \\[file.stream.channel\\|-1\\]"},
      {{"-map_channel", "0.0.1", "out"}, "mapchan: invalid input file index: 0"},
      {{"-target", "vcd", "out"}, "Could not determine norm \\(PAL/NTSC/NTSC-Film\\) for target."},
      {{"-vsync", "auto", "out"}, "Expected number for vsync but found: auto"},
  };
  for (const Case &c : cases) {
    EXPECT_EXIT(
        {
          log_set_callback(log_default_sink);
          (void)apply_output(c.args);
        },
        ::testing::ExitedWithCode(1), c.message)
        << *c.args.begin();
  }
}

}  // namespace
