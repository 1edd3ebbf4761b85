/*
 * Parses length-prefixed comment and picture blocks and hands what they hold to a format context.
 * vorbis_comment_parse walks KEY=value fields with little-endian lengths and puts ordinary ones in
 * the dictionary; a picture field is base64-decoded and passed to flac_picture_parse, which reads
 * big-endian lengths. Both parsers read through take32 and take, so a length larger than the rest
 * of the block ends the parse before any byte past it is read.
 */
#include "format/audio/vorbis_comment.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/bit_bytes.h"
#include "format/attached_pic.h"
#include "format/format.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/log.h"
#include "util/strutil.h"

namespace {

// Every length read is checked against what remains of the block.
bool take32(ByteReader *br, bool big_endian, uint32_t *v) {
  if (bytes_left(br) < 4) return false;
  *v = big_endian ? bytes_read_be32(br) : bytes_read_le32(br);
  return true;
}

// Lends the next n bytes without copying: *out points into the reader's buffer and is valid only
// as long as that buffer is. On false the reader has not moved.
bool take(ByteReader *br, uint32_t n, const uint8_t **out) {
  if (n > static_cast<uint32_t>(bytes_left(br))) return false;
  *out = br->ptr;
  bytes_skip(br, n);
  return true;
}

// Standard base64 without line breaks; false on any other character.
bool base64_decode(const uint8_t *in, size_t size, std::vector<uint8_t> *out) {
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < size; i++) {
    const uint8_t c = in[i];
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') break;
    else return false;
    // Six bits enter at the bottom and a byte leaves as soon as eight are pending. For "TQ==",
    // T=19 and Q=16 give 1232 with 12 bits; 1232 >> 4 is 77, 'M'. Old bits drop off the top of the
    // unsigned acc.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // Bits still pending here, fewer than eight, are padding and are dropped.
  return true;
}

}  // namespace

int flac_picture_parse(AVFormatContext *s, const uint8_t *buf, int size) noexcept {
  ByteReader c;
  bytes_init(&c, buf, size);
  uint32_t type, mime_len, desc_len, skip, data_len;
  const uint8_t *mime, *desc, *data;
  // Width, height, depth and colour count are not kept.
  if (!take32(&c, true, &type) || !take32(&c, true, &mime_len) || !take(&c, mime_len, &mime) ||
      !take32(&c, true, &desc_len) || !take(&c, desc_len, &desc) || !take32(&c, true, &skip) ||
      !take32(&c, true, &skip) || !take32(&c, true, &skip) || !take32(&c, true, &skip) ||
      !take32(&c, true, &data_len) || !take(&c, data_len, &data)) {
    log_message(s, LOG_ERROR, "Invalid picture block\n");
    return AVERR_INVALIDDATA;
  }
  // The lengths come from the block and the bytes have no terminator, so they are copied into
  // strings before being used as C strings.
  const std::string mime_text(reinterpret_cast<const char *>(mime), mime_len);
  const std::string description(reinterpret_cast<const char *>(desc), desc_len);
  const AVCodecID id = fmt_image_codec_of_mime(mime_text.c_str());
  // An unknown type only warns: the picture is still added, with CODEC_ID_NONE.
  if (id == CODEC_ID_NONE) log_message(s, LOG_WARNING, "Unknown attached picture mimetype: %s\n", mime_text.c_str());
  return fmt_add_attached_picture(s, id, data, static_cast<int32_t>(data_len), description.c_str(),
                                  static_cast<int32_t>(type));
}

int vorbis_comment_parse(AVFormatContext *s, AVStrDict **meta, const uint8_t *buf, int size,
                         uint64_t *channel_mask) noexcept {
  ByteReader c;
  bytes_init(&c, buf, size);
  uint32_t vendor_len, count;
  const uint8_t *vendor;
  if (!take32(&c, false, &vendor_len) || !take(&c, vendor_len, &vendor) || !take32(&c, false, &count)) {
    log_message(s, LOG_WARNING, "Invalid Vorbis comment block\n");
    return AVERR_INVALIDDATA;
  }
  for (uint32_t i = 0; i < count; i++) {
    uint32_t len;
    const uint8_t *field;
    if (!take32(&c, false, &len) || !take(&c, len, &field)) {
      log_message(s, LOG_WARNING, "Vorbis comment block ends inside field %u of %u\n", i, count);
      return AVERR_INVALIDDATA;
    }
    const uint8_t *eq = static_cast<const uint8_t *>(std::memchr(field, '=', len));
    // Skips a field without '=' and one with an empty key. An empty value, as in "TITLE=", is
    // kept.
    if (!eq || eq == field) continue;  // not a field anyone can use
    const std::string key(reinterpret_cast<const char *>(field), static_cast<size_t>(eq - field));
    const std::string value(reinterpret_cast<const char *>(eq + 1), static_cast<size_t>(field + len - eq - 1));
    if (ascii_casecmp(key.c_str(), "METADATA_BLOCK_PICTURE") == 0) {
      std::vector<uint8_t> block;
      if (!base64_decode(eq + 1, value.size(), &block) || block.size() > INT32_MAX) {
        log_message(s, LOG_WARNING, "Invalid base64 picture in Vorbis comment\n");
        continue;
      }
      // Only running out of memory ends the whole parse. A damaged picture costs just this field,
      // and the fields after it are still read.
      if (int ret = flac_picture_parse(s, block.data(), static_cast<int>(block.size())); ret == AVERR_NOMEM)
        return ret;
      continue;
    }
    if (channel_mask && ascii_casecmp(key.c_str(), "WAVEFORMATEXTENSIBLE_CHANNEL_MASK") == 0) {
      // Base 0 takes the number's form from its prefix, so "0x3" and "3" both give 3. A mask
      // outside the accepted range leaves *channel_mask as it was, and the field is still kept out
      // of the dictionary.
      const unsigned long mask = std::strtoul(value.c_str(), nullptr, 0);
      if (mask >= 1 && mask <= 0x3FFFF) *channel_mask = mask;
      continue;
    }
    // A repeated field (two artists) keeps both values, joined by ';'.
    const bool repeated = strdict_get(*meta, key.c_str(), nullptr, 0) != nullptr;
    // ARTIST=A followed by ARTIST=B appends ";B" and ends as "A;B".
    const std::string text = repeated ? ";" + value : value;
    if (strdict_set(meta, key.c_str(), text.c_str(), repeated ? DICT_APPEND_VALUE : 0) < 0) return AVERR_NOMEM;
  }
  return 0;
}
