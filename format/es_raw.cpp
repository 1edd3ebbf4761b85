/*
 * Reads elementary streams for demuxers and decides when packets being muxed need a bitstream
 * filter. es_video_read_header creates the stream and must succeed before es_video_read_packet
 * hands out its chunks, which carry no frame boundaries because the stream is marked for full
 * parsing. es_append_from_io instead collects an exact byte count into one packet. Both reading
 * helpers release the packet when a read fails.
 */
#include "format/es_raw.h"

#include <cstddef>

#include "format/demux.h"
#include "format/io/ioctx.h"
#include "format/mux.h"
#include "util/error.h"
#include "util/log.h"
#include "util/option.h"
#include "util/packet.h"

int es_append_from_io(AVIOContext *io, AVPacket *pkt, int64_t size) noexcept {
  constexpr int64_t kStep = 1 << 20;
  // Widening pkt->size to 64 bits keeps the subtraction from overflowing, and the limit keeps the
  // final size plus padding within an int32_t.
  if (size < 0 || size > INT32_MAX - PACKET_PADDING - int64_t{pkt->size}) {
    packet_unref(pkt);
    return AVERR_INVALIDDATA;
  }
  const bool fresh = !pkt->data;
  if (fresh && size == 0) return packet_new(pkt, 0);
  for (int64_t left = size; left > 0;) {
    const int32_t step = static_cast<int32_t>(left < kStep ? left : kStep);
    // The append offset has to be taken before packet_grow raises pkt->size.
    const int32_t old = pkt->size;
    int ret = pkt->data ? packet_grow(pkt, step) : packet_new(pkt, step);
    if (ret < 0) {
      packet_unref(pkt);
      return ret;
    }
    const int32_t n = ioctx_read(io, pkt->data + old, step);
    if (n < step) {
      // Only a fresh packet that got no byte at all in its first step counts as a plain end of
      // stream; 10 bytes out of 100 give AVERR_INVALIDDATA.
      const bool nothing = fresh && left == size && n <= 0;
      packet_unref(pkt);
      if (n < 0 && n != AVERR_EOF) return n;
      return nothing ? AVERR_EOF : AVERR_INVALIDDATA;
    }
    left -= step;
  }
  return 0;
}

namespace {

const AVOption kEsVideoOptions[] = {
    {"framerate", "", offsetof(EsVideoDemuxState, framerate), OPT_VIDEO_RATE, {.str = "25"}, 0, INT32_MAX,
     OPTF_DECODING, nullptr},
    {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};

constexpr int32_t kRawPacketSize = 1024;

}  // namespace

const AVClass es_video_demux_class = {
    .name = "raw video demuxer",
    .item_name_fn = default_item_name,
    .options = kEsVideoOptions,
    .category = CAT_DEMUXER,
};

int es_video_read_header(AVFormatContext *s, AVCodecID id) noexcept {
  auto *e = static_cast<EsVideoDemuxState *>(s->priv);
  if (e->framerate.numerator <= 0 || e->framerate.denominator <= 0) {
    log_message(s, LOG_ERROR, "Invalid frame rate %d/%d\n", e->framerate.numerator, e->framerate.denominator);
    return AVERR_INVAL;
  }
  AVStream *st = fmt_new_stream(s);
  if (!st) return AVERR_NOMEM;
  st->params->kind = MEDIA_KIND_VIDEO;
  st->params->codec_id = id;
  st->avg_frame_rate = e->framerate;
  st->real_frame_rate = e->framerate;
  // A fine time base leaves room for field-rate and pulldown timing.
  fmt_set_pts_info(st, 64, 1, 1200000);
  fmt_stream_state(st)->parse_mode = PARSE_FULL_RAW;
  fmt_state(s)->data_offset = ioctx_tell(s->io);
  return 0;
}

int es_read_chunk(AVFormatContext *s, AVPacket *pkt, int64_t end) noexcept {
  const int64_t pos = ioctx_tell(s->io);
  int32_t want = kRawPacketSize;
  if (end >= 0) {
    if (pos >= end) return AVERR_EOF;
    // With pos 3000 and end 3500 only 500 bytes are requested; with end 5000 the request stays at
    // 1024.
    if (end - pos < want) want = static_cast<int32_t>(end - pos);
  }
  int ret = packet_new(pkt, want);
  if (ret < 0) return ret;
  const int32_t n = ioctx_read_partial(s->io, pkt->data, want);
  if (n <= 0) {
    packet_unref(pkt);
    return n < 0 && n != AVERR_EOF ? n : AVERR_EOF;
  }
  // A short read is normal here, so the packet is cut to the bytes received.
  packet_shrink(pkt, n);
  pkt->pos = pos;
  pkt->stream_index = 0;
  return 0;
}

int es_video_read_packet(AVFormatContext *s, AVPacket *pkt) noexcept { return es_read_chunk(s, pkt, -1); }

int es_annexb_check_bitstream(AVStream *st, const AVPacket *pkt, const char *filter) noexcept {
  const AVCodecParams *par = st->params;
  const uint8_t *d = pkt->data;
  const bool four = pkt->size >= 4 && !d[0] && !d[1] && !d[2] && d[3] == 1;
  const bool three = pkt->size >= 3 && !d[0] && !d[1] && d[2] == 1;
  const bool record = par->extradata_size > 0 && par->extradata[0] == 1;
  // A three-byte start code is not trusted when extradata begins with 1, because a length prefix
  // can look the same: 300 is stored as 00 00 01 2C.
  if (pkt->size >= 5 && !four && (!three || record)) {
    const int ret = fmt_add_bsf(st, filter, nullptr);
    return ret < 0 ? ret : 1;
  }
  return 1;
}
