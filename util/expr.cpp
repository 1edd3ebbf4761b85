// Expression compiler and interpreter.
//
// Nodes live in one array and refer to each other by index. Runs of the
// same left-associative operator ("1+2+3", "a*b/c", "2^3^2", "x;y;z") become
// one node with a list of operands folded left to right, so the tree depth
// grows only with nesting (bounded by EXPR_MAX_NESTING), never with the
// length of a chain: neither the parser nor the evaluator can run out of
// stack.
#include "util/expr.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include "util/class.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/rational.h"
#include "util/version.h"

namespace {

// Says what a node computes and how eval_node dispatches it. N_ADD, N_SEQUENCE and N_MUL come only
// from operators, while N_POW comes from '^' as well as from pow(). A new function needs an entry
// in FUNCTIONS and a case in eval_node or eval_two_operands; arity_ok demands two arguments unless
// it has a case of its own.
enum NodeType : uint8_t {
  N_VALUE = 0,
  N_CONST = 1,
  N_FUNC0 = 2,
  N_FUNC1 = 3,
  N_FUNC2 = 4,
  N_SQUISH = 5,
  N_GAUSS = 6,
  N_LD = 7,
  N_ISNAN = 8,
  N_ISINF = 9,
  N_MOD = 10,
  N_MAX = 11,
  N_MIN = 12,
  N_EQ = 13,
  N_GT = 14,
  N_GTE = 15,
  N_LTE = 16,
  N_LT = 17,
  N_POW = 18,
  N_MUL = 19,  // operands joined by '*' or '/'
  N_DIV = 20,  // the link of a '/' operand inside N_MUL
  N_ADD = 21,
  N_SEQUENCE = 22,
  N_ST = 23,
  N_WHILE = 24,
  N_TAYLOR = 25,
  N_ROOT = 26,
  N_FLOOR = 27,
  N_CEIL = 28,
  N_TRUNC = 29,
  N_ROUND = 30,
  N_SQRT = 31,
  N_NOT = 32,
  N_RANDOM = 33,
  N_HYPOT = 34,
  N_GCD = 35,
  N_IF = 36,
  N_IFNOT = 37,
  N_PRINT = 38,
  N_BITAND = 39,
  N_BITOR = 40,
  N_BETWEEN = 41,
  N_CLIP = 42,
  N_ATAN2 = 43,
  N_LERP = 44,
  N_SGN = 45,
};

using MathFunc = double (*)(double);

// One tree node. Operands form a linked list: first leads to operand 0, next to its sibling. Links
// are array indices because new_node may move the whole array. type decides which member of fn is
// valid, and the result of the node is multiplied by value.
struct Node {
  double value;  // sign multiplier, or the literal of a value node
  union {
    MathFunc f0;
    ExprUnaryFunc f1;
    ExprBinaryFunc f2;
  } fn;
  int32_t index;  // caller constant or caller function
  int32_t first;  // first operand, -1 if none
  int32_t next;   // next operand of the parent
  uint8_t type;
  uint8_t link;   // N_MUL or N_DIV for the operands of a product
  uint8_t args;   // bit k set: argument k was parsed
};

// The logging context handed to log_message. EVAL_CLASS gives field offsets from its start, so it
// is passed as &expr->log, not as the expression.
struct EvalLog {
  const AVClass *cls;
  int32_t log_offset;
  void *parent;
};
static_assert(std::is_standard_layout_v<EvalLog>);

const AVClass EVAL_CLASS = {
    .name = "Eval",
    .item_name_fn = default_item_name,
    .version = UTIL_VERSION_INT,
    .log_offset_field = static_cast<int>(offsetof(EvalLog, log_offset)),
    .parent_context_field = static_cast<int>(offsetof(EvalLog, parent)),
};

}  // namespace

// A compiled expression, owning its node array. root stays -1 until the tree has passed verify.
struct AVExpression {
  EvalLog log;
  Node *nodes;
  int32_t count;
  int32_t capacity;
  int32_t root;
  // Registers of st() and ld(). They start at zero and keep their contents between evaluations, so
  // evaluating changes the expression, and two threads must not evaluate the same one at once.
  double vars[EXPR_VAR_COUNT];
};

namespace {

// ---- Number reader ----

struct SiPrefix {
  char letter;
  double decimal;
  double binary;
};

// 10^exponent and 2^(10*exponent/3) for each prefix letter.
constexpr SiPrefix SI_PREFIXES[] = {
    {'y', 1e-24, 0x1p-80}, {'z', 1e-21, 0x1p-70}, {'a', 1e-18, 0x1p-60},
    {'f', 1e-15, 0x1p-50}, {'p', 1e-12, 0x1p-40}, {'n', 1e-9, 0x1p-30},
    {'u', 1e-6, 0x1p-20},  {'m', 1e-3, 0x1p-10},  {'c', 1e-2, 0.009843133202303697},
    {'d', 1e-1, 0.09921256574801247},             {'h', 1e2, 101.59366732596477},
    {'k', 1e3, 0x1p10},    {'K', 1e3, 0x1p10},    {'M', 1e6, 0x1p20},
    {'G', 1e9, 0x1p30},    {'T', 1e12, 0x1p40},   {'P', 1e15, 0x1p50},
    {'E', 1e18, 0x1p60},   {'Z', 1e21, 0x1p70},   {'Y', 1e24, 0x1p80},
};

// The plain number at text, without suffixes. 64-bit hexadecimal reading
// keeps "0x100000000" the same on 32-bit targets.
double read_plain_number(const char *text, char **end) {
  if (text[0] == '0' && (text[1] | 0x20) == 'x') return static_cast<double>(strtoull(text, end, 16));
  return strtod(text, end);
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// name occurs at text as a whole identifier.
bool name_matches(const char *text, const char *name) {
  const size_t n = strlen(name);
  return n != 0 && strncmp(text, name, n) == 0 && !is_identifier_char(text[n]);
}

// ---- Conversions that behave the same on every target ----

int64_t to_int64(double d) {
  // Converting a double outside the target range is undefined in C++, so the limits are tested
  // first. INT64_MAX itself has no exact double; 2^63 is the first value too large.
  if (std::isnan(d)) return 0;
  if (d >= 0x1p63) return INT64_MAX;
  if (d <= -0x1p63) return INT64_MIN;
  return static_cast<int64_t>(d);
}

int32_t to_int32(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 0x1p31) return INT32_MAX;
  if (d <= -0x1p31) return INT32_MIN;
  return static_cast<int32_t>(d);
}

uint64_t to_uint64(double d) {
  if (std::isnan(d) || d <= 0) return 0;
  if (d >= 0x1p64) return UINT64_MAX;
  return static_cast<uint64_t>(d);
}

// Maps any number to a valid slot of vars: fractions are cut off, so 2.9 gives 2, while NaN and
// negative values give 0 and larger ones the last slot.
int var_index(double d) {
  if (std::isnan(d) || d <= 0) return 0;
  if (d >= EXPR_VAR_COUNT - 1) return EXPR_VAR_COUNT - 1;
  return static_cast<int>(d);
}

// ---- Built-in names ----

double math_sinh(double x) { return std::sinh(x); }
double math_cosh(double x) { return std::cosh(x); }
double math_tanh(double x) { return std::tanh(x); }
double math_sin(double x) { return std::sin(x); }
double math_cos(double x) { return std::cos(x); }
double math_tan(double x) { return std::tan(x); }
double math_atan(double x) { return std::atan(x); }
double math_asin(double x) { return std::asin(x); }
double math_acos(double x) { return std::acos(x); }
double math_exp(double x) { return std::exp(x); }
double math_log(double x) { return std::log(x); }
double math_abs(double x) { return std::fabs(x); }
double math_time(double) { return static_cast<double>(wallclock_us()) * 0.000001; }

struct MathEntry {
  const char *name;
  MathFunc fn;
};
constexpr MathEntry MATH_FUNCTIONS[] = {
    {"sinh", math_sinh}, {"cosh", math_cosh}, {"tanh", math_tanh}, {"sin", math_sin}, {"cos", math_cos},
    {"tan", math_tan},   {"atan", math_atan}, {"asin", math_asin}, {"acos", math_acos}, {"exp", math_exp},
    {"log", math_log},   {"abs", math_abs},   {"time", math_time},
};

struct FunctionEntry {
  const char *name;
  uint8_t type;
};
constexpr FunctionEntry FUNCTIONS[] = {
    {"squish", N_SQUISH}, {"gauss", N_GAUSS},   {"mod", N_MOD},         {"max", N_MAX},     {"min", N_MIN},
    {"eq", N_EQ},         {"gte", N_GTE},       {"gt", N_GT},           {"lte", N_LTE},     {"lt", N_LT},
    {"ld", N_LD},         {"isnan", N_ISNAN},   {"isinf", N_ISINF},     {"st", N_ST},       {"while", N_WHILE},
    {"taylor", N_TAYLOR}, {"root", N_ROOT},     {"floor", N_FLOOR},     {"ceil", N_CEIL},   {"trunc", N_TRUNC},
    {"round", N_ROUND},   {"sqrt", N_SQRT},     {"not", N_NOT},         {"pow", N_POW},     {"print", N_PRINT},
    {"random", N_RANDOM}, {"hypot", N_HYPOT},   {"gcd", N_GCD},         {"if", N_IF},       {"ifnot", N_IFNOT},
    {"bitand", N_BITAND}, {"bitor", N_BITOR},   {"between", N_BETWEEN}, {"clip", N_CLIP},  {"atan2", N_ATAN2},
    {"lerp", N_LERP},     {"sgn", N_SGN},
};

struct Constant {
  const char *name;
  double value;
};
constexpr Constant CONSTANTS[] = {
    {"E", 2.718281828459045},
    {"PI", 3.141592653589793},
    {"PHI", 1.618033988749895},
    {"QP2LAMBDA", 118},
};

// ---- Parser ----

struct Parser {
  AVExpression *expr;
  const char *s;  // read position in the whitespace-free copy
  const char *const *const_names;
  const char *const *unary_names;
  const ExprUnaryFunc *unary_funcs;
  const char *const *binary_names;
  const ExprBinaryFunc *binary_funcs;
  int budget;
};

// Appends a node to the array and returns its index through out. Growing may move the array, so a
// Node reference taken before this call must not be used after it.
int new_node(Parser &p, uint8_t type, double value, int32_t *out) {
  AVExpression *e = p.expr;
  if (e->count == e->capacity) {
    if (e->capacity > INT32_MAX / 2) return AVERR_NOMEM;
    const int32_t capacity = e->capacity ? e->capacity * 2 : 16;
    auto *nodes = static_cast<Node *>(mem_realloc_array(e->nodes, static_cast<size_t>(capacity), sizeof(Node)));
    if (!nodes) return AVERR_NOMEM;
    e->nodes = nodes;
    e->capacity = capacity;
  }
  Node &n = e->nodes[e->count];
  n = Node{};
  n.value = value;
  n.type = type;
  n.first = -1;
  n.next = -1;
  *out = e->count++;
  return 0;
}

Node &node(Parser &p, int32_t i) { return p.expr->nodes[i]; }

int parse_expression(Parser &p, int32_t *out);

// Appends the operand to the chain whose last operand is *tail.
void append(Parser &p, int32_t *tail, int32_t operand) {
  node(p, *tail).next = operand;
  *tail = operand;
}

// Starts a chain node of the given type whose first operand is first.
int start_chain(Parser &p, uint8_t type, int32_t first, int32_t *chain) {
  const int ret = new_node(p, type, 1, chain);
  if (ret < 0) return ret;
  node(p, *chain).first = first;
  return 0;
}

// Args bit mask: a function's arguments must be 0..n-1 for an allowed n.
bool arity_ok(const Node &n) {
  // max(1,,2) parses arguments 0 and 2 only, which makes args 1 + 4 = 5 and ends in the default
  // case.
  auto count = [&n]() -> int {
    switch (n.args) {
      case 1: return 1;
      case 3: return 2;
      case 7: return 3;
      default: return -1;  // a gap where an argument failed
    }
  };
  const int c = count();
  switch (n.type) {
    case N_FUNC0: case N_FUNC1: case N_SQUISH: case N_GAUSS: case N_LD: case N_ISNAN: case N_ISINF:
    case N_FLOOR: case N_CEIL: case N_TRUNC: case N_ROUND: case N_SQRT: case N_NOT: case N_RANDOM: case N_SGN:
      return c == 1;
    case N_PRINT: return c == 1 || c == 2;
    case N_IF: case N_IFNOT: case N_TAYLOR: return c == 2 || c == 3;
    case N_BETWEEN: case N_CLIP: case N_LERP: return c == 3;
    default: return c == 2;
  }
}

// Reads a number, a constant, a parenthesised expression or a call, tried in that order. Numbers
// come first, and strtod also accepts inf and nan, so caller names must not begin with those.
int parse_primary(Parser &p, int32_t *out) {
  const char *const s0 = p.s;
  char *next = nullptr;
  const double v = scan_number(p.s, &next);
  if (next != p.s) {
    p.s = next;
    return new_node(p, N_VALUE, v, out);
  }
  // Caller constants are searched before the built-in ones, so a caller may redefine PI or E.
  for (int i = 0; p.const_names && p.const_names[i]; i++) {
    if (name_matches(p.s, p.const_names[i])) {
      const int ret = new_node(p, N_CONST, 1, out);
      if (ret < 0) return ret;
      node(p, *out).index = i;
      p.s += strlen(p.const_names[i]);
      return 0;
    }
  }
  for (const Constant &c : CONSTANTS) {
    if (name_matches(p.s, c.name)) {
      p.s += strlen(c.name);
      return new_node(p, N_VALUE, c.value, out);
    }
  }

  // No constant matched, so this must be a parenthesis or a function name. strchr finds the next
  // '(' anywhere: in "foo+sin(1)" the name becomes "foo+sin" and is reported as an unknown
  // function.
  const char *paren = strchr(p.s, '(');
  if (!paren) {
    log_message(&p.expr->log, LOG_ERROR, "Undefined constant or missing '(' in '%s'\n", s0);
    return AVERR_INVAL;
  }
  if (paren == p.s) {
    p.s++;
    int32_t inner;
    const int ret = parse_expression(p, &inner);
    if (ret < 0) return ret;
    if (*p.s != ')') {
      log_message(&p.expr->log, LOG_ERROR, "Missing ')' in '%s'\n", s0);
      return AVERR_INVAL;
    }
    p.s++;
    *out = inner;
    return 0;
  }

  const char *const name = p.s;
  const size_t name_len = static_cast<size_t>(paren - p.s);
  p.s = paren + 1;
  int32_t call;
  int ret = new_node(p, N_FUNC0, 1, &call);
  if (ret < 0) return ret;
  int32_t arg;
  if ((ret = parse_expression(p, &arg)) < 0) return ret;
  node(p, call).first = arg;
  node(p, call).args = 1;
  int32_t tail = arg;
  // No function takes more than three arguments, so a fourth leaves a comma where ')' is expected.
  for (int k = 1; k < 3 && *p.s == ','; k++) {
    p.s++;
    // A failed later argument is left out and rejected by the arity check.
    ret = parse_expression(p, &arg);
    if (ret == AVERR_NOMEM) return ret;
    if (ret >= 0) {
      append(p, &tail, arg);
      node(p, call).args |= static_cast<uint8_t>(1u << k);
    }
  }
  if (*p.s != ')') {
    log_message(&p.expr->log, LOG_ERROR, "Missing ')' or too many args in '%s'\n", s0);
    return AVERR_INVAL;
  }
  p.s++;
  *out = call;

  const auto is = [name, name_len](const char *candidate) {
    return strlen(candidate) == name_len && memcmp(name, candidate, name_len) == 0;
  };
  // A reference can be held only from here on: no further node is created, so the array stays put.
  Node &n = node(p, call);
  // Built-in names are tried before the caller's, so a caller function cannot replace sin or max.
  for (const MathEntry &m : MATH_FUNCTIONS) {
    if (is(m.name)) {
      n.type = N_FUNC0;
      n.fn.f0 = m.fn;
      return 0;
    }
  }
  for (const FunctionEntry &f : FUNCTIONS) {
    if (is(f.name)) {
      n.type = f.type;
      return 0;
    }
  }
  for (int i = 0; p.unary_names && p.unary_names[i]; i++) {
    if (is(p.unary_names[i])) {
      n.type = N_FUNC1;
      n.fn.f1 = p.unary_funcs ? p.unary_funcs[i] : nullptr;
      n.index = i;
      return 0;
    }
  }
  for (int i = 0; p.binary_names && p.binary_names[i]; i++) {
    if (is(p.binary_names[i])) {
      n.type = N_FUNC2;
      n.fn.f2 = p.binary_funcs ? p.binary_funcs[i] : nullptr;
      n.index = i;
      return 0;
    }
  }
  log_message(&p.expr->log, LOG_ERROR, "Unknown function in '%s'\n", s0);
  return AVERR_INVAL;
}

// [sign] primary. *sign is the sign read, applied by the caller. A '-'
// directly before a decibel number belongs to the number: -3dB is
// 10^(-3/20).
int parse_signed(Parser &p, int32_t *out, double *sign) {
  *sign = 1;
  if (*p.s == '-') {
    // Without this look-ahead the minus would apply after the conversion: -3dB would give -1.41
    // instead of about 0.71.
    char *next = nullptr;
    read_plain_number(p.s, &next);
    if (next != p.s && next[0] == 'd' && next[1] == 'B') return parse_primary(p, out);
  }
  if (*p.s == '+' || *p.s == '-') {
    if (*p.s == '-') *sign = -1;
    p.s++;
  }
  return parse_primary(p, out);
}

// A power chain groups from the left, so 2^3^2 is (2^3)^2 = 64. Each exponent takes its own sign,
// which makes 2^-1 equal to 0.5.
int parse_factor(Parser &p, int32_t *out) {
  double sign;
  int32_t first;
  int ret = parse_signed(p, &first, &sign);
  if (ret < 0) return ret;
  int32_t result = first;
  if (*p.s == '^') {
    if ((ret = start_chain(p, N_POW, first, &result)) < 0) return ret;
    int32_t tail = first;
    while (*p.s == '^') {
      p.s++;
      double operand_sign;
      int32_t operand;
      if ((ret = parse_signed(p, &operand, &operand_sign)) < 0) return ret;
      node(p, operand).value *= operand_sign;
      append(p, &tail, operand);
    }
  }
  // The leading sign covers the whole power: -2^2 is -4.
  node(p, result).value *= sign;
  *out = result;
  return 0;
}

// Builds one N_MUL node for a run such as 8/2*3, whose operands carry links: 8, then 2 with N_DIV,
// then 3 with N_MUL, giving 12. A single factor is passed up without a chain node.
int parse_term(Parser &p, int32_t *out) {
  int32_t first;
  int ret = parse_factor(p, &first);
  if (ret < 0) return ret;
  if (*p.s != '*' && *p.s != '/') {
    *out = first;
    return 0;
  }
  int32_t chain;
  if ((ret = start_chain(p, N_MUL, first, &chain)) < 0) return ret;
  int32_t tail = first;
  while (*p.s == '*' || *p.s == '/') {
    const uint8_t link = *p.s == '*' ? N_MUL : N_DIV;
    p.s++;
    int32_t operand;
    if ((ret = parse_factor(p, &operand)) < 0) return ret;
    node(p, operand).link = link;
    append(p, &tail, operand);
  }
  *out = chain;
  return 0;
}

// The sign of a '+' or '-' is left to the next term: a - b is a + (-b).
int parse_sum(Parser &p, int32_t *out) {
  int32_t first;
  int ret = parse_term(p, &first);
  if (ret < 0) return ret;
  if (*p.s != '+' && *p.s != '-') {
    *out = first;
    return 0;
  }
  int32_t chain;
  if ((ret = start_chain(p, N_ADD, first, &chain)) < 0) return ret;
  int32_t tail = first;
  while (*p.s == '+' || *p.s == '-') {
    int32_t operand;
    // The sign is still unread here, so "5-2*3" parses its second term as -2*3 = -6, and the sum
    // is -1.
    if ((ret = parse_term(p, &operand)) < 0) return ret;
    append(p, &tail, operand);
  }
  *out = chain;
  return 0;
}

int parse_sequence(Parser &p, int32_t *out) {
  int32_t first;
  int ret = parse_sum(p, &first);
  if (ret < 0) return ret;
  if (*p.s != ';') {
    *out = first;
    return 0;
  }
  int32_t chain;
  if ((ret = start_chain(p, N_SEQUENCE, first, &chain)) < 0) return ret;
  int32_t tail = first;
  while (*p.s == ';') {
    p.s++;
    int32_t operand;
    if ((ret = parse_sum(p, &operand)) < 0) return ret;
    append(p, &tail, operand);
  }
  *out = chain;
  return 0;
}

// Every nested expression spends one unit of the budget, which bounds the
// depth of the tree and so the recursion of parser and evaluator.
int parse_expression(Parser &p, int32_t *out) {
  if (p.budget <= 0) return AVERR_INVAL;
  p.budget--;
  const int ret = parse_sequence(p, out);
  // Given back on failure too, since parse_primary goes on after a bad argument. Siblings
  // therefore do not use up each other's depth.
  p.budget++;
  return ret;
}

// Depth is bounded by the nesting budget, so recursion is safe here.
bool verify(const AVExpression *e, int32_t i) {
  const Node &n = e->nodes[i];
  if (n.type == N_VALUE || n.type == N_CONST) return true;
  // An operator chain is well formed by construction and may have any number of operands from two
  // up, so arity does not apply. A call has bit 0 of args set, which separates pow(a,b) from a^b.
  const bool chain = n.type == N_ADD || n.type == N_SEQUENCE || (n.type == N_MUL && n.args == 0) ||
                     (n.type == N_POW && n.args == 0);
  if (!chain && !arity_ok(n)) return false;
  if (n.type == N_FUNC1 && !n.fn.f1) return false;
  if (n.type == N_FUNC2 && !n.fn.f2) return false;
  for (int32_t c = n.first; c >= 0; c = e->nodes[c].next)
    if (!verify(e, c)) return false;
  return true;
}

// Adds to counts without clearing it, so the caller provides zeroed or running totals. Uses of
// index n or above are skipped.
void count_uses(const AVExpression *e, int32_t i, uint8_t type, uint32_t *counts, int n) {
  const Node &node_ref = e->nodes[i];
  if (node_ref.type == type && node_ref.index < n) counts[node_ref.index]++;
  for (int32_t c = node_ref.first; c >= 0; c = e->nodes[c].next) count_uses(e, c, type, counts, n);
}

// ---- Evaluator ----

struct Evaluator {
  AVExpression *expr;
  const Node *nodes;
  const double *const_values;
  void *opaque;
};

double eval(Evaluator &ev, int32_t i);

// Index i yields i with its eight bits in reverse order: 1 gives 128, 2 gives 64, 3 gives 192.
// Stepping through it covers a range coarsely first and then fills the gaps.
constexpr uint8_t BIT_REVERSE[256] = {
#define R2(n) n, n + 2 * 64, n + 1 * 64, n + 3 * 64
#define R4(n) R2(n), R2(n + 2 * 16), R2(n + 1 * 16), R2(n + 3 * 16)
#define R6(n) R4(n), R4(n + 2 * 4), R4(n + 1 * 4), R4(n + 3 * 4)
    R6(0), R6(2), R6(1), R6(3),
#undef R2
#undef R4
#undef R6
};

// Sums f(i) * x^i / i! for i from 0, where f reads i from register id. taylor(1, 1) adds 1 + 1 +
// 0.5 + ... and approaches e. The register's old value is put back afterwards.
double eval_taylor(Evaluator &ev, int32_t f, int32_t xi, int32_t vi) {
  const double x = eval(ev, xi);
  const int id = vi >= 0 ? var_index(eval(ev, vi)) : 0;
  double *vars = ev.expr->vars;
  const double saved = vars[id];
  double t = 1, sum = 0;
  for (int i = 0; i < 1000; i++) {
    const double previous = sum;
    vars[id] = i;
    const double v = eval(ev, f);
    sum += t * v;
    // An addition too small to change sum ends the series, but a zero coefficient does not: a
    // series such as the sine has every other term zero.
    if (previous == sum && v != 0) break;
    t *= x / (i + 1);
  }
  vars[id] = saved;
  return sum;
}

// Searches for an x where f, reading x from register 0, is zero. Samples look for one value at or
// below zero and one at or above; once both are found, bisection narrows the interval between
// them.
double eval_root(Evaluator &ev, int32_t f, int32_t max_i) {
  double *vars = ev.expr->vars;
  const double saved = vars[0];
  const double x_max = eval(ev, max_i);
  double lo = -1, hi = -1, lo_v = -DBL_MAX, hi_v = DBL_MAX;
  for (int i = -1; i < 1024; i++) {
    if (i < 255) {
      // i = -1 uses entry 255 and tries x_max itself, i = 0 tries 0, i = 1 about half of x_max,
      // and so on over 0..x_max.
      vars[0] = BIT_REVERSE[i & 255] * x_max / 255;
    } else {
      // After the even sweep, probe around the best points so far, in steps that shrink by a tenth
      // each time. Bit 0 of i picks the side, bit 1 the centre.
      vars[0] = x_max * std::pow(0.9, i - 255);
      if (i & 1) vars[0] *= -1;
      if (i & 2)
        vars[0] += lo;
      else
        vars[0] += hi;
    }
    double v = eval(ev, f);
    if (v <= 0 && v > lo_v) {
      lo = vars[0];
      lo_v = v;
    }
    if (v >= 0 && v < hi_v) {
      hi = vars[0];
      hi_v = v;
    }
    if (lo >= 0 && hi >= 0) {
      for (int j = 0; j < 1000; j++) {
        vars[0] = (lo + hi) * 0.5;
        // The midpoint equals an end once no double lies between them, or after v was exactly 0,
        // which sets both ends to the same x.
        if (lo == vars[0] || hi == vars[0]) break;
        v = eval(ev, f);
        if (v <= 0) lo = vars[0];
        if (v >= 0) hi = vars[0];
        if (std::isnan(v)) {
          lo = hi = v;
          break;
        }
      }
      break;
    }
  }
  vars[0] = saved;
  // Chooses the end whose sampled value was nearer to zero. If only one sign was seen, the other
  // value is still DBL_MAX in size, so the end that was found wins; with neither, the result is
  // -1.
  return -lo_v < hi_v ? lo : hi;
}

// An operator over a list of operands, first to last: sums, sequences,
// products with their divisions, and powers.
double eval_chain(Evaluator &ev, uint8_t type, int32_t first, int32_t rest) {
  double acc = eval(ev, first);
  for (int32_t c = rest; c >= 0; c = ev.nodes[c].next) {
    // Evaluated for every operand, since a sequence such as st(0,1);ld(0) depends on the side
    // effects of the earlier ones.
    const double y = eval(ev, c);
    switch (type) {
      case N_ADD: acc += y; break;
      case N_SEQUENCE: acc = y; break;
      // Dividing by either zero goes through INFINITY: 1/0 gives inf, 0/0 gives NaN, and the sign
      // of the zero does not matter.
      case N_MUL: acc = ev.nodes[c].link == N_DIV ? (y != 0 ? acc / y : acc * INFINITY) : acc * y; break;
      default: acc = std::pow(acc, y); break;
    }
  }
  return acc;
}

// The functions that take two plain arguments.
double eval_two_operands(Evaluator &ev, uint8_t type, int32_t a0, int32_t a1) {
  // Two statements fix the order, so an st() in the first argument is seen by the second.
  const double x = eval(ev, a0);
  const double y = eval(ev, a1);
  switch (type) {
    // A floored remainder that takes the sign of y: mod(-1, 3) is -1 - (-1) * 3 = 2. With y = 0
    // the result is NaN.
    case N_MOD: return x - std::floor(y != 0 ? x / y : x * INFINITY) * y;
    case N_MAX: return x > y ? x : y;
    case N_MIN: return x < y ? x : y;
    case N_EQ: return x == y ? 1 : 0;
    case N_GT: return x > y ? 1 : 0;
    case N_GTE: return x >= y ? 1 : 0;
    case N_LTE: return x <= y ? 1 : 0;
    case N_LT: return x < y ? 1 : 0;
    case N_HYPOT: return std::hypot(x, y);
    case N_GCD: return static_cast<double>(gcd64(to_int64(x), to_int64(y)));
    case N_BITAND:
      if (std::isnan(x) || std::isnan(y)) return NAN;
      return to_int32(x) & to_int32(y);
    case N_BITOR:
      if (std::isnan(x) || std::isnan(y)) return NAN;
      return to_int32(x) | to_int32(y);
    case N_ATAN2: return std::atan2(x, y);
    default: return NAN;
  }
}

// Computes a node without its value factor, which eval applies. verify has settled the argument
// counts, so a0 and a1 are valid wherever a case uses them unchecked, and only optional arguments
// are tested for -1.
double eval_node(Evaluator &ev, const Node &n) {
  const int32_t a0 = n.first;
  const int32_t a1 = a0 >= 0 ? ev.nodes[a0].next : -1;
  const int32_t a2 = a1 >= 0 ? ev.nodes[a1].next : -1;
  double *vars = ev.expr->vars;
  switch (n.type) {
    // The literal sits in n.value, so eval's multiplication produces it.
    case N_VALUE: return 1;
    case N_CONST: return ev.const_values ? ev.const_values[n.index] : NAN;
    case N_FUNC0: return n.fn.f0(eval(ev, a0));
    case N_FUNC1: return n.fn.f1(ev.opaque, eval(ev, a0));
    case N_FUNC2: {
      // The order in which C++ evaluates function arguments is unspecified, so x is computed first
      // on its own.
      const double x = eval(ev, a0);
      return n.fn.f2(ev.opaque, x, eval(ev, a1));
    }
    case N_SQUISH: return 1 / (1 + std::exp(4 * eval(ev, a0)));
    case N_GAUSS: {
      const double x = eval(ev, a0);
      return std::exp(-x * x / 2) / std::sqrt(2 * M_PI);
    }
    case N_LD: return vars[var_index(eval(ev, a0))];
    case N_ISNAN: return std::isnan(eval(ev, a0)) ? 1 : 0;
    case N_ISINF: return std::isinf(eval(ev, a0)) ? 1 : 0;
    case N_FLOOR: return std::floor(eval(ev, a0));
    case N_CEIL: return std::ceil(eval(ev, a0));
    case N_TRUNC: return std::trunc(eval(ev, a0));
    case N_ROUND: return std::round(eval(ev, a0));
    case N_SQRT: return std::sqrt(eval(ev, a0));
    case N_NOT: return eval(ev, a0) == 0 ? 1 : 0;
    case N_SGN: {
      const double x = eval(ev, a0);
      return (x > 0) - (x < 0);
    }
    case N_RANDOM: {
      const int id = var_index(eval(ev, a0));
      // One step of a linear congruential generator modulo 2^64. The register holds the state as a
      // double, so low bits of large states are rounded away; to_uint64 also copes with a state
      // rounded up to 2^64. From 0 the first state is 1013904223.
      const uint64_t r = to_uint64(vars[id]) * 1664525u + 1013904223u;
      vars[id] = static_cast<double>(r);
      return static_cast<double>(r) * (1.0 / static_cast<double>(UINT64_MAX));
    }
    case N_WHILE: {
      // The result if the body never runs. Nothing limits the number of rounds, so something the
      // condition reads has to change.
      double result = NAN;
      while (eval(ev, a0) != 0) result = eval(ev, a1);
      return result;
    }
    case N_TAYLOR: return eval_taylor(ev, a0, a1, a2);
    case N_ROOT: return eval_root(ev, a0, a1);
    case N_ST: {
      const int id = var_index(eval(ev, a0));
      return vars[id] = eval(ev, a1);
    }
    case N_IF: case N_IFNOT: {
      // Only the chosen branch is evaluated, so st() or print() in the other has no effect. NaN
      // differs from 0 and counts as true.
      const bool take = (eval(ev, a0) != 0) == (n.type == N_IF);
      if (take) return eval(ev, a1);
      return a2 >= 0 ? eval(ev, a2) : 0;
    }
    case N_PRINT: {
      const double x = eval(ev, a0);
      const int level = a1 >= 0 ? to_int32(eval(ev, a1)) : LOG_INFO;
      log_message(&ev.expr->log, level, "%f\n", x);
      return x;
    }
    case N_BETWEEN: {
      const double x = eval(ev, a0);
      return x >= eval(ev, a1) && x <= eval(ev, a2) ? 1 : 0;
    }
    case N_CLIP: {
      const double x = eval(ev, a0);
      const double lo = eval(ev, a1), hi = eval(ev, a2);
      if (std::isnan(x) || std::isnan(lo) || std::isnan(hi) || lo > hi) return NAN;
      return x < lo ? lo : (x > hi ? hi : x);
    }
    case N_LERP: {
      const double a = eval(ev, a0), b = eval(ev, a1);
      return a + (b - a) * eval(ev, a2);
    }
    case N_ADD: case N_SEQUENCE: case N_MUL: case N_POW: return eval_chain(ev, n.type, a0, a1);
    default: return eval_two_operands(ev, n.type, a0, a1);
  }
}

double eval(Evaluator &ev, int32_t i) {
  const Node &n = ev.nodes[i];
  // value is the sign for calls and chains and the number itself for literals: -ld(0) has value
  // -1.
  return n.value * eval_node(ev, n);
}

struct ExpressionDeleter {
  void operator()(AVExpression *e) const noexcept { expression_release(&e); }
};

}  // namespace

// Reads a number with an optional suffix: 4k is 4000, 4Ki is 4096, and a final B multiplies by 8,
// so 1KiB is 8192. If no number is found, end is set to text, which is how parse_primary knows to
// try names.
double scan_number(const char *text, char **end) noexcept {
  char *next = nullptr;
  double d = read_plain_number(text, &next);
  if (next != text) {
    // Tested before the prefixes, otherwise 3dB would read as 3 tenths times 8.
    if (next[0] == 'd' && next[1] == 'B') {
      d = std::pow(10.0, d / 20);
      next += 2;
    } else {
      for (const SiPrefix &prefix : SI_PREFIXES) {
        if (*next != prefix.letter) continue;
        if (next[1] == 'i') {
          d *= prefix.binary;
          next += 2;
        } else {
          d *= prefix.decimal;
          next++;
        }
        // next has moved, so going on would let a later table entry match the following character
        // as a second prefix.
        break;
      }
    }
    if (*next == 'B') {
      d *= 8;
      next++;
    }
  }
  if (end) *end = next;
  return d;
}

void expression_release(AVExpression **expr) noexcept {
  if (!expr || !*expr) return;
  mem_free((*expr)->nodes);
  mem_free(*expr);
  *expr = nullptr;
}

// Strips whitespace, parses, verifies and only then hands the expression over; on failure *expr
// stays null and owner frees the work. Function pointers are copied into the nodes, but constants
// are kept by index, so const_values at evaluation must follow the order of const_names.
int expression_compile(AVExpression **expr, const char *text, const ExprCompileOptions &options) noexcept {
  if (!expr) return AVERR_INVAL;
  *expr = nullptr;
  if (!text) return AVERR_INVAL;

  auto *e = static_cast<AVExpression *>(mem_alloc_zeroed(sizeof(AVExpression)));
  if (!e) return AVERR_NOMEM;
  std::unique_ptr<AVExpression, ExpressionDeleter> owner(e);
  e->log = {&EVAL_CLASS, options.log_offset, options.log_ctx};
  e->root = -1;

  // Whitespace carries no meaning: "1 2" reads as "12".
  const size_t length = strlen(text);
  std::unique_ptr<char, MemDeleter> compact(static_cast<char *>(mem_alloc(length + 1)));
  if (!compact) return AVERR_NOMEM;
  char *w = compact.get();
  for (const char *s = text; *s; s++)
    if (!strchr(" \t\n\v\f\r", *s)) *w++ = *s;
  *w = '\0';

  Parser p = {e,
              compact.get(),
              options.const_names,
              options.unary_names,
              options.unary_funcs,
              options.binary_names,
              options.binary_funcs,
              EXPR_MAX_NESTING};
  int32_t root;
  const int ret = parse_expression(p, &root);
  if (ret < 0) return ret;
  if (*p.s) {
    log_message(&e->log, LOG_ERROR, "Invalid chars '%s' at the end of expression '%s'\n", p.s, text);
    return AVERR_INVAL;
  }
  if (!verify(e, root)) return AVERR_INVAL;
  e->root = root;
  *expr = owner.release();
  return 0;
}

double expression_evaluate(AVExpression *expr, const double *const_values, void *opaque) noexcept {
  if (!expr || expr->root < 0) return NAN;
  Evaluator ev = {expr, expr->nodes, const_values, opaque};
  return eval(ev, expr->root);
}

// A one-off compile and evaluation. A NaN result is reported as AVERR_INVAL, so "0/0" fails
// although it compiles; *result is NaN when compiling fails as well.
int expression_compile_and_evaluate(double *result, const char *text, const ExprEvaluateRequest &request) noexcept {
  if (!result) return AVERR_INVAL;
  *result = NAN;
  AVExpression *e = nullptr;
  const int ret = expression_compile(&e, text, request.compile);
  if (ret < 0) return ret;
  *result = expression_evaluate(e, request.const_values, request.opaque);
  expression_release(&e);
  return std::isnan(*result) ? AVERR_INVAL : 0;
}

int expression_count_functions(const AVExpression *expr, uint32_t *counts, int n, int kind) noexcept {
  if (!expr || !counts || n <= 0 || expr->root < 0) return AVERR_INVAL;
  static constexpr uint8_t TYPES[] = {N_CONST, N_FUNC1, N_FUNC2};
  if (kind < 0 || kind > 2) return AVERR_INVAL;
  count_uses(expr, expr->root, TYPES[kind], counts, n);
  return 0;
}

int expression_count_constants(const AVExpression *expr, uint32_t *counts, int n) noexcept {
  return expression_count_functions(expr, counts, n, EXPR_COUNT_CONSTANTS);
}
