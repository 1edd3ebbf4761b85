// Captures log lines for the codec-layer tests of bit I/O, parsers and
// bitstream filters.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "util/log.h"

class LogCapture {
 public:
  LogCapture() {
    lines().clear();
    levels().clear();
    log_set_callback(&LogCapture::sink);
  }
  ~LogCapture() { log_set_callback(log_default_sink); }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  // Every message text (without prefix), in order, at or below max_level.
  static std::vector<std::string> &lines() {
    static std::vector<std::string> captured;
    return captured;
  }
  static std::vector<int> &levels() {
    static std::vector<int> captured;
    return captured;
  }
  // All text joined.
  std::string text() const {
    std::string all;
    for (const std::string &l : lines()) all += l;
    return all;
  }
  bool contains(const std::string &needle) const { return text().find(needle) != std::string::npos; }

 private:
  static void sink(void *, int level, const char *fmt, va_list args) {
    char buf[2048];
    std::vsnprintf(buf, sizeof buf, fmt, args);
    lines().push_back(buf);
    levels().push_back(level);
  }
};
