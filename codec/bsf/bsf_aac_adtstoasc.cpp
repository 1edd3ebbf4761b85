// "aac_adtstoasc": AAC in ADTS framing to raw AAC frames, with the
// AudioSpecificConfig the headers imply attached to the first packet as
// new extradata.
#include <cstring>

#include "codec/bitreader.h"
#include "codec/bitwriter.h"
#include "codec/bsf/bsf_internal.h"
#include "codec/cfg/adts.h"
#include "codec/cfg/mpeg4audio.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"

namespace {

// The largest program config element, rounded up.
constexpr int MAX_PCE_SIZE = 320;

uint32_t copy_field(BitWriter *bw, BitReader *br, int n) {
  uint32_t v = bits_read(br, n);
  bitw_put(bw, n, v);
  return v;
}

// Copies a program config element (after its element id) and returns its
// size in bits; br ends byte-aligned after the comment field.
int copy_pce(BitWriter *bw, BitReader *br) {
  int start = bitw_count(bw);
  copy_field(bw, br, 10);  // tag, object type, sampling index
  int five_bit = static_cast<int>(copy_field(bw, br, 4));  // front
  five_bit += static_cast<int>(copy_field(bw, br, 4));     // side
  five_bit += static_cast<int>(copy_field(bw, br, 4));     // back
  int four_bit = static_cast<int>(copy_field(bw, br, 2));  // LFE
  four_bit += static_cast<int>(copy_field(bw, br, 3));     // data
  five_bit += static_cast<int>(copy_field(bw, br, 4));     // coupling
  if (copy_field(bw, br, 1)) copy_field(bw, br, 4);        // mono mixdown
  if (copy_field(bw, br, 1)) copy_field(bw, br, 4);        // stereo mixdown
  if (copy_field(bw, br, 1)) copy_field(bw, br, 3);        // matrix mixdown
  int bits = five_bit * 5 + four_bit * 4;
  for (; bits > 16; bits -= 16) copy_field(bw, br, 16);
  if (bits) copy_field(bw, br, bits);
  bitw_align(bw);
  bits_align(br);
  int comment = static_cast<int>(copy_field(bw, br, 8));
  for (; comment > 0; comment--) copy_field(bw, br, 8);
  return bitw_count(bw) - start;
}

struct AdtsToAsc {
  int first_frame_done;
};

int adts_init(AVBSFContext *ctx) {
  const AVCodecParams *in = ctx->input_params;
  if (in->extradata && in->extradata_size > 0) {
    Mpeg4AudioConfig cfg;
    int ret = mpeg4audio_read_config(in->extradata, in->extradata_size, &cfg);
    if (ret < 0) {
      log_message(ctx, LOG_ERROR, "Error parsing AudioSpecificConfig extradata!\n");
      return ret;
    }
  }
  return 0;
}

int packet_too_small(AVBSFContext *ctx) {
  log_message(ctx, LOG_ERROR, "Input packet too small\n");
  return AVERR_INVALIDDATA;
}

// Strips the ADTS header from pkt; the first frame also carries the decoder
// configuration built from that header as new extradata.
int strip_adts_header(AVBSFContext *ctx, AdtsToAsc *s, AVPacket *pkt) {
  AdtsHeader h{};
  BitReader br;
  if (pkt->size < ADTS_HEADER_SIZE) return packet_too_small(ctx);
  if (adts_parse_header(pkt->data, pkt->size, &h) < 0) {
    log_message(ctx, LOG_ERROR, "Error parsing ADTS frame header!\n");
    return AVERR_INVALIDDATA;
  }
  if (!h.crc_absent && h.num_raw_blocks > 1) {
    report_missing_feature(ctx, "Multiple RDBs per frame with CRC");
    return AVERR_PATCHWELCOME;
  }
  const int header = ADTS_HEADER_SIZE + 2 * !h.crc_absent;
  if (pkt->size - header <= 0) return packet_too_small(ctx);
  pkt->data += header;
  pkt->size -= header;

  if (s->first_frame_done) return 0;
  uint8_t pce[MAX_PCE_SIZE];
  int pce_size = 0;
  if (!h.chan_config) {
    if (bits_init_bytes(&br, pkt->data, pkt->size) < 0 || bits_read(&br, 3) != 5) {
      report_missing_feature(ctx, "PCE-based channel configuration without PCE as first syntax element");
      return AVERR_PATCHWELCOME;
    }
    BitWriter bw;
    bitw_init(&bw, pce, MAX_PCE_SIZE);
    pce_size = copy_pce(&bw, &br) / 8;
    bitw_flush(&bw);
    // A PCE that runs past the payload is damage, not a configuration.
    if (bits_left(&br) < 0 || bitw_overflowed(&bw)) return packet_too_small(ctx);
    int used = bits_position(&br) / 8;
    pkt->data += used;
    pkt->size -= used;
  }

  uint8_t *extradata = packet_new_side_data(pkt, PACKET_DATA_NEW_EXTRADATA, static_cast<size_t>(2 + pce_size));
  if (!extradata) return AVERR_NOMEM;
  // 1024-sample frames, no core coder dependency, no extension.
  if (int ret = mpeg4audio_write_config(extradata, h.object_type, h.sampling_index, h.chan_config); ret < 0)
    return ret;
  if (pce_size) std::memcpy(extradata + 2, pce, static_cast<size_t>(pce_size));
  s->first_frame_done = 1;
  return 0;
}

int adts_filter(AVBSFContext *ctx, AVPacket *pkt) {
  auto *s = static_cast<AdtsToAsc *>(ctx->priv_data);
  int ret = bsf_take_packet_ref(ctx, pkt);
  if (ret < 0) return ret;

  const AVCodecParams *in = ctx->input_params;
  if (in->extradata && in->extradata_size > 0 && pkt->size >= 2 && ((pkt->data[0] << 4) | (pkt->data[1] >> 4)) != 0xFFF)
    return 0;

  ret = strip_adts_header(ctx, s, pkt);
  if (ret < 0) packet_unref(pkt);
  return ret < 0 ? ret : 0;
}

const AVCodecID aac_codec_ids[] = {CODEC_ID_AAC, CODEC_ID_NONE};

}  // namespace

const AVBSFDef bsf_def_aac_adtstoasc = {
    .name = "aac_adtstoasc",
    .codec_ids = aac_codec_ids,
    .priv_data_size = sizeof(AdtsToAsc),
    .init = adts_init,
    .filter = adts_filter,
};
