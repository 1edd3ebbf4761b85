// The -pix_fmts and -colors listings.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/listing_media.h"

namespace {

// Runs one listing with standard output captured and returns its lines. The status is checked with
// EXPECT_EQ because the fatal ASSERT forms only work in functions returning void.
std::vector<std::string> captured_lines(int (*listing)()) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(listing(), 0);
  std::istringstream in(testing::internal::GetCapturedStdout());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ListingPixFmt, PixelFormats) {
  const std::vector<std::string> lines = captured_lines(list_pix_fmts);
  // 8 header lines and 227 formats with values 0 to 226. The check is fatal because the indexing
  // below would otherwise run past the end.
  ASSERT_EQ(lines.size(), 8u + 227u);
  const char *const header[] = {
      "Pixel formats:",
      "I.... = Supported Input  format for conversion",
      ".O... = Supported Output format for conversion",
      "..H.. = Hardware accelerated format",
      "...P. = Paletted format",
      "....B = Bitstream format",
      "FLAGS NAME            NB_COMPONENTS BITS_PER_PIXEL BIT_DEPTHS",
      "-----",
  };
  for (int i = 0; i < 8; i++) EXPECT_EQ(lines[i], header[i]);
  // Line 8 + value: the formats in value order.
  EXPECT_EQ(lines[8 + 0], "IO... yuv420p                3             12      8-8-8");
  EXPECT_EQ(lines[8 + 9], "IO..B monow                  1              1      1");
  EXPECT_EQ(lines[8 + 11], "I..P. pal8                   1              8      8");
  EXPECT_EQ(lines[8 + 26], "IO... rgba                   4             32      8-8-8-8");
  // Bits per pixel are averaged over the subsampled chroma: 10 + 2 * 10 / 4 = 15.
  EXPECT_EQ(lines[8 + 62], "IO... yuv420p10le            3             15      10-10-10");
  // A hardware format describes no components, so its counts and depth are printed as 0.
  EXPECT_EQ(lines[8 + 179], "..H.. drm_prime              0              0      0");
  EXPECT_EQ(lines[8 + 219], "IO..B xv30be                 3             30      10-10-10");
  // The last format: 4 components of 32 bits make 128.
  EXPECT_EQ(lines[8 + 226], "IO... rgbaf32le              4            128      32-32-32-32");
}

TEST(ListingPixFmt, Colors) {
  const std::vector<std::string> lines = captured_lines(list_colors);
  // One header line and 140 colours, so the n-th colour is at index n.
  ASSERT_EQ(lines.size(), 1u + 140u);
  EXPECT_EQ(lines[0], "name                             #RRGGBB");
  EXPECT_EQ(lines[1], "AliceBlue                        #f0f8ff");
  EXPECT_EQ(lines[30], "Darkorange                       #ff8c00");
  EXPECT_EQ(lines[140], "YellowGreen                      #9acd32");
}

}  // namespace
