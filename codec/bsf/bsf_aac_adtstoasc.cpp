// "aac_adtstoasc": AAC in ADTS framing to raw AAC frames, with the
// AudioSpecificConfig the headers imply attached to the first packet as
// new extradata.
#include <cstring>

#include "codec/bitreader.h"
#include "codec/bitwriter.h"
#include "codec/bsf/bsf_internal.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"

namespace {

constexpr int ADTS_HEADER_SIZE = 7;
// The largest program config element, rounded up.
constexpr int MAX_PCE_SIZE = 320;

constexpr int sample_rates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                  16000, 12000, 11025, 8000,  7350,  0,     0,     0};

struct AdtsHeader {
  int object_type;
  int sampling_index;
  int chan_config;
  int crc_absent;
  int num_raw_blocks;
  int frame_length;
};

// The fixed and variable ADTS header (ISO/IEC 13818-7); false when the
// sync word, sampling index or frame length is invalid.
bool parse_adts_header(BitReader *br, AdtsHeader *h) {
  if (bits_read(br, 12) != 0xFFF) return false;
  bits_skip(br, 1);  // id
  bits_skip(br, 2);  // layer
  h->crc_absent = static_cast<int>(bits_read1(br));
  h->object_type = static_cast<int>(bits_read(br, 2)) + 1;
  h->sampling_index = static_cast<int>(bits_read(br, 4));
  if (!sample_rates[h->sampling_index]) return false;
  bits_skip(br, 1);  // private bit
  h->chan_config = static_cast<int>(bits_read(br, 3));
  bits_skip(br, 4);  // original/copy, home, copyright id bit and start
  h->frame_length = static_cast<int>(bits_read(br, 13));
  if (h->frame_length < ADTS_HEADER_SIZE) return false;
  bits_skip(br, 11);  // buffer fullness
  h->num_raw_blocks = static_cast<int>(bits_read(br, 2)) + 1;
  return bits_left(br) >= 0;
}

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

// Checks that extradata holds an MPEG-4 AudioSpecificConfig.
int check_audio_specific_config(AVBSFContext *ctx, const uint8_t *data, int size) {
  if (size <= 0) return AVERR_INVALIDDATA;
  // The reader needs padding after the data; the record's own may be short
  // of it when it came from elsewhere, so read from a padded copy.
  uint8_t copy[64 + PACKET_PADDING] = {};
  int n = size < 64 ? size : 64;
  std::memcpy(copy, data, static_cast<size_t>(n));
  BitReader br;
  if (int ret = bits_init_bytes(&br, copy, n); ret < 0) return ret;
  auto object_type = [&br]() {
    int t = static_cast<int>(bits_read(&br, 5));
    return t == 31 ? 32 + static_cast<int>(bits_read(&br, 6)) : t;
  };
  auto sampling = [&br]() {
    int index = static_cast<int>(bits_read(&br, 4));
    if (index == 15) bits_skip(&br, 24);
    return index;
  };
  int aot = object_type();
  sampling();
  int chan_config = static_cast<int>(bits_read(&br, 4));
  if (chan_config == 15) {
    log_message(ctx, LOG_ERROR, "Invalid chan_config %d\n", chan_config);
    return AVERR_INVALIDDATA;
  }
  if (aot == 5 || aot == 29) {  // SBR and PS carry the extension rate and the core type
    sampling();
    aot = object_type();
    if (aot == 22) bits_skip(&br, 4);
  }
  return bits_left(&br) < 0 ? AVERR_INVALIDDATA : 0;
}

struct AdtsToAsc {
  int first_frame_done;
};

int adts_init(AVBSFContext *ctx) {
  const AVCodecParams *in = ctx->input_params;
  if (in->extradata && in->extradata_size > 0) {
    int ret = check_audio_specific_config(ctx, in->extradata, in->extradata_size);
    if (ret < 0) {
      log_message(ctx, LOG_ERROR, "Error parsing AudioSpecificConfig extradata!\n");
      return ret;
    }
  }
  return 0;
}

int adts_filter(AVBSFContext *ctx, AVPacket *pkt) {
  auto *s = static_cast<AdtsToAsc *>(ctx->priv_data);
  int ret = bsf_take_packet_ref(ctx, pkt);
  if (ret < 0) return ret;

  const AVCodecParams *in = ctx->input_params;
  if (in->extradata && in->extradata_size > 0 && pkt->size >= 2 && ((pkt->data[0] << 4) | (pkt->data[1] >> 4)) != 0xFFF)
    return 0;

  AdtsHeader h{};
  BitReader br;
  if (pkt->size < ADTS_HEADER_SIZE) goto too_small;
  if (bits_init_bytes(&br, pkt->data, ADTS_HEADER_SIZE) < 0 || !parse_adts_header(&br, &h)) {
    log_message(ctx, LOG_ERROR, "Error parsing ADTS frame header!\n");
    ret = AVERR_INVALIDDATA;
    goto fail;
  }
  if (!h.crc_absent && h.num_raw_blocks > 1) {
    report_missing_feature(ctx, "Multiple RDBs per frame with CRC");
    ret = AVERR_PATCHWELCOME;
    goto fail;
  }
  {
    int header = ADTS_HEADER_SIZE + 2 * !h.crc_absent;
    if (pkt->size - header <= 0) goto too_small;
    pkt->data += header;
    pkt->size -= header;
  }

  if (!s->first_frame_done) {
    uint8_t pce[MAX_PCE_SIZE];
    int pce_size = 0;
    if (!h.chan_config) {
      if (bits_init_bytes(&br, pkt->data, pkt->size) < 0 || bits_read(&br, 3) != 5) {
        report_missing_feature(ctx, "PCE-based channel configuration without PCE as first syntax element");
        ret = AVERR_PATCHWELCOME;
        goto fail;
      }
      BitWriter bw;
      bitw_init(&bw, pce, MAX_PCE_SIZE);
      pce_size = copy_pce(&bw, &br) / 8;
      bitw_flush(&bw);
      // A PCE that runs past the payload is damage, not a configuration.
      if (bits_left(&br) < 0 || bitw_overflowed(&bw)) {
        log_message(ctx, LOG_ERROR, "Input packet too small\n");
        ret = AVERR_INVALIDDATA;
        goto fail;
      }
      int used = bits_position(&br) / 8;
      pkt->data += used;
      pkt->size -= used;
    }

    uint8_t *extradata = packet_new_side_data(pkt, PACKET_DATA_NEW_EXTRADATA, static_cast<size_t>(2 + pce_size));
    if (!extradata) {
      ret = AVERR_NOMEM;
      goto fail;
    }
    BitWriter bw;
    bitw_init(&bw, extradata, 2 + pce_size);
    bitw_put(&bw, 5, static_cast<uint32_t>(h.object_type));
    bitw_put(&bw, 4, static_cast<uint32_t>(h.sampling_index));
    bitw_put(&bw, 4, static_cast<uint32_t>(h.chan_config));
    bitw_put(&bw, 3, 0);  // 1024-sample frames, no core coder dependency, no extension
    bitw_flush(&bw);
    if (pce_size) std::memcpy(extradata + 2, pce, static_cast<size_t>(pce_size));
    s->first_frame_done = 1;
  }
  return 0;

too_small:
  log_message(ctx, LOG_ERROR, "Input packet too small\n");
  ret = AVERR_INVALIDDATA;
fail:
  packet_unref(pkt);
  return ret;
}

const AVCodecID aac_codec_ids[] = {CODEC_ID_AAC, CODEC_ID_NONE};

}  // namespace

const AVBSFDef bsf_def_aac_adtstoasc = {
    "aac_adtstoasc", aac_codec_ids, nullptr, sizeof(AdtsToAsc), adts_init, adts_filter, nullptr, nullptr,
};
