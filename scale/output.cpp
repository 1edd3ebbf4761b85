// Output writers: filtered lines in the pipeline's precision become the
// destination format, through colour conversion, range conversion, alpha
// blending, rounding or dithering, and packing.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "scale/scaler_internal.h"
#include "util/imgutils.h"

namespace {

// An entry t is used as (2 * t + 1) / 128 of an output step, so 0 adds 1/128 and 63 adds 127/128.
// The offset stays below a whole step, which leaves exact output levels unchanged.
constexpr uint8_t kBayer8[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21},
};

// The method settled on for one component. ED needs two error rows kept between calls; the others
// depend on the sample and its position alone.
enum class Dither : uint8_t { ROUND, BAYER, ED, ADD, XOR };

constexpr int64_t kHalf = INT64_C(1) << (REDUCE_SHIFT - 1);

// Picks the smallest word that holds the component's top bit, not the whole pixel: 6 bits at shift
// 5 need 2 bytes, but 5 bits at shift 0 of the same pixel count as 1 byte.
inline int word_bytes(const PixelComponent &c) {
  const int top = c.shift + c.depth;
  return top <= 8 ? 1 : top <= 16 ? 2 : 4;
}

// Takes the most significant byte first, so bytes 12 34 give 0x1234 when be is set and 0x3412
// otherwise. Going byte by byte also makes unaligned addresses fine.
inline uint32_t load_word(const uint8_t *p, int bytes, bool be) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; i++) v = (v << 8) | p[be ? i : bytes - 1 - i];
  return v;
}

inline void store_word(uint8_t *p, int bytes, bool be, uint32_t v) {
  for (int i = 0; i < bytes; i++) p[be ? bytes - 1 - i : i] = static_cast<uint8_t>(v >> (8 * i));
}

// Float outputs are reduced to 16-bit codes first; output_store_component then divides those by
// 65535.
int component_depth(const FormatInfo &f, int c) {
  if (f.is_float) return 16;
  return f.desc->comp[c].depth;
}

bool is_chroma(const FormatInfo &f, int c) { return f.kind == FmtKind::YUV && (c == 1 || c == 2); }
// In a two-component format alpha follows directly after the first component; otherwise it is
// component 3.
bool is_alpha(const FormatInfo &f, int c) { return f.alpha && c == (f.nb_components == 2 ? 1 : 3); }

// Precision of the values arriving for destination component c: what the
// source had, or the reader depth after a colour conversion.
int source_precision(const ScalerState *st, int c) {
  const FormatInfo &s = st->src;
  if (st->src_rgb_to_yuv || st->dst_yuv_to_rgb || s.kind == FmtKind::PAL || s.is_float) return st->in_depth;
  // RGB components may differ in depth within one pixel, so each is judged by its own.
  if (st->rgb_model && c < s.nb_components) return std::max(1, s.desc->comp[c].depth);
  return s.kind == FmtKind::MONO ? 1 : std::min(st->in_depth, std::max(1, s.depth));
}

// Dithering is used when the destination is shallower than what the source really carried, not
// than the pipeline. An unconverted 8-bit source going to 8 bits is rounded, while a 10-bit one
// with in_depth of at least 10 gets the chosen dither.
Dither dither_kind(const ScalerState *st, int c) {
  const FormatInfo &f = st->dst;
  if (component_depth(f, c) >= std::min(st->in_depth, source_precision(st, c))) return Dither::ROUND;
  switch (st->dither) {
    case SCALER_DITHER_NONE: return Dither::ROUND;
    case SCALER_DITHER_ED: return Dither::ED;
    case SCALER_DITHER_A_DITHER: return Dither::ADD;
    case SCALER_DITHER_X_DITHER: return Dither::XOR;
    default: return Dither::BAYER;
  }
}

// The clamp runs in 64 bits before narrowing, so an overshoot saturates instead of wrapping. max
// must fit 16 bits.
inline uint16_t clip_out(int64_t v, int32_t max) { return static_cast<uint16_t>(v < 0 ? 0 : v > max ? max : v); }

// Values of the pipeline's precision to the component's depth.
inline uint16_t clip_out32(int32_t v, int32_t max) { return static_cast<uint16_t>(v < 0 ? 0 : v > max ? max : v); }

// Computes (v - off_in) * mul / 2^REDUCE_SHIFT + off_out, and the dither kind decides what is
// added before the final shift. The error rows are touched for ED alone, where both must be
// non-null and hold w + 2 entries.
void reduce_line(const int32_t *v, int w, const ComponentMap &m, Dither dk, int y, int32_t *err_cur,
                 int32_t *err_next, uint16_t *out) {
  // A plain shift needs no wide arithmetic.
  const int k = m.shift;
  // The offsets can be ignored here because output_setup_maps sets shift only if off_in equals
  // off_out << k. Bayer needs k >= 7, as its offset is scaled by k - 7.
  if (k >= 1 && !m.centred && (dk == Dither::ROUND || (dk == Dither::BAYER && k >= 7))) {
    if (dk == Dither::ROUND) {
      const int32_t half = 1 << (k - 1);
      for (int x = 0; x < w; x++) out[x] = clip_out32((v[x] + half) >> k, m.max);
    } else {
      const uint8_t *row = kBayer8[y & 7];
      // With k = 7 and v = 200, about 1.56 steps, entry 0 gives (200 + 1) >> 7 = 1 and entry 63
      // gives (200 + 127) >> 7 = 2.
      for (int x = 0; x < w; x++) out[x] = clip_out32((v[x] + ((2 * row[x & 7] + 1) << (k - 7))) >> k, m.max);
    }
    return;
  }
  const int64_t off_out = static_cast<int64_t>(m.off_out) << REDUCE_SHIFT;
  switch (dk) {
    case Dither::ROUND:
      // Rounds the magnitude and then restores the sign, so chroma equally far above and below
      // neutral stays mirrored: 1.5 steps becomes 2 and -1.5 becomes -2, where a plain shift would
      // give -1.
      if (m.centred) {
        for (int x = 0; x < w; x++) {
          const int64_t t = (v[x] - static_cast<int64_t>(m.off_in)) * m.mul;
          const int64_t q = t >= 0 ? (t + kHalf) >> REDUCE_SHIFT : -((-t + kHalf) >> REDUCE_SHIFT);
          out[x] = clip_out(q + m.off_out, m.max);
        }
      } else {
        for (int x = 0; x < w; x++)
          out[x] = clip_out(((v[x] - static_cast<int64_t>(m.off_in)) * m.mul + off_out + kHalf) >> REDUCE_SHIFT,
                            m.max);
      }
      return;
    case Dither::BAYER: {
      const uint8_t *row = kBayer8[y & 7];
      for (int x = 0; x < w; x++) {
        const int64_t frac = static_cast<int64_t>(2 * row[x & 7] + 1) << (REDUCE_SHIFT - 7);
        out[x] = clip_out(((v[x] - static_cast<int64_t>(m.off_in)) * m.mul + off_out + frac) >> REDUCE_SHIFT, m.max);
      }
      return;
    }
    case Dither::ADD:
      for (int x = 0; x < w; x++) {
        // The mask keeps a in 0..255, so frac is an odd number of 512ths of a step and stays below
        // one step. At x = 1, y = 0, a is 119 and frac is 239/512.
        const int64_t a = ((x + y * 236) * 119) & 0xFF;
        const int64_t frac = (2 * a + 1) << (REDUCE_SHIFT - 9);
        out[x] = clip_out(((v[x] - static_cast<int64_t>(m.off_in)) * m.mul + off_out + frac) >> REDUCE_SHIFT, m.max);
      }
      return;
    case Dither::XOR:
      for (int x = 0; x < w; x++) {
        // Same scheme with nine bits: a lies in 0..511 and frac is (2 * a + 1) / 1024 of a step.
        const int64_t a = ((x ^ (y * 237)) * 181) & 0x1FF;
        const int64_t frac = (2 * a + 1) << (REDUCE_SHIFT - 10);
        out[x] = clip_out(((v[x] - static_cast<int64_t>(m.off_in)) * m.mul + off_out + frac) >> REDUCE_SHIFT, m.max);
      }
      return;
    case Dither::ED: {
      // Floyd-Steinberg; errors kept in 1/4096 of an output step.
      constexpr int kErrShift = REDUCE_SHIFT - 12;
      // The next row's errors are summed with +=, so they must start at zero. Entry x + 1 belongs
      // to pixel x; entries 0 and w + 1 catch the shares that fall outside the row, which saves
      // edge tests below.
      memset(err_next, 0, sizeof(int32_t) * static_cast<size_t>(w + 2));
      for (int x = 0; x < w; x++) {
        const int64_t t = (v[x] - static_cast<int64_t>(m.off_in)) * m.mul + off_out +
                          (static_cast<int64_t>(err_cur[x + 1]) << kErrShift);
        const uint16_t q = clip_out((t + kHalf) >> REDUCE_SHIFT, m.max);
        // What the chosen level failed to represent, positive when the output came out too low. It
        // is measured after clipping, so clipped pixels pass their loss on as well.
        int64_t e = (t - (static_cast<int64_t>(q) << REDUCE_SHIFT)) >> kErrShift;
        // Clipped outputs would otherwise pile up unbounded error.
        if (e > 8192) e = 8192;
        // 8192 is two output steps in these units.
        if (e < -8192) e = -8192;
        const int32_t e32 = static_cast<int32_t>(e);
        // This entry is read by the very next iteration, so pixels must be processed left to
        // right. The divisions truncate towards zero: an error of 100 is spread as 43, 18, 31 and
        // 6, and the remaining 2 are dropped.
        err_cur[x + 2] += e32 * 7 / 16;
        err_next[x] += e32 * 3 / 16;
        err_next[x + 1] += e32 * 5 / 16;
        err_next[x + 2] += e32 / 16;
        out[x] = q;
      }
      return;
    }
  }
}

// The plain-shift reductions of reduce_line, written straight into a
// component that is one whole byte per pixel; false when the component or
// the reduction is any other kind.
bool reduce_store_bytes(const FormatInfo &f, uint8_t *const dst[4], const int stride[4], int c, int row,
                        const int32_t *__restrict v, int w, const ComponentMap &m, Dither dk, int y) {
  const int k = m.shift;
  // Must accept the same reductions as the shortcut in reduce_line, so that a component gets equal
  // values whichever way it is written.
  if (k < 1 || m.centred || !(dk == Dither::ROUND || (dk == Dither::BAYER && k >= 7))) return false;
  if (f.kind == FmtKind::MONO || f.is_float || f.bitstream) return false;
  const PixelComponent &comp = f.desc->comp[c];
  if (comp.step != 1 || comp.shift != 0 || comp.depth != 8) return false;
  // The row offset is computed as ptrdiff_t, so large pictures do not overflow int and negative
  // strides work.
  uint8_t *__restrict out = dst[comp.plane] + static_cast<ptrdiff_t>(row) * stride[comp.plane] + comp.offset +
                            (f.be ? 1 : 0);
  const int32_t max = m.max;
  if (dk == Dither::ROUND) {
    const int32_t half = 1 << (k - 1);
    for (int x = 0; x < w; x++) {
      const int32_t q = (v[x] + half) >> k;
      out[x] = static_cast<uint8_t>(q < 0 ? 0 : q > max ? max : q);
    }
    return true;
  }
  // One row of the ordered dither, widened so the loop has no table look-up.
  int32_t d[8];
  // The pattern follows y, the picture row, while row addresses memory. For vertically subsampled
  // chroma the two differ, because the caller passes y unshifted.
  for (int i = 0; i < 8; i++) d[i] = (2 * kBayer8[y & 7][i] + 1) << (k - 7);
  for (int x = 0; x < w; x++) {
    const int32_t q = (v[x] + d[x & 7]) >> k;
    out[x] = static_cast<uint8_t>(q < 0 ? 0 : q > max ? max : q);
  }
  return true;
}

// Bits are OR-ed in from the most significant end, so the bytes are cleared first. For w = 10 that
// is 2 bytes, and pixel 9 sets 0x40 in the second; the unused tail bits stay 0. In PIXFMT_MONOW a
// zero sample sets its bit.
void store_mono(const FormatInfo &f, uint8_t *line, int w, const uint16_t *in) {
  memset(line, 0, static_cast<size_t>((w + 7) >> 3));
  const bool white_is_zero = f.fmt == PIXFMT_MONOW;
  for (int x = 0; x < w; x++) {
    const bool bit = white_is_zero ? !in[x] : in[x];
    if (bit) line[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
  }
}

// True when every component owns its plane bytes outright, so no clearing
// is needed before storing.
bool needs_clear(const FormatInfo &f) {
  if (f.bitstream) return true;
  const PixelFormatInfo *d = f.desc;
  for (int c = 0; c < d->nb_components; c++) {
    const PixelComponent &p = d->comp[c];
    const int bytes = word_bytes(p);
    // A component that leaves bits of its word unused, or whose pixels are not packed tightly,
    // makes the result true: 10 bits in a 16-bit word do, a plain 8-bit plane of its own does not.
    if (p.shift || p.step != bytes || p.depth != 8 * bytes) return true;
    for (int o = 0; o < c; o++)
      if (d->comp[o].plane == p.plane) return true;
  }
  return false;
}

}  // namespace

// Expects samples already reduced to the component's depth, and row counted in the component's own
// rows. The masked path at the end merges with what is in memory, so output_clear_row has to run
// before the row's first component.
void output_store_component(const FormatInfo &f, uint8_t *const dst[4], const int stride[4], int c, int row, int w,
                            const uint16_t *in) noexcept {
  const PixelComponent &comp = f.desc->comp[c];
  uint8_t *line = dst[comp.plane] + static_cast<ptrdiff_t>(row) * stride[comp.plane];
  if (f.kind == FmtKind::MONO) {
    store_mono(f, line, w, in);
    return;
  }
  if (f.is_float) {
    uint8_t *p = line + comp.offset;
    for (int x = 0; x < w; x++, p += comp.step) {
      const float v = static_cast<float>(in[x]) / 65535.0f;
      uint32_t bits;
      // Copying the bytes gets the float's bit pattern without breaking aliasing rules, so
      // store_word can put it in either byte order.
      memcpy(&bits, &v, 4);
      store_word(p, 4, f.be, bits);
    }
    return;
  }
  if (f.bitstream) {
    const int linesizes[4] = {stride[0], stride[1], stride[2], stride[3]};
    image_write_line(in, dst, linesizes, f.desc, 0, row, c, w, 2);
    return;
  }
  const int bytes = word_bytes(comp);
  // A component counted as one byte sits in the low byte of its pixel word, which is the second
  // byte in big-endian order.
  uint8_t *p = line + comp.offset + (bytes == 1 && f.be ? 1 : 0);
  if (bytes == 1 && comp.shift == 0 && comp.depth == 8) {
    for (int x = 0; x < w; x++, p += comp.step) *p = static_cast<uint8_t>(in[x]);
    return;
  }
  if (bytes == 2 && comp.shift == 0 && comp.depth == 16) {
    for (int x = 0; x < w; x++, p += comp.step) store_word(p, 2, f.be, in[x]);
    return;
  }
  // For depth 6 at shift 5 the mask is 63 << 5 = 0x7E0.
  const uint32_t mask = ((1u << comp.depth) - 1) << comp.shift;
  for (int x = 0; x < w; x++, p += comp.step) {
    // Components sharing a word are stored one after another, so each store must keep the bits of
    // the others.
    const uint32_t word = load_word(p, bytes, f.be);
    store_word(p, bytes, f.be, (word & ~mask) | ((static_cast<uint32_t>(in[x]) << comp.shift) & mask));
  }
}

// Clears each plane at most once per row, before any component is stored. With vertical
// subsampling, row 1 maps to chroma row 0, which was filled along with row 0; passing with_chroma
// as false keeps it from being wiped.
void output_clear_row(const FormatInfo &f, uint8_t *const dst[4], const int stride[4], int row, int w,
                      bool with_chroma) noexcept {
  if (!needs_clear(f)) return;
  const PixelFormatInfo *d = f.desc;
  bool done[4] = {};
  for (int c = 0; c < d->nb_components; c++) {
    const int plane = d->comp[c].plane;
    if (done[plane]) continue;
    const bool chroma_plane = f.kind == FmtKind::YUV && plane > 0 && plane < 3 && !(f.alpha && plane == 3);
    if (chroma_plane && !with_chroma) continue;
    done[plane] = true;
    // Negating around the shift rounds up: w = 5 with h_shift 1 gives 3 chroma samples.
    const int pw = chroma_plane ? -((-w) >> f.h_shift) : w;
    const int bytes = image_linesize(f.fmt, pw, plane);
    const int plane_row = chroma_plane ? row >> f.v_shift : row;
    if (bytes > 0) memset(dst[plane] + static_cast<ptrdiff_t>(plane_row) * stride[plane], 0, static_cast<size_t>(bytes));
  }
}

void output_setup_maps(ScalerState *st) noexcept {
  const FormatInfo &f = st->dst;
  const int P = st->prec;
  const int D = st->in_depth;
  // The largest reader code moved up to pipeline precision. With D = 8 and P = 15 it is 255 << 7 =
  // 32640, not 32767, which keeps the ratio to 8-bit output at exactly 1/128.
  const int64_t full_p = ((INT64_C(1) << D) - 1) << (P - D);
  // With an RGB source the luma and chroma are taken as already in the destination's range;
  // otherwise they are still in the source's.
  const bool yuv_side_in_full = format_is_rgb_family(st->src) ? st->dst_range != 0 : st->src_range != 0;
  const bool out_full = st->dst_range != 0;
  // Black level and luma span for the alpha blend in output_write_row; the shifts need a precision
  // of at least 8 bits.
  st->blend_y_off = yuv_side_in_full ? 0 : 16 << (P - 8);
  st->blend_y_scale = yuv_side_in_full ? full_p : INT64_C(219) << (P - 8);
  for (int c = 0; c < f.nb_components && c < 4; c++) {
    const int Do = component_depth(f, c);
    ComponentMap &m = st->map[c];
    m.max = static_cast<int32_t>((1 << Do) - 1);
    double scale_in, scale_out;
    m.centred = false;
    if (f.kind == FmtKind::YUV && !is_alpha(f, c) && !st->rgb_model) {
      if (is_chroma(f, c)) {
        // Neutral chroma is mid-scale in both ranges, so the offsets do not depend on range: with
        // P = 15 and 8 bits out, 16384 maps to 128.
        m.off_in = 1 << (P - 1);
        m.off_out = 1 << (Do - 1);
        scale_in = yuv_side_in_full ? static_cast<double>(full_p) : 224.0 * (1 << (P - 8));
        scale_out = out_full ? static_cast<double>((1 << Do) - 1) : 224.0 * (1 << (Do - 8));
        // Symmetric rounding is asked for when the range changes; with equal ranges the map may
        // still qualify for the plain shift.
        m.centred = yuv_side_in_full != out_full;
      } else {
        m.off_in = yuv_side_in_full ? 0 : 16 << (P - 8);
        m.off_out = out_full ? 0 : 16 << (Do - 8);
        scale_in = yuv_side_in_full ? static_cast<double>(full_p) : 219.0 * (1 << (P - 8));
        scale_out = out_full ? static_cast<double>((1 << Do) - 1) : 219.0 * (1 << (Do - 8));
      }
    } else if ((f.kind == FmtKind::GRAY || f.kind == FmtKind::MONO) && c == 0 && !st->rgb_model) {
      // Gray outputs are full range; the source side may not be.
      m.off_in = yuv_side_in_full ? 0 : 16 << (P - 8);
      // Limited input is stretched: with P = 15 and 8 bits out, 2048 maps to 0 and 2048 + 28032 =
      // 30080 to 255.
      m.off_out = 0;
      scale_in = yuv_side_in_full ? static_cast<double>(full_p) : 219.0 * (1 << (P - 8));
      scale_out = static_cast<double>((1 << Do) - 1);
    } else {
      // Alpha and RGB values have no offset and span the full scale, whatever the YUV range is.
      m.off_in = 0;
      m.off_out = 0;
      scale_in = static_cast<double>(full_p);
      scale_out = static_cast<double>((1 << Do) - 1);
    }
    // Rounded up so that nominal levels never fall short (limited 16
    // chroma must reach full 0, not 1).
    m.mul = static_cast<int64_t>(std::ceil(scale_out / scale_in * static_cast<double>(INT64_C(1) << REDUCE_SHIFT)));
    m.shift = -1;
    // Looks for a map that is exactly a division by 2^k with matching offsets, the condition for
    // the shortcuts. D = 8, P = 15 and 8-bit limited luma on both sides give k = 7, as 2048 equals
    // 16 << 7. Otherwise shift stays -1 and the multiply is used.
    for (int k = 1; k < REDUCE_SHIFT; k++)
      if (m.mul == INT64_C(1) << (REDUCE_SHIFT - k) && m.off_in == (static_cast<int64_t>(m.off_out) << k)) m.shift = k;
  }
}

// The out_line of each active plane must already be filtered for row y. On rows between chroma
// rows, the chroma lines still hold the last chroma row, and the RGB conversion reads them again.
void output_write_row(ScalerState *st, int y, bool with_chroma, uint8_t *const dst[4], const int stride[4]) noexcept {
  const FormatInfo &f = st->dst;
  const int w = st->plane[0].dst_w;
  const int cw = st->chr_dst_w;
  const int32_t *lines[4] = {};
  // Planes the source cannot supply come from the constant lines set up in pipeline_setup, so
  // missing chroma is neutral and missing alpha is opaque.
  for (int p = 0; p < 4; p++)
    lines[p] = st->plane[p].active ? st->plane[p].out_line.get() : st->const_line[p].get();

  const int32_t *comp_src[4] = {};
  int comp_w[4] = {};
  const int nb = f.nb_components;
  const int alpha_c = f.alpha ? (nb == 2 ? 1 : 3) : -1;

  if (st->dst_yuv_to_rgb) {
    const YuvToRgb &k = st->y2r;
    const int hs = st->chr_dst_h_shift;
    int32_t *r = st->conv_line[0].get(), *g = st->conv_line[1].get(), *b = st->conv_line[2].get();
    const int32_t *yl = lines[0], *ul = lines[1], *vl = lines[2];
    // Rounding and brightness are folded into one constant that reaches all three colours through
    // Y.
    const int64_t round = (INT64_C(1) << (CSC_SHIFT - 1)) + k.bright;
    for (int x = 0; x < w; x++) {
      const int64_t Y = (yl[x] - k.y_off) * k.y_mul + round;
      // Chroma is repeated, not interpolated: with hs = 1, pixels 6 and 7 both use sample 3.
      const int64_t U = ul[x >> hs] - k.c_off;
      const int64_t V = vl[x >> hs] - k.c_off;
      // Results may fall outside the valid range here; the clamp comes with the reduction to
      // output depth.
      r[x] = static_cast<int32_t>((Y + k.v_r * V) >> CSC_SHIFT);
      g[x] = static_cast<int32_t>((Y - k.u_g * U - k.v_g * V) >> CSC_SHIFT);
      b[x] = static_cast<int32_t>((Y + k.u_b * U) >> CSC_SHIFT);
    }
    comp_src[0] = r;
    comp_src[1] = g;
    comp_src[2] = b;
    comp_w[0] = comp_w[1] = comp_w[2] = w;
  } else {
    for (int c = 0; c < nb && c < 3; c++) {
      if (c == alpha_c) continue;
      const bool chroma = is_chroma(f, c);
      comp_src[c] = lines[c];
      comp_w[c] = chroma ? cw : w;
    }
  }
  if (alpha_c >= 0) {
    comp_src[alpha_c] = lines[3];
    comp_w[alpha_c] = w;
  }

  if (st->blend_alpha) {
    // Colour over a background (black, or a checkerboard of two greys in
    // 16x16 squares), weighted by the source alpha.
    const int P = st->prec, D = st->in_depth;
    const int64_t full = ((INT64_C(1) << D) - 1) << (P - D);
    // Reading out_line directly relies on pipeline_setup, which turns blend_alpha off when the
    // alpha plane is inactive.
    const int32_t *al = st->plane[3].out_line.get();
    const bool rgb_out = st->rgb_model || st->dst_yuv_to_rgb;
    const bool checker = st->alpha_blend_mode == SCALER_ALPHA_BLEND_CHECKERBOARD;
    const int64_t base = rgb_out ? 0 : st->blend_y_off;
    const int64_t span = rgb_out ? full : st->blend_y_scale;
    // The greys lie at 40 and 60 percent of the span: for base 0 and span 32640 they are 13056 and
    // 19584.
    const int64_t dark = base + span * 102 / 255, light = base + span * 153 / 255;
    const int ncol = rgb_out ? 3 : 1;
    for (int c = 0; c < ncol; c++) {
      // After a YUV to RGB conversion s and t are the same line, which works because each pixel is
      // read before it is written.
      int32_t *t = st->conv_line[c].get();
      const int32_t *s = comp_src[c];
      for (int x = 0; x < w; x++) {
        // Filters with negative taps can push alpha past its limits, and an unclamped weight would
        // extrapolate beyond both colours.
        const int64_t a = al[x] < 0 ? 0 : al[x] > full ? full : al[x];
        const int64_t bg = !checker ? base : (((x >> 4) ^ (y >> 4)) & 1) ? light : dark;
        t[x] = static_cast<int32_t>((s[x] * a + bg * (full - a)) / full);
      }
      comp_src[c] = t;
    }
    if (!rgb_out) {
      // Black and the greys all have neutral chroma, so blending just scales the distance from
      // mid-scale by alpha, whatever the pattern.
      const int64_t off = INT64_C(1) << (P - 1);
      for (int c = 1; c < 3 && c < nb; c++) {
        if (!is_chroma(f, c) || !with_chroma) continue;
        int32_t *t = st->conv_line[c].get();
        const int32_t *s = comp_src[c];
        const int hs = f.h_shift;
        for (int x = 0; x < comp_w[c]; x++) {
          // Uses alpha from the first luma column the chroma sample covers, held inside the line.
          const int xa = (x << hs) < w ? x << hs : w - 1;
          const int64_t a = al[xa] < 0 ? 0 : al[xa] > full ? full : al[xa];
          t[x] = static_cast<int32_t>(off + (s[x] - off) * a / full);
        }
        comp_src[c] = t;
      }
    }
  }

  const bool ed = st->dither == SCALER_DITHER_ED;
  output_clear_row(f, dst, stride, y, w, with_chroma);
  for (int c = 0; c < nb; c++) {
    if (!comp_src[c]) continue;
    const bool chroma = is_chroma(f, c);
    if (chroma && !with_chroma) continue;
    const int out_row = chroma ? y >> f.v_shift : y;
    const Dither dk = dither_kind(st, c);
    int32_t *err_cur = nullptr, *err_next = nullptr;
    if (dk == Dither::ED && ed && st->dither_rows) {
      // The two error rows swap roles by parity: what one row writes as err_next is err_cur for
      // the following one. Chroma counts its own rows, since parity of y would not alternate for
      // it.
      const int parity = (chroma ? y >> f.v_shift : y) & 1;
      err_cur = st->dither_error[c].get() + (parity ? w + 2 : 0);
      err_next = st->dither_error[c].get() + (parity ? 0 : w + 2);
    }
    // Error diffusion without error rows falls back to the ordered dither, which needs no state.
    const Dither how = err_cur ? dk : (dk == Dither::ED ? Dither::BAYER : dk);
    // The direct byte path skips comp_line, where the gamma table is applied, so gamma-mapped
    // colours cannot take it.
    if ((!st->gamma_out || c == alpha_c) &&
        reduce_store_bytes(f, dst, stride, c, out_row, comp_src[c], comp_w[c], st->map[c], how, y))
      continue;
    uint16_t *out = st->comp_line[c].get();
    reduce_line(comp_src[c], comp_w[c], st->map[c], how, y, err_cur, err_next, out);
    if (st->gamma_out && c != alpha_c) {
      // The table is indexed by the reduced code, so it must cover 0 up to the component's max.
      // Alpha is not gamma-mapped.
      for (int x = 0; x < comp_w[c]; x++) out[x] = st->gamma_out[out[x]];
    }
    output_store_component(f, dst, stride, c, out_row, comp_w[c], out);
  }
}
