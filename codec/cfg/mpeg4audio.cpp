/*
 * Parses and builds the MPEG-4 AudioSpecificConfig that describes an AAC stream. The reader works
 * bit by bit on a padded copy: object type, rate and channels, then an optional SBR or PS layer,
 * which is followed by the object type of the core codec, then the flags of the plain AAC types.
 * It returns the number of bits used, while the writer returns the bytes of its fixed 2-byte form.
 */
#include "codec/cfg/mpeg4audio.h"

#include <cstring>

#include "codec/bitreader.h"
#include "util/error.h"
#include "util/packet.h"

const int32_t mpeg4audio_sample_rates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                             16000, 12000, 11025, 8000,  7350,  0,     0,     0};
const uint8_t mpeg4audio_channels[8] = {0, 1, 2, 3, 4, 5, 6, 8};

int mpeg4audio_rate_index(int32_t rate) noexcept {
  for (int i = 0; i < MPEG4AUDIO_SAMPLE_RATE_COUNT; i++)
    if (mpeg4audio_sample_rates[i] == rate) return i;
  return -1;
}

namespace {

int32_t read_object_type(BitReader *br) noexcept {
  const int32_t t = static_cast<int32_t>(bits_read(br, 5));
  // 31 is an escape: six more bits follow, so 31 and then 4 means type 36.
  return t == 31 ? 32 + static_cast<int32_t>(bits_read(br, 6)) : t;
}

// Sampling index and rate; an explicit rate has index 15.
int read_rate(BitReader *br, int32_t *index, int32_t *rate) noexcept {
  *index = static_cast<int32_t>(bits_read(br, 4));
  if (*index == 15) {
    *rate = static_cast<int32_t>(bits_read(br, 24));
  } else {
    *rate = mpeg4audio_sample_rates[*index];
  }
  // Rejects the reserved indexes 13 and 14, whose table entries are 0, as well as an explicit rate
  // of 0.
  return *rate > 0 ? 0 : AVERR_INVALIDDATA;
}

}  // namespace

int mpeg4audio_read_config(const uint8_t *data, int size, Mpeg4AudioConfig *cfg) noexcept {
  std::memset(cfg, 0, sizeof *cfg);
  if (size <= 0) return AVERR_INVALIDDATA;
  // The reader needs padding after the data, which a caller's buffer may lack.
  uint8_t copy[64 + PACKET_PADDING] = {};
  // Bytes past the first 64 are ignored.
  const int n = size < 64 ? size : 64;
  std::memcpy(copy, data, static_cast<size_t>(n));
  BitReader br;
  if (int ret = bits_init_bytes(&br, copy, n); ret < 0) return ret;
  cfg->object_type = read_object_type(&br);
  if (int ret = read_rate(&br, &cfg->sampling_index, &cfg->sample_rate); ret < 0) return ret;
  cfg->chan_config = static_cast<int32_t>(bits_read(&br, 4));
  if (cfg->chan_config == 15) return AVERR_INVALIDDATA;
  // Configurations 0 and 8 to 14 leave channels at 0, so callers must treat 0 as not known from
  // this table.
  cfg->channels = cfg->chan_config < 8 ? mpeg4audio_channels[cfg->chan_config] : 0;
  // -1 means that the config does not signal the tool either way.
  cfg->sbr = -1;
  cfg->ps = -1;
  if (cfg->object_type == MPEG4AUDIO_AOT_SBR || cfg->object_type == MPEG4AUDIO_AOT_PS) {
    cfg->ext_object_type = MPEG4AUDIO_AOT_SBR;
    cfg->sbr = 1;
    if (cfg->object_type == MPEG4AUDIO_AOT_PS) cfg->ps = 1;
    // The first rate is that of the core and this one that of the SBR output, for example 24000
    // and then 48000. The object type read next replaces the SBR or PS type with that of the core.
    if (int ret = read_rate(&br, &cfg->ext_sampling_index, &cfg->ext_sample_rate); ret < 0) return ret;
    cfg->object_type = read_object_type(&br);
    if (cfg->object_type == MPEG4AUDIO_AOT_ER_BSAC) bits_skip(&br, 4);
  }
  // GASpecificConfig flags of the AAC object types.
  if (cfg->object_type >= 1 && cfg->object_type <= 4) {
    cfg->frame_length_short = static_cast<int32_t>(bits_read1(&br));
    if (bits_read1(&br)) bits_skip(&br, 14);  // dependsOnCoreCoder: coreCoderDelay
    bits_skip(&br, 1);  // extensionFlag
  }
  // One test covers all the reads above, so cfg may hold partial values when an error is returned.
  if (bits_left(&br) < 0) return AVERR_INVALIDDATA;
  return bits_position(&br);
}

int mpeg4audio_write_config(uint8_t out[2], int32_t object_type, int32_t sampling_index,
                            int32_t chan_config) noexcept {
  if (object_type <= 0 || object_type >= 31 || sampling_index < 0 || sampling_index >= MPEG4AUDIO_SAMPLE_RATE_COUNT ||
      chan_config < 0 || chan_config > 7)
    return AVERR_INVAL;
  // Type 2, index 4 (44100 Hz) and 2 channels give 0x1000 + 0x200 + 0x10 = 0x1210, stored as 12
  // 10. The low three bits, the GASpecificConfig flags, stay zero. Type 31 is refused above
  // because it is the escape value.
  const uint32_t v = (static_cast<uint32_t>(object_type) << 11) | (static_cast<uint32_t>(sampling_index) << 7) |
                     (static_cast<uint32_t>(chan_config) << 3);
  out[0] = static_cast<uint8_t>(v >> 8);
  out[1] = static_cast<uint8_t>(v);
  return 2;
}
