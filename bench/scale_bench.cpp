// Frames per second of the image scaler on the common jobs, with libyuv
// doing the same job in the same run where it can (and memcpy of the same
// bytes for the plain repack), so that the ratios can be read off.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "scale/filter_design.h"
#include "scale/kernels.h"
#include "scale/scaler.h"
#include "util/imgutils.h"
#include "util/mem.h"

#ifdef VIDRAX_HAVE_LIBYUV
#include <libyuv.h>
#endif

namespace {

// Owns one image buffer with its plane pointers and strides, filled with noise so that source
// pictures aren't flat. Copying is deleted because two owners would both free data[0].
struct Picture {
  uint8_t *data[4] = {};
  int linesize[4] = {};
  Picture(int w, int h, AVPixFmt fmt) {
    if (image_alloc(data, linesize, w, h, fmt, 64) < 0) return;
    // The same alignment of 64 as in image_alloc, so the size covers the row padding too. The fill
    // then runs from data[0] across all planes, which relies on their lying in one block.
    const int size = image_buffer_size(fmt, w, h, 64);
    // Xorshift generator with a fixed seed, so each run gets the same bytes. The state must start
    // non-zero, as zero would only yield zeros.
    uint32_t x = 2463534242u;
    for (int i = 0; i < size; i++) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      data[0][i] = static_cast<uint8_t>(x);
    }
    // Deep formats keep their samples in range.
    const PixelFormatInfo *d = pixfmt_info(fmt);
    // For 10-bit samples the mask is (1 << 10) - 1 = 1023. At 16 bits every value is valid, so
    // nothing needs masking.
    if (d->comp[0].depth > 8 && d->comp[0].depth < 16) {
      const uint16_t mask = static_cast<uint16_t>((1u << d->comp[0].depth) - 1);
      // Works on byte pairs; the i + 1 bound keeps the two-byte copy inside the buffer.
      for (int i = 0; i + 1 < size; i += 2) {
        uint16_t v;
        memcpy(&v, data[0] + i, 2);
        v &= mask;
        memcpy(data[0] + i, &v, 2);
      }
    }
  }
  ~Picture() { mem_free(data[0]); }
  Picture(const Picture &) = delete;
  Picture &operator=(const Picture &) = delete;
};

// kIsRate divides the iteration count by the elapsed time, so this is frames per second only where
// one iteration handles one picture. Call it after the timing loop, when the count is final.
void fps(benchmark::State &state) {
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Sets up one context and reuses it for all iterations, so only scaler_scale is timed, not the
// initialisation.
void run_scaler(benchmark::State &state, int sw, int sh, AVPixFmt sf, int dw, int dh, AVPixFmt df, int flags,
                int threads = 1) {
  ScalerContext *ctx = scaler_alloc();
  ctx->src_w = sw;
  ctx->src_h = sh;
  ctx->src_format = sf;
  ctx->dst_w = dw;
  ctx->dst_h = dh;
  ctx->dst_format = df;
  ctx->flags = flags;
  ctx->threads = threads;
  // SkipWithError doesn't leave the function, so this path must free the context and return by
  // itself.
  if (scaler_init(ctx, nullptr, nullptr) < 0) {
    state.SkipWithError("scaler_init failed");
    scaler_free(&ctx);
    return;
  }
  // Made before the loop, so that allocating and filling the pictures stays out of the measured
  // time.
  Picture src(sw, sh, sf), dst(dw, dh, df);
  for (auto _ : state) {
    // Passes the whole picture as a single slice, from row 0 for sh rows. The two calls after it
    // stop the compiler from treating the result and the written pixels as unused.
    const int n = scaler_scale(ctx, src.data, src.linesize, 0, sh, dst.data, dst.linesize);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  fps(state);
  scaler_free(&ctx);
}

// 1080p -> 720p yuv420p, bicubic.
void BM_Downscale1080To720Bicubic(benchmark::State &state) {
  // range(0) is the thread count, given by the Arg values of the registration.
  run_scaler(state, 1920, 1080, PIXFMT_YUV420P, 1280, 720, PIXFMT_YUV420P, SCALER_BICUBIC,
             static_cast<int>(state.range(0)));
}
// Rates use wall time here: the CPU time of the calling thread would leave out work done on other
// threads.
BENCHMARK(BM_Downscale1080To720Bicubic)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Downscale1080To720Bilinear(benchmark::State &state) {
  run_scaler(state, 1920, 1080, PIXFMT_YUV420P, 1280, 720, PIXFMT_YUV420P, SCALER_BILINEAR);
}
BENCHMARK(BM_Downscale1080To720Bilinear)->Unit(benchmark::kMillisecond);

// nv12 -> yuv420p at the same size.
void BM_Nv12ToYuv420p1080(benchmark::State &state) {
  // Both formats are 4:2:0, so the chroma size stays the same too and the work is to split the
  // interleaved chroma into two planes.
  run_scaler(state, 1920, 1080, PIXFMT_NV12, 1920, 1080, PIXFMT_YUV420P, SCALER_BICUBIC);
}
BENCHMARK(BM_Nv12ToYuv420p1080)->Unit(benchmark::kMillisecond);

// The same bytes moved by memcpy: the floor of any repack.
void BM_MemcpyNv12Bytes1080(benchmark::State &state) {
  // 2073600 luma bytes plus half as many for chroma give 3110400, without row padding.
  const size_t bytes = 1920 * 1080 * 3 / 2;
  // Both vectors are written on construction, so first-touch page faults fall outside the loop.
  std::vector<uint8_t> a(bytes, 1), b(bytes);
  for (auto _ : state) {
    memcpy(b.data(), a.data(), bytes);
    benchmark::ClobberMemory();
  }
  fps(state);
}
BENCHMARK(BM_MemcpyNv12Bytes1080)->Unit(benchmark::kMillisecond);

// yuv420p -> rgb24 at 1080p.
void BM_Yuv420pToRgb24_1080(benchmark::State &state) {
  // The picture size is unchanged, but chroma comes in at 960x540 and has to serve 1920x1080
  // pixels.
  run_scaler(state, 1920, 1080, PIXFMT_YUV420P, 1920, 1080, PIXFMT_RGB24, SCALER_BICUBIC);
}
BENCHMARK(BM_Yuv420pToRgb24_1080)->Unit(benchmark::kMillisecond);

// 4K 10-bit -> 1080p 8-bit with the default (ordered) dither.
void BM_Downscale4K10To1080p8Dither(benchmark::State &state) {
  // Exactly 2:1 in both directions, with the depth reduced in the same call.
  run_scaler(state, 3840, 2160, PIXFMT_YUV420P10LE, 1920, 1080, PIXFMT_YUV420P, SCALER_BICUBIC,
             static_cast<int>(state.range(0)));
}
BENCHMARK(BM_Downscale4K10To1080p8Dither)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// One kernel set's filters alone on one 1080p -> 720p bicubic luma line
// (lines per second), so the sets built into this binary can be compared;
// the argument indexes scaler_kernels_all.
const ScalerKernels *kernel_set(benchmark::State &state) {
  // The argument must be below the count that scaler_kernels_all returns. each_kernel_set
  // registers only such indexes, using the same array size of 8.
  const ScalerKernels *sets[8];
  scaler_kernels_all(sets, 8);
  state.SetLabel(sets[state.range(0)]->name);
  return sets[state.range(0)];
}

// Runs while the benchmark is being registered and adds one argument per kernel set, so each set
// gets its own result row.
void each_kernel_set(benchmark::internal::Benchmark *b) {
  const ScalerKernels *sets[8];
  const int n = scaler_kernels_all(sets, 8);
  for (int i = 0; i < n; i++) b->Arg(i);
}

void BM_KernelHScale1920To1280(benchmark::State &state) {
  const ScalerKernels *k = kernel_set(state);
  ScalerFilterSet f{};
  // Source step per output sample in 16.16 fixed point, with half the divisor added to round to
  // nearest: 1920 / 1280 = 1.5 gives 98304.
  const int step = ((1920 << 16) + 640) / 1280;
  if (scaler_design_filter(&f, {.x_inc = step, .src_w = 1920, .dst_w = 1280, .flags = SCALER_BICUBIC}) != 0) {
    state.SkipWithError("filter design failed");
    return;
  }
  // Zero taps up to the set's preferred size, as the scaler pads them.
  const int size = (f.size + k->h_align - 1) / k->h_align * k->h_align;
  // Rows are widened from f.size to size taps, the new ones staying zero: 6 taps with an h_align
  // of 4 would become (6 + 3) / 4 * 4 = 8. The three rows beyond f.count are copied as well, so
  // f.coeff must hold them.
  std::vector<int16_t> coeff(static_cast<size_t>(f.count + 3) * size);
  for (int i = 0; i < f.count + 3; i++) memcpy(&coeff[i * size], f.coeff + i * f.size, 2 * f.size);
  // f.pos isn't moved when the filters are widened, so the zero taps near the right edge can reach
  // past sample 1919. The 64 extra samples give those reads valid memory.
  std::vector<uint16_t> src(1920 + 64);
  for (size_t i = 0; i < src.size(); i++) src[i] = static_cast<uint16_t>((i * 37) & 255);
  std::vector<int32_t> dst(1280);
  for (auto _ : state) {
    k->hscale32(dst.data(), 1280, src.data(), coeff.data(), f.pos, size, 7);
    benchmark::ClobberMemory();
  }
  // Reports the padded tap count, which is what the kernel was given, and not the designed f.size.
  state.counters["taps"] = size;
  scaler_filter_set_free(&f);
}
BENCHMARK(BM_KernelHScale1920To1280)->Apply(each_kernel_set);

void BM_KernelVScale6Taps1280(benchmark::State &state) {
  const ScalerKernels *k = kernel_set(state);
  // ptrs points into these vectors, so they must not be resized before the loop ends.
  std::vector<std::vector<int32_t>> lines(6, std::vector<int32_t>(1280));
  const int32_t *ptrs[6];
  for (int l = 0; l < 6; l++) {
    // Keeps the samples within 15 bits, 0 to 32767, with a different offset for each line.
    for (int x = 0; x < 1280; x++) lines[l][x] = (x * 97 + l * 31) % 32768;
    ptrs[l] = lines[l].data();
  }
  // The taps add up to 4096, with negative ones at both ends.
  const int16_t coeff[6] = {-200, 600, 2800, 1000, 100, -204};
  std::vector<int32_t> dst(1280);
  for (auto _ : state) {
    k->vscale32(dst.data(), 1280, ptrs, coeff, 6);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_KernelVScale6Taps1280)->Apply(each_kernel_set);

#ifdef VIDRAX_HAVE_LIBYUV

// libyuv has no bicubic; its box and bilinear filters bracket the job.
void BM_LibyuvDownscale1080To720(benchmark::State &state) {
  Picture src(1920, 1080, PIXFMT_YUV420P), dst(1280, 720, PIXFMT_YUV420P);
  // The benchmark argument carries the libyuv filter mode as an integer.
  const auto mode = static_cast<libyuv::FilterMode>(state.range(0));
  for (auto _ : state) {
    libyuv::I420Scale(src.data[0], src.linesize[0], src.data[1], src.linesize[1], src.data[2], src.linesize[2], 1920,
                      1080, dst.data[0], dst.linesize[0], dst.data[1], dst.linesize[1], dst.data[2], dst.linesize[2],
                      1280, 720, mode);
    benchmark::ClobberMemory();
  }
  state.SetLabel(state.range(0) == libyuv::kFilterBox ? "box" : "bilinear");
  fps(state);
}
BENCHMARK(BM_LibyuvDownscale1080To720)
    ->Arg(libyuv::kFilterBilinear)
    ->Arg(libyuv::kFilterBox)
    ->Unit(benchmark::kMillisecond);

// Same sizes and formats as BM_Nv12ToYuv420p1080, so the two frame rates can be compared directly.
void BM_LibyuvNv12ToI420_1080(benchmark::State &state) {
  Picture src(1920, 1080, PIXFMT_NV12), dst(1920, 1080, PIXFMT_YUV420P);
  for (auto _ : state) {
    libyuv::NV12ToI420(src.data[0], src.linesize[0], src.data[1], src.linesize[1], dst.data[0], dst.linesize[0],
                       dst.data[1], dst.linesize[1], dst.data[2], dst.linesize[2], 1920, 1080);
    benchmark::ClobberMemory();
  }
  fps(state);
}
BENCHMARK(BM_LibyuvNv12ToI420_1080)->Unit(benchmark::kMillisecond);

// RAW is libyuv's name for R, G, B byte order.
void BM_LibyuvI420ToRaw1080(benchmark::State &state) {
  Picture src(1920, 1080, PIXFMT_YUV420P), dst(1920, 1080, PIXFMT_RGB24);
  for (auto _ : state) {
    libyuv::I420ToRAW(src.data[0], src.linesize[0], src.data[1], src.linesize[1], src.data[2], src.linesize[2],
                      dst.data[0], dst.linesize[0], 1920, 1080);
    benchmark::ClobberMemory();
  }
  fps(state);
}
BENCHMARK(BM_LibyuvI420ToRaw1080)->Unit(benchmark::kMillisecond);

// Scale the 10-bit planes, then shift to 8 bits (libyuv does not dither).
void BM_LibyuvDownscale4K10To1080p8(benchmark::State &state) {
  Picture src(3840, 2160, PIXFMT_YUV420P10LE), mid(1920, 1080, PIXFMT_YUV420P10LE), dst(1920, 1080, PIXFMT_YUV420P);
  // libyuv counts the strides of 16-bit planes in samples, while linesize is in bytes, hence the
  // division by 2 at each call.
  auto p16 = [](uint8_t *p) { return reinterpret_cast<uint16_t *>(p); };
  for (auto _ : state) {
    libyuv::I420Scale_12(p16(src.data[0]), src.linesize[0] / 2, p16(src.data[1]), src.linesize[1] / 2,
                         p16(src.data[2]), src.linesize[2] / 2, 3840, 2160, p16(mid.data[0]), mid.linesize[0] / 2,
                         p16(mid.data[1]), mid.linesize[1] / 2, p16(mid.data[2]), mid.linesize[2] / 2, 1920, 1080,
                         libyuv::kFilterBilinear);
    // Second pass, from the 10-bit intermediate picture to 8 bits. Both passes are timed, because
    // the scaler's benchmark covers scaling and depth reduction together.
    libyuv::I010ToI420(p16(mid.data[0]), mid.linesize[0] / 2, p16(mid.data[1]), mid.linesize[1] / 2,
                       p16(mid.data[2]), mid.linesize[2] / 2, dst.data[0], dst.linesize[0], dst.data[1],
                       dst.linesize[1], dst.data[2], dst.linesize[2], 1920, 1080);
    benchmark::ClobberMemory();
  }
  fps(state);
}
BENCHMARK(BM_LibyuvDownscale4K10To1080p8)->Unit(benchmark::kMillisecond);

#endif

}  // namespace
