// Fractions and exact 64-bit scaling. armhf has no 128-bit integer type, so
// the few places that need wide products use the small helpers below.
#include "util/rational.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>

#include "util/log.h"

namespace {

// Works on ratios of 32-bit integers and on 64-bit a*b/c, holding intermediate products in 64 or
// 128 bits so that a quotient is rounded only once. Fraction arithmetic widens its terms and
// passes them through fraction_reduce, which brings the result back to terms that fit. Timestamp
// conversion folds two time bases into one factor and one divisor for scale_value_rnd, which
// settles sign and mode before scale_non_negative divides. INT64_MIN is both the unset timestamp
// and the failure result, so a scaled value needs testing before further arithmetic. Nothing is
// remembered between calls except *last, which the caller of scale_delta_smooth owns.
struct U128 {
  uint64_t hi;
  uint64_t lo;
};

// Schoolbook multiplication on 32-bit halves. mid sums three values below 2^32, so it cannot wrap,
// and its upper part is the carry into the high word.
U128 mul_u64(uint64_t a, uint64_t b) {
  const uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32;
  const uint64_t b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
  const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  const uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
  return {p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32), (mid << 32) | (p00 & 0xFFFFFFFFu)};
}

// An unsigned sum smaller than one of its operands has wrapped, which is how the carry is
// detected.
U128 add_u128(U128 a, U128 b) {
  const uint64_t lo = a.lo + b.lo;
  return {a.hi + b.hi + (lo < a.lo ? 1u : 0u), lo};
}

int compare_u128(U128 a, U128 b) {
  if (a.hi != b.hi) return a.hi < b.hi ? -1 : 1;
  if (a.lo != b.lo) return a.lo < b.lo ? -1 : 1;
  return 0;
}

// |x| without overflow for INT64_MIN.
uint64_t magnitude(int64_t x) { return x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x); }

// Exact sign of x1*y1 - x2*y2.
int compare_products(int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
  // Signs settle most cases without a wide product; a zero factor counts as sign 0, so the
  // magnitudes are compared only when both products are nonzero and agree in sign.
  const int s1 = (x1 == 0 || y1 == 0) ? 0 : ((x1 < 0) != (y1 < 0) ? -1 : 1);
  const int s2 = (x2 == 0 || y2 == 0) ? 0 : ((x2 < 0) != (y2 < 0) ? -1 : 1);
  if (s1 != s2) return s1 < s2 ? -1 : 1;
  if (s1 == 0) return 0;
  const int m = compare_u128(mul_u64(magnitude(x1), magnitude(y1)), mul_u64(magnitude(x2), magnitude(y2)));
  // Between two negative products the larger magnitude is the smaller value, hence the negation.
  return s1 > 0 ? m : -m;
}

// Binary GCD: the shared power of two is set aside and restored at the end. In the loop both
// values are odd and different, so v - u is even and nonzero and the shift stays below 64. For 12
// and 18 the shift is 1, the odd parts 3 and 9 meet at 3, and the result is 6.
uint64_t gcd_u64(uint64_t u, uint64_t v) {
  if (u == 0) return v;
  if (v == 0) return u;
  const int shift = std::min(std::countr_zero(u), std::countr_zero(v));
  u >>= std::countr_zero(u);
  v >>= std::countr_zero(v);
  while (u != v) {
    if (u > v) std::swap(u, v);
    v -= u;
    v >>= std::countr_zero(v);
  }
  return u << shift;
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Addition overflows only when both operands have the same sign, so the sign of b tells which
  // limit was passed.
  return b > 0 ? INT64_MAX : INT64_MIN;
}

// a*b/c for a >= 0, b >= 0, c > 0 and a mode without the flag. Returns
// INT64_MIN when the quotient leaves the signed range.
int64_t scale_non_negative(uint64_t a, uint64_t b, uint64_t c, int mode) {
  // The bias added before truncating division selects the rounding. For 7/3, nearest adds 1 and
  // gives 2, rounding up adds 2 and gives 3, and truncation adds 0 and gives 2. ROUND_NEAREST is
  // odd too, so it must be tested before the mode & 1 case.
  const uint64_t r = mode == ROUND_NEAREST ? c / 2 : (mode & 1) ? c - 1 : 0;
  if (b <= INT32_MAX && c <= INT32_MAX) {
    if (a <= INT32_MAX) return static_cast<int64_t>((a * b + r) / c);
    // Splitting a into whole multiples of c and a remainder keeps the products in 64 bits. It
    // stays exact because ad * b is an integer and only the remainder part needs rounding.
    const uint64_t ad = a / c;
    const uint64_t a2 = ((a % c) * b + r) / c;
    // Below INT32_MAX, ad times b stays under 2^62, so the limit check is needed only for larger
    // ad; b != 0 guards its division.
    if (ad >= INT32_MAX && b != 0 && ad > (INT64_MAX - a2) / b) return INT64_MIN;
    return static_cast<int64_t>(ad * b + a2);
  }
  U128 p = add_u128(mul_u64(a, b), {0, r});
  // A high word of c or more means a quotient of 2^64 or more.
  if (p.hi >= c) return INT64_MIN;
  // Binary long division of the 128-bit value by c, one bit of the low word per round, starting
  // with the high word as remainder.
  uint64_t rem = p.hi, q = 0;
  for (int i = 63; i >= 0; i--) {
    // rem < c < 2^63, so the doubling cannot wrap.
    rem = (rem << 1) | ((p.lo >> i) & 1);
    q <<= 1;
    if (rem >= c) {
      rem -= c;
      q |= 1;
    }
  }
  if (q > static_cast<uint64_t>(INT64_MAX)) return INT64_MIN;
  return static_cast<int64_t>(q);
}

}  // namespace

// With IEEE doubles a zero denominator yields an infinity, or NaN for 0/0, rather than a trap.
double fraction_to_double(AVFraction q) noexcept {
  return static_cast<double>(q.numerator) / static_cast<double>(q.denominator);
}

// The sign travels with its term, so -2/3 becomes 3/-2, and a zero numerator becomes a zero
// denominator.
AVFraction fraction_invert(AVFraction q) noexcept { return {q.denominator, q.numerator}; }

int fraction_compare(AVFraction a, AVFraction b) noexcept {
  // Each product is within 2^62 in magnitude, so the difference fits.
  const int64_t t = static_cast<int64_t>(a.numerator) * b.denominator -
                    static_cast<int64_t>(b.numerator) * a.denominator;
  // Each negative denominator reverses the order, so its sign bit is folded into that of t; the
  // shift then gives -1 or 0, and the | 1 turns 0 into 1. For 1/-2 against 1/3, t is 5 and one
  // denominator is negative, so the result is -1.
  if (t != 0) return static_cast<int>((t ^ a.denominator ^ b.denominator) >> 63) | 1;
  if (a.denominator != 0 && b.denominator != 0) return 0;
  // Here t is 0 and a denominator is 0, so two nonzero numerators mean two infinities, which
  // compare by sign; what remains involves 0/0.
  if (a.numerator != 0 && b.numerator != 0) return (a.numerator >> 31) - (b.numerator >> 31);
  return INT_MIN;
}

// Walks the continued fraction of num/den, building convergents until the remainder is 0 or a term
// would pass the limit. With 157/50 and max 20, the first convergent is 3/1 and the next would be
// 22/7; the largest quotient that fits is 6, giving 19/6, which is closer than 3/1 and is returned
// with 0.
int fraction_reduce(int32_t *out_num, int32_t *out_den, int64_t num, int64_t den, int64_t max) noexcept {
  // Terms beyond 32 bits could not be stored; a bound below 1 admits nothing.
  const uint64_t limit = static_cast<uint64_t>(std::clamp<int64_t>(max, 1, INT32_MAX));
  const bool negative = (num < 0) != (den < 0);
  uint64_t n = magnitude(num), d = magnitude(den);
  const uint64_t g = gcd_u64(n, d);
  // The gcd is 0 only for 0/0, which passes through unchanged and counts as exact.
  if (g != 0) {
    n /= g;
    d /= g;
  }
  uint64_t a0n = 0, a0d = 1, a1n = 1, a1d = 0;
  if (n <= limit && d <= limit) {
    a1n = n;
    a1d = d;
    // Clearing d skips the loop and also marks the result as exact for the return value.
    d = 0;
  }
  while (d != 0) {
    const uint64_t x = n / d;
    const uint64_t next_den = n - d * x;
    uint64_t a2n, a2d;
    const bool wide = __builtin_mul_overflow(x, a1n, &a2n) || __builtin_add_overflow(a2n, a0n, &a2n) ||
                      __builtin_mul_overflow(x, a1d, &a2d) || __builtin_add_overflow(a2d, a0d, &a2d);
    // wide must be tested first, because an overflow ends the chain above before a2d is set.
    if (wide || a2n > limit || a2d > limit) {
      // Largest partial quotient that stays within the bound.
      uint64_t y = x;
      if (a1n != 0) y = (limit - a0n) / a1n;
      if (a1d != 0) y = std::min(y, (limit - a0d) / a1d);
      // Take the semiconvergent when it is closer than a1:
      // d*(2*y*a1d + a0d) > n*a1d, with y*a1d <= limit < 2^31.
      const uint64_t k = 2 * y * a1d + a0d;
      if (compare_u128(mul_u64(d, k), mul_u64(n, a1d)) > 0) {
        a1n = y * a1n + a0n;
        a1d = y * a1d + a0d;
      }
      break;
    }
    a0n = a1n;
    a0d = a1d;
    a1n = a2n;
    a1d = a2d;
    n = d;
    d = next_den;
  }
  // The sign ends up on the numerator, so the stored denominator is never negative.
  const int64_t rn = static_cast<int64_t>(a1n);
  *out_num = static_cast<int32_t>(negative ? -rn : rn);
  *out_den = static_cast<int32_t>(a1d);
  return d == 0;
}

namespace {

// Terms too large for 32 bits are approximated silently, since the exactness result is dropped.
AVFraction reduced(int64_t num, int64_t den) {
  AVFraction r;
  fraction_reduce(&r.numerator, &r.denominator, num, den, INT32_MAX);
  return r;
}

}  // namespace

AVFraction fraction_multiply(AVFraction b, AVFraction c) noexcept {
  return reduced(static_cast<int64_t>(b.numerator) * c.numerator,
                 static_cast<int64_t>(b.denominator) * c.denominator);
}

// Dividing by zero is not rejected: 1/2 over 0/1 becomes 1/0.
AVFraction fraction_divide(AVFraction b, AVFraction c) noexcept {
  return reduced(static_cast<int64_t>(b.numerator) * c.denominator,
                 static_cast<int64_t>(b.denominator) * c.numerator);
}

namespace {

// Takes 64-bit terms so that subtraction can pass a negated INT32_MIN numerator. 1/2 + 1/3 becomes
// (3 + 2)/6.
AVFraction add_terms(int64_t bn, int64_t bd, int64_t cn, int64_t cd) {
  const int64_t p1 = bn * cd, p2 = cn * bd;
  int64_t num;
  int64_t den = bd * cd;
  if (__builtin_add_overflow(p1, p2, &num)) {
    // Only reached by -2^31/-2^31 + -2^31/-2^31, where every product is
    // 2^62 and halving is exact.
    num = p1 / 2 + p2 / 2;
    den /= 2;
  }
  return reduced(num, den);
}

}  // namespace

AVFraction fraction_add(AVFraction b, AVFraction c) noexcept {
  return add_terms(b.numerator, b.denominator, c.numerator, c.denominator);
}

AVFraction fraction_subtract(AVFraction b, AVFraction c) noexcept {
  // Negated in 64 bits: -INT32_MIN does not fit the field.
  return add_terms(b.numerator, b.denominator, -static_cast<int64_t>(c.numerator), c.denominator);
}

AVFraction fraction_from_double(double d, int32_t max) noexcept {
  if (std::isnan(d)) return {0, 0};
  if (std::fabs(d) > static_cast<double>(INT32_MAX) + 3) return {d < 0 ? -1 : 1, 0};
  int exponent = 0;
  // frexp gives the power of two just above |d|, which sets the largest power-of-two denominator
  // that keeps the numerator in 64 bits. For 5.0 the exponent goes from 3 to 2, so den is 2^59.
  std::frexp(d, &exponent);
  exponent = std::max(exponent - 1, 0);
  const int64_t den = int64_t{1} << (61 - exponent);
  // |d| < 2^(exponent'+1), so |d*den| < 2^62.
  const auto num = static_cast<int64_t>(std::floor(d * static_cast<double>(den) + 0.5));
  AVFraction a;
  fraction_reduce(&a.numerator, &a.denominator, num, den, max);
  // A small max can collapse a nonzero value to 0 or infinity; the full range is then used
  // instead. For 0.001 with max 10 the first pass gives 0/1 and the second 1/1000.
  if ((a.numerator == 0 || a.denominator == 0) && d != 0 && max > 0 && max < INT32_MAX)
    fraction_reduce(&a.numerator, &a.denominator, num, den, INT32_MAX);
  return a;
}

namespace {

// |x - y| for any two 64-bit values.
uint64_t distance(int64_t x, int64_t y) {
  // Subtracting as unsigned gives the right magnitude even where the signed difference would
  // overflow.
  return x >= y ? static_cast<uint64_t>(x) - static_cast<uint64_t>(y)
                : static_cast<uint64_t>(y) - static_cast<uint64_t>(x);
}

// Sign moved to the numerator, in 64 bits.
void normalise(AVFraction q, int64_t *num, int64_t *den) {
  *num = q.numerator;
  *den = q.denominator;
  if (*den < 0) {
    *num = -*num;
    *den = -*den;
  }
}

}  // namespace

int fraction_closer(AVFraction q, AVFraction q1, AVFraction q2) noexcept {
  int64_t qn, qd, n1, d1, n2, d2;
  normalise(q, &qn, &qd);
  normalise(q1, &n1, &d1);
  normalise(q2, &n2, &d2);
  // An unknown or infinite value is farther than any finite one.
  if (qd == 0) return 0;
  if (d1 == 0 || d2 == 0) return d1 == d2 ? 0 : (d1 == 0 ? -1 : 1);
  // |q - qi| = |qn*di - ni*qd| / (qd*di): compare dist1*d2 with dist2*d1.
  // Each difference is below 2^63 and each product below 2^94.
  const uint64_t dist1 = distance(qn * d1, n1 * qd);
  const uint64_t dist2 = distance(qn * d2, n2 * qd);
  const int c = compare_u128(mul_u64(dist1, static_cast<uint64_t>(d2)), mul_u64(dist2, static_cast<uint64_t>(d1)));
  // A smaller distance means closer, so the order is reversed. For q = 1/2, q1 = 1/3 and q2 = 3/4,
  // the distances 1 and 2 scale to 4 against 6, and the result is 1.
  return -c;
}

int fraction_closest_in_list(AVFraction q, const AVFraction *list) noexcept {
  int best = 0;
  // The strict comparison keeps the earlier entry on a tie. An empty list returns 0, the index of
  // its terminator.
  for (int i = 0; list[i].denominator != 0; i++)
    if (fraction_closer(q, list[i], list[best]) > 0) best = i;
  return best;
}

uint32_t fraction_to_float_bits(AVFraction q) noexcept {
  int64_t num, den;
  normalise(q, &num, &den);
  uint32_t sign = 0;
  if (num < 0) {
    num = -num;
    sign = 1;
  }
  if (num == 0 && den == 0) return 0xFFC00000u;
  if (num == 0) return 0;
  // Infinity keeps the sign of the numerator.
  if (den == 0) return sign << 31 | 0x7F800000u;

  const auto mantissa = [num, den](int shift) {
    return shift >= 0 ? scale_value(num, int64_t{1} << shift, den) : scale_value(num, 1, den << -shift);
  };
  // Estimates the shift from the bit lengths so that num * 2^shift / den lands near the 24-bit
  // mantissa range; it can be off by one, which the next steps correct.
  int shift = 23 + (63 - std::countl_zero(static_cast<uint64_t>(den))) -
              (63 - std::countl_zero(static_cast<uint64_t>(num)));
  int64_t n = mantissa(shift);
  shift -= n >= (1 << 24);
  shift += n < (1 << 23);
  // Recomputed from the fraction rather than shifting n, so rounding happens once. For 1/3, shift
  // 24 gives 5592405, which is below 2^23, and shift 25 gives 11184811.
  n = mantissa(shift);
  // 150 is the exponent bias 127 plus the 23 fraction bits, and the subtraction drops the implicit
  // leading one. 1/3 ends as 0x3EAAAAAB.
  return sign << 31 | static_cast<uint32_t>(150 - shift) << 23 | static_cast<uint32_t>(n - (1 << 23));
}

AVFraction fraction_common_base(AVFraction a, AVFraction b, int64_t max_den, AVFraction def) noexcept {
  // Only positive time bases have a common base.
  if (a.denominator <= 0 || b.denominator <= 0) return def;
  // The base is the gcd of the numerators over the lcm of the denominators: 1/4 and 1/6 give 1/12.
  // Dividing by g before multiplying keeps the lcm within 64 bits.
  const int64_t g = gcd64(a.denominator, b.denominator);
  const int64_t lcm = (a.denominator / g) * b.denominator;
  const uint64_t num = gcd_u64(magnitude(a.numerator), magnitude(b.numerator));
  if (lcm >= max_den || lcm > INT32_MAX || num == 0 || num > INT32_MAX) return def;
  return {static_cast<int32_t>(num), static_cast<int32_t>(lcm)};
}

int64_t gcd64(int64_t a, int64_t b) noexcept {
  // A zero argument returns the other one unchanged, sign included, so gcd64(0, -4) is -4.
  if (a == 0) return b;
  if (b == 0) return a;
  const int za = std::countr_zero(static_cast<uint64_t>(a));
  const int zb = std::countr_zero(static_cast<uint64_t>(b));
  const uint64_t g = gcd_u64(magnitude(a >> za), magnitude(b >> zb));
  return static_cast<int64_t>(g << std::min(za, zb));
}

int64_t scale_value_rnd(int64_t a, int64_t b, int64_t c, int mode) noexcept {
  int base = mode & ~ROUND_KEEP_LIMITS;
  // 4 is a gap in RoundMode. A negative b or a divisor of 0 or less is refused, so time bases of
  // mixed sign also end here.
  if (c <= 0 || b < 0 || base < 0 || base == 4 || base > ROUND_NEAREST) return INT64_MIN;
  // Lets sentinel timestamps pass through unscaled, but only after the other arguments have been
  // accepted.
  if ((mode & ROUND_KEEP_LIMITS) && (a == INT64_MIN || a == INT64_MAX)) return a;
  if (a < 0) {
    // Mirror the direction: floor and ceil swap, the others stay.
    base ^= (base >> 1) & 1;
    const int64_t m = scale_non_negative(static_cast<uint64_t>(-std::max(a, -INT64_MAX)), static_cast<uint64_t>(b),
                                         static_cast<uint64_t>(c), base);
    // Negating as unsigned leaves the failure value INT64_MIN unchanged.
    return static_cast<int64_t>(0 - static_cast<uint64_t>(m));
  }
  return scale_non_negative(static_cast<uint64_t>(a), static_cast<uint64_t>(b), static_cast<uint64_t>(c), base);
}

int64_t scale_value(int64_t a, int64_t b, int64_t c) noexcept { return scale_value_rnd(a, b, c, ROUND_NEAREST); }

int64_t scale_to_base_rnd(int64_t a, AVFraction bq, AVFraction cq, int mode) noexcept {
  // Converting 3 from 1/25 to 1/1000 computes 3 * 1000 / 25 = 120. Products of two 32-bit terms
  // fit in 64 bits.
  return scale_value_rnd(a, static_cast<int64_t>(bq.numerator) * cq.denominator,
                         static_cast<int64_t>(cq.numerator) * bq.denominator, mode);
}

int64_t scale_to_base(int64_t a, AVFraction bq, AVFraction cq) noexcept {
  return scale_to_base_rnd(a, bq, cq, ROUND_NEAREST);
}

int order_timestamps(int64_t ts_a, AVFraction tb_a, int64_t ts_b, AVFraction tb_b) noexcept {
  // Cross-multiplying removes the division; it keeps the order only while the two denominators
  // have the same sign.
  const int64_t a = static_cast<int64_t>(tb_a.numerator) * tb_b.denominator;
  const int64_t b = static_cast<int64_t>(tb_b.numerator) * tb_a.denominator;
  // INT32_MAX is a run of one bits, so the combined OR stays within it exactly when each magnitude
  // does, and the products below then fit in 64 bits.
  if ((magnitude(ts_a) | magnitude(a) | magnitude(ts_b) | magnitude(b)) <= INT32_MAX) {
    const int64_t x = ts_a * a, y = ts_b * b;
    return (x > y) - (x < y);
  }
  // Exact wide products: rescaling first could overflow and misorder.
  return compare_products(ts_a, a, ts_b, b);
}

int64_t wrap_distance(uint64_t a, uint64_t b, uint64_t mod) noexcept {
  // The mask is a modulo only for a power of two. With mod 256, 2 - 250 gives 8, while 250 - 2
  // gives 248, which is past half and becomes -8.
  uint64_t c = (a - b) & (mod - 1);
  if (c > mod / 2) c -= mod;
  return static_cast<int64_t>(c);
}

// Predicts each block's start from the end of the previous one and keeps the prediction while the
// coarse in_ts allows it. With in_tb 1/1000, fs_tb 1/48000, out_tb 1/90000 and duration 1024,
// in_ts 0 sets *last to 1024; in_ts 21 then spans 984 to 1032, so 1024 is kept and gives 1920,
// where plain rounding gives 1890.
int64_t scale_delta_smooth(AVFraction in_tb, int64_t in_ts, AVFraction fs_tb, int32_t duration, int64_t *last,
                           AVFraction out_tb) noexcept {
  FATAL_ASSERT(in_ts != AV_TS_UNSET);
  FATAL_ASSERT(duration >= 0);

  // Converts directly and restarts the prediction from this timestamp.
  const auto simple = [&]() {
    const int64_t fs = scale_to_base(in_ts, in_tb, fs_tb);
    *last = fs == AV_TS_UNSET ? AV_TS_UNSET : saturating_add(fs, duration);
    return scale_to_base(in_ts, in_tb, out_tb);
  };
  // Smoothing needs a previous block, a nonzero duration and, for positive bases, input ticks
  // coarser than output ticks.
  if (*last == AV_TS_UNSET || duration == 0 ||
      static_cast<int64_t>(in_tb.numerator) * out_tb.denominator <=
          static_cast<int64_t>(out_tb.numerator) * in_tb.denominator)
    return simple();

  // The fs_tb interval that in_ts may stand for; any overflow falls back to
  // plain rounding.
  int64_t twice, lo2, hi2;
  // Doubling expresses the half-tick edges on either side of in_ts as integers; the halving comes
  // after scaling, rounded outward.
  if (__builtin_mul_overflow(in_ts, 2, &twice) || __builtin_sub_overflow(twice, 1, &lo2) ||
      __builtin_add_overflow(twice, 1, &hi2))
    return simple();
  const int64_t sa = scale_to_base_rnd(lo2, in_tb, fs_tb, ROUND_FLOOR);
  const int64_t sb = scale_to_base_rnd(hi2, in_tb, fs_tb, ROUND_CEIL);
  if (sa == INT64_MIN || sb == INT64_MIN || sb == INT64_MAX) return simple();
  const int64_t a = sa >> 1;
  const int64_t b = (sb + 1) >> 1;
  int64_t low, high;
  // Widens the interval by its own width on each side; a prediction beyond that is treated as a
  // jump and starts afresh.
  if (__builtin_mul_overflow(a, 2, &low) || __builtin_sub_overflow(low, b, &low) ||
      __builtin_mul_overflow(b, 2, &high) || __builtin_sub_overflow(high, a, &high))
    return simple();
  if (*last < low || *last > high) return simple();

  // A prediction slightly outside the interval is pulled to its nearer edge.
  const int64_t self = std::clamp(*last, a, b);
  *last = saturating_add(self, duration);
  return scale_to_base(self, fs_tb, out_tb);
}

// Recovers the step count from ts, advances it by one and converts back, so rounding does not
// build up. With ts_tb 1/1000 and inc_tb 1/30, repeated calls from 0 give 33, 67, 100.
int64_t advance_timestamp(AVFraction ts_tb, int64_t ts, AVFraction inc_tb, int64_t inc) noexcept {
  if (inc != 1) {
    int64_t n;
    if (inc < INT32_MIN || inc > INT32_MAX || __builtin_mul_overflow(static_cast<int64_t>(inc_tb.numerator), inc, &n))
      return saturating_add(ts, scale_to_base(inc, inc_tb, ts_tb));
    // Folds inc into the base, so the rest deals with a single step.
    inc_tb = reduced(n, inc_tb.denominator);
  }
  // One step is m/d ticks of ts_tb.
  int64_t m = static_cast<int64_t>(inc_tb.numerator) * ts_tb.denominator;
  int64_t d = static_cast<int64_t>(inc_tb.denominator) * ts_tb.numerator;
  // A zero or unknown base gives nothing to add.
  if (d == 0) return ts;
  if (d < 0) {
    m = -m;
    d = -d;
  }
  if (m < 0) {
    // A negative step is the mirror image of a positive one.
    if (ts == INT64_MIN) return ts;
    const AVFraction neg = {-inc_tb.numerator, inc_tb.denominator};
    if (inc_tb.numerator == INT32_MIN) return saturating_add(ts, scale_to_base(1, inc_tb, ts_tb));
    const int64_t r = advance_timestamp(ts_tb, -ts, neg, 1);
    return r == INT64_MIN ? INT64_MAX : -r;
  }

  if (m % d == 0 && ts <= INT64_MAX - m / d) return ts + m / d;
  // A step shorter than one tick leaves ts unchanged.
  if (m < d) return ts;

  const int64_t old = scale_to_base(ts, ts_tb, inc_tb);
  const int64_t old_ts = scale_to_base(old, inc_tb, ts_tb);
  // old + 1 would overflow at INT64_MAX, and a failed conversion gives no step count to work from.
  if (old == INT64_MAX || old == AV_TS_UNSET || old_ts == AV_TS_UNSET) return ts;
  int64_t diff;
  // diff is how far ts lies from its nearest step; adding it back keeps that offset.
  if (__builtin_sub_overflow(ts, old_ts, &diff)) return ts;
  // The step is positive here, so an overflowing next value saturates.
  const int64_t next = scale_to_base(old + 1, inc_tb, ts_tb);
  if (next == INT64_MIN) return INT64_MAX;
  return saturating_add(next, diff);
}
