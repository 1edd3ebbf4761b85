#include "codec/parsers/sized_frames.h"

namespace {

// Where the frame that the held bytes begin ends: an offset into buf,
// possibly negative (inside the held bytes), or FRAME_END_UNKNOWN.
int find_frame_end(const SizedFrameSyntax &syntax, SizedFrameParser *p, const uint8_t *buf, int size) noexcept {
  ParseBuffer *pb = &p->pb;
  const int hs = syntax.header_size;
  for (;;) {
    if (p->remaining) {
      if (p->remaining > size) {
        p->remaining -= size;
        return FRAME_END_UNKNOWN;
      }
      const int end = p->remaining;
      p->remaining = 0;
      // The scan for the next header starts afresh: bytes the framework
      // shifted in for an overread belong to the frame just counted.
      pb->state64 = 0;
      return end;
    }
    int i = 0;
    int length = 0;
    for (; i < size; i++) {
      pb->state64 = (pb->state64 << 8) | buf[i];
      uint8_t hdr[8];
      for (int k = 0; k < hs; k++) hdr[k] = static_cast<uint8_t>(pb->state64 >> (8 * (hs - 1 - k)));
      if ((length = syntax.frame_size(hdr)) > 0) break;
    }
    if (length <= 0) return FRAME_END_UNKNOWN;
    pb->state64 = 0;
    const int start = i - (hs - 1);  // may lie in the held bytes
    if (pb->index + start <= 0) {
      // The header starts the frame being collected: find its end.
      p->remaining = length + start;  // > 0: every frame holds its header
      continue;
    }
    // A new frame starts here; the held bytes before it are the previous one.
    p->remaining = start < 0 ? length + start : length;
    return start;
  }
}

}  // namespace

int sized_frames_parse(const SizedFrameSyntax &syntax, bool pass_whole, AVParserState *s, AVCodecContext *avctx,
                       const uint8_t **out, int *out_size, const uint8_t *buf, int size) noexcept {
  auto *p = static_cast<SizedFrameParser *>(s->priv_data);
  const int in_size = size;
  int next;
  if (pass_whole || (s->flags & PARSER_COMPLETE_FRAMES)) {
    next = size;
  } else {
    next = find_frame_end(syntax, p, buf, size);
    const int ret = parser_combine_frame(&p->pb, next, &buf, &size);
    if (ret < 0) {
      // Held bytes lost to an allocation failure take the frame in progress
      // with them.
      if (ret != -1) p->remaining = 0;
      *out = nullptr;
      *out_size = 0;
      return in_size;
    }
  }
  syntax.report(s, avctx, buf, size);
  *out = buf;
  *out_size = size;
  return next;
}
