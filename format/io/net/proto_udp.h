// What the RTP protocols need of a "udp" URLContext beyond its operations.
#pragma once

#include "format/io/url.h"

// Points an open udp context at the host, port and query ("connect") of a
// udp URL; AVERR_IO when the host does not resolve.
[[nodiscard]] int udp_set_remote_url(URLContext *h, const char *uri) noexcept;
// The local port the context is bound to, -1 when unknown.
[[nodiscard]] int udp_get_local_port(URLContext *h) noexcept;
