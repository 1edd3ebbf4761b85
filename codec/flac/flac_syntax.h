// FLAC stream syntax shared by the parser, the demuxers, the decoder and
// the encoder: the STREAMINFO block and the frame header (RFC 9639).
#pragma once

#include <cstdint>

#include "util/channel_layout.h"

constexpr int FLAC_STREAMINFO_SIZE = 34;
constexpr int FLAC_MAX_CHANNELS = 8;
constexpr int FLAC_MIN_BLOCKSIZE = 16;
constexpr int FLAC_MAX_BLOCKSIZE = 65535;
constexpr int FLAC_MIN_FRAME_HEADER = 6;   // sync, codes, one-byte number, CRC-8
constexpr int FLAC_MAX_FRAME_HEADER = 16;  // with a 7-byte number and both extensions
constexpr int FLAC_MAX_LPC_ORDER = 32;

// Metadata block types.
enum FlacMetadataType : int {
  FLAC_METADATA_STREAMINFO = 0,
  FLAC_METADATA_PADDING = 1,
  FLAC_METADATA_APPLICATION = 2,
  FLAC_METADATA_SEEKTABLE = 3,
  FLAC_METADATA_VORBIS_COMMENT = 4,
  FLAC_METADATA_CUESHEET = 5,
  FLAC_METADATA_PICTURE = 6,
};

// Channel assignment of a frame.
enum FlacChannelMode : int {
  FLAC_CHMODE_INDEPENDENT = 0,
  FLAC_CHMODE_LEFT_SIDE = 1,
  FLAC_CHMODE_RIGHT_SIDE = 2,
  FLAC_CHMODE_MID_SIDE = 3,
};

struct FlacStreamInfo {
  int32_t min_blocksize;
  int32_t max_blocksize;
  int32_t min_framesize;  // 0 unknown
  int32_t max_framesize;  // 0 unknown
  int32_t sample_rate;
  int32_t channels;
  int32_t bps;
  int64_t total_samples;  // 0 unknown
  uint8_t md5[16];
};

// Reads the 34-byte block body; AVERR_INVALIDDATA for impossible values.
[[nodiscard]] int flac_parse_streaminfo(const uint8_t *buf, int size, FlacStreamInfo *si) noexcept;
// Writes the 34-byte block body.
void flac_write_streaminfo(const FlacStreamInfo *si, uint8_t out[FLAC_STREAMINFO_SIZE]) noexcept;
// The STREAMINFO body inside codec extradata: either the bare 34 bytes or
// "fLaC" with the block header in front. Null when neither.
[[nodiscard]] const uint8_t *flac_streaminfo_of_extradata(const uint8_t *extradata, int size) noexcept;

struct FlacFrameHeader {
  int32_t variable_blocksize;  // the number counts samples, not frames
  int32_t blocksize;
  int32_t sample_rate;  // 0: as in STREAMINFO
  int32_t channels;
  int32_t ch_mode;      // FlacChannelMode
  int32_t bps;          // 0: as in STREAMINFO
  int64_t number;       // frame number, or first sample number
  int32_t header_size;  // bytes including the CRC-8
  // Codes as coded, for writers that copy a header.
  int32_t blocksize_code;
  int32_t rate_code;
};

// Parses the frame header at buf (at most size bytes readable, any size)
// and checks its CRC-8. 0, or AVERR_INVALIDDATA when buf holds no header.
[[nodiscard]] int flac_parse_frame_header(const uint8_t *buf, int size, FlacFrameHeader *h) noexcept;
// The frame header for the given fields, CRC-8 included; returns its size,
// or 0 for a rate or depth that neither has a code nor matches si. out has
// room for FLAC_MAX_FRAME_HEADER bytes.
int flac_write_frame_header(uint8_t *out, const FlacFrameHeader *h, const FlacStreamInfo *si) noexcept;
// The first sample of a frame: its number for variable block sizes, else
// the frame number times the stream's fixed block size.
[[nodiscard]] int64_t flac_frame_first_sample(const FlacFrameHeader *h, int fixed_blocksize) noexcept;

// The channel mask FLAC assigns to a channel count (1..8).
[[nodiscard]] uint64_t flac_channel_mask(int channels) noexcept;
// CRC-16 (polynomial 0x8005, as in the frame footer) of data, continuing crc.
[[nodiscard]] uint16_t flac_crc16(uint16_t crc, const uint8_t *data, int size) noexcept;
