// Arithmetic expressions over doubles: compiled once into a tree, evaluated
// many times with caller constants, caller functions and ten persistent
// variables.
#pragma once

#include <cstdint>

struct AVExpression;

using ExprUnaryFunc = double (*)(void *opaque, double x);
using ExprBinaryFunc = double (*)(void *opaque, double x, double y);

// Number of scratch variables of every expression (ld/st index 0..9).
constexpr int EXPR_VAR_COUNT = 10;
// Expressions (parenthesised parts, function arguments) nested deeper than
// this fail to compile.
constexpr int EXPR_MAX_NESTING = 100;

// What an expression may name besides the built-ins, and where its messages
// go. Name lists are null-terminated; the function arrays run parallel to
// their name lists. Members left alone mean no such names. Messages go to an
// "Eval" context whose parent is log_ctx, with log_offset added to their level.
struct ExprCompileOptions {
  const char *const *const_names = nullptr;
  const char *const *unary_names = nullptr;
  const ExprUnaryFunc *unary_funcs = nullptr;
  const char *const *binary_names = nullptr;
  const ExprBinaryFunc *binary_funcs = nullptr;
  int log_offset = 0;
  void *log_ctx = nullptr;
};

[[nodiscard]] int expression_compile(AVExpression **expr, const char *text,
                                     const ExprCompileOptions &options) noexcept;

// const_values runs parallel to the const_names of the compilation; opaque
// goes to the caller functions.
[[nodiscard]] double expression_evaluate(AVExpression *expr, const double *const_values, void *opaque) noexcept;

// One evaluation: the compilation's options, the values of its constants
// (parallel to const_names) and the opaque pointer its functions receive.
struct ExprEvaluateRequest {
  ExprCompileOptions compile;
  const double *const_values = nullptr;
  void *opaque = nullptr;
};

// Compiles, evaluates once and releases. *result is NaN on failure; a NaN
// value gives AVERR_INVAL.
[[nodiscard]] int expression_compile_and_evaluate(double *result, const char *text,
                                                  const ExprEvaluateRequest &request) noexcept;

// Frees the expression and nulls *expr (null allowed).
void expression_release(AVExpression **expr) noexcept;

// counts[i] += 1 for every use of caller constant i below n.
[[nodiscard]] int expression_count_constants(const AVExpression *expr, uint32_t *counts, int n) noexcept;

enum ExprFunctionKind : int {
  EXPR_COUNT_CONSTANTS = 0,
  EXPR_COUNT_UNARY = 1,
  EXPR_COUNT_BINARY = 2,
};
// As expression_count_constants for the kind of caller name given.
[[nodiscard]] int expression_count_functions(const AVExpression *expr, uint32_t *counts, int n, int kind) noexcept;

// Reads a number like strtod, plus "0x" hexadecimal, "dB", SI prefixes
// (binary with 'i') and a 'B' for bytes. *end (if end is not null) is set
// past what was read, or to text when nothing was.
[[nodiscard]] double scan_number(const char *text, char **end) noexcept;
