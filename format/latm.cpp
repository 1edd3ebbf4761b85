/*
 * Wraps AAC frames in LOAS/LATM framing, one element per non-empty packet. An AudioSpecificConfig
 * must be known before the first frame is written: latm_init takes it from the stream's extradata,
 * latm_write_packet from side data on a packet. Both go through set_config, which keeps the config
 * in LatmMuxState for put_stream_mux_config to repeat at intervals. Each element is built in a
 * temporary buffer, gets its length patched in once that is known, and is then written to s->io in
 * one piece.
 */
#include "format/latm.h"

#include <cstddef>
#include <cstring>

#include "codec/bitwriter.h"
#include "codec/cfg/adts.h"
#include "codec/cfg/mpeg4audio.h"
#include "codec/codec_id.h"
#include "format/io/ioctx.h"
#include "format/mux.h"
#include "format/pcm_raw.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/packet.h"

namespace {

const AVOption kLatmOptions[] = {
    {"smc-interval", "StreamMuxConfig interval.", offsetof(LatmMuxState, mod), OPT_INT, {.i64 = 0x14}, 0x0001,
     0xFFFF, OPTF_ENCODING, nullptr},
    {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};

const AVClass kLatmClass = {
    .name = "LATM/LOAS muxer",
    .item_name_fn = default_item_name,
    .options = kLatmOptions,
    .category = CAT_MUXER,
};

// Checks everything before touching the state, so a rejected config leaves the previous one in
// force. The size test also bounds the copy into the fixed 64-byte array.
int set_config(AVFormatContext *s, const uint8_t *data, int size) {
  auto *m = static_cast<LatmMuxState *>(s->priv);
  Mpeg4AudioConfig cfg;
  const int bits = mpeg4audio_read_config(data, size, &cfg);
  if (bits < 0 || size > static_cast<int>(sizeof m->config)) {
    log_message(s, LOG_ERROR, "Error parsing AudioSpecificConfig extradata!\n");
    return AVERR_INVALIDDATA;
  }
  if (!cfg.chan_config) {
    log_message(s, LOG_ERROR, "LATM output of a channel layout given by a program config element is not supported\n");
    return AVERR_PATCHWELCOME;
  }
  std::memcpy(m->config, data, static_cast<size_t>(size));
  m->config_size = size;
  // StreamMuxConfig carries the config's own bits, not the padding that
  // rounds it up to bytes.
  m->config_bits = bits;
  // Zero makes the next element carry the StreamMuxConfig, so a decoder sees a changed config
  // before the first frame that uses it.
  m->counter = 0;
  return 0;
}

int latm_init(AVFormatContext *s) {
  if (int ret = raw_check_one_stream(s, 1); ret < 0) return ret;
  const AVCodecParams *par = s->streams[0]->params;
  // Missing extradata is no error yet, since the config may still come with a packet;
  // latm_write_packet refuses frames until it has one.
  if (par->extradata_size > 0) return set_config(s, par->extradata, par->extradata_size);
  return 0;
}

// ADTS input is unwrapped first; the filter hands the configuration over
// as new extradata on the first packet.
int latm_check_bitstream(AVFormatContext *s, AVStream *st, const AVPacket *pkt) {
  if (adts_has_sync(pkt->data, pkt->size)) {
    const int ret = fmt_add_bsf(st, "aac_adtstoasc", nullptr);
    return ret < 0 ? ret : 1;
  }
  (void)s;
  return 1;
}

// Writes 28 bits around the config: 15 before it and 13 after. The counts are coded minus one, so
// the zeros for numSubFrames, numProgram and numLayer mean one of each.
void put_stream_mux_config(BitWriter *bw, const LatmMuxState *m) {
  bitw_put(bw, 1, 0);  // audioMuxVersion
  bitw_put(bw, 1, 1);  // allStreamsSameTimeFraming
  bitw_put(bw, 6, 0);  // numSubFrames
  bitw_put(bw, 4, 0);  // numProgram
  bitw_put(bw, 3, 0);  // numLayer
  bitw_copy_bits(bw, m->config, m->config_bits);
  bitw_put(bw, 3, 0);     // frameLengthType: variable
  bitw_put(bw, 8, 0xFF);  // latmBufferFullness
  bitw_put(bw, 1, 0);     // otherDataPresent
  bitw_put(bw, 1, 0);     // crcCheckPresent
}

int latm_write_packet(AVFormatContext *s, AVPacket *pkt) {
  auto *m = static_cast<LatmMuxState *>(s->priv);
  if (!pkt->size) return 0;
  size_t side_size = 0;
  if (const uint8_t *side = packet_get_side_data(pkt, PACKET_DATA_NEW_EXTRADATA, &side_size); side && side_size) {
    if (int ret = set_config(s, side, static_cast<int>(side_size)); ret < 0) return ret;
  }
  if (!m->config_size) {
    log_message(s, LOG_ERROR, "AAC bitstream not in ADTS format and extradata missing\n");
    return AVERR_INVALIDDATA;
  }
  // An early test on the payload alone; the finished length, which includes the header bits, is
  // tested again below.
  if (pkt->size > LATM_MAX_ELEMENT_SIZE) {
    log_message(s, LOG_ERROR, "LATM packet size larger than maximum size 0x1fff\n");
    return AVERR_INVALIDDATA;
  }
  // Sync word and length (3 bytes), config and length bytes, payload.
  const int capacity = 3 + 2 + static_cast<int>(sizeof m->config) + 8 + pkt->size / 255 + 1 + pkt->size;
  auto *buf = static_cast<uint8_t *>(mem_alloc_zeroed(static_cast<size_t>(capacity)));
  if (!buf) return AVERR_NOMEM;
  BitWriter bw;
  bitw_init(&bw, buf, capacity);
  bitw_put(&bw, 11, 0x2B7);  // syncword
  bitw_put(&bw, 13, 0);      // audioMuxLengthBytes, filled in below
  const bool send_config = m->counter == 0;
  bitw_put(&bw, 1, send_config ? 0 : 1);  // useSameStreamMux
  if (send_config) put_stream_mux_config(&bw, m);
  // With mod at 20, frames 0, 20, 40 and so on carry the config.
  m->counter = (m->counter + 1) % m->mod;
  // PayloadLengthInfo: the size as a run of 255s and the remainder.
  for (int left = pkt->size; ; left -= 255) {
    // A size of 600 gives 255, 255, 90. A size of 255 gives 255, 0, because only a byte below 255
    // ends the run.
    bitw_put(&bw, 8, static_cast<uint32_t>(left >= 255 ? 255 : left));
    if (left < 255) break;
  }
  // PayloadMux, bit-aligned after the header.
  bitw_copy_bits(&bw, pkt->data, pkt->size * 8);
  bitw_align(&bw);
  bitw_flush(&bw);
  const int total = bitw_count(&bw) / 8;
  // audioMuxLengthBytes does not count the three bytes that hold the sync word and the length
  // itself.
  const int length = total - 3;
  int ret = 0;
  if (bitw_overflowed(&bw) || length > LATM_MAX_ELEMENT_SIZE) {
    log_message(s, LOG_ERROR, "LATM packet size larger than maximum size 0x1fff\n");
    ret = AVERR_INVALIDDATA;
  } else {
    // The top three bits of buf[1] are the end of the sync word and must survive. A length of 600
    // (0x258) turns the bytes 56 E0 00 into 56 E2 58.
    buf[1] = static_cast<uint8_t>((buf[1] & 0xE0) | (length >> 8));
    buf[2] = static_cast<uint8_t>(length);
    ioctx_write(s->io, buf, total);
  }
  mem_free(buf);
  return ret;
}

}  // namespace

const AVMuxer latm_muxer = {
    .name = "latm",
    .long_name = "LOAS/LATM",
    .mime_types = "audio/MP4A-LATM",
    .extensions = "latm,loas",
    .audio_codec = CODEC_ID_AAC,
    .flags = FMT_NO_TIMESTAMPS,
    .priv_class = &kLatmClass,
    .priv_size = sizeof(LatmMuxState),
    .op_write_packet = latm_write_packet,
    .op_init = latm_init,
    .op_check_bitstream = latm_check_bitstream,
};
