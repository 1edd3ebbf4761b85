// Bayer mosaic input: bilinear demosaicing into packed RGB of the same
// size. Rows are taken in pairs so that each pair holds every colour and no
// row outside the slice is needed.
#include <cstring>

#include "scale/scaler_internal.h"
#include "util/error.h"
#include "util/log.h"

namespace {

// Colour (0 R, 1 G, 2 B) at (x & 1, y & 1) for each arrangement.
bool pattern_of(AVPixFmt fmt, int pat[2][2]) {
  // The arrangement is read from the four letters after "bayer_", so a name starting "bayer_bggr"
  // gives 2, 1 on even rows and 1, 0 on odd ones. A letter other than r or g counts as blue.
  const char *name = pixfmt_name(fmt);
  if (!name || strncmp(name, "bayer_", 6) != 0) return false;
  const char *p = name + 6;
  auto colour = [](char c) { return c == 'r' ? 0 : c == 'g' ? 1 : 2; };
  pat[0][0] = colour(p[0]);
  pat[0][1] = colour(p[1]);
  pat[1][0] = colour(p[2]);
  pat[1][1] = colour(p[3]);
  return true;
}

// x counts samples, not bytes, so 16-bit rows are addressed at 2 * x and assembled in the source's
// byte order.
inline uint32_t sample(const uint8_t *row, int x, bool wide, bool be) {
  if (!wide) return row[x];
  const uint8_t *p = row + 2 * x;
  return be ? (static_cast<uint32_t>(p[0]) << 8) | p[1] : (static_cast<uint32_t>(p[1]) << 8) | p[0];
}

}  // namespace

// Source and destination rows are addressed by absolute picture row, so the plane pointers refer
// to row 0 and not to the slice's first row. The pattern parity depends on this too.
int bayer_to_rgb(const FormatInfo &src, AVPixFmt dst_fmt, const uint8_t *const src_planes[4],
                 const int src_stride[4], int y, int h, int w, int src_h, uint8_t *const dst[4],
                 const int dst_stride[4]) noexcept {
  int pat[2][2];
  const bool wide = src.depth > 8;
  if (!pattern_of(src.fmt, pat) || (wide ? dst_fmt != PIXFMT_RGB48LE : dst_fmt != PIXFMT_RGB24)) {
    log_message(nullptr, LOG_ERROR, "unsupported bayer conversion\n");
    FATAL_ASSERT(!"unsupported bayer conversion");
    return AVERR_BUG;
  }
  (void)src_h;
  // An odd h leaves a last group of one row, for which rows is 1.
  for (int r0 = y; r0 < y + h; r0 += 2) {
    const int rows = r0 + 1 < y + h ? 2 : 1;
    const uint8_t *line[2];
    // With a single row, line[1] repeats line[0], so no pointer is formed to a row outside the
    // slice.
    for (int k = 0; k < 2; k++)
      line[k] = src_planes[0] + static_cast<ptrdiff_t>(r0 + (k < rows ? k : 0)) * src_stride[0];
    for (int k = 0; k < rows; k++) {
      const int yy = r0 + k;
      uint8_t *out = dst[0] + static_cast<ptrdiff_t>(yy) * dst_stride[0];
      for (int x = 0; x < w; x++) {
        uint32_t rgb[3];
        const int own = pat[yy & 1][x & 1];
        // The window is up to three columns of the row pair. In an RGGB picture at x = 1, y = 0 it
        // holds two reds, three greens and one blue.
        uint32_t sum[3] = {0, 0, 0}, cnt[3] = {0, 0, 0};
        for (int j = 0; j < rows; j++) {
          const int ry = r0 + j;
          for (int dx = -1; dx <= 1; dx++) {
            int xx = x + dx;
            if (xx < 0 || xx >= w) continue;
            const int c = pat[ry & 1][xx & 1];
            sum[c] += sample(line[j], xx, wide, src.be);
            cnt[c]++;
          }
        }
        // The pixel's own colour is kept exactly; the others are means rounded to nearest, so 301
        // over 2 samples gives 151. A lone row lacks one colour, which then borrows the green
        // mean, or the pixel's own sample if the window has no green.
        for (int c = 0; c < 3; c++) {
          if (c == own)
            rgb[c] = sample(line[k], x, wide, src.be);
          else if (cnt[c])
            rgb[c] = (sum[c] + cnt[c] / 2) / cnt[c];
          else
            rgb[c] = cnt[1] ? (sum[1] + cnt[1] / 2) / cnt[1] : sample(line[k], x, wide, src.be);
        }
        // Wide output is written low byte first whatever the source's byte order, as RGB48LE
        // requires.
        if (wide) {
          for (int c = 0; c < 3; c++) {
            out[6 * x + 2 * c] = static_cast<uint8_t>(rgb[c]);
            out[6 * x + 2 * c + 1] = static_cast<uint8_t>(rgb[c] >> 8);
          }
        } else {
          for (int c = 0; c < 3; c++) out[3 * x + c] = static_cast<uint8_t>(rgb[c]);
        }
      }
    }
  }
  return h;
}
