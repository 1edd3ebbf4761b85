// The address helpers of the network protocols: the no_proxy match, the
// multicast test and the source filter lists.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "format/io/net/net_socket.h"
#include "util/error.h"

namespace {

TEST(NetNoProxy, EntriesMatchTheHostOrItsParentDomains) {
  struct Case {
    const char *list, *host;
    int want;
  };
  const Case cases[] = {
      {"*.b.c", "a.b.c", 1}, {"*.b.c", "b.c", 1},   {"*.b.c", "xb.c", 0}, {".b.c", "a.b.c", 1},
      {".b.c", "b.c", 1},    {".b.c", "xb.c", 0},   {"b.c", "b.c", 1},    {"*", "anything", 1},
      {"x.y, b.c", "a.b.c", 1}, {"x.y,,  z", "b.c", 0}, {"c", "b.c", 1},  {"", "b.c", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(net_match_no_proxy(c.list, c.host), c.want) << c.list << " / " << c.host;
  EXPECT_EQ(net_match_no_proxy(nullptr, "b.c"), 0);
  EXPECT_EQ(net_match_no_proxy("*", nullptr), 0);
}

struct sockaddr_storage address(const char *text) {
  struct sockaddr_storage ss = {};
  if (std::strchr(text, ':')) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text, &a->sin6_addr), 1);
  } else {
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text, &a->sin_addr), 1);
  }
  return ss;
}

int multicast(const char *text) {
  const sockaddr_storage ss = address(text);
  return net_is_multicast(reinterpret_cast<const sockaddr *>(&ss));
}

TEST(NetAddress, MulticastRanges) {
  for (const char *a : {"224.0.0.1", "239.255.255.255", "ff02::1", "ff3e::8000:1"}) EXPECT_TRUE(multicast(a)) << a;
  for (const char *a : {"223.255.255.255", "240.0.0.1", "127.0.0.1", "fe80::1", "::1"}) EXPECT_FALSE(multicast(a)) << a;
}

TEST(NetSourceFilter, IncludeAndExcludeLists) {
  SourceFilter include = {}, exclude = {};
  ASSERT_EQ(ip_parse_sources(nullptr, "127.0.0.2,::1", &include), 0);
  ASSERT_EQ(ip_parse_blocks(nullptr, "127.0.0.3", &exclude), 0);
  EXPECT_EQ(include.nb_include_addrs, 2);
  const sockaddr_storage a2 = address("127.0.0.2"), a3 = address("127.0.0.3"), v6 = address("::1"),
                         v6other = address("::2");
  EXPECT_EQ(ip_check_source_lists(&a2, &include), 0);
  EXPECT_EQ(ip_check_source_lists(&v6, &include), 0);
  EXPECT_EQ(ip_check_source_lists(&a3, &include), 1);
  EXPECT_EQ(ip_check_source_lists(&v6other, &include), 1);
  EXPECT_EQ(ip_check_source_lists(&a3, &exclude), 1);
  EXPECT_EQ(ip_check_source_lists(&a2, &exclude), 0);
  EXPECT_EQ(ip_parse_blocks(nullptr, "127.0.0.9", &include), AVERR_INVAL);  // both lists at once
  EXPECT_EQ(ip_parse_sources(nullptr, "no-such-host.invalid", &exclude), AVERR_INVAL);
  ip_reset_filters(&include);
  ip_reset_filters(&exclude);
  EXPECT_EQ(include.nb_include_addrs + include.nb_exclude_addrs, 0);
  EXPECT_EQ(include.include_addrs, nullptr);
}

}  // namespace
