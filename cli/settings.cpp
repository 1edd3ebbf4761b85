/*
 * Holds the process-wide settings and puts them back to a compile-time set of initial values
 * between runs.
 */
#include "cli/settings.h"

#include "util/mem.h"

namespace {

constexpr GlobalSettings kInitialSettings = [] {
  // Fields not named below start as zero or null.
  GlobalSettings s{};
  s.stdin_interaction = 1;
  s.vsync_method = VSYNC_AUTO;
  s.audio_drift_threshold = 0.1f;
  s.copy_tb = -1;
  s.dts_delta_threshold = 10.0f;
  s.dts_error_threshold = 3600.0f * 30.0f;
  s.auto_conversion_filters = 1;
  s.print_stats = -1;
  s.stats_period = 500000;
  s.max_error_rate = 2.0f / 3.0f;
  s.vstats_version = 2;
  return s;
}();

void free_texts(char ***list, int *count) {
  for (int i = 0; i < *count; i++) mem_free((*list)[i]);
  mem_free_and_null(list);
  *count = 0;
}

}  // namespace

GlobalSettings global_settings = kInitialSettings;

void global_settings_reset() noexcept {
  GlobalSettings &s = global_settings;
  mem_free_and_null(&s.filter_threads);
  mem_free_and_null(&s.vstats_filename);
  mem_free_and_null(&s.sdp_filename);
  mem_free_and_null(&s.progress_url);
  mem_free_and_null(&s.filter_hw_device);
  free_texts(&s.hw_device_specs, &s.nb_hw_device_specs);
  free_texts(&s.complex_graphs, &s.nb_complex_graphs);
  // This overwrites the pointers, so the texts they own must be freed by now; a new owned text
  // needs its own line above.
  s = kInitialSettings;
}
