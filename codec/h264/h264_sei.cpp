// H.264 SEI decoding.
#include "codec/h264/h264_sei.h"

#include <cstdio>
#include <cstring>

#include "codec/golomb.h"
#include "codec/h2645_syntax.h"
#include "util/error.h"
#include "util/log.h"

namespace {

// Walks the messages of an SEI unit and records the few that matter in H264SEIContext. A caller
// runs h264_sei_init once, h264_sei_reset between access units and h264_sei_decode for each SEI
// unit. Picture timing is only copied at that point, because its field widths come from the SPS;
// h264_sei_process_pic_timing reads the copy once that SPS is known.
enum SEIType : int {
  SEI_TYPE_BUFFERING_PERIOD = 0,
  SEI_TYPE_PIC_TIMING = 1,
  SEI_TYPE_USER_DATA_UNREGISTERED = 5,
  SEI_TYPE_RECOVERY_POINT = 6,
};

// Fields past the 16-byte UUID: x264 writes "x264 - core <build> ...".
void decode_unregistered(H264SEIContext *sei, const uint8_t *payload, int size) noexcept {
  if (size <= 16) return;
  char text[256];
  // At most 255 bytes are copied, which leaves room for the terminator that sscanf needs.
  int n = size - 16 < static_cast<int>(sizeof text) - 1 ? size - 16 : static_cast<int>(sizeof text) - 1;
  std::memcpy(text, payload + 16, static_cast<size_t>(n));
  text[n] = 0;
  int build;
  // Text from other encoders does not match and leaves the known build as it was.
  if (std::sscanf(text, "x264 - core %d", &build) == 1 && build > 0) sei->x264_build = build;
}


}  // namespace

void h264_sei_init(H264SEIContext *sei) noexcept {
  std::memset(sei, 0, sizeof *sei);
  // Set here and not in the reset, since the build is not repeated with every picture.
  sei->x264_build = -1;
  h264_sei_reset(sei);
}

void h264_sei_reset(H264SEIContext *sei) noexcept {
  sei->recovery_frame_cnt = -1;
  sei->buffering_period_present = 0;
  // Clearing this flag is enough to retire the old payload bytes.
  sei->pic_timing_present = 0;
  sei->pic_timing_bits = 0;
  sei->cpb_removal_delay = -1;
  sei->dpb_output_delay = 0;
  sei->pic_struct = -1;
}

int h264_sei_decode(H264SEIContext *sei, BitReader *br, void *log_ctx) noexcept {
  // Messages follow each other until only the stop bit would be left.
  while (bits_left(br) > 16) {
    int type = 0;
    int size = 0;
    if (!h2645_read_sei_number(br, &type) || !h2645_read_sei_number(br, &size)) return AVERR_INVALIDDATA;
    // This check comes before the payload is touched, so the copies below stay within the unit.
    if (size > bits_left(br) / 8) {
      log_message(log_ctx, LOG_ERROR, "SEI type %d size %d truncated at %d\n", type, size * 8, bits_left(br));
      return AVERR_INVALIDDATA;
    }
    bits_align(br);
    const uint8_t *payload = bits_byte_pointer(br);
    // The end is fixed before the payload is read, because the cases consume different amounts:
    // none for a copied message, one code for a recovery point.
    int next = bits_position(br) + size * 8;
    switch (type) {
      case SEI_TYPE_BUFFERING_PERIOD:
        sei->buffering_period_present = 1;
        break;
      case SEI_TYPE_PIC_TIMING: {
        int n = size < H264_SEI_PIC_TIMING_MAX ? size : H264_SEI_PIC_TIMING_MAX;
        // Clears the bytes behind a shorter payload, including the eight of padding.
        std::memset(sei->pic_timing_payload, 0, sizeof sei->pic_timing_payload);
        std::memcpy(sei->pic_timing_payload, payload, static_cast<size_t>(n));
        sei->pic_timing_bits = n * 8;
        sei->pic_timing_present = 1;
        break;
      }
      case SEI_TYPE_USER_DATA_UNREGISTERED:
        decode_unregistered(sei, payload, size);
        break;
      case SEI_TYPE_RECOVERY_POINT: {
        int32_t count = golomb_read_ue(br);
        // 65536 is the largest frame number range an SPS can declare (16 bits).
        if (count < 0 || count > 1 << 16) {
          log_message(log_ctx, LOG_ERROR, "recovery_frame_cnt %d is out of range\n", count);
          return AVERR_INVALIDDATA;
        }
        sei->recovery_frame_cnt = count;
        break;
      }
      default:
        break;
    }
    // Moves to the next message however much of this one was read.
    bits_skip(br, next - bits_position(br));
  }
  return 0;
}

int h264_sei_process_pic_timing(H264SEIContext *sei, const H264SPS *sps, void *log_ctx) noexcept {
  // No message is not an error; the fields keep their reset values.
  if (!sei->pic_timing_present) return 0;
  BitReader br;
  if (bits_init(&br, sei->pic_timing_payload, sei->pic_timing_bits) < 0) return AVERR_INVALIDDATA;
  // The delays exist only if the SPS has HRD parameters. With both lengths 24, pic_struct starts
  // at bit 48.
  if (sps->nal_hrd_parameters_present_flag || sps->vcl_hrd_parameters_present_flag) {
    sei->cpb_removal_delay = static_cast<int32_t>(bits_read_long(&br, sps->hrd.cpb_removal_delay_length));
    sei->dpb_output_delay = static_cast<int32_t>(bits_read_long(&br, sps->hrd.dpb_output_delay_length));
  }
  if (sps->pic_struct_present_flag) {
    int pic_struct = static_cast<int>(bits_read(&br, 4));
    // Four bits can hold up to 15, but only 0 to 8 are defined.
    if (pic_struct > H264_SEI_PIC_STRUCT_FRAME_TRIPLING) {
      log_message(log_ctx, LOG_ERROR, "Invalid pic_struct: %d\n", pic_struct);
      return AVERR_INVALIDDATA;
    }
    sei->pic_struct = pic_struct;
  }
  if (bits_left(&br) < 0) return AVERR_INVALIDDATA;
  return 0;
}
