// "latm": AAC in LOAS/LATM framing (ISO/IEC 14496-3 1.7): an audio sync
// stream of AudioMuxElements, each carrying one raw frame and, every
// "smc-interval" frames, the StreamMuxConfig with the AudioSpecificConfig.
#pragma once

#include <type_traits>

#include "format/format.h"

extern const AVMuxer latm_muxer;

constexpr int LATM_MAX_ELEMENT_SIZE = 8191;  // 13-bit audioMuxLengthBytes

struct LatmMuxState {
  const AVClass *latm_class;
  int32_t mod;      // "smc-interval"
  int32_t counter;  // frames since the last StreamMuxConfig
  uint8_t config[64];  // AudioSpecificConfig
  int32_t config_size;
  int32_t config_bits;  // bits of it that StreamMuxConfig carries
};
static_assert(std::is_standard_layout_v<LatmMuxState>);
