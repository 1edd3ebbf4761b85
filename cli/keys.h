// Single-key commands read from standard input while transcoding.
#pragma once

#include <cstdint>

// What the keys need from layers that are built later (filter graphs,
// decoders, encoders). A missing hook makes its key answer that it is not
// available.
struct KeyHooks {
  // Sends (time < 0) or queues a command to every configured graph; flag
  // first_only is "c" (stop at the first filter that accepts it).
  void (*graph_command)(void *opaque, const char *target, double time, const char *command, const char *arg,
                        bool first_only);
  // Debug flags of the first input stream's decoder (0 without streams).
  int (*get_debug)(void *opaque);
  // Sets the debug flags of every decoder and encoder.
  void (*set_debug)(void *opaque, int value);
  void *opaque;
};

// hooks is copied; null removes them.
void keys_set_hooks(const KeyHooks *hooks) noexcept;

// Polls one key (at most every 100 ms) and acts on it; AVERR_EXIT after a
// termination signal or 'q', else 0.
[[nodiscard]] int check_keyboard(int64_t now_us) noexcept;

// One byte from standard input without waiting: the byte, 0 at end of
// input, -1 when nothing is waiting.
int read_key() noexcept;

// The QP histogram display, -qphist, toggled by 's'.
extern bool qp_histogram_on;
