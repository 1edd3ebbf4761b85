// Dates, durations and the field scanner under them.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "util/error.h"
#include "util/parse.h"
#include "util/strutil.h"

namespace {

// Converts date and duration texts to microseconds. parse_time_value picks parse_date or
// parse_duration; both try a list of formats through scan_first, which runs scan_time_fields on a
// copy of the fields, and then read an optional fraction and suffix from where the scan stopped. A
// scan may match just the start of a text, so both parsers finish by requiring that nothing is
// left. Dates become seconds through utc_to_epoch when UTC or an offset is given, otherwise
// through mktime in local time.
bool is_scan_space(char c) noexcept { return ascii_is_whitespace(c) || c == '\v' || c == '\f'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Up to max_digits digits, at least one; -1 when there is none.
int read_digits(const char **p, int max_digits) noexcept {
  int value = 0;
  int n = 0;
  // The digit limit is what splits "20240131" into 2024, 01 and 31.
  for (; n < max_digits && is_digit(**p); ++n, ++*p) value = value * 10 + (**p - '0');
  return n ? value : -1;
}

// Reads one field into *field when it lies in lo..hi.
bool read_field(const char **p, int max_digits, int lo, int hi, int *field, int bias) noexcept {
  const int v = read_digits(p, max_digits);
  // The -1 for "no digits" is rejected here too, as the lower bounds passed in are 0 or 1.
  if (v < lo || v > hi) return false;
  *field = v + bias;
  return true;
}

constexpr const char *MONTH_NAMES[12] = {"january", "february", "march",     "april",   "may",      "june",
                                         "july",    "august",   "september", "october", "november", "december"};

// Rounds towards minus infinity where plain division rounds towards zero: -1 / 4 gives 0,
// floor_div(-1, 4) gives -1.
int64_t floor_div(int64_t a, int64_t b) noexcept {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// ".digits": microseconds from the first six digits, the rest skipped.
int64_t read_fraction(const char **p) noexcept {
  if (**p != '.') return 0;
  ++*p;
  int64_t micro = 0;
  int n = 0;
  for (; is_digit(**p); ++*p)
    if (n < 6) {
      micro = micro * 10 + (**p - '0');
      ++n;
    }
  // Scales short fractions up: ".5" reads 5 and five multiplications make it 500000.
  for (; n < 6; ++n) micro *= 10;
  return micro;
}

const char *scan_first(const char *text, struct tm *tm, std::initializer_list<const char *> formats) noexcept {
  for (const char *format : formats) {
    // A failed scan may already have stored some fields, so each format starts from a fresh copy.
    struct tm attempt = *tm;
    const char *end = scan_time_fields(text, format, &attempt);
    if (end) {
      *tm = attempt;
      return end;
    }
  }
  return nullptr;
}

int parse_date(int64_t *out, const char *text) noexcept {
  if (ascii_casecmp(text, "now") == 0) {
    *out = wallclock_us();
    return 0;
  }
  struct tm dt {};
  const char *p = text;
  // Blanks in the format match zero or more blanks, so "2024-01-31" and "2024 - 1 - 31" both fit.
  // Without a date, today's is filled in below.
  const char *q = scan_first(p, &dt, {"%Y - %m - %d", "%Y%m%d"});
  const bool today = !q;
  if (q) p = q;

  if (*p == 'T' || *p == 't')
    ++p;
  else
    while (ascii_is_whitespace(*p)) ++p;

  q = scan_first(p, &dt, {"%H:%M:%S", "%H%M%S"});
  // The time is required, seconds included; a date alone is refused.
  if (!q) return AVERR_INVAL;
  p = q;
  const int64_t micro = read_fraction(&p);

  bool is_utc = false;
  int64_t offset = 0;
  if (*p == 'Z' || *p == 'z') {
    is_utc = true;
    ++p;
  } else if (!today && (*p == '+' || *p == '-')) {
    // A zone ahead of UTC has to be subtracted: "+02:00" gives an offset of -7200 seconds.
    const int64_t sign = *p++ == '+' ? -1 : 1;
    struct tm zone {};
    // "%H" comes last because it would match the start of "0230" and leave "30" behind.
    q = scan_first(p, &zone, {"%H:%M", "%H%M", "%H"});
    if (!q) return AVERR_INVAL;
    p = q;
    offset = sign * (zone.tm_hour * 60 + zone.tm_min) * 60;
    is_utc = true;
  }
  if (*p) return AVERR_INVAL;

  if (today) {
    // "Today" is the UTC day if the text ends in 'Z', else the local day; the scanned time of day
    // is kept.
    const time_t now = static_cast<time_t>(floor_div(wallclock_us(), 1000000));
    struct tm now_tm {};
    if (!(is_utc ? gmtime_r(&now, &now_tm) : localtime_r(&now, &now_tm))) return AVERR_EXTERNAL;
    dt.tm_year = now_tm.tm_year;
    dt.tm_mon = now_tm.tm_mon;
    dt.tm_mday = now_tm.tm_mday;
  }

  int64_t seconds;
  if (is_utc) {
    seconds = utc_to_epoch(&dt) + offset;
  } else {
    // -1 makes mktime work out whether daylight saving time applies.
    dt.tm_isdst = -1;
    seconds = static_cast<int64_t>(mktime(&dt));
  }
  *out = seconds * 1000000 + micro;
  return 0;
}

int parse_duration(int64_t *out, const char *text) noexcept {
  const char *p = text;
  const bool negative = *p == '-';
  if (negative) ++p;

  int64_t integer;
  struct tm dt {};
  // The three-part form goes first; "1:30" fails it for want of a second colon and is read as 1 *
  // 60 + 30 = 90 seconds.
  const char *q = scan_first(p, &dt, {"%J:%M:%S"});
  if (!q) {
    dt.tm_hour = 0;
    q = scan_first(p, &dt, {"%M:%S"});
  }
  if (q) {
    integer = int64_t{dt.tm_hour} * 3600 + dt.tm_min * 60 + dt.tm_sec;
    p = q;
  } else {
    // Digits only: strtoll would also take a second sign or leading spaces.
    if (!is_digit(*p)) return AVERR_INVAL;
    // strtoll sets errno on overflow but does not clear it on success.
    errno = 0;
    char *end = nullptr;
    const long long v = strtoll(p, &end, 10);
    if (errno == ERANGE) return AVERR_RANGE;
    integer = v;
    p = end;
  }

  int64_t fraction = read_fraction(&p);
  int64_t unit = 1000000;
  // The fraction is in millionths of the unit, so it is scaled as well: "1.5ms" gives 1 * 1000 +
  // 500 = 1500. For "us" it is dropped.
  if (p[0] == 'm' && p[1] == 's') {
    unit = 1000;
    fraction /= 1000;
    p += 2;
  } else if (p[0] == 'u' && p[1] == 's') {
    unit = 1;
    fraction = 0;
    p += 2;
  } else if (p[0] == 's') {
    ++p;
  }
  if (*p) return AVERR_INVAL;

  int64_t value;
  // integer and fraction are not negative here, so negating the checked result cannot overflow.
  if (__builtin_mul_overflow(integer, unit, &value) || __builtin_add_overflow(value, fraction, &value))
    return AVERR_RANGE;
  *out = negative ? -value : value;
  return 0;
}

}  // namespace

// tm may be partly written when null is returned. Numeric fields accept fewer digits than their
// maximum, and text after the match is left to the caller.
const char *scan_time_fields(const char *text, const char *format, struct tm *tm) noexcept {
  const char *p = text;
  for (const char *f = format; *f; ++f) {
    const char c = *f;
    if (is_scan_space(c)) {
      while (is_scan_space(*p)) ++p;
      continue;
    }
    if (c != '%') {
      if (*p != c) return nullptr;
      ++p;
      continue;
    }
    switch (*++f) {
      case 'H':
        if (!read_field(&p, 2, 0, 23, &tm->tm_hour, 0)) return nullptr;
        break;
      case 'J':
        if (!read_field(&p, 4, 0, 9999, &tm->tm_hour, 0)) return nullptr;
        break;
      case 'M':
        if (!read_field(&p, 2, 0, 59, &tm->tm_min, 0)) return nullptr;
        break;
      case 'S':
        if (!read_field(&p, 2, 0, 59, &tm->tm_sec, 0)) return nullptr;
        break;
      case 'Y':
        if (!read_field(&p, 4, 0, 9999, &tm->tm_year, -1900)) return nullptr;
        break;
      case 'm':
        if (!read_field(&p, 2, 1, 12, &tm->tm_mon, -1)) return nullptr;
        break;
      case 'd':
        // The day is not checked against the month; utc_to_epoch simply counts on, so 31 February
        // 2023 becomes 3 March.
        if (!read_field(&p, 2, 1, 31, &tm->tm_mday, 0)) return nullptr;
        break;
      case 'T':
        p = scan_time_fields(p, "%H:%M:%S", tm);
        if (!p) return nullptr;
        break;
      case 'b':
      case 'B':
      case 'h': {
        int month = -1;
        for (int i = 0; i < 12; ++i)
          if (ascii_ncasecmp(p, MONTH_NAMES[i], 3) == 0) {
            month = i;
            break;
          }
        if (month < 0) return nullptr;
        const size_t len = strlen(MONTH_NAMES[month]);
        // Takes the full name if it is there, otherwise the three letters that matched.
        p += ascii_ncasecmp(p, MONTH_NAMES[month], len) == 0 ? len : 3;
        tm->tm_mon = month;
        break;
      }
      case '%':
        if (*p != '%') return nullptr;
        ++p;
        break;
      default:  // unknown conversion, or a lone '%' at the end
        return nullptr;
    }
  }
  return p;
}

int64_t utc_to_epoch(const struct tm *tm) noexcept {
  // Days from the civil date, counting years from March so that the leap
  // day comes last.
  int64_t year = int64_t{tm->tm_year} + 1900;
  int64_t month = int64_t{tm->tm_mon} + 1;
  // January and February count as months 13 and 14 of the year before.
  if (month < 3) {
    month += 12;
    year -= 1;
  }
  // The 153-based term gives the days before the month: 0 for March, 31 for April. For 1970-01-01
  // (year 1969, month 13) the sum is 1 + 306 + 718685 + 492 - 19 + 4 = 719469, so days is 0.
  const int64_t days = tm->tm_mday + floor_div(153 * month - 457, 5) + 365 * year + floor_div(year, 4) -
                       floor_div(year, 100) + floor_div(year, 400) - 719469;
  return days * 86400 + int64_t{tm->tm_hour} * 3600 + int64_t{tm->tm_min} * 60 + tm->tm_sec;
}

int parse_time_value(int64_t *microseconds, const char *text, int is_duration) noexcept {
  *microseconds = AV_TS_UNSET;
  if (!text) return AVERR_INVAL;
  int64_t value = 0;
  const int ret = is_duration ? parse_duration(&value, text) : parse_date(&value, text);
  if (ret < 0) return ret;
  *microseconds = value;
  return 0;
}
