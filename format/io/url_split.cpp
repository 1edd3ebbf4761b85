// Splitting a URL into scheme, credentials, host, port and path, and
// joining them back.
#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "format/io/url.h"

namespace {

// Copies at most n characters of src into dst (size bytes), terminated.
void copy_part(char *dst, int size, const char *src, size_t n) {
  // Null or zero-sized outputs are skipped here, so urlctx_split can pass its optional buffers
  // through unchecked.
  if (!dst || size <= 0) return;
  // One byte stays reserved for the terminator: with size 4 and n 10, three characters are copied
  // and dst[3] becomes 0.
  size_t len = n < static_cast<size_t>(size - 1) ? n : static_cast<size_t>(size - 1);
  std::memcpy(dst, src, len);
  dst[len] = 0;
}

// Finds the end of the text by its terminator, so out must already be a valid string. Text that
// doesn't fit is cut, and a full buffer is left unchanged without an error.
void append(char *out, int size, const char *text) {
  size_t used = std::strlen(out);
  if (used + 1 >= static_cast<size_t>(size)) return;
  copy_part(out + used, static_cast<int>(static_cast<size_t>(size) - used), text, std::strlen(text));
}

}  // namespace

void urlctx_split(char *scheme, int scheme_size, char *credentials, int credentials_size, char *host,
                  int host_size, int *port, char *path, int path_size, const char *url) noexcept {
  if (port) *port = -1;
  if (scheme && scheme_size > 0) scheme[0] = 0;
  if (credentials && credentials_size > 0) credentials[0] = 0;
  if (host && host_size > 0) host[0] = 0;
  if (path && path_size > 0) path[0] = 0;

  const char *p = std::strchr(url, ':');
  if (!p) {
    copy_part(path, path_size, url, std::strlen(url));  // a plain file name
    return;
  }
  copy_part(scheme, scheme_size, url, static_cast<size_t>(p - url));
  p++;
  if (*p == '/') p++;
  if (*p == '/') p++;

  const char *ls = p + std::strcspn(p, "/?#");
  copy_part(path, path_size, ls, std::strlen(ls));
  if (ls == p) return;

  // user[:password] is everything before the last '@' ahead of the path.
  const char *auth_begin = p;
  // Each '@' found recopies from auth_begin, so "u@x:p@host" first yields "u", then "u@x:p", and p
  // ends at "host".
  for (const char *at; (at = static_cast<const char *>(std::memchr(p, '@', static_cast<size_t>(ls - p))));) {
    copy_part(credentials, credentials_size, auth_begin, static_cast<size_t>(at - auth_begin));
    p = at + 1;
  }
  const char *brk;
  const char *col;
  // Brackets are tested before the colon search because an IPv6 address contains colons itself:
  // "[::1]:8080" gives host "::1" and port 8080.
  if (*p == '[' && (brk = static_cast<const char *>(std::memchr(p, ']', static_cast<size_t>(ls - p))))) {
    copy_part(host, host_size, p + 1, static_cast<size_t>(brk - p - 1));
    if (brk[1] == ':' && port) *port = std::atoi(brk + 2);
  } else if ((col = static_cast<const char *>(std::memchr(p, ':', static_cast<size_t>(ls - p))))) {
    copy_part(host, host_size, p, static_cast<size_t>(col - p));
    if (port) *port = std::atoi(col + 1);
  } else {
    copy_part(host, host_size, p, static_cast<size_t>(ls - p));
  }
}

int urlctx_join(char *out, int size, const char *scheme, const char *credentials, const char *host, int port,
                const char *path_fmt, ...) noexcept {
  if (!out || size <= 0) return 0;
  out[0] = 0;
  if (scheme) {
    append(out, size, scheme);
    append(out, size, "://");
  }
  if (credentials && credentials[0]) {
    append(out, size, credentials);
    append(out, size, "@");
  }
  if (host) {
    unsigned char addr[16];
    // Only a bare IPv6 address parses here and gets brackets, which keep its colons apart from the
    // port.
    if (inet_pton(AF_INET6, host, addr) == 1) {
      append(out, size, "[");
      append(out, size, host);
      append(out, size, "]");
    } else {
      append(out, size, host);
    }
  }
  // A negative port, such as the -1 from urlctx_split, is left out, while 0 is written as ":0".
  if (port >= 0) {
    char text[16];
    std::snprintf(text, sizeof text, ":%d", port);
    append(out, size, text);
  }
  if (path_fmt) {
    size_t len = std::strlen(out);
    va_list args;
    va_start(args, path_fmt);
    std::vsnprintf(out + len, static_cast<size_t>(size) - len, path_fmt, args);
    va_end(args);
  }
  // Measured from the buffer because vsnprintf returns the untruncated length.
  return static_cast<int>(std::strlen(out));
}
