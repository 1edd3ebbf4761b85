/*
 * Reads and writes AV1 as a bare run of OBUs, with one temporal unit per packet. The demuxer
 * learns where a unit ends only by reading the next temporal delimiter, so it keeps those two
 * bytes in its private state and starts the following packet with them. Since the stream holds no
 * timing, the header step sets the time base from the configured frame rate and the packet step
 * counts units. The muxer accepts one AV1 stream, copies packets through, and puts a delimiter
 * before those that lack one.
 */
#include "format/obu.h"

#include <cstddef>
#include <cstring>

#include "codec/av1/obu.h"
#include "codec/codec_id.h"
#include "format/demux.h"
#include "format/es_raw.h"
#include "format/io/ioctx.h"
#include "format/pcm_raw.h"
#include "util/error.h"
#include "util/log.h"
#include "util/option.h"
#include "util/packet.h"

namespace {

const AVOption kObuOptions[] = {
    {"framerate", "", offsetof(ObuDemuxState, framerate), OPT_VIDEO_RATE, {.str = "25"}, 0, INT32_MAX,
     OPTF_DECODING, nullptr},
    {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};

const AVClass kObuClass = {
    .name = "AV1 low-overhead OBU demuxer",
    .item_name_fn = default_item_name,
    .options = kObuOptions,
    .category = CAT_DEMUXER,
};

// A stream starts with a temporal delimiter; counting OBUs up to the first
// frame tells it from other data that happens to begin with 0x12 0x00.
int obu_probe(const ProbeData *pd) {
  const uint8_t *b = pd->buf;
  const int size = pd->buf_size;
  Av1ObuHeader h;
  // The first OBU must be an empty delimiter with a size field. In 0x12 0x00, bits 3 to 6 of the
  // first byte give type 2, bit 1 says a size follows, and that size is 0.
  if (av1_read_obu_header(b, size, &h) < 0 || h.type != AV1_OBU_TEMPORAL_DELIMITER || !h.has_size_field ||
      h.payload_size != 0)
    return 0;
  bool seq = false;
  for (int pos = h.total_size; pos < size;) {
    // Without a size field the start of the next OBU is unknown, so the walk cannot go on.
    if (av1_read_obu_header(b + pos, size - pos, &h) < 0 || !h.has_size_field) return 0;
    if (h.type == AV1_OBU_SEQUENCE_HEADER) {
      Av1SequenceHeader sh;
      if (av1_parse_sequence_header(b + pos + h.header_size, h.payload_size, &sh) < 0) return 0;
      seq = true;
    } else if (h.type == AV1_OBU_FRAME || h.type == AV1_OBU_FRAME_HEADER) {
      // A frame counts only after a sequence header that parsed. The score is one above a match by
      // extension.
      return seq ? PROBE_SCORE_EXTENSION + 1 : 0;
    } else if (h.type == AV1_OBU_TEMPORAL_DELIMITER || h.type == AV1_OBU_TILE_GROUP) {
      return 0;  // a unit without a frame
    }
    pos += h.total_size;
  }
  // The probe buffer ended before any frame was reached.
  return 0;
}

int obu_read_header(AVFormatContext *s) {
  auto *o = static_cast<ObuDemuxState *>(s->priv);
  // The rate is inverted into the time base below and cast to unsigned, so both parts must be
  // positive.
  if (o->framerate.numerator <= 0 || o->framerate.denominator <= 0) {
    log_message(s, LOG_ERROR, "Invalid frame rate %d/%d\n", o->framerate.numerator, o->framerate.denominator);
    return AVERR_INVAL;
  }
  AVStream *st = fmt_new_stream(s);
  if (!st) return AVERR_NOMEM;
  st->params->kind = MEDIA_KIND_VIDEO;
  st->params->codec_id = CODEC_ID_AV1;
  st->avg_frame_rate = o->framerate;
  // One tick is one frame: 30000/1001 gives a time base of 1001/30000, which is why packets have
  // duration 1.
  fmt_set_pts_info(st, 64, static_cast<uint32_t>(o->framerate.denominator),
                   static_cast<uint32_t>(o->framerate.numerator));
  fmt_stream_state(st)->parse_mode = PARSE_HEADERS;
  fmt_state(s)->data_offset = ioctx_tell(s->io);
  return 0;
}

// The next byte, or -1 at the end of the stream.
int next_byte(AVIOContext *io) {
  // A returned 0 may be data or the end of input, so the end-of-file state decides.
  const int b = ioctx_get_byte(io);
  return b == 0 && ioctx_at_eof(io) ? -1 : b;
}

// Reads one OBU's header and size field into hdr (at most 10 bytes);
// returns its length, 0 at the end of the stream, or an error.
int read_obu_header(AVIOContext *io, uint8_t hdr[2 + AV1_LEB128_MAX_BYTES], uint32_t *payload) {
  // Ending before the first byte is a normal end; ending at any later byte of the header is an
  // error.
  const int first = next_byte(io);
  if (first < 0) return 0;
  hdr[0] = static_cast<uint8_t>(first);
  // The forbidden bit, or an OBU without the size field this format requires.
  if ((hdr[0] & 0x80) || !(hdr[0] & 0x02)) return AVERR_INVALIDDATA;
  int n = 1;
  if (hdr[0] & 0x04) {
    const int ext = next_byte(io);
    if (ext < 0) return AVERR_INVALIDDATA;
    hdr[n++] = static_cast<uint8_t>(ext);
  }
  const int leb_start = n;
  // The size is LEB128, seven bits per byte with the low group first, and a clear high bit ends
  // it: 0xAC 0x02 is 44 + 2 * 128 = 300.
  for (int i = 0; i < AV1_LEB128_MAX_BYTES; i++) {
    const int byte = next_byte(io);
    if (byte < 0) return AVERR_INVALIDDATA;
    hdr[n++] = static_cast<uint8_t>(byte);
    if (!(byte & 0x80)) break;
  }
  if (av1_read_leb128(hdr + leb_start, n - leb_start, payload) < 0) return AVERR_INVALIDDATA;
  return n;
}

int append(AVPacket *pkt, const uint8_t *data, int size) {
  // Growing changes the size and may move the buffer, so the old size is saved first and pkt->data
  // is read only afterwards.
  const int old = pkt->size;
  if (int ret = packet_grow(pkt, size); ret < 0) return ret;
  std::memcpy(pkt->data + old, data, static_cast<size_t>(size));
  return 0;
}

// Appends OBUs until a delimiter shows that the next unit has begun. The packet must arrive empty,
// because its size tells whether a unit is already under way.
int obu_read_packet(AVFormatContext *s, AVPacket *pkt) {
  auto *o = static_cast<ObuDemuxState *>(s->priv);
  AVIOContext *io = s->io;
  // The kept delimiter was already consumed from the input but belongs to this unit: with the
  // reader at 502 and 2 bytes pending, the unit starts at 500.
  const int64_t pos = ioctx_tell(io) - o->pending_size;
  int ret = 0;
  if (o->pending_size) {
    ret = append(pkt, o->pending, o->pending_size);
    o->pending_size = 0;
  }
  while (ret >= 0) {
    uint8_t hdr[2 + AV1_LEB128_MAX_BYTES];
    uint32_t payload = 0;
    const int n = read_obu_header(io, hdr, &payload);
    if (n == 0) break;  // end of stream
    if (n < 0) {
      log_message(s, LOG_ERROR, "Invalid OBU header at byte %lld\n", static_cast<long long>(ioctx_tell(io)));
      ret = n;
      break;
    }
    const auto type = static_cast<Av1ObuType>((hdr[0] >> 3) & 0xF);
    if (type == AV1_OBU_TEMPORAL_DELIMITER && pkt->size > 0) {
      // The next unit begins; keep its delimiter for the next call.
      if (n > 2 || payload) {
        // The pending buffer holds exactly two bytes, so a delimiter with an extension byte, a
        // longer size field or a payload is refused.
        ret = AVERR_INVALIDDATA;
        break;
      }
      std::memcpy(o->pending, hdr, 2);
      o->pending_size = 2;
      break;
    }
    ret = append(pkt, hdr, n);
    if (ret >= 0) ret = es_append_from_io(io, pkt, payload);
    // Input that ends inside an OBU is reported as damage, since a plain end-of-file would look
    // like a normal finish.
    if (ret == AVERR_EOF) ret = AVERR_INVALIDDATA;
  }
  if (ret < 0) {
    packet_unref(pkt);
    return ret;
  }
  // At the end of input a unit already gathered is still delivered; the next call finds nothing
  // and reports the end.
  if (!pkt->size) {
    packet_unref(pkt);
    return AVERR_EOF;
  }
  pkt->stream_index = 0;
  pkt->pos = pos;
  pkt->pts = pkt->dts = o->next_pts++;
  pkt->duration = 1;
  return 0;
}

// A temporal unit from a container that drops delimiters gets one back, so
// that readers of this format find the unit boundaries.
int obu_write_packet(AVFormatContext *s, AVPacket *pkt) {
  Av1ObuHeader h;
  if (av1_read_obu_header(pkt->data, pkt->size, &h) < 0 || h.type != AV1_OBU_TEMPORAL_DELIMITER) {
    static constexpr uint8_t kDelimiter[2] = {0x12, 0x00};
    ioctx_write(s->io, kDelimiter, 2);
  }
  ioctx_write(s->io, pkt->data, pkt->size);
  return 0;
}

int obu_init(AVFormatContext *s) {
  if (int ret = raw_check_one_stream(s, 1); ret < 0) return ret;
  return 0;
}

}  // namespace

const AVDemuxer obu_demuxer = {
    .name = "obu",
    .long_name = "AV1 low overhead OBU",
    .flags = FMT_GENERIC_INDEX | FMT_NO_TIMESTAMPS,
    .extensions = "obu",
    .priv_class = &kObuClass,
    .priv_size = sizeof(ObuDemuxState),
    .op_probe = obu_probe,
    .op_read_header = obu_read_header,
    .op_read_packet = obu_read_packet,
};

// No timestamps are stored, so reading the file back gives times made from the demuxer's frame
// rate option.
const AVMuxer obu_muxer = {
    .name = "obu",
    .long_name = "AV1 low overhead OBU",
    .extensions = "obu",
    .video_codec = CODEC_ID_AV1,
    .flags = FMT_NO_TIMESTAMPS,
    .op_write_packet = obu_write_packet,
    .op_init = obu_init,
};
