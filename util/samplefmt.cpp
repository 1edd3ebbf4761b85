/*
 * Answers questions about a sample format from one constant table indexed by the enum value, and
 * builds the audio buffer arithmetic on those answers. Allocation goes through the other layers:
 * it sizes the block, obtains it, then has the plane pointers filled by code that repeats the same
 * sizing with the same arguments. Planar formats get one plane per channel, packed ones a single
 * plane with the channels interleaved. Copying and silencing use the byte size of a sample slot
 * instead of the line size, so they leave line padding alone. No state is kept between calls.
 */
#include "util/samplefmt.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "util/error.h"
#include "util/mem.h"

namespace {

struct SampleFmtEntry {
  char name[8];
  int bits;
  bool planar;
  // Same sample type in the other layout. The links are mutual: s16 points to s16p and s16p back
  // to s16.
  AVSampleFmt partner;
};

// Rows must stay in enum order, because entry_of indexes by value and sample_fmt_from_name turns
// the row index back into a format. That is why s64 and s64p follow the planar rows.
constexpr SampleFmtEntry kSampleFmts[SAMPLEFMT_COUNT] = {
    {"u8", 8, false, SAMPLEFMT_U8P},     {"s16", 16, false, SAMPLEFMT_S16P}, {"s32", 32, false, SAMPLEFMT_S32P},
    {"flt", 32, false, SAMPLEFMT_FLTP},  {"dbl", 64, false, SAMPLEFMT_DBLP}, {"u8p", 8, true, SAMPLEFMT_U8},
    {"s16p", 16, true, SAMPLEFMT_S16},   {"s32p", 32, true, SAMPLEFMT_S32},  {"fltp", 32, true, SAMPLEFMT_FLT},
    {"dblp", 64, true, SAMPLEFMT_DBL},   {"s64", 64, false, SAMPLEFMT_S64P}, {"s64p", 64, true, SAMPLEFMT_S64},
};

// Null for SAMPLEFMT_NONE, SAMPLEFMT_COUNT and anything beyond, so lookups built on it need no
// range check of their own.
const SampleFmtEntry *entry_of(AVSampleFmt fmt) {
  const int v = fmt;
  if (v < 0 || v >= SAMPLEFMT_COUNT) return nullptr;
  return &kSampleFmts[v];
}

// Planes and the byte size of one sample slot (all channels for packed).
struct CopyGeometry {
  int planes;
  int block;
};

// For two channels, s16 gives {1, 4} and s16p gives {2, 2}. An invalid format has 0 bytes per
// sample, hence block 0, which the callers take as nothing to do.
CopyGeometry geometry_of(int channels, AVSampleFmt fmt) {
  const bool planar = sample_fmt_is_planar(fmt);
  const int bytes = sample_fmt_bytes(fmt);
  return {planar ? channels : 1, bytes * (planar ? 1 : channels)};
}

}  // namespace

const char *sample_fmt_name(AVSampleFmt fmt) noexcept {
  const SampleFmtEntry *e = entry_of(fmt);
  return e ? e->name : nullptr;
}

AVSampleFmt sample_fmt_from_name(const char *text) noexcept {
  if (!text) return SAMPLEFMT_NONE;
  for (int i = 0; i < SAMPLEFMT_COUNT; i++)
    if (std::strcmp(kSampleFmts[i].name, text) == 0) return static_cast<AVSampleFmt>(i);
  return SAMPLEFMT_NONE;
}

AVSampleFmt sample_fmt_partner(AVSampleFmt fmt, int planar) noexcept {
  const SampleFmtEntry *e = entry_of(fmt);
  if (!e) return SAMPLEFMT_NONE;
  // Comparing with planar != 0 lets any non-zero argument mean planar.
  return e->planar == (planar != 0) ? fmt : e->partner;
}

AVSampleFmt sample_fmt_packed(AVSampleFmt fmt) noexcept { return sample_fmt_partner(fmt, 0); }

AVSampleFmt sample_fmt_planar(AVSampleFmt fmt) noexcept { return sample_fmt_partner(fmt, 1); }

int sample_fmt_bytes(AVSampleFmt fmt) noexcept {
  const SampleFmtEntry *e = entry_of(fmt);
  return e ? e->bits / 8 : 0;
}

int sample_fmt_is_planar(AVSampleFmt fmt) noexcept {
  const SampleFmtEntry *e = entry_of(fmt);
  return e && e->planar ? 1 : 0;
}

char *sample_fmt_text(char *buf, int size, AVSampleFmt fmt) noexcept {
  const int v = fmt;
  // Negative values pass this test on purpose: they select the header below. Values past the table
  // must stop here because the row is indexed directly.
  if (!buf || size <= 0 || v >= SAMPLEFMT_COUNT) return buf;
  if (v < 0)
    std::snprintf(buf, static_cast<size_t>(size), "name   depth");
  else
    std::snprintf(buf, static_cast<size_t>(size), "%-6s   %2d ", kSampleFmts[v].name, kSampleFmts[v].bits);
  return buf;
}

// Rejects bad input before any arithmetic, then keeps the padded total within int. linesize_out is
// written only on success.
int samples_buffer_size(int *linesize_out, int channels, int samples, AVSampleFmt fmt, int align) noexcept {
  const int sample_size = sample_fmt_bytes(fmt);
  const bool planar = sample_fmt_is_planar(fmt);
  if (sample_size == 0 || samples <= 0 || channels <= 0) return AVERR_INVAL;
  if (align == 0) {
    // Rounding up adds as much as 31, which must not overflow int.
    if (samples > INT_MAX - 31) return AVERR_INVAL;
    // 1000 samples become 1024. With align then 1, the line itself gets no further padding.
    samples = (samples + 31) & ~31;
    align = 1;
  }
  // A negative alignment cannot describe a line; treat it like an overflow.
  if (align < 0) return AVERR_INVAL;
  // Reserves align bytes of padding per channel before dividing by the sample size, so the total
  // still fits int after each line is rounded up. The products are 64-bit so that the check itself
  // cannot overflow.
  if (channels > INT_MAX / align ||
      static_cast<int64_t>(channels) * samples > (INT_MAX - static_cast<int64_t>(align) * channels) / sample_size)
    return AVERR_INVAL;
  const int64_t raw = static_cast<int64_t>(samples) * sample_size * (planar ? 1 : channels);
  // The mask rounds up for a power-of-two align: 1000 samples of s16p with align 64 are 2000
  // bytes, giving a line of 2048.
  const int64_t line = (raw + align - 1) & ~static_cast<int64_t>(align - 1);
  if (linesize_out) *linesize_out = static_cast<int>(line);
  // Each plane carries its own padding, so two such channels take 4096 bytes.
  return static_cast<int>(planar ? line * channels : line);
}

int samples_fill_pointers(uint8_t **planes, int *linesize_out, const uint8_t *buffer, int channels, int samples,
                          AVSampleFmt fmt, int align) noexcept {
  int line = 0;
  const int size = samples_buffer_size(&line, channels, samples, fmt, align);
  if (size < 0) return size;
  if (linesize_out) *linesize_out = line;
  const bool planar = sample_fmt_is_planar(fmt);
  const int nb_planes = planar ? channels : 1;
  // Cleared before the null test, so a size-only call leaves null pointers instead of stale ones.
  // The caller's array needs room for nb_planes entries.
  std::memset(planes, 0, sizeof(*planes) * static_cast<size_t>(nb_planes));
  if (!buffer) return size;
  planes[0] = const_cast<uint8_t *>(buffer);
  // Planes lie back to back, one padded line apart, so plane 0 is also the start of the whole
  // block.
  for (int c = 1; c < nb_planes; c++) planes[c] = planes[c - 1] + line;
  return size;
}

int samples_alloc(uint8_t **planes, int *linesize_out, int channels, int samples, AVSampleFmt fmt,
                  int align) noexcept {
  const int size = samples_buffer_size(nullptr, channels, samples, fmt, align);
  if (size < 0) return size;
  auto *buffer = static_cast<uint8_t *>(mem_alloc(static_cast<size_t>(size)));
  if (!buffer) return AVERR_NOMEM;
  const int ret = samples_fill_pointers(planes, linesize_out, buffer, channels, samples, fmt, align);
  // On failure the block is released here, so the caller owns nothing after a negative return.
  if (ret < 0) {
    mem_free(buffer);
    return ret;
  }
  // The whole block, padding included, so that no uninitialised byte leaks.
  std::memset(buffer, (fmt == SAMPLEFMT_U8 || fmt == SAMPLEFMT_U8P) ? 0x80 : 0x00, static_cast<size_t>(size));
  return size;
}

int samples_alloc_with_array(uint8_t ***planes_array_out, int *linesize_out, int channels, int samples,
                             AVSampleFmt fmt, int align) noexcept {
  *planes_array_out = nullptr;
  // Checked here because the array length below comes from channels before samples_buffer_size
  // gets to validate it.
  if (channels <= 0) return AVERR_INVAL;
  const int nb_planes = sample_fmt_is_planar(fmt) ? channels : 1;
  auto **array = static_cast<uint8_t **>(mem_alloc_array_zeroed(static_cast<size_t>(nb_planes), sizeof(uint8_t *)));
  if (!array) return AVERR_NOMEM;
  const int ret = samples_alloc(array, linesize_out, channels, samples, fmt, align);
  // The output pointer was nulled on entry and is set only after success, so a caller never sees
  // the freed array.
  if (ret < 0) {
    mem_free(array);
    return ret;
  }
  *planes_array_out = array;
  return ret;
}

int samples_copy(uint8_t *const *dst_planes, const uint8_t *const *src_planes, int dst_offset, int src_offset,
                 int samples, int channels, AVSampleFmt fmt) noexcept {
  const CopyGeometry g = geometry_of(channels, fmt);
  if (samples <= 0 || g.block <= 0) return 0;
  const size_t length = static_cast<size_t>(samples) * static_cast<size_t>(g.block);
  // Offsets count samples. Multiplying by the slot size makes them bytes: offset 10 in packed
  // stereo s16 is byte 40.
  const ptrdiff_t dst_off = static_cast<ptrdiff_t>(dst_offset) * g.block;
  const ptrdiff_t src_off = static_cast<ptrdiff_t>(src_offset) * g.block;
  const auto d0 = reinterpret_cast<uintptr_t>(dst_planes[0] + dst_off);
  const auto s0 = reinterpret_cast<uintptr_t>(src_planes[0] + src_off);
  const uintptr_t distance = d0 > s0 ? d0 - s0 : s0 - d0;
  // Starts at least length apart cannot overlap, which memcpy requires; closer ones need memmove.
  // The distance is measured on plane 0.
  if (distance >= length) {
    for (int p = 0; p < g.planes; p++) std::memcpy(dst_planes[p] + dst_off, src_planes[p] + src_off, length);
  } else {
    for (int p = 0; p < g.planes; p++) std::memmove(dst_planes[p] + dst_off, src_planes[p] + src_off, length);
  }
  return 0;
}

int samples_fill_silence(uint8_t *const *planes, int offset, int samples, int channels, AVSampleFmt fmt) noexcept {
  const CopyGeometry g = geometry_of(channels, fmt);
  if (samples <= 0 || g.block <= 0) return 0;
  const size_t length = static_cast<size_t>(samples) * static_cast<size_t>(g.block);
  const ptrdiff_t off = static_cast<ptrdiff_t>(offset) * g.block;
  // Unsigned 8-bit audio rests at its midpoint, 0x80. For the signed and floating formats all-zero
  // bytes are the value 0.
  const int fill = (fmt == SAMPLEFMT_U8 || fmt == SAMPLEFMT_U8P) ? 0x80 : 0x00;
  for (int p = 0; p < g.planes; p++) std::memset(planes[p] + off, fill, length);
  return 0;
}
