/*
 * Hands out version numbers and the build configuration string; both layers return the same
 * string.
 */
#include "format/version.h"

#include "util/build_config.h"

int format_version() noexcept { return FORMAT_VERSION_INT; }
const char *format_configuration() noexcept { return VIDRAX_CONFIGURATION; }

int device_version() noexcept { return DEVICE_VERSION_INT; }
const char *device_configuration() noexcept { return VIDRAX_CONFIGURATION; }
