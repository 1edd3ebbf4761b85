/*
 * Function access to the codec layer's version number and configuration text.
 */
#include "codec/version.h"

#include "util/build_config.h"

int codec_version() noexcept { return CODEC_VERSION_INT; }
const char *codec_configuration() noexcept { return VIDRAX_CONFIGURATION; }
