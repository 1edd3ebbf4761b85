// The single-key terminal mode under a pseudo-terminal: set up, restored
// by terminal_restore and by the signal handler, untouched with -nostdin.
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>

#include "cli/settings.h"
#include "cli/signals.h"
#include "cli/terminal.h"

namespace {

// Compares the mode flags and the control characters field by field; line speeds are not looked
// at.
bool same(const termios &a, const termios &b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cflag == b.c_cflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof(a.c_cc)) == 0;
}

// Runs body with a pseudo-terminal as its controlling terminal and
// standard input; returns the child's exit status (-1 if it did not exit).
int in_pty(const std::function<int()> &body) {
  int master = -1;
  // The child gets the terminal as its standard input, output and error, so descriptor 0 in the
  // test bodies is the pseudo-terminal.
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return -2;
  // _exit keeps the child from returning into the test runner and from flushing output buffers
  // inherited from the parent.
  if (pid == 0) _exit(body());
  char buf[256];
  // Draining before waitpid keeps a child that prints a lot from blocking on a full terminal
  // buffer. The read stops returning data once the child has closed its side.
  while (read(master, buf, sizeof(buf)) > 0) {
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Terminal, SingleKeyModeAndRestore) {
  // A failed expectation inside the child would not reach the parent, so each step has its own
  // exit code: 12, for instance, means that echo or line input was still on.
  EXPECT_EQ(in_pty([] {
              termios before, raw, after;
              if (tcgetattr(0, &before) != 0) return 10;
              global_settings.stdin_interaction = 1;
              terminal_setup();
              if (!terminal_is_raw() || tcgetattr(0, &raw) != 0) return 11;
              if (raw.c_lflag & (ECHO | ECHONL | ICANON | IEXTEN)) return 12;
              if (raw.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON)) return 13;
              // Output processing has to stay on, or newlines printed in this mode would no longer
              // return the cursor to the first column.
              if (!(raw.c_oflag & OPOST) || (raw.c_cflag & (CSIZE | PARENB)) != CS8) return 14;
              // A read waits for one byte and has no timeout.
              if (raw.c_cc[VMIN] != 1 || raw.c_cc[VTIME] != 0) return 15;
              terminal_restore();
              terminal_restore();  // harmless twice
              if (tcgetattr(0, &after) != 0 || !same(before, after)) return 16;
              return 0;
            }),
            0);
}

TEST(Terminal, SignalHandlerRestoresAtOnce) {
  EXPECT_EQ(in_pty([] {
              termios before, after;
              if (tcgetattr(0, &before) != 0) return 10;
              global_settings.stdin_interaction = 1;
              terminal_setup();
              // raise returns after the handler has run, so the checks below see its effect with
              // no terminal_restore call. If the signal ended the child instead, in_pty would
              // return -1.
              raise(SIGINT);
              if (received_count.load() != 1) return 11;
              if (tcgetattr(0, &after) != 0 || !same(before, after)) return 12;
              return 0;
            }),
            0);
}

TEST(Terminal, NoKeyboardLeavesTheTerminalAlone) {
  EXPECT_EQ(in_pty([] {
              termios before, after;
              if (tcgetattr(0, &before) != 0) return 10;
              global_settings.stdin_interaction = 0;
              terminal_setup();
              if (terminal_is_raw()) return 11;
              if (tcgetattr(0, &after) != 0 || !same(before, after)) return 12;
              return 0;
            }),
            0);
}

}  // namespace
