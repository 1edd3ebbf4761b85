// Feeds arbitrary bytes to the YUV4MPEG2 demuxer through a memory reader.
#include <cstdint>
#include <cstring>

#include "format/demux.h"
#include "format/io/ioctx.h"
#include "format/yuv4mpeg.h"
#include "util/log.h"
#include "util/mem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = [] {
    log_set_level(LOG_QUIET);
    return true;
  }();
  (void)quiet;
  // The limit of 1 MiB bounds the run time and keeps the size well within the int32_t it is cast
  // to below.
  if (size > (1u << 20)) return 0;
  auto *buf = static_cast<uint8_t *>(mem_alloc(size ? size : 1));
  if (!buf) return 0;
  if (size) std::memcpy(buf, data, size);
  AVIOContext *io = ioctx_alloc(buf, static_cast<int32_t>(size), 0, nullptr, nullptr, nullptr, nullptr);
  // Until the context exists the buffer belongs to this function; afterwards it is released
  // through io->buf.
  if (!io) {
    mem_free(buf);
    return 0;
  }
  AVFormatContext *s = fmt_alloc_context();
  if (s) {
    s->io = io;
    if (fmt_open_input(&s, "", &yuv4mpegpipe_demuxer, nullptr) >= 0) {
      AVPacket *pkt = packet_alloc();
      // Stops after 64 packets. Each is unreferenced before the same AVPacket is filled again.
      for (int i = 0; pkt && i < 64 && fmt_read_frame(s, pkt) >= 0; i++) packet_unref(pkt);
      packet_free(&pkt);
      (void)fmt_seek_frame(s, 0, 1, 0);
      fmt_close_input(&s);
    }
  }
  // Frees the buffer the context holds now, which need not be the one passed in, and does so while
  // io is still valid.
  mem_free(io->buf);
  ioctx_free(&io);
  return 0;
}
