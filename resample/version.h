// Version and build configuration of the audio resampler layer, for the banner.
#pragma once

#include "util/version.h"

constexpr int RESAMPLE_VERSION_INT = version_int(4, 10, 100);

int resample_version() noexcept;
const char *resample_configuration() noexcept;
