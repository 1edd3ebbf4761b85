#include "util/version.h"

#include "util/build_config.h"

int util_version() noexcept { return UTIL_VERSION_INT; }
const char *util_configuration() noexcept { return VIDRAX_CONFIGURATION; }
