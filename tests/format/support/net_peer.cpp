#include "net_peer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char **environ;

namespace netkit {
namespace {

// Roles (argv after the program):
//   tcp-server FAMILY ACTION...  listen on the loopback of family 4 or 6,
//                                print "port N", accept one client, print
//                                "accepted", then do ACTION
//   tcp-stall FAMILY             a listener whose accept queue is full:
//                                connects to it never complete
//   tcp-client PORT N            connect (retrying while refused), send N
//                                pattern bytes, half-close, read to the end,
//                                print "got LEN ok" (or "bad" when what came
//                                back is not the pattern)
//   unix-server TYPE PATH ACTION the same on a Unix socket (stream or
//                                seqpacket); "ready" once listening
//   unix-client TYPE PATH N CHUNK connect (retrying while the path is not
//                                there), send N pattern bytes in CHUNK-sized
//                                messages, print "sent", wait for stdin's end
//   udp-send PORT N SIZE [FROM]  send N datagrams of the first SIZE pattern
//                                bytes to 127.0.0.1:PORT (from address FROM),
//                                print "sent"
//   udp-recv                     bind 127.0.0.1, print "port N", then print
//                                "dgram LEN ok" per datagram ("bad" when it is
//                                not the pattern's start) until stdin ends
//   tls-server CERT KEY MODE N   a TLS server on 127.0.0.1 (Python's ssl):
//                                "port N", then after the handshake "sni NAME"
//                                (or "-") and N pattern bytes, ended with
//                                close_notify (MODE close_notify) or by closing
//                                the bare socket (truncate); MODE silent never
//                                answers the handshake; a failed handshake
//                                prints "handshake-failed"
//   tls-client PORT CA N         connect (retrying while refused), verify the
//                                server as "localhost" against CA, send N
//                                pattern bytes, print "got LEN ok" of the reply
// ACTION: send N CHUNK DELAY_MS (pattern bytes in pieces, then close),
// echo (read to the end, print "received LEN", send it all back, close),
// rst (reset the connection once a byte came), hold (keep it open until stdin ends).
constexpr const char *kPeerScript = R"PY(
import os, select, socket, struct, sys, threading, time
def out(*a):
    print(*a, flush=True)
PERIOD = 251 * 256
ONE_PERIOD = bytes((k * 7 + k // 251) & 255 for k in range(PERIOD))
def pattern(n):
    return (ONE_PERIOD * (n // PERIOD + 1))[:n]
def wait_stdin():
    sys.stdin.buffer.read()
def act(c, args):
    what = args[0]
    if what == "send":
        n, chunk, delay = int(args[1]), int(args[2]), int(args[3])
        data = pattern(n)
        for k in range(0, n, chunk):
            c.sendall(data[k:k + chunk])
            if delay: time.sleep(delay / 1000.0)
        c.close()
    elif what == "echo":
        got = bytearray()
        while True:
            b = c.recv(65536)
            if not b: break
            got += b
        out("received", len(got))
        c.sendall(got)
        c.close()
    elif what == "rst":
        c.recv(1)
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.close()
    elif what == "hold":
        wait_stdin()
        c.close()
role = sys.argv[1]
if role == "tcp-server":
    fam = socket.AF_INET6 if sys.argv[2] == "6" else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_STREAM)
    s.bind(("::1" if fam == socket.AF_INET6 else "127.0.0.1", 0)); s.listen(4)
    out("port", s.getsockname()[1])
    c, _ = s.accept(); out("accepted")
    act(c, sys.argv[3:])
elif role == "tcp-stall":
    fam = socket.AF_INET6 if sys.argv[2] == "6" else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_STREAM)
    s.bind(("::1" if fam == socket.AF_INET6 else "127.0.0.1", 0)); s.listen(0)
    filler = socket.socket(fam, socket.SOCK_STREAM)
    filler.connect(s.getsockname())
    out("port", s.getsockname()[1])
    wait_stdin()
elif role == "tcp-client":
    port, n = int(sys.argv[2]), int(sys.argv[3])
    while True:
        c = socket.socket()
        try:
            c.connect(("127.0.0.1", port)); break
        except ConnectionRefusedError:
            c.close(); time.sleep(0.01)
    c.sendall(pattern(n)); c.shutdown(socket.SHUT_WR)
    got = bytearray()
    while True:
        b = c.recv(65536)
        if not b: break
        got += b
    out("got", len(got), "ok" if got == pattern(len(got)) else "bad")
elif role == "unix-server":
    kind = socket.SOCK_SEQPACKET if sys.argv[2] == "seqpacket" else socket.SOCK_STREAM
    s = socket.socket(socket.AF_UNIX, kind); s.bind(sys.argv[3]); s.listen(1)
    out("ready")
    c, _ = s.accept(); out("accepted")
    act(c, sys.argv[4:])
    os.unlink(sys.argv[3])
elif role == "unix-client":
    kind = {"stream": socket.SOCK_STREAM, "datagram": socket.SOCK_DGRAM,
            "seqpacket": socket.SOCK_SEQPACKET}[sys.argv[2]]
    n, chunk = int(sys.argv[4]), int(sys.argv[5])
    while True:
        c = socket.socket(socket.AF_UNIX, kind)
        try:
            c.connect(sys.argv[3]); break
        except (FileNotFoundError, ConnectionRefusedError):
            c.close(); time.sleep(0.01)
    data = pattern(n)
    for k in range(0, n, chunk):
        c.send(data[k:k + chunk])
    if kind == socket.SOCK_STREAM: c.shutdown(socket.SHUT_WR)
    out("sent")
    wait_stdin()
elif role == "tls-server":
    import ssl
    cert, key, mode = sys.argv[2], sys.argv[3], sys.argv[4]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    names = []
    ctx.sni_callback = lambda so, name, c: names.append(name)
    s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(4)
    out("port", s.getsockname()[1])
    raw, _ = s.accept()
    if mode == "silent":
        wait_stdin(); sys.exit(0)
    try:
        c = ctx.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError):
        out("handshake-failed"); sys.exit(0)
    out("sni", names[0] if names and names[0] else "-")
    c.sendall(pattern(int(sys.argv[5])))
    if mode == "close_notify":
        c.unwrap()
    else:
        c.shutdown(socket.SHUT_RDWR)
    c.close()
elif role == "tls-client":
    import ssl
    port, ca, n = int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    ctx = ssl.create_default_context(cafile=ca)
    while True:
        raw = socket.socket()
        try:
            raw.connect(("127.0.0.1", port)); break
        except ConnectionRefusedError:
            raw.close(); time.sleep(0.01)
    c = ctx.wrap_socket(raw, server_hostname="localhost")
    c.sendall(pattern(n))
    got = bytearray()
    while True:
        b = c.recv(65536)
        if not b: break
        got += b
    out("got", len(got), "ok" if got == pattern(len(got)) else "bad")
elif role == "udp-send":
    port, n, size = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if len(sys.argv) > 5: c.bind((sys.argv[5], 0))
    data = pattern(size)
    for k in range(n):
        c.sendto(data, ("127.0.0.1", port))
    out("sent")
elif role == "udp-recv":
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0))
    out("port", s.getsockname()[1])
    while True:
        r, _, _ = select.select([s, sys.stdin], [], [])
        if s in r:
            b = s.recv(70000)
            out("dgram", len(b), "ok" if b == pattern(len(b)) else "bad")
        if sys.stdin in r and not sys.stdin.buffer.read1(4096):
            break
)PY";

}  // namespace

std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; i++) v[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
  return v;
}

Peer::Peer(const std::vector<std::string> &args) {
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<std::string> argv_text = {"/usr/bin/python3", "-c", kPeerScript};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int err = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  to_peer_ = in_pipe[1];
  from_peer_ = out_pipe[0];
  if (err) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start /usr/bin/python3: " << std::strerror(err);
  }
}

Peer::~Peer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (to_peer_ >= 0) close(to_peer_);
  if (from_peer_ >= 0) close(from_peer_);
}

std::string Peer::line() {
  for (;;) {
    const size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string l = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return l;
    }
    char chunk[512];
    const ssize_t n = read(from_peer_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string rest;
      rest.swap(buffered_);
      return rest;
    }
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

std::string Peer::expect(const std::string &prefix) {
  for (;;) {
    std::string l = line();
    if (l.empty()) {
      ADD_FAILURE() << "the peer ended before printing '" << prefix << "'";
      return {};
    }
    if (!l.compare(0, prefix.size(), prefix)) return l.substr(prefix.size());
  }
}

int Peer::port() { return std::atoi(expect("port ").c_str()); }

int Peer::finish() {
  if (to_peer_ >= 0) close(to_peer_);
  to_peer_ = -1;
  if (pid_ <= 0) return -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int free_port(int type) {
  const int fd = socket(AF_INET, type, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (!bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) && !getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len))
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

}  // namespace netkit
