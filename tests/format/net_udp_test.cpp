// The udp and udplite protocols against Python peers on loopback: whole
// datagrams through the receive thread's circular buffer or straight from
// the socket, truncation, overruns, source filters, sending with packet
// limits and bitrate pacing, option errors and interrupts.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "format/io/net/proto_udp.h"
#include "format/io/url.h"
#include "support/io_test_kit.h"
#include "support/log_capture.h"
#include "support/net_peer.h"
#include "util/error.h"
#include "util/rational.h"

namespace {

using Bytes = std::vector<uint8_t>;
using netkit::Peer;

// A reader bound to an ephemeral port of 127.0.0.1; query adds options.
URLContext *open_reader(const std::string &scheme, const std::string &query, const IOInterruptHook *hook = nullptr) {
  URLContext *h = nullptr;
  const std::string url = scheme + "://@:0?localaddr=127.0.0.1" + query;
  EXPECT_EQ(urlctx_open(&h, url.c_str(), IO_READ, hook), 0) << url;
  return h;
}

std::string port_of(URLContext *h) { return std::to_string(udp_get_local_port(h)); }

// Reads datagrams until the read fails; their sizes, and the failure.
std::vector<int> read_sizes(URLContext *h, int *last, Bytes *first = nullptr) {
  std::vector<int> sizes;
  uint8_t buf[65536];
  for (;;) {
    const int n = urlctx_read(h, buf, sizeof buf);
    if (n < 0) {
      *last = n;
      return sizes;
    }
    if (first && sizes.empty()) first->assign(buf, buf + n);
    sizes.push_back(n);
  }
}

TEST(UdpProtocol, ReadsWholeDatagramsWithAndWithoutTheReceiveThread) {
  for (const char *fifo : {"", "&fifo_size=0"}) {
      SCOPED_TRACE(fifo);
      URLContext *h = open_reader("udp", std::string("&timeout=300000") + fifo);
      ASSERT_NE(h, nullptr);
      Peer peer({"udp-send", port_of(h), "20", "1316"});
      peer.expect("sent");
      int last = 0;
      Bytes first;
      EXPECT_EQ(read_sizes(h, &last, &first), std::vector<int>(20, 1316));
      EXPECT_EQ(first, netkit::pattern(1316));
      EXPECT_EQ(last, AVERR_IO);  // the read time-out
      urlctx_closep(&h);
      EXPECT_EQ(peer.finish(), 0);
    }
}

TEST(UdpProtocol, UdpLiteTalksToItself) {
  URLContext *r = open_reader("udplite", "&timeout=300000");
  ASSERT_NE(r, nullptr);
  URLContext *w = nullptr;
  const std::string url = "udplite://127.0.0.1:" + port_of(r) + "?pkt_size=500";
  ASSERT_EQ(urlctx_open(&w, url.c_str(), IO_WRITE, nullptr), 0);
  const Bytes data = netkit::pattern(500);
  for (int i = 0; i < 5; i++) ASSERT_EQ(urlctx_write(w, data.data(), 500), 500);
  int last = 0;
  Bytes first;
  EXPECT_EQ(read_sizes(r, &last, &first), std::vector<int>(5, 500));
  EXPECT_EQ(first, data);
  urlctx_closep(&w);
  urlctx_closep(&r);
}

TEST(UdpProtocol, ASmallBufferLosesTheRestOfTheDatagramWithAWarning) {
  URLContext *h = open_reader("udp", "&timeout=300000");
  ASSERT_NE(h, nullptr);
  Peer peer({"udp-send", port_of(h), "2", "2000"});
  peer.expect("sent");
  LogCapture log;
  uint8_t buf[1500];
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(urlctx_read(h, buf, sizeof buf), 1500);
    EXPECT_EQ(Bytes(buf, buf + 1500), netkit::pattern(1500));
  }
  EXPECT_EQ(log.count("Part of datagram lost due to insufficient buffer size\n"), 2);
  urlctx_closep(&h);
}

TEST(UdpProtocol, AnOverrunEndsTheStreamUnlessMadeNonFatal) {
  for (bool nonfatal : {false, true}) {
    SCOPED_TRACE(nonfatal ? "nonfatal" : "fatal");
    LogCapture log;
    // Room for two 1000-byte datagrams with their length words.
    URLContext *h = open_reader("udp", std::string("&timeout=300000&fifo_size=11") + (nonfatal ? "&overrun_nonfatal" : ""));
    ASSERT_NE(h, nullptr);
    Peer peer({"udp-send", port_of(h), "6", "1000"});
    peer.expect("sent");
    const std::string warning = nonfatal ? "Circular buffer overrun. Surviving due to overrun_nonfatal option\n"
                                         : "Circular buffer overrun. To avoid, increase fifo_size URL option. To "
                                           "survive in such case, use overrun_nonfatal option\n";
    while (!log.has(warning)) sleep_us(10000);  // the thread has met the full buffer
    int last = 0;
    const std::vector<int> sizes = read_sizes(h, &last);
    ASSERT_GE(sizes.size(), 2u);
    EXPECT_EQ(sizes[0], 1000);
    EXPECT_EQ(last, AVERR_IO);
    urlctx_closep(&h);
  }
}

TEST(UdpProtocol, SourceFiltersKeepOrDropSenders) {
  struct Case {
    const char *query;
    std::vector<int> want;  // from 127.0.0.1 come 300-byte datagrams, from 127.0.0.2 200-byte ones
  };
  const Case cases[] = {
      {"&sources=127.0.0.2", {200, 200}},
      {"&block=127.0.0.2", {300, 300}},
      {"&sources=127.0.0.2&fifo_size=0", {200, 200}},
      {"&block=127.0.0.2&fifo_size=0", {300, 300}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    URLContext *h = open_reader("udp", std::string("&timeout=300000") + c.query);
    ASSERT_NE(h, nullptr);
    Peer a({"udp-send", port_of(h), "2", "300", "127.0.0.1"});
    a.expect("sent");
    Peer b({"udp-send", port_of(h), "2", "200", "127.0.0.2"});
    b.expect("sent");
    int last = 0;
    EXPECT_EQ(read_sizes(h, &last), c.want);
    urlctx_closep(&h);
  }
  LogCapture log;
  URLContext *h = nullptr;
  EXPECT_EQ(urlctx_open(&h, "udp://@:0?sources=127.0.0.1&block=127.0.0.2", IO_READ, nullptr), AVERR_INVAL);
  EXPECT_TRUE(log.has("Simultaneously including and excluding sources is not supported.\n"));
}

TEST(UdpProtocol, WritesDatagramsOfAtMostPktSize) {
  for (const char *pacing : {"", "&connect=1", "&bitrate=2000000", "&bitrate=2000000&connect=1",
                             "&bitrate=2000000&fifo_size=0"}) {
    SCOPED_TRACE(pacing);
    Peer peer({"udp-recv"});
    const int port = peer.port();
    LogCapture log;
    URLContext *h = nullptr;
    const std::string url = "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1000" + pacing;
    ASSERT_EQ(urlctx_open(&h, url.c_str(), IO_WRITE, nullptr), 0);
    EXPECT_EQ(log.has("'bitrate' option was set but 'circular_buffer_size' is not, but required\n"),
              std::string(pacing).find("fifo_size=0") != std::string::npos);
    const Bytes data = netkit::pattern(1001);
    EXPECT_EQ(urlctx_write(h, data.data(), 1001), AVERR_IO);
    for (int i = 0; i < 30; i++) ASSERT_EQ(urlctx_write(h, data.data(), 1000), 1000);
    urlctx_closep(&h);  // a pacing thread sends everything queued first
    for (int i = 0; i < 30; i++) ASSERT_EQ(peer.expect("dgram "), "1000 ok") << i;
    EXPECT_EQ(peer.finish(), 0);
  }
}

TEST(UdpProtocol, OpenErrors) {
  LogCapture log;
  URLContext *h = nullptr;
  EXPECT_EQ(urlctx_open(&h, "udp://:1234", IO_WRITE, nullptr), AVERR_INVAL);
  EXPECT_EQ(urlctx_open(&h, "udp://127.0.0.1:1234?ttl=300", IO_WRITE, nullptr), AVERR_INVAL);
  EXPECT_TRUE(log.has("ttl(300) should be in range [0,255]\n"));
  EXPECT_EQ(urlctx_open(&h, "udp://no-such-host.invalid:1234", IO_WRITE, nullptr), AVERR_IO);
  EXPECT_TRUE(log.contains("getaddrinfo(no-such-host.invalid, 1234): "));
  EXPECT_EQ(h, nullptr);
}

TEST(UdpProtocol, AWaitingReadStopsOnInterrupt) {
  for (const char *fifo : {"", "&fifo_size=0"}) {
    SCOPED_TRACE(fifo);
    iokit::WatchedHook hook;
    const IOInterruptHook ih = hook.hook();
    URLContext *h = open_reader("udp", fifo, &ih);
    ASSERT_NE(h, nullptr);
    std::thread stopper([&] {
      hook.wait_asked(hook.asked + 5);
      hook.stop = 1;
    });
    uint8_t buf[100];
    EXPECT_EQ(urlctx_read(h, buf, sizeof buf), AVERR_EXIT);
    stopper.join();
    urlctx_closep(&h);
  }
}

}  // namespace
