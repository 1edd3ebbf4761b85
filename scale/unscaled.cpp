// Special converters for same-size conversions that need no filtering:
// copies, byte swaps, repacking between layouts of the same components,
// gray <-> YUV, 8-bit YUV -> packed RGB, and Bayer demosaicing.
#include <algorithm>
#include <cstring>

#include "scale/scaler_internal.h"
#include "util/error.h"
#include "util/imgutils.h"
#include "util/log.h"

namespace {

// Size of the storage word that holds the component, found from its highest used bit: 10 bits at
// shift 6 end at bit 16 and need 2 bytes, 10 bits at shift 20 need 4.
inline int word_bytes(const PixelComponent &c) {
  const int top = c.shift + c.depth;
  return top <= 8 ? 1 : top <= 16 ? 2 : 4;
}

// Whether plane p of f holds chroma (subsampled rows).
bool chroma_plane(const FormatInfo &f, int p) {
  if (f.kind != FmtKind::YUV) return false;
  // Interleaved chroma counts, since its plane differs from luma's. In packed YUV all components
  // share the luma plane, so no plane is treated as subsampled.
  for (int c = 1; c < 3; c++)
    if (f.desc->comp[c].plane == p && f.desc->comp[0].plane != p) return true;
  return false;
}

// Highest plane index in use plus one, not a count of distinct planes. For palette formats the
// result is forced to 2 so that the table in plane 1 is included.
int plane_count(const FormatInfo &f) {
  int n = 0;
  for (int c = 0; c < f.desc->nb_components; c++) n = std::max(n, f.desc->comp[c].plane + 1);
  if (f.kind == FmtKind::PAL) n = 2;
  return n;
}

// Gives the half-open range of plane rows behind picture rows y to y + h - 1. Chroma rounds
// outwards: y = 4, h = 3 with v_shift 1 gives rows 2 to 4, so the chroma of an odd last row is
// included.
void row_span(const FormatInfo &f, int p, int y, int h, int *r0, int *r1) {
  if (chroma_plane(f, p)) {
    *r0 = y >> f.v_shift;
    *r1 = -((-(y + h)) >> f.v_shift);
  } else {
    *r0 = y;
    *r1 = y + h;
  }
}

// Converters receive only the state, so the picture width comes from the first pipeline plane.
// That field must be set even when the generic pipeline never runs.
int width_of(const ScalerState *st) { return st->plane[0].src_w; }

int convert_copy(ScalerState *st, const uint8_t *const src[4], const int ss[4], int y, int h, uint8_t *const dst[4],
                 const int ds[4]) {
  const FormatInfo &f = st->src;
  const int w = width_of(st);
  const int planes = plane_count(f);
  for (int p = 0; p < planes; p++) {
    // The palette is a table of 256 four-byte entries, not rows of pixels, so it bypasses the row
    // loop. Copying it only at row 0 means it goes over once per picture, and with slice threads
    // only the worker whose range starts at row 0 writes it.
    if (f.kind == FmtKind::PAL && p == 1) {
      if (y == 0) memcpy(dst[1], src[1], 256 * 4);
      continue;
    }
    const int bytes = image_linesize(f.fmt, w, p);
    if (bytes <= 0) continue;
    int r0, r1;
    row_span(f, p, y, h, &r0, &r1);
    for (int r = r0; r < r1; r++)
      memcpy(dst[p] + static_cast<ptrdiff_t>(r) * ds[p], src[p] + static_cast<ptrdiff_t>(r) * ss[p],
             static_cast<size_t>(bytes));
  }
  return h;
}

// One swap size serves the whole row, so the widest component decides: a low component may fit in
// one byte while another in the same word reaches into the second or fourth. The minimum is 2, as
// single bytes have no order to swap.
int swap_word_bytes(const FormatInfo &f) {
  int bytes = 2;
  for (int c = 0; c < f.desc->nb_components; c++) bytes = std::max(bytes, word_bytes(f.desc->comp[c]));
  if (f.is_float) bytes = 4;
  return bytes;
}

int convert_swap(ScalerState *st, const uint8_t *const src[4], const int ss[4], int y, int h, uint8_t *const dst[4],
                 const int ds[4]) {
  const FormatInfo &f = st->src;
  const int w = width_of(st);
  const int planes = plane_count(f);
  const int wb = swap_word_bytes(f);
  for (int p = 0; p < planes; p++) {
    const int bytes = image_linesize(f.fmt, w, p);
    if (bytes <= 0) continue;
    int r0, r1;
    row_span(f, p, y, h, &r0, &r1);
    for (int r = r0; r < r1; r++) {
      const uint8_t *s = src[p] + static_cast<ptrdiff_t>(r) * ss[p];
      uint8_t *d = dst[p] + static_cast<ptrdiff_t>(r) * ds[p];
      int i = 0;
      if (wb == 2) {
        for (; i + 1 < bytes; i += 2) {
          // Both bytes are read before either is written, so the swap also works when source and
          // destination are the same row. The four-byte branch does likewise.
          const uint8_t a = s[i], b = s[i + 1];
          d[i] = b;
          d[i + 1] = a;
        }
      } else {
        for (; i + 3 < bytes; i += 4) {
          const uint8_t a = s[i], b = s[i + 1], c = s[i + 2], e = s[i + 3];
          d[i] = e;
          d[i + 1] = c;
          d[i + 2] = b;
          d[i + 3] = a;
        }
      }
      // Bytes left over after the last whole word are copied unswapped: a 7-byte row with 4-byte
      // words swaps the first 4 and copies 3.
      for (; i < bytes; i++) d[i] = s[i];
    }
  }
  return h;
}

// Such a component can be moved as a single byte without masking or shifting. This selects the
// direct path in convert_repack and is required of each component in is_packed_rgb8.
bool plain_byte(const PixelComponent &c) { return c.depth == 8 && c.shift == 0 && word_bytes(c) == 1; }

// Same components in another layout: every value keeps its depth.
int convert_repack(ScalerState *st, const uint8_t *const src[4], const int ss[4], int y, int h, uint8_t *const dst[4],
                   const int ds[4]) {
  const FormatInfo &sf = st->src, &df = st->dst;
  const int w = width_of(st);
  // Chroma width rounded up, so 5 pixels with h_shift 1 need 3 samples.
  const int cw = -((-w) >> df.h_shift);
  const int vmask = (1 << df.v_shift) - 1;
  // Scratch line shared by the converters that go through 16-bit values. It must hold a full
  // picture width, and each component has to be stored before the next one is read into it.
  uint16_t *tmp = st->comp_line[0].get();
  // Alpha is component 1 in a two-component gray format and component 3 otherwise; -1 marks a
  // format without alpha.
  const int s_alpha = sf.alpha ? (sf.nb_components == 2 ? 1 : 3) : -1;
  const int d_alpha = df.alpha ? (df.nb_components == 2 ? 1 : 3) : -1;
  const int colours = df.nb_components - (df.alpha ? 1 : 0);
  for (int r = y; r < y + h; r++) {
    // Based on the picture row, not the position within the slice. With v_shift 1, rows 0, 2 and 4
    // carry chroma and the odd rows write only full-height components.
    const bool chroma_row = (r & vmask) == 0;
    // Clearing has to come before the stores, or it would wipe them. The flag keeps row 1 from
    // clearing the chroma line that row 0 has just filled when both share it.
    output_clear_row(df, dst, ds, r, w, chroma_row);
    for (int c = 0; c < df.nb_components; c++) {
      const bool chroma = df.kind == FmtKind::YUV && (c == 1 || c == 2);
      if (chroma && !chroma_row) continue;
      const int n = chroma ? cw : w;
      const int row = chroma ? r >> df.v_shift : r;
      const int sc = c == d_alpha ? s_alpha : c;
      const PixelComponent &dc = df.desc->comp[c];
      // The destination gains an alpha channel that the source lacks, so it is filled as opaque:
      // 255 at 8 bits, 1023 at 10. Handling this first also keeps sc = -1 from being used as an
      // index below.
      if (c == d_alpha && s_alpha < 0) {
        const uint16_t max = static_cast<uint16_t>((1u << dc.depth) - 1);
        for (int x = 0; x < n; x++) tmp[x] = max;
        output_store_component(df, dst, ds, c, row, n, tmp);
        continue;
      }
      if (c >= colours && c != d_alpha) continue;
      const PixelComponent &scp = sf.desc->comp[sc];
      if (!sf.bitstream && !df.bitstream && plain_byte(scp) && plain_byte(dc)) {
        const uint8_t *s = src[scp.plane] + static_cast<ptrdiff_t>(row) * ss[scp.plane] + scp.offset;
        uint8_t *d = dst[dc.plane] + static_cast<ptrdiff_t>(row) * ds[dc.plane] + dc.offset;
        // The steps tell planar from interleaved samples. Splitting interleaved chroma into planes
        // is step 2 to 1, joining planes is 1 to 2, and packed pixels of 3 or 4 bytes take the
        // general loop.
        if (scp.step == 1 && dc.step == 1) {
          memcpy(d, s, static_cast<size_t>(n));
        } else if (scp.step == 2 && dc.step == 1) {
          for (int x = 0; x < n; x++) d[x] = s[2 * x];
        } else if (scp.step == 1 && dc.step == 2) {
          for (int x = 0; x < n; x++) d[2 * x] = s[x];
        } else {
          const int sst = scp.step, dst_step = dc.step;
          for (int x = 0; x < n; x++) d[x * dst_step] = s[x * sst];
        }
        continue;
      }
      // Values are read at the source's own depth and stored unscaled, which is correct only
      // because repackable() accepts nothing but equal component depths.
      input_read_component(sf, src, ss, sc, row, n, tmp, scp.depth);
      output_store_component(df, dst, ds, c, row, n, tmp);
    }
  }
  return h;
}

// Luma passes through unchanged, since unscaled_find() picks this converter only for equal depths
// and ranges. Chroma is written at its midpoint, which means no colour.
int convert_gray_to_yuv(ScalerState *st, const uint8_t *const src[4], const int ss[4], int y, int h,
                        uint8_t *const dst[4], const int ds[4]) {
  const FormatInfo &sf = st->src, &df = st->dst;
  const int w = width_of(st);
  const int cw = -((-w) >> df.h_shift);
  const int vmask = (1 << df.v_shift) - 1;
  uint16_t *tmp = st->comp_line[0].get();
  const int depth = df.desc->comp[0].depth;
  for (int r = y; r < y + h; r++) {
    const bool chroma_row = (r & vmask) == 0;
    output_clear_row(df, dst, ds, r, w, chroma_row);
    input_read_component(sf, src, ss, 0, r, w, tmp, depth);
    output_store_component(df, dst, ds, 0, r, w, tmp);
    if (df.alpha) {
      // Gray formats keep alpha in component 1, YUV formats in component 3. The luma line is
      // already stored, so the scratch line can be reused.
      if (sf.alpha)
        input_read_component(sf, src, ss, 1, r, w, tmp, depth);
      else
        for (int x = 0; x < w; x++) tmp[x] = static_cast<uint16_t>((1u << depth) - 1);
      output_store_component(df, dst, ds, 3, r, w, tmp);
    }
    if (chroma_row) {
      // The neutral value is half the range: 128 at 8 bits, 512 at 10.
      for (int x = 0; x < cw; x++) tmp[x] = static_cast<uint16_t>(1u << (depth - 1));
      output_store_component(df, dst, ds, 1, r >> df.v_shift, cw, tmp);
      output_store_component(df, dst, ds, 2, r >> df.v_shift, cw, tmp);
    }
  }
  return h;
}

// Keeps the luma component and discards chroma. No rescaling is needed because unscaled_find()
// requires equal depths and ranges; alpha moves from component 3 to component 1, or is filled as
// opaque.
int convert_yuv_to_gray(ScalerState *st, const uint8_t *const src[4], const int ss[4], int y, int h,
                        uint8_t *const dst[4], const int ds[4]) {
  const FormatInfo &sf = st->src, &df = st->dst;
  const int w = width_of(st);
  uint16_t *tmp = st->comp_line[0].get();
  const int depth = df.desc->comp[0].depth;
  for (int r = y; r < y + h; r++) {
    output_clear_row(df, dst, ds, r, w, true);
    input_read_component(sf, src, ss, 0, r, w, tmp, depth);
    output_store_component(df, dst, ds, 0, r, w, tmp);
    if (df.alpha) {
      if (sf.alpha)
        input_read_component(sf, src, ss, 3, r, w, tmp, depth);
      else
        for (int x = 0; x < w; x++) tmp[x] = static_cast<uint16_t>((1u << depth) - 1);
      output_store_component(df, dst, ds, 1, r, w, tmp);
    }
  }
  return h;
}

inline uint8_t clip8(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// 8-bit planar YUV to packed 8-bit RGB; chroma is taken from the sample
// covering each pixel. The per-value contributions come from tables built
// at initialisation (16 fraction bits).
int convert_yuv_to_rgb8(ScalerState *st, const uint8_t *const src[4], const int ss[4], int y, int h,
                        uint8_t *const dst[4], const int ds[4]) {
  const FormatInfo &sf = st->src, &df = st->dst;
  const int w = width_of(st);
  const int32_t *ty = st->rgb8_tables.get();
  // The five 256-entry tables lie back to back in the order Y, V to red, U to green, V to green, U
  // to blue. unscaled_build_rgb8_tables() must fill them in the same order.
  const int32_t *tvr = ty + 256, *tug = ty + 512, *tvg = ty + 768, *tub = ty + 1024;
  const int hs = sf.h_shift, vs = sf.v_shift;
  const PixelComponent *dc = df.desc->comp;
  const int step = dc[0].step;
  const int ro = dc[0].offset, go = dc[1].offset, bo = dc[2].offset;
  // The byte offsets of a four-byte pixel add up to 0 + 1 + 2 + 3 = 6, so subtracting the three
  // colour offsets finds the unused byte: offsets 1, 2 and 3 leave byte 0.
  const int ao = df.alpha ? dc[3].offset : -1;
  // The byte no component uses (0rgb-style layouts) is written opaque.
  const int pad = step == 4 && ao < 0 ? 6 - ro - go - bo : -1;
  // Writes one pixel. The green term is subtracted, so its tables hold the amount to take away.
  // The luma entry already includes one half, which makes the shift by 16 round to nearest before
  // clipping.
  auto put = [&](uint8_t *d, int32_t Y, int32_t rc, int32_t gc, int32_t bc, const uint8_t *al, int x) {
    d[ro] = clip8((Y + rc) >> 16);
    d[go] = clip8((Y - gc) >> 16);
    d[bo] = clip8((Y + bc) >> 16);
    if (ao >= 0) d[ao] = al ? al[x] : 255;
    if (pad >= 0) d[pad] = 255;
  };
  for (int r = y; r < y + h; r++) {
    const uint8_t *yl = src[0] + static_cast<ptrdiff_t>(r) * ss[0];
    const uint8_t *ul = src[1] + static_cast<ptrdiff_t>(r >> vs) * ss[1];
    const uint8_t *vl = src[2] + static_cast<ptrdiff_t>(r >> vs) * ss[2];
    const uint8_t *al = sf.alpha ? src[3] + static_cast<ptrdiff_t>(r) * ss[3] : nullptr;
    uint8_t *d = dst[0] + static_cast<ptrdiff_t>(r) * ds[0];
    if (hs == 1) {
      // One chroma sample serves two pixels.
      int x = 0;
      for (; x + 1 < w; x += 2, d += 2 * step) {
        const int cu = ul[x >> 1], cv = vl[x >> 1];
        const int32_t rc = tvr[cv], gc = tug[cu] + tvg[cv], bc = tub[cu];
        put(d, ty[yl[x]], rc, gc, bc, al, x);
        put(d + step, ty[yl[x + 1]], rc, gc, bc, al, x + 1);
      }
      // An odd width leaves one pixel that has a chroma sample to itself: at w = 5, pixel 4 uses
      // sample 2.
      if (x < w) {
        const int cu = ul[x >> 1], cv = vl[x >> 1];
        put(d, ty[yl[x]], tvr[cv], tug[cu] + tvg[cv], tub[cu], al, x);
      }
      continue;
    }
    // Only full-width chroma gets here, because is_planar_yuv8() limits h_shift to 0 or 1.
    for (int x = 0; x < w; x++, d += step) {
      const int cu = ul[x], cv = vl[x];
      put(d, ty[yl[x]], tvr[cv], tug[cu] + tvg[cv], tub[cu], al, x);
    }
  }
  return h;
}

// Passes the height of the whole picture besides that of the slice, so lum_rows.src_h must be set
// although no row ring is used here.
int convert_bayer(ScalerState *st, const uint8_t *const src[4], const int ss[4], int y, int h, uint8_t *const dst[4],
                  const int ds[4]) {
  return bayer_to_rgb(st->src, st->dst.fmt, src, ss, y, h, width_of(st), st->lum_rows.src_h, dst, ds);
}

// Matches what convert_yuv_to_rgb8 assumes: component c sits in plane c with adjacent bytes, and
// one chroma sample spans at most two pixels. Interleaved chroma fails because two components
// share a plane.
bool is_planar_yuv8(const FormatInfo &f) {
  if (f.kind != FmtKind::YUV || f.depth != 8 || f.nb_components < 3) return false;
  for (int c = 0; c < f.nb_components; c++)
    if (f.desc->comp[c].plane != c || f.desc->comp[c].step != 1) return false;
  return f.v_shift <= 1 && f.h_shift <= 1;
}

bool is_packed_rgb8(const FormatInfo &f) {
  if (f.kind != FmtKind::RGB || f.desc->flags & PF_PLANAR || f.bitstream || f.is_float) return false;
  const int step = f.desc->comp[0].step;
  if (step != 3 && step != 4) return false;
  for (int c = 0; c < f.nb_components; c++)
    if (!plain_byte(f.desc->comp[c]) || f.desc->comp[c].step != step || f.desc->comp[c].plane != 0) return false;
  return true;
}

// Same family, components, subsampling and depths: a pure layout change.
bool repackable(const ScalerState *st, int alpha_blend) {
  const FormatInfo &s = st->src, &d = st->dst;
  if (s.kind != d.kind || (s.kind != FmtKind::YUV && s.kind != FmtKind::RGB && s.kind != FmtKind::GRAY)) return false;
  // Floats are excluded because convert_repack carries values as 16-bit integers.
  if (s.is_float || d.is_float || s.bitstream != d.bitstream) return false;
  if (s.h_shift != d.h_shift || s.v_shift != d.v_shift) return false;
  // Alpha is left out of the count, so three colours with and without alpha still match;
  // convert_repack then drops the channel or fills it as opaque.
  const int sc = s.nb_components - (s.alpha ? 1 : 0), dc = d.nb_components - (d.alpha ? 1 : 0);
  if (sc != dc) return false;
  for (int c = 0; c < sc; c++)
    if (s.desc->comp[c].depth != d.desc->comp[c].depth) return false;
  if (s.alpha && d.alpha && s.desc->comp[s.nb_components == 2 ? 1 : 3].depth !=
                                d.desc->comp[d.nb_components == 2 ? 1 : 3].depth)
    return false;
  // Alpha may be dropped only when no blending is requested, since a layout change cannot mix the
  // picture with a background.
  if (s.alpha && !d.alpha && alpha_blend != SCALER_ALPHA_BLEND_NONE) return false;
  return true;
}

}  // namespace

// Tries the most specific converters first, from plain copy to table-based colour conversion, and
// returns null when a pair needs another path.
UnscaledFn unscaled_find(ScalerContext *ctx) noexcept {
  ScalerState *st = ctx->state;
  const FormatInfo &s = st->src, &d = st->dst;
  const bool ranges_equal = st->src_range == st->dst_range;
  const bool rgb_pair = format_is_rgb_family(s) && format_is_rgb_family(d);
  // A range difference matters only when YUV or gray is involved; between two RGB-family formats
  // it is ignored.
  const bool range_ok = ranges_equal || rgb_pair;
  if (s.kind == FmtKind::BAYER) {
    if ((s.depth <= 8 && d.fmt == PIXFMT_RGB24) || (s.depth > 8 && d.fmt == PIXFMT_RGB48LE)) return convert_bayer;
    return nullptr;
  }
  // Copying and byte swapping come before the input_ok and output_ok test, so they remain
  // available for formats that the scaler cannot otherwise read or write.
  if (s.fmt == d.fmt && format_copyable(s) && range_ok) return convert_copy;
  if (d.fmt == pixfmt_swap_endianness(s.fmt) && scaler_supported_endianness_conversion(s.fmt) && range_ok)
    return convert_swap;
  if (!s.input_ok || !d.output_ok) return nullptr;
  if (repackable(st, ctx->alpha_blend) && range_ok) return convert_repack;
  if (s.kind == FmtKind::GRAY && d.kind == FmtKind::YUV && ranges_equal && !s.is_float && !d.is_float &&
      s.depth == d.depth && !d.bitstream)
    return convert_gray_to_yuv;
  if (s.kind == FmtKind::YUV && d.kind == FmtKind::GRAY && ranges_equal && !s.is_float && !d.is_float &&
      s.depth == d.depth)
    return convert_yuv_to_gray;
  // Unlike the pairs above, the ranges may differ here, because offsets and gains are applied
  // through the tables.
  if (is_planar_yuv8(s) && is_packed_rgb8(d) && (!s.alpha || d.alpha || ctx->alpha_blend == SCALER_ALPHA_BLEND_NONE))
    return convert_yuv_to_rgb8;
  const char *sn = pixfmt_name(s.fmt), *dn = pixfmt_name(d.fmt);
  if (s.planar_rgb && d.kind == FmtKind::RGB && !d.planar_rgb)
    log_message(ctx, LOG_VERBOSE, "unsupported planar RGB conversion %s -> %s\n", sn, dn);
  else if (d.planar_rgb && s.kind == FmtKind::RGB && !s.planar_rgb)
    log_message(ctx, LOG_VERBOSE, "unsupported conversion to planar RGB %s -> %s\n", sn, dn);
  return nullptr;
}

// Tells the set-up code whether to build the tables first; convert_yuv_to_rgb8 reads them without
// checking that they exist.
bool unscaled_needs_rgb8_tables(UnscaledFn fn) noexcept { return fn == convert_yuv_to_rgb8; }

int unscaled_build_rgb8_tables(ScalerState *st) noexcept {
  st->rgb8_tables = mem_array<int32_t>(5 * 256);
  if (!st->rgb8_tables) return AVERR_NOMEM;
  const YuvToRgb &k = st->y2r;  // derived for 8-bit input at precision 8
  int32_t *t = st->rgb8_tables.get();
  constexpr int kDrop = CSC_SHIFT - 16;
  // Limiting entries to half the int32 range keeps the sum of two of them within 32 bits, while
  // the products themselves are formed in 64 bits.
  auto fit = [](int64_t v) {
    return static_cast<int32_t>(v > INT32_MAX / 2 ? INT32_MAX / 2 : v < INT32_MIN / 2 ? INT32_MIN / 2 : v);
  };
  for (int i = 0; i < 256; i++) {
    // Adds one half at 24 fraction bits; dropping 8 bits turns it into 32768, one half at 16. Only
    // the luma table carries this and the brightness, so each colour channel receives them exactly
    // once.
    t[i] = fit(((i - k.y_off) * k.y_mul + (INT64_C(1) << (CSC_SHIFT - 1)) + k.bright) >> kDrop);
    // Chroma is measured from its centre, so the entry at c_off is 0 in all four chroma tables and
    // neutral chroma leaves red, green and blue equal.
    const int64_t c = i - k.c_off;
    t[256 + i] = fit((c * k.v_r) >> kDrop);
    t[512 + i] = fit((c * k.u_g) >> kDrop);
    t[768 + i] = fit((c * k.v_g) >> kDrop);
    t[1024 + i] = fit((c * k.u_b) >> kDrop);
  }
  return 0;
}
