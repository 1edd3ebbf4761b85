// Expression compiler and evaluator.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "util/class.h"
#include "util/error.h"
#include "util/expr.h"
#include "util/log.h"
#include "support/log_capture.h"

namespace {

// Holding the capture as a member gives each test its own record of log lines.
class Expr : public ::testing::Test {
 protected:
  LogCapture log_;
};

// Compiles and evaluates in one step without caller names or functions. A failure shows as NaN in
// the returned value and as a code in err, which may be null.
double eval_text(const char *text, int *err = nullptr) {
  double d = 0;
  const int ret = expression_compile_and_evaluate(&d, text, {});
  if (err) *err = ret;
  return d;
}

int compile_error(const char *text) {
  AVExpression *e = nullptr;
  const int ret = expression_compile(&e, text, {});
  // The handle must be null exactly when compilation fails, so callers can release it without
  // looking at the result.
  EXPECT_EQ(ret < 0, e == nullptr);
  expression_release(&e);
  return ret;
}

struct ValueCase {
  const char *text;
  double value;
};

// Operators of equal rank group from the left, including the power: 2^3^2 is (2^3)^2 = 64. A
// leading sign applies after the power, so -2^2 is -4, yet an exponent may carry its own sign.
// Whitespace counts for nothing, even between digits, so "1 2" is 12.
TEST_F(Expr, Values) {
  // Number suffixes scale the value: 1KiB is 1024 times 8 for the B, and 6dB is 10^(6/20). The
  // sign of a dB number goes into the exponent, so -3dB is about 0.708. Variable indices are
  // truncated and clamped: ld(3.9) reads slot 3, ld(-4) slot 0, and st(9,4) with ld(100) share the
  // last slot. Out-of-range operands of the bit functions clamp to int, so bitand(-1,0x100000000)
  // is -1 & 2147483647.
  const ValueCase cases[] = {
      {"1+2*3", 7},
      {"(1+2)*3", 9},
      {"2^3^2", 64},
      {"-2^2", -4},
      {"2^-1", 0.5},
      {"3*-2", -6},
      {"1 - 2", -1},
      {"10-2-3", 5},
      {"8/2/2", 2},
      {"2*3/4", 1.5},
      {"1 2", 12},
      {" \t1\n+\v2\f*\r3 ", 7},
      {"--5", 5},
      {"+5", 5},
      {"1;2;3", 3},
      {"1/0", INFINITY},
      {"-1/0", -INFINITY},
      {"mod(7,3)", 1},
      {"mod(-1,3)", 2},
      {"-gauss(0)", -0.3989422804014327},
      {"-squish(0)", -0.5},
      {"if(0,1)", 0},
      {"if(1,2,3)", 2},
      {"if(0,2,3)", 3},
      {"ifnot(0,1)", 1},
      {"ifnot(1,2,3)", 3},
      {"between(5,1,10)", 1},
      {"between(11,1,10)", 0},
      {"clip(5,1,3)", 3},
      {"clip(-5,1,3)", 1},
      {"bitand(12,10)", 8},
      {"bitor(12,10)", 14},
      {"gcd(12,18)", 6},
      {"1KiB", 8192},
      {"1k", 1000},
      {"1Ki", 1024},
      {"2M", 2000000},
      {"1.5Mi", 1572864},
      {"10m", 0.01},
      {"6dB", 1.9952623149688795},
      {"-3dB", 0.7079457843841379},
      {"-3dB*2", 1.4158915687682758},
      {"0x10", 16},
      {"0x100000000", 4294967296.0},
      {"1e3", 1000},
      {"1E", 1e18},
      {"PI", M_PI},
      {"E", M_E},
      {"PHI", 1.618033988749895},
      {"QP2LAMBDA", 118},
      {"-PI", -M_PI},
      {"st(0,5);ld(0)*2", 10},
      {"st(3,7);ld(3.9)", 7},
      {"st(9,4);ld(100)", 4},
      {"st(0,6);ld(-4)", 6},
      {"max(1,2)", 2},
      {"max(0/0,3)", 3},
      {"min(1,2)", 1},
      {"eq(1,1)+gt(2,1)+gte(1,1)+lte(1,2)+lt(2,1)", 4},
      {"pow(2,10)", 1024},
      {"hypot(3,4)", 5},
      {"sqrt(16)", 4},
      {"floor(-1.5)", -2},
      {"ceil(1.2)", 2},
      {"trunc(-1.7)", -1},
      {"round(2.5)", 3},
      {"not(0)+not(3)", 1},
      {"isnan(0/0)+isinf(1/0)+isinf(1)", 2},
      {"sgn(-3)", -1},
      {"sgn(0/0)", 0},
      {"lerp(2,4,0.5)", 3},
      {"atan2(1,1)", M_PI / 4},
      {"abs(-2)", 2},
      {"exp(0)+log(E)+sin(0)+cos(0)", 3},
      {"sinh(0)+cosh(0)+tanh(0)+tan(0)+atan(0)+asin(0)+acos(1)", 1},
      {"taylor(1,1)", M_E},
      {"-taylor(1,1)", -M_E},
      {"st(1,3);taylor(ld(1),2,1);ld(1)", 3},
      {"root(ld(0)-2,5)", 2},
      {"root(ld(0)*ld(0)-2,5)", M_SQRT2},
      {"st(0,9);root(ld(0)-1,4);ld(0)", 9},
      {"while(lt(ld(0),5),st(0,ld(0)+1))", 5},
      {"print(5)", 5},
      {"print(-2.5,16)", -2.5},
      // Conversions to integers are defined for every double.
      {"bitand(-1,0x100000000)", 2147483647},
      {"bitor(1/0,0)", 2147483647},
      {"bitor(-1/0,0)", -2147483648.0},
      {"gcd(0/0,6)", 6},
      {"gcd(1/0,6)", 1},
      {"gcd(-12,18)", 6},
      {"st(0,0/0);ld(0/0)+1", NAN},
      {"st(2,0/0);random(2)", 1013904223.0 / 18446744073709551615.0},
      {"st(0,-5);random(0)", 1013904223.0 / 18446744073709551615.0},
      {"st(0,1e300);random(0)", 1012239698.0 / 18446744073709551615.0},
  };
  // root and taylor use a variable as their running argument and put the old value back: after
  // st(0,9);root(ld(0)-1,4), ld(0) is 9 again. while yields the last value of its body, here 5.
  for (const ValueCase &c : cases) {
    AVExpression *e = nullptr;
    ASSERT_EQ(expression_compile(&e, c.text, {}), 0) << c.text;
    const double v = expression_evaluate(e, nullptr, nullptr);
    expression_release(&e);
    // NaN is unequal to itself, and the difference of two equal infinities is NaN, so both need
    // their own check. Finite values get a tolerance of 1e-9, scaled up with the expected value
    // once that exceeds 1.
    if (std::isnan(c.value))
      EXPECT_TRUE(std::isnan(v)) << c.text << " gave " << v;
    else if (std::isinf(c.value))
      EXPECT_EQ(v, c.value) << c.text;
    else
      EXPECT_NEAR(v, c.value, 1e-9 * std::fmax(1, std::fabs(c.value))) << c.text;
  }
}

TEST_F(Expr, NaNResults) {
  // The inputs reach NaN by different ways: clip with its minimum above its maximum, a NaN
  // operand, a remainder by zero, a loop whose body never runs and a root of a negative number.
  for (const char *text : {"clip(5,10,1)", "clip(0/0,1,2)", "bitand(0/0,1)", "bitor(1,0/0)", "mod(1,0)", "0/0",
                           "while(0,1)", "sqrt(-1)"}) {
    int err = 0;
    EXPECT_TRUE(std::isnan(eval_text(text, &err))) << text;
    // compile_and_evaluate reports a NaN value as an error.
    EXPECT_EQ(err, AVERR_INVAL) << text;
  }
}

TEST_F(Expr, VariablesPersistAcrossEvaluations) {
  AVExpression *e = nullptr;
  ASSERT_EQ(expression_compile(&e, "st(0,ld(0)+1)", {}), 0);
  // Variables start at 0 and belong to the compiled expression, so each evaluation continues from
  // the one before: 1, 2, 3.
  EXPECT_EQ(expression_evaluate(e, nullptr, nullptr), 1);
  EXPECT_EQ(expression_evaluate(e, nullptr, nullptr), 2);
  EXPECT_EQ(expression_evaluate(e, nullptr, nullptr), 3);
  expression_release(&e);
  EXPECT_EQ(e, nullptr);
  // Release clears the handle, which makes a second release a no-op; a null address is accepted
  // too.
  expression_release(&e);
  expression_release(nullptr);

  // The generator is a fixed linear congruential sequence.
  ASSERT_EQ(expression_compile(&e, "random(0)", {}), 0);
  const double r1 = 1013904223.0;
  // Each step is the previous state times 1664525 plus 1013904223, starting from 0. The second
  // state is about 1.69e15, below 2^53, so the double holds it exactly.
  const double r2 = 1013904223.0 * 1664525.0 + 1013904223.0;
  EXPECT_EQ(expression_evaluate(e, nullptr, nullptr), r1 / 18446744073709551615.0);
  EXPECT_EQ(expression_evaluate(e, nullptr, nullptr), r2 / 18446744073709551615.0);
  expression_release(&e);
}

// The opaque pointer must refer to a double; it is the one passed with the evaluation, not at
// compile time.
double twice(void *opaque, double x) { return 2 * x * *static_cast<double *>(opaque); }
double plus(void *, double x, double y) { return x + y; }

// The caller's names, values and functions of the two tests below.
const char *const names[] = {"n", "w_in", nullptr};
// Values pair with names by index, so n is 4 and w_in is 640. The name lists carry no count and
// end with null.
const double values[] = {4, 640};
const char *const unary[] = {"dbl", nullptr};
// The function tables pair with their names by index in the same way.
const ExprUnaryFunc unary_funcs[] = {twice};
const char *const binary[] = {"add2", nullptr};
const ExprBinaryFunc binary_funcs[] = {plus};

TEST_F(Expr, CallerConstantsAndFunctions) {
  double factor = 1;
  double d = 0;
  const ExprEvaluateRequest constants_only{.compile = {.const_names = names}, .const_values = values};
  const ExprEvaluateRequest all{.compile = {.const_names = names,
                                            .unary_names = unary,
                                            .unary_funcs = unary_funcs,
                                            .binary_names = binary,
                                            .binary_funcs = binary_funcs},
                                .const_values = values,
                                .opaque = &factor};
  EXPECT_EQ(expression_compile_and_evaluate(&d, "n+1", constants_only), 0);
  EXPECT_EQ(d, 5);
  EXPECT_EQ(expression_compile_and_evaluate(&d, "dbl(n)+add2(w_in,1)*2", all), 0);
  // dbl(4) is 8 and add2(640,1) is 641, which the product doubles.
  EXPECT_EQ(d, 8 + 641 * 2);

  // Names match whole identifiers only.
  EXPECT_EQ(expression_compile_and_evaluate(&d, "nn+1", constants_only), AVERR_INVAL);
  // A failed compile overwrites the result with NaN, so the earlier 1290 cannot be taken for a new
  // value.
  EXPECT_TRUE(std::isnan(d));
  EXPECT_EQ(expression_compile_and_evaluate(&d, "dbl2(1)", all), AVERR_INVAL);

  AVExpression *e = nullptr;
  // n occurs five times, counting both arguments of add2; w_in occurs once, dbl twice and add2
  // once.
  ASSERT_EQ(expression_compile(&e, "n+w_in*n+dbl(n)+dbl(1)+add2(n,n)", all.compile), 0);
  uint32_t counts[3] = {0, 0, 0};
  EXPECT_EQ(expression_count_constants(e, counts, 2), 0);
  EXPECT_EQ(counts[0], 5u);
  EXPECT_EQ(counts[1], 1u);
  // The third slot lies beyond the count passed in and must stay untouched.
  EXPECT_EQ(counts[2], 0u);
  uint32_t funcs[1] = {0};
  EXPECT_EQ(expression_count_functions(e, funcs, 1, EXPR_COUNT_UNARY), 0);
  EXPECT_EQ(funcs[0], 2u);
  funcs[0] = 0;
  EXPECT_EQ(expression_count_functions(e, funcs, 1, EXPR_COUNT_BINARY), 0);
  EXPECT_EQ(funcs[0], 1u);
  // Only indices below n are counted.
  uint32_t first_only[1] = {0};
  EXPECT_EQ(expression_count_constants(e, first_only, 1), 0);
  EXPECT_EQ(first_only[0], 5u);
  // A null array, a zero length, a null expression and an unknown kind are each refused.
  EXPECT_EQ(expression_count_constants(e, nullptr, 2), AVERR_INVAL);
  EXPECT_EQ(expression_count_constants(e, counts, 0), AVERR_INVAL);
  EXPECT_EQ(expression_count_constants(nullptr, counts, 2), AVERR_INVAL);
  EXPECT_EQ(expression_count_functions(e, counts, 2, 3), AVERR_INVAL);
  expression_release(&e);
}

// The positional forms stay for callers not converted yet; each member must
// land where the options put it.
TEST_F(Expr, EveryOptionMemberReachesItsPlace) {
  double factor = 1;
  double d = 0;
  EXPECT_EQ(expression_compile_and_evaluate(&d, "dbl(n)+add2(w_in,1)*2",
                                            {.compile = {.const_names = names,
                                                         .unary_names = unary,
                                                         .unary_funcs = unary_funcs,
                                                         .binary_names = binary,
                                                         .binary_funcs = binary_funcs},
                                             .const_values = values,
                                             .opaque = &factor}),
            0);
  EXPECT_EQ(d, 8 + 641 * 2);
  AVExpression *e = nullptr;
  ASSERT_EQ(expression_compile(&e, "add2(n,dbl(w_in))",
                               {.const_names = names,
                                .unary_names = unary,
                                .unary_funcs = unary_funcs,
                                .binary_names = binary,
                                .binary_funcs = binary_funcs}),
            0);
  // Values and the opaque pointer are supplied only now, so one compiled expression can run with
  // different ones: 4 + 2 * 640.
  EXPECT_EQ(expression_evaluate(e, values, &factor), 4 + 1280);
  expression_release(&e);

  // The class pointer comes first because the logging code finds a context's class through the
  // start of the object.
  struct Caller {
    const AVClass *cls;
  };
  static const AVClass caller_class = {.name = "caller", .item_name_fn = default_item_name, .category = CAT_FILTER};
  Caller caller = {&caller_class};
  log_.clear();
  // Constants are case-sensitive, so "pi" is unknown. With every other option set as well, the
  // offset and context must still arrive in the right members.
  EXPECT_EQ(expression_compile(&e, "pi",
                               {.const_names = names,
                                .unary_names = unary,
                                .unary_funcs = unary_funcs,
                                .binary_names = binary,
                                .binary_funcs = binary_funcs,
                                .log_offset = 8,
                                .log_ctx = &caller}),
            AVERR_INVAL);
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_EQ(log_.lines()[0].level, LOG_ERROR + 8);
  // The caller is recorded as the parent of the message, not as its direct source.
  EXPECT_EQ(log_.lines()[0].parent, &caller);
}

struct ErrorCase {
  const char *text;
  const char *message;  // null: fails without a message
};

TEST_F(Expr, CompileErrors) {
  // Messages quote the text from where parsing stopped: "1+x" reports only 'x'. Stray trailing
  // characters are quoted together with the whole expression, in the caller's original spacing. A
  // wrong argument count that still parses fails silently.
  const ErrorCase cases[] = {
      {"pi", "Undefined constant or missing '(' in 'pi'\n"},
      {"", "Undefined constant or missing '(' in ''\n"},
      {"1+x", "Undefined constant or missing '(' in 'x'\n"},
      {"foo(1)", "Unknown function in 'foo(1)'\n"},
      {"sin+x(1)", "Unknown function in 'sin+x(1)'\n"},
      {"1)", "Invalid chars ')' at the end of expression '1)'\n"},
      {"1 )", "Invalid chars ')' at the end of expression '1 )'\n"},
      {"(1", "Missing ')' in '(1'\n"},
      {"max(1,2,3,4)", "Missing ')' or too many args in 'max(1,2,3,4)'\n"},
      {"sin(1,2)", nullptr},
      {"max(1)", nullptr},
      {"between(1,2)", nullptr},
      {"print(1,2,3)", nullptr},
      {"if(1)", nullptr},
  };
  for (const ErrorCase &c : cases) {
    log_.clear();
    EXPECT_EQ(compile_error(c.text), AVERR_INVAL) << c.text;
    if (c.message) {
      ASSERT_EQ(log_.lines().size(), 1u) << c.text;
      EXPECT_EQ(log_.lines()[0].text, c.message);
      EXPECT_EQ(log_.lines()[0].level, LOG_ERROR);
    } else {
      // The streamed text is evaluated only when the check fails, so the first line is never read
      // from an empty list.
      EXPECT_TRUE(log_.lines().empty()) << c.text << ": " << log_.lines()[0].text;
    }
  }
  // A failed later argument is dropped, and the arity check catches it.
  log_.clear();
  EXPECT_EQ(compile_error("max(1,)"), AVERR_INVAL);
  EXPECT_EQ(compile_error(nullptr), AVERR_INVAL);
  // There must be somewhere to store the handle, even for valid text.
  EXPECT_EQ(expression_compile(nullptr, "1", {}), AVERR_INVAL);

  double d = 0;
  EXPECT_EQ(expression_compile_and_evaluate(&d, "1+", {}), AVERR_INVAL);
  EXPECT_TRUE(std::isnan(d));
}

TEST_F(Expr, MessagesGoThroughEvalContext) {
  struct Caller {
    const AVClass *cls;
  };
  static const AVClass caller_class = {.name = "caller", .item_name_fn = default_item_name, .category = CAT_FILTER};
  Caller caller = {&caller_class};
  AVExpression *e = nullptr;
  // Failure must be reported although a caller context is given; the log line is an addition to
  // the return code.
  EXPECT_EQ(expression_compile(&e, "pi", {.log_offset = 8, .log_ctx = &caller}), AVERR_INVAL);
  ASSERT_EQ(log_.lines().size(), 1u);
  // The caller's offset is added to the level.
  EXPECT_EQ(log_.lines()[0].level, LOG_ERROR + 8);
  EXPECT_EQ(log_.lines()[0].class_name, "Eval");
  EXPECT_EQ(log_.lines()[0].parent, &caller);

  // print logs through the same context at the requested level.
  log_.clear();
  // The second argument of print is the log level, here 16, which arrives as LOG_ERROR; without it
  // the level is LOG_INFO. Messages are logged during evaluation and still name the caller as
  // parent, so the caller has to outlive the evaluations.
  ASSERT_EQ(expression_compile(&e, "print(1.5);print(2,16)", {.log_ctx = &caller}), 0);
  // Both prints run, and the sequence yields the value of the last one.
  EXPECT_EQ(expression_evaluate(e, nullptr, nullptr), 2);
  expression_release(&e);
  ASSERT_EQ(log_.lines().size(), 2u);
  EXPECT_EQ(log_.lines()[0].text, "1.500000\n");
  EXPECT_EQ(log_.lines()[0].level, LOG_INFO);
  EXPECT_EQ(log_.lines()[1].text, "2.000000\n");
  EXPECT_EQ(log_.lines()[1].level, LOG_ERROR);
  EXPECT_EQ(log_.lines()[1].class_name, "Eval");
  EXPECT_EQ(log_.lines()[1].parent, &caller);
}

// Wraps the inner text in depth pairs of parentheses, with depth zero or more.
std::string nested(int depth, const char *inner) {
  return std::string(static_cast<size_t>(depth), '(') + inner + std::string(static_cast<size_t>(depth), ')');
}

TEST_F(Expr, NestingIsBounded) {
  int err = 0;
  // 99 levels are the deepest accepted here; the next one fails.
  EXPECT_EQ(eval_text(nested(99, "7").c_str(), &err), 7);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(compile_error(nested(100, "7").c_str()), AVERR_INVAL);
  // Far deeper nesting fails the same way instead of exhausting the stack.
  EXPECT_EQ(compile_error(nested(200000, "7").c_str()), AVERR_INVAL);
  std::string calls;
  // Nested calls count towards the bound just as parentheses do.
  for (int i = 0; i < 200000; i++) calls += "sin(";
  calls += "1";
  calls += std::string(200000, ')');
  EXPECT_EQ(compile_error(calls.c_str()), AVERR_INVAL);
  // Exceeding the bound is reported only through the return code.
  EXPECT_TRUE(log_.lines().empty());
}

// Chains of equal operators add length but no depth, so 100000 terms must pass although nesting
// ends near 100.
TEST_F(Expr, LongFlatChainsWork) {
  const int n = 100000;
  // The expected values follow from left grouping: subtraction gives 1 - (n - 1) = 2 - n. The last
  // chain adds 1 to the same variable in every term, so a skipped or repeated term changes the
  // result.
  struct {
    const char *term;
    const char *op;
    double value;
  } const chains[] = {
      {"1", "+", n},
      {"1", "-", 2 - n},
      {"1", "*", 1},
      {"1", "/", 1},
      {"1", "^", 1},
      {"st(0,ld(0)+1)", ";", n},
  };
  for (const auto &c : chains) {
    std::string text = c.term;
    // Starts at 1 because the first term is already there, giving n terms and n - 1 operators.
    for (int i = 1; i < n; i++) {
      text += c.op;
      text += c.term;
    }
    int err = 0;
    EXPECT_EQ(eval_text(text.c_str(), &err), c.value) << c.op;
    EXPECT_EQ(err, 0) << c.op;
  }
  // Mixed products keep strict left-to-right order: 8/2*4/2 = 8.
  EXPECT_EQ(eval_text("8/2*4/2"), 8);
  // Grouped from the left this is ((2^3)^2)^0.5 = 8.
  EXPECT_EQ(eval_text("2^3^2^0.5"), std::pow(64.0, 0.5));
}

TEST(ScanNumber, SuffixesAndEnd) {
  // The last field counts the characters consumed, suffixes included. In "1.5e3kB" the exponent, k
  // and B combine: 1500 * 1000 * 8 = 1.2e7. In "3dBB" the decibel suffix is followed by a separate
  // B, while "7q" stops before the unknown letter.
  struct {
    const char *text;
    double value;
    size_t used;
  } const cases[] = {
      {"12", 12, 2},
      {"5x", 5, 1},
      {"1.5e3kB", 1.2e7, 7},
      {"1KiBz", 8192, 4},
      {"3dBB", std::pow(10.0, 3.0 / 20) * 8, 4},
      {"0x1g", 1, 3},
      {"0XfF", 255, 4},
      {"10Mi", 10485760, 4},
      {"2u", 2e-6, 2},
      {"-4k", -4000, 3},
      {"inf", INFINITY, 3},
      {"1Y", 1e24, 2},
      {"1yi", 0x1p-80, 3},
      {"7q", 7, 1},
  };
  for (const auto &c : cases) {
    char *end = nullptr;
    const double v = scan_number(c.text, &end);
    EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    // The end pointer refers to the first character not consumed.
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.used) << c.text;
  }
  char *end = nullptr;
  (void)scan_number("abc", &end);
  // Without a number nothing is consumed, so the end pointer equals the start of the text.
  EXPECT_STREQ(end, "abc");
  // The end pointer may be null when the caller does not need it.
  EXPECT_EQ(scan_number("42", nullptr), 42);
}

}  // namespace
