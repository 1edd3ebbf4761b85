// Picture layout arithmetic, copies, fills, size checks and line access.
#include "util/imgutils.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "util/class.h"
#include "util/colorspace.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(ImageLayout, LineSizes) {
  // Odd widths round up to whole groups. NV12 at 101 has 51 chroma pairs of 2 bytes, 102 in all;
  // YUYV422 at 3 needs two 4-byte groups; BGR4 at 3 has 12 bits and so 2 bytes. The palette plane
  // has no line size and gives 0. The last entry needs 16 bytes per pixel, which overflows an int.
  const struct {
    AVPixFmt fmt;
    int width, plane, want;
  } cases[] = {
      {PIXFMT_YUV420P, 101, 0, 101},   {PIXFMT_YUV420P, 101, 1, 51},
      {PIXFMT_YUV420P, 101, 3, 0},     {PIXFMT_MONOW, 9, 0, 2},
      {PIXFMT_MONOB, 8, 0, 1},         {PIXFMT_BGR4, 3, 0, 2},
      {PIXFMT_NV12, 101, 1, 102},      {PIXFMT_YUYV422, 3, 0, 8},
      {PIXFMT_UYYVYY411, 8, 0, 12},    {PIXFMT_UYYVYY411, 9, 0, 18},
      {PIXFMT_YUV410P, 9, 2, 3},       {PIXFMT_P010LE, 7, 1, 16},
      {PIXFMT_RGB24, 0, 0, 0},         {PIXFMT_PAL8, 10, 1, 0},
      {PIXFMT_XV30BE, 5, 0, 20},       {PIXFMT_GBRAPF32LE, 3, 3, 12},
      {PIXFMT_Y210LE, 3, 0, 16},       {PIXFMT_SAND64_10, 11, 1, 24},
      {PIXFMT_DRM_PRIME, 64, 0, AVERR_INVAL}, {PIXFMT_NONE, 64, 0, AVERR_INVAL},
      {PIXFMT_YUV420P, -1, 0, AVERR_INVAL},   {PIXFMT_YUV420P, 16, 4, AVERR_INVAL},
      {PIXFMT_RGBAF32LE, INT_MAX / 8, 0, AVERR_INVAL},
  };
  for (const auto &c : cases)
    EXPECT_EQ(image_linesize(c.fmt, c.width, c.plane), c.want)
        << (pixfmt_name(c.fmt) ? pixfmt_name(c.fmt) : "none") << " " << c.width << " " << c.plane;

  // Starts from -1 so that entries the function leaves unwritten would be noticed.
  int ls[4] = {-1, -1, -1, -1};
  ASSERT_EQ(image_fill_linesizes(ls, PIXFMT_YUVA420P, 33), 0);
  EXPECT_EQ(ls[0], 33);
  EXPECT_EQ(ls[1], 17);
  EXPECT_EQ(ls[2], 17);
  EXPECT_EQ(ls[3], 33);
  EXPECT_EQ(image_fill_linesizes(ls, PIXFMT_VAAPI, 33), AVERR_INVAL);
  // A failed call still clears the array, so no line sizes from the previous format remain.
  EXPECT_EQ(ls[0], 0);
}

TEST(ImageLayout, PlaneSizes) {
  size_t sizes[4];
  // 75 lines give 38 chroma lines after rounding up, hence 50 * 38 = 1900 bytes per chroma plane.
  const int yuv[4] = {100, 50, 50, 0};
  ASSERT_EQ(image_fill_plane_sizes(sizes, PIXFMT_YUV420P, 75, yuv), 0);
  EXPECT_EQ(sizes[0], 7500u);
  EXPECT_EQ(sizes[1], 1900u);
  EXPECT_EQ(sizes[2], 1900u);
  EXPECT_EQ(sizes[3], 0u);

  // A 1080p frame padded to 1088 lines.
  const int hd[4] = {1920, 960, 960, 0};
  ASSERT_EQ(image_fill_plane_sizes(sizes, PIXFMT_YUV420P, 1088, hd), 0);
  EXPECT_EQ(sizes[0], 2088960u);
  EXPECT_EQ(sizes[1], 522240u);
  EXPECT_EQ(sizes[2], 522240u);

  const int pal[4] = {16, 0, 0, 0};
  ASSERT_EQ(image_fill_plane_sizes(sizes, PIXFMT_PAL8, 16, pal), 0);
  EXPECT_EQ(sizes[0], 256u);
  // The palette has 256 entries of 4 bytes, whatever the picture size.
  EXPECT_EQ(sizes[1], 1024u);

  // A height of zero is accepted and gives empty planes, while a negative height or line size is
  // an error.
  ASSERT_EQ(image_fill_plane_sizes(sizes, PIXFMT_YUV420P, 0, yuv), 0);
  EXPECT_EQ(sizes[0] + sizes[1] + sizes[2], 0u);
  const int negative[4] = {-100, 50, 50, 0};
  EXPECT_EQ(image_fill_plane_sizes(sizes, PIXFMT_YUV420P, 75, negative), AVERR_INVAL);
  EXPECT_EQ(image_fill_plane_sizes(sizes, PIXFMT_YUV420P, -1, yuv), AVERR_INVAL);
  EXPECT_EQ(image_fill_plane_sizes(sizes, PIXFMT_CUDA, 75, yuv), AVERR_INVAL);

  uint8_t *data[4];
  // Three lines of INT_MAX / 2 bytes no longer fit the int that carries the total size. The base
  // pointer may be null, as only the size is being computed.
  const int huge[4] = {INT_MAX / 2, 0, 0, 0};
  EXPECT_EQ(image_fill_pointers(data, PIXFMT_GRAY, 3, nullptr, huge), AVERR_INVAL);
}

TEST(ImageLayout, BufferSizes) {
  LogCapture log;
  // The alignment applies to each plane's line on its own. At width 101 with align 32 luma takes
  // 128 bytes and chroma 51 rounds up to 64. Align 3 shows that powers of two are not required:
  // 101 becomes 102 and 51 stays. At 1920 both line sizes are multiples of 32 already, so the size
  // equals the unaligned one.
  const struct {
    AVPixFmt fmt;
    int w, h, align, want;
  } cases[] = {
      {PIXFMT_NV12, 1920, 1080, 1, 3110400},
      {PIXFMT_YUV420P, 1920, 1080, 32, 3110400},
      {PIXFMT_PAL8, 16, 16, 1, 256 + 1024},
      {PIXFMT_YUV420P, 101, 75, 1, 101 * 75 + 2 * 51 * 38},
      {PIXFMT_YUV420P, 101, 75, 32, 128 * 75 + 2 * 64 * 38},
      {PIXFMT_YUV420P, 101, 75, 3, 102 * 75 + 2 * 51 * 38},
      {PIXFMT_MONOW, 9, 3, 1, 6},
      {PIXFMT_YUVA444P16LE, 3, 2, 1, 4 * 6 * 2},
      {PIXFMT_YUV420P, 0, 10, 1, AVERR_INVAL},
      {PIXFMT_YUV420P, 16384, 16384, 1, AVERR_INVAL},
      {PIXFMT_DRM_PRIME, 64, 64, 1, AVERR_INVAL},
      {PIXFMT_YUV420P, 64, 64, 0, AVERR_INVAL},
  };
  for (const auto &c : cases)
    EXPECT_EQ(image_buffer_size(c.fmt, c.w, c.h, c.align), c.want)
        << pixfmt_name(c.fmt) << " " << c.w << "x" << c.h << " align " << c.align;
}

// Bytes of the word a field is read from.
int word_bytes(const PixelComponent &c) {
  // The highest bit used decides the word: shift 6 and depth 10 reach bit 16, so the field is read
  // from two bytes. More than 16 bits need four.
  int top = c.shift + c.depth;
  return top <= 8 ? 1 : top <= 16 ? 2 : 4;
}

// Line sizes and plane sizes, recomputed from where each component's last
// value of a line lies and how many lines its plane has.
TEST(ImageLayout, PackedLayoutMatchesComponents) {
  const int sizes[][2] = {{1, 1}, {2, 2}, {33, 17}, {101, 75}, {64, 48}};
  for (int f = 0; f < PIXFMT_COUNT; f++) {
    AVPixFmt fmt = static_cast<AVPixFmt>(f);
    const PixelFormatInfo *d = pixfmt_info(fmt);
    // Hardware formats have no layout; the 4:1:1 packed format's luma
    // positions do not follow a single step.
    if ((d->flags & PF_HWACCEL) || fmt == PIXFMT_UYYVYY411) continue;
    SCOPED_TRACE(d->name);
    for (const auto &wh : sizes) {
      const int w = wh[0], h = wh[1];
      // Per plane: the bytes a line must at least have, the largest step between values, and the
      // number of lines. Several components may share a plane, so the largest value of each is
      // kept.
      int64_t need[4] = {}, group[4] = {}, lines[4] = {};
      bool bits = d->flags & PF_BITSTREAM;
      for (int c = 0; c < d->nb_components; c++) {
        const PixelComponent &comp = d->comp[c];
        bool chroma = c == 1 || c == 2;
        // Adding (1 << shift) - 1 before shifting rounds up: width 33 with a shift of 1 gives 34
        // >> 1 = 17 chroma columns.
        int64_t wc = chroma ? (w + (1 << d->log2_chroma_w) - 1) >> d->log2_chroma_w : w;
        int64_t hc = chroma ? (h + (1 << d->log2_chroma_h) - 1) >> d->log2_chroma_h : h;
        int64_t end;
        if (bits) {
          // In bitstream formats offset and step count bits. With one bit per pixel and width 33
          // this gives (32 + 1 + 7) / 8 = 5 bytes.
          end = (comp.offset + (wc - 1) * comp.step + comp.depth + 7) / 8;
        } else {
          int wb = word_bytes(comp);
          // In big-endian formats a field that fits in one byte lies one byte after its stated
          // offset, so the end of the line moves by one as well.
          int adj = wb == 1 && (d->flags & PF_BE) ? 1 : 0;
          end = comp.offset + adj + (wc - 1) * comp.step + wb;
        }
        int p = comp.plane;
        if (end > need[p]) need[p] = end;
        int64_t g = bits ? (comp.step + 7) / 8 : comp.step;
        if (g > group[p]) group[p] = g;
        if (hc > lines[p]) lines[p] = hc;
      }
      int size = image_buffer_size(fmt, w, h, 1);
      ASSERT_GT(size, 0);
      Bytes buf(static_cast<size_t>(size));
      uint8_t *data[4];
      int ls[4];
      ASSERT_EQ(image_fill_arrays(data, ls, buf.data(), fmt, w, h, 1), size);
      int64_t total = 0;
      for (int p = 0; p < 4; p++) {
        // No component lives in this plane. This also covers the palette, which has no line size
        // and is counted after the loop.
        if (!need[p]) {
          EXPECT_EQ(ls[p], 0) << p;
          continue;
        }
        EXPECT_GE(ls[p], need[p]) << "plane " << p << " " << w << "x" << h;
        // The line may be longer than the last value requires, but by less than one group. A
        // 4-byte pixel whose last byte is unused would need 3 bytes at width 1 and get 4, which is
        // below 3 + 4.
        EXPECT_LT(ls[p], need[p] + group[p]) << "plane " << p << " " << w << "x" << h;
        // With align 1 the planes follow each other without gaps, so each starts at the sum of the
        // ones before it.
        EXPECT_EQ(data[p], buf.data() + total) << p;
        total += ls[p] * lines[p];
      }
      // The palette comes directly after the indices and adds 256 * 4 bytes to the total.
      if (d->flags & PF_PAL) {
        EXPECT_EQ(data[1], buf.data() + total);
        total += 1024;
      }
      EXPECT_EQ(total, size) << w << "x" << h;
    }
  }
}

TEST(ImageAlloc, AlignedPlanes) {
  LogCapture log;
  uint8_t *data[4];
  int ls[4];
  ASSERT_EQ(image_alloc(data, ls, 1920, 1080, PIXFMT_YUV420P, 32), 3110400);
  EXPECT_EQ(ls[0], 1920);
  EXPECT_EQ(ls[1], 960);
  EXPECT_EQ(data[1] - data[0], 1920 * 1080);
  EXPECT_EQ(data[2] - data[1], 960 * 540);
  EXPECT_EQ(data[3], nullptr);
  // Writes the full size that was reported, so a block allocated too small would be overrun here
  // and could be caught by a memory checker.
  memset(data[0], 1, 3110400);
  mem_free(data[0]);

  // With align > 7 the width is first rounded up to a multiple of 8.
  ASSERT_GT(image_alloc(data, ls, 37, 5, PIXFMT_RGB24, 16), 0);
  // Width 37 becomes 40, which is 120 bytes and rounds up to 128. Without the widening, 111 bytes
  // would have rounded to 112.
  EXPECT_EQ(ls[0], 128);
  mem_free(data[0]);
  ASSERT_GT(image_alloc(data, ls, 37, 5, PIXFMT_RGB24, 4), 0);
  // Align 4 is too small for the widening, so the 111 bytes of 37 pixels round straight to 112.
  EXPECT_EQ(ls[0], 112);
  mem_free(data[0]);

  // The 5 index bytes become 8 per line, so three lines take 24 bytes and the palette begins right
  // after them.
  ASSERT_EQ(image_alloc(data, ls, 5, 3, PIXFMT_PAL8, 8), 8 * 3 + 1024);
  EXPECT_EQ(data[1] - data[0], 24);
  for (int i = 0; i < 1024; i++) ASSERT_EQ(data[1][i], 0) << "palette starts cleared";
  mem_free(data[0]);

  EXPECT_EQ(image_alloc(data, ls, 0, 3, PIXFMT_GRAY, 8), AVERR_INVAL);
  EXPECT_EQ(image_alloc(data, ls, 3, 3, PIXFMT_NONE, 8), AVERR_INVAL);
  EXPECT_EQ(image_alloc(data, ls, 3, 3, PIXFMT_DRM_PRIME, 8), AVERR_INVAL);
}

TEST(ImageAlloc, PaletteNeedsAlignFour) {
  LogCapture log;
  uint8_t *data[4];
  int ls[4];
  EXPECT_EQ(image_alloc(data, ls, 16, 16, PIXFMT_PAL8, 1), AVERR_INVAL);
  EXPECT_EQ(log.text(), "Formats with a palette require a minimum alignment of 4\n");
  // The array was not initialised, so a null here shows that the refusal also clears the output
  // pointers.
  EXPECT_EQ(data[0], nullptr);
}

TEST(ImageCheck, PictureSizes) {
  LogCapture log;
  EXPECT_EQ(image_check_size(8192, 8192, 0, nullptr), 0);
  EXPECT_EQ(image_check_size(1, 1, 0, nullptr), 0);
  EXPECT_EQ(log.text(), "");
  // At the assumed 8 bytes per pixel, 16384 * 16384 needs 2^31 bytes, one more than an int can
  // hold; 8192 * 8192 needs only a quarter of that.
  EXPECT_EQ(image_check_size(16384, 16384, 0, nullptr), AVERR_INVAL);
  EXPECT_EQ(image_check_size(0, 10, 0, nullptr), AVERR_INVAL);
  EXPECT_EQ(image_check_size(10, 0, 0, nullptr), AVERR_INVAL);
  // The parameters are unsigned, so a width beyond INT_MAX arrives intact and is printed as
  // 2147483648 instead of a negative number.
  EXPECT_EQ(image_check_size(0x80000000u, 1, 0, nullptr), AVERR_INVAL);
  EXPECT_EQ(log.text(),
            "Picture size 16384x16384 is invalid\nPicture size 0x10 is invalid\n"
            "Picture size 10x0 is invalid\nPicture size 2147483648x1 is invalid\n");

  // The format's own line size replaces the 8 bytes per pixel assumed
  // without one.
  EXPECT_EQ(image_check_size_limit(8192, 16300, INT64_MAX, PIXFMT_NONE, 0, nullptr), 0);
  // 16 bytes per pixel make 8192 * 16 * 16300 = 2136473600 bytes, just under INT_MAX. The refusal
  // shows that the check also counts some margin around the picture.
  EXPECT_EQ(image_check_size_limit(8192, 16300, INT64_MAX, PIXFMT_RGBAF32LE, 0, nullptr),
            AVERR_INVAL);

  log.clear();
  // Only the address matters: the message must carry it as its parent, so that a log line can be
  // traced to the object that asked for the check.
  int parent_ctx = 0;
  EXPECT_EQ(image_check_size_limit(8192, 8192, 1000000, PIXFMT_NONE, 8, &parent_ctx),
            AVERR_INVAL);
  EXPECT_EQ(log.text(),
            "Picture size 8192x8192 exceeds specified max pixel count 1000000, see the "
            "documentation if you wish to increase it\n");
  EXPECT_EQ(log.lines().back().class_name, "IMGUTILS");
  EXPECT_EQ(log.lines().back().parent, &parent_ctx);
  // The offset argument is added to the level, which lets a caller make the message less severe.
  EXPECT_EQ(log.lines().back().level, LOG_ERROR + 8);
  // The limit is inclusive: exactly 1000000 pixels pass.
  EXPECT_EQ(image_check_size_limit(1000, 1000, 1000000, PIXFMT_NONE, 0, nullptr), 0);
}

TEST(ImageCheck, AspectRatios) {
  // A ratio is refused when applying it would shrink a side to zero. With 1/2 a width of 1 becomes
  // 0 and fails, while 2 becomes 1 and passes; with 3/1 the height is divided instead, so 2 fails
  // and 3 passes. A numerator of 0 means the ratio is unknown and is accepted, even with a size of
  // 0x0.
  const struct {
    unsigned w, h;
    AVFraction sar;
    int want;
  } cases[] = {
      {100, 100, {0, 1}, 0},  {100, 100, {7, 7}, 0},   {100, 100, {1, 2}, 0},
      {1, 100, {1, 2}, AVERR_INVAL}, {2, 100, {1, 2}, 0}, {100, 2, {3, 1}, AVERR_INVAL},
      {100, 3, {3, 1}, 0},    {100, 100, {1, 0}, AVERR_INVAL}, {100, 100, {-1, 2}, AVERR_INVAL},
      {100, 100, {1, -2}, AVERR_INVAL}, {0, 0, {0, 1}, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(image_check_sar(c.w, c.h, c.sar), c.want)
        << c.w << "x" << c.h << " " << c.sar.numerator << "/" << c.sar.denominator;
}

TEST(ImagePalette, SystematicPalettes) {
  uint32_t pal[256];
  // Entries are 32-bit values with alpha in the top byte, then red, green and blue. Alpha is 0xFF
  // in the entries checked here.
  ASSERT_EQ(set_systematic_palette(pal, PIXFMT_GRAY), 0);
  EXPECT_EQ(pal[0], 0xFF000000u);
  EXPECT_EQ(pal[0x7F], 0xFF7F7F7Fu);
  ASSERT_EQ(set_systematic_palette(pal, PIXFMT_BGR8), 0);
  // Red is the low three bits in BGR8. Three bits are scaled by 36, so the maximum is 7 * 36 = 252
  // = 0xFC and not 255; the two-bit blue reaches 3 * 85 = 255.
  EXPECT_EQ(pal[0x07], 0xFFFC0000u);
  EXPECT_EQ(pal[0x38], 0xFF00FC00u);
  EXPECT_EQ(pal[0xC0], 0xFF0000FFu);
  ASSERT_EQ(set_systematic_palette(pal, PIXFMT_RGB8), 0);
  EXPECT_EQ(pal[0xE0], 0xFFFC0000u);
  EXPECT_EQ(pal[0x1C], 0xFF00FC00u);
  EXPECT_EQ(pal[0x03], 0xFF0000FFu);
  ASSERT_EQ(set_systematic_palette(pal, PIXFMT_BGR4_BYTE), 0);
  EXPECT_EQ(pal[0x01], 0xFFFF0000u);
  EXPECT_EQ(pal[0x06], 0xFF00FF00u);
  EXPECT_EQ(pal[0x08], 0xFF0000FFu);
  ASSERT_EQ(set_systematic_palette(pal, PIXFMT_RGB4_BYTE), 0);
  EXPECT_EQ(pal[0x08], 0xFFFF0000u);
  // The two-bit green holds the value 1 here, and 1 * 85 = 0x55.
  EXPECT_EQ(pal[0x02], 0xFF005500u);
  EXPECT_EQ(pal[0x0F], 0xFFFFFFFFu);
  // Indices beyond the 4-bit range repeat it and keep the channels apart.
  for (int i = 16; i < 256; i++) ASSERT_EQ(pal[i], pal[i & 15]) << i;
  // PAL8 brings its own palette with the picture, so there is no fixed one to generate.
  EXPECT_EQ(set_systematic_palette(pal, PIXFMT_PAL8), AVERR_INVAL);
  EXPECT_EQ(set_systematic_palette(pal, PIXFMT_YUV420P), AVERR_INVAL);
}

// A picture with its own buffer and generous line sizes.
struct Picture {
  // The plane pointers in data lead into buf. A copied Picture would have a new buffer but
  // pointers to the old one, so the tests build each picture in place.
  Bytes buf;
  uint8_t *data[4] = {};
  int ls[4] = {};
  Picture(AVPixFmt fmt, int w, int h, int pad, uint8_t fill) {
    int base[4];
    EXPECT_EQ(image_fill_linesizes(base, fmt, w), 0);
    // Line sizes of zero must stay zero: they mark planes that are absent, or a palette, and
    // padding them would invent a plane.
    for (int i = 0; i < 4; i++) ls[i] = base[i] ? base[i] + pad : 0;
    // The first call has no buffer yet and only returns the size. The second, once buf has its
    // final address, sets the real pointers.
    int size = image_fill_pointers(data, fmt, h, nullptr, ls);
    EXPECT_GT(size, 0);
    buf.assign(static_cast<size_t>(size), fill);
    EXPECT_EQ(image_fill_pointers(data, fmt, h, buf.data(), ls), size);
  }
};

TEST(ImageCopy, PlanesAndPalette) {
  // The paddings of 9 and 1 give the two pictures different line sizes, 16 and 8 for luma, so
  // copying whole planes in one go would misplace the lines.
  Picture src(PIXFMT_YUV420P, 7, 5, 9, 0);
  for (size_t i = 0; i < src.buf.size(); i++) src.buf[i] = static_cast<uint8_t>(i * 7 + 3);
  Picture dst(PIXFMT_YUV420P, 7, 5, 1, 0xEE);
  image_copy(dst.data, dst.ls, src.data, src.ls, PIXFMT_YUV420P, 7, 5);
  for (int p = 0; p < 3; p++) {
    // Chroma of a 7x5 picture is 4x3, both sides rounded up.
    int w = p ? 4 : 7, h = p ? 3 : 5;
    for (int y = 0; y < h; y++) {
      EXPECT_EQ(memcmp(dst.data[p] + y * dst.ls[p], src.data[p] + y * src.ls[p], w), 0) << p;
      EXPECT_EQ(dst.data[p][y * dst.ls[p] + w], 0xEE) << "padding untouched";
    }
  }

  // A negative source line size copies bottom-up.
  const uint8_t rows[3][2] = {{1, 2}, {3, 4}, {5, 6}};
  uint8_t flipped[3][4] = {};
  // Starts at the last row and steps back by 2 bytes per line, so the rows arrive as 5 6, 3 4, 1
  // 2. The destination advances by 4, and its two spare bytes per line must stay 0.
  image_copy_plane(flipped[0], 4, rows[2], -2, 2, 3);
  EXPECT_EQ(flipped[0][0], 5);
  EXPECT_EQ(flipped[1][1], 4);
  EXPECT_EQ(flipped[2][0], 1);
  EXPECT_EQ(flipped[2][2], 0);

  Picture psrc(PIXFMT_PAL8, 3, 2, 0, 0x42);
  Picture pdst(PIXFMT_PAL8, 3, 2, 0, 0);
  // Marks the very last palette byte, which catches a palette copy that is too short.
  psrc.data[1][1023] = 0x99;
  image_copy(pdst.data, pdst.ls, psrc.data, psrc.ls, PIXFMT_PAL8, 3, 2);
  EXPECT_EQ(pdst.data[0][5], 0x42);
  EXPECT_EQ(pdst.data[1][0], 0x42);
  EXPECT_EQ(pdst.data[1][1023], 0x99);

  // Hardware formats have no pixels to copy.
  uint8_t byte = 7;
  uint8_t *hw[4] = {&byte, nullptr, nullptr, nullptr};
  const uint8_t zero = 0;
  const uint8_t *hw_src[4] = {&zero, nullptr, nullptr, nullptr};
  const int hw_ls[4] = {1, 0, 0, 0};
  image_copy(hw, hw_ls, hw_src, hw_ls, PIXFMT_DRM_PRIME, 1, 1);
  EXPECT_EQ(byte, 7);
}

TEST(ImageCopy, ToBufferRoundTrip) {
  Picture src(PIXFMT_YUV420P, 5, 3, 11, 0);
  // The buffer holds 16 * 3 + 2 * 14 * 2 = 104 bytes, so the values run from 1 to 104 and none is
  // zero. A zero in the output padding therefore cannot have come from the source.
  for (size_t i = 0; i < src.buf.size(); i++) src.buf[i] = static_cast<uint8_t>(i + 1);
  // Lines of 8, 4 and 4 bytes; 3, 2 and 2 lines.
  ASSERT_EQ(image_buffer_size(PIXFMT_YUV420P, 5, 3, 4), 40);
  Bytes out(40, 0xEE);
  // One byte less than needed must be refused, as the function cannot write part of a picture.
  EXPECT_EQ(image_copy_to_buffer(out.data(), 39, src.data, src.ls, PIXFMT_YUV420P, 5, 3, 4),
            AVERR_INVAL);
  ASSERT_EQ(image_copy_to_buffer(out.data(), 40, src.data, src.ls, PIXFMT_YUV420P, 5, 3, 4), 40);
  uint8_t *data[4];
  int ls[4];
  ASSERT_EQ(image_fill_arrays(data, ls, out.data(), PIXFMT_YUV420P, 5, 3, 4), 40);
  EXPECT_EQ(ls[0], 8);
  EXPECT_EQ(ls[1], 4);
  for (int p = 0; p < 3; p++) {
    int w = p ? 3 : 5, h = p ? 2 : 3;
    for (int y = 0; y < h; y++) {
      EXPECT_EQ(memcmp(data[p] + y * ls[p], src.data[p] + y * src.ls[p], w), 0) << p << " " << y;
      for (int x = w; x < ls[p]; x++) EXPECT_EQ(data[p][y * ls[p] + x], 0) << "padding cleared";
    }
  }

  Picture pal(PIXFMT_PAL8, 2, 2, 0, 3);
  uint32_t entry = 0xFF102030u;
  // The entry is stored as a native 32-bit word at index 1, so the expected bytes further down
  // test a conversion to a fixed byte order and not a plain copy on big-endian machines.
  memcpy(pal.data[1] + 4, &entry, 4);
  Bytes pout(4 + 1024);
  ASSERT_EQ(image_copy_to_buffer(pout.data(), static_cast<int>(pout.size()), pal.data, pal.ls,
                                 PIXFMT_PAL8, 2, 2, 1),
            1028);
  EXPECT_EQ(pout[3], 3);
  const uint8_t le[4] = {0x30, 0x20, 0x10, 0xFF};
  EXPECT_EQ(memcmp(&pout[4 + 4], le, 4), 0) << "palette entries are little-endian";
}

TEST(ImageFill, BlackPatterns) {
  // Limited range puts black at luma 16 and neutral chroma at 128, and deeper formats scale both.
  // At 10 bits that is 64 = 0x0040 and 512 = 0x0200; P010 keeps its bits at the top, so 64 << 6
  // gives 0x1000. Full range has black at 0. MONOW is inverted, so its black is all ones, and
  // alpha is filled opaque.
  const struct {
    AVPixFmt fmt;
    int range;
    std::vector<Bytes> planes;  // the start of each plane's first line
  } cases[] = {
      {PIXFMT_YUV420P, COLOR_RANGE_LIMITED, {{0x10, 0x10}, {0x80}, {0x80}}},
      {PIXFMT_YUV420P, COLOR_RANGE_UNSPECIFIED, {{0x10}, {0x80}, {0x80}}},
      {PIXFMT_YUVJ420P, COLOR_RANGE_FULL, {{0x00}, {0x80}, {0x80}}},
      {PIXFMT_YUV420P10LE, COLOR_RANGE_LIMITED, {{0x40, 0x00}, {0x00, 0x02}, {0x00, 0x02}}},
      {PIXFMT_YUV420P10BE, COLOR_RANGE_LIMITED, {{0x00, 0x40}, {0x02, 0x00}, {0x02, 0x00}}},
      {PIXFMT_P010LE, COLOR_RANGE_LIMITED, {{0x00, 0x10}, {0x00, 0x80, 0x00, 0x80}}},
      {PIXFMT_NV12, COLOR_RANGE_LIMITED, {{0x10}, {0x80, 0x80}}},
      {PIXFMT_UYVY422, COLOR_RANGE_LIMITED, {{0x80, 0x10, 0x80, 0x10, 0x80, 0x10}}},
      {PIXFMT_YUYV422, COLOR_RANGE_FULL, {{0x00, 0x80, 0x00, 0x80}}},
      {PIXFMT_GRAY16BE, COLOR_RANGE_LIMITED, {{0x10, 0x00}}},
      // The second of two components is alpha, opaque like any other.
      {PIXFMT_YA8, COLOR_RANGE_LIMITED, {{0x10, 0xFF, 0x10, 0xFF}}},
      {PIXFMT_YA16BE, COLOR_RANGE_FULL, {{0x00, 0x00, 0xFF, 0xFF}}},
      {PIXFMT_AYUV64LE, COLOR_RANGE_LIMITED, {{0xFF, 0xFF, 0x00, 0x10, 0x00, 0x80, 0x00, 0x80}}},
      {PIXFMT_YUVA420P, COLOR_RANGE_FULL, {{0x00}, {0x80}, {0x80}, {0xFF, 0xFF}}},
      {PIXFMT_RGB24, COLOR_RANGE_LIMITED, {{0, 0, 0, 0, 0, 0}}},
      {PIXFMT_RGBA, COLOR_RANGE_LIMITED, {{0, 0, 0, 0xFF, 0, 0, 0, 0xFF}}},
      {PIXFMT_GBRAP, COLOR_RANGE_LIMITED, {{0}, {0}, {0}, {0xFF}}},
      {PIXFMT_RGB565BE, COLOR_RANGE_LIMITED, {{0, 0}}},
      {PIXFMT_BGR8, COLOR_RANGE_LIMITED, {{0}}},
      {PIXFMT_MONOW, COLOR_RANGE_LIMITED, {{0xFF}}},
      {PIXFMT_MONOB, COLOR_RANGE_LIMITED, {{0x00}}},
      {PIXFMT_RGB4, COLOR_RANGE_LIMITED, {{0x00}}},
  };
  const int w = 5, h = 3;
  for (const auto &c : cases) {
    SCOPED_TRACE(pixfmt_name(c.fmt));
    // The three padding bytes per line hold 0xEE, a value that none of the patterns contains, so
    // writes beyond the visible line are detected.
    Picture pic(c.fmt, w, h, 3, 0xEE);
    ASSERT_EQ(image_fill_black(pic.data, pic.ls, c.fmt, c.range, w, h), 0);
    const PixelFormatInfo *d = pixfmt_info(c.fmt);
    for (size_t p = 0; p < c.planes.size(); p++) {
      int bytes = image_linesize(c.fmt, w, static_cast<int>(p));
      // Planes 1 and 2 use the chroma height rounded up, 2 lines for a height of 3 with halved
      // chroma; formats without subsampling have a shift of 0 and keep 3.
      int lines = (p == 1 || p == 2) ? (h + (1 << d->log2_chroma_h) - 1) >> d->log2_chroma_h : h;
      const Bytes &pattern = c.planes[p];
      ASSERT_LE(pattern.size(), static_cast<size_t>(bytes));
      for (int y = 0; y < lines; y++) {
        const uint8_t *line = pic.data[p] + y * pic.ls[p];
        EXPECT_EQ(Bytes(line, line + pattern.size()), pattern) << "plane " << p << " line " << y;
        // The pattern repeats over the whole line and stops there.
        for (int x = 0; x < bytes; x++)
          ASSERT_EQ(line[x], line[x % static_cast<int>(pattern.size())]) << p << " " << x;
        EXPECT_EQ(line[bytes], 0xEE);
      }
    }
  }
  const int ls[4] = {64, 64, 64, 64};
  // A null data array makes this a query: nothing is written and the result only tells whether the
  // format can be filled.
  EXPECT_EQ(image_fill_black(nullptr, ls, PIXFMT_YUV420P, 0, 16, 16), 0);
  EXPECT_EQ(image_fill_black(nullptr, ls, PIXFMT_GBRPF32LE, 0, 16, 16), AVERR_INVAL);
  EXPECT_EQ(image_fill_black(nullptr, ls, PIXFMT_XV30BE, 0, 16, 16), AVERR_INVAL);
  EXPECT_EQ(image_fill_black(nullptr, ls, PIXFMT_DRM_PRIME, 0, 16, 16), AVERR_INVAL);
  EXPECT_EQ(image_fill_black(nullptr, ls, PIXFMT_NONE, 0, 16, 16), AVERR_INVAL);
}

// Writing every component of every format and reading it back must give
// the same values: fields must neither overlap nor lose bits.
TEST(ImageLines, WriteReadRoundTrip) {
  // The fixed seed makes a failure repeat with the same values.
  std::mt19937 rng(1234);
  const int w = 13, h = 3;
  for (int f = 0; f < PIXFMT_COUNT; f++) {
    AVPixFmt fmt = static_cast<AVPixFmt>(f);
    const PixelFormatInfo *d = pixfmt_info(fmt);
    // Bayer components share one sample; the 4:1:1 luma step is nominal.
    if ((d->flags & (PF_HWACCEL | PF_BAYER)) || fmt == PIXFMT_UYYVYY411) continue;
    SCOPED_TRACE(d->name);
    Picture pic(fmt, w, h, 0, 0);
    // Four slots per line, one for each possible component, indexed by 4 * y + c.
    std::vector<std::vector<uint32_t>> written(4 * h);
    for (int y = 0; y < h; y++)
      for (int c = 0; c < d->nb_components; c++) {
        bool chroma = c == 1 || c == 2;
        int wc = chroma ? (w + (1 << d->log2_chroma_w) - 1) >> d->log2_chroma_w : w;
        if (chroma && (y & ((1 << d->log2_chroma_h) - 1))) continue;
        int yc = chroma ? y >> d->log2_chroma_h : y;
        // Shifting a 32-bit value by 32 is undefined, so full-width components get their mask
        // directly.
        uint32_t mask = d->comp[c].depth >= 32 ? 0xFFFFFFFFu : (1u << d->comp[c].depth) - 1;
        auto &vals = written[4 * y + c];
        for (int x = 0; x < wc; x++) vals.push_back(rng() & mask);
        image_write_line(vals.data(), pic.data, pic.ls, d, 0, yc, c, wc, 4);
      }
    // Reading starts only after every component has been written; otherwise a field overwritten by
    // a later neighbour would go unnoticed.
    for (int y = 0; y < h; y++)
      for (int c = 0; c < d->nb_components; c++) {
        const auto &vals = written[4 * y + c];
        if (vals.empty()) continue;
        bool chroma = c == 1 || c == 2;
        int yc = chroma ? y >> d->log2_chroma_h : y;
        std::vector<uint32_t> got(vals.size());
        image_read_line(got.data(), pic.data, pic.ls, d, 0, yc, c,
                        static_cast<int>(vals.size()), 0, 4);
        EXPECT_EQ(got, vals) << "component " << c << " line " << y;
        // The last argument is the element size in bytes. Components of up to 16 bits must also
        // come back unchanged through the two-byte variant.
        if (d->comp[c].depth <= 16) {
          std::vector<uint16_t> got16(vals.size());
          image_read_line(got16.data(), pic.data, pic.ls, d, 0, yc, c,
                          static_cast<int>(vals.size()), 0, 2);
          EXPECT_EQ(got16, std::vector<uint16_t>(vals.begin(), vals.end()));
        }
      }
  }
}

// Byte layouts that independent definitions of the formats fix.
TEST(ImageLines, KnownByteLayouts) {
  // Each case writes one value into a zeroed line and lists the resulting bytes. RGB565LE red 31
  // is 31 << 11 = 0xF800, stored as 00 F8. For P010LE, 1023 << 6 = 0xFFC0 lands in the second
  // sample. XYZ12BE turns 0xABC into 0xABC0 at byte 2. A round trip alone could not find a layout
  // that is wrong in the same way for reading and writing.
  const struct {
    AVPixFmt fmt;
    int c, x;
    uint32_t value;
    Bytes plane0;  // first bytes of the plane holding component c
  } cases[] = {
      {PIXFMT_RGB565LE, 0, 0, 31, {0x00, 0xF8}},
      {PIXFMT_RGB565BE, 0, 0, 31, {0xF8, 0x00}},
      {PIXFMT_RGB565BE, 2, 0, 31, {0x00, 0x1F}},
      {PIXFMT_RGB555LE, 1, 0, 31, {0xE0, 0x03}},
      {PIXFMT_BGR444BE, 2, 0, 15, {0x0F, 0x00}},
      {PIXFMT_X2RGB10LE, 0, 0, 1023, {0x00, 0x00, 0xF0, 0x3F}},
      {PIXFMT_X2RGB10BE, 0, 0, 1023, {0x3F, 0xF0, 0x00, 0x00}},
      {PIXFMT_X2BGR10LE, 0, 0, 1023, {0xFF, 0x03, 0x00, 0x00}},
      {PIXFMT_XV30LE, 0, 0, 1023, {0x00, 0xFC, 0x0F, 0x00}},
      {PIXFMT_P010LE, 0, 1, 1023, {0x00, 0x00, 0xC0, 0xFF}},
      {PIXFMT_P010BE, 0, 0, 1, {0x00, 0x40}},
      {PIXFMT_XYZ12BE, 1, 0, 0xABC, {0, 0, 0xAB, 0xC0}},
      {PIXFMT_Y210LE, 1, 0, 1023, {0, 0, 0xC0, 0xFF}},
      {PIXFMT_MONOW, 0, 1, 1, {0x40}},
      {PIXFMT_BGR4, 0, 1, 1, {0x01}},
      {PIXFMT_RGB4, 1, 0, 3, {0x60}},
      {PIXFMT_BGR8, 2, 0, 3, {0xC0}},
      {PIXFMT_RGB8, 0, 0, 7, {0xE0}},
      {PIXFMT_UYVY422, 0, 1, 0xAA, {0, 0, 0, 0xAA}},
      {PIXFMT_YVYU422, 1, 0, 0xAA, {0, 0, 0, 0xAA}},
      {PIXFMT_VUYA, 0, 0, 0xAA, {0, 0, 0xAA, 0}},
      {PIXFMT_ARGB, 3, 0, 0xAA, {0xAA, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    const PixelFormatInfo *d = pixfmt_info(c.fmt);
    SCOPED_TRACE(d->name);
    // The buffer starts at zero, so the comparison also proves that the neighbouring fields were
    // not touched.
    Picture pic(c.fmt, 4, 1, 0, 0);
    image_write_line(&c.value, pic.data, pic.ls, d, c.x, 0, c.c, 1, 4);
    const uint8_t *plane = pic.data[d->comp[c.c].plane];
    EXPECT_EQ(Bytes(plane, plane + c.plane0.size()), c.plane0);
    // Two bytes are enough for reading back, since the largest value in the table is 0xABC.
    uint16_t back = 0;
    image_read_line(&back, pic.data, pic.ls, d, c.x, 0, c.c, 1, 0, 2);
    EXPECT_EQ(back, c.value);
  }

  // Planar RGB keeps R in plane 2; NV21 stores V first.
  Picture gbr(PIXFMT_GBRP, 2, 1, 0, 0);
  const uint16_t red = 0x55;
  image_write_line(&red, gbr.data, gbr.ls, pixfmt_info(PIXFMT_GBRP), 1, 0, 0, 1, 2);
  EXPECT_EQ(gbr.data[2][1], 0x55);
  // Green is in plane 0 and must stay clear, which would fail if the component index were used as
  // the plane number.
  EXPECT_EQ(gbr.data[0][1], 0);
  Picture nv21(PIXFMT_NV21, 2, 2, 0, 0);
  const uint16_t v = 0x77;
  image_write_line(&v, nv21.data, nv21.ls, pixfmt_info(PIXFMT_NV21), 0, 0, 2, 1, 2);
  // V is component 2 although it comes first in the shared chroma plane; its offset decides the
  // position, not its index.
  EXPECT_EQ(nv21.data[1][0], 0x77);

  // Palette look-up returns the byte of the entry at the component index.
  Picture pal(PIXFMT_PAL8, 2, 1, 0, 0);
  pal.data[0][1] = 5;
  const uint8_t entry[4] = {0x33, 0x22, 0x11, 0xFF};
  // Pixel 1 holds index 5, so its entry begins at byte 4 * 5 = 20 of the palette.
  memcpy(pal.data[1] + 4 * 5, entry, 4);
  uint16_t looked_up = 0;
  // The second to last argument turns the look-up on. With 0 the call would return the index 5;
  // with 1 component 0 selects byte 0 of the entry, 0x33.
  image_read_line(&looked_up, pal.data, pal.ls, pixfmt_info(PIXFMT_PAL8), 1, 0, 0, 1, 1, 2);
  EXPECT_EQ(looked_up, 0x33);
}

}  // namespace
