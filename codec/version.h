// Version and build configuration of the codec layer, for the banner.
#pragma once

#include "util/version.h"

constexpr int CODEC_VERSION_INT = version_int(60, 3, 100);

int codec_version() noexcept;
const char *codec_configuration() noexcept;
