// The process-wide GnuTLS set-up, counted and serialised: every TLS context
// takes it at open and gives it back at close.
#pragma once

[[nodiscard]] int net_tls_init() noexcept;
void net_tls_deinit() noexcept;
