// MPEG-TS demuxing from memory: 1 GiB of a three-program stream (video in
// unbounded PES packets, audio in bounded ones) through the "mpegts"
// demuxer's packet path, in MB/s, with the heap allocations per demuxed
// packet (counted by wrapping the C library's allocator in this binary).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "format/demux.h"
#include "format/io/ioctx.h"
#include "format/mpegts/mpegts.h"
#include "util/crc.h"
#include "util/mem.h"
#include "util/packet.h"

// Every way into the heap is counted: malloc, calloc, realloc and the
// aligned allocation the core allocator uses.
extern "C" void *__libc_malloc(size_t size);
// These are glibc's own entry points. The wrappers below call them because calling malloc or
// calloc by name would lead back into the wrappers.
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *block, size_t size);
extern "C" void *__libc_memalign(size_t alignment, size_t size);
namespace {
// Atomic because allocations can come from any thread; relaxed because only the total matters.
std::atomic<int64_t> g_allocations{0};
void count_allocation() { g_allocations.fetch_add(1, std::memory_order_relaxed); }
}  // namespace
// Defined in the executable, this takes the place of the C library's malloc. Blocks still come
// from glibc's heap, so free needs no wrapper.
extern "C" void *malloc(size_t size) {
  count_allocation();
  return __libc_malloc(size);
}
extern "C" void *calloc(size_t count, size_t size) {
  count_allocation();
  return __libc_calloc(count, size);
}
extern "C" void *realloc(void *block, size_t size) {
  count_allocation();
  return __libc_realloc(block, size);
}
// Reports failure through the return value, as POSIX asks, and not through errno.
extern "C" int posix_memalign(void **out, size_t alignment, size_t size) {
  count_allocation();
  *out = __libc_memalign(alignment, size);
  return *out ? 0 : ENOMEM;
}

namespace {

constexpr int64_t kDataSize = INT64_C(1) << 30;

// Writes transport packets of one multiplex: tables, then PES packets.
struct TsWriter {
  std::vector<uint8_t> out;
  // One continuity counter for each of the 8192 possible 13-bit PIDs.
  uint8_t cc[8192] = {};

  // Appends one 188-byte packet: 4 header bytes and up to 184 of payload. Longer payloads must be
  // split by the caller, since only the first 184 bytes are copied.
  void packet(int pid, bool start, const uint8_t *payload, size_t n) {
    uint8_t p[188];
    std::memset(p, 0xFF, sizeof(p));
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((start ? 0x40 : 0) | pid >> 8);
    p[2] = static_cast<uint8_t>(pid);
    const size_t room = 184;
    if (n < room) {  // stuffing in an adaptation field
      p[3] = static_cast<uint8_t>(0x30 | cc[pid]);
      // The length byte doesn't count itself. With n = 100 it is 83, so the payload starts at 4 +
      // 1 + 83 = 88 and ends at byte 188. A non-empty field begins with a flags byte, cleared
      // next; the 0xFF fill serves as stuffing.
      p[4] = static_cast<uint8_t>(room - n - 1);
      if (room - n - 1 > 0) p[5] = 0;
      std::memcpy(p + 188 - n, payload, n);
    } else {
      p[3] = static_cast<uint8_t>(0x10 | cc[pid]);
      std::memcpy(p + 4, payload, room);
    }
    // The counter has four bits, so 15 is followed by 0.
    cc[pid] = (cc[pid] + 1) & 15;
    out.insert(out.end(), p, p + 188);
  }

  // Writes a table section with its CRC. The section must fit into one packet, as it isn't split.
  void section(int pid, std::vector<uint8_t> body) {
    const uint32_t crc = crc_update(crc_table(CRC_32_IEEE), UINT32_MAX, body.data(), body.size());
    // The table stores the register byte-reversed.
    for (int i = 0; i < 4; i++) body.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    // Inserted after the CRC is computed, because the pointer field isn't part of the section.
    body.insert(body.begin(), 0);  // pointer field
    packet(pid, true, body.data(), body.size());
  }

  // Builds one PES packet with a 14-byte header and size filler bytes. A length field left at zero
  // means unbounded, so the packet ends only where the next one starts on that PID.
  void pes(int pid, int stream_id, int64_t pts, size_t size, bool bounded) {
    std::vector<uint8_t> d = {0, 0, 1, static_cast<uint8_t>(stream_id), 0, 0, 0x80, 0x80, 5};
    // The 33-bit timestamp is spread over five bytes in groups of 3, 15 and 15 bits, each followed
    // by a marker bit. For 3600 the bytes are 0x21, 0x00, 0x01, 0x1C, 0x21.
    d.push_back(static_cast<uint8_t>(0x21 | (pts >> 29 & 0x0E)));
    d.push_back(static_cast<uint8_t>(pts >> 22));
    d.push_back(static_cast<uint8_t>(pts >> 14 | 1));
    d.push_back(static_cast<uint8_t>(pts >> 7));
    d.push_back(static_cast<uint8_t>(pts << 1 | 1));
    d.resize(d.size() + size, 0x5A);
    if (bounded) {
      // The length leaves out the first six bytes: 400 payload bytes make 414 in total and a
      // length of 408, stored as 0x01, 0x98.
      d[4] = static_cast<uint8_t>((d.size() - 6) >> 8);
      d[5] = static_cast<uint8_t>(d.size() - 6);
    }
    // Only the first piece carries the start flag. 414 bytes become 184, 184 and 46, the last one
    // padded by packet().
    for (size_t off = 0; off < d.size(); off += 184)
      packet(pid, off == 0, d.data() + off, std::min<size_t>(184, d.size() - off));
  }
};

std::vector<uint8_t> make_block() {
  TsWriter w;
  std::vector<uint8_t> pat = {0x00, 0xB0, 0, 0, 1, 0xC1, 0, 0};
  for (int prog = 1; prog <= 3; prog++) {
    // Each entry maps a program number to the PID of its program map, prog << 8; the upper three
    // bits of 0xE0 are reserved ones.
    pat.insert(pat.end(), {0, static_cast<uint8_t>(prog), static_cast<uint8_t>(0xE0 | prog), 0});
  }
  // Counts what follows the length field, including the 4 CRC bytes still to come: 20 - 3 + 4 =
  // 21. It must be set before section() computes the CRC.
  pat[2] = static_cast<uint8_t>(pat.size() - 3 + 4);
  w.section(0, pat);
  for (int prog = 1; prog <= 3; prog++) {
    const uint8_t hi = static_cast<uint8_t>(0xE0 | prog);
    // Declares two streams, type 0x1B on PID prog << 8 | 1, which is also the clock PID, and type
    // 0x0F on prog << 8 | 2.
    std::vector<uint8_t> pmt = {0x02, 0xB0, 0, 0, static_cast<uint8_t>(prog), 0xC1, 0, 0, hi, 0x01, 0xF0, 0,
                                0x1B, hi, 0x01, 0xF0, 0, 0x0F, hi, 0x02, 0xF0, 0};
    pmt[2] = static_cast<uint8_t>(pmt.size() - 3 + 4);
    w.section(prog << 8, pmt);
  }
  // 3600 ticks of the 90 kHz clock are 40 ms, so 250 frames span 10 seconds. Each frame has two
  // audio packets, half a frame apart.
  for (int frame = 0; frame < 250; frame++) {
    for (int prog = 1; prog <= 3; prog++) {
      w.pes(prog << 8 | 1, 0xE0, 3600 * frame, 6000, false);
      w.pes(prog << 8 | 2, 0xC0, 3600 * frame, 400, true);
      w.pes(prog << 8 | 2, 0xC0, 3600 * frame + 1800, 400, true);
    }
  }
  return w.out;
}

// 1 GiB of the block repeated, read without a copy of it.
struct RepeatSource {
  // Not owned; the block must outlive the source.
  const std::vector<uint8_t> *block;
  int64_t pos = 0;
  static int32_t read(void *o, uint8_t *buf, int32_t size) {
    auto *s = static_cast<RepeatSource *>(o);
    // Rounded down to whole blocks, so the stream never ends inside a transport packet.
    const int64_t total = kDataSize - kDataSize % static_cast<int64_t>(s->block->size());
    if (s->pos >= total) return AVERR_EOF;
    int32_t done = 0;
    // A read that crosses the end of the block continues at its start, so one call may need
    // several copies.
    while (done < size && s->pos < total) {
      const size_t at = static_cast<size_t>(s->pos % static_cast<int64_t>(s->block->size()));
      const size_t n = std::min<size_t>(static_cast<size_t>(size - done), s->block->size() - at);
      std::memcpy(buf + done, s->block->data() + at, n);
      done += static_cast<int32_t>(n);
      s->pos += static_cast<int64_t>(n);
    }
    return done;
  }
  static int64_t seek(void *o, int64_t off, int32_t whence) {
    auto *s = static_cast<RepeatSource *>(o);
    // A size query returns the length and leaves the position alone.
    if (whence & SEEK_SIZE_QUERY) return kDataSize - kDataSize % static_cast<int64_t>(s->block->size());
    s->pos = (whence & ~SEEK_FORCE) == SEEK_CUR ? s->pos + off : off;
    return s->pos;
  }
};

void BM_TsDemux(benchmark::State &state) {
  const std::vector<uint8_t> block = make_block();
  int64_t packets = 0, mallocs = 0, bytes = 0, programs = 0;
  for (auto _ : state) {
    RepeatSource src{&block};
    AVIOContext *io = ioctx_alloc(static_cast<uint8_t *>(mem_alloc(1 << 16)), 1 << 16, 0, &src, RepeatSource::read,
                                  nullptr, RepeatSource::seek);
    AVFormatContext *s = fmt_alloc_context();
    // Attached before opening, so the demuxer reads from memory and the name can stay empty.
    s->io = io;
    if (fmt_open_input(&s, "", &mpegts_demuxer, nullptr) < 0) {
      state.SkipWithError("open failed");
      break;
    }
    PacketPtr pkt(packet_alloc());
    // Taken after opening and after packet_alloc, so that setup allocations don't count towards
    // the per-packet figure.
    const int64_t before = g_allocations.load();
    for (;;) {
      const int ret = vx_read_packet(s, pkt.get());
      // A request to call again isn't the end; any other negative value stops the loop.
      if (ret == AVERR_AGAIN) continue;
      if (ret < 0) break;
      packets++;
      packet_unref(pkt.get());
    }
    mallocs += g_allocations.load() - before;
    programs = s->program_count;
    bytes += src.pos;
    fmt_close_input(&s);
    // The buffer goes first, because its pointer is kept in the context freed next.
    mem_free(io->buf);
    ioctx_free(&io);
  }
  state.SetBytesProcessed(bytes);
  state.counters["packets"] = static_cast<double>(packets);
  state.counters["programs"] = static_cast<double>(programs);
  state.counters["allocs_per_packet"] = packets ? static_cast<double>(mallocs) / static_cast<double>(packets) : 0;
}
// One iteration already reads the whole stream, so the count is fixed at 1.
BENCHMARK(BM_TsDemux)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
