// "pcm_dvd": big-endian 16-, 20- and 24-bit samples behind a 3-byte header,
// the 20/24-bit ones packed in groups of four high parts and their low bits.
#include <bit>
#include <cstring>

#include "codec/decode.h"
#include "codec/encode.h"
#include "codec/pcm.h"
#include "util/error.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/packet.h"

namespace {

// Converts between DVD PCM packets and interleaved samples, working in blocks whose size depends
// on bit depth and channel count. Both directions get the block shape from block_geometry, so
// their packing has to stay in step. The decoder parses a header only when it changes and carries
// an incomplete block into the next packet, so blocks may straddle packets. The encoder builds its
// header once at init and puts whole blocks in each packet.
constexpr int DEBUG_PICT_INFO = 1;
constexpr int MAX_BLOCK = 4 * 8 * 3;  // 4 samples x 8 channels x 3 bytes bounds every geometry

// A block is the smallest run of bytes that holds whole samples for all channels and, above 16
// bits, whole groups of four values. block_size is in bytes, samples_per_block counts samples per
// channel, and groups_per_block is used only above 16 bits.
struct Geometry {
  int block_size;
  int samples_per_block;
  int groups_per_block;
};

// Four values take 10 bytes at 20 bits and 12 at 24. With 1, 2 or 4 channels one group holds 4, 2
// or 1 whole samples. Eight channels need two groups for one sample, so the byte count equals the
// bit depth. Other counts do not divide four, so a block spans 4 samples: 3 channels at 24 bits
// give 36 bytes in 3 groups.
Geometry block_geometry(int bits, int channels) {
  if (bits == 16) return {2 * channels, 1, 1};
  switch (channels) {
    case 1:
    case 2:
    case 4:
      return {4 * bits / 8, 4 / channels, 1};
    case 8:
      return {bits, 1, 2};
    default:
      return {4 * channels * bits / 8, 4, channels};
  }
}

struct DvdDecoderState {
  uint32_t last_header;  // 0 before the first packet
  int bits;
  Geometry geo;
  // Start of a block whose remaining bytes are expected in the next packet. Between calls
  // carry_size stays below the block size, so the buffer cannot overflow.
  uint8_t carry[MAX_BLOCK];
  int carry_size;
};

uint32_t be16(const uint8_t *p) { return uint32_t(p[0]) << 8 | p[1]; }

// Decodes whole blocks; returns the next output position.
uint8_t *decode_blocks(const DvdDecoderState *s, int channels, const uint8_t *src, uint8_t *dst, int blocks) {
  if (s->bits == 16) {
    int n = blocks * channels;
    if (std::endian::native == std::endian::big)
      memcpy(dst, src, size_t(n) * 2);
    else
      pcm_kernels()->bswap16(dst, src, n);
    return dst + 2 * n;
  }
  auto *out = reinterpret_cast<int32_t *>(dst);
  const bool bits24 = s->bits == 24;
  while (blocks--) {
    if (channels == 1) {
      // Two half groups: two high parts, then their low bits.
      for (int h = 0; h < 2; h++) {
        // High parts go to bits 31 to 16 and the low bits directly below, so samples are aligned
        // to the top of the 32-bit value at either depth.
        uint32_t a = be16(src) << 16, b = be16(src + 2) << 16;
        src += 4;
        if (bits24) {
          a |= uint32_t(src[0]) << 8;
          b |= uint32_t(src[1]) << 8;
          src += 2;
        } else {
          // At 20 bits one byte serves two samples, high nibble first. With high parts 0x1234 and
          // 0x5678 and the byte 0x9A, the results are 0x12349000 and 0x5678A000.
          a |= uint32_t(src[0] & 0xF0) << 8;
          b |= uint32_t(src[0] & 0x0F) << 12;
          src += 1;
        }
        *out++ = int32_t(a);
        *out++ = int32_t(b);
      }
      continue;
    }
    for (int g = 0; g < s->geo.groups_per_block; g++) {
      uint32_t v[4];
      for (int i = 0; i < 4; i++) v[i] = be16(src + 2 * i) << 16;
      src += 8;
      if (bits24) {
        for (int i = 0; i < 4; i++) v[i] |= uint32_t(src[i]) << 8;
        src += 4;
      } else {
        v[0] |= uint32_t(src[0] & 0xF0) << 8;
        v[1] |= uint32_t(src[0] & 0x0F) << 12;
        v[2] |= uint32_t(src[1] & 0xF0) << 8;
        v[3] |= uint32_t(src[1] & 0x0F) << 12;
        src += 2;
      }
      for (int i = 0; i < 4; i++) *out++ = int32_t(v[i]);
    }
  }
  return reinterpret_cast<uint8_t *>(out);
}

// Applies a new header to ctx and the block state. The only refusal comes before anything is
// changed, so the earlier format survives a bad header.
int parse_header(AVCodecContext *ctx, DvdDecoderState *s, const uint8_t *h) {
  static constexpr int rates[4] = {48000, 96000, 44100, 32000};
  if (ctx->debug & DEBUG_PICT_INFO)
    log_message(ctx, LOG_DEBUG, "pcm_dvd_parse_header: header = %02x%02x%02x\n", h[0], h[1], h[2]);
  int quant = h[1] >> 6;
  if (quant == 3) {
    log_message(ctx, LOG_ERROR, "PCM DVD unsupported sample depth %i\n", 16 + quant * 4);
    return AVERR_INVALIDDATA;
  }
  // The second byte holds depth, rate and channel count. For 0x81, depth code 2 gives 24 bits,
  // rate code 0 gives 48000 Hz and the low bits give 2 channels.
  int bits = 16 + quant * 4;
  int rate = rates[(h[1] >> 4) & 3];
  int channels = (h[1] & 7) + 1;
  ctx->bits_per_coded_sample = bits;
  ctx->bits_per_raw_sample = bits;
  ctx->sample_fmt = bits == 16 ? SAMPLEFMT_S16 : SAMPLEFMT_S32;
  speaker_layout_release(&ctx->ch_layout);
  speaker_layout_default(&ctx->ch_layout, channels);
  ctx->channels = channels;
  // The mask field is 0 when the default layout for this count is not described by a mask.
  ctx->channel_layout = ctx->ch_layout.order == AV_CHANNEL_ORDER_BITMASK ? ctx->ch_layout.u.mask : 0;
  ctx->sample_rate = rate;
  ctx->bit_rate = int64_t(channels) * rate * bits;

  Geometry geo = block_geometry(bits, channels);
  if (s->geo.block_size && s->geo.block_size != geo.block_size) {
    log_message(ctx, LOG_WARNING, "block_size has changed %d != %d\n", s->geo.block_size, geo.block_size);
  }
  // Carried bytes belong to the old layout.
  s->carry_size = 0;
  s->geo = geo;
  s->bits = bits;
  return 0;
}

int dvd_decode_init(AVCodecContext *ctx) {
  auto *s = static_cast<DvdDecoderState *>(ctx->priv_data);
  s->last_header = 0;
  return 0;
}

int dvd_decode_frame(AVCodecContext *ctx, AVFrame *frame, int *got_frame, AVPacket *pkt) {
  auto *s = static_cast<DvdDecoderState *>(ctx->priv_data);
  if (pkt->size < 3) {
    log_message(ctx, LOG_ERROR, "PCM packet too small\n");
    return AVERR_INVALIDDATA;
  }
  const uint8_t *src = pkt->data;
  // Only the top three bits of the first byte belong to the header identity.
  uint32_t header = uint32_t(src[0] & 0xE0) << 16 | uint32_t(src[1]) << 8 | src[2];
  // A zero block size forces the first parse even when the header identity is itself 0, the
  // starting value of last_header. last_header is updated only on success, so a refused header is
  // parsed again if it returns.
  if (!s->geo.block_size || header != s->last_header) {
    int ret = parse_header(ctx, s, src);
    if (ret < 0) return ret;
    s->last_header = header;
  }
  src += 3;
  int size = pkt->size - 3;
  const int channels = ctx->ch_layout.count;
  const int block = s->geo.block_size;

  // Carried bytes count towards the total. With 12-byte blocks, 5 carried and 20 new bytes make 2
  // blocks: 7 bytes complete the first, 12 form the second and 1 is carried on.
  int blocks = (size + s->carry_size) / block;
  // Old and new bytes together are still less than one block, so they fit in carry. The packet is
  // consumed without producing a frame.
  if (!blocks) {
    memcpy(s->carry + s->carry_size, src, size_t(size));
    s->carry_size += size;
    return pkt->size;
  }
  frame->sample_count = blocks * s->geo.samples_per_block;
  int ret = get_frame_buffer(ctx, frame, 0);
  if (ret < 0) return ret;
  uint8_t *dst = frame->plane_table[0];
  if (s->carry_size) {
    // At least one whole block is available here, so the packet is sure to contain the missing
    // bytes. The carried block must be decoded first to keep the samples in order.
    int missing = block - s->carry_size;
    memcpy(s->carry + s->carry_size, src, size_t(missing));
    dst = decode_blocks(s, channels, s->carry, dst, 1);
    src += missing;
    size -= missing;
    s->carry_size = 0;
    blocks--;
  }
  if (blocks) {
    decode_blocks(s, channels, src, dst, blocks);
    src += size_t(blocks) * size_t(block);
    size -= blocks * block;
  }
  if (size) {
    // What remains is shorter than a block, and carry is empty by now, so it goes to the start.
    memcpy(s->carry, src, size_t(size));
    s->carry_size = size;
  }
  *got_frame = 1;
  return pkt->size;
}

// Drops the partial block so that bytes from before the flush are not joined to later ones. The
// parsed header stays valid, so an unchanged one needs no new parse.
void dvd_decode_flush(AVCodecContext *ctx) {
  auto *s = static_cast<DvdDecoderState *>(ctx->priv_data);
  s->carry_size = 0;
}

// ---- Encoder --------------------------------------------------------------------

struct DvdEncoderState {
  uint8_t header[3];
  Geometry geo;
};

int dvd_encode_init(AVCodecContext *ctx) {
  auto *s = static_cast<DvdEncoderState *>(ctx->priv_data);
  const int channels = ctx->ch_layout.count;
  int rate_code;
  switch (ctx->sample_rate) {
    case 48000: rate_code = 0; break;
    case 96000: rate_code = 1; break;
    default: return AVERR_INVAL;  // the registry entry lists only these
  }
  if (channels < 1 || channels > 8) {
    log_message(ctx, LOG_ERROR, "%d channels do not fit the header, at most 8 are possible\n", channels);
    return AVERR_INVAL;
  }
  int quant = ctx->sample_fmt == SAMPLEFMT_S16 ? 0 : 2;
  ctx->bits_per_coded_sample = 16 + quant * 4;
  ctx->block_align = channels * ctx->bits_per_coded_sample / 8;
  ctx->bit_rate = int64_t(ctx->block_align) * 8 * ctx->sample_rate;
  // Eight 24-bit channels at 48000 Hz need 9216000 bits per second and pass; five at 96000 Hz need
  // 11520000 and are refused.
  if (ctx->bit_rate > 9800000) {
    log_message(ctx, LOG_ERROR, "Too big bitrate: reduce sample rate, bitdepth or channels.\n");
    return AVERR_INVAL;
  }
  s->header[0] = 0x0C;
  // Mirrors the fields read by parse_header; 24-bit stereo at 48000 Hz gives 0x81.
  s->header[1] = uint8_t(quant << 6 | rate_code << 4 | (channels - 1));
  s->header[2] = 0x80;
  s->geo = block_geometry(ctx->bits_per_coded_sample, channels);
  int frame_size;
  if (quant == 0) {
    frame_size = 2008 / s->geo.block_size;
  } else {
    int spb = s->geo.samples_per_block;
    // Rounds up to a multiple of the samples per block, so a full frame needs no padding. For
    // 24-bit stereo, 2008 / 12 = 167 becomes 168.
    frame_size = (2008 / s->geo.block_size + spb - 1) / spb * spb;
  }
  // A frame size that is already set is kept.
  if (!ctx->frame_size) ctx->frame_size = frame_size;
  return 0;
}

int dvd_encode_frame(AVCodecContext *ctx, AVPacket *pkt, const AVFrame *frame, int *got_packet) {
  auto *s = static_cast<DvdEncoderState *>(ctx->priv_data);
  const int channels = ctx->ch_layout.count;
  const int spb = s->geo.samples_per_block;
  // A short last frame that does not fill its last block is completed with
  // silence rather than cut.
  const int64_t blocks = (int64_t(frame->sample_count) + spb - 1) / spb;
  int ret = get_packet_buffer(ctx, pkt, 3 + blocks * s->geo.block_size, 0);
  if (ret < 0) return ret;
  uint8_t *dst = pkt->data;
  memcpy(dst, s->header, 3);
  dst += 3;
  const int values = frame->sample_count * channels;
  if (ctx->sample_fmt == SAMPLEFMT_S16) {
    if (std::endian::native == std::endian::big)
      memcpy(dst, frame->plane_table[0], size_t(values) * 2);
    else
      pcm_kernels()->bswap16(dst, frame->plane_table[0], values);
  } else {
    const auto *src = reinterpret_cast<const int32_t *>(frame->plane_table[0]);
    int pos = 0;
    // Yields zero once the input runs out. Three 24-bit stereo samples need 2 blocks, so 8 values
    // are requested, 6 come from the frame and the last 2 are silence.
    auto next = [&]() -> uint32_t { return pos < values ? uint32_t(src[pos++]) : (pos++, 0u); };
    for (int64_t b = 0; b < blocks; b++) {
      if (channels == 1) {
        // Mono stores two high parts and then their two low bytes, twice per block, matching the
        // half groups in decode_blocks.
        for (int h = 0; h < 2; h++) {
          uint32_t a = next(), c = next();
          dst[0] = uint8_t(a >> 24);
          dst[1] = uint8_t(a >> 16);
          dst[2] = uint8_t(c >> 24);
          dst[3] = uint8_t(c >> 16);
          dst[4] = uint8_t(a >> 8);
          dst[5] = uint8_t(c >> 8);
          dst += 6;
        }
        continue;
      }
      for (int g = 0; g < s->geo.groups_per_block; g++) {
        uint32_t v[4];
        for (auto &x : v) x = next();
        // The four high parts fill bytes 0 to 7 and the low bytes follow in 8 to 11. The lowest 8
        // bits of each 32-bit sample are dropped.
        for (int i = 0; i < 4; i++) {
          dst[2 * i] = uint8_t(v[i] >> 24);
          dst[2 * i + 1] = uint8_t(v[i] >> 16);
          dst[8 + i] = uint8_t(v[i] >> 8);
        }
        dst += 12;
      }
    }
  }
  *got_packet = 1;
  return 0;
}

constexpr AVSampleFmt dvd_sample_fmts[] = {SAMPLEFMT_S16, SAMPLEFMT_S32, SAMPLEFMT_NONE};
constexpr int dvd_sample_rates[] = {48000, 96000, 0};

}  // namespace

const AVCodec pcm_dvd_decoder = {
    .name = "pcm_dvd",
    .long_name = "PCM signed 20|24-bit big-endian",
    .kind = MEDIA_KIND_AUDIO,
    .id = CODEC_ID_PCM_DVD,
    .capabilities = CAP_DR1 | CAP_CHCONF,
    .sample_fmts = dvd_sample_fmts,
    .cb_kind = CODEC_CB_DECODE,
    .priv_data_size = sizeof(DvdDecoderState),
    .init = dvd_decode_init,
    .cb = {.decode = dvd_decode_frame},
    .flush = dvd_decode_flush,
};

const AVCodec pcm_dvd_encoder = {
    .name = "pcm_dvd",
    .long_name = "PCM signed 20|24-bit big-endian",
    .kind = MEDIA_KIND_AUDIO,
    .id = CODEC_ID_PCM_DVD,
    .capabilities = CAP_DR1 | CAP_SMALL_LAST_FRAME | CAP_REORDERED_OPAQUE,
    .supported_samplerates = dvd_sample_rates,
    .sample_fmts = dvd_sample_fmts,
    .cb_kind = CODEC_CB_ENCODE,
    .priv_data_size = sizeof(DvdEncoderState),
    .init = dvd_encode_init,
    .cb = {.encode = dvd_encode_frame},
};
