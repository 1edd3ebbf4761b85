// Dither before the output conversion: rectangular, triangular and
// high-passed triangular noise, and error-feedback noise shaping.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include "resample/internal.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// Adds noise to internal-format samples just before they are reduced to a coarser output format.
// dither_setup chooses the method, expresses one output step in internal units and loads a
// matching filter; dither_apply then fills the noise planes through dither_generate on first use
// and either adds the noise or runs the error feedback. The noise position, the filter's ring
// position and its past errors live in DitherState and carry over between calls, so a stream can
// be cut into blocks of different sizes. dither_setup has to run before dither_apply, and after
// preout has its shape.
struct NoiseShaper {
  // A filter is used for output rates within 5 percent of this one.
  int rate;
  int method;
  int taps;
  int gain_cb;  // centibels
  // Ordered from the newest error to the oldest. Only the first taps entries are used.
  double coefs[NS_TAPS_MAX];
};

// Lipshitz and the F/E-weighted filters are the published error-feedback
// filters (NTF = 1 - sum c_k z^-k). The Shibata-style ones follow the
// absolute threshold of hearing at each rate: linear-prediction fits of
// the threshold curve (limited to a 50 dB span; "low" at 0.6 and "high" at
// 1.25 of its depth in dB), designed for this program.
const NoiseShaper kShapers[] = {
    {44100, RESAMPLER_DITHER_NS_LIPSHITZ, 5, 210, {2.033, -2.165, 1.959, -1.590, 0.6149}},
    {46000, RESAMPLER_DITHER_NS_F_WEIGHTED, 9, 276,
     {2.412, -3.370, 3.937, -4.174, 3.353, -2.205, 1.281, -0.569, 0.0847}},
    {46000, RESAMPLER_DITHER_NS_MODIFIED_E_WEIGHTED, 9, 160,
     {1.662, -1.263, 0.4827, -0.2913, 0.1268, -0.1124, 0.03252, -0.01265, -0.03524}},
    {46000, RESAMPLER_DITHER_NS_IMPROVED_E_WEIGHTED, 9, 321,
     {2.847, -4.685, 6.214, -7.184, 6.639, -5.032, 3.263, -1.632, 0.4191}},
    {48000, RESAMPLER_DITHER_NS_SHIBATA, 16, 301,
     {3.11971612, -4.80609315, 4.12027858, -1.32160096, -1.30495679, 1.68161278, -0.279716729, -0.977431482,
      0.806640442, 0.168012313, -0.708944776, 0.366135503, 0.246330962, -0.496991236, 0.32760223, -0.0989521352}},
    {44100, RESAMPLER_DITHER_NS_SHIBATA, 20, 333,
     {3.08132737, -5.05525306, 5.16457324, -3.06842026, 0.0552081331, 1.76328057, -1.6008487, 0.168632634,
      0.946727274, -0.942845152, 0.118859145, 0.573011289, -0.609929221, 0.130556188, 0.309150447, -0.419788995,
      0.253298063, -0.0739331519, -0.00510865846, 0.00241981468}},
    {37800, RESAMPLER_DITHER_NS_SHIBATA, 16, 240,
     {2.81951912, -4.87940617, 6.08677121, -5.96640501, 4.35543838, -2.09218762, -0.108037139, 1.43532269,
      -1.76196136, 1.25455697, -0.462164635, -0.222917156, 0.508681782, -0.478904304, 0.265390247, -0.0894433373}},
    {32000, RESAMPLER_DITHER_NS_SHIBATA, 20, 240,
     {2.18630919, -3.53940693, 4.52217008, -5.3441885, 5.5315928, -5.49227369, 4.99771536, -4.36826548, 3.53836498,
      -2.7543469, 1.94356669, -1.30889184, 0.743018945, -0.384080218, 0.109177624, -0.00227869123, -0.0643449707,
      0.0391875386, -0.0291488918, -0.00586853701}},
    {22050, RESAMPLER_DITHER_NS_SHIBATA, 20, 240,
     {0.502684415, -0.650464653, 0.0869322167, -0.438380701, 0.0827859965, -0.243197397, 0.0273579413, -0.192616747,
      -0.0028747708, -0.143518847, -0.0179756508, -0.12059245, -0.0271613566, -0.097558167, -0.0261558108,
      -0.0788732435, -0.0207197909, -0.0566408913, -0.00762225261, -0.0405996084}},
    {16000, RESAMPLER_DITHER_NS_SHIBATA, 20, 240,
     {-0.00987004864, -0.547273779, -0.292109081, -0.228457841, -0.164660223, -0.207507305, -0.15626641,
      -0.172184313, -0.152464236, -0.155840202, -0.132818834, -0.132758786, -0.114666627, -0.111946362,
      -0.0952948274, -0.0914253498, -0.0758930222, -0.0663865536, -0.0401998208, -0.0410717346}},
    {11025, RESAMPLER_DITHER_NS_SHIBATA, 20, 240,
     {-0.475319158, -0.663862413, -0.308115133, -0.366050681, -0.308351037, -0.322249952, -0.297191839, -0.286769057,
      -0.264300787, -0.25218725, -0.231070349, -0.217090688, -0.196046761, -0.180288038, -0.159060446, -0.142891889,
      -0.120921045, -0.105095663, -0.0707455795, -0.0478763828}},
    {8000, RESAMPLER_DITHER_NS_SHIBATA, 20, 240,
     {-0.825292559, -0.604177859, -0.468157824, -0.496624915, -0.463888618, -0.457784316, -0.426333143, -0.413581799,
      -0.384406807, -0.365736925, -0.335980285, -0.313218845, -0.282412432, -0.256797611, -0.224951121, -0.197365416,
      -0.16481424, -0.137499932, -0.100799573, -0.0556103152}},
    {48000, RESAMPLER_DITHER_NS_LOW_SHIBATA, 16, 250,
     {1.86948923, -1.7097691, 0.559573114, 0.400313474, -0.540713059, 0.0123354257, 0.28911674, -0.191508696,
      -0.117439274, 0.173583098, -0.0297002155, -0.109169242, 0.0805208943, 0.00697556896, -0.0466412663,
      0.0139439823}},
    {44100, RESAMPLER_DITHER_NS_LOW_SHIBATA, 15, 250,
     {1.84634505, -1.89115446, 0.993916329, 0.0129668033, -0.567446657, 0.363386672, 0.0209251245, -0.285644234,
      0.179070469, 0.0244123681, -0.150247605, 0.105824642, -0.019434651, -0.0300064425, 0.00885205108}},
    {44100, RESAMPLER_DITHER_NS_HIGH_SHIBATA, 20, 383,
     {3.85433052, -7.81374118, 10.2114528, -8.77369438, 3.77663783, 1.58706611, -4.02593553, 2.64784174, 0.423077052,
      -2.33010834, 1.80479263, 0.0934948268, -1.48662691, 1.35420753, -0.194384662, -0.889760659, 1.19581179,
      -0.861059198, 0.374824112, -0.0863689888}},
};

// The limits are tested on the double, because converting an out-of-range value to an integer is
// undefined in C++.
inline int16_t clip16(double v) { return static_cast<int16_t>(v < -32768.0 ? -32768 : v > 32767.0 ? 32767 : v); }
inline int32_t clip32(double v) {
  return static_cast<int32_t>(v < -2147483648.0 ? INT32_MIN : v > 2147483647.0 ? INT32_MAX : v);
}

// Integer sums are formed in the next wider type and clamped, so loud samples do not wrap around:
// 32000 + 1000 gives 32767 for 16 bits. Float and double are simply added.
template <typename T>
inline T sat_add(T a, T b) {
  if constexpr (std::is_same_v<T, int16_t>) {
    const int32_t v = int32_t{a} + b;
    return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    const int64_t v = int64_t{a} + b;
    return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
  } else {
    return a + b;
  }
}

// dst may be the same plane as src, since each element is read before it is written.
template <typename T>
void add_noise(T *dst, const T *src, const T *noise, int count) {
  for (int i = 0; i < count; i++) dst[i] = sat_add<T>(src[i], noise[i]);
}

// Samples [offset, offset + count) of every channel, with the noise at the
// current read position.
template <typename T>
void noise_shape(DitherState &d, AudioPlanes *dsts, const AudioPlanes &srcs, int offset, int count) {
  // Never zero here: when no filter matches, dither_setup falls back to a method that does not
  // come this way.
  const int taps = d.ns_taps;
  // S is the size of one output step in internal units. S_1 takes samples to output steps and is
  // slightly below 1 / S once a filter has been loaded.
  const double S = d.ns_scale, S_1 = d.ns_scale_1;
  int pos = d.ns_pos;
  for (int ch = 0; ch < srcs.ch_count; ch++) {
    // Read as float whatever T is, because dither_setup switches the noise planes to float for the
    // shaped methods.
    const float *noise = reinterpret_cast<const float *>(d.noise.ch[ch]) + d.noise_pos;
    const T *src = reinterpret_cast<const T *>(srcs.ch[ch]) + offset;
    T *dst = reinterpret_cast<T *>(dsts->ch[ch]) + offset;
    float *err = d.ns_errors[ch];
    // Each channel starts from the same ring position and moves it by the same amount, so one
    // shared value is enough; it is stored after the last channel.
    pos = d.ns_pos;
    for (int i = 0; i < count; i++) {
      double v = src[i] * S_1;
      // err[pos] is the newest error and err[pos + taps - 1] the oldest, each weighted by its
      // coefficient.
      for (int j = 0; j < taps; j++) v -= static_cast<double>(d.ns_coeffs[j]) * err[pos + j];
      pos = pos ? pos - 1 : taps - 1;
      double q = std::rint(v + noise[i]);
      // Each error is stored twice, taps slots apart, so the next taps entries can be read in one
      // run without wrapping. With taps = 5 and pos = 0, pos becomes 4, slots 4 and 9 are written,
      // and the next sample reads slots 4 to 8.
      err[pos + taps] = err[pos] = static_cast<float>(q - v);
      q *= S;
      // Shaping can push a value past full scale, so integers are clamped; float types keep the
      // overshoot.
      if constexpr (std::is_same_v<T, int16_t>)
        dst[i] = clip16(q);
      else if constexpr (std::is_same_v<T, int32_t>)
        dst[i] = clip32(q);
      else
        dst[i] = static_cast<T>(q);
    }
  }
  d.ns_pos = pos;
}

}  // namespace

int dither_setup(ResamplerContext *s) noexcept {
  DitherState &d = s->dither;
  d.method = s->user_dither_method;
  d.scale = s->dither_scale;
  d.output_sample_bits = s->output_sample_bits;
  d.noise_pos = 0;
  // The values in this range, including RESAMPLER_DITHER_NS itself, only separate the plain
  // methods from the shaped ones and cannot be chosen.
  if (d.method > RESAMPLER_DITHER_TRIANGULAR_HIGHPASS && d.method <= RESAMPLER_DITHER_NS) {
    log_message(s, LOG_ERROR, "Invalid dither method %d\n", d.method);
    return AVERR_INVAL;
  }
  if (!d.method) return 0;
  // Only the sample type matters for the step size, so planar and interleaved variants are treated
  // alike.
  const AVSampleFmt out_fmt = sample_fmt_packed(static_cast<AVSampleFmt>(s->out_sample_fmt));
  const AVSampleFmt in_fmt = sample_fmt_packed(s->int_sample_fmt);
  // Stays zero for format pairs where no precision is lost, and this later switches dither off.
  // Otherwise it is one output step in internal units, such as 1 / 32768 from float to 16 bits.
  double scale = 0;
  if (in_fmt == SAMPLEFMT_FLT || in_fmt == SAMPLEFMT_DBL) {
    if (out_fmt == SAMPLEFMT_S32) scale = 1.0 / (INT64_C(1) << 31);
    if (out_fmt == SAMPLEFMT_S16) scale = 1.0 / (1 << 15);
    if (out_fmt == SAMPLEFMT_U8) scale = 1.0 / (1 << 7);
  }
  if (in_fmt == SAMPLEFMT_S32 && out_fmt == SAMPLEFMT_S32 && (d.output_sample_bits & 31)) scale = 1;
  if (in_fmt == SAMPLEFMT_S32 && out_fmt == SAMPLEFMT_S16) scale = 1 << 16;
  if (in_fmt == SAMPLEFMT_S32 && out_fmt == SAMPLEFMT_U8) scale = 1 << 24;
  if (in_fmt == SAMPLEFMT_S16 && out_fmt == SAMPLEFMT_U8) scale = 1 << 8;
  scale *= d.scale;
  // Fewer valid bits make a larger step. For 32-bit samples with 24 output bits, 1 becomes 2^8 =
  // 256.
  if (out_fmt == SAMPLEFMT_S32 && d.output_sample_bits) scale = std::ldexp(scale, 32 - d.output_sample_bits);
  // Also reached with a user scale of zero. It must come before the reciprocal below is taken.
  if (scale == 0) {
    d.method = 0;
    return 0;
  }
  d.ns_pos = 0;
  d.ns_taps = 0;
  d.noise_scale = scale;
  d.ns_scale = scale;
  d.ns_scale_1 = 1 / scale;
  // Old errors and coefficients would leak into the new set-up, since a filter overwrites only its
  // own taps.
  std::memset(d.ns_errors, 0, sizeof d.ns_errors);
  std::memset(d.ns_coeffs, 0, sizeof d.ns_coeffs);
  bool found = false;
  for (const NoiseShaper &f : kShapers) {
    // The first entry with the right method and a rate within 5 percent wins. For 48000 against
    // 46000, 2000 * 20 = 40000 passes; against 44100, 3900 * 20 = 78000 does not.
    if (f.method != d.method || std::llabs(static_cast<long long>(s->out_sample_rate) - f.rate) * 20 > f.rate) continue;
    d.ns_taps = f.taps;
    for (int j = 0; j < f.taps; j++) d.ns_coeffs[j] = static_cast<float>(f.coefs[j]);
    // Shrinks the signal a little to leave headroom for the shaped noise. The exponential is
    // 10^(gain_cb / 200), so 210 gives about 11.2, and for 16-bit output the factor is 1 - 22.4 /
    // 65536, about 0.99966.
    d.ns_scale_1 *= 1 - std::exp(f.gain_cb * std::log(10.0) * 0.005) * 2 / std::ldexp(1.0, 8 * sample_fmt_bytes(out_fmt));
    found = true;
    break;
  }
  if (!found && d.method > RESAMPLER_DITHER_NS) {
    log_message(s, LOG_WARNING,
                "Requested noise shaping dither not available at this sampling rate, using triangular hp dither\n");
    // Has to happen before the format choice below, so that the fallback noise stays in the
    // internal format and keeps its scale.
    d.method = RESAMPLER_DITHER_TRIANGULAR_HIGHPASS;
  }
  // Noise and scratch planes take their layout from preout; dither_apply depends on the channel
  // counts being equal.
  planes_set_shape(&d.noise, s->preout);
  planes_set_shape(&d.temp, s->preout);
  if (d.method > RESAMPLER_DITHER_NS) {
    planes_set_format(&d.noise, SAMPLEFMT_FLTP);
    // The shaper works in units of output steps, so its noise is not scaled to the internal
    // format.
    d.noise_scale = 1;
  }
  return 0;
}

int dither_generate(const ResamplerContext *s, uint8_t *dst, int len, uint32_t seed, AVSampleFmt noise_fmt) noexcept {
  const double scale = s->dither.noise_scale;
  // The high-pass filter looks two values ahead, so the last output needs two extra random values.
  constexpr int EXTRA = 2;
  std::unique_ptr<double[], MemDeleter> tmp(
      static_cast<double *>(mem_alloc_array(static_cast<size_t>(len) + EXTRA, sizeof(double))));
  if (!tmp) return AVERR_NOMEM;
  const int method = s->dither.method;
  for (int i = 0; i < len + EXTRA; i++) {
    // A linear congruential generator; unsigned arithmetic wraps modulo 2^32, so the same seed
    // gives the same noise each time.
    seed = seed * 1664525u + 1013904223u;
    double v;
    if (method == RESAMPLER_DITHER_RECTANGULAR) {
      // One draw, spread evenly over one step from -0.5 to 0.5.
      v = static_cast<double>(seed) / UINT32_MAX - 0.5;
    } else {
      v = static_cast<double>(seed) / UINT32_MAX;
      seed = seed * 1664525u + 1013904223u;
      // The difference of two even draws has a triangular distribution from -1 to 1, which is why
      // the generator advances twice per value.
      v -= static_cast<double>(seed) / UINT32_MAX;
    }
    tmp[i] = v;
  }
  for (int i = 0; i < len; i++) {
    double v = tmp[i];
    // A second difference suppresses low frequencies. The squares of its weights -1, 2, -1 sum to
    // 6, so dividing by the square root of 6 keeps the noise power unchanged.
    if (method == RESAMPLER_DITHER_TRIANGULAR_HIGHPASS) v = (-tmp[i] + 2 * tmp[i + 1] - tmp[i + 2]) / 2.449489742783178;
    v *= scale;
    switch (noise_fmt) {
      case SAMPLEFMT_S16P: {
        // Integer noise is truncated toward zero, so it is useful only when a step spans many
        // internal units, such as 256 from 16 to 8 bits.
        const int16_t x = static_cast<int16_t>(v);
        std::memcpy(dst + 2 * static_cast<size_t>(i), &x, 2);
        break;
      }
      case SAMPLEFMT_S32P: {
        const int32_t x = static_cast<int32_t>(v);
        std::memcpy(dst + 4 * static_cast<size_t>(i), &x, 4);
        break;
      }
      case SAMPLEFMT_FLTP: {
        const float x = static_cast<float>(v);
        std::memcpy(dst + 4 * static_cast<size_t>(i), &x, 4);
        break;
      }
      case SAMPLEFMT_DBLP:
        std::memcpy(dst + 8 * static_cast<size_t>(i), &v, 8);
        break;
      // Only planar formats can be filled, as each call writes a single channel.
      default:
        return AVERR_INVAL;
    }
  }
  return 0;
}

int dither_apply(ResamplerContext *s, AudioPlanes *dst, const AudioPlanes &src, int count) noexcept {
  DitherState &d = s->dither;
  // One fixed noise period, read cyclically: the noise under each sample
  // depends only on its position in the stream, not on the call sizes.
  int ret = planes_realloc(&d.noise, 1 << 16);
  if (ret < 0) return ret;
  // A positive result means the planes were newly allocated and hold no noise yet. Later calls get
  // 0 and reuse the same period.
  if (ret) {
    for (int ch = 0; ch < d.noise.ch_count; ch++) {
      // The seed depends on the channel index, so channels do not simply share one sequence. The
      // product is formed in 64 bits before it is reduced to fit the 32-bit seed.
      const uint32_t seed = static_cast<uint32_t>((UINT64_C(12345678913579) * ch + 3141592) % 2718281828u);
      // Fills the full allocated length, because the wrap below uses d.noise.count and not the
      // size asked for.
      if ((ret = dither_generate(s, d.noise.ch[ch], d.noise.count, seed, d.noise.fmt)) < 0) return ret;
    }
    d.noise_pos = 0;
  }
  FATAL_ASSERT(d.noise.ch_count == src.ch_count);
  for (int done = 0; done < count;) {
    if (d.noise_pos >= d.noise.count) d.noise_pos = 0;
    const int room = d.noise.count - d.noise_pos;
    // A block is cut where the noise period ends. With a period of 65536, position 65000 and 1000
    // samples, 536 are handled first, then 464 from the start of the noise.
    const int seg = count - done < room ? count - done : room;
    if (d.method < RESAMPLER_DITHER_NS) {
      for (int ch = 0; ch < src.ch_count; ch++) {
        const uint8_t *noise = d.noise.ch[ch] + static_cast<size_t>(d.noise.bps) * d.noise_pos;
        // The noise is reinterpreted as the internal sample type, so for these methods it must
        // have been generated in that same format.
        switch (s->int_sample_fmt) {
          case SAMPLEFMT_S16P:
            add_noise(reinterpret_cast<int16_t *>(dst->ch[ch]) + done,
                      reinterpret_cast<const int16_t *>(src.ch[ch]) + done, reinterpret_cast<const int16_t *>(noise),
                      seg);
            break;
          case SAMPLEFMT_S32P:
            add_noise(reinterpret_cast<int32_t *>(dst->ch[ch]) + done,
                      reinterpret_cast<const int32_t *>(src.ch[ch]) + done, reinterpret_cast<const int32_t *>(noise),
                      seg);
            break;
          case SAMPLEFMT_FLTP:
            add_noise(reinterpret_cast<float *>(dst->ch[ch]) + done, reinterpret_cast<const float *>(src.ch[ch]) + done,
                      reinterpret_cast<const float *>(noise), seg);
            break;
          case SAMPLEFMT_DBLP:
            add_noise(reinterpret_cast<double *>(dst->ch[ch]) + done,
                      reinterpret_cast<const double *>(src.ch[ch]) + done, reinterpret_cast<const double *>(noise),
                      seg);
            break;
          default:
            break;
        }
      }
    } else {
      // noise_shape loops over the channels itself and finds its noise through d.noise_pos, so
      // here only the sample type is selected.
      switch (s->int_sample_fmt) {
        case SAMPLEFMT_S16P: noise_shape<int16_t>(d, dst, src, done, seg); break;
        case SAMPLEFMT_S32P: noise_shape<int32_t>(d, dst, src, done, seg); break;
        case SAMPLEFMT_FLTP: noise_shape<float>(d, dst, src, done, seg); break;
        case SAMPLEFMT_DBLP: noise_shape<double>(d, dst, src, done, seg); break;
        default: break;
      }
    }
    // Moved on only after all channels are done, since they read the noise from the same position.
    d.noise_pos += seg;
    done += seg;
  }
  return 0;
}
