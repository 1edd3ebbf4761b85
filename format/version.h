// Version and build configuration of the container layer, for the banner.
#pragma once

#include "util/version.h"

constexpr int FORMAT_VERSION_INT = version_int(60, 3, 100);

int format_version() noexcept;
const char *format_configuration() noexcept;

// The device layer registers no devices in this build; only its version
// is reported.
constexpr int DEVICE_VERSION_INT = version_int(60, 1, 100);
int device_version() noexcept;
const char *device_configuration() noexcept;
