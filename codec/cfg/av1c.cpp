/*
 * Converts between AV1 OBU data and the av1C record. Reading checks the first byte, unpacks the
 * bit fields, then walks the stored OBUs only to prove that their headers and sizes parse. Writing
 * walks the input to the first sequence header, parses it for the property fields and stores that
 * one OBU behind the 4 header bytes; whatever follows it is not looked at.
 */
#include "codec/cfg/av1c.h"

#include <cstring>

#include "codec/av1/obu.h"
#include "codec/cfg/cfg_buffer.h"
#include "util/error.h"

// 0x81 is the marker bit 0x80 with version 1 in the low seven bits. The size test comes first so
// that data[0] is readable.
bool av1c_is_record(const uint8_t *data, int size) noexcept { return size >= AV1C_HEADER_SIZE && data[0] == 0x81; }

int av1c_read(const uint8_t *in, int in_size, Av1cRecord *rec) noexcept {
  if (!av1c_is_record(in, in_size)) return AVERR_INVALIDDATA;
  rec->seq_profile = in[1] >> 5;
  rec->seq_level_idx0 = in[1] & 0x1F;
  rec->seq_tier0 = in[2] >> 7;
  rec->high_bitdepth = (in[2] >> 6) & 1;
  rec->twelve_bit = (in[2] >> 5) & 1;
  rec->monochrome = (in[2] >> 4) & 1;
  rec->chroma_subsampling_x = (in[2] >> 3) & 1;
  rec->chroma_subsampling_y = (in[2] >> 2) & 1;
  rec->chroma_sample_position = in[2] & 3;
  rec->initial_presentation_delay_present = (in[3] >> 4) & 1;
  rec->initial_presentation_delay_minus_one = rec->initial_presentation_delay_present ? in[3] & 0xF : 0;
  rec->config_obus = in + AV1C_HEADER_SIZE;
  rec->config_obus_size = in_size - AV1C_HEADER_SIZE;
  for (int pos = 0; pos < rec->config_obus_size;) {
    Av1ObuHeader h;
    if (int ret = av1_read_obu_header(rec->config_obus + pos, rec->config_obus_size - pos, &h); ret < 0) return ret;
    pos += h.total_size;
  }
  return 0;
}

int av1c_from_obus(const uint8_t *in, int in_size, uint8_t **out, int *out_size) noexcept {
  *out = nullptr;
  *out_size = 0;
  for (int pos = 0; pos < in_size;) {
    Av1ObuHeader h;
    if (int ret = av1_read_obu_header(in + pos, in_size - pos, &h); ret < 0) return ret;
    if (h.type != AV1_OBU_SEQUENCE_HEADER) {
      pos += h.total_size;
      continue;
    }
    const uint8_t *payload = in + pos + h.header_size;
    Av1SequenceHeader sh;
    if (int ret = av1_parse_sequence_header(payload, h.payload_size, &sh); ret < 0) return ret;
    // The size field is written anew because the input OBU may lack one. An 11-byte payload with a
    // 1-byte size field and no extension gives 4 + 1 + 1 + 11 = 17 bytes.
    uint8_t leb[AV1_LEB128_MAX_BYTES];
    const int leb_size = av1_write_leb128(static_cast<uint32_t>(h.payload_size), leb);
    const int obu_header = 1 + h.has_extension;
    const int64_t total = AV1C_HEADER_SIZE + obu_header + leb_size + int64_t{h.payload_size};
    uint8_t *buf;
    if (int ret = cfg_buffer_alloc(&buf, total); ret < 0) return ret;
    buf[0] = 0x81;
    buf[1] = static_cast<uint8_t>((sh.profile << 5) | sh.level_idx0);
    buf[2] = static_cast<uint8_t>((sh.tier0 << 7) | ((sh.bit_depth > 8) << 6) | ((sh.bit_depth == 12) << 5) |
                                  (sh.monochrome << 4) | (sh.subsampling_x << 3) | (sh.subsampling_y << 2) |
                                  sh.chroma_sample_position);
    buf[3] = sh.initial_display_delay_present
                 ? static_cast<uint8_t>(0x10 | (sh.initial_display_delay_minus1_0 & 0xF))
                 : 0;
    uint8_t *w = buf + AV1C_HEADER_SIZE;
    // Bit 0x02 is the has_size_field flag of the OBU header; its other bits, and the extension
    // byte if there is one, are kept from the input.
    w[0] = static_cast<uint8_t>(in[pos] | 0x02);  // the stored OBU always has a size field
    if (h.has_extension) w[1] = in[pos + 1];
    w += obu_header;
    std::memcpy(w, leb, static_cast<size_t>(leb_size));
    std::memcpy(w + leb_size, payload, static_cast<size_t>(h.payload_size));
    *out = buf;
    *out_size = static_cast<int>(total);
    return 0;
  }
  return AVERR_INVALIDDATA;
}
