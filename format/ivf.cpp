/*
 * Reads and writes IVF, a container with a little-endian file header followed by frames that each
 * carry a size and a timestamp. On input, the header sets up one video stream and its time base,
 * then each packet call consumes one frame header and its payload. On output, init limits the
 * codec, the header goes out with a frame count of zero, and packets are counted in the private
 * state so that the trailer can fill the count in.
 */
#include "format/ivf.h"

#include <cstring>

#include "codec/codec_id.h"
#include "format/demux.h"
#include "format/es_raw.h"
#include "format/io/ioctx.h"
#include "format/mux.h"
#include "format/pcm_raw.h"
#include "util/error.h"
#include "util/log.h"

namespace {

// Searched in both directions: tag to codec id when reading a header, codec id to tag when writing
// one. The CODEC_ID_NONE entry closes the list.
const AVCodecTag kIvfTags[] = {
    {CODEC_ID_AV1, es_fourcc('A', 'V', '0', '1')},
    {CODEC_ID_VP8, es_fourcc('V', 'P', '8', '0')},
    {CODEC_ID_VP9, es_fourcc('V', 'P', '9', '0')},
    {CODEC_ID_NONE, 0},
};
const AVCodecTag *const kIvfTagTables[] = {kIvfTags, nullptr};

struct IvfMuxState {
  int64_t frame_count;
};

// The top byte is widened to unsigned before the shift, since a value of 0x80 or more shifted by
// 24 would not fit in a signed int.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

int ivf_probe(const ProbeData *pd) {
  const uint8_t *b = pd->buf;
  // The size test comes first because the later tests read up to b[7]. Bytes 4 and 5 are the
  // version, which must be 0, and bytes 6 and 7 the header length.
  if (pd->buf_size >= IVF_HEADER_SIZE && std::memcmp(b, "DKIF", 4) == 0 && b[4] == 0 && b[5] == 0 &&
      (b[6] | b[7] << 8) >= IVF_HEADER_SIZE)
    return PROBE_SCORE_MAX;
  return 0;
}

int ivf_read_header(AVFormatContext *s) {
  AVIOContext *io = s->io;
  ioctx_skip(io, 4);  // DKIF
  ioctx_get_le16(io);  // version
  const uint32_t header_size = ioctx_get_le16(io);
  const uint32_t tag = ioctx_get_le32(io);
  const int32_t width = static_cast<int32_t>(ioctx_get_le16(io));
  const int32_t height = static_cast<int32_t>(ioctx_get_le16(io));
  const uint32_t rate = ioctx_get_le32(io);
  const uint32_t scale = ioctx_get_le32(io);
  const uint32_t frames = ioctx_get_le32(io);
  ioctx_skip(io, 4);
  if (ioctx_at_eof(io)) return AVERR_INVALIDDATA;
  // A longer header is accepted by skipping its extra bytes, so that reading resumes at the first
  // frame.
  if (header_size > IVF_HEADER_SIZE) ioctx_skip(io, header_size - IVF_HEADER_SIZE);

  AVStream *st = fmt_new_stream(s);
  if (!st) return AVERR_NOMEM;
  AVCodecParams *par = st->params;
  par->kind = MEDIA_KIND_VIDEO;
  par->codec_tag = tag;
  par->codec_id = codec_id_from_table(kIvfTags, tag);
  par->width = width;
  par->height = height;
  // An unknown tag only warns; the stream is still created with the raw tag kept in codec_tag.
  if (par->codec_id == CODEC_ID_NONE) log_message(s, LOG_WARNING, "Unknown codec tag 0x%08X\n", tag);
  if (rate == 0 || scale == 0 || rate > INT32_MAX || scale > INT32_MAX) {
    log_message(s, LOG_ERROR, "Invalid frame rate %u/%u\n", rate, scale);
    return AVERR_INVALIDDATA;
  }
  // One tick lasts scale/rate seconds: rate 30 and scale 1 give 1/30 s. Zero and values above
  // INT32_MAX were rejected above.
  fmt_set_pts_info(st, 64, scale, rate);
  // The frame count is used as a duration in ticks, which takes one tick per frame: 90 frames at
  // 30/1 last 3 seconds.
  st->duration = frames;
  // Frames carry no key flag: the codec's parser reads it from each frame.
  fmt_stream_state(st)->parse_mode = PARSE_HEADERS;
  fmt_state(s)->data_offset = ioctx_tell(io);
  return 0;
}

int ivf_read_packet(AVFormatContext *s, AVPacket *pkt) {
  AVIOContext *io = s->io;
  const int64_t pos = ioctx_tell(io);
  uint8_t hdr[IVF_FRAME_HEADER_SIZE];
  const int32_t n = ioctx_read(io, hdr, IVF_FRAME_HEADER_SIZE);
  // No bytes at a frame boundary is the normal end of the file; other read errors are passed on
  // unchanged.
  if (n <= 0) return n < 0 && n != AVERR_EOF ? n : AVERR_EOF;
  if (n < IVF_FRAME_HEADER_SIZE) {
    log_message(s, LOG_WARNING, "Truncated frame header at the end of the file\n");
    return AVERR_EOF;
  }
  const uint32_t size = le32(hdr);
  int ret = es_append_from_io(io, pkt, size);
  if (ret < 0) {
    if (ret == AVERR_INVALIDDATA || ret == AVERR_EOF) log_message(s, LOG_ERROR, "Truncated frame of %u bytes\n", size);
    // An end of file inside a payload becomes AVERR_INVALIDDATA, so the caller can't mistake a cut
    // frame for the normal end.
    return ret == AVERR_EOF ? AVERR_INVALIDDATA : ret;
  }
  pkt->stream_index = 0;
  // The offset of the frame header, not of the payload, because pos was taken before the header
  // was read.
  pkt->pos = pos;
  // The timestamp fills header bytes 4 to 11, low half first. A low half of 5 and a high half of 1
  // give 4294967301.
  pkt->pts = static_cast<int64_t>(le32(hdr + 4) | uint64_t{le32(hdr + 8)} << 32);
  return 0;
}

int ivf_init(AVFormatContext *s) {
  if (int ret = raw_check_one_stream(s, 0); ret < 0) return ret;
  const AVCodecParams *par = s->streams[0]->params;
  if (par->codec_id != CODEC_ID_AV1 && par->codec_id != CODEC_ID_VP8 && par->codec_id != CODEC_ID_VP9) {
    log_message(s, LOG_ERROR, "Currently only VP8, VP9 and AV1 are supported!\n");
    return AVERR_INVAL;
  }
  return 0;
}

int ivf_write_header(AVFormatContext *s) {
  AVIOContext *io = s->io;
  const AVStream *st = s->streams[0];
  const AVCodecParams *par = st->params;
  ioctx_write(io, reinterpret_cast<const uint8_t *>("DKIF"), 4);
  ioctx_put_le16(io, 0);  // version
  ioctx_put_le16(io, IVF_HEADER_SIZE);
  // A tag already set on the stream wins over the table's tag for the codec.
  ioctx_put_le32(io, par->codec_tag ? par->codec_tag : codec_tag_from_table(kIvfTags, par->codec_id));
  ioctx_put_le16(io, static_cast<uint32_t>(par->width));
  ioctx_put_le16(io, static_cast<uint32_t>(par->height));
  // The denominator goes first because the file stores rate before scale: a time base of 1/30 is
  // written as 30, then 1, matching ivf_read_header.
  ioctx_put_le32(io, static_cast<uint32_t>(st->time_base.denominator));
  ioctx_put_le32(io, static_cast<uint32_t>(st->time_base.numerator));
  ioctx_put_le32(io, 0);  // frame count, filled in by the trailer when the output can seek
  ioctx_put_le32(io, 0);
  return 0;
}

int ivf_write_packet(AVFormatContext *s, AVPacket *pkt) {
  auto *m = static_cast<IvfMuxState *>(s->priv);
  AVIOContext *io = s->io;
  // The 12-byte frame header, 4 for the size and 8 for the timestamp, must mirror what
  // ivf_read_packet parses.
  ioctx_put_le32(io, static_cast<uint32_t>(pkt->size));
  ioctx_put_le64(io, static_cast<uint64_t>(pkt->pts));
  ioctx_write(io, pkt->data, pkt->size);
  m->frame_count++;
  return 0;
}

int ivf_write_trailer(AVFormatContext *s) {
  auto *m = static_cast<IvfMuxState *>(s->priv);
  AVIOContext *io = s->io;
  const int64_t end = ioctx_tell(io);
  // The count sits at offset 24, after 4+2+2+4+2+2+4+4 bytes of earlier fields. If the seek fails,
  // the zero from ivf_write_header stays and the trailer still succeeds.
  if (ioctx_seek(io, 24, SEEK_SET) == 24) {
    ioctx_put_le32(io, static_cast<uint32_t>(m->frame_count));
    // Returns to the end of the data, so the output position isn't left inside the header.
    ioctx_seek(io, end, SEEK_SET);
  }
  return 0;
}

}  // namespace

const AVDemuxer ivf_demuxer = {
    .name = "ivf",
    .long_name = "On2 IVF",
    .flags = FMT_GENERIC_INDEX,
    .extensions = "ivf",
    .codec_tags = kIvfTagTables,
    .op_probe = ivf_probe,
    .op_read_header = ivf_read_header,
    .op_read_packet = ivf_read_packet,
};

const AVMuxer ivf_muxer = {
    .name = "ivf",
    .long_name = "On2 IVF",
    .extensions = "ivf",
    .video_codec = CODEC_ID_VP8,
    .codec_tags = kIvfTagTables,
    .priv_size = sizeof(IvfMuxState),
    .op_write_header = ivf_write_header,
    .op_write_packet = ivf_write_packet,
    .op_write_trailer = ivf_write_trailer,
    .op_init = ivf_init,
};
