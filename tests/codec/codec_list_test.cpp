// The codec listings and the decoder/encoder help topics.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_list.h"
#include "support/log_capture.h"
#include "codec/support/test_codecs.h"

namespace {

// Captures stdout around each listing or help call and compares the text with literal rows from
// the registered test codecs. The listing tests check a fixed legend and split the output with
// lines_of, which drops the newlines and adds no empty last entry when the text ends in one. The
// detail and help tests also hold a LogCapture, because refusals and private options are reported
// through the log and not on stdout. The expected strings mirror the registered records, so
// changing a test codec's name, description or capabilities means changing the rows here too.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Compares whole rows, so column padding and trailing blanks count as well as the words.
bool has_line(const std::vector<std::string> &lines, const std::string &want) {
  for (const std::string &l : lines)
    if (l == want) return true;
  return false;
}

TEST(CodecList, Codecs) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(list_codecs(), 0);
  std::string out = testing::internal::GetCapturedStdout();
  const std::string header =
      "Codecs:\n D..... = Decoding supported\n .E.... = Encoding supported\n ..V... = Video codec\n"
      " ..A... = Audio codec\n ..S... = Subtitle codec\n ..D... = Data codec\n ..T... = Attachment codec\n"
      " ...I.. = Intra frame-only codec\n ....L. = Lossy compression\n .....S = Lossless compression\n -------\n";
  // Has to stop the test on a mismatch: the substr below would throw if the output were shorter
  // than the legend. compare itself copes with short output and just reports a difference.
  ASSERT_EQ(out.compare(0, header.size(), header), 0) << out.substr(0, 600);
  std::vector<std::string> lines = lines_of(out.substr(header.size()));
  // One row is expected for each listed descriptor, so adding or hiding a descriptor changes this
  // number. The assertion also guards lines[0] and lines.back() against an empty vector.
  ASSERT_EQ(lines.size(), 511u);
  // Sorted by kind, then name: digits come first among the video codecs.
  EXPECT_EQ(lines[0], " ..VI.S 012v                 Uncompressed 4:2:2 10-bit");
  // Eleven characters cover the leading blank, six flags, one blank and the three-letter name,
  // which leaves the description unchecked.
  EXPECT_EQ(lines.back().substr(0, 11), " ..T... ttf");
  EXPECT_TRUE(has_line(lines, " ..V.LS h264                 H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10"));
  EXPECT_TRUE(has_line(lines, " DEV.LS daala                Daala (decoders: vxtest_daala ) (encoders: vxtest_daala_enc )"));
  // A decoder named like its descriptor alone would not be listed; one
  // differently named one lists them all.
  EXPECT_TRUE(has_line(lines, " D.V.L. vvc                  H.266 / VVC (Versatile Video Coding) (decoders: vxtest_vvc_exp vvc )"));
  EXPECT_TRUE(has_line(lines, " ..AIL. aac                  AAC (Advanced Audio Coding)"));
  EXPECT_TRUE(has_line(lines, " ..D... bin_data             binary data"));
  // The search covers the whole row, so the word may not turn up in a name, a description or a
  // decoder list either.
  for (const std::string &l : lines) EXPECT_EQ(l.find("_deprecated"), std::string::npos) << l;
}

TEST(CodecList, DecodersAndEncoders) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(list_decoders(), 0);
  std::string out = testing::internal::GetCapturedStdout();
  const std::string header =
      "Decoders:\n V..... = Video\n A..... = Audio\n S..... = Subtitle\n .F.... = Frame-level multithreading\n"
      " ..S... = Slice-level multithreading\n ...X.. = Codec is experimental\n ....B. = Supports draw_horiz_band\n"
      " .....D = Supports direct rendering method 1\n ------\n";
  ASSERT_EQ(out.compare(0, header.size(), header), 0) << out.substr(0, 600);
  std::vector<std::string> lines = lines_of(out.substr(header.size()));
  // Test decoders in descriptor order (kind, then name), each id's
  // decoders in registration order.
  std::vector<std::string> mine;
  // The blanks around vvc pick out the decoder of exactly that name. A row that merely ends in
  // "(codec vvc)" has a bracket after the name and is taken only if it also contains vxtest_.
  for (const std::string &l : lines)
    if (l.find("vxtest_") != std::string::npos || l.find(" vvc ") != std::string::npos) mine.push_back(l);
  // The codec suffix appears where a decoder's name differs from its descriptor's, which is why
  // the vvc row has none. Comparing the whole vector checks the order and also that no other test
  // decoder slipped in.
  const std::vector<std::string> expected = {
      " V..... vxtest_avs3_a         (codec avs3)",
      " V..... vxtest_avs3_b        second (codec avs3)",
      " V..... vxtest_avs3_hw       Test AVS3 hardware decoder (codec avs3)",
      " V.S..D vxtest_daala         Test Daala decoder (codec daala)",
      " V..X.. vxtest_vvc_exp       experimental (codec vvc)",
      " VF.... vvc                  Test VVC decoder",
      " A..... vxtest_4gv            (codec 4gv)",
      " A....D vxtest_codec2        Test codec2 decoder (codec codec2)",
      " A..... vxtest_smv            (codec smv)",
  };
  EXPECT_EQ(mine, expected);

  testing::internal::CaptureStdout();
  EXPECT_EQ(list_encoders(), 0);
  out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(out.compare(0, 10, "Encoders:\n"), 0);
  // The legend stays in this time, which does no harm because the rows are looked up by content
  // and not by position.
  lines = lines_of(out);
  EXPECT_TRUE(has_line(lines, " V..X.. vxtest_daala_enc     Test Daala encoder (codec daala)"));
  EXPECT_TRUE(has_line(lines, " A..... vxtest_codec2        Test codec2 encoder (codec codec2)"));
  // A decoder row must not leak into the encoder listing, even though daala has an encoder as
  // well.
  EXPECT_FALSE(has_line(lines, " V.S..D vxtest_daala         Test Daala decoder (codec daala)"));
}

// Returns what print_codec_details wrote to stdout and, if asked, copies the log text out before
// the LogCapture goes out of scope.
std::string details_of(const AVCodec *codec, std::string *logged = nullptr) {
  LogCapture log;
  testing::internal::CaptureStdout();
  print_codec_details(codec);
  std::string out = testing::internal::GetCapturedStdout();
  if (logged) *logged = log.all();
  return out;
}

TEST(CodecList, CodecDetails) {
  // The blank before the newline is part of the expected text: it follows the last general
  // capability, while "none" and the threading line end without one.
  EXPECT_EQ(details_of(&test_codecs::daala_dec),
            "Decoder vxtest_daala [Test Daala decoder]:\n"
            "    General capabilities: dr1 threads \n"
            "    Threading capabilities: slice\n"
            "    Supported framerates: 25/1 30000/1001\n"
            "    Supported pixel formats: yuv420p gray\n");
  EXPECT_EQ(details_of(&test_codecs::avs3_dec_hw),
            "Decoder vxtest_avs3_hw [Test AVS3 hardware decoder]:\n"
            "    General capabilities: delay avoidprobe hardware \n"
            "    Threading capabilities: none\n"
            "    Supported hardware devices: drm \n");
  // A decoder with no description still prints its empty brackets, and lists it does not have
  // produce no line at all.
  EXPECT_EQ(details_of(&test_codecs::avs3_dec_a),
            "Decoder vxtest_avs3_a []:\n"
            "    General capabilities: none\n"
            "    Threading capabilities: none\n");
  std::string logged;
  // Unlike the cases above, this output ends in an extra empty line, so the last "\n" must stay.
  EXPECT_EQ(details_of(&test_codecs::codec2_dec, &logged),
            "Decoder vxtest_codec2 [Test codec2 decoder]:\n"
            "    General capabilities: dr1 chconf \n"
            "    Threading capabilities: none\n"
            "    Supported sample rates: 8000 16000\n"
            "    Supported sample formats: s16\n"
            "    Supported channel layouts: mono stereo\n"
            "\n");
  // The private options go through the option listing.
  EXPECT_NE(logged.find("vxtest_codec2 decoder AVOptions"), std::string::npos) << logged;
  EXPECT_NE(logged.find("mode"), std::string::npos) << logged;
  EXPECT_EQ(details_of(&test_codecs::codec2_enc).substr(0, 44), "Encoder vxtest_codec2 [Test codec2 encoder]:");
}

TEST(CodecList, HelpTopics) {
  // The two null pointers differ in strength: a null stdout_start demands empty stdout, while a
  // null error leaves the log unchecked.
  struct Case {
    const char *name;
    bool encoder;
    const char *stdout_start;  // null: nothing on stdout
    const char *error;         // null: no error line
  };
  // The refusals come in three kinds: no name, a name that is neither codec nor descriptor, and a
  // descriptor with no implementation in the wanted direction. The last row shows that a decoder's
  // own name does not help when an encoder is asked for.
  const Case cases[] = {
      {nullptr, false, nullptr, "No codec name specified.\n"},
      {"nonexistent", false, nullptr, "Codec 'nonexistent' is not recognized by Vidrax.\n"},
      {"h264", false, nullptr,
       "Codec 'h264' is known to Vidrax, but no decoders for it are available. Vidrax might need to be recompiled "
       "with additional external libraries.\n"},
      {"avs3", true, nullptr,
       "Codec 'avs3' is known to Vidrax, but no encoders for it are available. Vidrax might need to be recompiled "
       "with additional external libraries.\n"},
      {"vxtest_daala", false, "Decoder vxtest_daala [", nullptr},
      {"daala", true, "Encoder vxtest_daala_enc [", nullptr},  // found through the descriptor
      {"vxtest_daala", true, nullptr, "Codec 'vxtest_daala' is not recognized by Vidrax.\n"},
  };
  for (const Case &c : cases) {
    LogCapture log;
    testing::internal::CaptureStdout();
    // The result is 0 for refusals too, so the log line is what tells them from a successful help
    // request.
    EXPECT_EQ(c.encoder ? show_encoder_help(c.name) : show_decoder_help(c.name), 0);
    std::string out = testing::internal::GetCapturedStdout();
    const char *what = c.name ? c.name : "(null)";
    if (c.stdout_start)
      EXPECT_EQ(out.compare(0, strlen(c.stdout_start), c.stdout_start), 0) << what << ": " << out;
    else
      EXPECT_EQ(out, "") << what;
    if (c.error) {
      EXPECT_TRUE(log.has(c.error, LOG_ERROR)) << what << ": " << log.all();
    }
  }
  // Every decoder of a descriptor name is described.
  testing::internal::CaptureStdout();
  // No decoder is itself called avs3, so the name resolves through the descriptor and all three of
  // its decoders must appear.
  EXPECT_EQ(show_decoder_help("avs3"), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Decoder vxtest_avs3_a []:"), std::string::npos);
  EXPECT_NE(out.find("Decoder vxtest_avs3_b [second]:"), std::string::npos);
  EXPECT_NE(out.find("Decoder vxtest_avs3_hw ["), std::string::npos);
}

}  // namespace
