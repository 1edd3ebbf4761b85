// The parser framework: the registry of parsers by codec, input descriptors
// and timestamp attribution, and the frame-combining buffer that splitting
// parsers share.
#include "codec/parser.h"

#include <climits>
#include <cstring>

#include "codec/codec.h"
#include "codec/parser_internal.h"
#include "codec/parser_seam.h"
#include "util/error.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"
#include "util/registry.h"

namespace {

// Registration order; no codec is served by two parsers. Only parsers that
// really work are listed.
const AVParserDef *const fixed_parsers[] = {
    &parser_def_aac,
    &parser_def_ac3,
    &parser_def_av1,
    &parser_def_flac,
    &parser_def_h264_mvc,
    &parser_def_h264,
    &parser_def_hevc,
    &parser_def_mpegaudio,
    &parser_def_vp8,
    &parser_def_vp9,
    nullptr,
};

// CODEC_ID_NONE would match the unused slots of a definition, which is why parser_create turns it
// away first.
bool serves(const AVParserDef *def, AVCodecID id) noexcept {
  for (AVCodecID served : def->codec_ids)
    if (served == id) return true;
  return false;
}

}  // namespace

const AVParserDef *parser_iterate(uintptr_t *cursor) noexcept {
  return registry_at(fixed_parsers, parser_registry_test_parsers, cursor);
}

AVParserState *parser_create(AVCodecID codec_id) noexcept {
  if (codec_id == CODEC_ID_NONE) return nullptr;
  const AVParserDef *def = nullptr;
  uintptr_t cursor = 0;
  while (const AVParserDef *p = parser_iterate(&cursor)) {
    if (serves(p, codec_id)) {
      def = p;
      break;
    }
  }
  if (!def) return nullptr;

  auto *s = static_cast<AVParserState *>(mem_alloc_zeroed(sizeof(AVParserState)));
  if (!s) return nullptr;
  s->parser = def;
  // A negative size is raised to 0, since the cast would turn it into a huge one.
  s->priv_data = mem_alloc_zeroed(static_cast<size_t>(def->priv_data_size > 0 ? def->priv_data_size : 0));
  if (!s->priv_data) {
    mem_free(s);
    return nullptr;
  }
  s->fetch_pending = 1;
  s->pict_type = PICTURE_TYPE_I;
  // A refused instance is freed without calling close, so init must release whatever it allocated
  // before it returns non-zero.
  if (def->init && def->init(s) != 0) {
    mem_free(s->priv_data);
    mem_free(s);
    return nullptr;
  }
  // Set after init, so values that init gives these fields are overwritten.
  s->key_frame = -1;
  s->dts_sync_point = INT32_MIN;
  s->dts_ref_dts_delta = INT32_MIN;
  s->pts_dts_delta = INT32_MIN;
  s->format = -1;
  return s;
}

void parser_fetch_timestamp(AVParserState *s, int off, int remove, int fuzzy) noexcept {
  if (!fuzzy) {
    s->pts = s->dts = AV_TS_UNSET;
    s->pos = -1;
    s->packet_offset = 0;
  }
  for (int i = 0; i < PARSER_RING_SIZE; i++) {
    if (s->input_pos + off >= s->ring_offset[i] &&
        (s->frame_pos < s->ring_offset[i] || (!s->frame_pos && !s->next_frame_pos)) && s->ring_end[i]) {
      if (!fuzzy || s->ring_dts[i] != AV_TS_UNSET) {
        s->dts = s->ring_dts[i];
        s->pts = s->ring_pts[i];
        s->pos = s->ring_pos[i];
        s->packet_offset = s->next_frame_pos - s->ring_offset[i];
      }
      // An offset this high fails the first test above, which retires the slot until parser_parse
      // refills it.
      if (remove) s->ring_offset[i] = INT64_MAX;
      if (s->input_pos + off < s->ring_end[i]) break;
    }
  }
}

int parser_parse(AVParserState *s, AVCodecContext *avctx, const uint8_t **out, int *out_size, const uint8_t *buf,
                 int buf_size, int64_t pts, int64_t dts, int64_t pos) noexcept {
  if (!(s->flags & PARSER_FETCHED_OFFSET)) {
    s->next_frame_pos = s->input_pos = pos;
    s->flags |= PARSER_FETCHED_OFFSET;
  }

  // End of stream: the parser sees padding only, so that it may flush.
  alignas(16) uint8_t empty[PACKET_PADDING] = {};
  if (buf_size <= 0) {
    buf = empty;
    // If 60 bytes of an input at 0..100 were consumed, the caller returns with 40, and 60 + 40
    // matches the stored end.
    buf_size = 0;
  } else if (s->input_pos + buf_size != s->ring_end[s->ring_index]) {
    // A re-sent remainder of the same input keeps its descriptor.
    int i = (s->ring_index + 1) & (PARSER_RING_SIZE - 1);
    // The mask wraps slot 3 to slot 0 and needs a power-of-two ring size; the oldest descriptor is
    // overwritten.
    s->ring_index = i;
    s->ring_offset[i] = s->input_pos;
    s->ring_end[i] = s->input_pos + buf_size;
    s->ring_pts[i] = pts;
    s->ring_dts[i] = dts;
    s->ring_pos[i] = pos;
  }

  // Runs once per frame, on the first call after the previous frame was returned, so the values
  // hold while a frame is gathered over several calls.
  if (s->fetch_pending) {
    s->fetch_pending = 0;
    s->prev_pts = s->pts;
    s->prev_dts = s->dts;
    s->prev_pos = s->pos;
    parser_fetch_timestamp(s, 0, 0, 0);
  }

  *out = nullptr;
  *out_size = 0;
  int index = s->parser->parse(s, avctx, out, out_size, buf, buf_size);
  FATAL_ASSERT(index > -0x20000000);

  if (avctx && avctx->kind == MEDIA_KIND_VIDEO) {
    if (avctx->field_order == FIELD_ORDER_UNKNOWN && s->field_order) avctx->field_order = s->field_order;
    // Without a decoder, stream analysis knows the picture only from here.
    if (avctx->width <= 0 && avctx->height <= 0 && s->width > 0 && s->height > 0) {
      avctx->width = s->width;
      avctx->height = s->height;
    }
    if (avctx->coded_width <= 0 && avctx->coded_height <= 0 && s->coded_width > 0 && s->coded_height > 0) {
      avctx->coded_width = s->coded_width;
      avctx->coded_height = s->coded_height;
    }
    // format holds a sample format for audio, so it is read as a pixel format only inside this
    // video branch.
    if (avctx->pix_fmt == PIXFMT_NONE && s->format >= 0) avctx->pix_fmt = static_cast<AVPixFmt>(s->format);
  }

  if (*out_size) {
    s->frame_pos = s->next_frame_pos;
    // index is negative when the frame ended in bytes from an earlier input: at input_pos 1000, an
    // index of -3 puts the next frame at 997. The input position itself never steps back, hence
    // the clamp to 0 below.
    s->next_frame_pos = s->input_pos + index;
    s->fetch_pending = 1;
  } else {
    *out = nullptr;
  }
  if (index < 0) index = 0;
  s->input_pos += index;
  return index;
}

void parser_close(AVParserState *s) noexcept {
  if (!s) return;
  // Must come before priv_data is freed, because close handlers such as parser_default_close read
  // it.
  if (s->parser->close) s->parser->close(s);
  mem_free(s->priv_data);
  mem_free(s);
}

void parser_default_close(AVParserState *s) noexcept {
  auto *pb = static_cast<ParseBuffer *>(s->priv_data);
  mem_free(pb->buffer);
  pb->buffer = nullptr;
  pb->buffer_size = 0;
}

namespace {
// Grows pb->buffer to at least size bytes; on failure logs, and the held
// bytes count as lost (the old block stays allocated for the next attempt).
bool grow(ParseBuffer *pb, int64_t size) noexcept {
  void *grown = nullptr;
  if (size <= INT32_MAX) grown = mem_fast_realloc(pb->buffer, &pb->buffer_size, static_cast<size_t>(size));
  if (!grown) {
    log_message(nullptr, LOG_ERROR, "Failed to reallocate parser buffer to %d\n",
                static_cast<int>(size > INT32_MAX ? INT32_MAX : size));
    return false;
  }
  pb->buffer = static_cast<uint8_t *>(grown);
  return true;
}
}  // namespace

int parser_combine_frame(ParseBuffer *pb, int next, const uint8_t **buf, int *buf_size) noexcept {
  // Bytes read past the previous frame's end start the next one.
  for (; pb->overread > 0; pb->overread--) pb->buffer[pb->index++] = pb->buffer[pb->overread_index++];

  if (next > *buf_size) return AVERR_INVAL;
  // A frame cannot end before the bytes that are held.
  if (next < 0 && next != FRAME_END_UNKNOWN && -next > pb->index) return AVERR_INVAL;

  // At the end of the stream the held bytes become the last frame; with none held, the size is 0.
  if (!*buf_size && next == FRAME_END_UNKNOWN) next = 0;
  pb->last_index = pb->index;

  if (next == FRAME_END_UNKNOWN) {
    if (!grow(pb, int64_t{*buf_size} + pb->index + PACKET_PADDING)) {
      pb->index = 0;
      return AVERR_NOMEM;
    }
    std::memcpy(pb->buffer + pb->index, *buf, static_cast<size_t>(*buf_size));
    pb->index += *buf_size;
    return -1;
  }

  *buf_size = pb->overread_index = pb->index + next;

  // With nothing held, the frame is returned in place from the caller's input, without a copy.
  if (pb->index) {
    if (!grow(pb, int64_t{next} + pb->index + PACKET_PADDING)) {
      pb->overread_index = pb->index = 0;
      pb->overread = 0;
      *buf_size = 0;
      return AVERR_NOMEM;
    }
    // The frame's tail and the input's padding.
    if (next > -PACKET_PADDING) std::memcpy(pb->buffer + pb->index, *buf, static_cast<size_t>(next + PACKET_PADDING));
    pb->index = 0;
    *buf = pb->buffer;
  }

  // With 10 bytes held and next -3, the frame is 7 bytes long, overread_index is 7 and overread
  // becomes 3; the next call moves those three bytes to the front. The state words hold at most
  // eight bytes, so for -12 the first 4 are only counted and the last 8 also pass through the
  // state.
  if (next < -8) {
    pb->overread += -8 - next;
    next = -8;
  }
  for (; next < 0; next++) {
    uint8_t byte = pb->buffer[pb->last_index + next];
    pb->state = (pb->state << 8) | byte;
    pb->state64 = (pb->state64 << 8) | byte;
    pb->overread++;
  }
  return 0;
}
