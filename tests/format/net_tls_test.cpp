// The tls protocol against Python's ssl module on loopback, with
// certificates made by certtool at test time: verification of certificate
// and host name (passing and failing as it should), SNI, close_notify
// against truncation, turning verification off, server mode and an
// interrupted handshake.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdlib>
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

// A CA and server certificates signed by it, made once per test binary.
class Certificates {
 public:
  static const Certificates &get() {
    static Certificates c;
    return c;
  }
  std::string path(const std::string &name) const { return dir_.path(name); }
  bool ok() const { return ok_; }

 private:
  Certificates() {
    const std::string d = dir_.dir;
    const std::string cmd =
        "set -e; cd '" + d +
        "'; gen() { certtool --generate-privkey --key-type=ecdsa --outfile \"$1\"; }; "
        "gen ca.key; gen srv.key; "
        "printf 'cn = \"Test CA\"\\nca\\ncert_signing_key\\nexpiration_days = 2\\n' > ca.tmpl; "
        "certtool --generate-self-signed --load-privkey ca.key --template ca.tmpl --outfile ca.pem; "
        "sign() { certtool --generate-certificate --load-privkey srv.key --load-ca-certificate ca.pem "
        "--load-ca-privkey ca.key --template \"$1\" --outfile \"$2\"; }; "
        "printf 'cn = \"localhost\"\\ndns_name = \"localhost\"\\nip_address = \"127.0.0.1\"\\ntls_www_server\\n"
        "signing_key\\nexpiration_days = 2\\n' > good.tmpl; sign good.tmpl good.pem; "
        "printf 'cn = \"wrong.example\"\\ndns_name = \"wrong.example\"\\ntls_www_server\\nsigning_key\\n"
        "expiration_days = 2\\n' > wrong.tmpl; sign wrong.tmpl wrong.pem; "
        "printf 'cn = \"localhost\"\\ndns_name = \"localhost\"\\nip_address = \"127.0.0.1\"\\ntls_www_server\\n"
        "signing_key\\nactivation_date = \"2020-01-01 00:00:00 UTC\"\\n"
        "expiration_date = \"2020-02-01 00:00:00 UTC\"\\n' > expired.tmpl; sign expired.tmpl expired.pem";
    ok_ = std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
  }
  iokit::TempDir dir_;
  bool ok_ = false;
};

struct Opened {
  int ret;
  URLContext *h;
};

Opened open_tls(const std::string &url, const std::vector<std::pair<const char *, std::string>> &options,
                const IOInterruptHook *hook = nullptr) {
  AVStrDict *opts = nullptr;
  for (const auto &[k, v] : options) EXPECT_EQ(strdict_set(&opts, k, v.c_str(), 0), 0);
  URLContext *h = nullptr;
  const int ret = urlctx_open(&h, url.c_str(), IO_READ_WRITE, hook, &opts);
  strdict_free(&opts);
  return {ret, h};
}

int read_all(URLContext *h, Bytes *out) {
  uint8_t chunk[10000];
  for (;;) {
    const int n = urlctx_read(h, chunk, sizeof chunk);
    if (n < 0) return n;
    out->insert(out->end(), chunk, chunk + n);
  }
}

class TlsProtocol : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(certs().ok()) << "certtool (gnutls-bin) could not make the certificates"; }
  static const Certificates &certs() { return Certificates::get(); }
  std::string cert(const char *name) { return certs().path(name); }
};

TEST_F(TlsProtocol, AVerifiedServerSendsItsBytesAndTheNameIsSent) {
  for (const char *host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    Peer peer({"tls-server", cert("good.pem"), cert("srv.key"), "close_notify", "300000"});
    const int port = peer.port();
    const Opened o = open_tls("tls://" + std::string(host) + ":" + std::to_string(port),
                              {{"ca_file", cert("ca.pem")}});
    ASSERT_EQ(o.ret, 0);
    EXPECT_TRUE(o.h->streamed);
    // SNI carries names, never addresses.
    EXPECT_EQ(peer.expect("sni "), std::string(host) == "localhost" ? "localhost" : "-");
    Bytes got;
    URLContext *h = o.h;
    EXPECT_EQ(read_all(h, &got), AVERR_EOF);
    EXPECT_EQ(got, netkit::pattern(300000));
    urlctx_closep(&h);
    EXPECT_EQ(peer.finish(), 0);
  }
}

TEST_F(TlsProtocol, AnEndWithoutCloseNotifyIsAnErrorNotTheEnd) {
  Peer peer({"tls-server", cert("good.pem"), cert("srv.key"), "truncate", "50000"});
  const int port = peer.port();
  LogCapture log;
  Opened o = open_tls("tls://localhost:" + std::to_string(port), {{"ca_file", cert("ca.pem")}});
  ASSERT_EQ(o.ret, 0);
  Bytes got;
  EXPECT_EQ(read_all(o.h, &got), AVERR_IO);
  EXPECT_EQ(got, netkit::pattern(50000));
  EXPECT_TRUE(log.contains("without close_notify"));
  urlctx_closep(&o.h);
}

TEST_F(TlsProtocol, VerificationFailsAsItShould) {
  struct Case {
    const char *name;
    const char *cert;
    bool with_ca;
    const char *message;
  };
  const Case cases[] = {
      {"another name", "wrong.pem", true, "The certificate's owner does not match hostname localhost\n"},
      {"expired", "expired.pem", true, "Peer certificate failed verification\n"},
      {"unknown authority", "good.pem", false, "Peer certificate failed verification\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer({"tls-server", cert(c.cert), cert("srv.key"), "close_notify", "10"});
    const int port = peer.port();
    LogCapture log;
    std::vector<std::pair<const char *, std::string>> opts;
    if (c.with_ca) opts.push_back({"ca_file", cert("ca.pem")});
    Opened o = open_tls("tls://localhost:" + std::to_string(port), opts);
    EXPECT_EQ(o.ret, AVERR_IO);
    EXPECT_EQ(o.h, nullptr);
    EXPECT_TRUE(log.has(c.message, LOG_ERROR)) << log.all();
  }
}

TEST_F(TlsProtocol, VerifyhostOrTurningVerificationOffAcceptsAnotherName) {
  for (bool off : {false, true}) {
    SCOPED_TRACE(off ? "tls_verify 0" : "verifyhost");
    Peer peer({"tls-server", cert("wrong.pem"), cert("srv.key"), "close_notify", "1000"});
    const int port = peer.port();
    LogCapture log;
    Opened o = open_tls("tls://localhost:" + std::to_string(port),
                        off ? std::vector<std::pair<const char *, std::string>>{{"tls_verify", "0"}}
                            : std::vector<std::pair<const char *, std::string>>{{"ca_file", cert("ca.pem")},
                                                                                {"verifyhost", "wrong.example"}});
    ASSERT_EQ(o.ret, 0);
    EXPECT_EQ(log.contains("verification is off", LOG_WARNING), off);
    EXPECT_EQ(peer.expect("sni "), off ? "localhost" : "wrong.example");
    Bytes got;
    EXPECT_EQ(read_all(o.h, &got), AVERR_EOF);
    EXPECT_EQ(got.size(), 1000u);
    urlctx_closep(&o.h);
  }
}

TEST_F(TlsProtocol, ServerModeServesAVerifyingClient) {
  const int port = netkit::free_port(SOCK_STREAM);
  Peer client({"tls-client", std::to_string(port), cert("ca.pem"), "70000"});
  Opened o = open_tls("tls://127.0.0.1:" + std::to_string(port),
                      {{"listen", "1"}, {"cert_file", cert("good.pem")}, {"key_file", cert("srv.key")}});
  ASSERT_EQ(o.ret, 0);
  Bytes got(70000);
  EXPECT_EQ(urlctx_read_complete(o.h, got.data(), 70000), 70000);
  EXPECT_EQ(got, netkit::pattern(70000));
  const Bytes reply = netkit::pattern(12345);
  EXPECT_EQ(urlctx_write(o.h, reply.data(), 12345), 12345);
  urlctx_closep(&o.h);  // says close_notify
  EXPECT_EQ(client.expect("got "), "12345 ok");
  EXPECT_EQ(client.finish(), 0);
}

TEST_F(TlsProtocol, AStalledHandshakeStopsOnInterrupt) {
  Peer peer({"tls-server", cert("good.pem"), cert("srv.key"), "silent", "0"});
  const int port = peer.port();
  iokit::WatchedHook hook;
  const IOInterruptHook ih = hook.hook();
  std::thread stopper([&] {
    hook.wait_asked(20);
    hook.stop = 1;
  });
  LogCapture log;
  Opened o = open_tls("tls://localhost:" + std::to_string(port), {{"ca_file", cert("ca.pem")}}, &ih);
  stopper.join();
  EXPECT_EQ(o.ret, AVERR_EXIT);
  EXPECT_FALSE(log.contains("IO error"));
}

}  // namespace
