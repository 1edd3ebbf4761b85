// Termination signals and the interrupt check that lets blocking input and
// output give up once the user asked the program to stop.
#pragma once

#include <atomic>

struct IOInterruptHook;

// Number of the last termination signal (0 none).
extern std::atomic<int> received_signal;
// Termination signals received so far; the handler touches it, so it must
// not need a lock.
extern std::atomic<int> received_count;
static_assert(std::atomic<int>::is_always_lock_free);

// Set to 1 by the scheduler once the transcoding has started: from then on
// the first signal only ends the loop and the second interrupts I/O.
extern std::atomic<int> transcode_init_done;

// Installs termination_handler for SIGINT, SIGTERM and SIGXCPU (and SIGQUIT
// with keyboard) and ignores SIGPIPE. terminal_setup calls it.
void signals_install(bool keyboard) noexcept;
// Async-signal-safe: counts the signal, restores the terminal, and ends the
// process with status 123 after more than three.
void termination_handler(int sig) noexcept;

// True once more signals have arrived than transcode_init_done counts.
[[nodiscard]] bool interrupt_check() noexcept;
// The hook given to every byte stream and container the front end opens.
extern const IOInterruptHook interrupt_hook;

// The clean-up's note after a signal ("Exiting normally, received signal");
// true when it was logged.
bool signals_report_exit() noexcept;
// The status a run that was stopped by a signal ends with: 255, else
// status unchanged.
[[nodiscard]] int signals_exit_status(int status) noexcept;
