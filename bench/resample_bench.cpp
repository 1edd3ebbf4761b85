// Resampler throughput (input samples per channel per second) for the
// common conversions, with the same workloads through libsoxr,
// libsamplerate and speexdsp where the build has them. Each benchmark also
// reports the SNR of a 997 Hz sine through the same path (least-squares
// fit), so speed and quality can be read side by side.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <type_traits>
#include <vector>

#include "resample/resampler.h"
#include "util/option.h"

#if defined(VIDRAX_BENCH_SOXR) && __has_include(<soxr.h>)
#include <soxr.h>
// Defined when the build asks for the library and its header is found. Without it the matching
// section below is left out and its benchmarks are not registered.
#define HAVE_SOXR 1
#endif
#if defined(VIDRAX_BENCH_SAMPLERATE) && __has_include(<samplerate.h>)
#include <samplerate.h>
#define HAVE_SAMPLERATE 1
#endif
#if defined(VIDRAX_BENCH_SPEEXDSP) && __has_include(<speex/speex_resampler.h>)
#include <speex/speex_resampler.h>
#define HAVE_SPEEXDSP 1
#endif

namespace {

constexpr int BLOCK = 1024;  // input frames per call

// Rates are in Hz. The channel counts size the interleaved buffers, so they must agree with the
// layouts given to the resampler.
struct Workload {
  int in_rate, out_rate, in_ch, out_ch;
};

// Interleaved test signal: 997 Hz at half scale on every channel.
std::vector<float> sine(int rate, int channels, int frames) {
  // Samples are stored frame by frame: channel c of frame i is at i * channels + c.
  std::vector<float> v(static_cast<size_t>(frames) * channels);
  for (int i = 0; i < frames; i++)
    for (int c = 0; c < channels; c++)
      v[static_cast<size_t>(i) * channels + c] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 997 * i / rate));
  return v;
}

std::vector<int16_t> to_s16(const std::vector<float> &v) {
  std::vector<int16_t> r(v.size());
  // The half-scale sine peaks near 16384 after scaling by 32767, far from the limits of int16_t,
  // so the cast cannot overflow.
  for (size_t i = 0; i < v.size(); i++) r[i] = static_cast<int16_t>(std::lrint(v[i] * 32767));
  return r;
}

// SNR of channel 0 of interleaved output against the best-fitting 997 Hz
// sine (amplitude, phase and offset fitted by least squares).
double snr_db(const std::vector<double> &y, int rate) {
  // Leaves out 4096 samples at each end, where the filter's start-up would count as noise. The
  // length test makes sure that at least 4096 samples remain to be fitted; shorter output gives 0.
  const size_t skip = 4096;
  if (y.size() < 3 * skip) return 0;
  // Normal equations of the fit: m sums the products of the basis functions sine, cosine and
  // constant, and r sums their products with the signal.
  double m[3][3] = {}, r[3] = {};
  // The end index of the fitted range, not its length.
  const size_t n = y.size() - skip;
  for (size_t i = skip; i < n; i++) {
    // The phase follows the output index at the output rate. A delay in the resampler merely
    // shifts the fitted phase, so it does not count as error.
    const double w = 2 * std::numbers::pi * 997 * static_cast<double>(i) / rate;
    const double b[3] = {std::sin(w), std::cos(w), 1.0};
    for (int a = 0; a < 3; a++) {
      r[a] += b[a] * y[i];
      for (int c = 0; c < 3; c++) m[a][c] += b[a] * b[c];
    }
  }
  // Gaussian elimination on the 3x3 normal equations.
  for (int p = 0; p < 3; p++)
    for (int q = p + 1; q < 3; q++) {
      // No row exchange is needed: the diagonal holds about half the sample count twice and then
      // the full count, while the other entries stay small beside it.
      const double f = m[q][p] / m[p][p];
      for (int c = 0; c < 3; c++) m[q][c] -= f * m[p][c];
      r[q] -= f * r[p];
    }
  double x[3];
  // Back substitution from the last unknown upwards, since each row needs the values already found
  // below it.
  for (int p = 2; p >= 0; p--) {
    double s = r[p];
    for (int c = p + 1; c < 3; c++) s -= m[p][c] * x[c];
    x[p] = s / m[p][p];
  }
  // Energy of the fitted curve against that of the residual, over the same samples, so the count
  // cancels out. A residual with 1e-9 of the fitted energy gives 90 dB. The fitted offset counts
  // as signal.
  double sig = 0, err = 0;
  for (size_t i = skip; i < n; i++) {
    const double w = 2 * std::numbers::pi * 997 * static_cast<double>(i) / rate;
    const double fit = x[0] * std::sin(w) + x[1] * std::cos(w) + x[2];
    sig += fit * fit;
    err += (y[i] - fit) * (y[i] - fit);
  }
  return 10 * std::log10(sig / err);
}

// ---- This resampler ----------------------------------------------------

struct Ours {
  // Null after construction means that set-up failed; bench_ours() checks this before using the
  // object.
  ResamplerContext *ctx = nullptr;
  ~Ours() { resampler_free(&ctx); }
  Ours(const char *in_layout, AVSampleFmt in_fmt, int in_rate, const char *out_layout, AVSampleFmt out_fmt,
       int out_rate) {
    ctx = resampler_alloc();
    // The options must be in place before resampler_init(), which comes last in the chain and runs
    // only if all of them were accepted. The first failure frees the context.
    if (option_set(ctx, "ichl", in_layout, 0) < 0 || option_set(ctx, "ochl", out_layout, 0) < 0 ||
        option_set_int(ctx, "isf", in_fmt, 0) < 0 || option_set_int(ctx, "osf", out_fmt, 0) < 0 ||
        option_set_int(ctx, "isr", in_rate, 0) < 0 || option_set_int(ctx, "osr", out_rate, 0) < 0 ||
        resampler_init(ctx) < 0)
      resampler_free(&ctx);
  }
  // Interleaved audio has a single plane, hence the one-element pointer arrays. frames, cap and
  // the result count samples per channel, not bytes or total samples.
  int run(const void *in, int frames, void *out, int cap) {
    const uint8_t *ip[1] = {static_cast<const uint8_t *>(in)};
    uint8_t *op[1] = {static_cast<uint8_t *>(out)};
    return resampler_convert(ctx, op, cap, ip, frames);
  }
};

template <typename In, typename Out>
void bench_ours(benchmark::State &state, const char *in_layout, AVSampleFmt in_fmt, const char *out_layout,
                AVSampleFmt out_fmt, const Workload &w) {
  // In and Out must match in_fmt and out_fmt: the types size the buffers, while the enum values
  // tell the resampler how to read them.
  Ours r(in_layout, in_fmt, w.in_rate, out_layout, out_fmt, w.out_rate);
  if (!r.ctx) {
    state.SkipWithError("initialisation failed");
    return;
  }
  const std::vector<float> f = sine(w.in_rate, w.in_ch, w.in_rate);
  std::vector<In> in(f.size());
  // The branch is chosen at compile time because a float vector cannot be assigned to an int16_t
  // one.
  if constexpr (std::is_same_v<In, float>)
    in = f;
  else
    for (size_t i = 0; i < f.size(); i++) in[i] = static_cast<In>(std::lrint(f[i] * 32767));
  // Capacity in samples per channel: the resampler's own estimate for one block, plus some
  // headroom. The buffer multiplies it by the output channels.
  const int cap = resampler_get_out_samples(r.ctx, BLOCK) + 64;
  std::vector<Out> out(static_cast<size_t>(cap) * w.out_ch);
  // Quality pass over the whole second.
  std::vector<double> y;
  // Whole blocks only: at 48000 Hz this makes 46 calls, and the last 896 input frames stay unused.
  // The pass is untimed and also gets the resampler past its start-up before timing begins.
  for (int pos = 0; pos + BLOCK <= w.in_rate; pos += BLOCK) {
    const int got = r.run(in.data() + static_cast<size_t>(pos) * w.in_ch, BLOCK, out.data(), cap);
    // Keeps channel 0 alone. 16-bit output is divided by 32767 to undo the scaling of the input. A
    // negative result adds nothing.
    for (int i = 0; i < got; i++)
      y.push_back(std::is_same_v<Out, float> ? static_cast<double>(out[static_cast<size_t>(i) * w.out_ch])
                                             : out[static_cast<size_t>(i) * w.out_ch] / 32767.0);
  }
  // 5.1 downmix scales the sine; SNR is scale-free.
  state.counters["snr_db"] = snr_db(y, w.out_rate);
  int pos = 0;
  for (auto _ : state) {
    // Starts over when no full block is left; at 48000 Hz that is at pos = 47104. The jump in the
    // waveform does no harm, since this output is not examined.
    if (pos + BLOCK > w.in_rate) pos = 0;
    benchmark::DoNotOptimize(r.run(in.data() + static_cast<size_t>(pos) * w.in_ch, BLOCK, out.data(), cap));
    pos += BLOCK;
  }
  // Counts input samples per channel, so results with different output rates or channel counts
  // stay comparable.
  state.counters["samples_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * BLOCK, benchmark::Counter::kIsRate);
}

// 44100 / 48000 reduces to 147 / 160, and the next workload is its inverse.
const Workload kDown{48000, 44100, 2, 2};
const Workload kUp{44100, 48000, 2, 2};
// An exact 3 to 1 reduction.
const Workload kThird{48000, 16000, 1, 1};
const Workload kSurround{48000, 44100, 6, 2};
// Equal rates, so what remains to be done is the sample format conversion.
const Workload kSame{48000, 48000, 2, 2};

void BM_Ours_48k_44k_stereo_s16(benchmark::State &s) { bench_ours<int16_t, int16_t>(s, "stereo", SAMPLEFMT_S16, "stereo", SAMPLEFMT_S16, kDown); }
void BM_Ours_44k_48k_stereo_flt(benchmark::State &s) { bench_ours<float, float>(s, "stereo", SAMPLEFMT_FLT, "stereo", SAMPLEFMT_FLT, kUp); }
void BM_Ours_48k_16k_mono_flt(benchmark::State &s) { bench_ours<float, float>(s, "mono", SAMPLEFMT_FLT, "mono", SAMPLEFMT_FLT, kThird); }
// Combines the 6 to 2 channel downmix, the rate change and the float to 16-bit conversion in one
// call.
void BM_Ours_51flt_to_stereo_s16_44k(benchmark::State &s) { bench_ours<float, int16_t>(s, "5.1", SAMPLEFMT_FLT, "stereo", SAMPLEFMT_S16, kSurround); }
void BM_Ours_convert_s16_to_flt_stereo(benchmark::State &s) { bench_ours<int16_t, float>(s, "stereo", SAMPLEFMT_S16, "stereo", SAMPLEFMT_FLT, kSame); }
void BM_Ours_convert_flt_to_s16_stereo(benchmark::State &s) { bench_ours<float, int16_t>(s, "stereo", SAMPLEFMT_FLT, "stereo", SAMPLEFMT_S16, kSame); }
BENCHMARK(BM_Ours_48k_44k_stereo_s16);
BENCHMARK(BM_Ours_44k_48k_stereo_flt);
BENCHMARK(BM_Ours_48k_16k_mono_flt);
BENCHMARK(BM_Ours_51flt_to_stereo_s16_44k);
BENCHMARK(BM_Ours_convert_s16_to_flt_stereo);
BENCHMARK(BM_Ours_convert_flt_to_s16_stereo);

// ---- Other libraries, same workloads (no channel mixing) ----------------

// Drives a block processor the same way: quality pass, then timing.
template <typename In, typename Out>
void bench_other(benchmark::State &state, const Workload &w,
                 const std::function<int(const In *, int, Out *, int)> &process) {
  // The signal, block size and order of passes mirror bench_ours(), which keeps the figures
  // comparable.
  const std::vector<float> f = sine(w.in_rate, w.in_ch, w.in_rate);
  std::vector<In> in(f.size());
  if constexpr (std::is_same_v<In, float>)
    in = f;
  else
    in = to_s16(f);
  // Expected output for one block plus 256 spare frames. For 48000 to 44100 this is 1024 * 44100 /
  // 48000 = 940, so 1196.
  const int cap = static_cast<int>(static_cast<int64_t>(BLOCK) * w.out_rate / w.in_rate) + 256;
  std::vector<Out> out(static_cast<size_t>(cap) * w.out_ch);
  std::vector<double> y;
  for (int pos = 0; pos + BLOCK <= w.in_rate; pos += BLOCK) {
    // process() takes and returns counts per channel. Being a std::function, it costs one indirect
    // call per block, not per sample.
    const int got = process(in.data() + static_cast<size_t>(pos) * w.in_ch, BLOCK, out.data(), cap);
    for (int i = 0; i < got; i++)
      y.push_back(std::is_same_v<Out, float> ? static_cast<double>(out[static_cast<size_t>(i) * w.out_ch])
                                             : out[static_cast<size_t>(i) * w.out_ch] / 32767.0);
  }
  state.counters["snr_db"] = snr_db(y, w.out_rate);
  int pos = 0;
  for (auto _ : state) {
    if (pos + BLOCK > w.in_rate) pos = 0;
    // Continues with the state left by the quality pass, so the library's start-up is not part of
    // the timing.
    benchmark::DoNotOptimize(process(in.data() + static_cast<size_t>(pos) * w.in_ch, BLOCK, out.data(), cap));
    pos += BLOCK;
  }
  state.counters["samples_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * BLOCK, benchmark::Counter::kIsRate);
}

#ifdef HAVE_SOXR
// it and ot must be the interleaved soxr types for In and Out. soxr is given a single channel
// count, so this suits workloads with equal input and output channels.
template <typename In, typename Out>
void bench_soxr(benchmark::State &state, const Workload &w, soxr_datatype_t it, soxr_datatype_t ot) {
  soxr_error_t err = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(it, ot);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_t s = soxr_create(w.in_rate, w.out_rate, static_cast<unsigned>(w.in_ch), &err, &io, &q, nullptr);
  if (!s || err) {
    state.SkipWithError("soxr_create failed");
    return;
  }
  bench_other<In, Out>(state, w, [&](const In *in, int n, Out *out, int cap) {
    // soxr buffers input, so a call may produce few frames or none at first. odone reports what
    // was actually written, in frames per channel.
    size_t idone = 0, odone = 0;
    soxr_process(s, in, static_cast<size_t>(n), &idone, out, static_cast<size_t>(cap), &odone);
    return static_cast<int>(odone);
  });
  soxr_delete(s);
}
void BM_Soxr_HQ_48k_44k_stereo_s16(benchmark::State &s) { bench_soxr<int16_t, int16_t>(s, kDown, SOXR_INT16_I, SOXR_INT16_I); }
void BM_Soxr_HQ_44k_48k_stereo_flt(benchmark::State &s) { bench_soxr<float, float>(s, kUp, SOXR_FLOAT32_I, SOXR_FLOAT32_I); }
void BM_Soxr_HQ_48k_16k_mono_flt(benchmark::State &s) { bench_soxr<float, float>(s, kThird, SOXR_FLOAT32_I, SOXR_FLOAT32_I); }
BENCHMARK(BM_Soxr_HQ_48k_44k_stereo_s16);
BENCHMARK(BM_Soxr_HQ_44k_48k_stereo_flt);
BENCHMARK(BM_Soxr_HQ_48k_16k_mono_flt);
#endif

#ifdef HAVE_SAMPLERATE
template <typename In, typename Out>
void bench_src(benchmark::State &state, const Workload &w, int converter) {
  int err = 0;
  SRC_STATE *st = src_new(converter, w.in_ch, &err);
  if (!st) {
    state.SkipWithError("src_new failed");
    return;
  }
  // Scratch buffers for 16-bit workloads, as libsamplerate processes floats. fout holds 4096
  // frames and must not be smaller than cap, which is at most 1114 + 256 = 1370 for the rates used
  // here.
  std::vector<float> fin(static_cast<size_t>(BLOCK) * w.in_ch), fout(static_cast<size_t>(BLOCK) * 4 * w.out_ch);
  bench_other<In, Out>(state, w, [&](const In *in, int n, Out *out, int cap) {
    SRC_DATA d{};
    if constexpr (std::is_same_v<In, float>) {
      d.data_in = in;
    } else {
      // This conversion and the one after src_process() are inside the timed call, so 16-bit
      // results include them.
      src_short_to_float_array(in, fin.data(), n * w.in_ch);
      d.data_in = fin.data();
    }
    // Both arms are compiled for either output type, hence the cast. It is evaluated only when Out
    // is float, where it changes nothing.
    d.data_out = std::is_same_v<Out, float> ? reinterpret_cast<float *>(out) : fout.data();
    d.input_frames = n;
    d.output_frames = cap;
    // Output rate over input rate: 48000 to 44100 gives 0.91875.
    d.src_ratio = static_cast<double>(w.out_rate) / w.in_rate;
    src_process(st, &d);
    if constexpr (!std::is_same_v<Out, float>)
      src_float_to_short_array(fout.data(), reinterpret_cast<short *>(out), static_cast<int>(d.output_frames_gen) * w.out_ch);
    return static_cast<int>(d.output_frames_gen);
  });
  src_delete(st);
}
void BM_Src_Fastest_48k_44k_stereo_s16(benchmark::State &s) { bench_src<int16_t, int16_t>(s, kDown, SRC_SINC_FASTEST); }
void BM_Src_Fastest_44k_48k_stereo_flt(benchmark::State &s) { bench_src<float, float>(s, kUp, SRC_SINC_FASTEST); }
void BM_Src_Fastest_48k_16k_mono_flt(benchmark::State &s) { bench_src<float, float>(s, kThird, SRC_SINC_FASTEST); }
void BM_Src_Medium_48k_44k_stereo_s16(benchmark::State &s) { bench_src<int16_t, int16_t>(s, kDown, SRC_SINC_MEDIUM_QUALITY); }
void BM_Src_Medium_44k_48k_stereo_flt(benchmark::State &s) { bench_src<float, float>(s, kUp, SRC_SINC_MEDIUM_QUALITY); }
// Measures the bare format conversion, without a resampler state. The factor 2 is the channel
// count of kSame, and n is returned because the rate does not change.
void BM_Src_convert_s16_to_flt_stereo(benchmark::State &s) {
  bench_other<int16_t, float>(s, kSame, [](const int16_t *in, int n, float *out, int) {
    src_short_to_float_array(in, out, n * 2);
    return n;
  });
}
void BM_Src_convert_flt_to_s16_stereo(benchmark::State &s) {
  bench_other<float, int16_t>(s, kSame, [](const float *in, int n, int16_t *out, int) {
    src_float_to_short_array(in, out, n * 2);
    return n;
  });
}
BENCHMARK(BM_Src_Fastest_48k_44k_stereo_s16);
BENCHMARK(BM_Src_Fastest_44k_48k_stereo_flt);
BENCHMARK(BM_Src_Fastest_48k_16k_mono_flt);
BENCHMARK(BM_Src_Medium_48k_44k_stereo_s16);
BENCHMARK(BM_Src_Medium_44k_48k_stereo_flt);
BENCHMARK(BM_Src_convert_s16_to_flt_stereo);
BENCHMARK(BM_Src_convert_flt_to_s16_stereo);
#endif

#ifdef HAVE_SPEEXDSP
template <typename In, typename Out>
void bench_speex(benchmark::State &state, const Workload &w, int quality) {
  int err = 0;
  SpeexResamplerState *st = speex_resampler_init(static_cast<spx_uint32_t>(w.in_ch), static_cast<spx_uint32_t>(w.in_rate),
                                                 static_cast<spx_uint32_t>(w.out_rate), quality, &err);
  if (!st) {
    state.SkipWithError("speex_resampler_init failed");
    return;
  }
  // Drops the leading zeros caused by the filter delay. This has to come before the first block is
  // processed.
  speex_resampler_skip_zeros(st);
  bench_other<In, Out>(state, w, [&](const In *in, int n, Out *out, int cap) {
    // Both lengths go in and out: they enter as the frames available and the room per channel, and
    // return as the frames consumed and written.
    spx_uint32_t ilen = static_cast<spx_uint32_t>(n), olen = static_cast<spx_uint32_t>(cap);
    if constexpr (std::is_same_v<In, float>)
      speex_resampler_process_interleaved_float(st, in, &ilen, out, &olen);
    else
      speex_resampler_process_interleaved_int(st, in, &ilen, out, &olen);
    return static_cast<int>(olen);
  });
  speex_resampler_destroy(st);
}
void BM_Speex_Q4_48k_44k_stereo_s16(benchmark::State &s) { bench_speex<int16_t, int16_t>(s, kDown, 4); }
void BM_Speex_Q4_44k_48k_stereo_flt(benchmark::State &s) { bench_speex<float, float>(s, kUp, 4); }
void BM_Speex_Q4_48k_16k_mono_flt(benchmark::State &s) { bench_speex<float, float>(s, kThird, 4); }
// 10 is the top of the speexdsp quality scale, to set beside the run at 4 with the same workload.
void BM_Speex_Q10_44k_48k_stereo_flt(benchmark::State &s) { bench_speex<float, float>(s, kUp, 10); }
BENCHMARK(BM_Speex_Q4_48k_44k_stereo_s16);
BENCHMARK(BM_Speex_Q4_44k_48k_stereo_flt);
BENCHMARK(BM_Speex_Q4_48k_16k_mono_flt);
BENCHMARK(BM_Speex_Q10_44k_48k_stereo_flt);
#endif

}  // namespace
