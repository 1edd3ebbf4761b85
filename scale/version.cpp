#include "scale/version.h"

#include "util/build_config.h"

int scale_version() noexcept { return SCALE_VERSION_INT; }
const char *scale_configuration() noexcept { return VIDRAX_CONFIGURATION; }
