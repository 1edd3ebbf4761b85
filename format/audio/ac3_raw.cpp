// Raw AC-3 and E-AC-3: no file header, just sync frames, which the ac3
// parser cuts and times. A probe needs a chain of frames whose headers
// give each other's positions; which of the two formats it is comes from
// the bitstream id of those frames.
#include "format/audio/ac3_raw.h"

#include "codec/cfg/ac3_header.h"
#include "format/demux.h"
#include "format/es_raw.h"
#include "format/io/ioctx.h"
#include "format/pcm_raw.h"
#include "util/channel_layout.h"
#include "util/error.h"

namespace {

// The longest chain of frames in the bytes, the chain at the start, and
// whether their headers are E-AC-3.
struct Chain {
  int longest = 0, first = 0;
  bool eac3 = false;
};

Chain find_chain(const uint8_t *b, int size) {
  Chain c;
  for (int start = 0; start + AC3_HEADER_SIZE <= size; start++) {
    if (b[start] != 0x0B || b[start + 1] != 0x77) continue;
    int n = 0;
    bool eac3 = false;
    Ac3Header h;
    for (int pos = start; pos + AC3_HEADER_SIZE <= size && ac3_parse_header(b + pos, size - pos, &h) == 0;
         pos += h.frame_size) {
      eac3 = h.bitstream_id > 10;
      n++;
    }
    if (start == 0) c.first = n;
    if (n > c.longest) {
      c.longest = n;
      c.eac3 = eac3;
    }
    if (c.longest >= 8) break;
  }
  return c;
}

int score(const Chain &c) {
  if (c.first >= 4) return PROBE_SCORE_EXTENSION + 1;
  if (c.longest >= 8) return PROBE_SCORE_EXTENSION / 2;
  if (c.longest >= 3) return PROBE_SCORE_EXTENSION / 4;
  return c.longest >= 2 ? 1 : 0;
}

int ac3_probe(const ProbeData *pd) {
  const Chain c = find_chain(pd->buf, pd->buf_size);
  return c.eac3 ? 0 : score(c);
}

int eac3_probe(const ProbeData *pd) {
  const Chain c = find_chain(pd->buf, pd->buf_size);
  return c.eac3 ? score(c) : 0;
}

int read_header(AVFormatContext *s, AVCodecID id) {
  AVStream *st = fmt_new_stream(s);
  if (!st) return AVERR_NOMEM;
  AVCodecParams *par = st->params;
  par->kind = MEDIA_KIND_AUDIO;
  par->codec_id = id;
  // The first header's rate gives the time base before any packet.
  const int64_t start = ioctx_tell(s->io);
  uint8_t hdr[AC3_HEADER_SIZE];
  Ac3Header h;
  int rate = 48000;
  if (ioctx_ensure_seekback(s->io, AC3_HEADER_SIZE) >= 0 && ioctx_read(s->io, hdr, AC3_HEADER_SIZE) == AC3_HEADER_SIZE &&
      ac3_parse_header(hdr, AC3_HEADER_SIZE, &h) == 0) {
    rate = h.sample_rate;
    par->sample_rate = h.sample_rate;
    speaker_layout_default(&par->ch_layout, h.channels);
    par->channels = h.channels;
  }
  if (ioctx_seek(s->io, start, SEEK_SET) < 0) return AVERR_IO;
  fmt_set_pts_info(st, 64, 1, static_cast<uint32_t>(rate));
  fmt_stream_state(st)->parse_mode = PARSE_FULL_RAW;
  fmt_state(s)->data_offset = start;
  return 0;
}

int ac3_read_header(AVFormatContext *s) { return read_header(s, CODEC_ID_AC3); }
int eac3_read_header(AVFormatContext *s) { return read_header(s, CODEC_ID_EAC3); }
int read_packet(AVFormatContext *s, AVPacket *pkt) { return es_read_chunk(s, pkt, -1); }
int init(AVFormatContext *s) { return raw_check_one_stream(s, 1); }

}  // namespace

const AVDemuxer ac3_demuxer = {
    .name = "ac3",
    .long_name = "raw AC-3",
    .flags = FMT_GENERIC_INDEX,
    .extensions = "ac3",
    .op_probe = ac3_probe,
    .op_read_header = ac3_read_header,
    .op_read_packet = read_packet,
};

const AVDemuxer eac3_demuxer = {
    .name = "eac3",
    .long_name = "raw E-AC-3",
    .flags = FMT_GENERIC_INDEX,
    .extensions = "eac3,ec3",
    .op_probe = eac3_probe,
    .op_read_header = eac3_read_header,
    .op_read_packet = read_packet,
};

const AVMuxer ac3_muxer = {
    .name = "ac3",
    .long_name = "raw AC-3",
    .mime_types = "audio/x-ac3",
    .extensions = "ac3",
    .audio_codec = CODEC_ID_AC3,
    .flags = FMT_NO_TIMESTAMPS,
    .op_write_packet = raw_write_packet,
    .op_init = init,
};

const AVMuxer eac3_muxer = {
    .name = "eac3",
    .long_name = "raw E-AC-3",
    .mime_types = "audio/x-eac3",
    .extensions = "eac3,ec3",
    .audio_codec = CODEC_ID_EAC3,
    .flags = FMT_NO_TIMESTAMPS,
    .op_write_packet = raw_write_packet,
    .op_init = init,
};
