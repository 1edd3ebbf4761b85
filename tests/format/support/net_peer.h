// Loopback peers for the network protocol tests: a small Python program
// (run by /usr/bin/python3) that plays one side of a TCP, UDP or Unix-socket
// conversation, reports its events on standard output line by line and runs
// until told to stop or until its script is done.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace netkit {

// Byte i of the peers' pattern: (i * 7 + i / 251) & 0xFF, as iokit::pattern.
std::vector<uint8_t> pattern(size_t size);

class Peer {
 public:
  // Starts the peer with the given arguments (see net_peer.cpp for the
  // roles). Fails the running test when it cannot start.
  explicit Peer(const std::vector<std::string> &args);
  ~Peer();
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  // The next line the peer printed (without the newline); empty at its end.
  std::string line();
  // Skips lines until one starts with prefix; returns the rest of it.
  std::string expect(const std::string &prefix);
  // The port of the peer's "port N" line.
  int port();
  // Closes the peer's standard input (its signal to finish) and waits for
  // it; its exit status.
  int finish();

 private:
  pid_t pid_ = -1;
  int to_peer_ = -1;
  int from_peer_ = -1;
  std::string buffered_;
};

// A free TCP (or UDP) port on 127.0.0.1 at the time of the call.
int free_port(int type);

}  // namespace netkit
