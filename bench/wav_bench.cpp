// WAV throughput from and to memory: demuxing and muxing 1 GiB of 16-bit
// stereo 48 kHz PCM (bytes per second are reported as MB/s).
#include <benchmark/benchmark.h>

#include <cstring>

#include "format/demux.h"
#include "format/io/ioctx.h"
#include "format/mux.h"
#include "format/wav.h"
#include "util/mem.h"
#include "util/packet.h"

namespace {

constexpr int64_t kDataSize = INT64_C(1) << 30;

// A seekable in-memory WAV whose 1 GiB of samples is a repeated block, so
// the source itself costs no memory.
struct SynthSource {
  // The samples are computed on demand, so the header is all that is stored.
  uint8_t header[44];
  int64_t pos = 0;
  SynthSource() {
    const uint8_t h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0,
                           2, 0, 0x80, 0xBB, 0, 0, 0, 0xEE, 2, 0, 4, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
    std::memcpy(header, h, 44);
    // The data size, 1073741824, fits the header's 32-bit field, and riff is 36 more, 1073741860.
    // Both are copied in the host's byte order, which relies on a little-endian machine.
    const uint32_t data = static_cast<uint32_t>(kDataSize), riff = data + 36;
    std::memcpy(header + 4, &riff, 4);
    std::memcpy(header + 40, &data, 4);
  }
  static int32_t read(void *o, uint8_t *buf, int32_t size) {
    auto *s = static_cast<SynthSource *>(o);
    const int64_t total = 44 + kDataSize;
    if (s->pos >= total) return AVERR_EOF;
    int32_t n = static_cast<int32_t>(std::min<int64_t>(size, total - s->pos));
    for (int32_t i = 0; i < n; i++) {
      const int64_t p = s->pos + i;
      // Past the header a byte depends on its position alone, so a seek to any offset reads the
      // same data again: p = 44 gives 308, which is 52 in eight bits. The pattern repeats every
      // 256 bytes.
      buf[i] = p < 44 ? s->header[p] : static_cast<uint8_t>(p * 7);
    }
    s->pos += n;
    return n;
  }
  static int64_t seek(void *o, int64_t off, int32_t whence) {
    auto *s = static_cast<SynthSource *>(o);
    if (whence & SEEK_SIZE_QUERY) return 44 + kDataSize;
    s->pos = (whence & ~SEEK_FORCE) == SEEK_CUR ? s->pos + off : off;
    return s->pos;
  }
};

void BM_WavDemux(benchmark::State &state) {
  for (auto _ : state) {
    SynthSource src;
    AVIOContext *io = ioctx_alloc(static_cast<uint8_t *>(mem_alloc(1 << 16)), 1 << 16, 0, &src, SynthSource::read,
                                  nullptr, SynthSource::seek);
    AVFormatContext *s = fmt_alloc_context();
    s->io = io;
    if (fmt_open_input(&s, "", &wav_demuxer, nullptr) < 0) {
      state.SkipWithError("open failed");
      break;
    }
    AVPacket *pkt = packet_alloc();
    int64_t bytes = 0;
    while (fmt_read_frame(s, pkt) >= 0) {
      bytes += pkt->size;
      packet_unref(pkt);
    }
    benchmark::DoNotOptimize(bytes);
    packet_free(&pkt);
    fmt_close_input(&s);
    // io was made here and is still needed after the input is closed. The buffer goes first,
    // through io->buf, because the pointer from mem_alloc is kept nowhere else and would be lost
    // with io.
    mem_free(io->buf);
    ioctx_free(&io);
  }
  state.SetBytesProcessed(state.iterations() * kDataSize);
}
BENCHMARK(BM_WavDemux)->Unit(benchmark::kMillisecond)->Iterations(1);

// Reports the full size as written, so the muxer pays for no real output.
int32_t discard_write(void *, const uint8_t *, int32_t size) { return size; }
int64_t discard_seek(void *o, int64_t off, int32_t whence) {
  auto *pos = static_cast<int64_t *>(o);
  // A negative answer gives no size, and pos stays where it was.
  if (whence & SEEK_SIZE_QUERY) return -1;
  *pos = (whence == SEEK_CUR) ? *pos + off : off;
  return *pos;
}

void BM_WavMux(benchmark::State &state) {
  for (auto _ : state) {
    int64_t pos = 0;
    AVIOContext *io = ioctx_alloc(static_cast<uint8_t *>(mem_alloc(1 << 16)), 1 << 16, 1, &pos, nullptr,
                                  discard_write, discard_seek);
    AVFormatContext *s = nullptr;
    (void)fmt_alloc_output_context(&s, &wav_muxer, nullptr, nullptr);
    s->io = io;
    AVStream *st = fmt_new_stream(s);
    st->params->kind = MEDIA_KIND_AUDIO;
    st->params->codec_id = CODEC_ID_PCM_S16LE;
    st->params->sample_rate = 48000;
    speaker_layout_default(&st->params->ch_layout, 2);
    if (fmt_write_header(s, nullptr) < 0) {
      state.SkipWithError("header failed");
      break;
    }
    AVPacket *src = packet_alloc();
    (void)packet_new(src, 4096);
    std::memset(src->data, 0x5A, 4096);
    AVPacket *pkt = packet_alloc();
    // 4096 bytes are 1024 frames of 4 bytes (two 16-bit channels), hence the steps of pts and the
    // duration; 1 GiB makes 262144 packets. The samples are filled once, before the loop, and each
    // round only references them.
    for (int64_t done = 0, pts = 0; done < kDataSize; done += 4096, pts += 1024) {
      (void)packet_ref(pkt, src);
      pkt->pts = pkt->dts = pts;
      pkt->duration = 1024;
      if (fmt_interleaved_write_frame(s, pkt) < 0) break;
    }
    state.counters["packets"] = static_cast<double>(st->frame_count);
    (void)fmt_write_trailer(s);
    packet_free(&pkt);
    packet_free(&src);
    // Detached first, so that freeing the context cannot reach io, which is still flushed and
    // freed below.
    s->io = nullptr;
    fmt_free_context(&s);
    ioctx_flush(io);
    mem_free(io->buf);
    ioctx_free(&io);
  }
  state.SetBytesProcessed(state.iterations() * kDataSize);
}
BENCHMARK(BM_WavMux)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
