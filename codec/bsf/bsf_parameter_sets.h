// Parameter-set units in H.264 and HEVC Annex B packets, shared by the
// filters that hand them over or take them out.
#pragma once

#include "codec/codec_id.h"
#include "codec/nal.h"

struct AVPacket;

// VPS, SPS and PPS for HEVC; SPS and PPS for H.264.
[[nodiscard]] bool nal_is_parameter_set(AVCodecID codec, int type) noexcept;
// The escaped bytes of a unit without the zeros that lead the next start code.
[[nodiscard]] int nal_unit_escaped_size(const NalUnit &nal) noexcept;
// Rebuilds pkt from the units of `units` (split from pkt) that are not
// parameter sets, each behind a 3-byte start code.
[[nodiscard]] int nal_remove_parameter_sets(AVPacket *pkt, const NalPacket &units, AVCodecID codec) noexcept;
