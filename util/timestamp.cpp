// Clocks and the text forms of timestamps.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include <sys/time.h>

#include "util/rational.h"

int64_t wallclock_us() noexcept {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int64_t monotonic_us() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int monotonic_us_is_monotonic() noexcept { return 1; }

int sleep_us(uint32_t n) noexcept {
  timespec want = {static_cast<time_t>(n / 1000000), static_cast<long>(n % 1000000) * 1000};
  timespec left;
  while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
  return 0;
}

char *timestamp_text(char *buf, int64_t ts) noexcept {
  if (ts == AV_TS_UNSET)
    snprintf(buf, TS_TEXT_SIZE, "NOPTS");
  else
    snprintf(buf, TS_TEXT_SIZE, "%" PRId64, ts);
  return buf;
}

char *timestamp_seconds_text(char *buf, int64_t ts, AVFraction tb) noexcept {
  if (ts == AV_TS_UNSET)
    snprintf(buf, TS_TEXT_SIZE, "NOPTS");
  else
    snprintf(buf, TS_TEXT_SIZE, "%.6g", fraction_to_double(tb) * static_cast<double>(ts));
  return buf;
}

TimestampText32 timestamp_text_32(int64_t ts) noexcept {
  TimestampText32 t;
  timestamp_text(t.text, ts);
  return t;
}

TimestampText32 timestamp_seconds_text_32(int64_t ts, AVFraction tb) noexcept {
  TimestampText32 t;
  timestamp_seconds_text(t.text, ts, tb);
  return t;
}
