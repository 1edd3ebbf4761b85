// The tcp protocol and the socket helpers against loopback peers: byte-exact
// transfers both ways, half-close, reset, refused and stalled connects, the
// staggered parallel connect, both listen modes, socket options, time-outs
// and interrupts at every blocking point.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "format/io/net/net_socket.h"
#include "format/io/url.h"
#include "support/io_test_kit.h"
#include "support/log_capture.h"
#include "support/net_peer.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/log.h"

namespace {

using Bytes = std::vector<uint8_t>;
using netkit::Peer;

std::string tcp_url(const char *host, int port, const std::string &query = "") {
  return std::string("tcp://") + host + ":" + std::to_string(port) + query;
}

// Reads until the end; the error that ended it (AVERR_EOF when all is well).
int read_all(URLContext *h, Bytes *out) {
  uint8_t chunk[10000];
  for (;;) {
    const int n = urlctx_read(h, chunk, sizeof chunk);
    if (n < 0) return n;
    out->insert(out->end(), chunk, chunk + n);
  }
}

int open_url(URLContext **h, const std::string &url, int32_t flags, const IOInterruptHook *hook = nullptr,
             AVStrDict **options = nullptr) {
  return urlctx_open(h, url.c_str(), flags, hook, options);
}

struct TransferCase {
  const char *name;
  const char *family;
  int size, chunk, delay_ms;
};

TEST(TcpProtocol, ReadsTheServersBytesExactlyThenTheEnd) {
  const TransferCase cases[] = {
      {"one large burst", "4", 1 << 20, 1 << 20, 0},
      {"many tiny writes", "4", 30011, 7, 0},
      {"slow pieces", "4", 20000, 1000, 5},
      {"over IPv6", "6", 100000, 4096, 0},
  };
  for (const TransferCase &c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer({"tcp-server", c.family, "send", std::to_string(c.size), std::to_string(c.chunk),
               std::to_string(c.delay_ms)});
    const int port = peer.port();
    URLContext *h = nullptr;
    ASSERT_EQ(open_url(&h, tcp_url(c.family[0] == '6' ? "[::1]" : "127.0.0.1", port), IO_READ), 0);
    EXPECT_TRUE(h->streamed);
    Bytes got;
    EXPECT_EQ(read_all(h, &got), AVERR_EOF);
    EXPECT_EQ(got, netkit::pattern(static_cast<size_t>(c.size)));
    urlctx_closep(&h);
    EXPECT_EQ(peer.finish(), 0);
  }
}

TEST(TcpProtocol, HalfCloseLetsThePeerAnswerAfterOurEnd) {
  Peer peer({"tcp-server", "4", "echo"});
  const int port = peer.port();
  URLContext *h = nullptr;
  ASSERT_EQ(open_url(&h, tcp_url("127.0.0.1", port), IO_READ_WRITE), 0);
  const Bytes data = netkit::pattern(300001);
  ASSERT_EQ(urlctx_write(h, data.data(), static_cast<int32_t>(data.size())), 300001);
  ASSERT_EQ(urlctx_shutdown(h, IO_WRITE), 0);
  EXPECT_EQ(peer.expect("received "), "300001");
  Bytes got;
  EXPECT_EQ(read_all(h, &got), AVERR_EOF);
  EXPECT_EQ(got, data);
  urlctx_closep(&h);
  EXPECT_EQ(peer.finish(), 0);
}

TEST(TcpProtocol, AResetIsAnErrorNotTheEnd) {
  Peer peer({"tcp-server", "4", "rst"});
  const int port = peer.port();
  URLContext *h = nullptr;
  ASSERT_EQ(open_url(&h, tcp_url("127.0.0.1", port), IO_READ_WRITE), 0);
  const uint8_t byte = 1;
  ASSERT_EQ(urlctx_write(h, &byte, 1), 1);
  EXPECT_EQ(peer.finish(), 0);
  Bytes got;
  EXPECT_EQ(read_all(h, &got), -ECONNRESET);
  urlctx_closep(&h);
}

TEST(TcpProtocol, UrlErrors) {
  LogCapture log;
  URLContext *h = nullptr;
  EXPECT_EQ(open_url(&h, "tcp://127.0.0.1", IO_READ), AVERR_INVAL);
  EXPECT_TRUE(log.has("Port missing in uri\n", LOG_ERROR));
  EXPECT_EQ(open_url(&h, "tcp://127.0.0.1:70000", IO_READ), AVERR_INVAL);
  EXPECT_EQ(open_url(&h, "tcp://no-such-host.invalid:80", IO_READ), AVERR_IO);
  EXPECT_TRUE(log.contains("Failed to resolve hostname no-such-host.invalid: "));
  EXPECT_EQ(open_url(&h, "tcp://127.0.0.1:80?listen=3", IO_READ), AVERR_INVAL);
  EXPECT_EQ(h, nullptr);
}

TEST(TcpProtocol, ARefusedConnectionIsOneErrorLineWithoutThePassword) {
  const int port = netkit::free_port(SOCK_STREAM);
  LogCapture log;
  URLContext *h = nullptr;
  const std::string url = "tcp://user:secret@127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(open_url(&h, url, IO_READ), -ECONNREFUSED);
  int errors = 0;
  for (const LogCapture::Line &l : log.lines())
    if (l.level <= LOG_ERROR) errors++;
  EXPECT_EQ(errors, 1);
  EXPECT_TRUE(log.contains("Connection to tcp://user:***@127.0.0.1:" + std::to_string(port) +
                           " failed: Connection refused"))
      << log.all();
  EXPECT_FALSE(log.contains("secret"));
}

TEST(TcpProtocol, AStalledConnectEndsByTimeoutOrInterrupt) {
  Peer peer({"tcp-stall", "4"});
  const int port = peer.port();
  {
    LogCapture log;
    URLContext *h = nullptr;
    EXPECT_EQ(open_url(&h, tcp_url("127.0.0.1", port, "?timeout=300000"), IO_READ), AVERR_TIMEDOUT);
    EXPECT_TRUE(log.contains("failed: Connection timed out"));
  }
  {
    LogCapture log;
    iokit::WatchedHook hook;
    const IOInterruptHook ih = hook.hook();
    std::thread stopper([&] {
      hook.wait_asked(5);
      hook.stop = 1;
    });
    URLContext *h = nullptr;
    EXPECT_EQ(open_url(&h, tcp_url("127.0.0.1", port), IO_READ, &ih), AVERR_EXIT);
    stopper.join();
    EXPECT_FALSE(log.contains("Connection to"));  // an abort says nothing more
  }
  EXPECT_EQ(peer.finish(), 0);
}

TEST(TcpProtocol, AStalledReadEndsByTimeoutOrInterrupt) {
  for (bool by_interrupt : {false, true}) {
    SCOPED_TRACE(by_interrupt ? "interrupt" : "timeout");
    Peer peer({"tcp-server", "4", "hold"});
    const int port = peer.port();
    iokit::WatchedHook hook;
    const IOInterruptHook ih = hook.hook();
    URLContext *h = nullptr;
    ASSERT_EQ(open_url(&h, tcp_url("127.0.0.1", port, by_interrupt ? "" : "?timeout=200000"), IO_READ, &ih), 0);
    peer.expect("accepted");
    std::thread stopper;
    if (by_interrupt)
      stopper = std::thread([&] {
        hook.wait_asked(hook.asked + 5);
        hook.stop = 1;
      });
    uint8_t b[16];
    EXPECT_EQ(urlctx_read(h, b, sizeof b), by_interrupt ? AVERR_EXIT : AVERR_TIMEDOUT);
    if (stopper.joinable()) stopper.join();
    urlctx_closep(&h);
    EXPECT_EQ(peer.finish(), 0);
  }
}

TEST(TcpProtocol, ListenOneServesOneClient) {
  const int port = netkit::free_port(SOCK_STREAM);
  Peer client({"tcp-client", std::to_string(port), "123457"});
  URLContext *h = nullptr;
  ASSERT_EQ(open_url(&h, tcp_url("127.0.0.1", port, "?listen"), IO_READ_WRITE), 0);
  Bytes got;
  EXPECT_EQ(read_all(h, &got), AVERR_EOF);
  EXPECT_EQ(got, netkit::pattern(123457));
  const Bytes reply = netkit::pattern(4321);
  EXPECT_EQ(urlctx_write(h, reply.data(), static_cast<int32_t>(reply.size())), 4321);
  urlctx_closep(&h);
  EXPECT_EQ(client.expect("got "), "4321 ok");
  EXPECT_EQ(client.finish(), 0);
}

TEST(TcpProtocol, ListenOneGivesUpAfterListenTimeoutAndOnInterrupt) {
  const int port = netkit::free_port(SOCK_STREAM);
  URLContext *h = nullptr;
  AVStrDict *opts = nullptr;
  ASSERT_EQ(strdict_set(&opts, "listen", "1", 0), 0);
  ASSERT_EQ(strdict_set(&opts, "listen_timeout", "200", 0), 0);
  EXPECT_EQ(open_url(&h, tcp_url("127.0.0.1", port), IO_READ, nullptr, &opts), AVERR_TIMEDOUT);
  strdict_free(&opts);

  iokit::WatchedHook hook;
  const IOInterruptHook ih = hook.hook();
  std::thread stopper([&] {
    hook.wait_asked(5);
    hook.stop = 1;
  });
  EXPECT_EQ(open_url(&h, tcp_url("127.0.0.1", port, "?listen=1"), IO_READ, &ih), AVERR_EXIT);
  stopper.join();
}

TEST(TcpProtocol, ListenTwoAcceptsClientAfterClient) {
  const int port = netkit::free_port(SOCK_STREAM);
  URLContext *server = nullptr;
  AVStrDict *opts = nullptr;
  ASSERT_EQ(strdict_set(&opts, "listen", "2", 0), 0);
  ASSERT_EQ(open_url(&server, tcp_url("", port), IO_READ_WRITE, nullptr, &opts), 0);
  strdict_free(&opts);
  for (int size : {5000, 77777}) {
    Peer client({"tcp-client", std::to_string(port), std::to_string(size)});
    URLContext *c = nullptr;
    ASSERT_EQ(urlctx_accept(server, &c), 0);
    ASSERT_EQ(urlctx_handshake(c), 0);
    Bytes got;
    EXPECT_EQ(read_all(c, &got), AVERR_EOF);
    EXPECT_EQ(got, netkit::pattern(static_cast<size_t>(size)));
    EXPECT_EQ(urlctx_write(c, got.data(), static_cast<int32_t>(got.size())), size);
    urlctx_closep(&c);
    EXPECT_EQ(client.expect("got "), std::to_string(size) + " ok");
    EXPECT_EQ(client.finish(), 0);
  }
  urlctx_closep(&server);
}

TEST(TcpProtocol, SocketOptionsReachTheSocket) {
  Peer peer({"tcp-server", "4", "hold"});
  const int port = peer.port();
  URLContext *h = nullptr;
  AVStrDict *opts = nullptr;
  ASSERT_EQ(strdict_set(&opts, "recv_buffer_size", "65536", 0), 0);
  ASSERT_EQ(strdict_set(&opts, "send_buffer_size", "32768", 0), 0);
  ASSERT_EQ(strdict_set(&opts, "tcp_mss", "1000", 0), 0);
  ASSERT_EQ(open_url(&h, tcp_url("127.0.0.1", port, "?tcp_nodelay=1"), IO_READ, nullptr, &opts), 0);
  EXPECT_EQ(strdict_count(opts), 0);
  strdict_free(&opts);
  const int fd = urlctx_get_file_handle(h);
  int v = 0;
  socklen_t len = sizeof v;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len), 0);
  EXPECT_GE(v, 65536);
  EXPECT_EQ(urlctx_get_short_seek(h), v);
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, &len), 0);
  EXPECT_GE(v, 32768);
  urlctx_closep(&h);
  EXPECT_EQ(peer.finish(), 0);
}

// A hand-made address list, as getaddrinfo would return it.
struct AddressList {
  std::vector<struct sockaddr_storage> addrs;
  std::vector<struct addrinfo> entries;
  explicit AddressList(const std::vector<std::pair<const char *, int>> &hosts)
      : addrs(hosts.size()), entries(hosts.size()) {
    for (size_t i = 0; i < hosts.size(); i++) {
      struct sockaddr_storage &ss = addrs[i];
      ss = {};
      struct addrinfo &ai = entries[i];
      ai = {};
      if (std::strchr(hosts[i].first, ':')) {
        auto *a6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(hosts[i].second));
        inet_pton(AF_INET6, hosts[i].first, &a6->sin6_addr);
        ai.ai_addrlen = sizeof(sockaddr_in6);
      } else {
        auto *a4 = reinterpret_cast<sockaddr_in *>(&ss);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(hosts[i].second));
        inet_pton(AF_INET, hosts[i].first, &a4->sin_addr);
        ai.ai_addrlen = sizeof(sockaddr_in);
      }
      ai.ai_family = ss.ss_family;
      ai.ai_socktype = SOCK_STREAM;
      ai.ai_addr = reinterpret_cast<sockaddr *>(&ss);
      ai.ai_next = i + 1 < hosts.size() ? &entries[i + 1] : nullptr;
    }
  }
  struct addrinfo *head() { return &entries[0]; }
};

std::vector<std::string> lines_starting(const LogCapture &log, const std::string &prefix) {
  std::vector<std::string> out;
  for (const LogCapture::Line &l : log.lines())
    if (!l.text.compare(0, prefix.size(), prefix)) out.push_back(l.text);
  return out;
}

TEST(TcpParallelConnect, FamiliesAlternateAndALaterAttemptWinsWhileTheFirstStalls) {
  Peer stall_a({"tcp-stall", "4"});
  Peer stall_b({"tcp-stall", "4"});
  Peer good({"tcp-server", "6", "send", "1000", "1000", "0"});
  const int pa = stall_a.port(), pb = stall_b.port(), pg = good.port();
  AddressList list({{"127.0.0.1", pa}, {"127.0.0.1", pb}, {"::1", pg}});
  URLContext *h = nullptr;
  ASSERT_EQ(urlctx_alloc(&h, "tcp://example:1", IO_READ, nullptr), 0);
  LogCapture log(LOG_DEBUG);
  int fd = -1;
  ASSERT_EQ(net_connect_parallel(list.head(), 10000, 3, h, &fd, nullptr, nullptr), 0);
  const std::string a = " port " + std::to_string(pa) + "\n", b = " port " + std::to_string(pb) + "\n",
                    g = " port " + std::to_string(pg) + "\n";
  const std::vector<std::string> want_order = {"Address 127.0.0.1" + a, "Address ::1" + g, "Address 127.0.0.1" + b};
  const std::vector<std::string> addresses = lines_starting(log, "Address ");
  ASSERT_EQ(addresses.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(addresses.begin() + 3, addresses.end()), want_order);
  EXPECT_EQ(lines_starting(log, "Starting connection attempt to "),
            (std::vector<std::string>{"Starting connection attempt to 127.0.0.1" + a,
                                      "Starting connection attempt to ::1" + g}));
  EXPECT_TRUE(log.has("Successfully connected to ::1" + g));
  ASSERT_EQ(net_set_nonblock(fd, 0), 0);
  uint8_t buf[2000];
  ssize_t n, total = 0;
  while ((n = recv(fd, buf, sizeof buf, MSG_WAITALL)) > 0) total += n;
  EXPECT_EQ(total, 1000);
  close(fd);
  urlctx_closep(&h);
  EXPECT_EQ(good.finish(), 0);
}

TEST(TcpParallelConnect, AtMostThreeAttemptsAtOnce) {
  Peer s1({"tcp-stall", "4"}), s2({"tcp-stall", "4"}), s3({"tcp-stall", "4"}), s4({"tcp-stall", "4"});
  const int p[4] = {s1.port(), s2.port(), s3.port(), s4.port()};
  AddressList list({{"127.0.0.1", p[0]}, {"127.0.0.1", p[1]}, {"127.0.0.1", p[2]}, {"127.0.0.1", p[3]}});
  URLContext *h = nullptr;
  ASSERT_EQ(urlctx_alloc(&h, "tcp://example:1", IO_READ, nullptr), 0);
  LogCapture log(LOG_VERBOSE);
  int fd = -1;
  EXPECT_EQ(net_connect_parallel(list.head(), 700, 5, h, &fd, nullptr, nullptr), AVERR_TIMEDOUT);
  EXPECT_EQ(fd, -1);
  std::vector<std::string> events;
  for (const LogCapture::Line &l : log.lines()) {
    if (!l.text.compare(0, 9, "Starting ")) events.push_back("start");
    if (l.text.find("failed: ") != std::string::npos && !l.text.compare(0, 10, "Connection")) events.push_back("fail");
  }
  // The fourth attempt waits for the first to give up; the last line is the
  // one error line of the whole connect.
  const std::vector<std::string> want = {"start", "start", "start", "fail", "start", "fail", "fail", "fail", "fail"};
  EXPECT_EQ(events, want) << log.all();
  urlctx_closep(&h);
}

}  // namespace
