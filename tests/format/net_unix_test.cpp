// The unix protocol against Python peers: stream connect and listen,
// datagram and seqpacket message boundaries, interrupts, and paths too long
// for a socket address.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "format/io/url.h"
#include "support/io_test_kit.h"
#include "support/log_capture.h"
#include "support/net_peer.h"
#include "util/dict.h"
#include "util/error.h"

namespace {

using Bytes = std::vector<uint8_t>;
using netkit::Peer;

// Opens "unix:" URLs as client and as listener and checks the bytes, message sizes, error codes
// and leftover socket files against a helper process on the other end. Each test keeps its socket
// in its own temporary directory and opens it through open_unix, which turns the type and role
// into protocol options. Lines printed by the peer, such as "ready", tell the test when it may go
// on, and finish() must give 0 at the end.
bool exists(const std::string &path) {
  struct stat st;
  return !lstat(path.c_str(), &st);
}

// The role is chosen by option, not by URL: "listen" is set only for a listener, so a client
// leaves it out entirely. Returns what urlctx_open gives, 0 on success or a negative error.
int open_unix(URLContext **h, const std::string &path, int32_t flags, const char *type, bool listen,
              const IOInterruptHook *hook = nullptr) {
  AVStrDict *opts = nullptr;
  if (strdict_set(&opts, "type", type, 0) < 0 || (listen && strdict_set(&opts, "listen", "1", 0) < 0))
    return AVERR_NOMEM;
  const int ret = urlctx_open(h, ("unix:" + path).c_str(), flags, hook, &opts);
  // urlctx_open gets the dictionary by address, and whatever it leaves there is freed here whether
  // the open worked or not.
  strdict_free(&opts);
  return ret;
}

TEST(UnixProtocol, StreamReadsAndWritesExactlyWithHalfClose) {
  iokit::TempDir tmp;
  const std::string path = tmp.path("s.sock");
  Peer peer({"unix-server", "stream", path, "echo"});
  // The server must have its socket in place before the connect below; connecting to a missing
  // path fails at once with -ENOENT.
  peer.expect("ready");
  URLContext *h = nullptr;
  ASSERT_EQ(open_unix(&h, path, IO_READ_WRITE, "stream", false), 0);
  const Bytes data = netkit::pattern(200003);
  ASSERT_EQ(urlctx_write(h, data.data(), static_cast<int32_t>(data.size())), 200003);
  // Ends only the sending direction. The peer sees the end of its input and can report the total,
  // while the read side stays open for the echo.
  ASSERT_EQ(shutdown(urlctx_get_file_handle(h), SHUT_WR), 0);
  EXPECT_EQ(peer.expect("received "), "200003");
  Bytes got;
  uint8_t chunk[9000];
  int n;
  while ((n = urlctx_read(h, chunk, sizeof chunk)) > 0) got.insert(got.end(), chunk, chunk + n);
  // The loop stops on zero as well as on errors, so this tells a clean end of stream from a broken
  // one.
  EXPECT_EQ(n, AVERR_EOF);
  EXPECT_EQ(got, data);
  urlctx_closep(&h);
  EXPECT_EQ(peer.finish(), 0);
}

// Listening: stream reads to the end; datagram and seqpacket keep each
// message whole.
TEST(UnixProtocol, ListenerReceivesFromAClientOfEachType) {
  struct Case {
    const char *type;
    // For the message types, size is a whole multiple of chunk: 9000 / 1000 gives 9 datagrams and
    // 9000 / 900 gives 10 seqpacket messages.
    int size, chunk;
  };
  for (const Case &c : {Case{"stream", 100000, 3000}, Case{"datagram", 9000, 1000}, Case{"seqpacket", 9000, 900}}) {
    SCOPED_TRACE(c.type);
    iokit::TempDir tmp;
    const std::string path = tmp.path("l.sock");
    // The client is started first because opening a stream listener waits for a connection;
    // started afterwards, it would never get its turn.
    Peer client({"unix-client", c.type, path, std::to_string(c.size), std::to_string(c.chunk)});
    URLContext *h = nullptr;
    ASSERT_EQ(open_unix(&h, path, IO_READ, c.type, true), 0);
    client.expect("sent");
    Bytes got;
    uint8_t chunk[65536];
    std::vector<int> sizes;
    // Counts bytes instead of reading to the end, since a datagram socket has no end of stream to
    // wait for.
    while (got.size() < static_cast<size_t>(c.size)) {
      const int n = urlctx_read(h, chunk, sizeof chunk);
      ASSERT_GT(n, 0);
      sizes.push_back(n);
      got.insert(got.end(), chunk, chunk + n);
    }
    EXPECT_EQ(got, netkit::pattern(static_cast<size_t>(c.size)));
    if (std::string(c.type) != "stream") {
      // Two messages merged into one read, or one split over two, would change this list even
      // though the joined bytes still matched.
      EXPECT_EQ(sizes, std::vector<int>(static_cast<size_t>(c.size / c.chunk), c.chunk));
    } else {
      EXPECT_EQ(urlctx_read(h, chunk, sizeof chunk), AVERR_EOF);
    }
    urlctx_closep(&h);
    EXPECT_FALSE(exists(path));  // the listener removes its socket file
    EXPECT_EQ(client.finish(), 0);
  }
}

TEST(UnixProtocol, AWaitingListenerStopsOnInterruptAndCleansUp) {
  iokit::TempDir tmp;
  const std::string path = tmp.path("w.sock");
  iokit::WatchedHook hook;
  const IOInterruptHook ih = hook.hook();
  // The open below blocks this thread, so the stop has to come from another one. It waits for the
  // hook to be asked first, which makes the interrupt hit a wait already under way.
  std::thread stopper([&] {
    hook.wait_asked(5);
    hook.stop = 1;
  });
  URLContext *h = nullptr;
  EXPECT_EQ(open_unix(&h, path, IO_READ, "stream", true, &ih), AVERR_EXIT);
  stopper.join();
  EXPECT_FALSE(exists(path));
}

TEST(UnixProtocol, ConnectingToNothingFails) {
  iokit::TempDir tmp;
  URLContext *h = nullptr;
  LogCapture log;
  EXPECT_EQ(open_unix(&h, tmp.path("none.sock"), IO_READ, "stream", false), -ENOENT);
  EXPECT_TRUE(log.contains("failed: No such file or directory"));
}

TEST(UnixProtocol, APathTooLongForTheSocketAddressIsRefusedNotCut) {
  iokit::TempDir tmp;
  // One byte of sun_path is kept for the terminating zero; on Linux that leaves 107 of 108.
  const size_t room = sizeof(sockaddr_un::sun_path) - 1;
  // The truncated name exists and must survive a listener on the long one.
  std::string base = tmp.dir + "/";
  base += std::string(room - base.size(), 'x');
  ASSERT_EQ(base.size(), room);
  const std::vector<uint8_t> keep = {1, 2, 3};
  // write_file takes a name inside the directory, so the directory and its slash are cut off
  // again.
  const std::string cut = tmp.write_file(base.substr(tmp.dir.size() + 1), keep);
  LogCapture log;
  URLContext *h = nullptr;
  // Two characters too many for the listener, one for the client; on Linux that is 109 and 108
  // characters, and 108 would fill sun_path with no room for the zero.
  EXPECT_EQ(open_unix(&h, base + "yz", IO_READ, "stream", true), AVERR_INVAL);
  EXPECT_EQ(open_unix(&h, base + "y", IO_READ, "stream", false), AVERR_INVAL);
  EXPECT_TRUE(log.contains("Socket path is too long"));
  EXPECT_EQ(iokit::TempDir::read_file(cut), keep);
  // The longest path that fits works.
  std::string fits = tmp.dir + "/" + std::string(room - tmp.dir.size() - 1, 'f');
  Peer client({"unix-client", "stream", fits, "10", "10"});
  ASSERT_EQ(open_unix(&h, fits, IO_READ, "stream", true), 0);
  uint8_t b[16];
  EXPECT_EQ(urlctx_read_complete(h, b, 10), 10);
  urlctx_closep(&h);
  EXPECT_EQ(client.finish(), 0);
}

}  // namespace
