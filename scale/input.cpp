// Input readers: one source row of any supported format into the planar
// lines the horizontal filters take (Y/U/V/A or R/G/B/A).
#include <cstring>

#include "scale/scaler_internal.h"
#include "util/imgutils.h"

namespace {

// Turns one source row into lines of 16-bit samples for the horizontal filters. input_read_luma
// fills the input line of plane 0, plus plane 3 when alpha is active, and input_read_chroma fills
// planes 1 and 2. Both choose between passing R, G, B straight through, copying the source's own
// Y, U, V, and converting RGB with the st->r2y matrix. Packed, planar and float samples go through
// input_read_component, while palette and mono rows have their own readers. The conversion paths
// share st->rgb_tmp as scratch, so each call refills it from the source and nothing in it may be
// kept between calls.
inline uint32_t load_word(const uint8_t *p, int bytes, bool be) {
  switch (bytes) {
    case 1: return p[0];
    case 2: return be ? (static_cast<uint32_t>(p[0]) << 8) | p[1] : (static_cast<uint32_t>(p[1]) << 8) | p[0];
    default:
      return be ? (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                      (static_cast<uint32_t>(p[2]) << 8) | p[3]
                : (static_cast<uint32_t>(p[3]) << 24) | (static_cast<uint32_t>(p[2]) << 16) |
                      (static_cast<uint32_t>(p[1]) << 8) | p[0];
  }
}

// The word only has to be wide enough for the component's highest bit: 10 bits at shift 6 end at
// bit 16 and need 2 bytes, while a 5-bit field at shift 0 needs just 1, even inside a 16-bit
// pixel.
inline int word_bytes(const PixelComponent &c) {
  const int top = c.shift + c.depth;
  return top <= 8 ? 1 : top <= 16 ? 2 : 4;
}

// Rescales full-scale values of depth from to depth to, rounding.
void rescale_depth(uint16_t *v, int w, int from, int to) {
  if (from == to) return;
  const uint64_t in_max = (1u << from) - 1, out_max = (1u << to) - 1;
  // Adding half the divisor rounds to nearest. Taking 5 bits to 8, the value 16 gives (16 * 255 *
  // 2 + 31) / 62 = 132, and 31 gives exactly 255. The 64-bit maxima keep the product from
  // overflowing.
  for (int i = 0; i < w; i++) v[i] = static_cast<uint16_t>((v[i] * out_max * 2 + in_max) / (2 * in_max));
}

void read_float(const uint8_t *line, const PixelComponent &comp, bool be, int w, uint16_t *out) {
  const uint8_t *p = line + comp.offset;
  for (int i = 0; i < w; i++, p += comp.step) {
    // load_word has already resolved the byte order, so the bits can be copied into a float as
    // they are.
    uint32_t bits = load_word(p, 4, be);
    float f;
    memcpy(&f, &bits, 4);
    float v = f * 65535.0f + 0.5f;
    // Also catches NaN.
    if (!(v >= 0.0f)) v = 0.0f;
    // Clamping has to come before the cast, since converting an out-of-range float to an integer
    // is undefined. An input of 1.0 reaches 65535.5 here and is cut to 65535.
    if (v > 65535.0f) v = 65535.0f;
    out[i] = static_cast<uint16_t>(v);
  }
}

// Plane 0 holds one index byte per pixel and src[1] the table of 32-bit entries. The result is an
// 8-bit value whatever depth the caller works at; entry 0xFF102030 with c = 1 gives 0x20.
void read_palette(const FormatInfo &f, const uint8_t *const src[4], const int stride[4], int c, int row, int w,
                  uint16_t *out) {
  (void)f;
  const uint8_t *line = src[0] + static_cast<ptrdiff_t>(row) * stride[0];
  static const int kShift[4] = {16, 8, 0, 24};  // R, G, B, A of 0xAARRGGBB
  for (int i = 0; i < w; i++) {
    uint32_t entry;
    memcpy(&entry, src[1] + 4 * line[i], 4);
    out[i] = static_cast<uint16_t>((entry >> kShift[c]) & 0xFF);
  }
}

// Pixels are packed with the leftmost in the top bit, so pixel 10 is bit 5 of byte 1. Output is
// only ever 0 or 255.
void read_mono(const FormatInfo &f, const uint8_t *const src[4], const int stride[4], int row, int w,
               uint16_t *out) {
  const uint8_t *line = src[0] + static_cast<ptrdiff_t>(row) * stride[0];
  // This is the bit value that means white: in PIXFMT_MONOW a set bit is black, otherwise a set
  // bit is white.
  const uint16_t one = f.fmt == PIXFMT_MONOW ? 0 : 1;
  for (int i = 0; i < w; i++) {
    const int bit = (line[i >> 3] >> (7 - (i & 7))) & 1;
    out[i] = bit == one ? 255 : 0;
  }
}

int alpha_component(const FormatInfo &f) { return f.nb_components == 2 ? 1 : 3; }

// Components narrower than 8 bits are widened to 8, so that fields of unequal size, such as 5 and
// 6 bits, share one scale before the matrix. Float sources count as 16 because read_float produces
// 16-bit values.
int source_rgb_depth(const FormatInfo &f) {
  if (f.kind == FmtKind::PAL) return 8;
  if (f.is_float) return 16;
  return f.depth <= 8 ? 8 : f.depth;
}

// R, G, B (and A) of a source row at the common RGB depth.
void read_rgb(ScalerState *st, const uint8_t *const src[4], const int stride[4], int row, bool with_alpha) {
  const FormatInfo &f = st->src;
  const int depth = source_rgb_depth(f);
  // The full luma width is read even when the caller wants chroma, which does its own horizontal
  // averaging afterwards.
  const int w = st->plane[0].src_w;
  const int n = with_alpha ? 4 : 3;
  for (int c = 0; c < n; c++) {
    if (f.kind == FmtKind::PAL)
      read_palette(f, src, stride, c, row, w, st->rgb_tmp[c].get());
    else
      input_read_component(f, src, stride, c, row, w, st->rgb_tmp[c].get(), depth);
  }
}

inline uint16_t clip_depth(int64_t v, int depth) {
  const int64_t max = (INT64_C(1) << depth) - 1;
  return static_cast<uint16_t>(v < 0 ? 0 : v > max ? max : v);
}

// The sample itself is the index, so the table needs an entry for every value the line can hold.
void apply_gamma(const uint16_t *table, uint16_t *v, int w) {
  for (int i = 0; i < w; i++) v[i] = table[v[i]];
}

}  // namespace

void input_read_component(const FormatInfo &f, const uint8_t *const src[4], const int stride[4], int c, int row,
                          int w, uint16_t *out, int out_depth) noexcept {
  const PixelComponent &comp = f.desc->comp[c];
  // Widening before the multiplication avoids int overflow on large images and keeps negative
  // strides working.
  const uint8_t *line = src[comp.plane] + static_cast<ptrdiff_t>(row) * stride[comp.plane];
  if (f.is_float) {
    read_float(line, comp, f.be, w, out);
    rescale_depth(out, w, 16, out_depth);
    return;
  }
  if (f.bitstream) {
    const int linesizes[4] = {stride[0], stride[1], stride[2], stride[3]};
    image_read_line(out, src, linesizes, f.desc, 0, row, c, w, 0, 2);
    rescale_depth(out, w, comp.depth, out_depth);
    return;
  }
  const int bytes = word_bytes(comp);
  const uint32_t mask = (1u << comp.depth) - 1;
  // A field that fits in one byte may be the low part of a big-endian 16-bit word, where the low
  // byte comes second.
  const uint8_t *p = line + comp.offset + (bytes == 1 && f.be ? 1 : 0);
  if (bytes == 1 && comp.step == 1 && comp.shift == 0 && comp.depth == 8) {
    for (int i = 0; i < w; i++) out[i] = p[i];
  } else if (bytes == 2 && !f.be && comp.shift == 0 && comp.step == 2) {
    // The mask drops whatever lies above the component's depth in the word.
    for (int i = 0; i < w; i++, p += 2) out[i] = static_cast<uint16_t>((p[0] | (p[1] << 8)) & mask);
  } else if (bytes == 1) {
    for (int i = 0; i < w; i++, p += comp.step) out[i] = static_cast<uint16_t>((p[0] >> comp.shift) & mask);
  } else {
    for (int i = 0; i < w; i++, p += comp.step)
      out[i] = static_cast<uint16_t>((load_word(p, bytes, f.be) >> comp.shift) & mask);
  }
  rescale_depth(out, w, comp.depth, out_depth);
}

void input_read_luma(ScalerState *st, const uint8_t *const src[4], const int stride[4], int row) noexcept {
  const FormatInfo &f = st->src;
  PlanePipe &y = st->plane[0];
  PlanePipe &a = st->plane[3];
  const int w = y.src_w;
  const int D = st->in_depth;
  // In this model plane 0 carries R, with G and B following through input_read_chroma.
  if (st->rgb_model) {
    if (f.kind == FmtKind::PAL) {
      read_palette(f, src, stride, 0, row, w, y.in_line.get());
      if (a.active) read_palette(f, src, stride, 3, row, w, a.in_line.get());
    } else {
      input_read_component(f, src, stride, 0, row, w, y.in_line.get(), D);
      if (a.active) input_read_component(f, src, stride, 3, row, w, a.in_line.get(), D);
    }
    // Only the colour line goes through the table; alpha stays linear.
    if (st->gamma_in) apply_gamma(st->gamma_in, y.in_line.get(), w);
    return;
  }
  if (f.kind == FmtKind::MONO) {
    read_mono(f, src, stride, row, w, y.in_line.get());
    return;
  }
  if (!st->src_rgb_to_yuv) {
    input_read_component(f, src, stride, 0, row, w, y.in_line.get(), D);
    if (a.active) input_read_component(f, src, stride, alpha_component(f), row, w, a.in_line.get(), D);
    return;
  }
  read_rgb(st, src, stride, row, a.active);
  const RgbToYuv &k = st->r2y;
  const uint16_t *r = st->rgb_tmp[0].get(), *g = st->rgb_tmp[1].get(), *b = st->rgb_tmp[2].get();
  uint16_t *out = y.in_line.get();
  const int64_t round = INT64_C(1) << (CSC_SHIFT - 1);
  // The offset is added after the shift, so it is in units of depth D. No rescaling follows, so
  // the coefficients must also carry the step from the RGB depth to D.
  for (int i = 0; i < w; i++)
    out[i] = clip_depth(((k.ry * r[i] + k.gy * g[i] + k.by * b[i] + round) >> CSC_SHIFT) + k.y_off, D);
  // Alpha bypasses the matrix and therefore needs its own change of depth.
  if (a.active) {
    memcpy(a.in_line.get(), st->rgb_tmp[3].get(), sizeof(uint16_t) * static_cast<size_t>(w));
    rescale_depth(a.in_line.get(), w, source_rgb_depth(f), D);
  }
}

void input_read_chroma(ScalerState *st, const uint8_t *const src[4], const int stride[4], int row) noexcept {
  const FormatInfo &f = st->src;
  PlanePipe &u = st->plane[1];
  PlanePipe &v = st->plane[2];
  const int D = st->in_depth;
  if (st->rgb_model) {
    const int w = u.src_w;
    if (f.kind == FmtKind::PAL) {
      read_palette(f, src, stride, 1, row, w, u.in_line.get());
      read_palette(f, src, stride, 2, row, w, v.in_line.get());
    } else {
      input_read_component(f, src, stride, 1, row, w, u.in_line.get(), D);
      input_read_component(f, src, stride, 2, row, w, v.in_line.get(), D);
    }
    if (st->gamma_in) {
      apply_gamma(st->gamma_in, u.in_line.get(), w);
      apply_gamma(st->gamma_in, v.in_line.get(), w);
    }
    return;
  }
  // With a drop of 1, chroma row 3 reads source row 6; the rows between are skipped, not averaged.
  const int src_row = row << st->src_v_chr_drop;
  if (!st->src_rgb_to_yuv) {
    input_read_component(f, src, stride, 1, src_row, u.src_w, u.in_line.get(), D);
    input_read_component(f, src, stride, 2, src_row, v.src_w, v.in_line.get(), D);
    return;
  }
  read_rgb(st, src, stride, src_row, false);
  const RgbToYuv &k = st->r2y;
  const uint16_t *r = st->rgb_tmp[0].get(), *g = st->rgb_tmp[1].get(), *b = st->rgb_tmp[2].get();
  uint16_t *uo = u.in_line.get(), *vo = v.in_line.get();
  const int cw = u.src_w;
  const int w = st->plane[0].src_w;
  if (st->chr_src_h_shift) {
    // Pairs of pixels averaged into one chroma sample.
    const int64_t round = INT64_C(1) << CSC_SHIFT;
    // The sums cover two pixels, so the shift is one bit longer, which halves them, and the
    // rounding term doubles to match.
    for (int i = 0; i < cw; i++) {
      // With an odd width the last pixel pairs with itself: for w = 5 and i = 2, both x0 and x1
      // are 4.
      const int x0 = 2 * i, x1 = 2 * i + 1 < w ? 2 * i + 1 : 2 * i;
      const int64_t rs = r[x0] + r[x1], gs = g[x0] + g[x1], bs = b[x0] + b[x1];
      uo[i] = clip_depth(((k.ru * rs + k.gu * gs + k.bu * bs + round) >> (CSC_SHIFT + 1)) + k.c_off, D);
      vo[i] = clip_depth(((k.rv * rs + k.gv * gs + k.bv * bs + round) >> (CSC_SHIFT + 1)) + k.c_off, D);
    }
  } else {
    const int64_t round = INT64_C(1) << (CSC_SHIFT - 1);
    for (int i = 0; i < cw; i++) {
      uo[i] = clip_depth(((k.ru * r[i] + k.gu * g[i] + k.bu * b[i] + round) >> CSC_SHIFT) + k.c_off, D);
      vo[i] = clip_depth(((k.rv * r[i] + k.gv * g[i] + k.bv * b[i] + round) >> CSC_SHIFT) + k.c_off, D);
    }
  }
}
