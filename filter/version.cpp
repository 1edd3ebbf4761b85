/*
 * Hands out the version numbers fixed in the header, with one configuration string serving both
 * libraries.
 */
#include "filter/version.h"

#include "util/build_config.h"

int filter_version() noexcept { return FILTER_VERSION_INT; }
const char *filter_configuration() noexcept { return VIDRAX_CONFIGURATION; }

int postproc_version() noexcept { return POSTPROC_VERSION_INT; }
const char *postproc_configuration() noexcept { return VIDRAX_CONFIGURATION; }
