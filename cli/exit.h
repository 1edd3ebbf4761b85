// Ending the program: every exit path runs the registered clean-up.
#pragma once

using CmdCleanup = void (*)(int status);
// The routine every exit runs first (replaces the previous one).
void cmd_set_cleanup(CmdCleanup cleanup) noexcept;

// Runs the registered clean-up once (the next call finds none).
void cmd_run_cleanup(int status) noexcept;
// Runs the clean-up and ends the process with status.
[[noreturn]] void cmd_exit(int status) noexcept;
// Logs the error's text at fatal level and exits with the negated code.
[[noreturn]] void exit_with_error(int err) noexcept;
