// Splits arbitrary URLs and opens them for reading with only the protocols
// that need no file, device or network ("data:", "concat:", "concatf:" and
// "subfile,"), nested in any order; reads everything, seeks, reads again.
// Input layout: a 32-bit seek target, then the URL.
#include <cstdint>
#include <string>

#include "format/io/ioctx.h"
#include "format/io/url.h"
#include "fuzz/memory_input.h"
#include "util/log.h"

namespace {

constexpr const char *kProtocols = "data,concat,concatf,subfile";

void split(const char *url) {
  char scheme[32], credentials[64], host[128], path[256];
  int port = 0;
  urlctx_split(scheme, sizeof scheme, credentials, sizeof credentials, host, sizeof host, &port, path, sizeof path,
               url);
  char joined[512];
  (void)urlctx_join(joined, sizeof joined, scheme, credentials[0] ? credentials : nullptr, host, port, "%s", path);
}

void read_all(AVIOContext *s, uint8_t *buf) {
  // The largest "data:" payload an input can carry is far below this.
  for (int total = 0; total < (1 << 20);) {
    const int32_t n = ioctx_read(s, buf, 4096);
    if (n <= 0) break;
    total += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = (log_set_level(LOG_QUIET), true);
  (void)quiet;
  FuzzReader in{data, size};
  const int64_t seek_to = static_cast<int32_t>(in.u32());
  const std::string url(reinterpret_cast<const char *>(in.data), in.size);
  split(url.c_str());

  AVIOContext *s = nullptr;
  if (ioctx_open(&s, url.c_str(), IO_READ, nullptr, nullptr, kProtocols) == 0) {
    static uint8_t buf[4096];
    (void)ioctx_size(s);
    read_all(s, buf);
    if (ioctx_seek(s, seek_to, SEEK_SET) >= 0) read_all(s, buf);
    (void)ioctx_close(s);
  }
  return 0;
}
