// How each codec lives in Ogg: the first packet that identifies it, the
// header packets that make its parameters, extradata and metadata, the
// duration of a data packet in granule units, and what a granule
// position means. Opus, Vorbis, FLAC, Speex and Theora.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/codec_id.h"

struct AVFormatContext;
struct AVStream;

// What a mapping keeps of a stream's headers.
struct OggCodecState {
  int32_t headers_seen = 0;
  int32_t headers_total = 0;  // 0 until known
  std::vector<std::vector<uint8_t>> header_packets;  // Vorbis and Theora: for the extradata
  int32_t pre_skip = 0;                              // Opus
  // Vorbis: block sizes and each mode's block flag.
  int32_t blocksize[2] = {0, 0};
  std::vector<uint8_t> mode_blockflag;
  int32_t mode_bits = 0;
  int32_t prev_blocksize = 0;  // 0 before the first audio packet
  int32_t samples_per_packet = 0;  // Speex
  int32_t granule_shift = 0;       // Theora
  int32_t theora_version = 0;
};

struct OggMapping {
  const char *magic;
  int32_t magic_size;
  AVCodecID codec;
  // Header packet n (0: the first) of the stream; 1 when more headers
  // follow, 0 after the last, or an error.
  int (*header)(AVFormatContext *s, AVStream *st, OggCodecState *cs, const uint8_t *p, int size, int n);
  // Duration of a data packet in granule units; -1 when not known.
  int64_t (*duration)(OggCodecState *cs, const uint8_t *p, int size);
  // The pts (stream time base) at the end of the packets a page
  // position closes, and whether it starts a key frame (video).
  int64_t (*granule_end)(const OggCodecState *cs, int64_t granule);
};

// The mapping whose magic starts the first packet, or null.
[[nodiscard]] const OggMapping *ogg_find_mapping(const uint8_t *p, int size) noexcept;
// The mapping of a codec, for the muxer; null when Ogg cannot carry it.
[[nodiscard]] const OggMapping *ogg_mapping_of_codec(AVCodecID id) noexcept;
