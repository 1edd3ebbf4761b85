/*
 * Hands a parsed picture's size to the codec context, skipping null contexts, non-positive sizes
 * and negative formats.
 */
#include "codec/codec.h"
#include "codec/parsers/parsers.h"

void parser_export_picture(const AVParserState *s, AVCodecContext *avctx) noexcept {
  if (!avctx || s->width <= 0 || s->height <= 0) return;
  avctx->width = avctx->coded_width = s->width;
  avctx->height = avctx->coded_height = s->height;
  if (s->format >= 0) avctx->pix_fmt = static_cast<AVPixFmt>(s->format);
}
