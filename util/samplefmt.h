// Sample formats: names, sizes, packed/planar partners, and the arithmetic
// that sizes, lays out, copies and silences audio buffers.
#pragma once

#include <cstddef>
#include <cstdint>

// Values are stable: option values and stream parameters refer to them.
enum AVSampleFmt : int32_t {
  SAMPLEFMT_NONE = -1,
  SAMPLEFMT_U8 = 0,
  SAMPLEFMT_S16 = 1,
  SAMPLEFMT_S32 = 2,
  SAMPLEFMT_FLT = 3,
  SAMPLEFMT_DBL = 4,
  SAMPLEFMT_U8P = 5,
  SAMPLEFMT_S16P = 6,
  SAMPLEFMT_S32P = 7,
  SAMPLEFMT_FLTP = 8,
  SAMPLEFMT_DBLP = 9,
  SAMPLEFMT_S64 = 10,
  SAMPLEFMT_S64P = 11,
  SAMPLEFMT_COUNT = 12,  // number of valid formats, not a format
};

// Null for a value outside 0..11.
const char *sample_fmt_name(AVSampleFmt fmt) noexcept;
// Exact, case-sensitive match; SAMPLEFMT_NONE when nothing matches.
AVSampleFmt sample_fmt_from_name(const char *text) noexcept;
// fmt itself when its planar flag equals planar (0 or non-zero), else its
// partner; SAMPLEFMT_NONE for an invalid fmt.
AVSampleFmt sample_fmt_partner(AVSampleFmt fmt, int planar) noexcept;
AVSampleFmt sample_fmt_packed(AVSampleFmt fmt) noexcept;
AVSampleFmt sample_fmt_planar(AVSampleFmt fmt) noexcept;
// Bytes per sample; 0 for an invalid fmt.
int sample_fmt_bytes(AVSampleFmt fmt) noexcept;
// 1 for planar formats; 0 for packed and invalid ones.
int sample_fmt_is_planar(AVSampleFmt fmt) noexcept;
// One line of the sample-format listing: the header for a negative fmt, the
// row for a valid one; buf is left untouched for fmt >= 12. Returns buf.
char *sample_fmt_text(char *buf, int size, AVSampleFmt fmt) noexcept;

// Total bytes of a buffer of channels x samples; the line size (bytes of one
// plane) goes to *linesize_out when given. align 0 pads samples to 32.
[[nodiscard]] int samples_buffer_size(int *linesize_out, int channels, int samples, AVSampleFmt fmt,
                                      int align) noexcept;
// Points planes (channels entries for planar, else 1) into buffer; with a
// null buffer only the size is computed and the pointers stay null.
[[nodiscard]] int samples_fill_pointers(uint8_t **planes, int *linesize_out, const uint8_t *buffer,
                                        int channels, int samples, AVSampleFmt fmt, int align) noexcept;
// One contiguous block filled with silence; free it with mem_free(planes[0]).
[[nodiscard]] int samples_alloc(uint8_t **planes, int *linesize_out, int channels, int samples,
                                AVSampleFmt fmt, int align) noexcept;
// As samples_alloc, but also allocates the plane array; free with
// mem_free((*planes_array_out)[0]) and then mem_free_and_null(planes_array_out).
[[nodiscard]] int samples_alloc_with_array(uint8_t ***planes_array_out, int *linesize_out, int channels,
                                           int samples, AVSampleFmt fmt, int align) noexcept;
// Offsets and samples count whole samples per channel; overlapping ranges
// within one buffer are handled.
int samples_copy(uint8_t *const *dst_planes, const uint8_t *const *src_planes, int dst_offset, int src_offset,
                 int samples, int channels, AVSampleFmt fmt) noexcept;
int samples_fill_silence(uint8_t *const *planes, int offset, int samples, int channels,
                         AVSampleFmt fmt) noexcept;
