// Syntax shared by H.264 and HEVC headers: the sample aspect ratios of the
// VUI (H.264 Table E-1, the same in H.265) and the byte-run numbers of SEI
// message headers.
#pragma once

#include "codec/bitreader.h"
#include "util/rational.h"

constexpr int H2645_EXTENDED_SAR = 255;

// aspect_ratio_idc 0..16; {0, 1} for the reserved values.
AVFraction h2645_sample_aspect_ratio(int idc) noexcept;
// payloadType or payloadSize: ff bytes counting 255 each, then the last
// byte. False when the message runs past the end.
[[nodiscard]] bool h2645_read_sei_number(BitReader *br, int *value) noexcept;
