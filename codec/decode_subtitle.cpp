// Subtitle decoding: character-set conversion of the packet, display times,
// UTF-8 validation of the decoded text, and the subtitle record's release.
#include <cerrno>
#include <climits>
#include <cstring>

#include <iconv.h>

#include "codec/codec_desc.h"
#include "codec/decode.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"
#include "util/rational.h"

namespace {

// Well-formed UTF-8 without overlong forms, surrogates, values above
// U+10FFFF or U+FFFE.
bool utf8_valid(const char *text) {
  // Bytes are read as unsigned so that the lead byte masks and shifts work on values from 0 to
  // 255.
  const auto *p = reinterpret_cast<const uint8_t *>(text);
  while (*p) {
    uint32_t c = *p++;
    if (c < 0x80) continue;
    int extra;
    uint32_t min;
    // The lead byte gives the number of continuation bytes, its payload bits and the smallest
    // value that needs this length. For C3 A9, c starts as 3 and becomes 3 << 6 | 0x29 = 0xE9,
    // which is above the minimum 0x80. The overlong C0 80 gives 0 and fails.
    if ((c & 0xE0) == 0xC0) {
      extra = 1;
      c &= 0x1F;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      c &= 0x0F;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      c &= 0x07;
      min = 0x10000;
    } else {
      return false;
    }
    for (int i = 0; i < extra; i++) {
      // The terminating NUL is not a continuation byte either, so a sequence cut off at the end
      // fails here before anything past it is read.
      if ((*p & 0xC0) != 0x80) return false;
      c = c << 6 | (*p++ & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE) return false;
  }
  return true;
}

// Converts the packet's text to UTF-8 into out (which keeps the packet's
// properties).
int recode_packet(AVCodecContext *ctx, AVPacket *out, const AVPacket *in) {
  // Keeps the capacity of four times the size within int, with some room left over for padding.
  if (in->size >= INT_MAX / 4 - 64) {
    log_message(ctx, LOG_ERROR, "Subtitles packet is too big for recoding\n");
    return AVERR_RANGE;
  }
  iconv_t cd = iconv_open("UTF-8", ctx->sub_charenc);
  if (cd == reinterpret_cast<iconv_t>(-1)) return -errno;
  // A UTF-8 character takes at most four bytes, so this covers one character per input byte. If
  // the output still does not fit, iconv reports an error.
  const int capacity = in->size * 4;
  int ret = packet_new(out, capacity);
  if (ret < 0) {
    iconv_close(cd);
    return ret;
  }
  char *src = reinterpret_cast<char *>(in->data);
  size_t src_left = size_t(in->size);
  char *dst = reinterpret_cast<char *>(out->data);
  size_t dst_left = size_t(capacity);
  // The second call, with no input, writes out whatever a stateful character set still holds.
  // Leftover input counts as failure too.
  if (iconv(cd, &src, &src_left, &dst, &dst_left) == size_t(-1) ||
      iconv(cd, nullptr, nullptr, &dst, &dst_left) == size_t(-1) || src_left) {
    // errno is saved before logging and iconv_close, which may change it.
    ret = errno ? -errno : AVERR_INVALIDDATA;
    log_message(ctx, LOG_ERROR, "Unable to recode subtitle event \"%.*s\" from %s to UTF-8\n", in->size,
                reinterpret_cast<const char *>(in->data), ctx->sub_charenc);
    iconv_close(cd);
    packet_unref(out);
    return ret;
  }
  iconv_close(cd);
  // dst_left is the unused part of the capacity: 40 bytes with 25 left give a size of 15. The tail
  // is zeroed so that zeros follow the text.
  out->size = capacity - int(dst_left);
  memset(out->data + out->size, 0, dst_left);
  ret = packet_copy_props(out, in);
  if (ret < 0) packet_unref(out);
  return ret;
}

}  // namespace

// Frees what the record owns but not the record itself, which may live on the caller's stack. Null
// planes, texts and rectangles are accepted, so a partly filled record can be passed.
void subtitle_free(AVSubtitle *sub) noexcept {
  if (!sub) return;
  for (uint32_t i = 0; i < sub->num_rects && sub->rects; i++) {
    AVSubtitleRect *rect = sub->rects[i];
    if (!rect) continue;
    for (uint8_t *&plane : rect->data) mem_free_and_null(&plane);
    mem_free_and_null(&rect->text);
    mem_free_and_null(&rect->ass);
    mem_free(rect);
  }
  mem_free(sub->rects);
  *sub = AVSubtitle{};
  sub->pts = AV_TS_UNSET;
}

// Decodes one packet, first recoding its text if the context asks for that, then completes the
// times and checks the text. Errors found before the reset of got and sub leave both untouched;
// later ones leave an empty record and got at 0.
int codec_decode_subtitle(AVCodecContext *ctx, AVSubtitle *sub, int *got, const AVPacket *pkt) noexcept {
  if (!pkt->data && pkt->size) {
    log_message(ctx, LOG_ERROR, "invalid packet: NULL data, size != 0\n");
    return AVERR_INVAL;
  }
  if (!ctx->codec || !codec_is_open(ctx)) return AVERR_INVAL;
  if (ctx->codec->kind != MEDIA_KIND_SUBTITLE || ctx->codec->cb_kind != CODEC_CB_DECODE_SUB) {
    log_message(ctx, LOG_ERROR, "Invalid media type for subtitles\n");
    return AVERR_INVAL;
  }
  *got = 0;
  *sub = AVSubtitle{};
  sub->pts = AV_TS_UNSET;
  // An empty packet is a flush request, which only matters to a decoder with delay.
  if (!pkt->size && !(ctx->codec->capabilities & CAP_DELAY)) return 0;

  AVPacket *recoded = nullptr;
  // The caller's packet is const, so recoded text lives in a packet of its own that is freed right
  // after decoding. Timestamps are still read from pkt.
  const AVPacket *use = pkt;
  int ret;
  if (ctx->sub_charenc_mode == SUB_CHARENC_MODE_PRE_DECODER && pkt->size) {
    recoded = packet_alloc();
    if (!recoded) return AVERR_NOMEM;
    ret = recode_packet(ctx, recoded, pkt);
    if (ret < 0) {
      packet_free(&recoded);
      return ret;
    }
    use = recoded;
  }
  if (ctx->pkt_timebase.numerator && pkt->pts != AV_TS_UNSET)
    sub->pts = scale_to_base(pkt->pts, ctx->pkt_timebase, AVFraction{1, 1000000});

  ret = ctx->codec->cb.decode_sub(ctx, sub, got, use);
  packet_free(&recoded);
  if (ret < 0) {
    *got = 0;
    subtitle_free(sub);
    return ret;
  }
  // Fills in the end time only if the decoder left it at 0. A duration of 225000 in a 1/90000
  // timebase becomes 2500 ms.
  if (sub->num_rects && !sub->end_display_time && pkt->duration && ctx->pkt_timebase.numerator)
    sub->end_display_time = uint32_t(scale_to_base(pkt->duration, ctx->pkt_timebase, AVFraction{1, 1000}));
  const AVCodecDesc *desc = ctx->codec_descriptor;
  sub->format = (desc && (desc->props & CODEC_PROP_BITMAP_SUB)) ? 0 : 1;

  // Runs after decoding, so it also covers text that was not recoded. One bad string discards the
  // whole subtitle.
  if (ctx->sub_charenc_mode != SUB_CHARENC_MODE_IGNORE) {
    for (uint32_t i = 0; i < sub->num_rects; i++) {
      const AVSubtitleRect *rect = sub->rects[i];
      if ((rect->text && !utf8_valid(rect->text)) || (rect->ass && !utf8_valid(rect->ass))) {
        log_message(ctx, LOG_ERROR, "Invalid UTF-8 in decoded subtitles text; maybe missing -sub_charenc option\n");
        subtitle_free(sub);
        *got = 0;
        return AVERR_INVALIDDATA;
      }
    }
  }
  // Only calls that produced a subtitle are counted.
  if (*got) {
    ctx->frame_num++;
    ctx->frame_number_legacy++;
  }
  return ret;
}
