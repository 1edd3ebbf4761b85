// Waits, socket creation, listen/accept/connect and the staggered parallel
// connect shared by the network protocols.
#include "format/io/net/net_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/error.h"
#include "util/log.h"
#include "util/rational.h"
#include "util/url_mask.h"

namespace {

constexpr int64_t kStaggerUs = 200000;  // between the starts of parallel attempts
// Also sizes the arrays of net_connect_parallel, which clamps its parallel argument to this value.
constexpr int kMaxParallel = 3;

void log_address_list(URLContext *h, const char *title, const struct addrinfo *list) {
  log_message(h, LOG_DEBUG, "%s:\n", title);
  for (const struct addrinfo *a = list; a; a = a->ai_next) {
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV))
      continue;
    log_message(h, LOG_DEBUG, "Address %s port %s\n", host, serv);
  }
}

// Reorders the list so that address families alternate; each family keeps
// its own order.
void interleave_families(struct addrinfo **head) {
  // base is the end of the part already alternating, and prev the node before cur. Nodes from
  // families 6 6 6 4 4 end up as 6 4 6 4 6. Insertions go after base, so the first node stays
  // first and the caller's head pointer still reaches the whole list.
  struct addrinfo *base = *head;
  if (!base) return;
  struct addrinfo *prev = base;
  struct addrinfo *cur = base->ai_next;
  while (cur) {
    if (cur->ai_family == base->ai_family) {
      prev = cur;
      cur = cur->ai_next;
    } else if (cur == base->ai_next) {
      base = prev = cur;
      cur = cur->ai_next;
    } else {
      // Unlinks cur from its place, inserts it right after base, and continues from the node that
      // base pointed to before.
      prev->ai_next = cur->ai_next;
      cur->ai_next = base->ai_next;
      base->ai_next = cur;
      base = cur->ai_next;
      cur = prev->ai_next;
    }
  }
}

// One connection still in progress. The attempt owns its socket; addr points into the caller's
// address list, and the deadline is on the monotonic_us clock.
struct Attempt {
  int fd;
  int64_t deadline_us;
  const struct addrinfo *addr;
};

void close_attempts(Attempt *attempts, int count) {
  for (int i = 0; i < count; i++) close(attempts[i].fd);
}

void address_text(const struct addrinfo *a, char *host, size_t host_size, char *serv, size_t serv_size) {
  if (getnameinfo(a->ai_addr, a->ai_addrlen, host, static_cast<socklen_t>(host_size), serv,
                  static_cast<socklen_t>(serv_size), NI_NUMERICHOST | NI_NUMERICSERV)) {
    // A placeholder keeps both strings usable in log messages when the address cannot be
    // formatted.
    std::snprintf(host, host_size, "?");
    std::snprintf(serv, serv_size, "?");
  }
}

// Gives the outcome of a non-blocking connect: 0 when connected, else a negative error. Reading
// SO_ERROR also clears it, so the result must be kept.
int socket_error(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len)) return -errno;
  return -err;
}

// Starts one attempt: 1 when it is pending, 0 when it connected at once,
// else the error.
int start_attempt(URLContext *h, const struct addrinfo *a, NetCustomizeFn customize, void *opaque, int *out_fd) {
  int fd = net_socket(a->ai_family, a->ai_socktype, a->ai_protocol, h);
  if (fd < 0) return -errno;
  if (net_set_nonblock(fd, 1) < 0) log_message(h, LOG_DEBUG, "vx_socket_nonblock failed\n");
  // Runs before connect, so that socket options set by the caller are in place when the connection
  // starts.
  if (customize) customize(opaque, fd);
  while (connect(fd, a->ai_addr, a->ai_addrlen)) {
    const int err = errno;
    if (err == EINTR) {
      if (urlctx_check_interrupt(&h->interrupt)) {
        close(fd);
        return AVERR_EXIT;
      }
      continue;
    }
    if (err == EINPROGRESS || err == EAGAIN) {
      *out_fd = fd;
      return 1;
    }
    // On failure the socket is closed here and *out_fd stays untouched; on 0 or 1 it passes to the
    // caller.
    close(fd);
    return -err;
  }
  *out_fd = fd;
  return 0;
}

}  // namespace

// Waits for one slice of NET_POLL_MS: 0 means ready, AVERR_AGAIN that nothing happened. Error and
// hang-up events count as ready too, so the following socket call reports them.
int net_wait_fd(int fd, int write) noexcept {
  struct pollfd p = {fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  const int ret = poll(&p, 1, NET_POLL_MS);
  if (ret < 0) return -errno;
  return ret ? 0 : AVERR_AGAIN;
}

int net_wait_fd_timeout(int fd, int write, int64_t timeout_us, const IOInterruptHook *hook) noexcept {
  int64_t wait_start = 0;
  for (;;) {
    if (urlctx_check_interrupt(hook)) return AVERR_EXIT;
    const int ret = net_wait_fd(fd, write);
    if (ret != AVERR_AGAIN) return ret;
    if (timeout_us > 0) {
      // The clock starts after the first empty slice, so a descriptor that is ready quickly costs
      // no clock read, and the full wait lasts about one slice more than timeout_us. A timeout of
      // 0 or less waits without limit, until the hook interrupts.
      if (!wait_start)
        wait_start = monotonic_us();
      else if (monotonic_us() - wait_start > timeout_us)
        return AVERR_TIMEDOUT;
    }
  }
}

// Sleeps in short slices so that the hook is asked regularly. It never returns 0: AVERR_TIMEDOUT
// is the normal result after the full time, AVERR_EXIT means interrupted.
int net_sleep_interruptible(int64_t us, const IOInterruptHook *hook) noexcept {
  const int64_t end = monotonic_us() + us;
  for (;;) {
    if (urlctx_check_interrupt(hook)) return AVERR_EXIT;
    const int64_t left = end - monotonic_us();
    if (left <= 0) return AVERR_TIMEDOUT;
    sleep_us(static_cast<uint32_t>(std::min<int64_t>(left, NET_POLL_MS * 1000)));
  }
}

int net_poll_interruptible(struct pollfd *fds, int nfds, int timeout_ms, const IOInterruptHook *hook) noexcept {
  // An end of 0 stands for no deadline, so a timeout_ms of 0 waits indefinitely instead of
  // returning at once as poll would.
  const int64_t end = timeout_ms > 0 ? monotonic_us() + int64_t{timeout_ms} * 1000 : 0;
  for (;;) {
    if (urlctx_check_interrupt(hook)) return AVERR_EXIT;
    int slice = NET_POLL_MS;
    if (end) {
      const int64_t left = end - monotonic_us();
      if (left <= 0) return AVERR_TIMEDOUT;
      // Rounds up to whole milliseconds: 300 µs left becomes 1 ms. Rounding down would give poll a
      // timeout of 0 and spin until the deadline.
      slice = static_cast<int>(std::min<int64_t>(slice, (left + 999) / 1000));
    }
    const int ret = poll(fds, static_cast<nfds_t>(nfds), slice);
    if (ret > 0) return ret;
    if (ret < 0 && errno != EINTR) return -errno;
  }
}

// Returns -1 with errno set, like socket itself, so callers convert the error themselves.
int net_socket(int family, int type, int protocol, void *log_ctx) noexcept {
  int fd = socket(family, type | SOCK_CLOEXEC, protocol);
  // EINVAL can mean that the system does not know SOCK_CLOEXEC; the flag is then set in a second
  // step.
  if (fd == -1 && errno == EINVAL) {
    fd = socket(family, type, protocol);
    if (fd != -1 && fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) log_message(log_ctx, LOG_DEBUG, "Failed to set close on exec\n");
  }
  return fd;
}

int net_set_nonblock(int fd, int enable) noexcept {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -errno;
  // The other status flags are kept, since F_SETFL replaces the whole set.
  const int wanted = enable ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  return fcntl(fd, F_SETFL, wanted) < 0 ? -errno : 0;
}

int net_listen(int fd, const struct sockaddr *addr, socklen_t len, void *log_ctx) noexcept {
  const int reuse = 1;
  // Lets the address be bound again while old connections on it are still in TIME_WAIT. Failing to
  // set it is not fatal; bind then decides.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse))
    log_message(log_ctx, LOG_WARNING, "setsockopt(SO_REUSEADDR) failed\n");
  if (bind(fd, addr, len)) return -errno;
  if (listen(fd, 1)) return -errno;
  return 0;
}

// Waits for a client and returns its non-blocking socket. The listening socket stays open and
// remains the caller's.
int net_accept(int fd, int timeout_ms, URLContext *h) noexcept {
  struct pollfd p = {fd, POLLIN, 0};
  int ret = net_poll_interruptible(&p, 1, timeout_ms, &h->interrupt);
  if (ret < 0) return ret;
  ret = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (ret < 0) return -errno;
  if (net_set_nonblock(ret, 1) < 0) log_message(h, LOG_DEBUG, "vx_socket_nonblock failed\n");
  return ret;
}

int net_listen_bind(int fd, const struct sockaddr *addr, socklen_t len, int timeout_ms, URLContext *h) noexcept {
  int ret = net_listen(fd, addr, len, h);
  if (ret >= 0) ret = net_accept(fd, timeout_ms, h);
  // Just one client is served, so the listening socket is closed on success and failure alike; the
  // caller must not use fd afterwards.
  close(fd);
  return ret;
}

// Connects fd to addr and returns 0 or a negative error. fd stays open on failure, so the caller
// closes it. will_try_next only selects the level and wording of the log message.
int net_listen_connect(int fd, const struct sockaddr *addr, socklen_t len, int timeout_ms, URLContext *h,
                       int will_try_next) noexcept {
  if (net_set_nonblock(fd, 1) < 0) log_message(h, LOG_DEBUG, "vx_socket_nonblock failed\n");
  int ret = 0;
  while (connect(fd, addr, len)) {
    ret = -errno;
    if (errno == EINTR) {
      if (urlctx_check_interrupt(&h->interrupt)) return AVERR_EXIT;
      continue;
    }
    if (errno == EINPROGRESS || errno == EAGAIN) {
      struct pollfd p = {fd, POLLOUT, 0};
      ret = net_poll_interruptible(&p, 1, timeout_ms, &h->interrupt);
      // Becoming writable just means the attempt has finished, and a refused connection wakes poll
      // as well. The socket's own error decides.
      if (ret >= 0) ret = socket_error(fd);
    }
    if (ret == 0) break;
    // An interruption is the user's wish, so it is returned without a failure message.
    if (ret == AVERR_EXIT) return ret;
    const MaskedText shown(h->url);
    if (will_try_next)
      log_message(h, LOG_WARNING, "Connection to %s failed (%s), trying next address\n", shown.c_str(),
                  error_text_64(ret).text);
    else
      log_message(h, LOG_ERROR, "Connection to %s failed: %s\n", shown.c_str(), error_text_64(ret).text);
    return ret;
  }
  return 0;
}

// Tries the addresses in staggered, overlapping attempts and returns the first socket that
// connects, closing the others. While attempts are pending, the next one starts 200 ms after the
// last start; with none pending it starts at once. On failure *out_fd stays -1 and the latest
// error is returned.
int net_connect_parallel(struct addrinfo *addrs, int timeout_ms_per_address, int parallel, URLContext *h,
                         int *out_fd, NetCustomizeFn customize, void *opaque) noexcept {
  parallel = std::clamp(parallel, 1, kMaxParallel);
  Attempt attempts[kMaxParallel];
  int pending = 0;
  int last_err = AVERR_IO;
  int64_t next_start_us = 0;
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  *out_fd = -1;

  log_address_list(h, "Original list of addresses", addrs);
  interleave_families(&addrs);
  log_address_list(h, "Interleaved list of addresses", addrs);

  const struct addrinfo *next = addrs;
  while (pending > 0 || next) {
    // With nothing pending and an address left, this condition holds, so the code below is reached
    // with at least one attempt in the array.
    if (pending < parallel && next && (pending == 0 || monotonic_us() >= next_start_us)) {
      const struct addrinfo *a = next;
      next = next->ai_next;
      address_text(a, host, sizeof host, serv, sizeof serv);
      log_message(h, LOG_VERBOSE, "Starting connection attempt to %s port %s\n", host, serv);
      int fd = -1;
      const int ret = start_attempt(h, a, customize, opaque, &fd);
      if (ret == 0) {
        close_attempts(attempts, pending);
        *out_fd = fd;
        return 0;
      }
      if (ret == AVERR_EXIT) {
        last_err = ret;
        break;
      }
      if (ret < 0) {
        last_err = ret;
        log_message(h, LOG_VERBOSE, "Connected attempt failed: %s\n", error_text_64(ret).text);
        // The start time was not moved, so the next address is not delayed by an attempt that
        // failed immediately.
        continue;
      }
      const int64_t now = monotonic_us();
      attempts[pending++] = {fd, now + int64_t{timeout_ms_per_address} * 1000, a};
      next_start_us = now + kStaggerUs;
    }

    // The first entry has the earliest deadline, because attempts share one timeout, are appended
    // in starting order and keep that order when one is removed.
    int64_t wait_until = attempts[0].deadline_us;
    // Wakes up early when another attempt may start. With 10 s left on the oldest attempt and the
    // next start due in 150 ms, the wait is 150 ms.
    if (pending < parallel && next) wait_until = std::min(wait_until, next_start_us);
    struct pollfd fds[kMaxParallel];
    for (int i = 0; i < pending; i++) fds[i] = {attempts[i].fd, POLLOUT, 0};
    const int64_t left_us = wait_until - monotonic_us();
    const int ret = left_us > 0 ? net_poll_interruptible(fds, pending, static_cast<int>((left_us + 999) / 1000),
                                                         &h->interrupt)
                                : AVERR_TIMEDOUT;
    // A timeout is no failure here: it means that a deadline or a start time has come, and the
    // code below and the next round handle it.
    if (ret < 0 && ret != AVERR_TIMEDOUT) {
      last_err = ret;
      break;
    }

    const int64_t now = monotonic_us();
    for (int i = 0; i < pending;) {
      int err = 0;
      if (ret > 0 && fds[i].revents) {
        err = socket_error(attempts[i].fd);
        if (err == 0) {
          const int fd = attempts[i].fd;
          address_text(attempts[i].addr, host, sizeof host, serv, sizeof serv);
          // Takes the winner out of the array so that closing the rest does not close its socket.
          // The order no longer matters at this point.
          attempts[i] = attempts[--pending];
          close_attempts(attempts, pending);
          log_message(h, LOG_VERBOSE, "Successfully connected to %s port %s\n", host, serv);
          *out_fd = fd;
          return 0;
        }
      } else if (now >= attempts[i].deadline_us) {
        err = AVERR_TIMEDOUT;
      }
      if (err == 0) {
        i++;
        continue;
      }
      last_err = err;
      address_text(attempts[i].addr, host, sizeof host, serv, sizeof serv);
      log_message(h, LOG_VERBOSE, "Connection attempt to %s port %s failed: %s\n", host, serv,
                  error_text_64(err).text);
      close(attempts[i].fd);
      // Both arrays shift together, as fds[i] must keep describing attempts[i]. i does not
      // advance, because the next attempt now sits in this slot.
      std::memmove(&attempts[i], &attempts[i + 1], sizeof(Attempt) * static_cast<size_t>(pending - i - 1));
      std::memmove(&fds[i], &fds[i + 1], sizeof(struct pollfd) * static_cast<size_t>(pending - i - 1));
      pending--;
    }
  }

  // Reached when every address has failed or the wait was broken off; in the latter case attempts
  // may still be open.
  close_attempts(attempts, pending);
  if (last_err >= 0) last_err = -ECONNREFUSED;
  if (last_err != AVERR_EXIT) {
    const MaskedText shown(h->url);
    log_message(h, LOG_ERROR, "Connection to %s failed: %s\n", shown.c_str(), error_text_64(last_err).text);
  }
  return last_err;
}

void net_log_error(void *log_ctx, int level, const char *prefix) noexcept {
  // errno is saved first, since later calls may change it. For the same reason this must be called
  // directly after the failing call.
  const int err = -errno;
  log_message(log_ctx, level, "%s: %s\n", prefix, error_text_64(err).text);
}
