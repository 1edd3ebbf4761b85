// Frames per second of the image scaler on the common jobs, with libyuv
// doing the same job in the same run where it can (and memcpy of the same
// bytes for the plain repack), so that the ratios can be read off.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "scale/scaler.h"
#include "util/imgutils.h"
#include "util/mem.h"

#ifdef VIDRAX_HAVE_LIBYUV
#include <libyuv.h>
#endif

namespace {

struct Picture {
  uint8_t *data[4] = {};
  int linesize[4] = {};
  Picture(int w, int h, AVPixFmt fmt) {
    if (image_alloc(data, linesize, w, h, fmt, 64) < 0) return;
    const int size = image_buffer_size(fmt, w, h, 64);
    uint32_t x = 2463534242u;
    for (int i = 0; i < size; i++) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      data[0][i] = static_cast<uint8_t>(x);
    }
    // Deep formats keep their samples in range.
    const PixelFormatInfo *d = pixfmt_info(fmt);
    if (d->comp[0].depth > 8 && d->comp[0].depth < 16) {
      const uint16_t mask = static_cast<uint16_t>((1u << d->comp[0].depth) - 1);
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

void fps(benchmark::State &state) {
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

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
  if (scaler_init(ctx, nullptr, nullptr) < 0) {
    state.SkipWithError("scaler_init failed");
    scaler_free(&ctx);
    return;
  }
  Picture src(sw, sh, sf), dst(dw, dh, df);
  for (auto _ : state) {
    const int n = scaler_scale(ctx, src.data, src.linesize, 0, sh, dst.data, dst.linesize);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  fps(state);
  scaler_free(&ctx);
}

// 1080p -> 720p yuv420p, bicubic.
void BM_Downscale1080To720Bicubic(benchmark::State &state) {
  run_scaler(state, 1920, 1080, PIXFMT_YUV420P, 1280, 720, PIXFMT_YUV420P, SCALER_BICUBIC,
             static_cast<int>(state.range(0)));
}
BENCHMARK(BM_Downscale1080To720Bicubic)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Downscale1080To720Bilinear(benchmark::State &state) {
  run_scaler(state, 1920, 1080, PIXFMT_YUV420P, 1280, 720, PIXFMT_YUV420P, SCALER_BILINEAR);
}
BENCHMARK(BM_Downscale1080To720Bilinear)->Unit(benchmark::kMillisecond);

// nv12 -> yuv420p at the same size.
void BM_Nv12ToYuv420p1080(benchmark::State &state) {
  run_scaler(state, 1920, 1080, PIXFMT_NV12, 1920, 1080, PIXFMT_YUV420P, SCALER_BICUBIC);
}
BENCHMARK(BM_Nv12ToYuv420p1080)->Unit(benchmark::kMillisecond);

// The same bytes moved by memcpy: the floor of any repack.
void BM_MemcpyNv12Bytes1080(benchmark::State &state) {
  const size_t bytes = 1920 * 1080 * 3 / 2;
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
  run_scaler(state, 1920, 1080, PIXFMT_YUV420P, 1920, 1080, PIXFMT_RGB24, SCALER_BICUBIC);
}
BENCHMARK(BM_Yuv420pToRgb24_1080)->Unit(benchmark::kMillisecond);

// 4K 10-bit -> 1080p 8-bit with the default (ordered) dither.
void BM_Downscale4K10To1080p8Dither(benchmark::State &state) {
  run_scaler(state, 3840, 2160, PIXFMT_YUV420P10LE, 1920, 1080, PIXFMT_YUV420P, SCALER_BICUBIC,
             static_cast<int>(state.range(0)));
}
BENCHMARK(BM_Downscale4K10To1080p8Dither)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

#ifdef VIDRAX_HAVE_LIBYUV

// libyuv has no bicubic; its box and bilinear filters bracket the job.
void BM_LibyuvDownscale1080To720(benchmark::State &state) {
  Picture src(1920, 1080, PIXFMT_YUV420P), dst(1280, 720, PIXFMT_YUV420P);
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
  auto p16 = [](uint8_t *p) { return reinterpret_cast<uint16_t *>(p); };
  for (auto _ : state) {
    libyuv::I420Scale_12(p16(src.data[0]), src.linesize[0] / 2, p16(src.data[1]), src.linesize[1] / 2,
                         p16(src.data[2]), src.linesize[2] / 2, 3840, 2160, p16(mid.data[0]), mid.linesize[0] / 2,
                         p16(mid.data[1]), mid.linesize[1] / 2, p16(mid.data[2]), mid.linesize[2] / 2, 1920, 1080,
                         libyuv::kFilterBilinear);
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
