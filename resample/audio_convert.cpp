// Sample-format conversion between u8, s16, s32, s64, flt and dbl in packed
// or planar layout, and the stage-buffer helpers.
#include <climits>
#include <cmath>
#include <cstring>

#include "resample/dsp.h"
#include "resample/internal.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

// ---- Stage buffers ----------------------------------------------------

void planes_set_format(AudioPlanes *a, AVSampleFmt fmt) noexcept {
  // bps and planar are derived from fmt, so the three have to change together.
  a->fmt = fmt;
  a->bps = sample_fmt_bytes(fmt);
  a->planar = sample_fmt_is_planar(fmt);
}

// Takes over the channel count and format of src but no memory: data, count and the channel
// pointers become zero. A buffer that a owns must be freed beforehand, and src must not be a
// itself, because the memset would wipe it before it is read.
void planes_set_shape(AudioPlanes *a, const AudioPlanes &src) noexcept {
  std::memset(a, 0, sizeof *a);
  a->ch_count = src.ch_count;
  planes_set_format(a, src.fmt);
}

// Makes room for at least count samples per channel and keeps the samples already stored. Returns
// 0 if the buffer was large enough, 1 if it was replaced, or a negative error with a unchanged.
// After a 1, channel pointers taken earlier are stale. Format and channel count must be set first.
int planes_realloc(AudioPlanes *a, int count) noexcept {
  FATAL_ASSERT(a->bps);
  FATAL_ASSERT(a->ch_count);
  // Dividing instead of multiplying avoids overflow in the test itself, and the extra 2 leaves
  // room for the doubling below. With 4-byte samples and 2 channels the largest count accepted is
  // 134217727.
  if (count < 0 || count > INT_MAX / 2 / a->bps / a->ch_count) return AVERR_INVAL;
  if (a->count >= count) return 0;
  // Doubling keeps a series of slowly growing requests from reallocating every time.
  count *= 2;
  // Rounds each plane up to a multiple of 32 bytes. A request for 100 s16 samples is doubled to
  // 200, needs 400 bytes and gets 416.
  const size_t plane_bytes = (static_cast<size_t>(count) * a->bps + 31) & ~size_t{31};
  auto *data = static_cast<uint8_t *>(mem_alloc_zeroed(plane_bytes * a->ch_count));
  if (!data) return AVERR_NOMEM;
  for (int i = 0; i < a->ch_count; i++) {
    // Planar channels start a whole plane apart, packed ones a sample apart: for packed s16
    // stereo, ch[1] is data + 2.
    uint8_t *p = data + (a->planar ? plane_bytes * i : static_cast<size_t>(a->bps) * i);
    // The old channel pointer is read here, just before it is overwritten, so the copy has to come
    // first.
    if (a->count && a->planar && a->data) std::memcpy(p, a->ch[i], static_cast<size_t>(a->count) * a->bps);
    a->ch[i] = p;
  }
  if (a->count && !a->planar && a->data)
    std::memcpy(data, a->data, static_cast<size_t>(a->count) * a->ch_count * a->bps);
  // The old block may go only now, after both kinds of copy have read from it.
  mem_free(a->data);
  a->data = data;
  a->count = count;
  return 1;
}

// Format and channel count are kept, so planes_realloc can fill the same object again.
void planes_free(AudioPlanes *a) noexcept {
  mem_free(a->data);
  a->data = nullptr;
  a->count = 0;
  std::memset(a->ch, 0, sizeof a->ch);
}

// Points the channels at the caller's memory without copying. data and count stay as they are, so
// planes_free will not release these planes. Null planes clear every channel pointer.
void planes_fill(AudioPlanes *a, const uint8_t *const *planes) noexcept {
  if (!planes) {
    std::memset(a->ch, 0, sizeof a->ch);
  } else if (a->planar) {
    for (int i = 0; i < a->ch_count; i++) a->ch[i] = const_cast<uint8_t *>(planes[i]);
  } else {
    // A packed buffer has just one pointer, and the channels lie one sample apart from it. If it
    // is null each channel becomes null, not a small offset from null, so later null tests still
    // work.
    for (int i = 0; i < a->ch_count; i++) a->ch[i] = planes[0] ? const_cast<uint8_t *>(planes[0]) + i * a->bps : nullptr;
  }
}

// Moves the channel pointers offset samples per channel into in. Sample size and channel count are
// read from out, which must already have the shape of in. At offset 10 in s16, a planar channel
// moves 20 bytes, while channel 1 of packed stereo lands at (1 + 20) * 2 = 42.
void planes_offset(AudioPlanes *out, const AudioPlanes &in, int offset) noexcept {
  if (in.planar) {
    const ptrdiff_t off = static_cast<ptrdiff_t>(offset) * out->bps;
    for (int ch = 0; ch < out->ch_count; ch++) out->ch[ch] = in.ch[ch] + off;
  } else {
    // The base is read before any pointer is written, so out and in may be the same object.
    uint8_t *base = in.ch[0];
    for (int ch = out->ch_count - 1; ch >= 0; ch--)
      out->ch[ch] = base + (ch + static_cast<ptrdiff_t>(offset) * out->ch_count) * out->bps;
  }
}

// count is in samples per channel; zero or less copies nothing. memmove allows source and
// destination to overlap, as when samples are shifted within one buffer.
void planes_copy(const AudioPlanes &out, const AudioPlanes &in, int count) noexcept {
  FATAL_ASSERT(out.planar == in.planar);
  FATAL_ASSERT(out.bps == in.bps);
  FATAL_ASSERT(out.ch_count == in.ch_count);
  if (count <= 0) return;
  if (out.planar) {
    for (int ch = 0; ch < out.ch_count; ch++)
      std::memmove(out.ch[ch], in.ch[ch], static_cast<size_t>(count) * out.bps);
  } else {
    std::memmove(out.ch[0], in.ch[0], static_cast<size_t>(count) * out.ch_count * out.bps);
  }
}

void planes_copy_at(const AudioPlanes &out, int out_offset, const AudioPlanes &in, int in_offset,
                    int count) noexcept {
  // These copies duplicate only the descriptors, not the samples. They bring the shape
  // planes_offset needs and leave the caller's channel pointers unmoved.
  AudioPlanes a = out, b = in;
  planes_offset(&a, out, out_offset);
  planes_offset(&b, in, in_offset);
  planes_copy(a, b, count);
}

// ---- Conversion kernels -----------------------------------------------

namespace {

// load and store go through memcpy because the byte pointers need not be aligned for T, and a cast
// would break the aliasing rules.
template <typename T>
inline T load(const uint8_t *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
inline void store(uint8_t *p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Clamps to [lo, hi] before rounding, which rounds exactly as rounding and
// then clipping would; NaN becomes 0 instead of an unspecified integer.
template <typename F>
inline F clamp_nan0(F v, F lo, F hi) {
  // Only NaN differs from itself. It must be replaced first, since both comparisons below are
  // false for NaN and would let it through.
  v = v == v ? v : F(0);
  v = v < lo ? lo : v;
  return v > hi ? hi : v;
}

// The caller must already have brought v into the int32_t range.
inline int32_t round_f(float v) { return static_cast<int32_t>(std::lrintf(v)); }
inline int32_t round_d(double v) { return static_cast<int32_t>(std::lrint(v)); }
// Round to nearest (ties to even, as lrint in the default mode) for values
// already clamped well inside +-2^22: adding and removing 1.5 * 2^23 leaves
// the rounded value, without a library call.
inline int32_t round_small_f(float v) { return static_cast<int32_t>((v + 12582912.0f) - 12582912.0f); }
inline int32_t round_small_d(double v) { return static_cast<int32_t>((v + 6755399441055744.0) - 6755399441055744.0); }

// Integer sources.
inline uint8_t u8_from(uint8_t x) { return x; }
// Unsigned 8-bit audio is centred on 0x80, so that is subtracted before scaling: 0 becomes -32768,
// 0x80 becomes 0 and 255 becomes 32512.
inline int16_t s16_from_u8(uint8_t x) { return static_cast<int16_t>((x - 0x80) * 256); }
// The shift is done unsigned because the centred value can be negative. An input of 0 gives -128,
// whose low byte 0x80 ends up on top as INT32_MIN.
inline int32_t s32_from_u8(uint8_t x) { return static_cast<int32_t>(static_cast<uint32_t>(x - 0x80) << 24); }
inline int64_t s64_from_u8(uint8_t x) { return static_cast<int64_t>(static_cast<uint64_t>(x - 0x80) << 56); }
// The range is -1.0 up to 127/128 = 0.9921875; full positive scale is not reached.
inline float flt_from_u8(uint8_t x) { return static_cast<float>(x - 0x80) * (1.0f / (1 << 7)); }
inline double dbl_from_u8(uint8_t x) { return (x - 0x80) * (1.0 / (1 << 7)); }

// Narrowing keeps the top byte without rounding, so results go towards minus infinity: 255 gives
// 0x80, but -1 gives 0x7F.
inline uint8_t u8_from_s16(int16_t x) { return static_cast<uint8_t>((x >> 8) + 0x80); }
inline int16_t s16_from(int16_t x) { return x; }
inline int32_t s32_from_s16(int16_t x) { return x * (1 << 16); }
inline int64_t s64_from_s16(int16_t x) { return static_cast<int64_t>(static_cast<uint64_t>(x) << 48); }
inline float flt_from_s16(int16_t x) { return x * (1.0f / (1 << 15)); }
inline double dbl_from_s16(int16_t x) { return x * (1.0 / (1 << 15)); }

inline uint8_t u8_from_s32(int32_t x) { return static_cast<uint8_t>((x >> 24) + 0x80); }
inline int16_t s16_from_s32(int32_t x) { return static_cast<int16_t>(x >> 16); }
inline int32_t s32_from(int32_t x) { return x; }
inline int64_t s64_from_s32(int32_t x) { return static_cast<int64_t>(static_cast<uint64_t>(x) << 32); }
// A float holds 24 significant bits, so large values are rounded: INT32_MAX becomes exactly 1.0.
// The double version below is exact.
inline float flt_from_s32(int32_t x) { return static_cast<float>(x) * (1.0f / (1U << 31)); }
inline double dbl_from_s32(int32_t x) { return x * (1.0 / (1U << 31)); }

inline uint8_t u8_from_s64(int64_t x) { return static_cast<uint8_t>((x >> 56) + 0x80); }
inline int16_t s16_from_s64(int64_t x) { return static_cast<int16_t>(x >> 48); }
inline int32_t s32_from_s64(int64_t x) { return static_cast<int32_t>(x >> 32); }
inline int64_t s64_from(int64_t x) { return x; }
inline float flt_from_s64(int64_t x) { return static_cast<float>(x) * (1.0f / static_cast<float>(UINT64_C(1) << 63)); }
inline double dbl_from_s64(int64_t x) { return static_cast<double>(x) * (1.0 / static_cast<double>(UINT64_C(1) << 63)); }

// Float sources: scale, clip, round to nearest.
inline uint8_t u8_from_flt(float x) { return static_cast<uint8_t>(round_small_f(clamp_nan0(x * (1 << 7), -128.0f, 127.0f)) + 0x80); }
// 1.0 scales to 32768, one more than s16 can hold, and is clipped to 32767; -1.0 fits exactly as
// -32768.
inline int16_t s16_from_flt(float x) { return static_cast<int16_t>(round_small_f(clamp_nan0(x * (1 << 15), -32768.0f, 32767.0f))); }
inline int32_t s32_from_flt(float x) {
  const float v = x * 2147483648.0f;
  // INT32_MAX has no exact float and would round up to 2^31, so it cannot serve as a clamp bound.
  // The limits are compared as powers of two instead. NaN fails both comparisons and is caught by
  // the test after them.
  if (v >= 2147483648.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  if (v != v) return 0;
  return round_f(v);
}
inline int64_t s64_from_flt(float x) {
  const float v = x * 9223372036854775808.0f;
  if (v >= 9223372036854775808.0f) return INT64_MAX;
  if (v <= -9223372036854775808.0f) return INT64_MIN;
  if (v != v) return 0;
  return std::llrintf(v);
}
inline float flt_from(float x) { return x; }
inline double dbl_from_flt(float x) { return x; }

inline uint8_t u8_from_dbl(double x) { return static_cast<uint8_t>(round_small_d(clamp_nan0(x * (1 << 7), -128.0, 127.0)) + 0x80); }
inline int16_t s16_from_dbl(double x) { return static_cast<int16_t>(round_small_d(clamp_nan0(x * (1 << 15), -32768.0, 32767.0))); }
inline int32_t s32_from_dbl(double x) {
  // A double holds INT32_MAX exactly, so the plain clamp is enough here.
  return round_d(clamp_nan0(x * 2147483648.0, -2147483648.0, 2147483647.0));
}
inline int64_t s64_from_dbl(double x) {
  const double v = x * 9223372036854775808.0;
  // INT64_MAX is not exact even in a double, hence explicit limits as in s32_from_flt.
  if (v >= 9223372036854775808.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  if (v != v) return 0;
  return std::llrint(v);
}
inline float flt_from_dbl(double x) { return static_cast<float>(x); }
inline double dbl_from(double x) { return x; }

// The strided reference: four samples per round, then the rest.
template <typename O, typename I, O (*F)(I)>
void conv_strided(uint8_t *po, const uint8_t *pi, int is, int os, uint8_t *end) {
  // The length comes from the output side alone, so the input stride may be 0. Each store then
  // reads the same input sample, which is how converter_run writes silence.
  ptrdiff_t n = (end - po) / os;
  for (; n >= 4; n -= 4) {
    store<O>(po, F(load<I>(pi)));
    store<O>(po + os, F(load<I>(pi + is)));
    store<O>(po + 2 * os, F(load<I>(pi + 2 * is)));
    store<O>(po + 3 * os, F(load<I>(pi + 3 * is)));
    pi += 4 * is;
    po += 4 * os;
  }
  for (; n > 0; n--) {
    store<O>(po, F(load<I>(pi)));
    pi += is;
    po += os;
  }
}

// Contiguous runs: fixed strides let the compiler vectorise.
template <typename O, typename I, O (*F)(I)>
void conv_run(uint8_t *po, const uint8_t *pi, int count) {
  for (int i = 0; i < count; i++) store<O>(po + i * sizeof(O), F(load<I>(pi + i * sizeof(I))));
}

template <size_t N>
void copy_run(uint8_t *po, const uint8_t *pi, int count) {
  std::memcpy(po, pi, static_cast<size_t>(count) * N);
}

// Packed format index: u8 s16 s32 flt dbl s64.
int packed_index(AVSampleFmt fmt) {
  // The format is reduced to its packed form first, so planar and packed variants share an index.
  // The numbers must match the order of rows and columns in kStrided; any other format gives -1.
  switch (sample_fmt_packed(fmt)) {
    case SAMPLEFMT_U8: return 0;
    case SAMPLEFMT_S16: return 1;
    case SAMPLEFMT_S32: return 2;
    case SAMPLEFMT_FLT: return 3;
    case SAMPLEFMT_DBL: return 4;
    case SAMPLEFMT_S64: return 5;
    default: return -1;
  }
}

#define PAIR(O, I, F) conv_strided<O, I, F>
// [out][in]
const ConvertFn kStrided[6][6] = {
    {PAIR(uint8_t, uint8_t, u8_from), PAIR(uint8_t, int16_t, u8_from_s16), PAIR(uint8_t, int32_t, u8_from_s32),
     PAIR(uint8_t, float, u8_from_flt), PAIR(uint8_t, double, u8_from_dbl), PAIR(uint8_t, int64_t, u8_from_s64)},
    {PAIR(int16_t, uint8_t, s16_from_u8), PAIR(int16_t, int16_t, s16_from), PAIR(int16_t, int32_t, s16_from_s32),
     PAIR(int16_t, float, s16_from_flt), PAIR(int16_t, double, s16_from_dbl), PAIR(int16_t, int64_t, s16_from_s64)},
    {PAIR(int32_t, uint8_t, s32_from_u8), PAIR(int32_t, int16_t, s32_from_s16), PAIR(int32_t, int32_t, s32_from),
     PAIR(int32_t, float, s32_from_flt), PAIR(int32_t, double, s32_from_dbl), PAIR(int32_t, int64_t, s32_from_s64)},
    {PAIR(float, uint8_t, flt_from_u8), PAIR(float, int16_t, flt_from_s16), PAIR(float, int32_t, flt_from_s32),
     PAIR(float, float, flt_from), PAIR(float, double, flt_from_dbl), PAIR(float, int64_t, flt_from_s64)},
    {PAIR(double, uint8_t, dbl_from_u8), PAIR(double, int16_t, dbl_from_s16), PAIR(double, int32_t, dbl_from_s32),
     PAIR(double, float, dbl_from_flt), PAIR(double, double, dbl_from), PAIR(double, int64_t, dbl_from_s64)},
    {PAIR(int64_t, uint8_t, s64_from_u8), PAIR(int64_t, int16_t, s64_from_s16), PAIR(int64_t, int32_t, s64_from_s32),
     PAIR(int64_t, float, s64_from_flt), PAIR(int64_t, double, s64_from_dbl), PAIR(int64_t, int64_t, s64_from)},
};
#undef PAIR

// Types and formats are given output first, but the name reads input first: the arguments S16, U8
// produce "U8_to_S16".
#define RUN(O, I, F, OF, IF) {#IF "_to_" #OF, SAMPLEFMT_##OF, SAMPLEFMT_##IF, conv_run<O, I, F>}
// Covers all 36 pairs of the six formats: six plain copies and thirty conversions built from the
// same sample functions as kStrided. A changed sample function therefore changes both tables
// alike.
const ConvertRunVariant kRuns[] = {
    {"copy1", SAMPLEFMT_U8, SAMPLEFMT_U8, copy_run<1>},
    {"copy2", SAMPLEFMT_S16, SAMPLEFMT_S16, copy_run<2>},
    {"copy4", SAMPLEFMT_S32, SAMPLEFMT_S32, copy_run<4>},
    {"copy4f", SAMPLEFMT_FLT, SAMPLEFMT_FLT, copy_run<4>},
    {"copy8", SAMPLEFMT_DBL, SAMPLEFMT_DBL, copy_run<8>},
    {"copy8i", SAMPLEFMT_S64, SAMPLEFMT_S64, copy_run<8>},
    RUN(int16_t, uint8_t, s16_from_u8, S16, U8),
    RUN(int32_t, uint8_t, s32_from_u8, S32, U8),
    RUN(float, uint8_t, flt_from_u8, FLT, U8),
    RUN(double, uint8_t, dbl_from_u8, DBL, U8),
    RUN(int64_t, uint8_t, s64_from_u8, S64, U8),
    RUN(uint8_t, int16_t, u8_from_s16, U8, S16),
    RUN(int32_t, int16_t, s32_from_s16, S32, S16),
    RUN(float, int16_t, flt_from_s16, FLT, S16),
    RUN(double, int16_t, dbl_from_s16, DBL, S16),
    RUN(int64_t, int16_t, s64_from_s16, S64, S16),
    RUN(uint8_t, int32_t, u8_from_s32, U8, S32),
    RUN(int16_t, int32_t, s16_from_s32, S16, S32),
    RUN(float, int32_t, flt_from_s32, FLT, S32),
    RUN(double, int32_t, dbl_from_s32, DBL, S32),
    RUN(int64_t, int32_t, s64_from_s32, S64, S32),
    RUN(uint8_t, float, u8_from_flt, U8, FLT),
    RUN(int16_t, float, s16_from_flt, S16, FLT),
    RUN(int32_t, float, s32_from_flt, S32, FLT),
    RUN(double, float, dbl_from_flt, DBL, FLT),
    RUN(int64_t, float, s64_from_flt, S64, FLT),
    RUN(uint8_t, double, u8_from_dbl, U8, DBL),
    RUN(int16_t, double, s16_from_dbl, S16, DBL),
    RUN(int32_t, double, s32_from_dbl, S32, DBL),
    RUN(float, double, flt_from_dbl, FLT, DBL),
    RUN(int64_t, double, s64_from_dbl, S64, DBL),
    RUN(uint8_t, int64_t, u8_from_s64, U8, S64),
    RUN(int16_t, int64_t, s16_from_s64, S16, S64),
    RUN(int32_t, int64_t, s32_from_s64, S32, S64),
    RUN(float, int64_t, flt_from_s64, FLT, S64),
    RUN(double, int64_t, dbl_from_s64, DBL, S64),
};
#undef RUN

}  // namespace

// Planarity plays no part in the choice; the caller expresses it through the strides.
ConvertFn convert_reference(AVSampleFmt out_fmt, AVSampleFmt in_fmt) noexcept {
  const int o = packed_index(out_fmt), i = packed_index(in_fmt);
  if (o < 0 || i < 0) return nullptr;
  return kStrided[o][i];
}

std::span<const ConvertRunVariant> convert_run_variants() noexcept { return kRuns; }

// Returns the first match in kRuns, so if a pair were listed twice the earlier entry would win.
ConvertRunFn convert_run_best(AVSampleFmt out_fmt, AVSampleFmt in_fmt) noexcept {
  const AVSampleFmt o = sample_fmt_packed(out_fmt), i = sample_fmt_packed(in_fmt);
  for (const ConvertRunVariant &v : kRuns)
    if (v.out_fmt == o && v.in_fmt == i) return v.fn;
  return nullptr;
}

// ---- Converters ---------------------------------------------------------

int converter_setup(SampleConverter *c, AVSampleFmt out_fmt, AVSampleFmt in_fmt, int channels,
                    const int *map) noexcept {
  // Also sets the defaults: no map, and silence of all zero bytes.
  std::memset(c, 0, sizeof *c);
  c->conv = convert_reference(out_fmt, in_fmt);
  // The upper bound also protects the copy into ch_map below. After an error the converter must
  // not be run.
  if (!c->conv || channels <= 0 || channels > RESAMPLER_CH_MAX) return AVERR_INVAL;
  c->run = convert_run_best(out_fmt, in_fmt);
  c->channels = channels;
  if (map) {
    c->has_map = 1;
    // The map is copied, so the caller's array need not outlive this call, but it must hold one
    // entry per channel: an input channel index, or a negative number for silence.
    std::memcpy(c->ch_map, map, sizeof(int) * static_cast<size_t>(channels));
  }
  // Silence is kept in the input format because it passes through conv like any sample. For u8
  // that is the midpoint 0x80; for the other formats zero bytes are right.
  if (sample_fmt_packed(in_fmt) == SAMPLEFMT_U8) std::memset(c->silence, 0x80, sizeof c->silence);
  return 0;
}

// Converts len samples per channel. Contiguous data without a map goes through the run kernel;
// anything else takes the strided path, channel by channel. An output channel whose pointer is
// null is skipped.
void converter_run(const SampleConverter &c, AudioPlanes *out, const AudioPlanes &in, int len) noexcept {
  FATAL_ASSERT(c.channels == out->ch_count);
  if (len <= 0) return;
  if (c.run && !c.has_map) {
    // A packed buffer with one channel is laid out just like a plane, so it counts as flat.
    const bool in_flat = in.planar || in.ch_count == 1;
    const bool out_flat = out->planar || out->ch_count == 1;
    if (in_flat && out_flat) {
      for (int ch = 0; ch < c.channels; ch++)
        if (out->ch[ch]) c.run(out->ch[ch], in.ch[ch], len);
      return;
    }
    // With the same interleaving on both sides the whole buffer is one run: 480 samples of stereo
    // become a single run of 960.
    if (!in.planar && !out->planar && in.ch_count == c.channels) {
      if (out->ch[0]) c.run(out->ch[0], in.ch[0], len * c.channels);
      return;
    }
  }
  // Strides are in bytes from one sample of a channel to the next: 4 for packed s16 stereo, 2 for
  // planar s16.
  const int os = (out->planar ? 1 : out->ch_count) * out->bps;
  for (int ch = 0; ch < c.channels; ch++) {
    const int ich = c.has_map ? c.ch_map[ch] : ch;
    // A negative map entry selects silence; with stride 0 its first sample is read over and over,
    // whatever len is.
    const int is = ich < 0 ? 0 : (in.planar ? 1 : in.ch_count) * in.bps;
    const uint8_t *pi = ich < 0 ? c.silence : in.ch[ich];
    uint8_t *po = out->ch[ch];
    if (!po) continue;
    c.conv(po, pi, is, os, po + static_cast<ptrdiff_t>(os) * len);
  }
}
