// The MPEG-4 audio AudioSpecificConfig (ISO/IEC 14496-3 1.6.2.1) with the
// sampling-frequency and channel-configuration tables it indexes.
#pragma once

#include <cstdint>

// Sampling frequencies by index 0..12; 13 and 14 are reserved, 15 means
// an explicit 24-bit rate follows.
constexpr int MPEG4AUDIO_SAMPLE_RATE_COUNT = 13;
extern const int32_t mpeg4audio_sample_rates[16];
// Channels by channel configuration 0..7 (0: given by a program config element).
extern const uint8_t mpeg4audio_channels[8];

// Audio object types used here.
constexpr int32_t MPEG4AUDIO_AOT_AAC_MAIN = 1;
constexpr int32_t MPEG4AUDIO_AOT_AAC_LC = 2;
constexpr int32_t MPEG4AUDIO_AOT_SBR = 5;
constexpr int32_t MPEG4AUDIO_AOT_ER_BSAC = 22;
constexpr int32_t MPEG4AUDIO_AOT_PS = 29;

// The sampling index of a rate, or -1 when the table does not hold it.
[[nodiscard]] int mpeg4audio_rate_index(int32_t rate) noexcept;

struct Mpeg4AudioConfig {
  int32_t object_type;
  int32_t sampling_index;
  int32_t sample_rate;
  int32_t chan_config;
  int32_t sbr;  // -1 unknown, 0 absent, 1 present
  int32_t ext_object_type;
  int32_t ext_sampling_index;
  int32_t ext_sample_rate;
  int32_t ps;  // -1 unknown
  int32_t channels;  // from chan_config; 0 when a PCE carries them
  int32_t frame_length_short;  // 960-sample frames
};

// Reads an AudioSpecificConfig; returns the bits of it consumed up to the
// end of the GASpecificConfig flags, or AVERR_INVALIDDATA for a reserved
// sampling index, channel configuration 15 or a record cut short.
[[nodiscard]] int mpeg4audio_read_config(const uint8_t *data, int size, Mpeg4AudioConfig *cfg) noexcept;

// Writes the 2-byte AudioSpecificConfig of a plain AAC stream (object type
// below 31, tabled rate, 1024-sample frames); returns 2 or AVERR_INVAL.
[[nodiscard]] int mpeg4audio_write_config(uint8_t out[2], int32_t object_type, int32_t sampling_index,
                                          int32_t chan_config) noexcept;
