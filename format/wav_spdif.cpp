// Compressed audio carried in WAVE PCM as IEC 61937 data bursts: a preamble
// of four 16-bit words (sync Pa 0xF872, Pb 0x4E1F, burst info Pc, length
// Pd) and the payload, every word stored as a little-endian sample.
#include "codec/codec_id.h"
#include "format/io/ioctx.h"
#include "format/wav.h"
#include "util/error.h"
#include "util/packet.h"

namespace {

constexpr uint32_t kSync = 0x72F81F4Eu;  // Pa, Pb as bytes in the file
constexpr int kPreamble = 8;

struct BurstType {
  AVCodecID codec;     // CODEC_ID_NONE: no audio (null, pause) or unknown
  bool length_bytes;   // Pd counts bytes instead of bits
};

BurstType burst_type(uint32_t pc) {
  switch (pc & 0x1F) {
    case 0x01: return {CODEC_ID_AC3, false};
    case 0x04:
    case 0x08: return {CODEC_ID_MP1, false};
    case 0x05:
    case 0x09: return {CODEC_ID_MP3, false};  // layer II or III: the payload tells
    case 0x06: return {CODEC_ID_MP2, false};
    case 0x07: return {CODEC_ID_AAC, false};
    case 0x0B:
    case 0x0C:
    case 0x0D: return {CODEC_ID_DTS, false};
    case 0x11: return {CODEC_ID_DTS, true};
    case 0x15: return {CODEC_ID_EAC3, true};
    case 0x16: return {CODEC_ID_TRUEHD, true};
    default: return {CODEC_ID_NONE, false};
  }
}

int payload_bytes(const BurstType &t, uint32_t pd) {
  return t.length_bytes ? static_cast<int>(pd) : static_cast<int>((pd + 7) / 8);
}

// Checks the codec's own sync at the start of a payload given as stored
// (byte pairs swapped); refines MPEG audio by its layer. -1 when the bytes
// contradict the burst type, 1 when they confirm it, 0 when not checkable.
int check_payload(const uint8_t *p, int avail, AVCodecID *codec) {
  if (avail < 4) return 0;
  const uint8_t b0 = p[1], b1 = p[0], b2 = p[3], b3 = p[2];
  switch (*codec) {
    case CODEC_ID_AC3:
    case CODEC_ID_EAC3: return b0 == 0x0B && b1 == 0x77 ? 1 : -1;
    case CODEC_ID_MP1:
    case CODEC_ID_MP2:
    case CODEC_ID_MP3: {
      if (b0 != 0xFF || (b1 & 0xE0) != 0xE0) return -1;
      const int layer = b1 >> 1 & 3;
      if (layer == 0) return -1;
      *codec = layer == 3 ? CODEC_ID_MP1 : layer == 2 ? CODEC_ID_MP2 : CODEC_ID_MP3;
      return 1;
    }
    case CODEC_ID_AAC: return b0 == 0xFF && (b1 & 0xF6) == 0xF0 ? 1 : -1;
    case CODEC_ID_DTS:
      if ((b0 == 0x7F && b1 == 0xFE && b2 == 0x80 && b3 == 0x01) ||
          (b0 == 0xFE && b1 == 0x7F && b2 == 0x01 && b3 == 0x80) ||
          (b0 == 0x1F && b1 == 0xFF && b2 == 0xE8 && b3 == 0x00) ||
          (b0 == 0xFF && b1 == 0x1F && b2 == 0x00 && b3 == 0xE8))
        return 1;
      return -1;
    default: return 0;
  }
}

uint32_t rd16le(const uint8_t *p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }

}  // namespace

int spdif_probe_buffer(const uint8_t *buf, int size, AVCodecID *codec) noexcept {
  *codec = CODEC_ID_NONE;
  int points = 0;
  int i = 0;
  while (i + kPreamble <= size) {
    const uint32_t sync = static_cast<uint32_t>(buf[i]) << 24 | static_cast<uint32_t>(buf[i + 1]) << 16 |
                          static_cast<uint32_t>(buf[i + 2]) << 8 | buf[i + 3];
    if (sync != kSync) {
      i += 2;  // bursts start on sample-word boundaries
      continue;
    }
    const uint32_t pc = rd16le(buf + i + 4), pd = rd16le(buf + i + 6);
    const BurstType t = burst_type(pc);
    const int len = payload_bytes(t, pd);
    if (t.codec == CODEC_ID_NONE || len <= 0) {
      i += kPreamble;
      continue;
    }
    AVCodecID c = t.codec;
    const int check = check_payload(buf + i + kPreamble, size - i - kPreamble, &c);
    if (check >= 0) {
      if (*codec == CODEC_ID_NONE) *codec = c;
      // Only bursts of one codec make a stream of that codec.
      if (c == *codec) points += check ? 2 : 1;
    }
    i += kPreamble + (check >= 0 ? (len + 1) / 2 * 2 : 0);
  }
  // One burst whose payload carries its codec's sync is already beyond
  // chance in PCM (a 48-bit match); two unconfirmed ones are as good.
  const int score = points * 26;
  return score > PROBE_SCORE_MAX - 1 ? PROBE_SCORE_MAX - 1 : score;
}

int spdif_read_burst(AVFormatContext *s, AVPacket *pkt, int64_t data_start, int64_t data_end) noexcept {
  AVIOContext *io = s->io;
  const int ba = s->streams[0]->params->block_align;
  for (;;) {
    // Find the next sync on a word boundary of the data.
    int64_t pos = ioctx_tell(io);
    if ((pos - data_start) & 1) {
      (void)ioctx_get_byte(io);
      pos++;
    }
    uint32_t state = 0;
    int words = 0;  // read in this search, counted up to 2
    int64_t burst = -1;
    while (pos < data_end) {
      const int b0 = ioctx_get_byte(io);
      const int b1 = ioctx_get_byte(io);
      if (ioctx_at_eof(io)) return AVERR_EOF;
      pos += 2;
      if (words < 2) words++;
      state = state << 16 | static_cast<uint32_t>(b0) << 8 | static_cast<uint32_t>(b1);
      if (words == 2 && state == kSync) {
        burst = pos - 4;
        break;
      }
    }
    if (burst < 0 || pos + 4 > data_end) return AVERR_EOF;
    const uint32_t pc = ioctx_get_le16(io), pd = ioctx_get_le16(io);
    if (ioctx_at_eof(io)) return AVERR_EOF;
    const BurstType t = burst_type(pc);
    const int len = payload_bytes(t, pd);
    const int stored = (len + 1) / 2 * 2;
    if (t.codec == CODEC_ID_NONE || len <= 0) {
      // Null and pause bursts carry no audio.
      if (stored > 0 && ioctx_skip(io, stored) < 0) return AVERR_EOF;
      continue;
    }
    if (burst + kPreamble + stored > data_end) return AVERR_EOF;
    int ret = packet_new(pkt, stored);
    if (ret < 0) return ret;
    if (ioctx_read(io, pkt->data, stored) != stored) {
      packet_unref(pkt);
      return AVERR_EOF;
    }
    for (int i = 0; i + 1 < stored; i += 2) {
      const uint8_t tmp = pkt->data[i];
      pkt->data[i] = pkt->data[i + 1];
      pkt->data[i + 1] = tmp;
    }
    packet_shrink(pkt, len);
    pkt->pos = burst;
    pkt->stream_index = 0;
    if (ba > 0) pkt->pts = pkt->dts = (burst - data_start) / ba;
    return 0;
  }
}
