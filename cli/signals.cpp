/*
 * Turns termination signals into atomic counters that the rest of the program polls.
 * termination_handler records the signal, the transcoding loop stops on received_signal, and I/O
 * that is given interrupt_hook asks interrupt_check whether to give up.
 */
#include "cli/signals.h"

#include <unistd.h>

#include <csignal>

#include "cli/terminal_settings.h"
#include "format/io/url.h"
#include "util/log.h"

std::atomic<int> received_signal{0};
std::atomic<int> received_count{0};
std::atomic<int> transcode_init_done{0};

namespace {

void handler_trampoline(int sig) { termination_handler(sig); }

int interrupt_callback(void *) { return interrupt_check() ? 1 : 0; }

void install(int sig) {
  struct sigaction action = {};
  action.sa_handler = handler_trampoline;
  // Every signal is blocked while the handler runs; interrupted calls restart.
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(sig, &action, nullptr);
}

}  // namespace

const IOInterruptHook interrupt_hook = {interrupt_callback, nullptr};

void signals_install(bool keyboard) noexcept {
  install(SIGINT);
  install(SIGTERM);
  install(SIGXCPU);
  if (keyboard) install(SIGQUIT);
  std::signal(SIGPIPE, SIG_IGN);
  // Past a file-size limit a write then fails with EFBIG, which is reported,
  // and the header patches that fit still run.
  std::signal(SIGXFSZ, SIG_IGN);
}

void termination_handler(int sig) noexcept {
  received_signal.store(sig, std::memory_order_relaxed);
  const int count = received_count.fetch_add(1, std::memory_order_relaxed) + 1;
  terminal_restore_from_signal();
  // The fourth signal ends the process from inside the handler. write and _exit may be called
  // there, while stdio and exit may not.
  if (count > 3) {
    static const char message[] = "Received > 3 system signals, hard exiting\n";
    ssize_t ignored = write(2, message, sizeof(message) - 1);
    (void)ignored;
    _exit(123);
  }
}

bool interrupt_check() noexcept {
  // During start-up one signal is enough (1 > 0). Once transcode_init_done is 1 it takes a second
  // (2 > 1), so the first leaves I/O working while the outputs are finished.
  return received_count.load(std::memory_order_relaxed) > transcode_init_done.load(std::memory_order_relaxed);
}

bool signals_report_exit() noexcept {
  if (received_count.load(std::memory_order_relaxed) == 0) return false;
  log_message(nullptr, LOG_INFO, "Exiting normally, received signal %d.\n",
              received_signal.load(std::memory_order_relaxed));
  return true;
}

int signals_exit_status(int status) noexcept {
  // One signal is enough to replace the given status, even an error, with 255.
  return received_count.load(std::memory_order_relaxed) > 0 ? 255 : status;
}
