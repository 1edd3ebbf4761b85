// Sequential throughput of buffered byte I/O: big and small reads and writes
// through AVIOContext on a local file and on memory.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "format/io/ioctx.h"
#include "format/io/url.h"
#include "util/mem.h"

namespace {

// 64 MiB, a multiple of the block sizes used below (16, 4096 and 1 MiB), so the write loop ends at
// exactly this size.
constexpr size_t kFileSize = 64u << 20;

// Creates the input file on the first call and returns the same path afterwards. An unset or empty
// TMPDIR falls back to /tmp. If the file cannot be created the path is still returned, and the
// failure shows up when a benchmark opens it.
const std::string &test_file() {
  static std::string path = [] {
    const char *dir = std::getenv("TMPDIR");
    std::string p = std::string(dir && *dir ? dir : "/tmp") + "/vidrax_ioctx_bench.bin";
    if (FILE *f = std::fopen(p.c_str(), "wb")) {
      std::vector<uint8_t> chunk(1 << 20);
      for (size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<uint8_t>(i * 31 + 7);
      for (size_t done = 0; done < kFileSize; done += chunk.size()) std::fwrite(chunk.data(), 1, chunk.size(), f);
      std::fclose(f);
    }
    return p;
  }();
  return path;
}

// Reads the whole file in blocks of the given size. Opening and closing happen inside the timed
// loop, but are spread over 64 MiB per iteration.
void BM_FileRead(benchmark::State &state) {
  const std::string &path = test_file();
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    AVIOContext *s = nullptr;
    if (ioctx_open(&s, path.c_str(), IO_READ) < 0) {
      state.SkipWithError("cannot open the test file");
      return;
    }
    int64_t total = 0;
    int n;
    while ((n = ioctx_read(s, buf.data(), static_cast<int32_t>(buf.size()))) > 0) total += n;
    benchmark::DoNotOptimize(total);
    ioctx_close(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}
BENCHMARK(BM_FileRead)->Arg(16)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_FileWrite(benchmark::State &state) {
  // The name derives from test_file(), so this call also creates the input file if no earlier
  // benchmark did. Every iteration writes the same output path, which is removed once at the end.
  const std::string path = test_file() + ".out";
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    AVIOContext *s = nullptr;
    if (ioctx_open(&s, path.c_str(), IO_WRITE) < 0) {
      state.SkipWithError("cannot create the output file");
      return;
    }
    for (size_t done = 0; done < kFileSize; done += buf.size()) ioctx_write(s, buf.data(), static_cast<int32_t>(buf.size()));
    ioctx_close(s);
  }
  unlink(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}
BENCHMARK(BM_FileWrite)->Arg(16)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// Integer readers over a memory view: the per-call cost of the small readers.
void BM_ReadBe32(benchmark::State &state) {
  constexpr int32_t kSize = 1 << 20;
  for (auto _ : state) {
    // One pass uses up the view, so a new one is needed per iteration. Its set-up and release are
    // kept out of the measured time.
    state.PauseTiming();
    auto *mem = static_cast<uint8_t *>(mem_alloc_zeroed(kSize));
    AVIOContext *s = ioctx_alloc(mem, kSize, 0, nullptr, nullptr, nullptr, nullptr);
    state.ResumeTiming();
    uint32_t sum = 0;
    // kSize / 4 = 262144 reads of four bytes consume the memory exactly and never run past its
    // end.
    for (int i = 0; i < kSize / 4; i++) sum += ioctx_get_be32(s);
    benchmark::DoNotOptimize(sum);
    state.PauseTiming();
    // The buffer is freed apart from the context, and before it, because s->buf can no longer be
    // read once the context is gone.
    mem_free(s->buf);
    ioctx_free(&s);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_ReadBe32);

// Writes 2^18 words of four bytes, 1 MiB in total, into a new memory buffer per iteration, so the
// cost of growing it is part of the result. Closing hands the bytes to the caller, who frees them
// with mem_free().
void BM_MembufPutBe32(benchmark::State &state) {
  constexpr int32_t kCount = 1 << 18;
  for (auto _ : state) {
    AVIOContext *m = nullptr;
    if (ioctx_open_membuf(&m) < 0) return;
    for (int i = 0; i < kCount; i++) ioctx_put_be32(m, static_cast<uint32_t>(i));
    uint8_t *data = nullptr;
    benchmark::DoNotOptimize(ioctx_close_membuf(&m, &data));
    mem_free(data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCount * 4);
}
BENCHMARK(BM_MembufPutBe32);

}  // namespace
