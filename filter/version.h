// Version and build configuration of the filter layer, for the banner.
#pragma once

#include "util/version.h"

constexpr int FILTER_VERSION_INT = version_int(9, 3, 100);

int filter_version() noexcept;
const char *filter_configuration() noexcept;

// The post-processing library used by one video filter; only its version
// is reported.
constexpr int POSTPROC_VERSION_INT = version_int(57, 1, 100);
int postproc_version() noexcept;
const char *postproc_configuration() noexcept;
