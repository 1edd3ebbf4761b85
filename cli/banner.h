// The start-up banner, -version and -buildconf.
#pragma once

// Prints the banner at info level; indent is the text put before each
// detail line ("  " for the banner, "" for -version).
void cmd_print_banner(const char *indent, bool check_mismatch) noexcept;
void cmd_print_buildconf() noexcept;
