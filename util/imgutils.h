// Picture layout arithmetic: line sizes, plane sizes and pointers of a
// format, allocation, copies, black fills, size checks, systematic palettes
// and per-component line access.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/pixfmt.h"
#include "util/rational.h"

// Per plane the largest component step and the component that has it;
// components may be null.
void image_max_pixsteps(int max_pixsteps[4], int max_pixstep_comps[4],
                        const PixelFormatInfo *desc) noexcept;

// Bytes of one line of plane for a picture width wide; AVERR_INVAL for
// unknown or hardware formats, negative widths or overflow.
[[nodiscard]] int image_linesize(AVPixFmt fmt, int width, int plane) noexcept;
[[nodiscard]] int image_fill_linesizes(int linesizes[4], AVPixFmt fmt, int width) noexcept;
[[nodiscard]] int image_fill_plane_sizes(size_t sizes[4], AVPixFmt fmt, int height,
                                         const int linesizes[4]) noexcept;
// Returns the total size; with a null buffer only the size is computed
// (data is still cleared).
[[nodiscard]] int image_fill_pointers(uint8_t *data[4], AVPixFmt fmt, int height, uint8_t *buffer,
                                      const int linesizes[4]) noexcept;

// One buffer for all planes (free it with mem_free(data[0])); returns its
// picture size.
[[nodiscard]] int image_alloc(uint8_t *data[4], int linesizes[4], int width, int height,
                              AVPixFmt fmt, int align) noexcept;
// Layout of a tightly packed buffer whose lines are rounded up to align.
[[nodiscard]] int image_fill_arrays(uint8_t *data[4], int linesizes[4], const uint8_t *buffer,
                                    AVPixFmt fmt, int width, int height, int align) noexcept;
[[nodiscard]] int image_buffer_size(AVPixFmt fmt, int width, int height, int align) noexcept;

// Line sizes may be negative (walks upwards); both must be at least
// bytewidth in absolute value.
void image_copy_plane(uint8_t *dst, int dst_linesize, const uint8_t *src, int src_linesize,
                      int bytewidth, int height) noexcept;
void image_copy(uint8_t *const dst_data[4], const int dst_linesizes[4],
                const uint8_t *const src_data[4], const int src_linesizes[4], AVPixFmt fmt,
                int width, int height) noexcept;
// Returns the bytes written (image_buffer_size) or AVERR_INVAL.
[[nodiscard]] int image_copy_to_buffer(uint8_t *dst, int dst_size, const uint8_t *const src_data[4],
                                       const int src_linesizes[4], AVPixFmt fmt, int width,
                                       int height, int align) noexcept;

// range is a colour range value (colorspace.h). With null data only the
// validation runs.
[[nodiscard]] int image_fill_black(uint8_t *const data[4], const int linesizes[4], AVPixFmt fmt,
                                   int range, int width, int height) noexcept;

[[nodiscard]] int image_check_size(unsigned width, unsigned height, int log_offset,
                                   void *log_ctx) noexcept;
// max_pixels INT64_MAX means no limit; fmt may be PIXFMT_NONE.
[[nodiscard]] int image_check_size_limit(unsigned width, unsigned height, int64_t max_pixels,
                                         AVPixFmt fmt, int log_offset, void *log_ctx) noexcept;
[[nodiscard]] int image_check_sar(unsigned width, unsigned height, AVFraction sar) noexcept;

// Entries are 0xAARRGGBB.
[[nodiscard]] int set_systematic_palette(uint32_t palette[256], AVPixFmt fmt) noexcept;

// Reads w values of component c starting at (x, y) into dst as uint16_t
// (element_size 2) or uint32_t (4); with read_pal_component the value is
// looked up in the palette of plane 1.
void image_read_line(void *dst, const uint8_t *const data[4], const int linesizes[4],
                     const PixelFormatInfo *desc, int x, int y, int c, int w,
                     int read_pal_component, int element_size) noexcept;
// Stores w values of component c at (x, y); other bits of the containing
// words are kept.
void image_write_line(const void *src, uint8_t *const data[4], const int linesizes[4],
                      const PixelFormatInfo *desc, int x, int y, int c, int w,
                      int element_size) noexcept;
