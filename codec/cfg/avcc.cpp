/*
 * Converts H.264 parameter sets between Annex B and the avcC record. Towards the record, collect
 * sorts the units by type without copying, the first SPS supplies the profile, level and format
 * fields, and the exact size is summed before anything is written. Back to Annex B, the SPS and
 * PPS lists are walked twice, first to check and measure, then to copy. On success the caller owns
 * the output buffer; on failure it stays null with size 0.
 */
#include "codec/cfg/avcc.h"

#include <cstring>

#include "codec/bit_bytes.h"
#include "codec/bitreader.h"
#include "codec/cfg/annexb.h"
#include "codec/cfg/cfg_buffer.h"
#include "codec/golomb.h"
#include "util/error.h"
#include "util/mem.h"
#include "util/packet.h"

namespace {

constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
constexpr int kNalSpsExt = 13;

struct Unit {
  const uint8_t *data;
  int size;
};

// Units borrowed from the Annex B input, in stream order; put_units does the copying. Only entries
// below each count are set.
struct Sets {
  Unit sps[AVCC_MAX_SPS];
  Unit pps[AVCC_MAX_PPS];
  Unit ext[AVCC_MAX_PPS];
  int sps_count, pps_count, ext_count;
};

// The fields of a high-profile record come from the SPS itself.
struct SpsFormat {
  uint32_t chroma_format_idc = 1;
  uint32_t bit_depth_luma_minus8 = 0;
  uint32_t bit_depth_chroma_minus8 = 0;
};

// Profiles whose record ends with the chroma format, bit depths and SPS extension list. For
// others, such as 66 or 77, those fields and any collected extension units are left out.
bool has_format_fields(int profile_idc) noexcept {
  return profile_idc == 100 || profile_idc == 110 || profile_idc == 122 || profile_idc == 144;
}

int read_sps_format(const Unit &sps, SpsFormat *f) noexcept {
  // The chroma and depth fields sit within the first few bytes.
  uint8_t rbsp[64 + PACKET_PADDING] = {};
  // Skips the 1-byte NAL header. Unescaping must come before the bit reads, since an
  // emulation-prevention byte left among the early fields would shift every later bit.
  const int n = nal_unescape(sps.data + 1, sps.size - 1, rbsp, 64);
  BitReader br;
  if (int ret = bits_init_bytes(&br, rbsp, n); ret < 0) return ret;
  bits_skip(&br, 24);  // profile, constraint flags, level
  if (golomb_read_ue(&br) < 0) return AVERR_INVALIDDATA;  // seq_parameter_set_id
  const int32_t chroma = golomb_read_ue(&br);
  if (chroma < 0 || chroma > 3) return AVERR_INVALIDDATA;
  if (chroma == 3) bits_skip(&br, 1);  // separate_colour_plane_flag
  const int32_t luma = golomb_read_ue(&br);
  const int32_t chroma_depth = golomb_read_ue(&br);
  // A negative bits_left shows that the reads above ran past the data, so nothing is stored in f
  // before this test.
  if (luma < 0 || luma > 6 || chroma_depth < 0 || chroma_depth > 6 || bits_left(&br) < 0) return AVERR_INVALIDDATA;
  f->chroma_format_idc = static_cast<uint32_t>(chroma);
  f->bit_depth_luma_minus8 = static_cast<uint32_t>(luma);
  f->bit_depth_chroma_minus8 = static_cast<uint32_t>(chroma_depth);
  return 0;
}

int collect(const uint8_t *in, int in_size, Sets *s) noexcept {
  s->sps_count = s->pps_count = s->ext_count = 0;
  AnnexbCursor c;
  annexb_cursor_init(&c, in, in_size);
  const uint8_t *nal;
  int n;
  while (annexb_next_nal(&c, &nal, &n)) {
    if (n <= 0) continue;
    // A larger unit would not fit the 16-bit length that put_units writes.
    if (n > 0xFFFF) return AVERR_INVALIDDATA;
    const int type = nal[0] & 0x1F;
    if (type == kNalSps) {
      // The record header copies bytes 1 to 3 of the first SPS, hence at least 4 bytes; the SPS
      // count has to fit a 5-bit field.
      if (n < 4 || s->sps_count == AVCC_MAX_SPS) return AVERR_INVALIDDATA;
      s->sps[s->sps_count++] = {nal, n};
    } else if (type == kNalPps) {
      if (s->pps_count == AVCC_MAX_PPS) return AVERR_INVALIDDATA;
      s->pps[s->pps_count++] = {nal, n};
    } else if (type == kNalSpsExt) {
      if (s->ext_count == AVCC_MAX_PPS) return AVERR_INVALIDDATA;
      s->ext[s->ext_count++] = {nal, n};
    }
  }
  return s->sps_count && s->pps_count ? 0 : AVERR_INVALIDDATA;
}

void put_units(ByteWriter *bw, const Unit *units, int count) noexcept {
  for (int i = 0; i < count; i++) {
    bytew_put_be16(bw, static_cast<uint32_t>(units[i].size));
    bytew_put_buffer(bw, units[i].data, static_cast<unsigned>(units[i].size));
  }
}

}  // namespace

bool avcc_is_record(const uint8_t *data, int size) noexcept { return size >= 7 && data[0] == 1; }

int avcc_from_annexb(const uint8_t *in, int in_size, uint8_t **out, int *out_size) noexcept {
  *out = nullptr;
  *out_size = 0;
  auto sets = static_cast<Sets *>(mem_alloc(sizeof(Sets)));
  if (!sets) return AVERR_NOMEM;
  int ret = collect(in, in_size, sets);
  const Unit &sps = sets->sps[0];
  // After a failed collect the first entry may be unset. Binding the reference reads nothing, and
  // testing ret here keeps sps.data from being used.
  const int profile = ret < 0 ? 0 : sps.data[1];
  SpsFormat fmt;
  const bool format_fields = ret >= 0 && has_format_fields(profile);
  if (format_fields) ret = read_sps_format(sps, &fmt);
  if (ret < 0) {
    mem_free(sets);
    return ret;
  }

  // The fixed 7 bytes are five header bytes and two counts. One 20-byte SPS and one 4-byte PPS
  // give 7 + 22 + 6 = 35, or 39 with the format fields. The sum must match the writes below byte
  // for byte.
  int64_t total = 7;
  for (int i = 0; i < sets->sps_count; i++) total += 2 + sets->sps[i].size;
  for (int i = 0; i < sets->pps_count; i++) total += 2 + sets->pps[i].size;
  if (format_fields) {
    total += 4;
    for (int i = 0; i < sets->ext_count; i++) total += 2 + sets->ext[i].size;
  }
  uint8_t *buf;
  ret = cfg_buffer_alloc(&buf, total);
  if (ret < 0) {
    mem_free(sets);
    return ret;
  }
  ByteWriter bw;
  bytew_init(&bw, buf, static_cast<int>(total));
  bytew_put_u8(&bw, 1);  // configurationVersion
  bytew_put_u8(&bw, sps.data[1]);  // AVCProfileIndication
  bytew_put_u8(&bw, sps.data[2]);  // profile_compatibility
  bytew_put_u8(&bw, sps.data[3]);  // AVCLevelIndication
  bytew_put_u8(&bw, 0xFC | 3);     // 4-byte NAL lengths
  bytew_put_u8(&bw, 0xE0 | static_cast<uint32_t>(sets->sps_count));
  put_units(&bw, sets->sps, sets->sps_count);
  bytew_put_u8(&bw, static_cast<uint32_t>(sets->pps_count));
  put_units(&bw, sets->pps, sets->pps_count);
  if (format_fields) {
    bytew_put_u8(&bw, 0xFC | fmt.chroma_format_idc);
    bytew_put_u8(&bw, 0xF8 | fmt.bit_depth_luma_minus8);
    bytew_put_u8(&bw, 0xF8 | fmt.bit_depth_chroma_minus8);
    bytew_put_u8(&bw, static_cast<uint32_t>(sets->ext_count));
    put_units(&bw, sets->ext, sets->ext_count);
  }
  mem_free(sets);
  *out = buf;
  *out_size = static_cast<int>(total);
  return 0;
}

int avcc_to_annexb(const uint8_t *in, int in_size, uint8_t **out, int *out_size, int *length_size) noexcept {
  *out = nullptr;
  *out_size = 0;
  if (!avcc_is_record(in, in_size)) return AVERR_INVALIDDATA;
  // Pass 1 checks every length and sizes the output; pass 2 copies.
  int64_t total = 0;
  // Both passes make the same checks on unchanged input, so pass 2 does not fail once the buffer
  // is allocated.
  for (int pass = 0; pass < 2; pass++) {
    ByteReader br;
    bytes_init(&br, in, in_size);
    bytes_skip(&br, 5);
    uint8_t *w = *out;
    for (int list = 0; list < 2; list++) {
      if (bytes_left(&br) < 1) return AVERR_INVALIDDATA;
      // List 0 is the SPS, whose count shares its byte with three reserved bits; list 1 is the
      // PPS, with a full byte. Bytes after the PPS list are not read.
      const int count = static_cast<int>(bytes_read_u8(&br) & (list == 0 ? 0x1F : 0xFF));
      for (int i = 0; i < count; i++) {
        if (bytes_left(&br) < 2) return AVERR_INVALIDDATA;
        const int n = static_cast<int>(bytes_read_be16(&br));
        if (n > bytes_left(&br)) return AVERR_INVALIDDATA;
        if (pass == 0) {
          // A 4-byte start code replaces the 2-byte length, so the output may outgrow the input.
          total += 4 + n;
          bytes_skip(&br, static_cast<unsigned>(n));
        } else {
          static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
          std::memcpy(w, kStartCode, 4);
          bytes_copy_out(&br, w + 4, static_cast<unsigned>(n));
          w += 4 + n;
        }
      }
    }
    if (pass == 0) {
      if (int ret = cfg_buffer_alloc(out, total); ret < 0) return ret;
    }
  }
  *out_size = static_cast<int>(total);
  // The low two bits hold the length size minus one, so 0xFF gives 4.
  if (length_size) *length_size = (in[4] & 3) + 1;
  return 0;
}
