/*
 * Calls the sample format and channel layout listings with standard output captured and compares
 * the text they print. The sample format table is short enough to compare whole. The layout
 * listing is split into lines, its line count is checked first, and then chosen rows are compared
 * by index, so adding or moving an entry shifts the later expectations.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/listing_media.h"

namespace {

// The line feeds are dropped, and one at the very end adds no empty last line.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ListingAudio, SampleFormats) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(list_sample_fmts(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "name   depth\n"
            "u8        8 \n"
            "s16      16 \n"
            "s32      32 \n"
            "flt      32 \n"
            "dbl      64 \n"
            "u8p       8 \n"
            "s16p     16 \n"
            "s32p     32 \n"
            "fltp     32 \n"
            "dblp     64 \n"
            "s64      64 \n"
            "s64p     64 \n");
}

TEST(ListingAudio, Layouts) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(list_layouts(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  // Searches the whole text, so an unnamed id is caught wherever it is printed.
  EXPECT_EQ(out.find("USR"), std::string::npos);  // unnamed ids are skipped
  const std::vector<std::string> lines = lines_of(out);
  // 2 header lines, 30 named channels, a blank line, 2 header lines, 31 layouts.
  ASSERT_EQ(lines.size(), 2u + 30u + 1u + 2u + 31u);
  EXPECT_EQ(lines[0], "Individual channels:");
  EXPECT_EQ(lines[1], "NAME           DESCRIPTION");
  EXPECT_EQ(lines[2], "FL             front left");
  EXPECT_EQ(lines[8], "FLC            front left-of-center");
  EXPECT_EQ(lines[19], "TBR            top back right");
  EXPECT_EQ(lines[20], "DL             downmix left");  // ids 18..28 have no name
  EXPECT_EQ(lines[31], "BFR            bottom front right");
  EXPECT_EQ(lines[32], "");
  EXPECT_EQ(lines[33], "Standard channel layouts:");
  EXPECT_EQ(lines[34], "NAME           DECOMPOSITION");
  EXPECT_EQ(lines[35], "mono           FC");
  EXPECT_EQ(lines[35 + 13], "5.1(side)      FL+FR+FC+LFE+SL+SR");
  // This name is 14 characters long and fills its column exactly, leaving the single separating
  // space.
  EXPECT_EQ(lines[35 + 24], "7.1(wide-side) FL+FR+FC+LFE+FLC+FRC+SL+SR");
  EXPECT_EQ(lines[35 + 28], "hexadecagonal  FL+FR+FC+BL+BR+BC+SL+SR+TFL+TFC+TFR+TBL+TBC+TBR+WL+WR");
  // Index 65, the last of the 66 lines.
  EXPECT_EQ(lines[35 + 30],
            "22.2           FL+FR+FC+LFE+BL+BR+FLC+FRC+BC+SL+SR+TC+TFL+TFC+TFR+TBL+TBC+TBR+LFE2+TSL+TSR+BFC+BFL+BFR");
}

}  // namespace
