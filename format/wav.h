// The "wav" demuxer and muxer (RIFF, RIFX, RF64/BW64) and the Sony Wave64
// "w64" pair, which shares their packet reading.
#pragma once

#include <cstdint>
#include <type_traits>

#include "format/format.h"

// "write_peak"
constexpr int32_t WAV_PEAK_OFF = 0;
constexpr int32_t WAV_PEAK_ON = 1;
constexpr int32_t WAV_PEAK_ONLY = 2;
// "rf64"
constexpr int32_t WAV_RF64_AUTO = -1;
constexpr int32_t WAV_RF64_NEVER = 0;
constexpr int32_t WAV_RF64_ALWAYS = 1;

struct WavDemuxState {
  const AVClass *wav_class;  // "WAV demuxer" (or "W64 demuxer")
  int32_t ignore_length;
  int32_t max_size;
  int64_t data_end;
  int32_t rifx;
  int32_t odd_start;
  int32_t spdif;
  int32_t end_of_audio;
  int64_t data_start;  // first byte of the audio data
  // Embedded SMV video (stream 1): JPEG blocks of a fixed size.
  int64_t smv_data_ofs;
  int64_t smv_data_end;
  int32_t smv_block_size;
  int32_t smv_frames_per_jpeg;
  int64_t smv_block;  // next block to hand out
  int32_t smv_eof;
};
static_assert(std::is_standard_layout_v<WavDemuxState>);

struct WavMuxState {
  const AVClass *wav_class;  // "WAV muxer"
  int32_t write_bext;
  int32_t write_peak;
  int32_t rf64;
  int32_t peak_block_size;
  int32_t peak_format;
  int32_t peak_ppv;
  int64_t data_pos;
  int64_t fact_pos;
  int64_t ds64_pos;
  int64_t minpts;
  int64_t maxpts;
  int64_t last_duration;
  // Peak envelope.
  int32_t *peak_maxpos;
  int32_t *peak_maxneg;
  int32_t peak_bps;
  int32_t peak_block_pos;
  int32_t peak_channel;
  uint32_t peak_num_frames;
  uint8_t *peak_output;
  int32_t peak_outbuf_size;
  int32_t peak_outbuf_bytes;
};
static_assert(std::is_standard_layout_v<WavMuxState>);

extern const AVDemuxer wav_demuxer;
extern const AVMuxer wav_muxer;
extern const AVDemuxer w64_demuxer;
extern const AVMuxer w64_muxer;

// IEC 61937 bursts carried as 16-bit little-endian PCM.
// A score (0..PROBE_SCORE_MAX - 1) that buf holds bursts, with the codec of
// the first one in *codec.
[[nodiscard]] int spdif_probe_buffer(const uint8_t *buf, int size, AVCodecID *codec) noexcept;
// The payload of the next burst before data_end as one packet of stream 0,
// timed by its position in the carrier (pts in carrier sample frames from
// data_start); AVERR_EOF when no burst is left.
[[nodiscard]] int spdif_read_burst(AVFormatContext *s, AVPacket *pkt, int64_t data_start, int64_t data_end) noexcept;

// One packet of stream 0 from the data chunk ending at data_end: at most
// max_size bytes, whole blocks; AVERR_EOF at the end of the data.
[[nodiscard]] int wav_read_data_packet(AVFormatContext *s, AVPacket *pkt, int64_t data_end, int32_t max_size,
                                       int32_t ignore_length) noexcept;
