// Sets the audio resampler up with arbitrary formats, rates, channel masks
// and option text, converts one small buffer made of the remaining input
// and flushes. Input layout: input and output sample format (a byte each),
// input and output rate (24-bit each), input and output channel mask
// (64-bit each), then the option text ("key=value:..."), a NUL, and the
// sample bytes.
#include <cstdint>
#include <string>

#include "fuzz/memory_input.h"
#include "resample/resampler.h"
#include "util/channel_layout.h"
#include "util/dict.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/samplefmt.h"

namespace {

// Samples per channel converted; more only costs time.
constexpr int kMaxSamples = 512;
// Steeper ratios are valid but build filters of millions of taps, which
// takes seconds per run.
constexpr int64_t kMaxRatio = 64;

struct Samples {
  uint8_t **planes = nullptr;
  ~Samples() {
    if (planes) mem_free(planes[0]);
    mem_free_and_null(&planes);
  }
};

int rate(FuzzReader &in) {
  const uint32_t hi = in.u8();
  return static_cast<int>(hi << 16 | in.u16());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = (log_set_level(LOG_QUIET), true);
  (void)quiet;
  FuzzReader in{data, size};
  const auto in_fmt = static_cast<AVSampleFmt>(in.pick(SAMPLEFMT_COUNT));
  const auto out_fmt = static_cast<AVSampleFmt>(in.pick(SAMPLEFMT_COUNT));
  const int in_rate = rate(in), out_rate = rate(in);
  const uint64_t in_mask = in.u64(), out_mask = in.u64();
  const std::string options = in.text();
  if ((in_rate > 0 && out_rate > 0) &&
      (static_cast<int64_t>(in_rate) > kMaxRatio * out_rate || static_cast<int64_t>(out_rate) > kMaxRatio * in_rate))
    return 0;

  ResamplerContext *ctx = nullptr;
  if (resampler_set_masks(&ctx, out_mask, out_fmt, out_rate, in_mask, in_fmt, in_rate, 0, nullptr) < 0) return 0;
  AVStrDict *dict = nullptr;
  if (strdict_parse(&dict, options.c_str(), "=", ":", 0) == 0) (void)option_apply_dict(ctx, &dict, 0);
  strdict_free(&dict);

  if (resampler_init(ctx) == 0) {
    const int in_channels = mask_channel_count(in_mask), out_channels = mask_channel_count(out_mask);
    const int frame = sample_fmt_bytes(in_fmt) * (in_channels ? in_channels : 1);
    int count = static_cast<int>(in.size / static_cast<size_t>(frame));
    if (count > kMaxSamples) count = kMaxSamples;
    Samples src, dst;
    int linesize;
    const int out_count = resampler_get_out_samples(ctx, count);
    const int capacity = out_count > 0 ? out_count : 1;
    if (in_channels && out_channels && out_count >= 0 &&
        samples_alloc_with_array(&src.planes, &linesize, in_channels, count ? count : 1, in_fmt, 0) >= 0 &&
        samples_alloc_with_array(&dst.planes, &linesize, out_channels, capacity, out_fmt, 0) >= 0) {
      // The samples: the rest of the input, plane after plane.
      const int planes = sample_fmt_is_planar(in_fmt) ? in_channels : 1;
      const size_t plane_bytes = static_cast<size_t>(count) * static_cast<size_t>(frame / planes);
      for (int p = 0; p < planes; p++) {
        const uint8_t *bytes;
        const size_t n = in.take(plane_bytes, &bytes);
        for (size_t i = 0; i < n; i++) src.planes[p][i] = bytes[i];
      }
      if (resampler_convert(ctx, dst.planes, out_count, src.planes, count) >= 0) {
        const int tail = resampler_get_out_samples(ctx, 0);
        if (tail >= 0) (void)resampler_convert(ctx, dst.planes, tail < capacity ? tail : capacity, nullptr, 0);
      }
      (void)resampler_get_delay(ctx, 1000000);
    }
  }
  resampler_free(&ctx);
  return 0;
}
