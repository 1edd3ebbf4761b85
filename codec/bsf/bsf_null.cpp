// "null": passes packets through unchanged.
#include "codec/bsf/bsf_internal.h"

namespace {
int null_filter(AVBSFContext *ctx, AVPacket *pkt) { return bsf_take_packet_ref(ctx, pkt); }
}  // namespace

const AVBSFDef bsf_def_null = {.name = "null", .filter = null_filter};
