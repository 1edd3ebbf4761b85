// Codec options that no stream took.
#include "cli/unused_options.h"

#include <gtest/gtest.h>

#include "support/cli_test_support.h"
#include "util/error.h"
#include "util/log.h"

namespace {

// Owns a dictionary for the length of a test. set() returns the object so that calls can be
// chained, which is why it uses EXPECT: the ASSERT macros need a function returning void.
struct Dict {
  AVStrDict *d = nullptr;
  ~Dict() { strdict_free(&d); }
  Dict &set(const char *k, const char *v) {
    EXPECT_EQ(strdict_set(&d, k, v, 0), 0);
    return *this;
  }
};

TEST(UnusedCodecOpts, KeysTakenByAStreamAreQuietOthersWarnOnce) {
  Dict group, stream;
  group.set("b:v", "1000").set("b:a", "64000").set("ar", "8000");
  stream.set("ar", "8000");
  // One dictionary per stream; null is a stream without options.
  const AVStrDict *used[] = {nullptr, stream.d};
  LogCapture log;
  // "b" reaches no stream ("b:v" and "b:a" share the stripped key).
  EXPECT_EQ(unused_codec_opts_check(group.d, used, 2, -1, nullptr), 0);
  EXPECT_TRUE(log.contains("Codec AVOption b (set bitrate (in bits/s)) has not been used for any stream. The most "
                           "likely reason is either wrong type"));
  EXPECT_FALSE(log.contains("AVOption ar"));
  log.clear();
  // Once a stream holds "b", both "b:v" and "b:a" count as used.
  stream.set("b", "1");
  EXPECT_EQ(unused_codec_opts_check(group.d, used, 2, -1, nullptr), 0);
  EXPECT_EQ(log.text(LOG_WARNING), "");
}

TEST(UnusedCodecOpts, InputsNameTheFileAndUnknownKeysAreIgnored) {
  Dict group;
  group.set("flags:v", "+bitexact").set("no_such_option_anywhere", "1");
  LogCapture log;
  // No streams at all, so no option can have been taken. The index and the name turn up in the
  // message as "#2 (in.wav)".
  EXPECT_EQ(unused_codec_opts_check(group.d, nullptr, 0, 2, "in.wav"), 0);
  EXPECT_TRUE(log.contains("Codec AVOption flags () specified for input file #2 (in.wav) has not been used for any "
                           "stream."));
  EXPECT_FALSE(log.contains("no_such_option_anywhere"));
}

TEST(UnusedCodecOpts, EmptyGroupSaysNothing) {
  LogCapture log;
  // A null dictionary is an empty group, not an error.
  EXPECT_EQ(unused_codec_opts_check(nullptr, nullptr, 0, -1, nullptr), 0);
  EXPECT_EQ(log.text(), "");
}

}  // namespace
