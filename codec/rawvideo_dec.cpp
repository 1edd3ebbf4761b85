// The "rawvideo" decoder: one packet holds one uncompressed picture, in any
// pixel format, possibly bottom-up, bit-packed, palettised or in one of the
// containers' historical variants.
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include "codec/decode.h"
#include "codec/decode_state.h"
#include "codec/rawvideo.h"
#include "util/buffer.h"
#include "util/error.h"
#include "util/frame.h"
#include "util/imgutils.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"
#include "util/pixfmt.h"

namespace {

constexpr uint32_t TAG_RAW = raw_tag('r', 'a', 'w', ' ');
constexpr uint32_t TAG_NO16 = raw_tag('N', 'O', '1', '6');
constexpr uint32_t TAG_WRAW = raw_tag('W', 'R', 'A', 'W');
constexpr uint32_t TAG_BIT = raw_tag('B', 'I', 'T', 0);
constexpr uint32_t TAG_CYUV = raw_tag('c', 'y', 'u', 'v');
constexpr uint32_t TAG_B0W1 = raw_tag('B', '0', 'W', '1');
constexpr uint32_t TAG_B1W0 = raw_tag('B', '1', 'W', '0');
constexpr uint32_t TAG_PAL8 = raw_tag('P', 'A', 'L', 8);
constexpr uint32_t TAG_YUV2 = raw_tag('y', 'u', 'v', '2');
constexpr uint32_t TAG_AVUP = raw_tag('A', 'V', 'u', 'p');
constexpr uint32_t TAG_AV1X = raw_tag('A', 'V', '1', 'x');
constexpr uint32_t TAG_YV12 = raw_tag('Y', 'V', '1', '2');
constexpr uint32_t TAG_YV24 = raw_tag('Y', 'V', '2', '4');
constexpr uint32_t TAG_YVU9 = raw_tag('Y', 'V', 'U', '9');
constexpr uint32_t TAG_I420 = raw_tag('I', '4', '2', '0');
constexpr uint32_t TAG_NV12 = raw_tag('N', 'V', '1', '2');
constexpr int PALETTE_SIZE = 1024;

struct RawDecoderState {
  const AVClass *av_class;
  int top;  // top field first: -1 unknown
  // PALETTE_SIZE bytes, allocated for palettised formats only. It lives across packets, so a
  // packet without a palette is shown with the last one.
  uint8_t *palette;
  int flip;
  int is_mono;
  int is_pal8;
  int is_nut_mono;
  int is_nut_pal8;
  int is_yuv2;
  int frame_size;  // picture bytes of the chosen format, palette excluded
  AVDataPool *pool;  // buffers for converted pictures
  // Payload size the pool was made for, without the padding.
  int pool_size;
};
// offsetof in the option table below is only guaranteed to work on a standard-layout type.
static_assert(std::is_standard_layout_v<RawDecoderState>);

const AVOption raw_options[] = {
    {"top", "top field first", offsetof(RawDecoderState, top), OPT_BOOLEAN, {.i64 = -1}, -1, 1,
     OPTF_DECODING | OPTF_VIDEO, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

const AVClass rawdec_class = {
    .name = "rawdec",
    .item_name_fn = default_item_name,
    .options = raw_options,
    .category = CAT_DECODER,
};

// Rounds up to a multiple of a, which need not be a power of two: align_up(33, 16) is 48. v must
// not be negative.
int align_up(int v, int a) { return (v + a - 1) / a * a; }

int raw_decode_init(AVCodecContext *ctx) {
  auto *s = static_cast<RawDecoderState *>(ctx->priv_data);
  const uint32_t tag = ctx->codec_tag;
  const int bpcs = ctx->bits_per_coded_sample;
  // A tag overrides the caller's pixel format, even when the lookup finds nothing and yields
  // PIXFMT_NONE. With no tag, or a BIT tag, the caller's format stands, and the bit depth is
  // consulted only if that format is unset.
  if (tag == TAG_NO16 || tag == TAG_RAW)
    ctx->pix_fmt = raw_pixfmt_of_tag(RAW_TAGS_QUICKTIME, uint32_t(bpcs));
  else if (tag == TAG_WRAW)
    ctx->pix_fmt = raw_pixfmt_of_tag(RAW_TAGS_AVI, uint32_t(bpcs));
  else if (tag && (tag & 0xFFFFFF) != TAG_BIT)
    ctx->pix_fmt = raw_pixfmt_of_tag(RAW_TAGS_FOURCC, tag);
  else if (ctx->pix_fmt == PIXFMT_NONE && bpcs)
    ctx->pix_fmt = raw_pixfmt_of_tag(RAW_TAGS_AVI, uint32_t(bpcs));

  const PixelFormatInfo *desc = pixfmt_info(ctx->pix_fmt);
  if (!desc) {
    log_message(ctx, LOG_ERROR, "Invalid pixel format.\n");
    return AVERR_INVAL;
  }
  if (desc->flags & PF_PAL) {
    s->palette = static_cast<uint8_t *>(mem_alloc_zeroed(PALETTE_SIZE));
    if (!s->palette) return AVERR_NOMEM;
    // At 1 bit, entry 0 starts as all ones and entry 1 as zeros, until a packet supplies a
    // palette.
    if (bpcs == 1) memset(s->palette, 0xFF, 4);
  }
  // The 9 bytes compared are the eight letters and the terminating zero, at the very end of the
  // extradata.
  if ((ctx->extradata_size >= 9 && !memcmp(ctx->extradata + ctx->extradata_size - 9, "BottomUp", 9)) ||
      tag == TAG_WRAW || tag == TAG_CYUV || tag == 3)
    s->flip = 1;
  // These flags depend on the format chosen above, so they must be set after it.
  s->is_mono = ctx->pix_fmt == PIXFMT_MONOW || ctx->pix_fmt == PIXFMT_MONOB;
  s->is_pal8 = ctx->pix_fmt == PIXFMT_PAL8;
  s->is_nut_mono = tag == TAG_B0W1 || tag == TAG_B1W0;
  s->is_nut_pal8 = tag == TAG_PAL8;
  s->is_yuv2 = ctx->pix_fmt == PIXFMT_YUYV422 && tag == TAG_YUV2;
  return 0;
}

int raw_decode_close(AVCodecContext *ctx) {
  auto *s = static_cast<RawDecoderState *>(ctx->priv_data);
  mem_free_and_null(&s->palette);
  data_pool_release(&s->pool);
  return 0;
}

// Gives a buffer of size bytes plus padding. The pool is rebuilt whenever the size differs from
// the last one; pool_size is set only once creation succeeds, and after a failure the null pool
// makes the next call try again.
AVDataRef *converted_buffer(RawDecoderState *s, int size) {
  if (!s->pool || s->pool_size != size) {
    data_pool_release(&s->pool);
    s->pool = data_pool_create(size_t(size) + PACKET_PADDING, nullptr);
    if (!s->pool) return nullptr;
    s->pool_size = size;
  }
  return data_pool_get(s->pool);
}

// Palette indices of 1, 2 or 4 bits (most significant first) to one byte per
// pixel; 8 bits and 1-bit mono rows are copied.
void unpack_row(uint8_t *dst, const uint8_t *src, int width, int bits, bool mono) {
  // Mono rows stay packed at eight pixels per byte, so a width of 10 copies 2 bytes.
  if (mono || bits == 8) {
    memcpy(dst, src, size_t(mono ? (width + 7) / 8 : width));
    return;
  }
  const int per_byte = 8 / bits;
  const int mask = (1 << bits) - 1;
  for (int x = 0; x < width; x++) {
    // With 2 bits and x = 5, the index is in byte 1 and the shift is 8 - 2 * 2 = 4, which picks
    // bits 5 and 4.
    int shift = 8 - bits * (x % per_byte + 1);
    dst[x] = uint8_t((src[x / per_byte] >> shift) & mask);
  }
}

// Samples of bits (9..15) bits, most significant bit first, widened to 16
// bits by repeating their top bits.
void widen_samples(uint8_t *dst, const uint8_t *src, int count, int bits, bool big_endian) {
  uint64_t acc = 0;
  int have = 0;
  for (int i = 0; i < count; i++) {
    // Bytes are pulled in only when needed, so src is never read past the last sample's byte. Used
    // bits stay in acc above the have unread ones and are masked off below.
    while (have < bits) {
      acc = acc << 8 | *src++;
      have += 8;
    }
    uint32_t v = uint32_t(acc >> (have - bits)) & ((1u << bits) - 1);
    have -= bits;
    // Repeating the top bits maps full scale to full scale: at 10 bits 0x3FF becomes 0xFFC0 | 0x3F
    // = 0xFFFF, and 0x200 becomes 0x8020.
    uint32_t w = (v << (16 - bits) | v >> (2 * bits - 16)) & 0xFFFF;
    if (big_endian) {
      dst[2 * i] = uint8_t(w >> 8);
      dst[2 * i + 1] = uint8_t(w);
    } else {
      dst[2 * i] = uint8_t(w);
      dst[2 * i + 1] = uint8_t(w >> 8);
    }
  }
}

// Formats whose lines may be padded in the packet. lay_out_planes applies the padding only if the
// data is long enough for it.
bool aligns_first_line(AVPixFmt fmt) {
  switch (fmt) {
    case PIXFMT_RGB24:
    case PIXFMT_BGR24:
    case PIXFMT_GRAY:
    case PIXFMT_RGB555LE:
    case PIXFMT_RGB555BE:
    case PIXFMT_RGB565LE:
    case PIXFMT_MONOW:
    case PIXFMT_MONOB:
    case PIXFMT_PAL8:
      return true;
    default:
      return false;
  }
}

// The bytes the picture is read from: the packet's own, or a converted copy.
struct RawBytes {
  const uint8_t *data = nullptr;
  int size = 0;
  // Passes to frame->buffers[0] in lay_out_planes; until then whoever fails must release it.
  AVDataRef *own = nullptr;  // the copy, when there is one
  bool converted = false;    // widened samples, exactly one picture long
  // Padding unit of the lines: 4 for the packet's own bytes, 16 after unpack_rows.
  int line_align = 4;
};

// The packet's line length; the packet holds at least h lines of it.
int packet_stride(AVCodecContext *ctx, const RawDecoderState *s, const AVPacket *pkt, int64_t *stride) {
  if (ctx->width <= 0) {
    log_message(ctx, LOG_ERROR, "width is not set\n");
    return AVERR_INVALIDDATA;
  }
  if (ctx->height <= 0) {
    log_message(ctx, LOG_ERROR, "height is not set\n");
    return AVERR_INVALIDDATA;
  }
  const int w = ctx->width, h = ctx->height;
  // These two tags get their stride from the width, since a palette may follow the picture and
  // spoil the division. A 4x2 PAL8 packet with 1024 palette bytes has 1032 bytes; 1032 / 2 would
  // give 516 instead of 4.
  if (s->is_nut_mono)
    *stride = (w + 7) / 8;
  else if (s->is_nut_pal8)
    *stride = w;
  else
    *stride = pkt->size / h;
  log_message(ctx, LOG_DEBUG, "PACKET SIZE: %d, STRIDE: %d\n", pkt->size, int(*stride));
  // The division yields 0 when the packet has fewer bytes than lines. The second test matters for
  // the strides taken from the width.
  if (*stride == 0 || pkt->size < *stride * h) {
    log_message(ctx, LOG_ERROR, "Packet too small (%d)\n", pkt->size);
    return AVERR_INVALIDDATA;
  }
  return 0;
}

// Palette indices or mono pixels, bits each, to one 16-aligned line per row.
int unpack_rows(AVCodecContext *ctx, RawDecoderState *s, const AVPacket *pkt, int64_t stride, int bits,
                RawBytes *b) {
  const int w = ctx->width, h = ctx->height;
  // Ten pixels at 4 bits read 5 bytes per line and write a line of 16; mono output stays packed
  // and is padded from 2 bytes to 16.
  const int out_line = s->is_mono ? align_up((w + 7) / 8, 16) : align_up(w, 16);
  const int64_t in_line = (int64_t(w) * bits + 7) / 8;
  // The second test keeps out_line * h plus the padding within int, which the buffer size below
  // relies on.
  if (stride < in_line || int64_t(out_line) * h > INT_MAX - PACKET_PADDING) {
    log_message(ctx, LOG_ERROR, "Packet too small (%d)\n", pkt->size);
    return AVERR_INVALIDDATA;
  }
  AVDataRef *own = converted_buffer(s, out_line * h);
  if (!own) return AVERR_NOMEM;
  for (int y = 0; y < h; y++) {
    uint8_t *dst = own->data + size_t(y) * size_t(out_line);
    // Clears the padding behind the pixels, which unpack_row does not write.
    memset(dst, 0, size_t(out_line));
    unpack_row(dst, b->data + y * stride, w, bits, s->is_mono);
  }
  b->own = own;
  b->data = own->data;
  b->size = out_line * h;
  b->line_align = 16;
  return 0;
}

// Samples of 9 to 15 bits, in whole units of swapped bytes when the tag
// says so, widened to 16 bits.
int widen_deep_samples(AVCodecContext *ctx, RawDecoderState *s, const PixelFormatInfo *desc, RawBytes *b) {
  const uint32_t tag = ctx->codec_tag;
  const int bpcs = ctx->bits_per_coded_sample;
  const uint8_t *data = b->data;
  const int size = b->size;
  const int samples = s->frame_size / 2;
  // Samples are packed without gaps across the whole picture, rounded up to a byte only at the
  // end: 5 samples of 10 bits need 7 bytes.
  const int64_t needed = (int64_t(samples) * bpcs + 7) / 8;
  if (size < needed) {
    log_message(ctx, LOG_ERROR, "Invalid buffer size, packet size %d < expected frame_size %d\n", size, int(needed));
    return AVERR_INVALIDDATA;
  }
  AVDataRef *own = converted_buffer(s, s->frame_size);
  if (!own) return AVERR_NOMEM;
  const uint8_t *src = data;
  std::unique_ptr<uint8_t[], MemDeleter> swapped;
  if ((tag & 0xFFFFFF) == TAG_BIT) {
    // The tag's top byte is the unit in bits: 16 gives 2 bytes, 32 gives 4. Other units are
    // refused.
    const int unit = int(tag >> 24) / 8;
    if (unit != 2 && unit != 4) {
      data_ref_release(&own);
      return AVERR_INVALIDDATA;
    }
    swapped.reset(static_cast<uint8_t *>(mem_alloc(size_t(size))));
    if (!swapped) {
      data_ref_release(&own);
      return AVERR_NOMEM;
    }
    // Whole units are swapped; a partial unit at the end keeps its order.
    const int whole = size / unit * unit;
    // Reverses each unit into a separate buffer, leaving the packet as it was: with a unit of 4,
    // bytes A B C D become D C B A.
    for (int i = 0; i < whole; i += unit)
      for (int k = 0; k < unit; k++) swapped[i + k] = data[i + unit - 1 - k];
    memcpy(swapped.get() + whole, data + whole, size_t(size - whole));
    src = swapped.get();
  }
  widen_samples(own->data, src, samples, bpcs, desc->flags & PF_BE);
  // Only now does b own the buffer, which is why the failures above release it themselves.
  b->own = own;
  b->data = own->data;
  b->size = s->frame_size;
  b->converted = true;
  return 0;
}

// The bytes the picture lies in, converted or copied where the packet's
// cannot be used as they are.
int picture_bytes(AVCodecContext *ctx, RawDecoderState *s, const AVPacket *pkt, int64_t stride, RawBytes *b) {
  const PixelFormatInfo *desc = pixfmt_info(ctx->pix_fmt);
  const uint32_t tag = ctx->codec_tag;
  const int bpcs = ctx->bits_per_coded_sample;
  b->data = pkt->data;
  b->size = pkt->size;

  const int unpack_bits = bpcs ? bpcs : (s->is_mono ? 1 : 8);
  // Unpacking is for palette or mono pictures with no tag, the raw tag or one of the NUT tags. The
  // depth must be 1, 2, 4 or 8; a depth of zero is accepted for mono, taken as 1 bit, and for NUT
  // PAL8, taken as 8. Mono with any other depth than 1 is not unpacked.
  const bool unpack = (s->is_pal8 || s->is_mono) && (!tag || tag == TAG_RAW || s->is_nut_mono || s->is_nut_pal8) &&
                      (bpcs == 0 ? (s->is_nut_pal8 || s->is_mono) : (bpcs == 1 || bpcs == 2 || bpcs == 4 || bpcs == 8)) &&
                      (!s->is_mono || unpack_bits == 1);
  int ret = 0;
  if (unpack) {
    ret = unpack_rows(ctx, s, pkt, stride, unpack_bits, b);
  } else if (desc && pixfmt_bits_per_pixel(desc) == 16 && bpcs >= 9 && bpcs <= 15) {
    ret = widen_deep_samples(ctx, s, desc, b);
  } else if (!pkt->buffer || s->is_yuv2) {
    // A packet without a reference-counted buffer cannot be shared with the frame, and yuv2
    // pictures are modified in place later, so both need a copy.
    b->own = converted_buffer(s, b->size);
    if (!b->own) return AVERR_NOMEM;
    memcpy(b->own->data, b->data, size_t(b->size));
    b->data = b->own->data;
  }
  if (ret < 0) return ret;

  // Widened samples fill exactly frame_size bytes. Everything else must hold a whole picture
  // before planes are laid over it.
  if (!b->converted && b->size < s->frame_size) {
    data_ref_release(&b->own);
    log_message(ctx, LOG_ERROR, "Invalid buffer size, packet size %d < expected frame_size %d\n", b->size,
                s->frame_size);
    return AVERR_INVAL;
  }
  return 0;
}

// Plane pointers and line lengths over the bytes, the palette in the second
// plane; the frame holds the references. On failure after the first buffer
// the frame is released.
int lay_out_planes(AVCodecContext *ctx, RawDecoderState *s, const AVPacket *pkt, const RawBytes &b, AVFrame *frame,
                   uint8_t *planes[4], int lines[4]) {
  const AVPixFmt fmt = ctx->pix_fmt;
  const PixelFormatInfo *desc = pixfmt_info(fmt);
  const uint32_t tag = ctx->codec_tag;
  const int w = ctx->width, h = ctx->height;
  if (b.own) {
    // The frame takes over the copy here, so from now on frame_unref releases it.
    frame->buffers[0] = b.own;
  } else {
    // The frame shares the packet's buffer through a new reference; no pixels are copied.
    frame->buffers[0] = data_ref_new(pkt->buffer);
    if (!frame->buffers[0]) return AVERR_NOMEM;
  }

  const uint8_t *base = b.data;
  // For these tags the picture is the last frame_size bytes: with 1000 bytes and a picture of 900,
  // it starts at offset 100.
  if (tag == TAG_AVUP || tag == TAG_AV1X) base = b.data + b.size - s->frame_size;
  int ret;
  // Some I420 pictures of odd size are stored with both sides rounded up. A 5x3 picture takes 27
  // bytes tightly packed; if the data has exactly 36, it is laid out as 6x4 while the frame stays
  // 5x3.
  if (fmt == PIXFMT_YUV420P && tag == TAG_I420 && b.size == image_buffer_size(fmt, w + 1, h + 1, 1))
    ret = image_fill_arrays(planes, lines, base, fmt, w + 1, h + 1, 1);
  else
    ret = image_fill_arrays(planes, lines, base, fmt, w, h, 1);
  if (ret < 0) {
    frame_unref(frame);
    return ret;
  }
  // Padded lines are assumed only if the data can hold them all: an RGB24 line of 5 pixels grows
  // from 15 to 16 bytes when 16 * h fits.
  if (aligns_first_line(fmt) && int64_t(align_up(lines[0], b.line_align)) * h <= b.size)
    lines[0] = align_up(lines[0], b.line_align);
  // Padding the luma lines also moves the chroma plane, so both are changed together or not at
  // all. At 6x4 the lines grow from 6 to 8 bytes, which needs 8 * 4 + 8 * 2 = 48 bytes.
  if (fmt == PIXFMT_NV12 && tag == TAG_NV12) {
    const int a0 = align_up(lines[0], b.line_align), a1 = align_up(lines[1], b.line_align);
    if (int64_t(a0) * h + int64_t(a1) * ((h + 1) / 2) <= b.size) {
      planes[1] = planes[0] + size_t(a0) * size_t(h);
      lines[0] = a0;
      lines[1] = a1;
    }
  }

  if (!(desc->flags & PF_PAL)) return 0;
  if (copy_palette(s->palette, pkt, ctx)) {
    frame->palette_changed = 1;
  } else if (s->is_nut_pal8) {
    // A NUT palette follows the picture's w * h bytes and is read from the packet, not from the
    // unpacked copy. A short one replaces only the first entries; one over PALETTE_SIZE is
    // ignored.
    const int picture = w * h;
    const int pal_size = pkt->size - picture;
    if (pkt->size > picture && pal_size <= PALETTE_SIZE) {
      memcpy(s->palette, pkt->data + picture, size_t(pal_size));
      frame->palette_changed = 1;
    }
  }
  // Each frame gets its own copy of the palette, so later changes to s->palette don't alter frames
  // already returned.
  frame->buffers[1] = data_buffer_alloc(PALETTE_SIZE);
  if (!frame->buffers[1]) {
    frame_unref(frame);
    return AVERR_NOMEM;
  }
  memcpy(frame->buffers[1]->data, s->palette, PALETTE_SIZE);
  planes[1] = frame->buffers[1]->data;
  lines[1] = 4;
  return 0;
}

// Bottom-up pictures start at their last line; some tags store V before U.
void orient_planes(const RawDecoderState *s, const PixelFormatInfo *desc, AVPixFmt fmt, uint32_t tag, int h,
                   uint8_t *planes[4], int lines[4]) {
  // The palette in the second plane has no picture lines and must not be flipped, so only plane 0
  // counts here.
  const int plane_count = (desc->flags & PF_PAL) ? 1 : pixfmt_plane_count(fmt);
  if (s->flip) {
    for (int i = 0; i < plane_count && i < 4; i++) {
      // The double negation makes the shift round up: 5 lines with a chroma shift of 1 give 3
      // lines, where a plain shift would give 2.
      const int ph = (i == 1 || i == 2) ? -((-h) >> desc->log2_chroma_h) : h;
      // With 5 lines of 8 bytes the pointer moves on by 32 and the line length becomes -8, so
      // readers walk upwards without a copy.
      planes[i] += int64_t(lines[i]) * (ph - 1);
      lines[i] = -lines[i];
    }
  }
  // Setting bit 0x04 in the last character turns '2' into '6', so the second test matches YV16.
  if (tag == TAG_YV12 || tag == (TAG_YV12 | 0x04000000u) || tag == TAG_YV24 || tag == TAG_YVU9) {
    std::swap(planes[1], planes[2]);
    std::swap(lines[1], lines[2]);
  }
}

int raw_decode(AVCodecContext *ctx, AVFrame *frame, int *got_frame, AVPacket *pkt) {
  auto *s = static_cast<RawDecoderState *>(ctx->priv_data);
  const AVPixFmt fmt = ctx->pix_fmt;
  const PixelFormatInfo *desc = pixfmt_info(fmt);
  int64_t stride = 0;
  int ret = packet_stride(ctx, s, pkt, &stride);
  if (ret < 0) return ret;
  const int w = ctx->width, h = ctx->height;
  ret = image_buffer_size(fmt, w, h, 1);
  if (ret < 0) return ret;
  // image_buffer_size counts the palette for palettised formats; it is taken off because the size
  // checks concern pixels only. This must be set before picture_bytes, which reads it.
  s->frame_size = (desc->flags & PF_PAL) ? ret - PALETTE_SIZE : ret;

  RawBytes bytes;
  if ((ret = picture_bytes(ctx, s, pkt, stride, &bytes)) < 0) return ret;
  uint8_t *planes[4];
  int lines[4];
  if ((ret = lay_out_planes(ctx, s, pkt, bytes, frame, planes, lines)) < 0) return ret;
  // Flipping comes last, since the layout steps need positive line lengths and planes in stored
  // order.
  orient_planes(s, desc, fmt, ctx->codec_tag, h, planes, lines);
  for (int i = 0; i < 4; i++) {
    frame->planes[i] = planes[i];
    frame->line_bytes[i] = lines[i];
  }
  // Odd bytes of YUYV are chroma. The yuv2 tag stores them signed, so 0x00 becomes 0x80, the
  // neutral value. Writing is allowed because picture_bytes made a private copy, and the signed
  // row offset also works for flipped pictures.
  if (s->is_yuv2) {
    for (int y = 0; y < h; y++) {
      uint8_t *row = frame->planes[0] + int64_t(y) * frame->line_bytes[0];
      for (int x = 1; x < 2 * w; x += 2) row[x] = uint8_t(row[x] - 128);
    }
  }
  frame->width = w;
  frame->height = h;
  frame->format = fmt;
  // The picture lies over the packet instead of a buffer from
  // get_frame_buffer, so the packet's timing and side data are taken here.
  ret = decoder_apply_frame_props(ctx, frame);
  if (ret < 0) {
    frame_unref(frame);
    return ret;
  }
  frame->is_keyframe = 1;
  frame->picture_type = PICTURE_TYPE_I;
  // The default of -1 leaves the frame's interlacing fields as they are.
  if (s->top >= 0) {
    frame->interlaced = 1;
    frame->top_field_first = s->top;
  }
  *got_frame = 1;
  // The whole packet counts as consumed, including any bytes beyond the picture.
  return pkt->size;
}

}  // namespace

const AVCodec rawvideo_decoder = {
    .name = "rawvideo",
    .long_name = "raw video",
    .kind = MEDIA_KIND_VIDEO,
    .id = CODEC_ID_RAWVIDEO,
    .capabilities = CAP_PARAMCHANGE,
    .priv_class = &rawdec_class,
    .cb_kind = CODEC_CB_DECODE,
    .priv_data_size = sizeof(RawDecoderState),
    .init = raw_decode_init,
    .cb = {.decode = raw_decode},
    .close = raw_decode_close,
};
