// Fuzzes the elementary-stream demuxers and, through them, their parsers:
// the first byte names the demuxer (aac, h264, hevc, ivf, obu); the rest
// is opened from memory, analysed, read and seeked once.
#include <cstdint>

#include "format/format.h"
#include "format/io/ioctx.h"
#include "fuzz/memory_input.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const char *const names[] = {"aac", "h264", "hevc", "ivf", "obu"};
  log_set_level(LOG_QUIET);
  if (size < 1) return 0;
  const AVDemuxer *demuxer = fmt_find_demuxer(names[data[0] % 5]);
  FuzzMemory m{data + 1, static_cast<int64_t>(size - 1), 0};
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
    if (fmt_open_input(&s, "fuzz", demuxer, nullptr) == 0) {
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
