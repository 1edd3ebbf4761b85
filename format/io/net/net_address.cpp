// Address resolution, multicast tests, multicast source filters and the
// no_proxy match.
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "format/io/net/net_socket.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// Compares family and address bytes only. Ports are ignored, because a filter entry is resolved
// with port 0 while a real sender has a port. Families other than IPv4 and IPv6 never match.
bool same_address(const struct sockaddr_storage *a, const struct sockaddr_storage *b) {
  if (a->ss_family != b->ss_family) return false;
  if (a->ss_family == AF_INET)
    return !std::memcmp(&reinterpret_cast<const sockaddr_in *>(a)->sin_addr,
                        &reinterpret_cast<const sockaddr_in *>(b)->sin_addr, sizeof(in_addr));
  if (a->ss_family == AF_INET6)
    return !std::memcmp(&reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr,
                        &reinterpret_cast<const sockaddr_in6 *>(b)->sin6_addr, sizeof(in6_addr));
  return false;
}

bool in_list(const struct sockaddr_storage *source, const struct sockaddr_storage *list, int32_t count) {
  for (int32_t i = 0; i < count; i++)
    if (same_address(source, &list[i])) return true;
  return false;
}

// Appends every comma-separated host of buf to the list.
int parse_list(void *log_ctx, const char *buf, struct sockaddr_storage **list, int32_t *count) {
  const char *p = buf;
  while (p && *p) {
    const char *comma = std::strchr(p, ',');
    const size_t len = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
    char host[256];
    // The name and its terminator must fit, so 255 characters is the longest entry accepted.
    if (len >= sizeof host) return AVERR_INVAL;
    std::memcpy(host, p, len);
    host[len] = 0;
    struct addrinfo *ai = ip_resolve_host(log_ctx, host, 0, SOCK_DGRAM, AF_UNSPEC, 0);
    // One name that does not resolve fails the whole call. Entries appended before it stay in the
    // list until ip_reset_filters releases them.
    if (!ai) return AVERR_INVAL;
    auto *grown = static_cast<struct sockaddr_storage *>(
        mem_realloc_array(*list, static_cast<size_t>(*count) + 1, sizeof(struct sockaddr_storage)));
    if (!grown) {
      freeaddrinfo(ai);
      return AVERR_NOMEM;
    }
    *list = grown;
    std::memset(&grown[*count], 0, sizeof grown[*count]);
    // Takes the first address the name resolves to. The slot was zeroed first because an IPv4
    // address fills just part of it.
    std::memcpy(&grown[*count], ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof grown[*count]));
    (*count)++;
    freeaddrinfo(ai);
    p = comma ? comma + 1 : nullptr;
  }
  return 0;
}

int parse_filter_list(void *log_ctx, const char *buf, SourceFilter *f, bool exclude) {
  int ret = exclude ? parse_list(log_ctx, buf, &f->exclude_addrs, &f->nb_exclude_addrs)
                    : parse_list(log_ctx, buf, &f->include_addrs, &f->nb_include_addrs);
  if (ret < 0) return ret;
  // The counts accumulate in f across calls, so this also catches sources parsed in one call and
  // blocks in another.
  if (f->nb_include_addrs && f->nb_exclude_addrs) {
    log_message(log_ctx, LOG_ERROR, "Simultaneously including and excluding sources is not supported.\n");
    return AVERR_INVAL;
  }
  return 0;
}

}  // namespace

struct addrinfo *ip_resolve_host(void *log_ctx, const char *host, int port, int type, int family,
                                 int flags) noexcept {
  char serv[16] = "0";
  // A port of 0 or less keeps the service "0", which leaves the port unset.
  if (port > 0) std::snprintf(serv, sizeof serv, "%d", port);
  // An empty name or one starting with '?' becomes null, which getaddrinfo reads as the wildcard
  // address with AI_PASSIVE and as loopback without it.
  if (host && (!host[0] || host[0] == '?')) host = nullptr;
  struct addrinfo hints = {};
  hints.ai_socktype = type;
  hints.ai_family = family;
  hints.ai_flags = flags;
  struct addrinfo *res = nullptr;
  // Errors here are getaddrinfo's own codes, not errno values, hence gai_strerror. On success the
  // caller owns the list and frees it with freeaddrinfo.
  const int err = getaddrinfo(host, serv, &hints, &res);
  if (err) {
    log_message(log_ctx, LOG_ERROR, "getaddrinfo(%s, %s): %s\n", host ? host : "unknown", serv, gai_strerror(err));
    return nullptr;
  }
  return res;
}

int ip_parse_sources(void *log_ctx, const char *buf, SourceFilter *filters) noexcept {
  return parse_filter_list(log_ctx, buf, filters, false);
}

int ip_parse_blocks(void *log_ctx, const char *buf, SourceFilter *filters) noexcept {
  return parse_filter_list(log_ctx, buf, filters, true);
}

// Returns 1 when the sender must be ignored. A listed exclusion always rejects; a non-empty
// include list rejects whoever is not on it; with both lists empty everyone passes.
int ip_check_source_lists(const struct sockaddr_storage *source, const SourceFilter *filters) noexcept {
  if (in_list(source, filters->exclude_addrs, filters->nb_exclude_addrs)) return 1;
  if (filters->nb_include_addrs && !in_list(source, filters->include_addrs, filters->nb_include_addrs)) return 1;
  return 0;
}

void ip_reset_filters(SourceFilter *filters) noexcept {
  mem_free(filters->include_addrs);
  mem_free(filters->exclude_addrs);
  // Clearing pointers and counts lets the same structure be filled or reset again without a second
  // free of the old lists.
  filters->include_addrs = filters->exclude_addrs = nullptr;
  filters->nb_include_addrs = filters->nb_exclude_addrs = 0;
}

// IPv4 addresses are stored in network order while IN_MULTICAST expects host order, hence the
// ntohl. The IPv6 macro works on the bytes directly. Other families give 0.
int net_is_multicast(const struct sockaddr *addr) noexcept {
  if (addr->sa_family == AF_INET)
    return IN_MULTICAST(ntohl(reinterpret_cast<const sockaddr_in *>(addr)->sin_addr.s_addr));
  if (addr->sa_family == AF_INET6)
    return IN6_IS_ADDR_MULTICAST(&reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr);
  return 0;
}

// Entries are separated by spaces or commas and match the host itself or its subdomains,
// case-sensitively. Both "lan" and "*.lan" match "lan" and "nas.lan".
int net_match_no_proxy(const char *no_proxy, const char *host) noexcept {
  if (!no_proxy || !host) return 0;
  const size_t host_len = std::strlen(host);
  const char *p = no_proxy;
  while (*p) {
    p += std::strspn(p, " ,");
    const size_t len = std::strcspn(p, " ,");
    if (!len) break;
    const char *entry = p;
    size_t entry_len = len;
    p += len;
    if (entry_len == 1 && entry[0] == '*') return 1;
    if (entry[0] == '*') entry++, entry_len--;
    if (entry_len && entry[0] == '.') entry++, entry_len--;
    // An entry longer than the host cannot match, and letting it through would place tail before
    // the start of host.
    if (!entry_len || entry_len > host_len) continue;
    const char *tail = host + host_len - entry_len;
    if (std::strncmp(tail, entry, entry_len)) continue;
    // The suffix must begin at a label boundary: "lan" is rejected for "vlan" because 'v' precedes
    // it. Testing for equal length first avoids reading the character before host.
    if (entry_len == host_len || tail[-1] == '.') return 1;
  }
  return 0;
}
