// Single-key commands: under a pseudo-terminal for the real path, through a
// pipe on standard input for the details. Each case runs in a child.
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include "cli/keys.h"
#include "cli/settings.h"
#include "cli/terminal.h"
#include "util/error.h"
#include "util/log.h"

namespace {

const char kHelp[] =
    "key    function\n?      show this help\n+      increase verbosity\n-      decrease verbosity\n"
    "c      Send command to first matching filter supporting it\nC      Send/Queue command to all matching filters\n"
    "D      cycle through available debug modes\nh      dump packets/hex press to cycle through the 3 states\n"
    "q      quit\ns      Show QP histogram\n";

struct ChildResult {
  int status = -1;
  std::string err;
};

// body runs with input on standard input (then its end) and standard error
// captured; its result is the exit status. The input is in the pipe before
// the child starts, so every poll finds the bytes it expects to find.
ChildResult with_stdin(const std::string &input, const std::function<int()> &body) {
  int in[2], err[2];
  if (pipe(in) != 0 || pipe(err) != 0) return {};
  if (input.size() > PIPE_BUF) return {};  // must fit without a reader
  if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) return {};
  close(in[1]);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(err[1], 2);
    close(err[0]);
    _exit(body());
  }
  close(in[0]);
  close(err[1]);
  ChildResult r;
  char buf[512];
  ssize_t n;
  while ((n = read(err[0], buf, sizeof(buf))) > 0) r.err.append(buf, static_cast<size_t>(n));
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Reads the pseudo-terminal into out until it holds text (true) or the
// child's side is gone (false).
bool read_until(int master, std::string &out, const std::string &text) {
  char buf[512];
  ssize_t n;
  while (out.find(text) == std::string::npos) {
    if ((n = read(master, buf, sizeof(buf))) <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST(Keys, HelpAndQuitUnderAPseudoTerminal) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    termios before, after;
    if (tcgetattr(0, &before) != 0) _exit(10);
    global_settings.stdin_interaction = 1;
    terminal_setup();
    if (write(1, "READY\n", 6) != 6) _exit(13);
    // Each poll comes when a key is waiting and later than the 100 ms
    // spacing, so nothing here depends on how fast the parent types.
    int64_t now = 0;
    for (int keys = 0; keys < 2; keys++) {
      fd_set ready;
      FD_ZERO(&ready);
      FD_SET(0, &ready);
      if (select(1, &ready, nullptr, nullptr, nullptr) != 1) _exit(14);
      now += 150000;
      if (check_keyboard(now) == AVERR_EXIT) {
        terminal_restore();
        if (tcgetattr(0, &after) != 0 || before.c_lflag != after.c_lflag || before.c_iflag != after.c_iflag)
          _exit(12);
        _exit(0);
      }
    }
    _exit(11);
  }
  std::string out;
  // Keys typed before single-key mode would wait for a line end.
  ASSERT_TRUE(read_until(master, out, "READY")) << out;
  ASSERT_EQ(write(master, "?", 1), 1);
  ASSERT_TRUE(read_until(master, out, "s      Show QP histogram")) << out;
  ASSERT_EQ(write(master, "q", 1), 1);
  char buf[512];
  ssize_t n;
  while ((n = read(master, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The terminal turns each line feed into CR LF on output.
  std::string help;
  for (const char *p = kHelp; *p; p++) help += *p == '\n' ? std::string("\r\n") : std::string(1, *p);
  EXPECT_NE(out.find(help), std::string::npos) << out;
  EXPECT_NE(out.find("[q] command received. Exiting."), std::string::npos) << out;
}

TEST(Keys, PolledAtMostEvery100msAndVerbosityKeys) {
  const ChildResult r = with_stdin("+-+q", [] {
    log_set_level(LOG_INFO);
    if (check_keyboard(50000) != 0) return 10;  // too soon after the start: nothing read
    if (check_keyboard(100000) != 0 || log_get_level() != LOG_INFO + 10) return 11;
    if (check_keyboard(150000) != 0 || log_get_level() != LOG_INFO + 10) return 12;  // waits
    if (check_keyboard(200000) != 0 || log_get_level() != LOG_INFO) return 13;
    if (check_keyboard(300000) != 0 || log_get_level() != LOG_INFO + 10) return 14;
    if (check_keyboard(400000) != AVERR_EXIT) return 15;
    if (check_keyboard(500000) != 0) return 16;  // end of input
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Keys, CommandsWithoutTheLayersAnswerNotAvailable) {
  const ChildResult r = with_stdin("call -1 volume 0.5\ncbad\nhd7\nsD", [] {
    for (int64_t now = 100000; now <= 600000; now += 100000)
      if (check_keyboard(now) != 0) return 10;
    return qp_histogram_on ? 0 : 11;
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("\nEnter command: <target>|all <time>|-1 <command>[ <argument>]\n"), std::string::npos);
  EXPECT_NE(r.err.find("Filter commands are not available in this build yet.\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Parse error, at least 3 arguments were expected, only 1 given in string 'bad'\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Packet dumps are not available in this build yet.\n"), std::string::npos);
  EXPECT_NE(r.err.find("debug flags is not available in this build yet.\n"), std::string::npos);
}

struct Recorded {
  std::string target, command, arg;
  double time = 0;
  bool first_only = true;
  int debug = -1;
};
Recorded g_recorded;

TEST(Keys, CommandsReachTheHooks) {
  const ChildResult r = with_stdin("Call 1.5 volume 0.5\nD", [] {
    KeyHooks hooks{};
    hooks.graph_command = [](void *, const char *target, double time, const char *command, const char *arg,
                             bool first_only) {
      g_recorded.target = target;
      g_recorded.time = time;
      g_recorded.command = command;
      g_recorded.arg = arg;
      g_recorded.first_only = first_only;
    };
    hooks.get_debug = [](void *) { return 32; };
    hooks.set_debug = [](void *, int value) { g_recorded.debug = value; };
    keys_set_hooks(&hooks);
    if (check_keyboard(100000) != 0 || check_keyboard(200000) != 0) return 10;
    const Recorded &c = g_recorded;
    if (c.target != "all" || c.time != 1.5 || c.command != "volume" || c.arg != "0.5" || c.first_only) return 11;
    // 32 << 1 is the coefficient-dump bit, which is skipped.
    if (c.debug != 128 || log_get_level() != LOG_DEBUG) return 12;
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("debug=128\n"), std::string::npos) << r.err;
}

}  // namespace
