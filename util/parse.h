// Parsers for user-typed values: image sizes, frame rates, ratios, colours,
// dates and durations, URL query tags. All return 0 or a negative AVERR
// code and leave their outputs unchanged on failure unless said.
#pragma once

#include <cstdint>
#include <ctime>

#include "util/rational.h"

// "hd720", "640x480", "640*480"...
[[nodiscard]] int parse_image_size(const char *text, int *width, int *height) noexcept;
// "ntsc", "25", "29.97", "30000/1001"...; both terms must be positive.
[[nodiscard]] int parse_frame_rate(const char *text, AVFraction *rate) noexcept;
// "16:9" or an expression; terms reduced to at most max.
[[nodiscard]] int parse_ratio(const char *text, AVFraction *ratio, int max, int log_offset, void *log_ctx) noexcept;

constexpr int KNOWN_COLOR_COUNT = 140;
// "red", "0xRRGGBB[AA]", "#RRGGBB", "random", each with an optional
// "@alpha" ("@0.5", "@0x80"). length -1: up to the NUL. Logs errors through
// log_ctx; rgba may be partly written on failure.
[[nodiscard]] int parse_color(uint8_t rgba[4], const char *text, int length, void *log_ctx) noexcept;
// Name of colour index (0..KNOWN_COLOR_COUNT-1) with *rgb pointing at its
// R, G, B bytes (rgb may be null); null past the end of the table.
[[nodiscard]] const char *known_color_name(int index, const uint8_t **rgb) noexcept;

// Date (is_duration 0, microseconds since the epoch; "now", ISO-like forms
// with 'Z' or a zone offset) or duration (microseconds; "[-][HH:]MM:SS[.f]",
// "[-]S[.f]" with an optional "s", "ms" or "us" unit). *microseconds is set
// to AV_TS_UNSET first.
[[nodiscard]] int parse_time_value(int64_t *microseconds, const char *text, int is_duration) noexcept;
// strptime-like scan of %H %J %M %S %Y %m %d %T %b %B %h %%; returns the
// position after the parsed text, or null when it does not match.
[[nodiscard]] const char *scan_time_fields(const char *text, const char *format, struct tm *tm) noexcept;
// Seconds since 1970-01-01 UTC of the fields as given (not normalised).
[[nodiscard]] int64_t utc_to_epoch(const struct tm *tm) noexcept;

// Looks up tag in a URL query "?a=1&b=x+y"; 1 with the value (at most
// size-1 characters, '+' as space) in buf, 0 when absent.
[[nodiscard]] int find_query_tag(char *buf, int size, const char *tag, const char *query) noexcept;
