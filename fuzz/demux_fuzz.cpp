// Opens arbitrary bytes as an input from memory, analyses the streams, reads
// the packets and seeks once. The input starts with a demuxer name and a NUL
// ("wav\0RIFF..."), which forces that demuxer, so that every header reader
// is reached even when its probe would refuse the data; an empty name
// probes. Seeds name their demuxer, so they keep meaning the same as the
// registry grows. Without a NUL in the first bytes (most mutations of the
// name), the first byte picks a demuxer by position, or probes when it is
// past the end of the registry.
#include <cstdint>
#include <cstring>
#include <string>

#include "format/format.h"
#include "fuzz/memory_input.h"
#include "format/io/ioctx.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  log_set_level(LOG_QUIET);
  const AVDemuxer *forced = nullptr;
  const auto *nul = static_cast<const uint8_t *>(std::memchr(data, 0, size < 32 ? size : 32));
  if (nul) {
    const std::string name(reinterpret_cast<const char *>(data), static_cast<size_t>(nul - data));
    if (const AVDemuxer *d = fmt_find_demuxer(name.c_str()); d && !(d->flags & FMT_NO_FILE)) forced = d;
    size -= static_cast<size_t>(nul - data) + 1;
    data = nul + 1;
  } else if (size > 0) {
    uintptr_t it = 0;
    for (unsigned i = 0; const AVDemuxer *d = fmt_demuxer_iterate(&it); i++) {
      if (i == data[0] && !(d->flags & FMT_NO_FILE)) forced = d;
    }
    data++;
    size--;
  }
  FuzzMemory m{data, static_cast<int64_t>(size), 0};
  auto *buf = static_cast<uint8_t *>(mem_alloc(4096));
  if (!buf) return 0;
  AVIOContext *io = ioctx_alloc(buf, 4096, 0, &m, fuzz_memory_read, nullptr, fuzz_memory_seek);
  if (!io) {
    mem_free(buf);
    return 0;
  }
  AVFormatContext *s = fmt_alloc_context();
  if (s) {
    s->io = io;
    s->probesize = 1 << 16;
    if (fmt_open_input(&s, "fuzz", forced, nullptr) == 0) {
      (void)fmt_find_stream_info(s, nullptr);
      AVPacket *pkt = packet_alloc();
      for (int n = 0; pkt && n < 2000; n++) {
        const int ret = fmt_read_frame(s, pkt);
        if (ret == AVERR_AGAIN) continue;
        if (ret < 0) break;
        packet_unref(pkt);
      }
      if (s->stream_count && fmt_seek_frame(s, -1, 0, SEEK_BACKWARD) >= 0) {
        for (int n = 0; pkt && n < 50; n++) {
          if (fmt_read_frame(s, pkt) < 0) break;
          packet_unref(pkt);
        }
      }
      packet_free(&pkt);
      fmt_close_input(&s);
    }
  }
  mem_free(io->buf);
  ioctx_free(&io);
  return 0;
}
