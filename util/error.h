// Error codes shared by every component: negated errno values and negated
// four-byte tags, with their message texts.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

constexpr int averr_tag(unsigned a, unsigned b, unsigned c, unsigned d) {
  return -static_cast<int>(a | (b << 8) | (c << 16) | (d << 24));
}

// System errors.
constexpr int AVERR_NOENT = -ENOENT;
constexpr int AVERR_INTR = -EINTR;
constexpr int AVERR_IO = -EIO;
constexpr int AVERR_AGAIN = -EAGAIN;
constexpr int AVERR_NOMEM = -ENOMEM;
constexpr int AVERR_INVAL = -EINVAL;
constexpr int AVERR_NOSPC = -ENOSPC;
constexpr int AVERR_PIPE = -EPIPE;
constexpr int AVERR_DOM = -EDOM;
constexpr int AVERR_RANGE = -ERANGE;
constexpr int AVERR_NOSYS = -ENOSYS;
constexpr int AVERR_NOTSUP = -EOPNOTSUPP;
constexpr int AVERR_TIMEDOUT = -ETIMEDOUT;

// System-specific errors.
constexpr int AVERR_BSF_NOT_FOUND = averr_tag(0xF8, 'B', 'S', 'F');
constexpr int AVERR_BUG = averr_tag('B', 'U', 'G', '!');
constexpr int AVERR_BUG2 = averr_tag('B', 'U', 'G', ' ');
constexpr int AVERR_BUFFER_TOO_SMALL = averr_tag('B', 'U', 'F', 'S');
constexpr int AVERR_DECODER_NOT_FOUND = averr_tag(0xF8, 'D', 'E', 'C');
constexpr int AVERR_DEMUXER_NOT_FOUND = averr_tag(0xF8, 'D', 'E', 'M');
constexpr int AVERR_ENCODER_NOT_FOUND = averr_tag(0xF8, 'E', 'N', 'C');
constexpr int AVERR_EOF = averr_tag('E', 'O', 'F', ' ');
constexpr int AVERR_EXIT = averr_tag('E', 'X', 'I', 'T');
constexpr int AVERR_EXTERNAL = averr_tag('E', 'X', 'T', ' ');
constexpr int AVERR_FILTER_NOT_FOUND = averr_tag(0xF8, 'F', 'I', 'L');
constexpr int AVERR_INPUT_CHANGED = averr_tag(0x01, 'g', 'n', 'c');
constexpr int AVERR_INVALIDDATA = averr_tag('I', 'N', 'D', 'A');
constexpr int AVERR_MUXER_NOT_FOUND = averr_tag(0xF8, 'M', 'U', 'X');
constexpr int AVERR_OPTION_NOT_FOUND = averr_tag(0xF8, 'O', 'P', 'T');
constexpr int AVERR_OUTPUT_CHANGED = averr_tag(0x02, 'g', 'n', 'c');
constexpr int AVERR_PATCHWELCOME = averr_tag('P', 'A', 'W', 'E');
constexpr int AVERR_PROTOCOL_NOT_FOUND = averr_tag(0xF8, 'P', 'R', 'O');
constexpr int AVERR_STREAM_NOT_FOUND = averr_tag(0xF8, 'S', 'T', 'R');
constexpr int AVERR_UNKNOWN = averr_tag('U', 'N', 'K', 'N');
constexpr int AVERR_EXPERIMENTAL = -0x2BB2AFA8;
constexpr int AVERR_HTTP_BAD_REQUEST = averr_tag(0xF8, '4', '0', '0');
constexpr int AVERR_HTTP_UNAUTHORIZED = averr_tag(0xF8, '4', '0', '1');
constexpr int AVERR_HTTP_FORBIDDEN = averr_tag(0xF8, '4', '0', '3');
constexpr int AVERR_HTTP_NOT_FOUND = averr_tag(0xF8, '4', '0', '4');
constexpr int AVERR_HTTP_OTHER_4XX = averr_tag(0xF8, '4', 'X', 'X');
constexpr int AVERR_HTTP_SERVER_ERROR = averr_tag(0xF8, '5', 'X', 'X');

// Copies the text of code into buf (truncated to size - 1 characters).
// Returns 0, or a negative value when the code is unknown to the C library.
[[nodiscard]] int error_text(int code, char *buf, size_t size) noexcept;

// A 64-byte temporary holding the text of an error, for use directly in
// log arguments: log_message(ctx, LOG_ERROR, "%s\n", error_text_64(err).text).
struct ErrorText64 {
  char text[64];
};
ErrorText64 error_text_64(int code) noexcept;
