// Opens arbitrary bytes with the "matroska,webm" demuxer (the first byte
// chooses a seekable or streamed reader and the seek flags), reads every
// packet, seeks once and reads on.
#include <cstdint>

#include "format/format.h"
#include "format/io/ioctx.h"
#include "format/matroska/matroska.h"
#include "fuzz/memory_input.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  log_set_level(LOG_QUIET);
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  FuzzMemory m{data + 1, static_cast<int64_t>(size - 1), 0};
  const int32_t bufsize = 4096;
  auto *buf = static_cast<uint8_t *>(mem_alloc(bufsize));
  AVIOContext *io =
      ioctx_alloc(buf, bufsize, 0, &m, fuzz_memory_read, nullptr, (mode & 1) ? nullptr : fuzz_memory_seek);
  AVFormatContext *s = fmt_alloc_context();
  if (!io || !s) {
    fmt_free_context(&s);
    if (io) mem_free(io->buf);
    ioctx_free(&io);
    return 0;
  }
  s->io = io;
  if (fmt_open_input(&s, "", &matroska_demuxer, nullptr) == 0) {
    AVPacket *pkt = packet_alloc();
    for (int i = 0; i < 4096 && fmt_read_frame(s, pkt) >= 0; i++) packet_unref(pkt);
    if (s->stream_count) {
      (void)fmt_seek_frame(s, 0, (mode >> 3) * 40, (mode & 2) ? SEEK_BACKWARD : (mode & 4) ? SEEK_ANY : 0);
      for (int i = 0; i < 64 && fmt_read_frame(s, pkt) >= 0; i++) packet_unref(pkt);
    }
    packet_free(&pkt);
    fmt_close_input(&s);
  }
  mem_free(io->buf);
  ioctx_free(&io);
  return 0;
}
