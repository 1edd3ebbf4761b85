/*
 * Reads and writes MPEG-4 descriptors, which nest as tag, expandable size and body. Reading
 * descends from the ES descriptor to the decoder config and its optional specific data, handing
 * each level only the bytes its parent declared; the specific data is pointed to, not copied, so
 * the input must outlive the result. Writing works out the nested sizes from the inside out, since
 * each one precedes its body. One table serves both directions between object types and codecs.
 */
#include "codec/cfg/esds.h"

#include <cstring>

#include "codec/bit_bytes.h"
#include "codec/cfg/cfg_buffer.h"
#include "util/error.h"

namespace {

struct ObjectType {
  int32_t indication;
  AVCodecID id;
};

// The first row for a codec is the one written.
constexpr ObjectType kObjectTypes[] = {
    {0x20, CODEC_ID_MPEG4},      {0x21, CODEC_ID_H264},       {0x23, CODEC_ID_HEVC},
    {0x40, CODEC_ID_AAC},        {0x61, CODEC_ID_MPEG2VIDEO}, {0x60, CODEC_ID_MPEG2VIDEO},
    {0x62, CODEC_ID_MPEG2VIDEO}, {0x63, CODEC_ID_MPEG2VIDEO}, {0x64, CODEC_ID_MPEG2VIDEO},
    {0x65, CODEC_ID_MPEG2VIDEO}, {0x66, CODEC_ID_AAC},        {0x67, CODEC_ID_AAC},
    {0x68, CODEC_ID_AAC},        {0x6B, CODEC_ID_MP3},        {0x69, CODEC_ID_MP3},
    {0x6A, CODEC_ID_MPEG1VIDEO}, {0x6B, CODEC_ID_MP2},        {0x6C, CODEC_ID_MJPEG},
    {0x6D, CODEC_ID_PNG},        {0xA5, CODEC_ID_AC3},        {0xA6, CODEC_ID_EAC3},
    {0xA9, CODEC_ID_DTS},        {0xAD, CODEC_ID_OPUS},       {0xDD, CODEC_ID_VORBIS},
};

// Expandable sizes are written in their 4-byte form, as MP4 writers do.
void put_tag(ByteWriter *bw, int tag, int length) noexcept {
  bytew_put_u8(bw, static_cast<uint32_t>(tag));
  // Seven bits per byte, highest first, with 0x80 meaning that more follow: 300 becomes 80 80 82
  // 2C. With the tag this makes a fixed 5-byte header, which the size sums in esds_write count on.
  for (int shift = 21; shift > 0; shift -= 7) bytew_put_u8(bw, 0x80 | ((static_cast<uint32_t>(length) >> shift) & 0x7F));
  bytew_put_u8(bw, static_cast<uint32_t>(length) & 0x7F);
}

int read_decoder_config(const uint8_t *p, int size, EsDescriptor *es) noexcept {
  // The fixed fields take 1 + 1 + 3 + 4 + 4 = 13 bytes, so the reads below need no further checks.
  if (size < 13) return AVERR_INVALIDDATA;
  ByteReader br;
  bytes_init(&br, p, size);
  es->object_type = static_cast<int32_t>(bytes_read_u8(&br));
  // The shift drops the upstream flag and the reserved bit below the 6-bit stream type.
  es->stream_type = static_cast<int32_t>(bytes_read_u8(&br) >> 2);
  es->buffer_size = static_cast<int32_t>(bytes_read_be24(&br));
  es->max_bitrate = bytes_read_be32(&br);
  es->avg_bitrate = bytes_read_be32(&br);
  es->specific = nullptr;
  es->specific_size = 0;
  if (bytes_left(&br) == 0) return 0;
  int tag, length;
  const int n = esds_read_tag(br.ptr, bytes_left(&br), &tag, &length);
  if (n < 0) return n;
  // A descriptor with another tag here is not an error; the specific data just stays empty.
  if (tag == ESDS_TAG_DECODER_SPECIFIC) {
    es->specific = br.ptr + n;
    es->specific_size = length;
  }
  return 0;
}

}  // namespace

int esds_read_tag(const uint8_t *p, int size, int *tag, int *length) noexcept {
  if (size < 2) return AVERR_INVALIDDATA;
  *tag = p[0];
  int len = 0;
  int pos = 1;
  for (;;) {
    // Size bytes sit at positions 1 to 4, so a fourth byte that still has 0x80 set ends here as an
    // error, and len stays within 28 bits.
    if (pos >= size || pos > 4) return AVERR_INVALIDDATA;
    const uint8_t b = p[pos++];
    len = (len << 7) | (b & 0x7F);
    if (!(b & 0x80)) break;
  }
  // The body must lie wholly inside the bytes given, so callers may use p + pos for length bytes
  // without another check.
  if (len > size - pos) return AVERR_INVALIDDATA;
  *length = len;
  return pos;
}

int esds_read(const uint8_t *data, int size, EsDescriptor *es) noexcept {
  std::memset(es, 0, sizeof *es);
  int tag, length;
  int n = esds_read_tag(data, size, &tag, &length);
  if (n < 0) return n;
  if (tag == ESDS_TAG_DECODER_CONFIG) return read_decoder_config(data + n, length, es);
  // Three bytes cover the stream id and the flags read next.
  if (tag != ESDS_TAG_ES || length < 3) return AVERR_INVALIDDATA;
  ByteReader br;
  bytes_init(&br, data + n, length);
  es->es_id = static_cast<int32_t>(bytes_read_be16(&br));
  const uint32_t flags = bytes_read_u8(&br);
  if (flags & 0x80) bytes_skip(&br, 2);  // dependsOn_ES_ID
  if (flags & 0x40) bytes_skip(&br, bytes_read_u8(&br));  // URL
  if (flags & 0x20) bytes_skip(&br, 2);  // OCR_ES_Id
  // The optional fields above may use up the whole body, leaving no room for the decoder config.
  if (bytes_left(&br) <= 0) return AVERR_INVALIDDATA;
  n = esds_read_tag(br.ptr, bytes_left(&br), &tag, &length);
  if (n < 0) return n;
  if (tag != ESDS_TAG_DECODER_CONFIG) return AVERR_INVALIDDATA;
  return read_decoder_config(br.ptr + n, length, es);
}

int esds_write(const EsDescriptor *es, uint8_t **out, int *out_size) noexcept {
  *out = nullptr;
  *out_size = 0;
  // The margin of 64 keeps the outermost size, 32 bytes more than the specific data, within the 28
  // bits that put_tag can write.
  if (es->specific_size < 0 || es->specific_size > (1 << 28) - 64) return AVERR_INVAL;
  const int specific = es->specific_size > 0 ? 5 + es->specific_size : 0;
  const int decoder_config = 13 + specific;
  const int sl_config = 5 + 1;
  // Stream id and flags take 3 bytes and the decoder config header 5. With 2 specific bytes
  // decoder_config is 20, es_body 34 and the total 39; each size leaves out its own 5-byte header.
  const int es_body = 3 + 5 + decoder_config + sl_config;
  const int total = 5 + es_body;
  uint8_t *buf;
  if (int ret = cfg_buffer_alloc(&buf, total); ret < 0) return ret;
  ByteWriter bw;
  bytew_init(&bw, buf, total);
  put_tag(&bw, ESDS_TAG_ES, es_body);
  bytew_put_be16(&bw, static_cast<uint32_t>(es->es_id));
  bytew_put_u8(&bw, 0);  // no dependence, URL or OCR stream; priority 0
  put_tag(&bw, ESDS_TAG_DECODER_CONFIG, decoder_config);
  bytew_put_u8(&bw, static_cast<uint32_t>(es->object_type));
  bytew_put_u8(&bw, (static_cast<uint32_t>(es->stream_type) << 2) | 1);  // reserved bit set
  bytew_put_be24(&bw, static_cast<uint32_t>(es->buffer_size));
  bytew_put_be32(&bw, es->max_bitrate);
  bytew_put_be32(&bw, es->avg_bitrate);
  if (specific) {
    put_tag(&bw, ESDS_TAG_DECODER_SPECIFIC, es->specific_size);
    bytew_put_buffer(&bw, es->specific, static_cast<unsigned>(es->specific_size));
  }
  put_tag(&bw, ESDS_TAG_SL_CONFIG, 1);
  bytew_put_u8(&bw, 2);  // predefined for MP4
  *out = buf;
  *out_size = total;
  return 0;
}

AVCodecID esds_codec_of_object_type(int32_t object_type) noexcept {
  // The first match wins, so 0x6B reads as MP3; its MP2 row serves only the lookup by codec.
  for (const ObjectType &t : kObjectTypes)
    if (t.indication == object_type) return t.id;
  return CODEC_ID_NONE;
}

int32_t esds_object_type_of_codec(AVCodecID id) noexcept {
  for (const ObjectType &t : kObjectTypes)
    if (t.id == id) return t.indication;
  return 0;
}
