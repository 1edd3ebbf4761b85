// Socket helpers shared by the network protocols: waits that poll in 100 ms
// rounds and consult the interrupt hook in between, socket creation, listen,
// accept and connect (including the staggered parallel connect), address
// resolution and multicast source filters.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>

#include "format/io/url.h"

// The period of every blocking wait: the longest an abort goes unnoticed.
constexpr int NET_POLL_MS = 100;

// 0 when fd is ready (or has an error or hang-up), AVERR_AGAIN after 100 ms
// without, -errno when poll fails.
[[nodiscard]] int net_wait_fd(int fd, int write) noexcept;
// net_wait_fd rounds until ready: AVERR_EXIT when hook says so, AVERR_TIMEDOUT
// once timeout_us (when > 0) has passed without readiness.
[[nodiscard]] int net_wait_fd_timeout(int fd, int write, int64_t timeout_us, const IOInterruptHook *hook) noexcept;
// AVERR_TIMEDOUT when the time has passed, AVERR_EXIT when interrupted.
[[nodiscard]] int net_sleep_interruptible(int64_t us, const IOInterruptHook *hook) noexcept;
// Polls fds in 100 ms rounds for timeout_ms (<= 0: without end): the number
// of ready entries, AVERR_EXIT, AVERR_TIMEDOUT or -errno.
[[nodiscard]] int net_poll_interruptible(struct pollfd *fds, int nfds, int timeout_ms,
                                         const IOInterruptHook *hook) noexcept;

// A close-on-exec socket, or -1 with errno set.
[[nodiscard]] int net_socket(int family, int type, int protocol, void *log_ctx) noexcept;
[[nodiscard]] int net_set_nonblock(int fd, int enable) noexcept;
[[nodiscard]] int net_listen(int fd, const struct sockaddr *addr, socklen_t len, void *log_ctx) noexcept;
// The accepted, non-blocking client socket, AVERR_TIMEDOUT, AVERR_EXIT or -errno.
[[nodiscard]] int net_accept(int fd, int timeout_ms, URLContext *h) noexcept;
// net_listen + net_accept; the listening socket is closed in any case.
[[nodiscard]] int net_listen_bind(int fd, const struct sockaddr *addr, socklen_t len, int timeout_ms,
                                  URLContext *h) noexcept;
// Connects the (then non-blocking) socket; 0 or a negative error.
[[nodiscard]] int net_listen_connect(int fd, const struct sockaddr *addr, socklen_t len, int timeout_ms,
                                     URLContext *h, int will_try_next) noexcept;

// Sets socket options on each socket before it connects.
using NetCustomizeFn = void (*)(void *opaque, int fd);
// Tries addrs with attempts started 200 ms apart, at most parallel (<= 3) at
// once, address families alternating; *out_fd gets the first connected socket.
[[nodiscard]] int net_connect_parallel(struct addrinfo *addrs, int timeout_ms_per_address, int parallel,
                                       URLContext *h, int *out_fd, NetCustomizeFn customize, void *opaque) noexcept;

[[nodiscard]] int net_is_multicast(const struct sockaddr *addr) noexcept;
// 1 when host is covered by the space/comma separated no_proxy list.
[[nodiscard]] int net_match_no_proxy(const char *no_proxy, const char *host) noexcept;
// Logs "<prefix>: <text of errno>" at level.
void net_log_error(void *log_ctx, int level, const char *prefix) noexcept;

// getaddrinfo for host (null, empty or '?'-led: none) and port (<= 0: "0");
// null after logging the failure. Free with freeaddrinfo.
[[nodiscard]] struct addrinfo *ip_resolve_host(void *log_ctx, const char *host, int port, int type, int family,
                                               int flags) noexcept;

// Multicast senders to accept (include list) or to drop (exclude list).
struct SourceFilter {
  int32_t nb_include_addrs;
  int32_t nb_exclude_addrs;
  struct sockaddr_storage *include_addrs;
  struct sockaddr_storage *exclude_addrs;
};

[[nodiscard]] int ip_parse_sources(void *log_ctx, const char *buf, SourceFilter *filters) noexcept;
[[nodiscard]] int ip_parse_blocks(void *log_ctx, const char *buf, SourceFilter *filters) noexcept;
// 1 when the sender must be dropped.
[[nodiscard]] int ip_check_source_lists(const struct sockaddr_storage *source, const SourceFilter *filters) noexcept;
void ip_reset_filters(SourceFilter *filters) noexcept;
