/*
 * Holds one registered clean-up routine and runs it ahead of process exit; the atomic exchange
 * hands it to a single caller.
 */
#include "cli/exit.h"

#include <atomic>
#include <cstdlib>

#include "util/error.h"
#include "util/log.h"

namespace {
std::atomic<CmdCleanup> g_cleanup{nullptr};
}  // namespace

void cmd_set_cleanup(CmdCleanup cleanup) noexcept { g_cleanup.store(cleanup); }

void cmd_run_cleanup(int status) noexcept {
  // Once, even if the clean-up exits again itself.
  if (CmdCleanup registered = g_cleanup.exchange(nullptr)) registered(status);
}

void cmd_exit(int status) noexcept {
  cmd_run_cleanup(status);
  std::exit(status);
}

void exit_with_error(int err) noexcept {
  log_message(nullptr, LOG_FATAL, "%s\n", error_text_64(err).text);
  // Error codes are negative and the status positive: -12 exits with 12.
  cmd_exit(err < 0 ? -err : err);
}
