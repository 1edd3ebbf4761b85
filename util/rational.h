// Exact fractions, 64-bit scaling with rounding modes, timestamp helpers.
#pragma once

#include <cstddef>
#include <cstdint>

struct AVFraction {
  int32_t numerator;
  int32_t denominator;
};

constexpr int64_t AV_TS_UNSET = INT64_MIN;
constexpr int64_t TIME_BASE_US_INT = 1000000;
constexpr AVFraction TIME_BASE_US = {1, 1000000};

enum RoundMode : int {
  ROUND_TOWARD_ZERO = 0,
  ROUND_AWAY_FROM_ZERO = 1,
  ROUND_FLOOR = 2,
  ROUND_CEIL = 3,
  ROUND_NEAREST = 5,
  ROUND_KEEP_LIMITS = 8192,
};

// Lets "ROUND_NEAREST | ROUND_KEEP_LIMITS" keep the enumeration type.
constexpr RoundMode operator|(RoundMode a, RoundMode b) noexcept {
  return static_cast<RoundMode>(static_cast<int>(a) | static_cast<int>(b));
}

// ---- Fractions ----

[[nodiscard]] double fraction_to_double(AVFraction q) noexcept;
[[nodiscard]] AVFraction fraction_invert(AVFraction q) noexcept;
// 0 equal, 1 a > b, -1 a < b, INT_MIN when either is 0/0.
[[nodiscard]] int fraction_compare(AVFraction a, AVFraction b) noexcept;
// Reduces num/den to lowest terms with both terms at most max (which is
// kept within 1..INT32_MAX so the result always fits). Returns 1 when the
// result is exact, 0 when it is the best approximation.
int fraction_reduce(int32_t *out_num, int32_t *out_den, int64_t num, int64_t den, int64_t max) noexcept;
[[nodiscard]] AVFraction fraction_multiply(AVFraction b, AVFraction c) noexcept;
[[nodiscard]] AVFraction fraction_divide(AVFraction b, AVFraction c) noexcept;
[[nodiscard]] AVFraction fraction_add(AVFraction b, AVFraction c) noexcept;
[[nodiscard]] AVFraction fraction_subtract(AVFraction b, AVFraction c) noexcept;
// Nearest fraction with both terms at most max; NaN gives 0/0.
[[nodiscard]] AVFraction fraction_from_double(double d, int32_t max) noexcept;
// 1 if q1 is closer to q than q2, -1 if q2 is closer, 0 if equally far.
[[nodiscard]] int fraction_closer(AVFraction q, AVFraction q1, AVFraction q2) noexcept;
// Index of the entry closest to q in a list ended by a zero denominator.
[[nodiscard]] int fraction_closest_in_list(AVFraction q, const AVFraction *list) noexcept;
// IEEE-754 single-precision bit pattern of q.
[[nodiscard]] uint32_t fraction_to_float_bits(AVFraction q) noexcept;
// A time base both a and b are multiples of, or def when its denominator
// would reach max_den.
[[nodiscard]] AVFraction fraction_common_base(AVFraction a, AVFraction b, int64_t max_den, AVFraction def) noexcept;

// ---- Integers and timestamps ----

[[nodiscard]] int64_t gcd64(int64_t a, int64_t b) noexcept;
// a*b/c rounded by mode (a RoundMode, optionally with ROUND_KEEP_LIMITS),
// exact for all 64-bit inputs. INT64_MIN on invalid arguments or overflow.
[[nodiscard]] int64_t scale_value_rnd(int64_t a, int64_t b, int64_t c, int mode) noexcept;
[[nodiscard]] int64_t scale_value(int64_t a, int64_t b, int64_t c) noexcept;
// Converts a from time base bq to time base cq.
[[nodiscard]] int64_t scale_to_base_rnd(int64_t a, AVFraction bq, AVFraction cq, int mode) noexcept;
[[nodiscard]] int64_t scale_to_base(int64_t a, AVFraction bq, AVFraction cq) noexcept;
// -1, 0 or 1 as ts_a*tb_a is less than, equal to or greater than ts_b*tb_b.
[[nodiscard]] int order_timestamps(int64_t ts_a, AVFraction tb_a, int64_t ts_b, AVFraction tb_b) noexcept;
// Signed distance a - b on a circle of size mod (a power of two); exactly
// half the circle counts as positive.
[[nodiscard]] int64_t wrap_distance(uint64_t a, uint64_t b, uint64_t mod) noexcept;
// Converts in_ts from in_tb to out_tb while keeping consecutive blocks of
// duration (in fs_tb) contiguous; *last is the caller's state, initialised
// to AV_TS_UNSET. in_ts must be set and duration non-negative.
[[nodiscard]] int64_t scale_delta_smooth(AVFraction in_tb, int64_t in_ts, AVFraction fs_tb, int32_t duration,
                                         int64_t *last, AVFraction out_tb) noexcept;
// ts + inc*inc_tb expressed in ts_tb, free of accumulated rounding error.
[[nodiscard]] int64_t advance_timestamp(AVFraction ts_tb, int64_t ts, AVFraction inc_tb, int64_t inc) noexcept;

// ---- Clocks ----

// Wall-clock time in microseconds since the epoch.
[[nodiscard]] int64_t wallclock_us() noexcept;
// CLOCK_MONOTONIC in microseconds.
[[nodiscard]] int64_t monotonic_us() noexcept;
// 1: monotonic_us never goes backwards on this platform.
[[nodiscard]] int monotonic_us_is_monotonic() noexcept;
// Sleeps n microseconds, resuming after signals; returns 0.
int sleep_us(uint32_t n) noexcept;

// ---- Text forms ----

constexpr size_t TS_TEXT_SIZE = 32;

// "NOPTS" or the decimal value; buf holds TS_TEXT_SIZE characters. Returns buf.
char *timestamp_text(char *buf, int64_t ts) noexcept;
// "NOPTS" or ts*tb in seconds ("%.6g"); buf holds TS_TEXT_SIZE characters.
char *timestamp_seconds_text(char *buf, int64_t ts, AVFraction tb) noexcept;

// Temporaries for use directly in log arguments:
// log_message(ctx, LOG_DEBUG, "pts %s\n", timestamp_text_32(pts).text).
struct TimestampText32 {
  char text[TS_TEXT_SIZE];
};
[[nodiscard]] TimestampText32 timestamp_text_32(int64_t ts) noexcept;
[[nodiscard]] TimestampText32 timestamp_seconds_text_32(int64_t ts, AVFraction tb) noexcept;
