/*
 * Tells parameter sets by unit type and rebuilds a packet without them; counting and copying use
 * the same trimmed unit length, so the new buffer fits exactly.
 */
#include "codec/bsf/bsf_parameter_sets.h"

#include <cstring>

#include "util/error.h"
#include "util/packet.h"

// Any codec other than HEVC is judged by the H.264 numbers.
bool nal_is_parameter_set(AVCodecID codec, int type) noexcept {
  if (codec == CODEC_ID_HEVC) return type == 32 || type == 33 || type == 34;  // VPS, SPS, PPS
  return type == 7 || type == 8;                                              // SPS, PPS
}

int nal_unit_escaped_size(const NalUnit &nal) noexcept {
  // Bytes 68 CE 00 00 give 2; a unit of zeros only gives 0.
  int n = nal.raw_size;
  while (n > 0 && !nal.raw_data[n - 1]) n--;
  return n;
}

int nal_remove_parameter_sets(AVPacket *pkt, const NalPacket &units, AVCodecID codec) noexcept {
  int64_t size = 0;
  for (int i = 0; i < units.nb_nals; i++)
    if (!nal_is_parameter_set(codec, units.nals[i].type)) size += 3 + nal_unit_escaped_size(units.nals[i]);
  AVPacket *out = packet_alloc();
  if (!out) return AVERR_NOMEM;
  int ret = packet_new(out, static_cast<int>(size));
  if (ret >= 0) ret = packet_copy_props(out, pkt);
  if (ret >= 0) {
    uint8_t *w = out->data;
    for (int i = 0; i < units.nb_nals; i++) {
      const NalUnit &nal = units.nals[i];
      if (nal_is_parameter_set(codec, nal.type)) continue;
      const int n = nal_unit_escaped_size(nal);
      w[0] = w[1] = 0;
      w[2] = 1;
      std::memcpy(w + 3, nal.raw_data, static_cast<size_t>(n));
      w += 3 + n;
    }
    // The units point into pkt, so it is released only after the copy; on failure pkt keeps its
    // contents.
    packet_unref(pkt);
    packet_move_ref(pkt, out);
  }
  packet_free(&out);
  return ret;
}
