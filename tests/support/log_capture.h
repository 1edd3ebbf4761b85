// Collects the log messages of a test while alive, from any thread, so the
// test can check what a component reported; the default sink is back after.
// One capture at a time.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "util/class.h"
#include "util/log.h"

class LogCapture {
 public:
  struct Line {
    int level;
    std::string text;        // formatted, without any prefix
    std::string class_name;  // of the context, empty without one
    void *parent;            // the context's parent when its class names one
  };

  // Every message; the log level stays as it is.
  LogCapture() { start(); }
  // Only the messages at or below max_level; the log level is raised to
  // LOG_TRACE meanwhile, so components that look at it say everything.
  explicit LogCapture(int max_level) : max_level_(max_level), saved_level_(log_get_level()), level_raised_(true) {
    log_set_level(LOG_TRACE);
    start();
  }
  ~LogCapture() {
    log_set_callback(log_default_sink);
    active() = nullptr;
    if (level_raised_) log_set_level(saved_level_);
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // The texts at or below max_level, joined.
  std::string text(int max_level = kAnyLevel) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const Line &l : lines_)
      if (l.level <= max_level) all += l.text;
    return all;
  }
  std::string all() const { return text(); }
  // Some text at or below max_level contains needle.
  bool contains(const std::string &needle, int max_level = kAnyLevel) const {
    return text(max_level).find(needle) != std::string::npos;
  }
  // Some message is exactly text, at that level when one is given.
  bool has(const std::string &text, int level = kAnyLevel) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Line &l : lines_)
      if (l.text == text && (level == kAnyLevel || l.level == level)) return true;
    return false;
  }
  // How many messages contain needle.
  int count(const std::string &needle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const Line &l : lines_)
      if (l.text.find(needle) != std::string::npos) n++;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  static constexpr int kAnyLevel = 1 << 30;

  static LogCapture *&active() {
    static LogCapture *capture = nullptr;
    return capture;
  }
  void start() {
    active() = this;
    log_set_callback(&LogCapture::sink);
  }
  // The context may be gone after the call, so what it says is read now.
  static void sink(void *ctx, int level, const char *fmt, va_list args) {
    LogCapture *self = active();
    if (!self || level > self->max_level_) return;
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, fmt, args);
    Line line{level, buf, "", nullptr};
    if (ctx) {
      const AVClass *cls;
      std::memcpy(&cls, ctx, sizeof cls);
      if (cls) {
        line.class_name = cls->name ? cls->name : "";
        if (cls->parent_context_field)
          std::memcpy(&line.parent, static_cast<char *>(ctx) + cls->parent_context_field, sizeof line.parent);
      }
    }
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back(std::move(line));
  }

  int max_level_ = kAnyLevel;
  int saved_level_ = 0;
  bool level_raised_ = false;
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};
