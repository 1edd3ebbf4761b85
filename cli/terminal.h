// The terminal mode that makes single keys readable, and its restoration.
#pragma once

#include "cli/terminal_settings.h"

// Installs the signal handlers and, with keyboard interaction (-stdin), saves
// the terminal settings of standard input and switches to single-key mode.
void terminal_setup() noexcept;
// Logs an empty quiet line (flushing a pending repeat notice) and puts the
// saved settings back; harmless to call more than once.
void terminal_restore() noexcept;

// Echo on or off while a command line is typed in single-key mode.
void terminal_set_echo(bool on) noexcept;