// HEVC SEI decoding.
#include "codec/hevc/hevc_sei.h"

#include "util/error.h"
#include "util/log.h"

namespace {

constexpr int SEI_TYPE_PIC_TIMING = 1;

bool read_sei_number(BitReader *br, int *value) noexcept {
  int v = 0;
  for (;;) {
    if (bits_left(br) < 8) return false;
    uint32_t byte = bits_read(br, 8);
    v += static_cast<int>(byte);
    if (byte != 0xFF) break;
    if (v > (1 << 24)) return false;
  }
  *value = v;
  return true;
}

}  // namespace

void hevc_sei_reset(HEVCSEIContext *sei) noexcept { sei->pic_struct = -1; }

int hevc_sei_decode(HEVCSEIContext *sei, BitReader *br, const HEVCParamSets *ps, int type, void *log_ctx) noexcept {
  while (bits_left(br) > 16) {
    int payload_type = 0;
    int size = 0;
    if (!read_sei_number(br, &payload_type) || !read_sei_number(br, &size)) return AVERR_INVALIDDATA;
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
    bits_skip(br, next - bits_position(br));
  }
  return 0;
}
