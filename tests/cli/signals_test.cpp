// Termination signals: counting, the interrupt check, the hard exit after
// more than three, and SIGPIPE ignored. Each case runs in a child process,
// since the handlers and counters are process-wide.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>

#include "cli/keys.h"
#include "cli/signals.h"
#include "util/error.h"

namespace {

struct ChildResult {
  int status;  // raw wait status
  std::string err;
};

// Runs body in a child whose standard error is captured; the child's exit
// status is body's result.
ChildResult run_child(const std::function<int()> &body) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, ""};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 2);
    _exit(body());
  }
  close(fds[1]);
  std::string err;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) err.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {status, err};
}

TEST(Signals, FirstSignalCountsAndInterruptsOnlyBeforeTheLoop) {
  const ChildResult r = run_child([] {
    signals_install(false);
    if (interrupt_check()) return 10;
    raise(SIGINT);
    if (received_count.load() != 1 || received_signal.load() != SIGINT) return 11;
    if (!interrupt_check()) return 12;  // before the transcoding: I/O gives up
    transcode_init_done.store(1);
    if (interrupt_check()) return 13;  // in the loop: the first only stops the loop
    if (check_keyboard(1000000) != AVERR_EXIT) return 14;
    raise(SIGTERM);
    if (!interrupt_check() || received_signal.load() != SIGTERM) return 15;
    if (signals_exit_status(0) != 255) return 16;
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
}

TEST(Signals, FourthSignalExitsAtOnceWith123) {
  const ChildResult r = run_child([] {
    signals_install(false);
    raise(SIGINT);
    raise(SIGTERM);
    raise(SIGXCPU);
    raise(SIGINT);
    return 0;  // not reached
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 123);
  EXPECT_EQ(r.err, "Received > 3 system signals, hard exiting\n");
}

TEST(Signals, PipeAndFileSizeIgnoredAndQuitOnlyWithKeyboard) {
  const ChildResult pipe_case = run_child([] {
    signals_install(false);
    int fds[2];
    if (pipe(fds) != 0) return 2;
    close(fds[0]);
    const char byte = 'x';
    if (!(write(fds[1], &byte, 1) < 0 && errno == EPIPE)) return 3;
    // Past a file-size limit the write fails (EFBIG) instead of killing.
    return raise(SIGXFSZ) == 0 ? 0 : 6;
  });
  ASSERT_TRUE(WIFEXITED(pipe_case.status));
  EXPECT_EQ(WEXITSTATUS(pipe_case.status), 0);

  const ChildResult with_keyboard = run_child([] {
    signals_install(true);
    raise(SIGQUIT);
    return received_count.load() == 1 ? 0 : 4;
  });
  ASSERT_TRUE(WIFEXITED(with_keyboard.status));
  EXPECT_EQ(WEXITSTATUS(with_keyboard.status), 0);

  const ChildResult without = run_child([] {
    signal(SIGQUIT, SIG_IGN);
    signals_install(false);
    struct sigaction now;
    sigaction(SIGQUIT, nullptr, &now);
    return now.sa_handler == SIG_IGN ? 0 : 5;  // left alone
  });
  ASSERT_TRUE(WIFEXITED(without.status));
  EXPECT_EQ(WEXITSTATUS(without.status), 0);
}

}  // namespace
