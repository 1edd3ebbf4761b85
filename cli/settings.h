// Process-wide settings that the global option rows fill.
#pragma once

#include <cstdint>

// Video sync methods (-vsync, -fps_mode).
constexpr int VSYNC_AUTO = -1;
constexpr int VSYNC_PASSTHROUGH = 0;
constexpr int VSYNC_CFR = 1;
constexpr int VSYNC_VFR = 2;
constexpr int VSYNC_VSCFR = 3;  // constant rate keeping the start; internal only
constexpr int VSYNC_DROP = 4;

// -abort_on flags.
constexpr int ABORT_ON_EMPTY_OUTPUT = 1;
constexpr int ABORT_ON_EMPTY_OUTPUT_STREAM = 2;

struct GlobalSettings {
  int hide_banner;              // -hide_banner, 0
  int overwrite_yes;            // -y, 0
  int overwrite_no;             // -n, 0
  int ignore_unknown;           // -ignore_unknown, 0
  int copy_unknown;             // -copy_unknown, 0
  int recast_media;             // -recast_media, 0
  int benchmark;                // -benchmark, 0
  int benchmark_all;            // -benchmark_all, 0
  int no_cvt_hw;                // -no_cvt_hw, 0
  int stdin_interaction;        // -stdin, 1
  int dump;                     // -dump, 0
  int hex;                      // -hex, 0
  int vsync_method;             // -vsync, VSYNC_AUTO
  float frame_drop_threshold;   // -frame_drop_threshold, 0
  float audio_drift_threshold;  // -adrift_threshold, 0.1
  int copy_ts;                  // -copyts, 0
  int start_at_zero;            // -start_at_zero, 0
  int copy_tb;                  // -copytb, -1
  float dts_delta_threshold;    // -dts_delta_threshold, 10
  float dts_error_threshold;    // -dts_error_threshold, 108000
  int exit_on_error;            // -xerror, 0
  int abort_on_flags;           // -abort_on, 0
  char *filter_threads;         // -filter_threads text, none
  int filter_complex_threads;   // -filter_complex_threads, 0
  int auto_conversion_filters;  // -auto_conversion_filters, 1
  int print_stats;              // -stats, -1
  int64_t stats_period;         // -stats_period, 500000 us
  int debug_ts;                 // -debug_ts, 0
  float max_error_rate;         // -max_error_rate, 2/3
  int do_psnr;                  // -psnr, 0
  char *vstats_filename;        // -vstats, -vstats_file
  int vstats_version;           // -vstats_version, 2
  int qp_hist;                  // -qphist, 0
  char *sdp_filename;           // -sdp_file
  char *progress_url;           // -progress ("-" already turned into "pipe:")
  char *filter_hw_device;       // -filter_hw_device
  char **hw_device_specs;       // -init_hw_device texts, in order
  int nb_hw_device_specs;
  char **complex_graphs;        // -filter_complex descriptions; index = graph index
  int nb_complex_graphs;
};

extern GlobalSettings global_settings;

// Frees what the settings own and restores the initial values.
void global_settings_reset() noexcept;
