// HEVC SEI messages (ITU-T H.265 D.2) that stream parsing uses: the picture
// structure of the picture timing message.
#pragma once

#include <cstdint>

#include "codec/bitreader.h"
#include "codec/hevc/hevc_ps.h"

struct HEVCSEIContext {
  int32_t pic_struct;  // Table D.2 value, -1 when absent
};

void hevc_sei_reset(HEVCSEIContext *sei) noexcept;
// br starts after the NAL header; type is the NAL unit type (prefix or
// suffix). Payload sizes are checked against the bytes left.
[[nodiscard]] int hevc_sei_decode(HEVCSEIContext *sei, BitReader *br, const HEVCParamSets *ps, int type,
                                  void *log_ctx) noexcept;
