// Stream specifiers over a hand-built container, the last-match rule and
// the per-stream filtering of codec options.
#include <gtest/gtest.h>

#include <string>

#include "cli/cmdline.h"
#include "cli/file_options.h"
#include "cli/stream_spec.h"
#include "cli/support/cli_test_support.h"
#include "cli/layer_classes.h"
#include "cli/option_table.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/log.h"

namespace {

// Streams: 0 video, 1 audio (eng), 2 video (attached picture), 3 audio
// (fre), 4 subtitle, 5 data, 6 attachment, 7 video without parameters.
// Program 1 holds streams 1, 2, 3; program 0x10 holds 0 and 3.
class StreamSpecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_cli_state();
    (void)strdict_set(&eng_, "language", "eng", 0);
    (void)strdict_set(&fre_, "language", "fre", 0);
    (void)strdict_set(&fre_, "title", "Commentary", 0);
    const StreamMediaType types[] = {STREAM_MEDIA_VIDEO,    STREAM_MEDIA_AUDIO, STREAM_MEDIA_VIDEO,
                                     STREAM_MEDIA_AUDIO,    STREAM_MEDIA_SUBTITLE, STREAM_MEDIA_DATA,
                                     STREAM_MEDIA_ATTACHMENT, STREAM_MEDIA_VIDEO};
    for (int i = 0; i < 8; i++) {
      StreamFacts &s = streams_[i];
      s = StreamFacts{};
      s.index = i;
      s.media_type = types[i];
      s.codec_id = 1;
      s.format = 0;
      s.width = 640;
      s.height = 480;
      s.sample_rate = 48000;
      s.channels = 2;
      s.id = 0x100 + i;
    }
    streams_[1].metadata = eng_;
    streams_[3].metadata = fre_;
    streams_[2].disposition = STREAM_DISPOSITION_ATTACHED_PIC;
    streams_[7].format = -1;
    programs_[0] = {1, prog1_, 3};
    programs_[1] = {0x10, prog16_, 2};
    container_.streams = streams_;
    container_.nb_streams = 8;
    container_.programs = programs_;
    container_.nb_programs = 2;
  }
  void TearDown() override {
    strdict_free(&eng_);
    strdict_free(&fre_);
    reset_cli_state();
  }

  // The indexes of the streams that spec matches, e.g. "0 2".
  std::string matches(const char *spec) {
    std::string out;
    for (const StreamFacts &s : streams_) {
      const int r = stream_spec_match(&container_, &s, spec);
      if (r < 0) return "error " + std::to_string(r);
      if (r) out += (out.empty() ? "" : " ") + std::to_string(s.index);
    }
    return out;
  }

  AVStrDict *eng_ = nullptr;
  AVStrDict *fre_ = nullptr;
  StreamFacts streams_[8];
  int prog1_[3] = {1, 2, 3};
  int prog16_[2] = {0, 3};
  ProgramFacts programs_[2];
  ContainerFacts container_{};
  LogCapture log_;
};

TEST_F(StreamSpecTest, MatchTable) {
  struct Case {
    const char *spec;
    const char *streams;
  };
  const Case cases[] = {
      {"", "0 1 2 3 4 5 6 7"},
      {"v", "0 2 7"},
      {"V", "0 7"},
      {"a", "1 3"},
      {"s", "4"},
      {"d", "5"},
      {"t", "6"},
      {"3", "3"},
      {"0x3", "3"},
      {"v:1", "2"},
      {"V:1", "7"},
      {"a:0", "1"},
      {"v:5", ""},
      {"p:1", "1 2 3"},
      {"p:1:a", "1 3"},
      {"p:1:v", "2"},
      {"p:1:a:1", "3"},
      {"p:1:0", "1"},
      {"p:0x10:1", "3"},
      {"p:020:a", "3"},  // leading 0: octal
      {"p:2", ""},
      {"#0x101", "1"},
      {"#257", "1"},
      {"i:0x104", "4"},
      {"a:#0x103", "3"},
      {"m:language", "1 3"},
      {"m:language:eng", "1"},
      {"m:LANGUAGE:fre", "3"},  // keys compare without case
      {"m:title:commentary", ""},
      {"a:m:title", "3"},
      {"u", "0 1 2 3 4 5 6"},
      {"v:u", "0 2"},
  };
  for (const Case &c : cases) EXPECT_EQ(matches(c.spec), c.streams) << "specifier " << c.spec;
}

TEST_F(StreamSpecTest, InvalidSpecifiers) {
  const char *const cases[] = {"1a", "x", "va", "p:", "p:x", "p:1a", "#", "#1x", "i:", "a:1:", "u:v", "v:1:a", "3:"};
  for (const char *spec : cases) {
    log_.clear();
    EXPECT_EQ(stream_spec_match(&container_, &streams_[0], spec), AVERR_INVAL) << spec;
    EXPECT_TRUE(log_.contains(std::string("Invalid stream specifier: ") + spec + ".\n", LOG_ERROR)) << spec;
  }
  log_.clear();
  EXPECT_EQ(stream_spec_check(&container_, &streams_[0], "1a"), AVERR_INVAL);
  // The front end's check repeats the message.
  const std::string all = log_.text();
  EXPECT_NE(all.find("Invalid stream specifier: 1a.\n"), all.rfind("Invalid stream specifier: 1a.\n"));
}

TEST_F(StreamSpecTest, UsableParameters) {
  StreamFacts s = streams_[1];
  EXPECT_TRUE(stream_params_usable(&s));
  s.sample_rate = 0;
  EXPECT_FALSE(stream_params_usable(&s));
  s = streams_[0];
  s.height = 0;
  EXPECT_FALSE(stream_params_usable(&s));
  s = streams_[4];
  s.codec_id = 0;
  EXPECT_FALSE(stream_params_usable(&s));
  s.codec_id = 5;
  s.media_type = STREAM_MEDIA_UNKNOWN;
  EXPECT_FALSE(stream_params_usable(&s));
}

TEST_F(StreamSpecTest, LastMatchWinsAndWarns) {
  FileOptions fo;
  file_options_init(&fo, nullptr);
  for (const auto &[key, value] : {std::pair{"c", "copy"}, {"c:a", "pcm_s16le"}, {"c:v", "rawvideo"}, {"c:a:1", "x"}})
    ASSERT_EQ(cmd_write_option(&fo, cmd_find_option(vidrax_options, key), key, value), 0);
  const StreamOptValue *v = per_stream_lookup(&fo.codec_names, "c", &container_, &streams_[3]);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v->u.str, "x");
  EXPECT_TRUE(log_.contains("Multiple -c, -codec, -acodec, -vcodec, -scodec or -dcodec options specified for "
                            "stream 3, only the last option '-c:a:1 x' will be used.\n",
                            LOG_WARNING));
  log_.clear();
  v = per_stream_lookup(&fo.codec_names, "c", &container_, &streams_[4]);
  EXPECT_STREQ(v->u.str, "copy");
  EXPECT_EQ(log_.text(), "");

  ASSERT_EQ(cmd_write_option(&fo, cmd_find_option(vidrax_options, "ar"), "ar", "44100"), 0);
  ASSERT_EQ(cmd_write_option(&fo, cmd_find_option(vidrax_options, "ar:a"), "ar:a", "48000"), 0);
  v = per_stream_lookup(&fo.audio_sample_rate, "ar", &container_, &streams_[1]);
  EXPECT_EQ(v->u.i, 48000);
  EXPECT_TRUE(log_.contains("Multiple -ar options specified for stream 1, only the last option '-ar:a 48000' will be "
                            "used.\n"));
  EXPECT_EQ(per_stream_lookup(&fo.frame_sizes, "s", &container_, &streams_[0]), nullptr);
  file_options_release(&fo);
}

TEST_F(StreamSpecTest, CodecOptionsPerStream) {
  install_fake_layer_classes();
  AVStrDict *set = nullptr;
  for (const auto &[k, val] : {std::pair{"g:v", "12"}, {"b:a", "128k"}, {"vprofile", "2"}, {"aac_only", "1"}, {"b", "1M"}})
    ASSERT_EQ(strdict_set(&set, k, val, 0), 0);
  container_.is_output = true;
  // No codec registry: every entry that reaches the stream is kept.
  AVStrDict *video = nullptr;
  ASSERT_EQ(codec_opts_for_stream(set, 1, &container_, &streams_[0], nullptr, &video), 0);
  std::string text;
  for (const AVStrDictEntry *e = strdict_next(video, nullptr); e; e = strdict_next(video, e))
    text += std::string(e->key) + "=" + e->value + " ";
  EXPECT_EQ(text, "g=12 vprofile=2 aac_only=1 b=1M ");

  // With a codec, only options the codec context (or the codec) knows, and
  // type-prefixed ones lose their letter.
  CodecOptScope codec{nullptr};
  AVStrDict *audio = nullptr;
  ASSERT_EQ(codec_opts_for_stream(set, 1, &container_, &streams_[1], &codec, &audio), 0);
  text.clear();
  for (const AVStrDictEntry *e = strdict_next(audio, nullptr); e; e = strdict_next(audio, e))
    text += std::string(e->key) + "=" + e->value + " ";
  EXPECT_EQ(text, "ac_only=1 b=1M ");  // "b" replaced the earlier "b:a" value
  strdict_free(&video);
  strdict_free(&audio);

  AVStrDict **per_stream = nullptr;
  ASSERT_EQ(probe_opts_for_streams(&container_, set, &per_stream), 0);
  EXPECT_EQ(strdict_count(per_stream[4]), 3);  // the subtitle stream: every key without a type specifier
  probe_opts_free(&per_stream, container_.nb_streams);
  EXPECT_EQ(per_stream, nullptr);
  strdict_free(&set);
}

}  // namespace
