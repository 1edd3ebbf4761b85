// "loas": each AudioSyncStream frame is an 11-bit sync word and a 13-bit
// length, then one AudioMuxElement, delivered whole. The first element's
// StreamMuxConfig (LATM version 0) gives the rate and channels; each
// element carries numSubFrames + 1 AAC frames.
#include "format/audio/loas.h"

#include <cstring>

#include "codec/cfg/mpeg4audio.h"
#include "format/demux.h"
#include "format/es_raw.h"
#include "format/io/ioctx.h"
#include "format/io/url.h"
#include "util/channel_layout.h"
#include "util/error.h"
#include "util/log.h"
#include "util/packet.h"

namespace {

constexpr int kHeaderSize = 3;

struct LoasDemuxState {
  int64_t next_pts;
  int32_t frame_samples;  // per element
};

bool is_sync(const uint8_t *b) { return b[0] == 0x56 && (b[1] & 0xE0) == 0xE0; }
int frame_size(const uint8_t *b) { return ((b[1] & 0x1F) << 8 | b[2]) + kHeaderSize; }

int loas_probe(const ProbeData *pd) {
  const uint8_t *b = pd->buf;
  const int size = pd->buf_size;
  int first = 0, longest = 0;
  for (int start = 0; start + kHeaderSize <= size && longest < 8; start++) {
    int n = 0;
    for (int pos = start; pos + kHeaderSize <= size && is_sync(b + pos); pos += frame_size(b + pos)) n++;
    if (start == 0) first = n;
    if (n > longest) longest = n;
  }
  if (first >= 3) return PROBE_SCORE_EXTENSION + 1;
  if (longest >= 8) return PROBE_SCORE_EXTENSION / 2;
  if (longest >= 3) return PROBE_SCORE_EXTENSION / 4;
  return 0;
}

// useSameStreamMux 0 and audioMuxVersion 0: the AudioSpecificConfig
// starts 16 bits into the element.
void read_config(AVStream *st, LoasDemuxState *l, const uint8_t *e, int size) {
  if (size < 4 || (e[0] & 0x80) || (e[0] & 0x40)) return;
  const int sub_frames = ((e[0] & 0x1F) << 1 | e[1] >> 7) + 1;
  Mpeg4AudioConfig cfg;
  if (mpeg4audio_read_config(e + 2, size - 2, &cfg) < 0) return;
  AVCodecParams *par = st->params;
  const int rate = cfg.ext_sample_rate > 0 && cfg.sbr == 1 ? cfg.ext_sample_rate : cfg.sample_rate;
  if (rate <= 0) return;
  par->sample_rate = rate;
  if (cfg.channels) {
    speaker_layout_release(&par->ch_layout);
    speaker_layout_default(&par->ch_layout, cfg.channels);
    par->channels = cfg.channels;
  }
  const int per_frame = (cfg.frame_length_short ? 960 : 1024) * (cfg.sbr == 1 ? 2 : 1);
  l->frame_samples = per_frame * sub_frames;
  fmt_set_pts_info(st, 64, 1, static_cast<uint32_t>(rate));
}

int loas_read_header(AVFormatContext *s) {
  auto *l = static_cast<LoasDemuxState *>(s->priv);
  AVStream *st = fmt_new_stream(s);
  if (!st) return AVERR_NOMEM;
  st->params->kind = MEDIA_KIND_AUDIO;
  st->params->codec_id = CODEC_ID_AAC_LATM;
  fmt_set_pts_info(st, 64, 1, 28224000);
  const int64_t start = ioctx_tell(s->io);
  uint8_t b[kHeaderSize + 64];
  if (ioctx_ensure_seekback(s->io, sizeof(b)) >= 0) {
    const int32_t n = ioctx_read(s->io, b, sizeof(b));
    if (n >= kHeaderSize + 4 && is_sync(b)) read_config(st, l, b + kHeaderSize, n - kHeaderSize);
  }
  if (ioctx_seek(s->io, start, SEEK_SET) < 0) return AVERR_IO;
  st->start_time = 0;
  fmt_state(s)->data_offset = start;
  return 0;
}

// One whole frame, sync header included; bytes before the next sync word
// are skipped.
int loas_read_packet(AVFormatContext *s, AVPacket *pkt) {
  auto *l = static_cast<LoasDemuxState *>(s->priv);
  AVIOContext *io = s->io;
  uint8_t hdr[kHeaderSize];
  int32_t have = ioctx_read(io, hdr, kHeaderSize);
  if (have <= 0) return have < 0 && have != AVERR_EOF ? have : AVERR_EOF;
  int64_t skipped = 0;
  while (have < kHeaderSize || !is_sync(hdr)) {
    if (have < kHeaderSize) return AVERR_EOF;
    if (urlctx_check_interrupt(&s->interrupt)) return AVERR_EXIT;
    std::memmove(hdr, hdr + 1, kHeaderSize - 1);
    const int byte = ioctx_get_byte(io);
    if (byte == 0 && ioctx_at_eof(io)) return AVERR_EOF;
    hdr[kHeaderSize - 1] = static_cast<uint8_t>(byte);
    skipped++;
  }
  if (skipped) log_message(s, LOG_WARNING, "Skipped %lld bytes to the next LOAS sync word\n", static_cast<long long>(skipped));
  const int64_t pos = ioctx_tell(io) - kHeaderSize;
  int ret = packet_new(pkt, kHeaderSize);
  if (ret < 0) return ret;
  std::memcpy(pkt->data, hdr, kHeaderSize);
  if ((ret = es_append_from_io(io, pkt, frame_size(hdr) - kHeaderSize)) < 0) {
    log_message(s, LOG_ERROR, "Truncated LOAS frame of %d bytes\n", frame_size(hdr));
    return AVERR_INVALIDDATA;
  }
  pkt->stream_index = 0;
  pkt->pos = pos;
  pkt->flags |= PACKET_FLAG_KEY;
  if (l->frame_samples) {
    pkt->pts = pkt->dts = l->next_pts;
    pkt->duration = l->frame_samples;
    l->next_pts += l->frame_samples;
  }
  return 0;
}

}  // namespace

const AVDemuxer loas_demuxer = {
    .name = "loas",
    .long_name = "LOAS AudioSyncStream",
    .flags = FMT_GENERIC_INDEX | FMT_NO_BYTE_SEEK,
    .extensions = "latm,loas",
    .priv_size = sizeof(LoasDemuxState),
    .op_probe = loas_probe,
    .op_read_header = loas_read_header,
    .op_read_packet = loas_read_packet,
};
