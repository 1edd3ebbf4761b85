// Picture layout arithmetic, copies, fills and size checks.
#include "util/imgutils.h"

#include <climits>
#include <cinttypes>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "util/class.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/version.h"

namespace {

// Size-check messages go through this object so that they carry the
// caller's context as parent and its level offset.
struct ImgUtilsLog {
  const AVClass *cls;
  int log_offset;
  void *log_ctx;
};
static_assert(std::is_standard_layout_v<ImgUtilsLog>);

const AVClass kImgUtilsClass = {
    .name = "IMGUTILS",
    .item_name_fn = default_item_name,
    .version = UTIL_VERSION_INT,
    .log_offset_field = static_cast<int>(offsetof(ImgUtilsLog, log_offset)),
    .parent_context_field = static_cast<int>(offsetof(ImgUtilsLog, log_ctx)),
};

// Divides by 2^shift rounding up, so an odd picture size keeps its last chroma column or line: 5
// with shift 1 gives (5 + 1) >> 1 = 3. The sum is 64-bit, so a value near INT_MAX does not
// overflow.
int ceil_rshift(int value, int shift) {
  return static_cast<int>((static_cast<int64_t>(value) + (INT64_C(1) << shift) - 1) >> shift);
}

// Rounds up to a multiple of align (any positive value); AVERR_INVAL when
// the result would not fit.
int align_up(int value, int align, int *out) {
  if (align <= 0 || value < 0) return AVERR_INVAL;
  // Division rather than a bit mask, because align need not be a power of two: 10 with align 6
  // gives 15 / 6 * 6 = 12.
  int64_t r = (static_cast<int64_t>(value) + align - 1) / align * align;
  if (r > INT_MAX) return AVERR_INVAL;
  *out = static_cast<int>(r);
  return 0;
}

bool usable(const PixelFormatInfo *desc) { return desc && !(desc->flags & PF_HWACCEL); }

// Bytes in one line of a plane, before alignment. max_step is the plane's largest step and
// max_step_comp the component it came from; components 1 and 2 are chroma, so the width is
// subsampled first. A packed format with chroma step 4, horizontal shift 1 and width 5 gives 4 * 3
// = 12 bytes.
int plane_linesize(const PixelFormatInfo *desc, int width, int max_step, int max_step_comp) {
  if (width < 0) return AVERR_INVAL;
  int s = (max_step_comp == 1 || max_step_comp == 2) ? desc->log2_chroma_w : 0;
  int64_t shifted_w = ceil_rshift(width, s);
  int64_t linesize = static_cast<int64_t>(max_step) * shifted_w;
  if (linesize > INT_MAX) return AVERR_INVAL;
  // Steps of bitstream formats count bits, so the total is rounded up to whole bytes: 10 pixels of
  // 1 bit take (10 + 7) >> 3 = 2 bytes.
  if (desc->flags & PF_BITSTREAM) linesize = (linesize + 7) >> 3;
  return static_cast<int>(linesize);
}

// Lines of a plane: planes 1 and 2 hold chroma and are subsampled
// vertically.
int plane_height(const PixelFormatInfo *desc, int plane, int height) {
  return (plane == 1 || plane == 2) ? ceil_rshift(height, desc->log2_chroma_h) : height;
}

// Takes the highest plane index plus one, since components may share a plane. Callers deal with a
// palette separately.
int planes_used(const PixelFormatInfo *desc) {
  int n = 0;
  for (int c = 0; c < desc->nb_components; c++)
    if (desc->comp[c].plane + 1 > n) n = desc->comp[c].plane + 1;
  return n;
}

void write_le32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

// For each plane, finds the largest step of its components and which component has it. Planes
// without a component keep 0, which later gives them a line size of 0. A null desc leaves the
// arrays zeroed, and max_pixstep_comps may be null.
void image_max_pixsteps(int max_pixsteps[4], int max_pixstep_comps[4],
                        const PixelFormatInfo *desc) noexcept {
  memset(max_pixsteps, 0, 4 * sizeof(max_pixsteps[0]));
  if (max_pixstep_comps) memset(max_pixstep_comps, 0, 4 * sizeof(max_pixstep_comps[0]));
  if (!desc) return;
  for (int c = 0; c < 4; c++) {
    const PixelComponent &comp = desc->comp[c];
    int plane = comp.plane & 3;
    // On a tie the lower component wins. Two chroma components interleaved in plane 1 with step 2
    // thus report component 1, which still selects chroma subsampling.
    if (comp.step > max_pixsteps[plane]) {
      max_pixsteps[plane] = comp.step;
      if (max_pixstep_comps) max_pixstep_comps[plane] = c;
    }
  }
}

int image_linesize(AVPixFmt fmt, int width, int plane) noexcept {
  const PixelFormatInfo *desc = pixfmt_info(fmt);
  if (!usable(desc) || plane < 0 || plane > 3) return AVERR_INVAL;
  int steps[4], comps[4];
  image_max_pixsteps(steps, comps, desc);
  return plane_linesize(desc, width, steps[plane], comps[plane]);
}

// Absent planes get 0. After an error, entries from the failing plane on are 0 while earlier ones
// may be set.
int image_fill_linesizes(int linesizes[4], AVPixFmt fmt, int width) noexcept {
  memset(linesizes, 0, 4 * sizeof(linesizes[0]));
  const PixelFormatInfo *desc = pixfmt_info(fmt);
  if (!usable(desc)) return AVERR_INVAL;
  int steps[4], comps[4];
  image_max_pixsteps(steps, comps, desc);
  for (int i = 0; i < 4; i++) {
    int ret = plane_linesize(desc, width, steps[i], comps[i]);
    if (ret < 0) return ret;
    linesizes[i] = ret;
  }
  return 0;
}

int image_fill_plane_sizes(size_t sizes[4], AVPixFmt fmt, int height,
                           const int linesizes[4]) noexcept {
  memset(sizes, 0, 4 * sizeof(sizes[0]));
  const PixelFormatInfo *desc = pixfmt_info(fmt);
  if (!usable(desc) || height < 0) return AVERR_INVAL;
  auto plane_size = [](int linesize, int h, size_t *out) {
    // Negative line sizes describe bottom-up pictures, not buffer sizes.
    if (linesize < 0) return AVERR_INVAL;
    // Two non-negative ints cannot overflow 64 bits; the comparison matters where size_t is
    // narrower.
    uint64_t size = static_cast<uint64_t>(linesize) * static_cast<uint64_t>(h);
    if (size > SIZE_MAX) return AVERR_INVAL;
    *out = static_cast<size_t>(size);
    return 0;
  };
  int ret = plane_size(linesizes[0], height, &sizes[0]);
  if (ret < 0) return ret;
  if (desc->flags & PF_PAL) {
    sizes[1] = 256 * 4;  // 256 palette entries of 32 bits
    return 0;
  }
  bool has_plane[4] = {};
  for (int c = 0; c < 4; c++) has_plane[desc->comp[c].plane & 3] = true;
  // Stops at the first index without a component, so planes are taken to be numbered without gaps.
  for (int i = 1; i < 4 && has_plane[i]; i++) {
    ret = plane_size(linesizes[i], plane_height(desc, i, height), &sizes[i]);
    if (ret < 0) return ret;
  }
  return 0;
}

// Places the planes back to back in buffer and returns their total size. With a null buffer only
// the total is computed, and data stays all null.
int image_fill_pointers(uint8_t *data[4], AVPixFmt fmt, int height, uint8_t *buffer,
                        const int linesizes[4]) noexcept {
  memset(data, 0, 4 * sizeof(data[0]));
  size_t sizes[4];
  int ret = image_fill_plane_sizes(sizes, fmt, height, linesizes);
  if (ret < 0) return ret;
  size_t total = 0;
  for (size_t size : sizes) {
    // The total is returned as an int, so the limit is tested before each addition.
    if (size > static_cast<size_t>(INT_MAX) - total) return AVERR_INVAL;
    total += size;
  }
  if (!buffer) return static_cast<int>(total);
  data[0] = buffer;
  for (int i = 1; i < 4 && sizes[i]; i++) data[i] = data[i - 1] + sizes[i - 1];
  return static_cast<int>(total);
}

// Allocates one block for all planes, so data[0] is the pointer to free and the others point
// inside it. The result is the size of the planes, without the align extra bytes in the block. On
// failure both output arrays are zero, because the line sizes are prepared in a local copy.
int image_alloc(uint8_t *data[4], int linesizes[4], int width, int height, AVPixFmt fmt,
                int align) noexcept {
  memset(data, 0, 4 * sizeof(data[0]));
  memset(linesizes, 0, 4 * sizeof(linesizes[0]));
  const PixelFormatInfo *desc = pixfmt_info(fmt);
  if (!desc || align <= 0) return AVERR_INVAL;
  // A negative width or height becomes a huge unsigned value, which the check rejects when it
  // casts back to int.
  int ret = image_check_size(static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                             nullptr);
  if (ret < 0) return ret;
  // Checked before anything is written: the palette is stored as 32-bit words.
  if ((desc->flags & PF_PAL) && align < 4) {
    log_message(nullptr, LOG_ERROR, "Formats with a palette require a minimum alignment of 4\n");
    return AVERR_INVAL;
  }
  int line_width = width;
  // Rounding the width before the line sizes are derived gives each plane room for a multiple of 8
  // pixels: width 33 becomes 40, and with align 32 a plane of one byte per pixel gets 64-byte
  // lines.
  if (align > 7 && (ret = align_up(width, 8, &line_width)) < 0) return ret;
  int sizes_ls[4];
  if ((ret = image_fill_linesizes(sizes_ls, fmt, line_width)) < 0) return ret;
  for (int i = 0; i < 4; i++)
    if ((ret = align_up(sizes_ls[i], align, &sizes_ls[i])) < 0) return ret;
  size_t sizes[4];
  if ((ret = image_fill_plane_sizes(sizes, fmt, height, sizes_ls)) < 0) return ret;
  size_t total = static_cast<size_t>(align);
  for (size_t size : sizes) {
    if (total > SIZE_MAX - size) return AVERR_INVAL;
    total += size;
  }
  auto *buffer = static_cast<uint8_t *>(mem_alloc(total));
  if (!buffer) return AVERR_NOMEM;
  ret = image_fill_pointers(data, fmt, height, buffer, sizes_ls);
  if (ret < 0) {
    mem_free(buffer);
    memset(data, 0, 4 * sizeof(data[0]));
    return ret;
  }
  memcpy(linesizes, sizes_ls, sizeof(sizes_ls));
  if (desc->flags & PF_PAL) {
    uint32_t palette[256];
    // Formats without a fixed palette start with an all-zero one rather
    // than whatever the allocator left there.
    if (set_systematic_palette(palette, fmt) < 0) memset(palette, 0, sizeof(palette));
    memcpy(data[1], palette, sizeof(palette));
    size_t picture = static_cast<size_t>(linesizes[0]) * static_cast<size_t>(height);
    size_t gap = static_cast<size_t>(data[1] - data[0]);
    if (gap > picture) memset(data[0] + picture, 0, gap - picture);
  }
  return ret;
}

// Lays a picture over an existing buffer without touching its bytes. Unlike image_alloc it does
// not round the width to 8, so line sizes can differ for the same align: three bytes per pixel,
// width 33 and align 8 give 104 bytes here and 120 there. Take line sizes from the function that
// made the layout.
int image_fill_arrays(uint8_t *data[4], int linesizes[4], const uint8_t *buffer, AVPixFmt fmt,
                      int width, int height, int align) noexcept {
  memset(data, 0, 4 * sizeof(data[0]));
  int ret = image_check_size(static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                             nullptr);
  if (ret < 0) return ret;
  if ((ret = image_fill_linesizes(linesizes, fmt, width)) < 0) return ret;
  for (int i = 0; i < 4; i++)
    if ((ret = align_up(linesizes[i], align, &linesizes[i])) < 0) return ret;
  return image_fill_pointers(data, fmt, height, const_cast<uint8_t *>(buffer), linesizes);
}

// Runs the layout with a null buffer, so the size agrees with image_fill_arrays, padding and
// palette included.
int image_buffer_size(AVPixFmt fmt, int width, int height, int align) noexcept {
  uint8_t *data[4];
  int linesizes[4];
  return image_fill_arrays(data, linesizes, nullptr, fmt, width, height, align);
}

// A negative line size steps backwards through memory, so bottom-up pictures work if the pointer
// is at the first line to copy. Null pointers and empty sizes return before the assertions.
void image_copy_plane(uint8_t *dst, int dst_linesize, const uint8_t *src, int src_linesize,
                      int bytewidth, int height) noexcept {
  if (!dst || !src || height <= 0 || bytewidth <= 0) return;
  // With less than bytewidth between lines, successive copies would overlap. The magnitude is
  // taken in 64 bits because negating INT_MIN as an int overflows.
  FATAL_ASSERT((src_linesize < 0 ? -static_cast<int64_t>(src_linesize) : src_linesize) >=
               bytewidth);
  FATAL_ASSERT((dst_linesize < 0 ? -static_cast<int64_t>(dst_linesize) : dst_linesize) >=
               bytewidth);
  for (; height > 0; height--) {
    memcpy(dst, src, static_cast<size_t>(bytewidth));
    dst += dst_linesize;
    src += src_linesize;
  }
}

// Copies the bytes of the pixels only, not the padding, so the two pictures may have different
// line sizes. For an unknown or hardware format it returns without copying.
void image_copy(uint8_t *const dst_data[4], const int dst_linesizes[4],
                const uint8_t *const src_data[4], const int src_linesizes[4], AVPixFmt fmt,
                int width, int height) noexcept {
  const PixelFormatInfo *desc = pixfmt_info(fmt);
  if (!usable(desc)) return;
  if (desc->flags & PF_PAL) {
    image_copy_plane(dst_data[0], dst_linesizes[0], src_data[0], src_linesizes[0], width, height);
    if (dst_data[1] && src_data[1]) memcpy(dst_data[1], src_data[1], 256 * 4);
    return;
  }
  int planes = planes_used(desc);
  for (int i = 0; i < planes; i++) {
    int bytewidth = image_linesize(fmt, width, i);
    if (bytewidth < 0) {
      log_message(nullptr, LOG_ERROR, "image_linesize failed\n");
      return;
    }
    image_copy_plane(dst_data[i], dst_linesizes[i], src_data[i], src_linesizes[i], bytewidth,
                     plane_height(desc, i, height));
  }
}

// Packs a picture into one contiguous buffer, in the layout image_fill_arrays describes, and
// returns the bytes written. Size, format and source pointers are checked before the first write,
// so a refused call leaves dst untouched.
int image_copy_to_buffer(uint8_t *dst, int dst_size, const uint8_t *const src_data[4],
                         const int src_linesizes[4], AVPixFmt fmt, int width, int height,
                         int align) noexcept {
  const PixelFormatInfo *desc = pixfmt_info(fmt);
  int size = image_buffer_size(fmt, width, height, align);
  if (!desc || size < 0 || size > dst_size || !dst) return AVERR_INVAL;
  int linesizes[4];
  if (image_fill_linesizes(linesizes, fmt, width) < 0) return AVERR_INVAL;
  int planes = planes_used(desc);
  for (int i = 0; i < planes; i++)
    if (!src_data[i]) return AVERR_INVAL;
  if ((desc->flags & PF_PAL) && !src_data[1]) return AVERR_INVAL;
  for (int i = 0; i < planes; i++) {
    int aligned = 0;
    if (align_up(linesizes[i], align, &aligned) < 0) return AVERR_INVAL;
    const uint8_t *src = src_data[i];
    int h = plane_height(desc, i, height);
    for (int y = 0; y < h; y++) {
      memcpy(dst, src, static_cast<size_t>(linesizes[i]));
      // The alignment padding is zeroed so that the output is reproducible.
      memset(dst + linesizes[i], 0, static_cast<size_t>(aligned - linesizes[i]));
      dst += aligned;
      src += src_linesizes[i];
    }
  }
  if (desc->flags & PF_PAL) {
    // dst now stands just behind the pixel lines, where the layout puts the palette. Entries are
    // native 32-bit words in memory and are written little-endian, so the output does not depend
    // on the host.
    for (int i = 0; i < 256; i++) {
      uint32_t entry;
      memcpy(&entry, src_data[1] + 4 * i, 4);
      write_le32(dst + 4 * i, entry);
    }
  }
  return size;
}

namespace {

// Repeats a pattern of pattern_size bytes over size bytes.
void fill_pattern(uint8_t *dst, size_t size, const uint8_t *pattern, size_t pattern_size) {
  if (!pattern_size || !size) return;
  bool same = true;
  for (size_t i = 1; i < pattern_size; i++) same = same && pattern[i] == pattern[0];
  if (same) {
    memset(dst, pattern[0], size);
    return;
  }
  size_t first = pattern_size < size ? pattern_size : size;
  memcpy(dst, pattern, first);
  // Extends the filled part by copying it behind itself: a 4-byte pattern over 10 bytes goes 4, 8,
  // 10. A chunk is never longer than what is already filled, so the ranges given to memcpy do not
  // overlap, and done stays a multiple of the pattern size until the last copy.
  for (size_t done = first; done < size;) {
    size_t chunk = done < size - done ? done : size - done;
    memcpy(dst + done, dst, chunk);
    done += chunk;
  }
}

constexpr int kMaxClearBlock = 32;

}  // namespace

// Builds one black pixel group per plane and repeats it along each line. With data null nothing is
// written, and the result only tells whether the format and size can be handled.
int image_fill_black(uint8_t *const data[4], const int linesizes[4], AVPixFmt fmt, int range,
                     int width, int height) noexcept {
  const PixelFormatInfo *desc = pixfmt_info(fmt);
  if (!usable(desc) || width < 0 || height < 0) return AVERR_INVAL;
  int planes = pixfmt_plane_count(fmt);
  if (planes < 1 || planes > 4) return AVERR_INVAL;
  bool rgb = desc->flags & PF_RGB;
  bool limited = !rgb && range != 2;

  if (desc->flags & PF_BITSTREAM) {
    int bytewidth = image_linesize(fmt, width, 0);
    bool mono = fmt == PIXFMT_MONOW || fmt == PIXFMT_MONOB;
    // In "monow" a set bit is black.
    int fill = fmt == PIXFMT_MONOW ? 0xFF : 0;
    if (planes != 1 || !(rgb || mono) || bytewidth < 1) return AVERR_INVAL;
    if (!data) return 0;
    uint8_t *line = data[0];
    for (int y = 0; y < height; y++, line += linesizes[0]) memset(line, fill, bytewidth);
    return 0;
  }

  // One run of whole pixel groups per plane (two pixels for "uyvy422").
  uint8_t clear_block[4][kMaxClearBlock] = {};
  int clear_size[4] = {};
  for (int c = 0; c < desc->nb_components; c++) {
    const PixelComponent &comp = desc->comp[c];
    if (comp.step > clear_size[comp.plane]) clear_size[comp.plane] = comp.step;
    if (clear_size[comp.plane] > kMaxClearBlock) return AVERR_INVAL;
  }
  for (int c = 0; c < desc->nb_components; c++) {
    const PixelComponent &comp = desc->comp[c];
    // The block spans the widest step in the plane, so a component with a smaller step needs
    // several samples: in "uyvy422" luma has step 2 and the block 4 bytes, giving w = 2.
    int w = comp.step > 0 ? clear_size[comp.plane] / comp.step : 0;
    // The shifts by depth - 8 below need at least 8 bits outside RGB, and samples are passed on as
    // 16-bit values.
    if (comp.depth > 16 || (!rgb && comp.depth < 8) || w < 1) return AVERR_INVAL;
    // Gray formats with alpha keep it in their second component; alpha is
    // opaque and full range even in limited-range pictures.
    bool is_alpha = c == 3 || (c == 1 && desc->nb_components == 2);
    // Zero is black unless a case below applies: 10-bit limited luma gets 16 << 2 = 64, and 10-bit
    // chroma 128 << 2 = 512 in either range.
    uint16_t value = 0;
    if (is_alpha)
      value = static_cast<uint16_t>((1 << comp.depth) - 1);
    else if (c == 0 && limited)
      value = static_cast<uint16_t>(16 << (comp.depth - 8));
    else if ((c == 1 || c == 2) && !rgb)
      value = static_cast<uint16_t>(128 << (comp.depth - 8));
    uint16_t values[kMaxClearBlock];
    for (int x = 0; x < w; x++) values[x] = value;
    uint8_t *block_data[4] = {clear_block[0], clear_block[1], clear_block[2], clear_block[3]};
    const int block_linesizes[4] = {};
    // Merges one component into the block and keeps the bits of those already written, so packed
    // components can share it.
    image_write_line(values, block_data, block_linesizes, desc, 0, 0, c, w, 2);
  }

  int line_bytes[4] = {};
  for (int p = 0; p < planes; p++) {
    line_bytes[p] = image_linesize(fmt, width, p);
    if (line_bytes[p] < 0) return AVERR_INVAL;
  }
  if (!data) return 0;
  for (int p = 0; p < planes; p++) {
    uint8_t *line = data[p];
    int h = plane_height(desc, p, height);
    for (int y = 0; y < h; y++, line += linesizes[p])
      fill_pattern(line, static_cast<size_t>(line_bytes[p]), clear_block[p],
                   static_cast<size_t>(clear_size[p]));
  }
  return 0;
}

int image_check_size_limit(unsigned width, unsigned height, int64_t max_pixels, AVPixFmt fmt,
                           int log_offset, void *log_ctx) noexcept {
  ImgUtilsLog log = {&kImgUtilsClass, log_offset, log_ctx};
  int64_t stride = image_linesize(fmt, static_cast<int>(width), 0);
  // Without a line size from the format, 8 bytes per pixel are assumed. The margins of 1024 bytes
  // per line and 128 lines leave headroom. In this case 16384x16384 gives 132096 * 16512 =
  // 2181169152, above INT_MAX, and is refused.
  if (stride <= 0) stride = INT64_C(8) * width;
  stride += 128 * 8;
  // The casts catch zero and values above INT_MAX in one test. Bounding the stride first keeps the
  // 64-bit product from wrapping.
  if (static_cast<int>(width) <= 0 || static_cast<int>(height) <= 0 || stride >= INT_MAX ||
      stride * (static_cast<uint64_t>(height) + 128) >= INT_MAX) {
    log_message(&log, LOG_ERROR, "Picture size %ux%u is invalid\n", width, height);
    return AVERR_INVAL;
  }
  if (max_pixels < INT64_MAX && static_cast<int64_t>(width) * height > max_pixels) {
    log_message(&log, LOG_ERROR,
                "Picture size %ux%u exceeds specified max pixel count %" PRId64
                ", see the documentation if you wish to increase it\n",
                width, height, max_pixels);
    return AVERR_INVAL;
  }
  return 0;
}

int image_check_size(unsigned width, unsigned height, int log_offset, void *log_ctx) noexcept {
  return image_check_size_limit(width, height, INT64_MAX, PIXFMT_NONE, log_offset, log_ctx);
}

// Refuses a ratio that would shrink the picture to nothing: below 1 it scales the width, above 1
// the height. Width 4 with 1/8 gives 4 * 1 / 8 = 0 and fails. A zero numerator, the unknown ratio,
// passes.
int image_check_sar(unsigned width, unsigned height, AVFraction sar) noexcept {
  if (sar.denominator <= 0 || sar.numerator < 0) return AVERR_INVAL;
  if (!sar.numerator || sar.numerator == sar.denominator) return 0;
  int64_t scaled;
  if (sar.numerator < sar.denominator)
    scaled = static_cast<int64_t>(width) * sar.numerator / sar.denominator;
  else
    scaled = static_cast<int64_t>(height) * sar.denominator / sar.numerator;
  return scaled > 0 ? 0 : AVERR_INVAL;
}

int set_systematic_palette(uint32_t palette[256], AVPixFmt fmt) noexcept {
  switch (fmt) {
    case PIXFMT_GRAY:
    case PIXFMT_BGR8:
    case PIXFMT_RGB8:
    case PIXFMT_BGR4_BYTE:
    case PIXFMT_RGB4_BYTE:
      break;
    default:
      return AVERR_INVAL;
  }
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t r, g, b;
    switch (fmt) {
      case PIXFMT_GRAY:
        r = g = b = i;
        break;
      case PIXFMT_BGR8:
        // Factors stretch the small fields over the 8-bit range: 3 bits times 36 reach 252, 2 bits
        // times 85 reach 255. Index 0xC7 has red 7 * 36 = 252, green 0 and blue 3 * 85 = 255, so
        // the entry is 0xFFFC00FF.
        r = (i & 7) * 36;
        g = ((i >> 3) & 7) * 36;
        b = (i >> 6) * 85;
        break;
      case PIXFMT_RGB8:
        r = (i >> 5) * 36;
        g = ((i >> 2) & 7) * 36;
        b = (i & 3) * 85;
        break;
      // The 4-bit formats use the low nibble only; higher indices repeat it
      // instead of spilling into neighbouring channels.
      case PIXFMT_BGR4_BYTE:
        r = (i & 1) * 255;
        g = ((i >> 1) & 3) * 85;
        b = ((i >> 3) & 1) * 255;
        break;
      default:  // PIXFMT_RGB4_BYTE
        r = ((i >> 3) & 1) * 255;
        g = ((i >> 1) & 3) * 85;
        b = (i & 1) * 255;
        break;
    }
    palette[i] = 0xFF000000u | (r << 16) | (g << 8) | b;
  }
  return 0;
}

namespace {

// Works byte by byte, so p may be unaligned and the host's byte order does not matter: bytes 0x34
// 0x12 give 0x1234, or 0x3412 when be is set.
uint32_t load_word(const uint8_t *p, int bytes, bool be) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; i++) {
    int k = be ? i : bytes - 1 - i;
    v = (v << 8) | p[k];
  }
  return v;
}

void store_word(uint8_t *p, int bytes, bool be, uint32_t v) {
  for (int i = 0; i < bytes; i++) {
    int k = be ? bytes - 1 - i : i;
    p[k] = static_cast<uint8_t>(v >> (8 * i));
  }
}

// Bit fields are numbered from the most significant bit of each byte.
uint32_t load_bits(const uint8_t *line, int64_t pos, int depth) {
  // Each bit finds its own byte, so a field may cross a boundary: pos 6 with depth 4 takes the
  // last two bits of one byte and the first two of the next.
  uint32_t v = 0;
  for (int i = 0; i < depth; i++, pos++)
    v = (v << 1) | ((line[pos >> 3] >> (7 - (pos & 7))) & 1);
  return v;
}

void store_bits(uint8_t *line, int64_t pos, int depth, uint32_t v) {
  for (int i = depth - 1; i >= 0; i--, pos++) {
    uint8_t bit = static_cast<uint8_t>(1u << (7 - (pos & 7)));
    if ((v >> i) & 1)
      line[pos >> 3] |= bit;
    else
      line[pos >> 3] &= static_cast<uint8_t>(~bit);
  }
}

// Bytes of the word that holds a field: one, two or four.
int word_bytes(const PixelComponent &comp) {
  // The field's top bit decides: shift 6 and depth 10 reach bit 16, so two bytes are needed.
  int top = comp.shift + comp.depth;
  return top <= 8 ? 1 : top <= 16 ? 2 : 4;
}

}  // namespace

// Extracts w samples of component c from line y into dst. x and w count steps of that component,
// which in subsampled formats are not picture pixels. Elements are 4 bytes wide for element_size 4
// and 2 bytes for any other value, which cuts samples to 16 bits.
void image_read_line(void *dst, const uint8_t *const data[4], const int linesizes[4],
                     const PixelFormatInfo *desc, int x, int y, int c, int w,
                     int read_pal_component, int element_size) noexcept {
  if (!desc || c < 0 || c > 3 || w <= 0) return;
  const PixelComponent &comp = desc->comp[c];
  const int depth = comp.depth;
  // Shifting a 32-bit value by 32 is undefined, so full depth has its own case.
  const uint32_t mask = depth >= 32 ? 0xFFFFFFFFu : (1u << depth) - 1;
  const uint8_t *line = data[comp.plane] + static_cast<ptrdiff_t>(y) * linesizes[comp.plane];
  auto *dst8 = static_cast<uint8_t *>(dst);
  auto emit = [&](int i, uint32_t val) {
    // The sample is a palette index here; an entry has four bytes and c picks one of them.
    if (read_pal_component) val = data[1][4 * (val & 0xFF) + c];
    if (element_size == 4) {
      memcpy(dst8 + 4 * i, &val, 4);
    } else {
      uint16_t v16 = static_cast<uint16_t>(val);
      memcpy(dst8 + 2 * i, &v16, 2);
    }
  };
  if (desc->flags & PF_BITSTREAM) {
    // Step and offset count bits in this branch and bytes in the one below.
    int64_t pos = static_cast<int64_t>(x) * comp.step + comp.offset;
    for (int i = 0; i < w; i++, pos += comp.step) emit(i, load_bits(line, pos, depth));
    return;
  }
  const bool be = desc->flags & PF_BE;
  const int bytes = word_bytes(comp);
  // A one-byte field of a big-endian word sits one byte further on.
  const uint8_t *p = line + static_cast<ptrdiff_t>(x) * comp.step + comp.offset +
                     (bytes == 1 && be ? 1 : 0);
  for (int i = 0; i < w; i++, p += comp.step)
    emit(i, (load_word(p, bytes, be) >> comp.shift) & mask);
}

// Counterpart of image_read_line, without the palette lookup. A value too large for the component
// loses its upper bits; it is not clamped.
void image_write_line(const void *src, uint8_t *const data[4], const int linesizes[4],
                      const PixelFormatInfo *desc, int x, int y, int c, int w,
                      int element_size) noexcept {
  if (!desc || c < 0 || c > 3 || w <= 0) return;
  const PixelComponent &comp = desc->comp[c];
  const int depth = comp.depth;
  const uint32_t mask = depth >= 32 ? 0xFFFFFFFFu : (1u << depth) - 1;
  uint8_t *line = data[comp.plane] + static_cast<ptrdiff_t>(y) * linesizes[comp.plane];
  const auto *src8 = static_cast<const uint8_t *>(src);
  auto take = [&](int i) -> uint32_t {
    if (element_size == 4) {
      uint32_t v;
      memcpy(&v, src8 + 4 * i, 4);
      return v & mask;
    }
    uint16_t v16;
    memcpy(&v16, src8 + 2 * i, 2);
    return v16 & mask;
  };
  if (desc->flags & PF_BITSTREAM) {
    int64_t pos = static_cast<int64_t>(x) * comp.step + comp.offset;
    for (int i = 0; i < w; i++, pos += comp.step) store_bits(line, pos, depth, take(i));
    return;
  }
  const bool be = desc->flags & PF_BE;
  const int bytes = word_bytes(comp);
  uint8_t *p = line + static_cast<ptrdiff_t>(x) * comp.step + comp.offset +
               (bytes == 1 && be ? 1 : 0);
  const uint32_t field = mask << comp.shift;
  for (int i = 0; i < w; i++, p += comp.step) {
    // Read, modify, write, since other components may share the word. Depth 5 with shift 3 gives
    // the field 0x1F << 3 = 0xF8, so the low three bits survive.
    uint32_t word = load_word(p, bytes, be);
    word = (word & ~field) | ((take(i) << comp.shift) & field);
    store_word(p, bytes, be, word);
  }
}
