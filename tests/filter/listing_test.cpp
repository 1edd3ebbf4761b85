// The "-filters" listing and the "-h filter=NAME" help topic.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "filter/filter_list.h"
#include "support/filter_test_support.h"

namespace {

// list_filters() writes to standard output rather than the log, so the test captures stdout around
// that one call and then inspects the text as a single string.
TEST(Listing, FiltersTableShowsFlagsAndPads) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(list_filters(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  // rfind with a start position of 0 can match at index 0 or not at all, so a result of 0 proves
  // that the legend is the very beginning of the output.
  EXPECT_EQ(out.rfind("Filters:\n  T.. = Timeline support\n  .S. = Slice threading\n  ..C = Command support\n"
                      "  A = Audio input/output\n  V = Video input/output\n"
                      "  N = Dynamic number and/or type of input/output\n  | = Source or sink filter\n",
                      0),
            0u);
  // Each entry is a complete row with its padding and newline, so a changed flag, column width or
  // description fails here. The flag columns follow the legend: "TS." for hflip means timeline and
  // slice threading without commands.
  for (const char *line : {
           " ... anull             A->A       Pass the source unchanged to the output.\n",
           " ... asplit            A->N       Pass on the audio input to N audio outputs.\n",
           " TS. hflip             V->V       Horizontally flip the input video.\n",
           " ... split             V->N       Pass on the input to N video outputs.\n",
           " .S. transpose         V->V       Transpose input video.\n",
           " T.. vflip             V->V       Flip the input video vertically.\n",
           " ... abuffer           |->A       Buffer audio frames, and make them accessible to the filterchain.\n",
           " ... buffersink        V->|       Buffer video frames, and make them available to the end of the filter "
           "graph.\n",
       })
    EXPECT_NE(out.find(line), std::string::npos) << line;
  // Registry order: the endpoints come last, as in the full list.
  EXPECT_LT(out.find(" anull "), out.find(" hflip "));
  // The spaces around each name matter: " abuffer " cannot match inside " abuffersink ", nor "
  // buffersink " inside " abuffersink ".
  EXPECT_LT(out.find(" vflip "), out.find(" abuffer "));
  EXPECT_LT(out.find(" abuffersink "), out.find(" buffersink "));
}

// The help text goes to the log, so LogCapture is used here instead of a stdout capture. The log
// is cleared between topics; otherwise a line printed for an earlier filter could satisfy a later
// check.
TEST(Listing, HelpTopicDescribesAFilter) {
  LogCapture log{LOG_TRACE};
  EXPECT_EQ(show_filter_help("transpose"), 0);
  const std::string text = log.text();
  EXPECT_EQ(text.rfind("Filter transpose\n  Transpose input video.\n    slice threading supported\n    Inputs:\n"
                       "       #0: default (video)\n    Outputs:\n       #0: default (video)\n",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("dir"), std::string::npos);
  EXPECT_NE(text.find("set transpose direction"), std::string::npos);
  EXPECT_NE(text.find("clock_flip"), std::string::npos);
  log.clear();
  EXPECT_EQ(show_filter_help("split"), 0);
  EXPECT_TRUE(log.contains("    Outputs:\n        dynamic (depending on the options)\n"));
  log.clear();
  EXPECT_EQ(show_filter_help("buffer"), 0);
  EXPECT_TRUE(log.contains("    Inputs:\n        none (source filter)\n"));
  log.clear();
  EXPECT_EQ(show_filter_help("hflip"), 0);
  EXPECT_TRUE(log.contains("This filter has support for timeline through the 'enable' option.\n"));
  log.clear();
  // A null name is answered with a message, and it is the message that is checked here, not the
  // return value.
  show_filter_help(nullptr);
  EXPECT_TRUE(log.contains("No filter name specified.\n"));
  show_filter_help("nosuch");
  EXPECT_TRUE(log.contains("Unknown filter 'nosuch'.\n"));
}

// Both calls write into one capture and the comparison is exact, so the message may appear once in
// total: one of the two calls must print nothing to stdout.
TEST(Listing, DeviceListsHaveNoDevices) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(list_sources(nullptr), 0);
  EXPECT_EQ(list_sinks("alsa,opt=1"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nDevice name is not provided.\nYou can pass devicename[,opt1=val1[,opt2=val2...]] as an argument.\n");
}

}  // namespace
