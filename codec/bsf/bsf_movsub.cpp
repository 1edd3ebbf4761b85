// "text2movsub" and "mov2textsub": plain subtitle text to and from the
// MP4 text sample form, which starts with a 16-bit big-endian text length.
#include <cstring>

#include "codec/bsf/bsf_internal.h"
#include "util/error.h"
#include "util/packet.h"

namespace {

int text2movsub_filter(AVBSFContext *ctx, AVPacket *out) {
  AVPacket *in = nullptr;
  int ret = bsf_take_packet(ctx, &in);
  if (ret < 0) return ret;
  if (in->size > 0xFFFF) {
    ret = AVERR_INVALIDDATA;
  } else if ((ret = packet_new(out, in->size + 2)) >= 0) {
    ret = packet_copy_props(out, in);
    if (ret >= 0) {
      out->data[0] = static_cast<uint8_t>(in->size >> 8);
      out->data[1] = static_cast<uint8_t>(in->size);
      if (in->size) std::memcpy(out->data + 2, in->data, static_cast<size_t>(in->size));
    } else {
      packet_unref(out);
    }
  }
  packet_free(&in);
  return ret < 0 ? ret : 0;
}

int mov2textsub_filter(AVBSFContext *ctx, AVPacket *pkt) {
  int ret = bsf_take_packet_ref(ctx, pkt);
  if (ret < 0) return ret;
  if (pkt->size < 2) {
    packet_unref(pkt);
    return AVERR_INVALIDDATA;
  }
  int text_size = (pkt->data[0] << 8) | pkt->data[1];
  if (text_size > pkt->size - 2) text_size = pkt->size - 2;
  if (text_size < pkt->size - 2) {
    // The style records after the text are cleared so that the payload
    // keeps its zero padding; that needs a private copy.
    ret = packet_make_writable(pkt);
    if (ret < 0) {
      packet_unref(pkt);
      return ret;
    }
    std::memset(pkt->data + 2 + text_size, 0, static_cast<size_t>(pkt->size - 2 - text_size));
  }
  pkt->data += 2;
  pkt->size = text_size;
  return 0;
}

}  // namespace

const AVBSFDef bsf_def_text2movsub = {.name = "text2movsub", .filter = text2movsub_filter};
const AVBSFDef bsf_def_mov2textsub = {.name = "mov2textsub", .filter = mov2textsub_filter};
