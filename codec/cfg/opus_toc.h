// The Opus packet TOC byte (RFC 6716 3.1): frame sizes of the 32
// configurations and the packet duration the frame count code gives.
#pragma once

#include <cstdint>

// 48 kHz samples per frame for each configuration (TOC bits 7..3).
extern const uint16_t opus_frame_samples[32];

constexpr int32_t OPUS_MAX_PACKET_SAMPLES = 5760;  // 120 ms at 48 kHz

// Duration of a packet in 48 kHz samples: the configuration's frame size
// times 1, 2 or the code-3 frame count. AVERR_INVALIDDATA for an empty
// packet, a code-3 packet without its count byte or a count of 0, or a
// duration above 120 ms.
[[nodiscard]] int opus_packet_samples(const uint8_t *data, int size) noexcept;
