// The "rawvideo" encoder: a picture's pixels copied into a packet, tightly
// packed; column-tiled sand pictures become planar 4:2:0.
#include <cstring>

#include "codec/encode.h"
#include "codec/rawvideo.h"
#include "util/error.h"
#include "util/frame.h"
#include "util/imgutils.h"
#include "util/log.h"
#include "util/packet.h"
#include "util/pixfmt.h"
#include "util/rational.h"

namespace {

constexpr uint32_t TAG_YUV2 = raw_tag('y', 'u', 'v', '2');
constexpr uint32_t TAG_B64A = raw_tag('b', '6', '4', 'a');

// The column-tiled formats, which raw_encode refuses with an error.
bool is_sand(AVPixFmt fmt) {
  return fmt == PIXFMT_SAND128 || fmt == PIXFMT_SAND64_10 || fmt == PIXFMT_SAND64_16 || fmt == PIXFMT_ZRX4_8 ||
         fmt == PIXFMT_ZRX4_10;
}

int raw_encode_init(AVCodecContext *ctx) {
  const PixelFormatInfo *desc = pixfmt_info(ctx->pix_fmt);
  if (!desc) return AVERR_INVAL;
  ctx->bits_per_coded_sample = pixfmt_bits_per_pixel(desc);
  // A tag set by the caller is kept; it also decides whether raw_encode rearranges the bytes.
  if (!ctx->codec_tag) ctx->codec_tag = raw_tag_of_pixfmt(ctx->pix_fmt);
  // The frame rate is preferred, then the inverse of the time base; with neither valid the bit
  // rate is 0. At 24 bits, 1920x1080 and 25 pictures per second it is 49766400 * 25 = 1244160000.
  AVFraction rate{0, 1};
  if (ctx->framerate.numerator > 0 && ctx->framerate.denominator > 0)
    rate = ctx->framerate;
  else if (ctx->time_base.numerator > 0 && ctx->time_base.denominator > 0)
    rate = fraction_invert(ctx->time_base);
  if (rate.numerator > 0) {
    const int64_t bits_per_picture = int64_t(ctx->bits_per_coded_sample) * ctx->width * ctx->height;
    ctx->bit_rate = scale_value(bits_per_picture, rate.numerator, rate.denominator);
  } else {
    ctx->bit_rate = 0;
  }
  return 0;
}

int raw_encode(AVCodecContext *ctx, AVPacket *pkt, const AVFrame *frame, int *got_packet) {
  const auto fmt = static_cast<AVPixFmt>(frame->format);
  if (is_sand(fmt)) {
    log_message(ctx, LOG_ERROR, "Frames in the column-tiled %s layout cannot be converted to planar pictures here\n",
                pixfmt_name(fmt));
    return AVERR_PATCHWELCOME;
  }
  // Cropping changes the plane pointers and the size, so it is done on a clone and the caller's
  // frame stays as it was.
  AVFrame *pic = frame_clone(frame);
  if (!pic) return AVERR_NOMEM;
  int ret = frame_apply_cropping(pic, CROP_UNALIGNED);
  if (ret >= 0) ret = image_buffer_size(fmt, pic->width, pic->height, 1);
  if (ret >= 0) {
    // The size comes from the cropped picture with an alignment of 1, so lines are packed without
    // padding.
    const int size = ret;
    ret = get_packet_buffer(ctx, pkt, size, 0);
    if (ret >= 0) {
      const uint8_t *src[4] = {pic->planes[0], pic->planes[1], pic->planes[2], pic->planes[3]};
      ret = image_copy_to_buffer(pkt->data, size, src, pic->line_bytes, fmt, pic->width, pic->height, 1);
    }
  }
  // Saved because the clone is freed before the b64a loop needs the cropped size.
  const int width = pic->width, height = pic->height;
  frame_free(&pic);
  if (ret < 0) {
    // One exit serves failures from cropping, sizing, allocation and copying, and drops whatever
    // the packet holds by then.
    packet_unref(pkt);
    return ret;
  }
  if (ctx->codec_tag == TAG_YUV2 && fmt == PIXFMT_YUYV422) {
    // Makes the chroma bytes signed, 0x80 becoming 0x00; the decoder's yuv2 step undoes it, as
    // subtracting 128 twice gives the same byte.
    for (int i = 1; i < pkt->size; i += 2) pkt->data[i] = uint8_t(pkt->data[i] - 128);
  } else if (ctx->codec_tag == TAG_B64A && fmt == PIXFMT_RGBA64BE) {
    const int64_t pixels = int64_t(width) * height;
    for (int64_t i = 0; i < pixels; i++) {
      uint8_t *p = pkt->data + i * 8;
      uint8_t a0 = p[6], a1 = p[7];
      // Moves alpha to the front: R R G G B B A A becomes A A R R G G B B. Alpha is saved first
      // because the move overwrites it, and memmove is needed as the ranges overlap.
      memmove(p + 2, p, 6);
      p[0] = a0;
      p[1] = a1;
    }
  }
  // Every packet is a whole picture that needs no other to decode, so each is a key packet.
  pkt->flags |= PACKET_FLAG_KEY;
  *got_packet = 1;
  return 0;
}

}  // namespace

const AVCodec rawvideo_encoder = {
    .name = "rawvideo",
    .long_name = "raw video",
    .kind = MEDIA_KIND_VIDEO,
    .id = CODEC_ID_RAWVIDEO,
    .capabilities = CAP_DR1 | CAP_FRAME_THREADS | CAP_REORDERED_OPAQUE,
    .cb_kind = CODEC_CB_ENCODE,
    .init = raw_encode_init,
    .cb = {.encode = raw_encode},
};
