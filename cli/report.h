// The report file (-report, VXREPORT): a copy of the log, with the command
// line, written next to the console output.
#pragma once

#include <cstdio>

#include "util/bprint.h"

// Opens the report unless one is open already. env is the VXREPORT text or
// null. Returns 0 or a negative error code.
[[nodiscard]] int report_open(const char *env) noexcept;
// Writes "Command line:" and the quoted arguments (secrets masked).
void report_write_command_line(int argc, char **argv) noexcept;
// The open report, or null.
FILE *report_file() noexcept;
int report_level() noexcept;
// Closes the report (clean-up); logging goes on to the console only.
void report_close() noexcept;

// Appends the form of one argument in the "Command line:" dump: unchanged
// when made only of safe characters, else double-quoted with escapes.
void report_quote_argument(AVBPrint *buf, const char *arg) noexcept;
