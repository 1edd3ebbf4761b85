/*
 * Switches standard input to single-key mode when keyboard interaction is on, installs the signal
 * handlers, and later puts the saved settings back or toggles echo.
 */
#include "cli/terminal.h"

#include <termios.h>
#include <unistd.h>

#include "cli/settings.h"
#include "cli/signals.h"
#include "util/log.h"

void terminal_setup() noexcept {
  const bool keyboard = global_settings.stdin_interaction != 0;
  if (keyboard) {
    struct termios tty;
    if (tcgetattr(0, &tty) == 0) {
      // Saved before the changes below, since this copy is what the restore applies.
      terminal_save_settings(tty);
      tty.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
      tty.c_oflag |= OPOST;
      // ISIG is left alone, so Ctrl-C can still raise SIGINT.
      tty.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
      tty.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
      tty.c_cflag |= CS8;
      tty.c_cc[VMIN] = 1;
      tty.c_cc[VTIME] = 0;
      tcsetattr(0, TCSANOW, &tty);
    }
  }
  // Comes after the save, so that the handler finds the settings to restore.
  signals_install(keyboard);
}

void terminal_restore() noexcept {
  // Prints a pending "last message repeated" notice before the prompt returns.
  log_message(nullptr, LOG_QUIET, "%s", "");
  terminal_restore_from_signal();
}

void terminal_set_echo(bool on) noexcept {
  if (!terminal_is_raw()) return;
  struct termios tty;
  if (tcgetattr(0, &tty) != 0) return;
  if (on)
    tty.c_lflag |= ECHO;
  else
    tty.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(0, TCSANOW, &tty);
}
