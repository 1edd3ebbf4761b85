#include "cli/terminal_settings.h"

#include <termios.h>

#include <atomic>

namespace {
struct termios g_saved;
// Read by the signal handler, so set only after g_saved is complete.
std::atomic<bool> g_restore{false};
}  // namespace

void terminal_save_settings(const struct termios &tty) noexcept {
  g_saved = tty;
  g_restore.store(true);
}

bool terminal_is_raw() noexcept { return g_restore.load(); }

void terminal_restore_from_signal() noexcept {
  if (g_restore.load(std::memory_order_relaxed)) tcsetattr(0, TCSANOW, &g_saved);
}
