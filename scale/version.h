// Version and build configuration of the image scaler layer, for the banner.
#pragma once

#include "util/version.h"

constexpr int SCALE_VERSION_INT = version_int(7, 1, 100);

int scale_version() noexcept;
const char *scale_configuration() noexcept;
