// Opens arbitrary bytes as a transport stream from memory, analyses the
// streams, reads the packets and seeks once. The first byte chooses the
// demuxer and its options, so that the raw mode, the PMT version options
// and small packet limits are reached too:
//   bit 0  "mpegtsraw" (with "compute_pcr" when bit 1 is set) instead of "mpegts"
//   bit 1  "merge_pmt_versions"      bit 2  "skip_changes"
//   bit 3  "max_packet_size" 100     bit 4  "resync_size" 300
//   bit 5  "scan_all_pmts"           bit 6  "skip_unknown_pmt"
#include <cstdint>

#include "format/format.h"
#include "format/io/ioctx.h"
#include "fuzz/memory_input.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  log_set_level(LOG_QUIET);
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  data++;
  size--;
  const bool raw = mode & 1;
  AVStrDict *opts = nullptr;
  if (raw) {
    if (mode & 2) (void)strdict_set(&opts, "compute_pcr", "1", 0);
  } else {
    if (mode & 2) (void)strdict_set(&opts, "merge_pmt_versions", "1", 0);
    if (mode & 4) (void)strdict_set(&opts, "skip_changes", "1", 0);
    if (mode & 8) (void)strdict_set(&opts, "max_packet_size", "100", 0);
    if (mode & 32) (void)strdict_set(&opts, "scan_all_pmts", "1", 0);
    if (mode & 64) (void)strdict_set(&opts, "skip_unknown_pmt", "1", 0);
  }
  if (mode & 16) (void)strdict_set(&opts, "resync_size", "300", 0);

  FuzzMemory m{data, static_cast<int64_t>(size), 0};
  auto *buf = static_cast<uint8_t *>(mem_alloc(4096));
  AVIOContext *io = buf ? ioctx_alloc(buf, 4096, 0, &m, fuzz_memory_read, nullptr, fuzz_memory_seek) : nullptr;
  AVFormatContext *s = io ? fmt_alloc_context() : nullptr;
  if (s) {
    s->io = io;
    s->probesize = 1 << 16;
    if (fmt_open_input(&s, "fuzz", fmt_find_demuxer(raw ? "mpegtsraw" : "mpegts"), &opts) == 0) {
      (void)fmt_find_stream_info(s, nullptr);
      AVPacket *pkt = packet_alloc();
      for (int n = 0; pkt && n < 3000; n++) {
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
  strdict_free(&opts);
  if (io) {
    mem_free(io->buf);
    ioctx_free(&io);
  } else {
    mem_free(buf);
  }
  return 0;
}
