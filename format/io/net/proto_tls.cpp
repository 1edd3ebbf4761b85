// "tls": TLS over a "tcp" connection (or an "httpproxy" tunnel) through
// GnuTLS, as client or server. A client verifies the server's certificate
// and host name unless told not to; trust comes from ca_file or the system
// CA bundle file, never from run-time trust modules.
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "format/io/net/net_socket.h"
#include "format/io/net/net_tls.h"
#include "format/io/url.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/parse.h"

namespace {

// Used by load_credentials when neither the option nor the URL names a CA file.
constexpr const char *kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// State of one "tls" context. tls_open_session fills it step by step, the GnuTLS callbacks receive
// it as their transport pointer, and release undoes whatever was reached. The session refers to
// the credentials and to the transport, so both must outlive it.
struct TlsState {
  const AVClass *cls;
  // Options.
  char *ca_file;
  int32_t verify;  // -1: as a client yes, as a server no
  char *cert_file;
  char *key_file;
  int32_t listen;
  // The name sent as server name and matched against the certificate; underlying_url sets it to
  // the URL's host when unset.
  char *verifyhost;
  char *http_proxy;
  // Connection.
  char underlying_host[256];
  // Nonzero when the URL's host is an IP address literal, which must not be sent as a server name.
  int32_t numerichost;
  URLContext *tcp;
  gnutls_session_t session;
  gnutls_certificate_credentials_t cred;
  // Set once the handshake is complete; only then does release send a close_notify.
  int32_t need_shutdown;
  // The transport's own error, kept here because a GnuTLS callback can only report an errno;
  // map_error returns and clears it.
  int32_t io_err;
  // Whether this context holds a reference on the library set-up, so that release gives back
  // exactly what was taken.
  int32_t global_init_done;
};
static_assert(std::is_standard_layout_v<TlsState>);

constexpr uint32_t kDE = OPTF_DECODING | OPTF_ENCODING;
#define TLS_OFF(field) static_cast<int32_t>(offsetof(TlsState, field))

// "ca_file" and "cafile" are two spellings that write the same field. The -1 of tls_verify stands
// for "not chosen" until tls_open_session knows whether this end is client or server.
const AVOption tls_options[] = {
    {"ca_file", "Certificate Authority database file", TLS_OFF(ca_file), OPT_STRING, {.str = nullptr}, 0, 0, kDE,
     nullptr},
    {"cafile", "Certificate Authority database file", TLS_OFF(ca_file), OPT_STRING, {.str = nullptr}, 0, 0, kDE,
     nullptr},
    {"tls_verify", "Verify the peer certificate", TLS_OFF(verify), OPT_INT, {.i64 = -1}, -1, 1, kDE, nullptr},
    {"cert_file", "Certificate file", TLS_OFF(cert_file), OPT_STRING, {.str = nullptr}, 0, 0, kDE, nullptr},
    {"key_file", "Private key file", TLS_OFF(key_file), OPT_STRING, {.str = nullptr}, 0, 0, kDE, nullptr},
    {"listen", "Listen for incoming connections", TLS_OFF(listen), OPT_INT, {.i64 = 0}, 0, 1, kDE, nullptr},
    {"verifyhost", "Verify against a specific hostname", TLS_OFF(verifyhost), OPT_STRING, {.str = nullptr}, 0, 0, kDE,
     nullptr},
    {"http_proxy", "Set proxy to tunnel through", TLS_OFF(http_proxy), OPT_STRING, {.str = nullptr}, 0, 0, kDE,
     nullptr},
    {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef TLS_OFF

const AVClass tls_class = {.name = "tls", .item_name_fn = default_item_name, .options = tls_options};

std::mutex g_tls_init_lock;

TlsState *state_of(URLContext *h) { return static_cast<TlsState *>(h->priv); }

// Copies before freeing, so the old string survives when memory runs out.
int set_string(char **field, const char *value) {
  char *copy = mem_strdup(value);
  if (!copy) return AVERR_NOMEM;
  mem_free(*field);
  *field = copy;
  return 0;
}

// Maps a GnuTLS error to ours, logging what the user needs to know.
int map_error(URLContext *h, TlsState *s, int ret) {
  switch (ret) {
    case GNUTLS_E_AGAIN:
      return AVERR_AGAIN;
    case GNUTLS_E_INTERRUPTED:
      break;
    case GNUTLS_E_PREMATURE_TERMINATION:
      if (!s->io_err) {
        // The transport ended without the peer's close_notify: what came
        // may be cut short, so it is not reported as the end.
        log_message(h, LOG_ERROR, "The TLS connection ended without close_notify; the data may be truncated\n");
        return AVERR_IO;
      }
      break;
    case GNUTLS_E_WARNING_ALERT_RECEIVED:
      log_message(h, LOG_WARNING, "%s\n", gnutls_strerror(ret));
      break;
    default:
      log_message(h, LOG_ERROR, "%s\n", gnutls_strerror(ret));
      break;
  }
  // The stored transport error is more exact than the general GnuTLS code, so it takes precedence:
  // a timeout in the tcp layer comes out as AVERR_TIMEDOUT, not AVERR_IO. Clearing it keeps a
  // later, unrelated failure from being reported with it. An interrupt was asked for and isn't
  // logged.
  if (s->io_err) {
    const int err = s->io_err;
    s->io_err = 0;
    if (err != AVERR_EXIT) log_message(h, LOG_ERROR, "IO error: %s\n", error_text_64(err).text);
    return err;
  }
  return AVERR_IO;
}

ssize_t transport_pull(gnutls_transport_ptr_t ptr, void *buf, size_t len) {
  auto *s = static_cast<TlsState *>(ptr);
  // urlctx_read takes a 32-bit size, hence the clamp; returning fewer bytes than asked is fine, as
  // GnuTLS calls again for the rest.
  const int ret = urlctx_read(s->tcp, static_cast<uint8_t *>(buf), static_cast<int32_t>(std::min<size_t>(len, INT_MAX)));
  if (ret >= 0) return ret;
  // The transport's end: GnuTLS tells a closed session from a cut one.
  if (ret == AVERR_EOF) return 0;
  // An abort is presented to GnuTLS as the end of the stream, with io_err telling the two apart:
  // the resulting premature-termination error skips the truncation message in map_error and comes
  // out as AVERR_EXIT.
  if (ret == AVERR_EXIT) {
    s->io_err = ret;
    return 0;
  }
  // GnuTLS reads errno after a -1. EAGAIN becomes GNUTLS_E_AGAIN, which can be retried and isn't
  // stored in io_err; EIO makes the failure fatal for the session.
  if (ret == AVERR_AGAIN) {
    errno = EAGAIN;
  } else {
    s->io_err = ret;
    errno = EIO;
  }
  return -1;
}

// The sending counterpart of transport_pull, with the same use of errno and io_err. A short count
// is passed on, and GnuTLS keeps the unsent bytes queued.
ssize_t transport_push(gnutls_transport_ptr_t ptr, const void *buf, size_t len) {
  auto *s = static_cast<TlsState *>(ptr);
  const int ret =
      urlctx_write(s->tcp, static_cast<const uint8_t *>(buf), static_cast<int32_t>(std::min<size_t>(len, INT_MAX)));
  if (ret >= 0) return ret;
  if (ret == AVERR_EXIT) {
    s->io_err = ret;
    return 0;
  }
  if (ret == AVERR_AGAIN) {
    errno = EAGAIN;
  } else {
    s->io_err = ret;
    errno = EIO;
  }
  return -1;
}

// Fills unset options from the URL's query.
int read_query(TlsState *s, const char *query) {
  char buf[1024];
  // For the file names an option that is already set wins over the URL, and set_string runs only
  // when the tag is found.
  if (!s->ca_file && find_query_tag(buf, sizeof buf, "cafile", query) && set_string(&s->ca_file, buf) < 0)
    return AVERR_NOMEM;
  // Unlike the file names, a "verify" in the URL overrides the option. "verify=0" gives 0,
  // "verify=5" gives 1, and a value without a number, such as "verify=", gives 1.
  if (find_query_tag(buf, sizeof buf, "verify", query)) {
    char *end = nullptr;
    const long v = std::strtol(buf, &end, 10);
    s->verify = end == buf ? 1 : static_cast<int32_t>(v != 0);
  }
  if (!s->cert_file && find_query_tag(buf, sizeof buf, "cert", query) && set_string(&s->cert_file, buf) < 0)
    return AVERR_NOMEM;
  if (!s->key_file && find_query_tag(buf, sizeof buf, "key", query) && set_string(&s->key_file, buf) < 0)
    return AVERR_NOMEM;
  if (find_query_tag(buf, sizeof buf, "listen", query)) s->listen = 1;
  return 0;
}

// The URL of the connection that carries the session.
int underlying_url(URLContext *h, TlsState *s, const char *uri, bool listen_by_option, char *out, size_t size) {
  char host[256], path[1024];
  int port = -1;
  urlctx_split(nullptr, 0, nullptr, 0, host, sizeof host, &port, path, sizeof path, uri);
  const char *query = std::strchr(path, '?');
  std::snprintf(s->underlying_host, sizeof s->underlying_host, "%s", host);
  // Only the return values matter; an in6_addr is large enough to receive either address form.
  struct in6_addr scratch;
  s->numerichost = inet_pton(AF_INET, host, &scratch) == 1 || inet_pton(AF_INET6, host, &scratch) == 1;
  if (!s->verifyhost && set_string(&s->verifyhost, host) < 0) return AVERR_NOMEM;

  const char *proxy = s->http_proxy ? s->http_proxy : std::getenv("http_proxy");
  if (proxy && !net_match_no_proxy(std::getenv("no_proxy"), host) && !std::strncmp(proxy, "http://", 7)) {
    char proxy_host[256], dest[300];
    int proxy_port = -1;
    urlctx_split(nullptr, 0, nullptr, 0, proxy_host, sizeof proxy_host, &proxy_port, nullptr, 0, proxy);
    // For host example.org and port 443 the tunnel's path becomes "/example.org:443". A host of at
    // most 255 characters, the colon and a printed int fit in 300 bytes.
    std::snprintf(dest, sizeof dest, "%s:%d", host, port);
    urlctx_join(out, static_cast<int>(size), "httpproxy", nullptr, proxy_host, proxy_port, "/%s", dest);
    return 0;
  }
  // The TLS URL's query is passed on, so that tcp settings such as "listen" or "timeout" reach the
  // tcp layer. Without a query, a server chosen by option still has to make tcp listen, hence
  // "?listen=1".
  urlctx_join(out, static_cast<int>(size), "tcp", nullptr, host, port, "%s",
              query ? query : (listen_by_option ? "?listen=1" : ""));
  (void)h;
  return 0;
}

int load_credentials(URLContext *h, TlsState *s) {
  int ret = gnutls_certificate_allocate_credentials(&s->cred);
  if (ret < 0) return map_error(h, s, ret);
  const char *trust = s->ca_file ? s->ca_file : kSystemCaBundle;
  // A failure here is logged but doesn't end the open. With verification on, a chain that leads to
  // no loaded root is then rejected in verify_peer.
  ret = gnutls_certificate_set_x509_trust_file(s->cred, trust, GNUTLS_X509_FMT_PEM);
  if (ret < 0) log_message(h, LOG_ERROR, "%s\n", gnutls_strerror(ret));
  // Zero flags keep GnuTLS's default checks, with none relaxed.
  gnutls_certificate_set_verify_flags(s->cred, 0);
  if (s->cert_file && s->key_file) {
    ret = gnutls_certificate_set_x509_key_file(s->cred, s->cert_file, s->key_file, GNUTLS_X509_FMT_PEM);
    if (ret < 0) {
      log_message(h, LOG_ERROR, "Unable to set cert/key files %s and %s: %s\n", s->cert_file, s->key_file,
                  gnutls_strerror(ret));
      return AVERR_IO;
    }
  } else if (s->cert_file || s->key_file) {
    log_message(h, LOG_ERROR, "cert and key required\n");
  }
  return 0;
}

// Runs after the handshake, which by itself doesn't judge the certificate here. Two things must
// hold: the chain leads to a trusted root, and the peer's own certificate is issued for
// verifyhost.
int verify_peer(URLContext *h, TlsState *s) {
  unsigned int status = 0;
  int ret = gnutls_certificate_verify_peers2(s->session, &status);
  // A negative return means the check couldn't be carried out. A chain that was checked and found
  // bad returns 0 and is reported through status instead, so both have to be tested.
  if (ret < 0) {
    log_message(h, LOG_ERROR, "Unable to verify peer certificate: %s\n", gnutls_strerror(ret));
    return AVERR_IO;
  }
  if (status & GNUTLS_CERT_INVALID) {
    log_message(h, LOG_ERROR, "Peer certificate failed verification\n");
    return AVERR_IO;
  }
  if (gnutls_certificate_type_get(s->session) != GNUTLS_CRT_X509) {
    log_message(h, LOG_ERROR, "Unsupported certificate type\n");
    return AVERR_IO;
  }
  unsigned int count = 0;
  const gnutls_datum_t *chain = gnutls_certificate_get_peers(s->session, &count);
  gnutls_x509_crt_t cert;
  // The test order matters: cert is initialised only when there is a chain, and no path that
  // returns here has one to free.
  if (!chain || !count || gnutls_x509_crt_init(&cert) < 0) {
    log_message(h, LOG_ERROR, "Peer certificate failed verification\n");
    return AVERR_IO;
  }
  // Entry 0 is the peer's own certificate, in DER form; the rest are issuers. The host check runs
  // only if the import worked, and ret becomes 1 only when both succeed.
  ret = gnutls_x509_crt_import(cert, &chain[0], GNUTLS_X509_FMT_DER) >= 0 &&
        gnutls_x509_crt_check_hostname(cert, s->verifyhost);
  gnutls_x509_crt_deinit(cert);
  if (!ret) {
    log_message(h, LOG_ERROR, "The certificate's owner does not match hostname %s\n", s->verifyhost);
    return AVERR_IO;
  }
  return 0;
}

// Undoes tls_open_session in reverse order and also serves an open that failed halfway, hence the
// guards. The close_notify needs the transport, so the session goes before the tcp connection; the
// credentials go after the session that refers to them, and the library reference goes last.
void release(TlsState *s) {
  if (s->session) {
    // GNUTLS_SHUT_WR sends our close_notify without waiting for the peer's, so closing doesn't
    // hang on a silent peer.
    if (s->need_shutdown) gnutls_bye(s->session, GNUTLS_SHUT_WR);
    gnutls_deinit(s->session);
    s->session = nullptr;
  }
  if (s->cred) gnutls_certificate_free_credentials(s->cred);
  s->cred = nullptr;
  urlctx_closep(&s->tcp);
  if (s->global_init_done) net_tls_deinit();
  s->global_init_done = 0;
}

// Takes the steps in their required order and returns at the first failure without cleaning up;
// tls_open does that through release.
int tls_open_session(URLContext *h, TlsState *s, const char *uri, AVStrDict **options) {
  if (net_tls_init() < 0) return AVERR_IO;
  s->global_init_done = 1;
  // Taken before read_query can set s->listen, since underlying_url must know whether listening
  // came from the option rather than from a query that is passed on anyway.
  const bool listen_by_option = s->listen;
  int ret;
  if (const char *query = std::strchr(uri, '?'); query && (ret = read_query(s, query)) < 0) return ret;
  // Must follow read_query, which may change both fields. An undecided value becomes 1 for a
  // client and 0 for a server.
  if (s->verify < 0) s->verify = !s->listen;
  if (!s->verify && !s->listen)
    log_message(h, LOG_WARNING, "Peer certificate verification is off (tls_verify=0): the server is not authenticated\n");

  char url[2048];
  if ((ret = underlying_url(h, s, uri, listen_by_option, url, sizeof url)) < 0) return ret;
  ret = urlctx_open(&s->tcp, url, IO_READ_WRITE, &h->interrupt, options, h->protocol_whitelist,
                    h->protocol_blacklist, h);
  if (ret < 0) return ret;
  h->streamed = s->tcp->streamed;

  if ((ret = gnutls_init(&s->session, s->listen ? GNUTLS_SERVER : GNUTLS_CLIENT)) < 0) return map_error(h, s, ret);
  // The server name lets a host with several certificates choose the right one.
  if (!s->listen && !s->numerichost)
    gnutls_server_name_set(s->session, GNUTLS_NAME_DNS, s->verifyhost, std::strlen(s->verifyhost));
  if ((ret = load_credentials(h, s)) < 0) return ret;
  // Makes the handshake fail when the client presents no certificate; a server doesn't ask for one
  // otherwise.
  if (s->listen && s->verify) gnutls_certificate_server_set_request(s->session, GNUTLS_CERT_REQUIRE);
  gnutls_credentials_set(s->session, GNUTLS_CRD_CERTIFICATE, s->cred);
  gnutls_transport_set_pull_function(s->session, transport_pull);
  gnutls_transport_set_push_function(s->session, transport_push);
  // The callbacks get s itself and reach the connection through s->tcp, so that must be open
  // before the handshake starts.
  gnutls_transport_set_ptr(s->session, s);
  gnutls_set_default_priority(s->session);

  do {
    if (urlctx_check_interrupt(&h->interrupt)) return AVERR_EXIT;
    ret = gnutls_handshake(s->session);
    // Success and retryable codes such as GNUTLS_E_AGAIN aren't fatal; the latter are nonzero and
    // go round again, with the interrupt hook consulted each time.
    if (gnutls_error_is_fatal(ret)) return map_error(h, s, ret);
  } while (ret);
  // Set before verification, so that a peer whose certificate is rejected is still sent a
  // close_notify.
  s->need_shutdown = 1;
  if (s->verify && (ret = verify_peer(h, s)) < 0) return ret;
  return 0;
}

int tls_open(URLContext *h, const char *uri, int32_t flags, AVStrDict **options) {
  (void)flags;
  TlsState *s = state_of(h);
  const int ret = tls_open_session(h, s, uri, options);
  if (ret < 0) release(s);
  return ret;
}

int tls_read(URLContext *h, uint8_t *buf, int32_t size) {
  TlsState *s = state_of(h);
  // The transport does the actual waiting, so it must follow the caller's current blocking mode,
  // which may change between calls. In non-blocking mode its AVERR_AGAIN passes through
  // transport_pull and map_error back to the caller.
  s->tcp->flags = (s->tcp->flags & ~IO_NONBLOCK) | (h->flags & IO_NONBLOCK);
  const ssize_t ret = gnutls_record_recv(s->session, buf, static_cast<size_t>(size));
  if (ret > 0) return static_cast<int>(ret);
  // Zero means that the peer closed the session properly; a connection cut without close_notify
  // arrives as an error instead.
  if (ret == 0) return AVERR_EOF;
  return map_error(h, s, static_cast<int>(ret));
}

int tls_write(URLContext *h, const uint8_t *buf, int32_t size) {
  TlsState *s = state_of(h);
  s->tcp->flags = (s->tcp->flags & ~IO_NONBLOCK) | (h->flags & IO_NONBLOCK);
  // One call sends at most one record, so a large buffer is accepted only in part and the caller
  // continues from the returned count. After AVERR_AGAIN the same data must be offered again,
  // because GnuTLS may already hold it encrypted.
  const ssize_t ret = gnutls_record_send(s->session, buf, static_cast<size_t>(size));
  if (ret > 0) return static_cast<int>(ret);
  if (ret == 0) return AVERR_EOF;
  return map_error(h, s, static_cast<int>(ret));
}

int tls_close(URLContext *h) {
  release(state_of(h));
  return 0;
}

int tls_get_file_handle(URLContext *h) { return urlctx_get_file_handle(state_of(h)->tcp); }

int tls_get_short_seek(URLContext *h) { return urlctx_get_short_seek(state_of(h)->tcp); }

}  // namespace

// GnuTLS counts these calls, so each success needs one net_tls_deinit; the lock keeps set-up and
// tear-down on different threads from overlapping.
int net_tls_init() noexcept {
  std::lock_guard<std::mutex> lock(g_tls_init_lock);
  return gnutls_global_init() < 0 ? AVERR_IO : 0;
}

void net_tls_deinit() noexcept {
  std::lock_guard<std::mutex> lock(g_tls_init_lock);
  gnutls_global_deinit();
}

// Uses op_open_opts because tls_open hands the option dictionary on to the connection underneath.
// There is no accept handler: a listening context serves the single client taken during open.
extern const AVProtocolDef protocol_tls = {
    .name = "tls",
    .op_open_opts = tls_open,
    .op_read = tls_read,
    .op_write = tls_write,
    .op_close = tls_close,
    .op_file_handle = tls_get_file_handle,
    .op_short_seek = tls_get_short_seek,
    .priv_class = &tls_class,
    .priv_size = sizeof(TlsState),
    .proto_flags = PROTO_NETWORK,
};
