/*
 * Converts HEVC parameter sets and SEI units between Annex B and the hvcC record. Towards the
 * record, a first scan counts and measures the units of each array type, the first SPS is parsed
 * for the header fields, and one more scan per array copies its units, so the output is grouped by
 * type whatever the input order. Back to Annex B, the arrays are walked twice, first to check and
 * measure, then to copy in record order. The caller owns the output buffer on success; on failure
 * it stays null.
 */
#include "codec/cfg/hvcc.h"

#include <cstring>

#include "codec/bit_bytes.h"
#include "codec/bitreader.h"
#include "codec/cfg/annexb.h"
#include "codec/cfg/cfg_buffer.h"
#include "codec/golomb.h"
#include "util/error.h"
#include "util/packet.h"

namespace {

constexpr int kNalVps = 32;
constexpr int kNalSps = 33;
constexpr int kNalPps = 34;
constexpr int kNalSeiPrefix = 39;
constexpr int kNalSeiSuffix = 40;
// Array order of the record.
constexpr int kArrayTypes[] = {kNalVps, kNalSps, kNalPps, kNalSeiPrefix, kNalSeiSuffix};

// Header fields taken from the first SPS; read_sps fills the chroma format and bit depths only
// once the whole parse has succeeded.
struct SpsSummary {
  uint8_t ptl[12];  // general profile_tier_level bytes as stored in the record
  uint32_t max_sub_layers_minus1;
  uint32_t temporal_id_nesting;
  uint32_t chroma_format_idc;
  uint32_t bit_depth_luma_minus8;
  uint32_t bit_depth_chroma_minus8;
};

// SPS up to the bit depths (H.265 7.3.2.2), through its profile_tier_level.
int read_sps(const uint8_t *nal, int size, SpsSummary *s) noexcept {
  uint8_t rbsp[256 + PACKET_PADDING] = {};
  // Skips the 2-byte NAL header, which is why callers must pass at least 2 bytes. Only the first
  // 256 unescaped bytes are parsed; an SPS whose needed fields lie beyond them fails the bits_left
  // test.
  const int n = nal_unescape(nal + 2, size - 2, rbsp, 256);
  BitReader br;
  if (int ret = bits_init_bytes(&br, rbsp, n); ret < 0) return ret;
  bits_skip(&br, 4);  // sps_video_parameter_set_id
  s->max_sub_layers_minus1 = bits_read(&br, 3);
  s->temporal_id_nesting = bits_read1(&br);
  // Profile space, tier and profile share 1 byte, then come 4 bytes of compatibility flags, 6 of
  // constraint flags and 1 of level: 12 in all, in the order the record wants.
  for (int i = 0; i < 12; i++) s->ptl[i] = static_cast<uint8_t>(bits_read(&br, 8));
  const uint32_t sub = s->max_sub_layers_minus1;
  uint32_t profile_present[8] = {}, level_present[8] = {};
  for (uint32_t i = 0; i < sub; i++) {
    profile_present[i] = bits_read1(&br);
    level_present[i] = bits_read1(&br);
  }
  // With sub-layers present, the flag pairs are padded to eight: for sub = 2, two pairs are read
  // and six skipped, 16 bits in total. Without this the later fields would be misread.
  if (sub > 0)
    for (uint32_t i = sub; i < 8; i++) bits_skip(&br, 2);
  for (uint32_t i = 0; i < sub; i++) {
    // A sub-layer profile is 88 bits, the general part without its level byte; the level is a
    // separate 8 bits.
    if (profile_present[i]) bits_skip(&br, 88);
    if (level_present[i]) bits_skip(&br, 8);
  }
  if (golomb_read_ue(&br) < 0) return AVERR_INVALIDDATA;  // sps_seq_parameter_set_id
  const int32_t chroma = golomb_read_ue(&br);
  if (chroma < 0 || chroma > 3) return AVERR_INVALIDDATA;
  if (chroma == 3) bits_skip(&br, 1);
  if (golomb_read_ue(&br) < 0 || golomb_read_ue(&br) < 0) return AVERR_INVALIDDATA;  // picture size
  if (bits_read1(&br)) {  // conformance window
    for (int i = 0; i < 4; i++)
      if (golomb_read_ue(&br) < 0) return AVERR_INVALIDDATA;
  }
  const int32_t luma = golomb_read_ue(&br);
  const int32_t chroma_depth = golomb_read_ue(&br);
  // Reads past the end are caught here by a negative bits_left, before the values are stored.
  if (luma < 0 || luma > 8 || chroma_depth < 0 || chroma_depth > 8 || bits_left(&br) < 0) return AVERR_INVALIDDATA;
  s->chroma_format_idc = static_cast<uint32_t>(chroma);
  s->bit_depth_luma_minus8 = static_cast<uint32_t>(luma);
  s->bit_depth_chroma_minus8 = static_cast<uint32_t>(chroma_depth);
  return 0;
}

int nal_type(const uint8_t *nal) noexcept { return (nal[0] >> 1) & 0x3F; }

}  // namespace

bool hvcc_is_record(const uint8_t *data, int size) noexcept {
  // Version 0 is accepted, and a start code also begins with a zero byte, so the start code test
  // is what tells Annex B data from such a record.
  return size >= HVCC_HEADER_SIZE && !annexb_has_start_code(data, size) && data[0] <= 1;
}

int hvcc_from_annexb(const uint8_t *in, int in_size, uint8_t **out, int *out_size) noexcept {
  *out = nullptr;
  *out_size = 0;
  int64_t total = HVCC_HEADER_SIZE;
  int counts[5] = {};
  const uint8_t *first_sps = nullptr;
  int first_sps_size = 0;
  AnnexbCursor c;
  annexb_cursor_init(&c, in, in_size);
  const uint8_t *nal;
  int n;
  while (annexb_next_nal(&c, &nal, &n)) {
    // nal_type and read_sps rely on the 2-byte NAL header, so shorter units are passed over. Types
    // outside kArrayTypes are dropped without an error.
    if (n < 2) continue;
    if (n > 0xFFFF) return AVERR_INVALIDDATA;
    const int type = nal_type(nal);
    for (int a = 0; a < 5; a++) {
      if (kArrayTypes[a] != type) continue;
      // Unit counts are stored in 16 bits.
      if (counts[a] == 0xFFFF) return AVERR_INVALIDDATA;
      counts[a]++;
      total += 2 + n;
    }
    if (type == kNalSps && !first_sps) {
      first_sps = nal;
      first_sps_size = n;
    }
  }
  // Indices 0 to 2 are VPS, SPS and PPS. A nonzero SPS count also means that first_sps is set for
  // read_sps.
  if (!counts[0] || !counts[1] || !counts[2]) return AVERR_INVALIDDATA;
  SpsSummary sps{};
  if (int ret = read_sps(first_sps, first_sps_size, &sps); ret < 0) return ret;
  int arrays = 0;
  for (int a = 0; a < 5; a++)
    if (counts[a]) {
      arrays++;
      // Each array in use adds a type byte and a 16-bit count; empty arrays are not written.
      total += 3;
    }

  uint8_t *buf;
  if (int ret = cfg_buffer_alloc(&buf, total); ret < 0) return ret;
  ByteWriter bw;
  bytew_init(&bw, buf, static_cast<int>(total));
  bytew_put_u8(&bw, 1);  // configurationVersion
  bytew_put_buffer(&bw, sps.ptl, 12);  // profile space .. general_level_idc
  bytew_put_be16(&bw, 0xF000);  // min_spatial_segmentation_idc 0
  bytew_put_u8(&bw, 0xFC);      // parallelismType unknown
  bytew_put_u8(&bw, 0xFC | sps.chroma_format_idc);
  bytew_put_u8(&bw, 0xF8 | sps.bit_depth_luma_minus8);
  bytew_put_u8(&bw, 0xF8 | sps.bit_depth_chroma_minus8);
  bytew_put_be16(&bw, 0);  // avgFrameRate unknown
  // The low two bits give 4-byte lengths. One temporal layer with nesting set yields 8 + 4 + 3 =
  // 0x0F.
  bytew_put_u8(&bw, ((sps.max_sub_layers_minus1 + 1) << 3) | (sps.temporal_id_nesting << 2) | 3);
  bytew_put_u8(&bw, static_cast<uint32_t>(arrays));
  for (int a = 0; a < 5; a++) {
    if (!counts[a]) continue;
    // Parameter sets are complete; SEI arrays may not be.
    bytew_put_u8(&bw, (a < 3 ? 0x80u : 0u) | static_cast<uint32_t>(kArrayTypes[a]));
    bytew_put_be16(&bw, static_cast<uint32_t>(counts[a]));
    annexb_cursor_init(&c, in, in_size);
    while (annexb_next_nal(&c, &nal, &n)) {
      // The filter has to pick the same units as the counting scan; otherwise the stored count and
      // the buffer size would not match what is written.
      if (n < 2 || nal_type(nal) != kArrayTypes[a]) continue;
      bytew_put_be16(&bw, static_cast<uint32_t>(n));
      bytew_put_buffer(&bw, nal, static_cast<unsigned>(n));
    }
  }
  *out = buf;
  *out_size = static_cast<int>(total);
  return 0;
}

int hvcc_to_annexb(const uint8_t *in, int in_size, uint8_t **out, int *out_size, int *length_size) noexcept {
  *out = nullptr;
  *out_size = 0;
  if (!hvcc_is_record(in, in_size)) return AVERR_INVALIDDATA;
  int64_t total = 0;
  // Pass 2 repeats the checks of pass 1 on the same input, so it does not fail after the buffer is
  // allocated.
  for (int pass = 0; pass < 2; pass++) {
    ByteReader br;
    bytes_init(&br, in, in_size);
    bytes_skip(&br, 22);
    const int arrays = static_cast<int>(bytes_read_u8(&br));
    uint8_t *w = *out;
    for (int a = 0; a < arrays; a++) {
      if (bytes_left(&br) < 3) return AVERR_INVALIDDATA;
      bytes_skip(&br, 1);  // completeness and type
      const int count = static_cast<int>(bytes_read_be16(&br));
      for (int i = 0; i < count; i++) {
        if (bytes_left(&br) < 2) return AVERR_INVALIDDATA;
        const int n = static_cast<int>(bytes_read_be16(&br));
        if (n > bytes_left(&br)) return AVERR_INVALIDDATA;
        if (pass == 0) {
          // Each unit grows by 2 bytes as a start code replaces its length. An empty unit doubles
          // from 2 to 4, so the sum is kept in 64 bits and cfg_buffer_alloc checks its range.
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
  if (length_size) *length_size = (in[21] & 3) + 1;
  return 0;
}
