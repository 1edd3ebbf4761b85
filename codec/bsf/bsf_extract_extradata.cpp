// "extract_extradata": finds the parameter sets carried in an H.264 or HEVC
// Annex B packet and hands them over as "New Extradata" side data, so that
// a stream without a configuration record gets one from its first
// packets. With remove, the sets are also taken out of the packet.
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "codec/bsf/bsf_internal.h"
#include "codec/bsf/bsf_parameter_sets.h"
#include "codec/cfg/annexb.h"
#include "codec/nal.h"
#include "util/error.h"
#include "util/option.h"
#include "util/packet.h"

namespace {

struct ExtractExtradata {
  const AVClass *av_class;
  int remove;
  NalPacket units;  // reused between packets
};
static_assert(std::is_standard_layout_v<ExtractExtradata>);

constexpr uint32_t FLAGS = OPTF_VIDEO | OPTF_BSF;
const AVOption extract_extradata_options[] = {
    {"remove", "remove the extradata from the bitstream", offsetof(ExtractExtradata, remove), OPT_INT, {.i64 = 0}, 0,
     1, FLAGS, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

const AVClass extract_extradata_class = {
    .name = "extract_extradata",
    .item_name_fn = default_item_name,
    .options = extract_extradata_options,
    .category = CAT_BITSTREAM_FILTER,
};

int extract_filter(AVBSFContext *ctx, AVPacket *pkt) {
  auto *s = static_cast<ExtractExtradata *>(ctx->priv_data);
  int ret = bsf_take_packet_ref(ctx, pkt);
  if (ret < 0) return ret;
  if (!pkt->data || pkt->size <= 0) return 0;

  const AVCodecID codec = ctx->input_params->codec_id == CODEC_ID_HEVC ? CODEC_ID_HEVC : CODEC_ID_H264;
  NalPacket *units = &s->units;
  // Length-prefixed packets carry their sets out of band: nothing to do.
  if (!annexb_has_start_code(pkt->data, pkt->size) ||
      nal_split_packet(units, pkt->data, pkt->size, ctx, 0, 0, codec, 1, 0) < 0)
    return 0;

  bool has_vps = false, has_sps = false, has_pps = false;
  int64_t extradata_size = 0;
  for (int i = 0; i < units->nb_nals; i++) {
    const NalUnit &nal = units->nals[i];
    if (!nal_is_parameter_set(codec, nal.type)) continue;
    has_vps |= codec == CODEC_ID_HEVC && nal.type == 32;
    has_sps |= nal.type == (codec == CODEC_ID_HEVC ? 33 : 7);
    has_pps |= nal.type == (codec == CODEC_ID_HEVC ? 34 : 8);
    extradata_size += 4 + nal_unit_escaped_size(nal);
  }
  // A decoder needs the whole set: VPS (HEVC), SPS and PPS.
  if (!has_sps || !has_pps || (codec == CODEC_ID_HEVC && !has_vps)) return 0;

  uint8_t *extradata = packet_new_side_data(pkt, PACKET_DATA_NEW_EXTRADATA, static_cast<size_t>(extradata_size));
  if (!extradata) {
    packet_unref(pkt);
    return AVERR_NOMEM;
  }
  for (int i = 0; i < units->nb_nals; i++) {
    const NalUnit &nal = units->nals[i];
    if (!nal_is_parameter_set(codec, nal.type)) continue;
    const int n = nal_unit_escaped_size(nal);
    extradata[0] = extradata[1] = extradata[2] = 0;
    extradata[3] = 1;
    std::memcpy(extradata + 4, nal.raw_data, static_cast<size_t>(n));
    extradata += 4 + n;
  }
  // The units point into the packet: rebuild it only after copying them.
  if (s->remove && (ret = nal_remove_parameter_sets(pkt, *units, codec)) < 0) {
    packet_unref(pkt);
    return ret;
  }
  return 0;
}

void extract_close(AVBSFContext *ctx) {
  nal_packet_free(&static_cast<ExtractExtradata *>(ctx->priv_data)->units);
}

const AVCodecID extract_codec_ids[] = {CODEC_ID_H264, CODEC_ID_HEVC, CODEC_ID_NONE};

}  // namespace

const AVBSFDef bsf_def_extract_extradata = {
    .name = "extract_extradata",
    .codec_ids = extract_codec_ids,
    .priv_class = &extract_extradata_class,
    .priv_data_size = sizeof(ExtractExtradata),
    .filter = extract_filter,
    .close = extract_close,
};
