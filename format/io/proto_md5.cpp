// "md5": an output that only computes the MD5 of what is written and, at
// close, writes its hex digest and a newline to the URL after "md5:" (or to
// standard output when there is none).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/md5.h"
#include "format/io/url.h"
#include "util/error.h"

namespace {

struct Md5ProtoState {
  Md5State md5;
};

int md5_open(URLContext *h, const char *, int32_t flags) {
  if (!(flags & IO_WRITE)) return AVERR_INVAL;
  md5_init(&static_cast<Md5ProtoState *>(h->priv)->md5);
  return 0;
}

int md5_write(URLContext *h, const uint8_t *buf, int32_t size) {
  md5_update(&static_cast<Md5ProtoState *>(h->priv)->md5, buf, static_cast<size_t>(size));
  return size;
}

int md5_close(URLContext *h) {
  uint8_t digest[16];
  md5_final(&static_cast<Md5ProtoState *>(h->priv)->md5, digest);
  char text[34];
  for (int i = 0; i < 16; i++) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
  text[32] = '\n';
  const char *target = h->url;
  if (!std::strncmp(target, "md5:", 4)) target += 4;
  if (*target) {
    URLContext *out = nullptr;
    int err = urlctx_open(&out, target, IO_WRITE, &h->interrupt, nullptr, h->protocol_whitelist,
                          h->protocol_blacklist, h);
    if (err < 0) return err;
    err = urlctx_write(out, reinterpret_cast<const uint8_t *>(text), 33);
    int close_err = urlctx_close(out);
    return err < 0 ? err : close_err;
  }
  // The digest is the output of this protocol, not a log message.
  size_t done = 0;
  while (done < 33) {
    ssize_t n = write(STDOUT_FILENO, text + done, 33 - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

extern const AVProtocolDef protocol_md5 = {
    .name = "md5",
    .op_open = md5_open,
    .op_write = md5_write,
    .op_close = md5_close,
    .priv_size = sizeof(Md5ProtoState),
};
