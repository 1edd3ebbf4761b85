// Headerless pictures: the user gives size, pixel format and rate.
#include "format/rawvideo_fmt.h"

#include <cstddef>

#include "codec/codec_id.h"
#include "format/demux.h"
#include "format/io/ioctx.h"
#include "format/pcm_raw.h"
#include "util/error.h"
#include "util/imgutils.h"
#include "util/log.h"
#include "util/pixfmt.h"

namespace {

// Treats a stream as equal-sized pictures laid end to end. The header reader derives the picture
// size from the user's options and stores it with the offset where the data begins; reading and
// seeking then convert between byte position and picture number with those two values, so the
// header must be read first. The muxer goes the other way and writes packet bytes through the
// writer it shares with the raw audio formats.
constexpr uint32_t kDec = OPTF_DECODING;

// The size has no usable default, so the header reader has to test it, while pixel format and rate
// fall back to yuv420p and 25.
const AVOption kRawVideoOptions[] = {
    {"video_size", "set frame size", offsetof(RawVideoDemuxState, width), OPT_IMAGE_SIZE, {.str = nullptr}, 0, 0,
     kDec, nullptr},
    {"pixel_format", "set pixel format", offsetof(RawVideoDemuxState, pixel_format), OPT_PIX_FMT,
     {.i64 = PIXFMT_YUV420P}, -1, INT32_MAX, kDec, nullptr},
    {"framerate", "set frame rate", offsetof(RawVideoDemuxState, framerate), OPT_VIDEO_RATE, {.str = "25"}, 0,
     INT32_MAX, kDec, nullptr},
    {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};

const AVClass kRawVideoClass = {
    .name = "rawvideo demuxer",
    .item_name_fn = default_item_name,
    .options = kRawVideoOptions,
    .category = CAT_DEMUXER,
};

int rawvideo_read_header(AVFormatContext *s) {
  auto *r = static_cast<RawVideoDemuxState *>(s->priv);
  if (r->width <= 0 || r->height <= 0) {
    log_message(s, LOG_ERROR, "Video size not set, give it with -video_size\n");
    return AVERR_INVAL;
  }
  const auto fmt = static_cast<AVPixFmt>(r->pixel_format);
  const PixelFormatInfo *desc = pixfmt_info(fmt);
  // An alignment of 1 means rows without padding. A yuv420p picture of 352x288 takes 352 * 288 * 3
  // / 2 = 152064 bytes.
  const int size = desc ? image_buffer_size(fmt, r->width, r->height, 1) : AVERR_INVAL;
  // An unknown format has a negative size here, so the first test keeps the null desc from being
  // read. Hardware formats have no plain bytes to read.
  if (size <= 0 || (desc->flags & PF_HWACCEL)) {
    log_message(s, LOG_ERROR, "Cannot read %dx%d pictures of pixel format %s\n", r->width, r->height,
                desc ? pixfmt_name(fmt) : "none");
    return AVERR_INVAL;
  }
  // Both parts are used as divisors or as the time base below, so neither may be 0.
  if (r->framerate.numerator <= 0 || r->framerate.denominator <= 0) {
    log_message(s, LOG_ERROR, "Invalid frame rate %d/%d\n", r->framerate.numerator, r->framerate.denominator);
    return AVERR_INVAL;
  }
  AVStream *st = fmt_new_stream(s);
  if (!st) return AVERR_NOMEM;
  AVCodecParams *par = st->params;
  par->kind = MEDIA_KIND_VIDEO;
  par->codec_id = CODEC_ID_RAWVIDEO;
  par->format = fmt;
  par->width = r->width;
  par->height = r->height;
  // Widened before multiplying: 152064 bytes at 25 pictures per second make 30412800 bits per
  // second.
  par->bit_rate = static_cast<int64_t>(size) * 8 * r->framerate.numerator / r->framerate.denominator;
  r->frame_size = size;
  st->avg_frame_rate = r->framerate;
  st->real_frame_rate = r->framerate;
  // The time base is the inverse of the rate, so one tick is one picture. At 30000/1001 a tick
  // lasts 1001/30000 s.
  fmt_set_pts_info(st, 64, static_cast<uint32_t>(r->framerate.denominator),
                   static_cast<uint32_t>(r->framerate.numerator));
  fmt_state(s)->data_offset = ioctx_tell(s->io);
  return 0;
}

// Returns one whole picture per packet. A partial one at the end is dropped and reported as end of
// file, while other read errors are passed on.
int rawvideo_read_packet(AVFormatContext *s, AVPacket *pkt) {
  auto *r = static_cast<RawVideoDemuxState *>(s->priv);
  AVIOContext *io = s->io;
  // Taken before the read, as the timestamp is computed from where the picture starts.
  const int64_t pos = ioctx_tell(io);
  int ret = packet_new(pkt, r->frame_size);
  if (ret < 0) return ret;
  const int32_t n = ioctx_read(io, pkt->data, r->frame_size);
  if (n != r->frame_size) {
    packet_unref(pkt);
    if (n < 0 && n != AVERR_EOF) return n;
    if (n > 0) log_message(s, LOG_WARNING, "Dropping an incomplete picture of %d bytes at the end\n", n);
    return AVERR_EOF;
  }
  pkt->pos = pos;
  pkt->stream_index = 0;
  pkt->flags |= PACKET_FLAG_KEY;
  const int64_t start = pos - fmt_state(s)->data_offset;
  // With data from offset 0 and pictures of 152064 bytes, position 304128 gives timestamp 2. A
  // position before the data leaves the timestamps as packet_new set them.
  if (start >= 0) pkt->pts = pkt->dts = start / r->frame_size;
  pkt->duration = 1;
  return 0;
}

// Pictures have one size, so frame n starts at n pictures past the start.
int rawvideo_read_seek(AVFormatContext *s, int stream_index, int64_t timestamp, int) {
  auto *r = static_cast<RawVideoDemuxState *>(s->priv);
  if (stream_index > 0 || s->stream_count < 1) return -1;
  if (timestamp < 0) timestamp = 0;
  // Checked by division, because the product in the next step could overflow.
  if (timestamp > (INT64_MAX - fmt_state(s)->data_offset) / r->frame_size) return AVERR_INVAL;
  const int64_t pos = fmt_state(s)->data_offset + timestamp * r->frame_size;
  const int64_t ret = ioctx_seek(s->io, pos, SEEK_SET);
  if (ret < 0) return static_cast<int>(ret);
  // Updated after the seek has succeeded, so a failed one leaves the stream's timing alone.
  fmt_stream_state(s->streams[0])->cur_dts = timestamp;
  return 0;
}

// Passing 0 lifts the codec requirement, leaving just the rule of exactly one stream.
int rawvideo_init(AVFormatContext *s) {
  int ret = raw_check_one_stream(s, 0);
  return ret < 0 ? ret : 0;
}

}  // namespace

// There is no probe function, so probing can pick this demuxer by file extension but not by
// content.
const AVDemuxer rawvideo_demuxer = {
    .name = "rawvideo",
    .long_name = "raw video",
    .flags = FMT_GENERIC_INDEX,
    .extensions = "yuv,cif,qcif,rgb",
    .priv_class = &kRawVideoClass,
    .raw_codec_id = CODEC_ID_RAWVIDEO,
    .priv_size = static_cast<int32_t>(sizeof(RawVideoDemuxState)),
    .op_read_header = rawvideo_read_header,
    .op_read_packet = rawvideo_read_packet,
    .op_read_seek = rawvideo_read_seek,
};

// No header or trailer callback is set.
const AVMuxer rawvideo_muxer = {
    .name = "rawvideo",
    .long_name = "raw video",
    .extensions = "yuv,rgb",
    .video_codec = CODEC_ID_RAWVIDEO,
    .flags = FMT_NO_TIMESTAMPS,
    .op_write_packet = raw_write_packet,
    .op_init = rawvideo_init,
};
