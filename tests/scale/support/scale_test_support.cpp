/*
 * Gives the scaler tests pictures whose pixels can be read and written by component whatever the
 * memory layout, and helpers that build a scaler and feed it a picture whole or in slices. get()
 * and set() locate a sample with comp_ptr() and handle byte order with load() and store(), while
 * bitstream formats go through the image line functions. The fill functions build on set(), except
 * for palette formats, which they write directly. After a conversion, bytes() flattens the visible
 * rows for comparison.
 */
#include "scale_test_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "util/imgutils.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

// The scaler tests run thousands of conversions; only errors are shown
// unless a test captures the log.
const int g_quiet = (log_set_level(LOG_ERROR), 0);

// Size of the smallest word that holds the component, judged by its top bit. Shift 5 with depth 6
// reaches bit 11 and needs 2 bytes; shift 0 with depth 5 needs 1, even inside a 16-bit pixel.
inline int word_bytes(const PixelComponent &c) {
  const int top = c.shift + c.depth;
  return top <= 8 ? 1 : top <= 16 ? 2 : 4;
}

}  // namespace

TestPicture::TestPicture(int w_, int h_, AVPixFmt f) : fmt(f), w(w_), h(h_) {
  // A failed allocation shows only as a null data[0], since a constructor has no return value.
  if (image_alloc(data, linesize, w, h, fmt, 32) < 0) {
    data[0] = nullptr;
    return;
  }
  const PixelFormatInfo *d = pixfmt_info(fmt);
  size_t sizes[4] = {};
  // Clears whole planes, padding included. set() reads a word before changing part of it, so the
  // bits it keeps must have a defined value. The palette plane is left out.
  if (image_fill_plane_sizes(sizes, fmt, h, linesize) >= 0) {
    for (int p = 0; p < 4; p++)
      if (data[p] && sizes[p] && !(d->flags & PF_PAL && p == 1)) memset(data[p], 0, sizes[p]);
  }
}

TestPicture::~TestPicture() { mem_free(data[0]); }

// Copies just the visible bytes of each line, so pictures with different line sizes can be
// compared.
std::vector<uint8_t> TestPicture::bytes() const {
  std::vector<uint8_t> out;
  const PixelFormatInfo *d = pixfmt_info(fmt);
  int planes = 0;
  // Components may share a plane, so the count comes from the highest plane number: NV12 has three
  // components but two planes.
  for (int c = 0; c < d->nb_components; c++) planes = std::max(planes, d->comp[c].plane + 1);
  for (int p = 0; p < planes; p++) {
    const int bytes = image_linesize(fmt, w, p);
    const bool chroma = p > 0 && p < 3 && !(d->flags & PF_RGB) && d->nb_components > 2 &&
                        !((d->flags & PF_ALPHA) && d->comp[3].plane == p);
    // Negating before and after the shift rounds up, so an odd height keeps its last chroma row:
    // 563 rows give 282.
    const int rows = chroma ? -((-h) >> d->log2_chroma_h) : h;
    for (int r = 0; r < rows; r++) {
      const uint8_t *l = data[p] + static_cast<ptrdiff_t>(r) * linesize[p];
      out.insert(out.end(), l, l + bytes);
    }
  }
  return out;
}

namespace {

// Pixel (x, y) of component c: plane position of the containing word.
uint8_t *comp_ptr(const TestPicture &p, int c, int x, int y, int *bytes) {
  const PixelFormatInfo *d = pixfmt_info(p.fmt);
  const PixelComponent &comp = d->comp[c];
  // Here chroma is told by component index, not by plane, so it also works where both chroma
  // components share a plane. Rounding x and y down keeps the last pixel of an odd size inside the
  // plane.
  const bool chroma = (c == 1 || c == 2) && !(d->flags & PF_RGB) && d->nb_components > 2;
  const int xx = chroma ? x >> d->log2_chroma_w : x;
  const int yy = chroma ? y >> d->log2_chroma_h : y;
  *bytes = (d->flags & PF_FLOAT) ? 4 : word_bytes(comp);
  // In a big-endian 16-bit word the low byte comes second, so a component read as a single byte
  // needs one more step.
  return p.data[comp.plane] + static_cast<ptrdiff_t>(yy) * p.linesize[comp.plane] + xx * comp.step + comp.offset +
         (*bytes == 1 && (d->flags & PF_BE) ? 1 : 0);
}

// Gathers the bytes from the most significant down, whatever the host's byte order: 34 12 in
// little-endian and 12 34 in big-endian both give 0x1234.
uint32_t load(const uint8_t *q, int bytes, bool be) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; i++) v = (v << 8) | q[be ? i : bytes - 1 - i];
  return v;
}

void store(uint8_t *q, int bytes, bool be, uint32_t v) {
  for (int i = 0; i < bytes; i++) q[be ? bytes - 1 - i : i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

int TestPicture::get(int c, int x, int y) const {
  const PixelFormatInfo *d = pixfmt_info(fmt);
  // Pixels in these formats share bytes, so no byte pointer can name one. The line reader fetches
  // a run of one pixel into a 16-bit value.
  if (d->flags & PF_BITSTREAM) {
    const int linesizes[4] = {linesize[0], linesize[1], linesize[2], linesize[3]};
    uint16_t v = 0;
    image_read_line(&v, data, linesizes, d, x, y, c, 1, 0, 2);
    return v;
  }
  int bytes;
  const uint8_t *q = comp_ptr(*this, c, x, y, &bytes);
  const uint32_t word = load(q, bytes, d->flags & PF_BE);
  if (d->flags & PF_FLOAT) {
    float f;
    memcpy(&f, &word, 4);
    // Adding 0.5 rounds to nearest, so a value from 0 to 65535 stored by set() comes back
    // unchanged.
    return static_cast<int>(f * 65535.0f + 0.5f);
  }
  const PixelComponent &comp = d->comp[c];
  return static_cast<int>((word >> comp.shift) & ((1u << comp.depth) - 1));
}

void TestPicture::set(int c, int x, int y, int v) {
  const PixelFormatInfo *d = pixfmt_info(fmt);
  if (d->flags & PF_BITSTREAM) {
    const int linesizes[4] = {linesize[0], linesize[1], linesize[2], linesize[3]};
    uint16_t v16 = static_cast<uint16_t>(v);
    image_write_line(&v16, data, linesizes, d, x, y, c, 1, 2);
    return;
  }
  int bytes;
  uint8_t *q = comp_ptr(*this, c, x, y, &bytes);
  const bool be = d->flags & PF_BE;
  if (d->flags & PF_FLOAT) {
    const float f = static_cast<float>(v) / 65535.0f;
    uint32_t bits;
    memcpy(&bits, &f, 4);
    store(q, 4, be, bits);
    return;
  }
  const PixelComponent &comp = d->comp[c];
  // Only the component's own bits are replaced, since others may live in the same word. Shift 5
  // with depth 6 gives mask 0x07E0; bits of v beyond the depth are dropped.
  const uint32_t mask = ((1u << comp.depth) - 1) << comp.shift;
  const uint32_t word = load(q, bytes, be);
  store(q, bytes, be, (word & ~mask) | ((static_cast<uint32_t>(v) << comp.shift) & mask));
}

void TestPicture::fill(const int value[4]) {
  const PixelFormatInfo *d = pixfmt_info(fmt);
  if (d->flags & PF_PAL) {
    // Each pixel gets index 0, and entry 0 gets the colour, with value[3] in the top byte: {1, 2,
    // 3, 255} becomes 0xFF010203.
    for (int y = 0; y < h; y++) memset(data[0] + static_cast<ptrdiff_t>(y) * linesize[0], 0, w);
    const uint32_t entry = (static_cast<uint32_t>(value[3]) << 24) | (static_cast<uint32_t>(value[0]) << 16) |
                           (static_cast<uint32_t>(value[1]) << 8) | static_cast<uint32_t>(value[2]);
    memcpy(data[1], &entry, 4);
    return;
  }
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      for (int c = 0; c < d->nb_components; c++) set(c, x, y, value[c]);
}

void fill_noise(TestPicture &p, uint32_t seed) {
  const PixelFormatInfo *d = pixfmt_info(p.fmt);
  // Spreads small seeds over all 32 bits. The added 1 keeps seed 0 from giving a zero state, in
  // which xorshift would stay stuck.
  uint32_t s = seed * 2654435761u + 1;
  auto next = [&]() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  };
  if (d->flags & PF_PAL) {
    for (int y = 0; y < p.h; y++)
      for (int x = 0; x < p.w; x++) p.data[0][y * p.linesize[0] + x] = static_cast<uint8_t>(next());
    for (int i = 0; i < 256; i++) {
      uint32_t e = next();
      memcpy(p.data[1] + 4 * i, &e, 4);
    }
    return;
  }
  for (int y = 0; y < p.h; y++)
    for (int x = 0; x < p.w; x++)
      for (int c = 0; c < d->nb_components; c++) {
        // Float samples use the 0 to 65535 scale of get() and set(), hence 16 bits of noise.
        const int depth = (d->flags & PF_FLOAT) ? 16 : d->comp[c].depth;
        p.set(c, x, y, static_cast<int>(next() & ((1u << depth) - 1)));
      }
}

int scale_picture(ScalerContext *ctx, const TestPicture &src, TestPicture &dst) {
  return scaler_scale(ctx, src.data, src.linesize, 0, src.h, dst.data, dst.linesize);
}

int scale_in_slices(ScalerContext *ctx, const TestPicture &src, TestPicture &dst, int slice_h) {
  int total = 0;
  for (int y = 0; y < src.h; y += slice_h) {
    // The last slice is cut to the rows that remain. slice_h must be positive or the loop would
    // not advance. A negative result ends the run at once and is returned instead of a row count.
    const int h = std::min(slice_h, src.h - y);
    const int ret = scaler_scale(ctx, src.data, src.linesize, y, h, dst.data, dst.linesize);
    if (ret < 0) return ret;
    total += ret;
  }
  return total;
}

ScalerContext *make_scaler(int sw, int sh, AVPixFmt sf, int dw, int dh, AVPixFmt df, int flags, int threads,
                           int src_range, int dst_range, int dither) {
  ScalerContext *ctx = scaler_alloc();
  if (!ctx) return nullptr;
  ctx->src_w = sw;
  ctx->src_h = sh;
  ctx->src_format = sf;
  ctx->dst_w = dw;
  ctx->dst_h = dh;
  ctx->dst_format = df;
  ctx->flags = flags;
  ctx->threads = threads;
  ctx->src_range = src_range;
  ctx->dst_range = dst_range;
  // A negative dither keeps the value scaler_alloc() set.
  if (dither >= 0) ctx->dither = dither;
  // When init fails, returning null depends on scaler_free() clearing the pointer it is given. On
  // success the caller owns the context and must free it.
  if (scaler_init(ctx, nullptr, nullptr) < 0) scaler_free(&ctx);
  return ctx;
}
