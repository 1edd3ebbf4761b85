// HEVC SEI decoding.
#include "codec/hevc/hevc_sei.h"

#include "codec/h2645_syntax.h"
#include "util/error.h"
#include "util/log.h"

namespace {

// Walks the messages of an SEI unit and keeps just the picture structure from picture timing,
// whose presence depends on the SPS decoded last, so that SPS must be stored first.
constexpr int SEI_TYPE_PIC_TIMING = 1;


}  // namespace

void hevc_sei_reset(HEVCSEIContext *sei) noexcept { sei->pic_struct = -1; }

int hevc_sei_decode(HEVCSEIContext *sei, BitReader *br, const HEVCParamSets *ps, int type, void *log_ctx) noexcept {
  while (bits_left(br) > 16) {
    int payload_type = 0;
    int size = 0;
    if (!h2645_read_sei_number(br, &payload_type) || !h2645_read_sei_number(br, &size)) return AVERR_INVALIDDATA;
    // Dividing the remaining bits, rather than multiplying size, avoids overflow before the check.
    if (size > bits_left(br) / 8) {
      log_message(log_ctx, LOG_ERROR, "SEI type %d size %d truncated at %d\n", payload_type, size * 8,
                  bits_left(br));
      return AVERR_INVALIDDATA;
    }
    int next = bits_position(br) + size * 8;
    if (type == HEVC_NAL_SEI_PREFIX && payload_type == SEI_TYPE_PIC_TIMING) {
      const HEVCSPS *sps = ps->sps_list[ps->last_sps_id];
      if (sps && sps->vui.frame_field_info_present_flag && size >= 1)
        sei->pic_struct = static_cast<int32_t>(bits_read(br, 4));
    }
    // Moves to the payload's end however much was read, so the next message starts aligned.
    bits_skip(br, next - bits_position(br));
  }
  return 0;
}
