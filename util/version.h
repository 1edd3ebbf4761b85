// Version and build configuration of each library layer, for the banner.
#pragma once

constexpr int version_int(int major, int minor, int micro) { return major << 16 | minor << 8 | micro; }

constexpr int UTIL_VERSION_INT = version_int(58, 2, 100);

int util_version() noexcept;
const char *util_configuration() noexcept;
