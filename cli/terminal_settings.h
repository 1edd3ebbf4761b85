// The terminal settings saved before single-key mode. The signal handler
// restores them as well as the terminal code, so they sit below both.
#pragma once

struct termios;

// Keeps a copy of tty for the restores; from then on the settings count as
// saved.
void terminal_save_settings(const struct termios &tty) noexcept;
// True when terminal_setup saved settings that must be restored.
[[nodiscard]] bool terminal_is_raw() noexcept;
// For the signal handler: applies the saved settings if there are any,
// using only async-signal-safe calls.
void terminal_restore_from_signal() noexcept;
