// The shared PCM decoder and encoder: one implementation for every plain
// member of the family, dispatching on the codec id.
#include <bit>
#include <cstring>

#include "codec/decode.h"
#include "codec/encode.h"
#include "codec/pcm.h"
#include "util/error.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/packet.h"
#include "util/samplefmt.h"

namespace {

// Known at compile time; copy_ordered compares it with the codec's byte order to choose between a
// plain copy and a swap.
constexpr bool host_le = std::endian::native == std::endian::little;

// Decoder private data, written by pcm_decode_init and only read afterwards. Each field is filled
// just for the codecs that use it; the encoder records reserve no private data.
struct PcmDecoderState {
  int16_t table[256];  // expansion of the companded codecs
  float scale;         // "pcm_f16le", "pcm_f24le"
};

// Mirrors the low eight bits of v by swapping nibbles, then bit pairs, then neighbouring bits:
// 0x01 becomes 0x10, 0x40, 0x80. Higher bits of v are dropped by the first cast, so callers need
// not mask.
uint8_t reverse_byte(uint32_t v) {
  uint8_t b = uint8_t(v);
  b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
  b = uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
  return b;
}

// The loads and stores work byte by byte, so they need no alignment and give the same result on
// hosts of either byte order.
uint16_t load_le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint16_t load_be16(const uint8_t *p) { return uint16_t(p[1] | p[0] << 8); }
uint32_t load_le32(const uint8_t *p) {
  // Each byte is widened before the shift; as a promoted int, a top byte of 0x80 or more shifted
  // by 24 would reach the sign bit.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint32_t load_be32(const uint8_t *p) {
  return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}
void store_le16(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void store_be16(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void store_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
void store_be32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[3 - i] = uint8_t(v >> (8 * i));
}

// Copies n values of width bytes stored in the given byte order into (or
// out of) native samples.
void copy_ordered(uint8_t *dst, const uint8_t *src, int n, int width, bool big_endian) {
  const PcmKernels *k = pcm_kernels();
  // True when the stored order is the host's own: on a little-endian host !host_le is false, so
  // big_endian == false takes the plain copy. Single bytes have no order and always take it.
  if (big_endian == !host_le || width == 1) {
    memcpy(dst, src, size_t(n) * size_t(width));
    return;
  }
  // Swapping bytes is its own inverse, so the decoder and the encoder share this path. A width
  // other than 2, 4 or 8 would leave dst unwritten here.
  switch (width) {
    case 2: k->bswap16(dst, src, n); break;
    case 4: k->bswap32(dst, src, n); break;
    case 8: k->bswap64(dst, src, n); break;
    default: break;
  }
}

// Tells the frame functions that a packet stores all values of one channel before those of the
// next. A planar codec absent from this list would be treated as interleaved and use plane 0
// alone. LXF is not listed because pcm_decode_frame unpacks it in a branch of its own.
bool is_planar_codec(AVCodecID id) {
  switch (id) {
    case CODEC_ID_PCM_S16LE_PLANAR:
    case CODEC_ID_PCM_S16BE_PLANAR:
    case CODEC_ID_PCM_S8_PLANAR:
    case CODEC_ID_PCM_S24LE_PLANAR:
    case CODEC_ID_PCM_S32LE_PLANAR:
      return true;
    default:
      return false;
  }
}

// Decodes n values of one codec from src into dst (one plane or the packed
// interleaved samples). Returns the bytes read.
void decode_values(AVCodecID id, const PcmDecoderState *s, uint8_t *dst, const uint8_t *src, int n) {
  const PcmKernels *k = pcm_kernels();
  // Both pointers view the same output; which one a case may use follows from the sample format in
  // the codec's registry record.
  auto *d16 = reinterpret_cast<int16_t *>(dst);
  auto *d32 = reinterpret_cast<int32_t *>(dst);
  switch (id) {
    case CODEC_ID_PCM_S16LE:
    case CODEC_ID_PCM_S16LE_PLANAR:
      copy_ordered(dst, src, n, 2, false);
      break;
    case CODEC_ID_PCM_S16BE:
    case CODEC_ID_PCM_S16BE_PLANAR:
      copy_ordered(dst, src, n, 2, true);
      break;
    case CODEC_ID_PCM_U16LE:
      // Flipping the top bit turns offset binary into two's complement: 0x0000 becomes -32768,
      // 0x8000 becomes 0 and 0xFFFF becomes 32767.
      for (int i = 0; i < n; i++) d16[i] = int16_t(load_le16(src + 2 * i) ^ 0x8000);
      break;
    case CODEC_ID_PCM_U16BE:
      for (int i = 0; i < n; i++) d16[i] = int16_t(load_be16(src + 2 * i) ^ 0x8000);
      break;
    case CODEC_ID_PCM_S8:
    case CODEC_ID_PCM_S8_PLANAR:
      // Signed bytes come out as unsigned samples centred on 128. The sum wraps modulo 256, so
      // 0x80 (-128) gives 0, 0 gives 128 and 0x7F gives 255.
      for (int i = 0; i < n; i++) dst[i] = uint8_t(src[i] + 128);
      break;
    case CODEC_ID_PCM_U8:
      memcpy(dst, src, size_t(n));
      break;
    case CODEC_ID_PCM_SGA:
      // Sign and magnitude input: the top bit selects subtraction from the centre 128. 0x01 gives
      // 129, 0x81 gives 127, and both zeros, 0x00 and 0x80, give 128.
      for (int i = 0; i < n; i++) dst[i] = uint8_t((src[i] & 0x80) ? 128 - (src[i] & 0x7F) : 128 + (src[i] & 0x7F));
      break;
    case CODEC_ID_PCM_MULAW:
    case CODEC_ID_PCM_ALAW:
    case CODEC_ID_PCM_VIDC:
      // The companded codecs differ only in the table that pcm_decode_init built, so one lookup
      // kernel serves them all.
      k->expand8(d16, src, n, s->table);
      break;
    case CODEC_ID_PCM_S32LE:
    case CODEC_ID_PCM_S32LE_PLANAR:
    case CODEC_ID_PCM_F32LE:
    // These two are stored as 32-bit floats despite their names; pcm_decode_frame scales them
    // after this copy.
    case CODEC_ID_PCM_F16LE:
    case CODEC_ID_PCM_F24LE:
      copy_ordered(dst, src, n, 4, false);
      break;
    case CODEC_ID_PCM_S32BE:
    case CODEC_ID_PCM_F32BE:
      copy_ordered(dst, src, n, 4, true);
      break;
    case CODEC_ID_PCM_U32LE:
      for (int i = 0; i < n; i++) d32[i] = int32_t(load_le32(src + 4 * i) ^ 0x80000000u);
      break;
    case CODEC_ID_PCM_U32BE:
      for (int i = 0; i < n; i++) d32[i] = int32_t(load_be32(src + 4 * i) ^ 0x80000000u);
      break;
    case CODEC_ID_PCM_S24LE:
    case CODEC_ID_PCM_S24LE_PLANAR:
      k->s24le_to_s32(d32, src, n);
      break;
    case CODEC_ID_PCM_S24BE:
      k->s24be_to_s32(d32, src, n);
      break;
    case CODEC_ID_PCM_U24LE:
      k->s24le_to_s32(d32, src, n);
      // The flip comes after widening and hits bit 31, which relies on the kernel placing the 24
      // bits at the top of the 32-bit sample.
      for (int i = 0; i < n; i++) d32[i] = int32_t(uint32_t(d32[i]) ^ 0x80000000u);
      break;
    case CODEC_ID_PCM_U24BE:
      k->s24be_to_s32(d32, src, n);
      for (int i = 0; i < n; i++) d32[i] = int32_t(uint32_t(d32[i]) ^ 0x80000000u);
      break;
    case CODEC_ID_PCM_S24DAUD:
      for (int i = 0; i < n; i++, src += 3) {
        // Three bytes form a big-endian word whose low four bits are dropped. Of the rest only the
        // low 16 bits are used, and the next line reverses them end to end by mirroring each byte
        // and exchanging the two. Bytes 08 00 00 give v = 0x8000 and so sample 1; bytes 00 00 10
        // give v = 1 and so -32768.
        uint32_t v = (uint32_t(src[0]) << 16 | uint32_t(src[1]) << 8 | src[2]) >> 4;
        d16[i] = int16_t(reverse_byte(v >> 8) | reverse_byte(v) << 8);
      }
      break;
    case CODEC_ID_PCM_S64LE:
    case CODEC_ID_PCM_F64LE:
      copy_ordered(dst, src, n, 8, false);
      break;
    case CODEC_ID_PCM_S64BE:
    case CODEC_ID_PCM_F64BE:
      copy_ordered(dst, src, n, 8, true);
      break;
    default:
      break;
  }
}

int pcm_decode_init(AVCodecContext *ctx) {
  auto *s = static_cast<PcmDecoderState *>(ctx->priv_data);
  switch (ctx->codec->id) {
    case CODEC_ID_PCM_ALAW:
      // Expanding all 256 codes once at open leaves a single lookup per sample while decoding.
      for (int i = 0; i < 256; i++) s->table[i] = int16_t(pcm_alaw_expand(uint8_t(i)));
      break;
    case CODEC_ID_PCM_MULAW:
      for (int i = 0; i < 256; i++) s->table[i] = int16_t(pcm_ulaw_expand(uint8_t(i)));
      break;
    case CODEC_ID_PCM_VIDC:
      for (int i = 0; i < 256; i++) s->table[i] = int16_t(pcm_vidc_expand(uint8_t(i)));
      break;
    case CODEC_ID_PCM_F16LE:
    case CODEC_ID_PCM_F24LE:
      // The range keeps the shift below between 0 and 23; a width of 0 would shift by -1, which is
      // undefined. With 16 bits the scale is 1/32768, so a stored 16384.0 decodes to 0.5.
      if (ctx->bits_per_coded_sample < 1 || ctx->bits_per_coded_sample > 24) return AVERR_INVALIDDATA;
      s->scale = 1.0f / float(1 << (ctx->bits_per_coded_sample - 1));
      break;
    default:
      break;
  }
  // Each registry record lists exactly one format, so entry 0 is the one decode_values writes.
  ctx->sample_fmt = ctx->codec->sample_fmts[0];
  // Packed 32-bit output also carries 24-bit sources, so the source's own width is recorded beside
  // the format.
  if (ctx->sample_fmt == SAMPLEFMT_S32) ctx->bits_per_raw_sample = codec_bits_per_sample(ctx->codec->id);
  return 0;
}

// Checks the setup, trims the packet to whole blocks, gets the frame buffer and converts into it.
// Errors return before got_frame is set.
int pcm_decode_frame(AVCodecContext *ctx, AVFrame *frame, int *got_frame, AVPacket *pkt) {
  auto *s = static_cast<PcmDecoderState *>(ctx->priv_data);
  const AVCodecID id = ctx->codec->id;
  int sample_size = codec_bits_per_sample(id) / 8;
  int samples_per_block = 1;
  if (id == CODEC_ID_PCM_LXF) {
    // Five bytes hold two 20-bit samples of one channel, so for LXF the unit counted below is such
    // a group, not a single value.
    sample_size = 5;
    samples_per_block = 2;
  }
  if (sample_size == 0) {
    log_message(ctx, LOG_ERROR, "Invalid sample_size\n");
    return AVERR_INVAL;
  }
  const int channels = ctx->ch_layout.count;
  if (channels <= 0) {
    log_message(ctx, LOG_ERROR, "Invalid number of channels\n");
    return AVERR_INVAL;
  }
  // Conversion follows the opened codec's id; if the context's id has been changed since, the
  // bytes would be read as the wrong format.
  if (ctx->codec_id != id) {
    log_message(ctx, LOG_ERROR, "codec ids mismatch\n");
    return AVERR_INVAL;
  }
  // channels <= 512 (checked at open) and sample_size <= 8: no overflow.
  const int block = channels * sample_size;
  int size = pkt->size;
  // A block is one unit for every channel. Less than one block is an error, while a longer packet
  // loses its incomplete tail: 10 bytes of stereo 16-bit audio are cut to 8. An empty packet
  // passes and yields zero samples.
  if (size % block) {
    if (size < block) {
      log_message(ctx, LOG_ERROR, "Invalid PCM packet, data has size %d but at least a size of %d was expected\n",
                  size, block);
      return AVERR_INVALIDDATA;
    }
    size -= size % block;
  }
  // Counts units over all channels. For stereo LXF, 20 bytes make 4 groups, hence 4 * 2 / 2 = 4
  // samples per channel, while per_channel below is 2 groups.
  const int n = size / sample_size;
  frame->sample_count = n * samples_per_block / channels;
  int ret = get_frame_buffer(ctx, frame, 0);
  if (ret < 0) return ret;

  const uint8_t *src = pkt->data;
  const int per_channel = n / channels;
  if (id == CODEC_ID_PCM_LXF) {
    // The groups of one channel lie together, so src is not reset between channels but runs on
    // into the next one's data.
    for (int c = 0; c < channels; c++) {
      auto *dst = reinterpret_cast<int32_t *>(frame->plane_table[c]);
      for (int i = 0; i < per_channel; i++, src += 5) {
        // The first sample is the low nibble of b2, then b1 and b0; the second is b4, b3 and the
        // high nibble of b2. Each sits in the top 20 bits, and its own top 12 bits are repeated
        // below so that full scale fills the whole word. Bytes 45 23 01 start with sample 0x12345,
        // stored as 0x12345123.
        uint32_t b0 = src[0], b1 = src[1], b2 = src[2], b3 = src[3], b4 = src[4];
        *dst++ = int32_t(b2 << 28 | b1 << 20 | b0 << 12 | (b2 & 0x0F) << 8 | b1);
        *dst++ = int32_t(b4 << 24 | b3 << 16 | (b2 & 0xF0) << 8 | b4 << 4 | b3 >> 4);
      }
    }
  } else if (is_planar_codec(id)) {
    for (int c = 0; c < channels; c++) {
      decode_values(id, s, frame->plane_table[c], src, per_channel);
      // Steps over this channel's whole run of values to the start of the next channel's.
      src += size_t(per_channel) * size_t(sample_size);
    }
  } else {
    // Interleaved output has a single plane, so n covers the values of all channels together.
    decode_values(id, s, frame->plane_table[0], src, n);
  }
  if (id == CODEC_ID_PCM_F16LE || id == CODEC_ID_PCM_F24LE) {
    // Exactly the decoded values: the buffer behind them may be a caller's
    // of exact size.
    auto *f = reinterpret_cast<float *>(frame->plane_table[0]);
    // Scales in place. Both codecs produce interleaved floats, so plane 0 with n values is the
    // whole frame.
    pcm_kernels()->scale_f32(f, f, s->scale, n);
  }
  *got_frame = 1;
  // The trimmed size, so a dropped tail is not counted as consumed.
  return size;
}

// ---- Encoder --------------------------------------------------------------------

int pcm_encode_init(AVCodecContext *ctx) {
  // No fixed frame length: pcm_encode_frame sizes each packet from the sample count of the frame
  // it gets.
  ctx->frame_size = 0;
  ctx->bits_per_coded_sample = codec_bits_per_sample(ctx->codec->id);
  // Bytes of one sample across all channels: 24-bit stereo gives 24 * 2 / 8 = 6. At 48000 Hz the
  // next line then yields 2304000 bits per second, computed in 64 bits to avoid overflow.
  ctx->block_align = ctx->bits_per_coded_sample * ctx->ch_layout.count / 8;
  ctx->bit_rate = int64_t(ctx->block_align) * ctx->sample_rate * 8;
  switch (ctx->codec->id) {
    // The returned table is not kept, because encode_values asks for it again with the same call.
    case CODEC_ID_PCM_ALAW: (void)pcm_alaw_compress_table(); break;
    case CODEC_ID_PCM_MULAW: (void)pcm_ulaw_compress_table(); break;
    case CODEC_ID_PCM_VIDC: (void)pcm_vidc_compress_table(); break;
    default: break;
  }
  return 0;
}

// Encodes n values of one plane (or of the interleaved samples).
void encode_values(AVCodecID id, uint8_t *dst, const uint8_t *src, int n) {
  // The inverse of decode_values, case by case; a change to one codec's layout has to be made in
  // both. LXF, SGA and the two scaled float codecs have no case here and are registered as
  // decoders only.
  const PcmKernels *k = pcm_kernels();
  const auto *s16 = reinterpret_cast<const int16_t *>(src);
  const auto *s32 = reinterpret_cast<const int32_t *>(src);
  switch (id) {
    case CODEC_ID_PCM_S16LE:
    case CODEC_ID_PCM_S16LE_PLANAR:
      copy_ordered(dst, src, n, 2, false);
      break;
    case CODEC_ID_PCM_S16BE:
    case CODEC_ID_PCM_S16BE_PLANAR:
      copy_ordered(dst, src, n, 2, true);
      break;
    case CODEC_ID_PCM_U16LE:
      // The same top-bit flip as in decoding undoes itself. The cast to uint16_t comes first so
      // that a negative sample is not sign-extended: -1 becomes 0xFFFF and is stored as 0x7FFF.
      for (int i = 0; i < n; i++) store_le16(dst + 2 * i, uint16_t(s16[i]) ^ 0x8000u);
      break;
    case CODEC_ID_PCM_U16BE:
      for (int i = 0; i < n; i++) store_be16(dst + 2 * i, uint16_t(s16[i]) ^ 0x8000u);
      break;
    case CODEC_ID_PCM_S8:
    case CODEC_ID_PCM_S8_PLANAR:
      // Subtracting 128 modulo 256 reverses the decoder's shift: the centre 128 is stored as 0,
      // and 0 as 0x80.
      for (int i = 0; i < n; i++) dst[i] = uint8_t(src[i] - 128);
      break;
    case CODEC_ID_PCM_U8:
      memcpy(dst, src, size_t(n));
      break;
    case CODEC_ID_PCM_MULAW: k->compress8(dst, s16, n, pcm_ulaw_compress_table()); break;
    case CODEC_ID_PCM_ALAW: k->compress8(dst, s16, n, pcm_alaw_compress_table()); break;
    case CODEC_ID_PCM_VIDC: k->compress8(dst, s16, n, pcm_vidc_compress_table()); break;
    case CODEC_ID_PCM_S32LE:
    case CODEC_ID_PCM_S32LE_PLANAR:
    case CODEC_ID_PCM_F32LE:
      copy_ordered(dst, src, n, 4, false);
      break;
    case CODEC_ID_PCM_S32BE:
    case CODEC_ID_PCM_F32BE:
      copy_ordered(dst, src, n, 4, true);
      break;
    case CODEC_ID_PCM_U32LE:
      for (int i = 0; i < n; i++) store_le32(dst + 4 * i, uint32_t(s32[i]) ^ 0x80000000u);
      break;
    case CODEC_ID_PCM_U32BE:
      for (int i = 0; i < n; i++) store_be32(dst + 4 * i, uint32_t(s32[i]) ^ 0x80000000u);
      break;
    case CODEC_ID_PCM_S24LE:
    case CODEC_ID_PCM_S24LE_PLANAR:
      k->s32_to_s24le(dst, s32, n);
      break;
    case CODEC_ID_PCM_S24BE:
      k->s32_to_s24be(dst, s32, n);
      break;
    case CODEC_ID_PCM_U24LE:
      for (int i = 0; i < n; i++, dst += 3) {
        // The sign flip is done at full width, then the low eight bits are cut off without
        // rounding. Sample 0 becomes 0x800000, written as bytes 00 00 80.
        uint32_t v = (uint32_t(s32[i]) ^ 0x80000000u) >> 8;
        dst[0] = uint8_t(v);
        dst[1] = uint8_t(v >> 8);
        dst[2] = uint8_t(v >> 16);
      }
      break;
    case CODEC_ID_PCM_U24BE:
      for (int i = 0; i < n; i++, dst += 3) {
        // The same 24-bit value as for little-endian, but with its top byte first: sample 0 is
        // written as 80 00 00.
        uint32_t v = (uint32_t(s32[i]) ^ 0x80000000u) >> 8;
        dst[0] = uint8_t(v >> 16);
        dst[1] = uint8_t(v >> 8);
        dst[2] = uint8_t(v);
      }
      break;
    case CODEC_ID_PCM_S24DAUD:
      for (int i = 0; i < n; i++, dst += 3) {
        // Going through uint16_t keeps a negative sample's sign out of the upper bits.
        uint32_t v = uint16_t(s16[i]);
        // Reverses all 16 bits and leaves four zero bits on either side within the 24-bit word.
        // Sample 1 becomes 0x8000, then 0x080000, written as 08 00 00, which the decoder turns
        // back into 1.
        uint32_t word = (uint32_t(reverse_byte(v)) << 8 | reverse_byte(v >> 8)) << 4;
        dst[0] = uint8_t(word >> 16);
        dst[1] = uint8_t(word >> 8);
        dst[2] = uint8_t(word);
      }
      break;
    case CODEC_ID_PCM_S64LE:
    case CODEC_ID_PCM_F64LE:
      copy_ordered(dst, src, n, 8, false);
      break;
    case CODEC_ID_PCM_S64BE:
    case CODEC_ID_PCM_F64BE:
      copy_ordered(dst, src, n, 8, true);
      break;
    default:
      break;
  }
}

int pcm_encode_frame(AVCodecContext *ctx, AVPacket *pkt, const AVFrame *frame, int *got_packet) {
  const AVCodecID id = ctx->codec->id;
  const int channels = ctx->ch_layout.count;
  const int bits = codec_bits_per_sample(id);
  // Widened before multiplying, so that neither the value count nor the bit count below overflows
  // an int.
  const int64_t values = int64_t(frame->sample_count) * channels;
  const int64_t size = values * bits / 8;
  // The packet is allocated at its exact final size because PCM output length depends only on the
  // sample count. On failure got_packet stays as it was.
  int ret = get_packet_buffer(ctx, pkt, size, 0);
  if (ret < 0) return ret;
  uint8_t *dst = pkt->data;
  if (is_planar_codec(id)) {
    const int per_channel = frame->sample_count;
    // Writes the planes one after another, the layout that the decoder's planar branch reads back.
    for (int c = 0; c < channels; c++) {
      encode_values(id, dst, frame->plane_table[c], per_channel);
      dst += size_t(per_channel) * size_t(bits / 8);
    }
  } else {
    encode_values(id, dst, frame->plane_table[0], int(values));
  }
  *got_packet = 1;
  return 0;
}

// ---- Registry records ------------------------------------------------------------

#define PCM_SAMPLE_FMTS(fmt) static constexpr AVSampleFmt fmt##_list[] = {SAMPLEFMT_##fmt, SAMPLEFMT_NONE};
// Each line defines a list of one format closed by SAMPLEFMT_NONE. The macros below find it by
// pasting _list onto their FMT argument, so a format needs its line here before a record can name
// it.
PCM_SAMPLE_FMTS(U8)
PCM_SAMPLE_FMTS(S16)
PCM_SAMPLE_FMTS(S32)
PCM_SAMPLE_FMTS(FLT)
PCM_SAMPLE_FMTS(DBL)
PCM_SAMPLE_FMTS(U8P)
PCM_SAMPLE_FMTS(S16P)
PCM_SAMPLE_FMTS(S32P)
PCM_SAMPLE_FMTS(S64)
#undef PCM_SAMPLE_FMTS

}  // namespace

// Builds one decoder record; n gives both the variable's name and the codec's name string. FMT
// must be the format that the decoder writes for ID, since pcm_decode_init sets it on the context
// without further checks.
#define PCM_DECODER(n, ID, FMT, LONG)                                                   \
  const AVCodec pcm_##n##_decoder = {                                                   \
      .name = "pcm_" #n,                                                                \
      .long_name = LONG,                                                                \
      .kind = MEDIA_KIND_AUDIO,                                                         \
      .id = CODEC_ID_PCM_##ID,                                                          \
      .capabilities = CAP_DR1 | CAP_PARAMCHANGE,                                        \
      .sample_fmts = FMT##_list,                                                        \
      .cb_kind = CODEC_CB_DECODE,                                                       \
      .priv_data_size = sizeof(PcmDecoderState),                                        \
      .init = pcm_decode_init,                                                          \
      .cb = {.decode = pcm_decode_frame},                                               \
  };

// Unlike the decoder record this one has no private data size: the encoder keeps nothing between
// frames outside the context.
#define PCM_ENCODER(n, ID, FMT, LONG)                                                   \
  const AVCodec pcm_##n##_encoder = {                                                   \
      .name = "pcm_" #n,                                                                \
      .long_name = LONG,                                                                \
      .kind = MEDIA_KIND_AUDIO,                                                         \
      .id = CODEC_ID_PCM_##ID,                                                          \
      .capabilities = CAP_DR1 | CAP_VARIABLE | CAP_REORDERED_OPAQUE,                    \
      .sample_fmts = FMT##_list,                                                        \
      .cb_kind = CODEC_CB_ENCODE,                                                       \
      .init = pcm_encode_init,                                                          \
      .cb = {.encode = pcm_encode_frame},                                               \
  };

// Gives both directions the same sample format, so decoded frames can go straight back into the
// matching encoder.
#define PCM_CODEC(n, ID, FMT, LONG) PCM_DECODER(n, ID, FMT, LONG) PCM_ENCODER(n, ID, FMT, LONG)

// FMT is the format in memory, not the stored width: 24-bit integers travel as S32, signed bytes
// as U8, and s24daud as S16 because only 16 bits of its word are used.
PCM_CODEC(s16le, S16LE, S16, "PCM signed 16-bit little-endian")
PCM_CODEC(s16be, S16BE, S16, "PCM signed 16-bit big-endian")
PCM_CODEC(u16le, U16LE, S16, "PCM unsigned 16-bit little-endian")
PCM_CODEC(u16be, U16BE, S16, "PCM unsigned 16-bit big-endian")
PCM_CODEC(s8, S8, U8, "PCM signed 8-bit")
PCM_CODEC(u8, U8, U8, "PCM unsigned 8-bit")
PCM_CODEC(mulaw, MULAW, S16, "PCM mu-law / G.711 mu-law")
PCM_CODEC(alaw, ALAW, S16, "PCM A-law / G.711 A-law")
PCM_CODEC(s32le, S32LE, S32, "PCM signed 32-bit little-endian")
PCM_CODEC(s32be, S32BE, S32, "PCM signed 32-bit big-endian")
PCM_CODEC(u32le, U32LE, S32, "PCM unsigned 32-bit little-endian")
PCM_CODEC(u32be, U32BE, S32, "PCM unsigned 32-bit big-endian")
PCM_CODEC(s24le, S24LE, S32, "PCM signed 24-bit little-endian")
PCM_CODEC(s24be, S24BE, S32, "PCM signed 24-bit big-endian")
PCM_CODEC(u24le, U24LE, S32, "PCM unsigned 24-bit little-endian")
PCM_CODEC(u24be, U24BE, S32, "PCM unsigned 24-bit big-endian")
PCM_CODEC(s24daud, S24DAUD, S16, "PCM D-Cinema audio signed 24-bit")
PCM_CODEC(s16le_planar, S16LE_PLANAR, S16P, "PCM signed 16-bit little-endian planar")
PCM_CODEC(f32be, F32BE, FLT, "PCM 32-bit floating point big-endian")
PCM_CODEC(f32le, F32LE, FLT, "PCM 32-bit floating point little-endian")
PCM_CODEC(f64be, F64BE, DBL, "PCM 64-bit floating point big-endian")
PCM_CODEC(f64le, F64LE, DBL, "PCM 64-bit floating point little-endian")
PCM_DECODER(lxf, LXF, S32P, "PCM signed 20-bit little-endian planar")
PCM_CODEC(s8_planar, S8_PLANAR, U8P, "PCM signed 8-bit planar")
PCM_CODEC(s24le_planar, S24LE_PLANAR, S32P, "PCM signed 24-bit little-endian planar")
PCM_CODEC(s32le_planar, S32LE_PLANAR, S32P, "PCM signed 32-bit little-endian planar")
PCM_CODEC(s16be_planar, S16BE_PLANAR, S16P, "PCM signed 16-bit big-endian planar")
PCM_CODEC(s64le, S64LE, S64, "PCM signed 64-bit little-endian")
PCM_CODEC(s64be, S64BE, S64, "PCM signed 64-bit big-endian")
PCM_DECODER(f16le, F16LE, FLT, "PCM 16.8 floating point little-endian")
PCM_DECODER(f24le, F24LE, FLT, "PCM 24.0 floating point little-endian")
PCM_CODEC(vidc, VIDC, S16, "PCM Archimedes VIDC")
PCM_DECODER(sga, SGA, U8, "PCM SGA")
