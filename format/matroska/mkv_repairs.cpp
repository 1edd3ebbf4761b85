// Per-codec repairs of stored frames: what the codec expects differs from
// what Matroska stores for WebVTT (cue lines in the frame), WavPack (block
// headers reduced to what changes) and ProRes (the frame header dropped by
// some writers).
#include <cstring>
#include <vector>

#include "format/matroska/mkv_demux.h"
#include "util/error.h"
#include "util/log.h"
#include "util/packet.h"

namespace {

// One line of text from p (up to LF, CR LF dropped); false without a line end.
bool take_line(const uint8_t *&p, const uint8_t *end, const uint8_t **line, int32_t *len) {
  const uint8_t *lf = static_cast<const uint8_t *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
  if (!lf) return false;
  *line = p;
  *len = static_cast<int32_t>(lf - p);
  if (*len > 0 && p[*len - 1] == '\r') (*len)--;
  p = lf + 1;
  return true;
}

// Replaces the packet's data by prefix + data (copied first, so data may
// point into the old buffer).
int replace_data(AVPacket *pkt, const uint8_t *prefix, int32_t prefix_size, const uint8_t *data, int32_t size) {
  AVPacket out;
  packet_init(&out);
  if (int ret = packet_new(&out, prefix_size + size); ret < 0) return ret;
  if (prefix_size) std::memcpy(out.data, prefix, static_cast<size_t>(prefix_size));
  if (size) std::memcpy(out.data + prefix_size, data, static_cast<size_t>(size));
  data_ref_release(&pkt->buffer);
  pkt->buffer = out.buffer;
  pkt->data = out.data;
  pkt->size = out.size;
  return 0;
}

int add_text_side_data(AVPacket *pkt, AVPacketSideDataKind kind, const uint8_t *text, int32_t len) {
  if (len <= 0) return 0;
  uint8_t *sd = packet_new_side_data(pkt, kind, static_cast<size_t>(len));
  if (!sd) return AVERR_NOMEM;
  std::memcpy(sd, text, static_cast<size_t>(len));
  return 0;
}

// The frame holds the cue identifier line, the cue settings line and the
// payload; the first two become side data.
int repair_webvtt(AVPacket *pkt) {
  const uint8_t *p = pkt->data, *end = pkt->data + pkt->size;
  const uint8_t *id = nullptr, *settings = nullptr;
  int32_t id_len = 0, settings_len = 0;
  if (!take_line(p, end, &id, &id_len) || !take_line(p, end, &settings, &settings_len)) return AVERR_INVALIDDATA;
  int32_t payload_len = static_cast<int32_t>(end - p);
  while (payload_len > 0 && (p[payload_len - 1] == '\n' || p[payload_len - 1] == '\r')) payload_len--;
  // Copied before the old buffer is released.
  int ret = add_text_side_data(pkt, PACKET_DATA_WEBVTT_IDENTIFIER, id, id_len);
  if (ret >= 0) ret = add_text_side_data(pkt, PACKET_DATA_WEBVTT_SETTINGS, settings, settings_len);
  if (ret >= 0) ret = replace_data(pkt, nullptr, 0, p, payload_len);
  return ret;
}

uint32_t rl32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void wl32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Matroska keeps the block's sample count once, then per block its flags,
// CRC and (when there are several blocks) size; the decoder wants each
// block behind a whole 32-byte "wvpk" header.
int repair_wavpack(AVFormatContext *s, const MkvDemuxTrack *t, AVPacket *pkt) {
  constexpr uint32_t kInitialAndFinal = 0x1800;
  const AVCodecParams *par = t->stream->params;
  const uint32_t version = par->extradata_size >= 2 ? static_cast<uint32_t>(par->extradata[0] | par->extradata[1] << 8)
                                                    : 0x410;
  const uint8_t *src = pkt->data;
  int64_t left = pkt->size;
  if (left < 12) {
    log_message(s, LOG_ERROR, "Error parsing a wavpack block.\n");
    return AVERR_INVALIDDATA;
  }
  const uint32_t samples = rl32(src);
  src += 4;
  left -= 4;
  std::vector<uint8_t> out;
  while (left >= 8) {
    const uint32_t flags = rl32(src), crc = rl32(src + 4);
    src += 8;
    left -= 8;
    int64_t block_size = left;
    if ((flags & kInitialAndFinal) != kInitialAndFinal) {
      if (left < 4) break;
      block_size = rl32(src);
      src += 4;
      left -= 4;
    }
    if (block_size > left || block_size > INT32_MAX - 64) {
      log_message(s, LOG_ERROR, "Error parsing a wavpack block.\n");
      return AVERR_INVALIDDATA;
    }
    uint8_t hdr[32] = {'w', 'v', 'p', 'k'};
    wl32(hdr + 4, static_cast<uint32_t>(block_size) + 24);
    hdr[8] = static_cast<uint8_t>(version);
    hdr[9] = static_cast<uint8_t>(version >> 8);
    // Track, index, total samples and block index stay 0: decoders of
    // single packets do not need them.
    wl32(hdr + 20, samples);
    wl32(hdr + 24, flags);
    wl32(hdr + 28, crc);
    if (out.size() + 32 + static_cast<size_t>(block_size) > static_cast<size_t>(INT32_MAX - 64)) return AVERR_INVALIDDATA;
    out.insert(out.end(), hdr, hdr + 32);
    out.insert(out.end(), src, src + block_size);
    src += block_size;
    left -= block_size;
  }
  if (out.empty()) {
    log_message(s, LOG_ERROR, "Error parsing a wavpack block.\n");
    return AVERR_INVALIDDATA;
  }
  return replace_data(pkt, nullptr, 0, out.data(), static_cast<int32_t>(out.size()));
}

int repair_prores(AVFormatContext *s, AVPacket *pkt) {
  if (pkt->size >= 8 && !std::memcmp(pkt->data + 4, "icpf", 4)) return 0;
  if (pkt->size > INT32_MAX - 8 - PACKET_PADDING) {
    log_message(s, LOG_ERROR, "Error parsing a prores block.\n");
    return AVERR_INVALIDDATA;
  }
  const uint32_t total = static_cast<uint32_t>(pkt->size) + 8;
  const uint8_t prefix[8] = {static_cast<uint8_t>(total >> 24), static_cast<uint8_t>(total >> 16),
                             static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 'i', 'c', 'p', 'f'};
  return replace_data(pkt, prefix, 8, pkt->data, pkt->size);
}

}  // namespace

int mkv_repair_frame(AVFormatContext *s, const MkvDemuxTrack *t, AVPacket *pkt) noexcept {
  switch (t->stream->params->codec_id) {
    case CODEC_ID_WEBVTT:
      return repair_webvtt(pkt);
    case CODEC_ID_WAVPACK:
      return repair_wavpack(s, t, pkt);
    case CODEC_ID_PRORES:
      return repair_prores(s, pkt);
    default:
      return 0;
  }
}
