// Per-codec repairs of stored frames: what the codec expects differs from
// what Matroska stores for WebVTT (cue lines in the frame) and ProRes
// (the frame header dropped by some writers).
#include <cstring>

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
    case CODEC_ID_PRORES:
      return repair_prores(s, pkt);
    default:
      return 0;
  }
}
