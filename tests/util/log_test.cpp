#include "util/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "util/class.h"

// The default sink keeps process-wide state (previous line, colour mode,
// terminal test), so every test of it runs in a forked child with standard
// error redirected, and the parent checks what was written. The parent
// itself never prints through the default sink.

namespace {

struct DemoCtx {
  const AVClass *cls;
  int level_offset;
  void *parent;
};
static_assert(std::is_standard_layout_v<DemoCtx>);

const char *demo_item_name(void *ctx) { return static_cast<DemoCtx *>(ctx)->level_offset > 100 ? "big" : "demo"; }
ClassCategory as_decoder(void *) { return CAT_DECODER; }

const AVClass DEMO_CLASS = {
    .name = "demo",
    .item_name_fn = demo_item_name,
    .log_offset_field = offsetof(DemoCtx, level_offset),
    .parent_context_field = offsetof(DemoCtx, parent),
};
const AVClass PARENT_CLASS = {.name = "muxer", .category = CAT_MUXER};
const AVClass DECODER_CLASS = {.name = "dec", .category_fn = as_decoder};
const AVClass ODD_CLASS = {.name = "odd", .category = static_cast<ClassCategory>(20)};

std::string prefix(const char *name, const void *ctx) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "[%s @ %p] ", name, ctx);
  return buf;
}

struct ChildSetup {
  std::vector<std::pair<const char *, const char *>> env = {};
  int level = LOG_INFO;
  int flags = 0;
  bool tty = false;
};

void child_environment(const ChildSetup &setup) {
  for (const char *name : {"AV_LOG_FORCE_NOCOLOR", "AV_LOG_FORCE_COLOR", "AV_LOG_FORCE_256COLOR", "TERM"})
    unsetenv(name);
  for (const auto &[name, value] : setup.env) setenv(name, value, 1);
  log_set_level(setup.level);
  log_set_flags(setup.flags);
  log_set_callback(log_default_sink);
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return out;
}

// Runs body in a forked child whose standard error is a pipe (or a raw
// terminal); returns everything it wrote there.
std::string run_logged(const ChildSetup &setup, const std::function<void()> &body) {
  int read_fd = -1, write_fd = -1;
  if (setup.tty) {
    read_fd = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(read_fd, 0);
    EXPECT_EQ(grantpt(read_fd), 0);
    EXPECT_EQ(unlockpt(read_fd), 0);
    write_fd = open(ptsname(read_fd), O_RDWR | O_NOCTTY);
    EXPECT_GE(write_fd, 0);
    struct termios raw;
    tcgetattr(write_fd, &raw);
    cfmakeraw(&raw);
    tcsetattr(write_fd, TCSANOW, &raw);
  } else {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read_fd = fds[0];
    write_fd = fds[1];
  }
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(read_fd);
    dup2(write_fd, STDERR_FILENO);
    close(write_fd);
    child_environment(setup);
    body();
    std::fflush(stderr);
    _exit(0);
  }
  std::string out;
  if (setup.tty) {
    // Keep the terminal open so that nothing is lost at hang-up; drain it
    // once the child is done (outputs here are far below its buffer).
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    fcntl(read_fd, F_SETFL, O_NONBLOCK);
    out = read_all(read_fd);
    close(write_fd);
  } else {
    close(write_fd);
    out = read_all(read_fd);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  close(read_fd);
  return out;
}

// --- Formatting without the default sink -------------------------------

std::string format_line(void *ctx, int level, int *at_line_start, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
std::string format_line(void *ctx, int level, int *at_line_start, const char *fmt, ...) {
  char line[1024];
  va_list args;
  va_start(args, fmt);
  const int n = log_format_line(ctx, level, fmt, args, line, sizeof line, at_line_start);
  va_end(args);
  EXPECT_EQ(n, static_cast<int>(std::strlen(line)));
  return line;
}

class LogFormat : public ::testing::Test {
 protected:
  void TearDown() override { log_set_flags(0); }
};

TEST_F(LogFormat, Prefixes) {
  DemoCtx parent_ctx{&PARENT_CLASS, 0, nullptr};
  DemoCtx ctx{&DEMO_CLASS, 0, nullptr};
  int start = 1;
  EXPECT_EQ(format_line(&ctx, LOG_INFO, &start, "hello %d\n", 5), prefix("demo", &ctx) + "hello 5\n");
  EXPECT_EQ(start, 1);
  EXPECT_EQ(format_line(nullptr, LOG_INFO, &start, "bare\n"), "bare\n");

  ctx.parent = &parent_ctx;
  EXPECT_EQ(format_line(&ctx, LOG_INFO, &start, "x\n"), prefix("muxer", &parent_ctx) + prefix("demo", &ctx) + "x\n");
  // A parent field pointing to a record without a class adds nothing.
  DemoCtx classless{nullptr, 0, nullptr};
  ctx.parent = &classless;
  EXPECT_EQ(format_line(&ctx, LOG_INFO, &start, "x\n"), prefix("demo", &ctx) + "x\n");
  // A context without a class gets no prefix.
  EXPECT_EQ(format_line(&classless, LOG_INFO, &start, "y\n"), "y\n");
}

TEST_F(LogFormat, PiecesShareOnePrefix) {
  DemoCtx ctx{&DEMO_CLASS, 0, nullptr};
  int start = 1;
  EXPECT_EQ(format_line(&ctx, LOG_INFO, &start, "part one "), prefix("demo", &ctx) + "part one ");
  EXPECT_EQ(start, 0);
  EXPECT_EQ(format_line(&ctx, LOG_INFO, &start, "two\n"), "two\n");
  EXPECT_EQ(start, 1);
  EXPECT_EQ(format_line(&ctx, LOG_INFO, &start, "progress\r"), prefix("demo", &ctx) + "progress\r");
  EXPECT_EQ(start, 1);
}

TEST_F(LogFormat, LevelWords) {
  log_set_flags(LOG_FLAG_PRINT_LEVEL);
  struct Case {
    int level;
    const char *expected;
  } cases[] = {
      {LOG_PANIC, "[panic] m\n"},     {LOG_FATAL, "[fatal] m\n"},     {LOG_ERROR, "[error] m\n"},
      {LOG_WARNING, "[warning] m\n"}, {LOG_INFO, "[info] m\n"},       {LOG_VERBOSE, "[verbose] m\n"},
      {LOG_DEBUG, "[debug] m\n"},     {LOG_TRACE, "[trace] m\n"},     {12, "[] m\n"},
      {LOG_INFO | (200 << 8), "[info] m\n"},  // the tint is not part of the level
      {LOG_QUIET, "m\n"},
  };
  for (const Case &c : cases) {
    int start = 1;
    EXPECT_EQ(format_line(nullptr, c.level, &start, "m\n"), c.expected) << c.level;
  }
}

TEST_F(LogFormat, TruncationReportsFullLength) {
  char line[8];
  int start = 1;
  const int n = [&](const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int r = log_format_line(nullptr, LOG_INFO, fmt, args, line, sizeof line, &start);
    va_end(args);
    return r;
  }("%s\n", "0123456789");
  EXPECT_EQ(n, 11);
  EXPECT_STREQ(line, "0123456");
}

// --- Dispatch to the callback --------------------------------------------

struct Captured {
  void *ctx;
  int level;
  std::string text;
};
std::vector<Captured> g_captured;
void capture(void *ctx, int level, const char *fmt, va_list args) {
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, fmt, args);
  g_captured.push_back({ctx, level, buf});
}

class LogDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    g_captured.clear();
    log_set_callback(capture);
  }
  void TearDown() override { log_set_callback(log_default_sink); }
};

TEST_F(LogDispatch, CallbackGetsContextLevelAndArguments) {
  DemoCtx ctx{&DEMO_CLASS, 0, nullptr};
  log_message(&ctx, LOG_ERROR, "n=%d s=%s\n", 3, "x");
  ASSERT_EQ(g_captured.size(), 1u);
  EXPECT_EQ(g_captured[0].ctx, &ctx);
  EXPECT_EQ(g_captured[0].level, LOG_ERROR);
  EXPECT_EQ(g_captured[0].text, "n=3 s=x\n");

  log_set_callback(nullptr);
  log_message(&ctx, LOG_PANIC, "dropped\n");
  EXPECT_EQ(g_captured.size(), 1u);
}

TEST_F(LogDispatch, ContextLevelOffset) {
  DemoCtx ctx{&DEMO_CLASS, 8, nullptr};
  log_message(&ctx, LOG_ERROR, "a");
  log_message(&ctx, LOG_FATAL, "b");
  log_message(&ctx, LOG_PANIC, "c");  // below LOG_FATAL: untouched
  ASSERT_EQ(g_captured.size(), 3u);
  EXPECT_EQ(g_captured[0].level, LOG_WARNING);
  EXPECT_EQ(g_captured[1].level, LOG_ERROR);
  EXPECT_EQ(g_captured[2].level, LOG_PANIC);
}

TEST_F(LogDispatch, LogOnce) {
  int state = 0;
  for (int i = 0; i < 3; i++) log_once(nullptr, LOG_WARNING, LOG_DEBUG, &state, "once %d\n", i);
  ASSERT_EQ(g_captured.size(), 3u);
  EXPECT_EQ(g_captured[0].level, LOG_WARNING);
  EXPECT_EQ(g_captured[1].level, LOG_DEBUG);
  EXPECT_EQ(g_captured[2].level, LOG_DEBUG);
  EXPECT_EQ(g_captured[2].text, "once 2\n");
  EXPECT_EQ(state, 1);
}

TEST_F(LogDispatch, MissingFeatureAndSampleRequest) {
  const std::string not_implemented =
      " is not implemented. Update your Vidrax version to the newest one from Git. If the problem still occurs, "
      "it means that your file has a feature which has not been implemented.\n";
  report_missing_feature(nullptr, "Codec tag %d", 7);
  ASSERT_EQ(g_captured.size(), 2u);
  EXPECT_EQ(g_captured[0].text, "Codec tag 7");
  EXPECT_EQ(g_captured[1].text, not_implemented);
  for (const Captured &c : g_captured) EXPECT_EQ(c.level, LOG_WARNING);

  g_captured.clear();
  request_sample(nullptr, "Chunk %s", "zz");
  ASSERT_EQ(g_captured.size(), 3u);
  EXPECT_EQ(g_captured[0].text, "Chunk zz");
  EXPECT_EQ(g_captured[1].text, not_implemented);
  EXPECT_NE(g_captured[2].text.find("sample"), std::string::npos);
  EXPECT_EQ(g_captured[2].text.back(), '\n');
  EXPECT_EQ(g_captured[2].level, LOG_WARNING);
}

TEST(LogSettings, LevelAndFlags) {
  const int level = log_get_level();
  log_set_level(LOG_DEBUG);
  EXPECT_EQ(log_get_level(), LOG_DEBUG);
  log_set_level(level);
  log_set_flags(LOG_FLAG_SKIP_REPEATED | LOG_FLAG_PRINT_LEVEL);
  EXPECT_EQ(log_get_flags(), 3);
  log_set_flags(0);
}

// --- The default sink -------------------------------------------------------

TEST(LogSink, ThresholdAndRepeats) {
  const std::string out = run_logged({.flags = LOG_FLAG_SKIP_REPEATED}, [] {
    log_message(nullptr, LOG_INFO, "A\n");
    log_message(nullptr, LOG_INFO, "A\n");
    log_message(nullptr, LOG_VERBOSE, "B\n");  // below the threshold: touches nothing
    log_message(nullptr, LOG_INFO, "A\n");
    log_message(nullptr, LOG_INFO, "C\n");
    log_message(nullptr, LOG_INFO, "C\n");
  });
  // The last repeat is only reported once a different line comes.
  EXPECT_EQ(out, "A\n    Last message repeated 2 times\nC\n");
}

TEST(LogSink, WhatIsNotARepeat) {
  DemoCtx one{&DEMO_CLASS, 0, nullptr}, two{&DEMO_CLASS, 0, nullptr};
  const std::string out = run_logged({.flags = LOG_FLAG_SKIP_REPEATED}, [&] {
    for (int i = 0; i < 3; i++) log_message(nullptr, LOG_INFO, "p\r");
    log_message(&one, LOG_INFO, "same\n");
    log_message(&two, LOG_INFO, "same\n");
  });
  EXPECT_EQ(out, "p\rp\rp\r" + prefix("demo", &one) + "same\n" + prefix("demo", &two) + "same\n");

  const std::string unsuppressed = run_logged({}, [] {
    for (int i = 0; i < 3; i++) log_message(nullptr, LOG_INFO, "q\n");
  });
  EXPECT_EQ(unsuppressed, "q\nq\nq\n");
}

TEST(LogSink, PiecesAndLevels) {
  DemoCtx ctx{&DEMO_CLASS, 0, nullptr};
  const std::string out = run_logged({.level = LOG_DEBUG, .flags = LOG_FLAG_PRINT_LEVEL}, [&] {
    log_message(&ctx, LOG_INFO, "part one ");
    log_message(&ctx, LOG_INFO, "two\n");
    log_message(nullptr, 12, "odd\n");
    log_message(nullptr, LOG_TRACE, "hidden\n");
  });
  EXPECT_EQ(out, prefix("demo", &ctx) + "[info] part one two\n[] odd\n");

  EXPECT_EQ(run_logged({.level = LOG_QUIET}, [] { log_message(nullptr, LOG_PANIC, "quiet\n"); }), "");
}

TEST(LogSink, ControlBytesAreNeutralised) {
  const std::string out = run_logged({}, [] { log_message(nullptr, LOG_INFO, "a\x01" "b\x1b" "c\td\x7f\x0e\x1f\b\n"); });
  EXPECT_EQ(out, "a?b?c\td\x7f??\b\n");
}

TEST(LogSink, UrlPasswordsAreMasked) {
  const std::string out = run_logged({}, [] {
    log_message(nullptr, LOG_INFO, "Opening '%s' and %s\n", "http://user:s3cret@host/a", "tcp://h:1");
  });
  EXPECT_EQ(out, "Opening 'http://user:***@host/a' and tcp://h:1\n");
  int start = 1;
  EXPECT_EQ(format_line(nullptr, LOG_INFO, &start, "%s", "rtmp://u:pw@x y"), "rtmp://u:***@x y");
}

TEST(LogSink, LongMessages) {
  const std::string out = run_logged({}, [] {
    const std::string five_k(5000, 'a');
    log_message(nullptr, LOG_INFO, "%s\n", five_k.c_str());
    const std::string huge(70000, 'b');
    log_message(nullptr, LOG_INFO, "%s", huge.c_str());
  });
  EXPECT_EQ(out, std::string(5000, 'a') + "\n" + std::string(65535, 'b'));
}

TEST(LogSink, NoColourWhenForcedOff) {
  DemoCtx ctx{&DEMO_CLASS, 0, nullptr};
  const std::string out = run_logged(
      {.env = {{"AV_LOG_FORCE_NOCOLOR", "1"}, {"AV_LOG_FORCE_COLOR", "1"}, {"TERM", "xterm-256color"}}}, [&] {
        log_message(&ctx, LOG_ERROR, "e\n");
        log_message(nullptr, LOG_WARNING, "w\n");
        log_message(nullptr, LOG_INFO | (33 << 8), "t\n");
      });
  EXPECT_EQ(out, prefix("demo", &ctx) + "e\nw\nt\n");
}

TEST(LogSink, AnsiColours) {
  DemoCtx ctx{&DEMO_CLASS, 0, nullptr};
  const std::string out = run_logged({.env = {{"AV_LOG_FORCE_COLOR", "1"}}}, [&] {
    log_message(nullptr, LOG_ERROR, "boom\n");
    log_message(nullptr, LOG_WARNING, "careful\n");
    log_message(nullptr, LOG_INFO, "plain\n");
    log_message(nullptr, LOG_INFO | (33 << 8), "tint needs 256\n");
    log_message(&ctx, LOG_INFO, "ctx\n");
  });
  EXPECT_EQ(out, "\33[1;31mboom\n\33[0m"
                 "\33[0;33mcareful\n\33[0m"
                 "plain\n"
                 "tint needs 256\n"
                 "\33[0;39m" + prefix("demo", &ctx) + "\33[0mctx\n");
}

TEST(LogSink, Colours256) {
  DemoCtx ctx{&DEMO_CLASS, 0, nullptr};
  DemoCtx parent{&PARENT_CLASS, 0, nullptr};
  DemoCtx child{&DEMO_CLASS, 0, &parent};
  DemoCtx dec{&DECODER_CLASS, 0, nullptr};
  DemoCtx odd{&ODD_CLASS, 0, nullptr};
  const std::string out = run_logged({.env = {{"AV_LOG_FORCE_COLOR", "1"}, {"TERM", "xterm-256color"}}}, [&] {
    log_message(nullptr, LOG_ERROR, "boom\n");
    log_message(nullptr, LOG_INFO, "plain\n");
    log_message(nullptr, LOG_INFO | (33 << 8), "tinted\n");
    log_message(&ctx, LOG_ERROR, "x\n");
    log_message(&child, LOG_ERROR, "y\n");
    log_message(&dec, LOG_ERROR, "z\n");
    log_message(&odd, LOG_ERROR, "w\n");
  });
  const auto c256 = [](unsigned bg, unsigned fg, const std::string &s) {
    return "\33[48;5;" + std::to_string(bg) + "m\33[38;5;" + std::to_string(fg) + "m" + s + "\33[0m";
  };
  EXPECT_EQ(out, c256(0, 196, "boom\n") + "plain\n" + c256(0, 33, "tinted\n") +
                     c256(0, 250, prefix("demo", &ctx)) + c256(0, 196, "x\n") +
                     c256(0, 213, prefix("muxer", &parent)) + c256(0, 250, prefix("demo", &child)) +
                     c256(0, 196, "y\n") + c256(0, 39, prefix("dec", &dec)) + c256(0, 196, "z\n") +
                     c256(0, 250, prefix("odd", &odd)) + c256(0, 196, "w\n"));

  // AV_LOG_FORCE_256COLOR alone does not turn colours on for a pipe.
  EXPECT_EQ(run_logged({.env = {{"AV_LOG_FORCE_256COLOR", "1"}}}, [] { log_message(nullptr, LOG_ERROR, "e\n"); }),
            "e\n");
  EXPECT_EQ(run_logged({.env = {{"AV_LOG_FORCE_COLOR", "1"}, {"AV_LOG_FORCE_256COLOR", "1"}}},
                       [] { log_message(nullptr, LOG_PANIC, "p\n"); }),
            c256(52, 196, "p\n"));
}

TEST(LogSink, Terminal) {
  const int probe = posix_openpt(O_RDWR | O_NOCTTY);
  if (probe < 0) GTEST_SKIP() << "no pseudo-terminals here";
  close(probe);
  const std::string out = run_logged({.env = {{"TERM", "xterm"}}, .flags = LOG_FLAG_SKIP_REPEATED, .tty = true}, [] {
    log_message(nullptr, LOG_ERROR, "again\n");
    log_message(nullptr, LOG_ERROR, "again\n");
    log_message(nullptr, LOG_ERROR, "again\n");
    log_message(nullptr, LOG_INFO, "done\n");
  });
  EXPECT_EQ(out, "\33[1;31magain\n\33[0m"
                 "    Last message repeated 1 times\r"
                 "    Last message repeated 2 times\r"
                 "    Last message repeated 2 times\n"
                 "done\n");
  // A terminal without TERM gets no colour.
  EXPECT_EQ(run_logged({.tty = true}, [] { log_message(nullptr, LOG_ERROR, "e\n"); }), "e\n");
}

TEST(LogSink, LinesFromThreadsStayWhole) {
  constexpr int THREADS = 4, LINES = 300;
  const std::string out = run_logged({}, [] {
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
      threads.emplace_back([t] {
        for (int i = 0; i < LINES; i++) log_message(nullptr, LOG_INFO, "thread %d line %d %s\n", t, i, "payload");
      });
    for (auto &th : threads) th.join();
  });
  const auto whole = [](const std::string &line) {
    int t = -1, i = -1, used = 0;
    return std::sscanf(line.c_str(), "thread %d line %d payload%n", &t, &i, &used) == 2 &&
           used == static_cast<int>(line.size()) && t >= 0 && t < THREADS && i >= 0 && i < LINES;
  };
  size_t count = 0, pos = 0;
  while (pos < out.size()) {
    const size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(whole(out.substr(pos, end - pos))) << out.substr(pos, end - pos);
    pos = end + 1;
    count++;
  }
  EXPECT_EQ(count, static_cast<size_t>(THREADS * LINES));
}

TEST(LogSink, ReplacementCanForwardToTheDefault) {
  const std::string out = run_logged({}, [] {
    log_set_callback([](void *ctx, int level, const char *fmt, va_list args) {
      log_default_sink(ctx, level, fmt, args);
      log_default_sink(ctx, level, "[copy]\n", args);
    });
    log_message(nullptr, LOG_INFO, "hi\n");
  });
  EXPECT_EQ(out, "hi\n[copy]\n");
}

TEST(LogDeathTest, FatalAssert) {
  EXPECT_DEATH(FATAL_ASSERT(1 + 1 == 3), "Assertion 1 \\+ 1 == 3 failed at .*log_test\\.cpp:[0-9]+");
}

}  // namespace
