// Fractions, scaling and timestamp helpers. The scaling and reduction tables
// were computed with Python's fractions.Fraction as an independent oracle.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "util/rational.h"

namespace {

::testing::AssertionResult is_fraction(AVFraction got, int32_t num, int32_t den) {
  // Compares the terms and not the value: 2/4 does not match 1/2, nor 1/-2 match -1/2. Callers
  // thereby also check lowest terms and where the sign ends up.
  if (got.numerator == num && got.denominator == den) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got.numerator << "/" << got.denominator << ", want " << num << "/"
                                       << den;
}

// The bound max applies to both output terms. The field exact is the expected return value: 1 if
// the result equals num/den, 0 if it is an approximation.
struct ReduceCase {
  int64_t num, den, max;
  int32_t out_num, out_den;
  int exact;
};

TEST(FractionReduce, StatedAndOracleCases) {
  // The sign ends up in the numerator, 0/0 stays 0/0, and any other value over 0 becomes 1/0 or
  // -1/0. If the reduced terms exceed the bound, the nearest fraction is taken: 355/113 with max
  // 100 becomes 22/7. Values too large for the bound are held at it, so INT64_MIN/3 becomes
  // -2147483647/1.
  const ReduceCase cases[] = {
      {6, 4, 100, 3, 2, 1},
      {-6, 4, 100, -3, 2, 1},
      {6, -4, 100, -3, 2, 1},
      {-6, -4, 100, 3, 2, 1},
      {0, 0, 100, 0, 0, 1},
      {0, 7, 100, 0, 1, 1},
      {5, 0, 100, 1, 0, 1},
      {-5, 0, 100, -1, 0, 1},
      {1000001, 1000000, 1000, 1, 1, 0},
      {30000, 1001, INT32_MAX, 30000, 1001, 1},
      {INT64_MIN, INT64_C(3), 2147483647, -2147483647, 1, 0},
      {INT64_MAX, INT64_C(9223372036854775806), 2147483647, 1, 1, 0},
      {INT64_MIN, INT64_MAX, 2147483647, -1, 1, 0},
      {INT64_C(3141592653589793238), INT64_C(1000000000000000000), 2147483647, 1068966896, 340262731, 0},
      {INT64_C(3141592653589793238), INT64_C(1000000000000000000), 1000, 355, 113, 0},
      {INT64_C(-1000000000000000001), INT64_C(7), 2147483647, -2147483647, 1, 0},
      {INT64_C(4611686018427387905), INT64_C(2305843009213693955), 65535, 2, 1, 0},
      {INT64_C(355), INT64_C(113), 100, 22, 7, 0},
      {INT64_MAX, INT64_C(1), 2147483647, 2147483647, 1, 0},
      {INT64_C(1), INT64_MAX, 2147483647, 0, 1, 0},
      {INT64_C(8589934592), INT64_C(3), 2147483647, 2147483647, 1, 0},
      // Bounds beyond 32 bits are held to INT32_MAX, so the result fits.
      {INT64_C(8589934592), INT64_C(3), INT64_MAX, 2147483647, 1, 0},
  };
  for (const ReduceCase &c : cases) {
    // Starting at 99, which is not an expected result, shows that both outputs are written even
    // when the answer is 0.
    int32_t n = 99, d = 99;
    const int exact = fraction_reduce(&n, &d, c.num, c.den, c.max);
    EXPECT_EQ(n, c.out_num) << c.num << "/" << c.den << " max " << c.max;
    EXPECT_EQ(d, c.out_den) << c.num << "/" << c.den << " max " << c.max;
    EXPECT_EQ(exact, c.exact) << c.num << "/" << c.den << " max " << c.max;
  }
}

// With a small bound the result is the closest fraction whose terms are
// within the bound (checked by brute force) and in lowest terms.
TEST(FractionReduce, ClosestWithinBound) {
  // A fixed seed gives the same 300 cases on each run, so a failure can be repeated.
  uint64_t seed = 12345;
  auto next = [&seed]() {
    // Unsigned arithmetic wraps by definition, which this generator relies on. The shift keeps the
    // top 31 bits, because the low bits of such a generator repeat with short periods.
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return static_cast<uint32_t>(seed >> 33);
  };
  for (int t = 0; t < 300; t++) {
    // The bound stays at 40 or less to keep the brute-force search small, as it tries about max *
    // max fractions per case. The denominator starts at 1, so no input is infinite.
    const int64_t max = 1 + next() % 40;
    const int64_t num = next() % 1000000, den = 1 + next() % 1000000;
    int32_t n, d;
    fraction_reduce(&n, &d, num, den, max);
    ASSERT_GE(n, 0);
    ASSERT_LE(n, max);
    // With a finite input the result must be finite too. A value far above the bound is
    // approximated by max/1 and not by 1/0.
    ASSERT_GT(d, 0);
    ASSERT_LE(d, max);
    // Since gcd64(0, d) is d, a zero result passes only as 0/1.
    ASSERT_EQ(gcd64(n, d), 1);
    // |n/d - num/den| <= |p/q - num/den| for every admissible p/q, compared
    // exactly: |n*den - num*d| * q <= |p*den - num*q| * d.
    for (int64_t q = 1; q <= max; q++) {
      for (int64_t p = 0; p <= max; p++) {
        // With n, d and q at most 40 and the input terms at most 1000000, the products stay near
        // 1.6e9, far inside 64 bits. The comparison is therefore exact.
        const int64_t mine = std::llabs(n * den - num * d) * q;
        const int64_t other = std::llabs(p * den - num * q) * d;
        // Equality is allowed, because another fraction can be just as close.
        ASSERT_LE(mine, other) << num << "/" << den << " max " << max << ": " << n << "/" << d << " vs " << p << "/"
                               << q;
      }
    }
  }
}

TEST(FractionArithmetic, ReducedResults) {
  EXPECT_TRUE(is_fraction(fraction_multiply({1, 2}, {2, 3}), 1, 3));
  EXPECT_TRUE(is_fraction(fraction_divide({1, 2}, {1, 4}), 2, 1));
  EXPECT_TRUE(is_fraction(fraction_add({1, 2}, {1, 3}), 5, 6));
  EXPECT_TRUE(is_fraction(fraction_subtract({1, 2}, {1, 3}), 1, 6));
  EXPECT_TRUE(is_fraction(fraction_subtract({1, 3}, {1, 2}), -1, 6));
  EXPECT_TRUE(is_fraction(fraction_multiply({1001, 30000}, {30000, 1001}), 1, 1));
  // Infinity carries through: 1/0 + 1/2 has the cross products 2/0, which reduce to 1/0.
  EXPECT_TRUE(is_fraction(fraction_add({1, 0}, {1, 2}), 1, 0));
  EXPECT_TRUE(is_fraction(fraction_divide({1, 2}, {0, 1}), 1, 0));
  // An undefined 0/0 operand makes the result 0/0.
  EXPECT_TRUE(is_fraction(fraction_multiply({0, 0}, {1, 2}), 0, 0));
  // Extreme terms: the cross products use the full 64-bit range.
  EXPECT_TRUE(is_fraction(fraction_add({INT32_MIN, INT32_MIN}, {INT32_MIN, INT32_MIN}), 2, 1));
  // The exact answer is 2147483648, one more than INT32_MAX, so it is held at the limit instead of
  // wrapping to a negative number.
  EXPECT_TRUE(is_fraction(fraction_subtract({0, 1}, {INT32_MIN, 1}), INT32_MAX, 1));
  EXPECT_TRUE(is_fraction(fraction_multiply({INT32_MAX, 1}, {INT32_MAX, 1}), INT32_MAX, 1));
  // Exchanging the terms of 3/-7 gives -7/3, which also leaves the sign in the numerator.
  EXPECT_TRUE(is_fraction(fraction_invert({3, -7}), -7, 3));
  EXPECT_DOUBLE_EQ(fraction_to_double({30000, 1001}), 30000.0 / 1001.0);
}

// The result is -1, 0 or 1, and INT_MIN if either side is 0/0 and so has no order. Infinities with
// the same sign are equal whatever their numerator, so 3/0 equals 1/0.
TEST(FractionCompare, Cases) {
  EXPECT_EQ(fraction_compare({1, 2}, {2, 4}), 0);
  EXPECT_EQ(fraction_compare({1, 2}, {1, 3}), 1);
  EXPECT_EQ(fraction_compare({1, 3}, {1, 2}), -1);
  EXPECT_EQ(fraction_compare({1, -2}, {-1, 2}), 0);
  EXPECT_EQ(fraction_compare({1, -2}, {1, 2}), -1);
  EXPECT_EQ(fraction_compare({INT32_MIN, 1}, {INT32_MAX, 1}), -1);
  // Both values are close to -1. The first lies just above it and the second just below, so
  // rounding either to a float could lose the difference.
  EXPECT_EQ(fraction_compare({INT32_MAX, INT32_MIN}, {INT32_MIN, INT32_MAX}), 1);
  EXPECT_EQ(fraction_compare({1, 0}, {-1, 0}), 1);
  EXPECT_EQ(fraction_compare({-1, 0}, {1, 0}), -1);
  EXPECT_EQ(fraction_compare({3, 0}, {1, 0}), 0);
  EXPECT_EQ(fraction_compare({1, 0}, {5, 1}), 1);
  EXPECT_EQ(fraction_compare({0, 0}, {1, 2}), INT_MIN);
  EXPECT_EQ(fraction_compare({1, 2}, {0, 0}), INT_MIN);
}

// NaN becomes 0/0, and values beyond the 32-bit range, such as 3e9, become signed infinity. Within
// the range the closest fraction under the bound is chosen, so pi with 1000 gives 355/113 and
// 29.97 gives 2997/100.
TEST(FractionFromDouble, StatedCases) {
  EXPECT_TRUE(is_fraction(fraction_from_double(NAN, 1000), 0, 0));
  EXPECT_TRUE(is_fraction(fraction_from_double(3e9, 1000), 1, 0));
  EXPECT_TRUE(is_fraction(fraction_from_double(-3e9, 1000), -1, 0));
  EXPECT_TRUE(is_fraction(fraction_from_double(INFINITY, 1000), 1, 0));
  EXPECT_TRUE(is_fraction(fraction_from_double(0.5, 255), 1, 2));
  EXPECT_TRUE(is_fraction(fraction_from_double(-0.5, 255), -1, 2));
  EXPECT_TRUE(is_fraction(fraction_from_double(29.97, 100000), 2997, 100));
  EXPECT_TRUE(is_fraction(fraction_from_double(30000.0 / 1001.0, 100000), 30000, 1001));
  EXPECT_TRUE(is_fraction(fraction_from_double(M_PI, 1000), 355, 113));
  EXPECT_TRUE(is_fraction(fraction_from_double(0, 1000), 0, 1));
  // The largest 32-bit value is still finite and must be kept exactly.
  EXPECT_TRUE(is_fraction(fraction_from_double(2147483647.0, INT32_MAX), INT32_MAX, 1));
  // Too small for the bound: retried with the full range.
  EXPECT_TRUE(is_fraction(fraction_from_double(1e-6, 1000), 1, 1000000));
}

TEST(FractionCloser, ListAndTies) {
  // The 0/0 entry ends the list, so no length is passed. The result is an index into the list.
  const AVFraction rates[] = {{24, 1}, {25, 1}, {30, 1}, {0, 0}};
  EXPECT_EQ(fraction_closest_in_list({30000, 1001}, rates), 2);
  EXPECT_EQ(fraction_closest_in_list({24000, 1001}, rates), 0);
  // 25.5 is 0.5 away from 25 and 4.5 away from 30, so index 1 wins.
  EXPECT_EQ(fraction_closest_in_list({51, 2}, rates), 1);
  const AVFraction tie[] = {{1, 1}, {3, 1}, {0, 0}};
  // 2 is equally far from 1 and 3, and the earlier entry is kept on a tie.
  EXPECT_EQ(fraction_closest_in_list({2, 1}, tie), 0);
  EXPECT_EQ(fraction_closer({2, 1}, {1, 1}, {3, 1}), 0);
  // The result is 1 if the second argument is nearer to the first, -1 if the third is, and 0 on a
  // tie. Here 1/4 is 1/12 away from 1/3 while 1/2 is 1/6 away.
  EXPECT_EQ(fraction_closer({1, 3}, {1, 4}, {1, 2}), 1);
  EXPECT_EQ(fraction_closer({1, 3}, {1, 2}, {1, 4}), -1);
  // A negative denominator is the same value as a negative numerator.
  EXPECT_EQ(fraction_closer({1, -2}, {-1, 2}, {0, 1}), 1);
  // Terms at the ends of the 32-bit range still compare exactly.
  EXPECT_EQ(fraction_closer({INT32_MAX, 1}, {INT32_MIN, 1}, {INT32_MAX - 1, 1}), -1);
  // The two reciprocals differ by about 1 / INT32_MAX squared, while zero is a full 1 / INT32_MAX
  // away.
  EXPECT_EQ(fraction_closer({1, INT32_MAX}, {1, INT32_MAX - 1}, {0, 1}), 1);
  // An infinite candidate is never the closer one.
  EXPECT_EQ(fraction_closer({3, 1}, {1, 0}, {5, 1}), -1);
}

// Expected values are raw IEEE 754 single-precision patterns, so the sign, infinity and NaN are
// checked bit for bit. 1/3 ends in AB because its repeating bits round up. INT32_MAX needs 31
// significant bits but only 24 fit, so it rounds to 2 to the power of 31, 0x4F000000.
TEST(FractionFloatBits, Patterns) {
  struct {
    AVFraction q;
    uint32_t bits;
  } const cases[] = {
      {{1, 2}, 0x3F000000u},         {{0, 0}, 0xFFC00000u},        {{3, 0}, 0x7F800000u},
      {{-3, 0}, 0xFF800000u},        {{0, 5}, 0u},                 {{1, 1}, 0x3F800000u},
      {{-3, 4}, 0xBF400000u},        {{3, -4}, 0xBF400000u},       {{1, 3}, 0x3EAAAAABu},
      {{INT32_MIN, 1}, 0xCF000000u}, {{1, INT32_MIN}, 0xB0000000u}, {{INT32_MAX, 1}, 0x4F000000u},
      {{30000, 1001}, 0x41EFC29Fu},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(fraction_to_float_bits(c.q), c.bits) << c.q.numerator << "/" << c.q.denominator;
    // Zero denominators are left out because their division gives infinity or NaN, and the bits of
    // a NaN are not the same on all hardware.
    if (c.q.denominator != 0 && c.q.numerator != INT32_MIN && c.q.denominator != INT32_MIN) {
      // Cross-check with the hardware conversion where that is exact enough.
      const float f = static_cast<float>(static_cast<double>(c.q.numerator) / c.q.denominator);
      uint32_t hw;
      // Copying the bytes reads the float's bit pattern without breaking the aliasing rules.
      std::memcpy(&hw, &f, sizeof hw);
      EXPECT_EQ(fraction_to_float_bits(c.q), hw);
    }
  }
}

TEST(FractionCommonBase, Cases) {
  // The fallback 7/9 is not the answer to any of the solvable cases, so its return shows clearly
  // that no common base was accepted.
  const AVFraction def = {7, 9};
  // Both inputs must be whole multiples of the result. The smallest common multiple of 25 and 30
  // is 150, and 1/25 and 1/30 are 6/150 and 5/150.
  EXPECT_TRUE(is_fraction(fraction_common_base({1, 25}, {1, 30}, 1000, def), 1, 150));
  // 3/50 is 9/150 and 1/75 is 2/150. As 9 and 2 share no factor, the base is 1/150.
  EXPECT_TRUE(is_fraction(fraction_common_base({3, 50}, {1, 75}, 1000, def), 1, 150));
  EXPECT_TRUE(is_fraction(fraction_common_base({2, 25}, {4, 25}, 1000, def), 2, 25));
  // The bound is exclusive: a denominator of 150 is refused when the limit is 150.
  EXPECT_TRUE(is_fraction(fraction_common_base({1, 25}, {1, 30}, 150, def), 7, 9));
  // Unknown time bases have no common base (and must not divide by zero).
  EXPECT_TRUE(is_fraction(fraction_common_base({0, 0}, {0, 0}, 1000, def), 7, 9));
  EXPECT_TRUE(is_fraction(fraction_common_base({1, 0}, {1, 30}, 1000, def), 7, 9));
  EXPECT_TRUE(is_fraction(fraction_common_base({0, 25}, {0, 30}, 1000, def), 7, 9));
}

// The result is never negative, zero is neutral, and gcd64(0, 0) is 0, so callers that divide by
// the result must rule out that case. For 1071 and 462 the remainders are 147, 21 and 0, which
// gives 21.
TEST(Gcd64, Cases) {
  EXPECT_EQ(gcd64(12, 18), 6);
  EXPECT_EQ(gcd64(1071, 462), 21);
  EXPECT_EQ(gcd64(0, 5), 5);
  EXPECT_EQ(gcd64(5, 0), 5);
  EXPECT_EQ(gcd64(0, 0), 0);
  EXPECT_EQ(gcd64(-12, 18), 6);
  // The magnitude of INT64_MIN does not fit in int64_t, so simply negating the argument would
  // overflow.
  EXPECT_EQ(gcd64(INT64_MIN, 6), 2);
  EXPECT_EQ(gcd64(INT64_MAX, INT64_MAX - 1), 1);
  EXPECT_EQ(gcd64(INT64_C(1) << 40, INT64_C(3) << 20), INT64_C(1) << 20);
}

// One calculation a * b / c under a rounding mode. In the table the modes act as 0 toward zero, 1
// away from zero, 2 down, 3 up and 5 to nearest. INT64_MIN as the result means that the quotient
// does not fit.
struct ScaleCase {
  int64_t a, b, c;
  int mode;
  int64_t result;
};

TEST(ScaleValue, StatedCases) {
  // By default a half rounds away from zero: 1.5 becomes 2 and -1.5 becomes -2.
  EXPECT_EQ(scale_value(3, 1, 2), 2);
  EXPECT_EQ(scale_value(-3, 1, 2), -2);
  // The four directed modes differ for -1.5: floor and away from zero give -2, ceiling and toward
  // zero give -1. For +1.5 floor pairs with toward zero instead, so both signs are needed to tell
  // the modes apart.
  EXPECT_EQ(scale_value_rnd(-3, 1, 2, ROUND_FLOOR), -2);
  EXPECT_EQ(scale_value_rnd(-3, 1, 2, ROUND_CEIL), -1);
  EXPECT_EQ(scale_value_rnd(-3, 1, 2, ROUND_TOWARD_ZERO), -1);
  EXPECT_EQ(scale_value_rnd(-3, 1, 2, ROUND_AWAY_FROM_ZERO), -2);
  EXPECT_EQ(scale_value_rnd(3, 1, 2, ROUND_TOWARD_ZERO), 1);
  EXPECT_EQ(scale_value_rnd(3, 1, 2, ROUND_AWAY_FROM_ZERO), 2);
  EXPECT_EQ(scale_value_rnd(3, 1, 2, ROUND_FLOOR), 1);
  EXPECT_EQ(scale_value_rnd(3, 1, 2, ROUND_CEIL), 2);
  // A zero divisor is reported as INT64_MIN in each rounding mode instead of trapping.
  for (int mode : {0, 1, 2, 3, 5}) EXPECT_EQ(scale_value_rnd(5, 7, 0, mode), INT64_MIN);
  // Only the first factor may be negative; a negative multiplier or divisor is refused in the same
  // way.
  EXPECT_EQ(scale_value_rnd(5, 7, -3, ROUND_NEAREST), INT64_MIN);
  EXPECT_EQ(scale_value_rnd(5, -7, 3, ROUND_NEAREST), INT64_MIN);
  // Undefined modes and unknown extra bits are refused, and adding ROUND_KEEP_LIMITS does not make
  // mode 4 valid.
  for (int mode : {4, 6, 7, -1, 4 | ROUND_KEEP_LIMITS, 0x4005}) EXPECT_EQ(scale_value_rnd(5, 7, 3, mode), INT64_MIN);
  // With the flag, INT64_MAX and INT64_MIN are returned unchanged instead of being scaled.
  EXPECT_EQ(scale_value_rnd(INT64_MAX, 2, 1, ROUND_NEAREST | ROUND_KEEP_LIMITS), INT64_MAX);
  EXPECT_EQ(scale_value_rnd(INT64_MIN, 2, 1, ROUND_NEAREST | ROUND_KEEP_LIMITS), INT64_MIN);
  // One below the limit is an ordinary value: (2^63 - 2) / 2 = 2^62 - 1.
  EXPECT_EQ(scale_value_rnd(INT64_MAX - 1, 1, 2, ROUND_NEAREST | ROUND_KEEP_LIMITS), (INT64_C(1) << 62) - 1);
  EXPECT_EQ(scale_value_rnd(INT64_MAX, 2, 1, ROUND_NEAREST), INT64_MIN);
  // Without the flag INT64_MIN comes back as -INT64_MAX, which keeps INT64_MIN free to signal an
  // error.
  EXPECT_EQ(scale_value_rnd(INT64_MIN, 1, 1, ROUND_NEAREST), -INT64_MAX);
  EXPECT_EQ(scale_value_rnd(INT64_MAX, 1, 1, ROUND_NEAREST), INT64_MAX);
}

// Many of these products need more than 64 bits although the quotient fits. For instance, 2^62 * 4
// / (2^32 + 1) is 2^64 / (2^32 + 1), which is 4294967295 with remainder 1. Modes 1 and 3 therefore
// give 4294967296, and modes 0, 2 and 5 give 4294967295.
TEST(ScaleValue, OracleTable) {
  const ScaleCase cases[] = {
    {INT64_C(-3), INT64_C(0), INT64_C(4294967297), 5, INT64_C(0)},
    {INT64_C(-1), INT64_C(2), INT64_C(4294967297), 5, INT64_C(0)},
    {INT64_C(2147483647), INT64_C(1099511627783), INT64_C(5400666402170143952), 1, INT64_C(438)},
    {INT64_C(-3), INT64_C(3), INT64_C(1099511627783), 1, INT64_C(-1)},
    {INT64_C(-987654321098765432), INT64_C(0), INT64_C(4611686018427387909), 5, INT64_C(0)},
    {INT64_C(123456789012345678), INT64_C(90000), INT64_C(2147483648), 1, INT64_C(5174014256854)},
    {INT64_C(5161945549082021013), INT64_C(1099511627783), INT64_C(2147483648), 3, INT64_MIN},
    {INT64_C(-1), INT64_C(3), INT64_C(90000), 3, INT64_C(0)},
    {INT64_C(-1), INT64_C(6274150083463332300), INT64_C(1099511627783), 3, INT64_C(-5706306)},
    {INT64_C(-1), INT64_C(1199037988655718682), INT64_C(4611686018427387909), 5, INT64_C(0)},
    {INT64_C(-1002750821430351450), INT64_C(2147483647), INT64_C(208106229431883326), 2, INT64_C(-10347556616)},
    {INT64_C(3), INT64_C(3), INT64_C(6810200144816664784), 3, INT64_C(1)},
    {INT64_MIN, INT64_C(1001), INT64_C(3970861336421487322), 2, INT64_C(-2326)},
    {INT64_C(-2605212258551653557), INT64_C(1), INT64_C(765398722239709374), 1, INT64_C(-4)},
    {INT64_C(-987654321098765432), INT64_C(1001), INT64_C(2147483647), 5, INT64_C(-460372295175)},
    {INT64_C(-3), INT64_C(4294967297), INT64_C(6236844939593638339), 3, INT64_C(0)},
    {INT64_C(8335829443761935506), INT64_C(7343088558111125923), INT64_C(2), 3, INT64_MIN},
    {INT64_C(-1), INT64_C(0), INT64_C(1099511627783), 5, INT64_C(0)},
    {INT64_C(3), INT64_C(470408434624094880), INT64_C(1000), 1, INT64_C(1411225303872285)},
    {INT64_C(-2815165992578478723), INT64_C(2147483648), INT64_C(2147483648), 3, INT64_C(-2815165992578478723)},
    {INT64_C(-2147483648), INT64_C(2), INT64_C(2441951337752537190), 1, INT64_C(-1)},
    {INT64_C(-7), INT64_C(6673155101688586360), INT64_C(4294967297), 5, INT64_C(-10876004980)},
    {INT64_C(-1), INT64_C(1001), INT64_C(3), 1, INT64_C(-334)},
    {INT64_C(-4611686018427387907), INT64_C(1000), INT64_MAX, 1, INT64_C(-501)},
    {INT64_C(-1832050019222535016), INT64_C(3687835878267001189), INT64_C(90000), 0, INT64_MIN},
    {INT64_C(-4442448834464532082), INT64_C(1099511627783), INT64_C(7457702664038351690), 2, INT64_C(-654963648911)},
    {INT64_C(-7737705760559675642), INT64_C(0), INT64_C(90000), 3, INT64_C(0)},
    {INT64_C(5527451494989747727), INT64_C(1000000000000003), INT64_C(2147483647), 1, INT64_MIN},
    {INT64_C(7), INT64_C(1000000000000003), INT64_MAX, 3, INT64_C(1)},
    {INT64_C(-1), INT64_C(508186616977004084), INT64_C(2147483648), 1, INT64_C(-236642835)},
    {INT64_C(8860080847702389756), INT64_C(0), INT64_C(4294967297), 0, INT64_C(0)},
    {INT64_C(-3), INT64_C(2), INT64_C(258196568405368573), 5, INT64_C(0)},
    {INT64_C(-987654321098765432), INT64_C(2), INT64_C(3), 3, INT64_C(-658436214065843621)},
    {INT64_C(7457959096640531480), INT64_C(4294967297), INT64_C(3), 0, INT64_MIN},
    {INT64_C(-5845627658216858733), INT64_MAX, INT64_C(1305651057788906016), 0, INT64_MIN},
    {INT64_C(1099511640121), INT64_C(4294967297), INT64_MAX, 5, INT64_C(512)},
    {INT64_C(-7), INT64_MAX, INT64_C(2147483648), 0, INT64_C(-30064771071)},
    {INT64_C(-4611686018427387907), INT64_C(1000), INT64_C(2147483648), 3, INT64_C(-2147483648000)},
    {INT64_C(2147483647), INT64_C(3), INT64_C(8700102813374191203), 1, INT64_C(1)},
    {INT64_MAX, INT64_C(2), INT64_C(2147483647), 0, INT64_C(8589934596)},
    {INT64_C(8107429879207284826), INT64_C(6754889420820091439), INT64_C(3), 1, INT64_MIN},
    {INT64_C(-1876829488800032011), INT64_C(2978523055816782699), INT64_C(4755617304568105701), 3, INT64_C(-1175489856775893125)},
    {INT64_C(1099511640121), INT64_C(90000), INT64_C(4294967297), 0, INT64_C(23040000)},
    {INT64_C(-4611686018427387907), INT64_C(4294967297), INT64_C(9085789236822785037), 1, INT64_C(-2180002212)},
    {INT64_C(-7672715381704567310), INT64_C(1), INT64_C(2494424956557469418), 3, INT64_C(-3)},
    {INT64_C(5884123576588344247), INT64_C(2755352355421303402), INT64_C(4294967297), 2, INT64_MIN},
    {INT64_C(1), INT64_C(0), INT64_C(8654748480035105364), 2, INT64_C(0)},
    {INT64_C(2147483647), INT64_C(2), INT64_C(90000), 3, INT64_C(47722)},
    {INT64_C(2245032509745296595), INT64_C(4294967297), INT64_C(1009511532715377970), 2, INT64_C(9551491882)},
    {INT64_C(-7), INT64_C(1), INT64_C(1000), 2, INT64_C(-1)},
    {INT64_C(0), INT64_C(283085898842997568), INT64_C(4294967297), 1, INT64_C(0)},
    {INT64_C(2147483647), INT64_C(5677595069796199349), INT64_C(1000), 1, INT64_MIN},
    {INT64_C(-1099511640121), INT64_C(2394730277282045487), INT64_C(1000000000000003), 2, INT64_C(-2633033814821792)},
    {INT64_C(1), INT64_C(1), INT64_C(8955248467079903668), 2, INT64_C(0)},
    {INT64_C(7), INT64_C(2147483648), INT64_C(90000), 5, INT64_C(167027)},
    {INT64_C(1), INT64_C(4018915764802062430), INT64_C(1), 0, INT64_C(4018915764802062430)},
    {INT64_C(-4611686018427387907), INT64_C(0), INT64_C(1), 1, INT64_C(0)},
    {INT64_C(1), INT64_C(1), INT64_C(1000), 5, INT64_C(0)},
    {INT64_C(1099511640121), INT64_C(2757108524977965316), INT64_C(1099511627783), 0, INT64_C(2757108555916433015)},
    {INT64_C(7230060383364118003), INT64_C(0), INT64_C(4662793079016494140), 5, INT64_C(0)},
    {INT64_C(3373824009518992261), INT64_C(2), INT64_C(1), 0, INT64_C(6747648019037984522)},
    {INT64_MIN, INT64_C(1000000000000003), INT64_C(4294967297), 3, INT64_MIN},
    {INT64_MIN, INT64_C(1696029256880151292), INT64_C(2), 3, INT64_MIN},
    {INT64_C(-1), INT64_C(3785595271843816668), INT64_C(1000000000000003), 3, INT64_C(-3785)},
    {INT64_C(-387194183327860352), INT64_C(2), INT64_C(90000), 5, INT64_C(-8604315185064)},
    {INT64_C(0), INT64_C(1), INT64_C(1000000000000003), 3, INT64_C(0)},
    {INT64_C(-4611686018427387907), INT64_C(2147483648), INT64_C(2), 5, INT64_MIN},
    {INT64_C(-1), INT64_C(5341971990879874064), INT64_C(4294967297), 3, INT64_C(-1243774776)},
    {INT64_C(-5352558632556265901), INT64_C(2), INT64_C(2), 2, INT64_C(-5352558632556265901)},
    {INT64_C(-4611686018427387907), INT64_C(2), INT64_C(4592205808703108288), 3, INT64_C(-2)},
    {INT64_MAX, INT64_C(1099511627776), INT64_C(8589934593), 0, INT64_MIN},
    {INT64_MAX, INT64_C(1099511627776), INT64_C(8589934593), 1, INT64_MIN},
    {INT64_MAX, INT64_C(1099511627776), INT64_C(8589934593), 2, INT64_MIN},
    {INT64_MAX, INT64_C(1099511627776), INT64_C(8589934593), 3, INT64_MIN},
    {INT64_MAX, INT64_C(1099511627776), INT64_C(8589934593), 5, INT64_MIN},
    {INT64_MAX, INT64_MAX, INT64_C(2147483648), 0, INT64_MIN},
    {INT64_MAX, INT64_MAX, INT64_C(2147483648), 1, INT64_MIN},
    {INT64_MAX, INT64_MAX, INT64_C(2147483648), 2, INT64_MIN},
    {INT64_MAX, INT64_MAX, INT64_C(2147483648), 3, INT64_MIN},
    {INT64_MAX, INT64_MAX, INT64_C(2147483648), 5, INT64_MIN},
    {INT64_C(4611686018427387904), INT64_C(4), INT64_C(4294967297), 0, INT64_C(4294967295)},
    {INT64_C(4611686018427387904), INT64_C(4), INT64_C(4294967297), 1, INT64_C(4294967296)},
    {INT64_C(4611686018427387904), INT64_C(4), INT64_C(4294967297), 2, INT64_C(4294967295)},
    {INT64_C(4611686018427387904), INT64_C(4), INT64_C(4294967297), 3, INT64_C(4294967296)},
    {INT64_C(4611686018427387904), INT64_C(4), INT64_C(4294967297), 5, INT64_C(4294967295)},
    {INT64_MAX, INT64_MAX, INT64_MAX, 0, INT64_MAX},
    {INT64_MAX, INT64_MAX, INT64_MAX, 1, INT64_MAX},
    {INT64_MAX, INT64_MAX, INT64_MAX, 2, INT64_MAX},
    {INT64_MAX, INT64_MAX, INT64_MAX, 3, INT64_MAX},
    {INT64_MAX, INT64_MAX, INT64_MAX, 5, INT64_MAX},
    {INT64_MAX, INT64_MAX, INT64_C(9223372036854775806), 0, INT64_MIN},
    {INT64_MAX, INT64_MAX, INT64_C(9223372036854775806), 1, INT64_MIN},
    {INT64_MAX, INT64_MAX, INT64_C(9223372036854775806), 2, INT64_MIN},
    {INT64_MAX, INT64_MAX, INT64_C(9223372036854775806), 3, INT64_MIN},
    {INT64_MAX, INT64_MAX, INT64_C(9223372036854775806), 5, INT64_MIN},
    {INT64_C(9223372036854775806), INT64_MAX, INT64_MAX, 0, INT64_C(9223372036854775806)},
    {INT64_C(9223372036854775806), INT64_MAX, INT64_MAX, 1, INT64_C(9223372036854775806)},
    {INT64_C(9223372036854775806), INT64_MAX, INT64_MAX, 2, INT64_C(9223372036854775806)},
    {INT64_C(9223372036854775806), INT64_MAX, INT64_MAX, 3, INT64_C(9223372036854775806)},
    {INT64_C(9223372036854775806), INT64_MAX, INT64_MAX, 5, INT64_C(9223372036854775806)},
  };
  for (const ScaleCase &c : cases)
    EXPECT_EQ(scale_value_rnd(c.a, c.b, c.c, c.mode), c.result) << c.a << "*" << c.b << "/" << c.c << " mode " << c.mode;
}

TEST(ScaleToBase, Conversions) {
  EXPECT_EQ(scale_to_base(1, {1, 1000}, {1, 90000}), 90);
  EXPECT_EQ(scale_to_base(90000, {1, 90000}, TIME_BASE_US), 1000000);
  // 1001 / 30 is about 33.37 milliseconds, so the nearest value is 33 and the ceiling in the next
  // case is 34.
  EXPECT_EQ(scale_to_base(1001, {1, 30000}, {1, 1000}), 33);
  EXPECT_EQ(scale_to_base_rnd(1001, {1, 30000}, {1, 1000}, ROUND_CEIL), 34);
  EXPECT_EQ(scale_to_base(-1001, {1, 30000}, {1, 1000}), -33);
  // The result would be about 4.6e24, too large for 64 bits, and is reported as INT64_MIN.
  EXPECT_EQ(scale_to_base(INT64_MAX / 2, {1, 1}, {1, 1000000}), INT64_MIN);
  // With ROUND_KEEP_LIMITS an unset timestamp stays unset instead of being scaled like a number.
  EXPECT_EQ(scale_to_base_rnd(AV_TS_UNSET, {1, 1}, {1, 1000}, ROUND_NEAREST | ROUND_KEEP_LIMITS), AV_TS_UNSET);
  // Products beyond 31 bits take the wide path.
  EXPECT_EQ(scale_to_base(INT64_C(1) << 40, {INT32_MAX, 3}, {INT32_MAX, 3}), INT64_C(1) << 40);
  // The target unit is half as long, so the count doubles.
  EXPECT_EQ(scale_to_base(INT64_C(1) << 40, {INT32_MAX, 3}, {INT32_MAX, 6}), INT64_C(1) << 41);
}

// Compares points in time given in different units and returns -1, 0 or 1. The test is exact and
// not rounded: 1/3 second is later than 333333 microseconds but earlier than 333334.
TEST(OrderTimestamps, Cases) {
  EXPECT_EQ(order_timestamps(1, {1, 2}, 2, {1, 4}), 0);
  EXPECT_EQ(order_timestamps(1, {1, 3}, 333333, {1, 1000000}), 1);
  EXPECT_EQ(order_timestamps(1, {1, 3}, 333334, {1, 1000000}), -1);
  EXPECT_EQ(order_timestamps(-5, {1, 1}, 3, {1, 1}), -1);
  EXPECT_EQ(order_timestamps(INT64_MAX, {1, 1000}, INT64_MAX, {1, 1000}), 0);
  // The same count is a longer time in the coarser unit, so 1/1000 wins over 1/1001. With negative
  // counts the order is reversed.
  EXPECT_EQ(order_timestamps(INT64_MAX, {1, 1000}, INT64_MAX, {1, 1001}), 1);
  EXPECT_EQ(order_timestamps(INT64_MIN + 1, {1, 1000}, INT64_MIN + 1, {1, 1001}), -1);
  // Rescaling one side would overflow here; the order must still be right.
  EXPECT_EQ(order_timestamps(INT64_MAX / 2, {1, 1}, 1, {1, 1000000}), 1);
  EXPECT_EQ(order_timestamps(1, {1, 1000000}, INT64_MAX / 2, {1, 1}), -1);
  EXPECT_EQ(order_timestamps(-(INT64_MAX / 2), {1, 1}, 1, {1, 1000000}), -1);
  // 3 * 2^40 thirds of a second are exactly 2^40 seconds.
  EXPECT_EQ(order_timestamps(INT64_C(3) << 40, {1, 3}, INT64_C(1) << 40, {1, 1}), 0);
}

TEST(WrapDistance, Cases) {
  // The distance is first minus second, taken the short way around a counter that restarts at mod.
  const uint64_t mod = uint64_t{1} << 33;
  // The direct difference is 2 - mod. Adding one full turn gives 2, as the counter has just
  // wrapped.
  EXPECT_EQ(wrap_distance(1, mod - 1, mod), 2);
  EXPECT_EQ(wrap_distance(mod - 1, 1, mod), -2);
  // A distance of exactly half the range is ambiguous and is reported as positive.
  EXPECT_EQ(wrap_distance(uint64_t{1} << 32, 0, mod), INT64_C(1) << 32);
  // One step past half, the short way changes direction: 2^33 - 2^32 - 1 = 2^32 - 1.
  EXPECT_EQ(wrap_distance(0, (uint64_t{1} << 32) + 1, mod), (INT64_C(1) << 32) - 1);
  EXPECT_EQ(wrap_distance(0, 1, mod), -1);
  EXPECT_EQ(wrap_distance(5, 5, mod), 0);
}

TEST(AdvanceTimestamp, NoDriftOverManySteps) {
  int64_t ts = 0;
  // One step is 1024 / 44100 seconds, about 23.22 ms. Adding a rounded 23 each time would end at
  // 1014300. The exact total is 1024 seconds, so the rounding error must not build up between
  // calls.
  for (int i = 0; i < 44100; i++) ts = advance_timestamp({1, 1000}, ts, {1, 44100}, 1024);
  EXPECT_EQ(ts, 1024000);

  ts = 0;
  // Here each step is a whole 90000 * 1001 / 30000 = 3003 ticks, and 30000 of them make 90090000.
  for (int i = 0; i < 30000; i++) ts = advance_timestamp({1, 90000}, ts, {1001, 30000}, 1);
  EXPECT_EQ(ts, 90090000);
}

TEST(AdvanceTimestamp, EdgeCases) {
  // 3 steps of 1/100 second are 30 ms, added to 5.
  EXPECT_EQ(advance_timestamp({1, 1000}, 5, {1, 100}, 3), 35);        // exact multiple
  // A step of 1 ms is too small to show in units of 1/10 second, so the timestamp stays as it was.
  EXPECT_EQ(advance_timestamp({1, 10}, 5, {1, 1000}, 1), 5);          // finer than ts_tb
  // The sum is held at INT64_MAX instead of overflowing.
  EXPECT_EQ(advance_timestamp({1, 1000}, INT64_MAX, {1, 1}, 1), INT64_MAX);
  EXPECT_EQ(advance_timestamp({0, 0}, 5, {1, 1}, 1), 5);              // unknown base
  EXPECT_EQ(advance_timestamp({1, 1000}, 5, {1, 0}, 1), 5);
  EXPECT_EQ(advance_timestamp({1, 1000}, 100, {1, 100}, -3), 70);     // negative step
  EXPECT_EQ(advance_timestamp({1, 1000}, 0, {1, 1}, INT64_C(1) << 40), INT64_C(1000) << 40);
  int64_t ts = 1024000;
  // Runs the first drift test backwards, and the same number of negative steps must return exactly
  // to 0.
  for (int i = 0; i < 44100; i++) ts = advance_timestamp({1, 1000}, ts, {1, 44100}, -1024);
  EXPECT_EQ(ts, 0);
}

TEST(ScaleDeltaSmooth, KeepsBlocksContiguous) {
  const AVFraction ms = {1, 1000}, rate = {1, 44100};
  // Unset means that there is no earlier block to continue from. After each call the variable
  // holds where the next block is due, counted in samples.
  int64_t last = AV_TS_UNSET;
  for (int64_t k = 0; k < 2000; k++) {
    // Millisecond timestamps of 1024-sample blocks lose precision; the
    // output in samples must not.
    const int64_t in_ts = scale_to_base(k * 1024, rate, ms);
    // For k = 1 the input is 1024 samples or 23.22 ms, rounded to 23 ms, and converting that
    // straight back would give 1014. The remembered position fits the rounding interval of the
    // input, so the result is 1024.
    EXPECT_EQ(scale_delta_smooth(ms, in_ts, rate, 1024, &last, rate), k * 1024) << k;
  }
  // A jump far outside the block's interval resynchronises.
  EXPECT_EQ(scale_delta_smooth(ms, 100000, rate, 1024, &last, rate), 4410000);
  // The remembered position follows the jump: the new output plus the block's duration.
  EXPECT_EQ(last, 4410000 + 1024);
  // Zero duration and coarser output take plain rounding.
  EXPECT_EQ(scale_delta_smooth(ms, 23, rate, 0, &last, rate), scale_to_base(23, ms, rate));
  // Set to the block's own position so that the next call has a plain starting point in samples.
  last = 1000;
  // 1000 samples are about 22.68 ms, which rounds to 23. The remembered position still moves on by
  // the full 1024 samples, so later blocks lose nothing.
  EXPECT_EQ(scale_delta_smooth(rate, 1000, rate, 1024, &last, ms), 23);
  EXPECT_EQ(last, 1000 + 1024);
}

TEST(ScaleDeltaSmooth, HugeTimestampsDoNotOverflow) {
  int64_t last = 5;
  // The microsecond value does not fit, so the call returns INT64_MIN. The remembered position is
  // cleared, which keeps the next block from continuing from a meaningless one.
  EXPECT_EQ(scale_delta_smooth({1, 1000}, INT64_MAX - 1, {1, 44100}, 1024, &last, {1, 1000000}), INT64_MIN);
  EXPECT_EQ(last, AV_TS_UNSET);
  last = INT64_MAX - 10;
  EXPECT_EQ(scale_delta_smooth({1, 1}, INT64_MAX - 1, {1, 1}, 1024, &last, {1, 1}), INT64_MAX - 1);
  // The end of this block would lie 1023 past INT64_MAX, so it is held at the limit.
  EXPECT_EQ(last, INT64_MAX);
}

// The input timestamp must be set and the duration must not be negative; otherwise the call ends
// the process. EXPECT_DEATH runs each statement in a child process, and the empty pattern accepts
// any error message.
TEST(ScaleDeltaSmoothDeath, Preconditions) {
  int64_t last = AV_TS_UNSET;
  EXPECT_DEATH((void)scale_delta_smooth({1, 1000}, AV_TS_UNSET, {1, 44100}, 1024, &last, {1, 44100}), "");
  EXPECT_DEATH((void)scale_delta_smooth({1, 1000}, 0, {1, 44100}, -1, &last, {1, 44100}), "");
}

TEST(TimestampText, Forms) {
  // The longest integer text here, for INT64_MIN + 1, has a sign and 19 digits, so the buffer
  // needs at least 21 bytes with the terminator.
  char buf[TS_TEXT_SIZE];
  EXPECT_STREQ(timestamp_text(buf, AV_TS_UNSET), "NOPTS");
  EXPECT_STREQ(timestamp_text(buf, -5), "-5");
  EXPECT_STREQ(timestamp_text(buf, INT64_MAX), "9223372036854775807");
  EXPECT_STREQ(timestamp_text(buf, INT64_MIN + 1), "-9223372036854775807");
  EXPECT_STREQ(timestamp_seconds_text(buf, AV_TS_UNSET, {1, 1000}), "NOPTS");
  EXPECT_STREQ(timestamp_seconds_text(buf, 1500, {1, 1000}), "1.5");
  // Seconds are printed with six significant digits, without trailing zeros, and with an exponent
  // for large values. 1001 / 30000 becomes 0.0333667.
  EXPECT_STREQ(timestamp_seconds_text(buf, 1001, {1, 30000}), "0.0333667");
  EXPECT_STREQ(timestamp_seconds_text(buf, INT64_MAX, {1, 1}), "9.22337e+18");
  // The buffer is part of the returned object. That temporary lives until the end of the full
  // expression, which is long enough for the comparison.
  EXPECT_STREQ(timestamp_text_32(42).text, "42");
  EXPECT_STREQ(timestamp_seconds_text_32(-90000, {1, 90000}).text, "-1");
}

// Does nothing, but must be installed: the default action of SIGALRM ends the process, and an
// ignored signal would not interrupt the sleep.
void on_alarm(int) {}

TEST(Clocks, ReadingsAndInterruptedSleep) {
  // time() may trail the precise clock by a tick, hence the second's slack.
  const int64_t before = static_cast<int64_t>(time(nullptr));
  const int64_t wall = wallclock_us();
  const int64_t after = static_cast<int64_t>(time(nullptr));
  EXPECT_LE(before, wall / 1000000);
  EXPECT_LE(wall / 1000000, after + 1);
  EXPECT_EQ(monotonic_us_is_monotonic(), 1);

  // A signal during the sleep must not cut it short.
  struct sigaction sa = {}, old = {};
  sa.sa_handler = on_alarm;
  // Must succeed before the timer is armed, or the first alarm would end the test program.
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  itimerval timer = {};
  timer.it_value.tv_usec = 5000;
  // Repeats the alarm every 5 ms, so a 40 ms sleep is interrupted several times. A sleep that
  // resumed only once would still come back too early.
  timer.it_interval.tv_usec = 5000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
  const int64_t start = monotonic_us();
  EXPECT_EQ(sleep_us(40000), 0);
  // Measured before the clean-up below, so that those calls do not add to the time.
  const int64_t elapsed = monotonic_us() - start;
  // A zeroed value disarms the timer. This has to come before the old handler is restored, since a
  // late alarm could otherwise meet the default action and end the process.
  timer = {};
  setitimer(ITIMER_REAL, &timer, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  // Only the lower limit is checked, because a busy machine can make any sleep longer.
  EXPECT_GE(elapsed, 40000);
  EXPECT_GE(monotonic_us(), start);
}

}  // namespace
