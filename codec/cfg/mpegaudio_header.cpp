/*
 * Turns a 32-bit MPEG audio frame header into stream parameters and a byte length. Parsing rejects
 * unusable field values first, which keeps the table lookups in range, then sizes the frame by
 * layer and version. The side information size is worked out afterwards from a header filled this
 * way.
 */
#include "codec/cfg/mpegaudio_header.h"

namespace {

// kbit/s by [MPEG-1 ? 0 : 1][layer - 1][index]; index 0 (free format) and
// 15 (forbidden) are not listed.
constexpr uint16_t kBitRates[2][3][15] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
};
constexpr int32_t kSampleRates[3] = {44100, 48000, 32000};

}  // namespace

int mpa_parse_header(uint32_t h, MpaHeader *out) noexcept {
  if ((h & 0xFFE00000u) != 0xFFE00000u) return -1;
  const uint32_t version = (h >> 19) & 3;  // 0: 2.5, 1: reserved, 2: MPEG-2, 3: MPEG-1
  const uint32_t layer = 4 - ((h >> 17) & 3);
  const uint32_t rate_index = (h >> 12) & 15;
  const uint32_t sr_index = (h >> 10) & 3;
  // Layer 4, rate index 15 and sampling index 3 would read past the tables. Every rejection comes
  // before the first write, so *out is untouched on -1.
  if (version == 1 || layer == 4 || rate_index == 0 || rate_index == 15 || sr_index == 3) return -1;
  const bool mpeg1 = version == 3;
  const int32_t sample_rate = kSampleRates[sr_index] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
  const int32_t kbps = kBitRates[mpeg1 ? 0 : 1][layer - 1][rate_index];
  const int32_t padding = static_cast<int32_t>((h >> 9) & 1);
  out->mpeg1 = mpeg1;
  out->layer = static_cast<int32_t>(layer);
  out->crc = !((h >> 16) & 1);
  out->sample_rate = sample_rate;
  out->channels = ((h >> 6) & 3) == 3 ? 1 : 2;
  out->bit_rate = kbps * 1000;
  if (layer == 1) {
    out->frame_size = (12000 * kbps / sample_rate + padding) * 4;
    out->samples = 384;
  } else if (layer == 2 || mpeg1) {
    // 1152 samples / 8 gives the factor 144: 128 kbit/s at 44100 Hz makes 417 bytes, 418 with
    // padding.
    out->frame_size = 144000 * kbps / sample_rate + padding;
    out->samples = 1152;
  } else {
    out->frame_size = 72000 * kbps / sample_rate + padding;
    out->samples = 576;
  }
  return 0;
}

int mpa_side_info_size(const MpaHeader *h) noexcept {
  if (h->mpeg1) return h->channels == 1 ? 17 : 32;
  return h->channels == 1 ? 9 : 17;
}
