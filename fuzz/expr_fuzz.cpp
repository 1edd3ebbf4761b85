// Compiles and evaluates arbitrary expression text with a few constants.
#include <cstdint>
#include <cstring>
#include <string>

#include "util/expr.h"
#include "util/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  log_set_level(LOG_QUIET);
  std::string text(reinterpret_cast<const char *>(data), size);
  // "while" with a constant true condition never ends by design.
  if (text.find("while") != std::string::npos) return 0;
  static const char *const names[] = {"n", "t", "w", "h", nullptr};
  static const double values[] = {3, 1.5, 1920, 1080};
  AVExpression *expr = nullptr;
  if (expression_compile(&expr, text.c_str(), {.const_names = names}) >= 0) {
    (void)expression_evaluate(expr, values, nullptr);
    expression_release(&expr);
  }
  return 0;
}
