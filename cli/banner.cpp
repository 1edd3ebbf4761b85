/*
 * Logs the start-up banner and the build configuration at info level. The banner walks one table
 * of libraries: first, if asked, to report each one whose configuration string differs from the
 * program's, then to print the version each was compiled against next to the one it reports at run
 * time. The configuration listing breaks the program's own string into one option per line.
 */
#include "cli/banner.h"

#include <cstring>
#include <string>

#include "codec/version.h"
#include "filter/version.h"
#include "format/version.h"
#include "resample/version.h"
#include "scale/version.h"
#include "util/build_config.h"
#include "util/log.h"
#include "util/version.h"

namespace {

// Versions are packed as major << 16 | minor << 8 | micro, so 0x3A0264 stands for 58.2.100.
// build_version is fixed when this code is compiled, while run_version asks the library in use, so
// the two can differ when another build is loaded.
struct LayerInfo {
  const char *short_name;
  int build_version;
  int (*run_version)() noexcept;
  const char *(*configuration)() noexcept;
};

// Utility core, codec, container, device, filter, scaler, resampler,
// post-processing: the order users know from the banner.
const LayerInfo kLayers[] = {
    {"vxutil", UTIL_VERSION_INT, util_version, util_configuration},
    {"vxcodec", CODEC_VERSION_INT, codec_version, codec_configuration},
    {"vxformat", FORMAT_VERSION_INT, format_version, format_configuration},
    {"vxdevice", DEVICE_VERSION_INT, device_version, device_configuration},
    {"vxfilter", FILTER_VERSION_INT, filter_version, filter_configuration},
    {"vxscale", SCALE_VERSION_INT, scale_version, scale_configuration},
    {"vxresample", RESAMPLE_VERSION_INT, resample_version, resample_configuration},
    {"vxpostproc", POSTPROC_VERSION_INT, postproc_version, postproc_configuration},
};

}  // namespace

void cmd_print_banner(const char *indent, bool check_mismatch) noexcept {
  // The first two messages have no newline and the third supplies it, so these three calls print
  // one line and must keep their order.
  log_message(nullptr, LOG_INFO, "%s version 6.0.1-Tavo", "vidrax");
  log_message(nullptr, LOG_INFO, " Copyright (c) 2000-2023 the vidrax developers");
  log_message(nullptr, LOG_INFO, "\n");
  log_message(nullptr, LOG_INFO, "%sbuilt with %s\n", indent, VIDRAX_COMPILER);
  log_message(nullptr, LOG_INFO, "%sconfiguration: %s\n", indent, VIDRAX_CONFIGURATION);
  if (check_mismatch) {
    bool warned = false;
    for (const LayerInfo &layer : kLayers) {
      if (std::strcmp(layer.configuration(), VIDRAX_CONFIGURATION) == 0) continue;
      if (!warned) log_message(nullptr, LOG_INFO, "%sWARNING: library configuration mismatch\n", indent);
      warned = true;
      log_message(nullptr, LOG_INFO, "%s%-11s configuration: %s\n", indent, layer.short_name, layer.configuration());
    }
  }
  for (const LayerInfo &layer : kLayers) {
    const int run = layer.run_version();
    log_message(nullptr, LOG_INFO, "%slib%-11s %2d.%3d.%3d / %2d.%3d.%3d\n", indent, layer.short_name,
                layer.build_version >> 16, (layer.build_version >> 8) & 0xFF, layer.build_version & 0xFF,
                run >> 16, (run >> 8) & 0xFF, run & 0xFF);
  }
}

void cmd_print_buildconf() noexcept {
  const char *indent = "  ";
  log_message(nullptr, LOG_INFO, "\n%sconfiguration:\n", indent);
  // One option per line: every " --" starts a line, except right after
  // "pkg-config", whose flags belong to it.
  const std::string conf = VIDRAX_CONFIGURATION;
  std::string line;
  size_t i = 0;
  while (i < conf.size()) {
    if (conf.compare(i, 3, " --") == 0 &&
        !(line.size() >= 10 && line.compare(line.size() - 10, 10, "pkg-config") == 0)) {
      if (!line.empty()) log_message(nullptr, LOG_INFO, "%s%s%s\n", indent, indent, line.c_str());
      line.clear();
      // Skips the space alone, so that the dashes begin the next line: "--a --b" logs "--a" at i =
      // 3 and goes on with "--b" at i = 4.
      i += 1;
      continue;
    }
    line += conf[i++];
  }
  if (!line.empty()) log_message(nullptr, LOG_INFO, "%s%s%s\n", indent, indent, line.c_str());
}
