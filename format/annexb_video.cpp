#include "format/annexb_video.h"

#include "codec/cfg/annexb.h"
#include "codec/codec_id.h"
#include "format/es_raw.h"
#include "format/pcm_raw.h"

namespace {

struct NalCounts {
  int params[3];  // H.264: SPS, PPS, -; HEVC: VPS, SPS, PPS
  int key;        // IDR or IRAP pictures
  int slices;
  int bad;        // forbidden bit, reserved types, nonsense layers
};

// Scores a byte stream whose units must look like a stream's start:
// parameter sets, then pictures, nothing reserved.
int score(const NalCounts &n, bool hevc) {
  const bool sets = n.params[0] && n.params[1] && (!hevc || n.params[2]);
  if (n.bad || !sets) return 0;
  if (n.key || n.slices > 3) return PROBE_SCORE_EXTENSION + 1;
  return 0;
}

int h264_probe(const ProbeData *pd) {
  if (!annexb_has_start_code(pd->buf, pd->buf_size)) return 0;
  NalCounts n{};
  AnnexbCursor c;
  annexb_cursor_init(&c, pd->buf, pd->buf_size);
  const uint8_t *nal;
  int size;
  while (annexb_next_nal(&c, &nal, &size)) {
    if (size < 1) continue;
    if (nal[0] & 0x80) n.bad++;
    const int ref_idc = (nal[0] >> 5) & 3;
    switch (nal[0] & 0x1F) {
      case 1: n.slices++; break;
      case 5: n.key += ref_idc != 0; n.bad += ref_idc == 0; break;
      case 7: n.params[0]++; n.bad += ref_idc == 0; break;
      case 8: n.params[1]++; n.bad += ref_idc == 0; break;
      case 2: case 3: case 4: case 6: case 9: case 10: case 11: case 12: case 13: case 14: case 15: case 19:
      case 20: break;
      default: n.bad++;
    }
  }
  return score(n, false);
}

int hevc_probe(const ProbeData *pd) {
  if (!annexb_has_start_code(pd->buf, pd->buf_size)) return 0;
  NalCounts n{};
  AnnexbCursor c;
  annexb_cursor_init(&c, pd->buf, pd->buf_size);
  const uint8_t *nal;
  int size;
  while (annexb_next_nal(&c, &nal, &size)) {
    if (size < 2) continue;
    const int type = (nal[0] >> 1) & 0x3F;
    const int layer = ((nal[0] & 1) << 5) | (nal[1] >> 3);
    if ((nal[0] & 0x80) || (nal[1] & 7) == 0) n.bad++;  // forbidden bit, temporal id plus 1 of 0
    if (layer) continue;  // other layers say nothing about the base stream
    if (type <= 9) {
      n.slices++;
    } else if (type >= 16 && type <= 21) {
      n.key++;
    } else if (type >= 32 && type <= 34) {
      n.params[type - 32]++;
    } else if (type <= 31 || (type >= 41 && type <= 47)) {
      n.bad++;  // reserved
    }
  }
  return score(n, true);
}

int h264_read_header(AVFormatContext *s) { return es_video_read_header(s, CODEC_ID_H264); }
int hevc_read_header(AVFormatContext *s) { return es_video_read_header(s, CODEC_ID_HEVC); }
int read_packet(AVFormatContext *s, AVPacket *pkt) { return es_video_read_packet(s, pkt); }
int init(AVFormatContext *s) { return raw_check_one_stream(s, 1); }
int h264_check_bitstream(AVFormatContext *, AVStream *st, const AVPacket *pkt) {
  return es_annexb_check_bitstream(st, pkt, "h264_mp4toannexb");
}
int hevc_check_bitstream(AVFormatContext *, AVStream *st, const AVPacket *pkt) {
  return es_annexb_check_bitstream(st, pkt, "hevc_mp4toannexb");
}

}  // namespace

const AVDemuxer h264_demuxer = {
    .name = "h264",
    .long_name = "raw H.264 video",
    .flags = FMT_GENERIC_INDEX | FMT_NO_TIMESTAMPS,
    .extensions = "h26l,h264,264,avc",
    .priv_class = &es_video_demux_class,
    .priv_size = sizeof(EsVideoDemuxState),
    .op_probe = h264_probe,
    .op_read_header = h264_read_header,
    .op_read_packet = read_packet,
};

const AVMuxer h264_muxer = {
    .name = "h264",
    .long_name = "raw H.264 video",
    .extensions = "h264,264",
    .video_codec = CODEC_ID_H264,
    .flags = FMT_NO_TIMESTAMPS,
    .op_write_packet = raw_write_packet,
    .op_init = init,
    .op_check_bitstream = h264_check_bitstream,
};

const AVDemuxer hevc_demuxer = {
    .name = "hevc",
    .long_name = "raw HEVC video",
    .flags = FMT_GENERIC_INDEX | FMT_NO_TIMESTAMPS,
    .extensions = "hevc,h265,265",
    .priv_class = &es_video_demux_class,
    .priv_size = sizeof(EsVideoDemuxState),
    .op_probe = hevc_probe,
    .op_read_header = hevc_read_header,
    .op_read_packet = read_packet,
};

const AVMuxer hevc_muxer = {
    .name = "hevc",
    .long_name = "raw HEVC video",
    .extensions = "hevc,h265,265",
    .video_codec = CODEC_ID_HEVC,
    .flags = FMT_NO_TIMESTAMPS,
    .op_write_packet = raw_write_packet,
    .op_init = init,
    .op_check_bitstream = hevc_check_bitstream,
};
