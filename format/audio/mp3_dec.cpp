// "mp3" demuxer: MPEG audio frames after any ID3v2 tags (which the opening
// code reads). A Xing/Info or VBRI frame in front gives the frame count
// (hence an exact duration for VBR) and, with a LAME tag, the encoder
// delay and padding; it is not audio and is not delivered. An ID3v1 tag at
// the end gives metadata when no ID3v2 tag did, and is not delivered either.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codec/cfg/mpegaudio_header.h"
#include "format/audio/mp3.h"
#include "format/demux.h"
#include "format/es_raw.h"
#include "format/io/ioctx.h"
#include "format/io/url.h"
#include "util/channel_layout.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/log.h"
#include "util/packet.h"

namespace {

constexpr int kSyncSearch = 64 * 1024;  // bytes searched for the first frame
constexpr int kId3v1Size = 128;
// The decoder's own delay, which the LAME tag's encoder delay leaves out.
constexpr int kDecoderDelay = 528 + 1;

struct Mp3DemuxState {
  int64_t data_end;  // where frames stop (an ID3v1 tag follows), -1 unknown
};

uint32_t be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Frames whose headers chain from pos, with the first frame's version,
// layer and rate, within the bytes.
int chain_length(const uint8_t *b, int size, int pos) {
  int frames = 0;
  MpaHeader first{}, h;
  while (pos + MPA_HEADER_SIZE <= size && mpa_parse_header(be32(b + pos), &h) == 0) {
    if (frames && (h.layer != first.layer || h.sample_rate != first.sample_rate)) break;
    if (!frames) first = h;
    frames++;
    pos += h.frame_size;
  }
  return frames;
}

int mp3_probe(const ProbeData *pd) {
  const uint8_t *b = pd->buf;
  const int size = pd->buf_size;
  int first = 0, longest = 0;
  for (int pos = 0; pos + MPA_HEADER_SIZE <= size; pos++) {
    if (b[pos] != 0xFF || (b[pos + 1] & 0xE0) != 0xE0) continue;
    const int n = chain_length(b, size, pos);
    if (pos == 0) first = n;
    if (n > longest) longest = n;
    if (longest >= 8) break;
  }
  if (first >= 4) return PROBE_SCORE_EXTENSION + 1;
  if (longest >= 8) return PROBE_SCORE_EXTENSION / 2;
  if (first >= 2) return PROBE_SCORE_EXTENSION / 4;
  if (longest >= 3) return PROBE_SCORE_EXTENSION / 8;
  return fmt_match_ext(pd->filename, "mp2,mp3,m2a,mpa") ? 1 : 0;
}

struct InfoFrame {
  bool found = false;
  int64_t frames = -1;
  int64_t bytes = -1;
  int32_t delay = -1, padding = -1;
};

// Xing/Info (after the side information) or VBRI (at a fixed offset) in the
// first frame f of size bytes.
InfoFrame read_info_frame(const uint8_t *f, int size, const MpaHeader &h) {
  InfoFrame info;
  const int xing = MPA_HEADER_SIZE + (h.crc ? 2 : 0) + mpa_side_info_size(&h);
  if (h.layer == 3 && xing + 8 <= size && (!std::memcmp(f + xing, "Xing", 4) || !std::memcmp(f + xing, "Info", 4))) {
    info.found = true;
    const uint32_t flags = be32(f + xing + 4);
    int pos = xing + 8;
    if (flags & 1) {
      if (pos + 4 > size) return info;
      info.frames = be32(f + pos);
      pos += 4;
    }
    if (flags & 2) {
      if (pos + 4 > size) return info;
      info.bytes = be32(f + pos);
      pos += 4;
    }
    if (flags & 4) pos += 100;  // seek table
    if (flags & 8) pos += 4;    // quality
    // The LAME tag: 9 version bytes, then 12 more before delay and padding.
    if (pos + 24 <= size && !std::memcmp(f + pos, "LAME", 4)) {
      const uint8_t *d = f + pos + 21;
      info.delay = d[0] << 4 | d[1] >> 4;
      info.padding = (d[1] & 0x0F) << 8 | d[2];
    }
    return info;
  }
  constexpr int kVbri = MPA_HEADER_SIZE + 32;
  if (kVbri + 18 <= size && !std::memcmp(f + kVbri, "VBRI", 4)) {
    info.found = true;
    info.frames = be32(f + kVbri + 14);
  }
  return info;
}

std::string id3v1_text(const uint8_t *p, int n) {
  std::string s(reinterpret_cast<const char *>(p), static_cast<size_t>(n));
  s.resize(std::strlen(s.c_str()));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The ID3v1 tag that ends the file, if any: metadata when the file had no
// ID3v2 tag; returns where the frames end.
int64_t read_id3v1(AVFormatContext *s, int64_t file_size) {
  AVIOContext *io = s->io;
  if (file_size < kId3v1Size) return file_size;
  const int64_t back = ioctx_tell(io);
  uint8_t tag[kId3v1Size];
  int64_t end = file_size;
  if (ioctx_seek(io, file_size - kId3v1Size, SEEK_SET) >= 0 && ioctx_read(io, tag, kId3v1Size) == kId3v1Size &&
      !std::memcmp(tag, "TAG", 3)) {
    end = file_size - kId3v1Size;
    if (!fmt_state(s)->id3v2_meta) {
      struct Field {
        const char *key;
        int offset, size;
      };
      static constexpr Field kFields[] = {
          {"title", 3, 30}, {"artist", 33, 30}, {"album", 63, 30}, {"date", 93, 4}, {"comment", 97, 30}};
      for (const Field &f : kFields) {
        const std::string v = id3v1_text(tag + f.offset, f.size);
        if (!v.empty()) (void)strdict_set(&s->metadata, f.key, v.c_str(), 0);
      }
      // ID3v1.1: a zero before the last comment byte makes it a track number.
      if (tag[125] == 0 && tag[126] != 0) (void)strdict_set_int(&s->metadata, "track", tag[126], 0);
    }
  }
  (void)ioctx_seek(io, back, SEEK_SET);
  return end;
}

int mp3_read_header(AVFormatContext *s) {
  auto *m = static_cast<Mp3DemuxState *>(s->priv);
  AVIOContext *io = s->io;
  const int64_t size = ioctx_size(io);
  m->data_end = size > 0 ? read_id3v1(s, size) : -1;

  // The first frame whose successor chains, within the first bytes.
  const int64_t start = ioctx_tell(io);
  if (ioctx_ensure_seekback(io, kSyncSearch) < 0) return AVERR_NOMEM;
  std::vector<uint8_t> buf(kSyncSearch);
  const int32_t got = ioctx_read(io, buf.data(), kSyncSearch);
  if (got <= 0) return AVERR_INVALIDDATA;
  int first = -1;
  for (int pos = 0; pos + MPA_HEADER_SIZE <= got && first < 0; pos++) {
    MpaHeader h;
    if (buf[pos] != 0xFF || mpa_parse_header(be32(&buf[pos]), &h) < 0) continue;
    // A lone frame at the end of the data counts; otherwise its successor must chain.
    if (pos + h.frame_size + MPA_HEADER_SIZE > got || chain_length(buf.data(), got, pos) >= 2) first = pos;
  }
  if (first < 0) {
    log_message(s, LOG_ERROR, "no MPEG audio frame found\n");
    return AVERR_INVALIDDATA;
  }
  if (first) log_message(s, LOG_VERBOSE, "Skipping %d bytes of junk at %lld.\n", first, static_cast<long long>(start));
  MpaHeader h;
  (void)mpa_parse_header(be32(&buf[first]), &h);
  const int avail = std::min(got - first, h.frame_size);
  const InfoFrame info = read_info_frame(&buf[first], avail, h);

  AVStream *st = fmt_new_stream(s);
  if (!st) return AVERR_NOMEM;
  AVCodecParams *par = st->params;
  par->kind = MEDIA_KIND_AUDIO;
  par->codec_id = h.layer == 1 ? CODEC_ID_MP1 : h.layer == 2 ? CODEC_ID_MP2 : CODEC_ID_MP3;
  par->sample_rate = h.sample_rate;
  speaker_layout_default(&par->ch_layout, h.channels);
  par->channels = h.channels;
  par->frame_size = h.samples;
  fmt_set_pts_info(st, 64, 1, static_cast<uint32_t>(h.sample_rate));
  st->start_time = 0;
  if (info.frames > 0) {
    st->duration = info.frames * h.samples;
    if (info.bytes > 0) par->bit_rate = info.bytes * 8 * h.sample_rate / st->duration;
  }
  if (info.delay >= 0) {
    par->initial_padding = info.delay + kDecoderDelay;
    par->trailing_padding = info.padding > kDecoderDelay ? info.padding - kDecoderDelay : 0;
  }
  if (!info.found) par->bit_rate = h.bit_rate;  // constant, for the duration estimate

  const int64_t data_offset = start + first + (info.found ? h.frame_size : 0);
  if (ioctx_seek(io, data_offset, SEEK_SET) < 0) return AVERR_IO;
  fmt_state(s)->data_offset = data_offset;
  fmt_stream_state(st)->parse_mode = PARSE_FULL_RAW;
  return 0;
}

int mp3_read_packet(AVFormatContext *s, AVPacket *pkt) {
  return es_read_chunk(s, pkt, static_cast<Mp3DemuxState *>(s->priv)->data_end);
}

}  // namespace

const AVDemuxer mp3_demuxer = {
    .name = "mp3",
    .long_name = "MP2/3 (MPEG audio layer 2/3)",
    .flags = FMT_GENERIC_INDEX,
    .extensions = "mp2,mp3,m2a,mpa",
    .priv_size = sizeof(Mp3DemuxState),
    .op_probe = mp3_probe,
    .op_read_header = mp3_read_header,
    .op_read_packet = mp3_read_packet,
};
