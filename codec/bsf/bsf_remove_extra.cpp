// "remove_extra": takes the in-band codec configuration out of packets:
// parameter sets (VPS/SPS/PPS) from H.264 and HEVC Annex B packets,
// sequence header OBUs from AV1. "freq" picks the packets: key packets
// (keyframe, the default), non-key packets (k) or all (e, all). Packets of
// other codecs, and length-prefixed H.264/HEVC (whose sets live out of
// band), pass unchanged.
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "codec/av1/obu.h"
#include "codec/bsf/bsf_internal.h"
#include "codec/bsf/bsf_parameter_sets.h"
#include "codec/cfg/annexb.h"
#include "codec/nal.h"
#include "util/error.h"
#include "util/log.h"
#include "util/option.h"
#include "util/packet.h"

namespace {

// Picks packets by key flag and sends them, by codec, to one of two strippers. The NAL path splits
// the packet into units held in the private state and rebuilds it when a parameter set turns up.
// The AV1 path walks the OBUs twice, first to check and measure, then to copy. With nothing to
// remove, both return 0 and leave the packet as it was. Neither releases the packet on error: the
// filter callback does that for both.
constexpr int FREQ_KEYFRAME = 0;
constexpr int FREQ_ALL = 1;
constexpr int FREQ_NON_KEYFRAME = 2;

struct RemoveExtra {
  const AVClass *av_class;
  int freq;
  NalPacket units;  // reused between packets
};
// The option table below takes offsetof on this struct, which the language guarantees for
// standard-layout types, so a new member must keep that property.
static_assert(std::is_standard_layout_v<RemoveExtra>);

constexpr uint32_t FLAGS = OPTF_VIDEO | OPTF_BSF;
// FREQ_NON_KEYFRAME also serves as the upper bound of freq; a new mode with a higher value needs
// that bound raised.
const AVOption remove_extra_options[] = {
    {"freq", "which packets lose their extradata", offsetof(RemoveExtra, freq), OPT_INT, {.i64 = FREQ_KEYFRAME},
     FREQ_KEYFRAME, FREQ_NON_KEYFRAME, FLAGS, "freq"},
    {"k", nullptr, 0, OPT_CONST, {.i64 = FREQ_NON_KEYFRAME}, 0, 0, FLAGS, "freq"},
    {"keyframe", nullptr, 0, OPT_CONST, {.i64 = FREQ_KEYFRAME}, 0, 0, FLAGS, "freq"},
    {"e", nullptr, 0, OPT_CONST, {.i64 = FREQ_ALL}, 0, 0, FLAGS, "freq"},
    {"all", nullptr, 0, OPT_CONST, {.i64 = FREQ_ALL}, 0, 0, FLAGS, "freq"},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

const AVClass remove_extra_class = {
    .name = "remove_extradata",
    .item_name_fn = default_item_name,
    .options = remove_extra_options,
    .category = CAT_BITSTREAM_FILTER,
};

// Drops the sequence header OBUs; every OBU must carry its size.
int remove_av1_sequence_headers(AVBSFContext *ctx, AVPacket *pkt) {
  int keep = 0;
  bool found = false;
  // Adds up the bytes to keep. With OBUs of 2, 11 and 50 bytes, the second a sequence header, keep
  // ends at 52.
  for (int at = 0; at < pkt->size;) {
    Av1ObuHeader h;
    int ret = av1_read_obu_header(pkt->data + at, pkt->size - at, &h);
    // The walk steps by total_size, so an OBU without its own size is an error even when it is the
    // last in the packet.
    if (ret < 0 || !h.has_size_field) {
      log_message(ctx, LOG_ERROR, "Invalid OBU at byte %d of the packet\n", at);
      return AVERR_INVALIDDATA;
    }
    if (h.type == AV1_OBU_SEQUENCE_HEADER) {
      found = true;
    } else {
      keep += h.total_size;
    }
    at += h.total_size;
  }
  if (!found) return 0;
  AVPacket *out = packet_alloc();
  if (!out) return AVERR_NOMEM;
  int ret = packet_new(out, keep);
  // The properties have to be copied while pkt still holds them, before the unref below.
  if (ret >= 0) ret = packet_copy_props(out, pkt);
  if (ret >= 0) {
    uint8_t *w = out->data;
    for (int at = 0; at < pkt->size;) {
      Av1ObuHeader h;
      (void)av1_read_obu_header(pkt->data + at, pkt->size - at, &h);  // checked above
      if (h.type != AV1_OBU_SEQUENCE_HEADER) {
        std::memcpy(w, pkt->data + at, static_cast<size_t>(h.total_size));
        w += h.total_size;
      }
      at += h.total_size;
    }
    // The copy loop reads from pkt->data, so the old contents can go only after it has finished.
    packet_unref(pkt);
    packet_move_ref(pkt, out);
  }
  // Reached on success and failure alike: out is the shell left after the move, or an incomplete
  // packet.
  packet_free(&out);
  return ret;
}

int remove_nal_parameter_sets(AVBSFContext *ctx, RemoveExtra *s, AVPacket *pkt, AVCodecID codec) {
  // Tests the first bytes only; a packet that does not open with a start code counts as
  // length-prefixed and is left alone.
  if (!annexb_has_start_code(pkt->data, pkt->size)) return 0;
  int ret = nal_split_packet(&s->units, pkt->data, pkt->size, ctx, 0, 0, codec, 1, 0);
  if (ret < 0) return ret;
  bool found = false;
  for (int i = 0; i < s->units.nb_nals; i++) found |= nal_is_parameter_set(codec, s->units.nals[i].type);
  return found ? nal_remove_parameter_sets(pkt, s->units, codec) : 0;
}

int remove_extra_filter(AVBSFContext *ctx, AVPacket *pkt) {
  auto *s = static_cast<RemoveExtra *>(ctx->priv_data);
  int ret = bsf_take_packet_ref(ctx, pkt);
  if (ret < 0) return ret;
  const bool key = pkt->flags & PACKET_FLAG_KEY;
  const bool wanted = s->freq == FREQ_ALL || (s->freq == FREQ_KEYFRAME && key) || (s->freq == FREQ_NON_KEYFRAME && !key);
  // Returning 0 here passes the packet on unchanged; it does not drop it.
  if (!wanted || !pkt->data || pkt->size <= 0) return 0;

  const AVCodecID codec = ctx->input_params->codec_id;
  if (codec == CODEC_ID_H264 || codec == CODEC_ID_HEVC) {
    ret = remove_nal_parameter_sets(ctx, s, pkt, codec);
  } else if (codec == CODEC_ID_AV1) {
    ret = remove_av1_sequence_headers(ctx, pkt);
  }
  // The packet was taken over above, so a failed one must be released before the error goes back.
  if (ret < 0) packet_unref(pkt);
  return ret < 0 ? ret : 0;
}

void remove_extra_close(AVBSFContext *ctx) { nal_packet_free(&static_cast<RemoveExtra *>(ctx->priv_data)->units); }

}  // namespace

const AVBSFDef bsf_def_remove_extra = {
    .name = "remove_extra",
    .priv_class = &remove_extra_class,
    .priv_data_size = sizeof(RemoveExtra),
    .filter = remove_extra_filter,
    .close = remove_extra_close,
};
