/*
 * Hands the compile-time version constant and configuration string to callers at run time.
 */
#include "resample/version.h"

#include "util/build_config.h"

int resample_version() noexcept { return RESAMPLE_VERSION_INT; }
const char *resample_configuration() noexcept { return VIDRAX_CONFIGURATION; }
