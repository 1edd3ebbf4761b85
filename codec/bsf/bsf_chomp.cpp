// "chomp": removes the zero bytes at the end of every packet.
#include "codec/bsf/bsf_internal.h"
#include "util/packet.h"

namespace {
int chomp_filter(AVBSFContext *ctx, AVPacket *pkt) {
  int ret = bsf_take_packet_ref(ctx, pkt);
  if (ret < 0) return ret;
  // The bytes dropped are zeros, so the padding after the new end stays zero.
  while (pkt->size > 0 && !pkt->data[pkt->size - 1]) pkt->size--;
  return 0;
}
}  // namespace

const AVBSFDef bsf_def_chomp = {.name = "chomp", .filter = chomp_filter};
