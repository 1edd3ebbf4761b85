// Opens arbitrary bytes with the MP4/QuickTime demuxer (the first byte
// chooses the seekable or streamed reader, the edit-list handling and the
// seek direction), reads every packet and seeks twice.
#include <cstdint>

#include "format/format.h"
#include "format/io/ioctx.h"
#include "format/mov/mov_demuxer.h"
#include "fuzz/memory_input.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"

// The first byte becomes a set of mode bits, and the rest is served to the demuxer through an I/O
// context over a stack-held FuzzMemory. That context stays owned here, so it outlives the format
// context and is released last.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  log_set_level(LOG_QUIET);
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  FuzzMemory m{data + 1, static_cast<int64_t>(size - 1), 0};
  const int32_t bufsize = 4096;
  auto *buf = static_cast<uint8_t *>(mem_alloc(bufsize));
  AVIOContext *io = ioctx_alloc(buf, bufsize, 0, &m, fuzz_memory_read, nullptr, (mode & 1) ? nullptr : fuzz_memory_seek);
  AVFormatContext *s = fmt_alloc_context();
  if (!io || !s) {
    fmt_free_context(&s);
    if (io) mem_free(io->buf);
    ioctx_free(&io);
    return 0;
  }
  s->io = io;
  AVStrDict *opts = nullptr;
  // The bits combine freely: a mode of 18 (2 + 16) ignores edit lists and turns use_tfdt off, with
  // the seekable reader since bit 0 is clear.
  if (mode & 2) (void)strdict_set(&opts, "ignore_editlist", "1", 0);
  if (mode & 8) (void)strdict_set(&opts, "seek_streams_individually", "0", 0);
  if (mode & 16) (void)strdict_set(&opts, "use_tfdt", "0", 0);
  if (fmt_open_input(&s, "", &mov_demuxer, &opts) == 0) {
    AVPacket *pkt = packet_alloc();
    // Any negative result ends the loop; the cap bounds the run.
    for (int i = 0; i < 4096 && fmt_read_frame(s, pkt) >= 0; i++) packet_unref(pkt);
    const int flags = (mode & 4) ? SEEK_BACKWARD : 0;
    (void)fmt_seek_frame(s, 0, 1000, flags);
    // Seek results are ignored, so reading is also tried after a refused seek.
    if (fmt_read_frame(s, pkt) >= 0) packet_unref(pkt);
    (void)fmt_seek_frame(s, static_cast<int>(s->stream_count) - 1, -1000, flags);
    if (fmt_read_frame(s, pkt) >= 0) packet_unref(pkt);
    packet_free(&pkt);
    fmt_close_input(&s);
  }
  strdict_free(&opts);
  // The buffer is reached through io, so it must go before io does.
  mem_free(io->buf);
  ioctx_free(&io);
  return 0;
}
