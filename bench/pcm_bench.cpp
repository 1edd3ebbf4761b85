// PCM conversion kernels in samples per second: the portable reference and
// every optimised variant of this build (s16<->f32, 24-bit packing, mu-law),
// and a whole "pcm_s24le" decode through the pipeline.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/codec.h"
#include "codec/decode.h"
#include "codec/pcm.h"
#include "util/channel_layout.h"
#include "util/frame.h"
#include "util/packet.h"

namespace {

constexpr int N = 4096;

// Shared input for the kernels and the decoder. The low 8 bits of s32 are cleared, so each value
// is a 24-bit sample in the top bits and packing it loses nothing. bytes holds N * 4 = 16384
// entries, enough for the N * 3 = 12288 that the 24-bit unpacker reads.
struct Inputs {
  std::vector<int16_t> s16 = std::vector<int16_t>(N);
  std::vector<int32_t> s32 = std::vector<int32_t>(N);
  std::vector<float> f32 = std::vector<float>(N);
  std::vector<uint8_t> bytes = std::vector<uint8_t>(N * 4);
  Inputs() {
    uint32_t x = 2463534242u;
    for (int i = 0; i < N; i++) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      s16[size_t(i)] = int16_t(x);
      s32[size_t(i)] = int32_t(x & 0xFFFFFF00u);
      f32[size_t(i)] = float(int16_t(x)) / 40000.0f;
    }
    // 131 is odd, so any 256 consecutive bytes take all 256 values and the mu-law expander meets
    // every code.
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = uint8_t(i * 131 + 7);
  }
};

const Inputs &inputs() {
  static Inputs in;
  return in;
}

// Variant 0 is the reference; the others are this build's optimised ones.
struct Variants {
  // Five slots: the reference and at most four optimised variants, the limit passed to
  // pcm_kernels_variants() below.
  PcmKernels table[5];
  const char *names[5] = {"reference"};
  int count;
  Variants() {
    pcm_kernels_init_reference(&table[0]);
    // The variants are stored from index 1. If two are available, count is 3 and the valid indices
    // are 0 to 2.
    count = 1 + pcm_kernels_variants(table + 1, names + 1, 4);
  }
};

// A function-local static, since the registrations below already ask for the count during static
// initialisation. It is built on first use whatever the order.
const Variants &variants() {
  static Variants v;
  return v;
}

template <typename Run>
void run_kernel(benchmark::State &state, Run &&run) {
  // The benchmark argument selects the variant and its label. The callback handles N samples per
  // call, which the item count relies on.
  const Variants &v = variants();
  const PcmKernels &k = v.table[state.range(0)];
  state.SetLabel(v.names[state.range(0)]);
  for (auto _ : state) run(k);
  state.SetItemsProcessed(int64_t(state.iterations()) * N);
}

void BM_S16ToF32(benchmark::State &state) {
  std::vector<float> out(N);
  run_kernel(state, [&](const PcmKernels &k) {
    k.s16_to_f32(out.data(), inputs().s16.data(), N);
    benchmark::DoNotOptimize(out.data());
  });
}

void BM_F32ToS16(benchmark::State &state) {
  std::vector<int16_t> out(N);
  run_kernel(state, [&](const PcmKernels &k) {
    k.f32_to_s16(out.data(), inputs().f32.data(), N);
    benchmark::DoNotOptimize(out.data());
  });
}

void BM_S24LeUnpack(benchmark::State &state) {
  std::vector<int32_t> out(N);
  run_kernel(state, [&](const PcmKernels &k) {
    k.s24le_to_s32(out.data(), inputs().bytes.data(), N);
    benchmark::DoNotOptimize(out.data());
  });
}

void BM_S24LePack(benchmark::State &state) {
  std::vector<uint8_t> out(N * 3);
  run_kernel(state, [&](const PcmKernels &k) {
    k.s32_to_s24le(out.data(), inputs().s32.data(), N);
    benchmark::DoNotOptimize(out.data());
  });
}

void BM_MulawExpand(benchmark::State &state) {
  int16_t table[256];
  // The table is filled before timing starts, so the kernel is measured on look-ups and not on the
  // expansion formula.
  for (int i = 0; i < 256; i++) table[i] = int16_t(pcm_ulaw_expand(uint8_t(i)));
  std::vector<int16_t> out(N);
  run_kernel(state, [&](const PcmKernels &k) {
    k.expand8(out.data(), inputs().bytes.data(), N, table);
    benchmark::DoNotOptimize(out.data());
  });
}

void BM_MulawCompress(benchmark::State &state) {
  const uint8_t *table = pcm_ulaw_compress_table();
  std::vector<uint8_t> out(N);
  run_kernel(state, [&](const PcmKernels &k) {
    k.compress8(out.data(), inputs().s16.data(), N, table);
    benchmark::DoNotOptimize(out.data());
  });
}

// Expands to one run per variant, from 0 to count - 1, so the number of runs follows what the
// build and pcm_kernels_variants() provide.
#define KERNEL_BENCH(fn) BENCHMARK(fn)->DenseRange(0, variants().count - 1)
KERNEL_BENCH(BM_S16ToF32);
KERNEL_BENCH(BM_F32ToS16);
KERNEL_BENCH(BM_S24LeUnpack);
KERNEL_BENCH(BM_S24LePack);
KERNEL_BENCH(BM_MulawExpand);
KERNEL_BENCH(BM_MulawCompress);

// Stereo 24-bit packets of 1024 samples through send/receive; the frame pool
// keeps this free of allocation after the first packet.
void BM_DecodeS24Le(benchmark::State &state) {
  AVCodecContext *ctx = codec_context_alloc(&pcm_s24le_decoder);
  // Layout and sample rate must be set before codec_open(): raw PCM packets carry neither.
  speaker_layout_default(&ctx->ch_layout, 2);
  ctx->sample_rate = 48000;
  if (codec_open(ctx, nullptr, nullptr) < 0) {
    state.SkipWithError("open failed");
    codec_context_free(&ctx);
    return;
  }
  AVPacket *pkt = packet_alloc();
  AVFrame *frame = frame_alloc();
  // 1024 samples * 2 channels * 3 bytes = 6144 bytes, well within the shared input that is copied
  // in next.
  if (packet_new(pkt, 1024 * 2 * 3) < 0) state.SkipWithError("packet");
  memcpy(pkt->data, inputs().bytes.data(), size_t(pkt->size));
  for (auto _ : state) {
    // The same packet is sent each time, and its frame is taken out before the next send, so no
    // backlog builds up in the decoder.
    if (codec_send_packet(ctx, pkt) < 0 || codec_receive_frame(ctx, frame) < 0) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(frame->planes[0]);
  }
  // 2048 counts the samples of both channels, 1024 * 2.
  state.SetItemsProcessed(int64_t(state.iterations()) * 2048);
  frame_free(&frame);
  packet_free(&pkt);
  codec_context_free(&ctx);
}
BENCHMARK(BM_DecodeS24Le);

}  // namespace
