/*
 * Pins the numeric values of the error codes and the messages error_text produces for them.
 * Lookups go through one helper that presets the buffer, so the tests see both the text and
 * whether it was terminated. Known codes and system errors return 0, while an unknown number still
 * gets a readable message but a negative result. Size limits and the fixed-size variant are
 * checked last.
 */
#include "util/error.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>

namespace {

// The buffer is filled with 'X' and has no terminator of its own, so one that error_text fails to
// write shows up as trailing garbage. The size must be 1 to 256: with 0 nothing is written and the
// string constructor would find no end.
std::string text_of(int code, size_t size = 128, int *result = nullptr) {
  char buf[256];
  std::memset(buf, 'X', sizeof buf);
  const int ret = error_text(code, buf, size);
  // The result is optional, for callers interested only in the text.
  if (result) *result = ret;
  return std::string(buf);
}

TEST(ErrorCodes, TagValues) {
  struct Case {
    int code;
    int value;
  } cases[] = {
      {AVERR_BSF_NOT_FOUND, -1179861752},      {AVERR_BUG, -558323010},
      {AVERR_BUG2, -541545794},                {AVERR_BUFFER_TOO_SMALL, -1397118274},
      {AVERR_DECODER_NOT_FOUND, -1128613112},  {AVERR_DEMUXER_NOT_FOUND, -1296385272},
      {AVERR_ENCODER_NOT_FOUND, -1129203192},  {AVERR_EOF, -541478725},
      {AVERR_EXIT, -1414092869},               {AVERR_EXTERNAL, -542398533},
      {AVERR_FILTER_NOT_FOUND, -1279870712},   {AVERR_INPUT_CHANGED, -1668179713},
      {AVERR_INVALIDDATA, -1094995529},        {AVERR_MUXER_NOT_FOUND, -1481985528},
      {AVERR_OPTION_NOT_FOUND, -1414549496},   {AVERR_OUTPUT_CHANGED, -1668179714},
      {AVERR_PATCHWELCOME, -1163346256},       {AVERR_PROTOCOL_NOT_FOUND, -1330794744},
      {AVERR_STREAM_NOT_FOUND, -1381258232},   {AVERR_UNKNOWN, -1313558101},
      {AVERR_EXPERIMENTAL, -733130664},        {AVERR_HTTP_BAD_REQUEST, -808465656},
      {AVERR_HTTP_UNAUTHORIZED, -825242872},   {AVERR_HTTP_FORBIDDEN, -858797304},
      {AVERR_HTTP_NOT_FOUND, -875574520},      {AVERR_HTTP_OTHER_4XX, -1482175736},
      {AVERR_HTTP_SERVER_ERROR, -1482175992},  {AVERR_AGAIN, -11},
      {AVERR_NOMEM, -12},                      {AVERR_INVAL, -22},
      {AVERR_NOSYS, -38},                      {AVERR_IO, -5},
      {AVERR_NOENT, -2},                       {AVERR_RANGE, -34},
      {AVERR_PIPE, -32},                       {AVERR_TIMEDOUT, -110},
      {AVERR_INTR, -4},                        {AVERR_NOSPC, -28},
      {AVERR_DOM, -33},                        {AVERR_NOTSUP, -95},
  };
  // Comparing with literals catches a changed constant that code using only the names would not
  // notice. The small values are negated errno numbers.
  for (const Case &c : cases) EXPECT_EQ(c.code, c.value);
}

TEST(ErrorText, TableTexts) {
  struct Case {
    int code;
    const char *text;
  } cases[] = {
      {AVERR_BSF_NOT_FOUND, "Bitstream filter not found"},
      {AVERR_BUG, "Internal bug, should not have happened"},
      {AVERR_BUG2, "Internal bug, should not have happened"},
      {AVERR_BUFFER_TOO_SMALL, "Buffer too small"},
      {AVERR_DECODER_NOT_FOUND, "Decoder not found"},
      {AVERR_DEMUXER_NOT_FOUND, "Demuxer not found"},
      {AVERR_ENCODER_NOT_FOUND, "Encoder not found"},
      {AVERR_EOF, "End of file"},
      {AVERR_EXIT, "Immediate exit requested"},
      {AVERR_EXTERNAL, "Generic error in an external library"},
      {AVERR_FILTER_NOT_FOUND, "Filter not found"},
      {AVERR_INPUT_CHANGED, "Input changed"},
      {AVERR_INVALIDDATA, "Invalid data found when processing input"},
      {AVERR_MUXER_NOT_FOUND, "Muxer not found"},
      {AVERR_OPTION_NOT_FOUND, "Option not found"},
      {AVERR_OUTPUT_CHANGED, "Output changed"},
      {AVERR_PATCHWELCOME, "Not yet implemented in Vidrax, patches welcome"},
      {AVERR_PROTOCOL_NOT_FOUND, "Protocol not found"},
      {AVERR_STREAM_NOT_FOUND, "Stream not found"},
      {AVERR_UNKNOWN, "Unknown error occurred"},
      {AVERR_EXPERIMENTAL, "Experimental feature"},
      {AVERR_HTTP_BAD_REQUEST, "Server returned 400 Bad Request"},
      {AVERR_HTTP_UNAUTHORIZED, "Server returned 401 Unauthorized (authorization failed)"},
      {AVERR_HTTP_FORBIDDEN, "Server returned 403 Forbidden (access denied)"},
      {AVERR_HTTP_NOT_FOUND, "Server returned 404 Not Found"},
      {AVERR_HTTP_OTHER_4XX, "Server returned 4XX Client Error, but not one of 40{0,1,3,4}"},
      {AVERR_HTTP_SERVER_ERROR, "Server returned 5XX Server Error reply"},
  };
  // Uniqueness is checked on codes, not texts, because AVERR_BUG and AVERR_BUG2 share one message.
  std::set<int> codes;
  for (const Case &c : cases) {
    // Starting at 1 makes sure the 0 expected below was set by the call.
    int ret = 1;
    EXPECT_EQ(text_of(c.code, 128, &ret), c.text);
    EXPECT_EQ(ret, 0);
    // insert().second is false when the code is already in the set.
    EXPECT_TRUE(codes.insert(c.code).second) << "duplicate code " << c.code;
  }
  // These two codes are neighbours, so this guards against one lookup landing on the other's
  // entry.
  EXPECT_NE(text_of(AVERR_INPUT_CHANGED), text_of(AVERR_OUTPUT_CHANGED));
}

TEST(ErrorText, SystemErrorsUseTheCLibraryText) {
  for (int e : {ENOENT, EAGAIN, ENOMEM, EINVAL, EIO, EPIPE}) {
    int ret = 1;
    // The wording depends on the C library, so it is compared with strerror instead of a literal.
    EXPECT_EQ(text_of(-e, 128, &ret), std::strerror(e));
    EXPECT_EQ(ret, 0);
  }
}

TEST(ErrorText, UnknownNumbers) {
  struct Case {
    int code;
    const char *text;
  } cases[] = {
      {1, "Error number 1 occurred"},  // positive: no errno
      {-100000, "Error number -100000 occurred"},
      {INT_MIN, "Error number -2147483648 occurred"},
  };
  // INT_MIN has no positive counterpart in int, so it must be handled without plain negation; its
  // message prints the number unchanged.
  for (const Case &c : cases) {
    int ret = 0;
    EXPECT_EQ(text_of(c.code, 128, &ret), c.text);
    // The message is filled in although the call reports failure.
    EXPECT_LT(ret, 0) << c.code;
  }
}

TEST(ErrorText, TruncatesAndTerminates) {
  // Four bytes hold three characters and the terminator; one byte holds the terminator alone.
  EXPECT_EQ(text_of(AVERR_EOF, 4), "End");
  EXPECT_EQ(text_of(AVERR_EOF, 1), "");
  // The cut also applies to the formatted message for unknown numbers.
  EXPECT_EQ(text_of(1, 6), "Error");
  // Only the length is checked, as the system text varies.
  EXPECT_EQ(text_of(-ENOENT, 3).size(), 2u);
  char untouched = 'X';
  (void)error_text(AVERR_EOF, &untouched, 0);
  // With size 0 not even a terminator may be written.
  EXPECT_EQ(untouched, 'X');
}

TEST(ErrorText, Text64) {
  // All 40 characters of this message must arrive uncut.
  EXPECT_STREQ(error_text_64(AVERR_INVALIDDATA).text, "Invalid data found when processing input");
  EXPECT_STREQ(error_text_64(-ENOENT).text, std::strerror(ENOENT));
}

}  // namespace
