// Help output (-h, -?, -help, --help) and the log callback that sends every
// message to standard output without prefix.
#pragma once

#include <cstdarg>

#include "cli/cmdline.h"

// Installs the callback used by help, -version and -buildconf.
void help_log_to_stdout() noexcept;
void help_log_callback(void *ctx, int level, const char *fmt, va_list args) noexcept;

// "Hyper fast Audio and Video encoder", the usage line and an empty line.
void help_print_usage() noexcept;

// The help rows of table, in the groups of the basic (or with advanced,
// the long) help.
void help_print_option_groups(const CmdOption *table, bool show_advanced) noexcept;
// The handler of the help rows: topic may be null.
int help_show(FileOptions *fo, const char *key, const char *topic) noexcept;
