// "tcp": a stream connection to host:port, or a listener (listen 1 waits for
// one client and talks to it; listen 2 keeps listening and hands each
// client out through accept). An empty host listens on every interface.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "format/io/net/net_socket.h"
#include "format/io/url.h"
#include "util/error.h"
#include "util/log.h"
#include "util/option.h"
#include "util/parse.h"

namespace {

// State shared by all handlers of one "tcp" context. The option table fills the settings first,
// tcp_open then lets the URL query override some of them and stores the socket in fd, and read,
// write, shutdown and close work on that descriptor.
struct TcpState {
  const AVClass *cls;
  // The connected socket, or the listening one in listen mode 2; -1 when there is none, which
  // tcp_close relies on.
  int32_t fd;
  int32_t listen;
  // Microseconds; a negative value means unset and leaves the defaults of tcp_open in place.
  int32_t rw_timeout;
  // Milliseconds, unlike rw_timeout and open_timeout.
  int32_t listen_timeout;
  int32_t recv_buffer_size;
  int32_t send_buffer_size;
  int32_t tcp_nodelay;
  int32_t tcp_mss;
  int64_t open_timeout;  // microseconds
};
// The option table addresses fields by offsetof, which is unconditionally supported only for
// standard-layout types.
static_assert(std::is_standard_layout_v<TcpState>);

constexpr uint32_t kDE = OPTF_DECODING | OPTF_ENCODING;
#define TCP_OFF(field) static_cast<int32_t>(offsetof(TcpState, field))

const AVOption tcp_options[] = {
    {"listen", "Listen for incoming connections", TCP_OFF(listen), OPT_INT, {.i64 = 0}, 0, 2, kDE, nullptr},
    {"timeout", "set timeout (in microseconds) of socket I/O operations", TCP_OFF(rw_timeout), OPT_INT, {.i64 = -1},
     -1, INT_MAX, kDE, nullptr},
    {"listen_timeout", "Connection awaiting timeout (in milliseconds)", TCP_OFF(listen_timeout), OPT_INT,
     {.i64 = -1}, -1, INT_MAX, kDE, nullptr},
    {"send_buffer_size", "Socket send buffer size (in bytes)", TCP_OFF(send_buffer_size), OPT_INT, {.i64 = -1}, -1,
     INT_MAX, kDE, nullptr},
    {"recv_buffer_size", "Socket receive buffer size (in bytes)", TCP_OFF(recv_buffer_size), OPT_INT, {.i64 = -1},
     -1, INT_MAX, kDE, nullptr},
    {"tcp_nodelay", "Use TCP_NODELAY to disable nagle's algorithm", TCP_OFF(tcp_nodelay), OPT_BOOLEAN, {.i64 = 0}, 0,
     1, kDE, nullptr},
    {"tcp_mss", "Maximum segment size for outgoing TCP packets", TCP_OFF(tcp_mss), OPT_INT, {.i64 = -1}, -1, INT_MAX,
     kDE, nullptr},
    {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef TCP_OFF

const AVClass tcp_class = {.name = "tcp", .item_name_fn = default_item_name, .options = tcp_options};

constexpr int64_t kDefaultOpenTimeoutUs = 5000000;
constexpr int kParallelAttempts = 3;

TcpState *state_of(URLContext *h) { return static_cast<TcpState *>(h->priv); }

// A query value: its number, or 1 when it is not one (a bare "?listen").
int query_int(const char *value) {
  // "2" gives 2, "0" gives 0, and an empty value leaves end at the start and gives 1. Where long
  // is 64 bits wide, 3000000000 is clamped to INT_MAX instead of wrapping in the cast.
  char *end = nullptr;
  const long v = std::strtol(value, &end, 10);
  if (end == value) return 1;
  return static_cast<int>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v);
}

// Applies the configured options to a fresh socket. It has the NetCustomizeFn signature so that
// net_connect_parallel can run it on each attempt, and open_listener calls it directly. Failures
// are only logged as warnings, so a refused option doesn't stop the connection.
void customize_socket(void *opaque, int fd) {
  auto *h = static_cast<URLContext *>(opaque);
  const TcpState *s = state_of(h);
  if (s->recv_buffer_size > 0 &&
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &s->recv_buffer_size, sizeof s->recv_buffer_size))
    net_log_error(h, LOG_WARNING, "setsockopt(SO_RCVBUF)");
  if (s->send_buffer_size > 0 &&
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &s->send_buffer_size, sizeof s->send_buffer_size))
    net_log_error(h, LOG_WARNING, "setsockopt(SO_SNDBUF)");
  if (s->tcp_nodelay > 0 && setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &s->tcp_nodelay, sizeof s->tcp_nodelay))
    net_log_error(h, LOG_WARNING, "setsockopt(TCP_NODELAY)");
  if (s->tcp_mss > 0 && setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &s->tcp_mss, sizeof s->tcp_mss))
    net_log_error(h, LOG_WARNING, "setsockopt(TCP_MAXSEG)");
}

// Runs after the option table has been applied, so a value in the URL wins over the option of the
// same meaning. These values bypass the table's ranges, which is why tcp_open checks listen again.
void read_query(TcpState *s, const char *query) {
  char buf[256];
  if (find_query_tag(buf, sizeof buf, "listen", query)) s->listen = query_int(buf);
  if (find_query_tag(buf, sizeof buf, "timeout", query)) s->rw_timeout = query_int(buf);
  if (find_query_tag(buf, sizeof buf, "listen_timeout", query)) s->listen_timeout = query_int(buf);
  if (find_query_tag(buf, sizeof buf, "tcp_nodelay", query)) s->tcp_nodelay = query_int(buf);
}

// The listening (listen 2) or accepted (listen 1) socket.
int open_listener(URLContext *h, TcpState *s, const struct addrinfo *addrs) {
  int fd = -1;
  const struct addrinfo *a = addrs;
  // Stops at the first address whose family yields a socket and leaves a on that entry, because
  // the same address must be bound below.
  for (; a; a = a->ai_next)
    if ((fd = net_socket(a->ai_family, a->ai_socktype, a->ai_protocol, h)) >= 0) break;
  if (fd < 0) return -errno;
  customize_socket(h, fd);
  if (s->listen == 2) {
    // In mode 2 the descriptor stays ours when listening fails, so it is closed here;
    // net_listen_bind below closes the listening socket itself.
    const int ret = net_listen(fd, a->ai_addr, a->ai_addrlen, h);
    if (ret < 0) {
      close(fd);
      return ret;
    }
    return fd;
  }
  return net_listen_bind(fd, a->ai_addr, a->ai_addrlen, s->listen_timeout, h);
}

int tcp_open(URLContext *h, const char *url, int32_t flags) {
  (void)flags;
  TcpState *s = state_of(h);
  // Set before the first early return, so that a close after a failed open finds no descriptor to
  // close.
  s->fd = -1;
  char scheme[16], host[1024], path[1024];
  int port = -1;
  urlctx_split(scheme, sizeof scheme, nullptr, 0, host, sizeof host, &port, path, sizeof path, url);
  if (std::strcmp(scheme, "tcp")) return AVERR_INVAL;
  // The port is required for listeners too: 0 is refused, so the system can't be asked to pick a
  // free one.
  if (port <= 0 || port >= 65536) {
    log_message(h, LOG_ERROR, "Port missing in uri\n");
    return AVERR_INVAL;
  }
  if (const char *query = std::strchr(url, '?')) read_query(s, query);
  if (s->listen < 0 || s->listen > 2) {
    log_message(h, LOG_ERROR, "Invalid listen mode %d (0, 1 or 2)\n", s->listen);
    return AVERR_INVAL;
  }
  s->open_timeout = kDefaultOpenTimeoutUs;
  // The one timeout serves both phases: timeout=2000000 limits reads and writes through
  // h->rw_timeout to 2 s and becomes 2000 ms per address when connecting. Without it, connecting
  // uses 5000 ms per address.
  if (s->rw_timeout >= 0) s->open_timeout = h->rw_timeout = s->rw_timeout;

  char serv[16];
  std::snprintf(serv, sizeof serv, "%d", port);
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With a null host, AI_PASSIVE makes getaddrinfo return the wildcard address for binding;
  // without the flag it would return loopback.
  if (s->listen) hints.ai_flags |= AI_PASSIVE;
  struct addrinfo *addrs = nullptr;
  const int gai = getaddrinfo(host[0] ? host : nullptr, serv, &hints, &addrs);
  if (gai) {
    log_message(h, LOG_ERROR, "Failed to resolve hostname %s: %s\n", host, gai_strerror(gai));
    return AVERR_IO;
  }
  // Fills in the port if the resolver left it at zero in a leading IPv6 entry.
  if (addrs->ai_family == AF_INET6) {
    auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(addrs->ai_addr);
    if (!in6->sin6_port) in6->sin6_port = htons(static_cast<uint16_t>(port));
  }

  int ret;
  if (s->listen) {
    ret = open_listener(h, s, addrs);
  } else {
    int fd = -1;
    // The timeout goes from microseconds to milliseconds. The socket arrives through fd while the
    // return value only signals success, so the two are merged to match open_listener, which
    // returns the descriptor itself.
    ret = net_connect_parallel(addrs, static_cast<int>(s->open_timeout / 1000), kParallelAttempts, h, &fd,
                               customize_socket, h);
    if (ret >= 0) ret = fd;
  }
  freeaddrinfo(addrs);
  if (ret < 0) return ret;
  s->fd = ret;
  h->streamed = 1;
  return 0;
}

// Hands out one client of a mode 2 listener as a context of its own. The context is allocated
// before accepting, so an allocation failure leaves the pending connection untouched.
int tcp_accept(URLContext *server, URLContext **client) {
  TcpState *s = state_of(server);
  FATAL_ASSERT(s->listen);
  int ret = urlctx_alloc(client, server->url, server->flags, &server->interrupt);
  if (ret < 0) return ret;
  ret = net_accept(s->fd, s->listen_timeout, server);
  if (ret < 0) {
    urlctx_closep(client);
    return ret;
  }
  // The client gets its socket here rather than from tcp_open, and the server's own descriptor
  // stays open for further calls.
  TcpState *cs = state_of(*client);
  cs->fd = ret;
  (*client)->streamed = 1;
  (*client)->connected = 1;
  return 0;
}

int tcp_read(URLContext *h, uint8_t *buf, int32_t size) {
  TcpState *s = state_of(h);
  // In blocking mode the wait comes first, since it is what honours the timeout and the interrupt
  // hook. With IO_NONBLOCK the call goes straight to recv and its errno is returned.
  if (!(h->flags & IO_NONBLOCK)) {
    const int ret = net_wait_fd_timeout(s->fd, 0, h->rw_timeout, &h->interrupt);
    if (ret) return ret;
  }
  const ssize_t n = recv(s->fd, buf, static_cast<size_t>(size), 0);
  // On a stream socket, zero bytes for a non-empty buffer mean that the peer has finished sending.
  if (n == 0) return AVERR_EOF;
  return n < 0 ? -errno : static_cast<int>(n);
}

int tcp_write(URLContext *h, const uint8_t *buf, int32_t size) {
  TcpState *s = state_of(h);
  if (!(h->flags & IO_NONBLOCK)) {
    const int ret = net_wait_fd_timeout(s->fd, 1, h->rw_timeout, &h->interrupt);
    if (ret) return ret;
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
  // that could end the process. The count may be below size, and the caller has to send the rest.
  const ssize_t n = send(s->fd, buf, static_cast<size_t>(size), MSG_NOSIGNAL);
  return n < 0 ? -errno : static_cast<int>(n);
}

int tcp_shutdown(URLContext *h, int32_t flags) {
  int how;
  if ((flags & IO_WRITE) && (flags & IO_READ))
    how = SHUT_RDWR;
  else if (flags & IO_WRITE)
    how = SHUT_WR;
  else
    how = SHUT_RD;
  return shutdown(state_of(h)->fd, how) ? -errno : 0;
}

int tcp_close(URLContext *h) {
  TcpState *s = state_of(h);
  if (s->fd >= 0) close(s->fd);
  // Resetting the field makes a second close harmless, as the number may already belong to another
  // file.
  s->fd = -1;
  return 0;
}

int tcp_get_file_handle(URLContext *h) { return state_of(h)->fd; }

// Serves as the short-seek size: the kernel's receive buffer size, read back from the socket
// because it can differ from the requested one.
int tcp_get_window_size(URLContext *h) {
  int size = 0;
  socklen_t len = sizeof size;
  if (getsockopt(state_of(h)->fd, SOL_SOCKET, SO_RCVBUF, &size, &len)) return -errno;
  return size;
}

}  // namespace

// A const object at namespace scope has internal linkage in C++, so extern is needed for other
// source files to link to it.
extern const AVProtocolDef protocol_tcp = {
    .name = "tcp",
    .op_open = tcp_open,
    .op_accept = tcp_accept,
    .op_read = tcp_read,
    .op_write = tcp_write,
    .op_close = tcp_close,
    .op_file_handle = tcp_get_file_handle,
    .op_short_seek = tcp_get_window_size,
    .op_shutdown = tcp_shutdown,
    .priv_class = &tcp_class,
    .priv_size = sizeof(TcpState),
    .proto_flags = PROTO_NETWORK,
};
