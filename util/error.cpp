/*
 * Turns error codes into message text. error_text looks in a fixed table first, then hands the
 * negated code to the C library as an errno number, and writes a numbered fallback text if that
 * fails too. error_text_64 wraps it with a returned buffer, so callers need no storage of their
 * own.
 */
#include "util/error.h"

#include <climits>
#include <cstdio>
#include <cstring>

// The XSI variant: fills the caller's buffer and reports failure, where the
// GNU strerror_r that C++ gets may return a static string instead.
extern "C" int __xpg_strerror_r(int errnum, char *buf, size_t buflen) noexcept;

namespace {

struct ErrorEntry {
  int code;
  const char *tag;
  const char *text;
};

// Searched in order; the first match wins.
constexpr ErrorEntry ERROR_TABLE[] = {
    {AVERR_BSF_NOT_FOUND, "BSF_NOT_FOUND", "Bitstream filter not found"},
    {AVERR_BUG, "BUG", "Internal bug, should not have happened"},
    {AVERR_BUG2, "BUG2", "Internal bug, should not have happened"},
    {AVERR_BUFFER_TOO_SMALL, "BUFFER_TOO_SMALL", "Buffer too small"},
    {AVERR_DECODER_NOT_FOUND, "DECODER_NOT_FOUND", "Decoder not found"},
    {AVERR_DEMUXER_NOT_FOUND, "DEMUXER_NOT_FOUND", "Demuxer not found"},
    {AVERR_ENCODER_NOT_FOUND, "ENCODER_NOT_FOUND", "Encoder not found"},
    {AVERR_EOF, "EOF", "End of file"},
    {AVERR_EXIT, "EXIT", "Immediate exit requested"},
    {AVERR_EXTERNAL, "EXTERNAL", "Generic error in an external library"},
    {AVERR_FILTER_NOT_FOUND, "FILTER_NOT_FOUND", "Filter not found"},
    {AVERR_INPUT_CHANGED, "INPUT_CHANGED", "Input changed"},
    {AVERR_INVALIDDATA, "INVALIDDATA", "Invalid data found when processing input"},
    {AVERR_MUXER_NOT_FOUND, "MUXER_NOT_FOUND", "Muxer not found"},
    {AVERR_OPTION_NOT_FOUND, "OPTION_NOT_FOUND", "Option not found"},
    {AVERR_OUTPUT_CHANGED, "OUTPUT_CHANGED", "Output changed"},
    {AVERR_PATCHWELCOME, "PATCHWELCOME", "Not yet implemented in Vidrax, patches welcome"},
    {AVERR_PROTOCOL_NOT_FOUND, "PROTOCOL_NOT_FOUND", "Protocol not found"},
    {AVERR_STREAM_NOT_FOUND, "STREAM_NOT_FOUND", "Stream not found"},
    {AVERR_UNKNOWN, "UNKNOWN", "Unknown error occurred"},
    {AVERR_EXPERIMENTAL, "EXPERIMENTAL", "Experimental feature"},
    {AVERR_HTTP_BAD_REQUEST, "HTTP_BAD_REQUEST", "Server returned 400 Bad Request"},
    {AVERR_HTTP_UNAUTHORIZED, "HTTP_UNAUTHORIZED", "Server returned 401 Unauthorized (authorization failed)"},
    {AVERR_HTTP_FORBIDDEN, "HTTP_FORBIDDEN", "Server returned 403 Forbidden (access denied)"},
    {AVERR_HTTP_NOT_FOUND, "HTTP_NOT_FOUND", "Server returned 404 Not Found"},
    {AVERR_HTTP_OTHER_4XX, "HTTP_OTHER_4XX", "Server returned 4XX Client Error, but not one of 40{0,1,3,4}"},
    {AVERR_HTTP_SERVER_ERROR, "HTTP_SERVER_ERROR", "Server returned 5XX Server Error reply"},
};

}  // namespace

// The table holds codes that are not negated errno values. AVERR_NOENT is not among them, so it
// reaches the library as ENOENT.
int error_text(int code, char *buf, size_t size) noexcept {
  for (const ErrorEntry &entry : ERROR_TABLE) {
    if (entry.code == code) {
      // A size of 0 leaves buf untouched, yet the code still counts as known. Otherwise snprintf
      // truncates and terminates the text.
      if (size) std::snprintf(buf, size, "%s", entry.text);
      return 0;
    }
  }
  // INT_MIN has no positive counterpart; the C library knows no such number.
  int failure = code == INT_MIN ? EINVAL : __xpg_strerror_r(-code, buf, size);
  if (failure == 0) return 0;
  if (failure < 0) failure = errno > 0 ? errno : EINVAL;  // C libraries that report through errno
  // Replaces whatever the library left in buf. A code of 7 is looked up as -7, which is no errno
  // number, and gives "Error number 7 occurred".
  if (size) std::snprintf(buf, size, "Error number %d occurred", code);
  // failure is positive here, so the result is always negative.
  return -failure;
}

ErrorText64 error_text_64(int code) noexcept {
  // out starts uninitialised; error_text writes a text on success and failure alike, so its status
  // can be ignored.
  ErrorText64 out;
  (void)error_text(code, out.text, sizeof out.text);
  return out;
}
