// "unix": a Unix-domain socket at a path (stream, datagram or seqpacket),
// connected to a listener or listening itself.
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "format/io/net/net_socket.h"
#include "format/io/url.h"
#include "util/error.h"
#include "util/log.h"
#include "util/option.h"

namespace {

// Per-context state behind priv. The address is kept after opening because unix_close needs the
// path to remove a listener's socket file.
struct UnixState {
  const AVClass *cls;
  struct sockaddr_un addr;
  int32_t timeout;  // milliseconds
  int32_t listen;
  int32_t type;
  int32_t fd;
};
static_assert(std::is_standard_layout_v<UnixState>);

constexpr uint32_t kDE = OPTF_DECODING | OPTF_ENCODING;
#define UNIX_OFF(field) static_cast<int32_t>(offsetof(UnixState, field))

// The three OPT_CONST rows are named values for "type", tied to it by the shared unit string.
const AVOption unix_options[] = {
    {"listen", "Open socket for listening", UNIX_OFF(listen), OPT_BOOLEAN, {.i64 = 0}, 0, 1, kDE, nullptr},
    {"timeout", "Timeout in ms", UNIX_OFF(timeout), OPT_INT, {.i64 = -1}, -1, INT_MAX, kDE, nullptr},
    {"type", "Socket type", UNIX_OFF(type), OPT_INT, {.i64 = SOCK_STREAM}, INT_MIN, INT_MAX, kDE, "type"},
    {"stream", "Stream (reliable stream-oriented)", 0, OPT_CONST, {.i64 = SOCK_STREAM}, INT_MIN, INT_MAX, kDE,
     "type"},
    {"datagram", "Datagram (unreliable packet-oriented)", 0, OPT_CONST, {.i64 = SOCK_DGRAM}, INT_MIN, INT_MAX, kDE,
     "type"},
    {"seqpacket", "Seqpacket (reliable packet-oriented", 0, OPT_CONST, {.i64 = SOCK_SEQPACKET}, INT_MIN, INT_MAX,
     kDE, "type"},
    {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef UNIX_OFF

const AVClass unix_class = {.name = "unix", .item_name_fn = default_item_name, .options = unix_options};

UnixState *state_of(URLContext *h) { return static_cast<UnixState *>(h->priv); }

const struct sockaddr *address_of(const UnixState *s) { return reinterpret_cast<const struct sockaddr *>(&s->addr); }

// A datagram socket has no connections to accept: listening means being
// bound to the path and reading what arrives there.
int open_listening(URLContext *h, UnixState *s, int fd) {
  // The returned descriptor is the one to use from here on and may differ from the one passed in.
  if (s->type != SOCK_DGRAM) return net_listen_bind(fd, address_of(s), sizeof s->addr, s->timeout, h);
  if (bind(fd, address_of(s), sizeof s->addr)) {
    // Saved before close, which may overwrite errno. The caller does not close the descriptor when
    // listening fails, so it is done here.
    const int err = -errno;
    close(fd);
    return err;
  }
  return fd;
}

int unix_open(URLContext *h, const char *url, int32_t flags) {
  (void)flags;
  UnixState *s = state_of(h);
  // Marks the context as having no descriptor, so that unix_close does not close descriptor 0
  // after an early failure.
  s->fd = -1;
  if (!std::strncmp(url, "unix:", 5)) url += 5;
  const size_t len = std::strlen(url);
  // A truncated path names another file, which a listener would unlink.
  if (len >= sizeof s->addr.sun_path) {
    log_message(h, LOG_ERROR, "Socket path is too long (%zu bytes, at most %zu)\n", len,
                sizeof s->addr.sun_path - 1);
    return AVERR_INVAL;
  }
  s->addr.sun_family = AF_UNIX;
  // Copies the terminating zero too: "unix:/tmp/s" leaves 6 characters, and 7 bytes are copied.
  // The check above guarantees the room.
  std::memcpy(s->addr.sun_path, url, len + 1);

  int fd = net_socket(AF_UNIX, s->type, 0, h);
  if (fd < 0) return -errno;
  // A timeout given as an option wins. rw_timeout is in microseconds, so 5000000 becomes 5000
  // milliseconds.
  if (s->timeout < 0 && h->rw_timeout) s->timeout = static_cast<int32_t>(h->rw_timeout / 1000);

  int ret;
  if (s->listen) {
    ret = open_listening(h, s, fd);
    if (ret >= 0) fd = ret;
  } else {
    ret = net_listen_connect(fd, address_of(s), sizeof s->addr, s->timeout, h, 0);
    if (ret < 0) close(fd);
  }
  if (ret < 0) {
    // An address in use means that the file belongs to another socket, so it must stay; after
    // other failures the listener's own path is removed.
    if (s->listen && ret != -EADDRINUSE) unlink(s->addr.sun_path);
    return ret;
  }
  s->fd = fd;
  h->streamed = 1;
  return 0;
}

int unix_read(URLContext *h, uint8_t *buf, int32_t size) {
  UnixState *s = state_of(h);
  if (!(h->flags & IO_NONBLOCK)) {
    // Waits for data first unless the context is non-blocking; a negative result is handed to the
    // caller.
    const int ret = net_wait_fd(s->fd, 0);
    if (ret < 0) return ret;
  }
  const ssize_t n = recv(s->fd, buf, static_cast<size_t>(size), 0);
  // On a stream, zero bytes mean that the peer has closed. The other types can carry empty
  // messages, so zero is returned as a length.
  if (n == 0 && s->type == SOCK_STREAM) return AVERR_EOF;
  return n < 0 ? -errno : static_cast<int>(n);
}

int unix_write(URLContext *h, const uint8_t *buf, int32_t size) {
  UnixState *s = state_of(h);
  if (!(h->flags & IO_NONBLOCK)) {
    const int ret = net_wait_fd(s->fd, 1);
    if (ret < 0) return ret;
  }
  // Without MSG_NOSIGNAL, writing to a closed stream would raise SIGPIPE and by default end the
  // process; this way the caller gets EPIPE. A stream may take fewer bytes than asked, and the
  // count is returned.
  const ssize_t n = send(s->fd, buf, static_cast<size_t>(size), MSG_NOSIGNAL);
  return n < 0 ? -errno : static_cast<int>(n);
}

int unix_close(URLContext *h) {
  UnixState *s = state_of(h);
  // Closing a socket does not remove its file, and a file left behind would make a later bind to
  // the path fail. A connecting context leaves the file to its listener.
  if (s->listen) unlink(s->addr.sun_path);
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
  return 0;
}

int unix_get_file_handle(URLContext *h) { return state_of(h)->fd; }

}  // namespace

extern const AVProtocolDef protocol_unix = {
    .name = "unix",
    .op_open = unix_open,
    .op_read = unix_read,
    .op_write = unix_write,
    .op_close = unix_close,
    .op_file_handle = unix_get_file_handle,
    .priv_class = &unix_class,
    .priv_size = sizeof(UnixState),
    .proto_flags = PROTO_NETWORK,
};
