/*
 * Decodes and encodes leb128 numbers, splits an OBU header into fields and sizes, and reads a
 * sequence header far enough to learn picture size, bit depth and chroma layout.
 * av1_read_obu_header gives the sizes that locate the payload for av1_parse_sequence_header, whose
 * result in turn feeds av1_sequence_pix_fmt. The sequence parser walks the bits in strict order,
 * so fields it does not store must still be skipped by their exact width. It does not check each
 * read but tests for an overrun once at the end.
 */
#include "codec/av1/obu.h"

#include <cstring>

#include "codec/bitreader.h"
#include "util/error.h"
#include "util/packet.h"
#include "util/pixfmt.h"

// Each byte carries 7 bits, lowest group first, and its top bit says that another follows. 0xAC
// 0x02 gives 0x2C + (2 << 7) = 300 and returns 2. Eight bytes hold at most 56 bits, so the 64-bit
// value cannot overflow before the range check.
int av1_read_leb128(const uint8_t *p, int size, uint32_t *value) noexcept {
  uint64_t v = 0;
  for (int i = 0; i < AV1_LEB128_MAX_BYTES; i++) {
    if (i >= size) return AVERR_INVALIDDATA;
    v |= uint64_t{p[i] & 0x7Fu} << (7 * i);
    if (!(p[i] & 0x80)) {
      if (v > UINT32_MAX) return AVERR_INVALIDDATA;
      *value = static_cast<uint32_t>(v);
      return i + 1;
    }
  }
  return AVERR_INVALIDDATA;
}

// Emits the shortest form: 300 becomes 0xAC 0x02, and 0 still yields one byte because the loop
// body runs first. A 32-bit value needs at most 5 bytes.
int av1_write_leb128(uint32_t value, uint8_t *out) noexcept {
  int n = 0;
  do {
    uint8_t byte = value & 0x7F;
    value >>= 7;
    out[n++] = static_cast<uint8_t>(byte | (value ? 0x80 : 0));
  } while (value);
  return n;
}

// For bytes 0x0A 0x0B, the first gives type 1, no extension and a size field, the second a payload
// of 11, so header_size is 2 and total_size 13. On an error h may be only partly filled.
int av1_read_obu_header(const uint8_t *p, int size, Av1ObuHeader *h) noexcept {
  if (size < 1 || (p[0] & 0x80)) return AVERR_INVALIDDATA;
  h->type = static_cast<Av1ObuType>((p[0] >> 3) & 0xF);
  h->has_extension = (p[0] >> 2) & 1;
  h->has_size_field = (p[0] >> 1) & 1;
  h->temporal_id = h->spatial_id = 0;
  int pos = 1;
  if (h->has_extension) {
    if (size < 2) return AVERR_INVALIDDATA;
    h->temporal_id = p[1] >> 5;
    h->spatial_id = (p[1] >> 3) & 3;
    pos = 2;
  }
  uint32_t payload = static_cast<uint32_t>(size - pos);
  if (h->has_size_field) {
    int n = av1_read_leb128(p + pos, size - pos, &payload);
    if (n < 0) return n;
    pos += n;
    if (payload > static_cast<uint32_t>(size - pos)) return AVERR_INVALIDDATA;
  }
  h->header_size = pos;
  h->payload_size = static_cast<int32_t>(payload);
  h->total_size = pos + h->payload_size;
  return 0;
}

namespace {

// Counts zeros up to the first 1 bit, then reads that many bits and adds 2^zeros - 1: 00101 has
// two zeros, then 01, giving 1 + 3 = 4. Past the end the reader returns zeros, so the bits_left
// test ends the loop; the limit of 32 keeps the shift at 31 or less.
uint32_t read_uvlc(BitReader *br) noexcept {
  int zeros = 0;
  while (!bits_read1(br)) {
    if (++zeros >= 32 || bits_left(br) < 0) return UINT32_MAX;
  }
  return zeros ? bits_read_long(br, zeros) + ((1u << zeros) - 1) : 0;
}

// Stores the tick and time scale despite its name; only the tick count per picture is dropped.
void skip_timing_info(BitReader *br, Av1SequenceHeader *sh) noexcept {
  sh->num_units_in_display_tick = bits_read_long(br, 32);
  sh->time_scale = bits_read_long(br, 32);
  if (bits_read1(br)) (void)read_uvlc(br);  // equal_picture_interval: num_ticks_per_picture_minus_1
}

void read_color_config(BitReader *br, Av1SequenceHeader *sh) noexcept {
  const uint32_t high_bitdepth = bits_read1(br);
  sh->bit_depth = 8;
  if (sh->profile == 2 && high_bitdepth) {
    sh->bit_depth = bits_read1(br) ? 12 : 10;
  } else if (high_bitdepth) {
    sh->bit_depth = 10;
  }
  sh->monochrome = sh->profile == 1 ? 0 : static_cast<int32_t>(bits_read1(br));
  sh->color_primaries = sh->transfer_characteristics = sh->matrix_coefficients = 2;  // unspecified
  sh->color_description_present = static_cast<int32_t>(bits_read1(br));
  if (sh->color_description_present) {
    sh->color_primaries = static_cast<int32_t>(bits_read(br, 8));
    sh->transfer_characteristics = static_cast<int32_t>(bits_read(br, 8));
    sh->matrix_coefficients = static_cast<int32_t>(bits_read(br, 8));
  }
  sh->chroma_sample_position = 0;
  if (sh->monochrome) {
    sh->color_range = static_cast<int32_t>(bits_read1(br));
    sh->subsampling_x = sh->subsampling_y = 1;
    return;
  }
  // This combination implies full range 4:4:4, so neither a range bit nor subsampling bits are
  // read.
  if (sh->color_primaries == 1 && sh->transfer_characteristics == 13 && sh->matrix_coefficients == 0) {
    sh->color_range = 1;  // sRGB
    sh->subsampling_x = sh->subsampling_y = 0;
    return;
  }
  sh->color_range = static_cast<int32_t>(bits_read1(br));
  if (sh->profile == 0) {
    sh->subsampling_x = sh->subsampling_y = 1;
  } else if (sh->profile == 1) {
    sh->subsampling_x = sh->subsampling_y = 0;
  } else if (sh->bit_depth == 12) {
    sh->subsampling_x = static_cast<int32_t>(bits_read1(br));
    // The second bit is present only when the first is 1, so vertical-only subsampling cannot
    // occur.
    sh->subsampling_y = sh->subsampling_x ? static_cast<int32_t>(bits_read1(br)) : 0;
  } else {
    sh->subsampling_x = 1;
    sh->subsampling_y = 0;
  }
  if (sh->subsampling_x && sh->subsampling_y) sh->chroma_sample_position = static_cast<int32_t>(bits_read(br, 2));
}

}  // namespace

int av1_parse_sequence_header(const uint8_t *payload, int size, Av1SequenceHeader *sh) noexcept {
  std::memset(sh, 0, sizeof *sh);
  // The reader needs padding behind the data; headers are small.
  uint8_t copy[512 + PACKET_PADDING] = {};
  // Only the first 512 bytes are parsed; a negative size is passed on and rejected by
  // bits_init_bytes.
  const int n = size < 512 ? size : 512;
  if (n > 0) std::memcpy(copy, payload, static_cast<size_t>(n));
  BitReader br;
  if (int ret = bits_init_bytes(&br, copy, n); ret < 0) return ret;
  sh->profile = static_cast<int32_t>(bits_read(&br, 3));
  if (sh->profile > 2) return AVERR_INVALIDDATA;
  sh->still_picture = static_cast<int32_t>(bits_read1(&br));
  sh->reduced_still_picture_header = static_cast<int32_t>(bits_read1(&br));
  int decoder_model_info_present = 0;
  uint32_t buffer_delay_length = 0;
  if (sh->reduced_still_picture_header) {
    sh->level_idx0 = static_cast<int32_t>(bits_read(&br, 5));
  } else {
    sh->timing_info_present = static_cast<int32_t>(bits_read1(&br));
    if (sh->timing_info_present) {
      skip_timing_info(&br, sh);
      decoder_model_info_present = static_cast<int>(bits_read1(&br));
      if (decoder_model_info_present) {
        buffer_delay_length = bits_read(&br, 5) + 1;
        bits_skip(&br, 32);  // num_units_in_decoding_tick
        bits_skip(&br, 10);  // buffer_removal_time_length_minus_1, frame_presentation_time_length_minus_1
      }
    }
    sh->initial_display_delay_present = static_cast<int32_t>(bits_read1(&br));
    const uint32_t points = bits_read(&br, 5) + 1;
    // Only point 0 is kept, but the others have to be consumed to reach the picture size behind
    // them.
    for (uint32_t i = 0; i < points; i++) {
      bits_skip(&br, 12);  // operating_point_idc
      const int32_t level = static_cast<int32_t>(bits_read(&br, 5));
      const int32_t tier = level > 7 ? static_cast<int32_t>(bits_read1(&br)) : 0;
      // Two delays of buffer_delay_length bits and one flag: a length of 10 skips 21 bits.
      if (decoder_model_info_present && bits_read1(&br)) bits_skip(&br, static_cast<int>(2 * buffer_delay_length + 1));
      int32_t delay = 0;
      if (sh->initial_display_delay_present && bits_read1(&br)) delay = static_cast<int32_t>(bits_read(&br, 4));
      if (i == 0) {
        sh->level_idx0 = level;
        sh->tier0 = tier;
        sh->initial_display_delay_minus1_0 = delay;
      }
    }
  }
  // Field widths are 1 to 16 bits, and the sizes are stored minus 1: 11 bits holding 1919 give
  // 1920.
  const int width_bits = static_cast<int>(bits_read(&br, 4)) + 1;
  const int height_bits = static_cast<int>(bits_read(&br, 4)) + 1;
  sh->max_width = static_cast<int32_t>(bits_read_long(&br, width_bits)) + 1;
  sh->max_height = static_cast<int32_t>(bits_read_long(&br, height_bits)) + 1;
  int frame_id_numbers_present = 0;
  if (!sh->reduced_still_picture_header) frame_id_numbers_present = static_cast<int>(bits_read1(&br));
  if (frame_id_numbers_present) bits_skip(&br, 7);  // delta and additional frame id lengths
  bits_skip(&br, 3);  // use_128x128_superblock, enable_filter_intra, enable_intra_edge_filter
  if (!sh->reduced_still_picture_header) {
    bits_skip(&br, 4);  // interintra, masked compound, warped motion, dual filter
    const uint32_t order_hint = bits_read1(&br);
    if (order_hint) bits_skip(&br, 2);  // jnt_comp, ref_frame_mvs
    // 2 means the choice is made per frame; being above 0, it also makes the integer motion vector
    // bits present.
    uint32_t force_screen_content = 2;
    if (bits_read1(&br)) {
      force_screen_content = 2;  // seq_choose_screen_content_tools
    } else {
      force_screen_content = bits_read1(&br);
    }
    if (force_screen_content > 0 && !bits_read1(&br)) bits_skip(&br, 1);  // seq_force_integer_mv
    if (order_hint) bits_skip(&br, 3);  // order_hint_bits_minus_1
  }
  bits_skip(&br, 3);  // enable_superres, enable_cdef, enable_restoration
  read_color_config(&br, sh);
  // Negative once a read has passed the end, where the reader supplied zeros, so sh can hold
  // meaningless values when this fails.
  if (bits_left(&br) < 0) return AVERR_INVALIDDATA;
  return 0;
}

int32_t av1_sequence_pix_fmt(const Av1SequenceHeader *sh) noexcept {
  if (sh->monochrome) {
    switch (sh->bit_depth) {
      case 8: return PIXFMT_GRAY;
      case 10: return PIXFMT_GRAY10LE;
      default: return PIXFMT_GRAY12LE;
    }
  }
  // Any depth other than 8 or 10 falls to the 12-bit entry.
  const int depth_index = sh->bit_depth == 8 ? 0 : sh->bit_depth == 10 ? 1 : 2;
  if (sh->subsampling_x && sh->subsampling_y) {
    static constexpr AVPixFmt k420[] = {PIXFMT_YUV420P, PIXFMT_YUV420P10LE, PIXFMT_YUV420P12LE};
    return k420[depth_index];
  }
  if (sh->subsampling_x) {
    static constexpr AVPixFmt k422[] = {PIXFMT_YUV422P, PIXFMT_YUV422P10LE, PIXFMT_YUV422P12LE};
    return k422[depth_index];
  }
  static constexpr AVPixFmt k444[] = {PIXFMT_YUV444P, PIXFMT_YUV444P10LE, PIXFMT_YUV444P12LE};
  return k444[depth_index];
}
