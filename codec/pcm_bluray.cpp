// "pcm_bluray": big-endian 16- and 24-bit samples behind a 4-byte header,
// always an even number of coded channels, in the disc's channel order.
#include "codec/decode.h"
#include "codec/encode.h"
#include "codec/pcm.h"
#include "util/error.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/packet.h"

namespace {

// Converts between Blu-ray PCM packets and interleaved 16- or 32-bit samples. Both directions take
// a channel configuration from one table and turn its coded order into an index map, so padding
// and reordering work the same way when reading and writing. The decoder takes its format from
// each packet's header and has no private state. The encoder fixes the configuration and two
// header bytes at init; each frame call then adds the payload size and the samples.
constexpr int MAX_CODED_CHANNELS = 8;

// Per channel configuration: the layout and the coded channel order
// (SPEAKER_NONE marks the padding channel).
struct BlurayConfig {
  uint64_t mask;
  int channels;
  AVSpeaker order[MAX_CODED_CHANNELS];
};

constexpr AVSpeaker N = SPEAKER_NONE;
// The index is the four-bit code from the high half of the header's third byte, so entries cannot
// be moved. A channel count of 0 marks a code that both directions refuse. Each order list has as
// many entries as there are coded channels, with N in the extra slot when the real count is odd.
const BlurayConfig configs[16] = {
    {0, 0, {}},
    {LAYOUT_MASK_MONO, 1, {SPEAKER_FC, N}},
    {0, 0, {}},
    {LAYOUT_MASK_STEREO, 2, {SPEAKER_FL, SPEAKER_FR}},
    {LAYOUT_MASK_3POINT0, 3, {SPEAKER_FL, SPEAKER_FR, SPEAKER_FC, N}},
    {LAYOUT_MASK_3POINT0_BACK, 3, {SPEAKER_FL, SPEAKER_FR, SPEAKER_BC, N}},
    {LAYOUT_MASK_4POINT0, 4, {SPEAKER_FL, SPEAKER_FR, SPEAKER_FC, SPEAKER_BC}},
    {LAYOUT_MASK_QUAD_SIDE, 4, {SPEAKER_FL, SPEAKER_FR, SPEAKER_SL, SPEAKER_SR}},
    {LAYOUT_MASK_5POINT0_SIDE, 5, {SPEAKER_FL, SPEAKER_FR, SPEAKER_FC, SPEAKER_SL, SPEAKER_SR, N}},
    {LAYOUT_MASK_5POINT1_SIDE, 6, {SPEAKER_FL, SPEAKER_FR, SPEAKER_FC, SPEAKER_SL, SPEAKER_SR, SPEAKER_LFE}},
    {LAYOUT_MASK_7POINT0, 7,
     {SPEAKER_FL, SPEAKER_FR, SPEAKER_FC, SPEAKER_SL, SPEAKER_BL, SPEAKER_BR, SPEAKER_SR, N}},
    {LAYOUT_MASK_7POINT1, 8,
     {SPEAKER_FL, SPEAKER_FR, SPEAKER_FC, SPEAKER_SL, SPEAKER_BL, SPEAKER_BR, SPEAKER_SR, SPEAKER_LFE}},
    {0, 0, {}},
    {0, 0, {}},
    {0, 0, {}},
    {0, 0, {}},
};

// Rounds up to an even count: 5 gives 6, while 6 stays 6.
int coded_channels(int channels) { return (channels + 1) & ~1; }

// For each coded channel the index of its output channel, or -1 to skip.
void output_map(const BlurayConfig &cfg, int map[MAX_CODED_CHANNELS]) {
  // Indices refer to the layout built from the mask, so each one is a position within one
  // interleaved sample. Mono yields {0, -1}. Entries past the coded count stay unset, so callers
  // must stop at coded_channels.
  AVSpeakerLayout layout{};
  (void)speaker_layout_from_mask(&layout, cfg.mask);
  for (int i = 0; i < coded_channels(cfg.channels); i++)
    map[i] = cfg.order[i] == SPEAKER_NONE ? -1 : speaker_layout_index_of(&layout, cfg.order[i]);
  speaker_layout_release(&layout);
}

// Checks every header field before touching ctx, so a packet with a refused header leaves the
// earlier format in place. Returns the number of bytes consumed or a negative error.
int bluray_decode_frame(AVCodecContext *ctx, AVFrame *frame, int *got_frame, AVPacket *pkt) {
  static constexpr int depths[4] = {0, 16, 20, 24};
  if (pkt->size < 4) {
    log_message(ctx, LOG_ERROR, "PCM packet too small\n");
    return AVERR_INVALIDDATA;
  }
  const uint8_t *h = pkt->data;
  // The top two bits choose the depth: 0x40 gives 16 and 0xC0 gives 24. Codes 0 and 2 give 0 and
  // 20, which the next test refuses.
  int bits = depths[h[3] >> 6];
  if (bits != 16 && bits != 24) {
    log_message(ctx, LOG_ERROR, "unsupported sample depth (%d)\n", bits);
    return AVERR_INVALIDDATA;
  }
  int rate_code = h[2] & 0x0F;
  int rate;
  switch (rate_code) {
    case 1: rate = 48000; break;
    case 4: rate = 96000; break;
    case 5: rate = 192000; break;
    default:
      log_message(ctx, LOG_ERROR, "reserved sample rate (%d)\n", rate_code);
      return AVERR_INVALIDDATA;
  }
  int config = h[2] >> 4;
  // A four-bit code is at most 15, so it cannot index past the 16 entries.
  const BlurayConfig &cfg = configs[config];
  if (!cfg.channels) {
    log_message(ctx, LOG_ERROR, "reserved channel configuration (%d)\n", config);
    return AVERR_INVALIDDATA;
  }
  ctx->sample_fmt = bits == 16 ? SAMPLEFMT_S16 : SAMPLEFMT_S32;
  ctx->bits_per_raw_sample = bits;
  ctx->sample_rate = rate;
  // The layout is rebuilt only when the mask differs, and the old one is released before it is
  // overwritten.
  if (ctx->ch_layout.order != AV_CHANNEL_ORDER_BITMASK || ctx->ch_layout.u.mask != cfg.mask) {
    speaker_layout_release(&ctx->ch_layout);
    int ret = speaker_layout_from_mask(&ctx->ch_layout, cfg.mask);
    if (ret < 0) return ret;
  }
  ctx->channels = cfg.channels;
  ctx->channel_layout = cfg.mask;
  const int coded = coded_channels(cfg.channels);
  // The rate counts the padding channel too: 16-bit mono at 48000 Hz gives 16 * 48000 * 2 =
  // 1536000.
  ctx->bit_rate = int64_t(bits) * rate * coded;

  // A group is one sample of every coded channel. For 24-bit audio with 3 channels, 4 are coded,
  // so a group takes 12 bytes.
  const int group = coded * bits / 8;
  // The count comes from the packet size, not from the size field in the header. Division drops a
  // trailing partial group, which the return value leaves out as well.
  const int groups = (pkt->size - 4) / group;
  if (!groups) return 4;
  frame->sample_count = groups;
  int ret = get_frame_buffer(ctx, frame, 0);
  if (ret < 0) return ret;

  int map[MAX_CODED_CHANNELS];
  output_map(cfg, map);
  const uint8_t *src = pkt->data + 4;
  if (bits == 16) {
    auto *dst = reinterpret_cast<int16_t *>(frame->plane_table[0]);
    // src passes over every coded value, padding included, while dst advances by the real channels
    // only. A mono group thus reads 4 bytes and stores one sample.
    for (int g = 0; g < groups; g++, dst += cfg.channels)
      for (int c = 0; c < coded; c++, src += 2)
        if (map[c] >= 0) dst[map[c]] = int16_t(src[0] << 8 | src[1]);
  } else {
    // The three bytes fill the top of the 32-bit sample: 12 34 56 becomes 0x12345600. The unsigned
    // casts keep the shift by 24 out of the sign bit of an int.
    auto *dst = reinterpret_cast<int32_t *>(frame->plane_table[0]);
    for (int g = 0; g < groups; g++, dst += cfg.channels)
      for (int c = 0; c < coded; c++, src += 3)
        if (map[c] >= 0) dst[map[c]] = int32_t(uint32_t(src[0]) << 24 | uint32_t(src[1]) << 16 | uint32_t(src[2]) << 8);
  }
  *got_frame = 1;
  return 4 + groups * group;
}

// ---- Encoder --------------------------------------------------------------------

struct BlurayEncoderState {
  // Bytes 2 and 3 of every packet; bytes 0 and 1 hold the payload size and are written per frame.
  uint8_t header[2];
  int config;
};

int bluray_encode_init(AVCodecContext *ctx) {
  auto *s = static_cast<BlurayEncoderState *>(ctx->priv_data);
  int rate_code;
  switch (ctx->sample_rate) {
    case 48000: rate_code = 1; break;
    case 96000: rate_code = 4; break;
    case 192000: rate_code = 5; break;
    default: return AVERR_INVAL;
  }
  // Code 0 is reserved in the table, so it can also mean that no entry matched.
  int config = 0;
  for (int i = 1; i < 16; i++)
    if (configs[i].channels && ctx->ch_layout.order == AV_CHANNEL_ORDER_BITMASK &&
        ctx->ch_layout.u.mask == configs[i].mask)
      config = i;
  if (!config) return AVERR_INVAL;
  int bits_code;
  if (ctx->sample_fmt == SAMPLEFMT_S16) {
    bits_code = 1;
    ctx->bits_per_coded_sample = 16;
    ctx->frame_size = 240;
  } else {
    bits_code = 3;
    ctx->bits_per_coded_sample = 24;
    ctx->frame_size = 360;
  }
  s->config = config;
  // Stereo is entry 3, so at 48000 Hz this byte is 0x31; the next one is 0x40 for 16 bits or 0xC0
  // for 24.
  s->header[0] = uint8_t(config << 4 | rate_code);
  s->header[1] = uint8_t(bits_code << 6);
  ctx->bit_rate = int64_t(ctx->bits_per_coded_sample) * ctx->sample_rate * coded_channels(configs[config].channels);
  return 0;
}

int bluray_encode_frame(AVCodecContext *ctx, AVPacket *pkt, const AVFrame *frame, int *got_packet) {
  auto *s = static_cast<BlurayEncoderState *>(ctx->priv_data);
  const BlurayConfig &cfg = configs[s->config];
  const int coded = coded_channels(cfg.channels);
  const int bytes = ctx->bits_per_coded_sample / 8;
  // The payload includes padding channels but not the 4 header bytes. A full 24-bit frame with 8
  // channels has 360 * 8 * 3 = 8640 bytes, well within the field.
  const int64_t payload = int64_t(frame->sample_count) * coded * bytes;
  if (payload > 0xFFFF) return AVERR_INVAL;  // the header's size field is 16 bits
  int ret = get_packet_buffer(ctx, pkt, 4 + payload, 0);
  if (ret < 0) return ret;
  uint8_t *dst = pkt->data;
  dst[0] = uint8_t(payload >> 8);
  dst[1] = uint8_t(payload);
  dst[2] = s->header[0];
  dst[3] = s->header[1];
  dst += 4;
  int map[MAX_CODED_CHANNELS];
  output_map(cfg, map);
  for (int g = 0; g < frame->sample_count; g++) {
    for (int c = 0; c < coded; c++, dst += bytes) {
      if (bytes == 2) {
        const auto *src = reinterpret_cast<const int16_t *>(frame->plane_table[0]) + size_t(g) * cfg.channels;
        // The padding channel has no source sample and is written as zero, which keeps the coded
        // count even.
        uint16_t v = map[c] >= 0 ? uint16_t(src[map[c]]) : 0;
        dst[0] = uint8_t(v >> 8);
        dst[1] = uint8_t(v);
      } else {
        const auto *src = reinterpret_cast<const int32_t *>(frame->plane_table[0]) + size_t(g) * cfg.channels;
        // Only the top 24 bits are stored; the low byte of the sample is discarded.
        uint32_t v = map[c] >= 0 ? uint32_t(src[map[c]]) : 0;
        dst[0] = uint8_t(v >> 24);
        dst[1] = uint8_t(v >> 16);
        dst[2] = uint8_t(v >> 8);
      }
    }
  }
  *got_packet = 1;
  return 0;
}

constexpr AVSampleFmt bluray_sample_fmts[] = {SAMPLEFMT_S16, SAMPLEFMT_S32, SAMPLEFMT_NONE};
constexpr int bluray_sample_rates[] = {48000, 96000, 192000, 0};
// Each mask listed here needs an entry in configs, or init would refuse a layout that the codec
// advertises. The empty layout ends the list.
constexpr AVSpeakerLayout bluray_layouts[] = {
    speaker_layout_of_mask(1, LAYOUT_MASK_MONO),
    speaker_layout_of_mask(2, LAYOUT_MASK_STEREO),
    speaker_layout_of_mask(3, LAYOUT_MASK_3POINT0),
    speaker_layout_of_mask(3, LAYOUT_MASK_3POINT0_BACK),
    speaker_layout_of_mask(4, LAYOUT_MASK_4POINT0),
    speaker_layout_of_mask(4, LAYOUT_MASK_QUAD_SIDE),
    speaker_layout_of_mask(5, LAYOUT_MASK_5POINT0_SIDE),
    speaker_layout_of_mask(6, LAYOUT_MASK_5POINT1_SIDE),
    speaker_layout_of_mask(7, LAYOUT_MASK_7POINT0),
    speaker_layout_of_mask(8, LAYOUT_MASK_7POINT1),
    AVSpeakerLayout{},
};

}  // namespace

const AVCodec pcm_bluray_decoder = {
    .name = "pcm_bluray",
    .long_name = "PCM signed 16|20|24-bit big-endian for Blu-ray media",
    .kind = MEDIA_KIND_AUDIO,
    .id = CODEC_ID_PCM_BLURAY,
    .capabilities = CAP_DR1 | CAP_CHCONF,
    .sample_fmts = bluray_sample_fmts,
    .cb_kind = CODEC_CB_DECODE,
    .cb = {.decode = bluray_decode_frame},
};

const AVCodec pcm_bluray_encoder = {
    .name = "pcm_bluray",
    .long_name = "PCM signed 16|20|24-bit big-endian for Blu-ray media",
    .kind = MEDIA_KIND_AUDIO,
    .id = CODEC_ID_PCM_BLURAY,
    .capabilities = CAP_DR1 | CAP_REORDERED_OPAQUE,
    .supported_samplerates = bluray_sample_rates,
    .sample_fmts = bluray_sample_fmts,
    .ch_layouts = bluray_layouts,
    .cb_kind = CODEC_CB_ENCODE,
    .priv_data_size = sizeof(BlurayEncoderState),
    .init = bluray_encode_init,
    .cb = {.encode = bluray_encode_frame},
};
