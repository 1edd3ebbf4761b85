// "mp3" muxer: MPEG audio frames as they come, after an ID3v2.4 tag of the
// metadata; for layer III on a seekable output, a Xing (VBR) or Info (CBR)
// frame in front whose frame count, byte count and seek table are filled
// in at the end, so that readers know the exact duration.
#include <cstring>
#include <string>
#include <vector>

#include "codec/cfg/mpegaudio_header.h"
#include "format/audio/mp3.h"
#include "format/io/ioctx.h"
#include "format/mux.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"
#include "util/strutil.h"

namespace {

constexpr int kTocSize = 100;
constexpr uint32_t kXingFlags = 1 | 2 | 4;  // frames, bytes, seek table

struct Mp3MuxState {
  int64_t xing_pos;  // -1 without an info frame
  int32_t xing_offset;  // of the tag in its frame
  int32_t xing_size;    // of the whole frame
  int64_t frames;
  int64_t bytes;
  int32_t first_bit_rate;
  int32_t variable;
  int64_t *frame_ends;  // byte count after each frame, for the seek table
  int64_t frame_ends_capacity;
};

uint32_t be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void put_syncsafe(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>((v >> (21 - 7 * i)) & 0x7F);
}

// ID3v2.4 text frames of the metadata, UTF-8; keys without a frame of
// their own become TXXX frames.
std::vector<uint8_t> id3v2_tag(const AVStrDict *meta) {
  struct Map {
    const char *key, *id;
  };
  static constexpr Map kFrames[] = {{"title", "TIT2"},  {"artist", "TPE1"}, {"album", "TALB"},
                                    {"date", "TDRC"},   {"track", "TRCK"},  {"genre", "TCON"},
                                    {"composer", "TCOM"}, {"album_artist", "TPE2"}, {"disc", "TPOS"}};
  std::vector<uint8_t> body;
  for (const AVStrDictEntry *e = strdict_next(meta, nullptr); e; e = strdict_next(meta, e)) {
    const char *id = "TXXX";
    for (const Map &m : kFrames)
      if (!ascii_casecmp(e->key, m.key)) id = m.id;
    std::string payload(1, '\x03');  // UTF-8
    if (!std::strcmp(id, "TXXX")) payload += std::string(e->key) + '\0';
    payload += e->value;
    uint8_t hdr[10];
    std::memcpy(hdr, id, 4);
    put_syncsafe(hdr + 4, static_cast<uint32_t>(payload.size()));
    hdr[8] = hdr[9] = 0;
    body.insert(body.end(), hdr, hdr + 10);
    body.insert(body.end(), payload.begin(), payload.end());
  }
  if (body.empty()) return body;
  std::vector<uint8_t> tag = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0};
  put_syncsafe(&tag[6], static_cast<uint32_t>(body.size()));
  tag.insert(tag.end(), body.begin(), body.end());
  return tag;
}

// The header of the smallest layer III frame at this rate and channel
// count that holds the info tag; 0 when the rate has none.
uint32_t info_frame_header(int sample_rate, int channels, MpaHeader *out) {
  static constexpr int kRates[3] = {44100, 48000, 32000};
  for (uint32_t version : {3u, 2u, 0u}) {
    const int shift = version == 3 ? 0 : version == 2 ? 1 : 2;
    for (uint32_t sr = 0; sr < 3; sr++) {
      if ((kRates[sr] >> shift) != sample_rate) continue;
      for (uint32_t rate = 1; rate < 15; rate++) {
        const uint32_t h = 0xFFE00000u | version << 19 | 1u << 17 | 1u << 16 | rate << 12 | sr << 10 |
                           (channels == 1 ? 3u : 1u) << 6;
        if (mpa_parse_header(h, out) < 0) continue;
        if (out->frame_size >= MPA_HEADER_SIZE + mpa_side_info_size(out) + 8 + 4 + 4 + kTocSize) return h;
      }
    }
  }
  return 0;
}

int mp3_init(AVFormatContext *s) {
  auto *m = static_cast<Mp3MuxState *>(s->priv);
  m->xing_pos = -1;
  int audio = 0;
  for (uint32_t i = 0; i < s->stream_count; i++) {
    const AVCodecParams *par = s->streams[i]->params;
    if (par->kind != MEDIA_KIND_AUDIO) continue;
    if (++audio > 1 || (par->codec_id != CODEC_ID_MP3 && par->codec_id != CODEC_ID_MP2 && par->codec_id != CODEC_ID_MP1)) {
      log_message(s, LOG_ERROR, "Invalid audio stream. Exactly one MP3 audio stream is required.\n");
      return AVERR_INVAL;
    }
  }
  if (audio != 1) {
    log_message(s, LOG_ERROR, "Invalid audio stream. Exactly one MP3 audio stream is required.\n");
    return AVERR_INVAL;
  }
  return 0;
}

const AVCodecParams *audio_params(AVFormatContext *s) {
  for (uint32_t i = 0; i < s->stream_count; i++)
    if (s->streams[i]->params->kind == MEDIA_KIND_AUDIO) return s->streams[i]->params;
  return nullptr;
}

int mp3_write_header(AVFormatContext *s) {
  auto *m = static_cast<Mp3MuxState *>(s->priv);
  const std::vector<uint8_t> tag = id3v2_tag(s->metadata);
  if (!tag.empty()) ioctx_write(s->io, tag.data(), static_cast<int32_t>(tag.size()));
  const AVCodecParams *par = audio_params(s);
  MpaHeader h;
  const uint32_t hdr = par->codec_id == CODEC_ID_MP3 && (s->io->seekable_bits & SEEKABLE_BYTES)
                           ? info_frame_header(par->sample_rate, par->ch_layout.count, &h)
                           : 0;
  if (!hdr) return 0;
  // A silent frame: zero side information, then the tag to be filled in.
  std::vector<uint8_t> frame(static_cast<size_t>(h.frame_size), 0);
  for (int i = 0; i < 4; i++) frame[static_cast<size_t>(i)] = static_cast<uint8_t>(hdr >> (24 - 8 * i));
  m->xing_offset = MPA_HEADER_SIZE + mpa_side_info_size(&h);
  m->xing_size = h.frame_size;
  m->xing_pos = ioctx_tell(s->io);
  std::memcpy(&frame[static_cast<size_t>(m->xing_offset)], "Xing", 4);
  ioctx_write(s->io, frame.data(), h.frame_size);
  return 0;
}

int mp3_write_packet(AVFormatContext *s, AVPacket *pkt) {
  auto *m = static_cast<Mp3MuxState *>(s->priv);
  if (s->streams[pkt->stream_index]->params->kind != MEDIA_KIND_AUDIO || pkt->size <= 0) return 0;
  MpaHeader h;
  if (pkt->size >= MPA_HEADER_SIZE && mpa_parse_header(be32(pkt->data), &h) == 0) {
    if (!m->frames) m->first_bit_rate = h.bit_rate;
    if (h.bit_rate != m->first_bit_rate) m->variable = 1;
  } else {
    log_message(s, LOG_WARNING, "Audio packet of size %d (starting with %08X...) is invalid, writing it anyway.\n",
                pkt->size, pkt->size >= 4 ? be32(pkt->data) : 0u);
  }
  ioctx_write(s->io, pkt->data, pkt->size);
  m->frames++;
  m->bytes += pkt->size;
  if (m->xing_pos < 0) return 0;
  if (m->frames > m->frame_ends_capacity) {
    const int64_t grown = m->frame_ends_capacity ? m->frame_ends_capacity * 2 : 1024;
    void *p = mem_realloc_array(m->frame_ends, static_cast<size_t>(grown), sizeof(int64_t));
    if (!p) return AVERR_NOMEM;
    m->frame_ends = static_cast<int64_t *>(p);
    m->frame_ends_capacity = grown;
  }
  m->frame_ends[m->frames - 1] = m->bytes;
  return 0;
}

int mp3_write_trailer(AVFormatContext *s) {
  auto *m = static_cast<Mp3MuxState *>(s->priv);
  if (m->xing_pos < 0 || !m->frames) return 0;
  const int64_t end = ioctx_tell(s->io);
  uint8_t tag[8 + 4 + 4 + kTocSize];
  std::memcpy(tag, m->variable ? "Xing" : "Info", 4);
  const uint32_t total_bytes = static_cast<uint32_t>(m->bytes + m->xing_size);
  const uint32_t fields[3] = {kXingFlags, static_cast<uint32_t>(m->frames), total_bytes};
  for (int f = 0; f < 3; f++)
    for (int i = 0; i < 4; i++) tag[4 + 4 * f + i] = static_cast<uint8_t>(fields[f] >> (24 - 8 * i));
  // Entry i: where the frame at i percent of the frames starts, in 256ths
  // of the file.
  for (int i = 0; i < kTocSize; i++) {
    const int64_t k = m->frames * i / kTocSize;
    const int64_t at = m->xing_size + (k ? m->frame_ends[k - 1] : 0);
    const int64_t v = at * 256 / total_bytes;
    tag[16 + i] = static_cast<uint8_t>(v > 255 ? 255 : v);
  }
  if (ioctx_seek(s->io, m->xing_pos + m->xing_offset, SEEK_SET) < 0) return 0;
  ioctx_write(s->io, tag, sizeof(tag));
  (void)ioctx_seek(s->io, end, SEEK_SET);
  return 0;
}

void mp3_deinit(AVFormatContext *s) {
  auto *m = static_cast<Mp3MuxState *>(s->priv);
  mem_free(m->frame_ends);
  m->frame_ends = nullptr;
}

}  // namespace

const AVMuxer mp3_muxer = {
    .name = "mp3",
    .long_name = "MP3 (MPEG audio layer 3)",
    .mime_types = "audio/mpeg",
    .extensions = "mp3",
    .audio_codec = CODEC_ID_MP3,
    .flags = FMT_NO_TIMESTAMPS,
    .priv_size = sizeof(Mp3MuxState),
    .op_write_header = mp3_write_header,
    .op_write_packet = mp3_write_packet,
    .op_write_trailer = mp3_write_trailer,
    .op_init = mp3_init,
    .op_deinit = mp3_deinit,
};
