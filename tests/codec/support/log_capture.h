// Collects log lines ("<level>:<text>") while in scope.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "util/log.h"

// Redirects the process-wide log callback into one static list that all instances share.
// Construction empties the list, and destruction reinstalls the default sink whatever was set
// before, so captures must not overlap.
class LogCapture {
 public:
  LogCapture() {
    lines().clear();
    log_set_callback(&LogCapture::sink);
  }
  ~LogCapture() { log_set_callback(log_default_sink); }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  static std::vector<std::string> &lines() {
    static std::vector<std::string> stored;
    return stored;
  }
  // Matches a whole line, including its trailing newline and level prefix.
  bool contains(int level, const std::string &text) const {
    std::string want = std::to_string(level) + ":" + text;
    for (const std::string &l : lines())
      if (l == want) return true;
    return false;
  }
  std::string all() const {
    std::string out;
    for (const std::string &l : lines()) out += l;
    return out;
  }

 private:
  static void sink(void *, int level, const char *fmt, va_list args) {
    // Longer messages are cut to 1023 characters.
    char line[1024];
    vsnprintf(line, sizeof line, fmt, args);
    lines().push_back(std::to_string(level) + ":" + line);
  }
};
