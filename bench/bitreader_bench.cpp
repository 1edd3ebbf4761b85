// Bit reader throughput (bits per second) for fixed-width fields and
// exp-Golomb codes, and the VLC decode rate (symbols per second) for one-
// and two-level tables.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "codec/bitreader.h"
#include "codec/bitwriter.h"
#include "codec/golomb.h"
#include "codec/vlc.h"
#include "util/packet.h"

namespace {

constexpr int BUFFER_BYTES = 1 << 20;

std::vector<uint8_t> random_bytes(unsigned seed) {
  std::vector<uint8_t> buf(BUFFER_BYTES + PACKET_PADDING, 0);
  std::mt19937 rng(seed);
  for (int i = 0; i < BUFFER_BYTES; i++) buf[i] = static_cast<uint8_t>(rng());
  return buf;
}

void BM_BitsRead(benchmark::State &state) {
  const int width = static_cast<int>(state.range(0));
  std::vector<uint8_t> buf = random_bytes(1);
  const int fields = BUFFER_BYTES * 8 / width;
  uint32_t sink = 0;
  for (auto _ : state) {
    BitReader br;
    (void)bits_init_bytes(&br, buf.data(), BUFFER_BYTES);
    for (int i = 0; i < fields; i++) sink += bits_read(&br, width);
    benchmark::DoNotOptimize(sink);
  }
  state.counters["bits/s"] =
      benchmark::Counter(static_cast<double>(fields) * width, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BitsRead)->Arg(1)->Arg(4)->Arg(8)->Arg(13)->Arg(25);

void BM_BitsRead1(benchmark::State &state) {
  std::vector<uint8_t> buf = random_bytes(2);
  const int bits = BUFFER_BYTES * 8;
  uint32_t sink = 0;
  for (auto _ : state) {
    BitReader br;
    (void)bits_init_bytes(&br, buf.data(), BUFFER_BYTES);
    for (int i = 0; i < bits; i++) sink += bits_read1(&br);
    benchmark::DoNotOptimize(sink);
  }
  state.counters["bits/s"] = benchmark::Counter(bits, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BitsRead1);

void BM_GolombUe(benchmark::State &state) {
  // Small values dominate in parameter sets and slice headers.
  std::vector<uint8_t> buf(BUFFER_BYTES + PACKET_PADDING, 0);
  BitWriter bw;
  bitw_init(&bw, buf.data(), BUFFER_BYTES);
  std::mt19937 rng(3);
  int codes = 0;
  while (bitw_left(&bw) > 64) {
    golomb_put_ue(&bw, rng() % 64);
    codes++;
  }
  const int bits = bitw_count(&bw);
  bitw_flush(&bw);
  int32_t sink = 0;
  for (auto _ : state) {
    BitReader br;
    (void)bits_init(&br, buf.data(), bits);
    for (int i = 0; i < codes; i++) sink += golomb_read_ue(&br);
    benchmark::DoNotOptimize(sink);
  }
  state.counters["bits/s"] = benchmark::Counter(bits, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["codes/s"] = benchmark::Counter(codes, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_GolombUe);

// A canonical code of 64 symbols (2 of 2 bits, 4 of 4, 8 of 6, 16 of 8,
// 32 of 10 and 2 of 14), decoded with a first level of nb_bits: 9 takes
// one look-up for most codes, 7 two for more of them.
void BM_VlcRead(benchmark::State &state) {
  const int nb_bits = static_cast<int>(state.range(0));
  std::vector<int8_t> lens;
  for (int len = 2, count = 2; len <= 10; len += 2, count *= 2)
    for (int i = 0; i < count; i++) lens.push_back(static_cast<int8_t>(len));
  lens.push_back(14);
  lens.push_back(14);
  VLCTable vlc{};
  if (vlc_init_from_lengths(&vlc, nb_bits, 64, lens.data(), 1, nullptr, 0, 0, 0, 0, nullptr) < 0) {
    state.SkipWithError("table build failed");
    return;
  }
  // Encode random symbols with the same canonical codes.
  std::vector<uint32_t> codes(64);
  uint64_t code = 0;
  for (int i = 0; i < 64; i++) {
    codes[i] = static_cast<uint32_t>(code >> (32 - lens[i]));
    code += uint64_t{1} << (32 - lens[i]);
  }
  std::vector<uint8_t> buf(BUFFER_BYTES + PACKET_PADDING, 0);
  BitWriter bw;
  bitw_init(&bw, buf.data(), BUFFER_BYTES);
  std::mt19937 rng(4);
  int symbols = 0;
  while (bitw_left(&bw) > 32) {
    // Short codes are the common ones.
    int s = static_cast<int>(rng() % 100 < 80 ? rng() % 14 : rng() % 64);
    bitw_put(&bw, lens[s], codes[s]);
    symbols++;
  }
  const int bits = bitw_count(&bw);
  bitw_flush(&bw);
  int sink = 0;
  for (auto _ : state) {
    BitReader br;
    (void)bits_init(&br, buf.data(), bits);
    for (int i = 0; i < symbols; i++) sink += vlc_read(&br, vlc.table, nb_bits, 2);
    benchmark::DoNotOptimize(sink);
  }
  state.counters["symbols/s"] = benchmark::Counter(symbols, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bits/s"] = benchmark::Counter(bits, benchmark::Counter::kIsIterationInvariantRate);
  vlc_free(&vlc);
}
BENCHMARK(BM_VlcRead)->Arg(9)->Arg(7);

}  // namespace
