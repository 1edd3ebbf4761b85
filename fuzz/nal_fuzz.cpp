// Fuzzes NAL unit splitting. The first byte picks the mode: bit 0 HEVC,
// bit 1 length-prefixed, bits 2-3 the length size - 1, bit 4 small padding;
// the rest is the packet, split twice to exercise record reuse.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/nal.h"
#include "util/log.h"
#include "util/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = (log_set_level(LOG_QUIET), true);
  (void)quiet;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  // Packets carry PACKET_PADDING zero bytes after their data.
  std::vector<uint8_t> packet(data + 1, data + size);
  const int length = static_cast<int>(packet.size());
  packet.resize(packet.size() + PACKET_PADDING, 0);
  const AVCodecID codec = (mode & 1) ? CODEC_ID_HEVC : CODEC_ID_H264;
  NalPacket pkt{};
  for (int round = 0; round < 2; round++) {
    if (nal_split_packet(&pkt, packet.data(), length, nullptr, (mode >> 1) & 1, ((mode >> 2) & 3) + 1, codec,
                         (mode >> 4) & 1, round) < 0)
      continue;
    // Every unit's payload and removed-byte positions lie inside it.
    for (int i = 0; i < pkt.nb_nals; i++) {
      const NalUnit &n = pkt.nals[i];
      if (n.size_bits > n.size * 8) __builtin_trap();
      for (int k = 0; k < n.skipped_bytes; k++)
        if (n.skipped_bytes_pos[k] < 0 || n.skipped_bytes_pos[k] >= n.size) __builtin_trap();
      volatile uint8_t sink = n.size ? n.data[n.size - 1] : 0;
      (void)sink;
    }
  }
  nal_packet_free(&pkt);
  return 0;
}
