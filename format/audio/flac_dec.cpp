// "flac" demuxer: the "fLaC" marker, then metadata blocks (STREAMINFO
// becomes the extradata, Vorbis comments the metadata, pictures attached
// pictures, seek points index entries), then frames, which the flac
// parser cuts from raw reads and times from their headers.
#include <cstring>
#include <vector>

#include "codec/flac/flac_syntax.h"
#include "format/audio/flac.h"
#include "format/audio/vorbis_comment.h"
#include "format/demux.h"
#include "format/es_raw.h"
#include "format/io/ioctx.h"
#include "format/io/url.h"
#include "util/channel_layout.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"

namespace {

constexpr int kSeekPointSize = 18;

int flac_probe(const ProbeData *pd) {
  const uint8_t *b = pd->buf;
  if (pd->buf_size < 4 + 4 + FLAC_STREAMINFO_SIZE || std::memcmp(b, "fLaC", 4) != 0) return 0;
  // The first block must be a sound STREAMINFO.
  FlacStreamInfo si;
  if ((b[4] & 0x7F) != FLAC_METADATA_STREAMINFO || (b[5] << 16 | b[6] << 8 | b[7]) != FLAC_STREAMINFO_SIZE ||
      flac_parse_streaminfo(b + 8, FLAC_STREAMINFO_SIZE, &si) < 0)
    return PROBE_SCORE_EXTENSION / 2;
  return PROBE_SCORE_MAX;
}

// The body of a block of size bytes; grows only as the bytes arrive, so a
// length from the file cannot make it allocate more than the file has.
int read_block(AVIOContext *io, uint32_t size, std::vector<uint8_t> *out) {
  AVPacket pkt{};
  packet_init(&pkt);
  int ret = es_append_from_io(io, &pkt, size);
  if (ret < 0) return ret == AVERR_EOF ? AVERR_INVALIDDATA : ret;
  out->assign(pkt.data, pkt.data + pkt.size);
  packet_unref(&pkt);
  return 0;
}

uint64_t be64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}

int set_streaminfo(AVFormatContext *s, AVStream *st, const uint8_t *body) {
  FlacStreamInfo si;
  if (flac_parse_streaminfo(body, FLAC_STREAMINFO_SIZE, &si) < 0) {
    log_message(s, LOG_ERROR, "invalid STREAMINFO header\n");
    return AVERR_INVALIDDATA;
  }
  AVCodecParams *par = st->params;
  par->extradata = static_cast<uint8_t *>(mem_alloc_zeroed(FLAC_STREAMINFO_SIZE + PACKET_PADDING));
  if (!par->extradata) return AVERR_NOMEM;
  std::memcpy(par->extradata, body, FLAC_STREAMINFO_SIZE);
  par->extradata_size = FLAC_STREAMINFO_SIZE;
  par->sample_rate = si.sample_rate;
  par->bits_per_raw_sample = si.bps;
  speaker_layout_release(&par->ch_layout);
  if (int ret = speaker_layout_from_mask(&par->ch_layout, flac_channel_mask(si.channels)); ret < 0) return ret;
  par->channels = si.channels;
  fmt_set_pts_info(st, 64, 1, static_cast<uint32_t>(si.sample_rate));
  st->start_time = 0;
  if (si.total_samples > 0) st->duration = si.total_samples;
  return 0;
}

int flac_read_header(AVFormatContext *s) {
  AVIOContext *io = s->io;
  uint8_t marker[4];
  if (ioctx_read(io, marker, 4) != 4 || std::memcmp(marker, "fLaC", 4) != 0) return AVERR_INVALIDDATA;
  AVStream *st = fmt_new_stream(s);
  if (!st) return AVERR_NOMEM;
  st->params->kind = MEDIA_KIND_AUDIO;
  st->params->codec_id = CODEC_ID_FLAC;

  bool have_info = false;
  std::vector<uint8_t> seek_points;
  uint64_t channel_mask = 0;
  for (bool last = false; !last;) {
    if (urlctx_check_interrupt(&s->interrupt)) return AVERR_EXIT;
    uint8_t hdr[4];
    if (ioctx_read(io, hdr, 4) != 4) return AVERR_INVALIDDATA;
    last = hdr[0] & 0x80;
    const int type = hdr[0] & 0x7F;
    const uint32_t size = uint32_t(hdr[1]) << 16 | uint32_t(hdr[2]) << 8 | hdr[3];
    if (!have_info && type != FLAC_METADATA_STREAMINFO) {
      log_message(s, LOG_ERROR, "The first metadata block is not STREAMINFO\n");
      return AVERR_INVALIDDATA;
    }
    if (type != FLAC_METADATA_STREAMINFO && type != FLAC_METADATA_SEEKTABLE && type != FLAC_METADATA_VORBIS_COMMENT &&
        type != FLAC_METADATA_PICTURE) {
      if (ioctx_skip(io, size) < 0) return AVERR_INVALIDDATA;
      continue;
    }
    std::vector<uint8_t> body;
    if (int ret = read_block(io, size, &body); ret < 0) return ret;
    int ret = 0;
    switch (type) {
      case FLAC_METADATA_STREAMINFO:
        if (have_info || size != FLAC_STREAMINFO_SIZE) {
          log_message(s, LOG_ERROR, "invalid or repeated STREAMINFO block\n");
          return AVERR_INVALIDDATA;
        }
        ret = set_streaminfo(s, st, body.data());
        have_info = true;
        break;
      case FLAC_METADATA_SEEKTABLE:
        seek_points = std::move(body);
        break;
      case FLAC_METADATA_VORBIS_COMMENT:
        ret = vorbis_comment_parse(s, &s->metadata, body.data(), static_cast<int>(body.size()), &channel_mask);
        if (ret == AVERR_INVALIDDATA) ret = 0;  // what parsed is kept
        break;
      case FLAC_METADATA_PICTURE:
        ret = flac_picture_parse(s, body.data(), static_cast<int>(body.size()));
        if (ret == AVERR_INVALIDDATA) ret = 0;  // a broken picture loses only itself
        break;
      default:
        break;
    }
    if (ret < 0) return ret;
  }
  if (channel_mask && __builtin_popcountll(channel_mask) == st->params->channels) {
    speaker_layout_release(&st->params->ch_layout);
    if (int ret = speaker_layout_from_mask(&st->params->ch_layout, channel_mask); ret < 0) return ret;
  }

  const int64_t data_offset = ioctx_tell(io);
  fmt_state(s)->data_offset = data_offset;
  for (size_t i = 0; i + kSeekPointSize <= seek_points.size(); i += kSeekPointSize) {
    const uint64_t sample = be64(&seek_points[i]);
    const uint64_t offset = be64(&seek_points[i + 8]);
    if (sample == UINT64_MAX) continue;  // placeholder
    if (sample > INT64_MAX / 2 || offset > INT64_MAX / 2) break;
    if (fmt_add_index_entry(st, data_offset + static_cast<int64_t>(offset), static_cast<int64_t>(sample), 0, 0,
                            INDEX_KEYFRAME) < 0)
      break;
  }
  fmt_stream_state(st)->parse_mode = PARSE_FULL_RAW;
  return 0;
}

int flac_read_packet(AVFormatContext *s, AVPacket *pkt) { return es_read_chunk(s, pkt, -1); }

}  // namespace

const AVDemuxer flac_demuxer = {
    .name = "flac",
    .long_name = "raw FLAC",
    .flags = FMT_GENERIC_INDEX | FMT_NO_BYTE_SEEK,
    .extensions = "flac",
    .op_probe = flac_probe,
    .op_read_header = flac_read_header,
    .op_read_packet = flac_read_packet,
};
