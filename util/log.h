// The process-wide logger: levels, flags, context prefixes, colours,
// repeated-line suppression and a replaceable callback.
#pragma once

#include <cstdarg>
#include <cstddef>

constexpr int LOG_QUIET = -8;
constexpr int LOG_PANIC = 0;
constexpr int LOG_FATAL = 8;
constexpr int LOG_ERROR = 16;
constexpr int LOG_WARNING = 24;
constexpr int LOG_INFO = 32;
constexpr int LOG_VERBOSE = 40;
constexpr int LOG_DEBUG = 48;
constexpr int LOG_TRACE = 56;

constexpr int LOG_FLAG_SKIP_REPEATED = 1;
constexpr int LOG_FLAG_PRINT_LEVEL = 2;

// The category of a context's class; colours its log prefix.
enum ClassCategory : int {
  CAT_NONE = 0,
  CAT_INPUT = 1,
  CAT_OUTPUT = 2,
  CAT_MUXER = 3,
  CAT_DEMUXER = 4,
  CAT_ENCODER = 5,
  CAT_DECODER = 6,
  CAT_FILTER = 7,
  CAT_BITSTREAM_FILTER = 8,
  CAT_SCALER = 9,
  CAT_RESAMPLER = 10,
  CAT_DEVICE_VIDEO_OUTPUT = 40,
  CAT_DEVICE_VIDEO_INPUT = 41,
  CAT_DEVICE_AUDIO_OUTPUT = 42,
  CAT_DEVICE_AUDIO_INPUT = 43,
  CAT_DEVICE_OUTPUT = 44,
  CAT_DEVICE_INPUT = 45,
};

using LogCallback = void (*)(void *ctx, int level, const char *fmt, va_list args);

void log_message(void *ctx, int level, const char *fmt, ...) noexcept
    __attribute__((format(printf, 3, 4)));
void log_message_va(void *ctx, int level, const char *fmt, va_list args) noexcept;
void log_once(void *ctx, int initial_level, int subsequent_level, int *state, const char *fmt, ...) noexcept
    __attribute__((format(printf, 5, 6)));

void log_set_level(int level) noexcept;
int log_get_level() noexcept;
void log_set_flags(int flags) noexcept;
int log_get_flags() noexcept;
void log_set_callback(LogCallback callback) noexcept;
void log_default_sink(void *ctx, int level, const char *fmt, va_list args) noexcept;

// Formats one line with the default sink's prefixes; snprintf semantics.
int log_format_line(void *ctx, int level, const char *fmt, va_list args, char *line, int line_size,
                    int *at_line_start) noexcept;

void report_missing_feature(void *ctx, const char *fmt, ...) noexcept __attribute__((format(printf, 2, 3)));
void request_sample(void *ctx, const char *fmt, ...) noexcept __attribute__((format(printf, 2, 3)));
// Only the request for a sample of the file, after a warning of the caller's.
void request_sample_upload(void *ctx) noexcept;

[[noreturn]] void log_assert_failed(const char *condition, const char *file, int line) noexcept;

// Guards internal invariants only; never outside input.
#define FATAL_ASSERT(cond)                                                   \
  do {                                                                       \
    if (!(cond)) log_assert_failed(#cond, __FILE__, __LINE__);               \
  } while (0)
