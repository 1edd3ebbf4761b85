// Four-character codes and bit depths of uncompressed pictures, as the
// containers carry them.
#include "codec/rawvideo.h"

namespace {

// The casts let letters and small numbers share one tag, as in T('Y', '3', 11, 10). The 10- and
// 16-bit planar YUV entries spell the big-endian variant as the same four bytes reversed, here
// T(10, 11, '3', 'Y'), so a new pair has to keep both spellings in step.
constexpr uint32_t T(int a, int b, int c, int d) { return raw_tag(uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)); }

// First entry of a format is the tag the encoder writes.
const RawPixelTag fourcc_tags[] = {
    // Planar YUV
    {PIXFMT_YUV420P, T('I', '4', '2', '0')},
    {PIXFMT_YUV420P, T('I', 'Y', 'U', 'V')},
    {PIXFMT_YUV420P, T('Y', 'V', '1', '2')},  // chroma planes swapped
    {PIXFMT_YUV410P, T('Y', 'U', 'V', '9')},
    {PIXFMT_YUV410P, T('Y', 'V', 'U', '9')},  // chroma planes swapped
    {PIXFMT_YUV411P, T('Y', '4', '1', 'B')},
    {PIXFMT_YUV422P, T('Y', '4', '2', 'B')},
    {PIXFMT_YUV422P, T('P', '4', '2', '2')},
    {PIXFMT_YUV422P, T('Y', 'V', '1', '6')},  // chroma planes swapped
    {PIXFMT_YUV444P, T('4', '4', '4', 'P')},
    {PIXFMT_YUV444P, T('Y', 'V', '2', '4')},  // chroma planes swapped
    {PIXFMT_YUV440P, T('4', '4', '0', 'P')},
    {PIXFMT_YUVA420P, T('Y', '4', 11, 8)},
    {PIXFMT_YUVA422P, T('Y', '4', 10, 8)},
    {PIXFMT_YUVA444P, T('Y', '4', 0, 8)},
    {PIXFMT_YUV420P10LE, T('Y', '3', 11, 10)},
    {PIXFMT_YUV420P10BE, T(10, 11, '3', 'Y')},
    {PIXFMT_YUV422P10LE, T('Y', '3', 10, 10)},
    {PIXFMT_YUV422P10BE, T(10, 10, '3', 'Y')},
    {PIXFMT_YUV444P10LE, T('Y', '3', 0, 10)},
    {PIXFMT_YUV444P10BE, T(10, 0, '3', 'Y')},
    {PIXFMT_YUV420P16LE, T('Y', '3', 11, 16)},
    {PIXFMT_YUV420P16BE, T(16, 11, '3', 'Y')},
    {PIXFMT_YUV422P16LE, T('Y', '3', 10, 16)},
    {PIXFMT_YUV422P16BE, T(16, 10, '3', 'Y')},
    {PIXFMT_YUV444P16LE, T('Y', '3', 0, 16)},
    {PIXFMT_YUV444P16BE, T(16, 0, '3', 'Y')},
    {PIXFMT_NV12, T('N', 'V', '1', '2')},
    {PIXFMT_NV21, T('N', 'V', '2', '1')},
    {PIXFMT_NV16, T('N', 'V', '1', '6')},
    {PIXFMT_P010LE, T('P', '0', '1', '0')},
    {PIXFMT_P016LE, T('P', '0', '1', '6')},
    {PIXFMT_GBRP, T('G', '3', 0, 8)},
    {PIXFMT_GBRAP, T('G', '4', 0, 8)},
    {PIXFMT_GBRP10LE, T('G', '3', 0, 10)},
    {PIXFMT_GBRP16LE, T('G', '3', 0, 16)},
    // Packed YUV
    {PIXFMT_YUYV422, T('Y', 'U', 'Y', '2')},
    {PIXFMT_YUYV422, T('Y', '4', '2', '2')},
    {PIXFMT_YUYV422, T('V', '4', '2', '2')},
    {PIXFMT_YUYV422, T('Y', 'U', 'Y', 'V')},
    {PIXFMT_YUYV422, T('y', 'u', 'v', '2')},  // chroma offset by 128
    {PIXFMT_UYVY422, T('U', 'Y', 'V', 'Y')},
    {PIXFMT_UYVY422, T('H', 'D', 'Y', 'C')},
    {PIXFMT_UYVY422, T('2', 'v', 'u', 'y')},
    {PIXFMT_UYVY422, T('A', 'V', 'U', 'I')},
    {PIXFMT_YVYU422, T('Y', 'V', 'Y', 'U')},
    {PIXFMT_UYYVYY411, T('Y', '4', '1', '1')},
    // Gray and palettes
    {PIXFMT_GRAY, T('Y', '8', '0', '0')},
    {PIXFMT_GRAY, T('Y', '8', ' ', ' ')},
    {PIXFMT_GRAY, T('G', 'R', 'E', 'Y')},
    {PIXFMT_GRAY16LE, T('Y', '1', 0, 16)},
    {PIXFMT_GRAY16BE, T(16, 0, '1', 'Y')},
    {PIXFMT_GRAY10LE, T('Y', '1', 0, 10)},
    {PIXFMT_GRAY12LE, T('Y', '1', 0, 12)},
    {PIXFMT_YA8, T('Y', '2', 0, 8)},
    {PIXFMT_PAL8, T('P', 'A', 'L', 8)},
    {PIXFMT_MONOW, T('B', '1', 'W', '0')},
    {PIXFMT_MONOB, T('B', '0', 'W', '1')},
    {PIXFMT_RGB8, T('R', 'G', 'B', 8)},
    {PIXFMT_BGR8, T('B', 'G', 'R', 8)},
    {PIXFMT_RGB4_BYTE, T('R', 'G', 'B', 4)},
    {PIXFMT_BGR4_BYTE, T('B', 'G', 'R', 4)},
    // Packed RGB
    {PIXFMT_RGB24, T('R', 'G', 'B', 24)},
    {PIXFMT_BGR24, T('B', 'G', 'R', 24)},
    {PIXFMT_RGBA, T('R', 'G', 'B', 'A')},
    {PIXFMT_BGRA, T('B', 'G', 'R', 'A')},
    {PIXFMT_ARGB, T('A', 'R', 'G', 'B')},
    {PIXFMT_ABGR, T('A', 'B', 'G', 'R')},
    {PIXFMT_RGB0, T('R', 'G', 'B', '0')},
    {PIXFMT_BGR0, T('B', 'G', 'R', '0')},
    {PIXFMT_0RGB, T('0', 'R', 'G', 'B')},
    {PIXFMT_0BGR, T('0', 'B', 'G', 'R')},
    {PIXFMT_RGB555LE, T('R', 'G', 'B', 15)},
    {PIXFMT_BGR555LE, T('B', 'G', 'R', 15)},
    {PIXFMT_RGB565LE, T('R', 'G', 'B', 16)},
    {PIXFMT_BGR565LE, T('B', 'G', 'R', 16)},
    {PIXFMT_RGB444LE, T('R', 'G', 'B', 12)},
    {PIXFMT_BGR444LE, T('B', 'G', 'R', 12)},
    {PIXFMT_RGB555BE, T(15, 'B', 'G', 'R')},
    {PIXFMT_RGB565BE, T(16, 'B', 'G', 'R')},
    {PIXFMT_RGB48LE, T('R', 'G', 'B', 48)},
    {PIXFMT_RGB48BE, T(48, 'B', 'G', 'R')},
    {PIXFMT_RGB48BE, T('b', '4', '8', 'r')},
    {PIXFMT_RGBA64LE, T('R', 'B', 'A', 64)},
    {PIXFMT_RGBA64BE, T(64, 'R', 'B', 'A')},
    {PIXFMT_RGBA64BE, T('b', '6', '4', 'a')},  // stored A, R, G, B
    {PIXFMT_NONE, 0},
};

// Bits per coded sample of uncompressed AVI pictures.
const RawPixelTag avi_tags[] = {
    {PIXFMT_MONOW, 1}, {PIXFMT_PAL8, 2},      {PIXFMT_PAL8, 4},      {PIXFMT_PAL8, 8},  {PIXFMT_RGB444LE, 12},
    {PIXFMT_RGB555LE, 15}, {PIXFMT_RGB555LE, 16}, {PIXFMT_BGR24, 24}, {PIXFMT_BGRA, 32}, {PIXFMT_NONE, 0},
};

// Bits per coded sample ("depth") of uncompressed QuickTime pictures; 33 and
// above are the gray depths.
const RawPixelTag quicktime_tags[] = {
    {PIXFMT_MONOW, 1},     {PIXFMT_PAL8, 2},  {PIXFMT_PAL8, 4},  {PIXFMT_PAL8, 8},  {PIXFMT_RGB555BE, 16},
    {PIXFMT_RGB24, 24},    {PIXFMT_ARGB, 32}, {PIXFMT_MONOW, 33}, {PIXFMT_GRAY, 40}, {PIXFMT_NONE, 0},
};

}  // namespace

// All three tables end in a PIXFMT_NONE entry, so a caller walks the result up to that entry and
// needs no length. They are static constants, and the returned pointer stays valid for the whole
// run and must not be freed.
const RawPixelTag *raw_tag_table(RawTagTable table) noexcept {
  switch (table) {
    // Here and in the QuickTime table the tag field holds a bit depth, not four characters. The
    // same number can mean different formats: 16 is RGB555LE for AVI but RGB555BE for QuickTime.
    case RAW_TAGS_AVI: return avi_tags;
    case RAW_TAGS_QUICKTIME: return quicktime_tags;
    // Any other value gets the four-character table, so the result is never null.
    default: return fourcc_tags;
  }
}

// Scans one table from the top and takes the first match, so a tag has to be looked up in the
// table of the container it came from: 32 gives BGRA for AVI and ARGB for QuickTime. Several tags
// may share a format. I420 and YV12 both give YUV420P, so a caller that cares about swapped chroma
// planes must look at the tag itself.
AVPixFmt raw_pixfmt_of_tag(RawTagTable table, uint32_t tag) noexcept {
  // The end is recognised by its format, not by its tag, so looking up tag 0 runs through the
  // table and also yields PIXFMT_NONE.
  for (const RawPixelTag *t = raw_tag_table(table); t->pix_fmt != PIXFMT_NONE; t++)
    if (t->tag == tag) return t->pix_fmt;
  return PIXFMT_NONE;
}

// Reverse look-up, over the four-character table only; the bit-depth tables play no part. The
// order of entries decides the answer: YUYV422 gives YUY2 because that entry stands before Y422,
// V422, YUYV and yuv2. Going from tag to format and back can therefore change the tag, as YV12
// comes back as I420.
uint32_t raw_tag_of_pixfmt(AVPixFmt fmt) noexcept {
  // The stop test runs before the comparison, so asking for PIXFMT_NONE returns 0 from below the
  // loop.
  for (const RawPixelTag *t = fourcc_tags; t->pix_fmt != PIXFMT_NONE; t++)
    if (t->pix_fmt == fmt) return t->tag;
  // No real entry has tag 0, so 0 clearly means that the format has no tag.
  return 0;
}
