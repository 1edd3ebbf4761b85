/*
 * Turns single key presses on standard input into changes to the running transcode, such as log
 * level, histogram display, debug flags and filter commands. The polling entry point reads at most
 * one key per call and hands longer dialogues to helpers that collect a whole typed line, and
 * these block until the line ends. Work on graphs and codecs goes out through a copied table of
 * callbacks, so the hooks must be set before those keys can do more than answer with a warning.
 */
#include "cli/keys.h"

#include <sys/select.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cli/settings.h"
#include "cli/signals.h"
#include "cli/terminal.h"
#include "util/error.h"
#include "util/log.h"

bool qp_histogram_on = false;

namespace {

KeyHooks g_hooks{};
bool g_have_hooks = false;
int64_t g_last_key_time = 0;

constexpr int DEBUG_DCT_COEFF = 64;

const char KEY_HELP[] =
    "key    function\n"
    "?      show this help\n"
    "+      increase verbosity\n"
    "-      decrease verbosity\n"
    "c      Send command to first matching filter supporting it\n"
    "C      Send/Queue command to all matching filters\n"
    "D      cycle through available debug modes\n"
    "h      dump packets/hex press to cycle through the 3 states\n"
    "q      quit\n"
    "s      Show QP histogram\n";

// Standard error is the terminal's face here, like the logger's.
void to_stderr(const char *text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

// Collects a typed line with echo on: until a line end or limit characters.
// Returns the last key read.
int read_line(char *buf, size_t limit) {
  to_stderr("");
  terminal_set_echo(true);
  size_t n = 0;
  int key = 0;
  for (;;) {
    key = read_key();
    if (key == 0) break;  // end of input
    if (key < 0) {
      // Nothing waiting yet: wait for the next byte rather than spin.
      fd_set set;
      FD_ZERO(&set);
      FD_SET(0, &set);
      // An interrupted wait ends the line only when a termination signal was counted; after other
      // interruptions the loop polls again.
      if (select(1, &set, nullptr, nullptr, nullptr) < 0 && received_count.load() > 0) break;
      continue;
    }
    if (key == '\n' || key == '\r') break;
    buf[n++] = static_cast<char>(key);
    if (n >= limit) break;
  }
  buf[n] = '\0';
  terminal_set_echo(false);
  to_stderr("\n");
  return key;
}

void command_key(int key) {
  char buf[4096];
  to_stderr("\nEnter command: <target>|all <time>|-1 <command>[ <argument>]\n");
  const int last = read_line(buf, sizeof(buf) - 1);
  char target[64] = "", command[256] = "", arg[256] = "";
  double time = 0;
  // Each width is one below its buffer, leaving room for the terminator. "all -1 volume 0.5"
  // yields n = 4; without the argument n is 3, which is still enough, and arg stays empty.
  const int n = last > 0 ? std::sscanf(buf, "%63[^ ] %lf %255[^ ] %255[^\n]", target, &time, command, arg) : 0;
  if (n < 3) {
    log_message(nullptr, LOG_ERROR, "Parse error, at least 3 arguments were expected, only %d given in string '%s'\n",
                n < 0 ? 0 : n, buf);
    return;
  }
  log_message(nullptr, LOG_DEBUG, "Processing command target:%s time:%f command:%s arg:%s", target, time, command,
              arg);
  if (!g_have_hooks || !g_hooks.graph_command) {
    log_message(nullptr, LOG_WARNING, "Filter commands are not available in this build yet.\n");
    return;
  }
  g_hooks.graph_command(g_hooks.opaque, target, time, command, arg, key == 'c');
}

void debug_key(int key) {
  const bool can_set = g_have_hooks && g_hooks.set_debug;
  int value = 0;
  if (key == 'D') {
    // Moves the current flag one bit up, starting at 1 when the shift gives 0, and steps over 64.
    // For example, 16 becomes 32, but 32 becomes 64 and then 128.
    value = g_have_hooks && g_hooks.get_debug ? g_hooks.get_debug(g_hooks.opaque) << 1 : 0;
    if (value == 0) value = 1;
    while (value & DEBUG_DCT_COEFF) value <<= 1;
  } else {
    char buf[32];
    const int last = read_line(buf, sizeof(buf) - 1);
    if (last <= 0 || std::sscanf(buf, "%d", &value) != 1) {
      to_stderr("error parsing debug value\n");
      value = 0;
    }
  }
  if (!can_set) {
    log_message(nullptr, LOG_WARNING, "Setting decoder and encoder debug flags is not available in this build yet.\n");
    return;
  }
  g_hooks.set_debug(g_hooks.opaque, value);
  // The level is raised so that debug output can show; a value of 0 leaves it as it is.
  if (value) log_set_level(LOG_DEBUG);
  char line[32];
  std::snprintf(line, sizeof(line), "debug=%d\n", value);
  to_stderr(line);
}

}  // namespace

void keys_set_hooks(const KeyHooks *hooks) noexcept {
  g_have_hooks = hooks != nullptr;
  g_hooks = hooks ? *hooks : KeyHooks{};
}

int read_key() noexcept {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(0, &set);
  // A zero timeout makes select a poll, so the read below runs only when it won't wait.
  struct timeval tv = {0, 0};
  if (select(1, &set, nullptr, nullptr, &tv) > 0) {
    unsigned char ch;
    const ssize_t n = read(0, &ch, 1);
    if (n == 1) return ch;
    return n == 0 ? 0 : -1;
  }
  return -1;
}

int check_keyboard(int64_t now_us) noexcept {
  // Tested ahead of the rate limit, so a termination signal is noticed on every call.
  if (received_count.load() > 0) return AVERR_EXIT;
  if (now_us - g_last_key_time < 100000) return 0;
  const int key = read_key();
  // Stored even when no key was waiting, which limits the polling itself: after a poll at 1000000,
  // a call at 1050000 returns without reading.
  g_last_key_time = now_us;
  switch (key) {
    case 'q':
      log_message(nullptr, LOG_INFO, "\n\n[q] command received. Exiting.\n\n");
      return AVERR_EXIT;
    case '+':
      log_set_level(log_get_level() + 10);
      break;
    case '-':
      log_set_level(log_get_level() - 10);
      break;
    case 's':
      qp_histogram_on = !qp_histogram_on;
      break;
    case 'c':
    case 'C':
      command_key(key);
      break;
    case 'd':
    case 'D':
      debug_key(key);
      break;
    case 'h':
      log_message(nullptr, LOG_WARNING, "Packet dumps are not available in this build yet.\n");
      break;
    case '?':
      to_stderr(KEY_HELP);
      break;
    // No key (-1) and end of input (0) also land here, so a closed standard input doesn't stop the
    // run.
    default:
      break;
  }
  return 0;
}
