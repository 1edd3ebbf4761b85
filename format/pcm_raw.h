// Headerless PCM: one demuxer and one muxer per sample layout ("s16le",
// "alaw", ...), sharing a table-driven implementation. Nothing identifies
// such a file, so the demuxers never probe; the user names the format and
// gives "sample_rate" and "ch_layout".
#pragma once

#include <cstdint>
#include <type_traits>

#include "format/format.h"
#include "util/channel_layout.h"

// X(name, codec id suffix) for every raw PCM format, in registry order.
#define PCM_RAW_FORMATS(X) \
  X(alaw, ALAW)            \
  X(mulaw, MULAW)          \
  X(vidc, VIDC)            \
  X(f64be, F64BE)          \
  X(f64le, F64LE)          \
  X(f32be, F32BE)          \
  X(f32le, F32LE)          \
  X(s32be, S32BE)          \
  X(s32le, S32LE)          \
  X(s24be, S24BE)          \
  X(s24le, S24LE)          \
  X(s16be, S16BE)          \
  X(s16le, S16LE)          \
  X(s8, S8)                \
  X(u32be, U32BE)          \
  X(u32le, U32LE)          \
  X(u24be, U24BE)          \
  X(u24le, U24LE)          \
  X(u16be, U16BE)          \
  X(u16le, U16LE)          \
  X(u8, U8)

#define PCM_RAW_DECLARE(n, id)              \
  extern const AVDemuxer pcm_##n##_demuxer; \
  extern const AVMuxer pcm_##n##_muxer;
PCM_RAW_FORMATS(PCM_RAW_DECLARE)
#undef PCM_RAW_DECLARE

// Private options of the raw PCM demuxers.
struct PcmRawDemuxState {
  const AVClass *pcm_class;
  int32_t sample_rate;         // "sample_rate"
  AVSpeakerLayout ch_layout;   // "ch_layout"
};
static_assert(std::is_standard_layout_v<PcmRawDemuxState>);

// Samples per packet the raw PCM demuxers aim for.
constexpr int32_t PCM_RAW_PACKET_SAMPLES = 1024;

// Reads the next packet of whole blocks of stream 0 (shared by the raw
// demuxers): at most max_size bytes, timestamps from the byte position.
[[nodiscard]] int pcm_raw_read_packet(AVFormatContext *s, AVPacket *pkt, int32_t max_size) noexcept;
// Writes the packet's bytes as they are (shared by the raw muxers).
[[nodiscard]] int raw_write_packet(AVFormatContext *s, AVPacket *pkt) noexcept;
// op_init of raw muxers: exactly one stream, of the muxer's default codec
// when require_codec is set.
[[nodiscard]] int raw_check_one_stream(AVFormatContext *s, int require_codec) noexcept;
