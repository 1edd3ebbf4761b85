// "udp" and "udplite": datagrams to and from host:port, unicast or
// multicast (any-source or source-specific joins, block lists). Readers
// receive on a thread into a circular buffer so that bursts are not lost
// while the caller is busy; writers with a bitrate are paced by a thread.
#include "format/io/net/proto_udp.h"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>

#include "format/io/net/net_socket.h"
#include "format/io/url.h"
#include "util/error.h"
#include "util/fifo.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/parse.h"
#include "util/rational.h"

#ifndef IPPROTO_UDPLITE
// Used when the system headers do not define UDP-Lite; 136 is its assigned IP protocol number.
#define IPPROTO_UDPLITE 136
#endif
#ifndef UDPLITE_SEND_CSCOV
#define UDPLITE_SEND_CSCOV 10
#define UDPLITE_RECV_CSCOV 11
#endif

namespace {

// The 16-bit UDP length field keeps payloads below this size, so a receive into this much room
// does not cut a datagram short.
constexpr int32_t kMaxDatagram = 65536;
constexpr int32_t kTsPacket = 188;  // fifo_size counts packets of this size
// Eight bytes is the length of the UDP-Lite header, so by default the checksum protects the header
// alone and a datagram with a damaged payload is still delivered.
constexpr int32_t kUdpLiteDefaultCoverage = 8;

// What the caller and a UDP thread share; touched only under lock.
struct UdpThreadState {
  // Both threads release this around socket calls and sleeps, so that the caller can use the queue
  // meanwhile.
  std::mutex lock;
  // Signalled for queued data, for the end of the receive thread and for a close request, so a
  // waiter has to test its own condition again after waking.
  std::condition_variable cond;
  std::thread thread;
  ElementFifo *fifo = nullptr;  // bytes: 4-byte little-endian length + datagram
  // Set by the thread as it ends: a failure, or AVERR_EOF after a requested stop of the receive
  // thread. udp_read reports it once the queue is empty, udp_write before it queues anything more.
  int error = 0;
  // Looked at by send_loop alone, and only while the queue holds no further datagram, which is why
  // a closing writer still sends what it accepted.
  bool close_requested = false;
  std::atomic<bool> stop{false};  // ends the receive thread's poll rounds
  // Used by the running thread alone, so socket calls can work on it without the lock. The four
  // extra bytes let receive_loop put the length in front of the payload and queue both with one
  // write.
  uint8_t staging[4 + kMaxDatagram];
};

// Per-context state, reached through the context's priv pointer. No constructor is run for it
// here, so the members that need one, such as the mutex and the thread, live in UdpThreadState
// behind a pointer.
struct UdpState {
  const AVClass *cls;
  // -1 lets udp_open_common choose by direction: 393216 bytes for reading, 32768 otherwise.
  int32_t buffer_size;
  int64_t bitrate;
  int64_t burst_bits;
  // A request at first; open_socket replaces it with the port really bound, or with -1 if that
  // cannot be found out.
  int32_t local_port;
  char *localaddr;
  int32_t udplite_coverage;
  int32_t pkt_size;
  // Has three states: 1 turns address reuse on, 0 turns it off, and -1 turns it on for multicast
  // only.
  int32_t reuse_socket;
  int32_t is_broadcast;
  int32_t ttl;
  int32_t is_connected;
  int32_t fifo_size;
  int32_t overrun_nonfatal;
  int32_t timeout;
  char *sources;
  char *block;

  // Has no row in udp_options, so only the URL query sets it; -1 leaves the socket's type of
  // service alone.
  int32_t dscp;
  int32_t fd;
  int32_t is_multicast;
  // Zero means that no remote address was given, and open_socket then accepts either address
  // family.
  int32_t dest_addr_len;
  struct sockaddr_storage dest_addr;
  // Besides being a bind address, this selects the interface for IPv4 multicast membership.
  struct sockaddr_storage local_addr;
  SourceFilter filters;
  // Null means that reads and writes go straight to the socket; otherwise udp_read and udp_write
  // use the queue in here.
  UdpThreadState *shared;
};
// The option table writes to fields by offset, and offsetof is only guaranteed to work for
// standard-layout types.
static_assert(std::is_standard_layout_v<UdpState>);

constexpr uint32_t kD = OPTF_DECODING, kE = OPTF_ENCODING, kDE = OPTF_DECODING | OPTF_ENCODING;
#define UDP_OFF(field) static_cast<int32_t>(offsetof(UdpState, field))

// Each row's type must match the width of its field: OPT_INT for int32_t, OPT_INT64 for int64_t.
// Two pairs of names, localport/local_port and reuse/reuse_socket, share one field each. A default
// of -1 marks a value as not given, so that opening can pick one that suits the direction or the
// address.
const AVOption udp_options[] = {
    {"buffer_size", "System data size (in bytes)", UDP_OFF(buffer_size), OPT_INT, {.i64 = -1}, -1, INT_MAX, kDE,
     nullptr},
    {"bitrate", "Bits to send per second", UDP_OFF(bitrate), OPT_INT64, {.i64 = 0}, 0,
     static_cast<double>(INT64_MAX), kE, nullptr},
    {"burst_bits", "Max length of bursts in bits (when using bitrate)", UDP_OFF(burst_bits), OPT_INT64, {.i64 = 0}, 0,
     static_cast<double>(INT64_MAX), kE, nullptr},
    {"localport", "Local port", UDP_OFF(local_port), OPT_INT, {.i64 = -1}, -1, INT_MAX, kDE, nullptr},
    {"local_port", "Local port", UDP_OFF(local_port), OPT_INT, {.i64 = -1}, -1, INT_MAX, kDE, nullptr},
    {"localaddr", "Local address", UDP_OFF(localaddr), OPT_STRING, {.str = nullptr}, 0, 0, kDE, nullptr},
    {"udplite_coverage", "choose UDPLite head size which should be validated by checksum", UDP_OFF(udplite_coverage),
     OPT_INT, {.i64 = 0}, 0, INT_MAX, kDE, nullptr},
    {"pkt_size", "Maximum UDP packet size", UDP_OFF(pkt_size), OPT_INT, {.i64 = 1472}, -1, INT_MAX, kDE, nullptr},
    {"reuse", "explicitly allow reusing UDP sockets", UDP_OFF(reuse_socket), OPT_BOOLEAN, {.i64 = -1}, -1, 1, kDE,
     nullptr},
    {"reuse_socket", "explicitly allow reusing UDP sockets", UDP_OFF(reuse_socket), OPT_BOOLEAN, {.i64 = -1}, -1, 1,
     kDE, nullptr},
    {"broadcast", "explicitly allow or disallow broadcast destination", UDP_OFF(is_broadcast), OPT_BOOLEAN,
     {.i64 = 0}, 0, 1, kE, nullptr},
    {"ttl", "Time to live (multicast only)", UDP_OFF(ttl), OPT_INT, {.i64 = 16}, 0, 255, kE, nullptr},
    {"connect", "set if connect() should be called on socket", UDP_OFF(is_connected), OPT_BOOLEAN, {.i64 = 0}, 0, 1,
     kDE, nullptr},
    {"fifo_size",
     "set the UDP receiving circular buffer size, expressed as a number of packets with size of 188 bytes",
     UDP_OFF(fifo_size), OPT_INT, {.i64 = 7 * 4096}, 0, INT_MAX, kD, nullptr},
    {"overrun_nonfatal", "survive in case of UDP receiving circular buffer overrun", UDP_OFF(overrun_nonfatal),
     OPT_BOOLEAN, {.i64 = 0}, 0, 1, kD, nullptr},
    {"timeout", "set raise error timeout, in microseconds (only in read mode)", UDP_OFF(timeout), OPT_INT,
     {.i64 = 0}, 0, INT_MAX, kD, nullptr},
    {"sources", "Source list", UDP_OFF(sources), OPT_STRING, {.str = nullptr}, 0, 0, kDE, nullptr},
    {"block", "Block list", UDP_OFF(block), OPT_STRING, {.str = nullptr}, 0, 0, kDE, nullptr},
    {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef UDP_OFF

const AVClass udp_class = {.name = "udp", .item_name_fn = default_item_name, .options = udp_options};
const AVClass udplite_class = {.name = "udplite", .item_name_fn = default_item_name, .options = udp_options};

UdpState *state_of(URLContext *h) { return static_cast<UdpState *>(h->priv); }

// Lowest byte first, matching get_le32: a length of 1316 (0x0524) is stored as 24 05 00 00.
void put_le32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t get_le32(const uint8_t *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// A query value: its number, or 1 when it is not one.
int query_int(const char *value) {
  // "reuse=0" gives 0 and "reuse=yes" gives 1, because strtol consumes nothing of "yes" and leaves
  // end at the start.
  char *end = nullptr;
  const long v = std::strtol(value, &end, 10);
  if (end == value) return 1;
  return static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX));
}

int set_string(char **field, const char *value) {
  // The copy is made before the old string is freed, so running out of memory leaves the field as
  // it was.
  char *copy = mem_strdup(value);
  if (!copy) return AVERR_NOMEM;
  mem_free(*field);
  *field = copy;
  return 0;
}

// ---- Multicast membership ----

int join_any_source(URLContext *h, UdpState *s, const struct sockaddr *group) {
  // IPv4 names the interface by its address: the local address if it is IPv4, otherwise
  // INADDR_ANY, which leaves the choice to the system. leave_group builds the same pair of group
  // and interface, so the two have to change together.
  if (group->sa_family == AF_INET) {
    struct ip_mreq m = {};
    m.imr_multiaddr = reinterpret_cast<const sockaddr_in *>(group)->sin_addr;
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    if (s->local_addr.ss_family == AF_INET)
      m.imr_interface = reinterpret_cast<const sockaddr_in *>(&s->local_addr)->sin_addr;
    if (setsockopt(s->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) < 0) {
      net_log_error(h, LOG_ERROR, "setsockopt(IP_ADD_MEMBERSHIP)");
      return -errno;
    }
    return 0;
  }
  struct ipv6_mreq m = {};
  m.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6 *>(group)->sin6_addr;
  // Interface index 0 leaves the choice to the system; the local address plays no part for IPv6.
  m.ipv6mr_interface = 0;
  if (setsockopt(s->fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) < 0) {
    net_log_error(h, LOG_ERROR, "setsockopt(IPV6_ADD_MEMBERSHIP)");
    return -errno;
  }
  return 0;
}

// Returns nothing because udp_close goes on to close the descriptor whatever happens here.
void leave_group(URLContext *h, UdpState *s, const struct sockaddr *group) {
  if (group->sa_family == AF_INET) {
    struct ip_mreq m = {};
    m.imr_multiaddr = reinterpret_cast<const sockaddr_in *>(group)->sin_addr;
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    if (s->local_addr.ss_family == AF_INET)
      m.imr_interface = reinterpret_cast<const sockaddr_in *>(&s->local_addr)->sin_addr;
    if (setsockopt(s->fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m) < 0)
      net_log_error(h, LOG_ERROR, "setsockopt(IP_DROP_MEMBERSHIP)");
    return;
  }
  struct ipv6_mreq m = {};
  m.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6 *>(group)->sin6_addr;
  if (setsockopt(s->fd, IPPROTO_IPV6, IPV6_LEAVE_GROUP, &m, sizeof m) < 0)
    net_log_error(h, LOG_ERROR, "setsockopt(IPV6_DROP_MEMBERSHIP)");
}

// One source-specific join (include) or block (exclude) per listed source.
int apply_source_list(URLContext *h, UdpState *s, const struct sockaddr *group,
                      const struct sockaddr_storage *sources, int32_t count, bool include) {
  // The first failure ends the loop, and sources already applied stay in force on the socket. A
  // count of zero does nothing and succeeds, which join_groups relies on when there is no block
  // list.
  for (int32_t i = 0; i < count; i++) {
    // The requests below reinterpret the source as the group's address type, so a mixed pair has
    // to be refused first. The message counts from 1.
    if (sources[i].ss_family != group->sa_family) {
      log_message(h, LOG_ERROR, "Source/block address %d is of incorrect protocol family\n", i + 1);
      return AVERR_INVAL;
    }
    if (group->sa_family == AF_INET) {
      struct ip_mreq_source m = {};
      m.imr_multiaddr = reinterpret_cast<const sockaddr_in *>(group)->sin_addr;
      m.imr_interface.s_addr = htonl(INADDR_ANY);
      if (s->local_addr.ss_family == AF_INET)
        m.imr_interface = reinterpret_cast<const sockaddr_in *>(&s->local_addr)->sin_addr;
      m.imr_sourceaddr = reinterpret_cast<const sockaddr_in *>(&sources[i])->sin_addr;
      if (setsockopt(s->fd, IPPROTO_IP, include ? IP_ADD_SOURCE_MEMBERSHIP : IP_BLOCK_SOURCE, &m, sizeof m) < 0) {
        net_log_error(h, LOG_ERROR, include ? "setsockopt(IP_ADD_SOURCE_MEMBERSHIP)" : "setsockopt(IP_BLOCK_SOURCE)");
        return -errno;
      }
    } else {
      struct group_source_req m = {};
      // The IPv6 request carries whole socket addresses instead of bare ones, and index 0 again
      // leaves the interface to the system.
      m.gsr_interface = 0;
      std::memcpy(&m.gsr_group, group, sizeof(sockaddr_in6));
      std::memcpy(&m.gsr_source, &sources[i], sizeof(sockaddr_in6));
      if (setsockopt(s->fd, IPPROTO_IPV6, include ? MCAST_JOIN_SOURCE_GROUP : MCAST_BLOCK_SOURCE, &m, sizeof m) < 0) {
        net_log_error(h, LOG_ERROR, include ? "setsockopt(MCAST_JOIN_SOURCE_GROUP)" : "setsockopt(MCAST_BLOCK_SOURCE)");
        return -errno;
      }
    }
  }
  return 0;
}

int set_multicast_ttl(URLContext *h, UdpState *s) {
  const bool v4 = s->dest_addr.ss_family == AF_INET;
  const int level = v4 ? IPPROTO_IP : IPPROTO_IPV6;
  const int name = v4 ? IP_MULTICAST_TTL : IPV6_MULTICAST_HOPS;
  if (!setsockopt(s->fd, level, name, &s->ttl, sizeof s->ttl)) return 0;
  log_message(h, LOG_DEBUG, "setsockopt(IPV4/IPV6 MULTICAST TTL)\n");
  // Some systems accept this option only as a single byte, so a refused int is tried again in that
  // form. Only the second failure is an error.
  const unsigned char one_byte = static_cast<unsigned char>(s->ttl);
  if (!setsockopt(s->fd, level, name, &one_byte, sizeof one_byte)) return 0;
  net_log_error(h, LOG_ERROR, "setsockopt(IPV4/IPV6 MULTICAST TTL)");
  return -errno;
}

// ---- Threads ----

void receive_loop(UdpState *s, UdpThreadState *t, URLContext *h) {
  pthread_setname_np(pthread_self(), "udp-rx");
  // Stays 0 when the loop ends through stop, which the code after the loop turns into AVERR_EOF.
  int error = 0;
  std::unique_lock<std::mutex> lk(t->lock);
  for (;;) {
    // Waiting and receiving happen unlocked; otherwise udp_read could not empty the queue during a
    // poll round.
    lk.unlock();
    // Rounds of 100 ms let close end the thread without cancelling it.
    struct pollfd p = {s->fd, POLLIN, 0};
    const int ready = poll(&p, 1, NET_POLL_MS);
    ssize_t len = -1;
    int recv_errno = 0;
    struct sockaddr_storage from = {};
    socklen_t from_len = sizeof from;
    if (ready > 0) {
      // The payload goes in after the first four bytes, which are filled in once the datagram is
      // known to be kept.
      len = recvfrom(s->fd, t->staging + 4, kMaxDatagram, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
      // Saved at once, because taking the lock below may change errno.
      if (len < 0) recv_errno = errno;
    } else {
      // A round without data is treated as EAGAIN, so it takes the same way back to the top as an
      // empty socket.
      recv_errno = ready < 0 ? errno : EAGAIN;
    }
    lk.lock();
    // Tested before the result is used, so a datagram that arrives during closing is dropped.
    if (t->stop) break;
    if (len < 0) {
      if (recv_errno == EAGAIN || recv_errno == EWOULDBLOCK || recv_errno == EINTR) continue;
      error = -recv_errno;
      break;
    }
    // A nonzero result means that the source lists reject the sender, and the datagram is never
    // queued.
    if (ip_check_source_lists(&from, &s->filters)) continue;
    // A datagram is queued whole or not at all, as a partial one would break the framing. One of
    // 1316 bytes needs 1320 free bytes.
    if (fifo_can_write(t->fifo) < static_cast<size_t>(len) + 4) {
      if (s->overrun_nonfatal) {
        log_message(h, LOG_WARNING, "Circular buffer overrun. Surviving due to overrun_nonfatal option\n");
        // The newly received datagram is the one lost; those already queued remain.
        continue;
      }
      log_message(h, LOG_ERROR,
                  "Circular buffer overrun. To avoid, increase fifo_size URL option. To survive in such case, use "
                  "overrun_nonfatal option\n");
      error = AVERR_IO;
      break;
    }
    put_le32(t->staging, static_cast<uint32_t>(len));
    (void)fifo_write(t->fifo, t->staging, static_cast<size_t>(len) + 4);
    t->cond.notify_all();
  }
  // The queue is left as it is, so udp_read still delivers the datagrams received before the error
  // and only then reports it.
  t->error = error ? error : AVERR_EOF;
  t->cond.notify_all();
}

// Sends one datagram from the pacing thread, waiting while the socket's buffer is full.
// Interrupted and would-block calls are repeated, and any other error is returned as a negative
// errno.
int send_all(int fd, const uint8_t *data, size_t len, const UdpState *s) {
  while (len > 0) {
    ssize_t n;
    if (s->is_connected)
      n = send(fd, data, len, 0);
    else
      n = sendto(fd, data, len, 0, reinterpret_cast<const sockaddr *>(&s->dest_addr),
                 static_cast<socklen_t>(s->dest_addr_len));
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        (void)net_wait_fd(fd, 1);
        continue;
      }
      if (errno == EINTR) continue;
      return -errno;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

// Paces by a schedule: target is the time at which all bits counted since start are due at the set
// bitrate. At 1000000 bits per second a datagram of 1316 bytes is 10528 bits and moves target
// 10528 microseconds on. The bitrate must not be zero, which udp_open_common checks before
// starting the thread.
void send_loop(UdpState *s, UdpThreadState *t, URLContext *h) {
  pthread_setname_np(pthread_self(), "udp-tx");
  // A burst too long to express in microseconds is as good as unlimited.
  int64_t burst_interval = scale_value(s->burst_bits, 1000000, s->bitrate);
  // A quarter of the range keeps the subtraction of this interval from the current time from
  // overflowing.
  if (burst_interval < 0 || burst_interval > INT64_MAX / 4) burst_interval = INT64_MAX / 4;
  // The time one packet of maximum size takes, plus one microsecond. With 1472 bytes at 1000000
  // bits per second it is 11777.
  const int64_t max_delay = scale_value(int64_t{h->max_packet} * 8, 1000000, s->bitrate) + 1;
  int64_t start = monotonic_us(), target = start, sent_bits = 0;
  std::unique_lock<std::mutex> lk(t->lock);
  for (;;) {
    // The close request counts only when the queue is empty, so what was queued before it still
    // goes out, at the set pace.
    while (fifo_can_read(t->fifo) < 4) {
      if (t->close_requested) return;
      t->cond.wait(lk);
    }
    uint8_t head[4];
    (void)fifo_read(t->fifo, head, 4);
    const uint32_t len = get_le32(head);
    // Keeps a damaged length from writing past the end of staging, which has exactly this size.
    FATAL_ASSERT(len <= static_cast<uint32_t>(kMaxDatagram + 4));
    (void)fifo_read(t->fifo, t->staging, len);
    // Sleeping and sending happen unlocked, so udp_write can go on queueing.
    lk.unlock();

    const int64_t now = monotonic_us();
    if (now < target) {
      int64_t delay = target - now;
      // A longer wait is cut to max_delay, and the schedule starts afresh from the end of that
      // sleep.
      if (delay > max_delay) {
        delay = max_delay;
        start = now + delay;
        sent_bits = 0;
      }
      sleep_us(static_cast<uint32_t>(delay));
    } else if (now - burst_interval > target) {
      start = now - burst_interval;
      sent_bits = 0;
    }
    // Counted before sending, so target is the earliest time for the next datagram, not for this
    // one.
    sent_bits += 8 * int64_t{len};
    target = start + scale_value(sent_bits, 1000000, s->bitrate);

    const int ret = send_all(s->fd, t->staging, len, s);
    lk.lock();
    if (ret < 0) {
      // Ends the thread with the rest of the queue unsent; the next udp_write returns this error.
      t->error = ret;
      return;
    }
  }
}

// The thread must have been joined or never started, since destroying a joinable std::thread
// terminates the process. The destructor is called by hand because start_thread builds the object
// with placement new in mem_alloc memory.
void destroy_shared(UdpThreadState **shared) {
  if (!*shared) return;
  fifo_free(&(*shared)->fifo);
  (*shared)->~UdpThreadState();
  mem_free(*shared);
  *shared = nullptr;
}

int start_thread(URLContext *h, UdpState *s, bool receiving) {
  void *block = mem_alloc(sizeof(UdpThreadState));
  if (!block) return AVERR_NOMEM;
  // A non-null shared switches reads and writes to the queue, so each failure below has to clear
  // it again through destroy_shared.
  s->shared = new (block) UdpThreadState;
  // The queue must exist before the thread starts, as both loops use it at once. The default
  // fifo_size of 28672 packets gives 5390336 bytes.
  s->shared->fifo = fifo_alloc(static_cast<size_t>(s->fifo_size) * kTsPacket, 1, 0);
  if (!s->shared->fifo) {
    destroy_shared(&s->shared);
    return AVERR_NOMEM;
  }
  try {
    if (receiving)
      s->shared->thread = std::thread(receive_loop, s, s->shared, h);
    else
      s->shared->thread = std::thread(send_loop, s, s->shared, h);
  } catch (const std::system_error &e) {
    // A failed thread start throws, and the exception is turned into an error code here because
    // callers expect one.
    log_message(h, LOG_ERROR, "pthread_create failed : %s\n", e.what());
    destroy_shared(&s->shared);
    return AVERR_NOMEM;
  }
  return 0;
}

// ---- Open ----

int read_query(URLContext *h, UdpState *s, const char *query, bool reading, bool writing) {
  // Values found here replace those set through the options. They do not pass the ranges in
  // udp_options, hence the checks in this function.
  char buf[1024];
  if (find_query_tag(buf, sizeof buf, "reuse", query)) s->reuse_socket = query_int(buf);
  if (find_query_tag(buf, sizeof buf, "overrun_nonfatal", query)) s->overrun_nonfatal = query_int(buf);
  if (find_query_tag(buf, sizeof buf, "ttl", query)) {
    s->ttl = static_cast<int32_t>(std::strtol(buf, nullptr, 10));
    if (s->ttl < 0 || s->ttl > 255) {
      log_message(h, LOG_ERROR, "ttl(%d) should be in range [0,255]\n", s->ttl);
      return AVERR_INVAL;
    }
  }
  if (find_query_tag(buf, sizeof buf, "udplite_coverage", query)) s->udplite_coverage = std::atoi(buf);
  if (find_query_tag(buf, sizeof buf, "localport", query)) s->local_port = std::atoi(buf);
  if (find_query_tag(buf, sizeof buf, "pkt_size", query)) s->pkt_size = std::atoi(buf);
  if (find_query_tag(buf, sizeof buf, "buffer_size", query)) s->buffer_size = std::atoi(buf);
  if (find_query_tag(buf, sizeof buf, "connect", query)) s->is_connected = std::atoi(buf);
  if (find_query_tag(buf, sizeof buf, "dscp", query)) s->dscp = std::atoi(buf);
  if (find_query_tag(buf, sizeof buf, "fifo_size", query)) s->fifo_size = std::atoi(buf);
  if (find_query_tag(buf, sizeof buf, "bitrate", query)) s->bitrate = std::strtoll(buf, nullptr, 10);
  if (find_query_tag(buf, sizeof buf, "burst_bits", query)) s->burst_bits = std::strtoll(buf, nullptr, 10);
  if (find_query_tag(buf, sizeof buf, "localaddr", query) && set_string(&s->localaddr, buf) < 0) return AVERR_NOMEM;
  int ret;
  if (find_query_tag(buf, sizeof buf, "sources", query) && (ret = ip_parse_sources(h, buf, &s->filters)) < 0)
    return ret;
  if (find_query_tag(buf, sizeof buf, "block", query) && (ret = ip_parse_blocks(h, buf, &s->filters)) < 0)
    return ret;
  // broadcast is taken from the query only when the context is purely for writing, timeout only
  // when it reads.
  if (writing && !reading && find_query_tag(buf, sizeof buf, "broadcast", query)) s->is_broadcast = query_int(buf);
  if (reading && find_query_tag(buf, sizeof buf, "timeout", query)) s->timeout = std::atoi(buf);
  // The limit on fifo_size, 11422785 packets, keeps its size in bytes within an int.
  if (s->fifo_size < 0 || s->fifo_size > INT_MAX / kTsPacket || s->pkt_size > kMaxDatagram || s->bitrate < 0 ||
      s->burst_bits < 0) {
    log_message(h, LOG_ERROR, "fifo_size, pkt_size, bitrate or burst_bits out of range\n");
    return AVERR_INVAL;
  }
  return 0;
}

// The bound datagram socket for the local address and port.
int open_socket(URLContext *h, UdpState *s, bool reading) {
  // The local address has to be of the same family as the remote one, or the socket could not send
  // to it or join its group.
  const int family = s->dest_addr_len ? s->dest_addr.ss_family : AF_UNSPEC;
  struct addrinfo *res = ip_resolve_host(h, s->localaddr && s->localaddr[0] ? s->localaddr : nullptr, s->local_port,
                                         SOCK_DGRAM, family, AI_PASSIVE);
  if (!res) return AVERR_IO;
  int fd = -1;
  for (struct addrinfo *a = res; a; a = a->ai_next) {
    fd = net_socket(a->ai_family, SOCK_DGRAM, s->udplite_coverage ? IPPROTO_UDPLITE : 0, h);
    if (fd >= 0) {
      // The first address for which a socket can be created is taken; a failing bind later does
      // not go back to try the next one.
      std::memcpy(&s->local_addr, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof s->local_addr));
      break;
    }
    net_log_error(h, LOG_ERROR, "socket");
  }
  freeaddrinfo(res);
  if (fd < 0) return AVERR_IO;
  // Stored before any option is set, so that udp_close can close the descriptor when a step below
  // fails.
  s->fd = fd;

  const int one = 1;
  // With the default of -1 only the multicast half holds, which lets several receivers share one
  // group and port.
  if (s->reuse_socket > 0 || (s->is_multicast && s->reuse_socket)) {
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one)) return -errno;
  }
  if (s->is_broadcast && setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one)) return -errno;
  if (s->udplite_coverage) {
    if (setsockopt(fd, IPPROTO_UDPLITE, UDPLITE_SEND_CSCOV, &s->udplite_coverage, sizeof s->udplite_coverage))
      log_message(h, LOG_WARNING, "socket option UDPLITE_SEND_CSCOV not available\n");
    if (setsockopt(fd, IPPROTO_UDPLITE, UDPLITE_RECV_CSCOV, &s->udplite_coverage, sizeof s->udplite_coverage))
      log_message(h, LOG_WARNING, "socket option UDPLITE_RECV_CSCOV not available\n");
  }
  if (s->dscp >= 0) {
    // DSCP occupies the upper six bits of the type-of-service byte, so 46 becomes 184.
    const int tos = s->dscp << 2;
    if (setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos)) return -errno;
  }

  // A multicast reader bound to the group receives only the group's traffic.
  bool bound = s->is_multicast && reading &&
               !bind(fd, reinterpret_cast<const sockaddr *>(&s->dest_addr), static_cast<socklen_t>(s->dest_addr_len));
  // Reached by writers, by unicast readers and by multicast readers whose bind to the group
  // address failed.
  if (!bound) {
    const socklen_t len = s->local_addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&s->local_addr), len) < 0) {
      net_log_error(h, LOG_ERROR, "bind failed");
      return -errno;
    }
  }
  // Asks the system for the port, because binding to port 0 makes it choose one. A failure here
  // does not fail the open and only leaves the port unknown.
  struct sockaddr_storage got = {};
  socklen_t got_len = sizeof got;
  char serv[NI_MAXSERV];
  int err = getsockname(fd, reinterpret_cast<sockaddr *>(&got), &got_len) ? EAI_SYSTEM : 0;
  if (!err) err = getnameinfo(reinterpret_cast<sockaddr *>(&got), got_len, nullptr, 0, serv, sizeof serv,
                              NI_NUMERICSERV);
  if (err) {
    log_message(h, LOG_ERROR, "getnameinfo: %s\n", gai_strerror(err));
    s->local_port = -1;
  } else {
    s->local_port = std::atoi(serv);
  }
  return 0;
}

// Listed sources are joined one by one in place of an any-source join. Blocking comes last, since
// a source can only be blocked in a group already joined.
int join_groups(URLContext *h, UdpState *s) {
  const auto *group = reinterpret_cast<const sockaddr *>(&s->dest_addr);
  int ret;
  if (s->filters.nb_include_addrs)
    ret = apply_source_list(h, s, group, s->filters.include_addrs, s->filters.nb_include_addrs, true);
  else
    ret = join_any_source(h, s, group);
  if (ret < 0) return ret;
  return apply_source_list(h, s, group, s->filters.exclude_addrs, s->filters.nb_exclude_addrs, false);
}

int set_buffers(URLContext *h, UdpState *s, bool reading) {
  if (reading) {
    if (setsockopt(s->fd, SOL_SOCKET, SO_RCVBUF, &s->buffer_size, sizeof s->buffer_size))
      net_log_error(h, LOG_WARNING, "setsockopt(SO_RECVBUF)");
    // The system may grant less than was asked without reporting an error, so the real size is
    // read back and a shortfall is logged.
    int got = 0;
    socklen_t len = sizeof got;
    if (getsockopt(s->fd, SOL_SOCKET, SO_RCVBUF, &got, &len)) {
      net_log_error(h, LOG_WARNING, "getsockopt(SO_RCVBUF)");
    } else {
      log_message(h, LOG_DEBUG, "end receive buffer size reported is %d\n", got);
      if (got < s->buffer_size)
        log_message(h, LOG_WARNING, "attempted to set receive buffer to size %d but it only ended up set as %d\n",
                    s->buffer_size, got);
    }
    // A socket can poll as readable and then have nothing to give, for example after a bad
    // checksum. Non-blocking mode keeps receive_loop from hanging there and missing the stop flag.
    return net_set_nonblock(s->fd, 1);
  }
  if (setsockopt(s->fd, SOL_SOCKET, SO_SNDBUF, &s->buffer_size, sizeof s->buffer_size)) {
    net_log_error(h, LOG_ERROR, "setsockopt(SO_SNDBUF)");
    return -errno;
  }
  return 0;
}

int udp_open_common(URLContext *h, const char *uri, int32_t flags) {
  UdpState *s = state_of(h);
  // Set before anything can fail, because udp_open calls udp_close on error and that closes any
  // descriptor not below zero.
  s->fd = -1;
  s->dscp = -1;
  const bool reading = flags & IO_READ, writing = flags & IO_WRITE;
  h->streamed = 1;
  if (s->buffer_size < 0) s->buffer_size = reading ? 393216 : 32768;
  int ret;
  if (s->sources && (ret = ip_parse_sources(h, s->sources, &s->filters)) < 0) return ret;
  if (s->block && (ret = ip_parse_blocks(h, s->block, &s->filters)) < 0) return ret;
  // Handled after the options so that the query wins, and before the remote address so that its
  // settings are ready for the socket.
  if (const char *query = std::strchr(uri, '?'); query && (ret = read_query(h, s, query, reading, writing)) < 0)
    return ret;

  h->max_packet = writing ? s->pkt_size : kMaxDatagram;
  h->rw_timeout = s->timeout;

  char host[1024];
  int port = -1;
  urlctx_split(nullptr, 0, nullptr, 0, host, sizeof host, &port, nullptr, 0, uri);
  if (host[0] && host[0] != '?') {
    // The descriptor is still -1, so a "connect" in the query is only noted here; the call itself
    // comes after the bind.
    if ((ret = udp_set_remote_url(h, uri)) < 0) return ret;
  } else if (writing) {
    // A writer needs a destination, whereas a reader may name only a port.
    return AVERR_INVAL;
  }
  // Multicast readers have to listen on the group's port, so the URL port overrides localport. A
  // unicast reader uses the URL port only if no local port was given.
  if (reading && (s->is_multicast || s->local_port < 0)) s->local_port = port;

  if ((ret = open_socket(h, s, reading)) < 0) return ret;
  if (s->is_multicast) {
    if (writing && (ret = set_multicast_ttl(h, s)) < 0) return ret;
    if (reading && (ret = join_groups(h, s)) < 0) return ret;
  }
  if ((ret = set_buffers(h, s, reading)) < 0) return ret;
  // Once connected, the socket accepts datagrams only from this peer, and sends need no address.
  if (s->is_connected &&
      connect(s->fd, reinterpret_cast<const sockaddr *>(&s->dest_addr), static_cast<socklen_t>(s->dest_addr_len))) {
    net_log_error(h, LOG_ERROR, "connect");
    return -errno;
  }

  // Comes last because the thread uses the descriptor, the filters and the connected state without
  // a lock. A fifo_size of 0 makes udp_read use the socket directly.
  if (reading && s->fifo_size) return start_thread(h, s, true);
  if (writing && s->bitrate) {
    if (s->fifo_size) return start_thread(h, s, false);
    log_message(h, LOG_WARNING, "'bitrate' option was set but 'circular_buffer_size' is not, but required\n");
  }
  return 0;
}

int udp_close(URLContext *h);

int udp_open(URLContext *h, const char *uri, int32_t flags) {
  const int ret = udp_open_common(h, uri, flags);
  if (ret < 0) udp_close(h);
  return ret;
}

int udplite_open(URLContext *h, const char *uri, int32_t flags) {
  UdpState *s = state_of(h);
  // Set before the common open, so that a udplite_coverage in the query still replaces it.
  s->udplite_coverage = kUdpLiteDefaultCoverage;
  return udp_open(h, uri, flags);
}

// ---- Transfers ----

int udp_read(URLContext *h, uint8_t *buf, int32_t size) {
  UdpState *s = state_of(h);
  if (UdpThreadState *t = s->shared) {
    std::unique_lock<std::mutex> lk(t->lock);
    bool waited = false;
    while (fifo_can_read(t->fifo) < 4) {
      // Tested only when no datagram is queued, so data received before a failure is delivered
      // first.
      if (t->error) return t->error;
      // Waits for at most one round and then returns AVERR_AGAIN, which gives the caller a regular
      // chance to stop.
      if ((h->flags & IO_NONBLOCK) || waited) return AVERR_AGAIN;
      t->cond.wait_for(lk, std::chrono::milliseconds(NET_POLL_MS));
      waited = true;
    }
    uint8_t head[4];
    (void)fifo_read(t->fifo, head, 4);
    const auto len = static_cast<int32_t>(get_le32(head));
    const int32_t take = std::min(len, size);
    if (take < len) log_message(h, LOG_WARNING, "Part of datagram lost due to insufficient buffer size\n");
    (void)fifo_read(t->fifo, buf, static_cast<size_t>(take));
    // The unread rest must be removed, or the next read would take payload for a length. A
    // datagram of 1316 bytes read into 1000 loses 316.
    fifo_drain(t->fifo, static_cast<size_t>(len - take));
    return take;
  }
  if (!(h->flags & IO_NONBLOCK)) {
    const int ret = net_wait_fd(s->fd, 0);
    if (ret < 0) return ret;
  }
  struct sockaddr_storage from = {};
  socklen_t from_len = sizeof from;
  const ssize_t n = recvfrom(s->fd, buf, static_cast<size_t>(size), 0, reinterpret_cast<sockaddr *>(&from), &from_len);
  if (n < 0) return -errno;
  // The rejected datagram is already off the socket, so there is nothing to return; AVERR_INTR
  // says so without looking like an end or an empty datagram.
  if (ip_check_source_lists(&from, &s->filters)) return AVERR_INTR;
  return static_cast<int>(n);
}

int udp_write(URLContext *h, const uint8_t *buf, int32_t size) {
  UdpState *s = state_of(h);
  if (UdpThreadState *t = s->shared) {
    std::lock_guard<std::mutex> lk(t->lock);
    // Reports a failure of the pacing thread, which therefore belongs to a datagram accepted
    // earlier.
    if (t->error) return t->error;
    // A full queue waits for the pacing thread; the retry loop polls the
    // interrupt hook meanwhile.
    if (fifo_can_write(t->fifo) < static_cast<size_t>(size) + 4) return AVERR_AGAIN;
    uint8_t head[4];
    put_le32(head, static_cast<uint32_t>(size));
    (void)fifo_write(t->fifo, head, 4);
    (void)fifo_write(t->fifo, buf, static_cast<size_t>(size));
    t->cond.notify_all();
    // Means queued, not sent.
    return size;
  }
  if (!(h->flags & IO_NONBLOCK)) {
    const int ret = net_wait_fd(s->fd, 1);
    if (ret < 0) return ret;
  }
  ssize_t n;
  if (s->is_connected)
    n = send(s->fd, buf, static_cast<size_t>(size), 0);
  else
    n = sendto(s->fd, buf, static_cast<size_t>(size), 0, reinterpret_cast<const sockaddr *>(&s->dest_addr),
               static_cast<socklen_t>(s->dest_addr_len));
  return n < 0 ? -errno : static_cast<int>(n);
}

int udp_close(URLContext *h) {
  UdpState *s = state_of(h);
  if (UdpThreadState *t = s->shared) {
    {
      std::lock_guard<std::mutex> lk(t->lock);
      t->close_requested = true;
      // A reader's thread stops at once; a writer's drains the queue first.
      if (h->flags & IO_READ) t->stop = true;
      t->cond.notify_all();
    }
    // Joined without the lock, which the thread needs in order to finish. For a writer this can
    // take as long as sending the queue at the set bitrate.
    if (t->thread.joinable()) t->thread.join();
  }
  if (s->is_multicast && (h->flags & IO_READ) && s->fd >= 0)
    leave_group(h, s, reinterpret_cast<const sockaddr *>(&s->dest_addr));
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
  // Has to follow the join, as the thread uses this memory until it ends.
  destroy_shared(&s->shared);
  ip_reset_filters(&s->filters);
  return 0;
}

// While a receive thread runs, it takes the datagrams off this descriptor, so polling it does not
// tell whether udp_read has data.
int udp_get_file_handle(URLContext *h) { return state_of(h)->fd; }

}  // namespace

int udp_set_remote_url(URLContext *h, const char *uri) noexcept {
  UdpState *s = state_of(h);
  char host[256], buf[16];
  int port = -1;
  urlctx_split(nullptr, 0, nullptr, 0, host, sizeof host, &port, nullptr, 0, uri);
  struct addrinfo *res = ip_resolve_host(h, host, port, SOCK_DGRAM, AF_UNSPEC, 0);
  if (!res) return AVERR_IO;
  std::memcpy(&s->dest_addr, res->ai_addr, std::min<size_t>(res->ai_addrlen, sizeof s->dest_addr));
  s->dest_addr_len = static_cast<int32_t>(res->ai_addrlen);
  freeaddrinfo(res);
  // Worked out anew for each address, since it decides on binding, joining and leaving.
  s->is_multicast = net_is_multicast(reinterpret_cast<const sockaddr *>(&s->dest_addr));
  if (const char *query = std::strchr(uri, '?'); query && find_query_tag(buf, sizeof buf, "connect", query)) {
    const int was_connected = s->is_connected;
    s->is_connected = std::atoi(buf);
    // Applies to a context that is already open. During opening the descriptor is negative, and
    // udp_open_common connects later.
    if (s->is_connected && !was_connected && s->fd >= 0 &&
        connect(s->fd, reinterpret_cast<const sockaddr *>(&s->dest_addr), static_cast<socklen_t>(s->dest_addr_len))) {
      s->is_connected = 0;
      net_log_error(h, LOG_ERROR, "connect");
      return AVERR_IO;
    }
  }
  return 0;
}

int udp_get_local_port(URLContext *h) noexcept { return state_of(h)->local_port; }

// extern is needed because a const object at namespace scope is otherwise private to its source
// file. priv_size has to be that of UdpState, the type state_of casts to.
extern const AVProtocolDef protocol_udp = {
    .name = "udp",
    .op_open = udp_open,
    .op_read = udp_read,
    .op_write = udp_write,
    .op_close = udp_close,
    .op_file_handle = udp_get_file_handle,
    .priv_class = &udp_class,
    .priv_size = sizeof(UdpState),
    .proto_flags = PROTO_NETWORK,
};

extern const AVProtocolDef protocol_udplite = {
    .name = "udplite",
    .op_open = udplite_open,
    .op_read = udp_read,
    .op_write = udp_write,
    .op_close = udp_close,
    .op_file_handle = udp_get_file_handle,
    .priv_class = &udplite_class,
    .priv_size = sizeof(UdpState),
    .proto_flags = PROTO_NETWORK,
};
